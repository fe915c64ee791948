#include "driver/options.h"

#include <algorithm>
#include <limits>

#include "common/console.h"
#include "input/run_input.h"
#include "settings/Setting.h"

namespace vexilor {

namespace {

// The shortest input name: the suffix alone.
constexpr size_t kShortestInputName = 6;

// A whole number of at least 1 in decimal digits alone, else 0. Any count
// is accepted: one past the int range reads as the largest int, and the
// run uses no more threads than the cores it may use whatever is asked.
int thread_count(const std::string& text) {
  if (text.empty()) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    value = value > (std::numeric_limits<int>::max() - digit) / 10 ? std::numeric_limits<int>::max()
                                                                   : value * 10 + digit;
  }
  return value;
}

struct OptionRow {
  std::vector<const char*> spellings;
  const char* value_name;  // nullptr when the option takes no value
  const char* description;
  void (*apply)(Options& options, const std::string& value);
};

// Options come before the input name. One row per option: its spellings,
// its value, what the usage text says of it and what it sets.
const std::vector<OptionRow>& option_table() {
  static const std::vector<OptionRow> rows = {
      {{"-h", "-help", "--help"}, nullptr, "print this text",
       [](Options& o, const std::string&) { o.action = Options::Action::Help; }},
      {{"--version"}, nullptr, "print the version",
       [](Options& o, const std::string&) { o.action = Options::Action::Version; }},
      {{"-o", "--output-dir"}, "DIR", "write the outputs in the folder DIR, named from the input file's name",
       [](Options& o, const std::string& value) { o.output_dir = value; }},
      {{"--threads"}, "N",
       "read, search and write on N threads (a whole number, at least 1; default: every core the process may "
       "use, and never more than those cores, whatever N asks); the outputs are the same for any N",
       [](Options& o, const std::string& value) {
         o.threads = thread_count(value);
         if (o.threads == 0) {
           o.message = "Option \"--threads\" needs a whole number of at least 1.\n";
           o.show_usage = true;
         }
       }},
      {{"--strict"}, nullptr,
       "end the run with status 1, before any work, when the settings file gives any warning",
       [](Options& o, const std::string&) { o.strict = true; }},
      {{"--print-setting"}, "PATH",
       "print, on one line, the value of the setting PATH (Section/key) that a run would use with the settings "
       "file given after it, or with the built-in settings when none is; then stop",
       [](Options& o, const std::string& value) {
         o.action = Options::Action::PrintSetting;
         o.setting_path = value;
       }},
      {{"--extract"}, "TARGETS.tsv",
       "in place of the analysis, extract the targets of the table (tab-separated: id, mz, charge, rt_start_s, "
       "rt_end_s, optional tag and rt_s) from the run into input_file_extracted.tsv alone",
       [](Options& o, const std::string& value) { o.extract_targets = value; }},
  };
  return rows;
}

const OptionRow* find_option(const std::string& word) {
  for (const OptionRow& row : option_table()) {
    for (const char* spelling : row.spellings) {
      if (word == spelling) return &row;
    }
  }
  return nullptr;
}

Options refusal(std::string message, bool show_usage) {
  Options o;
  o.action = Options::Action::Refuse;
  o.message = std::move(message);
  o.show_usage = show_usage;
  return o;
}

// The part of a path after its last '/'.
std::string file_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& words) {
  Options options;
  size_t at = 0;
  // Options, up to the first word that is none. A word that looks like an
  // option but is no input name either is refused rather than read as a
  // run; "-g" opens the settings use.
  for (; at < words.size(); ++at) {
    const std::string& word = words[at];
    const OptionRow* row = find_option(word);
    if (row == nullptr) {
      if (word.size() > 1 && word[0] == '-' && word != "-g" && input_suffix_length(word) == 0)
        return refusal("Unknown option \"" + word + "\".\n", true);
      break;
    }
    std::string value;
    if (row->value_name != nullptr) {
      if (at + 1 >= words.size() || words[at + 1].empty())
        return refusal("Option \"" + word + "\" needs a value.\n", true);
      value = words[++at];
    }
    row->apply(options, value);
    if (!options.message.empty()) return options;  // a value the option refuses
    if (options.action == Options::Action::Help || options.action == Options::Action::Version) return options;
  }

  const std::vector<std::string> rest(words.begin() + static_cast<long>(at), words.end());
  // An option after the input name would be read as a settings file or
  // make the count wrong; say where it belongs instead of the usage alone.
  if (!rest.empty() && rest[0] != "-g") {
    for (size_t i = 1; i < rest.size(); ++i) {
      if (find_option(rest[i]) != nullptr)
        return refusal("Option \"" + rest[i] + "\" must come before the input name.\n", true);
    }
  }
  if (options.action == Options::Action::PrintSetting) {
    // Checked before anything is read: a misspelt name ends at once.
    if (!is_setting_path(options.setting_path))
      return refusal("unknown setting [" + options.setting_path + "]\n", false);
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] == "-g")) return refusal("", true);
    if (rest.size() == 1 && is_data_file_name(rest[0]))
      return refusal("--print-setting reads a settings file, not a run: [" + rest[0] + "]\n", false);
    if (rest.size() == 1) options.settings_file = rest[0];
    return options;
  }
  // Several runs, as a shell pattern gives them: one run per process.
  if (rest.size() > 2 && rest[0] != "-g" && std::count_if(rest.begin(), rest.end(), is_data_file_name) > 1)
    return refusal("only one run is analysed at a time; run the program once for each run\n", true);
  if (rest.empty() || rest.size() > 2) return refusal("", true);
  const std::string& first = rest[0];
  if (first == "-g") {
    if (rest.size() != 2) return refusal("incorrect number of parameters for -g option\n", false);
    if (is_data_file_name(rest[1]))
      return refusal("refusing to write settings over [" + rest[1] + "], which is named as a data file\n", false);
    options.action = Options::Action::WriteSettings;
    options.settings_output = rest[1];
    return options;
  }
  // The settings file given first and the run second: say so after the
  // name check's own message.
  const std::string swapped =
      rest.size() == 2 && is_data_file_name(rest[1]) ? "the run comes first, then the settings file\n" : "";
  if (first.size() < kShortestInputName)
    return refusal("File name must be at least six characters long.\n" + swapped, true);
  if (input_suffix_length(first) == 0) return refusal("File name did not end in \".mzxml\".\n" + swapped, true);
  if (rest.size() == 2 && is_data_file_name(rest[1]))
    return refusal("the second argument must be a settings file, not a run: [" + rest[1] + "]\n", false);
  options.action = Options::Action::Analyse;
  options.input_name = first;
  if (rest.size() == 2) options.settings_file = rest[1];
  return options;
}

std::string usage_text(const std::string& program) {
  std::string text =
      "usage:\n"
      "to search for tag patterns and filter out tandem LC-MS data not associated with tag patterns\n"
      "   " + program + " input_file.mzxml\n"
      "to do the same using non-default settings\n"
      "   " + program + " input_file.mzxml configuration_file\n"
      "to generate a configuration file at default settings\n"
      "   " + program + " -g config_file\n"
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
  text += "\noptions, given before the input name:\n";
  // At least two blanks between an option and its description, past the
  // column too: one blank would run a long option's value names into the
  // description's first word.
  constexpr size_t kColumn = 30;
  for (const OptionRow& row : option_table()) {
    std::string line = "   ";
    for (size_t i = 0; i < row.spellings.size(); ++i) {
      if (i > 0) line += ", ";
      line += row.spellings[i];
      if (row.value_name != nullptr) line += std::string(" ") + row.value_name;
    }
    line.append(line.size() + 2 <= kColumn ? kColumn - line.size() : 2, ' ');
    text += line + row.description + "\n";
  }
  text +=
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
      "pattern's points per score component, and the species' own elution peak with its area\n";
  text += "exit status: 0 after a complete analysis, 1 when the analysis fails, 2 when the arguments are unusable\n";
  return text;
}

std::string version_line() {
  const std::string banner = kBanner;  // the version line and an empty line
  return banner.substr(0, banner.find('\n') + 1);
}

size_t input_suffix_length(const std::string& name) { return run_name_suffix(name).length; }

bool is_data_file_name(const std::string& name) { return run_name_suffix(name).length != 0; }

std::string output_base(const Options& options) {
  const std::string& input = options.input_name;
  const size_t suffix = input_suffix_length(input);
  if (options.output_dir.empty()) return input.substr(0, input.size() - suffix);
  const std::string file = file_part(input);
  const std::string stem = file.substr(0, file.size() - std::min(suffix, file.size()));
  const std::string& dir = options.output_dir;
  return dir.back() == '/' ? dir + stem : dir + "/" + stem;
}

std::string output_folder(const Options& options) {
  if (!options.output_dir.empty()) return options.output_dir;
  const size_t slash = options.input_name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : options.input_name.substr(0, slash);
}

}  // namespace vexilor
