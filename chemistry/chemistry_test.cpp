#include <gtest/gtest.h>

#include <cmath>

#include "chemistry/elements.h"
#include "chemistry/isotope_pattern.h"

namespace vexilor {
namespace {

// Reference values: the atomic mass evaluation (AME2003 for the heavy
// isotopes the evidence names; proton and electron from CODATA) and the
// IUPAC representative isotopic abundances.
TEST(Chemistry, MassesAndAbundancesAreTheReferenceOnes) {
  struct Row {
    Element element;
    int offset;
    double mass, abundance;
  } rows[] = {
      {Element::H, 0, 1.00782503207, 0.999885}, {Element::C, 0, 12.0, 0.9893},
      {Element::C, 1, 13.0033548, 0.0107},      {Element::N, 1, 15.0001089, 0.00364},
      {Element::O, 0, 15.99491461956, 0.99757}, {Element::O, 2, 17.9991610, 0.00205},
      {Element::S, 0, 31.97207100, 0.9499},     {Element::S, 2, 33.9678669, 0.0425},
      {Element::Cl, 0, 34.96885268, 0.7576},    {Element::Cl, 2, 36.96590259, 0.2424},
      {Element::Br, 0, 78.9183371, 0.5069},     {Element::Br, 2, 80.9162906, 0.4931},
  };
  for (const Row& row : rows) {
    bool found = false;
    for (const Isotope& isotope : isotopes(row.element)) {
      if (isotope.nominal_offset != row.offset) continue;
      found = true;
      EXPECT_NEAR(isotope.mass, row.mass, 1e-7) << static_cast<int>(row.element) << " +" << row.offset;
      EXPECT_DOUBLE_EQ(isotope.abundance, row.abundance) << static_cast<int>(row.element) << " +" << row.offset;
    }
    EXPECT_TRUE(found) << static_cast<int>(row.element) << " +" << row.offset;
  }
  for (int e = 0; e < kElementCount; ++e) {
    double sum = 0;
    for (const Isotope& isotope : isotopes(static_cast<Element>(e))) sum += isotope.abundance;
    EXPECT_NEAR(sum, 1.0, 1e-9) << e;
  }
  EXPECT_DOUBLE_EQ(kProton, 1.00727646688);
  EXPECT_NEAR(kBromine81 - kBromine79, 1.9979535, 1e-9);
}

TEST(Chemistry, DibromideAggregatesToTheTagPatternAndItsExactOffsets) {
  Composition br2;
  br2[Element::Br] = 2;
  const std::vector<AggregatePeak> p = aggregate_pattern(br2, 5);
  // The built-in TagPatterns line: 0.5069^2, 2 * 0.5069 * 0.4931, 0.4931^2.
  EXPECT_NEAR(p[0].abundance, 0.2569476, 1e-7);
  EXPECT_NEAR(p[1].abundance, 0.0, 1e-15);
  EXPECT_NEAR(p[2].abundance, 0.4999048, 1e-7);
  EXPECT_NEAR(p[4].abundance, 0.2431476, 1e-7);
  EXPECT_NEAR(p[2].mass - p[0].mass, 1.9979535, 1e-9);
  EXPECT_NEAR(p[4].mass - p[0].mass, 3.9959070, 1e-9);
}

TEST(Chemistry, FineStructureAddsUpToTheAggregates) {
  // A dibromide-tagged peptide-like molecule of about 2 kDa.
  Composition molecule = averagine(1840);
  molecule[Element::Br] += 2;
  const std::vector<AggregatePeak> aggregate = aggregate_pattern(molecule, 8);
  const std::vector<FinePeak> fine = fine_structure(molecule, 7, 1e-9);
  const double mono = molecule.monoisotopic_mass();
  EXPECT_NEAR(aggregate[0].mass, mono, 1e-9);
  for (int k = 0; k < 8; ++k) {
    double abundance = 0, moment = 0;
    for (const FinePeak& peak : fine) {
      if (std::lround(peak.mass - mono) != k) continue;
      abundance += peak.abundance;
      moment += peak.abundance * peak.mass;
    }
    EXPECT_NEAR(abundance, aggregate[k].abundance, 1e-6) << k;
    EXPECT_NEAR(moment / abundance, aggregate[k].mass, 2e-5) << k;
  }
  // The tag's heavier forms mix with the carrier's 13C forms: the +2 and +4
  // centroids sit between the bare bromine offsets and an untagged M+2
  // (about 2.005). By hand, with the carrier's nominal pattern 0.36, 0.37,
  // 0.19, 0.07, 0.02 at 1.84 kDa: +4 = (0.0875 * 3.99591 + 0.095 * 4.00345 +
  // 0.0051 * 4.013) / 0.1876 = 4.0002; +2 likewise 1.9996.
  EXPECT_NEAR(aggregate[2].mass - mono, 1.9996, 0.0003);
  EXPECT_NEAR(aggregate[4].mass - mono, 4.0001, 0.0003);
}

TEST(Chemistry, AveragineComesWithinHalfADaltonOfTheMassAskedFor) {
  for (double mass : {500.0, 1000.0, 2000.0, 4000.0, 6000.0}) {
    const Composition c = averagine(mass);
    EXPECT_NEAR(c.monoisotopic_mass(), mass, 0.5) << mass;
    // A peptide's mass defect: about 0.00048 Da per Da.
    EXPECT_NEAR(c.monoisotopic_mass() - mass, 0, 0.5);
  }
  EXPECT_EQ(averagine(2000, 3)[Element::S], 3);
}

}  // namespace
}  // namespace vexilor
