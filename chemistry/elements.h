#pragma once
// Exact isotope masses and natural abundances of the elements that tagged
// and untagged molecules of LC-MS runs are made of, and integer elemental
// compositions. The masses are the reference atomic masses (atomic mass
// evaluation), the abundances the representative isotopic compositions
// (IUPAC); chemistry_test.cpp holds each to those tables.

#include <array>
#include <vector>

namespace vexilor {

enum class Element { H, C, N, O, S, P, Cl, Br };
constexpr int kElementCount = 8;

struct Isotope {
  int nominal_offset;  // mass number minus that of the element's lightest isotope
  double mass;         // Da
  double abundance;    // fraction of the element's atoms; an element's add up to 1
};

// The stable isotopes of the element, lightest first.
const std::vector<Isotope>& isotopes(Element element);

// Mass of the element's lightest isotope (the monoisotopic mass contribution).
double lightest_mass(Element element);

// Mass of a proton and of an electron, Da.
constexpr double kProton = 1.00727646688;
constexpr double kElectron = 0.00054857990946;

// Reference masses the evidence uses directly.
constexpr double kBromine79 = 78.9183371;
constexpr double kBromine81 = 80.9162906;
constexpr double kCarbon13 = 13.0033548;

// Atom counts by element (Element order).
struct Composition {
  std::array<int, kElementCount> count{};

  int& operator[](Element e) { return count[static_cast<int>(e)]; }
  int operator[](Element e) const { return count[static_cast<int>(e)]; }
  // The mass of the molecule made of each element's lightest isotope.
  double monoisotopic_mass() const;
  Composition& operator+=(const Composition& other);
};

// An untagged peptide-like molecule of about this monoisotopic mass: the
// averagine composition (C 4.9384, H 7.7583, N 1.3577, O 1.4773, S 0.0417
// per 111.1254 Da) scaled and rounded to whole atoms, hydrogens adjusted so
// that the monoisotopic mass comes within 0.5 Da of the one asked for.
// sulfur, when not negative, replaces the averagine's sulfur count.
Composition averagine(double mass, int sulfur = -1);

}  // namespace vexilor
