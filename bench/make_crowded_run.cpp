// Writes one generated run as indexed mzXML and its truth beside it
// (OUT.truth.tsv for OUT.mzXML): see bench/crowded_run.h for what the runs
// hold and README.md ("How far to trust a score") for how they are used.
//
//   make_crowded_run [--density crowded|sparse] [--resolution R]
//                    [--analyser orbitrap|tof] [--minutes M] [--interval S]
//                    [--untagged N] [--tagged N] [--lookalikes N]
//                    [--noise-peaks N] [--hidden N] [--no-hidden-envelopes] [--seed N]
//                    [--species-seed N] [--rt-shift S] [--rt-warp S] [--dropout F] OUT.mzXML
//
// A run of a study: --species-seed N plants the same tagged and look-alike
// molecules in every run given that N, their apex times moved by
// --rt-shift S seconds plus --rt-warp S * sin(pi t / duration), a share
// --dropout F of them at a tenth of their amount (bench/make_study.py
// writes a study this way).
// Crowded: 500 untagged ions per minute, 40 tagged and 40 look-alike
// species, MS1 scans 1 s apart, 60000 at m/z 400 on an orbital trap,
// 30 minutes. The centroid precision follows the resolution: 8 ppm at the
// detection limit and 0.5 ppm for strong peaks at 60000, times
// sqrt(60000 / R).

#include <cmath>
#include <cstdlib>
#include <string>

#include "bench/crowded_run.h"
#include "common/console.h"
#include "common/format.h"
#include "testsupport/generator.h"

namespace {

int usage() {
  vexilor::print_error_text(
      "usage: make_crowded_run [--density crowded|sparse] [--resolution R] [--analyser orbitrap|tof] "
      "[--minutes M] [--interval S] [--untagged N] [--tagged N] [--lookalikes N] [--noise-peaks N] [--hidden N] "
      "[--no-hidden-envelopes] [--seed N] [--species-seed N] [--rt-shift S] [--rt-warp S] [--dropout F] OUT.mzXML\n");
  return 2;
}

bool number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexilor;
  std::string density = "crowded", analyser = "orbitrap", out;
  double resolution = 60000, minutes = -1, interval = -1, untagged = -1, tagged = -1, lookalikes = -1, noise = -1,
         hidden = -1, seed = 1, species_seed = 0, rt_shift = 0, rt_warp = 0, dropout = 0;
  bool hidden_envelopes = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-hidden-envelopes") {
      hidden_envelopes = false;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      if (i + 1 >= argc) return usage();
      const char* v = argv[++i];
      double* target = a == "--resolution" ? &resolution
                       : a == "--minutes"  ? &minutes
                       : a == "--interval" ? &interval
                       : a == "--untagged" ? &untagged
                       : a == "--tagged"   ? &tagged
                       : a == "--lookalikes" ? &lookalikes
                       : a == "--noise-peaks" ? &noise
                       : a == "--hidden" ? &hidden
                       : a == "--seed"     ? &seed
                       : a == "--species-seed" ? &species_seed
                       : a == "--rt-shift" ? &rt_shift
                       : a == "--rt-warp"  ? &rt_warp
                       : a == "--dropout"  ? &dropout
                                           : nullptr;
      if (a == "--density") {
        density = v;
      } else if (a == "--analyser") {
        analyser = v;
      } else if (target == nullptr || !number(v, *target)) {
        return usage();
      }
    } else if (out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  const std::string suffix = ".mzXML";
  if (out.size() <= suffix.size() || out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      (density != "crowded" && density != "sparse") || (analyser != "orbitrap" && analyser != "tof") ||
      !(resolution >= 1000) || seed < 0 || species_seed < 0 || !(dropout >= 0 && dropout <= 1))
    return usage();

  CrowdedRunOptions o = density == "sparse" ? sparse_run_options(static_cast<uint64_t>(seed)) : CrowdedRunOptions{};
  o.seed = static_cast<uint64_t>(seed);
  if (minutes > 0) o.minutes = minutes;
  if (density == "crowded") o.untagged = static_cast<int>(std::lround(500 * o.minutes));
  if (interval > 0) o.scan_interval_s = interval;
  if (untagged >= 0) o.untagged = static_cast<int>(untagged);
  if (tagged >= 0) o.tagged = static_cast<int>(tagged);
  if (lookalikes >= 0) o.lookalikes = static_cast<int>(lookalikes);
  if (noise >= 0) o.noise_peaks = static_cast<int>(noise);
  if (hidden >= 0) o.hidden = static_cast<int>(hidden);
  o.hidden_envelopes = hidden_envelopes;
  o.species_seed = static_cast<uint64_t>(species_seed);
  o.rt_shift_s = rt_shift;
  o.rt_warp_s = rt_warp;
  o.dropout = dropout;
  o.resolution.at_400 = resolution;
  o.resolution.analyser = analyser == "tof" ? Analyser::TimeOfFlight : Analyser::Orbitrap;
  // A centroid's precision goes with the peak width.
  const double widths = std::sqrt(60000 / resolution);
  o.ppm_at_limit *= widths;
  o.ppm_floor *= widths;

  const CrowdedRun run = make_crowded_run(o);
  write_mzxml(out, run.run);
  const std::string truth = out.substr(0, out.size() - suffix.size()) + ".truth.tsv";
  write_truth(truth, run);
  int64_t peaks = 0;
  for (const Scan& s : run.run.scans) peaks += static_cast<int64_t>(s.peaks.size());
  print_text(format_text("wrote %s: %d MS1 scans, %d peaks, %d planted ions; truth in %s\n", out,
                         run.run.scan_total(), peaks, static_cast<int>(run.ions.size()), truth));
  return 0;
}
