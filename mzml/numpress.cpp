/*
 * Turns packed numeric arrays into doubles, refusing input whose length does not fit the announced
 * count. numpress_decode clears the output, bounds the count and hands over to one decoder per
 * encoding. The linear and slof decoders first take a scaling factor through read_factor; linear
 * and pic then draw variable-length integers from a HalfByteReader, whose position moves forward
 * only. A decoder that fails returns false with a message, and the output may keep the values
 * decoded before the failure.
 */
#include "mzml/numpress.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vexilor {

namespace {

// Reads half-bytes high half first, and truncated integers from them.
class HalfByteReader {
 public:
  HalfByteReader(const unsigned char* data, size_t size) : data_(data), halves_(2 * size) {}

  // One truncated integer; false when the bytes end inside it.
  bool next(int32_t& value) {
    // The count half-byte tells how many half-bytes are implied rather than stored. 0x6 0x7 0x1
    // has six leading zeros, so two follow: 7 + (1 << 4) = 23. A count of 8 means the value 0 with
    // nothing following.
    unsigned count = 0;
    if (!half(count)) return false;
    const bool ones = count > 8;
    const unsigned leading = ones ? count - 8 : count;
    uint32_t bits = 0;
    for (unsigned i = 0; i < 8 - leading; ++i) {
      unsigned h = 0;
      if (!half(h)) return false;
      bits |= static_cast<uint32_t>(h) << (4 * i);
    }
    // Fills the implied high half-bytes with ones to restore the sign: 0xf 0xf reads 0xf, then
    // gains 0xfffffff0, giving -1. The shift stays between 4 and 28.
    if (ones && leading < 8) bits |= ~uint32_t{0} << (4 * (8 - leading));
    value = static_cast<int32_t>(bits);
    return true;
  }

  // Whether every half-byte was used, or all but a last 0x0 that pads the
  // final byte.
  bool at_end() const {
    if (pos_ == halves_) return true;
    return pos_ + 1 == halves_ && (data_[pos_ / 2] & 0x0f) == 0;
  }

 private:
  bool half(unsigned& h) {
    if (pos_ >= halves_) return false;
    const unsigned char byte = data_[pos_ / 2];
    h = pos_ % 2 == 0 ? byte >> 4 : byte & 0x0f;
    ++pos_;
    return true;
  }

  const unsigned char* data_;
  size_t halves_;
  size_t pos_ = 0;
};

// Shifting builds the integer whatever the host's byte order; memcpy then reinterprets its bits as
// a double.
double big_endian_double(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Each byte is widened before its shift, because a promoted signed int could not hold a high byte
// of 0x80 or more.
uint32_t little_endian_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool read_factor(const unsigned char* data, size_t size, double& factor, std::string& error) {
  if (size < 8) {
    error = "the data is shorter than its 8-byte header";
    return false;
  }
  factor = big_endian_double(data);
  // Negating the comparison also catches NaN, which compares false with everything.
  if (!(factor > 0) || !std::isfinite(factor)) {
    error = "the header's fixed-point factor is not a positive number";
    return false;
  }
  return true;
}

bool decode_linear(const unsigned char* data, size_t size, size_t count, std::vector<double>& out,
                   std::string& error) {
  // An empty array may come with no header at all, or with one that is left unchecked.
  if (count == 0 && size <= 8) return true;
  double factor = 0;
  if (!read_factor(data, size, factor, error)) return false;
  const size_t stored = count < 2 ? count : 2;
  // Must precede the reads below and the reader's size, whose unsigned subtraction would otherwise
  // wrap.
  if (size < 8 + 4 * stored) {
    error = "the data ends inside its first values";
    return false;
  }
  int64_t previous = 0;
  int64_t current = 0;
  for (size_t i = 0; i < stored; ++i) {
    previous = current;
    current = little_endian_u32(data + 8 + 4 * i);
    out.push_back(static_cast<double>(current) / factor);
  }
  HalfByteReader reader(data + 8 + 4 * stored, size - 8 - 4 * stored);
  for (size_t i = stored; i < count; ++i) {
    int32_t residual = 0;
    if (!reader.next(residual)) {
      error = "the data holds fewer values than announced";
      return false;
    }
    // With 2156500 and 2158200 before it, the prediction is 2159900; a residual of 0 keeps it, and
    // factor 500 gives 4319.8.
    const int64_t value = 2 * current - previous + residual;
    previous = current;
    current = value;
    out.push_back(static_cast<double>(value) / factor);
  }
  if (!reader.at_end()) {
    error = "the data holds more values than announced";
    return false;
  }
  return true;
}

bool decode_pic(const unsigned char* data, size_t size, size_t count, std::vector<double>& out, std::string& error) {
  HalfByteReader reader(data, size);
  for (size_t i = 0; i < count; ++i) {
    int32_t value = 0;
    if (!reader.next(value)) {
      error = "the data holds fewer values than announced";
      return false;
    }
    // Going through uint32_t keeps values from 2^31 upwards positive.
    out.push_back(static_cast<double>(static_cast<uint32_t>(value)));
  }
  if (!reader.at_end()) {
    error = "the data holds more values than announced";
    return false;
  }
  return true;
}

bool decode_slof(const unsigned char* data, size_t size, size_t count, std::vector<double>& out,
                 std::string& error) {
  if (count == 0 && size <= 8) return true;
  double factor = 0;
  if (!read_factor(data, size, factor, error)) return false;
  // An odd trailing byte needs its own test, since the division drops it.
  if ((size - 8) / 2 != count || (size - 8) % 2 != 0) {
    error = "the data does not hold 2 bytes for each announced value";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = data + 8 + 2 * i;
    const unsigned stored = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    out.push_back(std::exp(stored / factor) - 1);
  }
  return true;
}

}  // namespace

bool numpress_decode(Numpress kind, const unsigned char* data, size_t size, size_t count, std::vector<double>& out,
                     std::string& error) {
  out.clear();
  // Every value takes at least one half-byte: no count beyond that is
  // believed, so a hostile count cannot size memory.
  if (count > 2 * size) {
    error = "the data holds fewer values than announced";
    return false;
  }
  out.reserve(count);
  switch (kind) {
    case Numpress::linear: return decode_linear(data, size, count, out, error);
    case Numpress::pic: return decode_pic(data, size, count, out, error);
    case Numpress::slof: return decode_slof(data, size, count, out, error);
  }
  return false;
}

}  // namespace vexilor
