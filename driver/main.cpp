// The entry point: argument dispatch, then one analysis of one run, stage
// after stage: settings, loading, search, grouping, reports, tandem filter.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/pattern_matching.h"
#include "analysis/scoring.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "common/output_file.h"
#include "mzxml/load_run.h"
#include "reports/reports.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"
#include "tandem/tandem_filter.h"

namespace vexilor {
namespace {

constexpr size_t kExtensionLength = 6;  // ".mzxml"

[[noreturn]] void print_usage(const std::string& program) {
  print_text("usage:\n"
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
             "input_file_filter_log2.txt - briefer listing\n");
  std::exit(0);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_mzxml_extension(const std::string& name) {
  const std::string tail = name.substr(name.size() - kExtensionLength);
  std::string lowered(tail.size(), ' ');
  std::transform(tail.begin(), tail.end(), lowered.begin(), ascii_lower);
  return lowered == ".mzxml";
}

std::string peak_count_line(int64_t peaks, int scans) {
  if (peaks > 1000000000) return format_text("loaded %.1f billion peaks in %d scans\n", peaks / 1e9, scans);
  if (peaks > 1000000) return format_text("loaded %.1f million peaks in %d scans\n", peaks / 1e6, scans);
  if (peaks > 1000) return format_text("loaded %.1f thousand peaks in %d scans\n", peaks / 1e3, scans);
  return format_text("loaded %d peaks in %d scans\n", peaks, scans);
}

void write_reports(const MsRun& run, const std::vector<MemberSet>& member_sets, const std::string& input_name,
                   const std::string& base) {
  const GroupTable table = build_group_table(run, member_sets);
  const Settings& values = settings();
  if (values.Output.bEnableSummary != 0) {
    std::string text = summary_report(table);
    print_text(text);
    // The file alone records what was analysed and how.
    text += "\nInput: [" + input_name + "] (SHA1:" + run.sha1 + ")\nSettings:\n\n" + settings_to_text();
    write_output_file(base + "_summary.txt", text);
  }
  if (values.Output.bEnableChart != 0) write_output_file(base + "_chart.txt", chart_report(table));
  if (values.Output.bEnableCSV != 0) write_output_file(base + "_massspec.csv", massspec_csv(table));
  if (values.Output.bEnableScoring != 0) write_output_file(base + "_scoring.txt", scoring_report(table));
}

int analyse(const std::string& input_name, const char* settings_file) {
  if (settings_file != nullptr) {
    std::unique_ptr<TextSection> root = TextSection::load_file(settings_file);
    if (root == nullptr) std::exit(1);  // the loader has said why
    set_settings_tree(std::move(root));
    apply_settings();
  } else {
    build_default_settings();
  }
  settings_tree()->remove_comments();
  init_scoring();

  print_text(kBanner);
  print_progress("loading mzxml file [" + input_name + "] ...");
  std::unique_ptr<MsRun> run = load_run(input_name);
  if (run == nullptr) VEXILOR_FATAL("failed to load mzxml file named [%s]", input_name);
  print_text("done\n");
  print_progress(peak_count_line(run->totalPeaks, run->scan_total()));

  std::vector<PatternMatch> matches;
  search_run(*run, matches);
  std::vector<MemberSet> member_sets = group_matches(matches);
  const std::string base = input_name.substr(0, input_name.size() - kExtensionLength);
  write_reports(*run, member_sets, input_name, base);

  uint32_t highest_level = 0;
  for (const Scan& scan : run->scans) highest_level = std::max(highest_level, scan.header.msLevel);
  if (highest_level < 2) {
    print_text("No MS2 scans found, MS2 filtering skipped.\n");
  } else {
    print_progress("MS2 scans found, generating filtered mzxml file...\n");
    tandem_filter(*run, base);
    print_text("done\n");
  }
  return 0;
}

int dispatch(int argc, char** argv) {
  // argv[0] may be missing when the caller passed no words at all.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (argc < 2 || argc > 3) print_usage(program);
  const std::string first = argv[1];
  if (first == "-help" || first == "--help") print_usage(program);
  if (first == "-g") {
    if (argc != 3) {
      print_error_text("incorrect number of parameters for -g option\n");
      std::exit(0);
    }
    build_default_settings();
    settings_tree()->save_file(argv[2]);
    print_text("default settings saved to " + std::string(argv[2]) + "\n");
    return 0;
  }
  if (first.size() < kExtensionLength) {
    print_error_text("File name must be at least six characters long.\n");
    print_usage(program);
  }
  if (!has_mzxml_extension(first)) {
    print_error_text("File name did not end in \".mzxml\".\n");
    print_usage(program);
  }
  return analyse(first, argc == 3 ? argv[2] : nullptr);
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) {
  // Every stage ends the run itself on the failures it knows; whatever else
  // escapes (memory exhausted by an absurd input) still ends it with a
  // report and status 1 rather than an abort.
  try {
    return vexilor::dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    VEXILOR_FATAL("out of memory");
  } catch (const std::exception& e) {
    VEXILOR_FATAL("unexpected failure: %s", e.what());
  }
}
