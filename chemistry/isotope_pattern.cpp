#include "chemistry/isotope_pattern.h"

#include <algorithm>
#include <cstddef>

namespace vexilor {
namespace {

// A pattern by nominal offset carrying, for each offset, the abundance and
// the first moment of the mass (abundance times mean mass): the moments of
// a convolution follow from those of its factors exactly.
struct Moments {
  std::vector<double> p, m;
};

Moments convolve(const Moments& a, const Moments& b, size_t length) {
  Moments r{std::vector<double>(length, 0.0), std::vector<double>(length, 0.0)};
  for (size_t i = 0; i < a.p.size() && i < length; ++i) {
    if (a.p[i] == 0) continue;
    for (size_t j = 0; j < b.p.size() && i + j < length; ++j) {
      r.p[i + j] += a.p[i] * b.p[j];
      r.m[i + j] += a.m[i] * b.p[j] + a.p[i] * b.m[j];
    }
  }
  return r;
}

Moments power(Moments base, int n, size_t length) {
  Moments result{{1.0}, {0.0}};
  while (n > 0) {
    if (n & 1) result = convolve(result, base, length);
    n >>= 1;
    if (n > 0) base = convolve(base, base, length);
  }
  return result;
}

std::vector<FinePeak> merged(std::vector<FinePeak> peaks) {
  std::sort(peaks.begin(), peaks.end(), [](const FinePeak& a, const FinePeak& b) { return a.mass < b.mass; });
  std::vector<FinePeak> out;
  for (const FinePeak& peak : peaks) {
    if (!out.empty() && peak.mass - out.back().mass < 1e-6) {
      const double total = out.back().abundance + peak.abundance;
      out.back().mass = (out.back().mass * out.back().abundance + peak.mass * peak.abundance) / total;
      out.back().abundance = total;
    } else {
      out.push_back(peak);
    }
  }
  return out;
}

// Variants with their nominal offset, so that the cut at max_offset needs
// no mass arithmetic.
struct Variant {
  int offset;
  double mass, abundance;
};

std::vector<Variant> product(const std::vector<Variant>& a, const std::vector<Variant>& b, int max_offset,
                             double floor) {
  std::vector<Variant> r;
  for (const Variant& x : a) {
    for (const Variant& y : b) {
      const int offset = x.offset + y.offset;
      const double abundance = x.abundance * y.abundance;
      if (offset > max_offset || abundance < floor) continue;
      r.push_back({offset, x.mass + y.mass, abundance});
    }
  }
  std::sort(r.begin(), r.end(), [](const Variant& u, const Variant& v) { return u.mass < v.mass; });
  std::vector<Variant> out;
  for (const Variant& v : r) {
    if (!out.empty() && out.back().offset == v.offset && v.mass - out.back().mass < 1e-6) {
      const double total = out.back().abundance + v.abundance;
      out.back().mass = (out.back().mass * out.back().abundance + v.mass * v.abundance) / total;
      out.back().abundance = total;
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

std::vector<AggregatePeak> aggregate_pattern(const Composition& composition, int peaks) {
  const size_t length = static_cast<size_t>(std::max(peaks, 1));
  Moments total{{1.0}, {0.0}};
  for (int e = 0; e < kElementCount; ++e) {
    const int n = composition.count[e];
    if (n <= 0) continue;
    Moments atom;
    for (const Isotope& isotope : isotopes(static_cast<Element>(e))) {
      const size_t k = static_cast<size_t>(isotope.nominal_offset);
      if (atom.p.size() <= k) {
        atom.p.resize(k + 1, 0.0);
        atom.m.resize(k + 1, 0.0);
      }
      atom.p[k] += isotope.abundance;
      atom.m[k] += isotope.abundance * isotope.mass;
    }
    total = convolve(total, power(atom, n, length), length);
  }
  std::vector<AggregatePeak> out(length);
  for (size_t k = 0; k < length && k < total.p.size(); ++k) {
    out[k].abundance = total.p[k];
    out[k].mass = total.p[k] > 0 ? total.m[k] / total.p[k] : 0;
  }
  return out;
}

std::vector<FinePeak> fine_structure(const Composition& composition, int max_offset, double min_abundance) {
  // Intermediate products are kept far below the floor asked for, so that
  // what is cut on the way cannot add up to a kept variant's size.
  const double floor = min_abundance * 1e-4;
  std::vector<Variant> total = {{0, 0.0, 1.0}};
  for (int e = 0; e < kElementCount; ++e) {
    int n = composition.count[e];
    if (n <= 0) continue;
    std::vector<Variant> base;
    for (const Isotope& isotope : isotopes(static_cast<Element>(e)))
      base.push_back({isotope.nominal_offset, isotope.mass, isotope.abundance});
    std::vector<Variant> element_total = {{0, 0.0, 1.0}};
    while (n > 0) {
      if (n & 1) element_total = product(element_total, base, max_offset, floor);
      n >>= 1;
      if (n > 0) base = product(base, base, max_offset, floor);
    }
    total = product(total, element_total, max_offset, floor);
  }
  std::vector<FinePeak> out;
  for (const Variant& v : total) {
    if (v.abundance >= min_abundance) out.push_back({v.mass, v.abundance});
  }
  return merged(std::move(out));
}

}  // namespace vexilor
