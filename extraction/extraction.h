#pragma once
// Targeted extraction: for each target (an m/z, a charge, a time window and
// a tag) the ion chromatograms of the run within the m/z tolerance, their
// areas inside the window, and whether the tag's isotope pattern is there
// at the apex as the search would judge it. A study's runs are compared by
// these quantities, which exist for a species in every run, detected there
// or not.

#include <cmath>
#include <string>
#include <vector>

#include "analysis/match_record.h"
#include "run/run.h"
#include "settings/Setting.h"

namespace vexilor {

struct ExtractionTarget {
  std::string id;
  double mz = 0;  // of the lightest isotope peak
  int charge = 1;
  double rt_start_s = 0, rt_end_s = 0;
  // Where the species is expected to peak (the optional rt_s column); NaN
  // when not given: then the peak is the tallest in the window.
  double rt_s = NAN;
  int tag_index = 0;  // among the settings' tags
};

// Reads a targets table: tab-separated, a header line naming the columns
// id, mz, charge, rt_start_s, rt_end_s and optionally tag and rt_s (in any order;
// other columns are ignored), then one target per line. Blank lines are
// skipped and a carriage return before a line feed is dropped. An empty or
// missing tag is the first of tag_names. True with the targets in out;
// false with "line N: <cause>" in error (for an empty table "is empty; it
// needs ..."), to follow the table's name; out is then unspecified.
[[nodiscard]] bool read_targets(const std::string& text, const std::vector<std::string>& tag_names,
                                std::vector<ExtractionTarget>& out, std::string& error);

// What one target's extraction found.
struct Extraction {
  bool any_scan = false;    // the window holds at least one MS1 scan
  bool has_apex = false;    // some scan of the window has signal at the strongest peak
  double apex_rt_s = 0;
  double apex_intensity = 0;  // at the strongest peak, in the apex scan
  double area_lightest = 0, area_strongest = 0;
  int strongest_offset = 0;  // of the strongest expected peak, in isotope spacings
  bool present = false;
  PatternMatch match;  // the evaluation's record at the apex when present

  // The species' own elution peak, found on the profile its isotope peaks
  // agree on (at each scan the lower median of the pattern's main peaks,
  // each over its expected share): its apex inside the window (the peak
  // holding or nearest rt_s when given, else the tallest), its bounds where
  // that profile falls to a small share of the apex or at a valley, which
  // may lie outside the window. area_peak is the strongest peak's area
  // between those bounds less its local baseline, unless it exceeds what
  // the main peaks' own areas (each over its share) agree on, so that
  // another ion on it does not count. 0 without a peak.
  bool has_peak = false;
  double peak_start_s = 0, peak_end_s = 0;
  double area_peak = 0;
};

// Extracts every target from the run on `threads` threads (the same result
// for any count). `settings` gives the tolerance, the bundle size, the
// MatchFilter thresholds and the tags; the score components are the
// process's (init_scoring). Prints nothing unless the pattern tables warn,
// as the search would.
std::vector<Extraction> extract_targets(const Settings& settings, const MsRun& run,
                                        const std::vector<ExtractionTarget>& targets, int threads = 1);

// The _extracted.tsv text: a header line, then one line per target in the
// targets' order.
std::string extracted_table(const std::vector<ExtractionTarget>& targets, const std::vector<Extraction>& found,
                            const std::vector<std::string>& tag_names);

}  // namespace vexilor
