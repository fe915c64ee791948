#include "mzxml/load_run.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/console.h"
#include "common/format.h"
#include "mzxml/mzxml_reader.h"

namespace vexilor {

namespace {

constexpr char kReconvert[] = "re-convert it with msconvert --mzXML";
constexpr char kTruncated[] = "the file is truncated (it does not end with </mzXML>); copy or convert it again";

// m/z order with NaN after every number, so that a damaged value cannot
// break the ordering the search relies on.
bool mz_before(const Peak& a, const Peak& b) { return !std::isnan(a.mz) && (std::isnan(b.mz) || a.mz < b.mz); }

bool peaks_in_order(const std::vector<Peak>& peaks) {
  for (size_t i = 1; i < peaks.size(); ++i)
    if (mz_before(peaks[i], peaks[i - 1])) return false;
  return true;
}

enum class Outcome { kLoaded, kStaleIndex, kFailed };

// Reads every scan the reader's index lists into run, appending the
// loading warnings to warnings. With trust_index false every entry is known
// to point at its scan's start tag (a rebuilt index); otherwise an entry
// that does not (position 0, no scan start after it, not at the tag, or a
// scan another entry already led to) gives kStaleIndex, and the caller
// rebuilds the index and starts again.
Outcome load_scans(MzxmlReader& reader, bool trust_index, MsRun& run, std::string& warnings, std::string& error) {
  int64_t k = 1;
  bool schema_warned = false;
  bool time_warned = false;
  bool order_warned = false;
  bool seen_ms1 = false;
  double previous_time = 0;
  double last_ms1_time = 0;
  double largest_ms1_gap = 0;
  int64_t total_peaks = 0;
  std::unordered_set<int64_t> scan_starts;
  run.scans.reserve(reader.scan_order().size());
  for (const uint32_t id : reader.scan_order()) {
    if (id != k && !schema_warned) {
      warnings +=
          "** warning: scan numbers did not obey expected schema; scan numbers in output may not match those "
          "from the input file **\n";
      schema_warned = true;
    }
    // A failed header read with a scan start tag found (no peaks element
    // after it) still leaves that scan's attributes; none is found after
    // position 0 either.
    if (!reader.read_scan_header(id) && !reader.scan_start_found()) {
      if (trust_index) return Outcome::kStaleIndex;
      error = format_text("scan #%d cannot be read (its start tag is longer than the reader holds)", id);
      return Outcome::kFailed;
    }
    // Index entries leading to a scan already loaded would load its peaks
    // once more each: a few bytes of index could fill any memory.
    if (trust_index &&
        (!reader.index_points_at_scan() || !scan_starts.insert(reader.scan_start_position()).second))
      return Outcome::kStaleIndex;
    Scan scan;
    scan.header = reader.current_header();
    const double t = scan.header.retentionTime;
    if (previous_time >= t && !time_warned) {
      warnings +=
          "** warning: scan retention times were not strictly increasing - this may cause unexpected behavior "
          "and/or crashes **\n";
      time_warned = true;
    }
    previous_time = t;
    // A gap lies between two MS1 scans: the first one's time is none.
    if (scan.header.msLevel == 1) {
      if (seen_ms1) largest_ms1_gap = std::max(largest_ms1_gap, t - last_ms1_time);
      seen_ms1 = true;
      last_ms1_time = t;
    }
    const uint32_t announced = scan.header.peaksCount;
    size_t values = 0;
    if (announced != 0) {
      try {
        values = reader.read_peaks(id, scan.peaks);
      } catch (const MzxmlFormatError& e) {
        error = e.what();
        if (error.compare(0, 11, "unsupported") == 0) error += std::string("; ") + kReconvert;
        return Outcome::kFailed;
      }
    }
    // Twice the announced count in 64 bits: no wrap for counts above 2^31.
    if (values != 2 * uint64_t{announced})
      warnings += format_text("peak counts don't match for scan #%d\n\t%.1f != %d\n", id,
                              static_cast<double>(values) / 2, announced);
    const uint64_t pairs = scan.peaks.size();
    if (pairs != announced)
      warnings += format_text("peak counts don't match(2) for scan #%d\n\t%d != %d\n", id, pairs, announced);
    // The search needs ascending m/z; a damaged file need not end the run.
    // The reader's check while decoding clears ordered scans (a NaN fails
    // it, so those get the full test).
    if (!reader.peaks_ascending() && !peaks_in_order(scan.peaks)) {
      std::stable_sort(scan.peaks.begin(), scan.peaks.end(), mz_before);
      if (!order_warned)
        warnings += format_text("** warning: the peaks of scan #%d were not in m/z order; they were sorted **\n",
                                scan.header.num);
      order_warned = true;
    }
    total_peaks += static_cast<int64_t>(pairs);
    run.scans.push_back(std::move(scan));
    ++k;
  }
  if (largest_ms1_gap > 12.0)
    warnings += format_text(
        "** warning: MS1 scans had delays of up to %.1f seconds seconds between them, significantly degrading the "
        "performance of pattern detection using them **\n",
        largest_ms1_gap);
  run.totalPeaks = total_peaks;
  return Outcome::kLoaded;
}

}  // namespace

std::unique_ptr<MsRun> load_run(const std::string& file_name, std::string& error) {
  error.clear();
  MzxmlReader reader;
  // A read error ends the reader's loops as the end of the file does: its
  // text is the cause whatever the structure then looked like.
  auto refuse = [&](const std::string& cause) -> std::unique_ptr<MsRun> {
    error = reader.io_error().empty() ? cause : reader.io_error();
    return nullptr;
  };
  auto structure_fault = [&](const std::string& cause) { return refuse(reader.ends_document() ? cause : kTruncated); };
  if (!reader.open(file_name)) return refuse("cannot be opened");
  if (reader.file_size() == 0) return refuse("the file is empty");
  // An index is used when it is found where the file says, lists at least
  // one scan and names each once; entries that do not lead to their scans
  // show up while loading.
  const bool index_read = reader.read_index_offset() && reader.index_offset() > 0 && reader.read_index();
  const bool index_empty = index_read && reader.scan_order().empty();
  bool rebuild = !index_read || index_empty || reader.index_repeats_ids();
  if (!reader.read_run_header()) {
    if (!reader.run_start_found()) return refuse("not an mzXML file (no msRun element)");
    return structure_fault(std::string("no msInstrument element after msRun; ") + kReconvert);
  }
  if (!reader.read_instrument()) return structure_fault("the msInstrument element has no end tag");
  reader.read_parent_files();

  for (;;) {
    bool rebuilt = false;
    if (rebuild) {
      if (!reader.ends_document()) return refuse(kTruncated);
      if (!reader.rebuild_index()) return refuse("the file cannot be read");
      rebuilt = true;
    }
    auto run = std::make_unique<MsRun>();
    run->scanCount = reader.scan_count();
    run->startTime = reader.start_time();
    run->endTime = reader.end_time();
    run->instrument = reader.instrument();
    run->parentFiles = reader.parent_files();
    // Printed when the load ends, so that an attempt abandoned for a stale
    // index leaves no warnings behind.
    std::string warnings;
    const Outcome outcome = load_scans(reader, !rebuilt, *run, warnings, error);
    if (outcome == Outcome::kStaleIndex) {
      rebuild = true;
      continue;
    }
    // An index that was right to list no scans needs no warning.
    if (rebuilt && !(index_empty && run->scans.empty()))
      warnings.insert(0,
                      "** warning: the scan index is missing or out of date; it was rebuilt by reading the whole "
                      "file **\n");
    if (!warnings.empty()) print_error_text(warnings);
    if (outcome == Outcome::kFailed) return refuse(error);
    run->sha1 = reader.read_sha1();
    return run;
  }
}

std::unique_ptr<MsRun> load_run(const std::string& file_name) {
  std::string error;
  return load_run(file_name, error);
}

}  // namespace vexilor
