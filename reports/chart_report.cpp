/*
 * Builds the plain-text chart: a header line, then one line per group from the best score down, at
 * most iMaxGroups of them. by_score is in ascending order, so it is walked backwards. A limit
 * below 1 yields the header alone.
 */
#include <cstdint>
#include <string>

#include "common/format.h"
#include "reports/report_helpers.h"
#include "reports/reports.h"
#include "settings/Setting.h"

namespace vexilor {

std::string chart_report(const GroupTable& table) {
  std::string text = "   #    m/z    z   scan range  scans  time  matches amplitude S  score tag\n";
  const int max_rows = settings().OutputChart.iMaxGroups;
  if (max_rows < 1) return text;
  // Above 10000 scans the numbers may need five digits each.
  const bool wide_scans = table.run != nullptr && table.run->scan_total() > 10000;

  int row = 0;
  for (auto it = table.by_score.rbegin(); it != table.by_score.rend() && row < max_rows; ++it) {
    const MatchGroup& g = **it;
    ++row;
    // Both formats give 11 characters, matching the %11s column below, so the header stays aligned
    // either way.
    const std::string range = format_text(wide_scans ? "%5d-%5d" : " %4d-%4d ", g.first_scan, g.last_scan);
    // Both ends count: scans 3 to 13 are 11 scans. Widening before the subtraction avoids 32-bit
    // overflow.
    const int64_t scans = static_cast<int64_t>(g.last_scan) - g.first_scan + 1;
    // Midpoint of the first and last scan's times in whole seconds: 10 and 15 give 12.
    const int64_t time = truncate_toward_zero(
        (retention_time(table.run, g.first_scan) + retention_time(table.run, g.last_scan)) * 0.5);
    text += format_text("%4d  %7.2f  %d  %11s  %4d   %4d  %3d %12s  %1d %6.1f %s\n", row, g.mean_mz,
                        static_cast<int>(g.best->charge), range, scans, time, g.members.size(),
                        amplitude_text(g.total_magnitude), static_cast<int>(g.best->sulfur_count), g.score,
                        tag_name(g.best->tag_index));
  }
  return text;
}

}  // namespace vexilor
