#pragma once
// Evaluation of a candidate match: the expected pattern that fits best, its
// errors, the alternative hypotheses, the correlations and the score.

#include "analysis/isotope_patterns.h"
#include "analysis/match_record.h"
#include "analysis/search_context.h"
#include "run/run.h"

namespace vexilor {

// Evaluates a candidate whose position, charge, noise (absolute),
// mz_deviation and observed intensities are set; mass = charge * mz.
// True when it passes every MatchFilter threshold (then every field is set).
// Uses the context's settings, tables (may move its mass cache) and scan
// index.
bool evaluate_match(SearchContext& context, const MsRun& run, PatternMatch& match, double mass);

// Fit of a pattern placed at isotope offset shift (-2..2) against observed
// intensities (offsets -4..15): the amplitude is re-estimated over the
// window; 1000 when the window holds no intensity.
double fit_error(const double observed[20], const IsotopeDistribution& pattern, int shift);

// fit_error on a fixed distribution.
double fit_error_fixed(const double observed[20], const FixedDistribution& pattern, int shift);

// Whether evaluate_match would find an eligible expected pattern for the
// observed intensities of the match, of magnitude s (as evaluate_match sums
// them). Calls expected_distributions' work for the mass, so only where that
// leaves the mass cache as it is.
bool has_eligible_pattern(SearchContext& context, const PatternMatch& match, double s, double mass);

}  // namespace vexilor
