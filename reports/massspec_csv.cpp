#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/format.h"
#include "common/numeric.h"
#include "reports/report_helpers.h"
#include "reports/reports.h"
#include "settings/Setting.h"

namespace vexilor {

TimeWindow inclusion_window(const MsRun* run, const PatternMatch& best) {
  // The settings products are formed in 64 bits.
  const Settings& s = settings();
  const double half_width = s.OutputCSV.fWindowTime * 5.0;
  const int64_t earliest = static_cast<int64_t>(s.OutputCSV.fMinTime) * 10;
  const int64_t latest = static_cast<int64_t>(s.OutputCSV.fMaxTime) * 10;
  const double centre = (retention_time(run, best.first_scan) + retention_time(run, best.last_scan)) * 0.5 / 6;
  TimeWindow window;
  window.start = std::max(truncate_toward_zero(centre - half_width), earliest);
  window.end = std::min(truncate_toward_zero(centre + half_width), latest);
  return window;
}

std::string massspec_csv(const GroupTable& table) {
  const Settings& s = settings();
  std::string text;
  if (s.OutputCSV.iMaxGroups < 1) return text;

  // The best iMaxGroups groups, still in ascending score order, then by the
  // first scan of their best match.
  const size_t wanted = std::min(static_cast<size_t>(s.OutputCSV.iMaxGroups), table.by_score.size());
  std::vector<const MatchGroup*> candidates(table.by_score.end() - static_cast<std::ptrdiff_t>(wanted),
                                            table.by_score.end());
  std::stable_sort(candidates.begin(), candidates.end(), [](const MatchGroup* a, const MatchGroup* b) {
    return a->best->first_scan < b->best->first_scan;
  });

  const double min_score = s.OutputCSV.fMinScore;

  std::unordered_map<int32_t, int64_t> window_end_by_key;
  for (const MatchGroup* g : candidates) {
    const PatternMatch& best = *g->best;
    // A charge of 0 gives no m/z at all; such a group is skipped like one
    // whose key does not fit.
    if (best.charge == 0) continue;
    const double mz = (static_cast<double>(best.expected_peak_index) / best.charge + g->mean_mz) * 1000;
    if (!fits_int32(mz)) continue;
    const int32_t key = nearest(mz);
    // A NaN score reaches no minimum.
    if (!(g->score >= min_score)) continue;

    // Times in tenths of a minute.
    const TimeWindow window = inclusion_window(table.run, best);
    auto found = window_end_by_key.find(key);
    if (found != window_end_by_key.end() && window.start <= found->second) continue;
    window_end_by_key[key] = window.end;
    text += format_text("%.3f, %4.1f, %4.1f,\n", key * 0.001, static_cast<double>(window.start) * 0.1,
                        static_cast<double>(window.end) * 0.1);
  }
  return text;
}

}  // namespace vexilor
