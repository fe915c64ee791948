#pragma once
// Cross-scan correlations: how the intensities at a candidate's isotope
// positions rise and fall together through the MS1 scans of its range.
// The tolerance is PatternMatching/fMaximumMassToChargeError.

#include <vector>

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

}  // namespace vexilor
