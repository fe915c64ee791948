#pragma once
// Pattern detection as its callers use it: expected isotope patterns, the
// search over scan bundles, the evaluation of a candidate, the cross-scan
// correlations and the match record.

#include "analysis/correlations.h"
#include "analysis/evaluation.h"
#include "analysis/isotope_patterns.h"
#include "analysis/match_record.h"
#include "analysis/search.h"
