#pragma once
// One number per group that orders groups by how likely they are tagged
// species: the group score and its evidence combined by a fixed logistic
// model, fitted once on generated runs (see discriminant.cpp for which).
// Targets and decoys are ordered by the same number, so the decoys' share
// above a cut estimates the false groups' share there.

#include "evidence/evidence.h"

namespace vexilor {

// The log-odds that the group is a tagged species, before the run's own
// crowding is taken into account (that is what the decoys are for).
// A group without spacing evidence is placed by the model that lacks it.
double discriminant(double score, const GroupEvidence& evidence);

}  // namespace vexilor
