#pragma once
// What one search owns: the settings it reads once at entry, its pattern
// tables with the mass cache, the scratch of the evaluation and of the peak
// walk, and the scan index of the run it searches. A context is used by one
// thread at a time; a search on threads gives each worker one of its own.

#include <cstdint>
#include <vector>

#include "analysis/correlations.h"
#include "analysis/isotope_patterns.h"
#include "settings/Setting.h"

namespace vexilor {

// The MatchFilter thresholds.
typedef decltype(Settings::MatchFilter) MatchThresholds;

// The settings the search and the evaluation read, as they were when read.
struct SearchSettings {
  explicit SearchSettings(const Settings& s);

  double tolerance;  // PatternMatching/fMaximumMassToChargeError
  int min_charge, max_charge;
  int scans_per_bundle, bundle_phases, scans_per_message;
  MatchThresholds filter;
  // The bound and window passes of the search and the early rule-outs of
  // evaluation; off only in tests that hold the results to the plain walk.
  bool shortcuts = true;
};

// Candidate patterns of the match being evaluated, kept while the untagged
// patterns they are built from stay the same (their version is one of the
// same context's tables); grows once, reused.
struct CandidateScratch {
  uint64_t version = 0;
  std::vector<FixedDistribution> patterns;
};

// The usable peaks of the list being searched, in list order, with prefix
// sums of their intensities. Grows once, reused by every list.
struct UsablePeaks {
  std::vector<int> index;  // list position
  std::vector<double> mz, intensity, prefix;
};

struct SearchContext {
  // Reads the settings and builds the pattern tables. Fatal when
  // PatternMatching/iBlurStep is outside 1..100.
  explicit SearchContext(const Settings& s);
  // A context for a worker of `starter`'s search: the same settings, tables
  // and scan index, its mass cache at 0 steps and its scratch empty.
  static SearchContext for_worker(const SearchContext& starter);

  SearchSettings settings;
  PatternTables patterns;
  CandidateScratch candidates;
  UsablePeaks usable;
  // The index of the run being searched, or null (then peaks are found by
  // search); set by whoever owns the index, for as long as it lives.
  const ScanLookup* lookup = nullptr;

 private:
  SearchContext(const SearchSettings& s, PatternTables tables);
};

}  // namespace vexilor
