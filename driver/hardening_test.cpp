// The built program under failing disks and hostile names: an output that
// cannot be written completely ends the run with status 1 naming the file,
// and names or settings text never act as format directives or commands.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "driver/program_runner.h"
#include "testsupport/generator.h"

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

// The default settings with the replacements made, written as name.
void write_settings(const std::string& dir, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& replacements) {
  ASSERT_EQ(run_program(dir, {"-g", name}).status, 0);
  std::string text = read_file(dir + "/" + name);
  for (const auto& r : replacements) {
    const size_t at = text.find(r.first);
    ASSERT_NE(at, std::string::npos) << r.first;
    text.replace(at, r.first.size(), r.second);
  }
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << text;
}

// Every output on a disk that takes no more: status 1, the file's name and
// the system's reason, never status 0 with an empty or cut file; an earlier
// complete file of that name stays, named as left from an earlier run, and
// no part of the new one is left. The system's file size limit refuses
// writes as a full disk does; each row makes its output the first one
// that does not fit.
TEST(WriteFailure, EveryOutputOnAFullDiskEndsTheRun) {
  const vexilor::MsRun example = vexilor::make_example_run();
  const std::vector<std::pair<std::string, std::string>> reports_off = {
      {"bEnableSummary = 1", "bEnableSummary = 0"},
      {"bEnableChart = 1", "bEnableChart = 0"},
      {"bEnableCSV = 1", "bEnableCSV = 0"},
      {"bEnableScoring = 1", "bEnableScoring = 0"}};
  for (size_t report = 0; report <= reports_off.size(); ++report) {
    // One report on (or, past the four, none: the filtered file comes first).
    const char* suffixes[] = {"_summary.txt", "_chart.txt", "_massspec.csv", "_scoring.txt", "_filtered.mzxml"};
    const std::string suffix = suffixes[report];
    const std::string dir = fresh_dir("full" + suffix);
    vexilor::write_mzxml(dir + "/run.mzxml", example);
    std::vector<std::pair<std::string, std::string>> replacements = reports_off;
    if (report < reports_off.size()) replacements.erase(replacements.begin() + static_cast<long>(report));
    write_settings(dir, "settings.txt", replacements);
    // An earlier run's complete output stays as it was.
    std::ofstream(dir + "/run" + suffix, std::ios::binary) << "earlier";
    const Outcome got = vexilor::test_support::run_program(dir, {"run.mzxml", "settings.txt"}, true, 1);
    EXPECT_EQ(got.status, 1) << suffix;
    EXPECT_TRUE(ends_with(got.err, "failed to write file named [run" + suffix + "]: File too large\n"))
        << suffix << "\n" << got.err;
    EXPECT_NE(got.err.find("** warning: outputs left from an earlier run: [run" + suffix + "] **\nerror declared"),
              std::string::npos)
        << suffix << "\n" << got.err;
    EXPECT_EQ(read_file(dir + "/run" + suffix), "earlier") << suffix;
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  // The filter log: a run whose MS2 scans have no peaks gives a small
  // filtered file and a long log.
  vexilor::MsRun empty_ms2 = vexilor::make_small_run(1, 60, 2);
  for (vexilor::Scan& scan : empty_ms2.scans) {
    if (scan.header.msLevel == 2) scan.peaks.clear(), vexilor::fill_from_peaks(scan);
  }
  const std::string dir = fresh_dir("full_filter_log");
  vexilor::write_mzxml(dir + "/run.mzxml", empty_ms2);
  write_settings(dir, "settings.txt", reports_off);
  ASSERT_EQ(run_program(dir, {"run.mzxml", "settings.txt"}).status, 0);
  const auto filtered_size = static_cast<int64_t>(fs::file_size(dir + "/run_filtered.mzxml"));
  ASSERT_GT(static_cast<int64_t>(fs::file_size(dir + "/run_filter_log.txt")), filtered_size);
  fs::remove(dir + "/run_filter_log.txt");
  const Outcome got = vexilor::test_support::run_program(dir, {"run.mzxml", "settings.txt"}, true, filtered_size);
  EXPECT_EQ(got.status, 1);
  // The filtered file was complete and is in place; the second log and
  // the MGF, written after it, are the earlier run's.
  EXPECT_TRUE(ends_with(got.err, "failed to write file named [run_filter_log.txt]: File too large\n")) << got.err;
  EXPECT_NE(got.err.find("** warning: outputs left from an earlier run: [run_filter_log2.txt], [run_ms2.mgf] **\n"
                         "error declared"),
            std::string::npos)
      << got.err;
  EXPECT_FALSE(fs::exists(dir + "/run_filter_log.txt"));
}

// A run over an earlier run's outputs, with settings that change every
// output, ended three ways: killed while it writes the filtered file (the
// four reports before it complete; the species table, the inclusion list
// and the page wait for the filter's evidence), failing there, and complete with the
// scoring report switched off. Each output is then the earlier run's or
// the new one, never a part of either: a killed run changes none, a failed
// one puts in place the reports it had completed, and both of the others
// name what is left of the earlier run beside their own.
TEST(WriteFailure, OutputsArePutInPlaceTogetherAtTheEnd) {
  const std::vector<std::pair<std::string, std::string>> changed = {{"SCORE = 40.0", "SCORE = 45.0"},
                                                                    {"fMinimumScore = 30\n", "fMinimumScore = 1000\n"},
                                                                    {"fMinScore = 20.0", "fMinScore = 93.0"}};
  const char* const suffixes[] = {"_summary.txt", "_chart.txt",      "_massspec.csv",   "_scoring.txt",     "_species.tsv",
                                  "_report.html", "_filtered.mzxml", "_filter_log.txt", "_filter_log2.txt",
                                  "_features.featureXML", "_ms2.mgf"};
  const std::string reports[] = {"_summary.txt", "_chart.txt", "_massspec.csv", "_scoring.txt"};
  // Every report fits (the largest is under 4 kB), the filtered file not.
  const int64_t limit = 20000;
  struct Row {
    const char* what;
    bool scoring_off;
    int64_t limit;
    bool killed;
    std::vector<std::string> new_outputs;
    int status;
    std::string left;  // the warning of the earlier run's outputs
    std::string last;  // the last line on standard error
  };
  const Row rows[] = {
      {"killed in the filtered file", false, limit, true, {}, -1, "", ""},
      // The warning comes before the error, which stays the last line.
      {"failed in the filtered file", false, limit, false, {std::begin(reports), std::end(reports)}, 1,
       "** warning: outputs left from an earlier run: [run_species.tsv], [run_report.html], [run_filtered.mzxml], "
       "[run_filter_log.txt], [run_filter_log2.txt], [run_inclusion.csv], [run_decoys.tsv], "
       "[run_features.featureXML], [run_ms2.mgf] **\nerror declared in file [tandem/tandem_filter.cpp] at line ",
       "failed to write file named [run_filtered.mzxml]: File too large\n"},
      {"complete with the scoring report off", true, -1, false,
       {"_summary.txt", "_chart.txt", "_massspec.csv", "_species.tsv", "_report.html", "_filtered.mzxml",
        "_filter_log.txt", "_filter_log2.txt", "_features.featureXML", "_ms2.mgf"},
       0, "", "** warning: outputs left from an earlier run: [run_scoring.txt] **\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<std::string, std::string>> edits = changed;
    if (row.scoring_off) edits.emplace_back("bEnableScoring = 1", "bEnableScoring = 0");
    // What the new settings give in a folder of their own.
    const std::string fresh = fresh_dir(std::string("together_fresh_") + std::to_string(&row - rows));
    vexilor::write_mzxml(fresh + "/run.mzxml", vexilor::make_example_run());
    write_settings(fresh, "new.txt", edits);
    ASSERT_EQ(run_program(fresh, {"run.mzxml", "new.txt"}).status, 0);

    const std::string dir = fresh_dir(std::string("together_") + std::to_string(&row - rows));
    vexilor::write_mzxml(dir + "/run.mzxml", vexilor::make_example_run());
    ASSERT_EQ(run_program(dir, {"run.mzxml"}).status, 0);
    std::vector<std::string> earlier;
    for (const char* suffix : suffixes) earlier.push_back(read_file(dir + "/run" + suffix));
    write_settings(dir, "new.txt", edits);
    const Outcome got =
        vexilor::test_support::run_program(dir, {"run.mzxml", "new.txt"}, true, row.limit, -1, row.killed);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.signal, row.killed ? SIGXFSZ : 0);
    if (row.killed) {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_TRUE(ends_with(got.err, row.last)) << got.err;
      EXPECT_NE(got.err.find(row.left), std::string::npos) << got.err;
    }
    for (size_t i = 0; i < std::size(suffixes); ++i) {
      const std::string suffix = suffixes[i];
      const bool is_new =
          std::find(row.new_outputs.begin(), row.new_outputs.end(), suffix) != row.new_outputs.end();
      const std::string now = read_file(dir + "/run" + suffix);
      ASSERT_NE(earlier[i], read_file(fresh + "/run" + suffix)) << suffix << ": the settings must change it";
      EXPECT_TRUE(now == (is_new ? read_file(fresh + "/run" + suffix) : earlier[i]))
          << suffix << " should be the " << (is_new ? "new" : "earlier") << " one";
    }
  }
}

// Text that the input holds raw goes into the filtered file escaped: a
// comment after an instrument element, on its line, lands in the value the
// reader takes (and its end is lost), and a reference in a file name stays
// as it came. The file
// stays well-formed XML, as a parser written by others confirms.
TEST(HostileNames, FilteredFileIsWellFormedXml) {
  if (std::system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  const std::string dir = fresh_dir("xml");
  vexilor::MsRun run = vexilor::make_small_run(2, 1, 3);
  run.instrument["msModel"] = "LTQ";
  run.parentFiles[0].fileName = "C:\\runs\\a&amp;b &#60;1&#62;.raw";
  // The model's line gets a comment after the element, so that the reader
  // takes LTQ"/> <!-- value="old as the value; the index is moved along.
  const std::string comment = " <!-- value=\"old\"/> -->";
  const std::string plain = vexilor::make_mzxml(run);
  const size_t offset_at = plain.find("<indexOffset>") + 13;
  vexilor::GeneratorOptions moved;
  moved.index_shift = static_cast<int64_t>(comment.size());
  moved.index_offset_text = std::to_string(std::stoll(plain.substr(offset_at)) + moved.index_shift);
  moved.write_sha1 = false;
  std::string text = vexilor::make_mzxml(run, moved);
  const std::string model = "value=\"LTQ\"/>";
  ASSERT_NE(text.find(model), std::string::npos);
  text.insert(text.find(model) + model.size(), comment);
  std::ofstream(dir + "/run.mzxml", std::ios::binary) << text;
  ASSERT_EQ(std::system(("xmllint --noout '" + dir + "/run.mzxml' 2>/dev/null").c_str()), 0) << "the input itself";
  const Outcome got = run_program(dir, {"run.mzxml"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::string filtered = read_file(dir + "/run_filtered.mzxml");
  EXPECT_NE(filtered.find("value=\"LTQ&quot;/&gt; &lt;!-- value=&quot;old\"/>"), std::string::npos);
  EXPECT_NE(filtered.find("fileName=\"C:\\runs\\a&amp;b &#60;1&#62;.raw\""), std::string::npos);
  const std::string check = "xmllint --noout '" + dir + "/run_filtered.mzxml' > '" + dir + ".xmllint' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << read_file(dir + ".xmllint");
}

// The species table and the page after the chart, on a disk that takes
// files up to the size of the one written before them: each fails alone,
// named, and leaves nothing under its name. Without MS2 scans the page
// follows the table directly.
TEST(WriteFailure, SpeciesTableAndPageOnAFullDisk) {
  vexilor::MsRun ms1_only = vexilor::make_example_run();
  ms1_only.scans.erase(std::remove_if(ms1_only.scans.begin(), ms1_only.scans.end(),
                                      [](const vexilor::Scan& s) { return s.header.msLevel != 1; }),
                       ms1_only.scans.end());
  const std::vector<std::pair<std::string, std::string>> chart_only = {{"bEnableSummary = 1", "bEnableSummary = 0"},
                                                                       {"bEnableCSV = 1", "bEnableCSV = 0"},
                                                                       {"bEnableScoring = 1", "bEnableScoring = 0"}};
  const std::string sizes_dir = fresh_dir("sizes");
  vexilor::write_mzxml(sizes_dir + "/run.mzxml", ms1_only);
  write_settings(sizes_dir, "settings.txt", chart_only);
  ASSERT_EQ(run_program(sizes_dir, {"run.mzxml", "settings.txt"}).status, 0);
  const auto size_of = [&](const char* suffix) {
    return static_cast<int64_t>(fs::file_size(sizes_dir + "/run" + suffix));
  };
  ASSERT_LT(size_of("_chart.txt"), size_of("_species.tsv"));
  ASSERT_LT(size_of("_species.tsv"), size_of("_report.html"));
  const struct {
    const char* before;
    const char* suffix;
  } rows[] = {{"_chart.txt", "_species.tsv"}, {"_species.tsv", "_report.html"}};
  for (const auto& row : rows) {
    const std::string dir = fresh_dir(std::string("full") + row.suffix);
    vexilor::write_mzxml(dir + "/run.mzxml", ms1_only);
    write_settings(dir, "settings.txt", chart_only);
    const Outcome got =
        vexilor::test_support::run_program(dir, {"run.mzxml", "settings.txt"}, true, size_of(row.before));
    EXPECT_EQ(got.status, 1) << row.suffix;
    EXPECT_TRUE(ends_with(got.err, std::string("failed to write file named [run") + row.suffix +
                                       "]: File too large\n"))
        << row.suffix << "\n" << got.err;
    EXPECT_TRUE(fs::exists(dir + "/run" + std::string(row.before))) << row.suffix;
    EXPECT_FALSE(fs::exists(dir + "/run" + std::string(row.suffix))) << row.suffix;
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
  // The directory holds the input, the settings and the outputs named
  // from the input, and nothing else.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {name, "settings.txt"};
  for (const char* suffix : {"_summary.txt", "_chart.txt", "_massspec.csv", "_scoring.txt", "_species.tsv",
                             "_report.html", "_inclusion.csv", "_decoys.tsv", "_filtered.mzxml", "_filter_log.txt",
                             "_filter_log2.txt", "_features.featureXML", "_ms2.mgf"})
    want.push_back(base + suffix);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
