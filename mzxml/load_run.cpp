#include "mzxml/load_run.h"

namespace vexilor {

// Filled in with the reader.
std::unique_ptr<MsRun> load_run(const std::string&) { return nullptr; }

}  // namespace vexilor
