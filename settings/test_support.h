#pragma once
// Helpers shared by the settings tests: scratch files and the text of a
// fatal report as a regular expression.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vexilor {
namespace testing_support {

// A path in this test's own scratch directory (tests may run in parallel).
inline std::string scratch_path(const std::string& leaf) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string test = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : test) {
    if (c == '/') c = '_';
  }
  const std::string dir = std::string(VEXILOR_TEST_TMPDIR) + "/settings/" + test;
  std::filesystem::create_directories(dir);
  return dir + "/" + leaf;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The literal text as a POSIX extended regular expression.
inline std::string literal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The whole standard error of a fatal report raised in source_file.
inline std::string fatal_report(const std::string& source_file, const std::string& message) {
  return "^" + literal("error declared in file [" + source_file + "] at line ") + "[0-9]+\n" + literal(message) +
         "\n$";
}

}  // namespace testing_support
}  // namespace vexilor
