#pragma once
// Cross-scan correlations: how the intensities at a candidate's isotope
// positions rise and fall together through the MS1 scans of its range.
// The tolerance tol is the search's (PatternMatching/fMaximumMassToChargeError).

#include <vector>

#include "analysis/isotope_patterns.h"
#include "run/run.h"
#include "settings/Setting.h"

namespace vexilor {

// Index of the first peak with m/z >= x - tol when that peak's m/z is at
// most x + tol, else -1 (also for an empty list). The list must be in
// ascending m/z order; the result equals a lower-bound search.
int find_peak(const std::vector<Peak>& peaks, double x, double tol);

// A bucket index of each scan of a run whose m/z values ascend, through
// which the correlations find peaks faster (with find_peak's results). The
// run must outlive the index and not change meanwhile; built once, then
// only read, so threads may share it.
class ScanLookup {
 public:
  explicit ScanLookup(const MsRun& run);
  const MsRun& run() const { return *run_; }

  // First peak with m/z >= start + b * width, for scans with an index.
  struct Buckets {
    bool indexed = false;
    double start = 0, inverse_width = 0;
    std::vector<int> first;
  };
  // Scan k's index (indexed false when it has none).
  const Buckets& scan(int k) const { return scans_[static_cast<size_t>(k) - 1]; }

 private:
  const MsRun* run_;
  std::vector<Buckets> scans_;  // scan k at k - 1
};

// Correlation, over the MS1 scans of first..last (clamped to the run), of
// the intensities within tol of x1 and x2 measured against scan first.
// Below two MS1 scans: 0. lookup, when it indexes this run, finds the peaks.
double correlate_peaks(const MsRun& run, int first, int last, double x1, double x2, double tol,
                       const ScanLookup* lookup);

// Pattern-weighted mean correlation of every pattern offset with an entry
// above 0.06 (at x + k * spacing) with the summed trace of all of them.
double correlate_pattern_fixed(const MsRun& run, const FixedDistribution& pattern, int first, int last, double x,
                               double spacing, double tol, const ScanLookup* lookup);

// Summed intensity of the scan's peaks with m/z in [x - tol, x + tol], as
// the correlations measure it.
double window_intensity(const Scan& scan, double x, double tol);

}  // namespace vexilor
