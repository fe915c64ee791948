#pragma once
// Run loading and validation.

#include <memory>
#include <string>

#include "mzxml/run.h"

namespace vexilor {

// Loads the indexed mzXML file into a run numbered 1..N in index order,
// printing the loading warnings to standard error. Returns nullptr when the
// file cannot be opened or its structure (index offset, index, instrument,
// parent files, run header) cannot be read; the caller reports that.
// Unsupported peak encodings and unreadable scans end the process through
// the fatal-error reporter.
std::unique_ptr<MsRun> load_run(const std::string& file_name);

}  // namespace vexilor
