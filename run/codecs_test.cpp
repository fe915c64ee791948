#include "run/codecs.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vexilor {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// RFC 4648 section 10 test vectors, plus the single peak (100.0, 1.0) as a
// 32-bit pair (42 C8 00 00 3F 80 00 00).
TEST(Base64, EncodesStandardVectors) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {bytes({0x4D, 0x61}), "TWE="},
      {bytes({0x42, 0xC8, 0, 0, 0x3F, 0x80, 0, 0}), "QsgAAD+AAAA="},
      {bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
}

// The decoder never fails: missing pads are fine, text after the first '='
// of the tail is ignored, bytes outside the alphabet (and '=' inside the
// text) decode as value 0, white space is not skipped.
TEST(Base64, DecodesTolerantly) {
  const std::string peak = bytes({0x42, 0xC8, 0, 0, 0x3F, 0x80, 0, 0});
  const struct {
    std::string in, out;
  } cases[] = {
      {"QsgAAD+AAAA", peak},           // pad missing
      {"QsgAAD+AAAA=", peak},          // pad present
      {"QsgAAD+AAAA=junk", peak + bytes({0, 0x8e, 0xe9, 0xe4})},  // '=' outside the tail: value 0
      {"Zg", "f"},                     // length 2: second pass only
      {"Zm8", "fo"},                   // length 3
      {"Zm9v", "foo"},                 // length 4 goes entirely through the second pass
      {"Zm=v", "f"},                   // the second pass stops at '='
      {"Zg==Zm9v", bytes({0x66, 0, 0}) + "foo"},  // '=' inside the first pass is value 0
      {"Z", ""},                       // 6 bits: dropped
      {"!!!!AAAA", bytes({0, 0, 0, 0, 0, 0})},  // invalid characters are 0
      {"Zm9v\nZm9v", "foo" + bytes({0x01, 0x99, 0xbd})},  // newline is value 0, shifting the rest
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
  // The buffer form also says whether only alphabet characters and '='
  // were seen; the bytes are the same either way.
  for (const auto& c : cases) {
    std::string out = "x";
    const bool clean = base64_decode(c.in.data(), c.in.size(), out);
    EXPECT_EQ(out, "x" + c.out) << c.in;
    EXPECT_EQ(clean, c.in.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                         std::string::npos)
        << c.in;
  }
}

TEST(Base64, DecodesBigEndianValues) {
  const std::vector<float> one_peak = decode_floats("QsgAAD+AAAA=");
  EXPECT_EQ(one_peak, (std::vector<float>{100.0f, 1.0f}));
  // Five bytes 3F 80 00 00 40 are padded with zeros to 1.0 and 2.0.
  EXPECT_EQ(decode_floats(base64_encode(bytes({0x3F, 0x80, 0, 0, 0x40}))), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_TRUE(decode_floats("").empty());
  // 1.0 as a double is 3F F0 00 00 00 00 00 00; three bytes pad to one value.
  EXPECT_EQ(decode_doubles(base64_encode(bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00}))),
            (std::vector<double>{1.0, 2.0}));
}

TEST(Base64, EncodesValuesRoundingToFloat) {
  const double values[] = {100.0, 1.0, 0.1, -2.5e30};
  const std::vector<float> back = decode_floats(encode_floats(values, 4));
  ASSERT_EQ(back.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], static_cast<float>(values[i])) << i;
  EXPECT_EQ(encode_floats(values, 2), "QsgAAD+AAAA=");
  const std::vector<double> wide = decode_doubles(encode_doubles(values, 4));
  EXPECT_EQ(wide, std::vector<double>(values, values + 4));
}

// Values a 64-bit file may hold beyond the float range: rounded as IEEE
// rounding does, the largest float up to the midpoint towards 2^128, an
// infinity from there on.
TEST(Base64, EncodesOutOfRangeValuesAsFloatRoundingDoes) {
  const float max = std::numeric_limits<float>::max();
  const double values[] = {1e300, -1e300, 0x1.fffffefp+127, 0x1.ffffffp+127, static_cast<double>(max)};
  const std::vector<float> back = decode_floats(encode_floats(values, 5));
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(back[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(back[2], max);
  EXPECT_EQ(back[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(back[4], max);
}

// FIPS 180-1 appendices A and B, the empty message, and lengths around the
// padding boundaries (55, 56, 64, 128 bytes of 'a', digests from coreutils
// sha1sum). 64 'a' also shows a leading zero digit.
TEST(Sha1, MatchesPublishedDigests) {
  const struct {
    std::string in, hex;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(128, 'a'), "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_hex(sha1_of(c.in)), c.hex) << c.in.size() << " bytes";
  // FIPS 180-1 appendix C: one million 'a'.
  EXPECT_EQ(sha1_hex(sha1_of(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The processor's SHA instructions (where it has them) against the plain
// compression, block by block from the same states, over random bytes.
TEST(Sha1, BlocksEqualOneCompressionAfterAnother) {
  std::mt19937_64 random(3);
  std::string bytes(64 * 40, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t count : {0, 1, 2, 3, 17, 40}) {
    Sha1State one_by_one, together;
    one_by_one.h[2] = together.h[2] = 0x80000001u;  // not only the initial words
    for (size_t b = 0; b < count; ++b) sha1_block(one_by_one, data + 64 * b);
    sha1_blocks(together, data, count);
    EXPECT_EQ(together.h, one_by_one.h) << count << " blocks";
    EXPECT_EQ(together.bits, one_by_one.bits) << count << " blocks";
  }
}

TEST(Sha1, FinalTakesAWholeLastBlock) {
  // The writer feeds blocks while more than 64 bytes remain, so the last
  // call may carry exactly 64.
  const std::string text(128, 'a');
  Sha1State state;
  sha1_block(state, reinterpret_cast<const unsigned char*>(text.data()));
  EXPECT_EQ(state.bits, 512u);
  EXPECT_EQ(sha1_hex(sha1_final(state, reinterpret_cast<const unsigned char*>(text.data()) + 64, 64)),
            "ad5b3fdbcb526778c2839d2f151ea753995e26a0");
  EXPECT_EQ(sha1_hex(Sha1Digest{{0x01234567u, 0, 0xabcdefu, 0xffffffffu, 0x10u}}),
            "0123456700000000" "00abcdefffffffff00000010");
}

}  // namespace
}  // namespace vexilor
