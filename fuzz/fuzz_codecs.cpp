// Any bytes through the Base64 decoder, the peak value conversions, SHA-1,
// the reader's number conversions and gzip inflation, with the properties
// that must hold for every input: encoding then decoding gives the bytes
// back, decoding never yields more than three bytes per four characters,
// values survive a write and a read at their own precision, and a gzip file
// inflated in pieces gives what it gives inflated whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"
#include "compression/inflate.h"
#include "fuzz/fuzz_support.h"
#include "run/codecs.h"
#include "mzxml/mzxml_reader.h"

using namespace vexilor;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
bool same_value(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string decoded = base64_decode(bytes);
  check(decoded.size() <= (size + 3) / 4 * 3);
  std::string appended = "kept";
  base64_decode(bytes.data(), bytes.size(), appended);
  check(appended.compare(0, 4, "kept") == 0 && appended.substr(4) == decoded);

  const std::string encoded = base64_encode(bytes);
  check(encoded.size() == (size + 2) / 3 * 4);
  check(base64_decode(encoded) == bytes);

  const std::vector<float> floats = decode_floats(bytes);
  check(floats.size() == (decoded.size() + 3) / 4);
  const std::vector<double> doubles = decode_doubles(bytes);
  check(doubles.size() == (decoded.size() + 7) / 8);
  std::vector<double> widened(floats.begin(), floats.end());
  const std::vector<float> floats_again = decode_floats(encode_floats(widened.data(), widened.size()));
  check(floats_again.size() == floats.size());
  for (size_t i = 0; i < floats.size(); ++i) check(same_value(floats[i], floats_again[i]));
  const std::vector<double> doubles_again = decode_doubles(encode_doubles(doubles.data(), doubles.size()));
  check(doubles_again.size() == doubles.size());
  for (size_t i = 0; i < doubles.size(); ++i) check(same_value(doubles[i], doubles_again[i]));
  for (double value : doubles) {
    const int rounded = nearest(value);
    if (fits_int32(value)) check(std::abs(rounded - value) <= 0.5);
  }

  check(sha1_hex(sha1_of(bytes)).size() == 40);
  if (size <= 64) {
    Sha1State state;
    check(sha1_final(state, data, size) == sha1_of(bytes));
  }

  const std::string_view text(bytes);
  (void)text_to_u32(text);
  (void)text_to_i32(text);
  (void)text_to_i64(text);
  (void)text_to_double(text);
  (void)duration_to_seconds(text);

  // Past this many inflated bytes neither inflation is followed further.
  constexpr size_t kMost = 1 << 24;
  std::string whole, whole_error;
  const bool whole_ok = inflate_bytes(data, size, Container::gzip, whole, whole_error, kMost);
  const size_t piece = 1 + (size != 0 ? data[0] % 64 : 0);
  size_t at = 0;
  std::string pieces, pieces_error;
  const bool pieces_ok = inflate_gzip_pieces(
      [&](char* buffer, size_t room, size_t& got) {
        got = std::min({room, piece, size - at});
        if (got != 0) std::memcpy(buffer, data + at, got);
        at += got;
        return true;
      },
      [&](const char* out, size_t n) {
        pieces.append(out, n);
        return pieces.size() <= kMost;
      },
      pieces_error);
  if (pieces.size() <= kMost) {
    check(pieces_ok == whole_ok && pieces_error == whole_error);
    if (whole_ok) check(pieces == whole);
  }
  return 0;
}
