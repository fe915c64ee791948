#pragma once
// Support shared by the tests of every subsystem. CTest runs each test case
// in its own process, several at a time, so every case works in a scratch
// directory of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vexilor::test_support {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A directory for the running test case, named after it, emptied at the
// case's first call.
inline std::string scratch_dir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info == nullptr ? "no_test" : std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterised names
  }
  const std::string dir = std::string(VEXILOR_TEST_TMPDIR) + "/" + name;
  static std::string emptied;
  if (emptied != dir) {
    std::filesystem::remove_all(dir);
    emptied = dir;
  }
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vexilor::test_support
