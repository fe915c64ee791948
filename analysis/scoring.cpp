#include "analysis/scoring.h"

#include <cmath>

#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

double score_offset = 0.0;
PatternMatch reference;

double match_mass(const PatternMatch& m) { return m.charge * m.mz; }

// Eases the alternative-hypothesis penalties of heavy molecules.
double large_mass_divisor(const PatternMatch& m) {
  const double threshold = settings().PatternMatching.fLargeMassThreshold;
  const double mass = match_mass(m);
  // A threshold of 0 turns the easing off. The divisor grows smoothly from 1: a mass 2000 above
  // the threshold gives q = 3, so the penalties shrink to a ninth.
  if (threshold != 0 && mass > threshold) {
    const double q = 1 + (mass - threshold) / 1000;
    return q * q;
  }
  return 1;
}

// The added 0.1 keeps the logarithm finite for a zero magnitude, which gives -1.
double magnitude_value(const PatternMatch& m) { return std::log(m.magnitude + 0.1) / std::log(10.0); }
double linear_value(const PatternMatch& m) { return -2.5 * m.linear_error; }
double optimistic_value(const PatternMatch& m) {
  // A positive max_excess is taken back out of the error: linear_error 0.4 with max_excess 0.1
  // gives -0.75 instead of -1.
  return m.max_excess > 0 ? -2.5 * (m.linear_error - m.max_excess) : -2.5 * m.linear_error;
}
double weighted_value(const PatternMatch& m) { return -2.5 * m.weighted_error; }
double msqr_value(const PatternMatch& m) { return -2.5 * m.msqr_error; }
double ratio_penalty(double ratio, const PatternMatch& m) { return -4 * (ratio * ratio) / large_mass_divisor(m); }
double untagged_value(const PatternMatch& m) { return ratio_penalty(m.untagged_ratio, m); }
double misaligned_value(const PatternMatch& m) { return ratio_penalty(m.misaligned_ratio, m); }
double wrong_tag_value(const PatternMatch& m) { return ratio_penalty(m.wrong_tag_ratio, m); }
double alternate_value(const PatternMatch& m) {
  double r = m.misaligned_ratio;
  if (m.untagged_ratio > r) r = m.untagged_ratio;
  if (m.wrong_tag_ratio > r) r = m.wrong_tag_ratio;
  return ratio_penalty(r, m);
}
double missing_value(const PatternMatch& m) { return -5 * m.missing; }
double precursors_value(const PatternMatch& m) {
  const double before = 0.5 * m.observed_at(-2) + m.observed_at(-1);
  // With a positive magnitude, its small term keeps the divisor above zero when offsets 0 to 2 are
  // empty.
  const double own = 0.01 * m.observed_at(1) + m.observed_at(0) + 0.001 * m.observed_at(2) + 0.00002 * m.magnitude;
  return -5 * before / own;
}
double noise_value(const PatternMatch& m) { return -m.noise; }
double mz_deviation_value(const PatternMatch& m) { return -333 * m.mz_deviation; }
double peak_correlation_value(const PatternMatch& m) {
  const double x = m.peak_correlation - 0.5;
  return x > 0 ? 1.25 * x : 2.5 * x;
}
double pattern_correlation_value(const PatternMatch& m) {
  const double x = m.pattern_correlation - 0.67;
  // The slope is three times steeper below 0.67 than above: 1.0 earns 0.825, while 0.47 costs 1.5.
  return x > 0 ? 2.5 * x : 7.5 * x;
}
double mass_value(const PatternMatch& m) {
  const double mass = match_mass(m);
  return mass < 1500 ? 0 : (1500 - mass) / 1000;
}

}  // namespace

const std::vector<ScoreComponent>& score_components() {
  const auto& w = settings().ScoreWeights;
  // Built once, on the first call. The weights are read through these pointers at each scoring, so
  // the settings object must stay at its address.
  static const std::vector<ScoreComponent> table = {
      {"magnitude", &w.MAGNITUDE, magnitude_value},
      {"error(linear)", &w.LINEAR_ERROR, linear_value},
      {"error(opt.linear)", &w.OPTIMISTIC_LINEAR, optimistic_value},
      {"error(wht.linear)", &w.WEIGHTED_LINEAR, weighted_value},
      {"error(msqr)", &w.MSQR, msqr_value},
      {"untagged ?", &w.UNTAGGED, untagged_value},
      {"off by 1 ?", &w.MISALIGNED, misaligned_value},
      {"wrong tag?", &w.WRONG_TAG, wrong_tag_value},
      {"alternate scenario?", &w.ALTERNATE_HYPOTHESIS, alternate_value},
      {"missing spikes", &w.MISSING, missing_value},
      {"precursors", &w.PRECURSORS, precursors_value},
      {"background noise", &w.NOISE, noise_value},
      {"m/z deviation", &w.MZ_DEVIATION, mz_deviation_value},
      {"correlation(2peaks)", &w.CORRELATED_PEAK, peak_correlation_value},
      {"correlation(all peaks)", &w.CORRELATED_PATTERN, pattern_correlation_value},
      {"mass modifier", &w.MASS, mass_value},
  };
  return table;
}

double score_match(const PatternMatch& match) {
  double sum = 0.0;
  // A weight of 0 does not shield the sum from a NaN component, since NaN times 0 is still NaN.
  for (const ScoreComponent& c : score_components()) sum += c.value(match) * *c.weight;
  return sum + score_offset;
}

void init_scoring() {
  const auto& r = settings().ReferenceMatch;
  reference = PatternMatch();
  reference.first_scan = -1;
  reference.last_scan = -1;
  reference.charge = 1;
  reference.observed_peak_index = 0;
  reference.expected_peak_index = 0;
  // With charge 1 this makes the mass 1500, where the mass modifier is exactly 0.
  reference.mz = 1500.0;
  reference.magnitude = r.AMPLITUDE;
  reference.linear_error = r.LINEAR_ERROR;
  reference.msqr_error = r.MSQR;
  reference.weighted_error = r.WEIGHTED_ERROR;
  reference.max_excess = r.MAX_EXCESS;
  reference.noise = r.NOISE;
  reference.missing = r.MISSING;
  reference.untagged_ratio = r.UNTAGGED;
  reference.misaligned_ratio = r.MISALIGNED;
  reference.wrong_tag_ratio = r.WRONG_TAG;
  reference.mz_deviation = r.MZ_DEVIATION;
  reference.peak_correlation = r.CORRELATED_PEAK;
  reference.pattern_correlation = r.CORRELATED_PATTERN;
  reference.score = r.SCORE;

  // Cleared first so that s0 is the raw sum, even on a repeated call. A raw -1.5 with a configured
  // score of 2 gives an offset of 3.5.
  score_offset = 0;
  const double s0 = score_match(reference);
  score_offset = r.SCORE - s0;
  // A non-finite offset (for example a zero reference amplitude) fails the
  // check as well, so the negated comparison; so does a reference score that
  // is no finite number.
  const double calibrated = score_match(reference);
  if (!(std::fabs(calibrated - r.SCORE) <= 1e-6) || !std::isfinite(r.SCORE)) {
    VEXILOR_REPORT_LOCATION();
    print_error_text(format_text("score calibration failed: the reference match scores %s, not %s; check ScoreWeights "
                                 "and ReferenceMatch\n",
                                 format_g(calibrated), format_g(r.SCORE)));
  }
}

std::vector<double> score_points(const PatternMatch& match) {
  std::vector<double> points;
  for (const ScoreComponent& component : score_components())
    points.push_back(*component.weight * (component.value(match) - component.value(reference)));
  return points;
}

const PatternMatch& reference_match() { return reference; }

double current_score_offset() { return score_offset; }

}  // namespace vexilor
