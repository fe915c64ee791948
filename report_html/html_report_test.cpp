#include "report_html/html_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "evidence/evidence.h"
#include "reports/species_table.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"

namespace vexilor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
      ms2.header.precursorCharge = i % 2 == 0 ? 0 : 3;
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
  const std::string page = html_report(table_, RunEvidence{}, {1, 2, 8}, "run<b>.mzXML");
  EXPECT_EQ(count_of(page, "<rect class=\"mark b"), 25u);
  EXPECT_EQ(count_of(page, "<tr class=\"b"), 25u);
  EXPECT_EQ(count_of(page, "<th>"), species_columns().size());
  EXPECT_EQ(count_of(page, "<path class=\"ms2\""), 2u);
  // Scan 8's precursor has charge 3; scan 2's charge is not known (0).
  EXPECT_NE(page.find("MS2 scan 2 (num 1001), precursor m/z 501.0000, charge unknown, 0.08 min"),
            std::string::npos);
  EXPECT_NE(page.find("MS2 scan 8 (num 1007), precursor m/z 504.0000, z 3, 0.58 min"), std::string::npos);
  EXPECT_EQ(page.find("z 0"), std::string::npos);
  EXPECT_NE(page.find("data-expected-marks=\"25\" data-expected-rows=\"25\" data-expected-columns=\"53\""),
            std::string::npos);
  // The best 20 of 25, best first: the last group added scores highest.
  EXPECT_EQ(count_of(page, "<h3>"), 20u);
  EXPECT_LT(page.find("#1 m/z 524.0000"), page.find("#2 m/z 523.0000"));
  // Every score band of the summary, from the top.
  EXPECT_LT(page.find("&gt; 100: 1"), page.find("80-100: 4"));
  EXPECT_NE(page.find("&lt; 0: 4"), std::string::npos);
}

// The texts of the cells (th or td) of the first row of the part of page
// from the first occurrence of start.
std::vector<std::string> first_row_cells(const std::string& page, const std::string& start, const char* cell) {
  std::vector<std::string> cells;
  const size_t from = page.find(start);
  const size_t end = page.find("</tr>", from);
  const std::string open = std::string("<") + cell, close = std::string("</") + cell + ">";
  for (size_t at = page.find(open, from); at < end; at = page.find(open, at + 1)) {
    if (page[at + open.size()] != '>' && page[at + open.size()] != ' ') continue;  // <thead>
    const size_t text = page.find('>', at) + 1;
    cells.push_back(page.substr(text, page.find(close, text) - text));
  }
  return cells;
}

// The page's table opens with the columns read most and holds every column
// of the file once, each cell under its own heading.
TEST_F(HtmlReportTest, TableOpensWithTheColumnsReadMost) {
  add_groups(3);
  const std::string page = html_report(table_, RunEvidence{}, {}, "run.mzXML");
  const std::vector<std::string> heads = first_row_cells(page, "<table id=\"species\">", "th");
  const std::vector<std::string> first = {"rank", "mz_lightest", "charge", "score", "verdict",
                                          "rt_best_min", "tag", "found_by"};
  ASSERT_EQ(heads.size(), species_columns().size());
  EXPECT_EQ(std::vector<std::string>(heads.begin(), heads.begin() + 8), first);
  std::vector<std::string> sorted_heads = heads, columns = species_columns();
  std::sort(sorted_heads.begin(), sorted_heads.end());
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(sorted_heads, columns);
  // The rest keep the file's order.
  std::vector<std::string> rest;
  for (const std::string& c : species_columns())
    if (std::find(first.begin(), first.end(), c) == first.end()) rest.push_back(c);
  EXPECT_EQ(std::vector<std::string>(heads.begin() + 8, heads.end()), rest);

  const std::vector<std::string> row = species_rows(table_, RunEvidence{})[0];
  const std::vector<std::string> cells = first_row_cells(page, "<tbody>", "td");
  ASSERT_EQ(cells.size(), heads.size());
  for (size_t k = 0; k < heads.size(); ++k) {
    const size_t c = static_cast<size_t>(std::find(species_columns().begin(), species_columns().end(), heads[k]) -
                                         species_columns().begin());
    EXPECT_EQ(cells[k], html_escape(row[c])) << heads[k];
  }

  // A group of the second look follows the search's, rank going on, marked
  // as such among the opening columns and on the map.
  GroupTable second;
  second.run = &run_;
  second.groups.push_back(table_.groups[0]);
  second.by_score.push_back(&second.groups[0]);
  const RunEvidence second_evidence;
  const std::string with_second =
      html_report(table_, RunEvidence{}, {}, "run.mzXML", SecondLookRows{&second, &second_evidence});
  EXPECT_EQ(count_of(with_second, "<rect class=\"mark b"), 4u);
  const std::vector<std::string> last =
      first_row_cells(with_second.substr(with_second.rfind("<tr class=\"b")), "<tr", "td");
  ASSERT_EQ(last.size(), heads.size());
  EXPECT_EQ(last[0], "4");
  EXPECT_EQ(last[7], "second_look");
}

// Each of the best groups' pattern plots is ticked at every isotope offset,
// labelled every fourth, and its legend names the expected pattern and the
// closest alternative, whichever kind it is.
TEST_F(HtmlReportTest, PatternLegendNamesTheAlternative) {
  settings_for_update().tag_names = {"Dibromide", "<Cl2>"};
  const struct {
    AlternativeKind kind;
    int tag, sulfur, shift;
    const char* legend;
  } cases[] = {
      {AlternativeKind::None, 0, 0, 0, "alternative: none</span>"},
      {AlternativeKind::Untagged, 0, 0, 0, "alternative: untagged molecule</span>"},
      {AlternativeKind::Untagged, 0, 1, -1, "alternative: untagged molecule, 1 S, first peak at offset -1</span>"},
      {AlternativeKind::Tag, 0, 0, 2, "alternative: Dibromide, first peak at offset +2</span>"},
      {AlternativeKind::Tag, 1, 2, 0, "alternative: &lt;Cl2&gt;, 2 S</span>"},
  };
  for (const auto& c : cases) {
    table_ = GroupTable{};
    matches_.clear();
    add_groups(1);
    PatternMatch& m = table_.groups[0].combined;
    m.sulfur_count = 1;
    m.alternative_kind = c.kind;
    m.alternative_tag = c.tag;
    m.alternative_sulfur = static_cast<int8_t>(c.sulfur);
    m.alternative_shift = static_cast<int8_t>(c.shift);
    const std::string page = html_report(table_, RunEvidence{}, {}, "run.mzXML");
    EXPECT_NE(page.find(c.legend), std::string::npos) << c.legend;
    EXPECT_NE(page.find("expected: Dibromide, 1 S</span>"), std::string::npos) << c.legend;
    // Three panels, each with a tick per offset -4..15, the five labelled
    // (-4, 0, 4, 8, 12) longer.
    EXPECT_EQ(count_of(page, "<svg class=\"panel\""), 3u);
    EXPECT_EQ(count_of(page, "v5M"), 3u * 5u);
    EXPECT_EQ(count_of(page, "v3M"), 3u * 14u);
    EXPECT_EQ(count_of(page, "text-anchor=\"middle\">&#8722;4</text>"), 3u);
    EXPECT_EQ(count_of(page, "text-anchor=\"middle\">12</text>"), 3u);
  }
}

TEST_F(HtmlReportTest, UserTextIsEscapedAndNothingIsFetched) {
  add_groups(3);
  const std::string page = html_report(table_, RunEvidence{}, {}, "run<b>.mzXML");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_EQ(page.find("run<b>"), std::string::npos);
  EXPECT_NE(page.find("run&lt;b&gt;.mzXML"), std::string::npos);
  // One script, ours; no reference to anything outside the page.
  EXPECT_EQ(count_of(page, "<script"), 1u);
  for (const char* outside : {"://", "<link", "url(", "@import", " src=\"", "fetch(", "XMLHttpRequest"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_EQ(count_of(page, "<details>"), 1u);
}

TEST_F(HtmlReportTest, RunWithoutGroupsOrScansStillMakesAPage) {
  table_.run = &run_;
  const std::string with_scans = html_report(table_, RunEvidence{}, {}, "run.mzXML");
  EXPECT_EQ(count_of(with_scans, "<rect class=\"mark"), 0u);
  EXPECT_NE(with_scans.find("data-expected-marks=\"0\" data-expected-rows=\"0\""), std::string::npos);
  EXPECT_NE(with_scans.find("</html>\n"), std::string::npos);

  MsRun empty;
  GroupTable nothing;
  nothing.run = &empty;
  const std::string page = html_report(nothing, RunEvidence{}, {}, "");
  EXPECT_NE(page.find("0 scans (0 MS1, 0 MS2) &middot; 0 groups"), std::string::npos);
  // No number that is not one (the script names "nan" to read it).
  EXPECT_EQ(page.substr(0, page.find("<script>")).find("nan"), std::string::npos);
}

// Each group's verdict on its mark, its row and its heading among the best,
// the counts the page checks itself against, and what the run measured.
TEST_F(HtmlReportTest, VerdictsAreMarkedCountedAndExplained) {
  add_groups(6);
  settings_for_update().tag_offsets = {{}};
  RunEvidence evidence;
  // Ranks 1 to 5 (rank 6 lies beyond the evidence and is doubtful).
  for (Verdict v : {Verdict::Tag, Verdict::Likely, Verdict::Tag, Verdict::Doubtful, Verdict::Likely}) {
    evidence.groups.emplace_back();
    evidence.groups.back().verdict = v;
  }
  evidence.spacing_precision_ppm = 1.84;
  evidence.reference_intensity = 1e6;
  const std::string page = html_report(table_, evidence, {}, "run.mzXML");
  EXPECT_EQ(count_of(page, "<rect class=\"mark b"), 6u);
  for (const auto& [verdict, count] : {std::pair<std::string, size_t>{"tag", 2}, {"likely", 2}, {"doubtful", 2}}) {
    // The mark, the row and the verdict cell of each group of that verdict.
    EXPECT_EQ(count_of(page, "data-v=\"" + verdict + "\" x="), count) << verdict;
    EXPECT_EQ(count_of(page, "\" data-v=\"" + verdict + "\"><td>"), count) << verdict;
    EXPECT_EQ(count_of(page, "<td class=\"v-" + verdict + "\">" + verdict + "</td>"), count) << verdict;
  }
  // Rank 1 (the last group added) is a tag, rank 4 doubtful: marks are
  // drawn from the lowest score up, each with its row's number.
  EXPECT_NE(page.find("data-r=\"0\" data-v=\"tag\""), std::string::npos);
  EXPECT_NE(page.find("data-r=\"3\" data-v=\"doubtful\""), std::string::npos);
  EXPECT_NE(page.find("#1 m/z 505.0000, z 2, score 5.0, scans 11-21, 0.83-1.67 min, "
                      "&lt;script&gt;alert(1)&lt;/script&gt;&amp;, tag</h3>"),
            std::string::npos);
  EXPECT_NE(page.find("data-expected-tag=\"2\" data-expected-likely=\"2\" data-expected-doubtful=\"2\""),
            std::string::npos);
  EXPECT_NE(page.find(">spacing precision of this run: 1.8 ppm at intensity 1e6</p>"), std::string::npos);
  EXPECT_NE(page.find("<b>tag (2)</b> q &le; 0.05 with spacing evidence"), std::string::npos);
  EXPECT_NE(page.find("<b>likely (2)</b> q &le; 0.20"), std::string::npos);
  EXPECT_NE(page.find("<b>doubtful (2)</b> the rest"), std::string::npos);
  EXPECT_NE(page.find("<select id=\"verdict-filter\">"), std::string::npos);
  EXPECT_NE(page.find("so never the verdict tag: &lt;script&gt;"), std::string::npos);

  // No measured precision, or none that is a number: no spacing evidence.
  const struct {
    std::optional<double> precision;
    double intensity;
    const char* text;
  } cases[] = {{std::nullopt, 1e6, ">spacing evidence not usable on this run</p>"},
               {kNaN, 1e6, ">spacing evidence not usable on this run</p>"},
               {0.65, 2.5e5, ">spacing precision of this run: 0.7 ppm at intensity 2.5e5</p>"},
               {12.0, 0, ">spacing precision of this run: 12.0 ppm</p>"}};
  settings_for_update().tag_offsets = {{0, 2, 4}};
  for (const auto& c : cases) {
    evidence.spacing_precision_ppm = c.precision;
    evidence.reference_intensity = c.intensity;
    const std::string text = html_report(table_, evidence, {}, "run.mzXML");
    EXPECT_NE(text.find(c.text), std::string::npos) << c.text;
    EXPECT_EQ(text.find("never the verdict tag"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexilor
