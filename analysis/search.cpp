#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "analysis/search.h"

#include "analysis/candidate_rules.h"
#include "analysis/correlations.h"
#include "analysis/evaluation.h"
#include "analysis/isotope_patterns.h"
#include "analysis/parallel_search.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "common/numeric.h"

namespace vexilor {

namespace {

constexpr int kObservedOffset = 4;  // element of `observed` holding offset 0
// Below about this many peaks in a forward pass, walking them all is cheaper
// than visiting the 21 grid windows (measured on dense generated runs).
constexpr int kSparsePassPeaks = 40;

inline int round_offset(double x) { return fast_nearest(x); }

// Four doubles, and four masks of all ones or all zeros, as the processor's
// vector registers hold them (two halves without AVX).
typedef double Double4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));

// (By reference: a vector passed by value would change the calling
// convention between the AVX and the plain builds of a caller.)
inline void load4(Double4& v, const double* p) { std::memcpy(&v, p, sizeof v); }

inline double lane_sum(const Double4& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

inline long long lane_total(const Mask4& v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Where the mask is set, a; elsewhere b.
inline void select4(Double4& out, const Mask4& mask, const Double4& a, const Double4& b) {
  out = reinterpret_cast<Double4>((reinterpret_cast<Mask4>(a) & mask) | (reinterpret_cast<Mask4>(b) & ~mask));
}

inline void masked4(Double4& out, const Double4& a, const Mask4& mask) {
  out = reinterpret_cast<Double4>(reinterpret_cast<Mask4>(a) & mask);
}

typedef int Int4 __attribute__((vector_size(16)));

// nearest() for 0 <= x < 2^31, without a branch.
inline int nearest_nonnegative(double x) {
  const int t = static_cast<int>(x);
  return t + (x - t >= 0.5);
}

// Peaks that never start a candidate and never count in either pass.
inline bool usable(const Peak& p) { return p.intensity != 0 && std::isfinite(p.intensity) && std::isfinite(p.mz); }

// m/z ascending, equal m/z by intensity ascending; a NaN intensity sorts
// last so that the order stays strict.
inline bool peak_less(const Peak& a, const Peak& b) {
  if (a.mz != b.mz) return a.mz < b.mz;
  if (std::isnan(b.intensity)) return !std::isnan(a.intensity);
  return a.intensity < b.intensity;
}

// Appends the working record or lets it replace the last one, as
// rules.same_candidate says.
void store_match(std::vector<PatternMatch>& matches, const PatternMatch& rec, const CandidateRules& rules) {
  if (!matches.empty()) {
    PatternMatch& prev = matches.back();
    if (rules.same_candidate(prev, rec)) {
      if (!(prev.score > rec.score)) prev = rec;
      return;
    }
  }
  matches.push_back(rec);
}

// A start b that re-centres to `refined` hands the search on: past every
// peak below refined but the last, which becomes the next start's bound.
inline void hand_on(const Peak* p, int n, double refined, int& b, double& next_start) {
  while (b + 2 < n && refined > p[b + 2].mz) ++b;
  next_start = p[b].mz;
}

}  // namespace

double grid_spread(double r2, double mean, int charge, int count) {
  // A negative radicand is rounding (all residuals equal): the spread is 0.
  const double radicand = r2 / charge / count - mean * mean;
  return radicand < 0 ? 0 : std::sqrt(radicand);
}

void find_matches_plain(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                        const std::vector<Peak>& peaks, int charge, int first, int last) {
  // The record holds the charge in a signed byte; other charges are refused.
  if (charge < 1 || charge > 127) return;
  PatternMatch rec;
  rec.first_scan = first;
  rec.last_scan = last;
  rec.charge = static_cast<int8_t>(charge);
  if (peaks.empty()) return;

  const CandidateRules rules(context.settings, charge);
  const double z = rules.z;
  const Peak* p = peaks.data();
  const int n = static_cast<int>(peaks.size());
  double* obs = rec.observed + kObservedOffset;
  double next_start = 0.0;

  for (int b = 0; b < n; ++b) {
    const double e = p[b].mz;
    const double h = p[b].intensity;
    if (!usable(p[b]) || e < next_start) continue;
    next_start = e + rules.start_gap;
    for (double& v : rec.observed) v = 0;
    obs[0] = h;
    int distinct = 1, count = 1;
    double r1 = 0, r2 = 0, off_grid = 0;
    if (b == n - 1) continue;

    for (int j = b + 1; j < n; ++j) {
      if (!usable(p[j])) continue;
      const double o = (p[j].mz - e) * z;
      const int i = round_offset(o);
      if (i > 15) break;
      if (i < 0) VEXILOR_FATAL("find_matches - peaks not sorted correctly");
      const double r = o - i;
      if (!rules.on_grid(r)) {
        off_grid += p[j].intensity;
      } else {
        if (obs[i] == 0) ++distinct;
        obs[i] += p[j].intensity;
        r1 += r;
        r2 += r * r;
        ++count;
      }
    }
    if (CandidateRules::too_few_offsets(distinct)) continue;

    for (int j = b - 1; j >= 0; --j) {
      if (!usable(p[j])) continue;
      const double o = (e - p[j].mz) * z;
      if (rules.past_back_end(o)) break;
      const int v = round_offset(o);
      if (!rules.on_grid(o - v)) continue;
      if (v == 0) {
        obs[0] += p[j].intensity;
        r1 -= o;
        r2 += o * o;
        ++count;
      } else if (v >= 1 && v <= 4) {
        // Offsets below -4 have no slot; peaks above the start (v < 0) only
        // occur in an unsorted list.
        obs[-v] += p[j].intensity;
      }
    }

    const double mean = r1 / z / count;
    const double refined = e + mean;
    if (rules.recentres(mean, refined, p[b + 1].mz)) {  // (b < n - 1 here)
      hand_on(p, n, refined, b, next_start);
      continue;  // the loop goes on with peak b + 1
    }

    rec.mz = refined;
    rec.mz_deviation = grid_spread(r2, mean, charge, count);
    rec.noise = off_grid;
    if (!evaluate_match(context, run, rec, refined * z)) continue;
    store_match(matches, rec, rules);
  }
}

namespace {

}  // namespace

// The same search as find_matches_plain, for lists whose usable peaks are in
// ascending m/z order. Instead of walking every peak within 16 spacings of
// a start, it visits only the peaks near the 16 forward and 5 backward grid
// positions, found by pointers that only move forward as the start rises.
// Each visited peak is classified by the very expressions of the plain pass
// and the sums are formed in the same order, so the results are identical.
// The off-grid intensity is summed peak by peak only when the candidate
// passes the amplitude test, prefix sums cannot already show that its noise
// ratio is too high, and evaluation could accept it or move the mass cache.
// Starts with few peaks in their pass (as in single scans) walk them one by
// one over the usable arrays, which is the plain pass itself, and get their
// off-grid intensity with the walk. Other lists (unsorted, or a
// tolerance of half a spacing or more) take the plain walk.
// When every usable intensity is positive, each start first takes a vector
// pass that classifies the same peaks by the same expressions but sums them
// in any order; rounding bounds on those sums settle most starts (those
// that end at the grid count, amplitude or noise test without re-centring),
// and the rest take the exact pass, which reuses the vector pass's
// classification and forms every sum in the plain order.
VEXILOR_TARGET_CLONES("avx2", "default") void find_matches(SearchContext& context,
                                                                     std::vector<PatternMatch>& matches,
                                                                     const MsRun& run,
                                                                     const std::vector<Peak>& peaks, int charge,
                                                                     int first, int last) {
  if (!context.settings.shortcuts) {
    find_matches_plain(context, matches, run, peaks, charge, first, last);
    return;
  }
  if (charge < 1 || charge > 127) return;
  if (peaks.empty()) return;
  const CandidateRules rules(context.settings, charge);
  const double tol = rules.tolerance;
  const double z = rules.z;
  const double zt = rules.zt;

  UsablePeaks& u = context.usable;
  u.index.clear();
  u.mz.clear();
  u.intensity.clear();
  u.prefix.clear();
  // Sentinels on both sides end every window walk without an index test.
  u.mz.push_back(-INFINITY);
  u.intensity.push_back(0.0);
  u.prefix.push_back(0.0);
  const Peak* p = peaks.data();
  const int n = static_cast<int>(peaks.size());
  bool sorted = true, positive = true;
  double largest = 0;
  for (int k = 0; k < n; ++k) {
    if (!usable(p[k])) continue;
    if (p[k].mz < u.mz.back()) sorted = false;
    if (!(p[k].intensity > 0)) positive = false;
    largest = std::max(largest, std::fabs(p[k].mz));
    u.index.push_back(k);
    u.mz.push_back(p[k].mz);
    u.intensity.push_back(p[k].intensity);
    u.prefix.push_back(u.prefix.back() + p[k].intensity);
  }
  for (int pad = 0; pad < 4; ++pad) {  // also read by the counting steps
    u.mz.push_back(INFINITY);
    u.intensity.push_back(0.0);
  }
  // Rounding slack of the window bounds, in m/z; the windows must stay
  // disjoint and well inside half a spacing.
  const double slack = 1e-13 * (largest + 20);
  if (!sorted || !(tol >= 0) || !(zt + 2 * z * slack < 0.45)) {
    find_matches_plain(context, matches, run, peaks, charge, first, last);
    return;
  }

  PatternTables& tables = context.patterns;
  const int count_usable = static_cast<int>(u.index.size());
  const double* um = u.mz.data() + 1;  // um[-1] and um[count_usable] are the sentinels
  const double* uh = u.intensity.data() + 1;
  const double* prefix = u.prefix.data();  // prefix[j]: intensities of positions below j
  // Bound on the rounding of any prefix-sum difference and of any in-order
  // sum of these intensities.
  const double sum_slack = (4.0 * count_usable + 64) * 2.3e-16 * prefix[count_usable];
  const bool noise_bound = positive && rules.noise_bound_applies();
  const bool can_warn = tables.can_warn();

  PatternMatch rec;
  rec.first_scan = first;
  rec.last_scan = last;
  rec.charge = static_cast<int8_t>(charge);
  double* obs = rec.observed + kObservedOffset;
  double forward_lo[16], forward_hi[16], backward_lo[5], backward_hi[5];
  for (int i = 0; i < 16; ++i) {
    forward_lo[i] = (i - zt) / z;
    forward_hi[i] = (i + zt) / z;
  }
  for (int v = 0; v < 5; ++v) {
    backward_hi[v] = -(v - zt) / z;
    backward_lo[v] = -(v + zt) / z;
  }
  const double pass_offset = 15.5 / z;
  int forward[16] = {}, backward[5] = {}, pass_end = 0;
  int ub = 0;  // usable position of the start
  double next_start = 0.0;
  // Calls visit(j, o) for each peak j below the start of offset -v on the
  // grid (o its distance in spacings), in descending order, as the plain
  // backward pass meets them.
  auto visit_backward = [&](int v, double e, double margin, int start, auto&& visit) {
    const double hi = e + backward_hi[v] + margin;
    const double lo = e + backward_lo[v] - margin;
    int q = backward[v];
    while (um[q] <= hi) ++q;
    backward[v] = q;
    for (int j = std::min(q, start) - 1; um[j] >= lo; --j) {
      const double o = (e - um[j]) * z;
      if (rules.past_back_end(o) || !rules.on_grid(o - v)) continue;
      visit(j, o);
    }
  };

  // The bound pass's classification of the forward pass of a sparse start,
  // peak by peak, for the exact walk: (offset, residual) with offset -1 for
  // a peak off the grid. Sparse passes hold under kSparsePassPeaks peaks
  // (a few more can lie in the rounding margin); past this room the exact
  // walk classifies them itself.
  constexpr int kSavedRoom = 64;
  double saved_offset[kSavedRoom + 4], saved_residual[kSavedRoom + 4];
  // The same for a dense start, window by window: every lane the bound
  // pass visited, with intensity and residual set to +0.0 off the window
  // or off the grid (adding them changes no sum, as below).
  constexpr int kLaneRoom = 512;
  double lane_intensity[kLaneRoom], lane_residual[kLaneRoom];
  int window_end[16], window_on[16];
  for (int b = 0; b < n; ++b) {
    const double e = p[b].mz;
    const double h = p[b].intensity;
    if (!usable(p[b]) || e < next_start) continue;
    next_start = e + rules.start_gap;
    int saved = -1;  // peaks classified by the bound pass; -1: none
    bool lanes_kept = false;  // the lanes of a dense start are kept
    while (u.index[static_cast<size_t>(ub)] < b) ++ub;
    int distinct = 1, count = 1;
    double r1 = 0, r2 = 0;
    if (b == n - 1) continue;
    const double margin = 1e-13 * (std::fabs(e) + 20);
    // Every usable peak before pass_end lies below offset 15.5; their number
    // decides between walking them all and visiting the grid windows alone.
    // (The window pointers only move forward, whichever way a start goes.)
    if (pass_end <= ub) pass_end = ub + 1;
    while (um[pass_end] < e + pass_offset - margin) ++pass_end;
    const bool sparse = pass_end - ub - 1 < kSparsePassPeaks;
    double off_grid = 0;
    double on_grid = -h;  // forward grid intensity, for the noise bound only

    if (sparse && positive) {
      // The bounds of the dense case below, on the walk over the pass: the
      // offsets and residuals are formed as the walk forms them, the sums
      // in another order.
      Double4 on4 = {0, 0, 0, 0}, off4 = {0, 0, 0, 0}, residual4 = {0, 0, 0, 0};
      Mask4 on_count = {0, 0, 0, 0}, off_count = {0, 0, 0, 0}, offsets = {0, 0, 0, 0};
      const Double4 sixteen = {16, 16, 16, 16}, ones = {1, 1, 1, 1};
      const Mask4 bit = {1, 1, 1, 1};
      for (int j = ub + 1;; j += 4) {
        Double4 m, hj;
        load4(m, um + j);
        load4(hj, uh + j);
        const Double4 o = (m - e) * z;  // >= 0: the list ascends
        const Mask4 below16 = o < 16.0;
        Double4 x, step;
        select4(x, below16, o, sixteen);  // in range for the conversion
        const Double4 t = __builtin_convertvector(__builtin_convertvector(x, Int4), Double4);
        masked4(step, ones, (x - t) >= 0.5);
        const Double4 offset = t + step;  // nearest_nonnegative(o)
        const Mask4 valid = below16 & (offset <= 15.0);
        const Double4 r = o - offset;
        const Double4 magnitude = reinterpret_cast<Double4>(reinterpret_cast<Mask4>(r) & 0x7fffffffffffffffLL);
        const Mask4 on = valid & (magnitude <= zt);
        const Mask4 off = valid & ~on;
        Double4 add;
        masked4(add, hj, on);
        on4 += add;
        masked4(add, hj, off);
        off4 += add;
        masked4(add, r, on);
        residual4 += add;
        on_count -= on;
        off_count -= off;
        // The offset as an integer: 0 <= offset <= 16 sits in the low
        // bits of offset + 2^52 (no conversion instruction needed).
        const Mask4 whole = reinterpret_cast<Mask4>(offset + 0x1p52) - 0x4330000000000000LL;
        offsets |= (bit << whole) & on;
        const int at = j - ub - 1;
        if (at < kSavedRoom) {
          Double4 kept;
          const Double4 minus_one = {-1, -1, -1, -1};
          select4(kept, on, offset, minus_one);
          std::memcpy(saved_offset + at, &kept, sizeof kept);
          std::memcpy(saved_residual + at, &r, sizeof r);
        }
        if (!valid[3]) {  // the pass ends within these four
          const int in_pass = at + static_cast<int>(-lane_total(valid));
          saved = in_pass <= kSavedRoom ? in_pass : -1;
          break;
        }
      }
      const long long grid = offsets[0] | offsets[1] | offsets[2] | offsets[3];
      // With positive intensities an offset's sum is 0 until its first
      // peak, and offset 0 holds the start.
      if (CandidateRules::too_few_offsets(1 + __builtin_popcountll(static_cast<unsigned long long>(grid & ~1LL))))
        continue;
      double back_intensity = 0, back_residual = 0;
      int back_count = 0;
      for (int j = ub - 1;; --j) {
        const double o = (e - um[j]) * z;
        if (rules.past_back_end(o)) break;  // also the sentinel
        const int v = nearest_nonnegative(o);
        if (v != 0 || !rules.on_grid(o)) continue;
        back_intensity += uh[j];
        back_residual -= o;
        ++back_count;
      }
      const int n_on = 1 + static_cast<int>(lane_total(on_count)) + back_count;
      if (!rules.may_recentre(lane_sum(residual4) + back_residual, n_on, e, p[b + 1].mz)) {
        const double amplitude_high = sum_high(h + lane_sum(on4) + back_intensity, n_on);
        if (rules.amplitude_certainly_fails(amplitude_high)) continue;
        const double noise_low = sum_low(lane_sum(off4), static_cast<int>(lane_total(off_count)));
        if (rules.noise_certainly_fails(noise_low, amplitude_high)) continue;
      }
    }
    if (sparse) {
      for (double& v : rec.observed) v = 0;
      obs[0] = h;
      // Few peaks per pass: walk them all, as the plain pass does, in the
      // bound pass's classification where it has one.
      for (int k = 0; k < saved; ++k) {
        const double hj = uh[ub + 1 + k];
        if (saved_offset[k] < 0) {
          off_grid += hj;
          continue;
        }
        const int i = static_cast<int>(saved_offset[k]);
        const double r = saved_residual[k];
        if (obs[i] == 0) ++distinct;
        obs[i] += hj;
        r1 += r;
        r2 += r * r;
        ++count;
      }
      for (int j = ub + 1; saved < 0; ++j) {  // (the loop ends at its breaks)
        const double o = (um[j] - e) * z;
        if (!(o < 16)) break;  // also the sentinel
        const int i = nearest_nonnegative(o);
        if (i > 15) break;
        const double r = o - i;
        if (!rules.on_grid(r)) {
          off_grid += uh[j];
          continue;
        }
        if (obs[i] == 0) ++distinct;
        obs[i] += uh[j];
        r1 += r;
        r2 += r * r;
        ++count;
      }
      if (CandidateRules::too_few_offsets(distinct)) continue;
      for (int j = ub - 1;; --j) {
        const double o = (e - um[j]) * z;
        if (rules.past_back_end(o)) break;  // also the sentinel
        const int v = nearest_nonnegative(o);
        if (!rules.on_grid(o - v)) continue;
        if (v == 0) {
          obs[0] += uh[j];
          r1 -= o;
          r2 += o * o;
          ++count;
        } else if (v <= 4) {
          obs[-v] += uh[j];
        }
      }
    } else {
    if (positive) {
      // Most starts in dense lists end at the noise test or the amplitude
      // test. This pass decides those by bounds: the same peaks are
      // classified by the same expressions, so the counts are exact, but
      // the sums are formed in another order, and each sum of n terms in
      // any order lies within n * 2^-53 of their total in relative terms.
      // A start is left here only when the exact pass below would
      // certainly leave it with no effect (no re-centring); every other
      // start takes that pass, which forms the sums in the plain order.
      Double4 intensity4 = {0, 0, 0, 0}, residual4 = {0, 0, 0, 0};
      int forward_count = 0, filled = 0, lanes = 0;
      for (int i = 0; i < 16; ++i) {
        const double lo = e + forward_lo[i] - margin;
        const double hi = e + forward_hi[i] + margin;
        int q = forward[i];
        if (q <= ub) q = ub + 1;
        // From the previous start's window on: the peaks now below it are
        // the first ones (the list ascends), and their number moves the
        // pointer.
        const double offset = i;
        // Peaks below the window in the low half of each lane's tally,
        // peaks in it on the grid in the high half: one sum gives both.
        Mask4 tally = {0, 0, 0, 0};
        for (int j = q;; j += 4) {
          Double4 m, hj;
          load4(m, um + j);
          load4(hj, uh + j);
          const Double4 r = (m - e) * z - offset;
          const Double4 magnitude = reinterpret_cast<Double4>(reinterpret_cast<Mask4>(r) & 0x7fffffffffffffffLL);
          const Mask4 below = m < lo;
          const Mask4 on = ~below & (m <= hi) & (magnitude <= zt);
          Double4 kept_intensity, kept_residual;
          masked4(kept_intensity, hj, on);
          masked4(kept_residual, r, on);
          intensity4 += kept_intensity;
          residual4 += kept_residual;
          if (lanes + 4 <= kLaneRoom) {
            std::memcpy(lane_intensity + lanes, &kept_intensity, sizeof kept_intensity);
            std::memcpy(lane_residual + lanes, &kept_residual, sizeof kept_residual);
          }
          lanes += 4;
          tally += (below & 1) + (on & (1LL << 32));
          if (!(um[j + 3] <= hi)) break;
        }
        window_end[i] = lanes;
        const long long tallied = lane_total(tally);
        forward[i] = q + static_cast<int>(tallied & 0xffffffffLL);
        const int c = static_cast<int>(tallied >> 32);
        window_on[i] = c;
        forward_count += c;
        filled += i > 0 && c > 0;
      }
      lanes_kept = lanes <= kLaneRoom;
      if (CandidateRules::too_few_offsets(filled + 1)) continue;
      double back_intensity = 0, back_residual = 0;
      int back_count = 0;
      visit_backward(0, e, margin, ub, [&](int j, double o) {
        back_intensity += uh[j];
        back_residual -= o;
        ++back_count;
      });
      const int n_on = 1 + forward_count + back_count;
      if (!rules.may_recentre(lane_sum(residual4) + back_residual, n_on, e, p[b + 1].mz)) {
        const double forward_sum = lane_sum(intensity4);
        const double amplitude_high = sum_high(h + forward_sum + back_intensity, n_on);
        if (rules.amplitude_certainly_fails(amplitude_high)) continue;
        if (noise_bound) {
          // The forward grid intensity beyond the start, from above.
          const double grid_high = forward_sum + 4 * kUnitRoundoff * (n_on + 20) * (h + forward_sum);
          if (rules.noise_certainly_fails(prefix[pass_end] - prefix[ub + 1], grid_high, h, sum_slack, amplitude_high))
            continue;
        }
      }
    }
    if (lanes_kept) {
      // The sums in the plain order from the bound pass's lanes. With
      // positive intensities an offset's sum is 0 until its first peak.
      int k = 0;
      for (int i = 0; i < 16; ++i) {
        double sum = i == 0 ? h : 0.0;
        for (; k < window_end[i]; ++k) {
          const double r = lane_residual[k];
          sum += lane_intensity[k];
          r1 += r;
          r2 += r * r;
        }
        obs[i] = sum;
        count += window_on[i];
        distinct += i > 0 && window_on[i] > 0;
      }
    }
    // Inside a window (i - zt .. i + zt spacings, widened by the rounding
    // slack and still well within half a spacing) the nearest offset of a
    // peak is i, so only its residual decides.
    for (int i = 0; i < 16 && !lanes_kept; ++i) {
      const double lo = e + forward_lo[i] - margin;
      const double hi = e + forward_hi[i] + margin;
      int q = forward[i];
      if (q <= ub) q = ub + 1;
      // The list ascends, so the peaks below lo among the next four are the
      // first ones: counting them moves the pointer without a branch per peak.
      for (;;) {
        int below = 0;
        for (int t = 0; t < 4; ++t) below += um[q + t] < lo;
        q += below;
        if (below < 4) break;
      }
      double sum = i == 0 ? h : 0.0;  // kept in a register through the window
      // Four peaks at a time, those outside the window or off the grid
      // adding +0.0: none of these sums can be -0.0 (a sum of non-zero
      // terms that cancels is +0.0), so that changes no bit, and a branch
      // per peak would be mispredicted at most windows' ends. The padding
      // past the last peak covers the reads.
      for (int j = q;; j += 4) {
        for (int t = 0; t < 4; ++t) {
          const double m = um[j + t];
          const double r = (m - e) * z - i;
          const bool on = m <= hi && rules.on_grid(r);
          distinct += on & (sum == 0);
          sum += on ? uh[j + t] : 0.0;
          r1 += on ? r : 0.0;
          r2 += on ? r * r : 0.0;
          count += on;
        }
        if (!(um[j + 3] <= hi)) break;
      }
      forward[i] = q;
      obs[i] = sum;
    }
    if (CandidateRules::too_few_offsets(distinct)) continue;
    for (int k = 0; k < 16; ++k) on_grid += obs[k];

    // Offset 0 below the start; the offsets -1 to -4 only matter to
    // candidates that pass the amplitude and noise tests, and are
    // gathered then.
    visit_backward(0, e, margin, ub, [&](int j, double o) {
      obs[0] += uh[j];
      r1 -= o;
      r2 += o * o;
      ++count;
    });
    }

    const double mean = r1 / z / count;
    const double refined = e + mean;
    if (rules.recentres(mean, refined, p[b + 1].mz)) {  // (b < n - 1 here)
      hand_on(p, n, refined, b, next_start);
      continue;
    }
    rec.mz = refined;
    rec.mz_deviation = grid_spread(r2, mean, charge, count);

    // The first test of evaluate_match, on the same sum.
    double s = obs[0];
    for (int k = 1; k < 16; ++k) s += obs[k];
    if (rules.amplitude_fails(s)) continue;
    const double mass = refined * z;
    if (sparse) {
      // The second test of evaluate_match, on the same values.
      if (rules.noise_fails(off_grid, s)) continue;
      if (!can_warn && tables.leaves_mass_cache(mass) && !has_eligible_pattern(context, rec, s, mass)) continue;
      rec.noise = off_grid;
      if (!evaluate_match(context, run, rec, mass)) continue;
      store_match(matches, rec, rules);
      continue;
    }
    if (noise_bound && s > 0) {
      // (on_grid is a difference of rounded sums; its slack is covered too.)
      if (rules.noise_certainly_fails(prefix[pass_end] - prefix[ub + 1], on_grid, h, sum_slack, s)) continue;
    }
    for (int v = 1; v < 5; ++v) {
      double sum = 0;
      visit_backward(v, e, margin, ub, [&](int j, double) { sum += uh[j]; });
      obs[-v] = sum;
    }
    // Without an eligible pattern evaluate_match rejects the candidate
    // whatever its noise; the noise only decides whether the mass cache
    // moves first. Where it would not move, the candidate is settled here.
    if (!can_warn && tables.leaves_mass_cache(mass) && !has_eligible_pattern(context, rec, s, mass)) continue;
    // The off-grid intensity, exactly as the plain pass sums it.
    for (int j = ub + 1; j < count_usable; ++j) {
      const double o = (um[j] - e) * z;
      const int k = round_offset(o);
      if (k > 15) break;
      if (!rules.on_grid(o - k)) off_grid += uh[j];
    }
    rec.noise = off_grid;
    if (!evaluate_match(context, run, rec, mass)) continue;
    store_match(matches, rec, rules);
  }
}

namespace {

// The MS1 peaks of scans first..last, sorted as a bundle is. Mergeable when
// no m/z is zero and no intensity is NaN: then two peaks that the order
// holds equal are equal in every bit (the zeros are signed, NaNs carry
// payloads), and the sorted blocks of a bundle merge into exactly the
// sequence that sorting the bundle gives.
struct SortedBlock {
  int first = 0;
  bool mergeable = true;
  std::vector<Peak> peaks;
};

void fill_block(const MsRun& run, int first, int last, SortedBlock& block) {
  block.first = first;
  const auto less = [](const Peak& a, const Peak& b) { return peak_less(a, b); };
  // Scans come with their peaks in order: then merging them gives what
  // sorting would, as long as the block is mergeable (equivalent peaks are
  // then equal in every bit).
  bool runs_sorted = true;
  std::vector<size_t> run_starts;
  for (int k = first; k <= last; ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    const size_t start = block.peaks.size();
    // A NaN m/z has no place in an order; such peaks never count anyway.
    for (const Peak& peak : scan.peaks) {
      if (std::isnan(peak.mz)) continue;
      if (peak.mz == 0 || std::isnan(peak.intensity)) block.mergeable = false;
      block.peaks.push_back(peak);
    }
    runs_sorted = runs_sorted && std::is_sorted(block.peaks.begin() + static_cast<std::ptrdiff_t>(start),
                                                block.peaks.end(), less);
    run_starts.push_back(start);
  }
  if (!(runs_sorted && block.mergeable)) {
    std::sort(block.peaks.begin(), block.peaks.end(), less);
    return;
  }
  // The scans merged one by one into the ones before them.
  for (size_t r = 1; r < run_starts.size(); ++r) {
    const size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : block.peaks.size();
    std::inplace_merge(block.peaks.begin(), block.peaks.begin() + static_cast<std::ptrdiff_t>(run_starts[r]),
                       block.peaks.begin() + static_cast<std::ptrdiff_t>(end), less);
  }
}

}  // namespace

namespace {

// The merged, sorted peaks of consecutive bundles, from sorted blocks of
// `step` scans, each shared by the bundles that hold it. Bundles must come
// in rising order of start; a fresh merger can begin at any bundle, since
// blocks always start at bundle starts.
class BundleMerger {
 public:
  explicit BundleMerger(int step) : step_(step) {}

  // The MS1 peaks of scans first..last sorted by peak_less, NaN m/z dropped.
  const std::vector<Peak>& bundle(const MsRun& run, int first, int last) {
    const int total = run.scan_total();
    while (!blocks_.empty() && blocks_.front().first < first) blocks_.pop_front();
    for (int64_t s = blocks_.empty() ? first : blocks_.back().first + int64_t{step_}; s <= last; s += step_) {
      blocks_.emplace_back();
      fill_block(run, static_cast<int>(s), static_cast<int>(std::min<int64_t>(s + step_ - 1, total)), blocks_.back());
    }
    merged_.clear();
    bool mergeable = true;
    for (const SortedBlock& block : blocks_) mergeable = mergeable && block.mergeable;
    if (mergeable) {
      // Within such blocks peaks that the order holds equal are equal in
      // every bit, so merging the sorted blocks gives the sorted bundle.
      for (const SortedBlock& block : blocks_) {
        if (merged_.empty()) {
          merged_ = block.peaks;
          continue;
        }
        scratch_.resize(merged_.size() + block.peaks.size());
        std::merge(merged_.begin(), merged_.end(), block.peaks.begin(), block.peaks.end(), scratch_.begin(),
                   [](const Peak& a, const Peak& b) { return peak_less(a, b); });
        merged_.swap(scratch_);
      }
    } else {
      // The scans in their order, sorted as one list.
      for (int k = first; k <= last; ++k) {
        const Scan& scan = run.scan(k);
        if (scan.header.msLevel != 1) continue;
        for (const Peak& peak : scan.peaks) {
          if (!std::isnan(peak.mz)) merged_.push_back(peak);
        }
      }
      std::sort(merged_.begin(), merged_.end(), [](const Peak& a, const Peak& b) { return peak_less(a, b); });
    }
    return merged_;
  }

 private:
  int step_;
  std::deque<SortedBlock> blocks_;
  std::vector<Peak> merged_, scratch_;
};

// Whether find_matches, searching these scans (or bundles of them), may
// print or end the process; then the search keeps to the calling thread, so
// that the console shows what the serial search shows, in its order.
// single_scans: the scans' peaks are searched as stored.
bool search_may_report(SearchContext& context, const MsRun& run, const std::vector<int>& scans, bool single_scans,
                       int z_low, int z_high) {
  if (context.patterns.can_warn()) return true;
  double lowest = INFINITY;
  for (int k : scans) {
    const std::vector<Peak>& peaks = run.scan(k).peaks;
    double last_mz = -INFINITY;
    for (const Peak& peak : peaks) {
      if (!usable(peak)) continue;
      lowest = std::min(lowest, peak.mz);
      // An unsorted list searched as stored may stop the search.
      if (single_scans && peak.mz < last_mz) return true;
      last_mz = peak.mz;
    }
  }
  if (!(lowest < INFINITY)) return false;  // no candidate at all
  // A candidate's m/z lies at most a tolerance below the start's peak.
  const double low_mz = lowest - (std::fabs(context.settings.tolerance) + 1);
  const double low_mass = low_mz <= 0 ? low_mz * std::max(z_high, 1) : low_mz * std::max(z_low, 1);
  return context.patterns.low_mass_can_fail(low_mass);
}

// Appends the records of one unit of the search to the whole list by the
// rule store_match applies, as the serial search would have. Records of
// different bundles (or parent scans) never merge, as their first_scan
// differs, so this only re-checks what the unit's search did.
void append_unit(std::vector<PatternMatch>& matches, std::vector<PatternMatch>& unit, const CandidateRules& rules) {
  for (const PatternMatch& rec : unit) store_match(matches, rec, rules);
  std::vector<PatternMatch>().swap(unit);
}

// Lends the context an index of the run while a search of it lasts.
class LookupBinding {
 public:
  LookupBinding(SearchContext& context, const ScanLookup& lookup) : context_(context), previous_(context.lookup) {
    context_.lookup = &lookup;
  }
  ~LookupBinding() { context_.lookup = previous_; }
  LookupBinding(const LookupBinding&) = delete;
  LookupBinding& operator=(const LookupBinding&) = delete;

 private:
  SearchContext& context_;
  const ScanLookup* previous_;
};

}  // namespace

void search_run(SearchContext& context, const MsRun& run, std::vector<PatternMatch>& matches, int threads,
                ParallelStats* stats) {
  const SearchSettings& pm = context.settings;
  const int per_bundle = pm.scans_per_bundle;
  const int phases = pm.bundle_phases;
  if (per_bundle < 1 || phases < 1 || per_bundle % phases != 0) {
    VEXILOR_FATAL(
        "Settings values for PatternMatching/iScansPerBundle and PatternMatching/iBundlePhases are incompatible with "
        "each other");
  }
  const int step = per_bundle / phases;
  const int per_message = pm.scans_per_message;
  // Charges outside 1..127 do not fit the record and are skipped.
  const int z_low = std::max(pm.min_charge, 1);
  const int z_high = std::min(pm.max_charge, 127);
  // Only the de-duplication rule is used here, which holds for any charge.
  const CandidateRules rules(pm, 1);
  const int total = run.scan_total();
  int progress = 0;
  auto report_progress = [&](int d) {
    if (per_message <= 0) return;
    while (d / per_message != progress) {
      ++progress;
      print_progress(format_text("... examining scan %d\n", progress * per_message));
    }
  };
  const ScanLookup lookup(run);
  const LookupBinding binding(context, lookup);

  std::vector<int> starts;  // bundle starts
  for (int64_t d64 = 1; d64 < total; d64 += step) starts.push_back(static_cast<int>(d64));
  std::vector<int> ms1_scans;
  for (int k = 1; k <= total; ++k) {
    if (run.scan(k).header.msLevel == 1) ms1_scans.push_back(k);
  }
  if (threads > 1 && !search_may_report(context, run, ms1_scans, per_bundle == 1, z_low, z_high)) {
    std::vector<std::vector<PatternMatch>> found(starts.size());
    run_in_serial_order(
        context, static_cast<int>(starts.size()), threads,
        [&](SearchContext& own, int first, int end) {
          BundleMerger merger(step);
          for (int u = first; u < end; ++u) {
            const int d = starts[static_cast<size_t>(u)];
            std::vector<PatternMatch>& out = found[static_cast<size_t>(u)];
            out.clear();  // a chunk searched again starts over
            if (per_bundle == 1) {
              if (run.scan(d).header.msLevel == 1) {
                for (int z = z_low; z <= z_high; ++z) find_matches(own, out, run, run.scan(d).peaks, z, d, d);
              }
              continue;
            }
            const int e = static_cast<int>(std::min<int64_t>(int64_t{d} + per_bundle - 1, total));
            const std::vector<Peak>& merged = merger.bundle(run, d, e);
            if (merged.empty()) continue;
            for (int z = z_low; z <= z_high; ++z) find_matches(own, out, run, merged, z, d, e);
          }
        },
        [&](int u) {
          report_progress(starts[static_cast<size_t>(u)]);
          append_unit(matches, found[static_cast<size_t>(u)], rules);
        },
        stats);
    return;
  }

  // On the calling thread alone, each bundle's progress before its search.
  BundleMerger merger(step);
  for (const int d : starts) {
    report_progress(d);
    if (per_bundle == 1) {
      if (run.scan(d).header.msLevel == 1) {
        for (int z = z_low; z <= z_high; ++z) find_matches(context, matches, run, run.scan(d).peaks, z, d, d);
      }
      continue;
    }
    if (d < 1) VEXILOR_FATAL("min_scan is less than 1!  This should never happen.");
    const int e = static_cast<int>(std::min<int64_t>(int64_t{d} + per_bundle - 1, total));
    const std::vector<Peak>& merged = merger.bundle(run, d, e);
    if (merged.empty()) continue;
    for (int z = z_low; z <= z_high; ++z) find_matches(context, matches, run, merged, z, d, e);
  }
}

void search_parents(SearchContext& context, const MsRun& run, const std::vector<int>& parents, int threads,
                    std::vector<std::vector<PatternMatch>>& found, ParallelStats* stats) {
  const int z_low = std::max(context.settings.min_charge, 1);
  const int z_high = std::min(context.settings.max_charge, 127);
  found.assign(parents.size(), {});
  auto search = [&](SearchContext& own, int first, int end) {
    for (int u = first; u < end; ++u) {
      const Scan& scan = run.scan(parents[static_cast<size_t>(u)]);
      found[static_cast<size_t>(u)].clear();  // a chunk searched again starts over
      const int num = static_cast<int>(scan.header.num);
      for (int z = z_low; z <= z_high; ++z)
        find_matches(own, found[static_cast<size_t>(u)], run, scan.peaks, z, num, num);
    }
  };
  run_in_serial_order(context, static_cast<int>(parents.size()), threads, search, [](int) {}, stats);
}

bool parent_search_may_report(SearchContext& context, const MsRun& run, const std::vector<int>& parents) {
  return search_may_report(context, run, parents, true, std::max(context.settings.min_charge, 1),
                           std::min(context.settings.max_charge, 127));
}

}  // namespace vexilor
