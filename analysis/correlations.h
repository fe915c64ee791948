#pragma once
// Cross-scan correlations: how the intensities at a candidate's isotope
// positions rise and fall together through the MS1 scans of its range.
// The tolerance is PatternMatching/fMaximumMassToChargeError.

#include <vector>

#include "analysis/isotope_patterns.h"
#include "mzxml/run.h"
#include "settings/Setting.h"

namespace vexilor {

// Index of the first peak with m/z >= x - tol when that peak's m/z is at
// most x + tol, else -1 (also for an empty list). The list must be in
// ascending m/z order; the result equals a lower-bound search.
int find_peak(const std::vector<Peak>& peaks, double x);

// Summed intensity of the scan's peaks with m/z in [x - tol, x + tol].
double window_intensity(const Scan& scan, double x);

// Correlation, over the MS1 scans of first..last (clamped to the run), of
// the intensities at x1 and x2 measured against scan first. Below two MS1
// scans: 0.
double correlate_peaks(const MsRun& run, int first, int last, double x1, double x2);

// Pattern-weighted mean correlation of every pattern offset with an entry
// above 0.06 (at x + k * spacing) with the summed trace of all of them.
double correlate_pattern(const MsRun& run, const IsotopeDistribution& pattern, int first, int last, double x,
                         double spacing);

// correlate_pattern on a fixed distribution.
double correlate_pattern_fixed(const MsRun& run, const FixedDistribution& pattern, int first, int last, double x,
                               double spacing);

struct ScanLookup;

// While an object of this class lives, the correlations of `run` computed on
// the creating thread find peaks through a bucket index of each of its scans
// whose m/z values ascend (the result equals find_peak's, which is a
// lower-bound search on such a scan). The run must not change meanwhile.
// Scopes nest per thread; the previous binding comes back at destruction.
class ScanLookupScope {
 public:
  explicit ScanLookupScope(const MsRun& run);  // builds the index
  // Binds owner's index on the calling thread (a worker) without copying
  // it; owner must outlive this scope.
  explicit ScanLookupScope(const ScanLookupScope& owner);
  ~ScanLookupScope();
  ScanLookupScope& operator=(const ScanLookupScope&) = delete;

 private:
  const ScanLookup* owned_ = nullptr;
  const ScanLookup* bound_ = nullptr;
  const ScanLookup* previous_ = nullptr;
};

}  // namespace vexilor
