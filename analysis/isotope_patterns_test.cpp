#include "analysis/isotope_patterns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "analysis/analysis_test_support.h"

namespace vexilor {
namespace {

// The plain product, never cut.
IsotopeDistribution full_product(const IsotopeDistribution& a, const IsotopeDistribution& b) {
  IsotopeDistribution r(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) r[i + j] += a[i] * b[j];
  return r;
}

IsotopeDistribution ramp(size_t n, double scale) {
  IsotopeDistribution d;
  for (size_t i = 0; i < n; ++i) d.push_back(scale * static_cast<double>(i + 1));
  return d;
}

TEST(Convolve, CutsToSixteenExactEntries) {
  const IsotopeDistribution x = ramp(20, 0.01);
  EXPECT_EQ(convolve({1.0}, x), IsotopeDistribution(x.begin(), x.begin() + 16));
  const IsotopeDistribution a = ramp(10, 0.1), b = ramp(10, 0.03);
  const IsotopeDistribution full = full_product(a, b);
  ASSERT_EQ(full.size(), 19u);
  EXPECT_EQ(convolve(a, b), IsotopeDistribution(full.begin(), full.begin() + 16));
  EXPECT_EQ(convolve({0.5, 0.5}, {0.25, 0.75}), (IsotopeDistribution{0.125, 0.5, 0.375}));
}

TEST(Convolve, EmptyOperandWarnsAndGivesEmpty) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(convolve({}, {1.0}).empty());
  EXPECT_TRUE(convolve({1.0}, {}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "** Warning! convolution of zero-length signal occured **\n"
            "** Warning! convolution of zero-length signal occured **\n");
}

TEST(DistributionPower, SmallExponentsAndCap) {
  DefaultAnalysisSettings defaults;
  const IsotopeDistribution& base = settings().PatternMatching.BasePattern;
  EXPECT_EQ(distribution_power(base, 0), IsotopeDistribution{1.0});
  EXPECT_EQ(distribution_power(base, 1), base);
  EXPECT_EQ(distribution_power(base, 2), convolve(base, base));
  // Power 32 has 65 entries before the cut; compare with 32 plain products.
  IsotopeDistribution plain{1.0};
  for (int i = 0; i < 32; ++i) plain = full_product(plain, base);
  ASSERT_EQ(plain.size(), 65u);
  const IsotopeDistribution p32 = distribution_power(base, 32);
  ASSERT_EQ(p32.size(), 16u);
  for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(p32[k], plain[k], 1e-15 + 1e-13 * plain[k]) << k;
}

TEST(ExpectedDistributions, SulfurCountByMass) {
  DefaultAnalysisSettings defaults;
  PatternTables tables(settings());
  // Default limits 400, 1200, 2400, 4000, 6400: table index nearest(mass / 100).
  const struct {
    double mass;
    size_t count;
  } cases[] = {{100.0, 1},  {349.9, 1},  {350.0, 2},  {1149.9, 2}, {1150.0, 3},
               {6349.9, 5}, {6350.0, 6}, {9049.9, 6}, {9050.0, 9}, {20000.0, 9}};
  for (const auto& c : cases) EXPECT_EQ(tables.expected_distributions(c.mass).size(), c.count) << c.mass;
}

TEST(ExpectedDistributions, HighBranchAtBoundaryIsTheMixture) {
  DefaultAnalysisSettings defaults;
  const IsotopeDistribution& base = settings().PatternMatching.BasePattern;
  PatternTables tables(settings());
  const auto u = tables.expected_distributions(255.776568);
  ASSERT_EQ(u.size(), 1u);
  // M[0] = base^256 convolved with [1.0], which is exact.
  EXPECT_EQ(u[0], distribution_power(base, 256));
}

TEST(ExpectedDistributions, LowBranchWithSulfur) {
  DefaultAnalysisSettings defaults;
  settings_for_update().PatternMatching.SulfurLimit = {100};
  const IsotopeDistribution& base = settings().PatternMatching.BasePattern;
  PatternTables tables(settings());
  const IsotopeDistribution sulfur{0.9493, 0.0076, 0.0429, 0.0, 0.0002};
  // Mass 200: one sulfur allowed; nearest((200 - 31.972071) / 16) = 11 blur steps.
  const auto u = tables.expected_distributions(200.0);
  ASSERT_EQ(u.size(), 2u);
  const IsotopeDistribution peptide = distribution_power(distribution_power(base, 16), 11);
  EXPECT_EQ(u[0], convolve(peptide, distribution_power(base, 32)));
  EXPECT_EQ(u[1], convolve(peptide, sulfur));
}

TEST(ExpectedDistributions, CacheMovesAgreeWithAFreshCache) {
  DefaultAnalysisSettings defaults;
  const double masses[] = {1000, 1100, 1110, 1400, 900, 5000, 1000};
  std::vector<std::vector<IsotopeDistribution>> moved;
  PatternTables tables(settings());
  for (double m : masses) moved.push_back(tables.expected_distributions(m));
  for (size_t i = 0; i < std::size(masses); ++i) {
    PatternTables fresh_tables(settings());
    const auto fresh = fresh_tables.expected_distributions(masses[i]);
    ASSERT_EQ(fresh.size(), moved[i].size());
    for (size_t s = 0; s < fresh.size(); ++s) {
      ASSERT_EQ(fresh[s].size(), moved[i][s].size());
      for (size_t k = 0; k < fresh[s].size(); ++k)
        EXPECT_NEAR(fresh[s][k], moved[i][s][k], 1e-15) << masses[i] << " " << s << " " << k;
    }
  }
  // A downward move rebuilds from the blur step as a fresh cache does, bit
  // for bit: 900 and 1000 come after a higher mass.
  PatternTables fresh_tables(settings());
  EXPECT_EQ(fresh_tables.expected_distributions(900), moved[4]);
}

// Moves that are only recorded (as evaluations that end on the approximate
// patterns record them) and made when patterns are asked for give the very
// patterns of moves made at once; the approximate patterns stay within
// 1e-9 of them along the way.
TEST(ExpectedDistributions, RecordedMovesMatchMovesMadeAtOnce) {
  DefaultAnalysisSettings defaults;
  std::vector<double> masses;
  double m = 600;
  for (int i = 0; i < 400; ++i) {
    // Mostly small rises, now and then a fall or a jump.
    m += (i % 37 == 0) ? -900 : (i % 53 == 0) ? 2500 : 3.0 + (i * 7919 % 23);
    if (m < 300) m += 1500;
    masses.push_back(m);
  }
  std::vector<std::vector<IsotopeDistribution>> at_once, recorded;
  PatternTables moved_at_once(settings());
  for (size_t i = 0; i < masses.size(); ++i) {
    moved_at_once.expected_distributions(masses[i]);
    if (i % 3 == 2) at_once.push_back(moved_at_once.candidate_patterns(masses[i]));
  }
  PatternTables tables(settings());
  for (size_t i = 0; i < masses.size(); ++i) {
    const ApproximatePatterns* approximate = tables.approximate_candidates(masses[i]);
    ASSERT_NE(approximate, nullptr);
    if (i % 3 != 2) continue;
    const std::vector<FixedDistribution> kept = approximate->patterns;
    recorded.push_back(tables.candidate_patterns(masses[i]));
    const std::vector<IsotopeDistribution>& exact = recorded.back();
    ASSERT_EQ(kept.size(), exact.size());
    for (size_t c = 0; c < exact.size(); ++c) {
      ASSERT_EQ(static_cast<size_t>(kept[c].n), exact[c].size());
      for (size_t k = 0; k < exact[c].size(); ++k)
        EXPECT_LE(std::fabs(kept[c].v[k] - exact[c][k]), 1e-9 * exact[c][k]) << masses[i] << " " << c << " " << k;
    }
  }
  EXPECT_EQ(recorded, at_once);
}

// The table of approximate patterns holds a bounded number of entries: past
// the bound it starts again, and an entry built again equals the first one.
// Step counts beyond its range get none.
TEST(ExpectedDistributions, ApproximateTableIsBoundedAndRebuildsEntries) {
  DefaultAnalysisSettings defaults;
  PatternTables tables(settings());
  const double step = settings().PatternMatching.iBlurStep;
  const std::vector<FixedDistribution> first = tables.approximate_candidates(1000.0)->patterns;
  for (int k = 1; k <= 5000; ++k) ASSERT_NE(tables.approximate_candidates(1000.0 + step * (k % 8000)), nullptr);
  const std::vector<FixedDistribution> again = tables.approximate_candidates(1000.0)->patterns;
  ASSERT_EQ(first.size(), again.size());
  for (size_t c = 0; c < first.size(); ++c)
    EXPECT_EQ(0, std::memcmp(first[c].v, again[c].v, sizeof first[c].v)) << c;
  EXPECT_EQ(tables.approximate_candidates(300.0 + step * 9000), nullptr);
}

// Nor does the table grow with the number of tags: an entry is one pattern
// per tag and sulfur count, so with hundreds of tags none is kept. Mass
// 7000 allows 5 sulfur atoms: 6 patterns per tag, 2304 at most per entry.
TEST(ExpectedDistributions, ApproximationsOnlyForFewPatternsPerMass) {
  const struct {
    size_t tags;
    bool kept;
  } cases[] = {{1, true}, {384, true}, {385, false}, {8000, false}};
  for (const auto& c : cases) {
    DefaultAnalysisSettings defaults;
    settings_for_update().tag_distributions.assign(c.tags, {0.25, 0.0, 0.5, 0.0, 0.25});
    PatternTables tables(settings());
    const ApproximatePatterns* entry = tables.approximate_candidates(7000.0);
    EXPECT_EQ(entry != nullptr, c.kept) << c.tags;
    if (entry != nullptr) {
      EXPECT_EQ(entry->patterns.size(), c.tags * 6) << c.tags;
    }
  }
}

TEST(CandidatePatterns, TagMajorOrder) {
  DefaultAnalysisSettings defaults;
  settings_for_update().tag_distributions.push_back({1.0});
  PatternTables tables(settings());
  const auto u = tables.expected_distributions(1500.0);
  const auto c = tables.candidate_patterns(1500.0);
  ASSERT_EQ(u.size(), 3u);
  ASSERT_EQ(c.size(), 6u);
  for (size_t s = 0; s < u.size(); ++s) {
    EXPECT_EQ(c[s], convolve(u[s], settings().tag_distributions[0])) << s;
    EXPECT_EQ(c[3 + s], u[s]) << s;  // a single-entry tag leaves the pattern as it is
  }
}

TEST(PreparePatternsDeathTest, FatalSettings) {
  const struct {
    int blur;
    std::vector<double> limits;
    double mass;
    const char* message;
  } cases[] = {{0, {400}, 1000, "PatternMatching::iBlurStep setting is out of range"},
               {101, {400}, 1000, "PatternMatching::iBlurStep setting is out of range"},
               {16, {0}, 10, "internal error: sulfur mass exceeded protein mass"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          DefaultAnalysisSettings defaults;
          settings_for_update().PatternMatching.iBlurStep = c.blur;
          settings_for_update().PatternMatching.SulfurLimit = c.limits;
          PatternTables tables(settings());
          tables.expected_distributions(c.mass);
          std::exit(0);
        },
        testing::ExitedWithCode(1), std::string("error declared in file \\[analysis/isotope_patterns.cpp\\] at line [0-9]+\n") + c.message)
        << c.blur;
  }
  {
    DefaultAnalysisSettings defaults;
    settings_for_update().PatternMatching.iBlurStep = 100;
    PatternTables upper(settings());  // the upper limit itself is accepted
    settings_for_update().PatternMatching.iBlurStep = 1;
    PatternTables lower(settings());
  }
}

}  // namespace
}  // namespace vexilor
