#pragma once
// Small pieces shared by the report builders.

#include <cstdint>
#include <string>

#include "mzxml/run.h"

namespace vexilor {

// A value of 10^12 or more as "%.1fe%2d": a mantissa in [1, 10) with one
// decimal and the decimal exponent. Infinity is written as "inf".
std::string exponent_text(double value);

// The retention time (seconds) of scan number k, or 0 when the run has no
// such scan.
double retention_time(const MsRun* run, int64_t k);

// Name of tag pattern index; empty for an index the settings do not hold.
std::string tag_name(int index);

// x truncated toward zero; NaN gives 0, values beyond the 64-bit range
// saturate.
int64_t truncate_toward_zero(double x);

}  // namespace vexilor
