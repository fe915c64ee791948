#pragma once
// The weighted score of a match, anchored to a reference match.

#include <vector>

#include "analysis/match_record.h"

namespace vexilor {

struct ScoreComponent {
  const char* label;
  const double* weight;  // the ScoreWeights setting
  double (*value)(const PatternMatch&);
};

// The 16 components in their fixed order (also the order of summation and
// of the scoring report).
const std::vector<ScoreComponent>& score_components();

// Builds the reference match from ReferenceMatch and calibrates the offset
// so that it scores ReferenceMatch/SCORE. Call once after the settings.
void init_scoring();

double score_match(const PatternMatch& match);

// Each component's points in the match's score relative to the reference
// match's (weight times the difference of their values), in component
// order: the breakdown the reports show.
std::vector<double> score_points(const PatternMatch& match);

const PatternMatch& reference_match();

// The calibrated additive offset (0 before init_scoring).
double current_score_offset();

}  // namespace vexilor
