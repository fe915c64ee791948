/*
 * Counts the groups in each score band, prints the bands from the top down, then adds the average
 * score of the best 10, 100, 1000 and so on.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/format.h"
#include "reports/report_helpers.h"
#include "reports/reports.h"

namespace vexilor {

std::string summary_report(const GroupTable& table) {
  const ScoreBands bands = score_bands();
  std::vector<int64_t> bins(static_cast<size_t>(bands.top()) + 1, 0);
  for (const MatchGroup& g : table.groups) ++bins[static_cast<size_t>(bands.bin(g.score))];

  std::string text = kBanner;
  text += "  (scores)   (# of groups)\n";
  for (int b = bands.top(); b >= 0; --b)
    text += format_text(" %8s: %5d groups\n", bands.label(b), bins[static_cast<size_t>(b)]);

  const size_t count = table.by_score.size();
  double sum = 0;
  size_t taken = 0;
  size_t next = 10;
  // The running sum carries over between averages. With 250 groups, lines appear for 10 and 100,
  // then next is 1000 and the loop ends.
  for (auto it = table.by_score.rbegin(); it != table.by_score.rend() && next <= count; ++it) {
    sum += (*it)->score;
    ++taken;
    if (taken == next) {
      if (next == 10) text += "\n\n";
      text += format_text("best %d groups have average score %.1f\n", next, sum / static_cast<double>(next));
      next *= 10;
    }
  }
  text += "\n";
  return text;
}

}  // namespace vexilor
