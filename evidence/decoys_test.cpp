#include "evidence/decoys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "analysis/grouping.h"
#include "analysis/search.h"
#include "mzxml/load_run.h"

namespace vexilor {
namespace {

const IsotopeDistribution kDibromide = {0.2569476, 0.0, 0.4999048, 0.0, 0.2431476};

// --- decoy patterns ---

TEST(DecoyTags, KeepTheAbundancesOnAnotherLattice) {
  Settings s;
  s.tag_distributions = {kDibromide};
  s.tag_names = {"Dibromide"};
  // 81Br - 79Br = 1.9979535 Da; two of them 3.9959070.
  // The lattices of spacings 3 and 5 (the program searches only the first).
  const std::vector<DecoyTag> decoys = decoy_tags(s, {{0, 1.9979535, 3.9959070}}, {3, 5});
  ASSERT_EQ(decoys.size(), 2u);
  EXPECT_EQ(decoys[0].name, "decoy3_Dibromide");
  EXPECT_EQ(decoys[0].target, 0);
  EXPECT_EQ(decoys[0].spacing, 3);
  EXPECT_EQ(decoys[0].distribution, (IsotopeDistribution{0.2569476, 0, 0, 0.4999048, 0, 0, 0.2431476}));
  ASSERT_EQ(decoys[0].exact_offsets.size(), 3u);
  EXPECT_DOUBLE_EQ(decoys[0].exact_offsets[1], 1.9979535 * 1.5);
  EXPECT_DOUBLE_EQ(decoys[0].exact_offsets[2], 3.9959070 * 1.5);
  EXPECT_EQ(decoys[1].name, "decoy5_Dibromide");
  EXPECT_EQ(decoys[1].spacing, 5);
  IsotopeDistribution five(11, 0.0);
  five[0] = 0.2569476;
  five[5] = 0.4999048;
  five[10] = 0.2431476;
  EXPECT_EQ(decoys[1].distribution, five);
  EXPECT_DOUBLE_EQ(decoys[1].exact_offsets[2], 3.9959070 * 2.5);
  // Without exact offsets the decoys have none.
  for (const DecoyTag& d : decoy_tags(s, {}, {3, 5})) EXPECT_TRUE(d.exact_offsets.empty()) << d.name;
}

TEST(DecoyTags, WhichSpacingsEachTagGets) {
  // Each row: the tags of the settings, then the decoys (name and non-zero
  // offsets) they give, in order.
  struct Tag {
    const char* name;
    IsotopeDistribution distribution;
  };
  struct Case {
    const char* what;
    std::vector<Tag> tags;
    std::vector<std::string> decoys;
  };
  auto offsets_text = [](const IsotopeDistribution& d) {
    std::string text;
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i] != 0) text += (text.empty() ? "" : ",") + std::to_string(i);
    }
    return text;
  };
  const Case cases[] = {
      {"a chlorine-like pair: g = 2", {{"Cl", {0.76, 0, 0.24}}}, {"decoy3_Cl 0,3", "decoy5_Cl 0,5"}},
      {"g = 1 (offsets 0, 1, 2)", {{"Near", {0.5, 0.3, 0.2}}}, {"decoy3_Near 0,3,6", "decoy5_Near 0,5,10"}},
      {"g = 4: gaps scaled down", {{"Wide", {0.5, 0, 0, 0, 0.5}}}, {"decoy3_Wide 0,3", "decoy5_Wide 0,5"}},
      {"offset 15 fits, 16 does not",
       {{"Four", {0.25, 0, 0.25, 0, 0.25, 0, 0.25}}, {"Five", {0.2, 0, 0.2, 0, 0.2, 0, 0.2, 0, 0.2}}},
       {"decoy3_Four 0,3,6,9", "decoy5_Four 0,5,10,15", "decoy3_Five 0,3,6,9,12"}},
      {"a decoy on another tag's offsets is left out",
       {{"Dibromide", kDibromide}, {"Three", {0.25, 0, 0, 0.5, 0, 0, 0.25}}},
       {"decoy5_Dibromide 0,5,10", "decoy5_Three 0,5,10"}},
      {"one entry, or only zeros above offset 0: no spacing to change",
       {{"One", {1.0}}, {"Flat", {1.0, 0, 0}}, {"Dibromide", kDibromide}},
       {"decoy3_Dibromide 0,3,6", "decoy5_Dibromide 0,5,10"}},
      {"no tags", {}, {}},
  };
  for (const Case& c : cases) {
    Settings s;
    for (const Tag& t : c.tags) {
      s.tag_names.push_back(t.name);
      s.tag_distributions.push_back(t.distribution);
    }
    std::vector<std::string> got;
    for (const DecoyTag& d : decoy_tags(s, {}, {3, 5})) got.push_back(d.name + " " + offsets_text(d.distribution));
    EXPECT_EQ(got, c.decoys) << c.what;
  }
  // Exact offsets for the first tag only: the second's decoys have none.
  Settings s;
  s.tag_names = {"Dibromide", "Cl"};
  s.tag_distributions = {kDibromide, {0.76, 0, 0.24}};
  const std::vector<DecoyTag> decoys = decoy_tags(s, {{0, 1.9979535, 3.9959070}}, {3, 5});
  ASSERT_EQ(decoys.size(), 4u);
  EXPECT_EQ(decoys[1].exact_offsets.size(), 3u);
  EXPECT_EQ(decoys[2].target, 1);
  EXPECT_TRUE(decoys[2].exact_offsets.empty());
}

// --- the decoy search ---

// An ion: a peptide-like carrier envelope (Poisson, one expected heavy atom
// per 1800 Da, as the benchmark run's) convolved with a tag pattern,
// eluting with a Gaussian profile over the MS1 scans.
struct PlantedIon {
  double mz;
  int charge;
  IsotopeDistribution tag;
  double centre, width;  // MS1 scan index from 0; one standard deviation
  double apex;
};

std::vector<double> tagged_envelope(double mass, const IsotopeDistribution& tag) {
  const double lambda = mass / 1800.0;
  std::vector<double> carrier;
  double term = std::exp(-lambda);
  for (int k = 0; k < 6; ++k) {
    carrier.push_back(term);
    term = term * lambda / (k + 1);
  }
  std::vector<double> out(tag.size() + carrier.size() - 1, 0.0);
  for (size_t i = 0; i < tag.size(); ++i)
    for (size_t j = 0; j < carrier.size(); ++j) out[i + j] += tag[i] * carrier[j];
  return out;
}

// MS1 scans only, nums 1..scans, the ions among `noise` random peaks per
// scan (m/z 400 to 1200, intensity 1000 to 5000).
MsRun planted_run(const std::vector<PlantedIon>& ions, int scans, int noise, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  MsRun run;
  for (int s = 0; s < scans; ++s) {
    Scan scan;
    scan.header.num = static_cast<uint32_t>(s + 1);
    scan.header.msLevel = 1;
    scan.header.retentionTime = 1.0 + s;
    for (const PlantedIon& ion : ions) {
      const double u = (s - ion.centre) / ion.width;
      const std::vector<double> envelope = tagged_envelope(ion.mz * ion.charge, ion.tag);
      for (size_t k = 0; k < envelope.size(); ++k) {
        const double h = ion.apex * std::exp(-0.5 * u * u) * envelope[k] * (0.95 + 0.1 * unit(random));
        if (h < 1000) continue;
        scan.peaks.push_back({ion.mz + static_cast<double>(k) / ion.charge + 0.002 * (unit(random) - 0.5), h});
      }
    }
    for (int j = 0; j < noise; ++j) scan.peaks.push_back({400 + 800 * unit(random), 1000 + 4000 * unit(random)});
    std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    run.totalPeaks += static_cast<int64_t>(scan.peaks.size());
    run.scans.push_back(scan);
  }
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  return run;
}

// The groups of the target search of a run, as the program makes them.
struct TargetOutcome {
  std::vector<PatternMatch> matches;
  GroupTable groups;
};

TargetOutcome search_targets(const MsRun& run, int threads) {
  TargetOutcome out;
  SearchContext context(settings());
  search_run(context, run, out.matches, threads);
  out.groups = build_group_table(context, run, group_matches(out.matches));
  return out;
}

const MatchGroup* best_group_near(const GroupTable& table, double mz, double tolerance) {
  const MatchGroup* best = nullptr;
  for (const MatchGroup& g : table.groups) {
    if (std::fabs(g.mean_mz - mz) <= tolerance && (best == nullptr || g.score > best->score)) best = &g;
  }
  return best;
}

TEST(DecoySearch, FindsASpeciesOnItsLatticeThatTheTargetSearchDoesNot) {
  DefaultAnalysisSettings defaults;
  // A species with the tag's 1 : 2 : 1 at 0, 3, 6 Da, charge 2 (its peaks,
  // carrier included, span about 6 m/z), and a dibromide-tagged one.
  const IsotopeDistribution three = {0.2569476, 0, 0, 0.4999048, 0, 0, 0.2431476};
  const MsRun run = planted_run({{700.35, 2, three, 30, 6, 2e6}, {900.42, 2, kDibromide, 25, 6, 2e6}}, 60, 150, 3);

  ::testing::internal::CaptureStdout();
  const TargetOutcome target = search_targets(run, 1);
  ::testing::internal::GetCapturedStdout();
  const DecoySearch decoys = search_decoys(settings(), decoy_tags(settings(), {}, {3, 5}), run, 1);
  ASSERT_EQ(decoys.decoys.size(), 2u);
  const DecoyResult& by_three = decoys.decoys[0];
  const DecoyResult& by_five = decoys.decoys[1];
  ASSERT_EQ(by_three.tag().name, "decoy3_Dibromide");
  EXPECT_EQ(by_three.groups().run, &run);

  const MatchGroup* found = best_group_near(by_three.groups(), 700.35, 0.025);
  ASSERT_NE(found, nullptr);
  EXPECT_GT(found->score, 40);
  EXPECT_EQ(found->combined.charge, 2);
  EXPECT_EQ(best_group_near(target.groups, 703.35, 3.1), nullptr);
  // Each search finds its own lattice only.
  const MatchGroup* dibromide = best_group_near(target.groups, 900.42, 0.025);
  ASSERT_NE(dibromide, nullptr);
  EXPECT_GT(dibromide->score, 40);
  EXPECT_EQ(best_group_near(by_three.groups(), 902.42, 2.1), nullptr);
  EXPECT_EQ(best_group_near(by_five.groups(), 703.35, 3.1), nullptr);
  EXPECT_EQ(best_group_near(by_five.groups(), 902.42, 2.1), nullptr);
}

TEST(DecoySearch, ExampleRunGivesNoDecoyGroupAbove20) {
  DefaultAnalysisSettings defaults;
  const std::unique_ptr<MsRun> run = load_run(std::string(VEXILOR_SOURCE_DIR) + "/examples/example_run.mzXML");
  ASSERT_NE(run, nullptr);
  const DecoySearch decoys = search_decoys(settings(), *run, 2);
  ASSERT_EQ(decoys.decoys.size(), std::size(kDecoySpacings));
  for (const DecoyResult& d : decoys.decoys) {
    for (const MatchGroup& g : d.groups().groups) EXPECT_LT(g.score, 20) << d.tag().name << " at " << g.mean_mz;
  }
}

// What a search leaves that the rest of the program reads: every record of
// the bundle search and of the tandem filter's parent searches (which
// continue the same context), every group's score, in hexadecimal, and the
// mass cache's step count at the end.
struct Trace {
  std::vector<std::string> lines;
  int steps = 0;
};

void add_groups(Trace& trace, const std::vector<PatternMatch>& matches, const GroupTable& table) {
  for (const PatternMatch& m : matches) trace.lines.push_back(match_hex_line(m));
  char buffer[64];
  for (const MatchGroup* g : table.by_score) {
    std::snprintf(buffer, sizeof buffer, "group %a %a %d %d", g->score, g->mean_mz, g->first_scan, g->last_scan);
    trace.lines.push_back(buffer);
  }
}

Trace target_trace(const MsRun& run, int threads) {
  Trace trace;
  SearchContext context(settings());
  std::vector<PatternMatch> matches;
  search_run(context, run, matches, threads);
  const GroupTable table = build_group_table(context, run, group_matches(matches));
  add_groups(trace, matches, table);
  std::vector<int> parents;
  for (int k = 1; k <= run.scan_total(); ++k) parents.push_back(k);
  std::vector<std::vector<PatternMatch>> found;
  search_parents(context, run, parents, threads, found);
  for (const std::vector<PatternMatch>& one : found) {
    for (const PatternMatch& m : one) trace.lines.push_back(match_hex_line(m));
  }
  trace.steps = context.patterns.mass_cache_steps();
  return trace;
}

Trace decoy_trace(const DecoySearch& search) {
  Trace trace;
  for (const DecoyResult& d : search.decoys) {
    trace.lines.push_back(d.tag().name);
    add_groups(trace, d.matches(), d.groups());
  }
  return trace;
}

void expect_same(const Trace& want, const Trace& got, const char* what) {
  ASSERT_EQ(want.lines.size(), got.lines.size()) << what;
  for (size_t i = 0; i < want.lines.size(); ++i) ASSERT_EQ(want.lines[i], got.lines[i]) << what << " line " << i;
  EXPECT_EQ(want.steps, got.steps) << what;
}

// The decoys searched on a thread of their own, on workers of their own,
// while the target search, its grouping and the filter's parent searches
// run on others: each finds what it finds alone, and the console shows the
// target search's lines only. Under ThreadSanitizer any state the two
// still shared would show as a race.
TEST(DecoySearchThreads, BesideTheTargetSearchChangesNothing) {
  DefaultAnalysisSettings defaults;
  settings_for_update().PatternMatching.iScansPerMessage = 10;  // progress lines to keep
  const IsotopeDistribution three = {0.2569476, 0, 0, 0.4999048, 0, 0, 0.2431476};
  const MsRun run = planted_run({{700.35, 2, three, 30, 6, 2e6},
                                 {900.42, 2, kDibromide, 25, 6, 2e6},
                                 {650.8, 3, kDibromide, 40, 5, 1e6},
                                 {820.1, 2, three, 45, 8, 5e5}},
                                60, 150, 5);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Trace target_alone = target_trace(run, 2);
  const std::string console_err = ::testing::internal::GetCapturedStderr();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(console.find("... examining scan 10\n"), std::string::npos);
  ASSERT_NE(console.find("grouped "), std::string::npos);
  const Trace decoys_alone = decoy_trace(search_decoys(settings(), run, 1));
  ASSERT_GT(decoys_alone.lines.size(), 2u);  // groups, not only the two names

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The decoys on a thread of their own, with a copy of the settings, while
  // this one searches the targets: nothing shared but the run.
  DecoySearch beside;
  std::thread decoys([&beside, own = settings(), list = decoy_tags(settings()), &run] {
    beside = search_decoys(own, list, run, 3);
  });
  const Trace target_beside = target_trace(run, 2);
  decoys.join();
  const Trace decoys_beside = decoy_trace(beside);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), console_err);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), console);
  expect_same(target_alone, target_beside, "target");
  expect_same(decoys_alone, decoys_beside, "decoys");
}

}  // namespace
}  // namespace vexilor
