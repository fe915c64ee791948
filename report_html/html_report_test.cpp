/*
 * Checks the HTML report and its two helpers, escaping and trace thinning, largely by counting or
 * finding substrings in the returned text. The page tests share a fixture: SetUp installs hostile
 * settings and builds a synthetic run, add_groups optionally fills the table, and html_report
 * turns both into one string. The table holds pointers into the fixture's own run, matches and
 * groups, so these have to stay in place until the page is built. Settings are global state, which
 * is why TearDown puts them back for later tests.
 */
#include "report_html/html_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "reports/species_table.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"

namespace vexilor {
namespace {

// Counts non-overlapping occurrences, since the search resumes after the whole match. The searched
// text must not be empty, or the position would never advance and the loop would not end.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(HtmlEscape, ReplacesEveryMarkupCharacter) {
  EXPECT_EQ(html_escape("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  EXPECT_EQ(html_escape("plain"), "plain");
  EXPECT_EQ(html_escape(""), "");
}

TEST(ThinTrace, KeepsPeaksAndBaselineWithinTheBudget) {
  const std::vector<TracePoint> short_trace = {{0, 1}, {1, 5}, {2, 2}};
  const std::vector<TracePoint> same = thin_trace(short_trace, 10);
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1].y, 5);

  std::vector<TracePoint> long_trace;
  for (int i = 0; i < 100000; ++i) long_trace.push_back({i * 0.01, 10.0 + (i % 7)});
  // With 600 points allowed there are 300 buckets of about 333 points each. Taking one point out
  // of every few hundred would almost surely miss these two, while keeping each bucket's extremes
  // cannot.
  long_trace[31234].y = 1e6;  // one spike
  long_trace[77777].y = -5;   // one dip
  const std::vector<TracePoint> thinned = thin_trace(long_trace, 600);
  ASSERT_LE(thinned.size(), 600u);
  // Two points from each of 300 buckets give 600; the lower bound catches thinning that discards
  // far more than the budget asks for.
  ASSERT_GE(thinned.size(), 500u);
  double top = 0, bottom = 1e9;
  for (size_t i = 0; i < thinned.size(); ++i) {
    if (i > 0) {
      // Strictly increasing x also proves that no point is written twice, for instance when the
      // extremes of neighbouring buckets are joined.
      EXPECT_LT(thinned[i - 1].x, thinned[i].x) << i;
    }
    top = std::max(top, thinned[i].y);
    bottom = std::min(bottom, thinned[i].y);
  }
  EXPECT_EQ(top, 1e6);
  EXPECT_EQ(bottom, -5);
  // Point 0 shares its bucket's lowest value, 10, with every seventh point after it, so this holds
  // when the earliest of equal lows is the one kept.
  EXPECT_EQ(thinned.front().x, 0);
}

// A run of MS1 scans each followed by an MS2 scan, groups made by hand,
// and hostile text in a tag name, the input name and a settings value.
class HtmlReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A full copy, taken before the first change, because the tests edit the global settings in
    // place.
    saved_ = settings();
    Settings& s = settings_for_update();
    s.tag_names = {"<script>alert(1)</script>&"};
    s.OutputSummary.fBaseScore = 0;
    s.OutputSummary.fScoreStep = 20;
    s.OutputSummary.iMaxScoreSteps = 5;
    s.PatternMatching.fMaximumMassToChargeError = 0.025;
    auto root = std::make_unique<TextSection>();
    root->get_section("Output").add_child("note").set_value("</pre><img src=x onerror=alert(2)>");
    set_settings_tree(std::move(root));
    // Scan numbers count from 1 in run order, so MS1 scans get the odd numbers and MS2 scans the
    // even ones, 120 in all. Scan 8 is the MS2 scan of i = 3: num 1007, precursor m/z 504.
    for (int i = 0; i < 60; ++i) {
      Scan ms1;
      ms1.header.msLevel = 1;
      ms1.header.num = static_cast<uint32_t>(1000 + 2 * i);
      ms1.header.retentionTime = 10.0 * i;
      ms1.peaks = {{500.0, 1000.0 + i}, {501.0, 2000.0}, {502.0, 900.0}};
      Scan ms2;
      ms2.header.msLevel = 2;
      ms2.header.num = static_cast<uint32_t>(1001 + 2 * i);
      ms2.header.retentionTime = 10.0 * i + 5;
      ms2.header.precursorMz = 501.0 + i;
      ms2.peaks = {{200.0, 10.0}};
      run_.scans.push_back(ms1);
      run_.scans.push_back(ms2);
    }
  }
  void TearDown() override {
    settings_for_update() = saved_;
    set_settings_tree(nullptr);
  }

  // Call at most once per test: a second call would list the earlier groups in by_score again.
  // Scores run from -20 in steps of 5, so 25 groups end at exactly 100.
  void add_groups(int count) {
    for (int i = 0; i < count; ++i) {
      PatternMatch m;
      // Always an odd number, hence an MS1 scan; the largest last_scan is 109, inside the 120-scan
      // run.
      m.first_scan = 1 + 2 * (i % 50);
      m.last_scan = m.first_scan + 10;
      m.charge = 2;
      m.mz = 500 + i;
      m.magnitude = 1000.0 * (i + 1);
      m.observed_at(0) = 1;
      m.expected[0] = 1;
      matches_.push_back(m);
      MatchGroup g;
      g.members = {&matches_.back()};
      g.best = &matches_.back();
      g.combined = m;
      g.first_scan = m.first_scan;
      g.last_scan = m.last_scan;
      g.mean_mz = m.mz;
      g.total_magnitude = m.magnitude;
      g.score = 5.0 * i - 20;
      table_.groups.push_back(g);
    }
    table_.run = &run_;
    // Pointers are taken only after the last group is added, so growth of the group list cannot
    // leave them dangling.
    for (const MatchGroup& g : table_.groups) table_.by_score.push_back(&g);  // scores ascend already
  }

  Settings saved_;
  MsRun run_;
  // A deque because groups keep pointers to these matches, and push_back on a deque does not move
  // existing elements as a vector's may.
  std::deque<PatternMatch> matches_;
  GroupTable table_;
};

TEST_F(HtmlReportTest, OneMarkAndRowPerGroupAndOnlyKeptMs2ScansMarked) {
  add_groups(25);
  // Kept: MS1 scan 1 (never marked) and the MS2 scans 2 and 8.
  const std::string page = html_report(table_, {1, 2, 8}, "run<b>.mzXML");
  EXPECT_EQ(count_of(page, "<rect class=\"mark b"), 25u);
  EXPECT_EQ(count_of(page, "<tr class=\"b"), 25u);
  EXPECT_EQ(count_of(page, "<th>"), species_columns().size());
  EXPECT_EQ(count_of(page, "<path class=\"ms2\""), 2u);
  EXPECT_NE(page.find("MS2 scan 2 (num 1001), precursor m/z 501.0000"), std::string::npos);
  EXPECT_NE(page.find("MS2 scan 8 (num 1007), precursor m/z 504.0000"), std::string::npos);
  EXPECT_NE(page.find("data-expected-marks=\"25\" data-expected-rows=\"25\" data-expected-columns=\"40\""),
            std::string::npos);
  // The best 20 of 25, best first: the last group added scores highest.
  EXPECT_EQ(count_of(page, "<h3>"), 20u);
  EXPECT_LT(page.find("#1 m/z 524.0000"), page.find("#2 m/z 523.0000"));
  // Every score band of the summary, from the top.
  EXPECT_LT(page.find("&gt; 100: 1"), page.find("80-100: 4"));
  // Scores -20, -15, -10 and -5 lie below the base. 80, 85, 90 and 95 fill the 80-100 band, and
  // 100 itself already belongs to the top band because upper limits are exclusive.
  EXPECT_NE(page.find("&lt; 0: 4"), std::string::npos);
}

TEST_F(HtmlReportTest, UserTextIsEscapedAndNothingIsFetched) {
  add_groups(3);
  const std::string page = html_report(table_, {}, "run<b>.mzXML");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_EQ(page.find("run<b>"), std::string::npos);
  EXPECT_NE(page.find("run&lt;b&gt;.mzXML"), std::string::npos);
  // One script, ours; no reference to anything outside the page.
  EXPECT_EQ(count_of(page, "<script"), 1u);
  // The first pattern forbids absolute addresses of any scheme, even ones that would only name a
  // namespace and never be loaded.
  for (const char* outside : {"://", "<link", "url(", "@import", " src=\"", "fetch(", "XMLHttpRequest"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_EQ(count_of(page, "<details>"), 1u);
}

TEST_F(HtmlReportTest, RunWithoutGroupsOrScansStillMakesAPage) {
  table_.run = &run_;
  const std::string with_scans = html_report(table_, {}, "run.mzXML");
  EXPECT_EQ(count_of(with_scans, "<rect class=\"mark"), 0u);
  EXPECT_NE(with_scans.find("data-expected-marks=\"0\" data-expected-rows=\"0\""), std::string::npos);
  EXPECT_NE(with_scans.find("</html>\n"), std::string::npos);

  MsRun empty;
  GroupTable nothing;
  nothing.run = &empty;
  const std::string page = html_report(nothing, {}, "");
  EXPECT_NE(page.find("0 scans (0 MS1, 0 MS2) &middot; 0 groups"), std::string::npos);
  // A run without scans has no time, m/z or intensity range to scale by, so a division by zero
  // would show up here as nan in the coordinates.
  EXPECT_EQ(page.find("nan"), std::string::npos);
}

}  // namespace
}  // namespace vexilor
