#pragma once
// Decoy tags and their search. A decoy keeps a tag's abundances and its
// whole-Da isotope lattice but spaces them at offsets no tag uses, so that
// the same search, grouping and scoring find in it only what chance and
// overlapping untagged envelopes make on this run: the count that the
// target-decoy estimate (fdr.h) sets against the tag's own groups.

#include <iterator>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/match_record.h"
#include "analysis/search.h"
#include "evidence/fdr.h"
#include "run/run.h"
#include "settings/Setting.h"

namespace vexilor {

// The spacings m of the decoys: a tag whose non-zero entries sit at offsets
// o_i, with greatest common divisor g, gives one decoy per m with the same
// abundances at o_i * m / g (for the dibromide 0, 2, 4: 0, 3, 6 and 0, 5, 10).
// Not 1: that is the untagged molecule's own isotope spacing, which every
// untagged envelope fits. Not 2 (the dibromide itself) nor 4: the offsets
// of a multiple of the tag's spacing all lie on the tag's own lattice, so
// tagged species would feed the decoy. 3 and 5 are the smallest spacings
// left; both keep the dibromide's three peaks within 16 entries.
// Why one spacing: on crowded generated runs the decoy of spacing 5 made
// half as many false groups as that of 3, and both fewer than two
// overlapping envelopes make for the tag (a triplet 2 Da apart needs a
// second envelope of about the first one's mass; one 3 or 5 Da apart, a much
// heavier one), so pooling it lowered an estimate already too low.
constexpr int kDecoySpacings[] = {3};

// A decoy is searched on every third block of this many bundles: the
// program's time allows about a third of a search beside the others, and
// counts of groups in the blocks searched, divided by the share searched,
// estimate the whole run's (a block holds whole elutions but at its edges).
constexpr int kDecoyBlockBundles = 8;
constexpr int kDecoyBlockPeriod = 3;

struct DecoyTag {
  std::string name;  // "decoy<m>_<tag name>"
  int target = 0;    // index of the tag it is made from (Settings::tag_names)
  int spacing = 0;   // m
  // The tag's abundances at their new offsets, zeros between; ends with
  // the last non-zero entry.
  IsotopeDistribution distribution;
  // The tag's exact offsets in Da, times m / g; empty when the tag has none.
  std::vector<double> exact_offsets;
};

// The decoys of every tag of `settings`, tag by tag, each tag's in
// kDecoySpacings order. Skipped: a spacing that puts an entry at offset 16
// or beyond, a decoy whose non-zero offsets are those of some tag of the
// settings, and every decoy of a tag with no non-zero entry above offset 0
// (no spacing to change). exact_offsets[t] are tag t's exact offsets in Da,
// one per non-zero entry; a tag beyond the list's end has none.
std::vector<DecoyTag> decoy_tags(const Settings& settings, const std::vector<std::vector<double>>& exact_offsets = {},
                                 const std::vector<int>& spacings = {std::begin(kDecoySpacings),
                                                                     std::end(kDecoySpacings)});

// One decoy's search of a run: its matches and its groups, found and scored
// as the target search finds and scores its own. The groups point into the
// matches and to the run; the object owns the matches and never changes
// them, and a move hands them on in place, so the groups stay valid for as
// long as the object holding them and the run live.
// The bundles a decoy is searched on: every third block of
// kDecoyBlockBundles bundles.
BundleSample decoy_sample(const Settings& settings);

class DecoyResult {
 public:
  // Searches the run for this decoy alone: `settings` with the decoy as its
  // only tag (a second tag would add a wrong-tag penalty that the target
  // search never gets) and no progress lines, in a search context of its
  // own, on `threads` threads; then groups and scores the matches. Prints
  // nothing. When the settings' patterns would print warnings (an empty
  // base pattern) nothing is searched and the result is empty.
  DecoyResult(const Settings& settings, DecoyTag tag, const MsRun& run, int threads);

  const DecoyTag& tag() const { return tag_; }
  const std::vector<PatternMatch>& matches() const { return matches_; }
  const GroupTable& groups() const { return groups_; }
  // The share of the run's bundles it was searched on (see decoy_sample).
  double share() const { return share_; }

 private:
  DecoyTag tag_;
  double share_ = 0;
  std::vector<PatternMatch> matches_;
  GroupTable groups_;
};

// The decoys of a run, in the order of the decoy list searched; their
// number is the k of the target-decoy estimate.
struct DecoySearch {
  std::vector<DecoyResult> decoys;
};

// Searches the run for each decoy in turn (a DecoyResult each). Reads the
// run and the process-wide settings() that grouping and scoring read
// (Grouping, ScoreWeights, fLargeMassThreshold) and the calibration of
// init_scoring; uses search contexts of its own, writes nothing shared and
// prints nothing. So it may run beside the target search or the tandem
// filter as long as no one changes the run's scans or the settings, or
// calls init_scoring, meanwhile (the filter's changes to the run's software
// list and scan count are not read here). `settings` is settings() or a copy of it. The
// first form searches the decoys of decoy_tags(settings) (no exact
// offsets).
DecoySearch search_decoys(const Settings& settings, const MsRun& run, int threads);
DecoySearch search_decoys(const Settings& settings, const std::vector<DecoyTag>& decoys, const MsRun& run, int threads);

// A group as the target-decoy competition (fdr.h) sees it, with the
// discriminant given.
CompetitorGroup competitor(const MatchGroup& group, double discriminant);


}  // namespace vexilor
