#pragma once
// The second look's joint fit, for envelopes whose isotope peaks fall on
// the tag's own offsets: there nothing lies off the tag's grid to take
// away, and the tag shows only as an excess over the envelope's shape. The
// peaks of each scan of a bundle near the envelope are fitted as the
// envelope plus the tag, both with non-negative amplitudes, the envelope's
// carbon and sulfur counts free; when the tag's part is real, the fitted
// envelope is taken away from the peaks and the rest searched as the tag's.

#include <vector>

#include "evidence/group_evidence.h"
#include "mzxml/run.h"
#include "second_look/second_look.h"

namespace vexilor {

// The grid positions fitted: the envelope's peaks k = kFitLow .. kFitHigh
// (P + k * 1.00287/z): from two below its first, where a tag starting
// below it has its first peaks, to two past a tag starting on the
// envelope's third peak (that tag's +4 and its carrier's +1, +2).
constexpr int kFitLow = -2;
constexpr int kFitHigh = 9;
// Where the tag's first peak may lie on that grid.
constexpr int kTagStartLow = -2;
constexpr int kTagStartHigh = 2;
// The tag's part is kept when its amplitude summed over the scans is at
// least kMinimumStandardErrors of its standard errors and the joint fit
// leaves at most 1 / kMinimumImprovement of what the envelope alone
// leaves: the tag must explain at least half of the envelope's misfit, so
// that a shape the carbon and sulfur grid approximates a little wrongly is
// not taken for a tag.
constexpr double kMinimumStandardErrors = 3;
constexpr double kMinimumImprovement = 2;

struct CoincidentFit {
  bool kept = false;
  int start = 0;             // the tag's first peak on grid position `start`
  int carbon = 0, sulfur = 0;  // the envelope's
  double tag_sum = 0, tag_se = 0;
  double rss_envelope = 0, rss_joint = 0;
  // The envelope's exact centroids in m/z above P and their abundances
  // (the largest 1), for grid positions 0 .. kFitHigh.
  std::vector<double> envelope_mz_offset, envelope_abundance;
  // The envelope's fitted amplitude in each scan of the bundle, first to
  // last (0 for scans not of level 1).
  std::vector<double> envelope_amplitude;
};

// The joint fit at a place over scans first..last of the run, for the tag
// (its abundances and, when known, exact offsets).
CoincidentFit fit_coincident(const MsRun& run, int first, int last, const EnvelopePlace& place, const TagModel& tag,
                             double tolerance);

// The bundle's peaks around the place (the window a search of starts near
// P needs) with the fitted envelope taken away scan by scan: in each grid
// position's tolerance, from the peak nearest the envelope's exact
// centroid outwards (at a resolution that separates the envelope's
// centroid from the tag's, the tag's stays whole); peaks left with nothing
// go. m/z-ascending, as the search takes a bundle.
std::vector<Peak> without_fitted_envelope(const MsRun& run, int first, int last, const EnvelopePlace& place,
                                          const CoincidentFit& fit, double tolerance);

}  // namespace vexilor
