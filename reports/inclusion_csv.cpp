#include "reports/inclusion_csv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/format.h"
#include "reports/report_helpers.h"
#include "reports/species_table.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

struct Candidate {
  const MatchGroup* group;
  const GroupEvidence* evidence;
  int rank;
  double mz;
};

// A sort key in which what does not exist, or is not a number, comes last.
double descending_key(const std::optional<double>& value) {
  return value && !std::isnan(*value) ? *value : -std::numeric_limits<double>::infinity();
}

}  // namespace

std::string inclusion_csv(const GroupTable& table, const RunEvidence& evidence, const SecondLookRows& second) {
  std::string text = "mz,charge,rt_start_min,rt_end_min,score,confidence,verdict,species\n";
  std::vector<Candidate> candidates;
  int rank = 0;
  auto add_candidates = [&](const GroupTable& part, const RunEvidence& part_evidence) {
    size_t index = 0;
    for (auto it = part.by_score.rbegin(); it != part.by_score.rend(); ++it, ++index) {
      const MatchGroup& g = **it;
      ++rank;
      // Groups beyond the evidence count as doubtful.
      if (index >= part_evidence.groups.size()) continue;
      const GroupEvidence& e = part_evidence.groups[index];
      if (e.verdict == Verdict::Doubtful || g.best == nullptr || g.best->charge == 0) continue;
      const double mz = most_intense_mz(g);
      if (!std::isfinite(mz)) continue;
      candidates.push_back({&g, &e, rank, mz});
    }
  };
  add_candidates(table, evidence);
  if (second.groups != nullptr && second.evidence != nullptr) add_candidates(*second.groups, *second.evidence);
  // Candidates are in rank order, which the stable sort keeps among ties.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const double ca = descending_key(a.evidence->confidence), cb = descending_key(b.evidence->confidence);
    if (ca != cb) return ca > cb;
    return descending_key(a.group->score) > descending_key(b.group->score);
  });

  const int limit = settings().OutputCSV.iMaxGroups;
  const size_t lines = limit < 1 ? 0 : std::min(static_cast<size_t>(limit), candidates.size());
  for (size_t i = 0; i < lines; ++i) {
    const Candidate& c = candidates[i];
    const TimeWindow window = inclusion_window(table.run, *c.group->best);
    const std::optional<double>& confidence = c.evidence->confidence;
    text += number_field("%.4f", c.mz) + format_text(",%d,%.1f,%.1f,", static_cast<int>(c.group->best->charge),
                                                     static_cast<double>(window.start) * 0.1,
                                                     static_cast<double>(window.end) * 0.1) +
            number_field("%.3f", c.group->score) + "," + (confidence ? number_field("%.3f", *confidence) : "") + "," +
            verdict_name(c.evidence->verdict) + format_text(",%d\n", c.rank);
  }
  return text;
}

}  // namespace vexilor
