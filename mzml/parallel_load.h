#pragma once
// The parallel load of an mzML file: its spectra found by a scan of the
// mapped bytes, read in chunks by workers, each with a parser of its own,
// and joined in document order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ordered_work.h"
#include "mzml/mapped_file.h"
#include "mzml/mzml_parser.h"
#include "run/run.h"

namespace vexilor {

// A run of consecutive spectra that one worker reads.
struct Chunk {
  uint64_t begin = 0;
  uint64_t end = 0;
  int first_scan = 0;  // scans before it
  int spectra = 0;     // as the byte scan found them
  MsRun run;           // its scans and their spans
  std::vector<uint8_t> unsorted;
  SpectrumIds ids;
  bool ok = false;
};

// The parallel load of a mapped file. The spectra of the spectrum list are
// found by a scan of the bytes, grouped into chunks, and read by workers,
// each with its own expat parser; the rest of the document is read by one
// parser that skips them. The chunks' results are joined in document order
// and the warnings made in scan order, so the run is the one the serial
// parse gives. Whatever the byte scan cannot split with certainty (comments,
// CDATA or processing instructions among the spectra, a document type that
// might declare entities, an encoding other than UTF-8, anything but white
// space between spectra) and any failure make it give up: the serial parse
// then reads the file, and reports the first error with its position.
class ParallelLoad {
 public:
  ParallelLoad(const std::string& path, MsRun& run, const MappedFile& file, unsigned threads, uint64_t chunk_bytes,
               uint64_t array_limit)
      : path_(path),
        run_(run),
        file_(file),
        threads_(threads),
        chunk_bytes_(chunk_bytes),
        array_limit_(array_limit),
        // A spectrum longer than the text of one array at the limit is left
        // to the serial parse, which refuses an array past the limit having
        // read no more of it than that (the byte scan would pass over all).
        longest_spectrum_((array_limit + 2) / 3 * 4 + (1 << 20)) {}

  // False when the serial parse must read the file.
  bool load();
  // After load: the ids and precursor references of the run's spectra.
  SpectrumIds& spectrum_ids() { return spectrum_ids_; }

 private:
  bool find_spectrum_list(MzmlParser& skeleton, size_t& at, std::string& prefix);
  bool scan_spectra(size_t& at, const std::string& prefix);
  size_t spectrum_end(size_t at, const std::string& prefix) const;
  void publish(std::unique_ptr<Chunk> chunk);
  void read(Chunk& chunk, const Groups& groups);
  bool join();

  const std::string& path_;
  MsRun& run_;
  const MappedFile& file_;
  const unsigned threads_;
  const uint64_t chunk_bytes_;
  const uint64_t array_limit_;
  const uint64_t longest_spectrum_;

  // Sized for the most chunks the file can make before any is found, so
  // that the workers read chunks by index while this thread adds more;
  // chunk k is the reading's item k, in place before it is offered.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t found_ = 0;  // chunks found so far
  Groups groups_;     // the skeleton's, as they were at the spectrum list
  std::unique_ptr<OrderedWork> reading_;
  SpectrumIds spectrum_ids_;  // those of the chunks joined
  std::atomic<bool> failed_{false};
};

}  // namespace vexilor
