// Tests of the built program: what it prints on each stream, what it
// writes, and its exit status.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBinary = VEXILOR_BINARY;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh working directory for the current test.
std::string scratch_dir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string dir =
      std::string(VEXILOR_TEST_TMPDIR) + "/driver/" + info->test_suite_name() + "." + info->name();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the program did not exit
};

// Runs the program in dir with the given words after the program path.
Outcome run_program(const std::string& dir, const std::vector<std::string>& words) {
  const std::string out_path = dir + "/.stdout";
  const std::string err_path = dir + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    _exit(127);
  }
  Outcome outcome;
  int wait_status = 0;
  if (pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return outcome;
}

// The line number of a fatal report's location varies with the source.
std::string without_line_numbers(std::string text) {
  const std::string marker = "] at line ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t digits = at + marker.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits) text.replace(digits, end - digits, "N");
  }
  return text;
}

std::string usage() {
  const std::string& p = kBinary;
  return "usage:\n"
         "to search for tag patterns and filter out tandem LC-MS data not associated with tag patterns\n"
         "   " + p + " input_file.mzxml\n"
         "to do the same using non-default settings\n"
         "   " + p + " input_file.mzxml configuration_file\n"
         "to generate a configuration file at default settings\n"
         "   " + p + " -g config_file\n"
         "\n"
         "Note that output will go in to files with names based upon the \n"
         "input mxzml files name, with the \".mzxml\" removed and various\n"
         "postfixes added on for different types of output.\n"
         "input_file_summary.txt - summary of tag patterns found and a record of the settings the program was run at\n"
         "input_file_chart.txt - table of tag patterns found, sorted by score\n"
         "input_file_massspec.csv - intended for use as input to an LC-MS machine for 2nd stage experiments; "
         "generally a subset of the information in input_file_chart.txt\n"
         "input_file_filtered.mzxml - mzxml with non-matching MS2 data removed\n"
         "input_file_filter_log.txt - listing of why each MS2 scan was passed or rejected\n"
         "input_file_filter_log2.txt - briefer listing\n";
}

const std::string kLengthMessage = "File name must be at least six characters long.\n";
const std::string kExtensionMessage = "File name did not end in \".mzxml\".\n";
const std::string kLoading = "Vexilor version 2.0.1\n\nloading mzxml file [";

std::string fatal(const std::string& source, const std::string& message) {
  return "error declared in file [" + source + "] at line N\n" + message + "\n";
}

// Every row runs in an empty directory holding a directory "a_dir" and a
// settings file "bad.txt" that breaks the grammar.
TEST(Driver, DispatchAndNameChecks) {
  struct Row {
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
  };
  const Row rows[] = {
      {{}, usage(), "", 0},
      {{"a.mzxml", "b", "c"}, usage(), "", 0},
      {{"-help"}, usage(), "", 0},
      {{"--help"}, usage(), "", 0},
      {{"--help", "x.mzxml"}, usage(), "", 0},
      {{"-HELP"}, usage(), kLengthMessage, 0},
      {{"-helpx"}, usage(), kExtensionMessage, 0},
      {{"-g"}, "", "incorrect number of parameters for -g option\n", 0},
      // The count of words is checked before the -g option.
      {{"-g", "a", "b"}, usage(), "", 0},
      {{"a.mzx"}, usage(), kLengthMessage, 0},
      {{""}, usage(), kLengthMessage, 0},
      {{"run.mzxml.bak"}, usage(), kExtensionMessage, 0},
      {{"run.mzxm1"}, usage(), kExtensionMessage, 0},
      // Accepted names go on to the settings; a settings file that cannot be
      // read ends the run with the loader's message alone.
      {{"Run.MZXML", "missing.txt"}, "TextSection::load_file: error opening file \"missing.txt\"\n", "", 1},
      {{".mzxml", "a_dir"}, "TextSection::load_file: error reading file \"a_dir\"\n", "", 1},
      {{"x.mZxMl", "bad.txt"}, "",
       fatal("settings/structured_text.cpp", "TextSection::_parse_line: not a valid line"), 1},
      {{"-g", "no_dir/settings.txt"}, "",
       fatal("settings/structured_text.cpp", "TextSection::save_file: error opening file \"no_dir/settings.txt\"\n"),
       1},
      {{"-g", "a_dir"}, "",
       fatal("settings/structured_text.cpp", "TextSection::save_file: error opening file \"a_dir\"\n"), 1},
  };
  for (const Row& row : rows) {
    const std::string dir = scratch_dir();
    fs::create_directories(dir + "/a_dir");
    write_file(dir + "/bad.txt", "ok = 1\n= 5\n");
    const Outcome got = run_program(dir, row.words);
    const std::string words = ::testing::PrintToString(row.words);
    EXPECT_EQ(got.out, row.out) << words;
    EXPECT_EQ(without_line_numbers(got.err), row.err) << words;
    EXPECT_EQ(got.status, row.status) << words;
  }
}

TEST(Driver, WritesTheDefaultSettingsFile) {
  const std::string dir = scratch_dir();
  const Outcome got = run_program(dir, {"-g", "defaults.txt"});
  EXPECT_EQ(got.out, "default settings saved to defaults.txt\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  // The golden file was transcribed from the catalogue as published for users,
  // independently of the program's own table.
  EXPECT_EQ(read_file(dir + "/defaults.txt"), read_file(std::string(VEXILOR_SOURCE_DIR) + "/driver/default_settings.txt"));
}

TEST(Driver, DefaultSettingsOnAFullDevice) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device to test a failed write";
  const Outcome got = run_program(scratch_dir(), {"-g", "/dev/full"});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(without_line_numbers(got.err),
            fatal("settings/structured_text.cpp", "TextSection::load_file: error writing file \"/dev/full\"\n"));
  EXPECT_EQ(got.status, 1);
}

}  // namespace
