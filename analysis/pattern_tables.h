#pragma once
// Internal to pattern detection: fixed-capacity distributions and the
// allocation-free forms of the pattern operations used per candidate.

#include <cstdint>
#include <vector>

#include "analysis/isotope_patterns.h"
#include "common/numeric.h"
#include "analysis/pattern_match.h"
#include "mzxml/run.h"

// Functions built for several instruction sets, one chosen at load time
// (their results are the same on each). Not under ThreadSanitizer, whose
// run-time is not ready when the choice is made.
#if defined(__SANITIZE_THREAD__)
#define VEXILOR_TARGET_CLONES(...)
#else
#define VEXILOR_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

namespace vexilor {

// nearest() for the hot loops: the same result (halves away from zero) by
// truncation, with nearest() itself for values outside the int range.
inline int fast_nearest(double x) {
  if (!(x > -2147483647.0 && x < 2147483647.0)) return nearest(x);
  const int t = static_cast<int>(x);
  const double f = x - t;
  if (f >= 0.5) return t + 1;
  if (f <= -0.5) return t - 1;
  return t;
}

// A distribution of at most MAX_PATTERN_LENGTH entries; n = 0 is empty.
struct FixedDistribution {
  double v[MAX_PATTERN_LENGTH] = {};
  int n = 0;
};

FixedDistribution to_fixed(const IsotopeDistribution& d);  // keeps the first 16 entries
IsotopeDistribution to_vector(const FixedDistribution& d);

// r = a convolved with b (r may be a or b).
void convolve_fixed(const FixedDistribution& a, const FixedDistribution& b, FixedDistribution& r);
FixedDistribution power_fixed(FixedDistribution p, int n);

// Maximum number of sulfur atoms any mass can be given.
constexpr int kMaxSulfur = 8;

// Writes the untagged patterns of the mass to out[0..a] and returns a + 1.
int expected_fixed(double mass, FixedDistribution out[kMaxSulfur + 1]);

// As expected_fixed, but returns the patterns in shared storage, valid until
// the next call, with a version that changes whenever their content may.
const FixedDistribution* expected_shared(double mass, int& count, uint64_t& version);

// True when building expected patterns can print convolution warnings (an
// empty base or tag pattern); then no pattern work may be skipped or reused.
bool patterns_can_warn();

// True when expected_distributions(mass) would not move the mass cache.
bool leaves_mass_cache(double mass);

// Whether evaluate_match would find an eligible expected pattern for the
// observed intensities of the match, of magnitude s (as evaluate_match sums
// them). Calls expected_distributions' work for the mass, so only where that
// leaves the mass cache as it is.
bool has_eligible_pattern(const PatternMatch& match, double s, double mass);

// The candidate patterns of a mass (tag-major, as evaluate_match orders
// them) built from a fresh cache at the mass's step count, within 1e-9 of
// the exact ones in relative terms; records that the mass cache moves there
// (the move itself waits until the exact patterns are needed). nullptr when
// no such approximation is kept: low masses, step counts beyond 8191,
// patterns with negative entries, or patterns that can warn.
struct ApproximatePatterns {
  std::vector<FixedDistribution> patterns;
  std::vector<double> totals;  // the sum of each pattern's entries
};
const ApproximatePatterns* approximate_candidates(double mass);
// True when an expected pattern of some mass of at least lowest_mass could
// stop the run (a low mass below the mass of the sulfur atoms it allows).
// Conservative: may say true for masses that cannot fail.
bool low_mass_can_fail(double lowest_mass);

// Whether the search on this thread takes its shortcuts (the bound and
// window passes, the early rule-outs of evaluation): on unless a test turns
// them off to hold the fast results to the plain walk. Workers of a search
// take the setting of the thread that starts them.
bool search_shortcuts();
void set_search_shortcuts(bool on);

// Sulfur atoms allowed for a mass (needs prepare_patterns).
int sulfur_count_for_mass(double mass);

// The tag distributions as prepared (first 16 entries of each).
int tag_total();
const FixedDistribution& tag_pattern(int t);

// Step count of the mass cache.
int mass_cache_steps();

// The mass cache of the calling thread as a value: its step count and the
// moves that make its content (the content after a chain of moves depends
// on the chain through rounding, not on the step count alone).
struct MassCacheState {
  struct Move {
    int steps;
    bool fresh;
  };
  bool known = true;
  int steps = 0, built_steps = 0;
  FixedDistribution cache;
  std::vector<Move> pending;
};
MassCacheState save_mass_cache();
// Makes the calling thread's cache exactly the saved one (tables prepared).
void restore_mass_cache(const MassCacheState& state);

// What a search that began with forget_mass_cache did that depends on the
// state it did not know: the step counts leaves_mass_cache was asked about
// (answered false) before the first move, and that move.
struct MassCacheTrace {
  std::vector<int> probes;
  bool moved = false;
  int first_move = 0;
  // True when the same search, begun at `steps` instead, would have made
  // the same calls with the same results and left the same cache.
  bool holds_from(int steps) const;
};
// Makes the calling thread's cache state unknown: the next move builds it
// afresh, and the trace starts empty. For a worker that does not yet know
// where the serial search will have left the cache.
void forget_mass_cache();
const MassCacheTrace& mass_cache_trace();

// correlate_pattern and fit_error on a fixed distribution.
double correlate_pattern_fixed(const MsRun& run, const FixedDistribution& pattern, int first, int last, double x,
                               double spacing);
double fit_error_fixed(const double observed[20], const FixedDistribution& pattern, int shift);

// The spread of the grid residuals of a candidate (R2, their mean, its
// charge and peak count); 0 when rounding makes the radicand negative.
double grid_spread(double r2, double mean, int charge, int count);

// find_matches walking every peak of each pass, as the search is defined;
// find_matches gives the same results faster on sorted lists and falls back
// to this for the others.
void find_matches_plain(std::vector<PatternMatch>& matches, const MsRun& run, const std::vector<Peak>& peaks,
                        int charge, int first, int last);

struct ScanLookup;

// While an object of this class lives, the correlations of `run` computed on
// the creating thread find peaks through a bucket index of each of its scans
// whose m/z values ascend (the result equals find_peak's, which is a
// lower-bound search on such a scan). The run must not change meanwhile.
// Scopes nest per thread; the previous binding comes back at destruction.
class ScanLookupScope {
 public:
  explicit ScanLookupScope(const MsRun& run);  // builds the index
  // Binds owner's index on the calling thread (a worker) without copying
  // it; owner must outlive this scope.
  explicit ScanLookupScope(const ScanLookupScope& owner);
  ~ScanLookupScope();
  ScanLookupScope& operator=(const ScanLookupScope&) = delete;

 private:
  const ScanLookup* owned_ = nullptr;
  const ScanLookup* bound_ = nullptr;
  const ScanLookup* previous_ = nullptr;
};

// Forgets the tables so that the next prepare_patterns rebuilds them from
// the current settings. For tests that change the pattern settings.
void reset_pattern_tables();

}  // namespace vexilor
