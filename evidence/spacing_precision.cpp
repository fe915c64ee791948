#include "evidence/spacing_precision.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"

namespace vexilor {
namespace {

constexpr int kMaxCharge = 4;
// Pairs per bin of intensity before a bin's spread is trusted.
constexpr int kMinPairsPerBin = 40;
constexpr size_t kMaxPairsPerBin = 3000;
// Quarter decades of the weaker peak's intensity.
constexpr double kBinsPerDecade = 4;
// Below this many pairs that look like true isotope partners the run has
// too few envelopes to say how precise it is.
constexpr double kMinTruePairs = 500;
constexpr double kMinTrueShare = 0.05;
// A precision this close to what random partners in the window give
// (the window's half-width over sqrt(3)) carries no information.
constexpr double kUsableFractionOfWindow = 0.4;

struct Pair {
  double error_ppm;   // observed spacing minus the expected one, ppm of m/z
  double window_ppm;  // the window's half-width at this m/z, ppm
  double intensity;   // of the weaker peak
};

// A Gaussian of true partners over a flat floor of chance partners that
// fall anywhere in the window, fitted by expectation-maximisation.
struct Mixture {
  double mean = 0, sigma = 0, weight = 0;
};

Mixture fit_mixture(const std::vector<const Pair*>& pairs) {
  std::vector<double> errors;
  errors.reserve(pairs.size());
  for (const Pair* p : pairs) errors.push_back(p->error_ppm);
  std::vector<double> sorted = errors;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  Mixture m;
  m.mean = sorted[sorted.size() / 2];
  for (double& e : sorted) e = std::fabs(e - m.mean);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  m.sigma = std::max(1.4826 * sorted[sorted.size() / 2] * 0.5, 1e-3);
  m.weight = 0.5;
  std::vector<double> r(pairs.size());
  for (int iteration = 0; iteration < 60; ++iteration) {
    double sum_r = 0, sum_re = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const double z = (errors[i] - m.mean) / m.sigma;
      const double gauss = m.weight * std::exp(-0.5 * z * z) / (m.sigma * 2.5066282746310002);
      const double flat = (1 - m.weight) / (2 * pairs[i]->window_ppm);
      r[i] = gauss + flat > 0 ? gauss / (gauss + flat) : 0;
      sum_r += r[i];
      sum_re += r[i] * errors[i];
    }
    if (sum_r < 1) return Mixture{m.mean, m.sigma, 0};
    const Mixture before = m;
    m.mean = sum_re / sum_r;
    double sum_rv = 0;
    for (size_t i = 0; i < pairs.size(); ++i) sum_rv += r[i] * (errors[i] - m.mean) * (errors[i] - m.mean);
    m.sigma = std::max(std::sqrt(sum_rv / sum_r), 1e-3);
    m.weight = std::clamp(sum_r / static_cast<double>(pairs.size()), 1e-6, 1 - 1e-6);
    if (std::fabs(m.sigma - before.sigma) < 1e-4 * m.sigma && std::fabs(m.weight - before.weight) < 1e-5) break;
  }
  return m;
}

}  // namespace

double untagged_m1_spacing() {
  static const double spacing = [] {
    const std::vector<AggregatePeak> p = aggregate_pattern(averagine(1500), 2);
    return p[1].mass - p[0].mass;
  }();
  return spacing;
}

SpacingPrecision SpacingPrecision::from_model(double floor_ppm, double scale_ppm) {
  SpacingPrecision p;
  p.usable_ = true;
  p.floor_ = floor_ppm;
  p.scale_ = scale_ppm;
  return p;
}

SpacingPrecision SpacingPrecision::unusable() { return SpacingPrecision(); }

double SpacingPrecision::sigma_ppm(double intensity) const {
  const double i = std::max(intensity, 1.0);
  return std::sqrt(floor_ * floor_ + scale_ * scale_ / i);
}

SpacingPrecision SpacingPrecision::measure(const MsRun& run, double window_mz, int max_scans) {
  SpacingPrecision result;
  if (!(window_mz > 0)) return result;
  std::vector<int> ms1;
  for (int k = 1; k <= run.scan_total(); ++k) {
    if (run.scan(k).header.msLevel == 1) ms1.push_back(k);
  }
  if (ms1.empty()) return result;
  const double spacing = untagged_m1_spacing();
  const size_t wanted = std::min(ms1.size(), static_cast<size_t>(std::max(max_scans, 1)));
  std::vector<Pair> pairs;
  for (size_t s = 0; s < wanted; ++s) {
    const Scan& scan = run.scan(ms1[s * ms1.size() / wanted]);
    const std::vector<Peak>& peaks = scan.peaks;
    if (!std::is_sorted(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; })) continue;
    for (int z = 1; z <= kMaxCharge; ++z) {
      const double step = spacing / z;
      size_t j = 0;
      for (size_t i = 0; i < peaks.size(); ++i) {
        const Peak& p = peaks[i];
        if (!(p.intensity > 0)) continue;
        const double target = p.mz + step;
        while (j < peaks.size() && peaks[j].mz < target - window_mz) ++j;
        // The most intense partner in the window: where an envelope and a
        // chance peak share it, the envelope's is nearly always the larger.
        size_t best = peaks.size();
        for (size_t q = j; q < peaks.size() && peaks[q].mz <= target + window_mz; ++q) {
          if (best == peaks.size() || peaks[q].intensity > peaks[best].intensity) best = q;
        }
        if (best == peaks.size()) continue;
        const Peak& q = peaks[best];
        // Isotope partners of a molecule up to 6 kDa: M+1 from a tenth to
        // three times M.
        const double ratio = q.intensity / p.intensity;
        if (!(ratio > 0.1 && ratio < 3)) continue;
        pairs.push_back({(q.mz - target) / p.mz * 1e6, window_mz / p.mz * 1e6, std::min(p.intensity, q.intensity)});
      }
    }
  }
  if (pairs.size() < static_cast<size_t>(kMinPairsPerBin)) return result;

  // Bins of the weaker peak's intensity; each bin's spread of true partners.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.intensity < b.intensity; });
  struct Bin {
    double inverse_intensity, variance, weight;
  };
  std::vector<Bin> bins;
  double true_pairs = 0;
  size_t first = 0;
  while (first < pairs.size()) {
    const double edge = std::pow(10.0, (std::floor(std::log10(pairs[first].intensity) * kBinsPerDecade) + 1) / kBinsPerDecade);
    size_t end = first;
    while (end < pairs.size() && pairs[end].intensity < edge) ++end;
    // A thin bin is merged into the next one rather than dropped.
    if (end - first < static_cast<size_t>(kMinPairsPerBin) && end < pairs.size()) {
      end = std::min(pairs.size(), first + static_cast<size_t>(kMinPairsPerBin));
    }
    if (end - first >= static_cast<size_t>(kMinPairsPerBin)) {
      // An evenly spread sample of a crowded bin fits as well as all of it.
      std::vector<const Pair*> members;
      double log_sum = 0;
      const size_t stride = std::max<size_t>(1, (end - first) / kMaxPairsPerBin);
      for (size_t i = first; i < end; i += stride) {
        members.push_back(&pairs[i]);
        log_sum += std::log(pairs[i].intensity);
      }
      const Mixture m = fit_mixture(members);
      const double count = m.weight * static_cast<double>(end - first);
      if (count >= 10) {
        bins.push_back({std::exp(-log_sum / static_cast<double>(members.size())), m.sigma * m.sigma, count});
        true_pairs += count;
      }
    }
    first = end;
  }
  // Chance partners alone can make a narrow clump in one bin; true
  // isotope partners are many and a fair share of all pairs.
  if (bins.empty() || true_pairs < kMinTruePairs || true_pairs < kMinTrueShare * static_cast<double>(pairs.size()))
    return result;

  // sigma^2 = floor^2 + scale^2 / I, weighted least squares on the bins,
  // both terms kept non-negative.
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Bin& b : bins) {
    sw += b.weight;
    sx += b.weight * b.inverse_intensity;
    sy += b.weight * b.variance;
    sxx += b.weight * b.inverse_intensity * b.inverse_intensity;
    sxy += b.weight * b.inverse_intensity * b.variance;
  }
  const double det = sw * sxx - sx * sx;
  double a = sy / sw, b = 0;
  if (bins.size() >= 2 && det > 0) {
    b = (sw * sxy - sx * sy) / det;
    a = (sy - b * sx) / sw;
    if (b < 0) {
      b = 0;
      a = sy / sw;
    } else if (a < 0) {
      a = 0;
      b = sxy / sxx;
    }
  }
  result.floor_ = std::sqrt(std::max(a, 0.0));
  result.scale_ = std::sqrt(std::max(b, 0.0));
  result.pairs_ = static_cast<int>(true_pairs);

  // Usable when, at the median pair's intensity, the precision is well
  // inside the window.
  const Pair& median = pairs[pairs.size() / 2];
  result.usable_ = result.sigma_ppm(median.intensity) <= kUsableFractionOfWindow * median.window_ppm / std::sqrt(3.0);
  return result;
}

}  // namespace vexilor
