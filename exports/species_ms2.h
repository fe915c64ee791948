#pragma once
// Which species each kept MS2 scan belongs to, so that a search engine's
// hit on the scan can be tied back to a row of the species table, and the
// isotope peaks a species showed, which both rest on.

#include <cstdint>
#include <vector>

#include "analysis/grouping.h"
#include "run/run.h"
#include "reports/species_table.h"

namespace vexilor {

// The isotope offsets (0..15, ascending) of the group's expected pattern
// that its pooled match holds: an expected share above 0 and an observed
// intensity above 0 and of at least 1 % of the expected one (the share of
// the pattern's magnitude), the rule by which the evaluation counts a
// peak as not missing.
std::vector<int> matched_isotope_offsets(const MatchGroup& group);

// A kept MS2 scan and the rank of the species it is given to, 0 for none.
struct KeptMs2 {
  int scan = 0;  // 1..N
  int rank = 0;
};

// The MS2 scans among kept_scans (numbers 1..N, ascending; other levels
// are passed over), in that order, each given to the lowest-rank species
// of its precursor's charge (of any charge when the scan gives none) whose
// scans hold the scan's parent (parent_scans in tandem_filter.h) and one
// of whose matched isotope peaks, at mean_mz + offset / charge, lies
// within tolerance of the precursor m/z.
std::vector<KeptMs2> assign_ms2_scans(const MsRun& run, const std::vector<int>& kept_scans,
                                      const std::vector<RankedSpecies>& species, double tolerance);

// The native scan numbers (the file's own num) of the scans given to each
// species, entry rank - 1, in scan order; species_count entries.
SpeciesMs2Scans ms2_scans_by_species(const MsRun& run, const std::vector<KeptMs2>& scans, size_t species_count);

}  // namespace vexilor
