#pragma once
// Console output. Progress and results go to standard output; warnings and
// errors go to standard error, which flushes standard output before every
// write so that the two streams interleave in program order.
// Use these instead of iostreams so that every write goes through one
// buffer per stream.

#include <string>

namespace vexilor {

// Writes text to standard output (buffered).
void print_text(const std::string& text);

// Writes text to standard output and flushes it (progress lines).
void print_progress(const std::string& text);

// Flushes standard output, then writes text to standard error.
void print_error_text(const std::string& text);

// The constant banner: printed once per analysis and at the head of the
// summary report.
constexpr const char* kBanner = "Vexilor version 2.0.1\n\n";

}  // namespace vexilor
