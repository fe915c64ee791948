#include "evidence/evidence.h"

namespace vexilor {

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Tag:
      return "tag";
    case Verdict::Likely:
      return "likely";
    case Verdict::Doubtful:
      break;
  }
  return "doubtful";
}

}  // namespace vexilor
