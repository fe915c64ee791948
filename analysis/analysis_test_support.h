#pragma once
// Test support: the built-in values of every setting that pattern detection
// and scoring read, set for the lifetime of one object and restored after.
// A search context built meanwhile (SearchContext context(settings())) reads
// them; changes made after it is built reach only a context built later.

#include <cstdio>
#include <string>

#include "analysis/match_record.h"
#include "analysis/scoring.h"
#include "analysis/search_context.h"
#include "settings/Setting.h"

namespace vexilor {

class DefaultAnalysisSettings {
 public:
  DefaultAnalysisSettings() : saved_(settings()) {
    Settings& s = settings_for_update();
    auto& pm = s.PatternMatching;
    // The built-in base pattern does not sum to exactly 1 and is normalised.
    pm.BasePattern = {0.99943951741441, 0.00053373451662, 0.00002674806897};
    double sum = 0;
    for (double v : pm.BasePattern) sum += v;
    for (double& v : pm.BasePattern) v /= sum;
    pm.SulfurLimit = {400, 1200, 2400, 4000, 6400};
    pm.iMinimumCharge = 2;
    pm.iMaximumCharge = 5;
    pm.iScansPerBundle = 30;
    pm.iBundlePhases = 2;
    pm.iScansPerMessage = 1000;
    pm.fMaximumMassToChargeError = 0.025;
    pm.iBlurStep = 16;
    pm.fLargeMassThreshold = 0;
    s.tag_distributions = {{0.2569476, 0.0, 0.4999048, 0.0, 0.2431476}};
    s.tag_names = {"Dibromide"};
    s.MatchFilter.fMaximumError = 0.85;
    s.MatchFilter.fMaximumOptimisticError = 0.8;
    s.MatchFilter.fMaximumMSQR = 0.85;
    s.MatchFilter.fMaximumNoise = 2.5;
    s.MatchFilter.fMinimumScore = -20.0;
    s.MatchFilter.fMinimumPatternAmplitude = 10000.0;
    s.ScoreWeights = {15.0, 5.0, 5.0, 15.0, 4.0, 3.0, 3.0, 1.0, 8.0, 2.0, 0.0, 4.0, 10.0, 10.0, 10.0, 0.0};
    s.ReferenceMatch = {40.0, 1000000.0, 0.25, 0.25, 0.25, 0.04, 0.4, 0.4, 0.25, 0.2, 0.03, 0.60, 0.73, 0.007};
    init_scoring();
  }
  ~DefaultAnalysisSettings() { settings_for_update() = saved_; }
  DefaultAnalysisSettings(const DefaultAnalysisSettings&) = delete;
  DefaultAnalysisSettings& operator=(const DefaultAnalysisSettings&) = delete;

  // Every candidate that reaches evaluation is accepted: the tests of the
  // search then see exactly which starts were evaluated.
  static void accept_everything() {
    auto& f = settings_for_update().MatchFilter;
    f.fMinimumPatternAmplitude = -1e300;
    f.fMaximumNoise = 1e300;
    f.fMaximumError = 1e300;
    f.fMaximumOptimisticError = 1e300;
    f.fMaximumMSQR = 1e100;
    f.fMinimumScore = -1e300;
  }

 private:
  Settings saved_;
};

// Every field of a match on one line, the doubles as hexadecimal floats, so
// that two lists can be compared to the last bit and a difference read.
inline std::string match_hex_line(const PatternMatch& m) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d %d %d %d %d %d %d", m.first_scan, m.last_scan, m.charge,
                m.observed_peak_index, m.expected_peak_index, m.sulfur_count, m.tag_index);
  std::string line = buffer;
  const double fields[] = {m.mz,           m.magnitude,        m.linear_error,    m.msqr_error,
                           m.weighted_error, m.max_excess,     m.noise,           m.missing,
                           m.untagged_ratio, m.misaligned_ratio, m.wrong_tag_ratio, m.mz_deviation,
                           m.peak_correlation, m.pattern_correlation, m.score};
  auto add = [&](double f) {
    std::snprintf(buffer, sizeof buffer, " %a", f);
    line += buffer;
  };
  for (double f : fields) add(f);
  for (double f : m.observed) add(f);
  for (double f : m.expected) add(f);
  for (double f : m.alternative) add(f);
  return line;
}

}  // namespace vexilor
