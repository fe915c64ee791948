// How far to trust a group score: makes example runs with tagged species of
// known signal-to-noise at known m/z, charge and elution, analyses them with
// the built-in settings, and prints, as Markdown tables, the precision of
// the groups in each score band of the summary and the recall of the
// planted species from the top band down, then the recall by
// signal-to-noise. A measurement, not a test.
//
//   trust_table [--write FILE] [runs] [species per run] [first seed]
//               [noise peaks per scan] [intensity scale]
//   (defaults 8, 30, 1, 2000, 1; the scale multiplies noise and species)
//
// --write saves the first run as an indexed mzXML file and stops (the run
// shown in the README's picture of the report).
//
// A group is true when its charge equals a planted species' charge, its
// m/z (of the lightest peak) lies within PatternMatching/fMaximumMassToChargeError
// of one of that species' isotope peaks, and the middle of its best match's
// scans lies inside that species' elution. Signal-to-noise is the apex
// intensity of the species' largest isotope peak over the mean intensity of
// the run's noise peaks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/search.h"
#include "analysis/scoring.h"
#include "common/console.h"
#include "common/format.h"
#include "testsupport/generator.h"
#include "reports/report_helpers.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"

namespace vexilor {
namespace {

constexpr int kMs1Scans = 1200;        // 32 minutes at 1.6 s per MS1 scan
constexpr int kNoisePeaks = 2000;     // per MS1 scan
constexpr double kNoiseMean = 15500;   // mean of the noise intensities, uniform in 1000 to 30000
constexpr double kProtonInRun = 1.00794;  // what the generator adds per charge
constexpr int kIsotopePeaks = 8;
constexpr double kMassLow = 800, kMassHigh = 4000;  // the generator cuts envelopes at 8 peaks       // the generator's envelope of a tagged species
const double kSnrEdges[] = {0.5, 2, 5, 10, 20, 50, 100, 500};
constexpr int kSnrBins = 7;

// splitmix64 again, apart from the generator's, for the planted species.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  double uniform(double lo, double hi) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return lo + (hi - lo) * static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  }

 private:
  uint64_t state_;
};

struct Planted {
  ExampleSpecies species;
  double snr;
  double t_first, t_last;  // elution, seconds
  double best_score = -HUGE_VAL;  // of its true groups; -inf when none was found
};

// Signal-to-noise log-uniform in [edge 0, last edge); charges of the
// default range 2 to 5; masses of tagged peptides whose m/z stay inside the
// noise's 300 to 2000.
std::vector<Planted> plant(uint64_t seed, int count) {
  Random random(seed * 7919 + 17);
  std::vector<Planted> out;
  for (int i = 0; i < count; ++i) {
    Planted p{};
    p.species.charge = std::min(2 + static_cast<int>(random.uniform(0, 4)), 5);
    const int z = p.species.charge;
    p.species.mass = random.uniform(std::max(kMassLow, 320.0 * z), std::min(kMassHigh, 1900.0 * z));
    p.species.half_width = random.uniform(12, 40);
    p.species.centre = random.uniform(p.species.half_width, kMs1Scans - p.species.half_width);
    p.snr = std::exp(random.uniform(std::log(kSnrEdges[0]), std::log(kSnrEdges[kSnrBins])));
    p.species.apex = p.snr * kNoiseMean;
    out.push_back(p);
  }
  return out;
}

double ms1_time(const MsRun& run, const std::vector<int>& ms1, double index) {
  const int i = std::clamp(static_cast<int>(std::lround(index)), 0, static_cast<int>(ms1.size()) - 1);
  return run.scan(ms1[static_cast<size_t>(i)]).header.retentionTime;
}

double rt(const MsRun& run, int k) { return k >= 1 && k <= run.scan_total() ? run.scan(k).header.retentionTime : 0; }

struct BandCount {
  int groups = 0;
  int true_groups = 0;
};

std::string percent(int part, int whole) {
  return whole == 0 ? std::string("-") : format_text("%.0f %%", 100.0 * part / whole);
}

}  // namespace
}  // namespace vexilor

int main(int argc, char** argv) {
  using namespace vexilor;
  const char* write = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--write") {
    write = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 8;
  const int per_run = argc > 2 ? std::atoi(argv[2]) : 30;
  const uint64_t first_seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const int noise_peaks = argc > 4 ? std::atoi(argv[4]) : kNoisePeaks;
  // Scales the noise peaks and the planted species alike: the same
  // signal-to-noise at other absolute intensities (the untagged species
  // keep theirs).
  const double intensity_scale = argc > 5 ? std::atof(argv[5]) : 1.0;
  if (runs < 1 || per_run < 0 || noise_peaks < 0 || !(intensity_scale > 0)) {
    print_error_text("usage: trust_table [--write FILE] [runs] [species per run] [first seed] [noise peaks] [scale]\n");
    return 2;
  }
  build_default_settings();
  settings_tree()->remove_comments();
  init_scoring();
  settings_for_update().PatternMatching.iScansPerMessage = 0;  // no progress lines
  const double tol = settings().PatternMatching.fMaximumMassToChargeError;
  const ScoreBands bands = score_bands();
  const int top = bands.top();

  // The inclusion list's default cut.
  const int cut = settings().OutputCSV.fMinScore;
  int kept = 0, kept_true = 0;
  std::vector<BandCount> counts(static_cast<size_t>(top) + 1);
  std::vector<Planted> all;
  for (int r = 0; r < runs; ++r) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(r);
    std::vector<Planted> planted = plant(seed, per_run);
    ExampleRunOptions options;
    options.seed = static_cast<uint32_t>(seed);
    options.ms1_scans = kMs1Scans;
    options.untagged = kMs1Scans / 5;  // as dense in time as in the example run
    options.noise_peaks = noise_peaks;
    options.noise_level = intensity_scale;
    options.tagged.clear();
    for (Planted& p : planted) {
      p.species.apex *= intensity_scale;
      options.tagged.push_back(p.species);
    }
    const MsRun run = make_example_run(options);
    if (write != nullptr) {
      write_mzxml(write, run);
      print_text(format_text("wrote %s: %d scans, %d tagged species\n", write, run.scan_total(), per_run));
      return 0;
    }
    std::vector<int> ms1;
    for (int k = 1; k <= run.scan_total(); ++k)
      if (run.scan(k).header.msLevel == 1) ms1.push_back(k);
    for (Planted& p : planted) {
      p.t_first = ms1_time(run, ms1, p.species.centre - p.species.half_width);
      p.t_last = ms1_time(run, ms1, p.species.centre + p.species.half_width);
    }

    std::vector<PatternMatch> matches;
    SearchContext context(settings());
    search_run(context, run, matches);
    const std::vector<MemberSet> member_sets = group_matches(matches);
    const GroupTable table = build_group_table(context, run, member_sets);
    for (const MatchGroup& g : table.groups) {
        const int band = bands.bin(g.score);
      const double t = (rt(run, g.best->first_scan) + rt(run, g.best->last_scan)) * 0.5;
      bool is_true = false;
      for (Planted& p : planted) {
        if (p.species.charge != g.best->charge || t < p.t_first || t > p.t_last) continue;
        for (int k = 0; k < kIsotopePeaks; ++k) {
          const double mz = (p.species.mass + p.species.charge * kProtonInRun + k) / p.species.charge;
          if (std::fabs(g.mean_mz - mz) <= tol) {
            is_true = true;
            p.best_score = std::max(p.best_score, g.score);
          }
        }
      }
      ++counts[static_cast<size_t>(band)].groups;
      if (is_true) ++counts[static_cast<size_t>(band)].true_groups;
      if (g.score >= cut) {
        ++kept;
        kept_true += is_true ? 1 : 0;
      }
    }
    all.insert(all.end(), planted.begin(), planted.end());
  }

  const int planted_total = static_cast<int>(all.size());
  print_text(format_text("\n%d runs (seeds %d to %d) of %d MS1 scans with %d noise peaks each, %d tagged species "
                         "per run (%d in all), intensities x %g, built-in settings\n\n",
                         runs, first_seed, first_seed + static_cast<uint64_t>(runs) - 1, kMs1Scans, noise_peaks,
                         per_run, planted_total, intensity_scale));
  print_text("| score band | groups | true | precision | recall from the top band down |\n"
             "|---|---:|---:|---:|---:|\n");
  int found = 0;
  for (int b = top; b >= 0; --b) {
    for (const Planted& p : all) found += p.best_score != -HUGE_VAL && bands.bin(p.best_score) == b ? 1 : 0;
    const BandCount& c = counts[static_cast<size_t>(b)];
    print_text(format_text("| %s | %d | %d | %s | %s |\n", bands.label(b), c.groups, c.true_groups,
                           percent(c.true_groups, c.groups), percent(found, planted_total)));
  }

  print_text(format_text("\nGroups scoring %d or more (OutputCSV/fMinScore): %d, of which %d true (%s).\n\n", cut,
                         kept, kept_true, percent(kept_true, kept)));

  print_text(format_text("| signal-to-noise | species | found at %d or more | found at any score |\n"
                         "|---|---:|---:|---:|\n",
                         cut));
  for (int i = 0; i < kSnrBins; ++i) {
    int n = 0, at_cut = 0, any = 0;
    for (const Planted& p : all) {
      if (p.snr < kSnrEdges[i] || p.snr >= kSnrEdges[i + 1]) continue;
      ++n;
      at_cut += p.best_score >= cut ? 1 : 0;
      any += p.best_score != -HUGE_VAL ? 1 : 0;
    }
    print_text(format_text("| %g to %g | %d | %s | %s |\n", kSnrEdges[i], kSnrEdges[i + 1], n, percent(at_cut, n),
                           percent(any, n)));
  }
  return 0;
}
