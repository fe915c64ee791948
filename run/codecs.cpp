#include "run/codecs.h"

#include <cstring>
#include <limits>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vexilor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet characters map to their values; every other byte, '=' included,
// maps to 0. One table for every decoder so they cannot disagree.
// A byte outside the alphabet and '=' also carries the flag 0x80, so that
// one lookup both decodes and checks.
struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0x80;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = 0;
  }
};
constexpr DecodeTable kDecode;
constexpr uint32_t kInvalid = 0x80;

inline uint32_t lookup(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

void put_be32(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

std::string base64_encode(const void* bytes, size_t size) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | uint32_t{in[i + 2]};
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(const std::string& bytes) { return base64_encode(bytes.data(), bytes.size()); }

namespace {

// Rounds to the nearest float. Magnitudes from the midpoint between the
// largest float and 2^128 upwards round to an infinity of their sign, as IEEE
// rounding gives; the language leaves the conversion of such values open.
float to_float(double v) {
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

std::string encode_floats(const double* values, size_t count) {
  std::string bytes(count * 4, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
  for (size_t i = 0; i < count; ++i) {
    const float f = to_float(values[i]);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_be32(bits, out + 4 * i);
  }
  return base64_encode(bytes);
}

std::string encode_doubles(const double* values, size_t count) {
  std::string bytes(count * 8, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
  for (size_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    put_be32(static_cast<uint32_t>(bits >> 32), out + 8 * i);
    put_be32(static_cast<uint32_t>(bits), out + 8 * i + 4);
  }
  return base64_encode(bytes);
}

namespace {

// The four positions of a group, each value already shifted into place;
// bit 31 flags a byte outside the alphabet and '='.
struct GroupTables {
  uint32_t at[4][256];
  constexpr GroupTables() : at() {
    for (int c = 0; c < 256; ++c) {
      const uint32_t v = kDecode.value[c];
      const uint32_t flag = (v & kInvalid) != 0 ? 0x80000000u : 0;
      for (int i = 0; i < 4; ++i) at[i][c] = ((v & 63) << (18 - 6 * i)) | flag;
    }
  }
};
constexpr GroupTables kGroups;

// w's bytes, most significant first, with one eight-byte store.
inline void store_big_endian(uint64_t w, unsigned char* out) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap64(w);
  std::memcpy(out, &w, 8);
#else
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(w >> (56 - 8 * i));
#endif
}

inline uint32_t group_bits(const char* p) {
  return kGroups.at[0][static_cast<unsigned char>(p[0])] | kGroups.at[1][static_cast<unsigned char>(p[1])] |
         kGroups.at[2][static_cast<unsigned char>(p[2])] | kGroups.at[3][static_cast<unsigned char>(p[3])];
}

}  // namespace

bool base64_decode(const char* text, size_t n, unsigned char* out, size_t& written) {
  const size_t first_pass_groups = n > 4 ? (n - 1) / 4 : 0;  // groups at k with k + 4 < n
  unsigned char* dst = out;
  uint32_t flags = 0;
  size_t k = 0;
  size_t g = 0;
  // Two groups give six bytes, stored with one eight-byte write (the bound
  // leaves room for the two bytes beyond).
  for (; g + 2 <= first_pass_groups; g += 2, k += 8, dst += 6) {
    const uint32_t v1 = group_bits(text + k);
    const uint32_t v2 = group_bits(text + k + 4);
    flags |= v1 | v2;
    const uint64_t w = (uint64_t{v1} << 40) | (uint64_t{v2 & 0xFFFFFFu} << 16);  // v1's flag bit falls off
    store_big_endian(w, dst);
  }
  for (; g < first_pass_groups; ++g, k += 4, dst += 3) {
    const uint32_t v = group_bits(text + k);
    flags |= v;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  flags >>= 24;  // the flag bit moves to 0x80 like the per-byte table's
  for (size_t j = k; j < n; ++j) flags |= lookup(text[j]);
  uint32_t acc = 0;
  int acc_bits = 0;
  for (; k < n; ++k) {
    if (text[k] == '=') break;
    acc = (acc << 6) | (lookup(text[k]) & 63);
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      *dst++ = static_cast<unsigned char>((acc >> acc_bits) & 0xFF);
    }
  }
  written = static_cast<size_t>(dst - out);
  return (flags & kInvalid) == 0;
}

bool base64_decode(const char* text, size_t n, std::string& out) {
  const size_t start = out.size();
  out.resize(start + base64_decode_bound(n));
  size_t written = 0;
  const bool clean = base64_decode(text, n, reinterpret_cast<unsigned char*>(&out[start]), written);
  out.resize(start + written);
  return clean;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  base64_decode(text.data(), text.size(), out);
  return out;
}

std::vector<float> decode_floats(const std::string& text) {
  std::string bytes = base64_decode(text);
  bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
  std::vector<float> values(bytes.size() / 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t bits = get_be32(p + 4 * i);
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

std::vector<double> decode_doubles(const std::string& text) {
  std::string bytes = base64_decode(text);
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  std::vector<double> values(bytes.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t bits = (uint64_t{get_be32(p + 8 * i)} << 32) | get_be32(p + 8 * i + 4);
    std::memcpy(&values[i], &bits, 8);
  }
  return values;
}

void sha1_block(Sha1State& state, const unsigned char* block) {
  // The schedule is kept as a ring of 16 words, and each stage of twenty
  // rounds is its own loop without a branch: the hash of every file the
  // writer produces passes through here.
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = get_be32(block + 4 * t);
  uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3], e = state.h[4];
  auto word = [&w](int t) {
    if (t < 16) return w[t];
    const uint32_t x = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    w[t & 15] = x;
    return x;
  };
  auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
    const uint32_t temp = rotl(a, 5) + f + e + wt + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; ++t) step(d ^ (b & (c ^ d)), 0x5A827999u, word(t));
  for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1u, word(t));
  for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), 0x8F1BBCDCu, word(t));
  for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6u, word(t));
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
  state.bits += 512;
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define VEXILOR_SHA_INSTRUCTIONS 1

// The compressions with the x86 SHA extensions: four rounds per
// instruction, the message schedule in four registers. Chaining words
// A..D sit in one register with A in the highest lane, E in the highest
// lane of another, as the instructions expect.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_sha_ni(Sha1State& state, const unsigned char* data,
                                                                     size_t count) {
  // Reverses the 16 bytes: each big-endian word in host order, w0 highest.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.h.data())), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state.h[4]), 0, 0, 0);
  for (size_t b = 0; b < count; ++b, data += 64) {
    const __m128i abcd_start = abcd, e_start = e0;
    __m128i msg[4];
    __m128i e1 = e0;
    // Group g does rounds 4g..4g+3 with the words of msg[g % 4]; E for
    // the group comes from the A that the group before last left, which
    // the two registers e0 and e1 hold in turn.
    // Unrolled, so that every index is a constant and msg stays in registers.
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m128i& m = msg[g % 4];
      if (g < 4) m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), reverse);
      __m128i& e = (g % 2 == 0) ? e0 : e1;
      __m128i& saved = (g % 2 == 0) ? e1 : e0;
      e = g == 0 ? _mm_add_epi32(e, m) : _mm_sha1nexte_epu32(e, m);
      saved = abcd;
      if (g >= 3 && g <= 18) msg[(g + 1) % 4] = _mm_sha1msg2_epu32(msg[(g + 1) % 4], m);
      switch (g / 5) {  // the round function is an immediate operand
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
      }
      if (g >= 1 && g <= 16) msg[(g + 3) % 4] = _mm_sha1msg1_epu32(msg[(g + 3) % 4], m);
      if (g >= 2 && g <= 17) msg[(g + 2) % 4] = _mm_xor_si128(msg[(g + 2) % 4], m);
    }
    e0 = _mm_sha1nexte_epu32(e0, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.h.data()), _mm_shuffle_epi32(abcd, 0x1B));
  state.h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
  state.bits += uint64_t{512} * count;
}
#endif

}  // namespace

void sha1_blocks(Sha1State& state, const unsigned char* blocks, size_t count) {
#ifdef VEXILOR_SHA_INSTRUCTIONS
  static const bool has_sha = [] {
    // CPUID leaf 7: SHA in EBX bit 29; leaf 1: SSSE3 and SSE4.1 in ECX bits 9 and 19.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19))) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
  }();
  if (has_sha) {
    sha1_blocks_sha_ni(state, blocks, count);
    return;
  }
#endif
  for (size_t b = 0; b < count; ++b) sha1_block(state, blocks + 64 * b);
}

Sha1Digest sha1_final(Sha1State state, const unsigned char* data, size_t size) {
  while (size > 64) {
    sha1_block(state, data);
    data += 64;
    size -= 64;
  }
  const uint64_t total_bits = state.bits + uint64_t{size} * 8;
  unsigned char tail[128] = {};
  if (size > 0) std::memcpy(tail, data, size);
  tail[size] = 0x80;
  const size_t length = size + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(total_bits >> (8 * i));
  sha1_block(state, tail);
  if (length == 128) sha1_block(state, tail + 64);
  return state.h;
}

std::string sha1_hex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint32_t word : digest)
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 15];
  return out;
}

Sha1Digest sha1_of(const std::string& bytes) {
  Sha1State state;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Blocks while more than 64 bytes remain.
  const size_t blocks = bytes.empty() ? 0 : (bytes.size() - 1) / 64;
  sha1_blocks(state, p, blocks);
  return sha1_final(state, p + 64 * blocks, bytes.size() - 64 * blocks);
}

}  // namespace vexilor
