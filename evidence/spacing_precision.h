#pragma once
// How precisely this run places one centroid relative to its neighbour,
// measured on the run itself: the M+1 spacings of its many untagged
// envelopes. A spacing is a difference of two centroids of one scan, so the
// scan's calibration offset cancels in it, as it does in the spacing of a
// tag's peaks; what is left is the centroids' own scatter, which grows as
// the peaks get weaker.

#include <optional>
#include <vector>

#include "run/run.h"

namespace vexilor {

class SpacingPrecision {
 public:
  // Measures the run from at most max_scans of its MS1 scans, evenly
  // spread. window_mz is the half-width, in m/z, of the window in which a
  // M+1 partner is looked for (the search's m/z tolerance): a precision near
  // what random partners in that window would give means the spacings carry
  // no information (low resolution), and the result is not usable.
  static SpacingPrecision measure(const MsRun& run, double window_mz, int max_scans = 240);

  // A precision from known parameters (tests, decoy runs): sigma_ppm(I) =
  // sqrt(floor^2 + (scale / sqrt(I))^2).
  static SpacingPrecision from_model(double floor_ppm, double scale_ppm);
  static SpacingPrecision unusable();

  bool usable() const { return usable_; }
  // One standard deviation of a single-scan spacing, in ppm of m/z, when
  // the weaker of the two peaks has this intensity. Only when usable().
  double sigma_ppm(double intensity) const;

  // The fitted parameters and the pairs they rest on, for reports.
  double floor_ppm() const { return floor_; }
  double scale_ppm() const { return scale_; }
  int pairs() const { return pairs_; }

 private:
  bool usable_ = false;
  double floor_ = 0;
  double scale_ = 0;
  int pairs_ = 0;
};

// The expected M+1 spacing, in Da, of an untagged peptide-like molecule:
// the centroid of its +1 aggregate over its monoisotopic peak.
double untagged_m1_spacing();

}  // namespace vexilor
