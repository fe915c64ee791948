// The entry point: argument dispatch, then one analysis of one run, stage
// after stage: settings, loading, search, grouping, reports, tandem filter,
// then each group's evidence and the reports that show it.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/search.h"
#include "analysis/scoring.h"
#include "common/console.h"
#include "common/fatal.h"
#include "common/format.h"
#include "common/ordered_work.h"
#include "common/output_file.h"
#include "common/thread_budget.h"
#include "driver/options.h"
#include "driver/startup_checks.h"
#include "evidence/decoys.h"
#include "evidence/run_evidence.h"
#include "exports/feature_xml.h"
#include "exports/mgf.h"
#include "exports/species_ms2.h"
#include "extraction/extraction.h"
#include "input/run_input.h"
#include "report_html/html_report.h"
#include "reports/decoy_table.h"
#include "reports/inclusion_csv.h"
#include "reports/reports.h"
#include "reports/species_table.h"
#include "second_look/second_look.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"
#include "tandem/tandem_filter.h"

namespace vexilor {
namespace {

// Every file an analysis may write, as suffixes of the output base, in
// output order. The start-up checks, the lock, the clean-up of stale
// temporaries and the report of an earlier run's outputs all go by this
// table, and a file not named here cannot be put in place: a new output
// is one more row. The filtered file takes the suffix of the format the
// content turns out to hold, known only once the run is read: both names
// are checked.
constexpr const char* kOutputSuffixes[] = {"_summary.txt",    "_chart.txt",      "_massspec.csv",    "_scoring.txt",
                                           "_species.tsv",    "_report.html",    "_filtered.mzxml",  "_filtered.mzML",
                                           "_filter_log.txt", "_filter_log2.txt", "_inclusion.csv",   "_decoys.tsv",
                                           "_features.featureXML", "_ms2.mgf"};

[[noreturn]] void print_usage(const std::string& program, int status) {
  print_text(usage_text(program));
  std::exit(status);
}

std::string peak_count_line(int64_t peaks, int scans) {
  if (peaks > 1000000000) return format_text("loaded %.1f billion peaks in %d scans\n", peaks / 1e9, scans);
  if (peaks > 1000000) return format_text("loaded %.1f million peaks in %d scans\n", peaks / 1e6, scans);
  if (peaks > 1000) return format_text("loaded %.1f thousand peaks in %d scans\n", peaks / 1e3, scans);
  return format_text("loaded %d peaks in %d scans\n", peaks, scans);
}

void write_reports(const MsRun& run, const GroupTable& table, const std::string& input_name,
                   const std::string& base) {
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

// The outputs that show each group's evidence, written once it is made.
// The second look's groups appear in these alone.
// The MS2 scans of the species are those the filter kept (filtered is
// false when it did not run), given to species as the MGF's FEATURE_ID
// gives them.
void write_evidence_reports(const MsRun& run, const GroupTable& table, const RunEvidence& evidence,
                            const SecondLookRows& second, bool filtered, const std::vector<int>& kept_scans,
                            const std::string& input_name, const std::string& base) {
  const Settings& values = settings();
  const std::vector<RankedSpecies> species = ranked_species(table, evidence, second);
  const std::vector<KeptMs2> ms2 =
      filtered ? assign_ms2_scans(run, kept_scans, species, values.TandemFilter.fMaximumPrecursorMZ_Error)
               : std::vector<KeptMs2>();
  const SpeciesMs2Scans ms2_of_species = ms2_scans_by_species(run, ms2, species.size());
  if (values.Output.bEnableChart != 0)
    write_output_file(base + "_species.tsv", species_table(table, evidence, second, ms2_of_species));
  if (values.Output.bEnableCSV != 0)
    write_output_file(base + "_inclusion.csv", inclusion_csv(table, evidence, second));
  if (values.Output.bEnableChart != 0) write_output_file(base + "_decoys.tsv", decoy_table(table.run, evidence));
  if (values.Output.bEnableChart != 0)
    write_output_file(base + "_report.html",
                      html_report(table, evidence, kept_scans, input_name, second, ms2_of_species));
  std::string failure;
  if (values.Output.bEnableChart != 0 &&
      !write_feature_xml(base + "_features.featureXML", species, values.PatternMatching.fMaximumMassToChargeError,
                         failure))
    VEXILOR_FATAL("%s", failure);
  if (filtered && !write_mgf(base + "_ms2.mgf", run, ms2, failure)) VEXILOR_FATAL("%s", failure);
}

// The settings an analysis uses: the file's, with its warnings on standard
// error (under --strict any warning ends the process with status 1, after
// saying what was not done), or the built-in ones without a file.
void load_settings(const Options& options, const char* not_done) {
  if (!options.settings_file) {
    build_default_settings();
    return;
  }
  std::string text;
  std::unique_ptr<TextSection> root = TextSection::load_file(*options.settings_file, &text);
  if (root == nullptr) std::exit(1);  // the loader has said why
  set_settings_tree(std::move(root));
  apply_settings();
  const std::vector<std::string> warnings = settings_file_warnings(*options.settings_file, text);
  for (const std::string& warning : warnings) print_error_text(warning);
  if (options.strict && !warnings.empty()) {
    print_error_text(format_text("--strict: the settings file [%s] gave %d warnings; %s\n", *options.settings_file,
                                 static_cast<int>(warnings.size()), not_done));
    std::exit(1);
  }
}

// --print-setting: the value on one line, status 0; a tag the settings do
// not hold is an unknown setting too.
int print_setting(const Options& options) {
  load_settings(options, "no setting was printed");
  const std::optional<std::string> value = setting_value_text(settings(), options.setting_path);
  if (!value) {
    print_error_text("unknown setting [" + options.setting_path + "]\n");
    return kUsageStatus;
  }
  print_text(*value + "\n");
  return 0;
}

// The settings of an analysis or an extraction, final on return.
void load_run_settings(const Options& options) {
  load_settings(options, "no analysis was run");
  settings_tree()->remove_comments();
  init_scoring();
}

// Reads the targets table named by --extract, before any other work, so
// that a bad table ends the run at once with its line and cause.
std::vector<ExtractionTarget> read_targets_table(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) VEXILOR_FATAL("cannot read the targets table [%s]: %s", name, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) VEXILOR_FATAL("the targets table [%s] is not a regular file", name);
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) VEXILOR_FATAL("cannot read the targets table [%s]", name);
  std::vector<ExtractionTarget> targets;
  std::string error;
  if (!read_targets(text.str(), settings().tag_names, targets, error))
    VEXILOR_FATAL("targets table [%s] %s", name, error);
  return targets;
}

// The checks, the lock and the hold on the outputs of one run, before any
// work.
void claim_outputs(const Options& options, const std::string& base, const std::vector<std::string>& output_names) {
  check_input_is_a_file(options.input_name);
  check_outputs_spare_the_input(options.input_name, output_names);
  if (!options.output_dir.empty()) create_output_folder(options.output_dir);
  check_output_folder(output_folder(options), output_names);
  lock_outputs(base, output_folder(options), output_names);
  hold_outputs(output_names);
}

// Prints the banner and the loading lines and reads the run; fatal when it
// cannot be read.
OpenedRun load_input(const std::string& input_name, int threads) {
  print_text(kBanner);
  // Named by what the content holds, looked at ahead of the load (which
  // may take long), so that the line shows before it.
  const std::string format = sniff_run_format(input_name) == RunFormat::mzML ? "mzml" : "mzxml";
  print_progress("loading " + format + " file [" + input_name + "] ...");
  OpenedRun opened = open_run(input_name, threads);
  if (opened.run == nullptr) VEXILOR_FATAL("failed to load %s file named [%s]: %s", format, input_name, opened.error);
  print_text("done\n");
  print_progress(peak_count_line(opened.run->totalPeaks, opened.run->scan_total()));
  return opened;
}

void finish_outputs() {
  std::string failure;
  if (!put_outputs_in_place(failure)) VEXILOR_FATAL("%s", failure);
  warn_of_outputs_left_from_an_earlier_run();
}

// --extract: the targets of the table from the run, into _extracted.tsv
// alone, under the lock of the run's outputs.
int extract(const Options& options) {
  load_run_settings(options);
  const std::vector<ExtractionTarget> targets = read_targets_table(options.extract_targets);
  const std::string base = output_base(options);
  const std::vector<std::string> output_names = {base + "_extracted.tsv"};
  check_outputs_spare_the_input(options.extract_targets, output_names);
  claim_outputs(options, base, output_names);
  const int threads = thread_budget(options.threads);
  const OpenedRun opened = load_input(options.input_name, threads);
  print_progress(format_text("extracting %d targets ...", static_cast<int>(targets.size())));
  const std::vector<Extraction> found = extract_targets(settings(), *opened.run, targets, threads);
  print_text("done\n");
  const auto outside = std::count_if(found.begin(), found.end(), [](const Extraction& x) { return !x.any_scan; });
  if (outside > 0) {
    const size_t first = static_cast<size_t>(
        std::find_if(found.begin(), found.end(), [](const Extraction& x) { return !x.any_scan; }) - found.begin());
    print_error_text(format_text("** warning: %d targets have no MS1 scan in their time window, the first [%s]; "
                                 "their areas are 0 **\n",
                                 static_cast<int>(outside), targets[first].id));
  }
  write_output_file(base + "_extracted.tsv", extracted_table(targets, found, settings().tag_names));
  finish_outputs();
  return 0;
}

int analyse(const Options& options) {
  const std::string& input_name = options.input_name;
  load_run_settings(options);

  const std::string base = output_base(options);
  std::vector<std::string> output_names;
  for (const char* suffix : kOutputSuffixes) output_names.push_back(base + suffix);
  claim_outputs(options, base, output_names);
  const int threads = thread_budget(options.threads);
  // Kept to the end: it may own the inflated copy the run was read from.
  OpenedRun opened = load_input(input_name, threads);
  std::unique_ptr<MsRun>& run = opened.run;

  std::vector<PatternMatch> matches;
  // The settings are final here. One context for the search, the groups'
  // evaluations and the filter's parent searches: each continues the mass
  // cache where the one before left it.
  SearchContext search(settings());
  search_run(search, *run, matches, threads);
  std::vector<MemberSet> member_sets = group_matches(matches);
  // Kept past the filter: the HTML report marks the MS2 scans it kept.
  const GroupTable table = build_group_table(search, *run, member_sets);
  write_reports(*run, table, input_name, base);

  // The decoy tags, searched before the filter rather than beside it: the
  // two at once gain little time (both keep every core busy) and add
  // their memory peaks.
  const DecoySearch decoy_groups =
      search_decoys(settings(), decoy_tags(settings(), settings().tag_offsets), *run, threads);
  std::vector<Ms2Decision> decisions;

  // The second look where a taller untagged envelope hides a tag, on the
  // search's bundles and on each decoy's own, and the run's spacing
  // precision: neither needs the filter, so both run beside it, whose
  // writing leaves cores idle. The second look takes two thirds of the
  // threads (the filter's writing keeps fewer busy; all of them would add
  // the two memory peaks); its results are the same on any number.
  std::optional<SecondLook> second;
  std::vector<SecondLook> second_decoys;
  TaskBeside look_again(
      [&] {
        const int look_threads = std::max((2 * threads + 2) / 3, 1);
        second.emplace(settings(), *run, matches, table, BundleSample{}, look_threads);
        second_decoys = second_look_decoys(settings(), *run, decoy_groups, look_threads);
      },
      threads > 1);
  std::optional<SpacingPrecision> precision;
  TaskBeside measure_precision(
      [&] { precision = SpacingPrecision::measure(*run, settings().PatternMatching.fMaximumMassToChargeError); },
      threads > 1);

  uint32_t highest_level = 0;
  for (const Scan& scan : run->scans) highest_level = std::max(highest_level, scan.header.msLevel);
  std::vector<int> kept_scans;
  if (highest_level < 2) {
    print_text("No MS2 scans found, MS2 filtering skipped.\n");
  } else {
    print_progress(std::string("MS2 scans found, generating filtered ") + (run->from_mzml() ? "mzml" : "mzxml") +
                   " file...\n");
    const bool has_ms1 = std::any_of(run->scans.begin(), run->scans.end(),
                                     [](const Scan& scan) { return scan.header.msLevel == 1; });
    if (!has_ms1) print_error_text("** warning: the run has no MS1 scans; no MS2 scan can be matched to a parent **\n");
    kept_scans = tandem_filter(search, *run, base, threads, &decisions);
    print_text("done\n");
  }
  // The evidence of every group, made here and only here: after the filter,
  // whose MS2 scores it reads, and the decoy search.
  std::vector<Ms2Outcome> ms2;
  for (const Ms2Decision& d : decisions) ms2.push_back({d.scan, d.parent, d.total});
  EvidenceInput input = evidence_input(*run, table, settings(), decoy_groups, std::move(ms2));
  // Measured once for both the search's groups and the second look's.
  measure_precision.finish();
  input.precision = &*precision;
  const RunEvidence evidence = gather_evidence(input);
  // The second look's groups' evidence made apart from the search's, so
  // that theirs stays as it was.
  look_again.finish();
  const RunEvidence second_evidence = second_look_evidence(input, *second, second_decoys);
  write_evidence_reports(*run, table, evidence, {&second->groups(), &second_evidence}, highest_level >= 2, kept_scans,
                         input_name, base);

  finish_outputs();
  return 0;
}

int dispatch(int argc, char** argv) {
  // argv[0] may be missing when the caller passed no words at all.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + std::max(argc, 0));
  const Options options = parse_command_line(words);
  switch (options.action) {
    case Options::Action::Help:
      print_usage(program, 0);
    case Options::Action::Version:
      print_text(version_line());
      return 0;
    case Options::Action::Refuse:
      if (!options.message.empty()) print_error_text(options.message);
      if (options.show_usage) print_usage(program, kUsageStatus);
      return kUsageStatus;
    case Options::Action::WriteSettings:
      if (const std::string held = data_held_by(options.settings_output); !held.empty()) {
        print_error_text("refusing to write settings over [" + options.settings_output + "], which holds " + held +
                         "\n");
        return kUsageStatus;
      }
      build_default_settings();
      settings_tree()->save_file(options.settings_output);
      print_text("default settings saved to " + options.settings_output + "\n");
      return 0;
    case Options::Action::PrintSetting:
      return print_setting(options);
    case Options::Action::Analyse:
      break;
  }
  return options.extract_targets.empty() ? analyse(options) : extract(options);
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
  } catch (const vexilor::ThreadStartFailure& e) {
    VEXILOR_FATAL("%s; run with --threads 1 to use no worker threads", e.what());
  } catch (const std::exception& e) {
    VEXILOR_FATAL("unexpected failure: %s", e.what());
  }
}
