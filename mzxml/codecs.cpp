#include "mzxml/codecs.h"

#include <cstring>

namespace vexilor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet characters map to their values; every other byte, '=' included,
// maps to 0. One table for every decoder so they cannot disagree.
struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

inline uint32_t six_bits(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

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

std::string encode_floats(const double* values, size_t count) {
  std::string bytes(count * 4, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
  for (size_t i = 0; i < count; ++i) {
    const float f = static_cast<float>(values[i]);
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

void base64_decode(const char* text, size_t n, std::string& out) {
  const size_t first_pass_groups = n > 4 ? (n - 1) / 4 : 0;  // groups at k with k + 4 < n
  const size_t start = out.size();
  out.resize(start + first_pass_groups * 3);
  char* dst = &out[0] + start;
  size_t k = 0;
  for (size_t g = 0; g < first_pass_groups; ++g, k += 4, dst += 3) {
    const uint32_t v =
        (six_bits(text[k]) << 18) | (six_bits(text[k + 1]) << 12) | (six_bits(text[k + 2]) << 6) | six_bits(text[k + 3]);
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8);
    dst[2] = static_cast<char>(v);
  }
  uint32_t acc = 0;
  int acc_bits = 0;
  for (; k < n; ++k) {
    if (text[k] == '=') break;
    acc = (acc << 6) | six_bits(text[k]);
    acc_bits += 6;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out += static_cast<char>((acc >> acc_bits) & 0xFF);
    }
  }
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
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = get_be32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3], e = state.h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
  state.bits += 512;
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
  size_t left = bytes.size();
  while (left > 64) {
    sha1_block(state, p);
    p += 64;
    left -= 64;
  }
  return sha1_final(state, p, left);
}

}  // namespace vexilor
