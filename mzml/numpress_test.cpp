/*
 * Checks the decoders against hand-written byte strings: known answers for each encoding, then
 * damaged input with the exact message expected. All tests go through the decode helper, which
 * either reports a failure as a test failure or hands its message to the caller.
 */
#include "mzml/numpress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vexilor {
namespace {

// Without an error pointer, decoding must succeed. With one, failure is tolerated and the message
// is passed back, or "" on success, so a case that wrongly succeeds still fails its comparison.
std::vector<double> decode(Numpress kind, const std::vector<unsigned char>& bytes, size_t count,
                           std::string* error = nullptr) {
  std::vector<double> out;
  std::string why;
  const bool ok = numpress_decode(kind, bytes.data(), bytes.size(), count, out, why);
  if (error != nullptr) *error = ok ? "" : why;
  EXPECT_TRUE(ok || error != nullptr) << why;
  return out;
}

// From the format's documentation: the retention times 4313.0 .. 4330.1
// encoded with the fixed-point factor 500.
TEST(Numpress, LinearKnownAnswer) {
  const std::vector<unsigned char> bytes = {0x40, 0x7f, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd4, 0xe7,
                                            0x20, 0x00, 0x78, 0xee, 0x20, 0x00, 0x88, 0x86, 0x23};
  // The last four values come from the half-bytes 8, 8, 8, 6 2 3: three residuals of 0, then 2 + 3
  // * 16 = 50. Exact comparison works because dividing two exact integers gives the double nearest
  // to the quotient, as the literal does.
  EXPECT_EQ(decode(Numpress::linear, bytes, 6), (std::vector<double>{4313.0, 4316.4, 4319.8, 4323.2, 4326.6, 4330.1}));
  // Twelve bytes are the header and one integer, so a single value needs no second one.
  EXPECT_EQ(decode(Numpress::linear, {bytes.begin(), bytes.begin() + 12}, 1), (std::vector<double>{4313.0}));
}

// The documentation's truncated integers: 0 is 0x8; -1 is 0xf 0xf; 23 is
// 0x6 0x7 0x1. Half-bytes fill a byte high half first; an odd count ends
// with a 0x0 half-byte.
TEST(Numpress, PicKnownAnswers) {
  EXPECT_EQ(decode(Numpress::pic, {0x86, 0x71}, 2), (std::vector<double>{0, 23}));
  EXPECT_EQ(decode(Numpress::pic, {0x86, 0x71, 0x80}, 3), (std::vector<double>{0, 23, 0}));
  // All bits set must come out as 2^32 - 1, not as -1.
  EXPECT_EQ(decode(Numpress::pic, {0xff}, 1), (std::vector<double>{4294967295.0}));
  // Count 0: eight half-bytes follow, least significant first.
  EXPECT_EQ(decode(Numpress::pic, {0x01, 0x23, 0x45, 0x67, 0x80}, 1), (std::vector<double>{2271560481.0}));
}

TEST(Numpress, SlofKnownAnswer) {
  // Factor 100 (big-endian double), then 0 and 69, little-endian.
  const std::vector<unsigned char> bytes = {0x40, 0x59, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x45, 0x00};
  const std::vector<double> values = decode(Numpress::slof, bytes, 2);
  // Stops the test here on a wrong size, before the elements are indexed.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[1], std::exp(69 / 100.0) - 1);
}

TEST(Numpress, DamagedDataIsRefused) {
  struct Case {
    Numpress kind;
    std::vector<unsigned char> bytes;
    size_t count;
    const char* error;
  };
  // Each entry is built to reach one particular check. The 11-byte slof entry has the right count
  // after division, so only its odd byte gives it away. The last entry exceeds two values per
  // byte, so it is refused before slof's own length check and gets the general message.
  const std::vector<Case> cases = {
      {Numpress::pic, {0x86, 0x71}, 3, "the data holds fewer values than announced"},
      {Numpress::pic, {0x86, 0x71}, 1, "the data holds more values than announced"},
      {Numpress::pic, {0x86, 0x71, 0x81}, 3, "the data holds more values than announced"},  // padding not 0x0
      {Numpress::pic, {0x00}, 1, "the data holds fewer values than announced"},  // ends inside an integer
      {Numpress::linear, {0x40, 0x7f}, 1, "the data is shorter than its 8-byte header"},
      {Numpress::linear, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 1,
       "the header's fixed-point factor is not a positive number"},
      {Numpress::linear, {0x40, 0x7f, 0x40, 0, 0, 0, 0, 0, 1, 0}, 1, "the data ends inside its first values"},
      {Numpress::slof, {0x7f, 0xf0, 0, 0, 0, 0, 0, 0, 1, 0}, 1,
       "the header's fixed-point factor is not a positive number"},  // infinity
      {Numpress::slof, {0x40, 0x59, 0, 0, 0, 0, 0, 0, 1, 0, 2}, 1,
       "the data does not hold 2 bytes for each announced value"},
      {Numpress::slof, {0x40, 0x59, 0, 0, 0, 0, 0, 0, 1, 0}, 1000000, "the data holds fewer values than announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    // The returned values are ignored, as a refused input may leave some behind.
    decode(c.kind, c.bytes, c.count, &error);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace vexilor
