#pragma once
// Expected isotope patterns: convolution with a 16-entry cap, powers of a
// distribution, and the process-wide tables (mixtures, blur steps, mass
// cache, sulfur counts) from which the expected pattern of any mass, sulfur
// count and tag is built.

#include <vector>

#include "settings/Setting.h"

namespace vexilor {

constexpr int MAX_PATTERN_LENGTH = 16;

// The product distribution of a and b, cut to its first 16 entries (not
// renormalised). An empty operand prints a warning and gives an empty result.
IsotopeDistribution convolve(const IsotopeDistribution& a, const IsotopeDistribution& b);

// p convolved with itself n times by repeated squaring; n = 0 gives [1.0].
IsotopeDistribution distribution_power(const IsotopeDistribution& p, int n);

// Builds the pattern tables from the settings on the first call; later calls
// return at once. Fatal when PatternMatching/iBlurStep is outside 1..100.
void prepare_patterns();

// Brings the mass cache to n blur steps (n >= 0). Needs prepare_patterns.
void set_mass_power(int n);

// The untagged patterns of a molecule of this mass, indexed by sulfur count
// 0..a (a the count the mass allows). May move the mass cache.
std::vector<IsotopeDistribution> expected_distributions(double mass);

// Tag-major: entry t * (a + 1) + s is expected_distributions(mass)[s]
// convolved with tag t.
std::vector<IsotopeDistribution> candidate_patterns(double mass);

}  // namespace vexilor
