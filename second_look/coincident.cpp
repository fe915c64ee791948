#include "second_look/coincident.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"

namespace vexilor {
namespace {

constexpr int kBins = kFitHigh - kFitLow + 1;
using Bins = std::array<double, kBins>;

// 13C's M+1 per carbon atom: abundance(13C) / abundance(12C).
constexpr double kCarbonM1 = 0.0107 / 0.9893;
// The carbon counts tried, this many steps either side of the count that
// the envelope's own M+1/M0 gives, each step kCarbonStep of the averagine
// count (at least one atom).
constexpr int kCarbonSteps = 3;
constexpr double kCarbonStep = 0.05;
constexpr int kMaxEnvelopeSulfur = 4;

bool usable(const Peak& p) { return p.intensity > 0 && std::isfinite(p.intensity) && std::isfinite(p.mz); }

double dot(const Bins& a, const Bins& b) {
  double s = 0;
  for (int i = 0; i < kBins; ++i) s += a[static_cast<size_t>(i)] * b[static_cast<size_t>(i)];
  return s;
}

// The envelope of this composition on the grid (largest 1) and its exact
// centroids above the monoisotopic one, in Da.
struct Shape {
  Bins bins{};
  std::vector<double> offsets, abundance;
};

Shape envelope_shape(const Composition& c) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(c, kFitHigh + 1);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  Shape s;
  for (size_t k = 0; k < pattern.size(); ++k) {
    const double a = top > 0 ? pattern[k].abundance / top : 0;
    s.bins[k + static_cast<size_t>(-kFitLow)] = a;
    s.offsets.push_back(pattern[k].mass - pattern[0].mass);
    s.abundance.push_back(a);
  }
  return s;
}

// The tag's pattern (largest 1) with its first peak on grid position start.
Bins tag_bins(const std::vector<ExpectedPeak>& pattern, int start) {
  Bins b{};
  double top = 0;
  for (const ExpectedPeak& p : pattern) top = std::max(top, p.abundance);
  for (size_t n = 0; n < pattern.size(); ++n) {
    const int k = start + static_cast<int>(n);
    if (k >= kFitLow && k <= kFitHigh && top > 0) b[static_cast<size_t>(k - kFitLow)] = pattern[n].abundance / top;
  }
  return b;
}

// Least squares of y by e * E + t * T with e, t >= 0: the amplitudes and
// the residual sum of squares.
struct TwoFit {
  double e = 0, t = 0, rss = 0;
};

TwoFit fit_two(const Bins& y, const Bins& env, const Bins& tag, double yy) {
  const double a = dot(env, env), b = dot(env, tag), c = dot(tag, tag);
  const double p = dot(env, y), q = dot(tag, y);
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

}  // namespace

CoincidentFit fit_coincident(const MsRun& run, int first, int last, const EnvelopePlace& place, const TagModel& tag,
                             double tolerance) {
  CoincidentFit fit;
  if (place.charge < 1 || first < 1 || last > run.scan_total() || first > last) return fit;
  const double spacing = kEnvelopeSpacing / place.charge;
  const double low = place.mz + kFitLow * spacing - tolerance, high = place.mz + kFitHigh * spacing + tolerance;

  // The observed intensity of each grid position, scan by scan.
  std::vector<Bins> observed;
  std::vector<int> scan_of;
  for (int k = first; k <= last; ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    Bins y{};
    for (const Peak& p : scan.peaks) {
      if (!usable(p) || p.mz < low || p.mz > high) continue;
      const double m = std::round((p.mz - place.mz) / spacing);
      if (std::fabs(p.mz - (place.mz + m * spacing)) <= tolerance)
        y[static_cast<size_t>(static_cast<int>(m) - kFitLow)] += p.intensity;
    }
    observed.push_back(y);
    scan_of.push_back(k);
  }
  if (observed.empty()) return fit;

  // The carbon count from the envelope's own M+1/M0 (summed over the scans).
  const double neutral = (place.mz - kProton) * place.charge;
  double m0 = 0, m1 = 0;
  for (const Bins& y : observed) {
    m0 += y[static_cast<size_t>(-kFitLow)];
    m1 += y[static_cast<size_t>(1 - kFitLow)];
  }
  const Composition base = averagine(neutral);
  const int c0 = base[Element::C];
  if (!(m0 > 0) || c0 < 1) return fit;
  const Shape averagine_shape = envelope_shape(base);
  const double r0 = averagine_shape.abundance.size() > 1 && averagine_shape.abundance[0] > 0
                        ? averagine_shape.abundance[1] / averagine_shape.abundance[0]
                        : 0;
  const int estimate = std::clamp(static_cast<int>(std::lround(c0 + (m1 / m0 - r0) / kCarbonM1)), (c0 + 1) / 2,
                                  c0 + c0 / 2);
  const int step = std::max(1, static_cast<int>(std::lround(kCarbonStep * c0)));

  std::vector<Bins> tags;
  for (int j = kTagStartLow; j <= kTagStartHigh; ++j) {
    const int peaks = static_cast<int>(tag.abundance.size()) + 2;
    tags.push_back(tag_bins(expected_tagged_pattern(tag, neutral + j * kEnvelopeSpacing, -1, peaks), j));
  }

  std::vector<double> yy;
  for (const Bins& y : observed) yy.push_back(dot(y, y));
  double best_alone = HUGE_VAL, best_joint = HUGE_VAL;
  for (int sulfur = 0; sulfur <= kMaxEnvelopeSulfur; ++sulfur) {
    for (int d = -kCarbonSteps; d <= kCarbonSteps; ++d) {
      Composition c = averagine(neutral, sulfur);
      c[Element::C] = std::max(1, estimate + d * step);
      const Shape shape = envelope_shape(c);
      double alone = 0;
      const double a = dot(shape.bins, shape.bins);
      for (size_t s = 0; s < observed.size(); ++s) {
        const double p = dot(shape.bins, observed[s]);
        alone += std::max(yy[s] - (a > 0 ? std::max(p, 0.0) * std::max(p, 0.0) / a : 0), 0.0);
      }
      best_alone = std::min(best_alone, alone);
      for (size_t j = 0; j < tags.size(); ++j) {
        double joint = 0, sum = 0;
        std::vector<double> amplitude;
        for (size_t s = 0; s < observed.size(); ++s) {
          const TwoFit f = fit_two(observed[s], shape.bins, tags[j], yy[s]);
          joint += f.rss;
          sum += f.t;
          amplitude.push_back(f.e);
        }
        if (!(joint < best_joint)) continue;
        best_joint = joint;
        fit.start = kTagStartLow + static_cast<int>(j);
        fit.carbon = c[Element::C];
        fit.sulfur = sulfur;
        fit.tag_sum = sum;
        // The tag amplitude's variance in one scan, unconstrained, from the
        // residual spread over all scans' positions.
        const double aa = a, b = dot(shape.bins, tags[j]), cc = dot(tags[j], tags[j]);
        const double det = aa * cc - b * b;
        const double dof = std::max(1.0, static_cast<double>(observed.size()) * (kBins - 2) - 2);
        const double var = det > 0 ? joint / dof * aa / det : HUGE_VAL;
        fit.tag_se = std::sqrt(var * static_cast<double>(observed.size()));
        fit.envelope_mz_offset.clear();
        for (double o : shape.offsets) fit.envelope_mz_offset.push_back(o / place.charge);
        fit.envelope_abundance = shape.abundance;
        fit.envelope_amplitude.assign(static_cast<size_t>(last - first + 1), 0.0);
        for (size_t s = 0; s < observed.size(); ++s)
          fit.envelope_amplitude[static_cast<size_t>(scan_of[s] - first)] = amplitude[s];
      }
    }
  }
  fit.rss_envelope = best_alone;
  fit.rss_joint = best_joint;
  fit.kept = fit.tag_sum > 0 && fit.tag_sum >= kMinimumStandardErrors * fit.tag_se &&
             best_alone > 0 && best_alone >= kMinimumImprovement * best_joint;
  return fit;
}

std::vector<Peak> without_fitted_envelope(const MsRun& run, int first, int last, const EnvelopePlace& place,
                                          const CoincidentFit& fit, double tolerance) {
  const MzRange window = search_window(place, tolerance);
  std::vector<Peak> out;
  for (int k = first; k <= last && k <= run.scan_total(); ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    std::vector<Peak> own;
    for (const Peak& p : scan.peaks) {
      if (usable(p) && p.mz >= window.low && p.mz <= window.high) own.push_back(p);
    }
    const double amplitude = static_cast<size_t>(k - first) < fit.envelope_amplitude.size()
                                 ? fit.envelope_amplitude[static_cast<size_t>(k - first)]
                                 : 0;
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
        own[i].intensity -= taken;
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
