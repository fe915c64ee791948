// Warnings about settings files that may not say what the user meant: each
// row edits the file that -g writes and lists every warning it must give.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "settings/Setting.h"
#include "settings/structured_text.h"
#include "settings/test_support.h"

namespace vexilor {
namespace {

using testing_support::scratch_path;
using testing_support::write_file;

// The file that -g writes.
std::string default_file_text() {
  // The fixture's reset leaves the tree null, so the defaults have to be built before
  // settings_tree() is dereferenced below.
  build_default_settings();
  std::ostringstream out;
  // Written as a root, the tree gets no braces of its own, and each level of nesting adds one tab.
  // The rows below rely on that layout when they search for text such as "\tfMaximumError =
  // 0.85\n".
  settings_tree()->write_to(out, true, "\t", "");
  return out.str();
}

// Only the first occurrence is replaced. If from does not occur, the expectation fails and the
// text comes back unchanged, so a row cannot quietly test an unedited file after a default value
// has changed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class SettingsWarningsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    settings_for_update() = Settings{};
    set_settings_tree(nullptr);
  }
  // Loads text as the file "s.txt", applies it and returns its warnings.
  std::vector<std::string> warnings_for(const std::string& text) {
    reset();
    const std::string path = scratch_path("s.txt");
    write_file(path, text);
    set_settings_tree(TextSection::load_file(path));
    EXPECT_NE(settings_tree(), nullptr);
    apply_settings();
    return settings_file_warnings("s.txt", text);
  }
};

// Starts the warnings about entries of the file; those about a single value start with "**
// warning: setting" instead. The name in brackets is the one passed to settings_file_warnings, not
// the scratch path.
const std::string kFile = "** warning: settings file [s.txt]";

// For a list, reads_as holds the items that were still read: "400, 1200, abc" reads as "400,
// 1200".
std::string not_a_number(const std::string& path, const std::string& value, const std::string& reads_as) {
  return "** warning: setting " + path + " = \"" + value + "\" is not a number; it reads as " + reads_as + " **\n";
}

TEST_F(SettingsWarningsTest, EachKindOfDoubtfulEntry) {
  const std::string d = default_file_text();
  std::string extra_entries;
  for (int i = 1; i <= 23; ++i) extra_entries += "x" + std::to_string(i) + " = 1\n";
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(kFile + ": no setting is named x" + std::to_string(i) + "; it is ignored **\n");
  twenty.push_back(kFile + ": 3 more entries that no setting reads **\n");
  const std::string pattern_matching_keys =
      "PatternMatching/BasePattern, PatternMatching/TagPatterns, PatternMatching/SulfurLimit, "
      "PatternMatching/iMinimumCharge, PatternMatching/iMaximumCharge, PatternMatching/iScansPerBundle, "
      "PatternMatching/iBundlePhases, PatternMatching/iScansPerMessage, PatternMatching/fMaximumMassToChargeError, "
      "PatternMatching/iBlurStep, PatternMatching/fLargeMassThreshold";
  // Files written before the Evidence section was added end where it starts.
  const std::string before_evidence = d.substr(0, d.find("Evidence = {\n"));
  const std::string offsets = "Dibromide = 0, 1.9979535, 3.9959070";
  const std::string dibromide = "Dibromide = 0.2569476, 0.0, 0.4999048, 0.0, 0.2431476";
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"the file -g writes", d, {}},
      {"a file without the Evidence section", before_evidence, {}},
      {"an Evidence section without its key", before_evidence + "Evidence = {\n}\n", {}},
      {"offsets of its own", replaced(d, offsets, "Dibromide = 0, 1.998, 3.996"), {}},
      {"offsets that fit no tag",
       replaced(d, offsets, "Dibromide = 0, 1.9979535\n\t\tBromide = 0, 1.9979535\n\t\tcomment = ignored"),
       {kFile + ": Evidence/TagOffsets/Bromide names no tag of PatternMatching/TagPatterns; it is ignored **\n",
        kFile + ": Evidence/TagOffsets/Dibromide gives 2 exact offsets where the tag's pattern has 3 non-zero "
                "entries, one offset for each; the tag gets no spacing evidence **\n"}},
      {"a tag's pattern changed under the built-in offsets", replaced(before_evidence, dibromide, "Dibromide = 1, 0, 1"),
       {kFile + ": Evidence/TagOffsets/Dibromide (the built-in value, as the file has no Evidence/TagOffsets) gives 3 "
                "exact offsets where the tag's pattern has 2 non-zero entries, one offset for each; the tag gets no "
                "spacing evidence **\n"}},
      {"offsets that are not numbers", replaced(d, offsets, "Dibromide = 0, 2, four"),
       {not_a_number("Evidence/TagOffsets/Dibromide", "0, 2, four", "0, 2"),
        kFile + ": Evidence/TagOffsets/Dibromide gives 2 exact offsets where the tag's pattern has 3 non-zero "
                "entries, one offset for each; the tag gets no spacing evidence **\n"}},
      {"an offset beyond every double", replaced(d, offsets, "Dibromide = 0, 2, 1e999"),
       {kFile + ": Evidence/TagOffsets/Dibromide holds an offset that is not a finite number; the tag gets no "
                "spacing evidence **\n"}},
      {"with a byte-order mark", "\xEF\xBB\xBF" + d, {}},
      {"comments anywhere", "comment = a note\n" + replaced(d, "Output = {\n", "Output = {\n\tcomment = why\n"), {}},
      {"numbers in every accepted form",
       replaced(replaced(replaced(replaced(d, "iScansPerBundle = 30", "iScansPerBundle = 30.0"), "iBlurStep = 16",
                                 "iBlurStep = 0x10"),
                         "fMinimumScore = -20.0", "fMinimumScore = -2e1"),
                "SulfurLimit = 400, 1200, 2400, 4000, 6400", "SulfurLimit = 400, +1.2E3, .24e4, 4000,"),
       {}},
      // All in this list's order, whatever the order in the file.
      {"a section name in the wrong case",
       replaced(d, "PatternMatching = {", "patternmatching = {"),
       {kFile + ": no setting is named patternmatching; it is ignored **\n",
        kFile + " lacks 11 settings, which read as 0 or empty: " + pattern_matching_keys + " **\n",
        kFile + ": Evidence/TagOffsets/Dibromide names no tag of PatternMatching/TagPatterns; it is ignored **\n",
        "** warning: no charge is searched: PatternMatching/iMaximumCharge is 0, below 1 **\n",
        "** warning: PatternMatching/fMaximumMassToChargeError is 0: no m/z tolerance, so no pattern can match **\n"}},
      {"foreign keys in a known section",
       replaced(d, "\tfMaximumError = 0.85\n", "\tfMaximumError = 0.85\n\tfMaximumErrors = 0.5\n\tWhatever\n"),
       {kFile + ": no setting is named MatchFilter/fMaximumErrors; it is ignored **\n",
        kFile + ": no setting is named MatchFilter/Whatever; it is ignored **\n"}},
      {"more than twenty foreign entries", d + extra_entries, twenty},
      {"a key and a section given twice",
       replaced(d, "\tiMinimumCharge = 2\n", "\tiMinimumCharge = 2\n\tiMinimumCharge = 3\n") +
           "Grouping = {\n\tiMaxScanDifference = 5\n}\n",
       {kFile + ": PatternMatching/iMinimumCharge is given twice; the first is used **\n",
        kFile + ": Grouping is given twice; the first is used **\n"}},
      {"missing keys", replaced(replaced(d, "\tfMaxTime = 120.0\n", ""), "\tMASS = 0.0\n", ""),
       {kFile + " lacks 2 settings, which read as 0 or empty: OutputCSV/fMaxTime, ScoreWeights/MASS **\n"}},
      // A block opened without its "{": its entries land one level up, and
      // its "}" ends the file early.
      {"a missing {", replaced(d, "ReferenceMatch = {", "ReferenceMatch ="), {}},
      {"values that are not numbers",
       replaced(replaced(replaced(replaced(replaced(replaced(replaced(d, "fMaximumError = 0.85", "fMaximumError = 0,85"),
                                                           "bEnableCSV = 1", "bEnableCSV = yes"),
                                                   "Dibromide = 0.2569476, 0.0, 0.4999048, 0.0, 0.2431476",
                                                   "Dibromide = 1:2:1"),
                                           "iBlurStep = 16", "iBlurStep ="),
                                   "SulfurLimit = 400, 1200, 2400, 4000, 6400", "SulfurLimit = 400, 1200, abc"),
                           "fScoreStep = 20.0", "fScoreStep = 0x14"),
                   "iMaxScoreSteps = 5", "iMaxScoreSteps = 5 steps"),
       {not_a_number("PatternMatching/TagPatterns/Dibromide", "1:2:1", "1"),
        not_a_number("PatternMatching/SulfurLimit", "400, 1200, abc", "400, 1200"),
        not_a_number("PatternMatching/iBlurStep", "", "0"),
        not_a_number("MatchFilter/fMaximumError", "0,85", "0"),
        not_a_number("Output/bEnableCSV", "yes", "0"),
        not_a_number("OutputSummary/fScoreStep", "0x14", "20"),
        not_a_number("OutputSummary/iMaxScoreSteps", "5 steps", "5"),
        // "1:2:1" reads as one non-zero entry.
        kFile + ": Evidence/TagOffsets/Dibromide gives 3 exact offsets where the tag's pattern has 1 non-zero "
                "entry, one offset for each; the tag gets no spacing evidence **\n"}},
      // Numbers a whole-number setting reads as something else; "20.0" and
      // "0x10" above read as written and say nothing.
      {"whole-number settings given otherwise",
       replaced(replaced(replaced(replaced(replaced(d, "fWindowTime = 2.0", "fWindowTime = 0.5"), "iScansPerBundle = 30",
                                           "iScansPerBundle = 3e1"),
                                   "iBlurStep = 16", "iBlurStep = 016"),
                           "iMaxGroups = 3000", "iMaxGroups = 99999999999"),
                "bEnableScoring = 1", "bEnableScoring = 1.5"),
       {"** warning: setting PatternMatching/iScansPerBundle = \"3e1\" is not a whole number; it reads as 3 **\n",
        "** warning: setting PatternMatching/iBlurStep = \"016\" starts with 0, so it reads as an octal number: 14 **\n",
        "** warning: setting Output/bEnableScoring = \"1.5\" is not a whole number; it reads as 1 **\n",
        "** warning: setting OutputChart/iMaxGroups = \"99999999999\" is out of range; it reads as 2147483647 **\n",
        "** warning: setting OutputCSV/fWindowTime = \"0.5\" is not a whole number; it reads as 0 **\n"}},
      {"a charge range that is empty", replaced(d, "iMaximumCharge = 5", "iMaximumCharge = 1"),
       {"** warning: no charge is searched: PatternMatching/iMaximumCharge is 1, below "
        "PatternMatching/iMinimumCharge, 2 **\n"}},
      {"every report off",
       replaced(replaced(replaced(replaced(d, "bEnableSummary = 1", "bEnableSummary = 0"), "bEnableChart = 1",
                                  "bEnableChart = 0"),
                         "bEnableCSV = 1", "bEnableCSV = 0"),
                "bEnableScoring = 1", "bEnableScoring = 0"),
       {"** warning: every report is switched off (Output/bEnableSummary, bEnableChart, bEnableCSV and "
        "bEnableScoring are 0): this run writes no summary, chart, CSV or scoring report **\n"}},
      {"all but one report off",
       replaced(replaced(replaced(d, "bEnableSummary = 1", "bEnableSummary = 0"), "bEnableChart = 1",
                         "bEnableChart = 0"),
                "bEnableCSV = 1", "bEnableCSV = 0"),
       {}},
      {"no m/z tolerance",
       replaced(d, "fMaximumMassToChargeError = 0.025", "fMaximumMassToChargeError = -0.1"),
       {"** warning: PatternMatching/fMaximumMassToChargeError is -0.1: no m/z tolerance, so no pattern can match **\n"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> want = row.warnings;
    if (std::string(row.what) == "a missing {") {
      // Named first, by its line: the cause of all the rest.
      const size_t at = d.find("ReferenceMatch = {");
      const std::string line = std::to_string(std::count(d.begin(), d.begin() + static_cast<long>(at), '\n') + 1);
      want.push_back(kFile + " line " + line +
                     ": ReferenceMatch has no value and the lines after it are indented; is a \"{\" missing? **\n");
      const char* keys[] = {"SCORE",       "AMPLITUDE", "LINEAR_ERROR", "WEIGHTED_ERROR",  "MSQR",
                            "MAX_EXCESS",  "UNTAGGED",  "MISALIGNED",   "WRONG_TAG",       "NOISE",
                            "MISSING",     "CORRELATED_PEAK", "CORRELATED_PATTERN", "MZ_DEVIATION"};
      std::string lacking;
      for (const char* key : keys) {
        want.push_back(kFile + ": no setting is named " + key + "; it is ignored **\n");
        lacking += (lacking.empty() ? "ReferenceMatch/" : ", ReferenceMatch/") + std::string(key);
      }
      want.push_back(kFile + " lacks 14 settings, which read as 0 or empty: " + lacking + " **\n");
    }
    EXPECT_EQ(warnings_for(row.text), want) << row.what;
  }
}

// Where a block's "{" is missing: an entry without a value whose next
// line with text is indented deeper. Only those warnings are compared.
TEST_F(SettingsWarningsTest, AMissingBraceIsNamedByItsLine) {
  const auto brace_warnings = [this](const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& w : warnings_for(text)) {
      if (w.find("is a \"{\" missing?") != std::string::npos) found.push_back(w);
    }
    return found;
  };
  const auto missing = [](int line, const std::string& name) {
    return kFile + " line " + std::to_string(line) + ": " + name +
           " has no value and the lines after it are indented; is a \"{\" missing? **\n";
  };
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {"a section without its {", "Grouping =\n\tiMaxScanDifference = 5\n}\n", {missing(1, "Grouping")}},
      {"a name alone", "Grouping\n\tiMaxScanDifference = 5\n", {missing(1, "Grouping")}},
      {"inside a block", "Output = {\n\tGrouping =\n\t\tx = 1\n\t}\n}\n", {missing(2, "Grouping")}},
      {"CR LF line ends and empty lines between", "a = 1\r\nGrouping =\r\n\r\n  \r\n   x = 1\r\n",
       {missing(2, "Grouping")}},
      {"spaces, then a tab that reaches further", "  Grouping =\n\tx = 1\n", {missing(1, "Grouping")}},
      {"two of them", "A =\n\tx = 1\nB =\n\ty = 2\n", {missing(1, "A"), missing(3, "B")}},
      {"the next line not deeper", "Grouping =\nx = 1\n", {}},
      {"a tab, then spaces that do not reach as far", "\tGrouping =\n    x = 1\n", {}},
      {"a value", "Grouping = 3\n\tx = 1\n", {}},
      {"the block opened", "Grouping = {\n\tx = 1\n}\n", {}},
      {"the block closed on the line", "Grouping = }\n\tx = 1\n", {}},
      {"the last line", "a = 1\nGrouping =", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(brace_warnings(row.text), row.warnings) << row.what;
}

// The byte-order mark is no part of the first section's name: the file
// reads as the same settings.
TEST_F(SettingsWarningsTest, AByteOrderMarkIsSkipped) {
  const std::string d = default_file_text();
  // Called for its side effect: it clears the default tree that default_file_text() built and
  // leaves the loaded one in place, so the checks below see only what came from the file.
  static_cast<void>(warnings_for("\xEF\xBB\xBF" + d));
  // Lookup needs the exact name, so a mark left in front of the first section's name would make
  // this null.
  EXPECT_NE(TextSection::find_child(settings_tree(), "PatternMatching"), nullptr);
  EXPECT_EQ(settings().PatternMatching.iMaximumCharge, 5);
  EXPECT_EQ(settings().tag_names, std::vector<std::string>{"Dibromide"});
}

}  // namespace
}  // namespace vexilor
