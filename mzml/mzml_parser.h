#pragma once
// The event parser of mzML: expat's element events turned into the spectra
// of the run model, for a whole file (the serial load) or for the pieces a
// parallel load hands out (a skeleton of the document without its spectra,
// and runs of consecutive spectra).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/console.h"
#include "run/run.h"

namespace vexilor {

struct Param {
  uint32_t accession = 0;  // the number of an MS: accession, 0 for others
  std::string value;
  std::string unit;  // unitAccession
};

using Groups = std::unordered_map<std::string, std::vector<Param>>;

// A spectrum's precursor reference, kept until the ids of the spectra
// before it are known (see SpectrumState).
struct PrecursorRef {
  int32_t scan = 0;  // the spectrum's number 1..N in the run
  std::string id;
  bool external = false;
};

// What link_precursor_scans needs of the spectra read: each one's id, in
// order, and the precursor references.
struct SpectrumIds {
  std::vector<std::string> ids;
  std::vector<PrecursorRef> precursors;
};

// The warnings of a load, as for mzXML runs.
struct LoadChecks {
  bool schema_warned = false;
  bool time_warned = false;
  bool order_warned = false;
  double previous_time = 0;
  bool seen_ms1 = false;
  double last_ms1_time = 0;
  double largest_ms1_gap = 0;
  // When set, the warnings are kept here instead of printed.
  std::string* held = nullptr;

  void warn(const std::string& text) const {
    if (held != nullptr) {
      held->append(text);
    } else {
      print_error_text(text);
    }
  }
  // Scan k, whose peaks were sorted when unsorted is set.
  void check(const ScanHeader& h, int k, bool unsorted);
  // After the last scan.
  void finish() const;
};

class MzmlParser {
 public:
  // array_limit: the most bytes one array may decode to. path and run must
  // outlive the parser.
  MzmlParser(const std::string& path, MsRun& run, uint64_t array_limit);
  ~MzmlParser();
  MzmlParser(const MzmlParser&) = delete;
  MzmlParser& operator=(const MzmlParser&) = delete;

  // Parses the whole file into the run; false with error set on failure.
  bool parse(std::string& error);

  // The pieces of a parallel load, where the file is mapped. A skeleton
  // parser reads the document without the spectra of its spectrum list;
  // chunk parsers read runs of consecutive spectra, wrapped in a spectrum
  // list of their own. Neither reports errors with positions: a load that
  // fails in them is made again by parse.
  bool start();
  // Hands the bytes over, taking the text of binary elements directly.
  bool feed_bytes(const char* data, size_t size);
  // Passes over bytes that are read elsewhere (the spectra).
  void skip_bytes(uint64_t size);
  bool finish(std::string& error);
  // Leaves the warnings to the caller (see unsorted).
  void defer_checks();
  // The end of the spectrum list's start tag, once expat reported it.
  uint64_t spectrum_list_tag_end() const;
  // Whether fragments of the document parse as in the whole: no document
  // type (which could declare entities), UTF-8.
  bool plain_document() const;
  const Groups& groups() const;
  // Reads bytes [begin, end) of the mapped file: whole spectra, which are
  // scans first_scan + 1, ... of the run. Warnings are left to the caller.
  bool parse_chunk(const char* map, uint64_t begin, uint64_t end, int first_scan, const Groups& groups);
  // For each scan read, whether its peaks were out of m/z order.
  std::vector<uint8_t>& unsorted();
  // The ids and precursor references of the scans read.
  SpectrumIds& spectrum_ids();
  // Whether the file ends where the parser needed more (finish accepts
  // that when every spectrum was read).
  bool cut() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexilor
