// Scoring of one MS2 scan: points for a tag pattern in the parent MS1 scan
// that covers the precursor, and for tag masses or tag losses among the
// fragments.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analysis/match_record.h"
#include "common/format.h"
#include "settings/Setting.h"
#include "tandem/tandem_filter.h"

namespace vexilor {

namespace {

// The mass added per charge.
constexpr double HYDROGEN_MASS = 1.00794;

// The parent match whose pattern covers the precursor m/z best, or null.
const PatternMatch* corresponding_match(const std::vector<PatternMatch>& matches, double precursor_mz,
                                        double tolerance) {
  const PatternMatch* best = nullptr;
  for (const PatternMatch& m : matches) {
    if (!(m.mz - tolerance <= precursor_mz && precursor_mz <= m.mz + 16 + tolerance)) continue;
    // A record of charge 0 places no isotope peaks; it cannot cover anything.
    if (m.charge == 0) continue;
    double coverage = 0;
    for (int i = 0; i < 16; ++i) {
      const double isotope_mz = m.mz + static_cast<double>(i) / m.charge;
      if (std::fabs(isotope_mz - precursor_mz) < tolerance) coverage += m.expected[i];
    }
    if (!(16 * coverage >= 1 + tolerance)) continue;
    if (best == nullptr || m.score > best->score) best = &m;
  }
  return best;
}

}  // namespace

Ms2Score score_ms2_scan(const Scan& scan, const std::vector<PatternMatch>& parent_matches, std::string& filter_log) {
  const Settings& s = settings();
  const double v = s.TandemFilter.fMaximumPrecursorMZ_Error;
  const double e = s.PatternMatching.fMaximumMassToChargeError;
  const double fraction = s.TandemFilter.fMinimumMS2_MassFraction;
  // Fragment charges are tried within -kMaxCharge..kMaxCharge, the range a
  // match record can hold: every peak is tested at every charge, so a wild
  // setting must not make the filter loop for hours. 64-bit for the sums
  // with z below.
  const int64_t q_min = std::max(s.TandemFilter.iMinimumFragmentCharge, -PatternMatch::kMaxCharge);
  const int64_t q_max = std::min(s.TandemFilter.iMaximumFragmentCharge, PatternMatch::kMaxCharge);
  const double precursor_mz = scan.header.precursorMz;
  // A negative charge is no charge the instrument determined.
  const int64_t z = scan.header.precursorCharge < 0 ? 0 : scan.header.precursorCharge;

  Ms2Score result;
  if (const PatternMatch* m = corresponding_match(parent_matches, precursor_mz, v)) {
    filter_log += format_text("  best match found has score %.1f at (mz=%.2f, z=%d)\n", m->score, m->mz,
                              static_cast<int>(m->charge));
    double a = s.TandemFilterScoring.fMS1_MatchFound;
    if (m->score > 0) a += m->score * s.TandemFilterScoring.fMS1_MatchScore;
    if (a > s.TandemFilterScoring.fMS1_MatchMaxScoreEffect) a = s.TandemFilterScoring.fMS1_MatchMaxScoreEffect;
    result.match_points = a;
  }

  double total_intensity = 0;
  for (const Peak& p : scan.peaks) total_intensity += p.intensity;

  double c = 0;
  for (const double t : s.TandemFilter.TagMasses) {
    if (!(t > 0)) continue;
    double matched = 0;
    for (const Peak& p : scan.peaks) {
      for (int64_t q = q_min < 1 ? 1 : q_min; q <= q_max; ++q) {
        if (std::fabs(p.mz - (t / static_cast<double>(q) + HYDROGEN_MASS)) <= 6 * e) {
          matched += p.intensity;
          break;
        }
      }
    }
    if (total_intensity != 0 && matched / total_intensity > fraction) {
      c += s.TandemFilterScoring.fMS2_TagFound;
      filter_log += format_text("  tag mass %f found\n", t);
    }
  }

  if (z != 0) {
    const double u = static_cast<double>(z) * precursor_mz;
    // q is the charge the lost tag takes away, k = z - q the charge left on
    // the observed remainder, which must keep at least one.
    const int64_t q_top = q_max < z - 1 ? q_max : z - 1;
    for (const double t : s.TandemFilter.TagMasses) {
      if (t > 0) continue;
      const double expected_mass = u + t;
      double matched = 0;
      for (const Peak& p : scan.peaks) {
        for (int64_t q = q_min; q <= q_top; ++q) {
          const double k = static_cast<double>(z - q);
          const double target = (expected_mass - static_cast<double>(q) * HYDROGEN_MASS) / k;
          if (std::fabs(p.mz - target) <= static_cast<double>(z) * v / k + 3 * e) {
            matched += p.intensity;
            break;
          }
        }
      }
      if (total_intensity != 0 && matched / total_intensity > 2 * fraction) {
        c += s.TandemFilterScoring.fMS2_GoodInverseTagFound;
        filter_log += format_text("  delta mass (%f - %f = %.0f) found\n", u, -t, expected_mass);
      }
    }
  }

  result.tag_points = c;
  result.total = c + result.match_points;
  result.pass = result.total >= s.TandemFilterScoring.fMinimumScore;
  return result;
}

}  // namespace vexilor
