// Any bytes as an input file: the reader and the loader must refuse or load
// it without reading outside the file, sizing memory from announced counts
// or looping without progress, and load the same run (or refuse with the
// same cause) with its peaks decoded on threads. The index rebuild runs on
// every input, not only on those whose index the loader finds unusable.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "mzxml/load_run.h"
#include "mzxml/mzxml_reader.h"

using namespace vexilor;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_scans(const MsRun& a, const MsRun& b) {
  if (a.scans.size() != b.scans.size() || a.totalPeaks != b.totalPeaks) return false;
  for (size_t k = 0; k < a.scans.size(); ++k) {
    const Scan& x = a.scans[k];
    const Scan& y = b.scans[k];
    if (x.header.num != y.header.num || x.header.msLevel != y.header.msLevel ||
        x.header.peaksCount != y.header.peaksCount || !same_bits(x.header.retentionTime, y.header.retentionTime) ||
        x.header.precision != y.header.precision || x.header.precursorScan != y.header.precursorScan ||
        x.peaks.size() != y.peaks.size())
      return false;
    if (!x.peaks.empty() && std::memcmp(x.peaks.data(), y.peaks.data(), x.peaks.size() * sizeof(Peak)) != 0)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/input.mzxml";
  fuzz::write_bytes(path, data, size);
  fuzz::guarded([&] {
    std::string error;
    std::unique_ptr<MsRun> run = load_run(path, error);
    if (run == nullptr) {
      if (error.empty()) __builtin_trap();  // every refusal names its cause
    } else {
      int64_t peaks = 0;
      for (const Scan& scan : run->scans) peaks += static_cast<int64_t>(scan.peaks.size());
      // Every stored peak came out of the file's Base64 text: at least 32
      // bits of values each, 6 characters of text per pair, or out of zlib
      // data, which inflates at most 1032 to 1.
      if (peaks != run->totalPeaks || static_cast<uint64_t>(peaks) > uint64_t{size} * 1032) __builtin_trap();
    }
    std::string threaded_error;
    const std::unique_ptr<MsRun> threaded = load_run(path, threaded_error, 3);
    if ((run == nullptr) != (threaded == nullptr) || threaded_error != error) __builtin_trap();
    if (run != nullptr && !same_scans(*run, *threaded)) __builtin_trap();
    // The rebuilt index lists each scan start tag once, in file order.
    MzxmlReader reader;
    if (!reader.open(path) || !reader.rebuild_index()) return;
    if (reader.scan_order().size() != reader.scan_offsets().size()) __builtin_trap();
    int64_t previous = -1;
    for (const uint32_t id : reader.scan_order()) {
      const int64_t at = reader.scan_offsets().at(id);
      if (at <= previous || at < 0 || static_cast<size_t>(at) + 5 > size ||
          std::memcmp(data + at, "<scan", 5) != 0)
        __builtin_trap();
      previous = at;
      if (!reader.read_scan_header(id) && !reader.scan_start_found()) __builtin_trap();
      if (reader.scan_start_position() != at) __builtin_trap();
    }
  });
  return 0;
}
