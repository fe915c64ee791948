// Times what the feature map and the MGF add to a run: giving the kept MS2
// scans to species, and writing both files, on a run and species built in
// memory as large as a crowded run gives. Prints each step's time and the
// files' sizes, then the process's peak memory. A benchmark, not a test.
//
//   exports_bench [MS2_SCANS [PEAKS [SPECIES]]] DIR
//   (defaults 14000 MS2 scans of 300 peaks, 20000 species; the files are
//   written in DIR and removed)

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/format.h"
#include "common/splitmix64.h"
#include "exports/feature_xml.h"
#include "exports/mgf.h"
#include "exports/species_ms2.h"
#include "settings/Setting.h"

namespace vexilor {
namespace {

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

int run_bench(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    print_error_text("usage: exports_bench [MS2_SCANS [PEAKS [SPECIES]]] DIR\n");
    return 2;
  }
  const int ms2_total = argc > 2 ? std::atoi(argv[1]) : 14000;
  const int peaks = argc > 3 ? std::atoi(argv[2]) : 300;
  const int species_total = argc > 4 ? std::atoi(argv[3]) : 20000;
  const std::string dir = argv[argc - 1];
  build_default_settings();

  // An MS1 scan, then five MS2 scans, 0.5 s apart; the precursors on the
  // species' lightest peaks or beside them.
  SplitMix64 random(20270102);
  auto uniform = [&random] { return random.uniform(); };
  MsRun run;
  std::vector<int> kept;
  for (int ms2 = 0; ms2 < ms2_total;) {
    Scan ms1;
    ms1.header.msLevel = 1;
    ms1.header.num = static_cast<uint32_t>(run.scans.size() + 1);
    ms1.header.retentionTime = 0.5 * static_cast<double>(run.scans.size());
    run.scans.push_back(ms1);
    kept.push_back(run.scan_total());
    for (int i = 0; i < 5 && ms2 < ms2_total; ++i, ++ms2) {
      Scan s;
      s.header.msLevel = 2;
      s.header.num = static_cast<uint32_t>(run.scans.size() + 1);
      s.header.retentionTime = 0.5 * static_cast<double>(run.scans.size());
      s.header.precursorMz = 300 + 1500 * uniform();
      s.header.precursorCharge = 2;
      s.header.polarity = "+";
      s.header.precision = 32;
      for (int p = 0; p < peaks; ++p)
        s.peaks.push_back({static_cast<float>(100 + 1800.0 * p / peaks), static_cast<float>(1e3 + 1e6 * uniform())});
      run.scans.push_back(std::move(s));
      kept.push_back(run.scan_total());
    }
  }

  std::deque<PatternMatch> bests;
  std::vector<MatchGroup> groups(static_cast<size_t>(species_total));
  std::vector<RankedSpecies> species;
  for (int i = 0; i < species_total; ++i) {
    PatternMatch& best = bests.emplace_back();
    best.charge = 2;
    best.first_scan = 1 + static_cast<int>(uniform() * run.scan_total() * 0.95);
    best.last_scan = best.first_scan + 20;
    MatchGroup& g = groups[static_cast<size_t>(i)];
    g.combined = best;
    for (int k = 0; k < 8; ++k) {
      g.combined.expected[k] = 1.0 / 8;
      g.combined.observed_at(k) = 100;
    }
    g.combined.magnitude = 800;
    g.best = &best;
    g.mean_mz = 300 + 1500 * uniform();
    g.first_scan = best.first_scan;
    g.last_scan = std::min(best.last_scan, run.scan_total());
    g.total_magnitude = 1e6;
    species.push_back({i + 1, &g, nullptr, &run, true});
  }

  auto start = std::chrono::steady_clock::now();
  const std::vector<KeptMs2> given =
      assign_ms2_scans(run, kept, species, settings().TandemFilter.fMaximumPrecursorMZ_Error);
  const SpeciesMs2Scans by_species = ms2_scans_by_species(run, given, species.size());
  const double assign = seconds_since(start);
  size_t with_feature = 0;
  for (const KeptMs2& k : given) with_feature += k.rank != 0 ? 1 : 0;

  std::string error;
  const std::string mgf = dir + "/exports_bench_ms2.mgf";
  start = std::chrono::steady_clock::now();
  if (!write_mgf(mgf, run, given, error)) {
    print_error_text(error + "\n");
    return 1;
  }
  const double mgf_time = seconds_since(start);
  const std::string features = dir + "/exports_bench_features.featureXML";
  start = std::chrono::steady_clock::now();
  if (!write_feature_xml(features, species, settings().PatternMatching.fMaximumMassToChargeError, error)) {
    print_error_text(error + "\n");
    return 1;
  }
  const double features_time = seconds_since(start);

  print_text(format_text("%d MS2 scans of %d peaks, %d species\n", ms2_total, peaks, species_total));
  print_text(format_text("given to species: %7.3f s (%d of %d scans given)\n", assign,
                         static_cast<int>(with_feature), static_cast<int>(given.size())));
  print_text(format_text("_ms2.mgf:         %7.3f s, %.1f MB\n", mgf_time,
                         static_cast<double>(std::filesystem::file_size(mgf)) / 1e6));
  print_text(format_text("_features.featureXML: %7.3f s, %.1f MB\n", features_time,
                         static_cast<double>(std::filesystem::file_size(features)) / 1e6));
  std::filesystem::remove(mgf);
  std::filesystem::remove(features);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  print_text(format_text("peak memory: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024));
  return by_species.size() == species.size() ? 0 : 1;
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) { return vexilor::run_bench(argc, argv); }
