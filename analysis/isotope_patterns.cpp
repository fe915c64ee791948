#include "analysis/isotope_patterns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/console.h"
#include "common/fatal.h"
#include "common/numeric.h"

namespace vexilor {

namespace {

constexpr double kSulfurMass = 31.972071;
// From this mass on, expected patterns are built from the mixtures and the
// mass cache: mixture s holds the mass of kMaxSulfur sulfur atoms as s
// sulfur atoms and the base pattern of the rest, which fits in any molecule
// this heavy whatever its sulfur count; the cache holds the remaining mass.
constexpr double kHighMassBoundary = kMaxSulfur * kSulfurMass;
constexpr int kSulfurTableSize = 91;  // masses 0, 100, ..., 9000
constexpr int kMaxApproximations = 4096;
// And at most as many patterns as that many entries hold with one tag, so
// that the table's memory does not grow with the number of tags.
constexpr size_t kMaxApproximatePatterns = size_t{kMaxApproximations} * (kMaxSulfur + 1);

// A move of the mass cache by d = n - c steps (d != 0) builds it afresh,
// as B[1] to the power n, when the mass went down (a power cannot be divided
// out again) or rose by more than kMassCacheForwardLimit steps; a shorter
// rise convolves the cache forward with B[1..4], a few products instead of
// a whole power. Which moves are fresh fixes the cache's content to the
// last bit (forward moves round along their path), and so every expected
// pattern above the low-mass branch: the moves themselves and the parallel
// search's check that a worker's chunk began as the serial search's would
// (MassCacheTrace::holds_from) must both ask this one rule.
constexpr int kMassCacheForwardLimit = 16;

constexpr bool mass_cache_move_is_fresh(int64_t d) { return d < 0 || d > kMassCacheForwardLimit; }

const FixedDistribution& sulfur_distribution() {
  static const FixedDistribution d = to_fixed({0.9493, 0.0076, 0.0429, 0.0, 0.0002});
  return d;
}

}  // namespace

struct PatternTables::State {
  FixedDistribution power32;
  FixedDistribution mixtures[kMaxSulfur + 1];
  FixedDistribution blur[5];
  double blur_reciprocal = 0;
  FixedDistribution cache;
  int cache_steps = 0;  // where the cache is, once the moves below are made
  // The cache moves are made when some caller needs the cache's content:
  // many evaluations end before they do. Moves since the content was last
  // built, in order; a fresh start (mass_cache_move_is_fresh) drops the
  // ones before it, whose results it would not use.
  struct Move {
    int steps;
    bool fresh;
  };
  std::vector<Move> pending;
  int built_steps = 0;  // the step count of `cache` as built
  // False after forget_mass_cache: the step count is unknown, so the first
  // move builds the cache afresh. What depends on the unknown count (the
  // probes before that move, and the move) is kept in `trace`.
  bool known = true;
  MassCacheTrace trace;
  // Candidate patterns from a freshly built cache, by step count and sulfur
  // count: within 1e-9 of the cache's own in relative terms, whatever path
  // it took (sums of positive products), so they can show a candidate
  // ineligible before the cache is moved. Only with non-negative patterns.
  bool approximations = false;
  // Indexed by step count * (kMaxSulfur + 1) + sulfur count; made on first use.
  std::vector<std::unique_ptr<ApproximatePatterns>> approximate;
  int approximations_live = 0;
  size_t approximate_patterns_live = 0;
  int64_t last_key = -1;  // the entry asked for last (entries never move)
  const ApproximatePatterns* last_entry = nullptr;
  int sulfur_table[kSulfurTableSize] = {};
  std::vector<FixedDistribution> tags;
  uint64_t cache_generation = 0;  // changes whenever the cache content does
  // An empty base pattern makes every expected pattern warn; then nothing
  // is reused, so that each call prints its warnings.
  bool can_warn = false;
  // The last untagged patterns built, reused while their inputs stay.
  struct {
    bool valid = false;
    bool high = false;
    int steps = 0;  // low branch: blur steps; high branch: cache generation
    uint64_t generation = 0;
    int sulfur = 0;
    int count = 0;
    uint64_t version = 0;
    FixedDistribution out[kMaxSulfur + 1];
  } last;
  // Versions of built pattern sets; never reused by these tables (the sets
  // that compare them belong to the same search context).
  uint64_t last_version = 0;
  uint64_t next_version() { return ++last_version; }
};

FixedDistribution to_fixed(const IsotopeDistribution& d) {
  FixedDistribution r;
  r.n = static_cast<int>(std::min<size_t>(d.size(), MAX_PATTERN_LENGTH));
  for (int i = 0; i < r.n; ++i) r.v[i] = d[static_cast<size_t>(i)];
  return r;
}

IsotopeDistribution to_vector(const FixedDistribution& d) { return IsotopeDistribution(d.v, d.v + d.n); }

// Each kept entry r[k] is formed from 0 by adding a[i] * b[k - i] for rising
// i: the very additions, in the very order, that the plain loop (i outer, j
// inner, r[i + j] += a[i] * b[j]) makes into r[k]. Entries past 16 are never
// kept.
//
// All 16 entries are formed side by side, four at a time, from one operand
// padded with zeros, stepping through the shorter operand (through b
// downwards, which is a upwards). The extra terms are a factor times a
// padded zero: a zero when the factor is finite, and adding a zero leaves
// every sum as it is (a sum that starts at +0 never becomes -0). A factor
// that is not finite makes its extra terms NaN, and so some entry; when any
// entry comes out non-finite, the entries are formed one by one instead.
namespace {

// Four lanes: one instruction per operation where the processor has AVX
// (the same IEEE operations, lane by lane, as two SSE2 instructions).
typedef double Quad __attribute__((vector_size(32)));
constexpr int kQuads = MAX_PATTERN_LENGTH / 4;

// sum[k] = sum over the steps t = 0..steps-1 of factor[t] * row_t[k], added
// in step order, where row_t[k] = padded[16 + k - offset(t)]. True when every
// sum is finite.
template <bool kDown>
inline bool padded_sums(const double* factor, int steps, const double* padded, Quad sum[kQuads]) {
  for (int k = 0; k < kQuads; ++k) sum[k] = Quad{0.0, 0.0, 0.0, 0.0};
  for (int t = 0; t < steps; ++t) {
    const int shift = kDown ? steps - 1 - t : t;
    const double f = kDown ? factor[steps - 1 - t] : factor[t];
    const Quad ff = {f, f, f, f};
    const double* row = padded + MAX_PATTERN_LENGTH - shift;
    for (int k = 0; k < kQuads; ++k) {
      Quad part;
      std::memcpy(&part, row + 4 * k, sizeof part);
      sum[k] += ff * part;
    }
  }
  // x * 0 is 0 for a finite x and NaN otherwise.
  const Quad probe = (sum[0] * 0.0 + sum[1] * 0.0) + (sum[2] * 0.0 + sum[3] * 0.0);
  return probe[0] == 0 && probe[1] == 0 && probe[2] == 0 && probe[3] == 0;
}

}  // namespace

VEXILOR_TARGET_CLONES("avx", "default") void convolve_fixed(const FixedDistribution& a,
                                                                     const FixedDistribution& b, FixedDistribution& r) {
  if (a.n == 0 || b.n == 0) {
    print_error_text("** Warning! convolution of zero-length signal occured **\n");
    r.n = 0;
    return;
  }
  const int n = std::min(a.n + b.n - 1, MAX_PATTERN_LENGTH);
  const bool over_b = b.n <= a.n;
  const FixedDistribution& wide = over_b ? a : b;
  double padded[2 * MAX_PATTERN_LENGTH] = {};  // wide[j] at padded[16 + j]
  for (int j = 0; j < wide.n; ++j) padded[MAX_PATTERN_LENGTH + j] = wide.v[j];
  Quad sum[kQuads];
  const bool finite = over_b ? padded_sums<true>(b.v, b.n, padded, sum) : padded_sums<false>(a.v, a.n, padded, sum);
  if (finite) {
    // Every input has been read: r may be a or b.
    const double* entries = reinterpret_cast<const double*>(sum);
    for (int k = 0; k < MAX_PATTERN_LENGTH; ++k) r.v[k] = k < n ? entries[k] : 0.0;
    r.n = n;
    return;
  }
  FixedDistribution out;
  out.n = n;
  for (int k = 0; k < out.n; ++k) {
    const int i_low = std::max(0, k - (b.n - 1));
    const int i_high = std::min(a.n - 1, k);
    double one = 0;
    for (int i = i_low; i <= i_high; ++i) one += a.v[i] * b.v[k - i];
    out.v[k] = one;
  }
  r = out;
}

FixedDistribution power_fixed(FixedDistribution p, int n) {
  FixedDistribution r;
  r.n = 1;
  r.v[0] = 1.0;
  for (;;) {
    if (n & 1) convolve_fixed(r, p, r);
    if (n < 2) break;
    convolve_fixed(p, p, p);
    n >>= 1;
  }
  return r;
}

IsotopeDistribution convolve(const IsotopeDistribution& a, const IsotopeDistribution& b) {
  FixedDistribution r;
  convolve_fixed(to_fixed(a), to_fixed(b), r);
  return to_vector(r);
}

IsotopeDistribution distribution_power(const IsotopeDistribution& p, int n) {
  return to_vector(power_fixed(to_fixed(p), std::max(n, 0)));
}

namespace {

// Records the move of the cache to n steps.
void note_mass_power(PatternTables::State& t, int n) {
  if (!t.known) {
    t.known = true;
    t.trace.moved = true;
    t.trace.first_move = n;
    t.pending.assign(1, {n, true});
    t.cache_steps = n;
    return;
  }
  const int d = n - t.cache_steps;  // both >= 0, so no overflow
  if (d == 0) return;
  const bool fresh = mass_cache_move_is_fresh(d);
  if (fresh) t.pending.clear();
  t.pending.push_back({n, fresh});
  t.cache_steps = n;
}

// Makes the recorded moves, each as it would have been made at once.
void build_cache(PatternTables::State& t) {
  for (const PatternTables::State::Move& move : t.pending) {
    if (move.fresh) {
      t.cache = power_fixed(t.blur[1], move.steps);
    } else {
      int d = move.steps - t.built_steps;
      while (d > 4) {
        convolve_fixed(t.cache, t.blur[4], t.cache);
        d -= 4;
      }
      convolve_fixed(t.cache, t.blur[d], t.cache);
    }
    t.built_steps = move.steps;
    ++t.cache_generation;
  }
  t.pending.clear();
}

int high_mass_steps(const PatternTables::State& t, double mass) {
  return std::max(0, fast_nearest((mass - kHighMassBoundary) * t.blur_reciprocal));
}

bool non_negative(const FixedDistribution& d) {
  for (int k = 0; k < d.n; ++k) {
    if (!(d.v[k] >= 0)) return false;
  }
  return true;
}

}  // namespace

PatternTables::PatternTables(const Settings& settings) : s_(std::make_unique<State>()) {
  State& t = *s_;
  const auto& pm = settings.PatternMatching;
  const FixedDistribution base = to_fixed(pm.BasePattern);
  t.power32 = power_fixed(base, 32);
  for (int s = 0; s <= kMaxSulfur; ++s) {
    convolve_fixed(power_fixed(base, nearest((kMaxSulfur - s) * kSulfurMass)), power_fixed(sulfur_distribution(), s),
                   t.mixtures[s]);
  }
  if (pm.iBlurStep < 1 || pm.iBlurStep > 100) VEXILOR_FATAL("PatternMatching::iBlurStep setting is out of range");
  t.blur[0] = FixedDistribution();
  t.blur[0].n = 1;
  t.blur[0].v[0] = 1.0;
  t.blur[1] = power_fixed(base, pm.iBlurStep);
  for (int k = 2; k <= 4; ++k) convolve_fixed(t.blur[k - 1], t.blur[1], t.blur[k]);
  t.blur_reciprocal = 1.0 / pm.iBlurStep;
  t.cache_steps = 0;
  t.built_steps = 0;
  t.pending.clear();
  t.approximate.clear();
  t.approximations_live = 0;
  t.approximate_patterns_live = 0;
  t.last_key = -1;
  t.last_entry = nullptr;
  t.cache = t.blur[0];
  for (int k = 0; k < kSulfurTableSize; ++k) {
    int count = 0;
    for (double limit : pm.SulfurLimit) {
      if (!(limit <= k * 100.0)) break;
      ++count;
    }
    t.sulfur_table[k] = std::min(count, kMaxSulfur);
  }
  t.tags.clear();
  t.can_warn = base.n == 0;
  bool non_negative_tags = true;
  for (const IsotopeDistribution& tag : settings.tag_distributions) {
    t.tags.push_back(to_fixed(tag));
    if (tag.empty()) t.can_warn = true;
    non_negative_tags = non_negative_tags && non_negative(t.tags.back());
  }
  t.approximations = !t.can_warn && non_negative_tags && non_negative(t.blur[1]);
  for (const FixedDistribution& m : t.mixtures) t.approximations = t.approximations && non_negative(m);
}

PatternTables PatternTables::prepared_copy() const {
  const State& from = *s_;
  PatternTables copy;
  copy.s_ = std::make_unique<State>();
  State& t = *copy.s_;
  t.power32 = from.power32;
  for (int s = 0; s <= kMaxSulfur; ++s) t.mixtures[s] = from.mixtures[s];
  for (int k = 0; k < 5; ++k) t.blur[k] = from.blur[k];
  t.blur_reciprocal = from.blur_reciprocal;
  t.cache = t.blur[0];
  t.approximations = from.approximations;
  std::copy(std::begin(from.sulfur_table), std::end(from.sulfur_table), std::begin(t.sulfur_table));
  t.tags = from.tags;
  t.can_warn = from.can_warn;
  return copy;
}

PatternTables::PatternTables() = default;
PatternTables::PatternTables(PatternTables&&) noexcept = default;
PatternTables& PatternTables::operator=(PatternTables&&) noexcept = default;
PatternTables::~PatternTables() = default;

int PatternTables::tag_total() const { return static_cast<int>(s_->tags.size()); }

const FixedDistribution& PatternTables::tag_pattern(int t) const { return s_->tags[static_cast<size_t>(t)]; }

int PatternTables::mass_cache_steps() const { return s_->cache_steps; }

void PatternTables::set_mass_power(int n) {
  State& t = *s_;
  note_mass_power(t, n);
  build_cache(t);
}

bool PatternTables::can_warn() const { return s_->can_warn; }

bool PatternTables::leaves_mass_cache(double mass) {
  State& t = *s_;
  if (!(mass >= kHighMassBoundary)) return true;
  const int n = high_mass_steps(t, mass);
  if (!t.known) {
    t.trace.probes.push_back(n);
    return false;
  }
  return n == t.cache_steps;
}

MassCacheState PatternTables::save_mass_cache() const {
  const State& t = *s_;
  MassCacheState state;
  state.known = t.known;
  state.steps = t.cache_steps;
  state.built_steps = t.built_steps;
  state.cache = t.cache;
  state.pending.reserve(t.pending.size());
  for (const State::Move& move : t.pending) state.pending.push_back({move.steps, move.fresh});
  return state;
}

void PatternTables::restore_mass_cache(const MassCacheState& state) {
  State& t = *s_;
  t.known = state.known;
  t.cache_steps = state.steps;
  t.built_steps = state.built_steps;
  t.cache = state.cache;
  t.pending.clear();
  for (const MassCacheState::Move& move : state.pending) t.pending.push_back({move.steps, move.fresh});
  t.trace = MassCacheTrace();
  ++t.cache_generation;  // patterns built from the old content are stale
}

void PatternTables::forget_mass_cache() {
  State& t = *s_;
  t.known = false;
  t.pending.clear();
  t.trace = MassCacheTrace();
  ++t.cache_generation;
}

const MassCacheTrace& PatternTables::mass_cache_trace() const { return s_->trace; }

bool MassCacheTrace::holds_from(int steps) const {
  for (int probe : probes) {
    if (probe == steps) return false;
  }
  if (!moved) return true;
  // Only a fresh start from `steps` builds what the first move here built;
  // no move (d = 0) or a forward one would not.
  return mass_cache_move_is_fresh(int64_t{first_move} - steps);
}

const ApproximatePatterns* PatternTables::approximate_candidates(double mass) {
  State& t = *s_;
  if (!t.approximations || !(mass >= kHighMassBoundary)) return nullptr;
  const int n = high_mass_steps(t, mass);
  // Each convolution of positive entries errs by at most 17 * 2^-53 per
  // entry, and the cache has taken at most one per step since it was last
  // built fresh, so up to 8191 steps (masses of some 131,000 Da with the
  // default blur step) the 1e-9 hold with room to spare. Beyond, no
  // approximation is kept, which also keeps the table small.
  if (n > 8191) return nullptr;
  // Counts of pending moves far beyond any run's would loosen the bound.
  if (t.pending.size() > 100000) build_cache(t);
  note_mass_power(t, n);
  const int a = sulfur_count_for_mass(mass);
  const int tags = static_cast<int>(t.tags.size());
  const size_t total = static_cast<size_t>(tags) * static_cast<size_t>(a + 1);
  // With hundreds of tags an entry costs about as much to build as the
  // exact patterns it would spare, and a few of them would fill the table:
  // none is kept (evaluation then takes the exact patterns, with the same
  // results).
  if (total > kMaxApproximatePatterns / 16) return nullptr;
  const int64_t key = int64_t{n} * (kMaxSulfur + 1) + a;
  if (key == t.last_key) return t.last_entry;
  if (static_cast<size_t>(key) >= t.approximate.size()) t.approximate.resize(static_cast<size_t>(key) + 1);
  std::unique_ptr<ApproximatePatterns>& slot = t.approximate[static_cast<size_t>(key)];
  if (!slot) {
    // At most kMaxApproximations entries live at a time, whatever the masses.
    if (t.approximations_live == kMaxApproximations ||
        t.approximate_patterns_live + total > kMaxApproximatePatterns) {
      for (std::unique_ptr<ApproximatePatterns>& kept : t.approximate) kept.reset();
      t.approximations_live = 0;
      t.approximate_patterns_live = 0;
    }
    slot = std::make_unique<ApproximatePatterns>();
    ++t.approximations_live;
    t.approximate_patterns_live += total;
  }
  ApproximatePatterns& entry = *slot;
  if (entry.patterns.size() != total) {
    const FixedDistribution fresh = power_fixed(t.blur[1], n);
    std::vector<FixedDistribution>& cand = entry.patterns;
    cand.resize(total);
    for (int s = 0; s <= a; ++s) {
      FixedDistribution untagged;
      convolve_fixed(t.mixtures[s], fresh, untagged);
      for (int g = 0; g < tags; ++g)
        convolve_fixed(untagged, t.tags[static_cast<size_t>(g)], cand[static_cast<size_t>(g * (a + 1) + s)]);
    }
    entry.totals.assign(total, 0.0);
    for (size_t c = 0; c < total; ++c)
      for (int k = 0; k < cand[c].n; ++k) entry.totals[c] += cand[c].v[k];
  }
  t.last_key = key;
  t.last_entry = &entry;
  return &entry;
}

bool PatternTables::low_mass_can_fail(double lowest_mass) const {
  const State& t = *s_;
  if (!(lowest_mass > -1e300)) return true;
  // Masses that round to table index k (widened by a unit for the rounding
  // at the edges) below the high-mass boundary allow T[k] sulfur atoms; or
  // kMaxSulfur when the index is below 0.
  if (lowest_mass < 0) return true;  // index 0 with any sulfur, or below 0
  for (int k = 0; k <= 3; ++k) {
    const double lo = std::max(lowest_mass, k * 100.0 - 51);
    const double hi = std::min(kHighMassBoundary, k * 100.0 + 51);
    if (lo < hi && lo < t.sulfur_table[k] * kSulfurMass) return true;
  }
  return false;
}

int PatternTables::sulfur_count_for_mass(double mass) const {
  const int p = fast_nearest(mass * 0.01);
  return (p >= 0 && p < kSulfurTableSize) ? s_->sulfur_table[p] : kMaxSulfur;
}

const FixedDistribution* PatternTables::expected_shared(double mass, int& count, uint64_t& version) {
  State& t = *s_;
  auto& last = t.last;
  const int a = sulfur_count_for_mass(mass);
  if (mass >= kHighMassBoundary) {
    note_mass_power(t, high_mass_steps(t, mass));
    build_cache(t);
    // The result depends only on the cache content and the sulfur count.
    if (t.can_warn || !(last.valid && last.high && last.generation == t.cache_generation && last.sulfur == a)) {
      for (int s = 0; s <= a; ++s) convolve_fixed(t.mixtures[s], t.cache, last.out[s]);
      last.valid = true;
      last.high = true;
      last.generation = t.cache_generation;
      last.sulfur = a;
      last.count = a + 1;
      last.version = t.next_version();
    }
  } else {
    const double rest = mass - a * kSulfurMass;
    if (rest < 0) VEXILOR_FATAL("internal error: sulfur mass exceeded protein mass");
    const int n = nearest(rest * t.blur_reciprocal);
    if (t.can_warn || !(last.valid && !last.high && last.steps == n && last.sulfur == a)) {
      FixedDistribution* out = last.out;
      out[0] = power_fixed(t.blur[1], n);
      for (int s = 0; s < a; ++s) convolve_fixed(out[s], sulfur_distribution(), out[s + 1]);
      FixedDistribution q = t.power32;
      for (int s = a - 1; s >= 0; --s) {
        convolve_fixed(out[s], q, out[s]);
        if (s > 0) convolve_fixed(q, t.power32, q);
      }
      last.valid = true;
      last.high = false;
      last.steps = n;
      last.sulfur = a;
      last.count = a + 1;
      last.version = t.next_version();
    }
  }
  count = last.count;
  version = last.version;
  return last.out;
}

int PatternTables::expected_fixed(double mass, FixedDistribution out[kMaxSulfur + 1]) {
  int count = 0;
  uint64_t version = 0;
  const FixedDistribution* shared = expected_shared(mass, count, version);
  for (int s = 0; s < count; ++s) out[s] = shared[s];
  return count;
}

std::vector<IsotopeDistribution> PatternTables::expected_distributions(double mass) {
  FixedDistribution out[kMaxSulfur + 1];
  const int count = expected_fixed(mass, out);
  std::vector<IsotopeDistribution> result;
  for (int s = 0; s < count; ++s) result.push_back(to_vector(out[s]));
  return result;
}

std::vector<IsotopeDistribution> PatternTables::candidate_patterns(double mass) {
  FixedDistribution untagged[kMaxSulfur + 1];
  const int count = expected_fixed(mass, untagged);
  std::vector<IsotopeDistribution> result;
  for (int t = 0; t < tag_total(); ++t) {
    for (int s = 0; s < count; ++s) {
      FixedDistribution r;
      convolve_fixed(untagged[s], tag_pattern(t), r);
      result.push_back(to_vector(r));
    }
  }
  return result;
}

}  // namespace vexilor
