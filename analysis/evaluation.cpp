#include "analysis/evaluation.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/candidate_rules.h"
#include "analysis/correlations.h"
#include "analysis/scoring.h"

namespace vexilor {

namespace {

// The candidate patterns for a mass, tag-major; calls expected_shared once.
const std::vector<FixedDistribution>& candidates_for(SearchContext& context, double mass, int& v_count,
                                                     const FixedDistribution*& untagged) {
  PatternTables& tables = context.patterns;
  uint64_t version = 0;
  untagged = tables.expected_shared(mass, v_count, version);
  const int tags = tables.tag_total();
  CandidateScratch& set = context.candidates;
  std::vector<FixedDistribution>& cand = set.patterns;
  const size_t total = static_cast<size_t>(tags) * static_cast<size_t>(v_count);
  if (set.version != version || cand.size() < total || tables.can_warn()) {
    // Room for the most sulfur counts at once: growing step by step would
    // leave the smaller blocks behind (megabytes with thousands of tags).
    if (cand.size() < total) {
      cand.reserve(static_cast<size_t>(tags) * (kMaxSulfur + 1));
      cand.resize(total);
    }
    for (int t = 0; t < tags; ++t) {
      for (int v = 0; v < v_count; ++v)
        convolve_fixed(untagged[v], tables.tag_pattern(t), cand[static_cast<size_t>(t * v_count + v)]);
    }
    set.version = version;
  }
  return cand;
}

struct PatternFit {
  double delta[MAX_PATTERN_LENGTH];
  double linear, excess, missing, msq;
};

// The errors of one expected pattern against the observed intensities o
// (o[k] is offset k) of magnitude s; false when the pattern is not eligible.
inline bool fit_pattern(const double* o, const FixedDistribution& ep, double s, double inv_s,
                        const MatchThresholds& filter, bool shortcuts, PatternFit& fit) {
  double abs_sum = 0, sq = 0, ex = 0, excess = 0, missing = 0;
  // The rounded sum of absolute values only grows, and so does the linear
  // error formed from it when 1 / S is positive: once a partial sum exceeds
  // the limit, the whole one does, and the pattern is not eligible.
  const double before = o[-2] + o[-1];
  const bool early = inv_s > 0 && shortcuts;
  for (int k = 0; k < ep.n; ++k) {
    const double e = s * ep.v[k];
    const double dl = o[k] - e;
    fit.delta[k] = dl;
    abs_sum += std::fabs(dl);
    sq += dl * dl;
    ex += e * e;
    if (dl > excess) excess = dl;
    if (0.01 * e > o[k]) missing += ep.v[k];
    if ((k & 3) == 3 && early && (before + abs_sum) * inv_s > filter.fMaximumError) return false;
  }
  fit.linear = (before + abs_sum) * inv_s;
  fit.excess = excess * inv_s;
  fit.missing = missing;
  if (fit.linear > filter.fMaximumError || fit.linear - fit.excess > filter.fMaximumOptimisticError) return false;
  sq = sq + o[-2] * o[-2] + o[-1] * o[-1];
  const double f = filter.fMaximumMSQR;
  if (sq > f * ex * f) return false;
  fit.msq = sq / ex;
  return true;
}

// True when no candidate can be eligible: for each, the linear error, or
// the linear error less the excess ratio, is over its limit by more than
// patterns within 1e-9 of these can change it (at most 1e-9 times the sum
// of the entries; the margin is ten times that, plus the rounding of the
// sums). The first test is settled on partial sums where it can be: both
// sides grow with the sum of absolute differences, the left one faster.
bool certainly_ineligible(const double* o, double s, double inv_s, const ApproximatePatterns& approximate,
                          const MatchThresholds& filter) {
  if (!(s > 0) || !(inv_s > 0) || !std::isfinite(s)) return false;
  const double before = o[-2] + o[-1];
  for (size_t c = 0; c < approximate.patterns.size(); ++c) {
    const FixedDistribution& ep = approximate.patterns[c];
    const double limit = filter.fMaximumError + 1e-8 * approximate.totals[c];
    double abs_sum = 0, excess = 0;
    bool over = false;
    for (int k = 0; k < ep.n; ++k) {
      const double dl = o[k] - s * ep.v[k];
      abs_sum += std::fabs(dl);
      if (dl > excess) excess = dl;
      if ((k & 3) == 3 &&
          (before + abs_sum) * inv_s > limit + 1e-12 * (std::fabs(before) + abs_sum) * inv_s) {
        over = true;
        break;
      }
    }
    if (over) continue;
    const double linear = (before + abs_sum) * inv_s;
    const double rounding = 1e-12 * (std::fabs(before) + abs_sum + excess) * inv_s;
    if (linear > limit + rounding) continue;
    if (linear - excess * inv_s > filter.fMaximumOptimisticError + 1e-8 * approximate.totals[c] + rounding) continue;
    return false;
  }
  return true;
}

// Most candidates fit no pattern: those are settled on the approximate
// patterns of the mass, and the mass cache moves only when the exact ones
// are needed.
bool ruled_out_early(const double* o, double s, double inv_s, double mass, PatternTables& tables,
                     const MatchThresholds& filter, bool shortcuts) {
  if (!shortcuts) return false;
  const ApproximatePatterns* approximate = tables.approximate_candidates(mass);
  return approximate != nullptr && certainly_ineligible(o, s, inv_s, *approximate, filter);
}

}  // namespace

double fit_error_fixed(const double observed[20], const FixedDistribution& pattern, int shift) {
  const double* o = observed + PatternMatch::kObservedOffset + shift;  // o[i] is offset shift + i
  const int n = pattern.n;
  const int hi = std::min(15 - shift, n);
  double amplitude = 0;
  for (int i = 0; i <= hi; ++i) amplitude += o[i];
  if (amplitude == 0) return 1000;
  double d = 0, x = 0;
  for (int i = -2; i <= hi; ++i) {
    const double p = (i >= 0 && i < n) ? pattern.v[i] : 0.0;
    const double diff = o[i] - amplitude * p;
    d += diff * diff;
    x += (amplitude * p) * (amplitude * p);
  }
  const double q = d / x;
  return q * q;
}

double fit_error(const double observed[20], const IsotopeDistribution& pattern, int shift) {
  return fit_error_fixed(observed, to_fixed(pattern), shift);
}

bool has_eligible_pattern(SearchContext& context, const PatternMatch& match, double s, double mass) {
  const MatchThresholds& filter = context.settings.filter;
  const bool shortcuts = context.settings.shortcuts;
  const double* o = match.observed + PatternMatch::kObservedOffset;
  const double inv_s = 1.0 / s;
  if (ruled_out_early(o, s, inv_s, mass, context.patterns, filter, shortcuts)) return false;
  int v_count = 0;
  const FixedDistribution* untagged = nullptr;
  const std::vector<FixedDistribution>& cand = candidates_for(context, mass, v_count, untagged);
  const size_t total = static_cast<size_t>(context.patterns.tag_total()) * static_cast<size_t>(v_count);
  PatternFit fit;
  for (size_t qi = 0; qi < total; ++qi) {
    if (fit_pattern(o, cand[qi], s, inv_s, filter, shortcuts, fit)) return true;
  }
  return false;
}

bool evaluate_match(SearchContext& context, const MsRun& run, PatternMatch& match, double mass) {
  const MatchThresholds& filter = context.settings.filter;
  const bool shortcuts = context.settings.shortcuts;
  const double* o = match.observed + PatternMatch::kObservedOffset;  // o[k] is offset k, k = -4..15

  // 1-2. Amplitude and noise.
  const CandidateRules rules(context.settings, match.charge);
  double s = o[0];
  for (int k = 1; k < 16; ++k) s += o[k];
  if (rules.amplitude_fails(s)) return false;
  match.noise = match.noise / s;
  if (rules.noise_ratio_fails(match.noise)) return false;
  match.magnitude = s;
  const double inv_s = 1.0 / s;
  if (ruled_out_early(o, s, inv_s, mass, context.patterns, filter, shortcuts)) return false;

  // 3. Candidates, tag-major.
  int v_count = 0;
  const FixedDistribution* untagged = nullptr;
  const std::vector<FixedDistribution>& cand = candidates_for(context, mass, v_count, untagged);
  const int tags = context.patterns.tag_total();
  const size_t total = static_cast<size_t>(tags) * static_cast<size_t>(v_count);

  // 4. The expected pattern with the smallest criterion.
  double best = 999999999999.0;
  int chosen = -1;
  PatternFit fit;
  for (size_t qi = 0; qi < total; ++qi) {
    const FixedDistribution& ep = cand[qi];
    const int len = ep.n;
    if (!fit_pattern(o, ep, s, inv_s, filter, shortcuts, fit)) continue;
    double e_pad[MAX_PATTERN_LENGTH + 2] = {};  // two zeros past the end for the weights
    for (int k = 0; k < len; ++k) e_pad[k] = ep.v[k];
    const double* delta = fit.delta;
    const double linear = fit.linear, excess_ratio = fit.excess, missing = fit.missing, msq = fit.msq;
    double w_sum = 0;
    for (int k = 0; k < len; ++k) {
      double w;
      if (k == 0) {
        w = 2.5 * e_pad[0] + e_pad[1] + 0.5 * e_pad[2];
      } else if (k == 1) {
        w = 0.5 * e_pad[0] + e_pad[1] + e_pad[2] + 0.5 * e_pad[3];
      } else {
        w = 0.5 * e_pad[k - 2] + e_pad[k - 1] + e_pad[k] + e_pad[k + 1] + 0.5 * e_pad[k + 2];
      }
      w_sum += w * std::fabs(delta[k]);
    }
    const double weighted = ((e_pad[0] + 0.5 * e_pad[1]) * o[-1] + w_sum + 0.5 * e_pad[0] * o[-2]) * 2.5 / s;
    const double criterion = weighted * weighted * msq;
    if (chosen < 0 || criterion < best) {
      best = criterion;
      chosen = static_cast<int>(qi);
      match.linear_error = linear;
      match.max_excess = excess_ratio;
      match.missing = missing;
      match.msqr_error = std::sqrt(msq);
      match.tag_index = chosen / v_count;
      match.sulfur_count = static_cast<int8_t>(chosen % v_count);
      match.weighted_error = weighted;
    }
  }
  if (chosen < 0) return false;
  const int chosen_tag = chosen / v_count;
  const FixedDistribution& pattern = cand[static_cast<size_t>(chosen)];

  // 6. Alternative hypotheses: family minima over every sulfur count, then
  // the three ratios once.
  double fu = 999, fm = 999, fw = 999, overall = 999;
  const FixedDistribution* alt = nullptr;
  int alt_shift = 0, alt_tag = -1, alt_sulfur = 0;  // alt_tag -1: untagged
  for (int v = 0; v < v_count; ++v) {
    for (int sh = -2; sh <= 2; ++sh) {
      const double f = fit_error_fixed(match.observed, untagged[v], sh);
      if (f < fu) {
        fu = f;
        if (f < overall) {
          overall = f;
          alt = &untagged[v];
          alt_shift = sh;
          alt_tag = -1;
          alt_sulfur = v;
        }
      }
    }
    for (int t = 0; t < tags; ++t) {
      double& family = (t == chosen_tag) ? fm : fw;
      const FixedDistribution& cp = cand[static_cast<size_t>(t * v_count + v)];
      for (int sh = -2; sh <= 2; ++sh) {
        if (sh == 0 && t == chosen_tag) continue;
        const double f = fit_error_fixed(match.observed, cp, sh);
        if (f < family) {
          family = f;
          if (f < overall) {
            overall = f;
            alt = &cp;
            alt_shift = sh;
            alt_tag = t;
            alt_sulfur = v;
          }
        }
      }
    }
  }
  const double own = fit_error_fixed(match.observed, pattern, 0);
  match.misaligned_ratio = std::pow(own / fm, 0.25);
  match.untagged_ratio = std::pow(own / fu, 0.25);
  match.wrong_tag_ratio = std::pow(own / fw, 0.25);

  // 7. Correlations through the bundle's scans.
  int m2 = -1;
  double top = 0;
  for (int k = 2; k < pattern.n; ++k) {
    if (pattern.v[k] > top) {
      top = pattern.v[k];
      m2 = k;
    }
  }
  const double tol = context.settings.tolerance;
  match.peak_correlation = correlate_peaks(run, match.first_scan, match.last_scan, match.mz,
                                           match.mz + static_cast<double>(m2) / match.charge, tol, context.lookup);
  match.pattern_correlation = correlate_pattern_fixed(run, pattern, match.first_scan, match.last_scan, match.mz,
                                                      1.0 / match.charge, tol, context.lookup);

  // 8. Score.
  match.score = score_match(match);
  if (match.score < filter.fMinimumScore) return false;

  // 9. Pattern records.
  for (int k = 0; k < MAX_PATTERN_LENGTH; ++k) match.expected[k] = k < pattern.n ? pattern.v[k] : 0.0;
  for (double& a : match.alternative) a = 0;
  match.alternative_kind = AlternativeKind::None;
  match.alternative_tag = 0;
  match.alternative_sulfur = 0;
  match.alternative_shift = 0;
  if (alt != nullptr) {
    match.alternative_kind = alt_tag < 0 ? AlternativeKind::Untagged : AlternativeKind::Tag;
    match.alternative_tag = alt_tag < 0 ? 0 : alt_tag;
    match.alternative_sulfur = static_cast<int8_t>(alt_sulfur);
    match.alternative_shift = static_cast<int8_t>(alt_shift);
    for (int i = 0; i < alt->n; ++i) {
      const int offset = alt_shift + i;
      if (offset >= -4 && offset <= 15) match.alternative[offset + PatternMatch::kObservedOffset] = alt->v[i];
    }
  }

  // 10. Peak indices within the chosen pattern's length.
  int8_t expected_index = -1, observed_index = -1;
  double e_max = 0, o_max = 0;
  for (int k = 0; k < pattern.n; ++k) {
    if (pattern.v[k] > e_max) {
      e_max = pattern.v[k];
      expected_index = static_cast<int8_t>(k);
    }
    if (o[k] > o_max) {
      o_max = o[k];
      observed_index = static_cast<int8_t>(k);
    }
  }
  match.expected_peak_index = expected_index;
  match.observed_peak_index = observed_index;
  return true;
}

}  // namespace vexilor
