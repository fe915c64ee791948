#pragma once
// The rules a start of the search meets on its way to evaluation, each
// stated once, with the bound beside it that shows the rule certainly
// fails when only a rounded sum in another order is known. The plain walk,
// every fast pass of the search and the evaluation take them from here, so
// that the fast passes can only skip what the plain walk would reject.

#include <cmath>

#include "analysis/match_record.h"
#include "analysis/search_context.h"

namespace vexilor {

// The unit roundoff of a double.
constexpr double kUnitRoundoff = 0x1p-53;

// A sum of `terms` positive terms formed in any order, widened so that it
// bounds the same terms' sum in any other order from above (or below).
inline double sum_high(double sum, int terms) { return sum + 4 * kUnitRoundoff * (terms + 20) * sum; }
inline double sum_low(double sum, int terms) { return sum - 4 * kUnitRoundoff * (terms + 4) * sum; }

// The rounding slack of the sums over a list of n positive intensities
// totalling `total` (u = kUnitRoundoff): each prefix sum, formed in order,
// is within about n u total of its exact value (every addition errs by at
// most u times a partial sum, and none exceeds total), so a difference of
// two is within (2n + 1) u total, and an in-order sum of some of the
// intensities within n u total. The slack is 8 (n + 16) u total, over twice
// what one difference and one such sum need together.
inline double prefix_sum_slack(int n, double total) { return (4.0 * n + 64) * 2 * kUnitRoundoff * total; }

// The rules of one search of one list at one charge.
struct CandidateRules {
  CandidateRules(const SearchSettings& s, int charge)
      : tolerance(s.tolerance),
        z(charge),
        zt(z * s.tolerance),
        start_gap(0.2 * s.tolerance),
        recentre_limit(0.25 * s.tolerance),
        same_match(0.5 * s.tolerance),
        back_end(zt + 4),
        min_amplitude(s.filter.fMinimumPatternAmplitude),
        max_noise(s.filter.fMaximumNoise) {}

  const double tolerance, z, zt;
  const double start_gap, recentre_limit, same_match, back_end;
  const double min_amplitude, max_noise;

  // A peak at o spacings from the start, o - nearest(o) = r, lies on the
  // grid when r is within the tolerance (in spacings, z * tolerance).
  bool on_grid(double r) const { return !(std::fabs(r) > zt); }
  // Below the start the walk ends past 4 spacings and the tolerance.
  bool past_back_end(double o) const { return o > back_end; }

  // Grid count: the start and at least two more forward offsets hold
  // intensity.
  static bool too_few_offsets(int distinct) { return distinct < 3; }

  // Re-centring: a mean residual over a quarter of the tolerance that moves
  // the candidate's m/z past the next peak hands the start on.
  bool recentres(double mean, double refined, double next_mz) const {
    return mean > recentre_limit && refined > next_mz;
  }
  // Whether the start at e may re-centre, given its residuals over n_on
  // grid peaks summed in another order. Every residual is at most zt in
  // size, so two orders' sums differ by at most 2 (n - 1)^2 2^-53 zt; the
  // mean is rounded monotonically, so its upper bound bounds the exact mean.
  bool may_recentre(double residuals, int n_on, double e, double next_mz) const {
    const double mean_high = (residuals + 4 * kUnitRoundoff * n_on * n_on * zt) / z / n_on;
    return mean_high > recentre_limit && e + mean_high > next_mz;
  }

  // Amplitude: the summed grid intensity s (offsets 0..15, in order).
  bool amplitude_fails(double s) const { return s < min_amplitude; }
  // ... certainly, when an upper bound of s is below the minimum.
  bool amplitude_certainly_fails(double s_high) const { return s_high < min_amplitude; }

  // Noise: the off-grid intensity of the forward pass relative to s.
  bool noise_fails(double off_grid, double s) const { return noise_ratio_fails(off_grid / s); }
  bool noise_ratio_fails(double ratio) const { return ratio > max_noise; }
  // ... certainly, from a lower bound of the off-grid intensity and an
  // upper bound of s.
  bool noise_certainly_fails(double off_grid_low, double s_high) const {
    return off_grid_low / s_high > max_noise;
  }
  // Whether the bound below may be used (with positive intensities).
  bool noise_bound_applies() const { return max_noise >= 0 && std::isfinite(max_noise); }
  // ... certainly, from the whole pass's intensity as a difference of
  // prefix sums (each within sum_slack) less an upper bound of its grid
  // intensity beyond the start (grid_high; h the start's intensity). For
  // positive intensities and where noise_bound_applies only.
  bool noise_certainly_fails(double pass_total, double grid_high, double h, double sum_slack, double s_high) const {
    const double lower = pass_total - grid_high - 1e-12 * (std::fabs(grid_high) + std::fabs(h));
    return lower - 2 * sum_slack > max_noise * s_high * (1 + 1e-12);
  }

  // De-duplication: a record of the same charge and bundle within half the
  // tolerance of the last one replaces it unless strictly outscored.
  bool same_candidate(const PatternMatch& prev, const PatternMatch& rec) const {
    return prev.charge == rec.charge && prev.first_scan == rec.first_scan && std::fabs(prev.mz - rec.mz) < same_match;
  }
};

}  // namespace vexilor
