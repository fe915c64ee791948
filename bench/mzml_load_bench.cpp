// Times the loading of one run stored as mzXML and as mzML files, each load
// in a fresh child process (so that every one pays for its fresh memory, as
// the program does), and reports each load's peak resident memory beside
// the bytes of its decoded peaks:
//   mzml_load_bench [--threads N] RUN.mzXML RUN.mzML [RUN2.mzML ...]
// where N is the mzML loader's thread count (by default the cores the
// process may run on; 1 reads in one pass).
// The mzML files are conversions of the mzXML (for instance by msconvert
// --mzML, with or without --zlib, of the run that load_bench writes with
// VEXILOR_BENCH_KEEP set). Files are opened as the program opens them, so
// any of them may be gzip-compressed and named .gz: its time then includes
// the inflation, and the size of the inflated copy (a temporary file) is
// shown. Each load runs three times; the best time is kept.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/console.h"
#include "common/format.h"
#include "common/thread_budget.h"
#include "input/run_input.h"
#include "mzml/mzml_loader.h"

namespace {

using vexilor::format_text;

struct Figures {
  double seconds = 1e300;
  double peak_mb = 0;     // peak resident memory of the child
  double decoded_mb = 0;  // the run's peak lists
  double inflated_mb = 0;  // the inflated copy of a .gz file
  int scans = 0;
};

// One load in a child process; the child reports through a pipe.
bool load_in_child(const std::string& path, unsigned threads, Figures& figures) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(stdout);  // else a child that flushes prints it again
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    vexilor::OpenedRun opened =
        vexilor::open_run(path, static_cast<int>(threads == 0 ? vexilor::usable_cores() : threads));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::unique_ptr<vexilor::MsRun>& run = opened.run;
    double decoded = 0;
    if (run != nullptr) {
      for (const vexilor::Scan& scan : run->scans) decoded += scan.peaks.capacity() * sizeof(vexilor::Peak);
    }
    std::error_code ec;
    const double inflated =
        opened.path() == path ? 0 : static_cast<double>(std::filesystem::file_size(opened.path(), ec));
    const std::string line = run == nullptr ? "failed " + opened.error
                                            : format_text("%.6f %.0f %d %.0f", seconds, decoded, run->scan_total(),
                                                          ec ? 0.0 : inflated);
    if (write(fds[1], line.data(), line.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char buffer[512] = {};
  const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || got <= 0) return false;
  double seconds = 0, decoded = 0, inflated = 0;
  int scans = 0;
  if (std::sscanf(buffer, "%lf %lf %d %lf", &seconds, &decoded, &scans, &inflated) != 4) {
    vexilor::print_error_text(std::string(buffer) + "\n");
    return false;
  }
  if (seconds < figures.seconds) figures.seconds = seconds;
  figures.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
  figures.decoded_mb = decoded / 1e6;
  figures.inflated_mb = inflated / 1e6;
  figures.scans = scans;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 0;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    threads = static_cast<unsigned>(std::stoul(argv[2]));
    first = 3;
  }
  if (argc < first + 2) {
    vexilor::print_error_text("usage: mzml_load_bench [--threads N] RUN.mzXML[.gz] RUN.mzML[.gz] [RUN2.mzML ...]\n");
    return 2;
  }
  const unsigned shown = threads == 0 ? static_cast<unsigned>(vexilor::usable_cores()) : threads;
  vexilor::print_text(format_text("mzML loads with %d threads\n", shown));
  double reference = 0;
  for (int i = first; i < argc; ++i) {
    Figures figures;
    for (int repeat = 0; repeat < 3; ++repeat) {
      if (!load_in_child(argv[i], threads, figures)) {
        vexilor::print_error_text(format_text("cannot load [%s]\n", argv[i]));
        return 1;
      }
    }
    if (i == first) reference = figures.seconds;
    const std::string copy =
        figures.inflated_mb > 0 ? format_text("; its inflated copy: %.1f MB", figures.inflated_mb) : "";
    vexilor::print_text(format_text(
        "%s: %.3f s (%.2f times the mzXML load), peak memory %.1f MB for %.1f MB of decoded peaks (%+.1f %%%s), %d "
        "scans\n",
        argv[i], figures.seconds, figures.seconds / reference, figures.peak_mb, figures.decoded_mb,
        100 * (figures.peak_mb / figures.decoded_mb - 1), copy, figures.scans));
  }
  return 0;
}
