#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/format.h"
#include "reports/reports.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

// The step count is not validated and every step is a line of text: bound
// it so that a stray value cannot ask for gigabytes (100000 steps are
// already 2.5 MB).
constexpr int kMaxScoreSteps = 100000;

}  // namespace

std::string summary_report(const GroupTable& table) {
  const Settings& s = settings();
  const double base = s.OutputSummary.fBaseScore;
  const double step = s.OutputSummary.fScoreStep;
  const int steps = std::clamp(s.OutputSummary.iMaxScoreSteps, 0, kMaxScoreSteps);
  const int top = steps + 1;

  std::vector<int64_t> bins(static_cast<size_t>(top) + 1, 0);
  for (const MatchGroup& g : table.groups) {
    int bin = 0;
    if (std::isnan(g.score)) {
      bin = 0;
    } else if (step == 0) {
      // No width to divide by: the score is either below the base or not.
      bin = g.score >= base ? top : 0;
    } else {
      const double position = std::floor((g.score - base) / step) + 1;
      if (std::isnan(position) || position < 0) {
        bin = 0;
      } else if (position > top) {
        bin = top;
      } else {
        bin = static_cast<int>(position);
      }
    }
    ++bins[static_cast<size_t>(bin)];
  }

  std::string text = kBanner;
  text += "  (scores)   (# of groups)\n";
  for (int b = top; b >= 0; --b) {
    std::string label;
    if (b == 0) {
      label = format_text("< %.0f", base);
    } else if (b == top) {
      label = format_text("> %.0f", base + steps * step);
    } else {
      const double hi = b * step + base;
      const double lo = hi - step;
      label = format_text("%.0f-%.0f", lo, hi);
    }
    text += format_text(" %8s: %5d groups\n", label, bins[static_cast<size_t>(b)]);
  }

  const size_t count = table.by_score.size();
  double sum = 0;
  size_t taken = 0;
  size_t next = 10;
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
