#include "settings/Setting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include "common/fatal.h"
#include "common/format.h"
#include "settings/structured_text.h"

namespace vexilor {

namespace {

// The object is built on first use, so a call made while other statics are still being set up
// finds it ready.
Settings& storage() {
  static Settings values;
  return values;
}

// The pointer owns the tree. It is null until a tree is set, and setting another destroys the old
// one together with its sections.
std::unique_ptr<TextSection>& tree_storage() {
  static std::unique_ptr<TextSection> root;
  return root;
}

// Entries that no setting reads are listed up to this many; the rest are
// counted.
constexpr size_t kMaxListedForeignEntries = 20;

// Plain range tests depend neither on the locale nor on whether char is signed; a byte outside
// ASCII is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Line ends are not blanks here, so trimmed() leaves them in place and a number followed by one
// fails the number test.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's characters, not a copy, so it lives no longer than they
// do. Text made of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number and nothing else: sign, digits with an optional point,
// an optional exponent; with allow_hex also 0x and hexadecimal digits.
bool is_number_text(std::string_view t, bool allow_hex) {
  // One cursor moves through the sign, digits, point and exponent, and the text passes only if the
  // cursor ends up at its end. "1.5e3" passes; "5 min" stops at the blank and fails.
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // More than two characters must be left, so a bare "0x" goes on to the decimal part, where the
  // "x" is left over and the text fails. The cursor is at most at the end here, so the unsigned
  // subtraction cannot wrap.
  if (allow_hex && t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    for (i += 2; i < t.size(); ++i) {
      if (!is_hex_digit(t[i])) return false;
    }
    return true;
  }
  // Digits before and after the point share one count, so "5." and ".5" are numbers while "." and
  // "+" are not.
  size_t digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) ++digits;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // The exponent has a count of its own: "1e5" and "1e-5" pass, but "1e" and "1e+" do not.
    size_t exponent_digits = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == t.size();
}

// Every comma-separated field a number; a blank field after the last comma
// (as in "1, 2,") reads as nothing and is harmless.
bool is_number_list_text(std::string_view text) {
  // Each turn takes one field off the front. Only the last field may be blank, so an empty value
  // passes as a whole but "1,,2" fails at its second field.
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma the length is npos, and substr() then takes all the text that is left.
    const std::string_view field = trimmed(text.substr(0, comma));
    if (comma == std::string_view::npos) return field.empty() || is_number_text(field, false);
    if (!is_number_text(field, false)) return false;
    text.remove_prefix(comma + 1);
  }
}

std::string list_text(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + format_g(values[i]);
  // An empty list is spelled out as a word, so that the warning's "it reads as" is still followed
  // by something.
  return text.empty() ? "nothing" : text;
}

// Why a number given to a whole-number setting reads as another value, or
// empty when it reads as written: the setting takes the digits before a
// point or exponent ("0.5" minutes is 0), a leading 0 makes the digits
// octal, and the value is held within the int range.
std::string whole_number_doubt(std::string_view text, int reads_as) {
  // The caller has already found the text to be a number, so strtod() can read the whole of it.
  // The copy gives strtod() the terminating zero that a string_view does not promise.
  const std::string t(trimmed(text));
  // Finds the first character after a sign, so that "-010" is recognised by its leading 0 just as
  // "010" is.
  size_t digits = t.find_first_not_of("+-");
  if (digits == std::string::npos) return "";
  if (t.compare(digits, 2, "0x") == 0 || t.compare(digits, 2, "0X") == 0) return "";
  const double written = std::strtod(t.c_str(), nullptr);
  // The two are compared as numbers, not as text: "20.0" read as 20 raises no doubt, while "0.5"
  // read as 0 goes on to find its reason.
  if (written == reads_as) return "";
  const std::string value = std::to_string(reads_as);
  // The order of the tests picks the reason. "0.5" also starts with 0, so the point has to be
  // looked for before the octal case. "010" read as 8 gets the octal wording, and what is left,
  // such as "3000000000", is out of range.
  if (t.find_first_of(".eE") != std::string::npos) return "is not a whole number; it reads as " + value;
  if (t[digits] == '0') return "starts with 0, so it reads as an octal number: " + value;
  return "is out of range; it reads as " + value;
}

// The section that files written before it was added lack: its missing
// keys take their built-in values (see apply_settings).
constexpr const char* kEvidenceSection = "Evidence";

bool built_in_when_missing(const CatalogueEntry& entry) { return std::string_view(entry.section) == kEvidenceSection; }

// The catalogue entry as -g writes it, appended to its section.
void add_built_in(TextSection& section, const CatalogueEntry& entry) {
  if (entry.type == SettingType::Text) {
    // The line end makes an empty line after each comment when written.
    section.add_child(entry.key).set_value(std::string(" ") + entry.text + "\n");
  } else if (entry.type == SettingType::DistributionSet || entry.type == SettingType::OffsetSet) {
    section.get_section(entry.key).get_section(entry.block_entry).set_value(std::string(" ") + entry.text);
  } else {
    section.add_child(entry.key).set_value(std::string(" ") + entry.text);
  }
}

// The entry's node in the settings tree, or, for an entry that takes its
// built-in value when missing, a built-in node kept alive by holder.
const TextSection* entry_node(const TextSection* root, const CatalogueEntry& entry,
                              std::unique_ptr<TextSection>& holder) {
  const TextSection* node = TextSection::find_child(TextSection::find_child(root, entry.section), entry.key);
  if (node != nullptr || !built_in_when_missing(entry)) return node;
  holder = std::make_unique<TextSection>();
  add_built_in(*holder, entry);
  return holder->find_child(entry.key);
}

// "1 exact offset", "3 exact offsets", "2 non-zero entries".
std::string counted(size_t n, const std::string& thing) {
  if (n == 1) return "1 " + thing;
  if (thing.size() > 1 && thing.back() == 'y') return std::to_string(n) + " " + thing.substr(0, thing.size() - 1) + "ies";
  return std::to_string(n) + " " + thing + "s";
}

// The caller hands over the outcome of the actual reading, so the message shows both what was
// written and what the program makes of it.
std::string not_a_number(const std::string& path, std::string_view value, const std::string& reads_as) {
  return "** warning: setting " + path + " = \"" + std::string(value) + "\" is not a number; it reads as " + reads_as +
         " **\n";
}

// The column a line's text starts at, tabs taken to the next multiple of 8.
size_t indent_width(std::string_view line) {
  size_t width = 0;
  for (char c : line) {
    if (c == ' ') {
      ++width;
    } else if (c == '\t') {
      width = width / 8 * 8 + 8;
    } else {
      break;
    }
  }
  return width;
}

// Entries without a value ("Grouping =", or a name alone) whose next line
// is indented deeper, as a block's entries are: the block's "{" is most
// likely missing. Its entries then land one level up and its "}" ends the
// file early, which no other warning names as the cause.
std::vector<std::string> missing_brace_warnings(const std::string& file, const std::string& text) {
  struct Line {
    size_t number;
    size_t indent;
    std::string_view content;  // without the blanks around it
  };
  std::vector<Line> lines;  // those with some content
  const std::string_view all(text);
  size_t number = 0;
  for (size_t begin = 0; begin < all.size();) {
    ++number;
    size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = trimmed(line);
    if (!content.empty()) lines.push_back({number, indent_width(line), content});
    begin = end + 1;
  }
  std::vector<std::string> warnings;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view content = lines[i].content;
    if (content.find_first_of("{}") != std::string_view::npos || lines[i + 1].indent <= lines[i].indent) continue;
    const size_t equals = content.find('=');
    if (equals != std::string_view::npos && !trimmed(content.substr(equals + 1)).empty()) continue;
    const std::string_view name = trimmed(content.substr(0, equals));
    if (name.empty()) continue;
    warnings.push_back(file + " line " + std::to_string(lines[i].number) + ": " + std::string(name) +
                       " has no value and the lines after it are indented; is a \"{\" missing? **\n");
  }
  return warnings;
}

}  // namespace

// There is one object for the whole program. A reference kept from here stays valid and shows
// later updates at once.
const Settings& settings() { return storage(); }

// This is the same object as settings() gives, but open to changes.
Settings& settings_for_update() { return storage(); }

// The pointer is borrowed and may be null. It must not be kept across a call that sets another
// tree, build_default_settings() included.
TextSection* settings_tree() { return tree_storage().get(); }

// Takes over ownership of the tree. The values keep what they held, so apply_settings() has to
// follow before the new text counts.
void set_settings_tree(std::unique_ptr<TextSection> root) { tree_storage() = std::move(root); }

// Section, key, type, default text (or comment text), destination: one row
// per entry of the settings file, in the order the file is written.
const std::vector<CatalogueEntry>& settings_catalogue() {
  static const std::vector<CatalogueEntry> catalogue = {
      // PatternMatching
      {"PatternMatching", "BasePattern", SettingType::Distribution, "0.99943951741441, 0.00053373451662, 0.00002674806897", [](Settings& s) -> SettingField { return s.PatternMatching.BasePattern; }},
      {"PatternMatching", "comment", SettingType::Text, "This is the expected mass distribution of a single AMU of peptide, caused by C-13, N-15, O-17, O-18, and deuterium.  Sulfur is handled separately as a special case.", nullptr},
      {"PatternMatching", "TagPatterns", SettingType::DistributionSet, "0.2569476, 0.0, 0.4999048, 0.0, 0.2431476", nullptr, "Dibromide"},
      {"PatternMatching", "comment", SettingType::Text, "This is the mass distribution of of the tag attached to the target molecules, usually dibromide.", nullptr},
      {"PatternMatching", "SulfurLimit", SettingType::List, "400, 1200, 2400, 4000, 6400", [](Settings& s) -> SettingField { return s.PatternMatching.SulfurLimit; }},
      {"PatternMatching", "comment", SettingType::Text, "The first number is the minimum mass at which a protein will be considered to possibly have 1 Sulfur atom, the 2nd is for 2 Sulfur, etc.  Masses over 9000 should not be entered into the list.  For implementation reasons, some rounding may occur on the values.", nullptr},
      {"PatternMatching", "iMinimumCharge", SettingType::Int, "2", [](Settings& s) -> SettingField { return s.PatternMatching.iMinimumCharge; }},
      {"PatternMatching", "iMaximumCharge", SettingType::Int, "5", [](Settings& s) -> SettingField { return s.PatternMatching.iMaximumCharge; }},
      {"PatternMatching", "comment", SettingType::Text, "The minimum and maximum charge we will search for tagged molecules at.", nullptr},
      {"PatternMatching", "iScansPerBundle", SettingType::Int, "30", [](Settings& s) -> SettingField { return s.PatternMatching.iScansPerBundle; }},
      {"PatternMatching", "comment", SettingType::Text, "A single scan may not have enough information to identify a match, so we combine this many scans in to a bundle for search purposes.", nullptr},
      {"PatternMatching", "iBundlePhases", SettingType::Int, "2", [](Settings& s) -> SettingField { return s.PatternMatching.iBundlePhases; }},
      {"PatternMatching", "comment", SettingType::Text, "This value must be an integer divisor of iScansPerBundle.  The edges of a bundle of scans might happen to align poorly.  This is the number of different bundle boundary alignments the data is tried at.  This should not exceed 8.", nullptr},
      {"PatternMatching", "iScansPerMessage", SettingType::Int, "1000", [](Settings& s) -> SettingField { return s.PatternMatching.iScansPerMessage; }},
      {"PatternMatching", "comment", SettingType::Text, "Searching for matches can take a few minutes, so to make sure the user knows what's going on we print a message to the console once every (this many) scans.", nullptr},
      {"PatternMatching", "fMaximumMassToChargeError", SettingType::Float, "0.025", [](Settings& s) -> SettingField { return s.PatternMatching.fMaximumMassToChargeError; }},
      {"PatternMatching", "comment", SettingType::Text, "This is the maximum error in m/z values we will accept compared to their expected spacing.", nullptr},
      {"PatternMatching", "iBlurStep", SettingType::Int, "16", [](Settings& s) -> SettingField { return s.PatternMatching.iBlurStep; }},
      {"PatternMatching", "comment", SettingType::Text, "Determines the degree of accuracy used in some internal optimizations.  Lower is more accurate, higher is faster.  Usually not significant either way.", nullptr},
      {"PatternMatching", "fLargeMassThreshold", SettingType::Float, "0", [](Settings& s) -> SettingField { return s.PatternMatching.fLargeMassThreshold; }},
      {"PatternMatching", "comment", SettingType::Text, "If this is non-zero, then species with mass significantly above this level are not penalized as much for looking similar to untagged / misaligned species.", nullptr},

      // MatchFilter
      {"MatchFilter", "fMaximumError", SettingType::Float, "0.85", [](Settings& s) -> SettingField { return s.MatchFilter.fMaximumError; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches with a linear error greater than this value will be discarded", nullptr},
      {"MatchFilter", "fMaximumOptimisticError", SettingType::Float, "0.8", [](Settings& s) -> SettingField { return s.MatchFilter.fMaximumOptimisticError; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches with an optimistic linear error greater than this value will be discarded", nullptr},
      {"MatchFilter", "fMaximumMSQR", SettingType::Float, "0.85", [](Settings& s) -> SettingField { return s.MatchFilter.fMaximumMSQR; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches with a normalized mean squared error greater than this value will be discarded", nullptr},
      {"MatchFilter", "fMaximumNoise", SettingType::Float, "2.5", [](Settings& s) -> SettingField { return s.MatchFilter.fMaximumNoise; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches for which the ratio of background noise to match intensity exceed this value will be discarded", nullptr},
      {"MatchFilter", "fMinimumScore", SettingType::Float, "-20.0", [](Settings& s) -> SettingField { return s.MatchFilter.fMinimumScore; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches which the scoring algorithm assigns a score below this value will be discarded", nullptr},
      {"MatchFilter", "fMinimumPatternAmplitude", SettingType::Float, "10000.0", [](Settings& s) -> SettingField { return s.MatchFilter.fMinimumPatternAmplitude; }},
      {"MatchFilter", "comment", SettingType::Text, "Matches with an intensity less than this value will be discarded", nullptr},

      // TandemFilter
      {"TandemFilter", "TagMasses", SettingType::List, "526.04, 528.055, -526.04, -528.055", [](Settings& s) -> SettingField { return s.TandemFilter.TagMasses; }},
      {"TandemFilter", "comment", SettingType::Text, "Positives values indicate masses a tag might be found at, negative masses indicate masses a delta mass might be calculated from.", nullptr},
      {"TandemFilter", "comment", SettingType::Text, "Note that delta masses are only checked for in cases where the LC-MS machine identified the charge of precursor. (background noise of different charge values can prevent this)", nullptr},
      {"TandemFilter", "fMaximumPrecursorMZ_Error", SettingType::Float, "1.0", [](Settings& s) -> SettingField { return s.TandemFilter.fMaximumPrecursorMZ_Error; }},
      {"TandemFilter", "comment", SettingType::Text, "The precursor m/z value obtained is the value the machine was looking for, not necessarily the value the precursor was at.  This is the maximum difference the calculations will permit.", nullptr},
      {"TandemFilter", "fMinimumMS2_MassFraction", SettingType::Float, "0.005", [](Settings& s) -> SettingField { return s.TandemFilter.fMinimumMS2_MassFraction; }},
      {"TandemFilter", "comment", SettingType::Text, "This is the minimum mass fraction of the MS2 data that must correspond to potential tag masses in order for it to be counted.  The fraction is doubled for delta tag masses, due to the less exact calculations involved.", nullptr},
      {"TandemFilter", "iMinimumFragmentCharge", SettingType::Int, "0", [](Settings& s) -> SettingField { return s.TandemFilter.iMinimumFragmentCharge; }},
      {"TandemFilter", "iMaximumFragmentCharge", SettingType::Int, "2", [](Settings& s) -> SettingField { return s.TandemFilter.iMaximumFragmentCharge; }},

      // TandemFilterScoring
      {"TandemFilterScoring", "comment", SettingType::Text, "Tandem Filtering gives each MS2 scan a score, in completely different units from the pattern matching scores produced when examining MS1 data.", nullptr},
      {"TandemFilterScoring", "fMS1_MatchFound", SettingType::Float, "20", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMS1_MatchFound; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "This amount is given as a flat bonus to any MS2 scan which corresponds to an identifiable MS1 pattern match.", nullptr},
      {"TandemFilterScoring", "fMS1_MatchScore", SettingType::Float, "2.0", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMS1_MatchScore; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "This (MS1 pattern match score * fMS1_MatchScore) is awarded in in addition to the flat bonus if the MS1 pattern match score is greater than zero.", nullptr},
      {"TandemFilterScoring", "fMS1_MatchMaxScoreEffect", SettingType::Float, "60.0", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMS1_MatchMaxScoreEffect; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "No matter how high the score given to the corresponding MS1 pattern match is, the MS2 scan never gets more than this many points from the pattern match alone.", nullptr},
      {"TandemFilterScoring", "fMS2_TagFound", SettingType::Float, "20", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMS2_TagFound; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "This is how many points an MS2 scans score is awarded if a tag mass is found within it.", nullptr},
      {"TandemFilterScoring", "fMS2_GoodInverseTagFound", SettingType::Float, "10", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMS2_GoodInverseTagFound; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "This is how many points an MS2 scans score is awarded if a delta mass is found within it.", nullptr},
      {"TandemFilterScoring", "fMinimumScore", SettingType::Float, "30", [](Settings& s) -> SettingField { return s.TandemFilterScoring.fMinimumScore; }},
      {"TandemFilterScoring", "comment", SettingType::Text, "This is the minimum number of points an MS2 scan must be awarded for it to pass the filters.", nullptr},

      // Grouping
      {"Grouping", "iMaxScanDifference", SettingType::Int, "30", [](Settings& s) -> SettingField { return s.Grouping.iMaxScanDifference; }},
      {"Grouping", "comment", SettingType::Text, "Adjacent and overlapping matches can always be combined.  This amount is the scans *between* two matches that can be skipped to combine them.", nullptr},
      {"Grouping", "fScoreSynergyDistance", SettingType::Float, "30.0", [](Settings& s) -> SettingField { return s.Grouping.fScoreSynergyDistance; }},
      {"Grouping", "comment", SettingType::Text, "The maximum difference in scores between two matches in a group allowing them to grant a synergy bonus to each other.", nullptr},
      {"Grouping", "fScoreSynergyBonus", SettingType::Float, "20.0", [](Settings& s) -> SettingField { return s.Grouping.fScoreSynergyBonus; }},
      {"Grouping", "comment", SettingType::Text, "The maximum score boost a group can get from a synergy bonus.", nullptr},

      // Output
      {"Output", "bEnableSummary", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.Output.bEnableSummary; }},
      {"Output", "bEnableChart", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.Output.bEnableChart; }},
      {"Output", "bEnableCSV", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.Output.bEnableCSV; }},
      {"Output", "bEnableScoring", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.Output.bEnableScoring; }},

      // OutputSummary
      {"OutputSummary", "fBaseScore", SettingType::Float, "0.0", [](Settings& s) -> SettingField { return s.OutputSummary.fBaseScore; }},
      {"OutputSummary", "fScoreStep", SettingType::Float, "20.0", [](Settings& s) -> SettingField { return s.OutputSummary.fScoreStep; }},
      {"OutputSummary", "iMaxScoreSteps", SettingType::Int, "5", [](Settings& s) -> SettingField { return s.OutputSummary.iMaxScoreSteps; }},

      // OutputChart
      {"OutputChart", "iMaxGroups", SettingType::Int, "3000", [](Settings& s) -> SettingField { return s.OutputChart.iMaxGroups; }},

      // OutputCSV
      {"OutputCSV", "iMaxGroups", SettingType::Int, "1000", [](Settings& s) -> SettingField { return s.OutputCSV.iMaxGroups; }},
      {"OutputCSV", "comment", SettingType::Text, "Maximum number of items in the .csv output.  Actual maximum will be slightly lower due to conflicts being filtered out at a later stage.", nullptr},
      {"OutputCSV", "fMinScore", SettingType::Int, "20.0", [](Settings& s) -> SettingField { return s.OutputCSV.fMinScore; }},
      {"OutputCSV", "comment", SettingType::Text, "Minimum score a match must have in order to be listed in the .csv output", nullptr},
      {"OutputCSV", "fMinTime", SettingType::Int, "0", [](Settings& s) -> SettingField { return s.OutputCSV.fMinTime; }},
      {"OutputCSV", "comment", SettingType::Text, "Minimum time a .csv time window is permitted to reflect (units for this are MINUTES, not seconds)", nullptr},
      {"OutputCSV", "fMaxTime", SettingType::Int, "120.0", [](Settings& s) -> SettingField { return s.OutputCSV.fMaxTime; }},
      {"OutputCSV", "comment", SettingType::Text, "Maximum time a .csv time window is permitted to reflect (units for this are MINUTES, not seconds), corresponding to the expected duration of the LC-MS run.", nullptr},
      {"OutputCSV", "fWindowTime", SettingType::Int, "2.0", [](Settings& s) -> SettingField { return s.OutputCSV.fWindowTime; }},
      {"OutputCSV", "comment", SettingType::Text, "Width of the time window around each expected specie (units are MINUTES, not seconds).  The time window will be centered on the best scoring match for that specie.", nullptr},

      // OutputScoring
      {"OutputScoring", "bShowMatches", SettingType::Flag, "0", [](Settings& s) -> SettingField { return s.OutputScoring.bShowMatches; }},
      {"OutputScoring", "comment", SettingType::Text, "Show the details for each individual match, in addition to each group of matches", nullptr},
      {"OutputScoring", "bShowScoring", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.OutputScoring.bShowScoring; }},
      {"OutputScoring", "comment", SettingType::Text, "Show scoring breakdown", nullptr},
      {"OutputScoring", "bShowPattern", SettingType::Flag, "1", [](Settings& s) -> SettingField { return s.OutputScoring.bShowPattern; }},
      {"OutputScoring", "comment", SettingType::Text, "Show the shape of the patterns: observed, expected, and the closest alternative hypothesis", nullptr},
      {"OutputScoring", "iMaxGroups", SettingType::Int, "3000", [](Settings& s) -> SettingField { return s.OutputScoring.iMaxGroups; }},
      {"OutputScoring", "comment", SettingType::Text, "The maximum number of groups the scoring file will record information for (it starts with the best-scoring groups)", nullptr},

      // ScoreWeights
      {"ScoreWeights", "LINEAR_ERROR", SettingType::Float, "15.0", [](Settings& s) -> SettingField { return s.ScoreWeights.LINEAR_ERROR; }},
      {"ScoreWeights", "OPTIMISTIC_LINEAR", SettingType::Float, "5.0", [](Settings& s) -> SettingField { return s.ScoreWeights.OPTIMISTIC_LINEAR; }},
      {"ScoreWeights", "WEIGHTED_LINEAR", SettingType::Float, "5.0", [](Settings& s) -> SettingField { return s.ScoreWeights.WEIGHTED_LINEAR; }},
      {"ScoreWeights", "MSQR", SettingType::Float, "15.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MSQR; }},
      {"ScoreWeights", "MZ_DEVIATION", SettingType::Float, "4.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MZ_DEVIATION; }},
      {"ScoreWeights", "UNTAGGED", SettingType::Float, "3.0", [](Settings& s) -> SettingField { return s.ScoreWeights.UNTAGGED; }},
      {"ScoreWeights", "MISALIGNED", SettingType::Float, "3.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MISALIGNED; }},
      {"ScoreWeights", "WRONG_TAG", SettingType::Float, "1.0", [](Settings& s) -> SettingField { return s.ScoreWeights.WRONG_TAG; }},
      {"ScoreWeights", "ALTERNATE_HYPOTHESIS", SettingType::Float, "8.0", [](Settings& s) -> SettingField { return s.ScoreWeights.ALTERNATE_HYPOTHESIS; }},
      {"ScoreWeights", "MAGNITUDE", SettingType::Float, "2.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MAGNITUDE; }},
      {"ScoreWeights", "MISSING", SettingType::Float, "0.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MISSING; }},
      {"ScoreWeights", "PRECURSORS", SettingType::Float, "4.0", [](Settings& s) -> SettingField { return s.ScoreWeights.PRECURSORS; }},
      {"ScoreWeights", "NOISE", SettingType::Float, "10.0", [](Settings& s) -> SettingField { return s.ScoreWeights.NOISE; }},
      {"ScoreWeights", "CORRELATED_PEAK", SettingType::Float, "10.0", [](Settings& s) -> SettingField { return s.ScoreWeights.CORRELATED_PEAK; }},
      {"ScoreWeights", "CORRELATED_PATTERN", SettingType::Float, "10.0", [](Settings& s) -> SettingField { return s.ScoreWeights.CORRELATED_PATTERN; }},
      {"ScoreWeights", "MASS", SettingType::Float, "0.0", [](Settings& s) -> SettingField { return s.ScoreWeights.MASS; }},

      // ReferenceMatch
      {"ReferenceMatch", "SCORE", SettingType::Float, "40.0", [](Settings& s) -> SettingField { return s.ReferenceMatch.SCORE; }},
      {"ReferenceMatch", "AMPLITUDE", SettingType::Float, "1000000.0", [](Settings& s) -> SettingField { return s.ReferenceMatch.AMPLITUDE; }},
      {"ReferenceMatch", "LINEAR_ERROR", SettingType::Float, "0.25", [](Settings& s) -> SettingField { return s.ReferenceMatch.LINEAR_ERROR; }},
      {"ReferenceMatch", "WEIGHTED_ERROR", SettingType::Float, "0.25", [](Settings& s) -> SettingField { return s.ReferenceMatch.WEIGHTED_ERROR; }},
      {"ReferenceMatch", "MSQR", SettingType::Float, "0.25", [](Settings& s) -> SettingField { return s.ReferenceMatch.MSQR; }},
      {"ReferenceMatch", "MAX_EXCESS", SettingType::Float, "0.04", [](Settings& s) -> SettingField { return s.ReferenceMatch.MAX_EXCESS; }},
      {"ReferenceMatch", "UNTAGGED", SettingType::Float, "0.4", [](Settings& s) -> SettingField { return s.ReferenceMatch.UNTAGGED; }},
      {"ReferenceMatch", "MISALIGNED", SettingType::Float, "0.4", [](Settings& s) -> SettingField { return s.ReferenceMatch.MISALIGNED; }},
      {"ReferenceMatch", "WRONG_TAG", SettingType::Float, "0.25", [](Settings& s) -> SettingField { return s.ReferenceMatch.WRONG_TAG; }},
      {"ReferenceMatch", "NOISE", SettingType::Float, "0.2", [](Settings& s) -> SettingField { return s.ReferenceMatch.NOISE; }},
      {"ReferenceMatch", "MISSING", SettingType::Float, "0.03", [](Settings& s) -> SettingField { return s.ReferenceMatch.MISSING; }},
      {"ReferenceMatch", "CORRELATED_PEAK", SettingType::Float, "0.60", [](Settings& s) -> SettingField { return s.ReferenceMatch.CORRELATED_PEAK; }},
      {"ReferenceMatch", "CORRELATED_PATTERN", SettingType::Float, "0.73", [](Settings& s) -> SettingField { return s.ReferenceMatch.CORRELATED_PATTERN; }},
      {"ReferenceMatch", "MZ_DEVIATION", SettingType::Float, "0.007", [](Settings& s) -> SettingField { return s.ReferenceMatch.MZ_DEVIATION; }},

      // Evidence: last, so that the file -g writes keeps every byte before it.
      {"Evidence", "TagOffsets", SettingType::OffsetSet, "0, 1.9979535, 3.9959070", nullptr, "Dibromide"},
      {"Evidence", "comment", SettingType::Text, "The exact mass offsets, in Da, of the isotope peaks of each tag from its lightest one: one number per non-zero entry of the tag's line in TagPatterns, under the same name (81Br - 79Br = 80.9162906 - 78.9183371 = 1.9979535 Da).  The spacing of a group's peaks is measured against them; a tag without them gets no spacing evidence, and none of its groups is given the verdict tag.  A settings file without this section takes the values written here.", nullptr},
  };
  return catalogue;
}

void build_default_settings() {
  set_settings_tree(nullptr);
  auto root = std::make_unique<TextSection>();
  for (const CatalogueEntry& entry : settings_catalogue()) add_built_in(root->get_section(entry.section), entry);
  set_settings_tree(std::move(root));
  apply_settings();
}

void apply_settings() {
  const TextSection* root = settings_tree();
  Settings& values = settings_for_update();
  for (const CatalogueEntry& entry : settings_catalogue()) {
    if (entry.type == SettingType::Text) continue;
    std::unique_ptr<TextSection> built_in;
    const TextSection* node = entry_node(root, entry, built_in);
    if (node == nullptr) continue;
    switch (entry.type) {
      case SettingType::Float:
        *entry.field(values).number = node->as_double();
        break;
      case SettingType::Int:
      case SettingType::Flag:
        *entry.field(values).integer = node->as_int();
        break;
      case SettingType::List:
        *entry.field(values).list = parse_number_list(node->value());
        break;
      case SettingType::Distribution: {
        std::vector<double>& list = *entry.field(values).list;
        list = parse_number_list(node->value());
        normalise_distribution(list);
        break;
      }
      case SettingType::DistributionSet:
        load_tag_patterns(*node, values);
        break;
      case SettingType::OffsetSet:
        load_tag_offsets(node, values);
        break;
      case SettingType::Text:
        break;
    }
  }
}

std::vector<std::string> settings_file_warnings(const std::string& file_name, const std::string& file_text) {
  std::vector<std::string> warnings;
  const TextSection* root = settings_tree();
  if (root == nullptr) return warnings;
  const std::string file = "** warning: settings file [" + file_name + "]";
  warnings = missing_brace_warnings(file, file_text);
  const std::vector<CatalogueEntry>& catalogue = settings_catalogue();
  auto is_section = [&](const std::string& name) {
    for (const CatalogueEntry& e : catalogue) {
      if (name == e.section) return true;
    }
    return false;
  };
  auto is_key = [&](const std::string& section, const std::string& key) {
    for (const CatalogueEntry& e : catalogue) {
      if (e.type != SettingType::Text && section == e.section && key == e.key) return true;
    }
    return false;
  };

  // Entries that no setting reads, in file order; below a known section
  // only, since nothing under an unknown entry is read either.
  std::vector<std::string> foreign;
  for (const TextSection* section : root->children()) {
    const std::string name = section->name();
    if (name == "comment") continue;
    if (!is_section(name)) {
      foreign.push_back(name);
      continue;
    }
    for (const TextSection* entry : section->children()) {
      const std::string key = entry->name();
      if (key != "comment" && !is_key(name, key)) foreign.push_back(name + "/" + key);
    }
  }
  for (size_t i = 0; i < foreign.size() && i < kMaxListedForeignEntries; ++i)
    warnings.push_back(file + ": no setting is named " + foreign[i] + "; it is ignored **\n");
  if (foreign.size() > kMaxListedForeignEntries)
    warnings.push_back(file + ": " + std::to_string(foreign.size() - kMaxListedForeignEntries) +
                       " more entries that no setting reads **\n");

  // Sections and keys given twice, in catalogue order: only the first counts.
  auto count_of = [](const TextSection* parent, const std::string& name) {
    size_t n = 0;
    if (parent == nullptr) return n;
    for (const TextSection* child : parent->children()) n += child->name() == name ? 1 : 0;
    return n;
  };
  std::set<std::string> sections_seen;
  for (const CatalogueEntry& e : catalogue) {
    if (e.type == SettingType::Text) continue;
    if (sections_seen.insert(e.section).second && count_of(root, e.section) > 1)
      warnings.push_back(file + ": " + e.section + " is given twice; the first is used **\n");
    if (count_of(TextSection::find_child(root, e.section), e.key) > 1)
      warnings.push_back(file + ": " + std::string(e.section) + "/" + e.key + " is given twice; the first is used **\n");
  }

  // Catalogue keys the file lacks.
  std::vector<std::string> missing;
  for (const CatalogueEntry& e : catalogue) {
    if (e.type == SettingType::Text || built_in_when_missing(e)) continue;
    if (TextSection::find_child(TextSection::find_child(root, e.section), e.key) == nullptr)
      missing.push_back(std::string(e.section) + "/" + e.key);
  }
  if (!missing.empty()) {
    std::string paths;
    for (const std::string& path : missing) paths += (paths.empty() ? "" : ", ") + path;
    warnings.push_back(file + " lacks " + std::to_string(missing.size()) + " settings, which read as 0 or empty: " +
                       paths + " **\n");
  }

  // Values that are not wholly numbers, with what they read as.
  for (const CatalogueEntry& e : catalogue) {
    const TextSection* node = TextSection::find_child(TextSection::find_child(root, e.section), e.key);
    if (node == nullptr) continue;
    const std::string path = std::string(e.section) + "/" + e.key;
    switch (e.type) {
      case SettingType::Float:
        if (!is_number_text(node->value(), false)) warnings.push_back(not_a_number(path, node->value(), format_g(node->as_double())));
        break;
      case SettingType::Int:
      case SettingType::Flag:
        if (!is_number_text(node->value(), true)) {
          warnings.push_back(not_a_number(path, node->value(), format_g(node->as_int())));
        } else if (const std::string why = whole_number_doubt(node->value(), node->as_int()); !why.empty()) {
          warnings.push_back("** warning: setting " + path + " = \"" + std::string(node->value()) + "\" " + why + " **\n");
        }
        break;
      case SettingType::List:
      case SettingType::Distribution:
        if (!is_number_list_text(node->value()))
          warnings.push_back(not_a_number(path, node->value(), list_text(parse_number_list(node->value()))));
        break;
      case SettingType::DistributionSet:
      case SettingType::OffsetSet:
        for (const TextSection* tag : node->children()) {
          // A comment in the offsets block is read as nothing; in the
          // patterns block it is a tag (and fatal before this point).
          if (e.type == SettingType::OffsetSet && tag->name() == "comment") continue;
          if (!is_number_list_text(tag->value()))
            warnings.push_back(not_a_number(path + "/" + tag->name(), tag->value(),
                                            list_text(parse_number_list(tag->value()))));
        }
        break;
      case SettingType::Text:
        break;
    }
  }

  // Exact tag offsets that no tag gets: an entry for a name TagPatterns
  // does not hold, and a tag whose entry does not fit its pattern. Either
  // would cost the tag its spacing evidence, and so every verdict tag,
  // without a word.
  const Settings& values = settings();
  for (const CatalogueEntry& e : catalogue) {
    if (e.type != SettingType::OffsetSet) continue;
    const std::string path = std::string(e.section) + "/" + e.key;
    const TextSection* given = TextSection::find_child(TextSection::find_child(root, e.section), e.key);
    if (given != nullptr) {
      for (const TextSection* entry : given->children()) {
        const std::string name = entry->name();
        if (name == "comment") continue;
        if (std::find(values.tag_names.begin(), values.tag_names.end(), name) == values.tag_names.end())
          warnings.push_back(file + ": " + path + "/" + name + " names no tag of PatternMatching/TagPatterns; it is ignored **\n");
      }
    }
    std::unique_ptr<TextSection> built_in;
    const TextSection* block = entry_node(root, e, built_in);
    const std::string source = given != nullptr ? "" : " (the built-in value, as the file has no " + path + ")";
    for (size_t t = 0; t < values.tag_names.size(); ++t) {
      const TextSection* entry = TextSection::find_child(block, values.tag_names[t]);
      if (entry == nullptr) continue;
      const std::vector<double> offsets = parse_number_list(entry->value());
      const size_t expected = tag_offset_count(values, t);
      const std::string tag = path + "/" + values.tag_names[t] + source;
      if (offsets.size() != expected) {
        warnings.push_back(file + ": " + tag + " gives " + counted(offsets.size(), "exact offset") +
                           " where the tag's pattern has " + counted(expected, "non-zero entry") +
                           ", one offset for each; the tag gets no spacing evidence **\n");
      } else if (!std::all_of(offsets.begin(), offsets.end(), [](double v) { return std::isfinite(v); })) {
        warnings.push_back(file + ": " + tag + " holds an offset that is not a finite number; the tag gets no " +
                           "spacing evidence **\n");
      }
    }
  }

  // Settings that leave the search nothing to find.
  const int low = values.PatternMatching.iMinimumCharge;
  const int high = values.PatternMatching.iMaximumCharge;
  if (high < low || high < 1)
    warnings.push_back("** warning: no charge is searched: PatternMatching/iMaximumCharge is " + std::to_string(high) +
                       (high < 1 ? ", below 1" : ", below PatternMatching/iMinimumCharge, " + std::to_string(low)) +
                       " **\n");
  if (values.PatternMatching.fMaximumMassToChargeError <= 0)
    warnings.push_back("** warning: PatternMatching/fMaximumMassToChargeError is " +
                       format_g(values.PatternMatching.fMaximumMassToChargeError) +
                       ": no m/z tolerance, so no pattern can match **\n");
  if (values.Output.bEnableSummary == 0 && values.Output.bEnableChart == 0 && values.Output.bEnableCSV == 0 &&
      values.Output.bEnableScoring == 0)
    warnings.push_back(
        "** warning: every report is switched off (Output/bEnableSummary, bEnableChart, bEnableCSV and "
        "bEnableScoring are 0): this run writes no summary, chart, CSV or scoring report **\n");
  return warnings;
}

std::string settings_to_text() {
  const TextSection* root = settings_tree();
  if (root == nullptr) return std::string();
  std::ostringstream out;
  // As write_to writes a root, entry by entry, less the Evidence section.
  for (const TextSection* child : root->children()) {
    const std::string name = child->name();
    if (name == kEvidenceSection) continue;
    out << name << " =";
    child->write_to(out, false, "\t", "");
    out << "\n";
  }
  return out.str();
}

namespace {

// What a setting's path names: its catalogue entry (nullptr for none) and,
// below a tag block, the tag's name.
struct SettingPath {
  const CatalogueEntry* entry = nullptr;
  bool below_block = false;
  std::string_view tag;
};

SettingPath find_setting(std::string_view path) {
  SettingPath found;
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return found;
  const std::string_view section = path.substr(0, slash);
  std::string_view key = path.substr(slash + 1);
  const size_t below = key.find('/');
  if (below != std::string_view::npos) {
    found.below_block = true;
    // A tag's name may hold a '/' itself: it is all that follows.
    found.tag = key.substr(below + 1);
    key = key.substr(0, below);
  }
  for (const CatalogueEntry& e : settings_catalogue()) {
    if (e.type == SettingType::Text || section != e.section || key != e.key) continue;
    const bool block = e.type == SettingType::DistributionSet || e.type == SettingType::OffsetSet;
    if (found.below_block && (!block || found.tag.empty())) return SettingPath{};
    found.entry = &e;
    return found;
  }
  return SettingPath{};
}

// As -g writes a list, each value as the run holds it.
std::string joined_numbers(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + format_shortest(values[i]);
  return text;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text;
}

}  // namespace

bool is_setting_path(std::string_view path) { return find_setting(path).entry != nullptr; }

std::optional<std::string> setting_value_text(const Settings& values, std::string_view path) {
  const SettingPath found = find_setting(path);
  if (found.entry == nullptr) return std::nullopt;
  const CatalogueEntry& e = *found.entry;
  // The catalogue reaches a field through a writable Settings.
  Settings copy = values;
  switch (e.type) {
    case SettingType::Float:
      return format_shortest(*e.field(copy).number);
    case SettingType::Int:
    case SettingType::Flag:
      return std::to_string(*e.field(copy).integer);
    case SettingType::List:
    case SettingType::Distribution:
      return joined_numbers(*e.field(copy).list);
    case SettingType::DistributionSet:
    case SettingType::OffsetSet: {
      const bool offsets = e.type == SettingType::OffsetSet;
      if (!found.below_block) {
        std::vector<std::string> given;
        for (size_t t = 0; t < values.tag_names.size(); ++t) {
          if (!offsets || (t < values.tag_offsets.size() && !values.tag_offsets[t].empty()))
            given.push_back(values.tag_names[t]);
        }
        return joined_names(given);
      }
      // Of two tags of one name, the first.
      const auto named = std::find(values.tag_names.begin(), values.tag_names.end(), found.tag);
      if (named == values.tag_names.end()) return std::nullopt;
      const auto t = static_cast<size_t>(named - values.tag_names.begin());
      if (!offsets) return joined_numbers(values.tag_distributions[t]);
      return t < values.tag_offsets.size() ? joined_numbers(values.tag_offsets[t]) : std::string();
    }
    case SettingType::Text:
      break;
  }
  return std::nullopt;
}

// Reads leniently: std::atof() skips leading blanks, stops at the first character it cannot use
// and gives 0 where there is no number. An empty field inside the list thus becomes 0 and the
// later numbers keep their positions: "1,,3" gives 1, 0, 3.
std::vector<double> parse_number_list(std::string_view text) {
  std::vector<double> numbers;
  // "A digit follows the cursor" is "the cursor is at or before the last
  // digit", which keeps the walk linear however long the text.
  const size_t last_digit = text.find_last_of("0123456789");
  // Text without a single digit gives an empty list, not a list holding a 0.
  if (last_digit == std::string_view::npos) return numbers;
  size_t cursor = 0;
  // Fields that begin after the last digit are dropped. In "1, 2," the last digit is at position 3
  // and the cursor ends at 5, so no third number appears; "1, x" gives just 1.
  while (cursor <= last_digit) {
    // No number runs through a comma, so the field alone reads the same.
    const size_t comma = text.find(',', cursor);
    const std::string field(text.substr(cursor, comma == std::string_view::npos ? comma : comma - cursor));
    numbers.push_back(std::atof(field.c_str()));
    // Without this stop the cursor would become npos + 1, which wraps to 0, and the walk would
    // start again from the beginning.
    if (comma == std::string_view::npos) break;
    cursor = comma + 1;
  }
  return numbers;
}

// Scales the weights in place so that they add up to 1. Only their proportions matter to the
// result, so a list may be given as shares, percentages or counts.
void normalise_distribution(std::vector<double>& weights) {
  double sum = 0;
  for (const double w : weights) {
    // The total alone would not reveal a negative weight: 3 and -1 add up to 2 and would become
    // 1.5 and -0.5.
    if (w < 0) VEXILOR_FATAL("mass distribution includes negative weight");
    sum += w;
  }
  // A list whose total is exactly 1 keeps its numbers bit for bit.
  if (sum == 1.0) return;
  // This has to come before the division, since a list of zeros would divide by zero. An empty
  // list also totals 0 and ends here.
  if (sum < 1e-6) VEXILOR_FATAL("mass distribution totals approximately zero");
  // For example 2 and 6, with a total of 8, become 0.25 and 0.75.
  for (double& w : weights) w /= sum;
}

void load_tag_patterns(const TextSection& block, Settings& values) {
  // Even a single tag needs an entry of its own inside the block; numbers given as the value of
  // the block itself are not looked at.
  if (!block.has_children()) {
    VEXILOR_FATAL("in setting %s\\%s, could not load any distributions", "PatternMatching", "TagPatterns");
  }
  for (const TextSection* entry : block.children()) {
    std::vector<double> distribution = parse_number_list(entry->value());
    // Scaling each tag's list separately puts all tags on the same footing, whatever units their
    // entries were written in. A list that cannot be scaled raises the fatal error before it is
    // stored.
    normalise_distribution(distribution);
    // The weights and the name are added in step, so one index finds both. Adding to one list
    // without the other would shift the names of the tags that follow.
    values.tag_distributions.push_back(std::move(distribution));
    values.tag_names.push_back(entry->name());
  }
}

void load_tag_offsets(const TextSection* block, Settings& values) {
  values.tag_offsets.assign(values.tag_names.size(), {});
  for (size_t t = 0; t < values.tag_names.size(); ++t) {
    const TextSection* entry = TextSection::find_child(block, values.tag_names[t]);
    if (entry == nullptr) continue;
    std::vector<double> offsets = parse_number_list(entry->value());
    if (offsets.size() != tag_offset_count(values, t)) continue;
    if (!std::all_of(offsets.begin(), offsets.end(), [](double v) { return std::isfinite(v); })) continue;
    values.tag_offsets[t] = std::move(offsets);
  }
}

size_t tag_offset_count(const Settings& values, size_t tag_index) {
  if (tag_index >= values.tag_distributions.size()) return 0;
  const IsotopeDistribution& d = values.tag_distributions[tag_index];
  return static_cast<size_t>(std::count_if(d.begin(), d.end(), [](double w) { return w != 0; }));
}

}  // namespace vexilor
