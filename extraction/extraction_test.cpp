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

// The ion's exact centroids in every scan, a Gaussian in time around apex_s.
PlacedIon add_ion(MsRun& run, const Composition& molecule, int z, double apex_s) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(molecule, 10);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  const double mono = pattern.front().mass;
  const double mono_mz = (molecule.monoisotopic_mass() + z * kProton) / z;
  for (int k = 0; k < kScans; ++k) {
    const double shape = std::exp(-0.5 * std::pow((k - apex_s) / kSigma, 2));
    for (const AggregatePeak& p : pattern) {
      const double intensity = kApex * shape * p.abundance / top;
      if (intensity < 1) continue;
      run.scans[static_cast<size_t>(k)].peaks.push_back({mono_mz + (p.mass - mono) / z, intensity});
    }
  }
  test_support::sort_peaks(run);
  return {mono_mz, pattern.front().abundance / top};
}

std::string table(const std::vector<std::string>& rows) {
  std::string text = "id\tmz\tcharge\trt_start_s\trt_end_s\ttag\n";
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
  EXPECT_NE(header.find("\tscore\tmz_strongest"), std::string::npos) << header;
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
  ASSERT_TRUE(read_targets("id\tmz\tcharge\trt_start_s\trt_end_s\n", settings().tag_names, targets, error));
  EXPECT_TRUE(targets.empty());
}

}  // namespace
}  // namespace vexilor
