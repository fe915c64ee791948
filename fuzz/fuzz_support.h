#pragma once
// What the fuzz targets share: a scratch directory of their own and a guard
// that turns the fatal errors the program raises by design into a plain
// return (the fuzz build throws FatalExit from the fatal-error reporter).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/fatal.h"

namespace vexilor::fuzz {

// A directory private to this process, created on first use.
const std::string& scratch_dir();

// Writes the bytes to path; aborts when the scratch file cannot be written
// (that is the harness failing, not the program).
void write_bytes(const std::string& path, const uint8_t* data, size_t size);

// Runs body; a FatalExit ends it like the program's exit status 1 would.
template <typename Body>
void guarded(Body&& body) {
  try {
    body();
  } catch (const FatalExit&) {
  }
}

// Reads the fuzz bytes front to back; past the end every read gives 0, so a
// short input still decodes into a complete, small case.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u16() { return static_cast<uint32_t>(byte()) << 8 | byte(); }
  // A value spread evenly over [low, high].
  double range(double low, double high) { return low + (high - low) * (u16() / 65535.0); }
  int pick(int low, int high) { return low + static_cast<int>(byte() % (high - low + 1)); }
  // Eight bytes taken as the bits of a double, whatever they encode.
  double any_double() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace vexilor::fuzz
