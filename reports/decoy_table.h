#pragma once
// The decoy groups the run's false-discovery estimate rests on, so that
// anyone can count them again: one row per decoy group.

#include <string>

#include "analysis/grouping.h"
#include "evidence/evidence.h"

namespace vexilor {

// The whole _decoys.tsv text: a header line, then one row per decoy group,
// decoy tag by decoy tag and best score first, tab-separated: decoy_tag,
// patterns (k: the decoy tags searched, each counted by the share of the
// run it was searched on), charge, mz_lightest, first_scan,
// last_scan (1..N), rt_first_s, rt_last_s, score, discriminant, counted
// (yes, or no where a target group on the same peaks won the competition).
std::string decoy_table(const MsRun* run, const RunEvidence& evidence);

}  // namespace vexilor
