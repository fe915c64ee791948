#pragma once
// The search for tag patterns: the run's MS1 scans in bundles (on threads
// if asked), one peak list at one charge, and the plain walk that defines
// what both find.

#include <cmath>
#include <functional>
#include <vector>

#include "analysis/match_record.h"
#include "analysis/search_context.h"
#include "run/run.h"

namespace vexilor {

struct ParallelStats;

// Each search below uses the context's settings, tables and scratch and
// leaves its mass cache where the serial search leaves it.

// A share of a run's bundles, for searches whose counts are scaled up to
// the whole run (the decoys'): the bundles whose first scan lies in a block
// of `block` scans numbered phase, phase + period, ... from 0. The default
// keeps every bundle.
struct BundleSample {
  int block = 1;
  int period = 1;
  int phase = 0;

  bool keeps(int first_scan) const;
  // The share of the bundles of a run of total scans, searched `step`
  // scans apart, that the sample keeps.
  double share(int total, int step) const;
};

// Searches the run's MS1 scans in bundles and phases and appends every
// accepted match to `matches`, in order of bundle start, charge, m/z.
// With threads > 1 bundles are searched side by side; the matches and the
// progress lines are those of the serial search. stats, when given, gets
// the chunk counts. Fatal on bundle settings that do not fit together.
void search_run(SearchContext& context, const MsRun& run, std::vector<PatternMatch>& matches, int threads = 1,
                ParallelStats* stats = nullptr, const BundleSample& sample = {});

// The first scans of the bundles that search_run with these settings and
// sample searches, in its order. Fatal on bundle settings that do not fit
// together, as search_run.
std::vector<int> bundle_starts(const SearchSettings& settings, const MsRun& run, const BundleSample& sample);

// Visits the bundles starts[first..end-1] (of bundle_starts, same
// settings) in order: the index, first and last scan and the peak list
// search_run searches for the bundle (its MS1 peaks merged and m/z-sorted;
// a single scan's peaks as stored when a bundle is one scan), valid during
// the call only. Bundles without peaks are skipped.
using BundleVisitor = std::function<void(int index, int first, int last, const std::vector<Peak>& peaks)>;
void for_each_bundle(const SearchSettings& settings, const MsRun& run, const std::vector<int>& starts, int first,
                     int end, const BundleVisitor& visit);

// The peaks of the bundle of scans first..last, as for_each_bundle gives
// its list, that lie within low..high in m/z, in that list's order (a
// NaN m/z dropped): what a search of starts inside the range reads, at the
// cost of the range alone. sorted(k) tells whether scan k's peaks are in
// ascending m/z order (then the scan is cut by binary search).
std::vector<Peak> bundle_peaks_within(const MsRun& run, int first, int last, double low, double high,
                                      const std::function<bool(int)>& sorted);

// The searches of the tandem filter's parent scans (scan numbers, in the
// order the filter meets them), each at every charge with the scan's own
// num as its range, into found[i] for parents[i]; the same records and
// the same mass cache afterwards as searching them one by one in order.
void search_parents(SearchContext& context, const MsRun& run, const std::vector<int>& parents, int threads,
                    std::vector<std::vector<PatternMatch>>& found, ParallelStats* stats = nullptr);

// True when searching these parent scans may print or stop the process
// (then only a search in the filter's own order shows the same console).
bool parent_search_may_report(SearchContext& context, const MsRun& run, const std::vector<int>& parents);

// Searches one m/z-ascending peak list at one charge; first and last are
// stored as the scan range of every record produced. Appends to `matches`
// or replaces its last record (de-duplication against whatever is last).
void find_matches(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                  const std::vector<Peak>& peaks, int charge, int first, int last);

// The m/z range of the peaks a search takes as starts; every peak of the
// list still fills the passes of those starts. A look again at one place
// of a list needs only the starts near it.
struct StartRange {
  double low = -HUGE_VAL, high = HUGE_VAL;
  bool holds(double mz) const { return mz >= low && mz <= high; }
};

// find_matches with starts only at peaks within `starts`: the records of
// those starts, each as the whole list's search would make it when the
// start rule reaches it.
void find_matches(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                  const std::vector<Peak>& peaks, int charge, int first, int last, const StartRange& starts);

// find_matches walking every peak of each pass, as the search is defined;
// find_matches gives the same results faster on sorted lists and falls back
// to this for the others (and when the context's shortcuts are off).
void find_matches_plain(SearchContext& context, std::vector<PatternMatch>& matches, const MsRun& run,
                        const std::vector<Peak>& peaks, int charge, int first, int last,
                        const StartRange& starts = {});

// The spread of the grid residuals of a candidate (R2, their mean, its
// charge and peak count); 0 when rounding makes the radicand negative.
double grid_spread(double r2, double mean, int charge, int count);

}  // namespace vexilor
