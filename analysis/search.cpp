#include "analysis/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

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
                        const std::vector<Peak>& peaks, int charge, int first, int last, const StartRange& starts) {
  if (charge < 1 || charge > PatternMatch::kMaxCharge) return;
  PatternMatch rec;
  rec.first_scan = first;
  rec.last_scan = last;
  rec.charge = static_cast<int8_t>(charge);
  if (peaks.empty()) return;

  const CandidateRules rules(context.settings, charge);
  const double z = rules.z;
  const Peak* p = peaks.data();
  const int n = static_cast<int>(peaks.size());
  double* obs = rec.observed + PatternMatch::kObservedOffset;
  double next_start = 0.0;

  for (int b = 0; b < n; ++b) {
    const double e = p[b].mz;
    const double h = p[b].intensity;
    if (!starts.holds(e)) continue;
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

// The stages of the fast search are inlined into each instruction-set build
// of find_matches, so that they are compiled for it.
#define VEXILOR_STAGE __attribute__((always_inline)) inline

// Below about this many peaks in a forward pass, walking them all is cheaper
// than visiting the 21 grid windows (measured on dense generated runs).
constexpr int kSparsePassPeaks = 40;
// The bound pass's classification of a sparse start's forward pass, kept
// for the exact walk: sparse passes hold under kSparsePassPeaks peaks (a
// few more can lie in the rounding margin); past this room the exact walk
// classifies them itself.
constexpr int kSavedRoom = 64;
// The bound pass's lanes of a dense start, kept for the exact pass.
constexpr int kLaneRoom = 512;

// The rounding slack, in m/z, of the window bounds of a start at m/z e:
// each bound is e plus a precomputed (i +- z tol) / z, a few roundings of
// numbers below |e| + 16 spacings, each within 2^-53 of its size, which
// this exceeds by hundreds of times. A start widens its windows by it, and
// the list's check that the widened windows stay apart takes it at the
// largest m/z, so that it holds for every start.
inline double window_margin(double e) { return 1e-13 * (std::fabs(e) + 20); }

// What one start has gathered on its way through the stages.
struct Start {
  int b = 0;         // list position
  double e = 0, h = 0;  // its m/z and intensity
  double margin = 0;  // rounding slack of its window bounds, in m/z
  bool sparse = false;  // few peaks in its forward pass
  int saved = -1;  // peaks classified by the sparse bound pass; -1: none
  bool lanes_kept = false;  // the lanes of the dense bound pass are kept
  int distinct = 1, count = 1;
  double r1 = 0, r2 = 0;
  double off_grid = 0;
  double on_grid = 0;  // forward grid intensity beyond the start, for the noise bound only
};

// The fast search of one list whose usable peaks ascend, at one charge: the
// usable peaks with prefix sums of their intensities, the pointers of the
// 16 forward and 5 backward grid windows (they only move forward as the
// start rises), and the working record. Each start goes through the stages
// in the order of `search`; every stage classifies peaks by the plain
// walk's expressions and applies the rules of CandidateRules.
class FastWalk {
 public:
  VEXILOR_STAGE FastWalk(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                         const std::vector<Peak>& peaks, const CandidateRules& rules, bool positive, int first,
                         int last, PatternMatch& rec, const StartRange& starts)
      : context_(context),
        starts_(starts),
        tables_(context.patterns),
        matches_(matches),
        run_(run),
        rules_(rules),
        p_(peaks.data()),
        n_(static_cast<int>(peaks.size())),
        count_usable_(static_cast<int>(context.usable.index.size())),
        um_(context.usable.mz.data() + 1),  // um_[-1] and um_[count_usable_] are the sentinels
        uh_(context.usable.intensity.data() + 1),
        prefix_(context.usable.prefix.data()),
        sum_slack_(prefix_sum_slack(count_usable_, prefix_[count_usable_])),
        positive_(positive),
        noise_bound_(positive && rules.noise_bound_applies()),
        can_warn_(context.patterns.can_warn()),
        pass_offset_(15.5 / rules.z),
        rec_(rec) {
    rec_.first_scan = first;
    rec_.last_scan = last;
    rec_.charge = static_cast<int8_t>(rules_.z);
    const double z = rules_.z, zt = rules_.zt;
    for (int i = 0; i < 16; ++i) {
      forward_lo_[i] = (i - zt) / z;
      forward_hi_[i] = (i + zt) / z;
    }
    for (int v = 0; v < 5; ++v) {
      backward_hi_[v] = -(v - zt) / z;
      backward_lo_[v] = -(v + zt) / z;
    }
  }

  VEXILOR_STAGE void search() {
    for (int b = 0; b < n_; ++b) {
      if (!starts_.holds(p_[b].mz)) continue;
      Start s;
      if (!begin(b, s)) continue;
      if (s.sparse) {
        if (positive_ && sparse_bounds_reject(s)) continue;
        if (!sparse_walk(s)) continue;
      } else {
        if (positive_ && dense_bounds_reject(s)) continue;
        if (s.lanes_kept) {
          dense_sums_from_lanes(s);
        } else {
          dense_windows(s);
        }
        if (!dense_grid(s)) continue;
      }
      const double mean = s.r1 / rules_.z / s.count;
      const double refined = s.e + mean;
      if (rules_.recentres(mean, refined, p_[s.b + 1].mz)) {  // (b < n - 1 here)
        hand_on(p_, n_, refined, s.b, next_start_);
        b = s.b;
        continue;
      }
      rec_.mz = refined;
      rec_.mz_deviation = grid_spread(s.r2, mean, rec_.charge, s.count);
      if (s.sparse) {
        finish_sparse(s, refined);
      } else {
        finish_dense(s, refined);
      }
    }
  }

 private:
  // The start rule, and what every start needs: false when b starts no
  // candidate.
  VEXILOR_STAGE bool begin(int b, Start& s) {
    const double e = p_[b].mz;
    if (!usable(p_[b]) || e < next_start_) return false;
    next_start_ = e + rules_.start_gap;
    while (context_.usable.index[static_cast<size_t>(ub_)] < b) ++ub_;
    if (b == n_ - 1) return false;
    s.b = b;
    s.e = e;
    s.h = p_[b].intensity;
    s.on_grid = -s.h;
    s.margin = window_margin(e);
    // Every usable peak before pass_end lies below offset 15.5; their number
    // decides between walking them all and visiting the grid windows alone.
    // (The window pointers only move forward, whichever way a start goes.)
    if (pass_end_ <= ub_) pass_end_ = ub_ + 1;
    while (um_[pass_end_] < e + pass_offset_ - s.margin) ++pass_end_;
    s.sparse = pass_end_ - ub_ - 1 < kSparsePassPeaks;
    return true;
  }

  // Calls visit(j, o) for each peak j below the start of offset -v on the
  // grid (o its distance in spacings), in descending order, as the plain
  // backward pass meets them.
  template <typename Visit>
  VEXILOR_STAGE void visit_backward(int v, const Start& s, Visit&& visit) {
    const double* const um = um_;
    const int ub = ub_;
    const double hi = s.e + backward_hi_[v] + s.margin;
    const double lo = s.e + backward_lo_[v] - s.margin;
    int q = backward_[v];
    while (um[q] <= hi) ++q;
    backward_[v] = q;
    for (int j = std::min(q, ub) - 1; um[j] >= lo; --j) {
      const double o = (s.e - um[j]) * rules_.z;
      if (rules_.past_back_end(o) || !rules_.on_grid(o - v)) continue;
      visit(j, o);
    }
  }

  // Sparse start, positive intensities: the bounds of the dense case, on
  // the walk over the pass: the offsets and residuals are formed as the
  // walk forms them, the sums in another order. True when the start
  // certainly fails the grid count, the amplitude or the noise rule without
  // re-centring; keeps the classification for sparse_walk.
  VEXILOR_STAGE bool sparse_bounds_reject(Start& s) {
    const double* const um = um_;
    const double* const uh = uh_;
    const int ub = ub_;
    const double e = s.e, z = rules_.z, zt = rules_.zt;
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
      const Mask4 on = valid & (magnitude <= zt);  // rules_.on_grid, lane by lane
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
        std::memcpy(saved_offset_ + at, &kept, sizeof kept);
        std::memcpy(saved_residual_ + at, &r, sizeof r);
      }
      if (!valid[3]) {  // the pass ends within these four
        const int in_pass = at + static_cast<int>(-lane_total(valid));
        s.saved = in_pass <= kSavedRoom ? in_pass : -1;
        break;
      }
    }
    const long long grid = offsets[0] | offsets[1] | offsets[2] | offsets[3];
    // With positive intensities an offset's sum is 0 until its first
    // peak, and offset 0 holds the start.
    if (CandidateRules::too_few_offsets(1 + __builtin_popcountll(static_cast<unsigned long long>(grid & ~1LL))))
      return true;
    double back_intensity = 0, back_residual = 0;
    int back_count = 0;
    for (int j = ub - 1;; --j) {
      const double o = (e - um[j]) * z;
      if (rules_.past_back_end(o)) break;  // also the sentinel
      const int v = nearest_nonnegative(o);
      if (v != 0 || !rules_.on_grid(o)) continue;
      back_intensity += uh[j];
      back_residual -= o;
      ++back_count;
    }
    const int n_on = 1 + static_cast<int>(lane_total(on_count)) + back_count;
    if (rules_.may_recentre(lane_sum(residual4) + back_residual, n_on, e, p_[s.b + 1].mz)) return false;
    const double amplitude_high = sum_high(s.h + lane_sum(on4) + back_intensity, n_on);
    if (rules_.amplitude_certainly_fails(amplitude_high)) return true;
    const double noise_low = sum_low(lane_sum(off4), static_cast<int>(lane_total(off_count)));
    if (rules_.noise_certainly_fails(noise_low, amplitude_high)) return true;
    return false;
  }

  // Sparse start: the plain walk itself over the usable peaks of the pass,
  // in the bound pass's classification where it has one, off-grid
  // intensity included; then the backward pass. False when the start fails
  // the grid count.
  VEXILOR_STAGE bool sparse_walk(Start& s) {
    const double* const um = um_;
    const double* const uh = uh_;
    const int ub = ub_;
    const double e = s.e, z = rules_.z;
    double* obs = rec_.observed + PatternMatch::kObservedOffset;
    for (double& v : rec_.observed) v = 0;
    obs[0] = s.h;
    int distinct = s.distinct, count = s.count;
    double r1 = s.r1, r2 = s.r2, off_grid = s.off_grid;
    for (int k = 0; k < s.saved; ++k) {
      const double hj = uh[ub + 1 + k];
      if (saved_offset_[k] < 0) {
        off_grid += hj;
        continue;
      }
      const int i = static_cast<int>(saved_offset_[k]);
      const double r = saved_residual_[k];
      if (obs[i] == 0) ++distinct;
      obs[i] += hj;
      r1 += r;
      r2 += r * r;
      ++count;
    }
    for (int j = ub + 1; s.saved < 0; ++j) {  // (the loop ends at its breaks)
      const double o = (um[j] - e) * z;
      if (!(o < 16)) break;  // also the sentinel
      const int i = nearest_nonnegative(o);
      if (i > 15) break;
      const double r = o - i;
      if (!rules_.on_grid(r)) {
        off_grid += uh[j];
        continue;
      }
      if (obs[i] == 0) ++distinct;
      obs[i] += uh[j];
      r1 += r;
      r2 += r * r;
      ++count;
    }
    s.off_grid = off_grid;
    if (CandidateRules::too_few_offsets(distinct)) return false;
    for (int j = ub - 1;; --j) {
      const double o = (e - um[j]) * z;
      if (rules_.past_back_end(o)) break;  // also the sentinel
      const int v = nearest_nonnegative(o);
      if (!rules_.on_grid(o - v)) continue;
      if (v == 0) {
        obs[0] += uh[j];
        r1 -= o;
        r2 += o * o;
        ++count;
      } else if (v <= 4) {
        obs[-v] += uh[j];
      }
    }
    s.distinct = distinct;
    s.count = count;
    s.r1 = r1;
    s.r2 = r2;
    return true;
  }

  // Dense start, positive intensities. Most starts in dense lists end at
  // the noise test or the amplitude test. This pass decides those by
  // bounds: the same peaks are classified by the same expressions, so the
  // counts are exact, but the sums are formed in another order, and each
  // sum of n terms in any order lies within n * 2^-53 of their total in
  // relative terms. True only when the exact pass would certainly leave the
  // start with no effect (no re-centring); keeps its lanes for the exact
  // pass when they fit.
  VEXILOR_STAGE bool dense_bounds_reject(Start& s) {
    const double* const um = um_;
    const double* const uh = uh_;
    const int ub = ub_;
    const double e = s.e, h = s.h, z = rules_.z, zt = rules_.zt;
    Double4 intensity4 = {0, 0, 0, 0}, residual4 = {0, 0, 0, 0};
    int forward_count = 0, filled = 0, lanes = 0;
    for (int i = 0; i < 16; ++i) {
      const double lo = e + forward_lo_[i] - s.margin;
      const double hi = e + forward_hi_[i] + s.margin;
      int q = forward_[i];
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
        const Mask4 on = ~below & (m <= hi) & (magnitude <= zt);  // rules_.on_grid, lane by lane
        Double4 kept_intensity, kept_residual;
        masked4(kept_intensity, hj, on);
        masked4(kept_residual, r, on);
        intensity4 += kept_intensity;
        residual4 += kept_residual;
        if (lanes + 4 <= kLaneRoom) {
          std::memcpy(lane_intensity_ + lanes, &kept_intensity, sizeof kept_intensity);
          std::memcpy(lane_residual_ + lanes, &kept_residual, sizeof kept_residual);
        }
        lanes += 4;
        tally += (below & 1) + (on & (1LL << 32));
        if (!(um[j + 3] <= hi)) break;
      }
      window_end_[i] = lanes;
      const long long tallied = lane_total(tally);
      forward_[i] = q + static_cast<int>(tallied & 0xffffffffLL);
      const int c = static_cast<int>(tallied >> 32);
      window_on_[i] = c;
      forward_count += c;
      filled += i > 0 && c > 0;
    }
    s.lanes_kept = lanes <= kLaneRoom;
    if (CandidateRules::too_few_offsets(filled + 1)) return true;
    double back_intensity = 0, back_residual = 0;
    int back_count = 0;
    visit_backward(0, s, [&](int j, double o) {
      back_intensity += uh[j];
      back_residual -= o;
      ++back_count;
    });
    const int n_on = 1 + forward_count + back_count;
    if (rules_.may_recentre(lane_sum(residual4) + back_residual, n_on, e, p_[s.b + 1].mz)) return false;
    const double forward_sum = lane_sum(intensity4);
    const double amplitude_high = sum_high(h + forward_sum + back_intensity, n_on);
    if (rules_.amplitude_certainly_fails(amplitude_high)) return true;
    if (!noise_bound_) return false;
    // The forward grid intensity beyond the start, from above.
    const double grid_high = forward_sum + 4 * kUnitRoundoff * (n_on + 20) * (h + forward_sum);
    if (rules_.noise_certainly_fails(prefix_[pass_end_] - prefix_[ub + 1], grid_high, h, sum_slack_, amplitude_high))
      return true;
    return false;
  }

  // Dense start: the sums in the plain order from the bound pass's lanes.
  // With positive intensities an offset's sum is 0 until its first peak.
  VEXILOR_STAGE void dense_sums_from_lanes(Start& s) {
    double* obs = rec_.observed + PatternMatch::kObservedOffset;
    int distinct = s.distinct, count = s.count;
    double r1 = s.r1, r2 = s.r2;
    int k = 0;
    for (int i = 0; i < 16; ++i) {
      double sum = i == 0 ? s.h : 0.0;
      for (; k < window_end_[i]; ++k) {
        const double r = lane_residual_[k];
        sum += lane_intensity_[k];
        r1 += r;
        r2 += r * r;
      }
      obs[i] = sum;
      count += window_on_[i];
      distinct += i > 0 && window_on_[i] > 0;
    }
    s.distinct = distinct;
    s.count = count;
    s.r1 = r1;
    s.r2 = r2;
  }

  // Dense start without kept lanes: the 16 forward windows in the plain
  // order. Inside a window (i - zt .. i + zt spacings, widened by the
  // rounding slack and still well within half a spacing) the nearest offset
  // of a peak is i, so only its residual decides.
  VEXILOR_STAGE void dense_windows(Start& s) {
    const double* const um = um_;
    const double* const uh = uh_;
    const int ub = ub_;
    const double e = s.e, z = rules_.z;
    double* obs = rec_.observed + PatternMatch::kObservedOffset;
    int distinct = s.distinct, count = s.count;
    double r1 = s.r1, r2 = s.r2;
    for (int i = 0; i < 16; ++i) {
      const double lo = e + forward_lo_[i] - s.margin;
      const double hi = e + forward_hi_[i] + s.margin;
      int q = forward_[i];
      if (q <= ub) q = ub + 1;
      // The list ascends, so the peaks below lo among the next four are the
      // first ones: counting them moves the pointer without a branch per peak.
      for (;;) {
        int below = 0;
        for (int t = 0; t < 4; ++t) below += um[q + t] < lo;
        q += below;
        if (below < 4) break;
      }
      double sum = i == 0 ? s.h : 0.0;  // kept in a register through the window
      // Four peaks at a time, those outside the window or off the grid
      // adding +0.0: none of these sums can be -0.0 (a sum of non-zero
      // terms that cancels is +0.0), so that changes no bit, and a branch
      // per peak would be mispredicted at most windows' ends. The padding
      // past the last peak covers the reads.
      for (int j = q;; j += 4) {
        for (int t = 0; t < 4; ++t) {
          const double m = um[j + t];
          const double r = (m - e) * z - i;
          const bool on = m <= hi && rules_.on_grid(r);
          distinct += on & (sum == 0);
          sum += on ? uh[j + t] : 0.0;
          r1 += on ? r : 0.0;
          r2 += on ? r * r : 0.0;
          count += on;
        }
        if (!(um[j + 3] <= hi)) break;
      }
      forward_[i] = q;
      obs[i] = sum;
    }
    s.distinct = distinct;
    s.count = count;
    s.r1 = r1;
    s.r2 = r2;
  }

  // Dense start: the grid count, then offset 0 below the start. The offsets
  // -1 to -4 only matter to candidates that pass the amplitude and noise
  // tests, and are gathered then. False when the start fails the count.
  VEXILOR_STAGE bool dense_grid(Start& s) {
    if (CandidateRules::too_few_offsets(s.distinct)) return false;
    const double* obs = rec_.observed + PatternMatch::kObservedOffset;
    for (int k = 0; k < 16; ++k) s.on_grid += obs[k];
    visit_backward(0, s, [&](int j, double o) {
      rec_.observed[PatternMatch::kObservedOffset] += uh_[j];
      s.r1 -= o;
      s.r2 += o * o;
      ++s.count;
    });
    return true;
  }

  // The first test of evaluate_match, on the same sum: the grid intensity
  // into s; false when it is below the minimum amplitude.
  VEXILOR_STAGE bool amplitude(double& s) const {
    const double* obs = rec_.observed + PatternMatch::kObservedOffset;
    s = obs[0];
    for (int k = 1; k < 16; ++k) s += obs[k];
    return !rules_.amplitude_fails(s);
  }

  // A sparse start that got here has its off-grid intensity: the noise
  // rule, the eligibility shortcut, then evaluation.
  VEXILOR_STAGE void finish_sparse(const Start& st, double refined) {
    double s = 0;
    if (!amplitude(s)) return;
    const double mass = refined * rules_.z;
    // The second test of evaluate_match, on the same values.
    if (rules_.noise_fails(st.off_grid, s)) return;
    if (!can_warn_ && tables_.leaves_mass_cache(mass) && !has_eligible_pattern(context_, rec_, s, mass)) return;
    rec_.noise = st.off_grid;
    if (!evaluate_match(context_, run_, rec_, mass)) return;
    store_match(matches_, rec_, rules_);
  }

  // A dense start that got here: the noise bound on the exact grid sum,
  // the offsets -1 to -4, the eligibility shortcut, and only then the
  // off-grid intensity, exactly as the plain pass sums it, and evaluation.
  VEXILOR_STAGE void finish_dense(const Start& st, double refined) {
    const double* const um = um_;
    const double* const uh = uh_;
    const int ub = ub_;
    double s = 0;
    if (!amplitude(s)) return;
    const double mass = refined * rules_.z;
    // (on_grid is a difference of rounded sums; its slack is covered too.)
    if (noise_bound_ && s > 0 &&
        rules_.noise_certainly_fails(prefix_[pass_end_] - prefix_[ub + 1], st.on_grid, st.h, sum_slack_, s))
      return;
    double* obs = rec_.observed + PatternMatch::kObservedOffset;
    for (int v = 1; v < 5; ++v) {
      double sum = 0;
      visit_backward(v, st, [&](int j, double) { sum += uh[j]; });
      obs[-v] = sum;
    }
    // Without an eligible pattern evaluate_match rejects the candidate
    // whatever its noise; the noise only decides whether the mass cache
    // moves first. Where it would not move, the candidate is settled here.
    if (!can_warn_ && tables_.leaves_mass_cache(mass) && !has_eligible_pattern(context_, rec_, s, mass)) return;
    double off_grid = st.off_grid;
    for (int j = ub + 1; j < count_usable_; ++j) {
      const double o = (um[j] - st.e) * rules_.z;
      const int k = round_offset(o);
      if (k > 15) break;
      if (!rules_.on_grid(o - k)) off_grid += uh[j];
    }
    rec_.noise = off_grid;
    if (!evaluate_match(context_, run_, rec_, mass)) return;
    store_match(matches_, rec_, rules_);
  }

  SearchContext& context_;
  const StartRange starts_;
  PatternTables& tables_;
  std::vector<PatternMatch>& matches_;
  const MsRun& run_;
  const CandidateRules& rules_;
  const Peak* p_;
  const int n_;
  const int count_usable_;
  const double* um_;
  const double* uh_;
  const double* prefix_;  // prefix_[j]: intensities of positions below j
  const double sum_slack_;
  const bool positive_, noise_bound_, can_warn_;
  const double pass_offset_;
  double forward_lo_[16], forward_hi_[16], backward_lo_[5], backward_hi_[5];
  int forward_[16] = {}, backward_[5] = {}, pass_end_ = 0;
  int ub_ = 0;  // usable position of the start
  double next_start_ = 0.0;
  // The working record, the caller's: evaluation sees it, the walk's own
  // state stays out of reach of what evaluation may write.
  PatternMatch& rec_;
  // (offset, residual) of each peak of a sparse pass, offset -1 off the grid.
  double saved_offset_[kSavedRoom + 4], saved_residual_[kSavedRoom + 4];
  // Every lane the dense bound pass visited, with intensity and residual
  // set to +0.0 off the window or off the grid (adding them changes no
  // sum), and where each window's lanes end and how many are on it.
  double lane_intensity_[kLaneRoom], lane_residual_[kLaneRoom];
  int window_end_[16], window_on_[16];
};

// The usable peaks of the list into `u`, between sentinels; false when the
// list must take the plain walk (its usable peaks do not ascend, or the
// tolerance leaves the grid windows no room).
VEXILOR_STAGE bool collect_usable(const std::vector<Peak>& peaks, const CandidateRules& rules, UsablePeaks& u,
                                  bool& positive) {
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
  bool sorted = true;
  positive = true;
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
  // The windows widened by their rounding slack must stay disjoint and well
  // inside half a spacing.
  const double slack = window_margin(largest);
  return sorted && rules.tolerance >= 0 && rules.zt + 2 * rules.z * slack < 0.45;
}

#undef VEXILOR_STAGE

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
                                                                     int first, int last, const StartRange& starts) {
  if (!context.settings.shortcuts) {
    find_matches_plain(context, matches, run, peaks, charge, first, last, starts);
    return;
  }
  if (charge < 1 || charge > PatternMatch::kMaxCharge) return;
  if (peaks.empty()) return;
  const CandidateRules rules(context.settings, charge);
  bool positive = true;
  if (!collect_usable(peaks, rules, context.usable, positive)) {
    find_matches_plain(context, matches, run, peaks, charge, first, last, starts);
    return;
  }
  PatternMatch rec;
  FastWalk walk(context, matches, run, peaks, rules, positive, first, last, rec, starts);
  walk.search();
}

void find_matches(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                  const std::vector<Peak>& peaks, int charge, int first, int last) {
  find_matches(context, matches, run, peaks, charge, first, last, StartRange{});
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

bool BundleSample::keeps(int first_scan) const {
  if (period <= 1 || block < 1) return true;
  return (static_cast<int64_t>(first_scan) - 1) / block % period == phase;
}

double BundleSample::share(int total, int step) const {
  int64_t all = 0, kept = 0;
  for (int64_t d = 1; d < total; d += std::max(step, 1)) {
    ++all;
    if (keeps(static_cast<int>(d))) ++kept;
  }
  return all > 0 ? static_cast<double>(kept) / static_cast<double>(all) : 0.0;
}

void search_run(SearchContext& context, const MsRun& run, std::vector<PatternMatch>& matches, int threads,
                ParallelStats* stats, const BundleSample& sample) {
  const SearchSettings& pm = context.settings;
  // Fatal, before any other work, on bundle settings that do not fit.
  const std::vector<int> starts = bundle_starts(pm, run, sample);
  const int per_bundle = pm.scans_per_bundle;
  const int step = per_bundle / pm.bundle_phases;
  const int per_message = pm.scans_per_message;
  // Charges the record cannot hold are skipped.
  const int z_low = std::max(pm.min_charge, 1);
  const int z_high = std::min(pm.max_charge, PatternMatch::kMaxCharge);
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

std::vector<int> bundle_starts(const SearchSettings& pm, const MsRun& run, const BundleSample& sample) {
  const int per_bundle = pm.scans_per_bundle;
  const int phases = pm.bundle_phases;
  if (per_bundle < 1 || phases < 1 || per_bundle % phases != 0) {
    VEXILOR_FATAL(
        "Settings values for PatternMatching/iScansPerBundle and PatternMatching/iBundlePhases are incompatible with "
        "each other");
  }
  std::vector<int> starts;
  for (int64_t d64 = 1; d64 < run.scan_total(); d64 += per_bundle / phases) {
    if (sample.keeps(static_cast<int>(d64))) starts.push_back(static_cast<int>(d64));
  }
  return starts;
}

void for_each_bundle(const SearchSettings& pm, const MsRun& run, const std::vector<int>& starts, int first, int end,
                     const BundleVisitor& visit) {
  const int per_bundle = pm.scans_per_bundle;
  const int total = run.scan_total();
  BundleMerger merger(per_bundle / pm.bundle_phases);
  for (int u = first; u < end; ++u) {
    const int d = starts[static_cast<size_t>(u)];
    if (per_bundle == 1) {
      if (run.scan(d).header.msLevel == 1 && !run.scan(d).peaks.empty()) visit(u, d, d, run.scan(d).peaks);
      continue;
    }
    const int e = static_cast<int>(std::min<int64_t>(int64_t{d} + per_bundle - 1, total));
    const std::vector<Peak>& merged = merger.bundle(run, d, e);
    if (!merged.empty()) visit(u, d, e, merged);
  }
}

std::vector<Peak> bundle_peaks_within(const MsRun& run, int first, int last, double low, double high,
                                      const std::function<bool(int)>& sorted) {
  std::vector<Peak> out;
  const auto inside = [&](const Peak& p) { return p.mz >= low && p.mz <= high; };
  for (int k = first; k <= last; ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    if (sorted(k)) {
      auto it = std::lower_bound(scan.peaks.begin(), scan.peaks.end(), low,
                                 [](const Peak& p, double v) { return p.mz < v; });
      for (; it != scan.peaks.end() && it->mz <= high; ++it) out.push_back(*it);
    } else {
      for (const Peak& p : scan.peaks) {
        if (inside(p)) out.push_back(p);
      }
    }
  }
  // A one-scan bundle is searched as stored; any other is sorted as the
  // merger sorts it (peaks it holds equal are equal but for the sign of a
  // zero or a NaN's payload, which no rule reads).
  if (first != last) std::sort(out.begin(), out.end(), [](const Peak& a, const Peak& b) { return peak_less(a, b); });
  return out;
}

void search_parents(SearchContext& context, const MsRun& run, const std::vector<int>& parents, int threads,
                    std::vector<std::vector<PatternMatch>>& found, ParallelStats* stats) {
  const int z_low = std::max(context.settings.min_charge, 1);
  const int z_high = std::min(context.settings.max_charge, PatternMatch::kMaxCharge);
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
                           std::min(context.settings.max_charge, PatternMatch::kMaxCharge));
}

}  // namespace vexilor
