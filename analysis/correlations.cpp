#include "analysis/correlations.h"

#include <algorithm>
#include <cmath>

#include "common/numeric.h"

namespace vexilor {

namespace {

using ScanBuckets = ScanLookup::Buckets;

// Index of the first peak with m/z >= y, as a plain lower-bound search.
int bucket_lower_bound(const ScanBuckets& sb, const std::vector<Peak>& peaks, double y) {
  // With 400 peaks over 500 to 510 there are 100 buckets of width 0.1, so y = 503.27 gives q =
  // 32.7 and the search starts from bucket 32.
  const int n = static_cast<int>(peaks.size());
  const int buckets = static_cast<int>(sb.first.size());
  const double q = (y - sb.start) * sb.inverse_width;
  int b = 0;  // also for a NaN position
  // The range test comes before the cast because converting a double too large for an int is
  // undefined. Positions past the end use the last bucket.
  if (q > 0) b = q >= buckets - 1 ? buckets - 1 : static_cast<int>(q);
  int i = sb.first[static_cast<size_t>(b)];
  // The bucket only gives a nearby start; these two walks make it exact.
  while (i > 0 && peaks[static_cast<size_t>(i) - 1].mz >= y) --i;
  while (i < n && peaks[static_cast<size_t>(i)].mz < y) ++i;
  return i;
}

// Clamps first..last to the run's scans and counts the MS1 scans in it.
int clamp_range(const MsRun& run, int& first, int& last) {
  // The caller's first and last are changed in place, and its later loops rely on the clamped
  // values. Scan numbers start at 1, so -3..40 on a run of five scans becomes 1..5.
  first = std::max(first, 1);
  last = std::min(last, run.scan_total());
  if (last < first) return 0;
  int n = 0;
  for (int k = first; k <= last; ++k) n += run.scan(k).header.msLevel == 1;
  return n;
}

// A variance below 0 can only come from rounding (every value equal); it is
// taken as the 0 it stands for, so that no square root of it yields NaN.
double rounded_variance(double v) { return v < 0 ? 0 : v; }


// find_peak through the scan's buckets when it has them.
int find_peak_in(const ScanBuckets* sb, const std::vector<Peak>& peaks, double x, double tol) {
  // Scans without buckets, such as short or unsorted ones, take the same path as a call without a
  // lookup.
  if (sb == nullptr || !sb->indexed) return find_peak(peaks, x, tol);
  if (peaks.empty()) return -1;
  const int i = bucket_lower_bound(*sb, peaks, x - tol);
  return (i < static_cast<int>(peaks.size()) && peaks[static_cast<size_t>(i)].mz <= x + tol) ? i : -1;
}

double window_sum(const ScanBuckets* sb, const std::vector<Peak>& peaks, double x, double tol) {
  int k = find_peak_in(sb, peaks, x, tol);
  if (k < 0) return 0;
  double sum = 0;
  const int n = static_cast<int>(peaks.size());
  for (; k < n && peaks[static_cast<size_t>(k)].mz <= x + tol; ++k) {
    const double h = peaks[static_cast<size_t>(k)].intensity;
    // Non-finite intensities are left out, since a single one would turn every sum built on this
    // trace into NaN or infinity.
    if (std::isfinite(h)) sum += h;
  }
  return sum;
}

const ScanBuckets* buckets_of(const ScanLookup* l, int k) { return l == nullptr ? nullptr : &l->scan(k); }

// The index when it is the run's.
const ScanLookup* lookup_for(const MsRun& run, const ScanLookup* lookup) {
  // Buckets hold indices into one run's peak lists, so a lookup built for another run object is
  // ignored. Identity is by address, not by content.
  return (lookup != nullptr && &lookup->run() == &run) ? lookup : nullptr;
}

}  // namespace

// Builds buckets of about four peaks each. A scan that fails one of the checks is skipped and
// keeps indexed false.
ScanLookup::ScanLookup(const MsRun& run) : run_(&run) {
  scans_.resize(run.scans.size());
  for (size_t k = 0; k < run.scans.size(); ++k) {
    const std::vector<Peak>& peaks = run.scans[k].peaks;
    ScanBuckets& sb = scans_[k];
    if (peaks.size() < 16) continue;
    bool ok = true;
    for (size_t i = 0; i < peaks.size() && ok; ++i) {
      ok = std::isfinite(peaks[i].mz) && (i == 0 || peaks[i - 1].mz <= peaks[i].mz);
    }
    const double lo = peaks.front().mz, hi = peaks.back().mz;
    if (!ok || !(hi > lo)) continue;
    const int buckets = static_cast<int>(peaks.size() / 4);
    sb.start = lo;
    sb.inverse_width = buckets / (hi - lo);
    if (!std::isfinite(sb.inverse_width)) continue;
    sb.first.resize(static_cast<size_t>(buckets));
    size_t i = 0;
    for (int b = 0; b < buckets; ++b) {
      // The edges ascend, so i carries on from the previous bucket and the whole fill passes over
      // the peaks once.
      const double edge = lo + b / sb.inverse_width;
      while (i < peaks.size() && peaks[i].mz < edge) ++i;
      sb.first[static_cast<size_t>(b)] = static_cast<int>(i);
    }
    // This is set last: a skipped scan may already have start or inverse_width written, so readers
    // must test this flag first.
    sb.indexed = true;
  }
}

// Narrows a bracket by interpolation, then bisection, and finishes with a short linear walk. With
// 100 peaks at 400, 401, ..., 499 and low = 450.2, the first probe aims at 50.2 - 0.5 = 49.7 and
// so lands on index 50.
int find_peak(const std::vector<Peak>& peaks, double x, double tol) {
  if (peaks.empty()) return -1;
  const Peak* p = peaks.data();
  const int last = static_cast<int>(peaks.size()) - 1;
  const double low = x - tol;
  if (p[last].mz < low || p[0].mz > x + tol) return -1;
  // Here all values are equal and inside the window, so the first index is the answer. Going on
  // would divide by hi - lo = 0.
  if (p[0].mz == p[last].mz) return 0;
  int i = 0;
  int j = last;
  double lo = p[0].mz;
  double hi = p[last].mz;
  int probes = 0;
  // Throughout the loop the peaks before i lie below low and peak j does not, so the answer stays
  // within i..j.
  while (j - i >= 8) {
    long long mid;
    if (probes < 4) {
      // nearest() saturates, so a degenerate bracket cannot overflow here.
      mid = static_cast<long long>(i) + fast_nearest((low - lo) / (hi - lo) * (j - i) - 0.5);
    } else {
      // After four guesses plain halving takes over, which bounds the number of steps when the m/z
      // values are clustered.
      mid = (i + j) / 2;
    }
    ++probes;
    // Keeping the probe strictly inside the bracket makes every round shrink it, whatever the
    // interpolation gave.
    mid = std::min<long long>(std::max<long long>(mid, i + 1), j - 1);
    const int m = static_cast<int>(mid);
    if (p[m].mz < low) {
      i = m + 1;
      lo = p[m].mz;
    } else {
      j = m;
      hi = p[m].mz;
    }
  }
  while (i <= last && p[i].mz < low) ++i;
  if (i <= last && p[i].mz <= x + tol) return i;
  return -1;
}

double window_intensity(const Scan& scan, double x, double tol) { return window_sum(nullptr, scan.peaks, x, tol); }

double correlate_peaks(const MsRun& run, int first, int last, double x1, double x2, double tol,
                       const ScanLookup* lookup) {
  const int n = clamp_range(run, first, last);
  // Leaving here also avoids the division by n - 1 = 0 below.
  if (n < 2) return 0;
  const ScanLookup* l = lookup_for(run, lookup);
  const std::vector<Peak>& base = run.scan(first).peaks;
  const double b1 = window_sum(buckets_of(l, first), base, x1, tol);
  const double b2 = window_sum(buckets_of(l, first), base, x2, tol);
  double su = 0, sw = 0, suu = 0, sww = 0, suw = 0;
  for (int j = first + 1; j <= last; ++j) {
    const Scan& scan = run.scan(j);
    if (scan.header.msLevel != 1) continue;
    const ScanBuckets* sb = buckets_of(l, j);
    const double u = window_sum(sb, scan.peaks, x1, tol) - b1;
    const double w = window_sum(sb, scan.peaks, x2, tol) - b2;
    su += u;
    sw += w;
    suu += u * u;
    sww += w * w;
    suw += u * w;
  }
  const double r = 1.0 / n;
  double var_u = rounded_variance((suu - su * su * r) / (n - 1));
  double var_w = rounded_variance((sww - sw * sw * r) / (n - 1));
  // The covariance divides by n but the variances by n - 1, so perfectly linear traces reach (n -
  // 1) / n and not 1: two scans give 0.25 / 0.5 = 0.5.
  const double cov = r * suw - (r * sw) * (r * su);
  // A trace that never leaves its baseline has zero sums and zero covariance; a divisor of 1 then
  // yields 0 where 0 / 0 would yield NaN.
  if (var_u == 0) var_u = 1;
  if (var_w == 0) var_w = 1;
  return cov / std::sqrt(var_w * var_u);
}

double correlate_pattern_fixed(const MsRun& run, const FixedDistribution& pattern, int first, int last, double x,
                               double spacing, double tol, const ScanLookup* lookup) {
  const int n = clamp_range(run, first, last);
  if (n < 2) return 0;
  // Only qualifying offsets are ever read, so only their baselines are taken.
  const int length = pattern.n;
  int offsets[MAX_PATTERN_LENGTH];
  double position[MAX_PATTERN_LENGTH], baseline[MAX_PATTERN_LENGTH], s1[MAX_PATTERN_LENGTH], s2[MAX_PATTERN_LENGTH],
      c[MAX_PATTERN_LENGTH], u[MAX_PATTERN_LENGTH];
  int q = 0;
  const ScanLookup* l = lookup_for(run, lookup);
  const std::vector<Peak>& base = run.scan(first).peaks;
  for (int k = 0; k < length; ++k) {
    // An entry of exactly 0.06 is left out, and the negated test drops NaN entries too.
    if (!(pattern.v[k] > 0.06)) continue;
    offsets[q] = k;
    position[q] = x + k * spacing;
    baseline[q] = window_sum(buckets_of(l, first), base, position[q], tol);
    s1[q] = s2[q] = c[q] = 0;
    ++q;
  }
  double st = 0, stt = 0;
  for (int j = first + 1; j <= last; ++j) {
    const Scan& scan = run.scan(j);
    if (scan.header.msLevel != 1) continue;
    const ScanBuckets* sb = buckets_of(l, j);
    double t = 0;
    for (int e = 0; e < q; ++e) {
      u[e] = window_sum(sb, scan.peaks, position[e], tol) - baseline[e];
      s1[e] += u[e];
      s2[e] += u[e] * u[e];
      t += u[e];
    }
    // This needs a second loop because t must hold the total of all offsets before it is
    // multiplied with each one.
    for (int e = 0; e < q; ++e) c[e] += t * u[e];
    st += t;
    stt += t * t;
  }
  const double r = 1.0 / n;
  const double r1 = 1.0 / (n - 1);
  const double var_t = rounded_variance((stt - st * st * r) * r1);
  double weight = 0, sum = 0;
  for (int e = 0; e < q; ++e) {
    const double pk = pattern.v[offsets[e]];
    // The weight counts even when rho is 0, so a flat offset pulls the mean down: entries 0.3 and
    // 0.5 with correlations 0.8 and 0 give 0.24 / 0.8 = 0.3.
    weight += pk;
    const double var_k = rounded_variance((s2[e] - s1[e] * s1[e] * r) * r1);
    const double cov = r * c[e] - r * st * s1[e] * r;
    const double rho = (var_k != 0 && var_t != 0) ? cov / std::sqrt(var_k * var_t) : 0;
    sum += pk * rho;
  }
  // No offset qualified, so sum is 0 as well and the result is 0.
  if (weight == 0) weight = 1;
  return sum / weight;
}

}  // namespace vexilor
