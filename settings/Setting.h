#pragma once
// The process-wide typed settings: one field per key of the settings
// catalogue, named as in the settings file (section, then key). Zero at
// start; written once by apply_settings (through settings_for_update), and
// read-only afterwards through settings().

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/structured_text.h"

namespace vexilor {

// Relative abundance at nominal mass offsets +0, +1, ... Da.
using IsotopeDistribution = std::vector<double>;

struct Settings {
  struct {
    IsotopeDistribution BasePattern;
    std::vector<double> SulfurLimit;
    int iMinimumCharge = 0;
    int iMaximumCharge = 0;
    int iScansPerBundle = 0;
    int iBundlePhases = 0;
    int iScansPerMessage = 0;
    double fMaximumMassToChargeError = 0;
    int iBlurStep = 0;
    double fLargeMassThreshold = 0;
  } PatternMatching;
  // PatternMatching/TagPatterns: parallel lists in the order of the block's
  // entries; the position is the tag index.
  std::vector<IsotopeDistribution> tag_distributions;
  std::vector<std::string> tag_names;
  // Evidence/TagOffsets, parallel to tag_names and matched to them by name:
  // the exact offsets in Da of a tag's isotope peaks from its lightest one,
  // one per non-zero entry of its distribution. Empty for a tag without
  // usable offsets (no entry, a count that differs, a value not finite),
  // which gets no spacing evidence.
  std::vector<std::vector<double>> tag_offsets;

  struct {
    double fMaximumError = 0;
    double fMaximumOptimisticError = 0;
    double fMaximumMSQR = 0;
    double fMaximumNoise = 0;
    double fMinimumScore = 0;
    double fMinimumPatternAmplitude = 0;
  } MatchFilter;

  struct {
    std::vector<double> TagMasses;
    double fMaximumPrecursorMZ_Error = 0;
    double fMinimumMS2_MassFraction = 0;
    int iMinimumFragmentCharge = 0;
    int iMaximumFragmentCharge = 0;
  } TandemFilter;

  struct {
    double fMS1_MatchFound = 0;
    double fMS1_MatchScore = 0;
    double fMS1_MatchMaxScoreEffect = 0;
    double fMS2_TagFound = 0;
    double fMS2_GoodInverseTagFound = 0;
    double fMinimumScore = 0;
  } TandemFilterScoring;

  struct {
    int iMaxScanDifference = 0;
    double fScoreSynergyDistance = 0;
    double fScoreSynergyBonus = 0;
  } Grouping;

  struct {
    int bEnableSummary = 0;
    int bEnableChart = 0;
    int bEnableCSV = 0;
    int bEnableScoring = 0;
  } Output;

  struct {
    double fBaseScore = 0;
    double fScoreStep = 0;
    int iMaxScoreSteps = 0;
  } OutputSummary;

  struct {
    int iMaxGroups = 0;
  } OutputChart;

  // The four f-keys of this section are read as integers.
  struct {
    int iMaxGroups = 0;
    int fMinScore = 0;
    int fMinTime = 0;
    int fMaxTime = 0;
    int fWindowTime = 0;
  } OutputCSV;

  struct {
    int bShowMatches = 0;
    int bShowScoring = 0;
    int bShowPattern = 0;
    int iMaxGroups = 0;
  } OutputScoring;

  struct {
    double LINEAR_ERROR = 0;
    double OPTIMISTIC_LINEAR = 0;
    double WEIGHTED_LINEAR = 0;
    double MSQR = 0;
    double MZ_DEVIATION = 0;
    double UNTAGGED = 0;
    double MISALIGNED = 0;
    double WRONG_TAG = 0;
    double ALTERNATE_HYPOTHESIS = 0;
    double MAGNITUDE = 0;
    double MISSING = 0;
    double PRECURSORS = 0;
    double NOISE = 0;
    double CORRELATED_PEAK = 0;
    double CORRELATED_PATTERN = 0;
    double MASS = 0;
  } ScoreWeights;

  struct {
    double SCORE = 0;
    double AMPLITUDE = 0;
    double LINEAR_ERROR = 0;
    double WEIGHTED_ERROR = 0;
    double MSQR = 0;
    double MAX_EXCESS = 0;
    double UNTAGGED = 0;
    double MISALIGNED = 0;
    double WRONG_TAG = 0;
    double NOISE = 0;
    double MISSING = 0;
    double CORRELATED_PEAK = 0;
    double CORRELATED_PATTERN = 0;
    double MZ_DEVIATION = 0;
  } ReferenceMatch;
};

// The settings in force. Read-only for every stage.
const Settings& settings();

// The one writable view: for apply_settings, and for tests that set up a
// stage's settings directly.
Settings& settings_for_update();

// How a catalogue entry's value text is converted.
enum class SettingType {
  Float,            // atof
  Int,              // strtol, base 0, saturated to 32 bits
  Flag,             // as Int; zero is off
  List,             // parse_number_list
  Distribution,     // parse_number_list, then normalise_distribution
  DistributionSet,  // a block of named distributions: load_tag_patterns
  OffsetSet,        // a block of named offset lists: load_tag_offsets
  Text,             // a comment entry; never converted
};

// Where a converted value lands in Settings: exactly one pointer is set.
struct SettingField {
  double* number = nullptr;
  int* integer = nullptr;
  std::vector<double>* list = nullptr;

  SettingField(double& value) : number(&value) {}
  SettingField(int& value) : integer(&value) {}
  SettingField(std::vector<double>& value) : list(&value) {}
};

// One entry of the settings catalogue. The catalogue, in file order, is the
// single description of every key: it builds the default tree (-g), drives
// apply_settings, and is what the settings tests walk.
struct CatalogueEntry {
  const char* section;
  const char* key;   // "comment" for a comment entry
  SettingType type;
  const char* text;  // the default value text, or the comment text
  // The field the value is stored in; nullptr for comments and for the two
  // tag blocks, whose values go to tag_distributions, tag_names and
  // tag_offsets.
  SettingField (*field)(Settings&);
  const char* block_entry = nullptr;  // a tag block's one built-in entry
};

const std::vector<CatalogueEntry>& settings_catalogue();

// The process-wide settings tree: built in or loaded, kept until exit.
// nullptr before either.
TextSection* settings_tree();
// Makes root the settings tree, destroying the previous one.
void set_settings_tree(std::unique_ptr<TextSection> root);

// Builds the built-in settings tree (replacing the current one), with its
// comment entries, and applies it.
void build_default_settings();

// Reads every catalogue key from the current settings tree into Settings, in
// catalogue order. Missing sections and keys leave their values unchanged,
// except in the Evidence section, written by -g only since it was added:
// there a missing key takes its built-in value, so that every settings file
// written before reads as it did. The first of two equal keys counts;
// unconvertible numbers read as 0. Bad distributions are fatal. No range
// checks: the stages refuse the values they cannot work with.
void apply_settings();

// Warnings about a settings file whose entries may not say what the user
// meant, for the tree just applied from file_name (call before comments are
// removed); file_text is the file's text as loaded, for what only its lines
// show. One line each, with its line end, in this order: entries without a
// value whose next lines are indented (a block's "{" missing, by line
// number), entries that no setting reads (at most 20 listed, then their
// number), known sections and keys given more than once, catalogue keys
// the file lacks, values that are not wholly numbers (with what they read
// as), exact tag offsets that name no tag or whose count does not fit the
// tag's pattern, settings that leave no charge to search or no m/z
// tolerance, and every report switched off. Empty for the file that -g
// writes. The Evidence section's keys are never reported missing.
std::vector<std::string> settings_file_warnings(const std::string& file_name, const std::string& file_text = "");

// The current settings tree written as text, for the summary report and the
// HTML report's settings; empty when there is no tree. The Evidence section
// is left out: the summary records the settings of the analysis it always
// made, in the same bytes whether or not a file holds that section.
std::string settings_to_text();

// Whether path names a setting: Section/key as the warnings write it
// (PatternMatching/iMinimumCharge), or, below one of the two tag blocks,
// Section/Block/Name for the entry of one tag
// (PatternMatching/TagPatterns/Dibromide), whichever tags the settings
// hold. Comment entries name none.
bool is_setting_path(std::string_view path);

// The value of the setting at path that an analysis with values uses, as
// one line without its line end: numbers as the shortest text that reads
// back as the same double, whole numbers and flags in decimal, lists
// comma-separated as -g writes them (distributions normalised), a tag block
// as the names of the tags it gives values to, a tag without usable exact
// offsets as nothing. nullopt when path names no setting, or a tag the
// settings do not hold.
std::optional<std::string> setting_value_text(const Settings& values, std::string_view path);

// Comma-separated numbers: each field read with atof from its start, as long
// as a decimal digit follows somewhere; "1;2" gives just 1.
std::vector<double> parse_number_list(std::string_view text);

// Scales the weights to sum 1 (left as they are when they already add up to
// exactly 1.0). Fatal on a negative weight or a sum below 1e-6.
void normalise_distribution(std::vector<double>& weights);

// Appends one normalised distribution per entry of the block to
// tag_distributions and its name to tag_names. Fatal on an empty block or a
// bad distribution.
void load_tag_patterns(const TextSection& block, Settings& values);

// Sets tag_offsets, one list per name of tag_names: the values of the
// block's first entry of that name when it holds one finite number per
// non-zero entry of the tag's distribution, else empty. No block (nullptr)
// leaves every tag without offsets. Never fatal.
void load_tag_offsets(const TextSection* block, Settings& values);

// The number of offsets the tag at index tag_index must be given: the
// non-zero entries of its distribution.
size_t tag_offset_count(const Settings& values, size_t tag_index);

}  // namespace vexilor
