#pragma once
// The crowd: on a crowded run a tag's window (its first peak to 15.5
// isotope spacings above it) holds the peaks of taller envelopes of other
// charges, or of its own charge on another grid. They count as its
// off-grid intensity, and its noise ratio fails however well its own
// peaks fit. Where an envelope identified in the bundle explains an
// off-grid peak (the peak lies on the envelope's grid, within the reach
// of an envelope of its mass, no taller than the envelope's shape allows),
// the peak is taken away and the candidate searched again. Peaks on the
// candidate's own grid are never taken: what the fit sees stays as it is.

#include <cstddef>
#include <vector>

#include "evidence/group_evidence.h"
#include "run/run.h"
#include "second_look/second_look.h"

namespace vexilor {

// The charges an explaining envelope may have: wider than the search's
// range, since a peptide's higher charge states crowd the same windows.
constexpr int kCrowdChargeLow = 1;
constexpr int kCrowdChargeHigh = 8;
// An explained peak is at most this many times the height the envelope's
// averagine shape gives its grid position (from the envelope's first
// peak): a taller peak there is something else.
constexpr double kExplainedMargin = 2;
// A candidate's peak at the tag's strongest entry must be at least this
// share of what the tag's own ratio to its first entry gives.
constexpr double kTagShapeShare = 0.5;
// ... and its summed intensities fit the tag's pattern with at most this
// relative squared residual (half the pattern's norm): a loose test that
// only orders the work; the search's evaluation judges.
constexpr double kCandidateShapeError = 0.25;
// The candidates searched again in one bundle, the tallest first.
constexpr size_t kCrowdCandidatesPerBundle = 512;

// The envelopes of a bundle's peak list (m/z-ascending) that may explain
// peaks, m/z-ascending: of its ions (bundle_ions: each an index of the peak
// standing for it; here in m/z order, as ions_by_mz gives them), at the highest charge of kCrowdChargeHigh down to
// kCrowdChargeLow where no peak at P - 1.00287/z is kLeaderShare of P or
// more and the peak at P + 1.00287/z (and at P + 2 * 1.00287/z where
// averagine puts M+2 at kShapeCheckedShare of M0 or more) is within
// kShapeFactor times either way of what an averagine envelope of that mass
// gives.
std::vector<EnvelopePlace> crowd_envelopes(const std::vector<Peak>& peaks, const std::vector<size_t>& ions,
                                           double tolerance, int first, int last);

// A bundle's ions (bundle_ions) in m/z order, as the crowd's lookups,
// which only move forward, take them.
std::vector<size_t> ions_by_mz(std::vector<size_t> ions);

// A possible tag start at charge z: its first peak's m/z and height.
struct CrowdCandidate {
  double mz = 0;
  double intensity = 0;
  int charge = 0;
};

// The candidates of one bundle, the strongest first: at each charge of
// z_low..z_high, the ions (bundle_ions, in m/z order as ions_by_mz gives) whose peak at the tag's strongest
// entry j, P + j/z, is at least kTagShapeShare of the tag's ratio of that
// entry to its first times P, and whose summed intensities at P + k/z
// (k = -2 up to the tag's pattern on an averagine carrier) fit that
// pattern with one amplitude within kCandidateShapeError, for some tag of
// `tags`; ordered by that amplitude.
std::vector<CrowdCandidate> crowd_candidates(const std::vector<Peak>& peaks, const std::vector<size_t>& ions,
                                             const std::vector<TagModel>& tags, int z_low, int z_high,
                                             double tolerance);

// Whether an envelope of `envelopes` taller than the candidate's first
// peak, with its own first peak off the candidate's grid, reaches into
// the candidate's window (its first peak to 15.5 spacings above it).
bool hidden_in_crowd(const std::vector<EnvelopePlace>& envelopes, const CrowdCandidate& c, double tolerance);

// The peaks a search of starts within the tolerance of the candidate
// needs, less those off its grid that an envelope of `envelopes` (other
// than those whose first peak lies on the candidate's grid: the tag's own
// peaks seen at another charge, or an envelope coincident with it) explains.
std::vector<Peak> without_explained(const std::vector<Peak>& peaks, const std::vector<EnvelopePlace>& envelopes,
                                    const CrowdCandidate& candidate, double tolerance);

}  // namespace vexilor
