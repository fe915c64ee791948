#pragma once
// Decoders of the three MS-Numpress encodings of numeric arrays (linear
// prediction, positive integer, short logged float), as mzML stores them
// before Base64 and optional zlib. Written from the published description
// of the format:
// - a "truncated integer" is one count half-byte c followed by the other
//   half-bytes of a 32-bit integer, least significant first: c <= 8 stands
//   for c leading 0x0 half-bytes, c > 8 for c - 8 leading 0xf half-bytes;
//   half-bytes fill each byte high half first;
// - linear: an 8-byte big-endian double (the fixed-point factor), the first
//   two values as 4-byte little-endian integers, then each next value as
//   the truncated residual from the prediction 2 x(n-1) - x(n-2); a value
//   is its integer divided by the factor;
// - pic: truncated integers, each the value itself;
// - slof: the 8-byte factor, then 2-byte little-endian integers u, each
//   the value exp(u / factor) - 1.

#include <cstddef>
#include <string>
#include <vector>

namespace vexilor {

enum class Numpress { linear, pic, slof };

// Decodes exactly count values from the bytes into out (cleared first).
// Returns false, with the cause in error, when the bytes hold fewer values,
// more than count values (beyond one padding half-byte), or a header that
// cannot be right (a factor that is not a positive finite number).
[[nodiscard]] bool numpress_decode(Numpress kind, const unsigned char* data, size_t size, size_t count,
                                   std::vector<double>& out, std::string& error);

}  // namespace vexilor
