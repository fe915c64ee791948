#include "evidence/run_evidence.h"

#include <algorithm>
#include <cmath>

#include "evidence/discriminant.h"
#include "evidence/fdr.h"

namespace vexilor {
namespace {

std::vector<const MatchGroup*> in_rank_order(const GroupTable& table) {
  return std::vector<const MatchGroup*>(table.by_score.rbegin(), table.by_score.rend());
}

// The best filter score among the MS2 scans whose parent lies in the
// group's scans and whose precursor falls on the group's pattern.
std::optional<double> ms2_support_of(const MsRun& run, const GroupView& g, int pattern_peaks,
                                     const std::vector<Ms2Outcome>& ms2, double tolerance_mz) {
  std::optional<double> best;
  if (g.charge == 0) return best;
  const double low = g.lightest_mz - tolerance_mz;
  const double high = g.lightest_mz + (pattern_peaks - 1) * 1.00336 / g.charge + tolerance_mz;
  for (const Ms2Outcome& o : ms2) {
    if (o.parent < g.first_scan || o.parent > g.last_scan) continue;
    const ScanHeader& h = run.scan(o.scan).header;
    if (h.precursorMz < low || h.precursorMz > high) continue;
    if (h.precursorCharge != 0 && h.precursorCharge != g.charge) continue;
    if (!best || o.score > *best) best = o.score;
  }
  return best;
}

// q-values from the model alone: the false-discovery rate at a cut is the
// mean posterior error (`error`, by group) of the targets at or above it,
// the targets ordered by `more_credible`, and q the smallest such rate over
// the cuts at or below the target.
template <typename Order>
std::vector<double> model_q_values(const std::vector<GroupEvidence>& evidence, const std::vector<double>& error,
                                   Order more_credible) {
  std::vector<size_t> order(evidence.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), more_credible);
  std::vector<double> rate(order.size());
  double errors = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    errors += error[order[n]];
    rate[n] = errors / static_cast<double>(n + 1);
  }
  std::vector<double> q(evidence.size(), 1.0);
  double lowest = 1.0;
  for (size_t n = order.size(); n-- > 0;) {
    lowest = std::min(lowest, rate[n]);
    q[order[n]] = lowest;
  }
  return q;
}

struct Measured {
  std::vector<GroupView> views;
  std::vector<GroupEvidence> evidence;
  std::vector<double> scores;
};

Measured measure_table(const EvidenceInput& in, const GroupTable& table, const std::vector<TagModel>& tags,
                       const SpacingPrecision& precision) {
  Measured m;
  std::vector<int> tag_of;
  for (const MatchGroup* g : in_rank_order(table)) {
    m.views.push_back(view_of(*g, *in.run));
    const int t = g->best != nullptr ? g->best->tag_index : -1;
    tag_of.push_back(t);
    m.scores.push_back(g->score);
    GroupEvidence e;
    if (t >= 0 && static_cast<size_t>(t) < tags.size()) {
      const TagModel& tag = tags[static_cast<size_t>(t)];
      measure_group(*in.run, m.views.back(), tag, precision, in.tolerance_mz, e);
      if (!in.ms2.empty()) {
        e.ms2_support = ms2_support_of(*in.run, m.views.back(), static_cast<int>(tag.abundance.size()), in.ms2,
                                       in.tolerance_mz);
      }
    }
    m.evidence.push_back(e);
  }
  link_charge_states(m.views, tag_of, in.tolerance_mz, m.evidence);
  for (size_t i = 0; i < m.evidence.size(); ++i) m.evidence[i].discriminant = discriminant(m.scores[i], m.evidence[i]);
  return m;
}

}  // namespace

EvidenceInput evidence_input(const MsRun& run, const GroupTable& targets, const Settings& settings,
                             const DecoySearch& decoys, std::vector<Ms2Outcome> ms2) {
  EvidenceInput input;
  input.run = &run;
  input.targets = &targets;
  for (size_t t = 0; t < settings.tag_distributions.size(); ++t) {
    input.target_tags.push_back({settings.tag_distributions[t],
                                 t < settings.tag_offsets.size() ? settings.tag_offsets[t] : std::vector<double>()});
  }
  for (const DecoyResult& decoy : decoys.decoys)
    input.decoys.push_back(
        {&decoy.groups(), {decoy.tag().distribution, decoy.tag().exact_offsets}, decoy.tag().name, decoy.share()});
  input.ms2 = std::move(ms2);
  input.tolerance_mz = settings.PatternMatching.fMaximumMassToChargeError;
  return input;
}

RunEvidence gather_evidence(const EvidenceInput& in) {
  RunEvidence out;
  const SpacingPrecision precision =
      in.precision != nullptr ? *in.precision : SpacingPrecision::measure(*in.run, in.tolerance_mz);
  if (precision.usable()) {
    // The precision of a strong peak: what the report states.
    out.reference_intensity = 1e6;
    out.spacing_precision_ppm = precision.sigma_ppm(out.reference_intensity);
  }
  Measured targets = measure_table(in, *in.targets, in.target_tags, precision);

  std::vector<CompetitorGroup> target_entries, decoy_entries;
  for (size_t i = 0; i < targets.views.size(); ++i) {
    const GroupView& v = targets.views[i];
    target_entries.push_back({v.charge, v.lightest_mz, v.first_scan, v.last_scan, targets.evidence[i].discriminant});
  }
  for (const DecoyGroups& d : in.decoys) {
    const Measured m = measure_table(in, *d.table, {d.tag}, precision);
    for (size_t i = 0; i < m.views.size(); ++i) {
      const GroupView& v = m.views[i];
      decoy_entries.push_back({v.charge, v.lightest_mz, v.first_scan, v.last_scan, m.evidence[i].discriminant});
      out.decoys.push_back({d.name, v.charge, v.lightest_mz, v.first_scan, v.last_scan, m.scores[i],
                            m.evidence[i].discriminant, false});
    }
  }
  const CompetitionOutcome winners = compete(target_entries, decoy_entries, in.tolerance_mz);
  std::vector<double> counted_targets, counted_decoys;
  for (size_t i = 0; i < target_entries.size(); ++i) {
    if (winners.targets[i]) counted_targets.push_back(target_entries[i].discriminant);
  }
  for (size_t i = 0; i < decoy_entries.size(); ++i) {
    out.decoys[i].counted = winners.decoys[i];
    if (winners.decoys[i]) counted_decoys.push_back(decoy_entries[i].discriminant);
  }
  out.decoy_patterns = static_cast<int>(in.decoys.size());
  out.decoy_groups = static_cast<int>(counted_decoys.size());
  double k = 0;
  for (const DecoyGroups& d : in.decoys) k += d.share;
  out.decoy_coverage = k;
  if (!(k > 0)) out.decoy_patterns = 0;
  const DecoyEstimate fdr(counted_targets, counted_decoys, k > 0 ? k : 1.0);

  // The model's own estimate beside the decoys': on crowded runs lattice
  // decoys make fewer false groups than two overlapping envelopes do (see
  // the README), so a verdict and a confidence take whichever of the two
  // estimates is the more cautious.
  const std::vector<GroupEvidence>& ev = targets.evidence;
  std::vector<double> posterior, error;
  for (size_t i = 0; i < ev.size(); ++i) {
    const double d = ev[i].discriminant;
    if (in.calibration) {
      posterior.push_back(in.calibration->upper(targets.scores[i], ev[i].mass_defect_shift) ? in.calibration->above
                                                                                          : in.calibration->below);
      error.push_back(1 - posterior.back());
    } else {
      posterior.push_back(1 / (1 + std::exp(-d)));
      error.push_back(std::isfinite(d) ? 1 / (1 + std::exp(d)) : 1.0);
    }
  }
  // By the posterior first where it is calibrated in bins (ties within a
  // bin by the discriminant); the logistic posterior follows the
  // discriminant itself.
  const std::vector<double> model_q = model_q_values(ev, error, [&](size_t a, size_t b) {
    if (in.calibration && posterior[a] != posterior[b]) return posterior[a] > posterior[b];
    return ev[a].discriminant > ev[b].discriminant;
  });
  for (size_t i = 0; i < targets.evidence.size(); ++i) {
    GroupEvidence& e = targets.evidence[i];
    double q = model_q[i];
    double confidence = posterior[i];
    if (out.decoy_patterns > 0) {
      e.decoy_q = fdr.q_value(e.discriminant);
      q = std::max(q, *e.decoy_q);
      confidence = std::min(confidence, fdr.confidence(e.discriminant));
    }
    e.confidence = std::isfinite(confidence) ? confidence : 0.0;
    if (q <= kTagQValue && e.spacing_z) {
      e.verdict = Verdict::Tag;
    } else if (q <= kLikelyQValue) {
      e.verdict = Verdict::Likely;
    } else {
      e.verdict = Verdict::Doubtful;
    }
  }
  out.groups = std::move(targets.evidence);
  return out;
}

}  // namespace vexilor
