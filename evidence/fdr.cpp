#include "evidence/fdr.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

#include "common/fatal.h"

namespace vexilor {

namespace {

// a beats b: a NaN discriminant loses to every number, and to another NaN.
bool higher(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

bool overlap(const CompetitorGroup& a, const CompetitorGroup& b) {
  return a.first_scan <= b.last_scan && b.first_scan <= a.last_scan;
}

std::vector<double> ascending_numbers(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  std::sort(values.begin(), values.end());
  return values;
}

// Values of an ascending list at or above x.
size_t at_or_above(const std::vector<double>& ascending, double x) {
  return static_cast<size_t>(ascending.end() - std::lower_bound(ascending.begin(), ascending.end(), x));
}

}  // namespace

CompetitionOutcome compete(const std::vector<CompetitorGroup>& targets, const std::vector<CompetitorGroup>& decoys,
                           double mz_tolerance) {
  CompetitionOutcome out;
  out.targets.assign(targets.size(), true);
  out.decoys.assign(decoys.size(), true);
  // Decoys by charge, then m/z, so that each target looks only at those
  // within the tolerance; a NaN m/z coincides with nothing and stays out.
  std::vector<size_t> order;
  for (size_t i = 0; i < decoys.size(); ++i) {
    if (!std::isnan(decoys[i].mean_mz)) order.push_back(i);
  }
  auto before = [&](size_t a, size_t b) {
    if (decoys[a].charge != decoys[b].charge) return decoys[a].charge < decoys[b].charge;
    return decoys[a].mean_mz < decoys[b].mean_mz;
  };
  std::sort(order.begin(), order.end(), before);
  for (size_t t = 0; t < targets.size(); ++t) {
    const CompetitorGroup& target = targets[t];
    if (std::isnan(target.mean_mz)) continue;
    auto first = std::lower_bound(order.begin(), order.end(), target, [&](size_t d, const CompetitorGroup& key) {
      if (decoys[d].charge != key.charge) return decoys[d].charge < key.charge;
      // The difference the rule takes, so that a decoy exactly the
      // tolerance below is not passed over by rounding.
      return key.mean_mz - decoys[d].mean_mz > mz_tolerance;
    });
    for (auto it = first; it != order.end(); ++it) {
      const CompetitorGroup& decoy = decoys[*it];
      if (decoy.charge != target.charge || decoy.mean_mz - target.mean_mz > mz_tolerance) break;
      if (!(std::fabs(decoy.mean_mz - target.mean_mz) <= mz_tolerance) || !overlap(target, decoy)) continue;
      if (higher(target.discriminant, decoy.discriminant)) {
        out.decoys[*it] = false;
      } else {
        out.targets[t] = false;
      }
    }
  }
  return out;
}

DecoyEstimate::DecoyEstimate(std::vector<double> targets, std::vector<double> decoys, double patterns)
    : k_(patterns), targets_(ascending_numbers(std::move(targets))), decoys_(ascending_numbers(std::move(decoys))) {
  if (!(k_ > 0)) VEXILOR_FATAL("decoy estimate asked for with %g decoy patterns", k_);

  // q at each distinct target discriminant: the running minimum of the FDR
  // from the lowest cut up.
  double lowest = 1;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (i > 0 && targets_[i] == targets_[i - 1]) continue;
    cuts_.push_back(targets_[i]);
    lowest = std::min(lowest, fdr(targets_[i]));
    cut_q_.push_back(lowest);
  }

  // The posterior error probability is the local FDR,
  //   PEP(x) = (decoy density at x / k) / (target density at x),
  // which the decoy share s(x) among the counted groups at x gives as
  // s / (k (1 - s)). s is fitted non-increasing in x (the higher the
  // discriminant, the fewer decoys) by pool-adjacent-violators over the
  // groups in ascending order, tied discriminants pooled from the start.
  // Left alone the fit gives a PEP of 0 to every target above the highest
  // decoy, however few decoys there are; so, as the FDR's "+ 1" counts one
  // false target above every cut, k pseudo-decoys stand above every
  // discriminant. The top targets then share that one false target among
  // them (with no decoy at all each of T targets gets 1 / T), and over
  // every pooled block the PEPs of its targets sum to its decoys over k:
  // the estimate's false count, spread by the fit.
  struct Pool {
    double weight, decoys;
    double low, high;
    bool real;  // holds a group, not only the pseudo-decoys
  };
  std::vector<Pool> pools;
  auto push = [&](Pool p) {
    // The later pool's share above the earlier one's breaks the order:
    // merge (shares compared by cross-multiplying whole counts, exactly).
    while (!pools.empty() && p.decoys * pools.back().weight > pools.back().decoys * p.weight) {
      const Pool& last = pools.back();
      p = Pool{last.weight + p.weight, last.decoys + p.decoys, last.real ? last.low : p.low,
               p.real ? p.high : last.high, last.real || p.real};
      pools.pop_back();
    }
    pools.push_back(p);
  };
  size_t t = 0, d = 0;
  while (t < targets_.size() || d < decoys_.size()) {
    const double x =
        d == decoys_.size() || (t < targets_.size() && targets_[t] < decoys_[d]) ? targets_[t] : decoys_[d];
    Pool p{0, 0, x, x, true};
    for (; t < targets_.size() && targets_[t] == x; ++t) p.weight += 1;
    for (; d < decoys_.size() && decoys_[d] == x; ++d) {
      p.weight += 1;
      p.decoys += 1;
    }
    push(p);
  }
  push(Pool{k_, k_, 0, 0, false});
  // A pool of pseudo-decoys alone can only follow pools of share 1, which
  // already give every x above them a share of 1.
  for (const Pool& p : pools) {
    if (p.real) blocks_.push_back(Block{p.low, p.high, p.decoys / p.weight});
  }
}

double DecoyEstimate::fdr(double cut) const {
  if (std::isnan(cut)) return std::numeric_limits<double>::infinity();
  const size_t t = at_or_above(targets_, cut);
  if (t == 0) return std::numeric_limits<double>::infinity();
  return (static_cast<double>(at_or_above(decoys_, cut)) / k_ + 1) / static_cast<double>(t);
}

double DecoyEstimate::q_value(double x) const {
  if (std::isnan(x)) return 1;
  const size_t above = static_cast<size_t>(std::upper_bound(cuts_.begin(), cuts_.end(), x) - cuts_.begin());
  return above == 0 ? 1.0 : cut_q_[above - 1];
}

// The fitted share at the groups themselves; between two blocks it runs
// linearly from the one's highest discriminant to the next one's lowest,
// and beyond the ends it stays at the end blocks' shares.
double DecoyEstimate::decoy_share(double x) const {
  if (blocks_.empty()) return 1;  // nothing counted: no group is known to be true
  const auto it =
      std::lower_bound(blocks_.begin(), blocks_.end(), x, [](const Block& b, double value) { return b.high < value; });
  if (it == blocks_.end()) return blocks_.back().share;
  if (it == blocks_.begin() || x >= it->low) return it->share;
  const Block& below = *(it - 1);
  const double f = (x - below.high) / (it->low - below.high);
  return below.share + (it->share - below.share) * f;
}

double DecoyEstimate::pep(double x) const {
  if (std::isnan(x)) return 1;
  const double s = decoy_share(x);
  if (!(s < 1)) return 1;
  return std::clamp(s / (k_ * (1 - s)), 0.0, 1.0);
}

}  // namespace vexilor
