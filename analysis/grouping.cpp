#include "analysis/grouping.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <utility>

#include "analysis/evaluation.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

// Disjoint-set forest over match positions, union by size with path halving.
// Only the partition leaves it: the member order is rebuilt from positions.
class MatchForest {
 public:
  explicit MatchForest(size_t count) : parent_(count), size_(count, 1) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }

  size_t find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> size_;
};

// m/z order for the sweep: NaN sorts last so that the order stays strict
// and weak; a NaN m/z links to nothing anyway.
bool mz_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// NaN scores order below every number so that by_score has a strict weak
// order whatever evaluation produced.
bool score_before(const MatchGroup* a, const MatchGroup* b) {
  if (std::isnan(a->score)) return !std::isnan(b->score);
  if (std::isnan(b->score)) return false;
  return a->score < b->score;
}

}  // namespace

std::vector<MemberSet> group_matches_quietly(const std::vector<PatternMatch>& matches) {
  const Settings& s = settings();
  const double mz_tolerance = s.PatternMatching.fMaximumMassToChargeError;
  // Both operands come from the settings file: add them in 64 bits.
  const int64_t scan_allowance =
      static_cast<int64_t>(s.Grouping.iMaxScanDifference) + static_cast<int64_t>(s.PatternMatching.iScansPerBundle);

  // Matches of different charge or tag never link, so the sweep runs over
  // each (charge, tag) class on its own, in ascending m/z (ties in list
  // order). The keys are copied out so that the sort and the sweep stay in
  // cache.
  struct SweepKey {
    int8_t charge;
    int32_t tag_index;
    double mz;
    int32_t first_scan;
    size_t position;
  };
  const size_t n = matches.size();
  std::vector<SweepKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const PatternMatch& m = matches[i];
    keys.push_back({m.charge, m.tag_index, m.mz, m.first_scan, i});
  }
  std::sort(keys.begin(), keys.end(), [](const SweepKey& a, const SweepKey& b) {
    if (a.charge != b.charge) return a.charge < b.charge;
    if (a.tag_index != b.tag_index) return a.tag_index < b.tag_index;
    if (mz_before(a.mz, b.mz)) return true;
    if (mz_before(b.mz, a.mz)) return false;
    return a.position < b.position;
  });

  // Sweep each class in m/z order, keeping the earlier matches within the
  // m/z tolerance of the current one in a window ordered by first scan.
  // The difference to the current m/z only grows as the sweep goes on, so a
  // match that falls out of the window never comes back; the window's
  // oldest entry has the smallest m/z and leaves first. Each match then
  // visits only the matches it links to, so a species sighted in every
  // bundle of a long run costs no more than its links.
  MatchForest forest(n);
  using ScanWindow = std::multimap<int64_t, size_t>;
  ScanWindow by_scan;
  std::deque<std::pair<double, ScanWindow::iterator>> by_mz;
  for (size_t ki = 0; ki < n; ++ki) {
    const SweepKey& a = keys[ki];
    if (ki > 0 && (a.charge != keys[ki - 1].charge || a.tag_index != keys[ki - 1].tag_index)) {
      by_scan.clear();
      by_mz.clear();
    }
    // Within a class the order is ascending, so a.mz - earlier is
    // |mz(a) - mz(earlier)|; a NaN or infinite m/z empties the window, as it
    // links to nothing.
    while (!by_mz.empty() && !(a.mz - by_mz.front().first <= mz_tolerance)) {
      by_scan.erase(by_mz.front().second);
      by_mz.pop_front();
    }
    const int64_t scan = a.first_scan;
    for (auto it = by_scan.lower_bound(scan - scan_allowance); it != by_scan.end() && it->first <= scan + scan_allowance;
         ++it) {
      forest.join(a.position, it->second);
    }
    by_mz.emplace_back(a.mz, by_scan.emplace(scan, a.position));
  }

  // Sets numbered by the position of their first member; members appended
  // in match-list order.
  std::vector<MemberSet> sets;
  std::vector<size_t> set_of_root(n, n);
  for (size_t i = 0; i < n; ++i) {
    const size_t root = forest.find(i);
    if (set_of_root[root] == n) {
      set_of_root[root] = sets.size();
      sets.emplace_back();
    }
    sets[set_of_root[root]].push_back(&matches[i]);
  }

  return sets;
}

std::vector<MemberSet> group_matches(const std::vector<PatternMatch>& matches) {
  std::vector<MemberSet> sets = group_matches_quietly(matches);
  print_text(format_text("grouped %d matches in to %d groups\n", matches.size(), sets.size()));
  return sets;
}

MatchGroup score_group(SearchContext& context, const MemberSet& members, const MsRun& run) {
  if (members.empty()) VEXILOR_FATAL("Match Group with zero matches");

  MatchGroup group;
  group.members = members;

  const PatternMatch* best = members.front();
  double sum_mz = 0;
  double sum_mz_squared = 0;
  double sum_sulfur = 0;
  double sum_magnitude = 0;
  double sum_noise = 0;
  double sum_deviation_squared = 0;
  double observed[20] = {};
  for (const PatternMatch* m : members) {
    if (m->score > best->score) best = m;
    sum_mz += m->mz;
    sum_mz_squared += m->mz * m->mz;
    sum_sulfur += m->sulfur_count;
    sum_magnitude += m->magnitude;
    sum_noise += m->noise * m->magnitude;
    sum_deviation_squared += m->mz_deviation * m->mz_deviation;
    for (int k = 0; k < 20; ++k) observed[k] += m->observed[k];
  }

  const double n = static_cast<double>(members.size());
  group.best = best;
  group.mean_mz = sum_mz / n;
  group.mean_sulfur = sum_sulfur / n;
  group.total_magnitude = sum_magnitude;
  // Rounding can leave the radicand a hair below zero when every member has
  // the same m/z and no deviation; the spread is then 0, not NaN.
  const double radicand = (sum_deviation_squared / n) / std::sqrt(n) + sum_mz_squared / n - group.mean_mz * group.mean_mz;
  group.mz_spread = radicand < 0 ? 0.0 : std::sqrt(radicand);

  PatternMatch& combined = group.combined;
  combined = PatternMatch{};
  combined.first_scan = best->first_scan;
  combined.last_scan = best->last_scan;
  combined.charge = best->charge;
  combined.expected_peak_index = best->expected_peak_index;
  combined.mz = group.mean_mz;
  combined.magnitude = sum_magnitude;
  combined.noise = sum_noise;
  combined.mz_deviation = group.mz_spread;
  std::copy(std::begin(observed), std::end(observed), std::begin(combined.observed));
  // Acceptance does not matter here: the pooled match only lends its score.
  (void)evaluate_match(context, run, combined, best->charge * group.mean_mz);

  group.first_scan = best->first_scan;
  group.last_scan = best->last_scan;
  for (const PatternMatch* m : members) {
    if (m == best) continue;
    group.first_scan = std::min(group.first_scan, m->first_scan);
    group.last_scan = std::max(group.last_scan, m->last_scan);
  }

  // A distance of 0 or less leaves no room for a bonus; a phase count of 0
  // or less counts as one phase (no duplicate sightings to discount).
  const Settings& s = settings();
  const double distance = s.Grouping.fScoreSynergyDistance;
  const double bonus = s.Grouping.fScoreSynergyBonus;
  const int phases = s.PatternMatching.iBundlePhases > 0 ? s.PatternMatching.iBundlePhases : 1;
  if (distance > 0 && members.size() > 1) {
    double sum = 0;
    for (const PatternMatch* m : members) {
      if (m == best) continue;
      const double d = best->score - m->score;
      if (d <= distance) {
        const double closeness = 1 - d / distance;
        sum += bonus * (closeness * closeness);
      }
    }
    group.synergy_bonus = std::min(sum / phases, bonus);
  }
  group.score = (best->score + combined.score) * 0.5 + group.synergy_bonus;
  return group;
}

GroupTable build_group_table(SearchContext& context, const MsRun& run, const std::vector<MemberSet>& member_sets) {
  GroupTable table;
  table.run = &run;
  table.groups.reserve(member_sets.size());
  for (const MemberSet& members : member_sets) table.groups.push_back(score_group(context, members, run));
  table.by_score.reserve(table.groups.size());
  for (const MatchGroup& group : table.groups) table.by_score.push_back(&group);
  std::stable_sort(table.by_score.begin(), table.by_score.end(), score_before);
  return table;
}

}  // namespace vexilor
