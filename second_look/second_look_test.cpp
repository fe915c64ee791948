// The second look on runs built peak by peak from exact isotope patterns: a
// tagged molecule whose peaks sit between those of a much taller untagged
// envelope of its charge, and envelopes with no tag at all.

#include "second_look/second_look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>

#include "analysis/analysis_test_support.h"
#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"
#include "evidence/constructed_run.h"
#include "second_look/coincident.h"
#include "second_look/crowd.h"
#include "second_look/peak_lists.h"

namespace vexilor {
namespace {

constexpr int kScans = 60;
constexpr double kTolerance = 0.025;  // DefaultAnalysisSettings' m/z tolerance

MsRun empty_run() { return test_support::empty_ms1_run(kScans); }

// The ion's exact centroids in every scan of its elution (a Gaussian over
// scans with its apex at scan 30), its monoisotopic peak at mono_mz.
void add_ion(MsRun& run, const Composition& molecule, int z, double mono_mz, double apex) {
  const std::vector<AggregatePeak> pattern = aggregate_pattern(molecule, 10);
  double top = 0;
  for (const AggregatePeak& p : pattern) top = std::max(top, p.abundance);
  const double mono = pattern.front().mass;
  for (int k = 0; k < kScans; ++k) {
    const double shape = std::exp(-0.5 * std::pow((k - 30) / 6.0, 2));
    for (const AggregatePeak& p : pattern) {
      const double intensity = apex * shape * p.abundance / top;
      if (intensity < 100) continue;
      run.scans[static_cast<size_t>(k)].peaks.push_back({mono_mz + (p.mass - mono) / z, intensity});
    }
  }
  test_support::sort_peaks(run);
}

Composition tagged(double carrier_mass) { return test_support::tagged_carrier(carrier_mass); }

double mono_mz(const Composition& c, int z) { return (c.monoisotopic_mass() + z * kProton) / z; }

struct Searched {
  std::vector<PatternMatch> matches;
  GroupTable table;
};

Searched search(const MsRun& run) {
  Searched s;
  SearchContext context(settings());
  search_run(context, run, s.matches);
  s.table = build_group_table(context, run, group_matches_quietly(s.matches));
  return s;
}

bool has_group_at(const GroupTable& table, int z, double mz) {
  return std::any_of(table.groups.begin(), table.groups.end(), [&](const MatchGroup& g) {
    return g.best->charge == z && std::fabs(g.mean_mz - mz) < kTolerance;
  });
}

// A DefaultAnalysisSettings that also searches charge 1 when asked.
void search_charge_one(bool on) {
  settings_for_update().PatternMatching.iMinimumCharge = on ? 1 : 2;
}

// The tag's peaks about 0.3/z above an envelope 20 times taller: the
// envelope's peaks make the tag's noise ratio fail, so the search misses
// it; without them the second look finds it, and only it.
TEST(SecondLook, FindsATagInterleavedWithATallerEnvelope) {
  for (int z = 1; z <= 5; ++z) {
    SCOPED_TRACE(z);
    const DefaultAnalysisSettings defaults;
    search_charge_one(z == 1);
    MsRun run = empty_run();
    const Composition molecule = tagged(1250 + 60 * z);
    const double tag_mz = mono_mz(molecule, z);
    add_ion(run, molecule, z, tag_mz, 2e5);
    add_ion(run, averagine(1300 + 60 * z), z, tag_mz + 0.3 / z, 4e6);

    const Searched specified = search(run);
    ASSERT_FALSE(has_group_at(specified.table, z, tag_mz));
    const SecondLook look(settings(), run, specified.matches, specified.table);
    EXPECT_GT(look.places(), 0);
    ASSERT_EQ(look.groups().groups.size(), 1u);
    const MatchGroup& g = look.groups().groups.front();
    EXPECT_EQ(g.best->charge, z);
    EXPECT_NEAR(g.mean_mz, tag_mz, kTolerance);
    EXPECT_TRUE(std::isfinite(g.score));
    // The same records on worker threads.
    const SecondLook threaded(settings(), run, specified.matches, specified.table, {}, 3);
    ASSERT_EQ(threaded.matches().size(), look.matches().size());
    for (size_t i = 0; i < look.matches().size(); ++i) EXPECT_EQ(threaded.matches()[i].mz, look.matches()[i].mz);

    // Its evidence, made on its own against the decoys' second look: one
    // entry, with a decoy q-value.
    const DecoySearch decoys = search_decoys(settings(), run, 1);
    const std::vector<SecondLook> decoy_looks = second_look_decoys(settings(), run, decoys);
    ASSERT_EQ(decoy_looks.size(), decoys.decoys.size());
    const EvidenceInput input = evidence_input(run, specified.table, settings(), decoys, {});
    const RunEvidence evidence = second_look_evidence(input, look, decoy_looks);
    ASSERT_EQ(evidence.groups.size(), 1u);
    EXPECT_TRUE(evidence.groups[0].decoy_q);

    // The same tag searched on its own is what the second look recovers:
    // its group lies where the specified search finds it without the
    // envelope.
    MsRun alone = empty_run();
    add_ion(alone, molecule, z, tag_mz, 2e5);
    const Searched tag_alone = search(alone);
    ASSERT_TRUE(has_group_at(tag_alone.table, z, g.mean_mz));
    // ... and where the search already finds the tag, the second look
    // adds nothing.
    const SecondLook again(settings(), alone, tag_alone.matches, tag_alone.table);
    EXPECT_TRUE(again.groups().groups.empty());
  }
}

// Where an envelope of charge `other` starts above a tag's first peak of
// charge z so that its first ten peaks keep furthest from the tag's grid
// (a peak on the grid is the coincident case, not the crowd's).
double off_grid_offset(int z, int other) {
  double best = 0, best_gap = -1;
  for (int step = 1; step < 100; ++step) {
    const double d = step / (100.0 * other);
    double gap = HUGE_VAL;
    for (int k = 0; k < 10; ++k) {
      const double at = (d + k * kEnvelopeSpacing / other) * z;  // in the tag's spacings
      gap = std::min(gap, std::fabs(at - std::round(at)) / z);
    }
    if (gap > best_gap) {
      best_gap = gap;
      best = d;
    }
  }
  return best;
}

// The tag's window crowded by an envelope of another charge, 20 times
// taller, whose peaks fall between the tag's: the tag fails the noise rule
// in the search, and the crowd look, taking away what that envelope
// explains off the tag's grid, finds it.
TEST(SecondLook, FindsATagInACrowdOfAnotherCharge) {
  for (int z = 2; z <= 5; ++z) {
    SCOPED_TRACE(z);
    const DefaultAnalysisSettings defaults;
    MsRun run = empty_run();
    const Composition molecule = tagged(1250 + 60 * z);
    const double tag_mz = mono_mz(molecule, z);
    add_ion(run, molecule, z, tag_mz, 2e5);
    // Charges whose grids keep clear of the tag's by more than the
    // tolerance at some offset (4 and 5 meet within 1/40 every 1 m/z).
    const int other = z == 2 ? 3 : z == 3 ? 4 : z == 4 ? 6 : 3;
    const double at = tag_mz + off_grid_offset(z, other);
    add_ion(run, averagine((at - kProton) * other), other, at, 4e6);

    const Searched specified = search(run);
    ASSERT_FALSE(has_group_at(specified.table, z, tag_mz));
    const SecondLook look(settings(), run, specified.matches, specified.table);
    EXPECT_TRUE(has_group_at(look.groups(), z, tag_mz));
    for (const MatchGroup& g : look.groups().groups) EXPECT_NEAR(g.mean_mz, tag_mz, kTolerance);
  }
}

// The envelope's exact centroid of nominal offset k above its first, m/z.
double envelope_peak_mz(const Composition& c, int z, int k) {
  const std::vector<AggregatePeak> p = aggregate_pattern(c, k + 1);
  return mono_mz(c, z) + (p[static_cast<size_t>(k)].mass - p[0].mass) / z;
}

// The tag's first peak on one of the envelope's first three peaks, the
// envelope 2 and 5 times taller than the tag's strongest: the envelope's
// peaks fall on the tag's, the specified search misses it or finds it
// (where the excess is plain), and between the two it is found once. At
// 20 times the tag is beyond what the fit tells from the envelope's shape
// (see the README's measurement): not asserted here.
// With 40 taller envelopes elsewhere in the bundle the hiding one is not
// among its tallest places, and the tag is found all the same.
TEST(SecondLook, FindsATagCoincidentWithATallerEnvelope) {
  for (int z = 1; z <= 5; ++z) {
    for (double ratio : {2.0, 5.0}) {
      for (bool crowded : {false, true}) {
        const int start = z % 3;
        SCOPED_TRACE("charge " + std::to_string(z) + ", envelope " + std::to_string(ratio) +
                     " times taller, tag on its peak " + std::to_string(start) +
                     (crowded ? ", 40 taller envelopes elsewhere" : ""));
        const DefaultAnalysisSettings defaults;
        search_charge_one(z == 1);
        MsRun run = empty_run();
        const Composition env = averagine(1200 + 80 * z);
        const double env_mz = mono_mz(env, z);
        const double tag_mz = envelope_peak_mz(env, z, start);
        const Composition molecule = tagged((tag_mz - kProton) * z - 150);
        // The tag's strongest peak (its +2, half of the pattern) 1e5; the
        // envelope's ratio times that.
        add_ion(run, molecule, z, tag_mz, 1e5);
        add_ion(run, env, z, env_mz, ratio * 1e5);
        for (int i = 0; crowded && i < 40; ++i) {
          // Far from the tag, 7 m/z apart: clear of each other's windows.
          const double at = tag_mz + 30 + 7.0 * i;
          add_ion(run, averagine((at - kProton) * z), z, at, 4e6);
        }
        const Searched specified = search(run);
        const SecondLook look(settings(), run, specified.matches, specified.table);
        const bool by_search = has_group_at(specified.table, z, tag_mz);
        const bool by_look = has_group_at(look.groups(), z, tag_mz);
        EXPECT_TRUE(by_search || by_look);
        EXPECT_FALSE(by_search && by_look);
        // Nothing else: the hiding envelope's own peaks make no group, and
        // the 40 others none that the second look's calibration would
        // believe (one of charge 5 scores 17).
        size_t believed = 0;
        for (const MatchGroup& g : look.groups().groups) {
          if (std::fabs(g.mean_mz - tag_mz) > kTolerance && g.score >= kSecondLookCalibration.cut) ++believed;
          if (!crowded) {
            EXPECT_NEAR(g.mean_mz, tag_mz, kTolerance);
          }
        }
        EXPECT_EQ(believed, 0u);
        if (!crowded) {
          EXPECT_LE(look.groups().groups.size(), by_look ? 1u : 0u);
        }
      }
    }
  }
}

// The coincident places' first fit, on one bundle's peak list: an
// envelope with a tag on its second peak is picked, the same envelope with
// an unrelated ion on one grid position instead is not, nor an envelope
// alone; the tag's comes first of all.
TEST(SecondLook, CoincidentPlacesAreWhereATagExplainsTheMisfit) {
  const DefaultAnalysisSettings defaults;
  const int z = 3;
  std::vector<Peak> peaks;
  auto add = [&](const Composition& c, double mono, double top) {
    const std::vector<AggregatePeak> p = aggregate_pattern(c, 12);
    double tallest = 0;
    for (const AggregatePeak& a : p) tallest = std::max(tallest, a.abundance);
    for (const AggregatePeak& a : p) {
      if (a.abundance * top / tallest >= 100) peaks.push_back({mono + (a.mass - p[0].mass) / z, a.abundance * top / tallest});
    }
  };
  const Composition env = averagine(1800);
  const double with_tag = 500, with_other = 560, alone = 620;
  for (double at : {with_tag, with_other, alone}) add(env, at, 1e6);
  const double tag_at = with_tag + kEnvelopeSpacing / z;
  add(tagged((tag_at - kProton) * z - 150), tag_at, 2e5);
  peaks.push_back({with_other + 4 * kEnvelopeSpacing / z, 5e5});  // another ion on the grid's position 4
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });

  const double threshold = envelope_threshold(settings());
  const std::vector<size_t> by_mz = ions_by_mz(bundle_ions(peaks, kTolerance, threshold));
  const std::vector<EnvelopePlace> envelopes = crowd_envelopes(peaks, by_mz, kTolerance, 1, 1);
  ASSERT_FALSE(settings().tag_distributions.empty());
  const std::vector<TagModel> tags = {
      {settings().tag_distributions[0], settings().tag_offsets.empty() ? std::vector<double>() : settings().tag_offsets[0]}};
  const std::vector<EnvelopePlace> places = coincident_places(peaks, envelopes, tags, 2, 5, kTolerance, threshold, 16);
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places[0].charge, z);
  EXPECT_NEAR(places[0].mz, with_tag, kTolerance);
  for (const EnvelopePlace& p : places) {
    EXPECT_GT(std::fabs(p.mz - with_other), kTolerance);
    EXPECT_GT(std::fabs(p.mz - alone), kTolerance);
  }
  EXPECT_TRUE(coincident_places(peaks, envelopes, tags, 2, 5, kTolerance, threshold, 0).empty());
}

// Untagged envelopes alone give no second-look group at any charge: one
// averagine envelope, one rich in sulfur and carbon (a shape the fit's
// grid only approximates), and two envelopes: the second 20 times lower
// either 0.3/z off the first's grid (which the first one's removal leaves
// bare) or 2/z above it, half as tall (the two overlapping envelopes that
// a tag is most often confused with).
TEST(SecondLook, EnvelopesAloneGiveNoGroup) {
  struct Case {
    const char* name;
    int sulfur, extra_carbons;
    double second_offset, second_height;  // the second envelope's, 0 for none
    int second_charge_step;               // its charge less the first's
  };
  const Case cases[] = {{"one envelope", -1, 0, 0, 0, 0},
                        {"a sulfur- and carbon-rich envelope", 4, 6, 0, 0, 0},
                        {"two envelopes interleaved", -1, 0, -0.3, 2e5, 0},
                        {"two envelopes 2/z apart", -1, 0, 2.0, 2e6, 0},
                        {"an envelope in the crowd of a taller one of charge z + 1", -1, 0, 0.6, 1e5, 1},
                        {"two envelopes 2/z apart beside a taller one of charge z + 1", -1, 0, 2.0, 2e6, 1}};
  for (const Case& c : cases) {
    for (int z = 1; z <= 5; ++z) {
      SCOPED_TRACE(std::string(c.name) + " at charge " + std::to_string(z));
      const DefaultAnalysisSettings defaults;
      search_charge_one(z == 1);
      MsRun run = empty_run();
      Composition big = averagine(1300 + 60 * z, c.sulfur);
      big[Element::C] += c.extra_carbons;
      add_ion(run, big, z, mono_mz(big, z), 4e6);
      if (c.second_height > 0) {
        const Composition small = averagine(1300 + 60 * z + c.second_offset * z);
        add_ion(run, small, z, mono_mz(big, z) + c.second_offset / z, c.second_height);
      }
      if (c.second_charge_step > 0) {
        // A third, taller envelope of the next charge between them.
        const int other = z + c.second_charge_step;
        const double at = mono_mz(big, z) + 0.3 / other;
        add_ion(run, averagine((at - kProton) * other), other, at, 2e7);
      }
      const Searched specified = search(run);
      const SecondLook look(settings(), run, specified.matches, specified.table);
      EXPECT_GT(look.places(), 0);
      EXPECT_TRUE(look.groups().groups.empty());
    }
  }
}

// Which peaks make a place, and which the envelope's removal takes.
TEST(SecondLook, PlacesAndTheEnvelopesGrid) {
  const double s = kEnvelopeSpacing / 3;
  // At charge 3 only: a tall peak with its M+1 partner (in two scans of
  // the bundle, 0.001 apart: one place); a tall peak whose partner is off
  // by more than the tolerance; one whose partner is below kPartnerShare;
  // one preceded at -1/z by a peak of kLeaderShare (the M+1 of that one,
  // itself a place); a low peak with a partner.
  const std::vector<Peak> peaks = {
      {500.0, 1e4},         {500.001, 1e4},      {500.0 + s, 3e3},    {600.0, 2e4},       {600.0 + s + 0.03, 1e4},
      {650.0, 2e4},         {650.0 + s, 3.9e3},  {700.0 - s, 1.5e4},  {700.0, 3e4},       {700.0 + s, 2e4},
      {800.0, 4999},        {800.0 + s, 1e4}};
  const std::vector<EnvelopePlace> places = envelope_places(peaks, 3, 3, kTolerance, 5000, 1, 30, 10);
  std::vector<double> at;
  for (const EnvelopePlace& p : places) at.push_back(p.mz);
  // The taller first: 700 - s (1.5e4, partner 700 at 3e4) before 500.
  EXPECT_EQ(at, (std::vector<double>{700.0 - s, 500.0}));
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[1].charge, 3);
  EXPECT_EQ(places[1].first_scan, 1);
  EXPECT_EQ(places[1].last_scan, 30);
  // The limit keeps the tallest.
  ASSERT_EQ(envelope_places(peaks, 3, 3, kTolerance, 5000, 1, 30, 1).size(), 1u);
  EXPECT_EQ(envelope_places(peaks, 3, 3, kTolerance, 5000, 1, 30, 1)[0].mz, 700.0 - s);
  // At charge 2 the partners lie 0.5 m/z away: none.
  EXPECT_TRUE(envelope_places(peaks, 2, 2, kTolerance, 5000, 1, 30, 10).empty());

  // The grid at k = 0 .. 7 goes, within the tolerance; k = -1 and 8, and
  // peaks off the grid by more than the tolerance, stay.
  std::vector<Peak> list;
  for (int k = -1; k <= 8; ++k) list.push_back({500.0 + k * s + (k == 3 ? 0.024 : 0.0), 1e6});
  list.push_back({500.0 + 2 * s + 0.026, 1});
  list.push_back({500.0 + 0.3 / 3, 1});
  std::sort(list.begin(), list.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
  std::vector<double> kept;
  for (const Peak& p : without_envelope(list, places[1], kTolerance)) kept.push_back(p.mz);
  const std::vector<double> expected = {500.0 - s, 500.0 + 0.1, 500.0 + 2 * s + 0.026, 500.0 + 8 * s};
  ASSERT_EQ(kept.size(), expected.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], expected[i], 1e-9) << i;
}

// What the crowd look takes away: the peaks of an envelope's grid that lie
// off the candidate's, no taller than the envelope's averagine shape
// allows; a peak on the candidate's grid stays, as does a taller one.
TEST(SecondLook, CrowdTakesOnlyWhatAnEnvelopeExplainsOffTheGrid) {
  const double s3 = kEnvelopeSpacing / 3;
  const EnvelopePlace envelope{1, 30, 3, 500.0 + s3, 1e6};
  const CrowdCandidate candidate{500.0, 1e5, 2};
  // The envelope's peaks k = 0 and 1 (off the candidate's grid) go; k = 2
  // (about 501.003, on it) stays, as does k = 3, far taller than averagine
  // allows there, and a peak no envelope's grid holds (500.25).
  const std::vector<Peak> peaks = {{500.0, 1e5},           {500.0 + s3, 1e6},     {500.0 + 2 * s3, 8e5},
                                   {500.0 + 3 * s3, 4e5},  {500.0 + 4 * s3, 2e6}, {500.25, 3e4}};
  std::vector<Peak> sorted = peaks;
  std::sort(sorted.begin(), sorted.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
  std::vector<double> kept;
  for (const Peak& p : without_explained(sorted, {envelope}, candidate, kTolerance)) kept.push_back(p.mz);
  const std::vector<double> expected = {500.0, 500.25, 500.0 + 3 * s3, 500.0 + 4 * s3};
  ASSERT_EQ(kept.size(), expected.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(kept[i], expected[i], 1e-9) << i;
  // An envelope starting on the candidate's grid explains nothing: it may
  // be the tag's own peaks seen at another charge.
  const EnvelopePlace on_grid{1, 30, 3, 500.5, 1e6};
  EXPECT_EQ(without_explained(sorted, {on_grid}, candidate, kTolerance).size(), sorted.size());
}

TEST(SecondLook, ThresholdIsTheTagsStrongestShareOfTheMinimumAmplitude) {
  const DefaultAnalysisSettings defaults;
  Settings s = settings();
  s.MatchFilter.fMinimumPatternAmplitude = 1e4;
  s.tag_distributions = {{1, 0, 2, 0, 1}};
  EXPECT_DOUBLE_EQ(envelope_threshold(s), 5000);
  // Of two tags, the lower height, whichever comes first.
  s.tag_distributions = {{1, 0, 4, 0, 1}, {1, 0, 2, 0, 1}};
  EXPECT_DOUBLE_EQ(envelope_threshold(s), 5000);
  s.tag_distributions = {{1, 0, 2, 0, 1}, {1, 0, 4, 0, 1}};
  EXPECT_DOUBLE_EQ(envelope_threshold(s), 5000);
  s.tag_distributions = {{1, 0, 4, 0, 1}};
  EXPECT_DOUBLE_EQ(envelope_threshold(s), 1e4 * 4 / 6);
  s.tag_distributions = {{0, 0}};
  EXPECT_EQ(envelope_threshold(s), 0);
}

}  // namespace
}  // namespace vexilor
