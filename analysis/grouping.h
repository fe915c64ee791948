#pragma once
// Grouping of matches into species, and group scoring.

#include <vector>

#include "analysis/match_record.h"
#include "analysis/search_context.h"
#include "run/run.h"

namespace vexilor {

// References into the match list, in match-list order.
using MemberSet = std::vector<const PatternMatch*>;

// Partitions the matches by single linkage, prints the "grouped ..." line
// and returns the member sets ordered by the position of each set's first
// member in the match list. The match list must outlive the result.
std::vector<MemberSet> group_matches(const std::vector<PatternMatch>& matches);

// The same partition without the console line, for searches whose groups
// are never reported (and which may run beside another search's output).
std::vector<MemberSet> group_matches_quietly(const std::vector<PatternMatch>& matches);

struct MatchGroup {
  MemberSet members;
  PatternMatch combined;
  int32_t first_scan = 0;
  int32_t last_scan = 0;
  const PatternMatch* best = nullptr;
  double mean_mz = 0;
  double total_magnitude = 0;
  double score = 0;
  double synergy_bonus = 0;
  double mean_sulfur = 0;
  double mz_spread = 0;
};

// All groups of a run. by_score holds pointers into groups, ascending by
// score, equal scores in insertion order and NaN scores first; reports walk
// it backwards for "highest score first". Move-only, so the pointers stay valid.
struct GroupTable {
  std::vector<MatchGroup> groups;
  std::vector<const MatchGroup*> by_score;
  const MsRun* run = nullptr;

  GroupTable() = default;
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;
  GroupTable(GroupTable&&) = default;
  GroupTable& operator=(GroupTable&&) = default;
};

// The group of these members, its pooled match evaluated with the context
// (which may move its mass cache).
MatchGroup score_group(SearchContext& context, const MemberSet& members, const MsRun& run);

GroupTable build_group_table(SearchContext& context, const MsRun& run, const std::vector<MemberSet>& member_sets);

}  // namespace vexilor
