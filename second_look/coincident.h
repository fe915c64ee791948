#pragma once
// The second look's joint fit, for envelopes whose isotope peaks fall on
// the tag's own offsets: there nothing lies off the tag's grid to take
// away, and the tag shows only as an excess over the envelope's shape. The
// peaks of each scan of a bundle near the envelope are fitted as the
// envelope plus the tag, both with non-negative amplitudes, the envelope's
// carbon and sulfur counts free; when the tag's part is real, the fitted
// envelope is taken away from the peaks and the rest searched as the tag's.

#include <cstdint>
#include <deque>
#include <vector>

#include "evidence/group_evidence.h"
#include "run/run.h"
#include "second_look/second_look.h"

namespace vexilor {

// The grid positions fitted: the envelope's peaks k = kFitLow, ...
// (P + k * 1.00287/z): from two below its first, where a tag starting
// below it has its first peaks, to the end of the pattern of a tag
// starting on the envelope's third peak.
constexpr int kFitLow = -2;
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

// The MS1 scans first..last of a run, each m/z-ascending (the scan's own
// peaks when they are, else a sorted copy), so that the peaks of an m/z
// range are found scan by scan without walking whole scans.
class BundleScans {
 public:
  BundleScans(const MsRun& run, int first, int last);

  int first() const { return first_; }
  size_t size() const { return scans_.size(); }
  // The usable peaks of the i-th MS1 scan with low <= m/z <= high.
  std::vector<Peak> peaks(size_t i, double low, double high) const;

 private:
  int first_;
  std::vector<const std::vector<Peak>*> scans_;
  std::deque<std::vector<Peak>> sorted_;  // a deque: its elements stay put
};

// The fit's shapes are known by mass to this many Da.
constexpr double kShapeMassStep = 5;

// A tag's expected pattern on an averagine carrier of bucket * kShapeMassStep Da,
// `peaks` entries, cached per thread (a value depends on its key alone):
// the tag is known to the cache by `print`, tag_fingerprint(tag). The
// reference holds until the next call on the thread, which may empty the
// cache.
uint64_t tag_fingerprint(const TagModel& tag);
const std::vector<ExpectedPeak>& cached_tag_pattern(const TagModel& tag, uint64_t print, long bucket, int peaks);

struct CoincidentFit {
  bool kept = false;
  int start = 0;             // the tag's first peak on grid position `start`
  int carbon = 0, sulfur = 0;  // the envelope's
  double tag_sum = 0, tag_se = 0;
  double rss_envelope = 0, rss_joint = 0;
  // The envelope's exact centroids in m/z above P and their abundances
  // (the largest 1), for grid positions 0 and up.
  std::vector<double> envelope_mz_offset, envelope_abundance;
  // The envelope's fitted amplitude in each MS1 scan of the bundle, in
  // BundleScans order.
  std::vector<double> envelope_amplitude;
};

// The joint fit at a place over a bundle's scans, for the tag
// (its abundances and, when known, exact offsets).
CoincidentFit fit_coincident(const BundleScans& scans, const EnvelopePlace& place, const TagModel& tag,
                             double tolerance);

// The places worth the joint fit beyond the tallest ones: a coincident
// tag's envelope is often not among a crowded bundle's tallest, and the
// fit scan by scan is too dear for each of its thousands of envelopes. Of
// `envelopes` (crowd_envelopes, m/z-ascending) at charges z_low..z_high,
// those where an averagine envelope (its carbon count from its own
// M+1/M0) plus a tag of `tags` starting on grid position kTagStartLow ..
// kTagStartHigh, fitted to the bundle's summed intensities on the grid,
// leaves at most 1 / kMinimumImprovement of what the envelope alone
// leaves, with the tag's strongest peak at least `threshold`: the largest
// improvement first, at most `limit`.
std::vector<EnvelopePlace> coincident_places(const std::vector<Peak>& peaks, const std::vector<EnvelopePlace>& envelopes,
                                             const std::vector<TagModel>& tags, int z_low, int z_high,
                                             double tolerance, double threshold, size_t limit);
// The places coincident_places gives a bundle.
constexpr size_t kCoincidentPlacesPerBundle = 16;

// The bundle's peaks around the place (the window a search of starts near
// P needs) with the fitted envelope taken away scan by scan: in each grid
// position's tolerance, from the peak nearest the envelope's exact
// centroid outwards (at a resolution that separates the envelope's
// centroid from the tag's, the tag's stays whole); peaks left with nothing
// go. m/z-ascending, as the search takes a bundle.
std::vector<Peak> without_fitted_envelope(const BundleScans& scans, const EnvelopePlace& place,
                                          const CoincidentFit& fit, double tolerance);

}  // namespace vexilor
