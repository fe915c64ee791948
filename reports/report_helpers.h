#pragma once
// Small pieces shared by the report builders.

#include <cstdint>
#include <string>

#include "analysis/match_record.h"
#include "run/run.h"

namespace vexilor {

// A value of 10^12 or more as "%.1fe%2d": a mantissa in [1, 10) with one
// decimal and the decimal exponent. Infinity is written as "inf".
std::string exponent_text(double value);

// The retention time (seconds) of scan number k, or 0 when the run has no
// such scan.
double retention_time(const MsRun* run, int64_t k);

// The file's own number (num) of scan number k, or 0 when the run has no
// such scan.
uint32_t scan_num(const MsRun* run, int64_t k);

// The middle of the best match's scans in seconds, where the inclusion
// lists centre their windows.
double best_match_time(const MsRun* run, const PatternMatch& best);

// Name of tag pattern index; empty for an index the settings do not hold.
std::string tag_name(int index);

// A number in a table field: printf's directive, but "nan", "inf" and
// "-inf" on every platform (printf may give "-nan"), and a value that
// rounds to zero without its sign ("0.000", never "-0.000").
std::string number_field(const char* directive, double value);

// The time window of an inclusion list line, in tenths of a minute:
// OutputCSV/fWindowTime wide, centred on the middle of the best match's
// scans, start raised to fMinTime and end lowered to fMaxTime (so a species
// eluting after fMaxTime starts after its end). Both inclusion lists use
// it, so that they always agree.
struct TimeWindow {
  int64_t start = 0;
  int64_t end = 0;
};
TimeWindow inclusion_window(const MsRun* run, const PatternMatch& best);

// The summary's score bands: bin 0 holds scores below the base (and NaN),
// bin k (1..steps) scores from base + (k - 1) * step up to base + k * step,
// bin top() the rest.
struct ScoreBands {
  double base = 0;
  double step = 0;
  int steps = 0;

  int top() const { return steps + 1; }
  int bin(double score) const;
  // "< 0", "20-40", "> 100" with the defaults.
  std::string label(int bin) const;
};

// The bands of the OutputSummary settings, the step count clamped to
// [0, 100000] so that a stray value cannot ask for gigabytes of lines.
ScoreBands score_bands();

// x truncated toward zero; NaN gives 0, values beyond the 64-bit range
// saturate.
int64_t truncate_toward_zero(double x);

}  // namespace vexilor
