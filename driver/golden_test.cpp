// The whole program on the shipped example run: every output, byte for
// byte, against the expected files in examples/expected. When behaviour
// changes on purpose, rewrite them with tools/regenerate_golden.sh and
// review the diff; never edit them by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/program_runner.h"

namespace vexilor {
namespace {

// The first line where two texts differ, for a readable failure.
std::string first_difference(const std::string& want, const std::string& got) {
  size_t line = 1, start = 0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] != got[i]) {
      const size_t want_end = want.find('\n', start), got_end = got.find('\n', start);
      return "line " + std::to_string(line) + ":\n  expected: " + want.substr(start, want_end - start) +
             "\n  actual:   " + got.substr(start, got_end - start);
    }
    if (want[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) + " after line " +
         std::to_string(line);
}

TEST(ExampleRun, EveryOutputMatchesTheExpectedFiles) {
  const std::string dir = test_support::scratch_dir();
  const std::string source = VEXILOR_SOURCE_DIR;
  std::filesystem::copy_file(source + "/examples/example_run.mzXML", dir + "/example_run.mzXML");

  const test_support::Outcome run = test_support::run_program(dir, {"example_run.mzXML"});
  EXPECT_EQ(run.status, 0);
  test_support::write_file(dir + "/stdout.txt", run.out);
  test_support::write_file(dir + "/stderr.txt", run.err);

  const char* outputs[] = {"stdout.txt",
                           "stderr.txt",
                           "example_run_summary.txt",
                           "example_run_chart.txt",
                           "example_run_massspec.csv",
                           "example_run_scoring.txt",
                           "example_run_filtered.mzxml",
                           "example_run_filter_log.txt",
                           "example_run_filter_log2.txt"};
  for (const char* name : outputs) {
    const std::string want = test_support::read_file(source + "/examples/expected/" + name);
    const std::string got = test_support::read_file(dir + "/" + name);
    EXPECT_TRUE(want == got) << name << " differs at " << first_difference(want, got);
  }
}

}  // namespace
}  // namespace vexilor
