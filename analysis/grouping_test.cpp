#include "analysis/grouping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "settings/Setting.h"

namespace vexilor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PatternMatch make_match(double mz, int charge, int tag, int first_scan, double score = 0) {
  PatternMatch m;
  m.mz = mz;
  m.charge = static_cast<int8_t>(charge);
  m.tag_index = tag;
  m.first_scan = first_scan;
  m.last_scan = first_scan;
  m.score = score;
  return m;
}

// Grouping and group scoring with the default settings of their sections;
// the settings in force before the test are restored after it.
class GroupingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    Settings& s = settings_for_update();
    s.PatternMatching.fMaximumMassToChargeError = 0.025;
    s.PatternMatching.iScansPerBundle = 30;
    s.PatternMatching.iBundlePhases = 2;
    s.Grouping.iMaxScanDifference = 30;
    s.Grouping.fScoreSynergyDistance = 30.0;
    s.Grouping.fScoreSynergyBonus = 20.0;
  }
  void TearDown() override { settings_for_update() = saved_; }

  static std::vector<MemberSet> group(const std::vector<PatternMatch>& matches) {
    ::testing::internal::CaptureStdout();
    std::vector<MemberSet> sets = group_matches(matches);
    console_ = ::testing::internal::GetCapturedStdout();
    return sets;
  }

  // The partition as sets of match-list positions.
  static std::set<std::set<size_t>> partition(const std::vector<MemberSet>& sets,
                                              const std::vector<PatternMatch>& matches) {
    std::set<std::set<size_t>> result;
    for (const MemberSet& members : sets) {
      std::set<size_t> positions;
      for (const PatternMatch* m : members) positions.insert(static_cast<size_t>(m - matches.data()));
      result.insert(positions);
    }
    return result;
  }

  static std::string console_;
  Settings saved_;
};

std::string GroupingTest::console_;

TEST_F(GroupingTest, PairLinksFollowTheFourRules) {
  struct Case {
    const char* what;
    double mz_b;
    int charge_b;
    int tag_b;
    int scan_b;
    size_t groups;
  };
  // Match A is at m/z 600.00, charge 2, tag 0, bundle starting at scan 1.
  // The scan allowance is iMaxScanDifference + iScansPerBundle = 60.
  const Case cases[] = {
      {"60 scans apart", 600.02, 2, 0, 61, 1},
      {"61 scans apart", 600.02, 2, 0, 62, 2},
      {"same place, other charge", 600.00, 3, 0, 1, 2},
      {"same place, other tag", 600.00, 2, 1, 1, 2},
      {"same place, tag 256 (0 in a byte)", 600.00, 2, 256, 1, 2},
      {"m/z beyond the tolerance", 600.03, 2, 0, 1, 2},
      {"below A in m/z", 599.98, 2, 0, 1, 1},
      {"NaN m/z links to nothing", kNaN, 2, 0, 1, 2},
  };
  for (const Case& c : cases) {
    const std::vector<PatternMatch> matches = {make_match(600.00, 2, 0, 1), make_match(c.mz_b, c.charge_b, c.tag_b, c.scan_b)};
    EXPECT_EQ(group(matches).size(), c.groups) << c.what;
  }
}

TEST_F(GroupingTest, BoundariesLinkWhenEqual) {
  // Binary-exact values, so that the differences equal the limits exactly.
  Settings& s = settings_for_update();
  s.PatternMatching.fMaximumMassToChargeError = 0.25;
  EXPECT_EQ(group({make_match(600.0, 1, 0, 100), make_match(600.25, 1, 0, 40)}).size(), 1u);
  EXPECT_EQ(group({make_match(600.0, 1, 0, 100), make_match(600.25, 1, 0, 39)}).size(), 2u);

  // The allowance INT_MAX + INT_MAX and the distance INT_MAX - INT_MIN do not
  // fit 32 bits: 4294967295 > 4294967294, so these two stay apart.
  s.Grouping.iMaxScanDifference = INT_MAX;
  s.PatternMatching.iScansPerBundle = INT_MAX;
  EXPECT_EQ(group({make_match(600.0, 1, 0, INT_MIN), make_match(600.0, 1, 0, INT_MAX)}).size(), 2u);
  EXPECT_EQ(group({make_match(600.0, 1, 0, INT_MIN + 1), make_match(600.0, 1, 0, INT_MAX)}).size(), 1u);
}

TEST_F(GroupingTest, ChainsJoinAndMemberSetsKeepMatchListOrder) {
  // Ten matches 0.02 apart: each links to the next, the ends are 0.18 apart.
  // Interleaved with them, a charge-3 species (60 scans between sightings)
  // and a lone far-away match.
  std::vector<PatternMatch> matches;
  for (int k = 0; k < 10; ++k) {
    matches.push_back(make_match(700.0 + 0.02 * (9 - k), 2, 0, 1 + 30 * k));
    if (k % 2 == 0) matches.push_back(make_match(700.05, 3, 0, 1 + 30 * k));
  }
  matches.push_back(make_match(900.0, 2, 0, 1));
  const std::vector<MemberSet> sets = group(matches);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(console_, "grouped 16 matches in to 3 groups\n");
  // Sets by the position of their first member, members in list order.
  EXPECT_EQ(sets[0].size(), 10u);
  EXPECT_EQ(sets[0].front(), &matches[0]);
  EXPECT_EQ(sets[1].size(), 5u);
  EXPECT_EQ(sets[1].front(), &matches[1]);
  EXPECT_EQ(sets[2].size(), 1u);
  EXPECT_EQ(sets[2].front(), &matches.back());
  for (const MemberSet& members : sets) {
    for (size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1], members[i]);
  }

  // The quiet form: the same sets in the same order, and no line.
  ::testing::internal::CaptureStdout();
  const std::vector<MemberSet> quiet = group_matches_quietly(matches);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quiet, sets);
}

TEST_F(GroupingTest, PartitionDoesNotDependOnListOrder) {
  // Species that touch at their edges (m/z and scan chains, equal m/z), and
  // at 510 two pairs 120 scans apart that a fifth match between them joins.
  const double mzs[] = {500.00, 500.02, 500.04,  500.07,  500.07,  500.09, 500.12,
                        500.12, 500.13, 510.000, 510.001, 510.002, 510.003, 510.020};
  const int scans[] = {1, 50, 100, 1, 200, 140, 61, 1, 300, 1, 1, 121, 121, 61};
  std::vector<PatternMatch> ascending;
  for (size_t k = 0; k < std::size(mzs); ++k) ascending.push_back(make_match(mzs[k], 2, 0, scans[k]));
  const std::vector<PatternMatch> descending(ascending.rbegin(), ascending.rend());

  const std::set<std::set<size_t>> forward = partition(group(ascending), ascending);
  std::set<std::set<size_t>> backward;
  for (const std::set<size_t>& positions : partition(group(descending), descending)) {
    std::set<size_t> mirrored;
    for (size_t p : positions) mirrored.insert(ascending.size() - 1 - p);
    backward.insert(mirrored);
  }
  EXPECT_EQ(forward, backward);
  // From the link rule by hand: 0-1 and 1-2 (0.02 apart, 49 and 50 scans),
  // 4-5 (60 scans), 6-7 (60 scans); 3 and 8 are too far from everything;
  // 13 is within 0.025 and 60 scans of 9, 10, 11 and 12.
  const std::set<std::set<size_t>> expected = {{0, 1, 2}, {3}, {4, 5}, {6, 7}, {8}, {9, 10, 11, 12, 13}};
  EXPECT_EQ(forward, expected);
}

TEST_F(GroupingTest, PartitionIsTheConnectedComponentsOfTheLinkRule) {
  // Dense random matches, checked against every pair tested directly.
  std::mt19937 random(7);
  std::vector<PatternMatch> matches;
  for (int k = 0; k < 600; ++k) {
    matches.push_back(make_match(600.0 + 0.004 * static_cast<int>(random() % 100), 1 + static_cast<int>(random() % 2),
                                 static_cast<int>(random() % 2), 1 + static_cast<int>(random() % 400)));
  }
  const size_t n = matches.size();
  std::vector<size_t> label(n);
  for (size_t i = 0; i < n; ++i) label[i] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        const PatternMatch& a = matches[i];
        const PatternMatch& b = matches[j];
        const bool linked = std::fabs(a.mz - b.mz) <= 0.025 && a.charge == b.charge && a.tag_index == b.tag_index &&
                            std::abs(a.first_scan - b.first_scan) <= 60;
        if (linked && label[j] < label[i]) {
          label[i] = label[j];
          changed = true;
        }
      }
    }
  }
  std::map<size_t, std::set<size_t>> components;
  for (size_t i = 0; i < n; ++i) components[label[i]].insert(i);
  std::set<std::set<size_t>> expected;
  for (const auto& entry : components) expected.insert(entry.second);
  const std::set<std::set<size_t>> found = partition(group(matches), matches);
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_EQ(found, expected);
}

TEST_F(GroupingTest, EmptyListGivesNoGroups) {
  EXPECT_TRUE(group({}).empty());
  EXPECT_EQ(console_, "grouped 0 matches in to 0 groups\n");
}

// The combined match is given a magnitude below the amplitude threshold, so
// evaluation rejects it before scoring and combined.score stays 0: the
// group score is then best.score / 2 + bonus.
class GroupScoringTest : public GroupingTest {
 protected:
  void SetUp() override {
    GroupingTest::SetUp();
    settings_for_update().MatchFilter.fMinimumPatternAmplitude = 1e300;
  }
  static MsRun& run() {
    static MsRun r;
    return r;
  }
  // Each with a context of the settings as they are now.
  static MatchGroup score(const MemberSet& members) {
    SearchContext context(settings());
    return score_group(context, members, run());
  }
  static GroupTable table_of(const std::vector<MemberSet>& sets) {
    SearchContext context(settings());
    return build_group_table(context, run(), sets);
  }
  // The patterns the pooled match's evaluation is given.
  DefaultAnalysisSettings defaults_;
};

TEST_F(GroupScoringTest, SynergyBonus) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    double distance;
    int phases;
    double bonus;
  };
  // B = 20 throughout; each bonus is sum of 20 * (1 - d/D)^2, divided by P,
  // capped at 20.
  const Case cases[] = {
      {"one member", {50}, 30, 2, 0},
      {"two equal", {50, 50}, 30, 2, 10},
      {"three equal reach the cap", {50, 50, 50}, 30, 2, 20},
      {"four equal stay at the cap", {50, 50, 50, 50}, 30, 2, 20},
      {"15 below", {50, 35}, 30, 2, 2.5},
      {"exactly D below", {35, 65}, 30, 2, 0},
      {"31 below", {50, 19}, 30, 2, 0},
      {"D = 0 gives no bonus", {50, 50}, 0, 2, 0},
      {"negative D gives no bonus", {50, 50}, -30, 2, 0},
      {"P = 0 counts as one phase", {50, 35}, 30, 0, 5},
      {"negative P counts as one phase", {50, 50}, 30, -1, 20},
  };
  for (const Case& c : cases) {
    Settings& s = settings_for_update();
    s.Grouping.fScoreSynergyDistance = c.distance;
    s.PatternMatching.iBundlePhases = c.phases;
    std::vector<PatternMatch> matches;
    for (double score : c.scores) matches.push_back(make_match(600.0, 2, 0, 1, score));
    MemberSet members;
    for (const PatternMatch& m : matches) members.push_back(&m);
    const MatchGroup g = score(members);
    double top = c.scores[0];
    for (double score : c.scores) top = std::max(top, score);
    EXPECT_DOUBLE_EQ(g.synergy_bonus, c.bonus) << c.what;
    EXPECT_EQ(g.combined.score, 0) << c.what;
    EXPECT_DOUBLE_EQ(g.score, top * 0.5 + c.bonus) << c.what;
  }
}

TEST_F(GroupScoringTest, BestRangesAndMeans) {
  std::vector<PatternMatch> matches = {make_match(600.00, 2, 0, 31, 40), make_match(600.02, 2, 0, 1, 55),
                                       make_match(600.01, 2, 0, 91, 55)};
  matches[0].sulfur_count = 1;
  matches[1].sulfur_count = 2;
  matches[2].sulfur_count = 3;
  matches[2].last_scan = 120;
  matches[1].magnitude = 1000;
  matches[2].magnitude = 500;
  const MatchGroup g = score({&matches[0], &matches[1], &matches[2]});
  EXPECT_EQ(g.best, &matches[1]) << "the earlier of two equal top scores";
  EXPECT_EQ(g.first_scan, 1);
  EXPECT_EQ(g.last_scan, 120);
  EXPECT_DOUBLE_EQ(g.mean_mz, (600.00 + 600.02 + 600.01) / 3);
  EXPECT_DOUBLE_EQ(g.mean_sulfur, 2.0);
  EXPECT_DOUBLE_EQ(g.total_magnitude, 1500);
  EXPECT_EQ(g.combined.charge, 2);
  EXPECT_EQ(g.combined.first_scan, 1);
}

TEST_F(GroupScoringTest, SpreadOfOneMemberIsItsDeviationAndNeverNaN) {
  // The deviation term is added to mz^2 before mean^2 is taken away, so
  // it keeps only the bits that survive next to 600^2: about 1e-9.
  PatternMatch one = make_match(600.0, 2, 0, 1, 30);
  one.mz_deviation = -0.004;
  EXPECT_NEAR(score({&one}).mz_spread, 0.004, 1e-8);

  // Seven equal members at 876.2724 without deviation: rounding leaves the
  // radicand at -1.16e-10 (found by a search over m/z values and counts).
  std::vector<PatternMatch> same(7, make_match(876.2724, 2, 0, 1, 30));
  MemberSet members;
  for (const PatternMatch& m : same) members.push_back(&m);
  const MatchGroup g = score(members);
  EXPECT_EQ(g.mz_spread, 0.0);
  EXPECT_FALSE(std::isnan(g.score));
}

TEST_F(GroupScoringTest, TableOrdersByScoreNaNFirstTiesInInsertionOrder) {
  std::vector<PatternMatch> matches = {make_match(600, 2, 0, 1, 10), make_match(610, 2, 0, 1, kNaN),
                                       make_match(620, 2, 0, 1, 6), make_match(630, 2, 0, 1, 10),
                                       make_match(640, 2, 0, 1, kNaN)};
  std::vector<MemberSet> sets;
  for (const PatternMatch& m : matches) sets.push_back({&m});
  const GroupTable table = table_of(sets);
  ASSERT_EQ(table.groups.size(), 5u);
  EXPECT_EQ(table.run, &run());
  const size_t expected[] = {1, 4, 2, 0, 3};
  ASSERT_EQ(table.by_score.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(table.by_score[i], &table.groups[expected[i]]) << i;
}

TEST_F(GroupScoringTest, EmptyMemberSetIsFatal) {
  EXPECT_EXIT(score({}), ::testing::ExitedWithCode(1), "Match Group with zero matches");
}

}  // namespace
}  // namespace vexilor
