/*
 * Checks both inflaters against data packed by zlib's own deflater. The buffer version is tested
 * first, on intact, joined and damaged input; its results then serve as the reference for the
 * version in pieces, which is run on the same bytes with several read sizes. The last test makes
 * each callback fail in turn.
 */
#include "compression/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace vexilor {
namespace {

// Deflates with zlib itself so that the inflater is checked against the
// reference encoder, in either container.
std::string deflate_bytes(const std::string& text, Container container) {
  z_stream stream{};
  const int window_bits = container == Container::gzip ? 15 + 16 : 15;
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The single deflate call below must finish the stream, so the buffer has to hold the whole
  // result; total_out then gives the length to keep.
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
  // Gives "0 919 838 " and so on. 7919 shares no factor with 1000, so every 1000 steps go through
  // all values from 0 to 999 once, 3890 characters with the spaces, and the text is 77800 bytes
  // long.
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
  // Empty text still packs to a header and a trailer, so this must succeed with no output, unlike
  // an input of no bytes.
  EXPECT_TRUE(inflate_bytes(empty.data(), empty.size(), Container::zlib, out, error));
  EXPECT_EQ(out, "");
}

TEST(Inflate, ConcatenatedGzipMembersInflateAsOne) {
  // The second member is reached only if the bytes that the first stream left unused go back to
  // the input.
  const std::string packed = deflate_bytes("first ", Container::gzip) + deflate_bytes("second", Container::gzip);
  std::string out, error;
  ASSERT_TRUE(inflate_bytes(packed.data(), packed.size(), Container::gzip, out, error)) << error;
  EXPECT_EQ(out, "first second");
}

TEST(Inflate, DamagedStreamsAreRefusedWithAReason) {
  const std::string text = sample_text();
  const std::string packed = deflate_bytes(text, Container::zlib);
  std::string flipped = packed;
  // XOR with a nonzero value changes the byte whatever it was.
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
    // An empty reason is found in any text, so for the flipped byte only the check above counts:
    // the message depends on what the damaged byte meant to zlib.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

// Pieces of every size give what the whole file gives, result and reason:
// a read of one byte, of a few, and of all; inflated bytes past the first
// output piece; the damaged files of inflate_bytes in the gzip container.
TEST(Inflate, GzipInPiecesAsWhole) {
  // Ends at 41 copies of the sample, 3189800 bytes, which is more than three output pieces of 1
  // MiB, so write must be called at least four times.
  std::string large;
  while (large.size() < 3u << 20) large += sample_text();
  const std::string packed = deflate_bytes(sample_text(), Container::gzip);
  std::string flipped = packed;
  flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one member", packed},
      {"inflates past one piece", deflate_bytes(large, Container::gzip)},
      {"two members", deflate_bytes("first ", Container::gzip) + deflate_bytes("second", Container::gzip)},
      {"empty member", deflate_bytes("", Container::gzip)},
      {"empty file", ""},
      {"truncated", packed.substr(0, packed.size() / 2)},
      {"trailing bytes", packed + "xyz"},
      {"flipped byte", flipped},
      {"zlib, not gzip", deflate_bytes(sample_text(), Container::zlib)},
  };
  for (const auto& c : cases) {
    std::string whole, whole_error;
    const bool whole_ok = inflate_bytes(c.bytes.data(), c.bytes.size(), Container::gzip, whole, whole_error);
    // One byte at a time splits even the gzip magic between reads; the last size is above the
    // file's length, so it sets no bound of its own.
    for (const size_t piece : {size_t{1}, size_t{7}, c.bytes.size() + 1}) {
      if (piece == 1 && c.bytes.size() > 100000) continue;  // byte by byte takes long
      size_t at = 0;
      std::string out, error;
      const bool ok = inflate_gzip_pieces(
          [&](char* buffer, size_t size, size_t& got) {
            // Once at reaches the end this gives 0, which is how read reports the end of the file.
            got = std::min({size, piece, c.bytes.size() - at});
            std::copy_n(c.bytes.data() + at, got, buffer);
            at += got;
            return true;
          },
          [&](const char* data, size_t size) {
            out.append(data, size);
            return true;
          },
          error);
      EXPECT_EQ(ok, whole_ok) << c.what << ", pieces of " << piece;
      EXPECT_EQ(error, whole_error) << c.what << ", pieces of " << piece;
      // Output is compared only on success: inflate_bytes keeps what the failing zlib call
      // produced, while the version in pieces returns before writing it.
      if (ok) {
        EXPECT_EQ(out, whole) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// A callback's failure ends the inflation at once, leaving the cause to it.
TEST(Inflate, GzipInPiecesStopsWhenACallbackFails) {
  const std::string packed = deflate_bytes(sample_text(), Container::gzip);
  for (const bool read_fails : {true, false}) {
    int writes = 0;
    // Starts with text so that the check for an empty error also proves that the call clears it.
    std::string error = "not cleared";
    const bool ok = inflate_gzip_pieces(
        [&](char* buffer, size_t size, size_t& got) {
          // Every call hands out the file from its start and none reports the end, so the
          // inflation has to stop on a callback's false. When read fails it has still filled the
          // buffer, and those bytes must not be used.
          got = std::min(size, packed.size());
          std::copy_n(packed.data(), got, buffer);
          return !read_fails;
        },
        [&](const char*, size_t) {
          ++writes;
          return false;
        },
        error);
    EXPECT_FALSE(ok) << read_fails;
    EXPECT_EQ(error, "") << read_fails;
    // A failed read comes before any output, so write is not reached; a failed write must not be
    // followed by a second one.
    EXPECT_EQ(writes, read_fails ? 0 : 1);
  }
}

}  // namespace
}  // namespace vexilor
