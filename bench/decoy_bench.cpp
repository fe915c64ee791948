// Times the target search of a run beside each decoy's, with the built-in
// settings, and counts the groups each gives above the scores 0, 20 and 40.
// A benchmark, not a test.
//
//   decoy_bench [--threads N] FILE
//   (FILE an mzXML run, for instance one that search_bench --write made;
//   N defaults to 1, so that wall time is CPU time)

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/scoring.h"
#include "analysis/search.h"
#include "common/console.h"
#include "common/format.h"
#include "evidence/decoys.h"
#include "mzxml/load_run.h"
#include "settings/Setting.h"

namespace vexilor {
namespace {

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
};

std::string elapsed(const Clock& from) {
  const Clock now;
  return format_text("%7.2f s wall, %7.2f s CPU", std::chrono::duration<double>(now.wall - from.wall).count(),
                     static_cast<double>(now.cpu - from.cpu) / CLOCKS_PER_SEC);
}

std::string counts(const GroupTable& table) {
  int above[3] = {};
  for (const MatchGroup& g : table.groups) {
    above[0] += g.score > 0;
    above[1] += g.score > 20;
    above[2] += g.score > 40;
  }
  return format_text("%6d groups, > 0: %5d, > 20: %5d, > 40: %5d", static_cast<int>(table.groups.size()), above[0],
                     above[1], above[2]);
}

int run_bench(int argc, char** argv) {
  int threads = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::max(1, std::atoi(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc != 2) {
    print_error_text("usage: decoy_bench [--threads N] FILE\n");
    return 2;
  }
  build_default_settings();
  settings_for_update().PatternMatching.iScansPerMessage = 0;
  init_scoring();
  std::string error;
  const Clock load;
  const std::unique_ptr<MsRun> run = load_run(argv[1], error, threads);
  if (run == nullptr) {
    print_error_text("cannot load " + std::string(argv[1]) + ": " + error + "\n");
    return 1;
  }
  print_text(format_text("%s: %d scans, %d peaks, loaded in %s; %d threads\n", argv[1], run->scan_total(),
                         static_cast<long long>(run->totalPeaks), elapsed(load), threads));

  const Clock target;
  SearchContext context(settings());
  std::vector<PatternMatch> matches;
  search_run(context, *run, matches, threads);
  const std::string search_time = elapsed(target);
  const GroupTable table = build_group_table(context, *run, group_matches_quietly(matches));
  print_text(format_text("%-18s search %s; with grouping and scoring %s; %s\n", "target", search_time, elapsed(target),
                         counts(table)));

  const Clock all;
  std::vector<DecoyResult> decoys;
  for (const DecoyTag& decoy : decoy_tags(settings())) {
    const Clock one;
    decoys.emplace_back(settings(), decoy, *run, threads);
    print_text(format_text("%-18s search, grouping and scoring %s; %s\n", decoy.name, elapsed(one),
                           counts(decoys.back().groups())));
  }
  print_text(format_text("%-18s %s\n", "all decoys", elapsed(all)));
  if (decoys.empty()) return 0;

  // The estimate with the score as the discriminant, after competition.
  std::vector<CompetitorGroup> targets, decoy_groups;
  for (const MatchGroup& g : table.groups) targets.push_back(competitor(g, g.score));
  for (const DecoyResult& d : decoys) {
    for (const MatchGroup& g : d.groups().groups) decoy_groups.push_back(competitor(g, g.score));
  }
  const CompetitionOutcome outcome =
      compete(targets, decoy_groups, settings().PatternMatching.fMaximumMassToChargeError);
  std::vector<double> target_scores, decoy_scores;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (outcome.targets[i]) target_scores.push_back(targets[i].discriminant);
  }
  for (size_t i = 0; i < decoy_groups.size(); ++i) {
    if (outcome.decoys[i]) decoy_scores.push_back(decoy_groups[i].discriminant);
  }
  print_text(format_text("after competition: %d of %d targets, %d of %d decoys\n",
                         static_cast<int>(target_scores.size()), static_cast<int>(targets.size()),
                         static_cast<int>(decoy_scores.size()), static_cast<int>(decoy_groups.size())));
  const DecoyEstimate estimate(target_scores, decoy_scores, static_cast<int>(decoys.size()));
  for (double cut : {0.0, 20.0, 40.0, 60.0}) {
    print_text(format_text("score %4.0f: FDR %.4f, q %.4f, PEP %.4f\n", cut, estimate.fdr(cut), estimate.q_value(cut),
                           estimate.pep(cut)));
  }
  return 0;
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) { return vexilor::run_bench(argc, argv); }
