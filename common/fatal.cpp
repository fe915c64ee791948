#include "common/fatal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/console.h"
#include "common/output_file.h"

namespace vexilor {

namespace {

std::string location_line(const char* file, int line) {
  return "error declared in file [" + std::string(file) + "] at line " + std::to_string(line) + "\n";
}

#ifndef VEXILOR_FUZZING
// The first fatal error ends the process; one raised on another thread
// meanwhile waits for that end, so that the report and the outputs are
// those of the first. A fatal error raised on the ending thread itself
// (while it puts the outputs in place) ends the process at once.
std::atomic<bool> process_is_ending{false};
thread_local bool this_thread_ends_the_process = false;
#endif

}  // namespace

void print_location(const char* file, int line) { print_error_text(location_line(file, line)); }

void fatal_error(const char* file, int line, const std::string& message) {
#ifdef VEXILOR_FUZZING
  print_error_text(location_line(file, line) + message + "\n");
  std::fflush(nullptr);
  throw FatalExit{message};
#else
  if (!this_thread_ends_the_process) {
    if (process_is_ending.exchange(true)) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    this_thread_ends_the_process = true;
    // Before the report, so that the error stays the last thing said, where
    // logs are read for it.
    put_outputs_in_place_after_a_fatal_error();
    print_error_text(location_line(file, line) + message + "\n");
  } else {
    print_error_text(location_line(file, line) + message + "\n");
  }
  std::fflush(nullptr);
  // Without the static destructors: other threads (workers, the second
  // look beside the filter) may still be reading tables that those would
  // free. What must happen at the end is registered with at_quick_exit.
  std::quick_exit(1);
#endif
}

}  // namespace vexilor
