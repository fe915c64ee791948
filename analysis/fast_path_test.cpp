// The search's shortcuts held to the plain walk. One table of peak lists,
// each chosen to lead the windowed search, its bound passes and the early
// rule-outs of evaluation down a particular way (the comment of each row
// says which); every row is searched at every charge with the shortcuts on
// and with all of them off, and the records are compared field by field in
// hexadecimal, with the mass cache each search leaves. Then the same lists,
// spread over the scans of a run, searched in bundles and as single parent
// scans on threads against the plain search on the calling thread.
//
// Whether the table still reaches every branch is measured with a coverage
// build (tools/fast_path_coverage.sh), not here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis_test_support.h"
#include "analysis/isotope_patterns.h"
#include "analysis/search.h"

namespace vexilor {
namespace {

constexpr double kTol = 0.025;  // the default tolerance, which rows may change

// The dibromide doublet on a peptide-like spread, offsets 0..5.
constexpr double kEnvelope[] = {0.26, 0.02, 0.5, 0.03, 0.24, 0.02};

bool by_mz(const Peak& a, const Peak& b) { return a.mz < b.mz; }

// Tagged ions at charges 1..4 in 400..900, `copies` peaks per isotope
// spread `copy_spread` apart (scan-to-scan jitter of a bundle), among
// uniform noise; sorted by m/z.
std::vector<Peak> tagged_ions(uint64_t seed, int ions, int copies, double copy_spread, int noise) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Peak> peaks;
  for (int ion = 0; ion < ions; ++ion) {
    const int z = 1 + ion % 4;
    const double mz = 400 + 500 * unit(random);
    const double height = 3e4 * std::pow(10.0, 2 * unit(random));
    for (int k = 0; k < 6; ++k)
      for (int c = 0; c < copies; ++c)
        peaks.push_back({mz + k / static_cast<double>(z) + 0.002 * (unit(random) - 0.5) + copy_spread * c,
                         height * kEnvelope[k] * (0.9 + 0.2 * unit(random))});
  }
  for (int j = 0; j < noise; ++j) peaks.push_back({400 + 520 * unit(random), 3e3 * unit(random)});
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

// Every `every`-th intensity replaced in turn by the given values.
std::vector<Peak> with_intensities(std::vector<Peak> peaks, size_t every, const std::vector<double>& values) {
  for (size_t j = 0, v = 0; j < peaks.size(); j += every, ++v) peaks[j].intensity = values[v % values.size()];
  return peaks;
}

std::vector<Peak> joined(std::vector<Peak> a, const std::vector<Peak>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::stable_sort(a.begin(), a.end(), by_mz);
  return a;
}

// A start at 500 (charge 1) whose forward pass holds more than 40 peaks,
// all off the grid except offsets 1 and 2: a dense start however few ions.
std::vector<Peak> dense_start(double intensity) {
  std::vector<Peak> peaks = {{500.0, intensity}, {501.0, intensity}, {502.0, intensity}};
  for (int k = 0; k < 15; ++k)
    for (int c = 0; c < 3; ++c) peaks.push_back({500.5 + k + 0.01 * c, 2e3});
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

// The first m/z above the start e whose residual at offset i (charge z)
// exceeds the tolerance: it lies inside the window's rounding margin, where
// only the residual can tell that it is off the grid.
double just_off_window(double e, int i, int z, double tol) {
  double m = e + (i + z * tol) / z;
  while (!(std::fabs((m - e) * z - i) > z * tol)) m = std::nextafter(m, INFINITY);
  return m;
}

// The first m/z below the start e whose residual at offset -v exceeds the
// tolerance, as just_off_window.
double just_off_backward(double e, int v, int z, double tol) {
  double m = e - (v + z * tol) / z;
  while (!(std::fabs((e - m) * z - v) > z * tol)) m = std::nextafter(m, 0.0);
  return m;
}

// A dense start at 500 with peaks just past the edges of forward windows 3
// and 7, just below the edge of window 5, and just past the far edges of
// the backward windows 0, 2 and 4 (the last one beyond the backward pass);
// with a negative intensity elsewhere, the exact walks instead of the
// vector bounds.
std::vector<Peak> window_edges(bool negative) {
  std::vector<Peak> peaks = dense_start(4e4);
  peaks.push_back({just_off_window(500.0, 3, 1, kTol), 5e3});
  peaks.push_back({just_off_window(500.0, 7, 1, kTol), 5e3});
  double below = 500.0 + (5 - kTol);
  while (!(std::fabs((below - 500.0) - 5) > kTol)) below = std::nextafter(below, 0.0);
  peaks.push_back({below, 5e3});
  for (int v : {0, 2, 4}) peaks.push_back({just_off_backward(500.0, v, 1, kTol), 5e3});
  peaks.push_back({498.0, 3e3});  // on the grid at offset -2
  if (negative) peaks.push_back({508.9, -1e3});
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

// Singly charged ions 1 Da apart in the isotopes (so that every charge
// sees a candidate at every ion) at random m/z from lo to hi.
std::vector<Peak> singly_charged(uint64_t seed, int ions, double lo, double hi) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Peak> peaks;
  for (int ion = 0; ion < ions; ++ion) {
    const double mz = lo + (hi - lo) * unit(random);
    for (int k = 0; k < 6; ++k) peaks.push_back({mz + k, 1e5 * kEnvelope[k]});
  }
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

// Tag patterns a : 0 : b : 0 : c at random, appended to the dibromide.
void add_tags(Settings& s, int count) {
  std::mt19937_64 random(26);
  std::uniform_real_distribution<double> unit(0.01, 1);
  for (int t = 0; t < count; ++t) {
    const double a = unit(random), b = unit(random), c = unit(random), sum = a + b + c;
    s.tag_distributions.push_back({a / sum, 0.0, b / sum, 0.0, c / sum});
    s.tag_names.push_back("tag " + std::to_string(t));
  }
}

// A sparse start at 500 (charge 1) with 70 equal peaks just below offset
// 15.5: the count that picks the walk leaves them out (they lie in its
// rounding margin), the pass takes them, and the bound pass has no room to
// keep its classification of so many.
std::vector<Peak> crowded_pass_end() {
  std::vector<Peak> peaks = {{500.0, 4e4}, {501.0, 4e4}, {502.0, 2e4}};
  const double edge = std::nextafter(515.5, 0.0);
  for (int c = 0; c < 70; ++c) peaks.push_back({edge, 10.0});
  return peaks;
}

// A dense start whose mean residual equals the re-centring limit exactly
// (tolerance 2^-5, residuals 2^-6, 2^-6 and 0 over four peaks give a mean of
// 2^-7, a quarter of it), with a peak of intensity 0 just above the start:
// the bound pass cannot rule out re-centring, the exact pass does not
// re-centre, and the noise ends the candidate.
std::vector<Peak> recentre_limit_met() {
  std::vector<Peak> peaks = {{500.0, 1e4}, {500.001, 0.0}, {501.015625, 1e4}, {502.015625, 1e4}, {503.0, 1e4}};
  for (int k = 0; k < 15; ++k)
    for (int c = 0; c < 3; ++c) peaks.push_back({500.5 + k, 1e5});
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

// Neighbours closer than a rounding of the offset can tell swapped, so that
// the list is not in order but no pass meets a negative offset.
std::vector<Peak> swapped_neighbours(std::vector<Peak> peaks) {
  for (size_t j = 1; j < peaks.size(); j += 5)
    if (peaks[j].mz - peaks[j - 1].mz < 0.05) std::swap(peaks[j], peaks[j - 1]);
  return peaks;
}

// One ion per 9 m/z units, rising: the mass cache moves up a few steps
// from one candidate to the next.
std::vector<Peak> rising_ions(int ions) {
  std::vector<Peak> peaks;
  for (int b = 0; b < ions; ++b)
    for (int k = 0; k < 6; ++k) peaks.push_back({420 + 9.0 * b + k / 2.0, 1e6 * kEnvelope[k]});
  std::sort(peaks.begin(), peaks.end(), by_mz);
  return peaks;
}

struct Row {
  const char* name;
  std::function<std::vector<Peak>()> peaks;
  std::function<void(Settings&)> adjust;
  bool finds;  // the plain search finds at least one record
};

void no_change(Settings&) {}
void accept_all(Settings&) { DefaultAnalysisSettings::accept_everything(); }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Sparse starts: the vector bound pass, its classification replayed.
      {"sparse ions among noise", [] { return tagged_ions(1, 30, 1, 0, 300); }, no_change, true},
      // Dense starts: window bounds with their lanes kept.
      {"dense clusters", [] { return tagged_ions(2, 40, 6, 0.0004, 6000); }, no_change, true},
      // More than 512 lanes in one start's windows: the window walk.
      {"very dense cluster", [] { return tagged_ions(3, 12, 60, 0.00005, 3000); }, no_change, true},
      // Not every intensity positive: no bound passes, the exact walks.
      {"negative, zero and NaN intensities",
       [] { return with_intensities(tagged_ions(4, 30, 2, 0.0004, 3000), 17, {0.0, -2e4, NAN, -0.0, -3e3}); },
       no_change, true},
      {"negative intensities, sparse",
       [] { return with_intensities(tagged_ions(5, 30, 1, 0, 200), 23, {-5e3}); }, no_change, true},
      // Copies whose mean lies past the re-centring limit.
      {"copies that re-centre", [] { return tagged_ions(6, 30, 3, 0.011, 1500); }, no_change, true},
      {"copies that re-centre, sparse", [] { return tagged_ions(7, 30, 3, 0.011, 100); }, no_change, true},
      {"wide tolerance", [] { return tagged_ions(8, 30, 2, 0.0004, 2000); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0.09; }, true},
      // Half a spacing or more at some charge: the plain walk for those.
      {"tolerance too wide for windows", [] { return tagged_ions(9, 30, 2, 0.0004, 2000); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0.12; }, true},
      {"narrow tolerance", [] { return tagged_ions(10, 30, 2, 0.0004, 2000); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0.004; }, true},
      {"negative tolerance", [] { return tagged_ions(11, 10, 1, 0, 50); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = -0.01; }, false},
      {"unknown tolerance", [] { return tagged_ions(12, 10, 1, 0, 50); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = NAN; }, true},
      {"unsorted list", [] { return swapped_neighbours(tagged_ions(13, 30, 1, 0, 1500)); }, no_change, true},
      // The mass cache moved up a step or two at a time.
      {"rising masses", [] { return rising_ions(40); }, no_change, true},
      {"empty list", [] { return std::vector<Peak>(); }, no_change, false},
      // Building patterns then prints warnings: no pattern work may be
      // skipped, or warnings would go missing.
      {"a tag pattern that warns", [] { return tagged_ions(23, 8, 2, 0.0004, 2000); },
       [](Settings& s) {
         s.tag_distributions.push_back({});
         s.tag_names.push_back("empty");
       },
       true},
      // Noise limits the bounds cannot use.
      {"no noise limit",
       [] { return tagged_ions(14, 30, 3, 0.0004, 3000); },
       [](Settings& s) { s.MatchFilter.fMaximumNoise = INFINITY; }, true},
      {"negative noise limit", [] { return tagged_ions(15, 30, 3, 0.0004, 3000); },
       [](Settings& s) { s.MatchFilter.fMaximumNoise = -1; }, false},
      // The rounding edges named above their builders.
      {"peaks at window edges", [] { return joined(window_edges(false), tagged_ions(16, 10, 4, 0.0004, 500)); },
       accept_all, true},
      {"peaks at window edges, a negative intensity",
       [] { return joined(window_edges(true), tagged_ions(16, 10, 4, 0.0004, 500)); }, accept_all, true},
      {"crowded end of a sparse pass", [] { return joined(crowded_pass_end(), tagged_ions(17, 10, 1, 0, 100)); },
       accept_all, true},
      {"re-centring limit met exactly",
       [] { return joined(recentre_limit_met(), tagged_ions(18, 10, 3, 0.0004, 300)); },
       [](Settings& s) { s.PatternMatching.fMaximumMassToChargeError = 0x1p-5; }, true},
      // The approximate patterns: none for low masses, for step counts
      // beyond 8191 or with hundreds of tags; the oldest dropped when too
      // many entries, or too many patterns, are kept.
      {"masses from 120 Da to 140,000 Da", [] { return singly_charged(24, 1200, 120, 28000); }, no_change, true},
      {"a hundred tag patterns", [] { return singly_charged(25, 60, 300, 3000); },
       [](Settings& s) { add_tags(s, 100); }, true},
      {"hundreds of tag patterns", [] { return singly_charged(26, 2, 6500, 7500); },
       [](Settings& s) {
         add_tags(s, 400);
         DefaultAnalysisSettings::accept_everything();
       },
       true},
      // Evaluation: an amplitude that is not positive or not finite (no
      // early exit, no approximate rule-out), patterns whose length is no
      // multiple of four (the partial sums miss the last entries), and an
      // optimistic-error limit below the linear errors that pass.
      {"negative amplitudes accepted",
       [] {
         std::vector<Peak> peaks = tagged_ions(19, 20, 1, 0, 200);
         for (Peak& p : peaks) p.intensity = -p.intensity;
         return peaks;
       },
       accept_all, true},
      {"amplitudes beyond the double range",
       [] {
         // Each intensity finite, their sums not.
         std::vector<Peak> peaks = tagged_ions(20, 20, 2, 0.0004, 200);
         double top = 0;
         for (const Peak& p : peaks) top = std::max(top, p.intensity);
         for (Peak& p : peaks) p.intensity *= 1.5e308 / top;
         return peaks;
       },
       accept_all, true},
      {"single-entry base pattern", [] { return tagged_ions(21, 40, 2, 0.0004, 1000); },
       [](Settings& s) {
         s.PatternMatching.BasePattern = {1.0};
         s.MatchFilter.fMaximumError = 0.6;
       },
       true},
      {"tight optimistic error", [] { return tagged_ions(22, 40, 2, 0.0004, 1000); },
       [](Settings& s) { s.MatchFilter.fMaximumOptimisticError = 0.3; }, true},
  };
  return table;
}

std::vector<std::string> hex_lines(const std::vector<PatternMatch>& matches) {
  std::vector<std::string> lines;
  for (const PatternMatch& m : matches) lines.push_back(match_hex_line(m));
  return lines;
}

// The mass cache's step count and content, its pending moves made.
std::vector<std::string> cache_lines(PatternTables& tables) {
  const int steps = tables.mass_cache_steps();
  tables.set_mass_power(steps);
  const MassCacheState state = tables.save_mass_cache();
  std::vector<std::string> lines = {std::to_string(steps)};
  char buffer[32];
  for (int k = 0; k < state.cache.n; ++k) {
    std::snprintf(buffer, sizeof buffer, "%a", state.cache.v[k]);
    lines.push_back(buffer);
  }
  return lines;
}

void expect_same_lines(const std::vector<std::string>& want, const std::vector<std::string>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[i]) << what << " record " << i;
}

// The row's settings over the built-in ones for as long as it lives, with
// progress lines off and no lowest score (the scans of these searches hold
// no peaks to correlate, which keeps scores low).
class RowSettings {
 public:
  explicit RowSettings(const Row& row) {
    settings_for_update().PatternMatching.iScansPerMessage = 0;
    settings_for_update().MatchFilter.fMinimumScore = -1e300;
    row.adjust(settings_for_update());
  }

 private:
  DefaultAnalysisSettings defaults_;
};

struct ListOutcome {
  std::vector<std::string> records, cache;
  std::string warnings;
};

// Every charge 1..5 into one list, as a bundle is searched, and the
// charges a record cannot hold.
ListOutcome search_list(const std::vector<Peak>& peaks, bool shortcuts) {
  MsRun run;
  run.scans.resize(3);
  for (Scan& scan : run.scans) scan.header.msLevel = 1;
  std::vector<PatternMatch> found;
  testing::internal::CaptureStderr();
  SearchContext context(settings());
  context.settings.shortcuts = shortcuts;
  for (int z : {0, 1, 2, 3, 4, 5, 128}) find_matches(context, found, run, peaks, z, 1, 3);
  const std::string warnings = testing::internal::GetCapturedStderr();
  return {hex_lines(found), cache_lines(context.patterns), warnings};
}

TEST(FastPath, EveryKindOfListGivesThePlainRecords) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const RowSettings scope(row);
    const std::vector<Peak> peaks = row.peaks();
    const ListOutcome plain = search_list(peaks, false);
    const ListOutcome fast = search_list(peaks, true);
    EXPECT_EQ(!plain.records.empty(), row.finds);
    expect_same_lines(plain.records, fast.records, "records");
    expect_same_lines(plain.cache, fast.cache, "mass cache");
    EXPECT_EQ(plain.warnings, fast.warnings);
  }
}

// A look again at one place searches only the starts near it: around each
// record of the whole list's search, the starts within the tolerance of it
// give a record of that m/z again (its other fields may differ with the
// mass cache, which another search leaves elsewhere), the same with the
// shortcuts and without.
TEST(FastPath, StartsInARangeGiveTheRecordsOfThoseStarts) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const RowSettings scope(row);
    const std::vector<Peak> peaks = row.peaks();
    MsRun run;
    run.scans.resize(3);
    for (Scan& scan : run.scans) scan.header.msLevel = 1;
    const double tolerance = settings().PatternMatching.fMaximumMassToChargeError;
    if (!std::isfinite(tolerance)) continue;  // no range to draw around a record
    for (int z = 1; z <= 5; ++z) {
      std::vector<PatternMatch> whole;
      SearchContext context(settings());
      find_matches(context, whole, run, peaks, z, 1, 3);
      for (const PatternMatch& r : whole) {
        std::vector<PatternMatch> fast, plain;
        const StartRange near{r.mz - tolerance, r.mz + tolerance};
        SearchContext fast_context(settings()), plain_context(settings());
        plain_context.settings.shortcuts = false;
        find_matches(fast_context, fast, run, peaks, z, 1, 3, near);
        find_matches(plain_context, plain, run, peaks, z, 1, 3, near);
        expect_same_lines(hex_lines(plain), hex_lines(fast), "records in the range");
        EXPECT_TRUE(std::any_of(fast.begin(), fast.end(), [&](const PatternMatch& m) { return m.mz == r.mz; }))
            << "charge " << z << " at " << r.mz;
      }
    }
  }
}

// The row's list dealt out over three MS1 scans (each still in order when
// the list is), each followed by an MS2 scan; bundles of up to six scans
// starting at every scan, so that one holds the whole list again.
MsRun run_of(const std::vector<Peak>& peaks) {
  MsRun run;
  for (int s = 0; s < 3; ++s) {
    Scan ms1;
    ms1.header.msLevel = 1;
    for (size_t j = static_cast<size_t>(s); j < peaks.size(); j += 3) ms1.peaks.push_back(peaks[j]);
    run.scans.push_back(ms1);
    Scan ms2;
    ms2.header.msLevel = 2;
    ms2.peaks = {{200.0, 10.0}};
    run.scans.push_back(ms2);
  }
  for (size_t k = 0; k < run.scans.size(); ++k) run.scans[k].header.num = static_cast<uint32_t>(k + 1);
  return run;
}

struct RunOutcome {
  std::vector<std::string> bundles, parents, cache;
  std::string warnings;
};

RunOutcome search_whole_run(const MsRun& run, int threads, bool shortcuts) {
  RunOutcome out;
  std::vector<PatternMatch> matches;
  testing::internal::CaptureStderr();
  SearchContext context(settings());
  context.settings.shortcuts = shortcuts;
  search_run(context, run, matches, threads);
  out.bundles = hex_lines(matches);
  const std::vector<int> parents = {1, 3, 5};
  std::vector<std::vector<PatternMatch>> found;
  search_parents(context, run, parents, threads, found);
  for (const std::vector<PatternMatch>& one : found) {
    const std::vector<std::string> lines = hex_lines(one);
    out.parents.insert(out.parents.end(), lines.begin(), lines.end());
  }
  out.warnings = testing::internal::GetCapturedStderr();
  out.cache = cache_lines(context.patterns);
  return out;
}

TEST(FastPath, ThreadedSearchesGiveTheSerialPlainRecords) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const RowSettings scope(row);
    Settings& s = settings_for_update();
    s.PatternMatching.iScansPerBundle = 6;
    s.PatternMatching.iBundlePhases = 6;
    const MsRun run = run_of(row.peaks());
    const RunOutcome plain = search_whole_run(run, 1, false);
    for (const int threads : {2, 4, 7}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const RunOutcome fast = search_whole_run(run, threads, true);
      expect_same_lines(plain.bundles, fast.bundles, "bundle search");
      expect_same_lines(plain.parents, fast.parents, "parent search");
      expect_same_lines(plain.cache, fast.cache, "mass cache");
      EXPECT_EQ(plain.warnings, fast.warnings);
    }
  }
}

}  // namespace
}  // namespace vexilor
