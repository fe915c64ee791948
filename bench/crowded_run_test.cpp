#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "bench/crowded_run.h"
#include "chemistry/isotope_pattern.h"

namespace vexilor {
namespace {

// A short run: a few hundred ions, enough to show every step.
CrowdedRunOptions small_run(uint64_t seed) {
  CrowdedRunOptions o;
  o.seed = seed;
  o.minutes = 2;
  o.untagged = 300;
  o.tagged = 6;
  o.lookalikes = 3;
  o.noise_peaks = 200;
  return o;
}

TEST(CrowdedRun, IsTheSameRunForTheSameSeed) {
  const CrowdedRun a = make_crowded_run(small_run(3));
  const CrowdedRun b = make_crowded_run(small_run(3));
  const CrowdedRun c = make_crowded_run(small_run(4));
  ASSERT_EQ(a.run.scan_total(), b.run.scan_total());
  ASSERT_GT(a.run.scan_total(), 100);
  for (int k = 1; k <= a.run.scan_total(); ++k) {
    const Scan& x = a.run.scan(k);
    const Scan& y = b.run.scan(k);
    ASSERT_EQ(x.header.retentionTime, y.header.retentionTime) << k;
    ASSERT_EQ(x.peaks.size(), y.peaks.size()) << k;
    for (size_t i = 0; i < x.peaks.size(); ++i) {
      ASSERT_EQ(x.peaks[i].mz, y.peaks[i].mz) << k << " " << i;
      ASSERT_EQ(x.peaks[i].intensity, y.peaks[i].intensity) << k << " " << i;
    }
  }
  ASSERT_EQ(a.ions.size(), b.ions.size());
  for (size_t i = 0; i < a.ions.size(); ++i) {
    EXPECT_EQ(formula(a.ions[i].composition), formula(b.ions[i].composition)) << i;
    EXPECT_EQ(a.ions[i].rt_apex_s, b.ions[i].rt_apex_s) << i;
    EXPECT_EQ(a.ions[i].apex_intensity, b.ions[i].apex_intensity) << i;
  }
  EXPECT_NE(formula(a.ions[0].composition), formula(c.ions[0].composition));
}

// Reference masses (atomic mass evaluation): 12C 12, 1H 1.00782503207,
// 16O 15.99491461956, 79Br 78.9183371, 35Cl 34.96885268; proton 1.00727646688.
TEST(CrowdedRun, TagsAndIonsCarryTheReferenceMasses) {
  EXPECT_NEAR(tag_composition(IonKind::Tagged).monoisotopic_mass(),
              7 * 12 + 2 * 1.00782503207 + 2 * 78.9183371 + 15.99491461956, 1e-9);
  EXPECT_NEAR(tag_composition(IonKind::Dichloride).monoisotopic_mass(),
              7 * 12 + 2 * 1.00782503207 + 2 * 34.96885268 + 15.99491461956, 1e-9);
  EXPECT_EQ(formula(tag_composition(IonKind::Tagged)), "C7H2OBr2");
  const CrowdedRun r = make_crowded_run(small_run(5));
  int tagged = 0;
  for (const PlantedIon& ion : r.ions) {
    EXPECT_NEAR(ion.mz_lightest, (ion.mono_mass + ion.charge * 1.00727646688) / ion.charge, 1e-9) << ion.id;
    EXPECT_NEAR(ion.isotope_mz[0], ion.mz_lightest, 1e-9) << ion.id;
    if (ion.kind != IonKind::Tagged) continue;
    ++tagged;
    EXPECT_EQ(ion.composition[Element::Br], 2) << ion.id;
  }
  EXPECT_EQ(tagged, 6 + [&] {
    int partners = 0;
    for (const PlantedIon& ion : r.ions) partners += ion.kind == IonKind::Tagged && ion.partner < ion.id && ion.partner > 0;
    return partners;
  }());
}

// At a resolving power that merges each nominal offset into one centroid,
// the +2 centroid of a tagged 2 kDa ion is the exact aggregate +2 (the tag's
// 81Br79Br mixed with the carrier's 13C2, 34S, 18O forms), about 0.8 ppm
// above the bare bromine offset and 2.7 ppm below an untagged M+2 (2.005).
TEST(CrowdedRun, TaggedPlusTwoCentroidIsTheExactAggregateOne) {
  Composition molecule = averagine(1740);
  molecule += tag_composition(IonKind::Tagged);
  const int z = 2;
  const Resolution orbitrap{240000, Analyser::Orbitrap};
  const std::vector<Peak> centroids = ion_centroids(molecule, z, orbitrap);
  const std::vector<AggregatePeak> aggregate = aggregate_pattern(molecule, 5);
  const double mono = molecule.monoisotopic_mass();
  const double expected = (aggregate[2].mass + z * kProton) / z;
  const auto near = std::min_element(centroids.begin(), centroids.end(), [&](const Peak& a, const Peak& b) {
    return std::fabs(a.mz - expected) < std::fabs(b.mz - expected);
  });
  ASSERT_NE(near, centroids.end());
  const double ppm = 1e6 / expected;
  EXPECT_NEAR((near->mz - expected) * ppm, 0, 0.05);
  EXPECT_GT((near->mz - (mono + 1.9979535 + z * kProton) / z) * ppm, 0.6);
  EXPECT_LT((near->mz - (mono + 2.005 + z * kProton) / z) * ppm, -2.0);
  // One centroid per nominal offset, in the tag's proportions.
  EXPECT_NEAR(near->intensity, 1.0, 1e-12);
  EXPECT_NEAR(centroids[0].intensity, aggregate[0].abundance / aggregate[2].abundance, 1e-3);
}

// Sticks closer than about the peak width become one centroid at their
// intensity-weighted mean with their summed intensity; farther apart they
// stay two. FWHM at m/z 1000: 60000 * sqrt(400/1000) on an orbital trap
// gives 0.02635; a time-of-flight analyser keeps 60000 (0.016667).
TEST(CrowdedRun, MergesWhatTheResolutionCannotSeparate) {
  const Resolution orbitrap{60000, Analyser::Orbitrap};
  const Resolution tof{60000, Analyser::TimeOfFlight};
  EXPECT_NEAR(orbitrap.fwhm(1000), 1000 / (60000 * std::sqrt(0.4)), 1e-12);
  EXPECT_NEAR(tof.fwhm(1000), 1000.0 / 60000, 1e-12);
  struct Row {
    Resolution resolution;
    double separation;  // in FWHM
    double second;      // intensity of the heavier stick; the lighter one's is 1
    size_t centroids;
  } rows[] = {
      {orbitrap, 0.3, 1, 1}, {orbitrap, 0.6, 1, 1}, {orbitrap, 0.6, 3, 1}, {tof, 0.5, 0.2, 1},
      {orbitrap, 1.5, 1, 2}, {tof, 2.0, 3, 2},       {tof, 5.0, 1, 2},
  };
  for (const Row& row : rows) {
    const double width = row.resolution.fwhm(1000);
    const double heavier = 1000 + row.separation * width;
    const std::vector<Peak> out = merge_at_resolution({{heavier, row.second}, {1000, 1}}, row.resolution);
    ASSERT_EQ(out.size(), row.centroids) << row.separation << " " << row.second;
    if (row.centroids == 1) {
      EXPECT_NEAR(out[0].mz, (1000 + heavier * row.second) / (1 + row.second), 1e-3 * width) << row.separation;
      EXPECT_NEAR(out[0].intensity, 1 + row.second, 1e-6) << row.separation;
    } else {
      // Resolved: each near its own place, pulled by less than a tenth of the width.
      EXPECT_NEAR(out[0].mz, 1000, 0.1 * width) << row.separation;
      EXPECT_NEAR(out[1].mz, heavier, 0.1 * width) << row.separation;
    }
  }
}

// The lightest and +2 centroids of strong tagged ions in the apex scan lie
// at the exact m/z of the ion's own centroids (at this resolution the +2
// of a light ion is partly resolved, so not always the aggregate +2) within
// the error the options set: the centroid error alone (no calibration
// offset), then with the drifting offset.
TEST(CrowdedRun, TaggedCentroidsLieAtTheirExactMzWithinTheOptionsError) {
  struct Row {
    double drift, jitter, at_limit, floor;
  } rows[] = {{0, 0, 0, 0.05}, {3, 0.7, 8, 0.5}};
  for (const Row& row : rows) {
    CrowdedRunOptions o = small_run(7);
    o.untagged = 0;
    o.lookalikes = 0;
    o.tagged = 8;
    o.tagged_charge_low = 2;
    o.tagged_mass_high = 3000;
    o.tagged_partner_fraction = 0;
    o.snr_low = 100;
    o.resolution = {240000, Analyser::Orbitrap};
    o.calibration_drift_ppm = row.drift;
    o.calibration_jitter_ppm = row.jitter;
    o.ppm_at_limit = row.at_limit;
    o.ppm_floor = row.floor;
    const CrowdedRun r = make_crowded_run(o);
    double largest_error = 0;
    for (const PlantedIon& ion : r.ions) {
      int apex = 1;
      for (int k = 1; k <= r.run.scan_total(); ++k)
        if (std::fabs(r.run.scan(k).header.retentionTime - ion.rt_apex_s) <
            std::fabs(r.run.scan(apex).header.retentionTime - ion.rt_apex_s))
          apex = k;
      const auto own = [&](double mz) {
        return std::min_element(ion.centroids.begin(), ion.centroids.end(), [&](const Peak& a, const Peak& b) {
                 return std::fabs(a.mz - mz) < std::fabs(b.mz - mz);
               })->mz;
      };
      EXPECT_NEAR(own(ion.isotope_mz[0]), ion.mz_lightest, 1e-9) << ion.id;
      for (double exact : {ion.mz_lightest, own(ion.isotope_mz[2])}) {
        const std::vector<Peak>& peaks = r.run.scan(apex).peaks;
        const auto near = std::min_element(peaks.begin(), peaks.end(), [&](const Peak& a, const Peak& b) {
          return std::fabs(a.mz - exact) < std::fabs(b.mz - exact);
        });
        ASSERT_NE(near, peaks.end());
        const double sd = std::max(row.floor, row.at_limit * std::sqrt(o.detection_limit / near->intensity));
        // Five standard deviations, plus the 32-bit rounding of the file (0.06 ppm).
        const double bound = 5 * std::sqrt(row.drift * row.drift + row.jitter * row.jitter + sd * sd) + 0.06;
        const double error = (near->mz - exact) / exact * 1e6;
        EXPECT_LT(std::fabs(error), bound) << ion.id << " " << exact;
        largest_error = std::max(largest_error, std::fabs(error));
      }
    }
    EXPECT_GT(largest_error, 0.02) << "no error applied";
  }
}

// Hidden species lie under their envelope as planted: coincident ones with
// the tag's first peak on one of the envelope's first three peaks (within a
// few mDa), interleaved ones between its peaks; same charge, co-eluting,
// the envelope 2 to 20 times taller.
TEST(CrowdedRun, PlantsHiddenSpeciesUnderTallerEnvelopes) {
  CrowdedRunOptions o = small_run(5);
  o.hidden = 8;
  const CrowdedRun run = make_crowded_run(o);
  int coincident = 0, interleaved = 0;
  for (const PlantedIon& tag : run.ions) {
    if (tag.hidden_by == 0) continue;
    SCOPED_TRACE(tag.id);
    ASSERT_EQ(tag.kind, IonKind::Tagged);
    const PlantedIon& env = run.ions[static_cast<size_t>(tag.hidden_by) - 1];
    EXPECT_EQ(env.kind, IonKind::Peptide);
    EXPECT_EQ(env.charge, tag.charge);
    EXPECT_GE(env.apex_intensity, 2 * tag.apex_intensity * 0.999);
    EXPECT_LE(env.apex_intensity, 20 * tag.apex_intensity * 1.001);
    EXPECT_LT(std::fabs(env.rt_apex_s - tag.rt_apex_s), tag.sigma_lead_s);
    const double steps = (tag.mz_lightest - env.mz_lightest) / (1.00287 / tag.charge);
    const double off = steps - std::round(steps);
    if (std::string(tag.hidden_how) == "coincident") {
      ++coincident;
      EXPECT_LT(std::fabs(off) * 1.00287 / tag.charge, 0.003);
      EXPECT_GE(std::round(steps), 0);
      EXPECT_LE(std::round(steps), 2);
    } else {
      ++interleaved;
      EXPECT_EQ(std::string(tag.hidden_how), "interleaved");
      EXPECT_GT(std::fabs(off), 0.19);
    }
  }
  EXPECT_EQ(coincident, 4);
  EXPECT_EQ(interleaved, 4);
}

}  // namespace
}  // namespace vexilor
