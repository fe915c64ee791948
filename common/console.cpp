/*
 * Writes strings by their byte count, so percent signs need no escaping and null bytes do not cut
 * the text short.
 */
#include "common/console.h"

#include <cstdio>

namespace vexilor {

void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_progress(const std::string& text) {
  print_text(text);
  std::fflush(stdout);
}

void print_error_text(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vexilor
