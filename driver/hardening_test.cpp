// The built program under failing disks and hostile names: an output that
// cannot be written completely ends the run with status 1 naming the file,
// and names or settings text never act as format directives or commands.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/program_runner.h"
#include "mzxml/generator.h"

namespace {

namespace fs = std::filesystem;

using vexilor::test_support::Outcome;
using vexilor::test_support::read_file;

std::string fresh_dir(const std::string& name) {
  const std::string dir = vexilor::test_support::scratch_dir() + "/" + name;
  fs::create_directories(dir);
  return dir;
}

// Runs the program with an empty environment, so that nothing but the
// words can steer it.
Outcome run_program(const std::string& dir, const std::vector<std::string>& words) {
  return vexilor::test_support::run_program(dir, words, true);
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every output of an analysis with MS2 scans, pointed at a device that
// accepts the open and refuses every byte: status 1 and the file's name,
// never status 0 with an empty or cut file.
TEST(WriteFailure, EveryOutputOnAFullDeviceEndsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device to test a failed write";
  const vexilor::MsRun example = vexilor::make_example_run();
  for (const char* suffix : {"_summary.txt", "_chart.txt", "_massspec.csv", "_scoring.txt", "_filtered.mzxml",
                             "_filter_log.txt", "_filter_log2.txt"}) {
    const std::string dir = fresh_dir(std::string("full") + suffix);
    // The example run gives every output some text: an empty text is
    // written completely even to a full device.
    vexilor::write_mzxml(dir + "/run.mzxml", example);
    fs::create_symlink("/dev/full", dir + "/run" + suffix);
    const Outcome got = run_program(dir, {"run.mzxml"});
    EXPECT_EQ(got.status, 1) << suffix;
    EXPECT_TRUE(ends_with(got.err, std::string("failed to write file named [run") + suffix + "]\n"))
        << suffix << "\n" << got.err;
  }
}

// Format directives and shell syntax in the input name and in settings
// values are plain text: the outputs are named from the input name as it
// is, beside it, and no command runs.
TEST(HostileNames, NamesAndSettingsAreNeverDirectivesOrCommands) {
  const std::string dir = fresh_dir("hostile");
  const std::string name = "%s%n%x;$(touch made_by_shell)`touch made_by_shell`|.mzxml";
  vexilor::write_mzxml(dir + "/" + name, vexilor::make_small_run(3, 1, 4));
  // The default settings with directives and commands in a value and in
  // names of a section of its own.
  ASSERT_EQ(run_program(dir, {"-g", "settings.txt"}).status, 0);
  std::string settings = read_file(dir + "/settings.txt");
  const std::string flag = "bEnableSummary = 1";
  ASSERT_NE(settings.find(flag), std::string::npos);
  settings.replace(settings.find(flag), flag.size(), flag + " %n%s $(touch made_by_shell)");
  settings += "%n%s = {\n\t%s%n = `touch made_by_shell`\n}\n";
  std::ofstream(dir + "/settings.txt", std::ios::binary | std::ios::trunc) << settings;
  const Outcome got = run_program(dir, {name, "settings.txt"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("loading mzxml file [" + name + "] ..."), std::string::npos);
  const std::string base = name.substr(0, name.size() - 6);
  EXPECT_FALSE(fs::exists(dir + "/made_by_shell"));
  const std::string summary = read_file(dir + "/" + base + "_summary.txt");
  EXPECT_NE(summary.find("Input: [" + name + "]"), std::string::npos);
  EXPECT_NE(summary.find("bEnableSummary = 1 %n%s $(touch made_by_shell)\n"), std::string::npos);
  EXPECT_NE(summary.find("%n%s = {\n\t%s%n = `touch made_by_shell`\n}"), std::string::npos);
  // The directory holds the input, the settings and the seven outputs named
  // from the input, and nothing else.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {name, "settings.txt"};
  for (const char* suffix : {"_summary.txt", "_chart.txt", "_massspec.csv", "_scoring.txt", "_filtered.mzxml",
                             "_filter_log.txt", "_filter_log2.txt"})
    want.push_back(base + suffix);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
