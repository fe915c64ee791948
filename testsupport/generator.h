#pragma once
// Synthetic indexed mzXML files laid out as common converters write them:
// the xml prolog, mzXML and msRun start tags (scanCount, startTime and
// endTime as PT...S durations), parentFile elements, msInstrument with one
// category/value element per entry, dataProcessing, then the scans with one
// attribute per line, MS2 scans nested in the MS1 scan before them, an
// optional precursorMz element, and the peaks element with Base64 data
// directly between its tags; at the end the index (one offset per line,
// pointing at the '<' of each scan start tag, ids = the scans' num), the
// indexOffset and the sha1 of the file up to and including "<sha1>".
//
// The example run, the test fixtures and the benchmark input come from here.
// Every switch below changes one layout fact, so that a test can build the
// variant it needs in a line or two.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run/run.h"

namespace vexilor {

struct GeneratorOptions {
  int precision = 32;  // 32 or 64: width of the stored peak values
  // Text of the peaks precision attribute; empty writes `precision`, "-"
  // leaves the attribute out.
  std::string precision_text;
  std::string byte_order = "network";  // empty leaves the attribute out
  std::string compression;             // compressionType attribute when not empty
  // Peak data compressed with zlib, with compressionType="zlib" and its
  // compressedLen, as converters write it (compression is then ignored).
  bool zlib = false;
  // All attributes of a scan start tag on one line, and the peaks start tag,
  // data and end tag on one line (as OpenMS writes them).
  bool one_line_scans = false;
  // Index entries written as <offset id = "1" >…</offset> (OpenMS form).
  bool spaced_index_ids = false;
  // Every index entry on one line instead of one per line.
  bool index_on_one_line = false;
  // Added to every index entry's byte position (a stale index).
  int64_t index_shift = 0;
  // Literal text inside <indexOffset> instead of the true offset (for
  // instance "-100", "0" or a long run of digits).
  std::string index_offset_text;
  bool write_index = true;  // false: no index and no indexOffset
  bool write_sha1 = true;
  // Literal attribute values replacing the generated ones in every scan,
  // keyed by attribute name (for instance retentionTime -> "PT1M30S"). A
  // name the scan element does not have is appended as a new attribute.
  std::map<std::string, std::string> attribute_text;
  // Extra zero values appended to every scan's peak data (an odd count
  // gives a half pair).
  int extra_values = 0;
  // Lines of filler text written before the msRun start tag.
  int filler_lines = 0;
};

// Sorts the peaks by m/z and sets the header values that converters compute
// from them: peaksCount, totIonCurrent, the base peak (the first of the
// highest), lowMz and highMz.
void fill_from_peaks(Scan& scan);

// Sets the run's values that follow from its scans: scanCount, startTime
// and endTime (of the first and last scan), totalPeaks.
void fill_run_totals(MsRun& run);

// The complete text of the file.
std::string make_mzxml(const MsRun& run, const GeneratorOptions& options = {});

// make_mzxml written to path, byte for byte; ends the process through the
// fatal-error reporter when the file cannot be written.
void write_mzxml(const std::string& path, const MsRun& run, const GeneratorOptions& options = {});

// bytes compressed as a one-member gzip file (a run stored as .gz).
std::string gzip_bytes(const std::string& bytes);

// A dibromide-tagged species of an example run.
struct ExampleSpecies {
  double mass;                // neutral monoisotopic mass of the molecule with its tag
  int charge;
  double centre, half_width;  // elution, in MS1 scan indices from 0
  double apex;                // intensity of the largest isotope peak at the apex
};

// What varies between example runs; the defaults give the shipped run.
struct ExampleRunOptions {
  uint32_t seed = 20261222;   // untagged species, noise and fragments
  // Retention time of the first MS1 scan, seconds; early, so that the first
  // MS1 gap (from 0) stays small.
  double first_time = 2.0;
  std::vector<ExampleSpecies> tagged = {
      {1500.7212, 2, 55, 30, 1.2e6},
      {1824.8210, 3, 88, 24, 6.0e5},
  };
  int ms1_scans = 120;  // each followed by one MS2 scan
  int untagged = 24;    // peptide-like species at random masses, charges 1 to 3
  // Noise: noise_peaks peaks per MS1 scan at random m/z (300 to 2000), of
  // intensities uniform in 1000 to 30000 times noise_level.
  int noise_peaks = 50;
  double noise_level = 1.0;
};

// The content of the shipped example run: MS1 scans 1.6 s apart with
// dibromide-tagged species eluting over more than 40 scans among untagged
// peptide-like envelopes and noise, and MS2 scans after MS1 scans, some on
// a tagged precursor with the tag masses among their fragments.
// Deterministic: the same run on every platform for the same options.
MsRun make_example_run(const ExampleRunOptions& options = {});

// A small run for fixtures: `ms1` MS1 scans 1 s apart starting at 1 s, each
// followed by `ms2_per_ms1` MS2 scans, every scan with `peaks` peaks;
// nums 1, 2, 3, ... in file order; one parent file and instrument entries.
MsRun make_small_run(int ms1, int ms2_per_ms1 = 0, int peaks = 3);

}  // namespace vexilor
