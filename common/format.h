#pragma once
// printf-style formatting through Boost.Format.
//
// Boost.Format formats each argument by its C++ type, not by the directive:
// "%d" given a double prints the double, and "%d" given an int8_t prints a
// character. Pass charges and other small integers as int, counts as the
// integer type the directive expects, and floating values as double.

#include <boost/format.hpp>
#include <charconv>
#include <cstdio>
#include <string>

namespace vexilor {

template <typename... Args>
std::string format_text(const char* directive, const Args&... args) {
  boost::format f(directive);
  // Directives such as "%s" beside literal text must not throw on a
  // mismatch in release use; the tests pin every format.
  f.exceptions(boost::io::all_error_bits ^ (boost::io::too_many_args_bit | boost::io::too_few_args_bit));
  (void)std::initializer_list<int>{((void)(f % args), 0)...};
  return f.str();
}

// value as printf's "%g" writes it (six significant digits, "inf"), except
// that every NaN is "nan": the sign of a NaN means nothing to a reader.
inline std::string format_g(double value) {
  if (value != value) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The shortest text that reads back (with strtod, or Python's float) as
// exactly value: fixed or scientific, whichever is shorter ("0.025",
// "1e+06"). For values another program must take as they are, not as a
// person reads them.
inline std::string format_shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace vexilor
