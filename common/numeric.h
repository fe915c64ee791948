#pragma once
// Rounding used by the analysis: the nearest integer, halves away from zero.

#include <boost/math/special_functions/round.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vexilor {

// True when x is finite and nearest(x) fits a signed 32-bit integer.
inline bool fits_int32(double x) {
  return std::isfinite(x) && x > -2147483648.5 && x < 2147483647.5;
}

// nearest(x) with halves away from zero. Values outside the 32-bit range
// saturate at its limits and NaN gives 0, so that no input can trap; callers
// that must treat such values specially test fits_int32 first.
inline int nearest(double x) {
  if (std::isnan(x)) return 0;
  if (!fits_int32(x)) return x > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
  return boost::math::iround(x);
}

}  // namespace vexilor
