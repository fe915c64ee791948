#include "settings/Setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/structured_text.h"
#include "settings/test_support.h"

namespace vexilor {
namespace {

using testing_support::fatal_report;
using testing_support::read_file;
using testing_support::scratch_path;
using testing_support::write_file;

// Handed to fatal_report with each expected message, so the death tests below tie a failure to
// this source path as well as to its wording.
constexpr const char* kSource = "settings/Setting.cpp";

// Every test starts from zero settings and no tree, and leaves them so.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // Needed because apply_settings leaves the value of a missing key unchanged and
    // load_tag_patterns appends: without a fresh Settings, old numbers and tags would carry over
    // into the next check.
    settings_for_update() = Settings{};
    set_settings_tree(nullptr);
  }
  // Loads text as the settings file and applies it.
  void apply_text(const std::string& text) {
    const std::string path = scratch_path("settings.txt");
    write_file(path, text);
    std::unique_ptr<TextSection> root = TextSection::load_file(path);
    // A failed ASSERT returns from this helper only, not from the calling test, which then goes on
    // with the settings still unapplied.
    ASSERT_NE(root, nullptr);
    // Must come before apply_settings, which takes no argument and reads whichever tree is
    // current.
    set_settings_tree(std::move(root));
    apply_settings();
  }
};
using SettingsDeathTest = SettingsTest;

// The field a catalogue row fills, as text, so two Settings can be compared
// row by row with the row named in a failure.
std::string field_text(const CatalogueEntry& entry, Settings& values) {
  // The entry must have a field function, so callers skip comment entries and the tag block first.
  // Exactly one pointer of the result is set, which is why the list needs no test of its own.
  const SettingField field = entry.field(values);
  if (field.number != nullptr) return ::testing::PrintToString(*field.number);
  if (field.integer != nullptr) return ::testing::PrintToString(*field.integer);
  return ::testing::PrintToString(*field.list);
}

void expect_same_settings(Settings a, Settings b) {
  for (const CatalogueEntry& entry : settings_catalogue()) {
    if (entry.field == nullptr) continue;
    EXPECT_EQ(field_text(entry, a), field_text(entry, b)) << entry.section << "/" << entry.key;
  }
  EXPECT_EQ(a.tag_names, b.tag_names);
  EXPECT_EQ(a.tag_distributions, b.tag_distributions);
  EXPECT_EQ(a.tag_offsets, b.tag_offsets);
}

TEST(SettingsCatalogue, EveryKeyHasItsOwnFieldOfItsType) {
  Settings values;
  std::set<const void*> seen;
  for (const CatalogueEntry& entry : settings_catalogue()) {
    const std::string where = std::string(entry.section) + "/" + entry.key;
    const bool block = entry.type == SettingType::DistributionSet || entry.type == SettingType::OffsetSet;
    const bool needs_field = entry.type != SettingType::Text && !block;
    ASSERT_EQ(entry.field != nullptr, needs_field) << where;
    EXPECT_EQ(entry.block_entry != nullptr, block) << where;
    if (!needs_field) continue;
    const SettingField field = entry.field(values);
    switch (entry.type) {
      case SettingType::Float:
        EXPECT_NE(field.number, nullptr) << where;
        break;
      case SettingType::Int:
      case SettingType::Flag:
        EXPECT_NE(field.integer, nullptr) << where;
        break;
      default:
        EXPECT_NE(field.list, nullptr) << where;
        break;
    }
    const void* address = field.number != nullptr    ? static_cast<const void*>(field.number)
                          : field.integer != nullptr ? static_cast<const void*>(field.integer)
                                                     : static_cast<const void*>(field.list);
    EXPECT_TRUE(seen.insert(address).second) << where << " shares its field";
  }
}

TEST_F(SettingsTest, WrittenDefaultsBeginAsTheWorkedExample) {
  build_default_settings();
  const std::string path = scratch_path("defaults.txt");
  settings_tree()->save_file(path);
  const std::string text = read_file(path);
  // The first ten lines of the default settings file as documented for users.
  const std::string head =
      "PatternMatching = {\n"
      "\tBasePattern = 0.99943951741441, 0.00053373451662, 0.00002674806897\n"
      "\tcomment = This is the expected mass distribution of a single AMU of peptide, caused by C-13, N-15, O-17, "
      "O-18, and deuterium.  Sulfur is handled separately as a special case.\n"
      "\n"
      "\tTagPatterns = {\n"
      "\t\tDibromide = 0.2569476, 0.0, 0.4999048, 0.0, 0.2431476\n"
      "\t}\n"
      "\tcomment = This is the mass distribution of of the tag attached to the target molecules, usually dibromide.\n"
      "\n"
      "\tSulfurLimit = 400, 1200, 2400, 4000, 6400\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n\tiMinimumCharge = 2\n"), std::string::npos);
  EXPECT_NE(text.find("\n\tiMaximumFragmentCharge = 2\n}\nTandemFilterScoring = {\n\tcomment = Tandem"),
            std::string::npos);
}

// The settings file as published for users, byte for byte, then the
// Evidence section, which files written before it lack.
TEST_F(SettingsTest, WrittenDefaultsAreThePublishedFileThenTheEvidenceSection) {
  const std::string published = read_file(std::string(VEXILOR_SOURCE_DIR) + "/driver/default_settings.txt");
  ASSERT_FALSE(published.empty());
  build_default_settings();
  const std::string path = scratch_path("defaults.txt");
  settings_tree()->save_file(path);
  const std::string text = read_file(path);
  ASSERT_GE(text.size(), published.size());
  EXPECT_TRUE(text.compare(0, published.size(), published) == 0) << text;
  // 81Br - 79Br = 80.9162906 - 78.9183371 Da (atomic mass evaluation).
  EXPECT_EQ(text.substr(published.size()),
            "Evidence = {\n"
            "\tTagOffsets = {\n"
            "\t\tDibromide = 0, 1.9979535, 3.9959070\n"
            "\t}\n"
            "\tcomment = The exact mass offsets, in Da, of the isotope peaks of each tag from its lightest one: one "
            "number per non-zero entry of the tag's line in TagPatterns, under the same name (81Br - 79Br = "
            "80.9162906 - 78.9183371 = 1.9979535 Da).  The spacing of a group's peaks is measured against them; a "
            "tag without them gets no spacing evidence, and none of its groups is given the verdict tag.  A settings "
            "file without this section takes the values written here.\n"
            "\n"
            "}\n");
  EXPECT_EQ(settings().tag_offsets, (std::vector<std::vector<double>>{{0, 1.9979535, 3.9959070}}));
  EXPECT_NEAR(settings().tag_offsets[0][1], 80.9162906 - 78.9183371, 1e-9);
  EXPECT_NEAR(settings().tag_offsets[0][2], 2 * (80.9162906 - 78.9183371), 1e-9);
}

TEST_F(SettingsTest, DefaultsApplied) {
  build_default_settings();
  const Settings& s = settings();
  // Each value is the C conversion of its default text.
  for (const CatalogueEntry& entry : settings_catalogue()) {
    const std::string where = std::string(entry.section) + "/" + entry.key;
    if (entry.type == SettingType::Float) {
      EXPECT_EQ(*entry.field(settings_for_update()).number, std::atof(entry.text)) << where;
    }
    if (entry.type == SettingType::Int || entry.type == SettingType::Flag) {
      EXPECT_EQ(*entry.field(settings_for_update()).integer, std::strtol(entry.text, nullptr, 0)) << where;
    }
  }
  EXPECT_EQ(s.PatternMatching.iScansPerBundle, 30);
  EXPECT_EQ(s.OutputCSV.fMinScore, 20);
  EXPECT_EQ(s.OutputCSV.fMaxTime, 120);
  EXPECT_EQ(s.OutputCSV.fWindowTime, 2);
  EXPECT_EQ(s.ReferenceMatch.AMPLITUDE, 1000000.0);
  EXPECT_EQ(s.PatternMatching.SulfurLimit, (std::vector<double>{400, 1200, 2400, 4000, 6400}));
  EXPECT_EQ(s.TandemFilter.TagMasses, (std::vector<double>{526.04, 528.055, -526.04, -528.055}));
  // BasePattern sums, in this order, to slightly less than 1, so it is divided
  // by its sum; Dibromide sums to exactly 1 and stays as written.
  const double base_sum = 0.99943951741441 + 0.00053373451662 + 0.00002674806897;
  ASSERT_NE(base_sum, 1.0);
  EXPECT_EQ(s.PatternMatching.BasePattern,
            (std::vector<double>{0.99943951741441 / base_sum, 0.00053373451662 / base_sum, 0.00002674806897 / base_sum}));
  EXPECT_EQ(s.tag_names, (std::vector<std::string>{"Dibromide"}));
  EXPECT_EQ(s.tag_distributions, (std::vector<IsotopeDistribution>{{0.2569476, 0.0, 0.4999048, 0.0, 0.2431476}}));
  EXPECT_EQ(s.tag_offsets, (std::vector<std::vector<double>>{{0, 1.9979535, 3.9959070}}));
}

TEST_F(SettingsTest, WrittenDefaultsReadBackAsTheDefaults) {
  build_default_settings();
  // A copy, not a reference: reset() below zeroes the object that settings() refers to.
  const Settings defaults = settings();
  const std::string path = scratch_path("defaults.txt");
  settings_tree()->save_file(path);
  // Without this, a key lost in writing or reading would keep its default and the comparison would
  // still pass.
  reset();
  apply_text(read_file(path));
  expect_same_settings(settings(), defaults);
}

TEST_F(SettingsTest, CommentsGoBeforeTheDump) {
  build_default_settings();
  settings_tree()->remove_comments();
  const std::string dump = settings_to_text();
  EXPECT_EQ(dump.find("comment"), std::string::npos);
  const std::string head =
      "PatternMatching = {\n\tBasePattern = 0.99943951741441, 0.00053373451662, 0.00002674806897\n\tTagPatterns = {\n";
  EXPECT_EQ(dump.substr(0, head.size()), head);
}

TEST_F(SettingsTest, ApplyReadsWhatTheFileHolds) {
  struct Row {
    const char* text;
    void (*check)(const Settings&);
  };
  const Row rows[] = {
      {"OutputCSV = {\n\tfMinScore = 20.9\n\tfMinTime = 2.5\n}\nMatchFilter = {\n\tfMinimumScore = 20.9\n}\n",
       [](const Settings& s) {
         // Integer conversion stops at the decimal point, so 20.9 gives 20 here, while the same
         // text under a Float key keeps its fraction.
         EXPECT_EQ(s.OutputCSV.fMinScore, 20);
         EXPECT_EQ(s.OutputCSV.fMinTime, 2);
         EXPECT_EQ(s.MatchFilter.fMinimumScore, 20.9);
       }},
      {"PatternMatching = {\n\tiScansPerBundle = 0x1E\n\tiBundlePhases = 030\n}\n",
       [](const Settings& s) {
         // Base 0 lets the prefix choose the radix: 0x1E is 16 + 14 = 30, and 030 is octal, 3 * 8
         // = 24.
         EXPECT_EQ(s.PatternMatching.iScansPerBundle, 30);
         EXPECT_EQ(s.PatternMatching.iBundlePhases, 24);
       }},
      {"Output = {\n\tbEnableCSV = 2\n\tbEnableChart = yes\n}\n",
       [](const Settings& s) {
         // A flag keeps its number rather than being reduced to 1, and a word such as "yes" has no
         // leading digits, so it reads as 0, which is off.
         EXPECT_EQ(s.Output.bEnableCSV, 2);
         EXPECT_EQ(s.Output.bEnableChart, 0);
       }},
      // Names match exactly; missing keys stay 0 and lists empty.
      {"patternmatching = {\n\tiMinimumCharge = 3\n}\nOutputCSV = {\n\tfmaxtime = 9\n}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.PatternMatching.iMinimumCharge, 0);
         EXPECT_EQ(s.OutputCSV.fMaxTime, 0);
         EXPECT_TRUE(s.PatternMatching.BasePattern.empty());
         EXPECT_TRUE(s.tag_names.empty());
       }},
      // The first of two equal keys counts.
      {"Grouping = {\n\tiMaxScanDifference = 4\n\tiMaxScanDifference = 5\n}\nGrouping = {\n\tfScoreSynergyBonus = 1\n}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.Grouping.iMaxScanDifference, 4);
         // The first-wins rule holds for sections too: the bonus stands only in the second
         // Grouping block, so it stays 0.
         EXPECT_EQ(s.Grouping.fScoreSynergyBonus, 0.0);
       }},
      {"PatternMatching = {\n\tTagPatterns = {\n\t\tFirst = 1, 1\n\t\tSecond = 0, 0.25, 0, 0.75\n\t}\n"
       "\tBasePattern = 2, 2\n\tSulfurLimit = abc\n}\nTandemFilter = {\n\tTagMasses = 5, -5,\n}\n",
       [](const Settings& s) {
         EXPECT_EQ(s.tag_names, (std::vector<std::string>{"First", "Second"}));
         // First sums to 2 and is halved; Second already sums to exactly 1 and stays as written.
         EXPECT_EQ(s.tag_distributions, (std::vector<IsotopeDistribution>{{0.5, 0.5}, {0, 0.25, 0, 0.75}}));
         EXPECT_EQ(s.PatternMatching.BasePattern, (std::vector<double>{0.5, 0.5}));
         // Text without a digit gives an empty list. That is accepted here because SulfurLimit is
         // a plain List; the same text for BasePattern is fatal, as its total is zero.
         EXPECT_TRUE(s.PatternMatching.SulfurLimit.empty());
         EXPECT_EQ(s.TandemFilter.TagMasses, (std::vector<double>{5, -5}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row expects zeros for what its text leaves out, so the previous row's values must go
    // first.
    reset();
    apply_text(row.text);
    row.check(settings());
  }
}

// Exact offsets go to the tag of their name, when there is one offset per
// non-zero entry of its pattern; a file without them takes the built-in
// ones, which only a tag named Dibromide with three such entries gets.
TEST_F(SettingsTest, TagOffsetsFollowTheTagsByName) {
  using Offsets = std::vector<std::vector<double>>;
  const std::string two_tags = "PatternMatching = {\n\tTagPatterns = {\n\t\tDibromide = 1, 0, 2, 0, 1\n"
                               "\t\tBromide = 1, 0, 1\n\t}\n}\n";
  const std::string dibromide = "0, 1.9979535, 3.9959070";
  const struct {
    const char* what;
    std::string text;
    Offsets offsets;
  } rows[] = {
      {"no Evidence section", two_tags, {{0, 1.9979535, 3.9959070}, {}}},
      {"an Evidence section without TagOffsets", two_tags + "Evidence = {\n\tcomment = mine\n}\n",
       {{0, 1.9979535, 3.9959070}, {}}},
      {"offsets for both, in another order",
       two_tags + "Evidence = {\n\tTagOffsets = {\n\t\tBromide = 0, 1.998\n\t\tDibromide = 0, 2, 4\n\t}\n}\n",
       {{0, 2, 4}, {0, 1.998}}},
      {"an empty block: no tag has offsets", two_tags + "Evidence = {\n\tTagOffsets = {\n\t}\n}\n", {{}, {}}},
      {"counts that do not fit the patterns",
       two_tags + "Evidence = {\n\tTagOffsets = {\n\t\tDibromide = 0, 2\n\t\tBromide = 0, 1, 2, 3\n\t}\n}\n",
       {{}, {}}},
      {"a value that is not finite",
       two_tags + "Evidence = {\n\tTagOffsets = {\n\t\tDibromide = 0, 2, 1e999\n\t\tBromide = 0, 2\n\t}\n}\n",
       {{}, {0, 2}}},
      {"the built-in tag renamed", "PatternMatching = {\n\tTagPatterns = {\n\t\tDBr = 1, 0, 2, 0, 1\n\t}\n}\n", {{}}},
      {"no tags at all", "Evidence = {\n\tTagOffsets = {\n\t\tDibromide = " + dibromide + "\n\t}\n}\n", {}},
  };
  for (const auto& row : rows) {
    reset();
    apply_text(row.text);
    EXPECT_EQ(settings().tag_offsets, row.offsets) << row.what;
  }
}

TEST_F(SettingsTest, ForeignAndRepeatedEntriesStayInTheDump) {
  apply_text("Grouping = {\n\tiMaxScanDifference = 4\n\tiMaxScanDifference = 5\n\tcomment = gone\n}\nMine = x\n");
  settings_tree()->remove_comments();
  // Applying picks values without pruning the tree, so the ignored duplicate and the unknown Mine
  // entry are still written out.
  EXPECT_EQ(settings_to_text(), "Grouping = {\n\tiMaxScanDifference = 4\n\tiMaxScanDifference = 5\n}\nMine = x\n");
}

// The summary's dump is the same with and without the Evidence section,
// wherever the file puts it; what follows it stays.
TEST_F(SettingsTest, TheDumpLeavesTheEvidenceSectionOut) {
  const std::string evidence = "Evidence = {\n\tTagOffsets = {\n\t\tDibromide = 0, 2, 4\n\t}\n}\n";
  for (const std::string& text : {"Grouping = {\n\tiMaxScanDifference = 4\n}\n" + evidence + "Mine = x\n",
                                  evidence + "Grouping = {\n\tiMaxScanDifference = 4\n}\nMine = x\n"}) {
    reset();
    apply_text(text);
    EXPECT_EQ(settings_to_text(), "Grouping = {\n\tiMaxScanDifference = 4\n}\nMine = x\n") << text;
  }
  reset();
  build_default_settings();
  settings_tree()->remove_comments();
  const std::string dump = settings_to_text();
  EXPECT_EQ(dump.find("Evidence"), std::string::npos);
  const std::string tail = "\tMZ_DEVIATION = 0.007\n}\n";
  ASSERT_GE(dump.size(), tail.size());
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);
}

// Every setting's printed value reads back, as another program reads it
// (strtod, strtol, the list parser), as exactly the value in force.
TEST_F(SettingsTest, PrintedValuesReadBackAsTheValuesInForce) {
  build_default_settings();
  Settings values = settings();
  for (const CatalogueEntry& entry : settings_catalogue()) {
    if (entry.field == nullptr) continue;
    const std::string path = std::string(entry.section) + "/" + entry.key;
    ASSERT_TRUE(is_setting_path(path)) << path;
    const std::optional<std::string> text = setting_value_text(values, path);
    ASSERT_TRUE(text.has_value()) << path;
    EXPECT_EQ(text->find('\n'), std::string::npos) << path;
    const SettingField field = entry.field(values);
    if (field.number != nullptr) {
      EXPECT_EQ(std::strtod(text->c_str(), nullptr), *field.number) << path << " = " << *text;
    } else if (field.integer != nullptr) {
      EXPECT_EQ(std::strtol(text->c_str(), nullptr, 10), *field.integer) << path << " = " << *text;
    } else {
      EXPECT_EQ(parse_number_list(*text), *field.list) << path << " = " << *text;
    }
  }
}

// What a file's values print as: converted and normalised as the analysis
// takes them, missing ones as 0 or nothing; paths that name no setting, or
// a tag the file does not hold, print nothing at all.
TEST_F(SettingsTest, PrintedValuesOfAFile) {
  apply_text(
      "PatternMatching = {\n\tBasePattern = 1, 1\n\tTagPatterns = {\n\t\tDibromide = 0.25, 0, 0.5, 0, 0.25\n"
      "\t\tMine = 1, 3\n\t}\n\tiScansPerBundle = 0x1E\n\tiBundlePhases = 010\n"
      "\tfMaximumMassToChargeError = 0.03\n}\nOutputCSV = {\n\tfMinScore = 20.9\n}\n"
      "Output = {\n\tbEnableChart = yes\n\tbEnableCSV = 2\n}\n"
      "Evidence = {\n\tTagOffsets = {\n\t\tMine = 0, 2.5\n\t}\n}\n");
  const struct {
    const char* path;
    std::optional<std::string> value;
  } rows[] = {
      {"PatternMatching/BasePattern", "0.5, 0.5"},
      {"PatternMatching/TagPatterns", "Dibromide, Mine"},
      {"PatternMatching/TagPatterns/Mine", "0.25, 0.75"},
      {"PatternMatching/TagPatterns/Dibromide", "0.25, 0, 0.5, 0, 0.25"},
      {"PatternMatching/iScansPerBundle", "30"},
      {"PatternMatching/iBundlePhases", "8"},
      {"PatternMatching/fMaximumMassToChargeError", "0.03"},
      {"OutputCSV/fMinScore", "20"},
      {"Output/bEnableChart", "0"},
      {"Output/bEnableCSV", "2"},
      {"MatchFilter/fMaximumError", "0"},
      {"PatternMatching/SulfurLimit", ""},
      {"Evidence/TagOffsets", "Mine"},
      {"Evidence/TagOffsets/Mine", "0, 2.5"},
      {"Evidence/TagOffsets/Dibromide", ""},
      {"PatternMatching/TagPatterns/Other", std::nullopt},
      {"Evidence/TagOffsets/Other", std::nullopt},
      {"patternmatching/iBundlePhases", std::nullopt},
      {"PatternMatching/comment", std::nullopt},
      {"PatternMatching", std::nullopt},
      {"PatternMatching/", std::nullopt},
      {"/iBundlePhases", std::nullopt},
      {"PatternMatching/iBundlePhases/x", std::nullopt},
      {"PatternMatching/TagPatterns/", std::nullopt},
      {"OutputChart/iMaxGroups ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(setting_value_text(settings(), row.path), row.value) << "[" << row.path << "]";
  }
  // Which paths name a setting does not depend on the tags a file holds.
  for (const char* path : {"PatternMatching/TagPatterns/Other", "Evidence/TagOffsets/a/b"})
    EXPECT_TRUE(is_setting_path(path)) << path;
  for (const char* path : {"PatternMatching/comment", "PatternMatching/TagPatterns/", "OutputChart"})
    EXPECT_FALSE(is_setting_path(path)) << path;
}

TEST(NumberList, FieldsReadFromTheirStart) {
  struct Row {
    const char* text;
    std::vector<double> numbers;
  };
  // A field is read while a digit still follows somewhere: the blank in "0.5, , 0.5" becomes 0
  // because another 0.5 comes after it, whereas the x in "1, 2, x" adds nothing. In "x, 1" the x
  // likewise counts as 0.
  const Row rows[] = {
      {"1, 2, 3", {1, 2, 3}},
      {"0.5, , 0.5", {0.5, 0.0, 0.5}},
      {"1, 2,", {1, 2}},
      {"1, 2, x", {1, 2}},
      {"abc", {}},
      {"", {}},
      {"1;2", {1}},
      {"x, 1", {0, 1}},
      {"1e2,-2.5e-1", {100, -0.25}},
      {"526.04, 528.055, -526.04, -528.055", {526.04, 528.055, -526.04, -528.055}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_number_list(row.text), row.numbers) << "text: " << row.text;
}

TEST(Distribution, NormalisedToSumOne) {
  std::vector<double> weights{1, 1};
  normalise_distribution(weights);
  EXPECT_EQ(weights, (std::vector<double>{0.5, 0.5}));
  // Both weights are exact in binary, so their sum is exactly 1.0 and no rounding can creep in.
  std::vector<double> exact{0.25, 0.75};
  normalise_distribution(exact);
  EXPECT_EQ(exact, (std::vector<double>{0.25, 0.75}));
}

TEST(DistributionDeathTest, BadDistributionsAreFatal) {
  struct Row {
    std::vector<double> weights;
    const char* message;
  };
  // The first row adds up to about 1, so only the sign check can refuse it; 1e-7 is positive but
  // below the 1e-6 limit, and an empty list totals 0.
  const Row rows[] = {
      {{0.3, -0.1, 0.8}, "mass distribution includes negative weight"},
      {{0, 0}, "mass distribution totals approximately zero"},
      {{1e-7}, "mass distribution totals approximately zero"},
      {{}, "mass distribution totals approximately zero"},
  };
  for (const Row& row : rows) {
    // The row is const and normalise_distribution changes its argument in place, so it gets a
    // copy.
    std::vector<double> weights = row.weights;
    EXPECT_EXIT(normalise_distribution(weights), ::testing::ExitedWithCode(1), fatal_report(kSource, row.message))
        << ::testing::PrintToString(row.weights);
  }
}

TEST_F(SettingsDeathTest, BadListsInTheFileAreFatal) {
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"PatternMatching = {\n\tBasePattern = abc\n}\n", "mass distribution totals approximately zero"},
      {"PatternMatching = {\n\tTagPatterns = {\n\t}\n}\n",
       "in setting PatternMatching\\TagPatterns, could not load any distributions"},
      {"PatternMatching = {\n\tTagPatterns = {\n\t\tcomment = a comment here is read as a tag\n\t}\n}\n",
       "mass distribution totals approximately zero"},
      // BasePattern is checked before the tags.
      {"PatternMatching = {\n\tTagPatterns = {\n\t\tBad = 1, -1\n\t}\n\tBasePattern = 0\n}\n",
       "mass distribution totals approximately zero"},
  };
  for (const Row& row : rows) {
    // The statement runs in a child process, so the tree and settings it changes before exiting do
    // not reach the next row.
    EXPECT_EXIT(apply_text(row.text), ::testing::ExitedWithCode(1), fatal_report(kSource, row.message)) << row.text;
  }
}

}  // namespace
}  // namespace vexilor
