#pragma once
// The fatal-error reporter. VEXILOR_FATAL(directive, args...) writes
//   error declared in file [<source file>] at line <line>
//   <formatted message>
// to standard error and ends the process with status 1 (the fuzz build
// throws FatalExit instead). Before the report it puts in place the
// outputs the run had completed (see common/output_file.h), with the
// warning of an earlier run's outputs left beside them. Nothing is rolled
// back: files already written stay. The source file is named by its path
// from the repository root (the build maps the source directory away). Any
// thread may raise one; the first ends the process.

#include <string>

#include "common/format.h"

namespace vexilor {

// Thrown in place of ending the process when the build defines
// VEXILOR_FUZZING: a fuzzer has to survive inputs the program rightly
// refuses. The message has already been written when it is thrown.
struct FatalExit {
  std::string message;
};

[[noreturn]] void fatal_error(const char* file, int line, const std::string& message);

// Writes only the location line (used by checks that report and go on).
void print_location(const char* file, int line);

}  // namespace vexilor

#define VEXILOR_FATAL(...) ::vexilor::fatal_error(__FILE__, __LINE__, ::vexilor::format_text(__VA_ARGS__))
#define VEXILOR_REPORT_LOCATION() ::vexilor::print_location(__FILE__, __LINE__)
