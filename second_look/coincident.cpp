#include "second_look/coincident.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <tuple>
#include <array>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"
#include "second_look/peak_lists.h"

namespace vexilor {
namespace {

using Bins = std::vector<double>;

// 13C's M+1 per carbon atom: abundance(13C) / abundance(12C).
constexpr double kCarbonM1 = 0.0107 / 0.9893;
// The carbon counts tried, this many steps either side of the count that
// the envelope's own M+1/M0 gives, each step kCarbonStep of the averagine
// count (at least one atom).
constexpr int kCarbonSteps = 3;
constexpr double kCarbonStep = 0.05;
constexpr int kMaxEnvelopeSulfur = 4;

double dot(const Bins& a, const Bins& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

// The carbon count that an envelope's own M+1/M0 gives, from averagine's
// count c0 and M+1/M0 r0 at its mass, kept within half and one and a half
// times c0.
int carbon_from_m1(int c0, double r0, double m0, double m1) {
  return std::clamp(static_cast<int>(std::lround(c0 + (m1 / m0 - r0) / kCarbonM1)), (c0 + 1) / 2, c0 + c0 / 2);
}

// The grid positions past the first that hold a molecule of this mass's
// envelope down to kShareFitted of its tallest peak: large molecules
// spread over many peaks, and a tag on them over as many more.
constexpr double kShareFitted = 0.01;
int envelope_reach(double mass) {
  const std::vector<AggregatePeak> p = aggregate_pattern(averagine(mass), 64);
  double top = 0;
  for (const AggregatePeak& a : p) top = std::max(top, a.abundance);
  int reach = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k].abundance >= kShareFitted * top) reach = static_cast<int>(k);
  }
  return reach;
}

// The exact centroids of an envelope of this composition above its
// monoisotopic one, in Da, and their abundances (the largest 1), for grid
// positions 0 .. high.
struct Shape {
  std::vector<double> offsets, abundance;
};

Shape envelope_shape(const Composition& c, int high) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(c, high + 1);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  Shape s;
  for (const AggregatePeak& p : pattern) {
    s.offsets.push_back(p.mass - pattern[0].mass);
    s.abundance.push_back(top > 0 ? p.abundance / top : 0);
  }
  return s;
}

// The tag's pattern (largest 1) with its first peak on grid position start.
Bins tag_bins(const std::vector<ExpectedPeak>& pattern, int start, int high) {
  Bins b(static_cast<size_t>(high - kFitLow + 1), 0.0);
  double top = 0;
  for (const ExpectedPeak& p : pattern) top = std::max(top, p.abundance);
  for (size_t n = 0; n < pattern.size(); ++n) {
    const int k = start + static_cast<int>(n);
    if (k >= kFitLow && k <= high && top > 0) b[static_cast<size_t>(k - kFitLow)] = pattern[n].abundance / top;
  }
  return b;
}

// Least squares of y by e * E + t * T with e, t >= 0: the amplitudes and
// the residual sum of squares.
struct TwoFit {
  double e = 0, t = 0, rss = 0;
};

// From the products: a = E.E, b = E.T, c = T.T, p = E.y, q = T.y, yy = y.y.
TwoFit fit_two(double a, double b, double c, double p, double q, double yy) {
  TwoFit f;
  const double det = a * c - b * b;
  if (det > 1e-12 * a * c) {
    f.e = (c * p - b * q) / det;
    f.t = (a * q - b * p) / det;
  }
  if (!(det > 1e-12 * a * c) || f.e < 0 || f.t < 0) {
    // One of the two alone: whichever leaves less.
    const double e_alone = a > 0 ? std::max(p / a, 0.0) : 0, t_alone = c > 0 ? std::max(q / c, 0.0) : 0;
    const double rss_e = yy - e_alone * p, rss_t = yy - t_alone * q;
    f = rss_e <= rss_t ? TwoFit{e_alone, 0, rss_e} : TwoFit{0, t_alone, rss_t};
    f.rss = std::max(f.rss, 0.0);
    return f;
  }
  f.rss = std::max(yy - 2 * (f.e * p + f.t * q) + f.e * f.e * a + 2 * f.e * f.t * b + f.t * f.t * c, 0.0);
  return f;
}

// What the fit needs of an envelope by mass (to kShapeMassStep Da) and
// sulfur count, cached per thread so that workers share nothing: the
// pattern of all its atoms but carbon, which the carbon counts tried are
// convolved with (a binomial each: cheap), and its reach. A value depends
// on its key alone, so what a thread has cached never changes a result.
constexpr size_t kEntriesCached = 16384;

Composition envelope_composition(long bucket, int sulfur, int carbon) {
  Composition c = averagine(static_cast<double>(bucket) * kShapeMassStep, sulfur);
  c[Element::C] = carbon;
  return c;
}

const std::vector<double>& noncarbon_pattern(long bucket, int sulfur, int high) {
  thread_local std::map<std::array<long, 3>, std::vector<double>> cache;
  const std::array<long, 3> key = {bucket, sulfur, high};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kEntriesCached) cache.clear();
  std::vector<double> a;
  for (const AggregatePeak& p : aggregate_pattern(envelope_composition(bucket, sulfur, 0), high + 1))
    a.push_back(p.abundance);
  a.resize(static_cast<size_t>(high + 1), 0.0);
  return cache.emplace(key, std::move(a)).first->second;
}

// The envelope on the grid (largest 1): its other atoms' pattern with
// `carbon` carbons' binomial one.
Bins shape_bins(const std::vector<double>& other, int carbon, int high) {
  const double p13 = isotopes(Element::C)[1].abundance;
  std::vector<double> binomial(other.size(), 0.0);
  double term = std::pow(1 - p13, carbon);
  for (size_t k = 0; k < binomial.size(); ++k) {
    binomial[k] = term;
    term *= static_cast<double>(carbon - static_cast<int>(k)) / static_cast<double>(k + 1) * p13 / (1 - p13);
    if (static_cast<int>(k) >= carbon) term = 0;
  }
  Bins b(static_cast<size_t>(high - kFitLow + 1), 0.0);
  double top = 0;
  for (size_t n = 0; n < other.size(); ++n) {
    double v = 0;
    for (size_t k = 0; k <= n; ++k) v += other[n - k] * binomial[k];
    b[n + static_cast<size_t>(-kFitLow)] = v;
    top = std::max(top, v);
  }
  if (top > 0) {
    for (double& v : b) v /= top;
  }
  return b;
}

int cached_reach(long bucket) {
  thread_local std::map<long, int> cache;
  auto it = cache.find(bucket);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kEntriesCached) cache.clear();
  return cache.emplace(bucket, envelope_reach(static_cast<double>(bucket) * kShapeMassStep)).first->second;
}

}  // namespace

// A tag is known to the cache by a fingerprint of its abundances and
// offsets (64-bit FNV-1a of their bytes).
uint64_t tag_fingerprint(const TagModel& tag) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const std::vector<double>& v) {
    for (double d : v) {
      unsigned char bytes[sizeof d];
      std::memcpy(bytes, &d, sizeof d);
      for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    }
    h = (h ^ 0xff) * 1099511628211ull;
  };
  add(tag.abundance);
  add(tag.exact_offsets);
  return h;
}

const std::vector<ExpectedPeak>& cached_tag_pattern(const TagModel& tag, uint64_t print, long bucket, int peaks) {
  thread_local std::map<std::tuple<uint64_t, long, int>, std::vector<ExpectedPeak>> cache;
  const std::tuple<uint64_t, long, int> key{print, bucket, peaks};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kEntriesCached) cache.clear();
  return cache.emplace(key, expected_tagged_pattern(tag, static_cast<double>(bucket) * kShapeMassStep, -1, peaks))
      .first->second;
}

BundleScans::BundleScans(const MsRun& run, int first, int last) : first_(first) {
  const auto less = [](const Peak& a, const Peak& b) { return a.mz < b.mz; };
  for (int k = std::max(first, 1); k <= last && k <= run.scan_total(); ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    if (std::is_sorted(scan.peaks.begin(), scan.peaks.end(), less)) {
      scans_.push_back(&scan.peaks);
      continue;
    }
    std::vector<Peak>& sorted = sorted_.emplace_back();
    for (const Peak& p : scan.peaks) {
      if (std::isfinite(p.mz)) sorted.push_back(p);
    }
    std::stable_sort(sorted.begin(), sorted.end(), less);
    scans_.push_back(&sorted);
  }
}

std::vector<Peak> BundleScans::peaks(size_t i, double low, double high) const {
  const std::vector<Peak>& all = *scans_[i];
  std::vector<Peak> out;
  auto it = std::lower_bound(all.begin(), all.end(), low, [](const Peak& p, double v) { return p.mz < v; });
  for (; it != all.end() && it->mz <= high; ++it) {
    if (usable_peak(*it)) out.push_back(*it);
  }
  return out;
}

namespace {

// What the first fit needs of one tag on envelopes of one mass bucket,
// the same in every bundle: averagine's shape and its M+1/M0, and the
// tag's pattern from each start.
struct BucketModel {
  int c0 = 0, high_bin = 0;
  double r0 = 0;
  std::vector<double> other;  // the envelope's atoms but carbon
  Bins averagine;
  std::vector<Bins> tag;  // by start, kTagStartLow first
  std::vector<double> tag_norm;
};

// Per thread, as the other caches: a value depends on its key alone.
const BucketModel& bucket_model(const TagModel& tag, uint64_t print, long bucket) {
  thread_local std::map<std::pair<uint64_t, long>, BucketModel> cache;
  const std::pair<uint64_t, long> key{print, bucket};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kEntriesCached) cache.clear();
  BucketModel m;
  const double mass = static_cast<double>(bucket) * kShapeMassStep;
  m.c0 = averagine(mass)[Element::C];
  const int span = static_cast<int>(tag.abundance.size()) - 1;
  const int reach = cached_reach(bucket);
  m.high_bin = kTagStartHigh + span + reach;
  m.other = noncarbon_pattern(bucket, -1, m.high_bin);
  if (m.c0 >= 1) {
    m.averagine = shape_bins(m.other, m.c0, m.high_bin);
    const size_t m0 = static_cast<size_t>(-kFitLow);
    m.r0 = m.averagine[m0] > 0 ? m.averagine[m0 + 1] / m.averagine[m0] : 0;
  }
  for (int j = kTagStartLow; j <= kTagStartHigh; ++j) {
    const long tag_bucket = std::lround((mass + j * kEnvelopeSpacing) / kShapeMassStep);
    m.tag.push_back(tag_bins(cached_tag_pattern(tag, print, tag_bucket, span + reach + 1), j, m.high_bin));
    m.tag_norm.push_back(dot(m.tag.back(), m.tag.back()));
  }
  return cache.emplace(key, std::move(m)).first->second;
}

}  // namespace

CoincidentFit fit_coincident(const BundleScans& scans, const EnvelopePlace& place, const TagModel& tag,
                             double tolerance) {
  CoincidentFit fit;
  if (place.charge < 1 || scans.size() == 0) return fit;
  const double spacing = kEnvelopeSpacing / place.charge;
  const double neutral = (place.mz - kProton) * place.charge;
  // The tag's offsets and its carrier's envelope past the last start.
  const int tag_span = static_cast<int>(tag.abundance.size()) - 1;
  const long bucket = std::lround(neutral / kShapeMassStep);
  const int reach = cached_reach(bucket);
  const int high_bin = kTagStartHigh + tag_span + reach;
  const size_t bins = static_cast<size_t>(high_bin - kFitLow + 1);
  const double low = place.mz + kFitLow * spacing - tolerance, high = place.mz + high_bin * spacing + tolerance;

  // The observed intensity of each grid position, scan by scan.
  std::vector<Bins> observed;
  for (size_t i = 0; i < scans.size(); ++i) {
    Bins y(bins, 0.0);
    for (const Peak& p : scans.peaks(i, low, high)) {
      const double m = std::round((p.mz - place.mz) / spacing);
      if (std::fabs(p.mz - (place.mz + m * spacing)) <= tolerance)
        y[static_cast<size_t>(static_cast<int>(m) - kFitLow)] += p.intensity;
    }
    observed.push_back(y);
  }
  if (observed.empty()) return fit;

  // The carbon count from the envelope's own M+1/M0 (summed over the scans).
  double m0 = 0, m1 = 0;
  for (const Bins& y : observed) {
    m0 += y[static_cast<size_t>(-kFitLow)];
    m1 += y[static_cast<size_t>(1 - kFitLow)];
  }
  const uint64_t print = tag_fingerprint(tag);
  const BucketModel& model = bucket_model(tag, print, bucket);
  const int c0 = model.c0;
  if (!(m0 > 0) || c0 < 1) return fit;
  const int estimate = carbon_from_m1(c0, model.r0, m0, m1);
  const int step = std::max(1, static_cast<int>(std::lround(kCarbonStep * c0)));

  std::vector<Bins> tags;
  for (int j = kTagStartLow; j <= kTagStartHigh; ++j) {
    const int peaks = tag_span + reach + 1;
    const long tag_bucket = std::lround((neutral + j * kEnvelopeSpacing) / kShapeMassStep);
    tags.push_back(tag_bins(cached_tag_pattern(tag, print, tag_bucket, peaks), j, high_bin));
  }
  // The products that do not depend on the envelope's shape.
  const size_t n = observed.size();
  std::vector<double> yy(n), cc(tags.size());
  std::vector<std::vector<double>> q(tags.size(), std::vector<double>(n));
  for (size_t s = 0; s < n; ++s) yy[s] = dot(observed[s], observed[s]);
  for (size_t j = 0; j < tags.size(); ++j) {
    cc[j] = dot(tags[j], tags[j]);
    for (size_t s = 0; s < n; ++s) q[j][s] = dot(tags[j], observed[s]);
  }

  double best_alone = HUGE_VAL, best_joint = HUGE_VAL;
  std::vector<double> p(n), amplitude(n);
  for (int sulfur = 0; sulfur <= kMaxEnvelopeSulfur; ++sulfur) {
    const std::vector<double>& other = noncarbon_pattern(bucket, sulfur, high_bin);
    for (int d = -kCarbonSteps; d <= kCarbonSteps; ++d) {
      const int carbon = std::max(1, estimate + d * step);
      const Bins shape = shape_bins(other, carbon, high_bin);
      double alone = 0;
      const double a = dot(shape, shape);
      for (size_t s = 0; s < n; ++s) {
        p[s] = dot(shape, observed[s]);
        alone += std::max(yy[s] - (a > 0 ? std::max(p[s], 0.0) * std::max(p[s], 0.0) / a : 0), 0.0);
      }
      best_alone = std::min(best_alone, alone);
      for (size_t j = 0; j < tags.size(); ++j) {
        const double b = dot(shape, tags[j]);
        double joint = 0, sum = 0;
        for (size_t s = 0; s < n; ++s) {
          const TwoFit f = fit_two(a, b, cc[j], p[s], q[j][s], yy[s]);
          joint += f.rss;
          sum += f.t;
          amplitude[s] = f.e;
        }
        if (!(joint < best_joint)) continue;
        best_joint = joint;
        fit.start = kTagStartLow + static_cast<int>(j);
        fit.carbon = carbon;
        fit.sulfur = sulfur;
        fit.tag_sum = sum;
        // The tag amplitude's variance in one scan, unconstrained, from the
        // residual spread over all scans' positions.
        const double det = a * cc[j] - b * b;
        const double dof = std::max(1.0, static_cast<double>(observed.size() * (bins - 2)) - 2);
        const double var = det > 0 ? joint / dof * a / det : HUGE_VAL;
        fit.tag_se = std::sqrt(var * static_cast<double>(observed.size()));
        fit.envelope_amplitude = amplitude;
      }
    }
  }
  fit.rss_envelope = best_alone;
  fit.rss_joint = best_joint;
  if (best_joint < HUGE_VAL) {
    // The chosen envelope's exact centroids, for taking it away.
    const Shape shape = envelope_shape(envelope_composition(bucket, fit.sulfur, fit.carbon), high_bin);
    for (double o : shape.offsets) fit.envelope_mz_offset.push_back(o / place.charge);
    fit.envelope_abundance = shape.abundance;
  }
  fit.kept = fit.tag_sum > 0 && fit.tag_sum >= kMinimumStandardErrors * fit.tag_se &&
             best_alone > 0 && best_alone >= kMinimumImprovement * best_joint;
  return fit;
}

std::vector<EnvelopePlace> coincident_places(const std::vector<Peak>& peaks, const std::vector<EnvelopePlace>& envelopes,
                                             const std::vector<TagModel>& tags, int z_low, int z_high,
                                             double tolerance, double threshold, size_t limit) {
  struct Scored {
    EnvelopePlace place;
    double improvement;  // what the envelope alone leaves over what the joint fit leaves
  };
  std::vector<Scored> scored;
  if (limit == 0 || tags.empty() || z_high < z_low) return {};
  std::vector<uint64_t> prints;
  for (const TagModel& tag : tags) prints.push_back(tag_fingerprint(tag));
  // The envelopes come in m/z order, so each charge's lookup of each grid
  // position only rises.
  std::vector<std::vector<RisingLookup>> at(static_cast<size_t>(z_high - z_low + 1));
  Bins y;
  for (const EnvelopePlace& e : envelopes) {
    if (e.charge < z_low || e.charge > z_high) continue;
    const double spacing = kEnvelopeSpacing / e.charge;
    const long bucket = std::lround((e.mz - kProton) * e.charge / kShapeMassStep);
    if (bucket < 1) continue;
    std::vector<RisingLookup>& lookups = at[static_cast<size_t>(e.charge - z_low)];
    double best = 0;  // the largest improvement of a tag whose part is tall enough
    y.clear();
    for (size_t t = 0; t < tags.size(); ++t) {
      const BucketModel& m = bucket_model(tags[t], prints[t], bucket);
      if (m.c0 < 1) break;
      // The sums, shared by the tags; a longer tag's reach needs more.
      const size_t bins = static_cast<size_t>(m.high_bin - kFitLow + 1);
      while (y.size() < bins) {
        const size_t k = y.size();
        if (lookups.size() <= k) lookups.emplace_back(peaks);
        y.push_back(lookups[k].summed(e.mz + (static_cast<double>(k) + kFitLow) * spacing, tolerance));
      }
      const size_t m0_bin = static_cast<size_t>(-kFitLow);
      if (!(y[m0_bin] > 0)) break;
      const int carbon = carbon_from_m1(m.c0, m.r0, y[m0_bin], y[m0_bin + 1]);
      const Bins shape = carbon == m.c0 ? m.averagine : shape_bins(m.other, carbon, m.high_bin);
      double yy = 0;
      for (size_t k = 0; k < bins; ++k) yy += y[k] * y[k];
      // dot() stops at the shorter: the shape's bins.
      const double a = dot(shape, shape), p = dot(shape, y);
      const double alone = std::max(yy - (a > 0 ? std::max(p, 0.0) * std::max(p, 0.0) / a : 0), 0.0);
      double joint = HUGE_VAL, amplitude = 0;
      for (size_t j = 0; j < m.tag.size(); ++j) {
        const TwoFit f = fit_two(a, dot(shape, m.tag[j]), m.tag_norm[j], p, dot(m.tag[j], y), yy);
        if (f.t > 0 && f.rss < joint) {
          joint = f.rss;
          amplitude = f.t;
        }
      }
      if (amplitude >= threshold && alone >= kMinimumImprovement * joint)
        best = std::max(best, joint > 0 ? alone / joint : HUGE_VAL);
    }
    if (best > 0) scored.push_back({e, best});
  }
  // The largest improvement first (the envelopes' order among equals): a
  // real tag explains its envelope's misfit at every one of its offsets,
  // another ion on one or two grid positions only part of it.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.improvement > b.improvement; });
  if (scored.size() > limit) scored.resize(limit);
  std::vector<EnvelopePlace> out;
  for (const Scored& s : scored) out.push_back(s.place);
  return out;
}

std::vector<Peak> without_fitted_envelope(const BundleScans& scans, const EnvelopePlace& place,
                                          const CoincidentFit& fit, double tolerance) {
  const MzRange window = search_window(place, tolerance);
  std::vector<Peak> out;
  for (size_t scan = 0; scan < scans.size(); ++scan) {
    std::vector<Peak> own = scans.peaks(scan, window.low, window.high);
    const double amplitude = scan < fit.envelope_amplitude.size() ? fit.envelope_amplitude[scan] : 0;
    for (size_t m = 0; m < fit.envelope_abundance.size() && amplitude > 0; ++m) {
      double left = amplitude * fit.envelope_abundance[m];
      const double centre = place.mz + fit.envelope_mz_offset[m];
      const double grid = place.mz + static_cast<double>(m) * kEnvelopeSpacing / place.charge;
      std::vector<size_t> near;
      for (size_t i = 0; i < own.size(); ++i) {
        if (std::fabs(own[i].mz - grid) <= tolerance) near.push_back(i);
      }
      std::sort(near.begin(), near.end(), [&](size_t a, size_t b) {
        const double da = std::fabs(own[a].mz - centre), db = std::fabs(own[b].mz - centre);
        return da < db || (da == db && a < b);
      });
      for (size_t i : near) {
        if (!(left > 0)) break;
        const double taken = std::min(left, own[i].intensity);
        // An unresolved centroid is the intensity-weighted mean of its
        // parts: what is left of it lies on the far side of the envelope's
        // exact centroid, kept within the tolerance of the grid position.
        const double rest = own[i].intensity - taken;
        if (rest > 0) {
          const double mz = (own[i].mz * own[i].intensity - centre * taken) / rest;
          own[i].mz = std::clamp(mz, grid - tolerance, grid + tolerance);
        }
        own[i].intensity = rest;
        left -= taken;
      }
    }
    for (const Peak& p : own) {
      if (p.intensity > 0) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end(), [](const Peak& a, const Peak& b) {
    return a.mz < b.mz || (a.mz == b.mz && a.intensity < b.intensity);
  });
  return out;
}

}  // namespace vexilor
