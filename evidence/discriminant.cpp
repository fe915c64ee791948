#include "evidence/discriminant.h"

#include <algorithm>
#include <cmath>

namespace vexilor {
namespace {

// Every feature is bounded, so that no single extreme value (a two-envelope
// ratio of 1000, a spacing 50 standard deviations off) outweighs the rest.
struct Features {
  double score, spacing, drift, envelopes, defect, partner, ms2;
};

Features features_of(double score, const GroupEvidence& e) {
  Features f{};
  f.score = std::clamp(std::isfinite(score) ? score : -50.0, -50.0, 150.0) / 20;
  // Logarithmic: a chance offset within the tolerance puts a false group
  // tens or hundreds of standard deviations off, a true one a few.
  f.spacing = e.spacing_z ? std::log1p(std::min(std::fabs(*e.spacing_z), 1e4)) : 0;
  f.drift = e.ratio_drift ? std::min(*e.ratio_drift, 2.0) : 0;
  f.envelopes = e.two_envelope_ratio ? std::log(std::clamp(*e.two_envelope_ratio, 1e-3, 1e3)) : 0;
  f.defect = e.mass_defect_shift ? *e.mass_defect_shift : 0;
  f.partner = e.charge_partner ? 1 : 0;
  f.ms2 = e.ms2_support ? std::clamp(*e.ms2_support / 50, 0.0, 2.0) : 0;
  return f;
}

// Coefficients: intercept, then the features in Features order.
struct Model {
  double c[8];
};

// Fitted by bench/fit_discriminant.py (logistic regression, a small ridge)
// on the groups of the crowded generated runs of seeds 101 to 112 (the
// README's twelve runs with 100 added to each seed), never on the seeds
// the README reports. Those runs hold no MS2 scans, so nothing says what
// MS2 support is worth: it is reported, and weighs nothing here.
constexpr Model kWithSpacing = {{-3.9055, 1.0783, -0.6735, -0.9873, 1.4407, -8.9343, 1.6966, 0.0}};
// For groups without spacing evidence, fitted on every group with the
// spacing left out.
constexpr Model kWithoutSpacing = {{-5.6492, 1.1856, 0.0, -1.4427, 1.4976, -9.0220, 2.0412, 0.0}};

double apply(const Model& m, const Features& f) {
  return m.c[0] + m.c[1] * f.score + m.c[2] * f.spacing + m.c[3] * f.drift + m.c[4] * f.envelopes +
         m.c[5] * f.defect + m.c[6] * f.partner + m.c[7] * f.ms2;
}

}  // namespace

double discriminant(double score, const GroupEvidence& evidence) {
  const Features f = features_of(score, evidence);
  return apply(evidence.spacing_z ? kWithSpacing : kWithoutSpacing, f);
}

}  // namespace vexilor
