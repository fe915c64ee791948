// Targeted extraction on runs built peak by peak from exact isotope
// patterns, where the areas are known in closed form, and the targets
// table's refusals with their whole messages.

#include "extraction/extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"
#include "evidence/constructed_run.h"

namespace vexilor {
namespace {

constexpr int kScans = 60;       // 1 s apart from 0 s
constexpr double kSigma = 6.0;   // elution, seconds
constexpr double kApex = 2.0e6;  // the tallest centroid at the apex

struct PlacedIon {
  double mono_mz = 0;
  double lightest_share = 0;  // the lightest centroid over the tallest
};

// The ion's exact centroids in every scan, a Gaussian in time around
// apex_s, its tallest centroid `height` at the apex.
PlacedIon add_ion(MsRun& run, const Composition& molecule, int z, double apex_s, double sigma = kSigma,
                  double height = kApex) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(molecule, 10);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  const double mono = pattern.front().mass;
  const double mono_mz = (molecule.monoisotopic_mass() + z * kProton) / z;
  for (int k = 0; k < kScans; ++k) {
    const double shape = std::exp(-0.5 * std::pow((k - apex_s) / sigma, 2));
    for (const AggregatePeak& p : pattern) {
      const double intensity = height * shape * p.abundance / top;
      if (intensity < 1) continue;
      run.scans[static_cast<size_t>(k)].peaks.push_back({mono_mz + (p.mass - mono) / z, intensity});
    }
  }
  test_support::sort_peaks(run);
  return {mono_mz, pattern.front().abundance / top};
}

// One centroid at mz in every scan: `level` plus a Gaussian of `height`
// around apex_s (another ion, or a constant background with height 0).
void add_other(MsRun& run, double mz, double level, double height = 0, double apex_s = 0, double sigma = kSigma) {
  for (size_t k = 0; k < run.scans.size(); ++k) {
    const double intensity = level + height * std::exp(-0.5 * std::pow((static_cast<double>(k) - apex_s) / sigma, 2));
    if (intensity >= 1) run.scans[k].peaks.push_back({mz, intensity});
  }
  test_support::sort_peaks(run);
}

std::string table(const std::vector<std::string>& rows, const std::string& extra_column = "") {
  std::string text = "id\tmz\tcharge\trt_start_s\trt_end_s\ttag" + extra_column + "\n";
  for (const std::string& r : rows) text += r + "\n";
  return text;
}

std::vector<ExtractionTarget> targets_of(const std::string& text) {
  std::vector<ExtractionTarget> targets;
  std::string error;
  EXPECT_TRUE(read_targets(text, settings().tag_names, targets, error)) << error;
  return targets;
}

class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = test_support::empty_ms1_run(kScans);
    middle_ = add_ion(run_, test_support::tagged_carrier(1500), 2, 30);
    early_ = add_ion(run_, test_support::tagged_carrier(2300), 3, 2);
  }
  DefaultAnalysisSettings defaults_;
  MsRun run_;
  PlacedIon middle_, early_;
};

// The trapezoid rule on a Gaussian sampled at 1 s with sigma 6 s is exact
// to far below 1e-6; the window of +-20 s holds all but 0.09 % of it.
TEST_F(ExtractionTest, PresentAbsentAtTheEdgeAndAtAnotherCharge) {
  const std::string mz = std::to_string(middle_.mono_mz);
  const std::vector<ExtractionTarget> targets = targets_of(table({
      "present\t" + mz + "\t2\t10\t50\tDibromide",
      "absent\t" + std::to_string(middle_.mono_mz + 7.3) + "\t2\t10\t50\t",
      "other_charge\t" + mz + "\t3\t10\t50\tDibromide",
      "edge\t" + std::to_string(early_.mono_mz) + "\t3\t-30\t12\tDibromide",
      "outside\t" + mz + "\t2\t100\t200\tDibromide",
  }));
  const std::vector<Extraction> x = extract_targets(settings(), run_, targets);
  ASSERT_EQ(x.size(), 5u);

  const double full = kApex * middle_.lightest_share * kSigma * std::sqrt(2 * M_PI);
  EXPECT_TRUE(x[0].present);
  EXPECT_DOUBLE_EQ(x[0].apex_rt_s, 30);
  EXPECT_DOUBLE_EQ(x[0].apex_intensity, kApex);
  EXPECT_NEAR(x[0].area_lightest / full, 1, 0.002);
  EXPECT_NEAR(x[0].area_strongest / (kApex * kSigma * std::sqrt(2 * M_PI)), 1, 0.002);
  EXPECT_EQ(x[0].strongest_offset, 2);  // the dibromide's 1:2:1, its middle peak tallest

  EXPECT_FALSE(x[1].present);
  EXPECT_FALSE(x[1].has_apex);
  EXPECT_EQ(x[1].area_lightest, 0);
  EXPECT_EQ(x[1].area_strongest, 0);

  // The lightest peak is there, the pattern at charge 3 is not.
  EXPECT_FALSE(x[2].present);
  EXPECT_NEAR(x[2].area_lightest / full, 1, 0.002);

  // The apex on the run's second scan: the bundle is moved inside the run.
  EXPECT_TRUE(x[3].present);
  EXPECT_DOUBLE_EQ(x[3].apex_rt_s, 2);
  // Half of it eluted before the run began, and the window ends at 12 s.
  EXPECT_GT(x[3].area_lightest, 0);

  EXPECT_FALSE(x[4].any_scan);
  EXPECT_FALSE(x[4].present);
  EXPECT_EQ(x[4].area_lightest, 0);
}

TEST_F(ExtractionTest, TableColumnsAndTheSameBytesOnAnyThreadCount) {
  std::vector<std::string> rows;
  for (int i = 0; i < 48; ++i) {
    const double mz = i % 3 == 0 ? middle_.mono_mz : i % 3 == 1 ? early_.mono_mz : 400 + i;
    rows.push_back("t" + std::to_string(i) + "\t" + std::to_string(mz) + "\t" + std::to_string(2 + i % 2) + "\t" +
                   std::to_string(i % 7) + "\t" + std::to_string(40 + i % 11) + "\t");
  }
  const std::vector<ExtractionTarget> targets = targets_of(table(rows));
  const std::string one = extracted_table(targets, extract_targets(settings(), run_, targets, 1), settings().tag_names);
  for (int threads : {2, 5}) {
    EXPECT_EQ(extracted_table(targets, extract_targets(settings(), run_, targets, threads), settings().tag_names), one)
        << threads << " threads";
  }
  const std::string header = one.substr(0, one.find('\n'));
  EXPECT_EQ(header.rfind("id\tmz\tcharge\ttag\tpresent\tapex_rt_s\tapex_intensity\tarea_lightest\tarea_strongest\t"
                         "pts_magnitude\t",
                         0),
            0u)
      << header;
  EXPECT_NE(header.find("\tscore\tmz_strongest\tpeak_start_s\tpeak_end_s\tarea_peak"), std::string::npos) << header;
  // Row t0: the charge-2 ion, present, with its points; t2 at m/z 402: absent,
  // the points empty.
  const size_t t0 = one.find("\nt0\t");
  ASSERT_NE(t0, std::string::npos);
  const std::string start = "t0\t" + std::to_string(middle_.mono_mz) + "\t2\tDibromide\tyes\t30.000\t2e+06\t";
  EXPECT_EQ(one.compare(t0 + 1, start.size(), start), 0) << one.substr(t0, 200);
  const size_t t2 = one.find("\nt2\t");
  const std::string row2 = one.substr(t2 + 1, one.find('\n', t2 + 1) - t2 - 1);
  EXPECT_NE(row2.find("\tno\t\t0\t0\t0\t\t\t"), std::string::npos) << row2;
}

// The species' own peak on a clean run: its bounds come from the
// chromatogram, not from the window, and its area is the whole elution's.
// A Gaussian between the bounds where it falls to 5 % of its apex (+-2.45
// sigma) holds 98.6 % of its area; the smoothing over 5 scans widens it a
// little, so 98 to 100 %.
TEST_F(ExtractionTest, PeakBoundsFromTheChromatogramNotTheWindow) {
  const std::string mz = std::to_string(middle_.mono_mz);
  const std::vector<ExtractionTarget> targets = targets_of(table({
      "top_only\t" + mz + "\t2\t25\t35\tDibromide",  // +-5 s of a peak of sigma 6 s
      "wide\t" + mz + "\t2\t0\t59\tDibromide",
      "nothing\t" + std::to_string(middle_.mono_mz + 7.3) + "\t2\t10\t50\t",
  }));
  const std::vector<Extraction> x = extract_targets(settings(), run_, targets);
  const double full = kApex * kSigma * std::sqrt(2 * M_PI);
  // What the window holds: erf(5 / (6 sqrt 2)) of it.
  EXPECT_NEAR(x[0].area_strongest / full, std::erf(5 / (kSigma * std::sqrt(2))), 0.003);
  for (int i : {0, 1}) {
    ASSERT_TRUE(x[i].has_peak) << i;
    EXPECT_NEAR(x[i].area_peak / full, 0.99, 0.01) << i;
    EXPECT_LT(x[i].peak_start_s, 25) << i;
    EXPECT_GT(x[i].peak_end_s, 35) << i;
    EXPECT_NEAR(x[i].peak_start_s, 30 - 2.45 * kSigma, 1.5) << i;
    EXPECT_NEAR(x[i].peak_end_s, 30 + 2.45 * kSigma, 1.5) << i;
  }
  EXPECT_FALSE(x[2].has_peak);
  EXPECT_EQ(x[2].area_peak, 0);
}

// Another ion on one isotope peak, a background under all of them: the
// quantity stays the species' own, where the window's trapezoids do not.
TEST_F(ExtractionTest, InterferenceAndBaselineLeaveTheQuantity) {
  const double full = kApex * kSigma * std::sqrt(2 * M_PI);
  const double strongest_mz = middle_.mono_mz + 2.0 / 2;
  struct Case {
    const char* name;
    double other_mz, other_height, level;  // level: under the pattern's first seven peaks
  };
  const Case cases[] = {
      {"another ion three times taller on the strongest peak", strongest_mz, 3 * kApex, 0},
      {"another ion on the lightest peak", middle_.mono_mz, 3 * kApex, 0},
      {"a background a tenth of the apex under every peak", 0, 0, 0.1 * kApex},
  };
  for (const Case& c : cases) {
    MsRun run = test_support::empty_ms1_run(kScans);
    add_ion(run, test_support::tagged_carrier(1500), 2, 30);
    if (c.other_height > 0) add_other(run, c.other_mz + 0.002, 0, c.other_height, 31, kSigma);
    for (int k = 0; c.level > 0 && k < 7; ++k) add_other(run, middle_.mono_mz + k / 2.0 + 0.004, c.level);
    const std::vector<ExtractionTarget> targets =
        targets_of(table({"t\t" + std::to_string(middle_.mono_mz) + "\t2\t10\t50\tDibromide"}));
    const Extraction x = extract_targets(settings(), run, targets).front();
    ASSERT_TRUE(x.has_peak) << c.name;
    EXPECT_NEAR(x.area_peak / full, 1, 0.05) << c.name;
    if (c.other_mz == strongest_mz || c.level > 0) {
      EXPECT_GT(x.area_strongest / full, 1.2) << c.name;
    }
  }
}

// Two elutions of one m/z in the window: the one at the expected time
// when rt_s gives it, else the taller.
TEST(ExtractionPeak, TheElutionNearestTheExpectedTime) {
  DefaultAnalysisSettings defaults;
  MsRun run = test_support::empty_ms1_run(kScans);
  const PlacedIon early = add_ion(run, test_support::tagged_carrier(1500), 2, 15, 3);
  add_ion(run, test_support::tagged_carrier(1500), 2, 45, 3, 2 * kApex);
  const std::string mz = std::to_string(early.mono_mz);
  const std::vector<ExtractionTarget> targets = targets_of(table(
      {"expected_early\t" + mz + "\t2\t0\t59\tDibromide\t17", "expected_between\t" + mz +
                                                                      "\t2\t0\t59\tDibromide\t25",
       "unknown\t" + mz + "\t2\t0\t59\tDibromide\t"},
      "\trt_s"));
  const std::vector<Extraction> x = extract_targets(settings(), run, targets);
  const double one = kApex * 3 * std::sqrt(2 * M_PI);
  EXPECT_NEAR(x[0].area_peak / one, 0.99, 0.01);
  EXPECT_LT(x[0].peak_end_s, 30);
  EXPECT_NEAR(x[1].area_peak / one, 0.99, 0.01);  // nearer the early apex
  EXPECT_NEAR(x[2].area_peak / (2 * one), 0.99, 0.01);
  EXPECT_GT(x[2].peak_start_s, 30);
}

TEST(ExtractionTargets, RefusedWithTheLineAndTheCause) {
  DefaultAnalysisSettings defaults;
  const std::string head = "id\tmz\tcharge\trt_start_s\trt_end_s\ttag\n";
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "is empty; it needs a header line naming the columns id, mz, charge, rt_start_s, rt_end_s and "
           "optionally tag"},
      {"\n  \n", "is empty; it needs a header line naming the columns id, mz, charge, rt_start_s, rt_end_s and "
                 "optionally tag"},
      {"id\tmz\tcharge\trt_start_s\n", "line 1: the header lacks the column [rt_end_s]; it must name the columns id, "
                                       "mz, charge, rt_start_s, rt_end_s and optionally tag"},
      {"id\tmz\tmz\tcharge\trt_start_s\trt_end_s\n", "line 1: the column [mz] is named twice"},
      {head + "a\t500\t2\t0\t10\n", "line 2: 5 fields, the header 6"},
      {head + "\t500\t2\t0\t10\t\n", "line 2: the id is empty"},
      {head + "a\t500\t2\t0\t10\t\n\na\t501\t2\t0\t10\t\n", "line 4: the id [a] is taken by line 2"},
      {head + "a\t0\t2\t0\t10\t\n", "line 2: mz [0] is not a number above 0"},
      {head + "a\t500x\t2\t0\t10\t\n", "line 2: mz [500x] is not a number above 0"},
      {head + "a\tnan\t2\t0\t10\t\n", "line 2: mz [nan] is not a number above 0"},
      {head + "a\t 500\t2\t0\t10\t\n", "line 2: mz [ 500] is not a number above 0"},
      {head + "a\t500\t0\t0\t10\t\n", "line 2: charge [0] is not a whole number from 1 to 127"},
      {head + "a\t500\t128\t0\t10\t\n", "line 2: charge [128] is not a whole number from 1 to 127"},
      {head + "a\t500\t2.0\t0\t10\t\n", "line 2: charge [2.0] is not a whole number from 1 to 127"},
      {head + "a\t500\t-2\t0\t10\t\n", "line 2: charge [-2] is not a whole number from 1 to 127"},
      {head + "a\t500\t2\tsoon\t10\t\n", "line 2: rt_start_s [soon] is not a number of seconds"},
      {head + "a\t500\t2\t0\tinf\t\n", "line 2: rt_end_s [inf] is not a number of seconds"},
      {head + "a\t500\t2\t20\t10\t\n", "line 2: the window ends (10 s) before it starts (20 s)"},
      {head + "a\t500\t2\t0\t10\tChloride\n",
       "line 2: the tag [Chloride] is not one of the settings' tags (Dibromide)"},
      {"id\tmz\tcharge\trt_start_s\trt_end_s\trt_s\na\t500\t2\t0\t10\tlater\n",
       "line 2: rt_s [later] is not a number of seconds"},
  };
  for (const Case& c : cases) {
    std::vector<ExtractionTarget> targets;
    std::string error;
    EXPECT_FALSE(read_targets(c.text, settings().tag_names, targets, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ExtractionTargets, ReadsColumnsInAnyOrderWithOthersBesideThem) {
  DefaultAnalysisSettings defaults;
  std::vector<ExtractionTarget> targets;
  std::string error;
  ASSERT_TRUE(read_targets("note\trt_end_s\tcharge\tid\tmz\trt_start_s\r\n"
                           "x\t90.5\t3\tsp1\t612.25\t30\r\n"
                           "\r\n"
                           "y\t10\t1\tsp2\t300\t10\r\n",
                           settings().tag_names, targets, error))
      << error;
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "sp1");
  EXPECT_EQ(targets[0].mz, 612.25);
  EXPECT_EQ(targets[0].charge, 3);
  EXPECT_EQ(targets[0].rt_start_s, 30);
  EXPECT_EQ(targets[0].rt_end_s, 90.5);
  EXPECT_EQ(targets[0].tag_index, 0);
  EXPECT_EQ(targets[1].rt_start_s, targets[1].rt_end_s);  // a window of one instant is allowed
  EXPECT_TRUE(std::isnan(targets[0].rt_s));
  ASSERT_TRUE(read_targets("id\tmz\tcharge\trt_start_s\trt_end_s\trt_s\na\t500\t2\t0\t10\t4.5\nb\t501\t2\t0\t10\t\n",
                           settings().tag_names, targets, error))
      << error;
  EXPECT_EQ(targets[0].rt_s, 4.5);
  EXPECT_TRUE(std::isnan(targets[1].rt_s));  // empty: not given
  ASSERT_TRUE(read_targets("id\tmz\tcharge\trt_start_s\trt_end_s\n", settings().tag_names, targets, error));
  EXPECT_TRUE(targets.empty());
}

}  // namespace
}  // namespace vexilor
