// Tests of the built program's checks before any work: inputs that are no
// files, outputs that would destroy the input, output folders that take no
// files, and two runs on the same outputs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/program_runner.h"
#include "testsupport/generator.h"

namespace {

namespace fs = std::filesystem;

using vexilor::test_support::Outcome;
using vexilor::test_support::read_file;
using vexilor::test_support::run_program;
using vexilor::test_support::write_file;

std::string fresh_dir(const std::string& name) {
  const std::string dir = vexilor::test_support::scratch_dir() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string fatal(const std::string& message) {
  return "error declared in file [driver/startup_checks.cpp] at line N\n" + message + "\n";
}

std::string without_line_numbers(std::string text) {
  const std::string marker = "] at line ";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  size_t end = at + marker.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.replace(at + marker.size(), end - at - marker.size(), "N");
}

// Every row runs in a folder holding run.mzxml (a small run with MS2 scans)
// and whatever its set-up adds; the run ends before the banner, with status
// 1, and writes no output.
TEST(StartupChecks, RefusedBeforeAnyWork) {
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> set_up;
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a directory as the input", [](const std::string& d) { fs::create_directories(d + "/dir.mzxml"); },
       {"dir.mzxml"}, "failed to load mzxml file named [dir.mzxml]: it is a directory, not a file"},
      // Without content to look at, the name tells the format.
      {"a directory named as an mzML run", [](const std::string& d) { fs::create_directories(d + "/dir.mzML.gz"); },
       {"dir.mzML.gz"}, "failed to load mzml file named [dir.mzML.gz]: it is a directory, not a file"},
      // A pipe without a writer would block the open for ever.
      {"a named pipe as the input", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/fifo.mzXML").c_str(), 0600), 0); },
       {"fifo.mzXML"}, "failed to load mzxml file named [fifo.mzXML]: it is a named pipe, not a file; save the run to a file first"},
      // A device that never ends would be read for ever.
      {"a link to a device as the input", [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/zero.mzxml"); },
       {"zero.mzxml"}, "failed to load mzxml file named [zero.mzxml]: it is a device, not a file"},
      {"an output linked to the input",
       [](const std::string& d) { fs::create_symlink("run.mzxml", d + "/run_filtered.mzxml"); }, {"run.mzxml"},
       "output [run_filtered.mzxml] would overwrite the input"},
      {"the filtered file an mzML run would have, linked to the input",
       [](const std::string& d) { fs::create_symlink("run.mzxml", d + "/run_filtered.mzML"); }, {"run.mzxml"},
       "output [run_filtered.mzML] would overwrite the input"},
      {"an output that is a hard link of the input",
       [](const std::string& d) { fs::create_hard_link(d + "/run.mzxml", d + "/run_chart.txt"); }, {"run.mzxml"},
       "output [run_chart.txt] would overwrite the input"},
      {"the input linked from another output folder",
       [](const std::string& d) {
         fs::create_directories(d + "/out");
         fs::create_symlink("../run.mzxml", d + "/out/run_scoring.txt");
       },
       {"-o", "out", "run.mzxml"}, "output [out/run_scoring.txt] would overwrite the input"},
      {"an output folder under a file", [](const std::string& d) { write_file(d + "/file", "x"); },
       {"-o", "file/sub", "run.mzxml"}, "cannot write outputs in [file/sub]: Not a directory"},
      {"a file as the output folder", [](const std::string& d) { write_file(d + "/file", "x"); },
       {"--output-dir", "file", "run.mzxml"}, "cannot write outputs in [file]: Not a directory"},
      // Found out only when the file is created, after the analysis.
      {"a directory at an output's name", [](const std::string& d) { fs::create_directories(d + "/run_chart.txt"); },
       {"run.mzxml"},
       "cannot write outputs in [.]: the output name [run_chart.txt] is taken by a directory; move or rename it"},
      {"an input name that leaves no room for the outputs' names",
       [](const std::string& d) { fs::copy_file(d + "/run.mzxml", d + "/" + std::string(249, 'a') + ".mzxml"); },
       {std::string(249, 'a') + ".mzxml"},
       "cannot write outputs in [.]: the output name [" + std::string(249, 'a') +
           "_summary.txt] is too long for the folder's file system, which takes names of at most 255 bytes; give "
           "the run a shorter name"},
      {"a file of the user's at the lock's name", [](const std::string& d) { write_file(d + "/run.lock", "mine"); },
       {"run.mzxml"}, "cannot lock the outputs: [run.lock] is not a lock file of this program; move or rename it"},
      // Two faults at once: the input is checked before the outputs.
      {"a directory as the input, written to a missing folder",
       [](const std::string& d) { fs::create_directories(d + "/dir.mzxml"); }, {"-o", "missing", "dir.mzxml"},
       "failed to load mzxml file named [dir.mzxml]: it is a directory, not a file"},
  };
  for (const Row& row : rows) {
    const std::string dir = fresh_dir("refused");
    vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
    const std::string input = read_file(dir + "/run.mzxml");
    row.set_up(dir);
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) before.push_back(entry.path().string());
    const Outcome got = run_program(dir, row.words);
    EXPECT_EQ(got.out, "") << row.what;
    EXPECT_EQ(without_line_numbers(got.err), fatal(row.message)) << row.what;
    EXPECT_EQ(got.status, 1) << row.what;
    EXPECT_EQ(read_file(dir + "/run.mzxml"), input) << row.what;
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) after.push_back(entry.path().string());
    EXPECT_EQ(after, before) << row.what;
  }
}

// Permissions do not bind root, so as root the program runs as the user
// that owns nothing here.
int user_bound_by_permissions() { return ::geteuid() == 0 ? 65534 : -1; }

// A folder the user may not write to is refused before any work, and an
// input the user may not read is refused when it is opened; both say why.
TEST(StartupChecks, PermissionsRefuseWithTheirCause) {
  const std::string dir = fresh_dir("permissions");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
  vexilor::write_mzxml(dir + "/secret.mzxml", vexilor::make_small_run(2, 1, 3));
  fs::permissions(dir + "/secret.mzxml", fs::perms::none);
  fs::permissions(dir, fs::perms::all);  // the scratch folder, whoever writes
  fs::create_directories(dir + "/locked");
  fs::permissions(dir + "/locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::create_directories(dir + "/open");
  fs::permissions(dir + "/open", fs::perms::all);
  const int user = user_bound_by_permissions();
  if (user >= 0 && !vexilor::test_support::user_can_run_program(user))
    GTEST_SKIP() << "user " << user << " cannot reach the built program here";
  const Outcome locked = run_program(dir, {"-o", "locked", "run.mzxml"}, false, -1, user);
  EXPECT_EQ(locked.out, "");
  EXPECT_EQ(without_line_numbers(locked.err),
            fatal("cannot write outputs in [locked]: Permission denied; write the outputs elsewhere with -o DIR"));
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(fs::is_empty(dir + "/locked"));
  // Nor can the output folder be made there.
  const Outcome cannot_make = run_program(dir, {"-o", "locked/new/deeper", "run.mzxml"}, false, -1, user);
  EXPECT_EQ(without_line_numbers(cannot_make.err),
            fatal("cannot create the output folder [locked/new/deeper]: Permission denied; write the outputs "
                  "elsewhere with -o DIR"));
  EXPECT_EQ(cannot_make.status, 1);
  EXPECT_TRUE(fs::is_empty(dir + "/locked"));

  const Outcome secret = run_program(dir, {"-o", "open", "secret.mzxml"}, false, -1, user);
  EXPECT_EQ(without_line_numbers(secret.err),
            "error declared in file [driver/main.cpp] at line N\n"
            "failed to load mzxml file named [secret.mzxml]: Permission denied\n");
  EXPECT_EQ(secret.status, 1);
  EXPECT_TRUE(fs::is_empty(dir + "/open"));
  fs::permissions(dir + "/locked", fs::perms::owner_all);
  fs::permissions(dir + "/secret.mzxml", fs::perms::owner_all);
}

// A second run on the same outputs, while the first holds their lock, ends
// at once and leaves the first run's lock and outputs alone.
TEST(StartupChecks, ASecondRunOnTheSameOutputsIsRefused) {
  const std::string dir = fresh_dir("locked");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
  // The input under another name gives the same outputs when written to the
  // same folder.
  fs::create_directories(dir + "/copy");
  vexilor::write_mzxml(dir + "/copy/run.MZXML", vexilor::make_small_run(2, 1, 3));
  write_file(dir + "/run_chart.txt", "the first run's chart");
  const int fd = ::open((dir + "/run.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"run.mzxml"}, std::vector<std::string>{"-o", ".", "copy/run.MZXML"}}) {
    const Outcome got = run_program(dir, words);
    EXPECT_EQ(got.out, "");
    const std::string base = words.size() == 1 ? "run" : "./run";
    EXPECT_EQ(without_line_numbers(got.err), fatal("another run is writing the outputs of [" + base + "]"));
    EXPECT_EQ(got.status, 1);
  }
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir + "/run.lock"));
  EXPECT_EQ(read_file(dir + "/run_chart.txt"), "the first run's chart");
}

// What a killed run leaves (its lock file, its temporary files) does not
// stop the next run, which removes them; other files stay.
TEST(StartupChecks, LeftoversOfAKilledRunAreCleared) {
  const std::string dir = fresh_dir("leftovers");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
  write_file(dir + "/run.lock", "");
  write_file(dir + "/run_filtered.mzxml.tmp-12345", "<?xml version=\"1.0\"");
  write_file(dir + "/run_scoring.txt.tmp-1", "half a report");
  write_file(dir + "/other_chart.txt.tmp-1", "another run's");
  const Outcome got = run_program(dir, {"run.mzxml"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_FALSE(fs::exists(dir + "/run.lock"));
  EXPECT_FALSE(fs::exists(dir + "/run_filtered.mzxml.tmp-12345"));
  EXPECT_FALSE(fs::exists(dir + "/run_scoring.txt.tmp-1"));
  EXPECT_TRUE(fs::exists(dir + "/other_chart.txt.tmp-1"));
  EXPECT_TRUE(fs::exists(dir + "/run_filtered.mzxml"));
}

// A missing output folder is made, with the folders above it, as mkdir -p
// would: mode 0777 less the umask. The outputs (and the lock, taken
// inside it) then go there as into a folder that existed.
TEST(StartupChecks, AMissingOutputFolderIsMadeWithItsParents) {
  const std::string dir = fresh_dir("made");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
  const mode_t umask_before = ::umask(027);  // inherited by the program
  const Outcome got = run_program(dir, {"-o", "new/deeper/", "run.mzxml"});
  ::umask(umask_before);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  for (const char* folder : {"/new", "/new/deeper"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir + folder).c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0750u) << folder;
  }
  EXPECT_TRUE(fs::exists(dir + "/new/deeper/run_summary.txt"));
  EXPECT_TRUE(fs::exists(dir + "/new/deeper/run_filtered.mzxml"));
  EXPECT_FALSE(fs::exists(dir + "/new/deeper/run.lock"));
}

// Only runs must be regular files: settings may come through a pipe, as
// from a shell's <(...).
TEST(StartupChecks, SettingsMayComeFromAPipe) {
  const std::string dir = fresh_dir("pipe");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(3, 0, 3));
  ASSERT_EQ(run_program(dir, {"-g", "s.txt"}).status, 0);
  const std::string text = read_file(dir + "/s.txt");
  ASSERT_EQ(::mkfifo((dir + "/s.fifo").c_str(), 0600), 0);
  const std::string fifo = dir + "/s.fifo";
  // The writer is a process of its own: it blocks in its open until the
  // program opens the pipe to read.
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const bool whole = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(whole ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  const Outcome got = run_program(dir, {"run.mzxml", "s.fifo"});
  int writer_status = -1;
  ::waitpid(writer, &writer_status, 0);
  EXPECT_EQ(writer_status, 0);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
}

// The settings' warnings and the calibration's report come right after the
// settings are read, before the start-up checks and the banner; the run
// goes on.
TEST(StartupChecks, SettingsWarningsComeBeforeTheBanner) {
  const std::string dir = fresh_dir("warnings");
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(3, 0, 3));
  ASSERT_EQ(run_program(dir, {"-g", "s.txt"}).status, 0);
  std::string text = read_file(dir + "/s.txt");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"bEnableCSV = 1", "bEnableCSV = yes"},
                                 {"SCORE = 40.0", "SCORE = 40.0.0"}}) {
    ASSERT_NE(text.find(from), std::string::npos) << from;
    text.replace(text.find(from), from.size(), to);
  }
  write_file(dir + "/s.txt", text);
  const Outcome got = run_program(dir, {"run.mzxml", "s.txt"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(without_line_numbers(got.err),
            "** warning: setting Output/bEnableCSV = \"yes\" is not a number; it reads as 0 **\n"
            "** warning: setting ReferenceMatch/SCORE = \"40.0.0\" is not a number; it reads as 40 **\n");
  EXPECT_EQ(got.out.rfind("Vexilor version 2.0.1\n\nloading mzxml file [run.mzxml] ...done\n", 0), 0u) << got.out;
  EXPECT_FALSE(fs::exists(dir + "/run_massspec.csv"));

  // A reference score that is not a number fails the calibration, which
  // says so, and the run goes on.
  text.replace(text.find("SCORE = 40.0.0"), 14, "SCORE = nan");
  write_file(dir + "/s.txt", text);
  const Outcome nan = run_program(dir, {"run.mzxml", "s.txt"});
  EXPECT_EQ(nan.status, 0) << nan.err;
  EXPECT_EQ(without_line_numbers(nan.err),
            "** warning: setting Output/bEnableCSV = \"yes\" is not a number; it reads as 0 **\n"
            "** warning: setting ReferenceMatch/SCORE = \"nan\" is not a number; it reads as nan **\n"
            "error declared in file [analysis/scoring.cpp] at line N\n"
            "score calibration failed: the reference match scores nan, not nan; check ScoreWeights and "
            "ReferenceMatch\n");
  EXPECT_EQ(nan.out.rfind("Vexilor version 2.0.1\n\n", 0), 0u) << nan.out;
}

// With --strict any settings warning ends the run after the warnings,
// before the banner and before any output, the lock included, with
// status 1; settings that give none run as without it. The block whose
// "{" is missing switches every report off and is named by its line.
TEST(StartupChecks, StrictEndsARunWhoseSettingsWarn) {
  const std::string dir = fresh_dir("strict");
  ASSERT_EQ(run_program(dir, {"-g", "defaults.txt"}).status, 0);
  const std::string defaults = read_file(dir + "/defaults.txt");
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = defaults;
    EXPECT_NE(text.find(from), std::string::npos) << from;
    if (text.find(from) != std::string::npos) text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char* what;
    std::string settings;  // empty: no settings file
    int warnings;          // -1: several, counted from the output
    std::vector<std::string> among;
  };
  const Row rows[] = {
      {"no settings file", "", 0, {}},
      {"the file -g writes", defaults, 0, {}},
      {"a value that is not a number", replaced("bEnableCSV = 1", "bEnableCSV = yes"), 1,
       {"** warning: setting Output/bEnableCSV = \"yes\" is not a number; it reads as 0 **\n"}},
      {"a block's { missing", replaced("Grouping = {", "Grouping ="), -1,
       {"** warning: settings file [s.txt] line 93: Grouping has no value and the lines after it are indented; is a "
        "\"{\" missing? **\n",
        "** warning: every report is switched off (Output/bEnableSummary, bEnableChart, bEnableCSV and "
        "bEnableScoring are 0): this run writes no summary, chart, CSV or scoring report **\n"}},
  };
  for (const Row& row : rows) {
    const std::string run_dir = fresh_dir("strict_run");
    vexilor::write_mzxml(run_dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
    std::vector<std::string> words = {"--strict", "run.mzxml"};
    if (!row.settings.empty()) {
      write_file(run_dir + "/s.txt", row.settings);
      words.push_back("s.txt");
    }
    const Outcome got = run_program(run_dir, words);
    if (row.warnings == 0) {
      EXPECT_EQ(got.status, 0) << row.what << "\n" << got.err;
      EXPECT_EQ(got.err, "") << row.what;
      EXPECT_TRUE(fs::exists(run_dir + "/run_filtered.mzxml")) << row.what;
      continue;
    }
    EXPECT_EQ(got.status, 1) << row.what;
    EXPECT_EQ(got.out, "") << row.what;
    std::vector<std::string> lines;
    for (size_t at = 0; at < got.err.size();) {
      const size_t end = got.err.find('\n', at);
      lines.push_back(got.err.substr(at, end - at + 1));
      at = end == std::string::npos ? got.err.size() : end + 1;
    }
    ASSERT_GE(lines.size(), 2u) << row.what << "\n" << got.err;
    const int count = static_cast<int>(lines.size()) - 1;
    if (row.warnings > 0) {
      EXPECT_EQ(count, row.warnings) << row.what;
    }
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[i].rfind("** warning: ", 0), 0u) << row.what << ": " << lines[i];
    EXPECT_EQ(lines.back(), "--strict: the settings file [s.txt] gave " + std::to_string(count) +
                                " warnings; no analysis was run\n")
        << row.what;
    for (const std::string& warning : row.among)
      EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << row.what << ": " << warning;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.mzxml", "s.txt"})) << row.what;
  }
}

}  // namespace
