// Any bytes as an mzML file: the loader must refuse or load it without
// reading outside the file, sizing memory from announced counts or looping
// without progress; a load by threads, the spectra shared out one to a
// chunk, must give what the load in one pass gives (the same run or the
// same error); and the filtered file of whatever it loads must read back
// with the same spectra.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mzml/mzml_filtered_writer.h"
#include "mzml/mzml_loader.h"

using namespace vexilor;

namespace {

// Compares stored bits instead of values, so a NaN equals the same NaN while 0.0 and -0.0 differ.
// With == a NaN read from the input would make two identical loads look different.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_header(const ScanHeader& g, const ScanHeader& h) {
  const double pairs[][2] = {{g.totIonCurrent, h.totIonCurrent},
                             {g.retentionTime, h.retentionTime},
                             {g.basePeakMz, h.basePeakMz},
                             {g.basePeakIntensity, h.basePeakIntensity},
                             {g.collisionEnergy, h.collisionEnergy},
                             {g.ionisationEnergy, h.ionisationEnergy},
                             {g.lowMz, h.lowMz},
                             {g.highMz, h.highMz},
                             {g.precursorMz, h.precursorMz},
                             {g.precursorIntensity, h.precursorIntensity},
                             {g.windowWideness, h.windowWideness}};
  for (const auto& pair : pairs) {
    if (!same_bits(pair[0], pair[1])) return false;
  }
  return g.num == h.num && g.msLevel == h.msLevel && g.peaksCount == h.peaksCount &&
         g.precursorCharge == h.precursorCharge && g.precursorScan == h.precursorScan &&
         g.activationMethod == h.activationMethod &&
         g.scanType == h.scanType && g.polarity == h.polarity;
}

bool same_run(const MsRun& a, const MsRun& b) {
  // The sizes have to agree before the loop starts, because it indexes b with positions counted in
  // a.
  if (a.scanCount != b.scanCount || a.sha1 != b.sha1 || a.totalPeaks != b.totalPeaks ||
      a.scans.size() != b.scans.size() || a.mzml.spectra.size() != b.mzml.spectra.size() ||
      a.mzml.indexed != b.mzml.indexed || a.mzml.softwareIds != b.mzml.softwareIds ||
      a.mzml.dataProcessingIds != b.mzml.dataProcessingIds ||
      a.mzml.spectrumListStartTag.begin != b.mzml.spectrumListStartTag.begin ||
      a.mzml.spectrumListStartTag.end != b.mzml.spectrumListStartTag.end)
    return false;
  for (size_t i = 0; i < a.scans.size(); ++i) {
    const std::vector<Peak>& p = a.scans[i].peaks;
    const std::vector<Peak>& q = b.scans[i].peaks;
    // The size test comes first so that memcmp never reads past q, and the empty test keeps a null
    // data() pointer out of memcmp.
    if (!same_header(a.scans[i].header, b.scans[i].header) || p.size() != q.size() ||
        (!p.empty() && std::memcmp(p.data(), q.data(), p.size() * sizeof(Peak)) != 0) ||
        a.mzml.spectra[i].begin != b.mzml.spectra[i].begin || a.mzml.spectra[i].end != b.mzml.spectra[i].end)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch_dir() + "/input.mzML";
  fuzz::write_bytes(path, data, size);
  fuzz::guarded([&] {
    std::string error;
    std::unique_ptr<MsRun> run = load_mzml_run(path, error, 1);
    MzmlLoadOptions by_threads;
    by_threads.threads = 3;
    by_threads.chunk_bytes = 1;
    std::string parallel_error;
    const std::unique_ptr<MsRun> parallel = load_mzml_run(path, parallel_error, by_threads);
    if ((run == nullptr) != (parallel == nullptr) || error != parallel_error) __builtin_trap();
    if (run == nullptr) {
      if (error.empty()) __builtin_trap();  // a refusal always says why
      return;
    }
    if (!same_run(*run, *parallel)) __builtin_trap();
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
    if (!write_filtered_mzml(*run, all, filtered, error)) {
      // The copy refuses only text whose entities the input's document type
      // does not hold.
      if (std::string(reinterpret_cast<const char*>(data), size).find("<!DOCTYPE") == std::string::npos)
        __builtin_trap();
      return;
    }
    std::unique_ptr<MsRun> back = load_mzml_run(filtered, error);
    if (back == nullptr || back->scans.size() != run->scans.size() || back->totalPeaks != run->totalPeaks)
      __builtin_trap();
  });
  return 0;
}
