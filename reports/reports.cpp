#include "reports/reports.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "reports/report_helpers.h"
#include "settings/Setting.h"

namespace vexilor {

// Apart from infinity, expects a positive value, since it takes the logarithm.
std::string exponent_text(double value) {
  if (std::isinf(value)) return "inf";
  int exponent = static_cast<int>(std::floor(std::log10(value)));
  double mantissa = value / std::pow(10.0, exponent);
  // log10 may land one off for values next to a power of ten.
  if (mantissa >= 10) {
    mantissa /= 10;
    ++exponent;
  } else if (mantissa < 1) {
    mantissa *= 10;
    --exponent;
  }
  // Rounding can carry into a second digit: 9.96e12 has mantissa 9.96, which prints as 10.0, so it
  // becomes 1.0e13.
  if (format_text("%.1f", mantissa) == "10.0") {
    mantissa = 1.0;
    ++exponent;
  }
  return format_text("%.1fe%2d", mantissa, exponent);
}

double retention_time(const MsRun* run, int64_t k) {
  if (run == nullptr || k < 1 || k > run->scan_total()) return 0;
  return run->scan(static_cast<int>(k)).header.retentionTime;
}

uint32_t scan_num(const MsRun* run, int64_t k) {
  if (run == nullptr || k < 1 || k > run->scan_total()) return 0;
  return run->scan(static_cast<int>(k)).header.num;
}

double best_match_time(const MsRun* run, const PatternMatch& best) {
  return (retention_time(run, best.first_scan) + retention_time(run, best.last_scan)) * 0.5;
}

std::string tag_name(int index) {
  const std::vector<std::string>& names = settings().tag_names;
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return std::string();
  return names[static_cast<size_t>(index)];
}

std::string number_field(const char* directive, double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = format_text(directive, value);
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

int64_t truncate_toward_zero(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // In range by now; converting a double that does not fit would be undefined behaviour.
  return static_cast<int64_t>(x);
}

int ScoreBands::bin(double score) const {
  if (std::isnan(score)) return 0;
  // No width to divide by: the score is either below the base or not.
  if (step == 0) return score >= base ? top() : 0;
  // With base 0 and step 20, a score of 85 gives floor(4.25) + 1 = 5, the 80-100 band. The limits
  // are checked while the position is still a double, because a huge one would not fit an int.
  const double position = std::floor((score - base) / step) + 1;
  if (std::isnan(position) || position < 0) return 0;
  if (position > top()) return top();
  return static_cast<int>(position);
}

std::string ScoreBands::label(int b) const {
  if (b == 0) return format_text("< %.0f", base);
  if (b == top()) return format_text("> %.0f", base + steps * step);
  // Band 5 with base 0 and step 20 has hi 100 and lo 80.
  const double hi = b * step + base;
  const double lo = hi - step;
  return format_text("%.0f-%.0f", lo, hi);
}

ScoreBands score_bands() {
  const Settings& s = settings();
  ScoreBands bands;
  bands.base = s.OutputSummary.fBaseScore;
  bands.step = s.OutputSummary.fScoreStep;
  // With zero steps only the bands below and above the base remain.
  bands.steps = std::clamp(s.OutputSummary.iMaxScoreSteps, 0, 100000);
  return bands;
}

std::string amplitude_text(double value) {
  if (value >= 1e12) return exponent_text(value);
  // Floors first because %.0f alone would round: 999.9 prints as 999.
  return format_text("%.0f", std::floor(value));
}

}  // namespace vexilor
