#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/analysis_test_support.h"
#include "analysis/correlations.h"
#include "analysis/evaluation.h"
#include "analysis/isotope_patterns.h"
#include "analysis/search.h"
#include "testsupport/generator.h"

namespace vexilor {
namespace {

// Every candidate that reaches evaluation is kept, so a search shows which
// starts formed a candidate; peaks of intensity 100 unless given.
class SearchTest : public testing::Test {
 protected:
  void SetUp() override {
    DefaultAnalysisSettings::accept_everything();
    run_.scans.resize(1);
    run_.scans[0].header.msLevel = 1;
  }
  std::vector<PatternMatch> search(const std::vector<Peak>& peaks, int charge = 1) {
    std::vector<PatternMatch> found;
    SearchContext context(settings());
    find_matches(context, found, run_, peaks, charge, 1, 1);
    return found;
  }
  DefaultAnalysisSettings defaults_;
  MsRun run_;
  const double tol_ = 0.025;
};

TEST_F(SearchTest, ThreeDistinctOffsetsFormACandidate) {
  const struct {
    std::vector<Peak> peaks;
    size_t found;
  } cases[] = {
      {{{500.0, 100}, {500.5, 100}, {501.0, 100}}, 1},      // offsets 0, 1, 2 at charge 2
      {{{500.0, 100}, {501.0, 100}, {501.001, 100}}, 0},    // two peaks both at offset 2
      {{{500.0, 100}, {501.0, 0}, {501.5, 100}}, 0},        // a peak of intensity 0 does not count
      {{{500.0, 100}, {501.0, NAN}, {501.5, 100}}, 0},      // nor one of unknown intensity
  };
  for (const auto& c : cases) {
    const auto found = search(c.peaks, 2);
    ASSERT_EQ(found.size(), c.found) << c.peaks[1].mz;
    if (c.found) {
      EXPECT_EQ(found[0].mz, 500.0);
      EXPECT_EQ(found[0].charge, 2);
      EXPECT_EQ(found[0].mz_deviation, 0.0);
    }
  }
}

TEST_F(SearchTest, NextStartBoundary) {
  // From 500.0 the peaks at 501.028 and 502.028 are off the grid (0.028 >
  // tol); from a start near 500.005 they are on it. That second start
  // exists only if it is not below 500.0 + 0.2 * tol.
  const double boundary = 500.0 + 0.2 * tol_;
  const struct {
    double second;
    size_t found;
  } cases[] = {{boundary, 1}, {std::nextafter(boundary, 0.0), 0}};
  for (const auto& c : cases) {
    const auto found = search({{500.0, 100}, {c.second, 100}, {501.028, 100}, {502.028, 100}});
    ASSERT_EQ(found.size(), c.found) << c.second;
    if (c.found) {
      EXPECT_GT(found[0].mz, c.second);
    }
  }
}

TEST_F(SearchTest, ForwardPassWindowAndTolerance) {
  // Charge 1: offsets 0, 1, 2 on the grid, plus one more peak.
  const struct {
    double mz;
    double on_grid;   // intensity added to its offset
    double off_grid;  // intensity counted as noise
  } cases[] = {
      {502.0 + 0.6 * 0.025, 50, 0},  // within tol of offset 2
      {502.0 + 1.1 * 0.025, 0, 50},  // beyond it: off the grid
      {515.4, 0, 50},                // offset 15, far from the grid
      {515.6, 0, 0},                 // nearest offset 16 ends the pass
      {516.0, 0, 0},
  };
  for (const auto& c : cases) {
    // (At 516.0 the start at 501.0 forms a second candidate.)
    const auto found = search({{500.0, 100}, {501.0, 100}, {502.0, 100}, {c.mz, 50}});
    ASSERT_GE(found.size(), 1u) << c.mz;
    const PatternMatch& m = found[0];
    ASSERT_NEAR(m.mz, 500.0, 0.01) << c.mz;
    EXPECT_EQ(m.observed_at(2), 100 + c.on_grid) << c.mz;
    EXPECT_EQ(m.noise, c.off_grid / m.magnitude) << c.mz;
    EXPECT_EQ(m.magnitude, 300 + c.on_grid) << c.mz;
  }
}

TEST_F(SearchTest, BackwardPassFillsNegativeOffsets) {
  // Peaks 1, 2 and 5 spacings below the start: offsets -1 and -2 are kept,
  // the one off the grid and the one beyond -4 are not.
  const auto found =
      search({{495.0, 70}, {498.0, 30}, {498.5, 40}, {499.0, 20}, {500.0, 100}, {501.0, 100}, {502.0, 100}});
  const PatternMatch* m = nullptr;
  for (const PatternMatch& f : found)
    if (f.mz == 500.0) m = &f;
  ASSERT_NE(m, nullptr);
  const double expected[] = {0, 0, 30, 20, 100, 100, 100, 0};  // offsets -4..3
  for (int k = 0; k < 8; ++k) EXPECT_EQ(m->observed[k], expected[k]) << k - 4;
  EXPECT_EQ(m->magnitude, 300);
}

TEST_F(SearchTest, DeDuplicationAgainstTheLastRecord) {
  const std::vector<Peak> peaks = {{500.0, 100}, {501.0, 100}, {502.0, 100}};
  const double score = search(peaks)[0].score;
  const struct {
    double prior_mz;
    int prior_first;
    double prior_score;
    size_t size;
    bool replaced;
  } cases[] = {
      {500.0 + 0.4 * tol_, 1, score, 1, true},   // equal score: the later one wins
      {500.0 + 0.4 * tol_, 1, score + 1, 1, false},
      {500.0 + 0.6 * tol_, 1, score - 1, 2, false},  // too far apart
      {500.0 + 0.1 * tol_, 2, score - 1, 2, false},  // another bundle
  };
  for (const auto& c : cases) {
    std::vector<PatternMatch> found(1);
    found[0].charge = 1;
    found[0].first_scan = c.prior_first;
    found[0].mz = c.prior_mz;
    found[0].score = c.prior_score;
    SearchContext context(settings());
    find_matches(context, found, run_, peaks, 1, 1, 1);
    ASSERT_EQ(found.size(), c.size) << c.prior_mz;
    EXPECT_EQ(found[0].mz == 500.0, c.replaced) << c.prior_mz;
  }
}

TEST(GridSpread, NegativeRadicandIsZero) {
  // Three residuals of 0.1 at charge 1: 0.03 / 3 is 0.01 while 0.1 * 0.1 is
  // 0.010000000000000002, so the radicand rounds below 0.
  EXPECT_EQ(grid_spread(0.03, 0.1, 1, 3), 0.0);
  EXPECT_DOUBLE_EQ(grid_spread(0.08, 0.05, 2, 4), std::sqrt(0.01 - 0.0025));
}

TEST_F(SearchTest, RefusedChargesAndUnsortedListDeathTest) {
  EXPECT_TRUE(search({{500.0, 100}, {501.0, 100}, {502.0, 100}}, 0).empty());
  EXPECT_TRUE(search({{500.0, 100}, {501.0, 100}, {502.0, 100}}, 128).empty());
  EXPECT_EXIT(search({{600.0, 100}, {500.0, 100}}), testing::ExitedWithCode(1),
              "error declared in file \\[analysis/search.cpp\\] at line [0-9]+\nfind_matches - peaks not sorted correctly\n");
}

void expect_same_records(const std::vector<PatternMatch>& a, const std::vector<PatternMatch>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].mz, b[i].mz) << i;
    EXPECT_EQ(a[i].noise, b[i].noise) << i;
    EXPECT_EQ(a[i].mz_deviation, b[i].mz_deviation) << i;
    EXPECT_EQ(a[i].score, b[i].score) << i;
    for (int k = 0; k < 20; ++k) ASSERT_EQ(a[i].observed[k], b[i].observed[k]) << i << " " << k;
  }
}

// The windowed search must give exactly the records of the plain walk:
// clustered copies of ions on the isotope grid among noise, zero and NaN
// intensities, at every charge, with real thresholds and with none.
TEST(FindMatches, WindowedSearchEqualsPlainWalk) {
  DefaultAnalysisSettings defaults;
  settings_for_update().MatchFilter.fMinimumScore = -1e300;  // the scans hold no peaks to correlate
  MsRun run;
  run.scans.resize(3);
  for (Scan& scan : run.scans) scan.header.msLevel = 1;
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  const double shape[2][6] = {{0.5, 0.02, 1.0, 0.03, 0.5, 0.1}, {1.0, 0.6, 0.25, 0.08, 0.02, 0.01}};
  size_t found[2] = {};  // records with real thresholds, and with none
  for (int trial = 0; trial < 12; ++trial) {
    if (trial == 6) DefaultAnalysisSettings::accept_everything();
    std::vector<Peak> peaks;
    // Every third trial spreads the copies so that their mean lies above
    // the lowest two by more than the re-centring limit: starts at the
    // lowest copy are re-centred.
    const double spread[3] = {0, 0.0005, 0.021}, none[3] = {0, 0, 0};
    const double* lift = trial % 3 == 2 ? spread : none;
    for (int ion = 0; ion < 60; ++ion) {
      const int z = 1 + ion % 4;
      const double mz = 400 + 300 * unit(random);
      const double height = 1e3 * std::pow(10.0, 3 * unit(random));
      for (int k = 0; k < 6; ++k)
        for (int copy = 0; copy < 3; ++copy)
          peaks.push_back({mz + (k + 0.004 * (unit(random) - 0.5)) / z + lift[copy],
                           height * shape[ion % 2][k] * (0.9 + 0.2 * unit(random))});
    }
    const int noise = trial % 2 ? 3000 : 300;
    for (int k = 0; k < noise; ++k) peaks.push_back({400 + 310 * unit(random), 2e3 * unit(random)});
    for (int k = 0; k < 20; ++k) peaks[static_cast<size_t>(k * 37)].intensity = k % 2 ? 0.0 : NAN;
    std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.mz < y.mz; });
    // About 13 or 4.5 peaks per m/z unit: starts with many peaks in their
    // pass (low charges, the denser lists) take the window visits, the
    // others the walk over every peak of the pass.
    for (int z = 1; z <= 5; ++z) {
      std::vector<PatternMatch> fast, plain;
      SearchContext fast_context(settings()), plain_context(settings());  // the same mass-cache path for both
      find_matches(fast_context, fast, run, peaks, z, 1, 3);
      find_matches_plain(plain_context, plain, run, peaks, z, 1, 3);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " charge " << z);
      found[trial / 6] += plain.size();
      expect_same_records(fast, plain);
    }
  }
  EXPECT_GT(found[0], 0u);
  EXPECT_GT(found[1], 0u);
}

// A run of N MS1 scans, each holding the same on-grid pattern at charge 1.
MsRun pattern_run(int scans) {
  MsRun run;
  for (int i = 0; i < scans; ++i) {
    Scan s;
    s.header.num = static_cast<uint32_t>(i + 1);
    s.header.msLevel = 1;
    s.peaks = {{500.0, 100}, {501.0, 100}, {502.0, 100}};
    run.scans.push_back(s);
  }
  return run;
}

class SearchRunTest : public testing::Test {
 protected:
  void SetUp() override {
    DefaultAnalysisSettings::accept_everything();
    auto& pm = settings_for_update().PatternMatching;
    pm.iMinimumCharge = pm.iMaximumCharge = 1;
  }
  std::vector<std::pair<int, int>> bundles(int per_bundle, int phases, int scans) {
    settings_for_update().PatternMatching.iScansPerBundle = per_bundle;
    settings_for_update().PatternMatching.iBundlePhases = phases;
    std::vector<PatternMatch> found;
    SearchContext context(settings());
    search_run(context, pattern_run(scans), found);
    std::vector<std::pair<int, int>> ranges;
    for (const PatternMatch& m : found) ranges.emplace_back(m.first_scan, m.last_scan);
    return ranges;
  }
  DefaultAnalysisSettings defaults_;
};

TEST_F(SearchRunTest, BundleStarts) {
  using R = std::vector<std::pair<int, int>>;
  EXPECT_EQ(bundles(30, 2, 100), (R{{1, 30}, {16, 45}, {31, 60}, {46, 75}, {61, 90}, {76, 100}, {91, 100}}));
  EXPECT_EQ(bundles(30, 1, 31), (R{{1, 30}}));
  EXPECT_EQ(bundles(1, 1, 3), (R{{1, 1}, {2, 2}}));
  EXPECT_EQ(bundles(30, 2, 1), R{});
}

// search_run against its definition: each bundle's MS1 peaks concatenated
// in scan order, sorted by m/z then intensity, searched per charge. Scans of
// random peaks with shared ions and exact copies; an MS2 scan in the middle;
// in the last layouts a peak at m/z 0 and one of unknown intensity.
TEST_F(SearchRunTest, BundlesEqualSortedConcatenations) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(0, 1);
  MsRun run;
  for (int k = 0; k < 11; ++k) {
    Scan scan;
    scan.header.num = static_cast<uint32_t>(k + 1);
    scan.header.msLevel = k == 5 ? 2 : 1;
    for (int ion = 0; ion < 8; ++ion)
      for (int i = 0; i < 4; ++i) scan.peaks.push_back({400 + 7 * ion + i / 2.0 + 0.002 * unit(random), 500.0 + i});
    for (int j = 0; j < 60; ++j) scan.peaks.push_back({400 + 60 * unit(random), 1000 * unit(random)});
    std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    run.scans.push_back(scan);
  }
  const int layouts[][2] = {{4, 2}, {3, 3}, {6, 1}, {9, 3}, {4, 2}, {6, 3}};
  auto& pm = settings_for_update().PatternMatching;
  pm.iMinimumCharge = 1;
  pm.iMaximumCharge = 2;
  for (size_t l = 0; l < std::size(layouts); ++l) {
    if (l == 4) {
      run.scans[2].peaks.insert(run.scans[2].peaks.begin(), Peak{0.0, 10});
      run.scans[7].peaks[3].intensity = NAN;
    }
    pm.iScansPerBundle = layouts[l][0];
    pm.iBundlePhases = layouts[l][1];
    const int step = layouts[l][0] / layouts[l][1];
    std::vector<PatternMatch> found, expected;
    SearchContext context(settings()), expected_context(settings());  // the same mass-cache path for both
    search_run(context, run, found);
    for (int d = 1; d < run.scan_total(); d += step) {
      const int e = std::min(d + layouts[l][0] - 1, run.scan_total());
      std::vector<Peak> merged;
      for (int k = d; k <= e; ++k)
        if (run.scan(k).header.msLevel == 1) merged.insert(merged.end(), run.scan(k).peaks.begin(), run.scan(k).peaks.end());
      std::sort(merged.begin(), merged.end(), [](const Peak& a, const Peak& b) {
        if (a.mz != b.mz) return a.mz < b.mz;
        if (std::isnan(b.intensity)) return !std::isnan(a.intensity);
        return a.intensity < b.intensity;
      });
      for (int z = 1; z <= 2; ++z) find_matches(expected_context, expected, run, merged, z, d, e);
    }
    SCOPED_TRACE(testing::Message() << "layout " << l);
    EXPECT_FALSE(expected.empty());
    expect_same_records(found, expected);
  }
}

// A bundle's peaks within an m/z range against the bundle's whole list cut
// to the range: scans of random peaks with repeats, an MS2 scan inside the
// bundle, one scan stored out of order, and a one-scan bundle as stored.
TEST(BundlePeaksWithin, EqualsTheBundleListCutToTheRange) {
  DefaultAnalysisSettings defaults;
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  MsRun run;
  for (int k = 0; k < 9; ++k) {
    Scan scan;
    scan.header.num = static_cast<uint32_t>(k + 1);
    scan.header.msLevel = k == 4 ? 2 : 1;
    for (int j = 0; j < 80; ++j) scan.peaks.push_back({400 + 50 * unit(random), std::floor(10 * unit(random))});
    scan.peaks.push_back(scan.peaks[3]);
    if (k != 6) std::sort(scan.peaks.begin(), scan.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    run.scans.push_back(scan);
  }
  const auto sorted = [](int k) { return k != 7; };
  auto& pm = settings_for_update().PatternMatching;
  for (const int per_bundle : {1, 4, 9}) {
    pm.iScansPerBundle = per_bundle;
    pm.iBundlePhases = 1;
    const SearchSettings search_settings(settings());
    for (const int start : {1, 3, 7}) {
      const int last = std::min(start + per_bundle - 1, run.scan_total());
      std::vector<Peak> expected;
      for_each_bundle(search_settings, run, {start}, 0, 1, [&](int, int, int, const std::vector<Peak>& peaks) {
        for (const Peak& p : peaks)
          if (p.mz >= 410 && p.mz <= 430) expected.push_back(p);
      });
      const std::vector<Peak> got = bundle_peaks_within(run, start, last, 410, 430, sorted);
      ASSERT_EQ(got.size(), expected.size()) << per_bundle << " scans from " << start;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].mz, expected[i].mz) << i;
        EXPECT_EQ(got[i].intensity, expected[i].intensity) << i;
      }
    }
  }
}

TEST_F(SearchRunTest, ProgressLines) {
  const struct {
    int per_message, per_bundle, scans;
    const char* text;
  } cases[] = {
      {1000, 30, 1100, "... examining scan 1000\n"},  // written when the bundle at 1006 begins
      {300, 1000, 2500,
       "... examining scan 300\n... examining scan 600\n... examining scan 900\n"
       "... examining scan 1200\n... examining scan 1500\n... examining scan 1800\n"},
      {0, 30, 1100, ""},
      {-5, 30, 1100, ""},
  };
  for (const auto& c : cases) {
    auto& pm = settings_for_update().PatternMatching;
    pm.iScansPerMessage = c.per_message;
    pm.iScansPerBundle = c.per_bundle;
    pm.iBundlePhases = c.per_bundle == 30 ? 2 : 1;
    MsRun run;
    run.scans.resize(static_cast<size_t>(c.scans));
    std::vector<PatternMatch> found;
    SearchContext context(settings());
    testing::internal::CaptureStdout();
    search_run(context, run, found);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.per_message;
  }
}

TEST_F(SearchRunTest, IncompatibleBundleSettingsDeathTest) {
  const int cases[][2] = {{30, 4}, {0, 1}, {30, 0}, {-30, 2}};
  for (const auto& c : cases) {
    EXPECT_EXIT(bundles(c[0], c[1], 100), testing::ExitedWithCode(1),
                "Settings values for PatternMatching/iScansPerBundle and PatternMatching/iBundlePhases are "
                "incompatible with each other\n")
        << c[0] << "/" << c[1];
  }
}

}  // namespace
}  // namespace vexilor

namespace vexilor {
namespace {

TEST(SearchExampleRun, FindsTheTaggedSpeciesOnly) {
  DefaultAnalysisSettings defaults;
  std::vector<PatternMatch> found;
  SearchContext context(settings());
  search_run(context, make_example_run(), found);
  // The generator's two dibromide-tagged species: mass 1500.7212 at
  // charge 2 and mass 1824.8210 at charge 3; the first peak lies at
  // (mass + z * 1.007276) / z.
  struct Species { double mass; int charge; int found; };
  Species tagged[] = {{1500.7212, 2, 0}, {1824.8210, 3, 0}};
  for (const PatternMatch& m : found) {
    bool on_species = false;
    for (Species& s : tagged) {
      if (m.charge == s.charge && std::fabs(m.mz - (s.mass + s.charge * 1.007276) / s.charge) < 0.02) {
        on_species = true;
        ++s.found;
        EXPECT_GT(m.score, 0) << m.first_scan;
      }
    }
    if (!on_species) {
      EXPECT_LT(m.score, 0) << m.mz << " charge " << int(m.charge) << " scans " << m.first_scan;
    }
  }
  for (const Species& s : tagged) EXPECT_GE(s.found, 3) << s.mass;
}

}  // namespace
}  // namespace vexilor

namespace vexilor {
namespace {

// The share of bundles a sample keeps: blocks of 240 scans, every third
// from the first; bundle starts 15 scans apart, from scan 1.
TEST(BundleSample, KeepsEveryPeriodthBlock) {
  const BundleSample sample{240, 3, 0};
  struct Row {
    int first_scan;
    bool kept;
  } rows[] = {{1, true}, {240, true}, {241, false}, {480, false}, {481, false}, {720, false}, {721, true}};
  for (const Row& row : rows) EXPECT_EQ(sample.keeps(row.first_scan), row.kept) << row.first_scan;
  EXPECT_TRUE(BundleSample{}.keeps(12345));
  // 720 scans: 48 bundle starts, the 16 of the first block kept.
  EXPECT_DOUBLE_EQ(sample.share(721, 15), 16.0 / 48.0);
  EXPECT_DOUBLE_EQ(BundleSample{}.share(721, 15), 1.0);
  EXPECT_DOUBLE_EQ(sample.share(1, 15), 0.0);
}

}  // namespace
}  // namespace vexilor
