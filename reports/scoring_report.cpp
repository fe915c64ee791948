/*
 * Writes the scoring breakdown: one section per group, best score first, with statistics gathered
 * over the group's members and the detail block of its combined match, followed on request by a
 * block for each member. scoring_report() works out the reference value of each score component
 * once and passes the list to match_detail(), which subtracts them to show how a score is made up.
 * Settings are read on each call and decide how many groups appear and which optional parts are
 * written.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/scoring.h"
#include "common/format.h"
#include "reports/report_helpers.h"
#include "reports/reports.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

constexpr size_t kLabelWidth = 24;

}  // namespace

// The limits are tested from the largest down. Dividing to tenths of the unit before floor() cuts
// the second decimal off instead of rounding: 1999 / 100 = 19.99 becomes 19 and prints as 1.9 K.
// NaN fails all four comparisons and, like negative infinity, is caught by the isfinite() check
// before the conversion to an integer.
std::string intensity_text(double value) {
  if (value >= 1e12) return exponent_text(value);
  if (value >= 1e9) return format_text("%.1f BILLION", std::floor(value / 1e8) / 10);
  if (value >= 1e6) return format_text("%.1f Million", std::floor(value / 1e5) / 10);
  if (value >= 1e3) return format_text("%.1f K", std::floor(value / 1e2) / 10);
  if (!std::isfinite(value)) return format_text("%.0f", value);
  return format_text("%d", truncate_toward_zero(std::floor(value)));
}

std::string match_detail(const PatternMatch& match, const std::string& prefix,
                         const std::vector<double>& reference_values) {
  const Settings& s = settings();
  std::string text;
  text += prefix + format_text("scans: %4d-%4d\n", match.first_scan, match.last_scan);
  text += prefix + format_text("intensity: %s\n", intensity_text(match.magnitude));
  text += prefix + format_text(
                       "internals1 {linear: %.3f, msqr: %.3f, weighted: %.3f, excess: %.3f, noise: %.3f, "
                       "missing: %.3f}\n",
                       match.linear_error, match.msqr_error, match.weighted_error, match.max_excess, match.noise,
                       match.missing);
  text += prefix + format_text(
                       "internals2 {cor1: %.3f, cor2: %.3f, mz_dev: %.3f, misaligned: %.3f, untagged: %.3f, "
                       "wrong_tag: %.3f}\n",
                       match.peak_correlation, match.pattern_correlation, match.mz_deviation,
                       match.misaligned_ratio, match.untagged_ratio, match.wrong_tag_ratio);

  if (s.OutputScoring.bShowScoring != 0) {
    text += prefix + "scoring:\n";
    text += prefix + format_text("\t(BASE SCORE)                          = %6.1f\n", s.ReferenceMatch.SCORE);
    const std::vector<ScoreComponent>& components = score_components();
    // reference_values must be in the order of score_components(), since the two are matched by
    // index. A list that is too short counts as 0 for the missing entries.
    for (size_t c = 0; c < components.size(); ++c) {
      const ScoreComponent& component = components[c];
      const double reference = c < reference_values.size() ? reference_values[c] : 0.0;
      const double weight = *component.weight;
      const double d = component.value(match) - reference;
      const std::string label = component.label;
      text += prefix + "\t" + label;
      if (label.size() < kLabelWidth) text.append(kLabelWidth - label.size(), ' ');
      // The product comes from the unrounded factors, so it can differ slightly from what the two
      // printed numbers give.
      text += format_text("%4.1f * %+6.2f = %+6.1f\n", weight, d, weight * d);
    }
  }

  if (s.OutputScoring.bShowPattern != 0) {
    // A zero magnitude cannot come from evaluation; it writes zeros, not
    // infinities.
    const bool scalable = match.magnitude != 0;
    text += prefix;
    text += "observed: ";
    for (int i = 0; i < 20; ++i) {
      text += format_text("%6.0f", scalable ? match.observed[i] * 100000 / match.magnitude : 0.0);
    }
    text += "\n";

    text += prefix;
    text += "expected: ";
    // Four empty columns put expected[0] under observed[4], the column of offset 0; with the 16
    // expected values the row has the same 20 columns as the others.
    for (int i = 0; i < 4; ++i) text += format_text("%6.0f", 0.0);
    for (int i = 0; i < 16; ++i) text += format_text("%6.0f", match.expected[i] * 100000);
    text += "\n";

    // The alternative is scaled by the signal in the columns it covers. With a magnitude of 400000
    // and 300000 of it covered, h is 75000, and a share of 0.2 prints as 15000.
    double covered = 0;
    for (int i = 0; i < 20; ++i) {
      if (match.alternative[i] > 0) covered += match.observed[i];
    }
    const double h = scalable ? 100000 * covered / match.magnitude : 0.0;
    text += prefix;
    text += "alternate:";
    for (int i = 0; i < 20; ++i) text += format_text("%6.0f", match.alternative[i] * h);
    text += "\n";
  }
  return text;
}

std::string scoring_report(const GroupTable& table) {
  const Settings& s = settings();
  std::string text;
  const int max_groups = s.OutputScoring.iMaxGroups;
  if (max_groups < 1 || table.by_score.empty()) return text;

  std::vector<double> reference_values;
  const PatternMatch& reference = reference_match();
  for (const ScoreComponent& component : score_components()) reference_values.push_back(component.value(reference));

  const std::string prefix = "\t\t";
  int k = 0;
  // by_score is ascending, so walking it backwards gives the best group first, and k doubles as
  // the printed group number.
  for (auto it = table.by_score.rbegin(); it != table.by_score.rend() && k < max_groups; ++it) {
    const MatchGroup& g = **it;
    const PatternMatch& best = *g.best;
    ++k;

    double score_sum = 0;
    // Starting values that the first member is meant to replace. A group needs at least one
    // member, both for these and for the mean below, and best must not be null.
    double low_mz = 9999999;
    double high_mz = 0;
    int low_sulfur = 999;
    int high_sulfur = 0;
    for (const PatternMatch* m : g.members) {
      score_sum += m->score;
      if (m->mz < low_mz) low_mz = m->mz;
      if (m->mz > high_mz) high_mz = m->mz;
      low_sulfur = std::min(low_sulfur, static_cast<int>(m->sulfur_count));
      high_sulfur = std::max(high_sulfur, static_cast<int>(m->sulfur_count));
    }
    const double mean_score = score_sum / static_cast<double>(g.members.size());
    // Counts both end scans, so 1-60 gives 60. Widening to 64 bits first keeps the subtraction
    // from overflowing an int.
    const int64_t scans = static_cast<int64_t>(g.last_scan) - g.first_scan + 1;

    text += format_text(
        "Group %4d\n"
        "\tGroup Score  %5.1f (best match %.1f, combined match %.1f, bonus %.1f)\n"
        "\tConsists of %d matches with average score %.1f\n"
        "\tAverage M/Z %8.3f (low %.3f high %.3f best %.3f, dev %.3f)\n"
        "\tBest Match Range: %4d-%4d\n"
        "\tTotal Range:  %4d-%4d (%d scans in range)\n"
        "\tEstimated Sulfur: %.2f (low:%d, high:%d, best:%d, combined: %d)\n"
        "\tTag Type: %s\n",
        k, g.score, best.score, g.combined.score, g.synergy_bonus, g.members.size(), mean_score, g.mean_mz,
        low_mz, high_mz, best.mz, g.mz_spread, best.first_scan, best.last_scan, g.first_scan, g.last_scan, scans,
        g.mean_sulfur, low_sulfur, high_sulfur, static_cast<int>(best.sulfur_count),
        static_cast<int>(g.combined.sulfur_count), tag_name(best.tag_index));
    // Charge of the best match times the mean m/z of the group: 2 * 600.01 prints as 1200.02.
    text += format_text("\tMass,Charge: %7.2f, %d\n", best.charge * g.mean_mz, static_cast<int>(best.charge));
    text += "\tcombined match stuff:\n";
    text += match_detail(g.combined, prefix, reference_values);

    if (s.OutputScoring.bShowMatches != 0) {
      int number = 0;
      for (const PatternMatch* m : g.members) {
        ++number;
        // The mark compares addresses, not contents, so an identical copy of the best match is not
        // marked, and best has to point at one of the members.
        text += format_text("\tMatch #%d of Group %d (score %6.2f)%s\n", number, k, m->score,
                            m == g.best ? " ***(BEST)***" : "");
        text += match_detail(*m, prefix, reference_values);
      }
    }
  }
  return text;
}

}  // namespace vexilor
