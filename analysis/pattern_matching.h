#pragma once
// Pattern detection: expected isotope patterns, the search over scan
// bundles, the evaluation of a candidate and the cross-scan correlations.

#include <vector>

#include "analysis/correlations.h"
#include "analysis/isotope_patterns.h"
#include "analysis/pattern_match.h"
#include "mzxml/run.h"
#include "settings/Setting.h"

namespace vexilor {

struct ParallelStats;

// Searches the run's MS1 scans in bundles and phases and appends every
// accepted match to `matches`, in order of bundle start, charge, m/z.
// With threads > 1 bundles are searched side by side; the matches, the
// progress lines and the mass cache the calling thread is left with are
// those of the serial search. stats, when given, gets the chunk counts.
void search_run(const MsRun& run, std::vector<PatternMatch>& matches, int threads = 1,
                ParallelStats* stats = nullptr);

// The searches of the tandem filter's parent scans (scan numbers, in the
// order the filter meets them), each at every charge with the scan's own
// num as its range, into found[i] for parents[i]; the same records and
// the same mass cache afterwards as searching them one by one in order.
void search_parents(const MsRun& run, const std::vector<int>& parents, int threads,
                    std::vector<std::vector<PatternMatch>>& found, ParallelStats* stats = nullptr);

// True when searching these parent scans may print or stop the process
// (then only a search in the filter's own order shows the same console).
bool parent_search_may_report(const MsRun& run, const std::vector<int>& parents);

// Searches one m/z-ascending peak list at one charge; first and last are
// stored as the scan range of every record produced. Appends to `matches`
// or replaces its last record (de-duplication against whatever is last).
void find_matches(std::vector<PatternMatch>& matches, const MsRun& run, const std::vector<Peak>& peaks,
                  int charge, int first, int last);

// Evaluates a candidate whose position, charge, noise (absolute),
// mz_deviation and observed intensities are set; mass = charge * mz.
// True when it passes every MatchFilter threshold (then every field is set).
bool evaluate_match(const MsRun& run, PatternMatch& match, double mass);

// Fit of a pattern placed at isotope offset shift (-2..2) against observed
// intensities (offsets -4..15): the amplitude is re-estimated over the
// window; 1000 when the window holds no intensity.
double fit_error(const double observed[20], const IsotopeDistribution& pattern, int shift);

}  // namespace vexilor
