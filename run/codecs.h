#pragma once
// Base64 (RFC 4648, standard alphabet, = padding) and SHA-1 (FIPS 180-1):
// mzXML stores peak lists as Base64 text of big-endian IEEE values and ends
// an indexed file with the SHA-1 digest of everything before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexilor {

// One line of Base64 text: no line breaks, = padding, "" for no bytes.
std::string base64_encode(const void* bytes, size_t size);
std::string base64_encode(const std::string& bytes);

// Each value converted to a 32-bit IEEE float (round to nearest), stored
// most significant byte first, all bytes Base64-encoded.
std::string encode_floats(const double* values, size_t count);
// The same with 64-bit values (used for files of precision 64).
std::string encode_doubles(const double* values, size_t count);

// Tolerant decoding that never fails: every group of four characters but the
// last one to four is decoded through a table (bytes outside the alphabet,
// '=' included, count as 0); the rest is decoded bit by bit up to the first
// '='; leftover bits (fewer than 8) are dropped. White space is not skipped.
std::string base64_decode(const std::string& text);
// The same appending to out (which is not cleared), for callers that reuse a
// buffer. Also tells whether every character was of the alphabet or '='
// (the decoding is the same either way).
bool base64_decode(const char* text, size_t size, std::string& out);
// The same into a caller's buffer of at least base64_decode_bound(size)
// bytes; written is set to the number of decoded bytes.
bool base64_decode(const char* text, size_t size, unsigned char* out, size_t& written);
constexpr size_t base64_decode_bound(size_t size) { return size / 4 * 3 + 5; }

// base64_decode, then zero bytes appended up to a multiple of the value size,
// then every group read as a big-endian IEEE value.
std::vector<float> decode_floats(const std::string& text);
std::vector<double> decode_doubles(const std::string& text);

// SHA-1 state: the five chaining words and the number of message bits
// processed so far.
struct Sha1State {
  std::array<uint32_t, 5> h{{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}};
  uint64_t bits = 0;
};
using Sha1Digest = std::array<uint32_t, 5>;

// One compression of a 64-byte block; adds 512 to the bit count.
void sha1_block(Sha1State& state, const unsigned char* block);
// count consecutive 64-byte blocks: the state sha1_block leaves after each
// in turn, with the processor's SHA instructions where it has them.
void sha1_blocks(Sha1State& state, const unsigned char* blocks, size_t count);
// Processes the last 0 to 64 bytes with the standard padding and returns the
// digest of the whole message. size above 64 is a caller error; the bytes
// beyond 64 are then fed through sha1_block first, so the digest stays right.
Sha1Digest sha1_final(Sha1State state, const unsigned char* data, size_t size);
// The five words in order, each as eight lowercase hex digits (40 in all).
std::string sha1_hex(const Sha1Digest& digest);
// Digest of a whole byte string in the way the writer feeds a file: blocks
// while more than 64 bytes remain, then the rest through sha1_final.
Sha1Digest sha1_of(const std::string& bytes);

}  // namespace vexilor
