/*
 * Turns deflate data in a zlib or gzip container back into plain bytes, either from one buffer
 * into a string or between two callbacks with fixed buffers. Both ways open a fresh zlib stream
 * for each gzip member, feed and drain it until zlib reports its end, and carry unused input over
 * to the next member. Each return after a stream is opened ends that stream first.
 */
#include "compression/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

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

// The size test comes first, so neither byte is read from an input shorter than two.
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
  // In zlib, 15 is the largest window (32 KiB) and adding 16 makes it expect a gzip header and
  // trailer.
  const int window_bits = container == Container::gzip ? 15 + 16 : 15;
  // Capped by limit, so a told size above it cannot reserve more than the caller allows.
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
      // A full string at least doubles, so room is never zero and each call can make progress.
      // With 4096 bytes held and capacity 8192, room is 4096; if zlib leaves 1000 of it unused,
      // the resize after the call trims out to 7192.
      if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.size() * 2, 4096));
      const size_t room = std::min(out.capacity() - out.size(), kMaxChunk);
      const size_t before = out.size();
      out.resize(before + room);
      stream.next_out = reinterpret_cast<unsigned char*>(&out[before]);
      stream.avail_out = static_cast<unsigned int>(room);
      code = inflate(&stream, Z_NO_FLUSH);
      out.resize(before + (room - stream.avail_out));
      // Z_BUF_ERROR with no input left only means that zlib wants more, so the loop goes on to
      // feed it or to report truncation.
      if (code != Z_OK && code != Z_STREAM_END && !(code == Z_BUF_ERROR && stream.avail_in == 0)) {
        error = zlib_reason(code, stream);
        inflateEnd(&stream);
        return false;
      }
      // Tested after the bytes are in, so exactly limit bytes pass, and a refused out can be
      // longer than limit.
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
  // Only a zlib input can get here with bytes left, since the gzip loop runs until none remain.
  if (remaining != 0) {
    error = "unexpected bytes after the compressed data";
    return false;
  }
  return true;
}

bool inflate_gzip_pieces(const ReadPiece& read, const WritePiece& write, std::string& error) {
  error.clear();
  constexpr size_t kPiece = 1 << 20;
  std::vector<unsigned char> in(kPiece);
  std::vector<unsigned char> out(kPiece);
  const unsigned char* next = in.data();
  size_t available = 0;  // read and not yet inflated, from next
  bool at_end = false;
  // Reads more once all that was read is used; false when read failed.
  const auto refill = [&]() {
    // True with nothing available means the end of the file, so callers test available as well.
    // Once at_end is set, read is not called again.
    if (available != 0 || at_end) return true;
    size_t got = 0;
    if (!read(reinterpret_cast<char*>(in.data()), in.size(), got)) return false;
    next = in.data();
    available = std::min(got, in.size());
    at_end = available == 0;
    return true;
  };
  // One pass per member, as in inflate_bytes: after the first, any bytes
  // left start another.
  for (bool first_member = true;; first_member = false) {
    if (!refill()) return false;
    // The end of the file is a success only between members; an empty file goes on to the
    // truncation error below.
    if (!first_member && available == 0) return true;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
      error = "out of memory";
      return false;
    }
    int code = Z_OK;
    while (code != Z_STREAM_END) {
      if (!refill()) {
        inflateEnd(&stream);
        return false;
      }
      if (available == 0) {
        inflateEnd(&stream);
        error = "the compressed data is truncated";
        return false;
      }
      stream.next_in = const_cast<unsigned char*>(next);  // zlib's interface is not const
      stream.avail_in = static_cast<unsigned int>(available);
      stream.next_out = out.data();
      stream.avail_out = static_cast<unsigned int>(out.size());
      code = inflate(&stream, Z_NO_FLUSH);
      next = stream.next_in;
      available = stream.avail_in;
      const size_t made = out.size() - stream.avail_out;
      if (code != Z_OK && code != Z_STREAM_END && !(code == Z_BUF_ERROR && available == 0)) {
        error = zlib_reason(code, stream);
        inflateEnd(&stream);
        return false;
      }
      // A call that consumed only header bytes makes no output, and write is not called for it.
      if (made != 0 && !write(reinterpret_cast<const char*>(out.data()), made)) {
        inflateEnd(&stream);
        return false;
      }
    }
    inflateEnd(&stream);
  }
}

}  // namespace vexilor
