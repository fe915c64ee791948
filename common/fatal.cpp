/*
 * Joins location and message into one string, passes it on in a single call, then exits or throws.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "common/console.h"

namespace vexilor {

namespace {

std::string location_line(const char* file, int line) {
  return "error declared in file [" + std::string(file) + "] at line " + std::to_string(line) + "\n";
}

}  // namespace

void print_location(const char* file, int line) { print_error_text(location_line(file, line)); }

void fatal_error(const char* file, int line, const std::string& message) {
  print_error_text(location_line(file, line) + message + "\n");
  // Null flushes every open output stream, which matters before the throw too.
  std::fflush(nullptr);
#ifdef VEXILOR_FUZZING
  throw FatalExit{message};
#else
  std::exit(1);
#endif
}

}  // namespace vexilor
