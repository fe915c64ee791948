/*
 * Pins down the scoring table, the calibration of its additive offset and the formulas of single
 * components. Expected numbers are written as literals or short arithmetic, so a changed weight,
 * constant or formula shows up here. Settings are shared state that components read at call time,
 * which is why a test can change one between two checks. After changing ReferenceMatch, a test has
 * to run init_scoring again before the offset reflects it.
 */
#include "analysis/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis/analysis_test_support.h"

namespace vexilor {
namespace {

// Looks a component up by its label, so the cases below don't depend on table positions. An
// unknown label records a failure and yields 0, and the test carries on.
double component(const PatternMatch& m, const char* label) {
  for (const ScoreComponent& c : score_components())
    if (std::string(c.label) == label) return c.value(m);
  ADD_FAILURE() << "no component " << label;
  return 0;
}

TEST(Scoring, ComponentTableOrderAndLabels) {
  const char* labels[] = {"magnitude",        "error(linear)", "error(opt.linear)", "error(wht.linear)",
                          "error(msqr)",      "untagged ?",    "off by 1 ?",        "wrong tag?",
                          "alternate scenario?", "missing spikes", "precursors",     "background noise",
                          "m/z deviation",    "correlation(2peaks)", "correlation(all peaks)", "mass modifier"};
  const auto& w = settings().ScoreWeights;
  // Compared as addresses, so two rows with swapped weights fail even when the weights are equal.
  const double* weights[] = {&w.MAGNITUDE, &w.LINEAR_ERROR, &w.OPTIMISTIC_LINEAR, &w.WEIGHTED_LINEAR,
                             &w.MSQR,      &w.UNTAGGED,     &w.MISALIGNED,        &w.WRONG_TAG,
                             &w.ALTERNATE_HYPOTHESIS, &w.MISSING, &w.PRECURSORS,   &w.NOISE,
                             &w.MZ_DEVIATION, &w.CORRELATED_PEAK, &w.CORRELATED_PATTERN, &w.MASS};
  // ASSERT ends the test here on a wrong size, before the loop could index past the table.
  ASSERT_EQ(score_components().size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(std::string(score_components()[i].label), labels[i]) << i;
    EXPECT_EQ(score_components()[i].weight, weights[i]) << i;
  }
}

TEST(Scoring, ReferenceCalibration) {
  DefaultAnalysisSettings defaults;
  // The reference's weighted component sum with the built-in settings is
  // -30.283999913 (worked out by hand from the table), so the offset is
  // 70.283999913 and the reference scores ReferenceMatch/SCORE.
  EXPECT_NEAR(current_score_offset(), 70.283999913, 5e-10);
  EXPECT_NEAR(score_match(reference_match()), 40.0, 1e-9);
  const PatternMatch& r = reference_match();
  EXPECT_EQ(r.first_scan, -1);
  EXPECT_EQ(r.charge, 1);
  EXPECT_EQ(r.mz, 1500.0);
  EXPECT_EQ(r.magnitude, 1000000.0);
  EXPECT_EQ(r.score, 40.0);
  PatternMatch copy = r;
  EXPECT_EQ(score_match(copy), score_match(r));
}

// A failed calibration prints the location line and what went wrong, then
// the run goes on with the offset it got.
TEST(Scoring, FailedCalibrationReportsAndContinues) {
  struct Row {
    double amplitude, score;
    std::string line;
  };
  // An infinite target reads "inf, not inf": the outcome is judged by being finite, not by
  // matching the target.
  const Row rows[] = {
      {0, 40, "the reference match scores nan, not 40"},  // precursors value 0 / 0
      {1e6, INFINITY, "the reference match scores inf, not inf"},
      {1e6, NAN, "the reference match scores nan, not nan"},
  };
  for (const Row& row : rows) {
    DefaultAnalysisSettings defaults;
    settings_for_update().ReferenceMatch.AMPLITUDE = row.amplitude;
    settings_for_update().ReferenceMatch.SCORE = row.score;
    testing::internal::CaptureStderr();
    init_scoring();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 is a prefix test; the line number that follows stays unchecked.
    EXPECT_EQ(err.rfind("error declared in file [analysis/scoring.cpp] at line ", 0), 0u) << err;
    // Without a newline, npos + 1 wraps to 0 and the whole text is compared.
    const std::string second = err.substr(err.find('\n') + 1);
    EXPECT_EQ(second, "score calibration failed: " + row.line + "; check ScoreWeights and ReferenceMatch\n");
    EXPECT_FALSE(std::isfinite(current_score_offset())) << row.line;
  }
}

TEST(Scoring, ComponentCases) {
  DefaultAnalysisSettings defaults;
  PatternMatch m;
  m.charge = 2;
  m.mz = 750;
  m.untagged_ratio = 1.0;
  m.misaligned_ratio = 0.2;
  m.wrong_tag_ratio = 0.4;
  EXPECT_EQ(component(m, "untagged ?"), -4.0);  // threshold 0: never damped
  settings_for_update().PatternMatching.fLargeMassThreshold = 1000;  // M = 1500: D = 1.5^2
  EXPECT_DOUBLE_EQ(component(m, "untagged ?"), -4.0 / 2.25);
  EXPECT_DOUBLE_EQ(component(m, "alternate scenario?"), -4.0 / 2.25);
  // The ratio enters squared: -4 * 0.81 / 2.25 = -1.44, and the smaller 0.2 and 0.4 leave no
  // trace.
  m.untagged_ratio = 0.9;
  EXPECT_DOUBLE_EQ(component(m, "alternate scenario?"), -4 * 0.81 / 2.25);
  settings_for_update().PatternMatching.fLargeMassThreshold = 0;

  // Both curves are steeper below their zero point: 0.4 either side of 0.5 gives +0.5 or -1.0, and
  // 0.1 either side of 0.67 gives +0.25 or -0.75.
  const struct {
    double value, expected;
  } peak[] = {{0.5, 0.0}, {0.9, 0.5}, {0.1, -1.0}}, pattern[] = {{0.67, 0.0}, {0.77, 0.25}, {0.57, -0.75}};
  for (const auto& c : peak) {
    m.peak_correlation = c.value;
    EXPECT_NEAR(component(m, "correlation(2peaks)"), c.expected, 1e-15) << c.value;
  }
  for (const auto& c : pattern) {
    m.pattern_correlation = c.value;
    EXPECT_NEAR(component(m, "correlation(all peaks)"), c.expected, 1e-15) << c.value;
  }
  const struct {
    double mz, expected;
  } mass[] = {{1499.9, 0.0}, {1500.0, 0.0}, {2000.0, -0.5}};
  // With charge 1 the mass equals the m/z, so 1500.0 tests the edge itself.
  m.charge = 1;
  for (const auto& c : mass) {
    m.mz = c.mz;
    EXPECT_EQ(component(m, "mass modifier"), c.expected) << c.mz;
  }
  m.linear_error = 0.5;
  m.max_excess = 0.2;
  EXPECT_DOUBLE_EQ(component(m, "error(opt.linear)"), -0.75);
  // A negative excess counts as 0: -2.5 * 0.5 = -1.25, whereas subtracting it would give -1.75.
  m.max_excess = -0.2;
  EXPECT_DOUBLE_EQ(component(m, "error(opt.linear)"), -1.25);
  m.magnitude = 99.9;
  EXPECT_DOUBLE_EQ(component(m, "magnitude"), 2.0);
  m.observed_at(-2) = 200;
  m.observed_at(-1) = 100;
  m.observed_at(0) = 1000;
  m.observed_at(1) = 500;
  m.observed_at(2) = 1000;
  m.magnitude = 50000;
  // -5 * (100 + 100) / (5 + 1000 + 1 + 1)
  EXPECT_DOUBLE_EQ(component(m, "precursors"), -1000.0 / 1007.0);
  // Offsets -2 and -1 keep 200 and 100, so this is non-zero over zero, unlike the 0 / 0 that gives
  // NaN above.
  m.observed_at(0) = m.observed_at(1) = m.observed_at(2) = m.magnitude = 0;
  EXPECT_TRUE(std::isinf(component(m, "precursors")));  // IEEE result, no guard
}

}  // namespace
}  // namespace vexilor
