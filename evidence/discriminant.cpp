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
  f.spacing = e.spacing_z ? std::min(std::fabs(*e.spacing_z), 8.0) : 0;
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

// Placeholder weights until the fit on generated runs.
constexpr Model kWithSpacing = {{-2.0, 1.0, -0.6, -0.5, 0.5, -2.0, 0.5, 0.5}};
constexpr Model kWithoutSpacing = {{-2.0, 1.0, 0.0, -0.5, 0.5, -2.0, 0.5, 0.5}};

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
