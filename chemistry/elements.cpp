#include "chemistry/elements.h"

#include <algorithm>
#include <cmath>

namespace vexilor {

const std::vector<Isotope>& isotopes(Element element) {
  // Masses: atomic mass evaluation; abundances: IUPAC representative
  // isotopic compositions. Bromine, carbon-13, nitrogen-15, oxygen-18 and
  // sulfur-34 as in the evaluation whose bromine difference,
  // 80.9162906 - 78.9183371 = 1.9979535 Da, the tag offsets are written in.
  static const std::vector<Isotope> table[kElementCount] = {
      {{0, 1.00782503207, 0.999885}, {1, 2.0141017778, 0.000115}},
      {{0, 12.0, 0.9893}, {1, kCarbon13, 0.0107}},
      {{0, 14.0030740048, 0.99636}, {1, 15.0001089, 0.00364}},
      {{0, 15.99491461956, 0.99757}, {1, 16.99913170, 0.00038}, {2, 17.9991610, 0.00205}},
      {{0, 31.97207100, 0.9499}, {1, 32.97145876, 0.0075}, {2, 33.9678669, 0.0425}, {4, 35.96708076, 0.0001}},
      {{0, 30.97376163, 1.0}},
      {{0, 34.96885268, 0.7576}, {2, 36.96590259, 0.2424}},
      {{0, kBromine79, 0.5069}, {2, kBromine81, 0.4931}},
  };
  return table[static_cast<int>(element)];
}

double lightest_mass(Element element) { return isotopes(element).front().mass; }

double Composition::monoisotopic_mass() const {
  double mass = 0;
  for (int e = 0; e < kElementCount; ++e) mass += count[e] * lightest_mass(static_cast<Element>(e));
  return mass;
}

Composition& Composition::operator+=(const Composition& other) {
  for (int e = 0; e < kElementCount; ++e) count[e] += other.count[e];
  return *this;
}

Composition averagine(double mass, int sulfur) {
  constexpr double kUnit = 111.1254;
  const double units = mass / kUnit;
  Composition c;
  c[Element::C] = static_cast<int>(std::lround(4.9384 * units));
  c[Element::N] = static_cast<int>(std::lround(1.3577 * units));
  c[Element::O] = static_cast<int>(std::lround(1.4773 * units));
  c[Element::S] = sulfur >= 0 ? sulfur : static_cast<int>(std::lround(0.0417 * units));
  c[Element::H] = 0;
  // Hydrogens make up what the heavier atoms leave, whole atoms only.
  const double rest = mass - c.monoisotopic_mass();
  c[Element::H] = std::max(0, static_cast<int>(std::lround(rest / lightest_mass(Element::H))));
  return c;
}

}  // namespace vexilor
