// The peaks of an mzXML scan: the peak text read at the scan, then
// decoded (Base64, zlib, byte order, precision) into the run's peaks.

#include "mzxml/mzxml_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "compression/inflate.h"
#include "mzxml/reader_internals.h"
#include "run/codecs.h"

namespace vexilor {

using namespace mzxml_text;
namespace pattern = mzxml_pattern;

size_t MzxmlReader::read_peaks(uint32_t id, std::vector<Peak>& peaks) {
  peaks.clear();
  peaks_ascending_ = true;
  peaks_precision_ = 0;
  read_peak_text(id, peak_text_);
  return decode_peak_text(peak_text_, peaks, peaks_ascending_, peaks_precision_, scratch_, memory_limit_);
}

void MzxmlReader::read_peak_text(uint32_t id, PeakText& out) {
  constexpr size_t kBlock = 4096;
  constexpr std::string_view kEnd = "</peaks>";
  constexpr size_t npos = std::string::npos;
  out.id = id;
  out.found = false;
  std::string& text = out.text;
  text.clear();
  size_t& end_tag = out.end_tag;
  size_t& last_open = out.last_open;
  end_tag = npos;
  last_open = npos;
  if (!input_) return;
  const auto entry = scan_offsets_.find(id);
  if (entry == scan_offsets_.end() || entry->second == 0) return;
  out.found = true;
  if (input_->seek(entry->second)) {
    // Whole blocks until one completes "</peaks>"; a short block (the end
    // of the file) ends the reading too. Only the new block and the 7
    // bytes before it are searched, so long peak data costs linear time.
    // A peaks element left without its end tag must not take the data of a
    // later scan (a file of such scans would load one scan's peaks once per
    // scan): the text stops where the next scan starts.
    // One walk over the '<' of each block finds both tags (Base64 holds
    // none); a '<' too near the end of the text to tell is walked again
    // with the next block.
    size_t own_start = npos;
    size_t next_start = npos;
    for (;;) {
      const size_t before = text.size();
      const bool short_block = input_->append(text, kBlock) < kBlock;
      const char* data = text.data();
      const size_t size = text.size();
      for (size_t at = before >= kEnd.size() - 1 ? before - (kEnd.size() - 1) : 0; at < size;) {
        const void* hit = std::memchr(data + at, '<', size - at);
        if (hit == nullptr) break;
        const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - data);
        at = p + 1;
        if (p + 5 < size && std::memcmp(data + p, "<scan", 5) == 0 && is_space(data[p + 5])) {
          if (own_start == npos)
            own_start = p;
          else if (p > own_start && next_start == npos)
            next_start = p;
        }
        if (p + kEnd.size() > size) continue;
        if (std::memcmp(data + p, kEnd.data(), kEnd.size()) == 0) {
          end_tag = p;
          break;
        }
        last_open = p;
      }
      if (next_start != npos && (end_tag == npos || next_start < end_tag)) {
        text.resize(next_start);
        end_tag = npos;
        break;
      }
      if (short_block || end_tag != npos) break;
      if (text.size() > memory_limit_)
        throw MzxmlFormatError(format_text("peak data of scan #%d is longer than %d bytes", id, memory_limit_));
    }
  }
}

size_t MzxmlReader::decode_peak_text(const PeakText& in, std::vector<Peak>& peaks, bool& ascending_out,
                                     uint32_t& precision_out, DecodeScratch& scratch, size_t memory_limit) {
  constexpr size_t npos = std::string::npos;
  peaks.clear();
  ascending_out = true;
  precision_out = 0;
  if (!in.found) return 0;
  const uint32_t id = in.id;
  const std::string& text = in.text;
  const size_t end_tag = in.end_tag;
  const size_t last_open = in.last_open;
  std::vector<unsigned char>& bytes = scratch.bytes;
  std::string& inflated = scratch.inflated;
  // The peak data pattern's leftmost match can only end at the first
  // "</peaks>" and start at the last '>' before it ('>' is not a Base64
  // character): when the stretch from the first '>' after the last '<'
  // decodes as clean Base64, it is that match. Other texts take the
  // general search.
  size_t decoded = 0;
  auto decode = [&](const char* begin, size_t length) {
    const size_t bound = base64_decode_bound(length) + 8;  // and room to pad to a whole value
    if (bytes.size() < bound) bytes.resize(bound);
    return base64_decode(begin, length, bytes.data(), decoded);
  };
  size_t data_begin = npos;
  if (end_tag != npos) {
    const size_t close = text.find('>', last_open == npos ? 0 : last_open);
    if (close < end_tag && decode(text.data() + close + 1, end_tag - close - 1)) data_begin = close + 1;
  }
  // The attribute values: leftmost matches in the whole text, but clean
  // peak data holds no quote, so their search passes over it at once.
  const size_t skip_begin = data_begin == npos ? text.size() : data_begin;
  const size_t skip_end = data_begin == npos ? text.size() : end_tag;
  std::string_view value;
  const int32_t precision =
      quoted_value(text, "precision=\"", skip_begin, skip_end, value) ? text_to_i32(value) : 0;
  const std::string_view compression =
      quoted_value(text, "compressionType=\"", skip_begin, skip_end, value) ? value : "none";
  const bool zlib = compression == "zlib";
  if (compression != "none" && !zlib) throw MzxmlFormatError("unsupported mzxml compression type");
  const std::string_view byte_order =
      quoted_value(text, "byteOrder=\"", skip_begin, skip_end, value) ? value : "network";
  if (byte_order != "network") throw MzxmlFormatError("unsupported mzxml byte order");
  if (precision != 0 && precision != 32 && precision != 64)
    throw MzxmlFormatError("unsupported mzxml numerical precision");
  if (data_begin == npos) {
    pattern::Match m;
    if (!pattern::search(pattern::kPeakData, text, m)) return 0;
    decode(m.group1.data(), m.group1.size());
  }
  const size_t width = precision == 64 ? 8 : 4;
  precision_out = static_cast<uint32_t>(width * 8);
  const unsigned char* p = bytes.data();
  if (zlib && decoded > 0) {
    // The inflated bytes are then read as uncompressed peak data.
    std::string error;
    if (!inflate_bytes(bytes.data(), decoded, Container::zlib, inflated, error, memory_limit))
      throw MzxmlFormatError(format_text("the zlib peak data of scan #%d does not inflate: %s", id, error));
    decoded = inflated.size();
    inflated.resize(decoded + width);  // room to pad to a whole value
    p = reinterpret_cast<const unsigned char*>(inflated.data());
  } else {
    const size_t padded = (decoded + width - 1) / width * width;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(decoded), bytes.begin() + static_cast<std::ptrdiff_t>(padded), 0);
  }
  const size_t padded = (decoded + width - 1) / width * width;
  const size_t values = padded / width;
  const size_t pairs = values / 2;
  // Sized from the bytes decoded, never from the announced count.
  peaks.resize(pairs);
  Peak* out = peaks.data();
  auto be32 = [](const unsigned char* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  // The order is checked while the values are at hand.
  double previous = -std::numeric_limits<double>::infinity();
  bool ascending = true;
  if (width == 8) {
    for (size_t i = 0; i < pairs; ++i, p += 16) {
      const uint64_t mz_bits = (uint64_t{be32(p)} << 32) | be32(p + 4);
      const uint64_t intensity_bits = (uint64_t{be32(p + 8)} << 32) | be32(p + 12);
      std::memcpy(&out[i].mz, &mz_bits, 8);
      std::memcpy(&out[i].intensity, &intensity_bits, 8);
      ascending &= previous <= out[i].mz;
      previous = out[i].mz;
    }
  } else {
    for (size_t i = 0; i < pairs; ++i, p += 8) {
      const uint32_t mz_bits = be32(p);
      const uint32_t intensity_bits = be32(p + 4);
      float mz, intensity;
      std::memcpy(&mz, &mz_bits, 4);
      std::memcpy(&intensity, &intensity_bits, 4);
      out[i].mz = mz;
      out[i].intensity = intensity;
      ascending &= previous <= out[i].mz;
      previous = out[i].mz;
    }
  }
  ascending_out = ascending;
  return values;
}

}  // namespace vexilor
