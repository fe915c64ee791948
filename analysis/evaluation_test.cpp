#include <gtest/gtest.h>

#include <cmath>

#include "analysis/analysis_test_support.h"
#include "analysis/evaluation.h"
#include "analysis/isotope_patterns.h"

namespace vexilor {
namespace {

constexpr double kMz = 750.0;  // charge 2: mass 1500, two sulfur counts allowed... (index 15: 0..2)

// A candidate at m/z 750, charge 2, in a run of one scan, whose observed
// intensities are scale times the given pattern.
PatternMatch candidate(const IsotopeDistribution& pattern, double scale) {
  PatternMatch m;
  m.first_scan = m.last_scan = 1;
  m.charge = 2;
  m.mz = kMz;
  for (size_t k = 0; k < pattern.size() && k < 16; ++k) m.observed_at(static_cast<int>(k)) = scale * pattern[k];
  return m;
}

MsRun one_scan_run() {
  MsRun run;
  run.scans.resize(1);
  run.scans[0].header.msLevel = 1;
  return run;
}

TEST(FitError, WindowAndAmplitude) {
  double o[20] = {};
  EXPECT_EQ(fit_error(o, {0.5, 0.5}, 0), 1000.0);
  o[4] = o[5] = 1;  // offsets 0 and 1
  EXPECT_EQ(fit_error(o, {0.5, 0.5}, 0), 0.0);
  o[6] = 1;  // offset 2, one past the pattern: A = 3, D = 0.25 + 0.25 + 1, X = 2 * 1.5^2
  EXPECT_DOUBLE_EQ(fit_error(o, {0.5, 0.5}, 0), 1.0 / 9.0);
  double p[20] = {};
  p[4 - 2] = 2;  // offset -2 lies in the window of shift 0 but not in the amplitude
  p[4] = 1;
  EXPECT_DOUBLE_EQ(fit_error(p, {1.0}, 0), 4.0 * 4.0);
}

TEST(EvaluateMatch, ExactPatternIsChosenWithItsMetrics) {
  DefaultAnalysisSettings defaults;
  SearchContext context(settings());
  const auto cands = context.patterns.candidate_patterns(2 * kMz);
  ASSERT_EQ(cands.size(), 3u);  // one tag, sulfur counts 0..2
  PatternMatch m = candidate(cands[1], 1e6);
  m.noise = 5e4;
  ASSERT_TRUE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  EXPECT_EQ(m.tag_index, 0);
  EXPECT_EQ(m.sulfur_count, 1);
  // Not exactly 0: the 16-entry cut leaves the pattern summing to just below 1.
  EXPECT_NEAR(m.linear_error, 0, 1e-7);
  EXPECT_NEAR(m.msqr_error, 0, 1e-7);
  EXPECT_NEAR(m.noise, 5e4 / m.magnitude, 1e-15);
  EXPECT_EQ(m.peak_correlation, 0.0);  // one MS1 scan
  EXPECT_EQ(m.pattern_correlation, 0.0);
  const double own = fit_error(m.observed, cands[1], 0);
  EXPECT_EQ(m.wrong_tag_ratio, std::pow(own / 999, 0.25));  // no second tag
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ(m.expected[k], k < cands[1].size() ? cands[1][k] : 0.0) << k;
  int top = 0;
  for (size_t k = 1; k < cands[1].size(); ++k)
    if (cands[1][k] > cands[1][static_cast<size_t>(top)]) top = static_cast<int>(k);
  EXPECT_EQ(m.expected_peak_index, top);
  EXPECT_EQ(m.observed_peak_index, top);
  EXPECT_EQ(m.score, score_match(m));
}

TEST(EvaluateMatch, EqualCriteriaKeepTheEarlierTag) {
  DefaultAnalysisSettings defaults;
  settings_for_update().tag_distributions.push_back(settings().tag_distributions[0]);
  SearchContext context(settings());
  PatternMatch m = candidate(context.patterns.candidate_patterns(2 * kMz)[0], 1e6);
  ASSERT_TRUE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  EXPECT_EQ(m.tag_index, 0);
  EXPECT_EQ(m.sulfur_count, 0);
  EXPECT_EQ(m.wrong_tag_ratio, 1.0);  // the twin tag fits exactly as well
  // ... and is the alternative the record names, in place.
  EXPECT_EQ(m.alternative_kind, AlternativeKind::Tag);
  EXPECT_EQ(m.alternative_tag, 1);
  EXPECT_EQ(m.alternative_sulfur, 0);
  EXPECT_EQ(m.alternative_shift, 0);
}

TEST(EvaluateMatch, AmplitudeAndNoiseThresholds) {
  DefaultAnalysisSettings defaults;
  settings_for_update().MatchFilter.fMinimumScore = -1e300;
  SearchContext context(settings());
  const auto pattern = context.patterns.candidate_patterns(2 * kMz)[0];
  // Whole-number intensities summing exactly to the minimum amplitude.
  PatternMatch m = candidate(pattern, 0);
  double sum = 0;
  for (size_t k = 0; k < pattern.size(); ++k) sum += (m.observed_at(static_cast<int>(k)) = std::round(1e4 * pattern[k]));
  m.observed_at(0) += 1e4 - sum;
  const PatternMatch at_minimum = m;
  ASSERT_TRUE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  m = at_minimum;
  m.observed_at(0) -= 1;
  m.noise = 123;
  EXPECT_FALSE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  EXPECT_EQ(m.noise, 123);  // rejected before anything is written

  const struct {
    double noise;
    bool accepted;
  } noise_cases[] = {{2.5e4, true}, {2.5e4 * (1 + 1e-12), false}};
  for (const auto& c : noise_cases) {
    m = at_minimum;
    m.noise = c.noise;
    EXPECT_EQ(evaluate_match(context, one_scan_run(), m, 2 * kMz), c.accepted) << c.noise;
    EXPECT_EQ(m.noise, c.noise / 1e4);  // the ratio is kept even on rejection
  }
}

TEST(EvaluateMatch, PrecursorIntensityCountsAsError) {
  DefaultAnalysisSettings defaults;
  settings_for_update().MatchFilter.fMinimumScore = -1e300;  // one scan: both correlations 0
  SearchContext context(settings());
  const auto pattern = context.patterns.candidate_patterns(2 * kMz)[0];
  PatternMatch base = candidate(pattern, 1e6);
  base.observed_at(-1) = 0.3e6;
  double x = 0;
  for (double e : pattern) x += (1e6 * e) * (1e6 * e);
  const struct {
    double max_error;
    bool accepted;
  } cases[] = {{0.31, true}, {0.29, false}};
  for (const auto& c : cases) {
    context.settings.filter.fMaximumError = c.max_error;
    PatternMatch m = base;
    ASSERT_EQ(evaluate_match(context, one_scan_run(), m, 2 * kMz), c.accepted) << c.max_error;
    if (!c.accepted) continue;
    EXPECT_NEAR(m.linear_error, 0.3, 1e-8);  // S is just below 1e6 (the cut)
    EXPECT_NEAR(m.msqr_error, std::sqrt(0.09e12 / x), 1e-8);
  }
  // The squared-error limit: sqrt(Q / X) just above and below the limit.
  context.settings.filter.fMaximumError = 0.85;
  const double root = std::sqrt(0.09e12 / x);
  context.settings.filter.fMaximumMSQR = root * 0.999;
  PatternMatch m = base;
  EXPECT_FALSE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  context.settings.filter.fMaximumMSQR = root * 1.001;
  m = base;
  EXPECT_TRUE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
}

TEST(EvaluateMatch, AlternativeShiftedBeyondOffsetFifteenIsCut) {
  DefaultAnalysisSettings defaults;
  DefaultAnalysisSettings::accept_everything();
  SearchContext context(settings());
  // A 16-entry pattern observed two offsets higher: its placement at shift
  // +2 is the closest alternative and loses its last two entries.
  const double mass = 2 * 4000.0;
  const auto cands = context.patterns.candidate_patterns(mass);
  ASSERT_EQ(cands[0].size(), 16u);
  PatternMatch m = candidate({}, 0);
  m.mz = 4000.0;
  for (int k = 0; k + 2 < 16; ++k) m.observed_at(k + 2) = 1e6 * cands[0][static_cast<size_t>(k)];
  ASSERT_TRUE(evaluate_match(context, one_scan_run(), m, mass));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(m.alternative[k], 0.0) << k;  // offsets -4..1
  for (int k = 0; k < 14; ++k) EXPECT_EQ(m.alternative[6 + k], cands[0][static_cast<size_t>(k)]) << k;
  // The tag itself, misaligned: its first peak at offset +2.
  EXPECT_EQ(m.alternative_kind, AlternativeKind::Tag);
  EXPECT_EQ(m.alternative_tag, m.tag_index);
  EXPECT_EQ(m.alternative_sulfur, 0);
  EXPECT_EQ(m.alternative_shift, 2);
}

TEST(EvaluateMatch, UntaggedAlternativeIsNamedWithItsSulfurAndOffset) {
  DefaultAnalysisSettings defaults;
  DefaultAnalysisSettings::accept_everything();
  SearchContext context(settings());
  // An untagged molecule with one sulfur, its first peak one offset below
  // the candidate's lightest peak.
  const auto untagged = context.patterns.expected_distributions(2 * kMz);
  ASSERT_GE(untagged.size(), 2u);
  PatternMatch m = candidate({}, 0);
  for (int k = 0; k + 1 < 16 && k < static_cast<int>(untagged[1].size()); ++k)
    m.observed_at(k - 1) = 1e6 * untagged[1][static_cast<size_t>(k)];
  ASSERT_TRUE(evaluate_match(context, one_scan_run(), m, 2 * kMz));
  EXPECT_EQ(m.alternative_kind, AlternativeKind::Untagged);
  EXPECT_EQ(m.alternative_sulfur, 1);
  EXPECT_EQ(m.alternative_shift, -1);
  EXPECT_EQ(m.alternative[3], untagged[1][0]);  // offset -1
}

}  // namespace
}  // namespace vexilor

namespace vexilor {
namespace {

TEST(EvaluateMatch, EmptyBasePatternWarnsOnEveryEvaluation) {
  DefaultAnalysisSettings defaults;
  settings_for_update().PatternMatching.BasePattern.clear();
  testing::internal::CaptureStderr();
  SearchContext context(settings());
  testing::internal::GetCapturedStderr();
  // The first call also moves the mass cache (more warnings); the next two
  // build the same patterns and must warn alike.
  std::string warnings[3];
  for (std::string& w : warnings) {
    PatternMatch m = candidate({0.3, 0.1, 0.4, 0.1, 0.1}, 1e6);
    testing::internal::CaptureStderr();
    evaluate_match(context, one_scan_run(), m, 2 * kMz);
    w = testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(warnings[2], "");
  EXPECT_EQ(warnings[2], warnings[1]);
}

}  // namespace
}  // namespace vexilor
