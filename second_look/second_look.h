#pragma once
// A second look at the places where a strong untagged envelope of the same
// charge interleaves with a tag: its peaks lie between the tag's, count as
// the candidate's off-grid intensity and make the candidate fail the noise
// rule before it is scored. Taking away the intensity that the envelope's
// own isotope grid explains and searching again finds the tag.
//
// An envelope whose peaks fall on the tag's own offsets instead needs a
// joint fit of the two (coincident.h), at places of their own: such an
// envelope is seldom among a crowded bundle's tallest.
// Envelopes of other charges crowding a tag's window are taken away where
// they explain its off-grid peaks (crowd.h).

#include <vector>

#include "analysis/correlations.h"
#include "analysis/grouping.h"
#include "analysis/match_record.h"
#include "analysis/search.h"
#include "evidence/decoys.h"
#include "evidence/run_evidence.h"
#include "run/run.h"
#include "settings/Setting.h"

namespace vexilor {

// The spacing of an untagged envelope's isotope peaks, in Da (the 13C-12C
// difference blended with the other elements' at peptide composition),
// and how many of its peaks are taken away.
constexpr double kEnvelopeSpacing = 1.00287;
constexpr int kEnvelopeGridPeaks = 8;
// Candidate starts are searched within this many isotope spacings (1/z) of
// the envelope's first peak: an interleaved tag starts within the
// envelope's first two spacings or it would not share its peaks' places.
constexpr double kStartWindowSpacings = 2;
// How far below and above its first peak a start's walk reaches, in
// spacings: 4 and 15, one more each side to spare the edges' rounding.
constexpr double kWalkBelowSpacings = 4 + 1;
constexpr double kWalkAboveSpacings = 15 + 1;

// A strong untagged envelope in one bundle: its first peak P and charge.
struct EnvelopePlace {
  int first_scan = 0;
  int last_scan = 0;
  int charge = 0;
  double mz = 0;
  double intensity = 0;
};

// The height a peak needs to start a place: the tag's strongest expected
// peak when the whole pattern holds just MatchFilter/fMinimumPatternAmplitude,
// that is the amplitude times the largest share of any tag's distribution
// in its strongest entry (the lowest such height over the settings' tags).
// 0 when no tag has a non-zero entry.
double envelope_threshold(const Settings& settings);

// What makes P the first peak of an untagged envelope rather than a peak
// that a crowded bundle happens to hold 1/z from another: its M+1 partner
// at least this share of P (above 500 Da an envelope's M+1 is over a
// quarter of its M0), and no peak at P - 1.00287/z of this share of P or
// more (P would be that envelope's M+1, searched from its own first peak).
constexpr double kPartnerShare = 0.2;
constexpr double kLeaderShare = 0.5;
// The places searched again in one bundle, the tallest first: the bound
// that keeps the second look's cost a small share of the search's on
// crowded runs (each place is a search of a few hundred peaks);
// the tallest envelopes hide the most.
constexpr size_t kPlacesPerBundle = 32;

// The places of one bundle's peak list (m/z-ascending), at most `limit`:
// of its ions (runs of peaks at least `threshold` tall, each within the
// tolerance of the run's first, standing as their tallest peak P), the
// taller first, each at each charge z from z_low to z_high with a peak
// within the tolerance of P + 1.00287/z at least kPartnerShare of P and
// none within it of P - 1.00287/z of kLeaderShare of P or more.
std::vector<EnvelopePlace> envelope_places(const std::vector<Peak>& peaks, int z_low, int z_high, double tolerance,
                                           double threshold, int first, int last, size_t limit);
// The same from the bundle's ions already taken (bundle_ions).
std::vector<EnvelopePlace> envelope_places(const std::vector<Peak>& peaks, const std::vector<size_t>& ions, int z_low,
                                           int z_high, double tolerance, int first, int last, size_t limit);

// The m/z range that a search of starts within kStartWindowSpacings of the
// place's P needs.
struct MzRange {
  double low = 0, high = 0;
};
MzRange search_window(const EnvelopePlace& place, double tolerance);

// The peaks of the list within the window around the place that a search
// of starts within kStartWindowSpacings of P needs, less those within the
// tolerance of P + k * 1.00287/z for k = 0 .. kEnvelopeGridPeaks - 1.
std::vector<Peak> without_envelope(const std::vector<Peak>& peaks, const EnvelopePlace& place, double tolerance);

// The second look of one tag search of a run: the matches it finds at the
// kPlacesPerBundle tallest places, the kCoincidentPlacesPerBundle
// coincident places and the kCrowdCandidatesPerBundle strongest crowd
// candidates that the search did not already find (a
// record of the bundle and charge within the de-duplication distance) of
// each bundle `sample` keeps (those the search was run on), each searched
// from the starts near it alone, that the search's own `found` lacks, grouped and scored as the search's are,
// less every group whose charge, m/z (mean_mz within the tolerance) and
// scans overlap one of `specified`. The groups point into the object's
// matches and to the run; a move keeps them valid. Prints nothing; uses a
// search context of its own. `settings` holds the tags searched (a decoy's
// alone for a decoy search). The bundles are looked at on `threads`
// threads, with the same result on any number; `lookup`, when it indexes
// this run, spares building an index of its own.
class SecondLook {
 public:
  SecondLook(const Settings& settings, const MsRun& run, const std::vector<PatternMatch>& found,
             const GroupTable& specified, const BundleSample& sample = {}, int threads = 1,
             const ScanLookup* lookup = nullptr);

  const std::vector<PatternMatch>& matches() const { return matches_; }
  const GroupTable& groups() const { return groups_; }
  // The number of places and crowd candidates searched again.
  int places() const { return places_; }

 private:
  std::vector<PatternMatch> matches_;
  GroupTable groups_;
  int places_ = 0;
};

// The second look of each decoy of `decoys`, on the decoy's own sample of
// bundles, in the decoys' order.
std::vector<SecondLook> second_look_decoys(const Settings& settings, const MsRun& run, const DecoySearch& decoys,
                                           int threads = 1, const ScanLookup* lookup = nullptr);

// The second-look groups' own calibration, from the training runs of the
// generator (crowded seeds 201 to 209, 12 tagged species each planted under
// a taller envelope; bench/hidden_eval.py): of the second-look groups that
// score 45 or more with a mass defect at least 0.2 Da below an untagged
// molecule's (the dibromide tag lowers it by about 0.28 Da), 110 of 127
// were true; of the others, 64 of 1193. The two cuts are those of a grid
// (scores 45 to 65 by 5, shifts -0.15, -0.18, -0.2, -0.22) that found the
// most hidden species there while the bin held at least 85 % true groups
// (80 % asked, with a margin for runs not seen). More bins would split
// about 100 positives; each bin's share is the rule of succession's,
// (true + 1) / (groups + 2).
constexpr TwoBinCalibration kSecondLookCalibration = {45, -0.2, 65.0 / 1195, 111.0 / 129};

// The evidence of the second-look groups, made as the specified groups'
// is but on their own: `specified` with the second-look groups as targets
// and each decoy's second-look groups in place of its groups (shares kept),
// their posterior from kSecondLookCalibration.
// decoy_groups[i] belongs to specified.decoys[i]; all must outlive the call.
RunEvidence second_look_evidence(const EvidenceInput& specified, const SecondLook& targets,
                                 const std::vector<SecondLook>& decoy_groups);

}  // namespace vexilor
