// Any bytes as an input file: the reader and the loader must refuse or load
// it without reading outside the file, sizing memory from announced counts
// or looping without progress.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "mzxml/load_run.h"
#include "mzxml/mzxml_reader.h"

using namespace vexilor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/input.mzxml";
  fuzz::write_bytes(path, data, size);
  fuzz::guarded([&] {
    std::unique_ptr<MsRun> run = load_run(path);
    if (run == nullptr) return;
    int64_t peaks = 0;
    for (const Scan& scan : run->scans) peaks += static_cast<int64_t>(scan.peaks.size());
    // Every stored peak came out of the file's Base64 text: at least 32 bits
    // of values each, 6 characters of text per pair.
    if (peaks != run->totalPeaks || static_cast<size_t>(peaks) > size) __builtin_trap();
  });
  return 0;
}
