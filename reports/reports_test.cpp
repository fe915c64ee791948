#include "reports/reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/scoring.h"
#include "common/format.h"
#include "evidence/evidence.h"
#include "reports/inclusion_csv.h"
#include "reports/species_table.h"
#include "settings/Setting.h"

namespace vexilor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Splits at newlines. The newline that ends the text adds no extra entry, while a blank line in
// the middle counts as one, so "a\n\nb\n" gives three lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run of `count` scans, scan k at k seconds unless set otherwise, and
// groups built by hand; by_score is filled by finish().
class ReportsTest : public ::testing::Test {
 protected:
  // Gives the limits used below known values, so that a test sets just the ones it examines.
  void SetUp() override {
    // The copy has to be taken before the first write below, because settings_for_update() hands
    // out the live object that TearDown() restores.
    saved_ = settings();
    Settings& s = settings_for_update();
    s.tag_names = {"Dibromide", "Other"};
    s.OutputChart.iMaxGroups = 3000;
    s.OutputSummary.fBaseScore = 0.0;
    s.OutputSummary.fScoreStep = 20.0;
    s.OutputSummary.iMaxScoreSteps = 5;
    s.OutputCSV.iMaxGroups = 1000;
    s.OutputCSV.fMinScore = 20;
    s.OutputCSV.fMinTime = 0;
    s.OutputCSV.fMaxTime = 120;
    s.OutputCSV.fWindowTime = 2;
    s.OutputScoring.iMaxGroups = 3000;
    s.OutputScoring.bShowMatches = 0;
    s.OutputScoring.bShowScoring = 0;
    s.OutputScoring.bShowPattern = 0;
    set_scans(20);
  }
  void TearDown() override { settings_for_update() = saved_; }

  void set_scans(int count) {
    // Replaces all scans, so retention times or header fields set earlier are lost; call this
    // first and adjust single scans afterwards. Scan numbers start at 1, hence the loop bounds.
    run_.scans.assign(static_cast<size_t>(count), Scan{});
    for (int k = 1; k <= count; ++k) run_.scan(k).header.retentionTime = k;
  }

  // A group whose members are copies of `best` with the given scores; the
  // first member is best.
  MatchGroup& add_group(double score, double mean_mz, const PatternMatch& best, int members = 1) {
    // Copies the scan range from `best` as it is now. Changes made later to a member do not reach
    // first_scan or last_scan, so a test that widens a member has to widen the group too. Fields
    // not set here, such as combined and total_magnitude, keep their defaults. Finish with the
    // returned reference before adding the next group.
    MatchGroup g;
    for (int i = 0; i < members; ++i) {
      matches_.push_back(best);
      g.members.push_back(&matches_.back());
    }
    g.best = g.members.front();
    g.score = score;
    g.mean_mz = mean_mz;
    g.first_scan = best.first_scan;
    g.last_scan = best.last_scan;
    table_.groups.push_back(g);
    return table_.groups.back();
  }

  // Call this after the last add_group(), because by_score holds pointers into table_.groups and
  // adding groups may move them. The order is ascending, as the builders expect: they take the
  // best group from the back. The sort is stable, so equal scores stay in the order they were
  // added. Clearing by_score first allows repeated calls.
  const GroupTable& finish() {
    table_.run = &run_;
    table_.by_score.clear();
    for (const MatchGroup& g : table_.groups) table_.by_score.push_back(&g);
    std::stable_sort(table_.by_score.begin(), table_.by_score.end(),
                     [](const MatchGroup* a, const MatchGroup* b) { return a->score < b->score; });
    return table_;
  }

  // The charge and the expected peak are narrowed to int8_t, so they must lie within -128 to 127.
  // Everything not set here keeps the PatternMatch defaults, and the tests count on these printing
  // as zeros.
  static PatternMatch match_at(int first_scan, int last_scan, int charge = 2, int expected_peak = 0) {
    PatternMatch m;
    m.first_scan = first_scan;
    m.last_scan = last_scan;
    m.charge = static_cast<int8_t>(charge);
    m.expected_peak_index = static_cast<int8_t>(expected_peak);
    return m;
  }

  Settings saved_;
  MsRun run_;
  // A deque, because push_back() leaves existing elements where they are. The groups keep raw
  // pointers to these matches, which a growing vector would leave dangling.
  std::deque<PatternMatch> matches_;
  GroupTable table_;
};

// --- chart ---

constexpr const char* kChartHeader = "   #    m/z    z   scan range  scans  time  matches amplitude S  score tag\n";

TEST_F(ReportsTest, ChartRowAndScanRangeWidth) {
  struct Case {
    int scans;
    const char* range;
  };
  // The range switches to five-digit fields above 10000 scans.
  const Case cases[] = {{10000, " 1201-1290 "}, {10001, " 1201- 1290"}};
  // Both cases use the same group, 1201-1290, so the wider range fields depend on the number of
  // scans in the run and not on the numbers printed. The table is reset for each case, or the
  // second report would have two rows.
  for (const Case& c : cases) {
    table_ = GroupTable{};
    set_scans(c.scans);
    run_.scan(1201).header.retentionTime = 100.9;
    run_.scan(1290).header.retentionTime = 101.8;
    // Both end scans count, so 1290 - 1201 + 1 gives the 90 in the scans column. Tag indexes start
    // at 0, which makes index 1 "Other".
    PatternMatch best = match_at(1201, 1290);
    best.sulfur_count = 2;
    best.tag_index = 1;
    MatchGroup& g = add_group(45.3, 600.0, best, 3);
    g.total_magnitude = 999.99;
    // Time: (100.9 + 101.8) / 2 = 101.35, truncated; amplitude floor(999.99).
    const std::string row = std::string("   1   600.00  2  ") + c.range + "    90    101    3          999  2   45.3 Other\n";
    EXPECT_EQ(chart_report(finish()), kChartHeader + row) << c.scans;
  }
}

TEST_F(ReportsTest, ChartShowsTheBestGroupsFirstUpToTheLimit) {
  // The m/z is ten times the score, so the m/z in a row tells which group it shows: 500.00 is the
  // group scoring 50.
  for (double score : {10.0, 50.0, 30.0, 40.0, 20.0}) add_group(score, score * 10, match_at(1, 1));
  finish();
  settings_for_update().OutputChart.iMaxGroups = 2;
  const std::vector<std::string> lines = lines_of(chart_report(table_));
  // The header line plus two rows.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, 13), "   1   500.00");
  EXPECT_EQ(lines[2].substr(0, 13), "   2   400.00");

  for (int limit : {0, -1}) {
    settings_for_update().OutputChart.iMaxGroups = limit;
    EXPECT_EQ(chart_report(table_), kChartHeader) << limit;
  }
}

TEST_F(ReportsTest, AmplitudeText) {
  struct Case {
    double value;
    const char* text;
  };
  // Below 1e12 the fraction is cut off, so 999.99 gives 999. From 1e12 on the text switches to a
  // mantissa with one decimal and an exponent.
  const Case cases[] = {
      {0, "0"},
      {845.9, "845"},
      {999.99, "999"},
      {999999999999.9, "999999999999"},
      {1e12, "1.0e12"},
      {1.5e12, "1.5e12"},
      {9.96e12, "1.0e13"},  // the mantissa would print as 10.0
      {2.5e15, "2.5e15"},
      {1e100, "1.0e100"},
      {std::numeric_limits<double>::max(), "1.8e308"},
  };
  for (const Case& c : cases) EXPECT_EQ(amplitude_text(c.value), c.text) << c.value;
}

// --- summary ---

constexpr const char* kSummaryHead = "Vexilor version 2.0.1\n\n  (scores)   (# of groups)\n";

TEST_F(ReportsTest, SummaryBinsAtTheirBoundaries) {
  // Defaults: base 0, step 20, five steps; 100 is the top bin's lower edge.
  for (double score : {100.0, 20.0, -0.5, 19.99, 0.0, 99.99, kNaN}) add_group(score, 500, match_at(1, 1));
  // Each bin includes its lower edge and excludes its upper one: 20.0 counts in 20-40, 19.99 in
  // 0-20, and 100.0 in the top bin although its label reads "> 100". The NaN score is counted in
  // the bottom bin next to -0.5, so the counts still add up to the seven groups.
  EXPECT_EQ(summary_report(finish()), std::string(kSummaryHead) +
                                          "    > 100:     1 groups\n"
                                          "   80-100:     1 groups\n"
                                          "    60-80:     0 groups\n"
                                          "    40-60:     0 groups\n"
                                          "    20-40:     1 groups\n"
                                          "     0-20:     2 groups\n"
                                          "      < 0:     2 groups\n"
                                          "\n");
}

TEST_F(ReportsTest, SummaryWithoutStepsOrWidth) {
  struct Case {
    const char* what;
    double base;
    double step;
    int steps;
    const char* bins;
  };
  // Scores 10, 9.9 and 30 in every case.
  const Case cases[] = {
      {"no steps", 10, 20, 0, "     > 10:     2 groups\n     < 10:     1 groups\n"},
      {"negative steps count as none", 10, 20, -4, "     > 10:     2 groups\n     < 10:     1 groups\n"},
      {"zero width", 10, 0, 2,
       "     > 10:     2 groups\n"
       "    10-10:     0 groups\n"
       "    10-10:     0 groups\n"
       "     < 10:     1 groups\n"},
  };
  // With no steps just the two open-ended bins remain, split at the base: 10 and 30 go above, 9.9
  // below. With zero width all edges fall on 10, and the top bin takes whatever reaches that edge,
  // so both 10-10 bins stay empty.
  for (const Case& c : cases) {
    table_ = GroupTable{};
    for (double score : {10.0, 9.9, 30.0}) add_group(score, 500, match_at(1, 1));
    Settings& s = settings_for_update();
    s.OutputSummary.fBaseScore = c.base;
    s.OutputSummary.fScoreStep = c.step;
    s.OutputSummary.iMaxScoreSteps = c.steps;
    EXPECT_EQ(summary_report(finish()), std::string(kSummaryHead) + c.bins + "\n") << c.what;
  }
}

TEST_F(ReportsTest, SummaryStepCountIsBounded) {
  // INT_MAX steps would overflow the bin count and ask for 50 GB of text.
  // The count is held at 100000 steps: the top bin starts at 2000000.
  add_group(3e6, 500, match_at(1, 1));
  add_group(1999999, 500, match_at(1, 1));
  settings_for_update().OutputSummary.iMaxScoreSteps = INT_MAX;
  const std::string text = summary_report(finish());
  // The 4 newlines are the three of the heading and the closing blank line. The 100002 are the
  // steps plus the open bins at the top and the bottom.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 100002);
  EXPECT_NE(text.find("\n > 2000000:     1 groups\n 1999980-2000000:     1 groups\n"), std::string::npos);
}

TEST_F(ReportsTest, SummaryAveragesOfTheBestGroups) {
  struct Case {
    int groups;
    const char* tail;
  };
  // Scores 1..n: the best 10 of 10 average 5.5, of 100 average 95.5, and
  // all 100 average 50.5.
  const Case cases[] = {
      {9, "      < 0:     0 groups\n\n"},
      {10, "      < 0:     0 groups\n\n\nbest 10 groups have average score 5.5\n\n"},
      {100,
       "      < 0:     0 groups\n\n\nbest 10 groups have average score 95.5\n"
       "best 100 groups have average score 50.5\n\n"},
  };
  // The averages need the full number of groups: nine groups print no average line, ten print the
  // first and a hundred print both. Just the end of the text is compared, since the bin counts
  // above it differ from case to case.
  for (const Case& c : cases) {
    table_ = GroupTable{};
    for (int k = 1; k <= c.groups; ++k) add_group(k, 500, match_at(1, 1));
    const std::string text = summary_report(finish());
    const std::string tail = c.tail;
    // Without this check a text shorter than the tail would wrap the unsigned subtraction below
    // and make substr() throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.groups;
  }
}

// --- inclusion list (_massspec.csv) ---

TEST_F(ReportsTest, CsvKeysAndWindows) {
  // Scan retention times (seconds) chosen for the windows below.
  run_.scan(1).header.retentionTime = 590;
  run_.scan(2).header.retentionTime = 601;
  run_.scan(3).header.retentionTime = 600;
  // The times do not rise with the scan numbers, so the expected text shows that rows follow the
  // first scan and not the time: this group, at 0.5 minutes, is listed after the one from scan 3
  // at 10 minutes.
  run_.scan(4).header.retentionTime = 30;
  run_.scan(5).header.retentionTime = 7170;
  // The list aims at the expected strongest peak, not the lightest: two isotope steps at charge 2
  // add 2/2 = 1 to 500.0, giving 501.000. The window of 2 minutes is split evenly around the
  // centre.
  add_group(50, 500.0, match_at(3, 3, 2, 2));  // key 501000, 10.0 min +- 1
  add_group(50, 600.0, match_at(4, 4, 1, 0));  // 5 tenths: start -5 raised to 0
  add_group(50, 700.0, match_at(5, 5, 1, 0));  // 1195 tenths: end 1205 lowered to 1200
  // Uses the midpoint of the two scan times, (590 + 601) / 2 = 595.5 s, which is 99.25 tenths of a
  // minute. Its first scan is 1, so it leads the list although it was added fourth.
  add_group(50, 800.0, match_at(1, 2, 1, 0));  // 99.25 tenths: 89.25..109.25 truncated
  add_group(19.9, 900.0, match_at(3, 3, 1, 0));  // below fMinScore
  EXPECT_EQ(massspec_csv(finish()),
            "800.000,  8.9, 10.9,\n"
            "501.000,  9.0, 11.0,\n"
            "600.000,  0.0,  1.5,\n"
            "700.000, 118.5, 120.0,\n");
}

TEST_F(ReportsTest, CsvConflictsOnlyWhileWindowsOverlap) {
  run_.scan(3).header.retentionTime = 600;  // 9.0 - 11.0
  run_.scan(6).header.retentionTime = 690;  // 10.5 - 12.5
  run_.scan(7).header.retentionTime = 750;  // 11.5 - 13.5
  struct Case {
    int second_scan;
    double second_mz;
    const char* text;
  };
  // A later candidate is dropped when it has the same key and its window overlaps one already
  // listed: 10.5 lies before 11.0, so scan 6 is lost, while scan 7 starts at 11.5 and stays. A
  // difference of 0.001 in m/z is enough for another key.
  const Case cases[] = {
      {6, 500.0, "500.000,  9.0, 11.0,\n"},
      {7, 500.0, "500.000,  9.0, 11.0,\n500.000, 11.5, 13.5,\n"},
      {6, 500.001, "500.000,  9.0, 11.0,\n500.001, 10.5, 12.5,\n"},  // other key
  };
  for (const Case& c : cases) {
    table_ = GroupTable{};
    add_group(30, 500.0, match_at(3, 3, 1));
    // Scoring higher does not help: candidates go in order of first scan.
    add_group(90, c.second_mz, match_at(c.second_scan, c.second_scan, 1));
    EXPECT_EQ(massspec_csv(finish()), c.text) << c.second_scan << " " << c.second_mz;
  }
}

TEST_F(ReportsTest, CsvCandidatesAreTheBestGroups) {
  add_group(40, 500.0, match_at(1, 1, 1));
  add_group(30, 600.0, match_at(2, 2, 1));
  add_group(50, 700.0, match_at(3, 3, 1));
  finish();
  struct Case {
    int limit;
    const char* text;
  };
  // Two orders are at work: the limit picks groups by score, and the picked groups are then
  // written by first scan. With a limit of 2 the scores 50 and 40 are kept, yet 500.000 from scan
  // 1 comes before 700.000 from scan 3. Limits below 1 give an empty text.
  const Case cases[] = {
      {0, ""},
      {-5, ""},
      {1, "700.000,  0.0,  1.0,\n"},
      {2, "500.000,  0.0,  1.0,\n700.000,  0.0,  1.0,\n"},
      {INT_MAX, "500.000,  0.0,  1.0,\n600.000,  0.0,  1.0,\n700.000,  0.0,  1.0,\n"},
  };
  for (const Case& c : cases) {
    settings_for_update().OutputCSV.iMaxGroups = c.limit;
    EXPECT_EQ(massspec_csv(table_), c.text) << c.limit;
  }
}

TEST_F(ReportsTest, CsvSkipsKeysOutsideThe32BitRangeAndExtremeTimes) {
  // The first three groups have no usable key and are left out without ending the list: no charge,
  // no number, and 3e6 * 1000 = 3e9, above the 32-bit maximum of 2147483647. Just 520.0 is
  // written.
  add_group(50, 500.0, match_at(1, 1, 0, 0));  // charge 0: no m/z
  add_group(50, kNaN, match_at(2, 2, 1, 0));
  add_group(50, 3e6, match_at(3, 3, 1, 0));    // 3e9 thousandths
  add_group(50, 520.0, match_at(4, 4, 1, 0));
  Settings& s = settings_for_update();
  s.OutputCSV.fMinTime = INT_MIN;
  s.OutputCSV.fMaxTime = INT_MAX;
  // Both ends are truncated toward zero in tenths: 0.667 - 10737418235 becomes -10737418234 and
  // prints as -1073741823.4, while 0.667 + 10737418235 becomes 10737418235 and prints as
  // 1073741823.5.
  s.OutputCSV.fWindowTime = INT_MAX;
  // Centre 4 s = 0.667 tenths; half width 2147483647 * 5 = 10737418235 tenths,
  // within the 64-bit limits of fMinTime * 10 and fMaxTime * 10.
  EXPECT_EQ(massspec_csv(finish()), "520.000, -1073741823.4, 1073741823.5,\n");
}

// --- scoring breakdown ---

TEST_F(ReportsTest, IntensityText) {
  struct Case {
    double value;
    const char* text;
  };
  // The values sit on both sides of each change of unit. Truncation keeps a value just below a
  // limit in its own unit: 999999 shows as 999.9 K, where rounding would give 1000.0 K.
  const Case cases[] = {
      {0, "0"},
      {999.9, "999"},
      {1e3, "1.0 K"},
      {1999, "1.9 K"},  // truncated, not rounded
      {999999, "999.9 K"},
      {1e6, "1.0 Million"},
      {2.5e6, "2.5 Million"},
      {1e9 - 1, "999.9 Million"},
      {1e9, "1.0 BILLION"},
      {1e12 - 1, "999.9 BILLION"},
      {1e12, "1.0e12"},
      {1.5e12, "1.5e12"},
  };
  for (const Case& c : cases) EXPECT_EQ(intensity_text(c.value), c.text) << c.value;
}

TEST_F(ReportsTest, ScoringHeaderAndMemberLines) {
  PatternMatch best = match_at(31, 60, 2, 2);
  best.mz = 600.02;
  best.score = 55;
  best.sulfur_count = 2;
  best.magnitude = 2500000;
  MatchGroup& g = add_group(47.5, 600.01, best, 2);
  // The second member: lower score, other m/z, scans and sulfur count.
  PatternMatch& other = matches_.back();
  // matches_.back() is the copy that add_group() made last, so these changes leave the best member
  // alone. They give the low and high columns different values and a mean score of (55 + 45) / 2 =
  // 50.
  other.mz = 600.0;
  other.score = 45;
  other.sulfur_count = 1;
  other.first_scan = 1;
  other.last_scan = 30;
  // The group took its range from the best match, 31-60, so it is widened by hand to cover the
  // second member's scans.
  g.first_scan = 1;
  // combined is a separate copy; changing its score and sulfur count does not touch the best
  // match. Neither field appears in the detail block, so the same block text serves for the
  // combined match and for member 1.
  g.combined = best;
  g.combined.score = 30;
  g.combined.sulfur_count = 3;
  g.synergy_bonus = 5;
  g.mz_spread = 0.0125;
  g.mean_sulfur = 1.5;
  const std::string block =
      "\t\tscans:   31-  60\n"
      "\t\tintensity: 2.5 Million\n"
      "\t\tinternals1 {linear: 0.000, msqr: 0.000, weighted: 0.000, excess: 0.000, noise: 0.000, missing: 0.000}\n"
      "\t\tinternals2 {cor1: 0.000, cor2: 0.000, mz_dev: 0.000, misaligned: 0.000, untagged: 0.000, wrong_tag: "
      "0.000}\n";
  const std::string header =
      "Group    1\n"
      "\tGroup Score   47.5 (best match 55.0, combined match 30.0, bonus 5.0)\n"
      "\tConsists of 2 matches with average score 50.0\n"
      "\tAverage M/Z  600.010 (low 600.000 high 600.020 best 600.020, dev 0.013)\n"
      "\tBest Match Range:   31-  60\n"
      "\tTotal Range:     1-  60 (60 scans in range)\n"
      "\tEstimated Sulfur: 1.50 (low:1, high:2, best:2, combined: 3)\n"
      "\tTag Type: Dibromide\n"
      "\tMass,Charge: 1200.02, 2\n"
      "\tcombined match stuff:\n";
  finish();
  EXPECT_EQ(scoring_report(table_), header + block);

  settings_for_update().OutputScoring.bShowMatches = 1;
  const std::string members = "\tMatch #1 of Group 1 (score  55.00) ***(BEST)***\n" + block +
                              "\tMatch #2 of Group 1 (score  45.00)\n"
                              "\t\tscans:    1-  30\n";
  // Compares up to the scans line of the second member; the rest of that member's detail lines are
  // not checked here.
  EXPECT_EQ(scoring_report(table_).substr(0, header.size() + block.size() + members.size()),
            header + block + members);

  settings_for_update().OutputScoring.iMaxGroups = 0;
  EXPECT_EQ(scoring_report(table_), "");
}

TEST_F(ReportsTest, PatternRowsShareTheIsotopeColumns) {
  settings_for_update().OutputScoring.bShowPattern = 1;
  PatternMatch m = match_at(1, 1);
  m.magnitude = 200000;
  // observed_at(k) is shown in column k + 4, leaving room for offsets below zero. Cells are scaled
  // to a magnitude of 100000, so here each is halved: 100000 becomes 50000 in column 4, and the
  // 20000 at offset -1 becomes 10000 in column 3.
  m.observed_at(0) = 100000;
  m.observed_at(2) = 50000;
  m.observed_at(4) = 50000;
  m.observed_at(-1) = 20000;  // not covered by the alternative
  m.expected[0] = 0.25;
  m.expected[2] = 0.5;
  m.expected[4] = 0.25;
  // alternative is indexed by column, so entries 4 and 5 stand for offsets 0 and 1. Of the covered
  // columns just column 4 holds signal, which gives h = 50000 and 0.5 * 50000 = 25000 in both
  // cells.
  m.alternative[4] = 0.5;  // offsets 0 and 1: h = 100000 * 100000 / 200000
  m.alternative[5] = 0.5;
  const std::string zero = "     0";
  // Builds the 20 cells of a row from the few that are not zero. The cell texts must be six
  // characters wide, or the columns after them shift.
  auto row = [&zero](std::vector<std::pair<int, const char*>> cells) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
      std::string cell = zero;
      for (const auto& c : cells) {
        if (c.first == i) cell = c.second;
      }
      text += cell;
    }
    return text;
  };
  const std::vector<std::string> lines = lines_of(match_detail(m, "P", {}));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "Pobserved: " + row({{3, " 10000"}, {4, " 50000"}, {6, " 25000"}, {8, " 25000"}}));
  EXPECT_EQ(lines[5], "Pexpected: " + row({{4, " 25000"}, {6, " 50000"}, {8, " 25000"}}));
  EXPECT_EQ(lines[6], "Palternate:" + row({{4, " 25000"}, {5, " 25000"}}));

  // With no column covered, the row is still written, filled with zeros.
  for (double& a : m.alternative) a = 0;
  EXPECT_EQ(lines_of(match_detail(m, "P", {}))[6], "Palternate:" + row({}));
}

TEST_F(ReportsTest, ScoreBreakdownAddsUpToTheScore) {
  // Weights and reference values of the built-in settings.
  Settings& s = settings_for_update();
  s.ScoreWeights = {15.0, 5.0, 5.0, 15.0, 4.0, 3.0, 3.0, 1.0, 8.0, 2.0, 0.0, 4.0, 10.0, 10.0, 10.0, 0.0};
  s.ReferenceMatch = {40.0, 1000000.0, 0.25, 0.25, 0.25, 0.04, 0.4, 0.4, 0.25, 0.2, 0.03, 0.60, 0.73, 0.007};
  s.PatternMatching.fLargeMassThreshold = 0;
  s.OutputScoring.bShowScoring = 1;
  // Runs once the weights and reference values above are in place, and before anything below
  // scores a match or reads the reference.
  init_scoring();

  PatternMatch m = match_at(1, 1);
  m.mz = 611.3;
  m.magnitude = 4.2e6;
  m.linear_error = 0.31;
  m.msqr_error = 0.18;
  m.weighted_error = 0.22;
  m.max_excess = 0.07;
  m.noise = 0.35;
  m.missing = 0.1;
  m.untagged_ratio = 0.2;
  m.misaligned_ratio = 0.6;
  m.wrong_tag_ratio = 0.1;
  m.mz_deviation = 0.004;
  m.peak_correlation = 0.8;
  m.pattern_correlation = 0.5;
  m.observed_at(-1) = 1000;
  m.observed_at(0) = 2e6;
  m.score = score_match(m);

  std::vector<double> reference_values;
  for (const ScoreComponent& c : score_components()) reference_values.push_back(c.value(reference_match()));
  const std::vector<std::string> lines = lines_of(match_detail(m, "\t\t", reference_values));
  // Four lines of general detail, the heading and the base score, then one line for each
  // component.
  ASSERT_EQ(lines.size(), 4u + 2u + score_components().size());
  EXPECT_EQ(lines[4], "\t\tscoring:");
  EXPECT_EQ(lines[5], "\t\t\t(BASE SCORE)                          =   40.0");
  // Each printed product is rounded to 0.05; the sum may drift by that much
  // per line.
  double sum = 40.0;
  // A component line is three tabs, the label padded to 24 characters, and then the numbers, so
  // parsing starts at 27. The length checks come first because a longer label would wrap the
  // padding count, and a shorter line would put the sscanf start past its end.
  for (size_t c = 0; c < score_components().size(); ++c) {
    const std::string& line = lines[6 + c];
    const std::string label = score_components()[c].label;
    ASSERT_LT(label.size(), 24u);
    ASSERT_GT(line.size(), 27u) << line;
    EXPECT_EQ(line.substr(0, 27), "\t\t\t" + label + std::string(24 - label.size(), ' ')) << line;
    double weight = 0;
    double d = 0;
    double product = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 27, "%lf * %lf = %lf", &weight, &d, &product), 3) << line;
    // The tolerance covers the rounding of the product to one decimal and of the difference to
    // two. For a weight of 15 that is 0.05 + 15 * 0.005 = 0.125.
    EXPECT_NEAR(weight * d, product, 0.05 + std::fabs(weight) * 0.005) << line;
    sum += product;
  }
  EXPECT_NEAR(sum, m.score, 0.05 * static_cast<double>(score_components().size()));
}


// --- species table ---

std::vector<std::string> fields_of(const std::string& line) {
  // Keeps empty fields, including one after a final tab, so n tabs give n + 1 fields. A stray tab
  // inside a value therefore shows up as a wrong field count.
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

TEST(SpeciesTable, ColumnNames) {
  const struct {
    const char* label;
    const char* name;
  } cases[] = {{"magnitude", "magnitude"},          {"error(linear)", "error_linear"},
               {"error(opt.linear)", "error_opt_linear"}, {"untagged ?", "untagged"},
               {"off by 1 ?", "off_by_1"},          {"m/z deviation", "m_z_deviation"},
               {"correlation(all peaks)", "correlation_all_peaks"}, {"  A--b  ", "a_b"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(component_column_name(c.label), c.name) << c.label;

  const std::string header =
      "rank\tmz_lightest\tmz_most_intense\tcharge\tcharge_times_mz\tneutral_mass\tfirst_scan\tlast_scan\t"
      "first_scan_num\tlast_scan_num\trt_first_s\trt_last_s\trt_best_s\trt_first_min\trt_last_min\trt_best_min\t"
      "matches\tintensity\tsulfur\tscore\tbest_match_score\tcombined_score\tsynergy_bonus\ttag\t"
      "pts_magnitude\tpts_error_linear\tpts_error_opt_linear\tpts_error_wht_linear\tpts_error_msqr\tpts_untagged\t"
      "pts_off_by_1\tpts_wrong_tag\tpts_alternate_scenario\tpts_missing_spikes\tpts_precursors\t"
      "pts_background_noise\tpts_m_z_deviation\tpts_correlation_2peaks\tpts_correlation_all_peaks\t"
      "pts_mass_modifier\tspacing_error_ppm\tspacing_z\tratio_drift\ttwo_envelope_ratio\tmass_defect_shift\t"
      "charge_partner\tmolecule\tms2_support\tdecoy_q\tconfidence\tverdict\tfound_by\tms2_scans\n";
  GroupTable empty;
  EXPECT_EQ(species_table(empty, RunEvidence{}), header);
}

TEST_F(ReportsTest, SpeciesRowFields) {
  set_scans(40);
  for (int k = 1; k <= 40; ++k) {
    run_.scan(k).header.num = static_cast<uint32_t>(900 + 2 * k);  // the file's own numbers
    run_.scan(k).header.retentionTime = 60.0 + 1.5 * k;
  }
  run_.scan(21).header.polarity = "-";
  PatternMatch best = match_at(12, 17, 3, 2);
  best.score = 71.25;
  best.sulfur_count = 1;
  best.tag_index = 1;
  // Neutral mass: 3 * (609.2815 - 1.007276467) from a positive first scan,
  // 3 * (500.1 + 1.007276467) from a negative one. Strongest m/z: 2 steps
  // of 1/3 above the lightest. Best time: scans 12 and 17 at 78 and 85.5 s.
  const struct {
    int first_scan;
    double mean_mz;
    const char* fixed;
  } cases[] = {
      {10, 609.2815,
       "1\t609.281500\t609.948167\t3\t1827.844500\t1824.822671\t10\t30\t920\t960\t75.000\t105.000\t81.750\t"
       "1.2500\t1.7500\t1.3625\t4\t9.52949e+07\t1\t90.478\t71.250\t69.706\t20.000\tOther"},
      {21, 500.1,
       "1\t500.100000\t500.766667\t3\t1500.300000\t1503.321829\t21\t30\t942\t960\t91.500\t105.000\t81.750\t"
       "1.5250\t1.7500\t1.3625\t4\t9.52949e+07\t1\t90.478\t71.250\t69.706\t20.000\tOther"},
  };
  for (const auto& c : cases) {
    table_ = GroupTable{};
    matches_.clear();
    MatchGroup& g = add_group(90.4775, c.mean_mz, best, 4);
    g.first_scan = c.first_scan;
    g.last_scan = 30;
    g.total_magnitude = 95294912;
    g.combined.score = 69.7055;
    g.synergy_bonus = 20;
    const std::vector<std::vector<std::string>> rows = species_rows(finish(), RunEvidence{});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), species_columns().size());
    std::string fixed;
    for (size_t i = 0; i < 24; ++i) fixed += (i > 0 ? "\t" : "") + rows[0][i];
    EXPECT_EQ(fixed, c.fixed) << c.first_scan;
  }
}

TEST_F(ReportsTest, SpeciesPointsAddUpToTheCombinedScore) {
  // Weights and reference values of the built-in settings.
  Settings& s = settings_for_update();
  s.ScoreWeights = {15.0, 5.0, 5.0, 15.0, 4.0, 3.0, 3.0, 1.0, 8.0, 2.0, 0.0, 4.0, 10.0, 10.0, 10.0, 0.0};
  s.ReferenceMatch = {40.0, 1000000.0, 0.25, 0.25, 0.25, 0.04, 0.4, 0.4, 0.25, 0.2, 0.03, 0.60, 0.73, 0.007};
  s.PatternMatching.fLargeMassThreshold = 0;
  init_scoring();
  MatchGroup& g = add_group(50, 611.3, match_at(1, 5));
  g.combined.mz = 611.3;
  g.combined.magnitude = 4.2e7;
  g.combined.linear_error = 0.31;
  g.combined.noise = 0.35;
  g.combined.peak_correlation = 0.8;
  g.combined.score = score_match(g.combined);
  const std::vector<std::vector<std::string>> rows = species_rows(finish(), RunEvidence{});
  ASSERT_EQ(rows.size(), 1u);
  double sum = 40.0;
  for (size_t c = 24; c < 24 + score_components().size(); ++c) sum += std::stod(rows[0][c]);
  EXPECT_NEAR(sum, std::stod(rows[0][21]), 0.0005 * 17);
  EXPECT_NEAR(g.combined.score, std::stod(rows[0][21]), 0.0005);
}

TEST_F(ReportsTest, SpeciesTableHoldsEveryGroupInChartOrderAndKeepsItsShape) {
  settings_for_update().OutputChart.iMaxGroups = 1;  // the chart's cap does not apply
  settings_for_update().tag_names = {"Di\tbro\nmide\r", "Other"};
  for (double score : {10.0, 30.0, -0.0001}) add_group(score, 500 + score, match_at(1, 1));
  table_.groups[0].synergy_bonus = kNaN;
  table_.groups[0].total_magnitude = std::numeric_limits<double>::infinity();
  const std::vector<std::string> lines = lines_of(species_table(finish(), RunEvidence{}));
  ASSERT_EQ(lines.size(), 4u);
  const size_t width = species_columns().size();
  const char* scores[] = {"30.000", "10.000", "0.000"};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields_of(lines[i]);
    ASSERT_EQ(f.size(), width) << lines[i];
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(f[19], scores[i - 1]) << lines[i];
    EXPECT_EQ(f[17], i == 2 ? "inf" : "0") << lines[i];
    EXPECT_EQ(f[22], i == 2 ? "nan" : "0.000") << lines[i];
    EXPECT_EQ(f[23], "Di bro mide ");
  }
}

// The evidence columns of each row come from the entry of its rank (not of
// its place in the group list), in their formats, empty where a value does
// not exist; rows beyond the evidence are empty and doubtful.
TEST_F(ReportsTest, SpeciesEvidenceFieldsFollowTheRank) {
  GroupEvidence full;
  full.spacing_error_ppm = 1.234;
  full.spacing_z = -0.004;  // "-0.00" would read as a sign where there is none
  full.ratio_drift = 0.0456;
  full.two_envelope_ratio = 1000;
  full.mass_defect_shift = -0.21234;
  full.charge_partner = 3;
  full.molecule = 2;
  full.ms2_support = 45.5;
  full.decoy_q = 0.01234;
  full.confidence = 0.98765;
  full.verdict = Verdict::Tag;
  GroupEvidence bare;
  bare.molecule = 1;
  bare.verdict = Verdict::Likely;
  GroupEvidence odd = bare;
  odd.spacing_error_ppm = kNaN;
  odd.ratio_drift = std::numeric_limits<double>::infinity();
  odd.confidence = -0.0001;
  odd.verdict = Verdict::Doubtful;
  RunEvidence evidence;
  evidence.groups = {full, bare, odd};

  // Inserted out of score order: ranks 2, 1, 4, 3.
  for (double score : {30.0, 40.0, 10.0, 20.0}) add_group(score, 500 + score, match_at(1, 1));
  // The MS2 scans given to ranks 1 and 3 (rank 4 lies beyond the lists).
  const SpeciesMs2Scans ms2 = {{101, 102}, {}, {7}};
  const std::vector<std::vector<std::string>> rows = species_rows(finish(), evidence, {}, ms2);
  ASSERT_EQ(rows.size(), 4u);
  const char* want[] = {
      "1.23\t0.00\t0.046\t1000.000\t-0.2123\t3\t2\t45.500\t0.0123\t0.988\ttag\tsearch\t101;102",
      "\t\t\t\t\t\t1\t\t\t\tlikely\tsearch\t",
      "nan\t\tinf\t\t\t\t1\t\t\t0.000\tdoubtful\tsearch\t7",
      "\t\t\t\t\t\t\t\t\t\tdoubtful\tsearch\t",
  };
  const size_t first = species_columns().size() - 13;
  ASSERT_EQ(species_columns()[first], "spacing_error_ppm");
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), species_columns().size()) << r;
    EXPECT_EQ(rows[r][19], format_text("%.3f", 40.0 - 10.0 * static_cast<double>(r))) << r;
    std::string fields;
    for (size_t c = first; c < rows[r].size(); ++c) fields += (c > first ? "\t" : "") + rows[r][c];
    EXPECT_EQ(fields, want[r]) << "rank " << r + 1;
  }
}

// --- inclusion list to act on (_inclusion.csv) ---

constexpr const char* kInclusionHeader = "mz,charge,rt_start_min,rt_end_min,score,confidence,verdict,species\n";

GroupEvidence evidence_of(Verdict verdict, std::optional<double> confidence) {
  GroupEvidence e;
  e.verdict = verdict;
  e.confidence = confidence;
  return e;
}

// Only tag and likely, surest first: by confidence (an empty one last),
// then score, then rank; at most OutputCSV/iMaxGroups lines.
// The second look's groups: after the search's, rank going on, each part
// with its own evidence; no score breakdown; and in the inclusion list by
// their own verdict with the rank of their row. The search's second group
// lies beyond its evidence (doubtful, so not listed).
TEST_F(ReportsTest, SecondLookRowsFollowTheSearchsWithTheirOwnEvidence) {
  run_.scan(3).header.retentionTime = 600;
  add_group(50, 500.0, match_at(3, 3, 2)).synergy_bonus = 1.5;
  add_group(40, 600.0, match_at(3, 3, 2));
  const GroupTable& table = finish();
  RunEvidence evidence;
  evidence.groups = {evidence_of(Verdict::Likely, 0.8)};

  std::deque<PatternMatch> found = {match_at(3, 3, 3), match_at(3, 3, 3)};
  GroupTable second;
  second.run = &run_;
  for (size_t i = 0; i < found.size(); ++i) {
    MatchGroup g;
    g.members = {&found[i]};
    g.best = &found[i];
    g.score = i == 0 ? 10 : 30;
    g.mean_mz = 700.0 + 100.0 * static_cast<double>(i);
    g.first_scan = g.last_scan = 3;
    second.groups.push_back(g);
  }
  second.by_score = {&second.groups[0], &second.groups[1]};  // ascending: 800 (30) is its rank 1
  RunEvidence second_evidence;
  second_evidence.groups = {evidence_of(Verdict::Tag, 0.97), evidence_of(Verdict::Doubtful, 0.1)};

  const std::vector<std::vector<std::string>> rows = species_rows(table, evidence, {&second, &second_evidence});
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::string>& columns = species_columns();
  auto at = [&](size_t r, const char* name) {
    return rows[r][static_cast<size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin())];
  };
  ASSERT_EQ(columns.back(), "ms2_scans");
  const char* want[][5] = {{"1", "500.000000", "50.000", "likely", "search"},
                           {"2", "600.000000", "40.000", "doubtful", "search"},
                           {"3", "800.000000", "30.000", "tag", "second_look"},
                           {"4", "700.000000", "10.000", "doubtful", "second_look"}};
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), columns.size()) << r;
    EXPECT_EQ(at(r, "rank"), want[r][0]) << r;
    EXPECT_EQ(at(r, "mz_lightest"), want[r][1]) << r;
    EXPECT_EQ(at(r, "score"), want[r][2]) << r;
    EXPECT_EQ(at(r, "verdict"), want[r][3]) << r;
    EXPECT_EQ(at(r, "found_by"), want[r][4]) << r;
    const bool searched = r < 2;
    EXPECT_EQ(at(r, "synergy_bonus").empty(), !searched) << r;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].rfind("pts_", 0) == 0) {
        EXPECT_EQ(rows[r][c].empty(), !searched) << r << " " << columns[c];
      }
    }
  }
  EXPECT_EQ(at(0, "synergy_bonus"), "1.500");

  const std::string text = inclusion_csv(table, evidence, {&second, &second_evidence});
  EXPECT_EQ(text, std::string("mz,charge,rt_start_min,rt_end_min,score,confidence,verdict,species\n") +
                      "800.0000,3,9.0,11.0,30.000,0.970,tag,3\n"
                      "500.0000,2,9.0,11.0,50.000,0.800,likely,1\n");
}

TEST_F(ReportsTest, InclusionListHoldsTheSurestGroupsFirst) {
  run_.scan(3).header.retentionTime = 600;  // 9.0 - 11.0 min
  // Ranks follow the scores, equal scores the later added first: 90 is
  // rank 1, ..., 40 rank 6, the two of 30 ranks 8 and 7, 20 rank 9.
  add_group(90, 500.0, match_at(3, 3, 2, 2));  // most intense peak 501.0
  add_group(80, 600.0, match_at(3, 3, 3, 0));
  add_group(70, 700.0, match_at(3, 3, 1, 0));
  add_group(60, 800.0, match_at(3, 3, 1, 0));
  add_group(50, 900.0, match_at(3, 3, 1, 0));
  add_group(40, 1000.0, match_at(3, 3, 0, 0));  // charge 0: no m/z to select
  add_group(30, 1100.0, match_at(3, 3, 1, 0));
  add_group(30, 1300.0, match_at(3, 3, 1, 0));
  add_group(20, 1200.0, match_at(3, 3, 1, 0));  // beyond the evidence
  RunEvidence evidence;
  evidence.groups = {evidence_of(Verdict::Likely, 0.8),  evidence_of(Verdict::Tag, 0.95),
                     evidence_of(Verdict::Doubtful, 0.99), evidence_of(Verdict::Likely, 0.95),
                     evidence_of(Verdict::Likely, std::nullopt), evidence_of(Verdict::Tag, 0.99),
                     evidence_of(Verdict::Likely, 0.8), evidence_of(Verdict::Likely, 0.8)};
  finish();
  // Equal confidence: the higher score first; equal score too: the rank.
  const std::string all =
      "600.0000,3,9.0,11.0,80.000,0.950,tag,2\n"
      "800.0000,1,9.0,11.0,60.000,0.950,likely,4\n"
      "501.0000,2,9.0,11.0,90.000,0.800,likely,1\n"
      "1300.0000,1,9.0,11.0,30.000,0.800,likely,7\n"
      "1100.0000,1,9.0,11.0,30.000,0.800,likely,8\n"
      "900.0000,1,9.0,11.0,50.000,,likely,5\n";
  EXPECT_EQ(inclusion_csv(table_, evidence), kInclusionHeader + std::string(all));
  const struct {
    int limit;
    size_t lines;
  } cases[] = {{0, 0}, {-1, 0}, {1, 1}, {4, 4}, {6, 6}, {INT_MAX, 6}};
  for (const auto& c : cases) {
    settings_for_update().OutputCSV.iMaxGroups = c.limit;
    std::string want = kInclusionHeader;
    size_t at = 0;
    for (size_t i = 0; i < c.lines; ++i) at = all.find('\n', at) + 1;
    want += all.substr(0, at);
    EXPECT_EQ(inclusion_csv(table_, evidence), want) << c.limit;
  }
  EXPECT_EQ(inclusion_csv(table_, RunEvidence{}), kInclusionHeader);
}

// The windows are those of _massspec.csv, clamps included, whatever the
// score: a group below OutputCSV/fMinScore is still listed.
TEST_F(ReportsTest, InclusionWindowsAreThoseOfTheMassSpecCsv) {
  run_.scan(1).header.retentionTime = 590;
  run_.scan(2).header.retentionTime = 601;
  run_.scan(4).header.retentionTime = 30;
  run_.scan(5).header.retentionTime = 7170;
  add_group(50, 600.0, match_at(4, 4, 1, 0));
  add_group(40, 700.0, match_at(5, 5, 1, 0));
  add_group(30, 800.0, match_at(1, 2, 1, 0));
  finish();
  EXPECT_EQ(massspec_csv(table_), "800.000,  8.9, 10.9,\n600.000,  0.0,  1.5,\n700.000, 118.5, 120.0,\n");
  settings_for_update().OutputCSV.fMinScore = 100;
  RunEvidence evidence;
  evidence.groups.assign(3, evidence_of(Verdict::Tag, 0.9));
  EXPECT_EQ(inclusion_csv(table_, evidence), kInclusionHeader + std::string("600.0000,1,0.0,1.5,50.000,0.900,tag,1\n"
                                                                             "700.0000,1,118.5,120.0,40.000,0.900,tag,2\n"
                                                                             "800.0000,1,8.9,10.9,30.000,0.900,tag,3\n"));
}

}  // namespace
}  // namespace vexilor
