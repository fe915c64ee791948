// Tests of the built program: what it prints on each stream, what it
// writes, and its exit status.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/program_runner.h"
#include "testsupport/generator.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = VEXILOR_BINARY;

using vexilor::test_support::Outcome;
using vexilor::test_support::read_file;
using vexilor::test_support::run_program;
using vexilor::test_support::write_file;

// A fresh, empty working directory for the current test (or table row).
std::string scratch_dir() {
  const std::string dir = vexilor::test_support::scratch_dir() + "/work";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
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
         "input_file_filter_log2.txt - briefer listing\n"
         "\n"
         "options, given before the input name:\n"
         "   -h, -help, --help          print this text\n"
         "   --version                  print the version\n"
         "   -o DIR, --output-dir DIR   write the outputs in the folder DIR, named from the input file's name\n"
         "   --threads N                read, search and write on N threads (a whole number, at least 1; default: "
         "every core the process may use, and never more than those cores, whatever N asks); the outputs are the "
         "same for any N\n"
         "   --strict                   end the run with status 1, before any work, when the settings file gives any "
         "warning\n"
         "   --print-setting PATH       print, on one line, the value of the setting PATH (Section/key) that a run "
         "would use with the settings file given after it, or with the built-in settings when none is; then stop\n"
         "   --extract TARGETS.tsv      in place of the analysis, extract the targets of the table (tab-separated: id, "
         "mz, charge, rt_start_s, rt_end_s, optional tag and rt_s) from the run into input_file_extracted.tsv alone\n"
         "input files: mzXML or mzML, either possibly gzip-compressed (.mzxml, .mzml, .mzxml.gz or .mzml.gz in any "
         "letter case); the content decides how the run is read\n"
         "further outputs, with the chart:\n"
         "input_file_species.tsv - one row per group with scan numbers, times, neutral mass and points per score "
         "component, tab-separated for R, Python or a spreadsheet\n"
         "input_file_report.html - one page for a browser: the species map, patterns and ion chromatograms of the "
         "best groups, and the table\n"
         "input_file_features.featureXML - one feature per group, for OpenMS tools (TOPPView, the map aligners)\n"
         "further outputs, with the filtered file:\n"
         "input_file_ms2.mgf - the kept MS2 scans, each with the rank of its group as FEATURE_ID\n"
         "a run read from mzML gets input_file_filtered.mzML in place of input_file_filtered.mzxml\n"
         "with --extract, the only output:\n"
         "input_file_extracted.tsv - per target: whether the tag's isotope pattern is present at the apex, the apex "
         "time and intensity, the areas of the lightest and the strongest isotope peak in the window, the "
         "pattern's points per score component, and the species' own elution peak with its area\n"
         "exit status: 0 after a complete analysis, 1 when the analysis fails, 2 when the arguments are unusable\n";
}

const std::string kLengthMessage = "File name must be at least six characters long.\n";
const std::string kExtensionMessage = "File name did not end in \".mzxml\".\n";
const std::string kLoading = "Vexilor version 2.0.1\n\nloading mzxml file [";

std::string fatal(const std::string& source, const std::string& message) {
  return "error declared in file [" + source + "] at line N\n" + message + "\n";
}

// The default settings file, transcribed from the catalogue as published
// for users independently of the program's own table: the reference for -g.
std::string golden_settings() { return read_file(std::string(VEXILOR_SOURCE_DIR) + "/driver/default_settings.txt"); }

// -g writes the reference file byte for byte, then the Evidence section
// (whose bytes the settings tests hold).
void expect_default_settings_file(const std::string& text) {
  const std::string golden = golden_settings();
  ASSERT_GE(text.size(), golden.size());
  EXPECT_TRUE(text.compare(0, golden.size(), golden) == 0) << text;
  EXPECT_EQ(text.substr(golden.size()).rfind("Evidence = {\n", 0), 0u) << text.substr(golden.size());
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
  const std::string unknown = "Unknown option ";
  const std::string threads_refused = "Option \"--threads\" needs a whole number of at least 1.\n";
  const Row rows[] = {
      // Asked for: status 0.
      {{"-help"}, usage(), "", 0},
      {{"--help"}, usage(), "", 0},
      {{"-h"}, usage(), "", 0},
      {{"--help", "x.mzxml"}, usage(), "", 0},
      {{"-o", "a_dir", "-h"}, usage(), "", 0},
      {{"--version"}, "Vexilor version 2.0.1\n", "", 0},
      {{"--version", "a", "b", "c"}, "Vexilor version 2.0.1\n", "", 0},
      // Unusable words: status 2, the usage text after the message if any.
      {{}, usage(), "", 2},
      {{"a.mzxml", "b", "c"}, usage(), "", 2},
      {{"-o", "a_dir"}, usage(), "", 2},
      {{"-o", "a_dir", "a.mzxml", "b", "c"}, usage(), "", 2},
      // Options belong before the input name, and the message says so.
      {{"a.mzxml", "-o", "a_dir"}, usage(), "Option \"-o\" must come before the input name.\n", 2},
      {{"a.mzxml", "settings.txt", "--threads", "2"}, usage(),
       "Option \"--threads\" must come before the input name.\n", 2},
      {{"a.mzxml", "-h"}, usage(), "Option \"-h\" must come before the input name.\n", 2},
      // The settings file and the run swapped.
      {{"settings.txt", "run.mzXML"}, usage(), kExtensionMessage + "the run comes first, then the settings file\n", 2},
      {{"s.txt", "run.mzML.gz"}, usage(), kLengthMessage + "the run comes first, then the settings file\n", 2},
      // Runs as a shell pattern lists them.
      {{"a.mzXML", "b.mzML", "c.mzXML.gz"}, usage(),
       "only one run is analysed at a time; run the program once for each run\n", 2},
      {{"-o", "a_dir", "a.mzXML", "b.mzXML", "settings.txt"}, usage(),
       "only one run is analysed at a time; run the program once for each run\n", 2},
      {{"-HELP"}, usage(), unknown + "\"-HELP\".\n", 2},
      {{"-helpx"}, usage(), unknown + "\"-helpx\".\n", 2},
      {{"-o"}, usage(), "Option \"-o\" needs a value.\n", 2},
      {{"--output-dir", "", "run.mzxml"}, usage(), "Option \"--output-dir\" needs a value.\n", 2},
      {{"--threads"}, usage(), "Option \"--threads\" needs a value.\n", 2},
      {{"--threads", "0", "a.mzxml"}, usage(), threads_refused, 2},
      {{"--threads", "-2", "a.mzxml"}, usage(), threads_refused, 2},
      {{"--threads", "1.5", "a.mzxml"}, usage(), threads_refused, 2},
      {{"--threads", "2x", "a.mzxml"}, usage(), threads_refused, 2},
      {{"--threads", " 2", "a.mzxml"}, usage(), threads_refused, 2},
      {{"--threads", "3", "--help"}, usage(), "", 0},
      {{"--threads", "500", "a.mzx"}, usage(), kLengthMessage, 2},
      {{"-g"}, "", "incorrect number of parameters for -g option\n", 2},
      // The count of words is checked before the -g option.
      {{"-g", "a", "b"}, usage(), "", 2},
      {{"a.mzx"}, usage(), kLengthMessage, 2},
      {{""}, usage(), kLengthMessage, 2},
      {{"run.mzxml.bak"}, usage(), kExtensionMessage, 2},
      {{"run.mzxm1"}, usage(), kExtensionMessage, 2},
      // Data files are never written as settings nor read as settings.
      {{"-g", "run.mzXML"}, "", "refusing to write settings over [run.mzXML], which is named as a data file\n", 2},
      {{"-g", "a_dir/run.MZML"}, "",
       "refusing to write settings over [a_dir/run.MZML], which is named as a data file\n", 2},
      {{"-g", "run.mzml.Gz"}, "", "refusing to write settings over [run.mzml.Gz], which is named as a data file\n", 2},
      {{"-g", "run.mzxml.gz"}, "", "refusing to write settings over [run.mzxml.gz], which is named as a data file\n",
       2},
      {{"a.mzxml", "b.mzXML"}, "", "the second argument must be a settings file, not a run: [b.mzXML]\n", 2},
      {{"a.mzxml", "b.mzML.GZ"}, "", "the second argument must be a settings file, not a run: [b.mzML.GZ]\n", 2},
      // Accepted names go on to the settings; a settings file that cannot be
      // read ends the run with the loader's message alone.
      {{"Run.MZXML", "missing.txt"}, "TextSection::load_file: error opening file \"missing.txt\": No such file or directory\n", "", 1},
      {{".mzxml", "a_dir"}, "TextSection::load_file: error reading file \"a_dir\": Is a directory\n", "", 1},
      {{"x.mZxMl", "bad.txt"}, "",
       fatal("settings/structured_text.cpp", "TextSection::_parse_line: not a valid line"), 1},
      // Names that only look like settings are settings names.
      {{"x.mzxml", "settings.mzxml.txt"}, "TextSection::load_file: error opening file \"settings.mzxml.txt\": No such file or directory\n", "",
       1},
      {{"-g", "no_dir/settings.txt"}, "",
       fatal("settings/structured_text.cpp", "TextSection::save_file: error opening file \"no_dir/settings.txt\": No such file or directory\n"),
       1},
      {{"-g", "a_dir"}, "",
       fatal("settings/structured_text.cpp", "TextSection::save_file: error opening file \"a_dir\": Is a directory\n"), 1},
      // mzML and gzip names are accepted too, in any letter case.
      {{"Run.mzML", "missing.txt"}, "TextSection::load_file: error opening file \"missing.txt\": No such file or directory\n", "", 1},
      {{"run.MZXML.GZ", "missing.txt"}, "TextSection::load_file: error opening file \"missing.txt\": No such file or directory\n", "", 1},
      {{"run.mzml.gz", "missing.txt"}, "TextSection::load_file: error opening file \"missing.txt\": No such file or directory\n", "", 1},
      {{"run.gz"}, usage(), kExtensionMessage, 2},
      {{"absent.mzxml"}, kLoading + "absent.mzxml] ...",
       fatal("driver/main.cpp", "failed to load mzxml file named [absent.mzxml]: No such file or directory"), 1},
      {{"absent.mzML"}, "Vexilor version 2.0.1\n\nloading mzml file [absent.mzML] ...",
       fatal("driver/main.cpp", "failed to load mzml file named [absent.mzML]: No such file or directory"), 1},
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
    // Nothing of the run's or the settings' is written before the words are
    // known to be usable.
    if (row.status != 1) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"a_dir", "bad.txt"})) << words;
    }
  }
}

// --print-setting prints what a run would use, and nothing else; it reads
// a settings file as an analysis does, warnings and --strict included.
// Every row runs in an empty directory holding "s.txt", the file that -g
// writes with iMinimumCharge 3 and one foreign entry.
TEST(Driver, PrintSetting) {
  const std::string warning = "** warning: settings file [s.txt]: no setting is named Extra; it is ignored **\n";
  const std::string unread = "TextSection::load_file: error opening file \"missing.txt\": No such file or directory\n";
  const struct {
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
  } rows[] = {
      {{"--print-setting", "PatternMatching/fMaximumMassToChargeError"}, "0.025\n", "", 0},
      {{"--print-setting", "PatternMatching/iMinimumCharge"}, "2\n", "", 0},
      {{"--print-setting", "TandemFilter/TagMasses"}, "526.04, 528.055, -526.04, -528.055\n", "", 0},
      {{"--print-setting", "PatternMatching/TagPatterns/Dibromide"}, "0.2569476, 0, 0.4999048, 0, 0.2431476\n", "",
       0},
      {{"--print-setting", "Evidence/TagOffsets/Dibromide"}, "0, 1.9979535, 3.995907\n", "", 0},
      {{"--print-setting", "PatternMatching/iMinimumCharge", "s.txt"}, "3\n", warning, 0},
      {{"--threads", "2", "--print-setting", "PatternMatching/iMinimumCharge", "--strict", "s.txt"}, "",
       warning + "--strict: the settings file [s.txt] gave 1 warnings; no setting was printed\n", 1},
      {{"--strict", "--print-setting", "Output/bEnableChart"}, "1\n", "", 0},
      // Unknown names end before anything is read; a tag only once the
      // settings show that they hold none of that name.
      {{"--print-setting", "Output/bEnableChart "}, "", "unknown setting [Output/bEnableChart ]\n", 2},
      {{"--print-setting", "Output"}, "", "unknown setting [Output]\n", 2},
      {{"--print-setting", "PatternMatching/comment", "missing.txt"}, "", "unknown setting [PatternMatching/comment]\n",
       2},
      {{"--print-setting", "PatternMatching/TagPatterns/Mine", "s.txt"}, "",
       warning + "unknown setting [PatternMatching/TagPatterns/Mine]\n", 2},
      {{"--print-setting", "Output/bEnableChart", "missing.txt"}, unread, "", 1},
      {{"--print-setting", "Output/bEnableChart", "run.mzXML"}, "",
       "--print-setting reads a settings file, not a run: [run.mzXML]\n", 2},
      {{"--print-setting", "Output/bEnableChart", "s.txt", "t.txt"}, usage(), "", 2},
      {{"--print-setting", "Output/bEnableChart", "-g", "t.txt"}, usage(), "", 2},
      {{"--print-setting", "Output/bEnableChart", "s.txt", "--strict"}, usage(),
       "Option \"--strict\" must come before the input name.\n", 2},
      {{"--print-setting"}, usage(), "Option \"--print-setting\" needs a value.\n", 2},
  };
  const std::string defaults = [] {
    const std::string dir = scratch_dir();
    EXPECT_EQ(run_program(dir, {"-g", "s.txt"}).status, 0);
    return read_file(dir + "/s.txt");
  }();
  const size_t charge = defaults.find("iMinimumCharge = 2\n");
  ASSERT_NE(charge, std::string::npos);
  const std::string settings =
      defaults.substr(0, charge) + "iMinimumCharge = 3\n" + defaults.substr(charge + 19) + "Extra = 1\n";
  for (const auto& row : rows) {
    const std::string dir = scratch_dir();
    write_file(dir + "/s.txt", settings);
    const Outcome got = run_program(dir, row.words);
    const std::string words = ::testing::PrintToString(row.words);
    EXPECT_EQ(got.out, row.out) << words;
    EXPECT_EQ(got.err, row.err) << words;
    EXPECT_EQ(got.status, row.status) << words;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"s.txt"}) << words;
  }
}

TEST(Driver, WritesTheDefaultSettingsFile) {
  const std::string dir = scratch_dir();
  const Outcome got = run_program(dir, {"-g", "defaults.txt"});
  EXPECT_EQ(got.out, "default settings saved to defaults.txt\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  expect_default_settings_file(read_file(dir + "/defaults.txt"));
}

// A run reached by a name that does not say so (a link, a hard link, a run
// renamed) is not overwritten by -g either: its content decides.
TEST(Driver, DefaultSettingsNeverOverwriteARun) {
  const std::string dir = scratch_dir();
  const std::string mzxml = vexilor::make_mzxml(vexilor::make_small_run(2, 1, 3));
  const std::string mzml = "<?xml version=\"1.0\"?>\n<indexedmzML>\n<mzML>\n";
  write_file(dir + "/run.mzXML", mzxml);
  write_file(dir + "/run.mzML", mzml);
  write_file(dir + "/kept.dat", vexilor::gzip_bytes(mzxml));
  fs::create_symlink("run.mzXML", dir + "/link.txt");
  fs::create_hard_link(dir + "/run.mzML", dir + "/hard.txt");
  write_file(dir + "/renamed.txt", mzxml);
  write_file(dir + "/old_settings.txt", "PatternMatching = {\n}\n");
  const struct {
    const char* name;
    const char* holds;
  } rows[] = {
      {"link.txt", "an mzXML run"},
      {"hard.txt", "an mzML run"},
      {"renamed.txt", "an mzXML run"},
      {"kept.dat", "gzip-compressed data"},
  };
  for (const auto& row : rows) {
    const std::string before = read_file(dir + "/" + row.name);
    const Outcome got = run_program(dir, {"-g", row.name});
    EXPECT_EQ(got.out, "") << row.name;
    EXPECT_EQ(got.err, std::string("refusing to write settings over [") + row.name + "], which holds " + row.holds +
                           "\n")
        << row.name;
    EXPECT_EQ(got.status, 2) << row.name;
    EXPECT_EQ(read_file(dir + "/" + row.name), before) << row.name;
  }
  // An earlier settings file is what -g is for.
  EXPECT_EQ(run_program(dir, {"-g", "old_settings.txt"}).status, 0);
  expect_default_settings_file(read_file(dir + "/old_settings.txt"));
}

TEST(Driver, DefaultSettingsOnAFullDevice) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device to test a failed write";
  const Outcome got = run_program(scratch_dir(), {"-g", "/dev/full"});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(without_line_numbers(got.err),
            fatal("settings/structured_text.cpp", "TextSection::load_file: error writing file \"/dev/full\": No space left on device\n"));
  EXPECT_EQ(got.status, 1);
}

// The golden file without its comment entries (each a line and an empty
// line after it): the settings dump that a run at default settings records.
std::string default_settings_dump() {
  const std::string golden = golden_settings();
  std::string dump;
  size_t at = 0;
  while (at < golden.size()) {
    const size_t end = golden.find('\n', at);
    const std::string line = golden.substr(at, end - at + 1);
    at = end + 1;
    if (line.rfind("\tcomment = ", 0) == 0) {
      at += 1;  // the empty line
      continue;
    }
    dump += line;
  }
  return dump;
}

std::string recorded_sha1(const std::string& mzxml) {
  const size_t begin = mzxml.find("<sha1>") + 6;
  return mzxml.substr(begin, mzxml.find("</sha1>") - begin);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const char* const kReportSuffixes[] = {"_summary.txt", "_chart.txt",   "_massspec.csv", "_scoring.txt",
                                       "_species.tsv", "_report.html", "_inclusion.csv", "_decoys.tsv",
                                       "_features.featureXML"};
const char* const kFilterSuffixes[] = {"_filtered.mzxml", "_filter_log.txt", "_filter_log2.txt", "_ms2.mgf"};

TEST(DriverAnalysis, Ms1RunGivesTheReportsAndNoFilter) {
  const std::string dir = scratch_dir();
  const std::string mzxml = vexilor::make_mzxml(vexilor::make_small_run(3, 0, 333));
  write_file(dir + "/run.mzxml", mzxml);
  const Outcome got = run_program(dir, {"run.mzxml"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out.rfind(kLoading + "run.mzxml] ...done\nloaded 999 peaks in 3 scans\n", 0), 0u) << got.out;
  const std::string last = "No MS2 scans found, MS2 filtering skipped.\n";
  ASSERT_GE(got.out.size(), last.size());
  EXPECT_EQ(got.out.substr(got.out.size() - last.size()), last);
  for (const char* suffix : kReportSuffixes) EXPECT_TRUE(fs::exists(dir + "/run" + suffix)) << suffix;
  for (const char* suffix : kFilterSuffixes) EXPECT_FALSE(fs::exists(dir + "/run" + suffix)) << suffix;

  // The summary file is the console's summary followed by what was analysed
  // and the settings in force, without their comments.
  const std::string summary = read_file(dir + "/run_summary.txt");
  const std::string trailer =
      "\nInput: [run.mzxml] (SHA1:" + recorded_sha1(mzxml) + ")\nSettings:\n\n" + default_settings_dump();
  ASSERT_GT(summary.size(), trailer.size());
  EXPECT_EQ(summary.substr(summary.size() - trailer.size()), trailer);
  const std::string console_part = summary.substr(0, summary.size() - trailer.size());
  EXPECT_EQ(console_part.rfind("Vexilor version 2.0.1\n\n", 0), 0u);
  EXPECT_NE(got.out.find(console_part), std::string::npos);
}

TEST(DriverAnalysis, PeakCountLine) {
  struct Row {
    int ms1;
    int peaks;
    std::string line;
  };
  // Strict comparisons: 1000 peaks is still the plain form.
  const Row rows[] = {
      {3, 333, "loaded 999 peaks in 3 scans\n"},
      {4, 250, "loaded 1000 peaks in 4 scans\n"},
      {7, 143, "loaded 1.0 thousand peaks in 7 scans\n"},
      {100, 10000, "loaded 1000.0 thousand peaks in 100 scans\n"},
      {101, 9901, "loaded 1.0 million peaks in 101 scans\n"},
      {0, 0, "loaded 0 peaks in 0 scans\n"},
  };
  for (const Row& row : rows) {
    const std::string dir = scratch_dir();
    vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(row.ms1, 0, row.peaks));
    // No charge to search and no reports: only the loading matters here.
    std::string quiet = replaced(golden_settings(), "bEnable", "bOff");
    quiet = replaced(quiet, "iMinimumCharge = 2", "iMinimumCharge = 3");
    quiet = replaced(quiet, "iMaximumCharge = 5", "iMaximumCharge = 2");
    write_file(dir + "/quiet.txt", quiet);
    const Outcome got = run_program(dir, {"run.mzxml", "quiet.txt"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.rfind(kLoading + "run.mzxml] ...done\n" + row.line, 0), 0u) << got.out;
  }
}

TEST(DriverAnalysis, Ms2RunIsFilteredWithReportsOff) {
  const std::string dir = scratch_dir();
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 2, 3));
  // A settings file lacks what it does not name: all four reports read as off.
  write_file(dir + "/quiet.txt", replaced(golden_settings(), "bEnable", "bOff"));
  const Outcome got = run_program(dir, {"run.mzxml", "quiet.txt"});
  EXPECT_EQ(got.status, 0) << got.err;
  const std::string tail = "MS2 scans found, generating filtered mzxml file...\n";
  EXPECT_NE(got.out.find(tail), std::string::npos) << got.out;
  EXPECT_EQ(got.out.substr(got.out.size() - 5), "done\n");
  // The banner only once: no summary on the console.
  EXPECT_EQ(got.out.find("Vexilor version", 1), std::string::npos);
  for (const char* suffix : kReportSuffixes) EXPECT_FALSE(fs::exists(dir + "/run" + suffix)) << suffix;
  for (const char* suffix : kFilterSuffixes) EXPECT_TRUE(fs::exists(dir + "/run" + suffix)) << suffix;
}

// The console names the format the run's content holds (the name only
// when the content shows none): loading, failing to load and filtering an
// mzML run say mzml, as its filter log does; an mzXML run keeps mzxml.
TEST(DriverAnalysis, ConsoleNamesTheFormatOfTheContent) {
  const std::string mzml = read_file(std::string(VEXILOR_SOURCE_DIR) + "/tandem/testdata/ms3_precursors_zlib.mzML");
  const std::string mzxml = read_file(std::string(VEXILOR_SOURCE_DIR) + "/tandem/testdata/ms3_precursors.mzXML");
  ASSERT_FALSE(mzml.empty() || mzxml.empty());
  const struct {
    const char* name;
    std::string content;
    const char* format;  // as the console names it
    bool loads;
  } rows[] = {
      {"run.mzML", mzml, "mzml", true},
      {"run.mzML.gz", vexilor::gzip_bytes(mzml), "mzml", true},
      {"run.mzXML", mzml, "mzml", true},  // misnamed: the content decides
      {"run.mzML", mzxml, "mzxml", true},
      {"run.mzML", mzml.substr(0, mzml.size() / 2), "mzml", false},
      {"run.mzML", "plain text\n", "mzml", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " as " + row.format);
    const std::string dir = scratch_dir();
    write_file(dir + "/" + row.name, row.content);
    const Outcome got = run_program(dir, {row.name});
    const std::string format = row.format;
    EXPECT_EQ(got.out.find("Vexilor version 2.0.1\n\nloading " + format + " file [" + row.name + "] ..."), 0u)
        << got.out;
    if (!row.loads) {
      EXPECT_EQ(got.status, 1);
      EXPECT_NE(got.err.find("\nfailed to load " + format + " file named [" + row.name + "]: "), std::string::npos)
          << got.err;
      continue;
    }
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("MS2 scans found, generating filtered " + format + " file...\n"), std::string::npos)
        << got.out;
    EXPECT_NE(read_file(dir + "/run_filter_log.txt").find("  written to filtered " + format + " as scan #2\n"),
              std::string::npos);
  }
}

// A run of MS2 scans alone is filtered, with a warning that no scan can
// have a parent; a run with an MS1 scan gets no such warning.
TEST(DriverAnalysis, Ms2OnlyRunSaysSo) {
  for (const bool with_ms1 : {false, true}) {
    const std::string dir = scratch_dir();
    vexilor::MsRun run = vexilor::make_small_run(1, 2, 3);
    if (!with_ms1) run.scans[0].header.msLevel = 2;
    vexilor::write_mzxml(dir + "/run.mzxml", run);
    const Outcome got = run_program(dir, {"run.mzxml"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("MS2 scans found, generating filtered mzxml file...\n"), std::string::npos);
    // Without a parent no MS2 scan passes here, and an mzXML file cannot
    // hold no scan.
    EXPECT_EQ(got.err, with_ms1 ? ""
                                : "** warning: the run has no MS1 scans; no MS2 scan can be matched to a parent **\n"
                                  "** warning: the filter kept no scan, so no filtered mzxml file was written: an "
                                  "mzXML file must hold at least one scan **\n");
    EXPECT_EQ(fs::exists(dir + "/run_filtered.mzxml"), with_ms1);
    EXPECT_TRUE(fs::exists(dir + "/run_filter_log.txt"));
  }
}

// The species table and the HTML page come with the chart, whatever the
// other reports do, with and without MS2 scans.
TEST(DriverAnalysis, SpeciesTableAndPageFollowTheChartFlag) {
  const struct {
    const char* from;
    const char* to;
    bool written;
  } rows[] = {{"bEnableChart = 1", "bEnableChart = 0", false},
              {"bEnableSummary = 1", "bEnableSummary = 0", true},
              {"bEnableScoring = 1", "bEnableScoring = 0", true}};
  for (int ms2 : {0, 1}) {
    for (const auto& row : rows) {
      const std::string dir = scratch_dir() + "/" + row.to + std::to_string(ms2);
      fs::create_directories(dir);
      vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(3, ms2, 40));
      const std::string changed = replaced(golden_settings(), row.from, row.to);
      ASSERT_NE(changed, golden_settings()) << row.from;
      write_file(dir + "/s.txt", changed);
      const Outcome got = run_program(dir, {"run.mzxml", "s.txt"});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(fs::exists(dir + "/run_species.tsv"), row.written) << row.to << " ms2 " << ms2;
      EXPECT_EQ(fs::exists(dir + "/run_report.html"), row.written) << row.to << " ms2 " << ms2;
      EXPECT_EQ(fs::exists(dir + "/run_filtered.mzxml"), ms2 == 1) << row.to;
    }
  }
}

TEST(DriverAnalysis, OutputNamesComeFromTheInputName) {
  struct Row {
    std::vector<std::string> options;
    std::string input;
    std::string base;
  };
  const Row rows[] = {
      {{}, "Run.MZXML", "Run"},
      {{}, ".mzxml", ""},
      {{}, "sub/a.b.mzXML", "sub/a.b"},
      // Named as mzML, holding mzXML: the name less its own suffix.
      {{}, "sub/a.b.mzML", "sub/a.b"},
      {{"-o", "out"}, "Run.MzMl", "out/Run"},
      // Another folder: the outputs take the input's file name only.
      {{"-o", "out"}, "sub/a.b.mzXML", "out/a.b"},
      {{"--output-dir", "out/"}, "Run.MZXML", "out/Run"},
      {{"-o", "."}, "sub/.mzxml", "./"},
  };
  for (const Row& row : rows) {
    const std::string dir = scratch_dir();
    fs::create_directories(dir + "/sub");
    fs::create_directories(dir + "/out");
    vexilor::write_mzxml(dir + "/" + row.input, vexilor::make_small_run(2, 1, 3));
    std::vector<std::string> words = row.options;
    words.push_back(row.input);
    const Outcome got = run_program(dir, words);
    EXPECT_EQ(got.status, 0) << row.input << got.err;
    for (const char* suffix : kReportSuffixes) EXPECT_TRUE(fs::exists(dir + "/" + row.base + suffix)) << row.input;
    for (const char* suffix : kFilterSuffixes) EXPECT_TRUE(fs::exists(dir + "/" + row.base + suffix)) << row.input;
    // Nothing else anywhere: the outputs, the input and its folders.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1 + std::size(kReportSuffixes) + std::size(kFilterSuffixes)) << row.input;
  }
}

// A report that cannot be written ends the run with its name and the
// system's reason; the reports before it in the order stay on disk and
// nothing after it is written. The system's file size limit fails the
// write: the scoring report is the first output longer than the limit.
TEST(DriverAnalysis, ReportThatCannotBeWrittenEndsTheRun) {
  const std::string dir = scratch_dir();
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_example_run());
  std::string settings = golden_settings();
  const std::string summary_on = "bEnableSummary = 1";
  ASSERT_NE(settings.find(summary_on), std::string::npos);
  settings.replace(settings.find(summary_on), summary_on.size(), "bEnableSummary = 0");
  write_file(dir + "/settings.txt", settings);
  const int64_t limit = 1000;
  const Outcome got = run_program(dir, {"run.mzxml", "settings.txt"}, false, limit);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(without_line_numbers(got.err),
            fatal("common/output_file.cpp", "failed to write file named [run_scoring.txt]: File too large"));
  for (const char* written : {"run_chart.txt", "run_massspec.csv"}) {
    ASSERT_TRUE(fs::exists(dir + "/" + written)) << written;
    EXPECT_LE(static_cast<int64_t>(fs::file_size(dir + "/" + written)), limit) << written;
  }
  for (const char* absent : {"run_summary.txt", "run_scoring.txt", "run_species.tsv", "run_filtered.mzxml"})
    EXPECT_FALSE(fs::exists(dir + "/" + absent)) << absent;
}

// Links at output names, to a missing folder or to a file elsewhere, are
// replaced by the outputs; nothing is written or created where they point.
TEST(DriverAnalysis, LinksAtOutputNamesAreReplacedNotFollowed) {
  const std::string dir = scratch_dir();
  vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(2, 1, 3));
  write_file(dir + "/../elsewhere.txt", "not an output");
  fs::create_symlink("no_such_dir/run_summary.txt", dir + "/run_summary.txt");
  fs::create_symlink("../elsewhere.txt", dir + "/run_chart.txt");
  fs::create_symlink("../elsewhere.txt", dir + "/run_filtered.mzxml");
  const Outcome got = run_program(dir, {"run.mzxml"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(read_file(dir + "/../elsewhere.txt"), "not an output");
  EXPECT_FALSE(fs::exists(dir + "/no_such_dir"));
  for (const char* name : {"/run_summary.txt", "/run_chart.txt", "/run_filtered.mzxml"}) {
    EXPECT_FALSE(fs::is_symlink(dir + name)) << name;
    EXPECT_GT(fs::file_size(dir + name), 0u) << name;
  }
}

// Settings that later stages divide by or count with: each stage refuses
// what it cannot use with a fatal report, or copes; nothing crashes.
TEST(DriverAnalysis, UnusableSettingsAreRefusedNotCrashedOn) {
  struct Row {
    std::string from;
    std::string to;
    int status;
  };
  const Row rows[] = {
      {"", "", 1},  // an empty settings file: every value 0
      {"iBundlePhases = 2", "iBundlePhases = 0", 1},
      {"iScansPerBundle = 30", "iScansPerBundle = 0", 1},
      {"iScansPerBundle = 30", "iScansPerBundle = 29", 1},
      {"iBlurStep = 16", "iBlurStep = 0", 1},
      {"iScansPerMessage = 1000", "iScansPerMessage = 0", 0},
  };
  for (const Row& row : rows) {
    const std::string dir = scratch_dir();
    vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_small_run(4, 1, 5));
    write_file(dir + "/edited.txt", row.from.empty() ? "" : replaced(golden_settings(), row.from, row.to));
    const Outcome got = run_program(dir, {"run.mzxml", "edited.txt"});
    EXPECT_EQ(got.status, row.status) << row.to << "\n" << got.err;
    if (row.status != 0) {
      EXPECT_NE(got.err.find("error declared in file ["), std::string::npos) << row.to;
    }
    // A sanitizer's report would also end with status 1.
    EXPECT_EQ(got.err.find("Sanitizer"), std::string::npos) << row.to << "\n" << got.err;
    EXPECT_EQ(got.err.find("runtime error"), std::string::npos) << row.to << "\n" << got.err;
  }
}

// The species of a chart, each as its place (every column but the rank and
// the score) with its tag's name.
std::multiset<std::string> chart_species(const std::string& chart, const std::string& tag) {
  std::multiset<std::string> species;
  std::istringstream lines(chart);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (fields.size() < 4 || fields[0] == "#" || fields.back() != tag) continue;
    std::string place;
    for (size_t i = 1; i + 2 < fields.size(); ++i) place += fields[i] + " ";
    species.insert(place);
  }
  return species;
}

// Tags past the 127th keep their own index: with the dibromide last of 128
// or of 300 tags (the others single-entry patterns, which have no decoys),
// the example run's tagged species are where the dibromide alone finds them
// (the shipped chart), under its own name.
TEST(DriverAnalysis, ManyTagsEachKeepTheirName) {
  const std::string source = VEXILOR_SOURCE_DIR;
  const std::multiset<std::string> alone =
      chart_species(read_file(source + "/examples/expected/example_run_chart.txt"), "Dibromide");
  ASSERT_EQ(alone.size(), 2u);
  const std::string dibromide = "\t\tDibromide = ";
  for (const int tags : {128, 300}) {
    const std::string dir = scratch_dir();
    fs::copy_file(source + "/examples/example_run.mzXML", dir + "/run.mzXML");
    std::string fillers;
    for (int t = 1; t < tags; ++t) fillers += "\t\tFiller" + std::to_string(t) + " = 1.0\n";
    const std::string settings = golden_settings();
    ASSERT_NE(settings.find(dibromide), std::string::npos);
    write_file(dir + "/tags.txt", replaced(settings, dibromide, fillers + dibromide));
    const Outcome got = run_program(dir, {"run.mzXML", "tags.txt"});
    ASSERT_EQ(got.status, 0) << tags << " tags\n" << got.err;
    EXPECT_EQ(got.err, "") << tags << " tags";
    EXPECT_EQ(chart_species(read_file(dir + "/run_chart.txt"), "Dibromide"), alone) << tags << " tags";
  }
}

// Running with the file that -g writes gives what running without one does.
TEST(DriverAnalysis, DefaultSettingsFileGivesTheSameOutputs) {
  const std::string plain = scratch_dir() + "/plain";
  const std::string with_file = plain + "/../with_file";
  fs::create_directories(plain);
  fs::create_directories(with_file);
  const vexilor::MsRun run = vexilor::make_example_run();
  vexilor::write_mzxml(plain + "/run.mzxml", run);
  vexilor::write_mzxml(with_file + "/run.mzxml", run);
  ASSERT_EQ(run_program(with_file, {"-g", "defaults.txt"}).status, 0);
  const Outcome a = run_program(plain, {"run.mzxml"});
  const Outcome b = run_program(with_file, {"run.mzxml", "defaults.txt"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  std::vector<std::string> suffixes(std::begin(kReportSuffixes), std::end(kReportSuffixes));
  suffixes.insert(suffixes.end(), std::begin(kFilterSuffixes), std::end(kFilterSuffixes));
  for (const std::string& suffix : suffixes) {
    ASSERT_TRUE(fs::exists(plain + "/run" + suffix)) << suffix;
    EXPECT_TRUE(read_file(plain + "/run" + suffix) == read_file(with_file + "/run" + suffix)) << suffix << " differs";
  }
}

}  // namespace
