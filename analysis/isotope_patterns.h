#pragma once
// Expected isotope patterns: convolution with a 16-entry cap, powers of a
// distribution, and the tables (mixtures, blur steps, mass cache, sulfur
// counts) from which the expected pattern of any mass, sulfur count and tag
// is built, owned by one search context with its mass cache. Then the
// allocation-free forms the search and evaluation use per candidate.

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/match_record.h"
#include "common/numeric.h"
#include "settings/Setting.h"

// Functions built for several instruction sets, one chosen at load time
// (their results are the same on each). Not under ThreadSanitizer, whose
// run-time is not ready when the choice is made.
#if defined(__SANITIZE_THREAD__)
#define VEXILOR_TARGET_CLONES(...)
#else
#define VEXILOR_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

namespace vexilor {

constexpr int MAX_PATTERN_LENGTH = 16;

// The product distribution of a and b, cut to its first 16 entries (not
// renormalised). An empty operand prints a warning and gives an empty result.
IsotopeDistribution convolve(const IsotopeDistribution& a, const IsotopeDistribution& b);

// p convolved with itself n times by repeated squaring; n = 0 gives [1.0].
IsotopeDistribution distribution_power(const IsotopeDistribution& p, int n);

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

// The candidate patterns of a mass (tag-major, as evaluate_match orders
// them) built from a fresh cache at the mass's step count, within 1e-9 of
// the exact ones in relative terms.
struct ApproximatePatterns {
  std::vector<FixedDistribution> patterns;
  std::vector<double> totals;  // the sum of each pattern's entries
};

// A mass cache as a value: its step count and the moves that make its
// content (the content after a chain of moves depends on the chain through
// rounding, not on the step count alone).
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

// The tables from which the expected pattern of any mass, sulfur count and
// tag is built (mixtures, blur steps, sulfur counts, tags), and the mass
// cache that the searches using them move. One search context owns one;
// they are never shared between threads.
class PatternTables {
 public:
  // Builds the tables from the pattern settings and tags. Fatal when
  // PatternMatching/iBlurStep is outside 1..100.
  explicit PatternTables(const Settings& settings);
  // The same tables with the mass cache at 0 steps, no pattern set kept and
  // no approximation built: for a worker of the search that owns these.
  PatternTables prepared_copy() const;
  PatternTables(PatternTables&&) noexcept;
  PatternTables& operator=(PatternTables&&) noexcept;
  ~PatternTables();

  // Brings the mass cache to n blur steps (n >= 0).
  void set_mass_power(int n);

  // The untagged patterns of a molecule of this mass, indexed by sulfur
  // count 0..a (a the count the mass allows). May move the mass cache.
  std::vector<IsotopeDistribution> expected_distributions(double mass);
  // Tag-major: entry t * (a + 1) + s is expected_distributions(mass)[s]
  // convolved with tag t.
  std::vector<IsotopeDistribution> candidate_patterns(double mass);
  // Writes the untagged patterns of the mass to out[0..a] and returns a + 1.
  int expected_fixed(double mass, FixedDistribution out[kMaxSulfur + 1]);
  // As expected_fixed, but returns the patterns in storage of these tables,
  // valid until the next call, with a version that changes whenever their
  // content may.
  const FixedDistribution* expected_shared(double mass, int& count, uint64_t& version);

  // True when building expected patterns can print convolution warnings (an
  // empty base or tag pattern); then no pattern work may be skipped or reused.
  bool can_warn() const;
  // True when expected_distributions(mass) would not move the mass cache.
  bool leaves_mass_cache(double mass);
  // The approximate candidate patterns of the mass; records that the mass
  // cache moves there (the move itself waits until the exact patterns are
  // needed). nullptr when no such approximation is kept: low masses, step
  // counts beyond 8191, patterns with negative entries, or patterns that
  // can warn. Valid until the next call.
  const ApproximatePatterns* approximate_candidates(double mass);
  // True when an expected pattern of some mass of at least lowest_mass could
  // stop the run (a low mass below the mass of the sulfur atoms it allows).
  // Conservative: may say true for masses that cannot fail.
  bool low_mass_can_fail(double lowest_mass) const;

  // Sulfur atoms allowed for a mass.
  int sulfur_count_for_mass(double mass) const;
  // The tag distributions as prepared (first 16 entries of each).
  int tag_total() const;
  const FixedDistribution& tag_pattern(int t) const;

  // Step count of the mass cache.
  int mass_cache_steps() const;
  MassCacheState save_mass_cache() const;
  // Makes the cache exactly the saved one.
  void restore_mass_cache(const MassCacheState& state);
  // Makes the cache state unknown: the next move builds it afresh, and the
  // trace starts empty. For a worker that does not yet know where the
  // serial search will have left the cache.
  void forget_mass_cache();
  const MassCacheTrace& mass_cache_trace() const;

  struct State;  // the tables and the cache (named here for the unit's own helpers)

 private:
  PatternTables();
  std::unique_ptr<State> s_;
};

}  // namespace vexilor
