#pragma once
// The HTML report: one self-contained page (inline SVG, one small inline
// script, no fetches of any kind) with the species map over retention time
// and m/z under the MS1 base-peak chromatogram, the patterns and extracted
// ion chromatograms of the best groups, the sortable species table, the
// summary's score bands and the settings used.

#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "evidence/evidence.h"
#include "reports/species_table.h"

namespace vexilor {

// The whole page. evidence: the run's evidence, entry i for the group of
// rank i + 1 (a group beyond its entries shows as doubtful). kept_scans:
// numbers (1..N) of the scans the MS2 filter wrote, as tandem_filter
// returns them (empty when the run has no MS2 scans); the MS2 scans among
// them are marked at their precursor. input_name is shown as given. Reads
// the settings; never fails.
// The second look's groups, when given, follow the search's in the table
// (found_by tells them apart) and on the map, with their own evidence; the
// score bands and the best groups are the search's alone.
// The table's ms2_scans column lists the scans ms2 gives each species.
std::string html_report(const GroupTable& table, const RunEvidence& evidence, const std::vector<int>& kept_scans,
                        const std::string& input_name, const SecondLookRows& second = {},
                        const SpeciesMs2Scans& ms2 = {});

// text with &, <, >, " and ' replaced by character references: safe in
// element content and in quoted attribute values.
std::string html_escape(const std::string& text);

struct TracePoint {
  double x = 0;
  double y = 0;
};

// At most max_points points of a trace ordered by x: the x range is cut
// into max_points / 2 equal buckets and each keeps its lowest and highest
// point, in x order, so peaks and baseline survive. Shorter traces come
// back unchanged.
std::vector<TracePoint> thin_trace(const std::vector<TracePoint>& points, size_t max_points);

}  // namespace vexilor
