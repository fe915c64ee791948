#pragma once
// Lookups in a bundle's m/z-ascending peak list that the second look's
// ways of looking share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "run/run.h"

namespace vexilor {

inline bool usable_peak(const Peak& p) { return p.intensity > 0 && std::isfinite(p.intensity) && std::isfinite(p.mz); }

inline std::vector<Peak>::const_iterator first_at_or_above(const std::vector<Peak>& peaks, double mz) {
  return std::lower_bound(peaks.begin(), peaks.end(), mz, [](const Peak& p, double v) { return p.mz < v; });
}

// The tallest usable peak within the tolerance of mz; 0 when none.
inline double tallest_near(const std::vector<Peak>& peaks, double mz, double tolerance) {
  double tallest = 0;
  for (auto it = first_at_or_above(peaks, mz - tolerance); it != peaks.end() && it->mz <= mz + tolerance; ++it) {
    if (usable_peak(*it)) tallest = std::max(tallest, it->intensity);
  }
  return tallest;
}

// tallest_near and the sum of the peaks near an m/z, for m/z asked in
// rising order: the lookup moves forward through the list instead of
// searching it each time (a bundle's ions ask at every charge).
class RisingLookup {
 public:
  explicit RisingLookup(const std::vector<Peak>& peaks) : peaks_(peaks) {}
  double tallest(double mz, double tolerance) {
    double tallest = 0;
    each_near(mz, tolerance, [&](double h) { tallest = std::max(tallest, h); });
    return tallest;
  }
  double summed(double mz, double tolerance) {
    double sum = 0;
    each_near(mz, tolerance, [&](double h) { sum += h; });
    return sum;
  }

 private:
  // The usable intensities within the tolerance of mz, in list order.
  template <typename Take>
  void each_near(double mz, double tolerance, Take take) {
    for (size_t i = advance(mz - tolerance); i < peaks_.size() && peaks_[i].mz <= mz + tolerance; ++i) {
      if (usable_peak(peaks_[i])) take(peaks_[i].intensity);
    }
  }

  // The first peak at or above low; low must not fall below an earlier one.
  // Galloping: the next few peaks first, then doubling steps and a binary
  // search in the last, so that a lookup that skips far costs a logarithm.
  size_t advance(double low) {
    const size_t n = peaks_.size();
    size_t step = 1, next = at_;
    while (next < n && peaks_[next].mz < low) {
      at_ = next + 1;
      next = at_ + step;
      step *= 2;
    }
    const size_t end = std::min(next, n);
    at_ = static_cast<size_t>(
        std::lower_bound(peaks_.begin() + static_cast<std::ptrdiff_t>(at_), peaks_.begin() + static_cast<std::ptrdiff_t>(end),
                         low, [](const Peak& p, double v) { return p.mz < v; }) -
        peaks_.begin());
    return at_;
  }
  const std::vector<Peak>& peaks_;
  size_t at_ = 0;
};

// The bundle's ions at least `threshold` tall, the taller first (list
// order among equals): one ion's centroids in the bundle's scans lie within
// the tolerance of each other, so each run of such peaks is one ion, its
// tallest peak (an index into peaks) standing for it.
std::vector<size_t> bundle_ions(const std::vector<Peak>& peaks, double tolerance, double threshold);

}  // namespace vexilor
