#include "mzxml/load_run.h"

#include <unordered_set>

#include "common/console.h"
#include "common/fatal.h"
#include "mzxml/mzxml_reader.h"

namespace vexilor {

std::unique_ptr<MsRun> load_run(const std::string& file_name) {
  MzxmlReader reader;
  if (!reader.open(file_name)) return nullptr;
  if (!reader.read_index_offset() || !reader.read_index() || !reader.read_instrument() ||
      !reader.read_parent_files() || !reader.read_run_header())
    return nullptr;

  auto run = std::make_unique<MsRun>();
  run->scanCount = reader.scan_count();
  run->startTime = reader.start_time();
  run->endTime = reader.end_time();
  run->instrument = reader.instrument();
  run->parentFiles = reader.parent_files();
  run->scans.reserve(reader.scan_offsets().size());

  int64_t k = 1;
  bool schema_warned = false;
  bool time_warned = false;
  bool index_warned = false;
  double previous_time = 0;
  double last_ms1_time = 0;
  double largest_ms1_gap = 0;
  int64_t total_peaks = 0;
  std::unordered_set<int64_t> scan_starts;
  for (const auto& [id, position] : reader.scan_offsets()) {
    if (id != k && !schema_warned) {
      print_error_text(
          "** warning: scan numbers did not obey expected schema; scan numbers in output may not match those "
          "from the input file **\n");
      schema_warned = true;
    }
    if (position == 0) VEXILOR_FATAL("unable to find scan #%d", id);
    // A failed header read with a scan start tag found (no peaks element
    // after it) still leaves that scan's attributes; without a start tag
    // there is no header to store, and taking the previous one would
    // silently duplicate a scan.
    if (!reader.read_scan_header(id) && !reader.scan_start_found()) VEXILOR_FATAL("unable to read scan #%d", id);
    // Index entries leading to a scan already loaded would load its peaks
    // once more each: a few bytes of index could fill any memory.
    if (!scan_starts.insert(reader.scan_start_position()).second) VEXILOR_FATAL("unable to read scan #%d", id);
    if (!reader.index_points_at_scan() && !index_warned) {
      print_error_text(format_text(
          "** warning: scan index does not point at scan #%d; the index may be out of date **\n", id));
      index_warned = true;
    }
    Scan scan;
    scan.header = reader.current_header();
    const double t = scan.header.retentionTime;
    if (previous_time >= t && !time_warned) {
      print_error_text(
          "** warning: scan retention times were not strictly increasing - this may cause unexpected behavior "
          "and/or crashes **\n");
      time_warned = true;
    }
    previous_time = t;
    if (scan.header.msLevel == 1) {
      const double gap = t - last_ms1_time;
      if (gap > largest_ms1_gap) largest_ms1_gap = gap;
      last_ms1_time = t;
    }
    const uint32_t announced = scan.header.peaksCount;
    size_t values = 0;
    if (announced != 0) {
      try {
        values = reader.read_peaks(id, scan.peaks);
      } catch (const MzxmlFormatError& e) {
        VEXILOR_FATAL("error loading mzxml file\nfilename = %s\nerror = %s\n", file_name, e.what());
      }
    }
    // Twice the announced count in 64 bits: no wrap for counts above 2^31.
    if (values != 2 * uint64_t{announced})
      print_error_text(format_text("peak counts don't match for scan #%d\n\t%.1f != %d\n", id,
                                   static_cast<double>(values) / 2, announced));
    const uint64_t pairs = scan.peaks.size();
    if (pairs != announced)
      print_error_text(format_text("peak counts don't match(2) for scan #%d\n\t%d != %d\n", id, pairs, announced));
    total_peaks += static_cast<int64_t>(pairs);
    run->scans.push_back(std::move(scan));
    ++k;
  }
  if (largest_ms1_gap > 12.0)
    print_error_text(format_text(
        "** warning: MS1 scans had delays of up to %.1f seconds seconds between them, significantly degrading the "
        "performance of pattern detection using them **\n",
        largest_ms1_gap));
  run->sha1 = reader.read_sha1();
  run->totalPeaks = total_peaks;
  return run;
}

}  // namespace vexilor
