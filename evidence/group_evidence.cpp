#include "evidence/group_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"

namespace vexilor {
namespace {

// Offsets of the pooled pattern the two fits are compared on: two below
// the lightest peak (where neither explanation puts anything) to twelve
// above it.
constexpr int kFitLow = -2, kFitHigh = 12;
constexpr int kMaxFitSulfur = 4;
// A scan takes part in the spacing and the ratio only near the group's
// apex, where the species, not its neighbours, makes the peaks.
constexpr double kCoreFraction = 0.1;

struct Found {
  double mz = 0, intensity = 0;
  bool ok = false;
};

// The most intense peak of an m/z-ordered list within [low, high].
Found strongest_in(const std::vector<Peak>& peaks, double low, double high) {
  auto it = std::lower_bound(peaks.begin(), peaks.end(), low, [](const Peak& p, double v) { return p.mz < v; });
  Found f;
  for (; it != peaks.end() && it->mz <= high; ++it) {
    if (!f.ok || it->intensity > f.intensity) f = {it->mz, it->intensity, true};
  }
  return f;
}

double fit_rss_one(const std::vector<double>& o, const std::vector<double>& e) {
  double oe = 0, ee = 0, oo = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    oe += o[i] * e[i];
    ee += e[i] * e[i];
    oo += o[i] * o[i];
  }
  if (!(ee > 0) || oe <= 0) return oo;
  return std::max(oo - oe * oe / ee, 0.0);
}

// Least squares with two non-negative amplitudes.
double fit_rss_two(const std::vector<double>& o, const std::vector<double>& a, const std::vector<double>& b) {
  double aa = 0, bb = 0, ab = 0, oa = 0, ob = 0, oo = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    aa += a[i] * a[i];
    bb += b[i] * b[i];
    ab += a[i] * b[i];
    oa += o[i] * a[i];
    ob += o[i] * b[i];
    oo += o[i] * o[i];
  }
  const double det = aa * bb - ab * ab;
  if (det > 1e-12 * aa * bb) {
    const double x = (oa * bb - ob * ab) / det;
    const double y = (ob * aa - oa * ab) / det;
    if (x >= 0 && y >= 0) return std::max(oo - x * oa - y * ob, 0.0);
  }
  return std::min(fit_rss_one(o, a), fit_rss_one(o, b));
}

std::vector<double> untagged_on_offsets(double mass, int sulfur, int shift) {
  const std::vector<AggregatePeak> p = aggregate_pattern(averagine(mass, sulfur), kFitHigh + 1);
  std::vector<double> v;
  for (int j = kFitLow; j <= kFitHigh; ++j) {
    const int k = j - shift;
    v.push_back(k >= 0 && k <= kFitHigh ? p[static_cast<size_t>(k)].abundance : 0.0);
  }
  return v;
}

}  // namespace

std::vector<int> TagModel::nominal_offsets() const {
  std::vector<int> offsets;
  for (size_t i = 0; i < abundance.size(); ++i) {
    if (abundance[i] != 0) offsets.push_back(static_cast<int>(i));
  }
  return offsets;
}

bool TagModel::has_exact_offsets() const {
  return !exact_offsets.empty() && exact_offsets.size() == nominal_offsets().size();
}

std::vector<ExpectedPeak> expected_tagged_pattern(const TagModel& tag, double neutral_mass, int sulfur, int peaks) {
  const std::vector<AggregatePeak> carrier = aggregate_pattern(averagine(neutral_mass, sulfur), peaks);
  const std::vector<int> offsets = tag.nominal_offsets();
  const bool exact = tag.has_exact_offsets();
  std::vector<ExpectedPeak> out(static_cast<size_t>(std::max(peaks, 0)));
  for (int n = 0; n < peaks; ++n) {
    double abundance = 0, moment = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const int k = n - offsets[i];
      if (k < 0) continue;
      const AggregatePeak& c = carrier[static_cast<size_t>(k)];
      const double w = tag.abundance[static_cast<size_t>(offsets[i])] * c.abundance;
      const double tag_offset = exact ? tag.exact_offsets[i] : offsets[i] * 1.0;
      abundance += w;
      moment += w * (tag_offset + (c.mass - carrier[0].mass));
    }
    out[static_cast<size_t>(n)] = {abundance > 0 ? moment / abundance : n * 1.0, abundance};
  }
  return out;
}

GroupView view_of(const MatchGroup& group, const MsRun& run) {
  GroupView v;
  v.lightest_mz = group.mean_mz;
  v.charge = group.best != nullptr ? group.best->charge : 0;
  v.first_scan = group.first_scan;
  v.last_scan = group.last_scan;
  v.sulfur = group.best != nullptr ? group.best->sulfur_count : 0;
  v.negative = group.first_scan >= 1 && group.first_scan <= run.scan_total() &&
               run.scan(group.first_scan).header.polarity == "-";
  v.pooled = &group.combined;
  return v;
}

double neutral_mass(const GroupView& group) {
  return group.charge * (group.lightest_mz + (group.negative ? kProton : -kProton));
}

double untagged_mass_defect(double mass) {
  // Averagine's monoisotopic mass over its nominal mass, per residue of
  // 111.1254 Da average mass.
  static const double excess = [] {
    const double counts[] = {4.9384, 7.7583, 1.3577, 1.4773, 0.0417};
    const Element elements[] = {Element::C, Element::H, Element::N, Element::O, Element::S};
    const double nominal[] = {12, 1, 14, 16, 32};
    double mono = 0, whole = 0;
    for (int i = 0; i < 5; ++i) {
      mono += counts[i] * lightest_mass(elements[i]);
      whole += counts[i] * nominal[i];
    }
    return mono / whole - 1;
  }();
  return mass * excess / (1 + excess);
}

void measure_group(const MsRun& run, const GroupView& group, const TagModel& tag, const SpacingPrecision& precision,
                   double tolerance_mz, GroupEvidence& evidence) {
  const int z = group.charge;
  if (z == 0 || !(group.lightest_mz > 0)) return;
  const double mass = neutral_mass(group);
  if (!(mass > 0)) return;

  // Mass defect: where the lightest peak's neutral mass sits against an
  // untagged carrier of that mass.
  {
    const double defect = untagged_mass_defect(mass);
    const double x = mass - defect;
    evidence.mass_defect_shift = x - std::round(x);
  }

  const std::vector<int> offsets = tag.nominal_offsets();
  const std::vector<ExpectedPeak> expected =
      expected_tagged_pattern(tag, mass, std::clamp(group.sulfur, 0, 8), offsets.empty() ? 1 : offsets.back() + 1);

  // Two-envelope alternative on the pooled pattern.
  if (group.pooled != nullptr && offsets.size() >= 2) {
    std::vector<double> observed;
    for (int j = kFitLow; j <= kFitHigh; ++j) observed.push_back(std::max(group.pooled->observed_at(j), 0.0));
    const int shift = offsets[1];
    double tag_rss = HUGE_VAL, two_rss = HUGE_VAL;
    for (int s = 0; s <= kMaxFitSulfur; ++s) {
      const std::vector<ExpectedPeak> pattern = expected_tagged_pattern(tag, mass, s, kFitHigh + 1);
      std::vector<double> e;
      for (int j = kFitLow; j <= kFitHigh; ++j) e.push_back(j >= 0 ? pattern[static_cast<size_t>(j)].abundance : 0.0);
      tag_rss = std::min(tag_rss, fit_rss_one(observed, e));
      const std::vector<double> a = untagged_on_offsets(mass, s, 0);
      const std::vector<double> b = untagged_on_offsets(mass + shift, s, shift);
      two_rss = std::min(two_rss, fit_rss_two(observed, a, b));
    }
    double ratio = tag_rss > 0 ? two_rss / tag_rss : 1000;
    if (!(ratio <= 1000)) ratio = 1000;
    evidence.two_envelope_ratio = ratio;
  }

  // Per scan of the group: the lightest peak and the peaks at the tag's
  // other offsets, each the strongest within the tolerance.
  struct Seen {
    double time;
    Found lightest;
    std::vector<Found> others;
  };
  std::vector<Seen> seen;
  const int first = std::max(group.first_scan, 1), last = std::min(group.last_scan, run.scan_total());
  double strongest = 0;
  for (int k = first; k <= last; ++k) {
    const Scan& scan = run.scan(k);
    if (scan.header.msLevel != 1) continue;
    Seen s;
    s.time = scan.header.retentionTime;
    s.lightest = strongest_in(scan.peaks, group.lightest_mz - tolerance_mz, group.lightest_mz + tolerance_mz);
    if (!s.lightest.ok) continue;
    for (size_t i = 1; i < offsets.size(); ++i) {
      const double at = s.lightest.mz + expected[static_cast<size_t>(offsets[i])].offset / z;
      s.others.push_back(strongest_in(scan.peaks, at - tolerance_mz, at + tolerance_mz));
    }
    strongest = std::max(strongest, s.lightest.intensity);
    seen.push_back(std::move(s));
  }
  if (seen.empty() || offsets.size() < 2) return;

  const bool exact = tag.has_exact_offsets();
  double sum_w = 0, sum_we = 0, sum_inverse_variance = 0;
  struct RatioPoint {
    double t, r, w;
  };
  std::vector<RatioPoint> ratios;
  for (const Seen& s : seen) {
    if (s.lightest.intensity < kCoreFraction * strongest) continue;
    for (size_t i = 0; i < s.others.size(); ++i) {
      const Found& other = s.others[i];
      if (!other.ok) continue;
      const double want = expected[static_cast<size_t>(offsets[i + 1])].abundance /
                          std::max(expected[0].abundance, 1e-300);
      const double ratio = other.intensity / s.lightest.intensity;
      // Far from the ratio the tag gives, the peak is another molecule's.
      if (!(ratio > want / 4 && ratio < want * 4)) continue;
      const double weaker = std::min(other.intensity, s.lightest.intensity);
      if (exact) {
        const double error =
            (other.mz - s.lightest.mz - expected[static_cast<size_t>(offsets[i + 1])].offset / z) / s.lightest.mz * 1e6;
        const double w = precision.usable() ? 1 / std::pow(precision.sigma_ppm(weaker), 2) : weaker;
        sum_w += w;
        sum_we += w * error;
        if (precision.usable()) sum_inverse_variance += w;
      }
      if (i == 0) ratios.push_back({s.time, std::log(ratio), other.intensity * s.lightest.intensity /
                                                                  (other.intensity + s.lightest.intensity)});
    }
  }
  if (exact && sum_w > 0) {
    evidence.spacing_error_ppm = sum_we / sum_w;
    if (precision.usable() && sum_inverse_variance > 0)
      evidence.spacing_z = *evidence.spacing_error_ppm * std::sqrt(sum_inverse_variance);
  }
  // Drift of the log ratio: a weighted straight line over time, its change
  // from the first to the last scan that took part.
  if (ratios.size() >= 3) {
    double w = 0, wt = 0, wr = 0;
    for (const RatioPoint& p : ratios) {
      w += p.w;
      wt += p.w * p.t;
      wr += p.w * p.r;
    }
    const double tm = wt / w, rm = wr / w;
    double stt = 0, str = 0, t_low = HUGE_VAL, t_high = -HUGE_VAL;
    for (const RatioPoint& p : ratios) {
      stt += p.w * (p.t - tm) * (p.t - tm);
      str += p.w * (p.t - tm) * (p.r - rm);
      t_low = std::min(t_low, p.t);
      t_high = std::max(t_high, p.t);
    }
    if (stt > 0) evidence.ratio_drift = std::fabs(str / stt) * (t_high - t_low);
  }
}

void link_charge_states(const std::vector<GroupView>& groups, const std::vector<int>& tags, double tolerance_mz,
                        std::vector<GroupEvidence>& evidence) {
  const size_t n = groups.size();
  std::vector<double> mass(n);
  for (size_t i = 0; i < n; ++i) mass[i] = neutral_mass(groups[i]);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mass[a] < mass[b]; });
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  auto root = [&parent](size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  const double widest = 8 * tolerance_mz;  // charges up to 8 on either side
  for (size_t a = 0; a < n; ++a) {
    const size_t i = order[a];
    for (size_t b = a + 1; b < n && mass[order[b]] - mass[i] <= widest; ++b) {
      const size_t j = order[b];
      const GroupView& g = groups[i];
      const GroupView& h = groups[j];
      if (std::abs(g.charge - h.charge) != 1 || tags[i] != tags[j]) continue;
      if (std::fabs(mass[i] - mass[j]) > std::max(g.charge, h.charge) * tolerance_mz) continue;
      if (g.last_scan < h.first_scan || h.last_scan < g.first_scan) continue;
      // Ranks are positions + 1; the better partner is the lower rank.
      const int rank_i = static_cast<int>(i) + 1, rank_j = static_cast<int>(j) + 1;
      if (!evidence[i].charge_partner || rank_j < *evidence[i].charge_partner) evidence[i].charge_partner = rank_j;
      if (!evidence[j].charge_partner || rank_i < *evidence[j].charge_partner) evidence[j].charge_partner = rank_i;
      const size_t ri = root(i), rj = root(j);
      if (ri != rj) parent[std::max(ri, rj)] = std::min(ri, rj);
    }
  }
  // The root of each set is its lowest position, so the best rank.
  for (size_t i = 0; i < n; ++i) evidence[i].molecule = static_cast<int>(root(i)) + 1;
}

}  // namespace vexilor
