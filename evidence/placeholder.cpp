#include "evidence/placeholder.h"

namespace vexilor {

RunEvidence placeholder_evidence(const GroupTable& table) {
  RunEvidence evidence;
  evidence.groups.resize(table.by_score.size());
  for (size_t i = 0; i < evidence.groups.size(); ++i) evidence.groups[i].molecule = static_cast<int>(i + 1);
  return evidence;
}

}  // namespace vexilor
