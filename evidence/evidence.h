#pragma once
// What speaks for or against each group being a tagged species beyond its
// score: the exact spacing of its isotope peaks against the run's own
// measured precision, the stability of its isotope ratio across the
// elution, an explicit two-envelope alternative, its mass defect, charge
// partners and MS2 support; then a per-run false-discovery estimate from
// decoy tags and a confidence and verdict per group.
//
// A value that does not exist for a group (no exact offsets for its tag, a
// one-scan group, no MS2 scans) is empty, and its field in the species
// table is written empty.

#include <optional>
#include <string>
#include <vector>

namespace vexilor {

enum class Verdict { Tag, Likely, Doubtful };

// "tag", "likely" or "doubtful": the species table's and the inclusion
// list's word for the verdict.
const char* verdict_name(Verdict verdict);

struct GroupEvidence {
  // Observed minus expected spacing of the +2 and +4 peaks from the
  // lightest, in ppm of the lightest peak's m/z (intensity-weighted over
  // the group's scans).
  std::optional<double> spacing_error_ppm;
  // spacing_error_ppm over the run's measured spacing precision at the
  // group's intensity.
  std::optional<double> spacing_z;
  // How far I(+2)/I(0) drifts across the elution (see evidence.cpp).
  std::optional<double> ratio_drift;
  // Residual of the best two-envelope fit over the tag fit's, capped at 1000.
  std::optional<double> two_envelope_ratio;
  // Mass defect of the lightest peak's neutral mass minus that of an
  // untagged peptide-like carrier of the same mass, Da.
  std::optional<double> mass_defect_shift;
  // Rank of a co-eluting group at charge +-1 of the same neutral mass.
  std::optional<int> charge_partner;
  // The lowest rank among the groups that are charge states of one
  // molecule; the group's own rank when alone.
  int molecule = 0;
  // The best tandem filter score of the group's MS2 scans; empty when the
  // run has no MS2 scan on the group.
  std::optional<double> ms2_support;
  std::optional<double> decoy_q;
  std::optional<double> confidence;
  Verdict verdict = Verdict::Doubtful;
  double discriminant = 0;  // the combined score the q-values are cut on
};

// A decoy group as the run's estimate counted it.
struct DecoyGroupRecord {
  std::string tag;  // the decoy tag's name
  int charge = 0;
  double mz_lightest = 0;
  int first_scan = 0, last_scan = 0;
  double score = 0;
  double discriminant = 0;
  bool counted = false;  // false when a target on the same peaks won the competition
};

// The evidence of a run: one entry per group in chart order (entry i is the
// group of rank i + 1), and what was measured on the run as a whole.
struct RunEvidence {
  std::vector<GroupEvidence> groups;
  // The run's spacing precision (one standard deviation, ppm of m/z) for
  // a peak of reference_intensity; empty when the run's own envelopes do
  // not allow spacing evidence (low resolution, too few envelopes).
  std::optional<double> spacing_precision_ppm;
  double reference_intensity = 0;
  int decoy_patterns = 0;  // the decoy tags searched
  double decoy_coverage = 0;  // k: each decoy tag counted by the share of the run it was searched on
  int decoy_groups = 0;    // decoy groups left after competition
  std::vector<DecoyGroupRecord> decoys;  // every decoy group, decoy by decoy, best first
};

}  // namespace vexilor
