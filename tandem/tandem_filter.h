#pragma once
// The tandem (MS2) filter: scores MS2 scans against their parent MS1 scan
// and writes the filtered run and its two logs.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/match_record.h"
#include "analysis/search_context.h"
#include "run/run.h"

namespace vexilor {

struct Ms2Score {
  double match_points = 0;  // A
  double tag_points = 0;    // C
  double total = 0;
  bool pass = false;
};

// Scores one MS2 scan given its parent's matches; appends its lines to
// filter_log.
Ms2Score score_ms2_scan(const Scan& scan, const std::vector<PatternMatch>& parent_matches, std::string& filter_log);

// The filter log's lines for a parent MS1 scan searched for its MS2
// children: the scan's own num, the number of matches, then the matches, one
// line per run of equal charge.
std::string parent_matches_text(uint32_t parent_num, const std::vector<PatternMatch>& matches);

// What the filter decided for one MS2 scan, for the evidence of the groups
// its precursor lies on.
struct Ms2Decision {
  int scan = 0;    // 1..N
  int parent = 0;  // the MS1 scan it was scored against, 0 when none
  double total = 0;
  bool pass = false;
};

// The scan each scan's precursor was isolated in, by number 1..N (entry k
// for scan k, entry 0 unused), 0 for none: the scan the file names when it
// names one among the scans before it (none when it names another);
// otherwise, for an MS2 scan the latest MS1 scan before it (the parent the
// filter searches), for a deeper scan the latest scan of the level above.
// A scan of level 0 or 1 has none; a level-0 scan ends every earlier one's
// claim to be a later scan's parent.
std::vector<int> parent_scans(const MsRun& run);

// Runs the filter over the whole run and writes output_base +
// "_filtered.mzxml", "_filter_log.txt" and "_filter_log2.txt" (each
// complete or not at all). Adds its software record to the run and sets its
// scanCount. A file that cannot be written ends the run naming it and why.
// A scan of level 3 or more is kept with the scan its precursorScan names,
// or, when it names none, with the latest MS2 scan. When no scan is kept,
// no filtered mzXML is written (none could be valid) and a warning says so.
// In the filtered mzXML each precursor whose parent scan (parent_scans) is
// kept names it by its number there (precursorScanNum).
// Returns the numbers (1..N) of the scans written to the filtered file,
// ascending. The parent scans are searched with `search` (its mass cache
// continuing where earlier searches left it); threads > 1 searches them
// side by side first; the files, the console and the mass cache left
// behind are the same for any count. decisions, when given, receives every
// MS2 scan's decision in scan order.
std::vector<int> tandem_filter(SearchContext& search, MsRun& run, const std::string& output_base, int threads = 1,
                               std::vector<Ms2Decision>* decisions = nullptr);

}  // namespace vexilor
