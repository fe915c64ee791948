#pragma once
// Run loading and validation.

#include <memory>
#include <string>

#include "run/run.h"

namespace vexilor {

// Loads the mzXML file into a run numbered 1..N in index order (file order
// when the index had to be rebuilt), printing the loading warnings to
// standard error. Returns nullptr when the file cannot be loaded, with the
// cause in error (the system's text for open and read failures, else what
// is wrong with the content and, where there is one, the fix); the caller
// names the file. Never ends the process.
// Each scan's precursorScan is set from its precursorScanNum (run/run.h).
std::unique_ptr<MsRun> load_run(const std::string& file_name, std::string& error);
// As above, the peaks decoded by `threads` threads (the calling one among
// them) while the calling thread reads on: the same run, warnings and error
// for every count.
std::unique_ptr<MsRun> load_run(const std::string& file_name, std::string& error, int threads);
// As above, for callers that only need to know whether a run came back.
std::unique_ptr<MsRun> load_run(const std::string& file_name);

}  // namespace vexilor
