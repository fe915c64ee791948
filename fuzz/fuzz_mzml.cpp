// Any bytes as an mzML file: the loader must refuse or load it without
// reading outside the file, sizing memory from announced counts or looping
// without progress; and the filtered file of whatever it loads must read
// back with the same spectra.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mzml/mzml_filtered_writer.h"
#include "mzml/mzml_loader.h"

using namespace vexilor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/input.mzML";
  fuzz::write_bytes(path, data, size);
  fuzz::guarded([&] {
    std::string error;
    std::unique_ptr<MsRun> run = load_mzml_run(path, error);
    if (run == nullptr) {
      if (error.empty()) __builtin_trap();  // a refusal always says why
      return;
    }
    int64_t peaks = 0;
    for (const Scan& scan : run->scans) peaks += static_cast<int64_t>(scan.peaks.size());
    if (peaks != run->totalPeaks || run->mzml.spectra.size() != run->scans.size()) __builtin_trap();
    uint64_t previous_end = 0;
    for (const ByteSpan& span : run->mzml.spectra) {
      if (span.begin < previous_end || span.end <= span.begin || span.end > size) __builtin_trap();
      previous_end = span.end;
    }
    if (run->scans.empty()) return;
    std::vector<int> all(run->scans.size());
    std::iota(all.begin(), all.end(), 1);
    const std::string filtered = fuzz::scratch_dir() + "/filtered.mzML";
    if (!write_filtered_mzml(*run, all, filtered, error)) __builtin_trap();
    std::unique_ptr<MsRun> back = load_mzml_run(filtered, error);
    if (back == nullptr || back->scans.size() != run->scans.size() || back->totalPeaks != run->totalPeaks)
      __builtin_trap();
  });
  return 0;
}
