// Times the MS1 search on a large run built in memory and prints the rate
// in peaks per second. A benchmark, not a test.
//
//   search_bench [--threads N] [--dump FILE] [--write FILE] [MS1 scans]
//                [peaks per scan] [minimum amplitude]
//   (defaults 3000, 5000 and the built-in 10000; a huge amplitude times the
//   grid passes alone). --dump writes every field of every match found, the
//   doubles as hexadecimal floats, so that two builds can be compared with
//   diff to the last bit. --write saves the run as an indexed mzXML file
//   with 14 MS2 scans of 200 peaks to every 3 MS1 scans, some on tagged
//   precursors, and stops: the input for timing the whole program.
//   --threads N searches the bundles, and the scans alone, on N threads.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "analysis/search.h"
#include "common/console.h"
#include "common/format.h"
#include "testsupport/generator.h"

namespace vexilor {
namespace {

// A small deterministic generator, so that every platform builds one run.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double uniform(double lo = 0, double hi = 1) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  uint64_t state_;
};

struct Species {
  double mz;
  int charge;
  int first, last;  // MS1 scans it elutes over
  double apex;
  std::vector<double> envelope;
};

std::vector<double> peptide_envelope(double mass) {
  const double lambda = mass / 1800.0;
  std::vector<double> p(5);
  double term = 1;
  for (size_t k = 0; k < p.size(); ++k) {
    p[k] = term;
    term = term * lambda / static_cast<double>(k + 1);
  }
  return p;
}

std::vector<double> tagged_envelope(double mass) {
  const double dibromide[] = {0.2569476, 0, 0.4999048, 0, 0.2431476};
  const std::vector<double> rest = peptide_envelope(mass);
  std::vector<double> p(8, 0.0);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < rest.size() && i + j < 8; ++j) p[i + j] += dibromide[i] * rest[j];
  return p;
}

// Eluting species (about four fifths of the peaks) among random noise.
MsRun make_run(int scans, int peaks_per_scan) {
  Random random(20261222);
  const int envelope_peaks = peaks_per_scan * 4 / 5;
  const int mean_width = 40;
  const int species_total = scans * envelope_peaks / (5 * mean_width) + 1;
  std::vector<Species> species;
  for (int i = 0; i < species_total; ++i) {
    Species s;
    s.charge = 1 + static_cast<int>(random.next() % 4);
    const double mass = random.uniform(600, 6000);
    s.mz = mass / s.charge + 1.007276;
    const int width = 10 + static_cast<int>(random.next() % (2 * mean_width - 20));
    s.first = static_cast<int>(random.next() % static_cast<uint64_t>(scans));
    s.last = s.first + width;
    s.apex = 1e4 * std::pow(10.0, random.uniform(0, 2.5));
    s.envelope = (i % 200 == 0) ? tagged_envelope(mass) : peptide_envelope(mass);
    species.push_back(s);
  }
  std::sort(species.begin(), species.end(), [](const Species& a, const Species& b) { return a.first < b.first; });

  MsRun run;
  size_t next = 0;
  std::vector<const Species*> active;
  for (int k = 0; k < scans; ++k) {
    while (next < species.size() && species[next].first <= k) active.push_back(&species[next++]);
    active.erase(std::remove_if(active.begin(), active.end(), [k](const Species* s) { return s->last < k; }),
                 active.end());
    Scan scan;
    scan.header.num = static_cast<uint32_t>(k + 1);
    scan.header.msLevel = 1;
    for (const Species* s : active) {
      const double t = (k - s->first) / static_cast<double>(s->last - s->first);
      const double profile = std::exp(-16 * (t - 0.5) * (t - 0.5));
      for (size_t i = 0; i < s->envelope.size(); ++i) {
        const double h = s->apex * profile * s->envelope[i] * random.uniform(0.9, 1.1);
        if (h < 300) continue;
        scan.peaks.push_back({s->mz + static_cast<double>(i) / s->charge + random.uniform(-0.003, 0.003), h});
      }
    }
    while (static_cast<int>(scan.peaks.size()) < peaks_per_scan) {
      scan.peaks.push_back({random.uniform(300, 2000), random.uniform(200, 3000)});
    }
    std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    run.totalPeaks += static_cast<int64_t>(scan.peaks.size());
    run.scans.push_back(std::move(scan));
  }
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  return run;
}

// The run as a data-dependent acquisition would record it: after each MS1
// scan its share of 14 MS2 scans per 3 MS1 scans, each on one of the MS1
// scan's most intense peaks, with fragments that include the tag masses
// for the tagged ones. Peaks are stored as float32 in the file.
MsRun with_tandem_scans(const MsRun& ms1) {
  Random random(7);
  MsRun run = make_small_run(1);
  run.scans.clear();
  run.totalPeaks = 0;
  uint32_t num = 0;
  const int n = ms1.scan_total();
  for (int k = 0; k < n; ++k) {
    Scan scan = ms1.scans[static_cast<size_t>(k)];
    ScanHeader& h = scan.header;
    h.num = ++num;
    h.polarity = "+";
    h.scanType = "Full";
    h.retentionTime = 1.0 + 1.2 * k;
    fill_from_peaks(scan);
    size_t top = 0;
    for (size_t i = 0; i < scan.peaks.size(); ++i) {
      if (scan.peaks[i].intensity > scan.peaks[top].intensity) top = i;
    }
    run.totalPeaks += static_cast<int64_t>(scan.peaks.size());
    const Scan& parent = scan;
    const int ms2 = static_cast<int>((14LL * (k + 1)) / 3 - (14LL * k) / 3);
    run.scans.push_back(scan);
    for (int j = 0; j < ms2; ++j) {
      Scan t;
      ScanHeader& th = t.header;
      th.num = ++num;
      th.msLevel = 2;
      th.polarity = "+";
      th.scanType = "Full";
      th.retentionTime = 1.0 + 1.2 * k + 0.2 * (j + 1);
      const Peak& precursor = j == 0 ? parent.peaks[top] : parent.peaks[random.next() % parent.peaks.size()];
      th.precursorMz = precursor.mz;
      th.precursorCharge = 1 + static_cast<int>(random.next() % 4);
      th.precursorIntensity = precursor.intensity;
      th.activationMethod = "CID";
      th.collisionEnergy = 35;
      double mz = 100;
      for (int p = 0; p < 200; ++p) {
        mz += random.uniform(0.5, 8.5);
        t.peaks.push_back({mz, random.uniform(100, 5e4)});
      }
      if (random.next() % 10 == 0) {  // the tag ions, 1:2:1 two daltons apart
        const double tag = 158.8;
        for (int i = 0; i < 3; ++i) t.peaks.push_back({tag + 2 * i, 4e4 * (i == 1 ? 2 : 1)});
      }
      fill_from_peaks(t);
      run.totalPeaks += static_cast<int64_t>(t.peaks.size());
      run.scans.push_back(std::move(t));
    }
  }
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  run.startTime = run.scans.front().header.retentionTime;
  run.endTime = run.scans.back().header.retentionTime;
  return run;
}

void dump_matches(std::FILE* out, const char* title, const std::vector<PatternMatch>& matches) {
  std::fprintf(out, "%s: %zu\n", title, matches.size());
  for (const PatternMatch& m : matches) std::fprintf(out, "%s\n", match_hex_line(m).c_str());
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) {
  using namespace vexilor;
  int threads = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::max(1, std::atoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  const char* dump = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--dump") == 0) {
    dump = argv[2];
    argc -= 2;
    argv += 2;
  }
  const char* write = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--write") == 0) {
    write = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int scans = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int peaks = argc > 2 ? std::atoi(argv[2]) : 5000;
  DefaultAnalysisSettings defaults;
  settings_for_update().PatternMatching.iScansPerMessage = 0;
  if (argc > 3) settings_for_update().MatchFilter.fMinimumPatternAmplitude = std::atof(argv[3]);
  const auto t0 = std::chrono::steady_clock::now();
  const MsRun run = make_run(scans, peaks);
  if (write != nullptr) {
    const MsRun file_run = with_tandem_scans(run);
    write_mzxml(write, file_run);
    print_text(format_text("wrote %s: %d scans, %d peaks\n", write, file_run.scan_total(),
                           static_cast<long long>(file_run.totalPeaks)));
    return 0;
  }
  // One context for both searches, as the program's search and filter have.
  SearchContext context(settings());
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<PatternMatch> matches;
  search_run(context, run, matches, threads);
  const auto t2 = std::chrono::steady_clock::now();
  const double build = std::chrono::duration<double>(t1 - t0).count();
  const double search = std::chrono::duration<double>(t2 - t1).count();
  // The tandem filter searches single MS1 scans (each MS2 scan's parent).
  std::vector<PatternMatch> single;
  const auto& pm = settings().PatternMatching;
  if (threads == 1) {
    for (int k = 1; k <= run.scan_total(); ++k) {
      for (int z = pm.iMinimumCharge; z <= pm.iMaximumCharge; ++z)
        find_matches(context, single, run, run.scan(k).peaks, z, k, k);
    }
  } else {
    std::vector<int> all(static_cast<size_t>(run.scan_total()));
    for (int k = 1; k <= run.scan_total(); ++k) all[static_cast<size_t>(k) - 1] = k;
    std::vector<std::vector<PatternMatch>> found;
    search_parents(context, run, all, threads, found);
    for (const std::vector<PatternMatch>& one : found) single.insert(single.end(), one.begin(), one.end());
  }
  const auto t3 = std::chrono::steady_clock::now();
  const double scans_time = std::chrono::duration<double>(t3 - t2).count();
  int positive = 0;
  for (const PatternMatch& m : matches) positive += m.score > 0;
  print_text(format_text("run: %d MS1 scans, %d peaks (built in %.2f s)\n", run.scan_total(),
                         static_cast<long long>(run.totalPeaks), build));
  print_text(format_text("search_run: %.3f s, %.0f peaks per second, %d matches (%d with a positive score)\n", search,
                         static_cast<double>(run.totalPeaks) / search, static_cast<int>(matches.size()), positive));
  print_text(format_text("find_matches on every scan alone (as for MS2 parents): %.3f s, %.0f peaks per second\n",
                         scans_time, static_cast<double>(run.totalPeaks) / scans_time));
  if (dump != nullptr) {
    std::FILE* out = std::fopen(dump, "w");
    if (out == nullptr) {
      print_error_text(format_text("cannot write %s\n", dump));
      return 1;
    }
    dump_matches(out, "search_run", matches);
    dump_matches(out, "single scans", single);
    std::fclose(out);
  }
  return 0;
}
