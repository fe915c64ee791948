// The analysis stages on a tiny run decoded from the fuzz bytes: a few MS1
// and MS2 scans of well-formed peaks (finite, positive, ascending m/z) built
// around tag-like isotope envelopes so that matches are found, in one run of
// eight also a few peaks of arbitrary values, and a few settings varied
// within ranges a user might choose. Search, grouping, the
// group table, the reports, the species table, the tandem filter and the
// HTML report run in turn; the filtered file and its logs go to the
// scratch directory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/search.h"
#include "analysis/scoring.h"
#include "evidence/decoys.h"
#include "evidence/run_evidence.h"
#include "fuzz/fuzz_support.h"
#include "run/run.h"
#include "report_html/html_report.h"
#include "reports/inclusion_csv.h"
#include "reports/reports.h"
#include "reports/species_table.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"
#include "tandem/tandem_filter.h"

using namespace vexilor;

namespace {

constexpr double kNeutronSpacing = 1.00335;
// The default dibromide distribution, which the default settings search for.
constexpr double kTag[5] = {0.2569476, 0.0, 0.4999048, 0.0, 0.2431476};

struct Species {
  double mz;
  int charge;
  double amplitude;
};

// The settings the pattern tables are built from (base pattern, tags,
// sulfur limits, blur step) keep their defaults: the tables are built once
// per process and kept, as in one run of the program.
void vary_settings(fuzz::ByteReader& in) {
  Settings& s = settings_for_update();
  s.PatternMatching.iMinimumCharge = in.pick(1, 3);
  s.PatternMatching.iMaximumCharge = s.PatternMatching.iMinimumCharge + in.pick(0, 3);
  s.PatternMatching.iBundlePhases = in.pick(1, 3);
  s.PatternMatching.iScansPerBundle = s.PatternMatching.iBundlePhases * in.pick(1, 4);
  s.PatternMatching.iScansPerMessage = in.pick(0, 4);
  s.PatternMatching.fMaximumMassToChargeError = in.range(0.001, 0.1);
  s.PatternMatching.fLargeMassThreshold = in.byte() % 2 ? 0 : in.range(100, 5000);
  s.MatchFilter.fMaximumError = in.range(0.2, 2);
  s.MatchFilter.fMaximumOptimisticError = in.range(0.2, 2);
  s.MatchFilter.fMaximumMSQR = in.range(0.2, 2);
  s.MatchFilter.fMaximumNoise = in.range(0.5, 10);
  s.MatchFilter.fMinimumScore = in.range(-100, 50);
  s.MatchFilter.fMinimumPatternAmplitude = in.range(0, 20000);
  s.TandemFilter.fMaximumPrecursorMZ_Error = in.range(0.01, 3);
  s.TandemFilter.fMinimumMS2_MassFraction = in.range(0, 0.5);
  s.TandemFilter.iMinimumFragmentCharge = in.pick(0, 2);
  s.TandemFilter.iMaximumFragmentCharge = s.TandemFilter.iMinimumFragmentCharge + in.pick(0, 2);
  s.TandemFilterScoring.fMinimumScore = in.range(0, 60);
  s.Grouping.iMaxScanDifference = in.pick(0, 12);
  s.Grouping.fScoreSynergyDistance = in.range(0, 60);
  s.Grouping.fScoreSynergyBonus = in.range(0, 40);
  s.Output.bEnableSummary = in.byte() % 4 != 0;
  s.Output.bEnableChart = in.byte() % 4 != 0;
  s.Output.bEnableCSV = in.byte() % 4 != 0;
  s.Output.bEnableScoring = in.byte() % 4 != 0;
  s.OutputSummary.fBaseScore = in.range(-50, 50);
  s.OutputSummary.fScoreStep = in.range(0.5, 40);
  s.OutputSummary.iMaxScoreSteps = in.pick(0, 8);
  s.OutputChart.iMaxGroups = in.pick(0, 20);
  s.OutputCSV.iMaxGroups = in.pick(0, 20);
  s.OutputCSV.fMinScore = in.pick(0, 60) - 20;
  s.OutputCSV.fMinTime = in.pick(0, 10);
  s.OutputCSV.fMaxTime = s.OutputCSV.fMinTime + in.pick(0, 60);
  s.OutputCSV.fWindowTime = in.pick(0, 20);
  s.OutputScoring.bShowMatches = in.byte() % 2;
  s.OutputScoring.bShowScoring = in.byte() % 2;
  s.OutputScoring.bShowPattern = in.byte() % 2;
  s.OutputScoring.iMaxGroups = in.pick(0, 20);
}

// Sorts by m/z and drops peaks that would not be strictly ascending.
void tidy(std::vector<Peak>& peaks) {
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
  peaks.erase(std::unique(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz == b.mz; }),
              peaks.end());
}

MsRun make_run(fuzz::ByteReader& in) {
  MsRun run;
  std::vector<Species> species(static_cast<size_t>(in.pick(1, 4)));
  for (Species& one : species) {
    one.charge = in.pick(1, 4);
    one.mz = in.range(150, 2000);
    one.amplitude = in.range(1e3, 1e7);
  }
  const int n_scans = in.pick(1, 16);
  const uint8_t layout = in.byte();
  const bool own_numbers = layout % 4 == 0;
  const bool raw_values = layout % 8 == 1;
  uint32_t num = 0;
  double time = in.range(0, 100);
  for (int k = 1; k <= n_scans; ++k) {
    Scan scan;
    ScanHeader& h = scan.header;
    const uint8_t kind = in.byte();
    h.msLevel = k == 1 || kind % 3 != 0 ? 1 : 2 + (kind % 16 == 0);
    num = own_numbers ? num + 1 + in.pick(0, 3) : static_cast<uint32_t>(k);
    h.num = num;
    time += in.range(0.1, 5);
    h.retentionTime = time;
    if (h.msLevel == 1) {
      for (const Species& one : species) {
        if (in.byte() % 4 == 0) continue;  // this species is absent here
        const double scale = one.amplitude * in.range(0.2, 1.5);
        const double shift = in.range(-0.01, 0.01);
        for (int i = 0; i < 5; ++i) {
          const double weight = kTag[i] * in.range(0.7, 1.3);
          if (weight <= 0) continue;
          scan.peaks.push_back({one.mz + shift + i * kNeutronSpacing / one.charge, scale * weight});
        }
      }
    } else {
      const Species& parent = species[static_cast<size_t>(in.pick(0, static_cast<int>(species.size()) - 1))];
      h.precursorMz = parent.mz + in.range(-1, 1);
      h.precursorCharge = in.pick(0, 4);
      h.precursorIntensity = parent.amplitude;
      const double tags[2] = {526.04, 528.055};
      for (double tag : tags)
        if (in.byte() % 2) scan.peaks.push_back({tag + in.range(-0.5, 0.5), in.range(1, 1e5)});
    }
    for (int noise = in.pick(0, 12); noise > 0; --noise) scan.peaks.push_back({in.range(50, 2500), in.range(1, 1e6)});
    tidy(scan.peaks);
    // Now and then a scan as a hostile file may hold it: values of any bits
    // (NaN, infinities, negative, denormal) in any order.
    if (raw_values) {
      for (int extra = in.pick(0, 6); extra > 0; --extra) {
        const size_t at = static_cast<size_t>(in.pick(0, static_cast<int>(scan.peaks.size())));
        scan.peaks.insert(scan.peaks.begin() + static_cast<std::ptrdiff_t>(at), {in.any_double(), in.any_double()});
      }
    }
    h.peaksCount = static_cast<uint32_t>(scan.peaks.size());
    if (!scan.peaks.empty()) {
      h.lowMz = scan.peaks.front().mz;
      h.highMz = scan.peaks.back().mz;
    }
    for (const Peak& peak : scan.peaks) {
      h.totIonCurrent += peak.intensity;
      if (peak.intensity > h.basePeakIntensity) {
        h.basePeakIntensity = peak.intensity;
        h.basePeakMz = peak.mz;
      }
    }
    run.totalPeaks += static_cast<int64_t>(scan.peaks.size());
    run.scans.push_back(std::move(scan));
  }
  run.scanCount = static_cast<uint32_t>(run.scans.size());
  run.startTime = run.scans.front().header.retentionTime;
  run.endTime = run.scans.back().header.retentionTime;
  run.parentFiles.push_back({"fuzz.raw", "RAWData", "0000000000000000000000000000000000000000"});
  run.instrument["msModel"] = "fuzz";
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  fuzz::guarded([&] {
    build_default_settings();
    vary_settings(in);
    settings_tree()->remove_comments();
    init_scoring();
    MsRun run = make_run(in);

    std::vector<PatternMatch> matches;
    SearchContext search(settings());
    search_run(search, run, matches);
    const std::vector<MemberSet> member_sets = group_matches(matches);
    const GroupTable table = build_group_table(search, run, member_sets);
    const Settings& s = settings();
    if (s.Output.bEnableSummary) (void)summary_report(table);
    if (s.Output.bEnableChart) (void)chart_report(table);
    if (s.Output.bEnableCSV) (void)massspec_csv(table);
    if (s.Output.bEnableScoring) (void)scoring_report(table);
    uint32_t highest_level = 0;
    for (const Scan& scan : run.scans) highest_level = std::max(highest_level, scan.header.msLevel);
    std::vector<int> kept;
    if (highest_level >= 2) kept = tandem_filter(search, run, fuzz::scratch_dir() + "/run");
    const DecoySearch decoys = search_decoys(s, run, 1);
    const RunEvidence evidence = gather_evidence(evidence_input(run, table, s, decoys, {}));
    if (s.Output.bEnableChart) (void)species_table(table, evidence);
    if (s.Output.bEnableCSV) (void)inclusion_csv(table, evidence);
    if (s.Output.bEnableChart) (void)html_report(table, evidence, kept, "run.mzXML");
  });
  return 0;
}
