// The search with its shortcuts and on threads against the plain walk on
// the calling thread: every field of every record, in hexadecimal, and the
// mass cache each leaves behind, over a table of input kinds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "analysis/isotope_patterns.h"
#include "analysis/parallel_search.h"
#include "analysis/search.h"

namespace vexilor {
namespace {

// What one search of a run gives: the bundle search's records, the parent
// searches' records (every MS1 scan, in order, continuing the cache), and
// the cache's step count and content afterwards.
struct Outcome {
  std::vector<std::string> bundles, parents;
  int steps = 0;
  std::vector<std::string> cache;
  ParallelStats bundle_stats, parent_stats;
};

std::vector<std::string> hex_lines(const std::vector<PatternMatch>& matches) {
  std::vector<std::string> lines;
  for (const PatternMatch& m : matches) lines.push_back(match_hex_line(m));
  return lines;
}

Outcome search_everything(const MsRun& run, int threads, bool shortcuts) {
  SearchContext context(settings());
  context.settings.shortcuts = shortcuts;
  Outcome out;
  std::vector<PatternMatch> matches;
  search_run(context, run, matches, threads, &out.bundle_stats);
  out.bundles = hex_lines(matches);
  std::vector<int> parents;
  for (int k = 1; k <= run.scan_total(); ++k) {
    if (run.scan(k).header.msLevel == 1) parents.push_back(k);
  }
  std::vector<std::vector<PatternMatch>> found;
  search_parents(context, run, parents, threads, found, &out.parent_stats);
  for (const std::vector<PatternMatch>& one : found) {
    const std::vector<std::string> lines = hex_lines(one);
    out.parents.insert(out.parents.end(), lines.begin(), lines.end());
  }
  // The content the cache has at its step count, moves still pending made.
  out.steps = context.patterns.mass_cache_steps();
  context.patterns.set_mass_power(out.steps);
  const MassCacheState state = context.patterns.save_mass_cache();
  char buffer[32];
  for (int k = 0; k < state.cache.n; ++k) {
    std::snprintf(buffer, sizeof buffer, "%a", state.cache.v[k]);
    out.cache.push_back(buffer);
  }
  return out;
}

void expect_same_lines(const std::vector<std::string>& want, const std::vector<std::string>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << what << " record " << i;
}

// Dibromide-tagged ions (the tag's 1 : 2 : 1 doublet on a peptide-like
// spread) eluting over a few scans each, among random noise; peaks sorted
// by m/z in every scan, MS2 scans between the MS1 scans.
MsRun tagged_run(int ms1_scans, int ions, int noise, int copies, double copy_spread, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const double envelope[] = {0.26, 0.02, 0.5, 0.03, 0.24, 0.02};
  struct Ion {
    double mz;
    int charge, first, last;
    double height;
  };
  std::vector<Ion> species;
  for (int i = 0; i < ions; ++i) {
    const int first = static_cast<int>(unit(random) * ms1_scans);
    species.push_back({350 + 900 * unit(random), 2 + i % 4, first, first + 2 + static_cast<int>(6 * unit(random)),
                       2e4 * std::pow(10.0, 2 * unit(random))});
  }
  MsRun run;
  for (int s = 0; s < ms1_scans; ++s) {
    Scan scan;
    scan.header.msLevel = 1;
    for (const Ion& ion : species) {
      if (s < ion.first || s > ion.last) continue;
      for (int k = 0; k < 6; ++k)
        for (int c = 0; c < copies; ++c)
          scan.peaks.push_back({ion.mz + k / static_cast<double>(ion.charge) + 0.003 * (unit(random) - 0.5) +
                                    copy_spread * c,
                                ion.height * envelope[k] * (0.9 + 0.2 * unit(random))});
    }
    for (int j = 0; j < noise; ++j) scan.peaks.push_back({350 + 920 * unit(random), 3e3 * unit(random)});
    std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    run.scans.push_back(scan);
    if (s % 3 == 1) {
      Scan ms2;
      ms2.header.msLevel = 2;
      ms2.peaks = {{200.0, 10.0}};
      run.scans.push_back(ms2);
    }
  }
  for (size_t k = 0; k < run.scans.size(); ++k) run.scans[k].header.num = static_cast<uint32_t>(k + 1);
  return run;
}

// Each bundle holds one ion at one charge, its m/z a little above the last
// bundle's: the cache only moves up by a few steps from bundle to bundle,
// so a worker's first move is never the fresh start the serial search
// makes, and the chunk is searched again on the calling thread.
MsRun rising_run(int bundles, int per_bundle) {
  const double envelope[] = {0.26, 0.02, 0.5, 0.03, 0.24, 0.02};
  MsRun run;
  for (int b = 0; b < bundles; ++b) {
    const double mz = 600 + 9.0 * b;  // 18 Da at charge 2: one or two blur steps
    for (int s = 0; s < per_bundle; ++s) {
      Scan scan;
      scan.header.msLevel = 1;
      for (int k = 0; k < 6; ++k) scan.peaks.push_back({mz + k / 2.0, 1e6 * envelope[k] * (1 + 0.1 * s)});
      run.scans.push_back(scan);
    }
  }
  for (size_t k = 0; k < run.scans.size(); ++k) run.scans[k].header.num = static_cast<uint32_t>(k + 1);
  return run;
}

struct InputKind {
  const char* name;
  std::function<MsRun()> make;
  std::function<void(Settings&)> adjust;
  bool expect_redone;  // the threaded search must have searched a chunk again
};

TEST(ParallelSearch, SameRecordsAndCacheAsThePlainSerialSearch) {
  const auto none = [](Settings&) {};
  const InputKind kinds[] = {
      {"sparse ions among noise", [] { return tagged_run(60, 40, 150, 1, 0, 1); }, none, false},
      {"dense clusters", [] { return tagged_run(45, 60, 2500, 6, 0.0004, 2); }, none, false},
      {"negative, zero and NaN intensities",
       [] {
         MsRun run = tagged_run(45, 40, 400, 2, 0.0004, 3);
         std::mt19937_64 random(4);
         for (Scan& scan : run.scans) {
           for (size_t j = 0; j < scan.peaks.size(); j += 5 + random() % 20) {
             const double values[] = {0.0, -2e4, NAN, -0.0};
             scan.peaks[j].intensity = values[random() % 4];
           }
         }
         return run;
       },
       none, false},
      {"copies that re-centre", [] { return tagged_run(45, 50, 300, 3, 0.011, 5); }, none, false},
      {"wide tolerance", [] { return tagged_run(45, 40, 600, 2, 0.0004, 6); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0.09; }, false},
      {"narrow tolerance", [] { return tagged_run(45, 40, 600, 2, 0.0004, 7); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0.004; }, false},
      {"unsorted scans",
       [] {
         MsRun run = tagged_run(45, 40, 400, 1, 0, 8);
         // Neighbours swapped (no further apart than a rounding of the
         // offset can hide) in every other scan.
         for (size_t k = 0; k < run.scans.size(); k += 2) {
           std::vector<Peak>& peaks = run.scans[k].peaks;
           for (size_t j = 1; j < peaks.size(); j += 7)
             if (peaks[j].mz - peaks[j - 1].mz < 0.05) std::swap(peaks[j], peaks[j - 1]);
         }
         return run;
       },
       none, false},
      {"single-scan bundles", [] { return tagged_run(40, 40, 300, 1, 0, 9); },
       [](Settings& s) {
         s.PatternMatching.iScansPerBundle = 1;
         s.PatternMatching.iBundlePhases = 1;
       },
       false},
      {"rising masses across chunk boundaries", [] { return rising_run(40, 3); },
       [](Settings& s) {
         s.PatternMatching.iScansPerBundle = 3;
         s.PatternMatching.iBundlePhases = 1;
         s.PatternMatching.iMinimumCharge = s.PatternMatching.iMaximumCharge = 2;
       },
       true},
  };
  for (const InputKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    DefaultAnalysisSettings defaults;
    Settings& s = settings_for_update();
    s.PatternMatching.iScansPerMessage = 0;
    s.PatternMatching.iScansPerBundle = 6;
    s.PatternMatching.iBundlePhases = 2;
    s.MatchFilter.fMinimumScore = -1e300;
    kind.adjust(s);
    const MsRun run = kind.make();
    const Outcome plain = search_everything(run, 1, false);
    EXPECT_FALSE(plain.bundles.empty());
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const Outcome fast = search_everything(run, threads, true);
      expect_same_lines(plain.bundles, fast.bundles, "bundle search");
      expect_same_lines(plain.parents, fast.parents, "parent search");
      EXPECT_EQ(plain.steps, fast.steps);
      expect_same_lines(plain.cache, fast.cache, "mass cache");
      if (threads > 1) {
        EXPECT_GT(fast.bundle_stats.chunks, 1);
        if (kind.expect_redone) {
          EXPECT_GT(fast.bundle_stats.redone, 0);
          EXPECT_GT(fast.parent_stats.redone, 0);
        }
      }
      const Outcome threaded_plain = search_everything(run, threads, false);
      expect_same_lines(plain.bundles, threaded_plain.bundles, "plain bundle search on threads");
      expect_same_lines(plain.parents, threaded_plain.parents, "plain parent search on threads");
    }
  }
}

// A chunk is searched again exactly when its first move would not have
// been a fresh start from where the serial search stood, or an earlier
// probe asked about that very step count.
TEST(ParallelSearch, TraceHoldsOnlyFromStatesThatStartAfresh) {
  MassCacheTrace trace;
  EXPECT_TRUE(trace.holds_from(40));  // the chunk never touched the cache
  trace.moved = true;
  trace.first_move = 50;
  const struct {
    int from;
    bool holds;
  } cases[] = {{51, true}, {50, false}, {49, false}, {34, false}, {33, true}, {0, true}};
  for (const auto& c : cases) EXPECT_EQ(trace.holds_from(c.from), c.holds) << c.from;
  trace.probes = {70};
  EXPECT_TRUE(trace.holds_from(60));
  EXPECT_FALSE(trace.holds_from(70));
}

// Searches that can print (convolution warnings of an empty tag pattern) or
// stop the run (an unsorted scan searched as stored) keep to the calling
// thread: the console shows what the serial search shows, in its order.
TEST(ParallelSearch, SearchesThatReportStayOnTheCallingThread) {
  DefaultAnalysisSettings defaults;
  Settings& s = settings_for_update();
  s.PatternMatching.iScansPerMessage = 2;
  s.PatternMatching.iScansPerBundle = 1;
  s.PatternMatching.iBundlePhases = 1;
  s.MatchFilter.fMinimumScore = -1e300;
  s.tag_distributions.push_back({});
  const MsRun run = tagged_run(12, 30, 50, 1, 0, 10);
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<PatternMatch> found;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SearchContext context(settings());
    search_run(context, run, found, i == 0 ? 1 : 4);
    text[i] = testing::internal::GetCapturedStdout() + "|" + testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(text[0].find("** Warning! convolution of zero-length signal occured **"), std::string::npos);
  EXPECT_EQ(text[0], text[1]);

  s.tag_distributions.pop_back();
  MsRun unsorted = run;
  std::reverse(unsorted.scans[7].peaks.begin(), unsorted.scans[7].peaks.end());  // an MS1 scan
  EXPECT_EXIT(
      {
        std::vector<PatternMatch> found;
        SearchContext context(settings());
        search_run(context, unsorted, found, 4);
      },
      testing::ExitedWithCode(1), "find_matches - peaks not sorted correctly");
}

// Search contexts share nothing that changes: two of them searching the same
// run at once, on two threads (one with workers of its own), each find what
// one context searching alone on one thread finds, and end with its mass
// cache.
// Under ThreadSanitizer any state they still shared would show as a race.
TEST(ParallelSearch, ContextsSearchingAtOnceShareNothing) {
  DefaultAnalysisSettings defaults;
  DefaultAnalysisSettings::accept_everything();  // records from single scans too
  const MsRun run = tagged_run(30, 20, 150, 2, 0.0004, 11);
  const Outcome want = search_everything(run, 1, true);
  ASSERT_FALSE(want.bundles.empty());
  ASSERT_FALSE(want.parents.empty());
  std::vector<int> parents;
  for (int k = 1; k <= run.scan_total(); ++k) {
    if (run.scan(k).header.msLevel == 1) parents.push_back(k);
  }
  struct Own {
    std::vector<std::string> bundles, parents;
    int steps = 0;
  };
  auto search = [&](int threads, Own& out) {
    SearchContext context(settings());
    std::vector<PatternMatch> matches;
    search_run(context, run, matches, threads);
    out.bundles = hex_lines(matches);
    std::vector<std::vector<PatternMatch>> found;
    search_parents(context, run, parents, threads, found);
    for (const std::vector<PatternMatch>& one : found) {
      const std::vector<std::string> lines = hex_lines(one);
      out.parents.insert(out.parents.end(), lines.begin(), lines.end());
    }
    out.steps = context.patterns.mass_cache_steps();
  };
  Own alone, beside;
  std::thread other([&] { search(3, beside); });
  search(1, alone);
  other.join();
  for (const Own* got : {&alone, &beside}) {
    expect_same_lines(want.bundles, got->bundles, "bundles");
    expect_same_lines(want.parents, got->parents, "parents");
    EXPECT_EQ(want.steps, got->steps);
  }
}

TEST(ParallelSearch, WorkerExceptionsReachTheCaller) {
  DefaultAnalysisSettings defaults;
  std::vector<int> consumed;
  SearchContext context(settings());
  EXPECT_THROW(run_in_serial_order(
                   context, 40, 4,
                   [](SearchContext&, int first, int end) {
                     if (first <= 17 && 17 < end) throw std::runtime_error("unit 17");
                   },
                   [&](int unit) { consumed.push_back(unit); }),
               std::runtime_error);
  // What was taken before the first exception stopped the rest (perhaps
  // nothing: it stops the work as soon as it is thrown) was taken in
  // order, and nothing from the failing chunk on.
  for (size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], static_cast<int>(i));
  if (!consumed.empty()) {
    EXPECT_LE(consumed.back(), 17);
  }
}

}  // namespace
}  // namespace vexilor
