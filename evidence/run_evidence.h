#pragma once
// The evidence of a whole run: every target group's, every decoy group's,
// and from the two the run's own estimate of its false groups, which turns
// each group's discriminant into a q-value, a confidence and a verdict.

#include <string>
#include <optional>
#include <vector>

#include "analysis/grouping.h"
#include "evidence/decoys.h"
#include "evidence/evidence.h"
#include "evidence/group_evidence.h"
#include "evidence/spacing_precision.h"
#include "run/run.h"

namespace vexilor {

// One MS2 scan as the tandem filter scored it.
struct Ms2Outcome {
  int scan = 0;    // 1..N
  int parent = 0;  // its MS1 parent scan, 0 when none
  double score = 0;
};

// The groups of one decoy tag and its model.
struct DecoyGroups {
  const GroupTable* table = nullptr;
  TagModel tag;
  std::string name;
  double share = 1;  // of the run's bundles it was searched on
};

// The model's posterior calibrated on its own for groups found another way
// than the search's (fitted on training runs of the generator): the true
// share of such groups in two bins, the upper one holding the groups that
// score at least `cut` and whose mass defect lies at least
// `mass_defect_shift` below an untagged molecule's (a bromine-rich tag
// lowers it; with no measure a group is in the lower bin).
struct TwoBinCalibration {
  double cut = 0;
  double mass_defect_shift = 0;  // the upper bin's highest shift, Da
  double below = 0, above = 0;

  bool upper(double score, const std::optional<double>& shift) const {
    return score >= cut && shift && *shift <= mass_defect_shift;
  }
};

struct EvidenceInput {
  const MsRun* run = nullptr;
  const GroupTable* targets = nullptr;
  std::vector<TagModel> target_tags;  // by tag index
  std::vector<DecoyGroups> decoys;    // one per decoy pattern
  std::vector<Ms2Outcome> ms2;        // empty when the run has no MS2 scans
  double tolerance_mz = 0;            // PatternMatching/fMaximumMassToChargeError
  // The run's spacing precision when already measured (it must outlive
  // the input); null: gather_evidence measures it.
  const SpacingPrecision* precision = nullptr;
  // Unset: the model's own logistic posterior.
  std::optional<TwoBinCalibration> calibration;
};

// The input for a run searched with these settings: the target tags and
// their exact offsets as the settings give them, each decoy's tag and
// groups (which must outlive the input), the filter's decisions.
EvidenceInput evidence_input(const MsRun& run, const GroupTable& targets, const Settings& settings,
                             const DecoySearch& decoys, std::vector<Ms2Outcome> ms2);

// The groups' evidence in rank order (the species table's), with q-values,
// confidences and verdicts from the target-decoy competition of this run.
RunEvidence gather_evidence(const EvidenceInput& input);

// Verdict thresholds on the q-value.
constexpr double kTagQValue = 0.05;
constexpr double kLikelyQValue = 0.20;

}  // namespace vexilor
