#include "analysis/correlations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vexilor {
namespace {

// One MS1 scan per entry; each entry lists (m/z, intensity) peaks.
MsRun run_of(const std::vector<std::vector<Peak>>& scans, int ms2_after = -1) {
  // ms2_after is the zero-based entry after which an MS2 scan is inserted. Its huge intensities
  // would visibly shift a correlation that wrongly took it in.
  MsRun run;
  for (size_t i = 0; i < scans.size(); ++i) {
    Scan s;
    s.header.num = static_cast<uint32_t>(run.scans.size() + 1);
    s.header.msLevel = 1;
    s.peaks = scans[i];
    run.scans.push_back(s);
    if (static_cast<int>(i) == ms2_after) {
      Scan t;
      t.header.msLevel = 2;
      t.peaks = {{500.0, 1e9}, {600.0, 1e9}};
      run.scans.push_back(t);
    }
  }
  return run;
}

// The built-in PatternMatching/fMaximumMassToChargeError.
constexpr double kTolerance = 0.025;

TEST(FindPeak, EqualsLowerBoundSearch) {
  const double tol = kTolerance;
  std::mt19937 random(7);
  for (size_t size : {0, 1, 2, 7, 8, 9, 31, 500, 5000}) {
    std::vector<Peak> peaks;
    std::uniform_real_distribution<double> mz(400, 410);
    for (size_t i = 0; i < size; ++i) peaks.push_back({mz(random), 1.0});
    // Clustered and repeated values stress the interpolation probes.
    for (size_t i = 0; i + 3 < size; i += 7) peaks[i + 1].mz = peaks[i + 2].mz = peaks[i].mz;
    std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    for (int trial = 0; trial < 400; ++trial) {
      double x = std::uniform_real_distribution<double>(399.9, 410.1)(random);
      if (trial % 3 == 0 && size > 0) x = peaks[random() % size].mz + tol;  // boundaries
      if (trial % 3 == 1 && size > 0) x = peaks[random() % size].mz - tol;
      const auto it = std::lower_bound(peaks.begin(), peaks.end(), x - tol,
                                       [](const Peak& p, double v) { return p.mz < v; });
      const int expected = (it != peaks.end() && it->mz <= x + tol) ? static_cast<int>(it - peaks.begin()) : -1;
      ASSERT_EQ(find_peak(peaks, x, tol), expected) << size << " " << x;
    }
  }
  const std::vector<Peak> flat(20, Peak{405.0, 1.0});
  EXPECT_EQ(find_peak(flat, 405.02, tol), 0);
  EXPECT_EQ(find_peak(flat, 405.03, tol), -1);
}

TEST(WindowIntensity, SumsPeaksWithinTolerance) {
  Scan s;
  s.peaks = {{499.97, 1}, {499.99, 2}, {500.02, 4}, {500.03, 8}};
  EXPECT_EQ(window_intensity(s, 500.0, kTolerance), 6.0);
  EXPECT_EQ(window_intensity(s, 501.0, kTolerance), 0.0);
  s.peaks = {{500.01, 3}};
  EXPECT_EQ(window_intensity(s, 500.0, kTolerance), 3.0);
  EXPECT_EQ(window_intensity(s, 500.04, kTolerance), 0.0);
}

TEST(CorrelatePeaks, Quirks) {
  // Traces 0,1,2,3,4 and 10,12,...,18 are linear in each other; against the
  // first scan u = 0..4, w = 0,2,..,8: cov = 4, varU = 2.5, varW = 10, so
  // the result is 4 / 5 = (n - 1) / n with n = 5.
  std::vector<std::vector<Peak>> scans;
  for (int i = 0; i < 5; ++i) scans.push_back({{500.0, 1.0 * i}, {501.0, 10.0 + 2 * i}, {502.0, 7.0}});
  const MsRun run = run_of(scans);
  EXPECT_DOUBLE_EQ(correlate_peaks(run, 1, 5, 500.0, 501.0, kTolerance, nullptr), 0.8);
  EXPECT_DOUBLE_EQ(correlate_peaks(run, -3, 40, 500.0, 501.0, kTolerance, nullptr), 0.8);  // clamped
  EXPECT_EQ(correlate_peaks(run, 1, 5, 500.0, 502.0, kTolerance, nullptr), 0.0);           // constant trace
  EXPECT_EQ(correlate_peaks(run, 3, 3, 500.0, 501.0, kTolerance, nullptr), 0.0);           // one MS1 scan
  EXPECT_EQ(correlate_peaks(run, 6, 9, 500.0, 501.0, kTolerance, nullptr), 0.0);           // beyond the run
  // An MS2 scan inside the range neither counts nor contributes.
  const MsRun with_ms2 = run_of(scans, 2);
  EXPECT_DOUBLE_EQ(correlate_peaks(with_ms2, 1, 6, 500.0, 501.0, kTolerance, nullptr), 0.8);
}

TEST(CorrelatePattern, Quirks) {
  // Offsets 0 and 2 qualify (0.3 and 0.5 > 0.06); their traces are 1:2, so
  // each correlates with the total at (n - 1) / n; offset 1 (0.06) and the
  // noisy offset 3 (0.05) do not take part.
  std::vector<std::vector<Peak>> scans;
  const double noise[] = {5, 1, 9, 2, 7};
  for (int i = 0; i < 5; ++i)
    scans.push_back({{600.0, 1.0 + i}, {600.5, noise[i]}, {601.0, 2.0 + 2 * i}, {601.5, noise[4 - i]}});
  const MsRun run = run_of(scans);
  auto correlate = [&](const IsotopeDistribution& pattern, int first, int last) {
    return correlate_pattern_fixed(run, to_fixed(pattern), first, last, 600.0, 0.5, kTolerance, nullptr);
  };
  EXPECT_DOUBLE_EQ(correlate({0.3, 0.06, 0.5, 0.05}, 1, 5), 0.8);
  EXPECT_EQ(correlate({0.06, 0.05, 0.06}, 1, 5), 0.0);
  EXPECT_EQ(correlate({0.3, 0.5}, 2, 2), 0.0);
}

TEST(Correlations, ScanIndexGivesTheSameResults) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0, 1);
  MsRun run;
  for (int k = 0; k < 12; ++k) {
    Scan s;
    s.header.msLevel = k == 4 ? 2 : 1;
    for (int i = 0; i < 400; ++i) s.peaks.push_back({500 + 10 * unit(random), 1e4 * unit(random)});
    for (int i = 0; i < 20; ++i) s.peaks.push_back({501.0 + 0.5 * (i % 8) + 0.01 * unit(random), 1e5 * (1 + k % 5)});
    if (k != 7) {  // scan 8 stays unsorted and is searched as find_peak does
      std::sort(s.peaks.begin(), s.peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
    }
    run.scans.push_back(s);
  }
  const IsotopeDistribution pattern = {0.3, 0.05, 0.4, 0.05, 0.2};
  const double tol = kTolerance;
  const ScanLookup lookup(run);
  std::vector<double> plain, indexed;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double>& out = pass == 0 ? plain : indexed;
    const ScanLookup* l = pass == 1 ? &lookup : nullptr;
    for (double x = 499.8; x < 510.5; x += 0.0137) {
      out.push_back(correlate_peaks(run, 1, 12, x, x + 1.0, tol, l));
      out.push_back(correlate_pattern_fixed(run, to_fixed(pattern), 2, 11, x, 0.5, tol, l));
    }
  }
  ASSERT_EQ(plain.size(), indexed.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], indexed[i]) << i;
}

}  // namespace
}  // namespace vexilor
