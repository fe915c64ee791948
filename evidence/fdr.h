#pragma once
// The target-decoy estimate of how many of a run's groups are false: the
// competition between a target group and a decoy group on the same peaks,
// then, over the discriminants of the groups that remain counted, the
// false-discovery rate at a cut, q-values and posterior error
// probabilities. Pure functions of their inputs.

#include <cstdint>
#include <vector>

namespace vexilor {

// A group as the competition sees it.
struct CompetitorGroup {
  int charge = 0;
  double mean_mz = 0;  // of the lightest peak, as MatchGroup::mean_mz
  int32_t first_scan = 0;
  int32_t last_scan = 0;
  double discriminant = 0;
};

struct CompetitionOutcome {
  std::vector<bool> targets;  // true where the target group still counts
  std::vector<bool> decoys;   // true where the decoy group still counts
};

// A target and a decoy whose peak sets coincide (same charge, scan ranges
// first..last overlapping, mean m/z at most mz_tolerance apart) count once:
// the one with the higher discriminant stays, the other is dropped; a tie
// keeps the decoy, so that a tie never lowers the estimate. A NaN
// discriminant loses to every number. Every pair is decided on its own: a
// group may lose to one partner and still make another lose. Targets never
// compete with targets, nor decoys with decoys.
CompetitionOutcome compete(const std::vector<CompetitorGroup>& targets, const std::vector<CompetitorGroup>& decoys,
                           double mz_tolerance);

// The estimate of one run from the discriminants of the target and decoy
// groups left after competition and k, the decoy patterns searched, each
// counted by the share of the run it was searched on (not above 0 ends the
// process, as no estimate exists).
// NaN discriminants count as neither; a NaN asked about is as far from
// accepted as can be (FDR infinite, q and PEP 1).
class DecoyEstimate {
 public:
  DecoyEstimate(std::vector<double> targets, std::vector<double> decoys, double patterns);

  // (D(t) / k + 1) / T(t), D(t) and T(t) the decoys and targets with a
  // discriminant of at least t; infinite where T(t) = 0.
  double fdr(double cut) const;
  // The smallest FDR over the cuts at target discriminants at or below x,
  // at most 1; 1 where no target lies at or below x.
  double q_value(double x) const;
  // The probability that a target of discriminant x is false (the local
  // FDR): non-increasing in x, within [0, 1]. See fdr.cpp for the fit.
  double pep(double x) const;
  double confidence(double x) const { return 1 - pep(x); }

  double patterns() const { return k_; }
  int targets() const { return static_cast<int>(targets_.size()); }
  int decoys() const { return static_cast<int>(decoys_.size()); }

 private:
  // A run of consecutive discriminants pooled by the fit, its decoy share.
  struct Block {
    double low, high;
    double share;
  };
  double decoy_share(double x) const;

  double k_;
  std::vector<double> targets_, decoys_;  // ascending, NaN left out
  std::vector<double> cuts_;              // the distinct target discriminants, ascending
  std::vector<double> cut_q_;             // q at each cut
  std::vector<Block> blocks_;             // ascending; shares non-increasing
};

}  // namespace vexilor
