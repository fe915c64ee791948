#include "evidence/fdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vexilor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- competition ---

CompetitorGroup group_at(int charge, double mz, int first, int last, double discriminant) {
  return CompetitorGroup{charge, mz, first, last, discriminant};
}

TEST(Competition, CoincidingPairsCountOnce) {
  // The target: charge 2, m/z 800, scans 100..160, discriminant 5. The
  // tolerance 0.25 and the m/z values are exact in binary, so that the
  // boundary rows sit exactly on the limit.
  const CompetitorGroup target = group_at(2, 800.0, 100, 160, 5);
  struct Case {
    const char* what;
    CompetitorGroup decoy;
    bool target_counts, decoy_counts;
  };
  const Case cases[] = {
      {"decoy lower", group_at(2, 800.125, 150, 200, 4), true, false},
      {"decoy higher", group_at(2, 800.125, 150, 200, 6), false, true},
      {"tie keeps the decoy", group_at(2, 800.125, 150, 200, 5), false, true},
      {"below in m/z", group_at(2, 799.875, 150, 200, 6), false, true},
      {"m/z apart by the tolerance", group_at(2, 800.25, 150, 200, 6), false, true},
      {"m/z beyond the tolerance", group_at(2, 800.375, 150, 200, 6), true, true},
      {"ranges touching", group_at(2, 800.0, 160, 200, 6), false, true},
      {"ranges apart", group_at(2, 800.0, 161, 200, 6), true, true},
      {"range inside", group_at(2, 800.0, 120, 130, 6), false, true},
      {"other charge", group_at(3, 800.0, 100, 160, 6), true, true},
      {"NaN decoy loses", group_at(2, 800.0, 100, 160, kNaN), true, false},
      {"NaN m/z coincides with nothing", group_at(2, kNaN, 100, 160, 6), true, true},
  };
  for (const Case& c : cases) {
    const CompetitionOutcome out = compete({target}, {c.decoy}, 0.25);
    EXPECT_EQ(out.targets, std::vector<bool>{c.target_counts}) << c.what;
    EXPECT_EQ(out.decoys, std::vector<bool>{c.decoy_counts}) << c.what;
  }
  CompetitorGroup nan_target = target;
  nan_target.discriminant = kNaN;
  const CompetitionOutcome out = compete({nan_target}, {group_at(2, 800.0, 100, 160, -1e300)}, 0.25);
  EXPECT_EQ(out.targets, std::vector<bool>{false});
  EXPECT_EQ(out.decoys, std::vector<bool>{true});
}

TEST(Competition, EveryPairIsDecidedOnItsOwn) {
  // One target between two decoys on its peaks: it beats the lower one and
  // loses to the higher (and beats a third). Two targets on one decoy (and
  // on each other's peaks): the higher beats it, the lower loses to it;
  // targets never compete with targets, nor decoys with decoys.
  const std::vector<CompetitorGroup> targets = {group_at(2, 600.0, 1, 50, 5), group_at(3, 700.0, 1, 50, 6),
                                                group_at(3, 700.02, 40, 90, 3)};
  const std::vector<CompetitorGroup> decoys = {group_at(2, 600.01, 10, 20, 4), group_at(2, 599.99, 30, 60, 6),
                                               group_at(3, 700.01, 45, 46, 4), group_at(2, 600.0, 1, 50, 4)};
  const CompetitionOutcome out = compete(targets, decoys, 0.025);
  EXPECT_EQ(out.targets, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(out.decoys, (std::vector<bool>{false, true, false, false}));

  const CompetitionOutcome none = compete({}, decoys, 0.025);
  EXPECT_TRUE(none.targets.empty());
  EXPECT_EQ(none.decoys, std::vector<bool>(decoys.size(), true));
}

// --- FDR and q ---

TEST(DecoyEstimate, FdrAndQAtEveryCut) {
  // Targets 1..9, decoys 4.5, 2.5, 1.5, 0.5. By hand, with D and T the
  // decoys and targets at or above the cut:
  //   cut  T  D   FDR k=1          FDR k=2
  //   1    9  3   4/9              (1.5 + 1)/9
  //   2    8  2   3/8              2/8
  //   3    7  1   2/7              1.5/7
  //   4    6  1   2/6              1.5/6
  //   5    5  0   1/5              1/5
  //   6    4  0   1/4 ...          1/4 ...
  // q is the running minimum from the lowest cut up: at 4 it keeps 2/7
  // (k = 1) or 1.5/7 (k = 2) from the cut below; from 5 up it is 1/5.
  const std::vector<double> targets = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const std::vector<double> decoys = {4.5, 2.5, 1.5, 0.5};
  struct Case {
    int k;
    double x, fdr, q;
  };
  const Case cases[] = {
      {1, 1, 4.0 / 9, 4.0 / 9},
      {1, 2, 3.0 / 8, 3.0 / 8},
      {1, 3, 2.0 / 7, 2.0 / 7},
      {1, 4, 2.0 / 6, 2.0 / 7},
      {1, 5, 1.0 / 5, 1.0 / 5},
      {1, 6, 1.0 / 4, 1.0 / 5},
      {1, 9, 1.0, 1.0 / 5},
      {2, 1, 2.5 / 9, 2.5 / 9},
      {2, 2, 2.0 / 8, 2.0 / 8},
      {2, 3, 1.5 / 7, 1.5 / 7},
      {2, 4, 1.5 / 6, 1.5 / 7},
      {2, 5, 1.0 / 5, 1.0 / 5},
      // Between cuts the FDR counts what lies above x, q takes the cut below.
      {1, 4.5, 2.0 / 5, 2.0 / 7},
      {1, 0.5, 5.0 / 9, 1.0},
      {1, 100, kInf, 1.0 / 5},
  };
  for (const Case& c : cases) {
    const DecoyEstimate e(targets, decoys, c.k);
    EXPECT_DOUBLE_EQ(e.fdr(c.x), c.fdr) << "k " << c.k << " x " << c.x;
    EXPECT_DOUBLE_EQ(e.q_value(c.x), c.q) << "k " << c.k << " x " << c.x;
  }
}

TEST(DecoyEstimate, TiesCountOnBothSidesOfACut) {
  // Targets 5, 5, 3 and decoys 5, 3, k = 2: at the cut 5, T = 2 and D = 1
  // (the tied decoy counts), FDR = (0.5 + 1) / 2 = 0.75; at 3, (1 + 1) / 3.
  const DecoyEstimate e({5, 3, 5}, {3, 5}, 2);
  EXPECT_DOUBLE_EQ(e.fdr(5), 0.75);
  EXPECT_DOUBLE_EQ(e.fdr(3), 2.0 / 3);
  EXPECT_DOUBLE_EQ(e.q_value(5), 2.0 / 3);
  EXPECT_DOUBLE_EQ(e.q_value(3), 2.0 / 3);
  EXPECT_EQ(e.targets(), 3);
  EXPECT_EQ(e.decoys(), 2);
}

TEST(DecoyEstimate, WithoutDecoysOrTargets) {
  // No decoys: FDR = 1 / T(t), so q is 1/3 for all three targets; the one
  // false target of the "+ 1" is shared by all: each PEP is 1/3 whatever k
  // (the fit's share k / (3 + k), over k (1 - share), is 1/3).
  for (int k : {1, 3}) {
    const DecoyEstimate e({3, 2, 1}, {}, k);
    EXPECT_DOUBLE_EQ(e.fdr(1), 1.0 / 3) << k;
    EXPECT_DOUBLE_EQ(e.fdr(3), 1.0) << k;
    for (double x : {1.0, 2.0, 3.0}) {
      EXPECT_DOUBLE_EQ(e.q_value(x), 1.0 / 3) << k << " " << x;
      EXPECT_DOUBLE_EQ(e.pep(x), 1.0 / 3) << k << " " << x;
      EXPECT_DOUBLE_EQ(e.confidence(x), 2.0 / 3) << k << " " << x;
    }
  }
  // No targets, or nothing at all: nothing is accepted.
  for (const DecoyEstimate& e : {DecoyEstimate({}, {1, 2}, 1), DecoyEstimate({}, {}, 2)}) {
    for (double x : {-kInf, 0.0, 1.5, 10.0, kInf}) {
      EXPECT_EQ(e.fdr(x), kInf) << x;
      EXPECT_EQ(e.q_value(x), 1.0) << x;
      EXPECT_EQ(e.pep(x), 1.0) << x;
    }
  }
  // NaN groups count as neither; a NaN asked about is not accepted.
  const DecoyEstimate e({kNaN, 2, 1}, {kNaN}, 1);
  EXPECT_EQ(e.targets(), 2);
  EXPECT_EQ(e.decoys(), 0);
  EXPECT_DOUBLE_EQ(e.fdr(1), 0.5);
  EXPECT_EQ(e.fdr(kNaN), kInf);
  EXPECT_EQ(e.q_value(kNaN), 1.0);
  EXPECT_EQ(e.pep(kNaN), 1.0);
}

TEST(DecoyEstimate, NoDecoyPatternsIsFatal) {
  EXPECT_EXIT(DecoyEstimate({1}, {}, 0), ::testing::ExitedWithCode(1),
              "decoy estimate asked for with 0 decoy patterns");
}

// --- posterior error probabilities ---

TEST(DecoyEstimate, PepFromTheFittedDecoyShare) {
  // Targets 1, 2, 4, 5, 6 and decoys 1.5, 3, 3.5, k = 2, with 2
  // pseudo-decoys on top. Pool-adjacent-violators by hand, ascending:
  //   t1 | d1.5 -> {1, 1.5} 1/2 | t2 | d3 -> {2, 3} 1/2 | d3.5 -> {2..3.5}
  //   2/3 > 1/2 -> {1..3.5} 3/5 | t4 | t5 | t6 | pseudo 2/2 -> pools down
  //   to {4, 5, 6, pseudo} 2/5, below 3/5: done.
  // PEP = share / (k (1 - share)): 0.6 / 0.8 = 0.75 up to 3.5, 0.4 / 1.2 =
  // 1/3 from 4 up; between 3.5 and 4 the share runs linearly, at 3.75 0.5,
  // PEP 0.5 / 1. The PEPs of the targets sum to 2 x 0.75 + 3 x 1/3 = 2.5 =
  // (3 decoys + 2 pseudo-decoys) / k.
  const DecoyEstimate e({1, 2, 4, 5, 6}, {1.5, 3, 3.5}, 2);
  struct Case {
    double x, pep;
  };
  const Case cases[] = {{0, 0.75},    {1, 0.75},    {2, 0.75},    {3.5, 0.75},  {3.75, 0.5},
                        {4, 1.0 / 3}, {5, 1.0 / 3}, {6, 1.0 / 3}, {60, 1.0 / 3}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(e.pep(c.x), c.pep) << c.x;

  // Decoys 1 and 2 well below targets 10..13, k = 1: the top pool is the
  // four targets and the pseudo-decoy, share 1/5, PEP 0.25 each; the decoys'
  // pools have share 1. In the gap the share runs from 1 at 2 to 0.2 at 10:
  // 0.6 at 6 (PEP 1.5, clamped to 1) and 0.3 at 9 (PEP 0.3 / 0.7).
  const DecoyEstimate apart({10, 11, 12, 13}, {1, 2}, 1);
  const Case apart_cases[] = {{1, 1}, {2, 1}, {6, 1}, {9, 0.3 / 0.7}, {10, 0.25}, {13, 0.25}, {kInf, 0.25}};
  for (const Case& c : apart_cases) EXPECT_DOUBLE_EQ(apart.pep(c.x), c.pep) << c.x;

  // A target tied with a decoy shares its pool: targets 2, 2 and decoy 2
  // with the pseudo-decoy (k = 1) pool to 2/4, PEP 1.
  EXPECT_DOUBLE_EQ(DecoyEstimate({2, 2}, {2}, 1).pep(2), 1.0);
}

TEST(DecoyEstimate, PepStaysMonotoneAndBoundedWithFewDecoys) {
  // 200 targets, a fifth of them false, and three decoys (k = 3) drawn
  // from the false targets' distribution: a fit from very little.
  std::mt19937 random(17);
  std::normal_distribution<double> wrong(10, 8), right(60, 15);
  std::vector<double> targets;
  for (int i = 0; i < 200; ++i) targets.push_back(i % 5 == 0 ? wrong(random) : right(random));
  const std::vector<double> decoys = {wrong(random), wrong(random), wrong(random)};
  const DecoyEstimate e(targets, decoys, 3);
  double previous = 1;
  for (double x = -40; x <= 120; x += 0.25) {
    const double pep = e.pep(x);
    ASSERT_GE(pep, 0) << x;
    ASSERT_LE(pep, previous) << x;
    previous = pep;
  }
  // Even the best target keeps a PEP above 0: the pseudo-decoys say that
  // three decoys cannot show a run free of false groups.
  EXPECT_GT(e.pep(120), 0);
  double sum = 0;
  for (double t : targets) sum += e.pep(t);
  // Unclamped, the PEPs would sum to (3 + 3) / 3 = 2 false targets.
  EXPECT_LE(sum, 2.0 + 1e-9);
}

}  // namespace
}  // namespace vexilor
