#pragma once
// The command line: options first, then one or two words (the input run and
// a settings file, or -g and the settings file to write).
//
// Every option is one row of the table in options.cpp, which both parses it
// and describes it in the usage text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vexilor {

// Exit status after the usage text printed because the words are unusable.
constexpr int kUsageStatus = 2;

struct Options {
  enum class Action {
    Analyse,        // analyse input_name
    WriteSettings,  // -g: write the default settings to settings_output
    Help,           // print the usage text, status 0
    Version,        // print the version line, status 0
    PrintSetting,   // --print-setting: print one setting's value, from settings_file or built in
    Refuse,         // print message (and the usage text), status kUsageStatus
  };
  Action action = Action::Refuse;
  // Refuse: the text for standard error (may be empty) and whether the usage
  // text follows it on standard output.
  std::string message;
  bool show_usage = false;

  std::string input_name;                    // Analyse: as given
  std::optional<std::string> settings_file;  // Analyse, PrintSetting: none for the built-in defaults
  std::string setting_path;                  // PrintSetting: Section/key
  std::string settings_output;               // WriteSettings
  std::string output_dir;                    // -o: empty for beside the input
  int threads = 0;                           // --threads: 0 for every core the process may use
  bool strict = false;                       // --strict: a settings warning ends the run before any work
  std::string extract_targets;               // --extract: the targets table; empty for an analysis
};

// Reads the words after the program path. Never ends the process.
Options parse_command_line(const std::vector<std::string>& words);

// The usage text with the program path filled in: the text of the three
// uses, then after one blank line the options and the exit statuses.
std::string usage_text(const std::string& program);

// "Vexilor version 2.0.1\n".
std::string version_line();

// The length of the suffix that makes name an accepted input name
// (".mzxml", ".mzml", ".mzxml.gz" or ".mzml.gz" in any letter case), or 0
// when it is not one.
size_t input_suffix_length(const std::string& name);

// Whether name ends like a data file: ".mzxml" or ".mzml", either followed
// by ".gz", in any letter case. Such a name is never taken as a settings
// file, to read or to write.
bool is_data_file_name(const std::string& name);

// Where the outputs of an analysis go: the output base (every output's name
// is the base plus a fixed suffix) and the folder that holds them.
std::string output_base(const Options& options);
std::string output_folder(const Options& options);

}  // namespace vexilor
