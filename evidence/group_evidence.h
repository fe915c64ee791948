#pragma once
// The evidence of one group, from the run's raw peaks over the group's
// scans and from its pooled pattern: exact spacing, the stability of the
// isotope ratio across the elution, the two-envelope alternative and the
// mass defect. Then what links groups: charge partners and molecules.

#include <vector>

#include "analysis/grouping.h"
#include "evidence/evidence.h"
#include "evidence/spacing_precision.h"
#include "run/run.h"

namespace vexilor {

// What the evidence needs of a tag: its relative abundances by nominal
// offset (as the search uses them) and, when known, the exact mass offset
// in Da of each non-zero entry in order (the first 0). Without exact
// offsets a tag has no spacing evidence.
struct TagModel {
  std::vector<double> abundance;
  std::vector<double> exact_offsets;

  // The nominal offsets of the non-zero entries, ascending.
  std::vector<int> nominal_offsets() const;
  bool has_exact_offsets() const;
};

// The expected position, in Da above the monoisotopic peak, and the
// relative abundance of each nominal offset 0..peaks-1 of a molecule of
// this neutral mass carrying the tag: the tag convolved with an untagged
// peptide-like carrier (sulfur atoms as given), centroids exact. Needs the
// tag's exact offsets.
struct ExpectedPeak {
  double offset = 0;
  double abundance = 0;
};
std::vector<ExpectedPeak> expected_tagged_pattern(const TagModel& tag, double neutral_mass, int sulfur, int peaks);

// A group as the evidence sees it: where and when, with its pooled match.
struct GroupView {
  double lightest_mz = 0;
  int charge = 0;
  int first_scan = 0, last_scan = 0;  // scan numbers 1..N
  int sulfur = 0;
  bool negative = false;
  const PatternMatch* pooled = nullptr;  // its observed pattern
};
GroupView view_of(const MatchGroup& group, const MsRun& run);

// The neutral mass of the group's lightest peak.
double neutral_mass(const GroupView& group);

// spacing_error_ppm, spacing_z, ratio_drift, two_envelope_ratio and
// mass_defect_shift of the group (the other fields are left as they are).
// tolerance_mz: the search's m/z tolerance, the window peaks are taken in.
void measure_group(const MsRun& run, const GroupView& group, const TagModel& tag, const SpacingPrecision& precision,
                   double tolerance_mz, GroupEvidence& evidence);

// Sets charge_partner and molecule of every group (given in rank order):
// two groups are charge states of one molecule when their charges differ
// by one, their tags agree, their neutral masses agree within the charge
// times tolerance_mz and their scan ranges overlap.
void link_charge_states(const std::vector<GroupView>& groups, const std::vector<int>& tags, double tolerance_mz,
                        std::vector<GroupEvidence>& evidence);

// The mass defect of an untagged peptide-like molecule of this
// monoisotopic mass, relative to its nominal mass (Da).
double untagged_mass_defect(double mass);

}  // namespace vexilor
