#pragma once
// Stands in for the evidence computation until it is wired in: the record
// every report reads, with nothing measured.

#include "analysis/grouping.h"
#include "evidence/evidence.h"

namespace vexilor {

// One GroupEvidence per group of the table in chart order, each with its own
// rank as molecule, every measured value empty and the verdict doubtful; no
// spacing precision. Never fails.
RunEvidence placeholder_evidence(const GroupTable& table);

}  // namespace vexilor
