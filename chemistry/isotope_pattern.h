#pragma once
// Isotope patterns of an elemental composition, exactly: aggregated by
// nominal mass (what a low-resolution analyser sees, with the centroid of
// each aggregate) and as fine structure (each isotopic variant's own mass,
// what a high-resolution analyser resolves in part).

#include <vector>

#include "chemistry/elements.h"

namespace vexilor {

// Everything `n` Da above the monoisotopic mass (nominally): the summed
// abundance of those variants and their abundance-weighted mean mass.
struct AggregatePeak {
  double abundance = 0;
  double mass = 0;
};

// Entries 0..peaks-1 of the composition's aggregated pattern; abundances
// are fractions of all molecules (entry 0 of a large molecule is well
// below 1). Exact up to rounding: the centroids are carried through the
// convolution, not estimated afterwards.
std::vector<AggregatePeak> aggregate_pattern(const Composition& composition, int peaks);

struct FinePeak {
  double mass = 0;
  double abundance = 0;
};

// The isotopic variants of the composition up to max_offset Da above the
// monoisotopic mass, ascending by mass, each at least min_abundance (a
// fraction of all molecules); variants closer than 1e-6 Da are one.
std::vector<FinePeak> fine_structure(const Composition& composition, int max_offset, double min_abundance);

}  // namespace vexilor
