// Times load_run on a large generated run beside the I/O floor, the time
// of `cat FILE | wc -c` on the same file, in one run:
//   load_bench [DIRECTORY] [MS1_SCANS]
// The file (about 280 MB with the default 20000 MS1 scans) is written to
// DIRECTORY (default: the system's temporary directory) and removed at the
// end. Both readings are repeated and the best time of each is kept, after
// one warm-up reading, so that both read from the page cache. The first
// load is shown as well: it also pays for the fresh memory the run fills
// (the peaks take more bytes as doubles than as Base64 text). Last, a copy
// without its scan index is loaded, which rebuilds the index by reading the
// file once more (its warnings go to standard error).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/console.h"
#include "common/format.h"
#include "testsupport/generator.h"
#include "mzxml/load_run.h"

namespace {

using vexilor::format_text;

// Converter-like content: MS1 scans of 1000 peaks, each followed by an MS2
// scan of 200 peaks, one cycle per second.
vexilor::MsRun big_run(int ms1_scans) {
  vexilor::MsRun run = vexilor::make_small_run(1);
  run.scans.clear();
  run.totalPeaks = 0;
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) * (1.0 / 9007199254740992.0);
  };
  uint32_t num = 0;
  for (int i = 0; i < ms1_scans; ++i) {
    for (int level = 1; level <= 2; ++level) {
      vexilor::Scan scan;
      vexilor::ScanHeader& h = scan.header;
      h.num = ++num;
      h.msLevel = static_cast<uint32_t>(level);
      h.polarity = "+";
      h.scanType = "Full";
      h.retentionTime = 1.0 + i + 0.5 * (level - 1);
      const int peaks = level == 1 ? 1000 : 200;
      double mz = level == 1 ? 300.0 : 100.0;
      for (int p = 0; p < peaks; ++p) {
        mz += 1.5 * next() + 0.01;
        scan.peaks.push_back({static_cast<float>(mz), static_cast<float>(1000 + 1e6 * next())});
      }
      h.peaksCount = static_cast<uint32_t>(peaks);
      h.lowMz = scan.peaks.front().mz;
      h.highMz = scan.peaks.back().mz;
      h.basePeakMz = scan.peaks[peaks / 2].mz;
      h.basePeakIntensity = scan.peaks[peaks / 2].intensity;
      h.totIonCurrent = 5e8 * next();
      if (level == 2) {
        h.precursorMz = 400 + 600 * next();
        h.precursorCharge = 2;
        h.precursorIntensity = 1e5;
        h.activationMethod = "CID";
        h.collisionEnergy = 35;
      }
      run.totalPeaks += peaks;
      run.scans.push_back(std::move(scan));
    }
  }
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  run.startTime = 1;
  run.endTime = run.scans.back().header.retentionTime;
  return run;
}

struct Timing {
  double first = 0;  // the first call: for load_run, the one that meets fresh memory
  double best = 1e300;
};

template <typename F>
Timing time_calls(int repeats, F&& f) {
  Timing t;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i == 0) t.first = s;
    if (s < t.best) t.best = s;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const int ms1_scans = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::string path = (dir / "vexilor_load_bench.mzXML").string();

  // The same run without its index, which the loader rebuilds by reading
  // the file once more.
  const std::string unindexed_path = (dir / "vexilor_load_bench_noindex.mzXML").string();
  int64_t peaks = 0;
  {
    const vexilor::MsRun run = big_run(ms1_scans);
    peaks = run.totalPeaks;
    vexilor::write_mzxml(path, run);
    vexilor::GeneratorOptions no_index;
    no_index.write_index = false;
    vexilor::write_mzxml(unindexed_path, run, no_index);
  }
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  vexilor::print_progress(format_text("file: %.1f MB, %d scans, %d peaks\n", megabytes, 2 * ms1_scans, peaks));

  const std::string cat = "cat '" + path + "' | wc -c > /dev/null";
  if (std::system(cat.c_str()) != 0) vexilor::print_error_text("cat | wc failed\n");
  const double floor = time_calls(5, [&] {
    if (std::system(cat.c_str()) != 0) vexilor::print_error_text("cat | wc failed\n");
  }).best;
  int64_t loaded_peaks = 0;
  const Timing load = time_calls(5, [&] {
    const std::unique_ptr<vexilor::MsRun> run = vexilor::load_run(path);
    loaded_peaks = run ? run->totalPeaks : -1;
  });
  int64_t rebuilt_peaks = 0;
  const Timing rebuilt = time_calls(3, [&] {
    const std::unique_ptr<vexilor::MsRun> run = vexilor::load_run(unindexed_path);
    rebuilt_peaks = run ? run->totalPeaks : -1;
  });
  if (std::getenv("VEXILOR_BENCH_KEEP") == nullptr) {
    std::filesystem::remove(path);
    std::filesystem::remove(unindexed_path);
  }
  if (loaded_peaks != peaks || rebuilt_peaks != peaks) {
    vexilor::print_error_text(format_text("loaded %d peaks, expected %d\n", loaded_peaks, peaks));
    return 1;
  }
  vexilor::print_text(format_text("cat | wc -c: %.3f s, %.0f MB/s\n", floor, megabytes / floor));
  vexilor::print_text(format_text("load_run:    %.3f s, %.0f MB/s, %.2f million peaks/s (best of 5)\n", load.best,
                                  megabytes / load.best, static_cast<double>(peaks) / load.best / 1e6));
  vexilor::print_text(format_text("ratio to the I/O floor: %.2f (first load in the process: %.3f s, %.2f)\n",
                                  load.best / floor, load.first, load.first / floor));
  vexilor::print_text(format_text("load_run without an index (rebuilt): %.3f s, ratio %.2f (best of 3)\n",
                                  rebuilt.best, rebuilt.best / floor));
  return 0;
}
