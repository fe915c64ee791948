// The evidence on runs built peak by peak from exact isotope patterns, so
// that each case holds one mechanism: a tagged molecule, or two untagged
// envelopes 2/z apart that together look like the tag's 1:2:1 triplet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"
#include "evidence/constructed_run.h"
#include "evidence/group_evidence.h"
#include "evidence/spacing_precision.h"
#include "analysis/grouping.h"

namespace vexilor {
namespace {

class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
  }
  double gauss() {
    const double u = std::max(uniform(), 1e-300), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  uint64_t state_;
};

constexpr int kScans = 60;
const TagModel kDibromide{{0.2569476, 0.0, 0.4999048, 0.0, 0.2431476}, {0, 1.9979535, 3.9959070}};

MsRun empty_run() { return test_support::empty_ms1_run(kScans); }

// The ion's centroids in every scan of its elution (a Gaussian over scans),
// each placed with a centroid error of ppm standard deviations.
void add_ion(MsRun& run, const Composition& molecule, int z, double apex_scan, double width, double apex,
             double ppm, Noise& noise) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(molecule, 10);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  for (int k = 0; k < kScans; ++k) {
    const double shape = std::exp(-0.5 * std::pow((k - apex_scan) / width, 2));
    if (shape < 1e-3) continue;
    for (const AggregatePeak& p : pattern) {
      const double intensity = apex * shape * p.abundance / top;
      if (intensity < 100) continue;
      const double mz = (p.mass + z * kProton) / z;
      run.scans[static_cast<size_t>(k)].peaks.push_back({mz * (1 + ppm * 1e-6 * noise.gauss()), intensity});
    }
  }
}

using test_support::sort_peaks;

// The group the search would report on these peaks: lightest peak, scans
// and the pooled intensities on the 1/z grid.
struct Built {
  GroupView view;
  PatternMatch pooled;
};

Built group_at(const MsRun& run, double lightest_mz, int z, int first, int last) {
  Built b;
  b.pooled.charge = static_cast<int8_t>(z);
  for (int k = first; k <= last; ++k) {
    for (const Peak& p : run.scan(k).peaks) {
      const double steps = (p.mz - lightest_mz) * z;
      const int offset = static_cast<int>(std::lround(steps));
      if (offset < -4 || offset > 15 || std::fabs(p.mz - (lightest_mz + offset * 1.00235 / z)) > 0.025) continue;
      b.pooled.observed_at(offset) += p.intensity;
    }
  }
  b.view.lightest_mz = lightest_mz;
  b.view.charge = z;
  b.view.first_scan = first;
  b.view.last_scan = last;
  b.view.sulfur = 1;
  return b;
}

GroupEvidence measure(const MsRun& run, Built& b, const TagModel& tag = kDibromide) {
  b.view.pooled = &b.pooled;
  GroupEvidence e;
  // The ions below carry 1 ppm centroid errors: sqrt(2) ppm per spacing.
  measure_group(run, b.view, tag, SpacingPrecision::from_model(std::sqrt(2.0), 0), 0.025, e);
  return e;
}

Composition tagged(double carrier_mass) { return test_support::tagged_carrier(carrier_mass); }

TEST(Evidence, TaggedMoleculeAgainstTwoEnvelopes) {
  for (int z = 1; z <= 5; ++z) {
    SCOPED_TRACE(z);
    Noise noise(z);
    // A tagged molecule of about 1.9 kDa.
    MsRun run = empty_run();
    const Composition molecule = tagged(1650 + 40 * z);
    add_ion(run, molecule, z, 30, 6, 2e6, 1.0, noise);
    sort_peaks(run);
    const double mz = (molecule.monoisotopic_mass() + z * kProton) / z;
    Built b = group_at(run, mz, z, 15, 45);
    const GroupEvidence t = measure(run, b);
    ASSERT_TRUE(t.spacing_error_ppm && t.spacing_z && t.ratio_drift && t.two_envelope_ratio && t.mass_defect_shift);
    EXPECT_LT(std::fabs(*t.spacing_z), 3);
    EXPECT_LT(std::fabs(*t.spacing_error_ppm), 1.0);
    EXPECT_LT(*t.ratio_drift, 0.1);
    EXPECT_GT(*t.two_envelope_ratio, 1.5);
    // Two bromines put the molecule some 0.2 Da below a peptide's defect.
    EXPECT_LT(*t.mass_defect_shift, -0.12);

    // Two untagged envelopes whose monoisotopic masses differ by 2 Da plus
    // what chance gives within the tolerance (here N - C, 2.00307 Da), the
    // second taller, so that the triplet reads about 1:2:1. Once at the
    // same time, once with the second eluting later.
    for (double delay : {0.0, 4.0}) {
      SCOPED_TRACE(delay);
      MsRun pair = empty_run();
      const Composition a = averagine(1900);
      Composition b2 = a;
      b2[Element::N] += 1;
      b2[Element::C] -= 1;
      add_ion(pair, a, z, 30, 6, 2e6, 1.0, noise);
      add_ion(pair, b2, z, 30 + delay, 6, 2.9e6, 1.0, noise);
      sort_peaks(pair);
      const double mz_a = (a.monoisotopic_mass() + z * kProton) / z;
      Built o = group_at(pair, mz_a, z, 15, 45);
      const GroupEvidence f = measure(pair, o);
      ASSERT_TRUE(f.spacing_z && f.two_envelope_ratio && f.ratio_drift && f.mass_defect_shift);
      // The second molecule's lightest peak sits 2.0031 Da up, the tag's +2
      // centroid near 1.9996: 1.8 ppm of the mass.
      EXPECT_GT(std::fabs(*f.spacing_error_ppm), 1.0);
      EXPECT_GT(std::fabs(*f.spacing_z), 4);
      EXPECT_LT(*f.two_envelope_ratio, 1.0);
      EXPECT_NEAR(*f.mass_defect_shift, 0, 0.1);
      if (delay > 0) {
        EXPECT_GT(*f.ratio_drift, 0.5);
      }
    }
  }
}

TEST(Evidence, WithoutExactOffsetsOrWithOneScan) {
  Noise noise(7);
  MsRun run = empty_run();
  const Composition molecule = tagged(1500);
  add_ion(run, molecule, 2, 30, 6, 2e6, 1.0, noise);
  sort_peaks(run);
  const double mz = (molecule.monoisotopic_mass() + 2 * kProton) / 2;
  Built b = group_at(run, mz, 2, 15, 45);
  const TagModel nominal_only{kDibromide.abundance, {}};
  const GroupEvidence e = measure(run, b, nominal_only);
  EXPECT_FALSE(e.spacing_error_ppm);
  EXPECT_FALSE(e.spacing_z);
  EXPECT_TRUE(e.ratio_drift);
  EXPECT_TRUE(e.two_envelope_ratio);

  Built one = group_at(run, mz, 2, 30, 30);
  const GroupEvidence single = measure(run, one);
  EXPECT_TRUE(single.spacing_z);
  EXPECT_FALSE(single.ratio_drift);
}

TEST(Evidence, ExpectedPatternUsesTheTagsExactOffsets) {
  // At 2 kDa the tag's +2 and +4 centroids carry the carrier's 13C forms
  // (chemistry_test derives 1.9996 and 4.0001 by hand).
  const std::vector<ExpectedPeak> p = expected_tagged_pattern(kDibromide, 2000, 1, 5);
  EXPECT_NEAR(p[2].offset, 1.9996, 0.0004);
  EXPECT_NEAR(p[4].offset, 4.0001, 0.0004);
  EXPECT_NEAR(p[0].offset, 0, 1e-12);
}

TEST(Evidence, ChargeStatesOfOneMolecule) {
  // Ranks 1..4: a molecule at charges 2 and 3 (ranks 2 and 4), another at 2.
  const double mass = 2400;
  auto view = [](double m, int z, int first, int last) {
    GroupView v;
    v.charge = z;
    v.lightest_mz = m / z + kProton;
    v.first_scan = first;
    v.last_scan = last;
    return v;
  };
  std::vector<GroupView> groups = {view(1800, 2, 1, 40), view(mass, 2, 10, 40), view(1800, 4, 100, 140),
                                   view(mass + 0.01, 3, 30, 60)};
  std::vector<GroupEvidence> e(groups.size());
  link_charge_states(groups, {0, 0, 0, 0}, 0.025, e);
  EXPECT_FALSE(e[0].charge_partner);
  EXPECT_EQ(e[1].charge_partner, 4);
  EXPECT_EQ(e[3].charge_partner, 2);
  EXPECT_FALSE(e[2].charge_partner);  // charge 4 is two steps from 2, and elutes elsewhere
  EXPECT_EQ(e[0].molecule, 1);
  EXPECT_EQ(e[1].molecule, 2);
  EXPECT_EQ(e[3].molecule, 2);
  EXPECT_EQ(e[2].molecule, 3);
}

TEST(Evidence, RunMeasuresItsOwnSpacingPrecision) {
  // Many untagged envelopes with centroid errors of 2 ppm: a spacing, the
  // difference of two centroids, scatters by 2 * sqrt(2) ppm. With 300 ppm
  // errors, as on an ion trap, the spacings carry nothing.
  for (double ppm : {2.0, 300.0}) {
    SCOPED_TRACE(ppm);
    Noise noise(11);
    MsRun run = empty_run();
    for (int i = 0; i < 400; ++i) {
      const int z = 1 + i % 3;
      add_ion(run, averagine(600 + 9.7 * i), z, noise.uniform() * kScans, 4, 1e5 + 1e6 * noise.uniform(), ppm, noise);
    }
    sort_peaks(run);
    const SpacingPrecision p = SpacingPrecision::measure(run, 0.025);
    if (ppm < 10) {
      ASSERT_TRUE(p.usable());
      EXPECT_NEAR(p.sigma_ppm(5e5), 2 * std::sqrt(2.0), 1.0);
    } else {
      EXPECT_FALSE(p.usable());
    }
  }
}

}  // namespace
}  // namespace vexilor

#include "analysis/analysis_test_support.h"
#include "analysis/search.h"
#include "evidence/run_evidence.h"

namespace vexilor {
namespace {

// The whole path on a run searched as the program searches it: a tagged
// molecule and a pair of untagged envelopes 2 Da apart at every charge
// (charge 1 searched with iMinimumCharge = 1), among untagged envelopes
// enough for the run to measure its precision. The tagged group is told
// from the pair by its evidence, and comes out surer.
TEST(Evidence, SearchedRunTellsTheTagFromTheOverlap) {
  for (int z = 1; z <= 5; ++z) {
    SCOPED_TRACE(z);
    DefaultAnalysisSettings defaults;
    settings_for_update().PatternMatching.iMinimumCharge = 1;
    settings_for_update().tag_offsets = {kDibromide.exact_offsets};
    Noise noise(100 + z);
    MsRun run = empty_run();
    const Composition molecule = tagged(1650 + 40 * z);
    add_ion(run, molecule, z, 30, 6, 3e6, 0.5, noise);
    const Composition a = averagine(2600);
    Composition b = a;
    b[Element::N] += 1;
    b[Element::C] -= 1;
    add_ion(run, a, z, 30, 6, 2e6, 0.5, noise);
    add_ion(run, b, z, 30, 6, 2.9e6, 0.5, noise);
    for (int i = 0; i < 300; ++i)
      add_ion(run, averagine(700 + 13.1 * i), 1 + i % 3, noise.uniform() * kScans, 5, 2e5 + 2e6 * noise.uniform(), 0.5,
              noise);
    sort_peaks(run);

    std::vector<PatternMatch> matches;
    SearchContext context(settings());
    search_run(context, run, matches);
    const GroupTable table = build_group_table(context, run, group_matches_quietly(matches));
    const DecoySearch decoys = search_decoys(settings(), decoy_tags(settings(), settings().tag_offsets), run, 1);
    const RunEvidence evidence = gather_evidence(evidence_input(run, table, settings(), decoys, {}));
    ASSERT_TRUE(evidence.spacing_precision_ppm);

    const double tag_mz = (molecule.monoisotopic_mass() + z * kProton) / z;
    const double pair_mz = (a.monoisotopic_mass() + z * kProton) / z;
    const GroupEvidence* tag = nullptr;
    const GroupEvidence* pair = nullptr;
    size_t rank = 0;
    for (auto it = table.by_score.rbegin(); it != table.by_score.rend(); ++it, ++rank) {
      const MatchGroup& g = **it;
      if (g.best->charge != z) continue;
      if (tag == nullptr && std::fabs(g.mean_mz - tag_mz) < 0.01) tag = &evidence.groups[rank];
      if (pair == nullptr && std::fabs(g.mean_mz - pair_mz) < 0.01) pair = &evidence.groups[rank];
    }
    ASSERT_NE(tag, nullptr);
    ASSERT_TRUE(tag->spacing_z);
    EXPECT_LT(std::fabs(*tag->spacing_z), 4);
    EXPECT_TRUE(tag->decoy_q);
    // The overlap makes a group from charge 3 up (below, its triplet
    // does not pass the search's filters); it is doubtful and below the tag.
    if (z >= 3) {
      ASSERT_NE(pair, nullptr);
    }
    if (pair != nullptr) {
      EXPECT_LT(pair->discriminant, tag->discriminant);
      EXPECT_EQ(pair->verdict, Verdict::Doubtful);
    }
    EXPECT_GT(tag->discriminant, 0);

    // Calibrated on its own, a group takes its bin's share as its
    // posterior: the tag (a high score, its mass defect well below an
    // untagged molecule's) the upper bin's, the overlap the lower one's.
    EvidenceInput calibrated = evidence_input(run, table, settings(), decoys, {});
    calibrated.calibration = TwoBinCalibration{0, -0.15, 0.05, 0.3};
    const RunEvidence own = gather_evidence(calibrated);
    const size_t tag_rank = static_cast<size_t>(tag - evidence.groups.data());
    ASSERT_TRUE(own.groups[tag_rank].confidence);
    ASSERT_TRUE(tag->mass_defect_shift);
    EXPECT_LT(*tag->mass_defect_shift, -0.15);
    // The decoys' own estimate still caps it.
    ASSERT_TRUE(tag->confidence);
    EXPECT_DOUBLE_EQ(*own.groups[tag_rank].confidence, std::min(0.3, *tag->confidence));
    EXPECT_NE(own.groups[tag_rank].verdict, Verdict::Tag);
    if (pair != nullptr) {
      const GroupEvidence& p = own.groups[static_cast<size_t>(pair - evidence.groups.data())];
      ASSERT_TRUE(p.confidence);
      EXPECT_LE(*p.confidence, 0.05);
    }
  }
}

}  // namespace
}  // namespace vexilor
