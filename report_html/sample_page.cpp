// Writes the HTML report of a small made-up run whose groups hold every
// verdict, some evidence values missing or not numbers, for the browser
// test: the example run's groups all share one verdict, so its page cannot
// show that the verdict sort and filter work.
//
//   html_report_sample PAGE
//
// Prints the count of each verdict ("tag 5 likely 5 doubtful 4") on
// standard output, for the test to hold the page's self-check to.

#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/scoring.h"
#include "evidence/evidence.h"
#include "report_html/html_report.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"

namespace vexilor {
namespace {

constexpr int kScans = 60;
constexpr int kGroups = 14;

int write_sample(const std::string& path) {
  build_default_settings();
  settings_tree()->remove_comments();
  init_scoring();

  MsRun run;
  for (int k = 0; k < kScans; ++k) {
    Scan scan;
    scan.header.msLevel = 1;
    scan.header.num = static_cast<uint32_t>(k + 1);
    scan.header.retentionTime = 6.0 * k;
    for (int p = 0; p < 40; ++p) scan.peaks.push_back({400.0 + 25.0 * p, 1000.0 * (1 + (p * 7 + k) % 13)});
    run.scans.push_back(scan);
  }

  std::deque<PatternMatch> matches;
  GroupTable table;
  table.run = &run;
  for (int i = 0; i < kGroups; ++i) {
    PatternMatch m;
    m.first_scan = 1 + (i * 7) % 40;
    m.last_scan = m.first_scan + 8;
    m.charge = static_cast<int8_t>(2 + i % 3);
    m.mz = 420.0 + 37.5 * i;
    m.magnitude = 5000.0 * (i + 1);
    m.observed_at(0) = 1;
    m.expected[0] = 1;
    matches.push_back(m);
    MatchGroup g;
    g.members = {&matches.back()};
    g.best = &matches.back();
    g.combined = m;
    g.first_scan = m.first_scan;
    g.last_scan = m.last_scan;
    g.mean_mz = m.mz;
    g.total_magnitude = m.magnitude;
    g.score = 10.0 * i - 30;  // ascending, as by_score wants them
    table.groups.push_back(g);
  }
  for (const MatchGroup& g : table.groups) table.by_score.push_back(&g);

  // Verdicts in an order no other column sorts them in; one group beyond
  // the evidence (doubtful); empty and nan values in the evidence columns.
  const Verdict pattern[] = {Verdict::Likely, Verdict::Tag, Verdict::Doubtful, Verdict::Tag, Verdict::Likely};
  RunEvidence evidence;
  evidence.spacing_precision_ppm = 1.8;
  evidence.reference_intensity = 1e6;
  int counts[3] = {0, 0, 1};
  for (int i = 0; i + 1 < kGroups; ++i) {
    GroupEvidence e;
    e.molecule = i + 1;
    e.verdict = pattern[i % 5];
    ++counts[static_cast<int>(e.verdict)];
    if (i % 3 != 0) e.spacing_error_ppm = 0.5 * (i % 4) - 0.7;
    if (i % 4 == 1) e.ratio_drift = std::numeric_limits<double>::quiet_NaN();
    e.confidence = e.verdict == Verdict::Doubtful ? 0.2 : 0.99 - 0.01 * i;
    evidence.groups.push_back(e);
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << html_report(table, evidence, {}, "sample.mzML");
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write [%s]\n", path.c_str());
    return 1;
  }
  std::printf("tag %d likely %d doubtful %d\n", counts[0], counts[1], counts[2]);
  return 0;
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PAGE\n", argc > 0 ? argv[0] : "html_report_sample");
    return 2;
  }
  return vexilor::write_sample(argv[1]);
}
