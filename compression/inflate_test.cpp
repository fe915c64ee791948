#include "compression/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vexilor {
namespace {

// Deflates with zlib itself so that the inflater is checked against the
// reference encoder, in either container.
std::string deflate_bytes(const std::string& text, Container container) {
  z_stream stream{};
  const int window_bits = container == Container::gzip ? 15 + 16 : 15;
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<unsigned int>(text.size());
  stream.next_out = reinterpret_cast<unsigned char*>(&out[0]);
  stream.avail_out = static_cast<unsigned int>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ' ';
  return text;
}

TEST(Inflate, RoundTripsBothContainers) {
  const std::string text = sample_text();
  for (Container container : {Container::zlib, Container::gzip}) {
    const std::string packed = deflate_bytes(text, container);
    std::string out, error;
    ASSERT_TRUE(inflate_bytes(packed.data(), packed.size(), container, out, error)) << error;
    EXPECT_EQ(out, text);
    EXPECT_EQ(looks_gzipped(packed.data(), packed.size()), container == Container::gzip);
  }
  std::string out, error;
  const std::string empty = deflate_bytes("", Container::zlib);
  EXPECT_TRUE(inflate_bytes(empty.data(), empty.size(), Container::zlib, out, error));
  EXPECT_EQ(out, "");
}

TEST(Inflate, ConcatenatedGzipMembersInflateAsOne) {
  const std::string packed = deflate_bytes("first ", Container::gzip) + deflate_bytes("second", Container::gzip);
  std::string out, error;
  ASSERT_TRUE(inflate_bytes(packed.data(), packed.size(), Container::gzip, out, error)) << error;
  EXPECT_EQ(out, "first second");
}

TEST(Inflate, DamagedStreamsAreRefusedWithAReason) {
  const std::string text = sample_text();
  const std::string packed = deflate_bytes(text, Container::zlib);
  std::string flipped = packed;
  flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
  struct Case {
    const char* what;
    std::string bytes;
    Container container;
    size_t limit;
    const char* reason;
  } cases[] = {
      {"truncated", packed.substr(0, packed.size() / 2), Container::zlib, size_t(-1), "truncated"},
      {"trailing bytes", packed + "xyz", Container::zlib, size_t(-1), "unexpected bytes"},
      {"not compressed", "plain text, not zlib", Container::zlib, size_t(-1), "damaged"},
      {"gzip read as zlib", deflate_bytes(text, Container::gzip), Container::zlib, size_t(-1), "damaged"},
      {"flipped byte", flipped, Container::zlib, size_t(-1), ""},
      {"over the limit", packed, Container::zlib, 1000, "more than the size allowed"},
      {"empty input", "", Container::gzip, size_t(-1), "truncated"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    EXPECT_FALSE(inflate_bytes(c.bytes.data(), c.bytes.size(), c.container, out, error, c.limit)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace vexilor
