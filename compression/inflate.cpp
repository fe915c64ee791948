#include "compression/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vexilor {

namespace {

// zlib counts in unsigned int; larger inputs are fed in pieces.
constexpr size_t kMaxChunk = UINT_MAX / 2;

std::string zlib_reason(int code, const z_stream& stream) {
  if (code == Z_MEM_ERROR) return "out of memory";
  if (stream.msg != nullptr) return std::string("damaged compressed data (") + stream.msg + ")";
  return "damaged compressed data";
}

}  // namespace

bool looks_gzipped(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  return size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

bool inflate_bytes(const void* data, size_t size, Container container, std::string& out, std::string& error,
                   size_t limit, size_t expected) {
  out.clear();
  error.clear();
  const auto* next = static_cast<const unsigned char*>(data);
  size_t remaining = size;
  const int window_bits = container == Container::gzip ? 15 + 16 : 15;
  if (expected != 0) out.reserve(std::min(expected, limit));
  bool first_member = true;
  // One pass per gzip member; a zlib stream has exactly one.
  while (first_member || (container == Container::gzip && remaining > 0)) {
    first_member = false;
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) {
      error = "out of memory";
      return false;
    }
    int code = Z_OK;
    while (code != Z_STREAM_END) {
      if (stream.avail_in == 0) {
        if (remaining == 0) {
          inflateEnd(&stream);
          error = "the compressed data is truncated";
          return false;
        }
        const size_t piece = std::min(remaining, kMaxChunk);
        stream.next_in = const_cast<unsigned char*>(next);  // zlib's interface is not const
        stream.avail_in = static_cast<unsigned int>(piece);
        next += piece;
        remaining -= piece;
      }
      if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.size() * 2, 4096));
      const size_t room = std::min(out.capacity() - out.size(), kMaxChunk);
      const size_t before = out.size();
      out.resize(before + room);
      stream.next_out = reinterpret_cast<unsigned char*>(&out[before]);
      stream.avail_out = static_cast<unsigned int>(room);
      code = inflate(&stream, Z_NO_FLUSH);
      out.resize(before + (room - stream.avail_out));
      if (code != Z_OK && code != Z_STREAM_END && !(code == Z_BUF_ERROR && stream.avail_in == 0)) {
        error = zlib_reason(code, stream);
        inflateEnd(&stream);
        return false;
      }
      if (out.size() > limit) {
        inflateEnd(&stream);
        error = "the data inflates to more than the size allowed";
        return false;
      }
    }
    // Bytes the stream did not use go back to the input.
    next -= stream.avail_in;
    remaining += stream.avail_in;
    inflateEnd(&stream);
  }
  if (remaining != 0) {
    error = "unexpected bytes after the compressed data";
    return false;
  }
  return true;
}

}  // namespace vexilor
