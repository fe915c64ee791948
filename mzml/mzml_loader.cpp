// The mzML load: by threads over the mapped file where its bytes can be
// split with certainty (mzml/parallel_load.h), else by one pass of the
// event parser (mzml/mzml_parser.h); then each scan's precursor linked.

#include "mzml/mzml_loader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/thread_budget.h"
#include "mzml/mapped_file.h"
#include "mzml/mzml_parser.h"
#include "mzml/parallel_load.h"

namespace vexilor {

namespace {

// Sets the precursorScan of each scan with a precursor reference: the
// latest spectrum before it whose id is the one named (ids are unique in a
// valid file). The ids then move into the run, which names its spectra
// by them in the outputs that other tools read.
void link_precursor_scans(MsRun& run, SpectrumIds& spectra) {
  const std::vector<PrecursorRef>& refs = spectra.precursors;
  std::unordered_map<std::string_view, int32_t> latest;  // id -> the latest scan so far that has it
  latest.reserve(spectra.ids.size());
  size_t next = 0;
  const int32_t total = static_cast<int32_t>(std::min<size_t>(spectra.ids.size(), run.scans.size()));
  for (int32_t k = 1; k <= total; ++k) {
    for (; next < refs.size() && refs[next].scan == k; ++next) {
      const auto it = refs[next].external ? latest.end() : latest.find(refs[next].id);
      run.scan(k).header.precursorScan = it != latest.end() ? it->second : kPrecursorScanAbsent;
    }
    latest[spectra.ids[static_cast<size_t>(k) - 1]] = k;
  }
  latest.clear();  // its keys view the ids
  spectra.ids.resize(std::min(spectra.ids.size(), run.scans.size()));
  run.mzml.spectrumIds = std::move(spectra.ids);
}

}  // namespace

std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error) {
  return load_mzml_run(path, error, MzmlLoadOptions{});
}

std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error, unsigned threads) {
  MzmlLoadOptions options;
  options.threads = threads;
  return load_mzml_run(path, error, options);
}

std::unique_ptr<MsRun> load_mzml_run(const std::string& path, std::string& error, const MzmlLoadOptions& options) {
  const unsigned threads = options.threads == 0 ? static_cast<unsigned>(usable_cores()) : options.threads;
  if (options.threaded != nullptr) *options.threaded = false;
  auto run = std::make_unique<MsRun>();
  run->mzml.path = path;
  if (threads > 1) {
    const MappedFile file(path);
    // Small files are read at once; large ones in chunks of about a
    // thirty-second of a thread's share, so that threads finishing early
    // find work, and few of the file's pages are held at a time.
    constexpr uint64_t kSmallFile = 1 << 20;
    const uint64_t given = options.chunk_bytes;
    if (file.data() != nullptr && (given != 0 || file.size() >= kSmallFile)) {
      const uint64_t chunk =
          given != 0 ? given : std::clamp<uint64_t>(file.size() / (threads * uint64_t{32}), 256 << 10, 4 << 20);
      ParallelLoad parallel(path, *run, file, threads, chunk, options.array_limit);
      if (parallel.load()) {
        if (options.threaded != nullptr) *options.threaded = true;
        link_precursor_scans(*run, parallel.spectrum_ids());
        return run;
      }
      *run = MsRun{};
      run->mzml.path = path;
    }
  }
  MzmlParser parser(path, *run, options.array_limit);
  if (!parser.parse(error)) return nullptr;
  link_precursor_scans(*run, parser.spectrum_ids());
  return run;
}

}  // namespace vexilor
