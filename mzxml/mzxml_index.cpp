// The scan index of an mzXML file: its offset read from the tail, its
// entries read, or the index rebuilt by reading the whole file.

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

bool MzxmlReader::read_index_offset() {
  if (!input_) return false;
  // A file shorter than the tail window is read from its start.
  if (!input_->seek(std::max<int64_t>(0, input_->size() - 4096))) return false;
  pattern::Match m;
  while (read_line(line_)) {
    if (pattern::search(pattern::kIndexOffset, line_, m)) {
      int64_t offset = text_to_i64(m.group1);
      if (offset < 0) offset += 4294967276;  // 2^32 - 20, kept from older files' readers
      index_offset_ = offset;
      return true;
    }
  }
  return false;
}

bool MzxmlReader::read_index() {
  if (!input_) return false;
  scan_offsets_.clear();
  scan_order_.clear();
  index_repeats_ids_ = false;
  if (index_offset_ == 0 && !read_index_offset()) index_offset_ = 0;
  if (!input_->seek(index_offset_)) return false;
  do {
    if (!read_line(line_)) return false;
  } while (!contains(line_, "<index"));
  pattern::Match m;
  for (;;) {
    std::string_view rest = line_;
    while (pattern::search(pattern::kIndexEntry, rest, m)) {
      const auto [entry, added] = scan_offsets_.insert_or_assign(text_to_u32(m.group1), text_to_i64(m.group2));
      index_repeats_ids_ = index_repeats_ids_ || !added;
      rest.remove_prefix(m.end);
    }
    if (contains(line_, "</index>")) break;
    if (!read_line(line_)) return false;
  }
  scan_order_.reserve(scan_offsets_.size());
  for (const auto& entry : scan_offsets_) scan_order_.push_back(entry.first);
  return true;
}

bool MzxmlReader::rebuild_index() {
  scan_offsets_.clear();
  scan_order_.clear();
  index_repeats_ids_ = false;
  every_scan_closed_ = false;
  if (!input_ || !input_->seek(0)) return false;
  // Blocks are searched for "<scan" followed by a blank (a line end
  // included) or the end of the file, and "</scan" followed by '>' or a
  // blank (the end tags are counted); a tag too near the end of the text
  // to be told, or whose '>' is not yet read, is carried into the next
  // round. A start tag longer than kLongestTag is taken as far as it goes.
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr size_t kLongestTag = size_t{1} << 16;
  std::vector<int64_t> positions;
  std::vector<uint32_t> nums;
  size_t end_tags = 0;
  bool every_num = true;
  std::string& text = peak_text_.text;
  text.clear();
  int64_t text_start = 0;  // file position of text[0]
  pattern::Match m;
  for (bool end = false; !end;) {
    end = input_->append(text, kBlock) < kBlock;
    if (!io_error_.empty()) return false;
    size_t keep = text.size();  // where the carried tail starts
    for (size_t at = 0; at < text.size();) {
      const void* hit = std::memchr(text.data() + at, '<', text.size() - at);
      if (hit == nullptr) break;
      const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      at = p + 1;
      if (!end && p + 7 > text.size()) {
        keep = p;
        break;
      }
      if (text.compare(p, 6, "</scan") == 0 && p + 6 < text.size() && (text[p + 6] == '>' || is_space(text[p + 6]))) {
        ++end_tags;
        continue;
      }
      if (text.compare(p, 5, "<scan") != 0 || (p + 5 < text.size() && !is_space(text[p + 5]))) continue;
      // Position 0 stands for no scan in the offsets (as an index entry of
      // 0 does); a file that begins with a scan has no msRun before it.
      if (text_start + static_cast<int64_t>(p) == 0) continue;
      size_t close = text.find('>', p);
      if (close == std::string::npos) {
        if (!end && text.size() - p < kLongestTag) {
          keep = p;
          break;
        }
        close = std::min(text.size(), p + kLongestTag);
      }
      positions.push_back(text_start + static_cast<int64_t>(p));
      if (pattern::search(pattern::kNum, std::string_view(text).substr(p, close - p), m))
        nums.push_back(text_to_u32(m.group1));
      else
        every_num = false;
      at = close;
    }
    text_start += static_cast<int64_t>(keep);
    text.erase(0, keep);
  }
  if (every_num) {
    std::vector<uint32_t> sorted = nums;
    std::sort(sorted.begin(), sorted.end());
    every_num = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }
  // Nested scans close after the scans inside them, so a file cut anywhere
  // inside a scan element holds fewer end tags than start tags.
  every_scan_closed_ = end_tags >= positions.size();
  scan_order_.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const uint32_t id = every_num ? nums[i] : static_cast<uint32_t>(i + 1);
    scan_offsets_[id] = positions[i];
    scan_order_.push_back(id);
  }
  return true;
}

}  // namespace vexilor
