#pragma once
// The process-wide typed settings: one field per key of the settings
// catalogue, named as in the settings file (section, then key). Zero at
// start; written once by apply_settings (through settings_for_update), and
// read-only afterwards through settings().

#include <string>
#include <vector>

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

// Builds the built-in settings tree (replacing the current one) and applies it.
void build_default_settings();

// Reads every catalogue key from the current settings tree into Settings.
void apply_settings();

// The current settings tree written as text (for the summary report).
std::string settings_to_text();

}  // namespace vexilor
