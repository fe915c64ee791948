#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/format.h"
#include "common/numeric.h"
#include "common/output_file.h"
#include "common/testing.h"

namespace vexilor {
namespace {

// Infinities and 1e300 must saturate before any conversion to int, and NaN has no sign to saturate
// by, so it gives 0.
TEST(Nearest, HalvesAwayFromZeroAndSaturates) {
  struct Row { double x; int want; };
  const Row rows[] = {
      {0.5, 1}, {-0.5, -1}, {1.49999, 1}, {2.5, 3}, {-2.5, -3}, {0.0, 0},
      {1e300, std::numeric_limits<int>::max()}, {-1e300, std::numeric_limits<int>::min()},
      {std::nan(""), 0}, {INFINITY, std::numeric_limits<int>::max()},
  };
  for (const Row& r : rows) EXPECT_EQ(nearest(r.x), r.want) << "x=" << r.x;
  EXPECT_TRUE(fits_int32(2147483647.0));
  // The limit lies half a unit above the largest int: 2147483647.5 would round away from zero to
  // 2147483648, which no longer fits.
  EXPECT_FALSE(fits_int32(2147483647.5));
  EXPECT_FALSE(fits_int32(std::nan("")));
}

TEST(FormatText, PrintfDirectives) {
  EXPECT_EQ(format_text("%4d|%7.2f|%s", 3, 2.0, "x"), "   3|   2.00|x");
  // The width counts the sign: "-0.50" is five characters, so one space pads it to six.
  EXPECT_EQ(format_text("%+6.2f", -0.5), " -0.50");
  EXPECT_EQ(format_text("no directive"), "no directive");
}

// The pattern is anchored at both ends, so any extra text on standard error fails the test. The
// line number stays open to let this file change, while the path must come out relative to the
// repository root.
TEST(FatalError, LocationLineThenMessage) {
  EXPECT_EXIT(VEXILOR_FATAL("bad value %d", 7), ::testing::ExitedWithCode(1),
              "^error declared in file \\[common/common_test.cpp\\] at line [0-9]+\nbad value 7\n$");
}

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The names in a folder, sorted, to show that no temporary file is left.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so comparing with a fixed list needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFile, WholeTextsReplaceTheFinalNameAtOnce) {
  const std::string dir = test_support::scratch_dir();
  write_output_file(dir + "/out.txt", "first");
  write_output_file(dir + "/out.txt", "second, longer");
  // An empty text never enters the write loop, yet open and commit must still produce the file.
  write_output_file(dir + "/empty.txt", "");
  EXPECT_EQ(read_file(dir + "/out.txt"), "second, longer");
  EXPECT_TRUE(fs::is_regular_file(dir + "/empty.txt"));
  EXPECT_EQ(fs::file_size(dir + "/empty.txt"), 0u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"empty.txt", "out.txt"}));
}

// A link at the final name is replaced by the new file; what it pointed to
// is neither written nor truncated.
TEST(OutputFile, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  const std::string dir = test_support::scratch_dir();
  write_file(dir + "/precious.txt", "keep me");
  fs::create_symlink("precious.txt", dir + "/out.txt");
  // A relative link target is resolved from the link's own folder. This one names a folder that
  // does not exist, so following the link could not succeed.
  fs::create_symlink("no_such_dir/file.txt", dir + "/dangling.txt");
  write_output_file(dir + "/out.txt", "new");
  write_output_file(dir + "/dangling.txt", "new too");
  EXPECT_EQ(read_file(dir + "/precious.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir + "/out.txt"));
  EXPECT_EQ(read_file(dir + "/out.txt"), "new");
  EXPECT_EQ(read_file(dir + "/dangling.txt"), "new too");
  EXPECT_FALSE(fs::exists(dir + "/no_such_dir"));
}

// Every way a file can fail leaves the earlier file under the final name,
// no temporary file, and the system's reason.
TEST(OutputFile, FailuresKeepTheEarlierFileAndSayWhy) {
  struct Row {
    const char* what;
    std::string name;      // relative to the scratch folder
    int64_t fail_beyond;   // the seam, -1 for off
    std::string error;
  };
  // The rows fail at different steps: the full disks in write, the directory only at commit's
  // rename, and the missing folder already in open.
  const Row rows[] = {
      {"disk full in the middle", "out.txt", 3, "No space left on device"},
      {"disk full at once", "out.txt", 0, "No space left on device"},
      {"a directory at the final name", "a_dir", -1, "Is a directory"},
      {"a missing folder", "missing/out.txt", -1, "No such file or directory"},
  };
  for (const Row& row : rows) {
    // The row's index names its folder, so no row sees files left by another.
    const std::string dir = test_support::scratch_dir() + "/" + std::to_string(&row - rows);
    fs::create_directories(dir + "/a_dir");
    write_file(dir + "/out.txt", "earlier, complete");
    fail_output_writes_beyond(row.fail_beyond, ENOSPC);
    OutputFile file;
    // The chain stops at the first step that fails, and failure_message must still give that
    // step's reason afterwards.
    const bool ok = file.open(dir + "/" + row.name) && file.write("0123456789", 10) && file.commit();
    fail_output_writes_beyond(-1, 0);
    EXPECT_FALSE(ok) << row.what;
    // The message names the final file, never the temporary one that was actually being written.
    EXPECT_EQ(file.failure_message(), "failed to write file named [" + dir + "/" + row.name + "]: " + row.error)
        << row.what;
    EXPECT_EQ(read_file(dir + "/out.txt"), "earlier, complete") << row.what;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a_dir", "out.txt"})) << row.what;
  }
}

TEST(OutputFile, NothingAppearsBeforeCommitAndAnUncommittedFileVanishes) {
  const std::string dir = test_support::scratch_dir();
  {
    // The block ends without a commit, so the destructor has to close and remove the temporary;
    // the folder is then empty.
    OutputFile file;
    ASSERT_TRUE(file.open(dir + "/out.mzxml"));
    ASSERT_TRUE(file.write("<mzXML", 6));
    EXPECT_FALSE(fs::exists(dir + "/out.mzxml"));
    EXPECT_TRUE(fs::exists(temporary_name(dir + "/out.mzxml")));
  }
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(OutputFile, WriteFailureEndsTheRunNamingTheFinalName) {
  const std::string dir = test_support::scratch_dir();
  // The statement runs in a child process, so the limit set there does not reach later tests. With
  // a limit of 0, the single byte of "x" is already too much.
  EXPECT_EXIT(
      {
        fail_output_writes_beyond(0, ENOSPC);
        write_output_file(dir + "/out.txt", "x");
      },
      ::testing::ExitedWithCode(1),
      "^error declared in file \\[common/output_file.cpp\\] at line [0-9]+\n"
      "failed to write file named \\[.*/out.txt\\]: No space left on device\n$");
}

// Leftovers of runs killed before their rename are "<name>.tmp-<digits>"
// and go; anything else stays: a user's file that merely shares the
// prefix, a directory or a link of that form, another output's leftovers.
TEST(OutputFile, OnlyThisProgramsOwnTemporariesAreRemoved) {
  const std::string dir = test_support::scratch_dir();
  const std::vector<std::string> removed = {"run_chart.txt.tmp-123", "run_chart.txt.tmp-9",
                                            "run_chart.txt.tmp-0004194304"};
  const std::vector<std::string> kept = {"run_chart.txt",          "run_chart.txt.tmp",      "run_chart.txt.tmp-",
                                         "run_chart.txt.tmp-notes", "run_chart.txt.tmp-12a", "run_chart.txt.tmp- 12",
                                         "run_chart.txt.tmp-12.bak", "xrun_chart.txt.tmp-12", "run_summary.txt.tmp-123"};
  for (const std::string& name : removed) write_file(dir + "/" + name, "x");
  for (const std::string& name : kept) write_file(dir + "/" + name, "x");
  fs::create_directories(dir + "/run_chart.txt.tmp-77");
  fs::create_symlink("run_chart.txt", dir + "/run_chart.txt.tmp-78");
  remove_stale_temporaries(dir + "/run_chart.txt");
  std::vector<std::string> want = kept;
  want.push_back("run_chart.txt.tmp-77");
  want.push_back("run_chart.txt.tmp-78");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir), want);
  EXPECT_EQ(read_file(dir + "/run_chart.txt"), "x");
}

// A POSIX extended expression that matches text exactly, "@LINE@" standing
// for a source line number.
std::string exactly(const std::string& text) {
  std::string out = "^";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 6, "@LINE@") == 0) {
      out += "[0-9]+";
      i += 5;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos) out += '\\';
    out += text[i];
  }
  return out + "$";
}

// A run that holds its outputs: each ending, in a child process, after
// new.txt was written and while the folder holds an earlier run's new.txt,
// old.txt and gone.txt. Only the pass, at the end or in the fatal
// reporter, puts new.txt in place; a kill before it leaves the earlier
// files as they were; the earlier files left beside the new ones are
// named, in output order.
TEST(HeldOutputs, PutInPlaceTogetherOnlyByThePass) {
  const std::string left = "** warning: outputs left from an earlier run: [old.txt], [gone.txt] **\n";
  const std::string location = "error declared in file [common/common_test.cpp] at line @LINE@\n";
  struct Row {
    const char* what;
    std::function<void()> ending;
    std::function<bool(int)> exit_status;
    std::string err;
    bool in_place;  // new.txt holds the new text
  };
  const Row rows[] = {
      {"a complete run",
       [] {
         std::string failure;
         if (!put_outputs_in_place(failure)) std::exit(2);
         warn_of_outputs_left_from_an_earlier_run();
         std::exit(0);
       },
       ::testing::ExitedWithCode(0), left, true},
      {"a fatal error", [] { VEXILOR_FATAL("stopped"); }, ::testing::ExitedWithCode(1),
       left + location + "stopped\n", true},
      {"a fatal error on a worker thread",
       [] {
         std::thread worker([] { VEXILOR_FATAL("stopped on a worker"); });
         worker.join();
       },
       ::testing::ExitedWithCode(1), left + location + "stopped on a worker\n", true},
      // The first ends the process; the other waits for its end, so the
      // report and the pass are made once.
      {"fatal errors on two threads at once",
       [] {
         std::thread one([] { VEXILOR_FATAL("stopped"); });
         std::thread two([] { VEXILOR_FATAL("stopped"); });
         one.join();
         two.join();
       },
       ::testing::ExitedWithCode(1), left + location + "stopped\n", true},
      {"an output missing from the table of names",
       [] { write_output_file("unnamed.txt", "x"); }, ::testing::ExitedWithCode(1),
       left + "error declared in file [common/output_file.cpp] at line @LINE@\nfailed to write file named "
                "[unnamed.txt]: it is missing from the table of the run's output names\n",
       true},
      // A folder put at an output's name during the run: that rename fails,
      // the others are made, and the failure is the fatal error.
      {"a rename of the pass that fails",
       [] {
         write_output_file("gone.txt", "new");
         fs::remove("gone.txt");
         fs::create_directory("gone.txt");
         std::string failure;
         if (!put_outputs_in_place(failure)) VEXILOR_FATAL("%s", failure);
         std::exit(0);
       },
       ::testing::ExitedWithCode(1),
       "** warning: outputs left from an earlier run: [old.txt] **\n" + location +
           "failed to write file named [gone.txt]: Is a directory\n",
       true},
      {"a kill before the pass", [] { std::raise(SIGKILL); }, ::testing::KilledBySignal(SIGKILL), "", false},
  };
  for (const Row& row : rows) {
    const std::string dir = test_support::scratch_dir() + "/" + std::to_string(&row - rows);
    fs::create_directories(dir);
    for (const char* name : {"new.txt", "old.txt", "gone.txt"}) write_file(dir + "/" + name, "earlier");
    EXPECT_EXIT(
        {
          if (::chdir(dir.c_str()) != 0) std::exit(3);
          hold_outputs({"new.txt", "absent.txt", "old.txt", "gone.txt"});
          write_output_file("new.txt", "new");
          if (read_file("new.txt") != "earlier" || !fs::exists(temporary_name("new.txt"))) std::exit(4);
          row.ending();
        },
        row.exit_status, exactly(row.err))
        << row.what;
    EXPECT_EQ(read_file(dir + "/new.txt"), row.in_place ? "new" : "earlier") << row.what;
    EXPECT_EQ(read_file(dir + "/old.txt"), "earlier") << row.what;
    EXPECT_FALSE(fs::exists(dir + "/absent.txt")) << row.what;
    size_t temporaries = 0;
    for (const std::string& name : names_in(dir)) temporaries += name.find(".tmp-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(temporaries, row.in_place ? 0u : 1u) << row.what;
  }
}

}  // namespace
}  // namespace vexilor
