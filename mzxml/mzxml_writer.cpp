#include "mzxml/mzxml_writer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace vexilor {

namespace {

constexpr const char kNamespace[] = "http://sashimi.sourceforge.net/schema_revision/mzXML_2.0";

// Text is handed to the file in pieces of about this size.
constexpr size_t kFlushSize = size_t{1} << 20;

// Room for any double in fixed notation: 309 digits before the point of the
// largest, 1074 after it for the smallest subnormal, a sign and a point.
constexpr size_t kMaxNumberText = 1100;

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The length of the entity or character reference ("&amp;", "&#38;",
// "&#x26;") that starts text[at], or 0 when the '&' there starts none.
size_t reference_length(const std::string& text, size_t at) {
  size_t i = at + 1;
  const size_t n = text.size();
  if (i < n && text[i] == '#') {
    ++i;
    const bool hex = i < n && text[i] == 'x';
    if (hex) ++i;
    const size_t digits = i;
    while (i < n && (hex ? std::isxdigit(static_cast<unsigned char>(text[i])) : std::isdigit(static_cast<unsigned char>(text[i]))))
      ++i;
    if (i == digits) return 0;
  } else {
    if (i >= n || !is_name_start(text[i])) return 0;
    while (i < n && is_name_char(text[i])) ++i;
  }
  return i < n && text[i] == ';' ? i + 1 - at : 0;
}

// Values read raw from the input go back as they came when they were well
// formed there: a reference is kept, a bare '&' and the characters that
// would end the value or open markup are escaped.
void append_escaped(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      const size_t length = reference_length(text, i);
      if (length == 0) {
        out += "&amp;";
      } else {
        out.append(text, i, length);
        i += length - 1;
      }
    } else {
      out += c;
    }
  }
}

// The instrument elements are named after their category; a category that
// is no XML name gives one with each character that may not stand there
// replaced by '_' (the category attribute keeps the whole text). Mended
// from the escaped text, so that a file read back gives the same name.
std::string element_name(const std::string& category) {
  std::string name;
  append_escaped(name, category);
  if (name.empty()) name = "_";
  if (!is_name_start(name[0])) name[0] = '_';
  for (char& c : name) {
    if (!is_name_char(c)) c = '_';
  }
  return name;
}

}  // namespace

MzxmlWriter::~MzxmlWriter() {
  if (out_.is_open()) static_cast<void>(finish());
}

bool MzxmlWriter::open(const std::string& path) {
  if (out_.is_open()) static_cast<void>(finish());
  buffer_.clear();
  flushed_ = 0;
  scan_offsets_.clear();
  index_offset_ = 0;
  scan_counter_ = 0;
  open_levels_.clear();
  header_written_ = false;
  finished_ = false;
  failed_ = false;
  sha1_ = Sha1State();
  sha1_pending_.clear();
  return out_.open(path);
}

bool MzxmlWriter::write_header(const MsRun& run) {
  if (!out_.is_open() || finished_ || failed_) return false;
  buffer_ += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  buffer_ += "\n<mzXML";
  buffer_ += "\n xmlns=\"";
  buffer_ += kNamespace;
  buffer_ += "\"\n xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  buffer_ += "\n xsi:schemaLocation=\"";
  buffer_ += kNamespace;
  buffer_ += ' ';
  buffer_ += kNamespace;
  buffer_ += "/mzXML_idx_2.0.xsd\" >";
  buffer_ += "\n <msRun scanCount=\"";
  _number(uint64_t{run.scanCount});
  buffer_ += "\" startTime=\"PT";
  _fixed(run.startTime);
  buffer_ += "S\" endTime=\"PT";
  _fixed(run.endTime);
  buffer_ += "S\" >";
  for (const ParentFileRecord& p : run.parentFiles) {
    buffer_ += "\n  <parentFile fileName=\"";
    _text(p.fileName);
    buffer_ += "\" fileType=\"";
    _text(p.fileType);
    buffer_ += "\" fileSha1=\"";
    _text(p.fileSha1);
    buffer_ += "\" />";
  }
  buffer_ += "\n  <msInstrument>";
  for (const auto& entry : run.instrument) {
    buffer_ += "\n    <";
    buffer_ += element_name(entry.first);
    buffer_ += " category=\"";
    _text(entry.first);
    buffer_ += "\" value=\"";
    _text(entry.second);
    buffer_ += "\"/>";
  }
  buffer_ += "\n  </msInstrument>";
  buffer_ += "\n  <dataProcessing centroided=\"1\" >";
  for (const SoftwareRecord& s : run.software) {
    buffer_ += "\n    <software type=\"";
    _text(s.type);
    buffer_ += "\" name=\"";
    _text(s.name);
    buffer_ += "\" version=\"";
    _text(s.version);
    buffer_ += "\" />";
  }
  buffer_ += "\n  </dataProcessing>\n";
  header_written_ = true;
  return _flush();
}

bool MzxmlWriter::write_scan(ScanHeader header, const Peak* peaks, size_t count) {
  return _write_scan(header, peaks, count, nullptr);
}

bool MzxmlWriter::write_scan(ScanHeader header, const Peak* peaks, size_t count, const std::string& peak_text) {
  return _write_scan(header, peaks, count, &peak_text);
}

std::string MzxmlWriter::encode_peaks(const Peak* peaks, size_t count, uint32_t precision) {
  std::vector<double> values(2 * count);
  for (size_t i = 0; i < count; ++i) {
    values[2 * i] = peaks[i].mz;
    values[2 * i + 1] = peaks[i].intensity;
  }
  return precision == 64 ? encode_doubles(values.data(), values.size()) : encode_floats(values.data(), values.size());
}

bool MzxmlWriter::_write_scan(ScanHeader& header, const Peak* peaks, size_t count, const std::string* peak_text) {
  if (!out_.is_open() || finished_ || failed_) return false;

  header.peaksCount = static_cast<uint32_t>(count);
  header.basePeakIntensity = -1.0;
  header.basePeakMz = 0.0;
  for (size_t i = 0; i < count; ++i) {
    if (peaks[i].intensity > header.basePeakIntensity) {
      header.basePeakIntensity = peaks[i].intensity;
      header.basePeakMz = peaks[i].mz;
    }
  }

  const uint32_t level = header.msLevel;
  _close_scans_from(level);
  open_levels_.push_back(level);
  _indent(level);
  // The index points at the scan's own start tag, not at the end tags of
  // earlier scans written before it: readers that follow the index expect a
  // scan element there.
  scan_offsets_.push_back(flushed_ + buffer_.size());
  buffer_ += "<scan\n";

  ++scan_counter_;
  _indent(uint64_t{level} + 1);
  buffer_ += "num = \"";
  _number(uint64_t{scan_counter_});
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "msLevel = \"";
  _number(uint64_t{level});
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "peaksCount=\"";
  _number(uint64_t{header.peaksCount});
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "polarity=\"";
  _text(header.polarity);
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "scanType=\"";
  _text(header.scanType);
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "retentionTime=\"PT";
  _fixed(header.retentionTime);
  buffer_ += "S\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "lowMz=\"";
  _number(header.lowMz);
  buffer_ += "\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "highMz=\"";
  _number(header.highMz);
  buffer_ += "\"\n";
  if (header.basePeakMz != 0 && header.basePeakIntensity != -1) {
    _indent(uint64_t{level} + 1);
    buffer_ += "basePeakMz=\"";
    _number(header.basePeakMz);
    buffer_ += "\"\n";
    _indent(uint64_t{level} + 1);
    buffer_ += "basePeakIntensity=\"";
    _number(header.basePeakIntensity);
    buffer_ += "\"\n";
  }
  _indent(uint64_t{level} + 1);
  buffer_ += "totIonCurrent=\"";
  _number(header.totIonCurrent);
  buffer_ += "\"\n";
  if (header.ionisationEnergy != 0) {
    _indent(uint64_t{level} + 1);
    buffer_ += "ionisationEnergy=\"";
    _number(header.ionisationEnergy);
    buffer_ += "\"\n";
  }
  if (header.collisionEnergy != 0) {
    _indent(uint64_t{level} + 1);
    buffer_ += "collisionEnergy=\"";
    _number(header.collisionEnergy);
    buffer_ += "\"\n";
  }
  // The last attribute line closes the start tag.
  buffer_.pop_back();
  buffer_ += " >\n";

  if (header.precursorMz != 0) {
    _indent(uint64_t{level} + 1);
    buffer_ += "<precursorMz";
    // The caller gives the number the parent scan has in this file, or 0
    // when the file does not hold it: a number naming another scan would
    // tie the fragments to the wrong precursor.
    if (header.precursorScanNum != 0) {
      buffer_ += " precursorScanNum=\"";
      _number(uint64_t{header.precursorScanNum});
      buffer_ += '"';
    }
    if (header.precursorIntensity != 0) {
      buffer_ += " precursorIntensity=\"";
      _number(header.precursorIntensity);
      buffer_ += '"';
    }
    if (header.precursorCharge != 0) {
      buffer_ += " precursorCharge=\"";
      _number(int64_t{header.precursorCharge});
      buffer_ += '"';
    }
    if (!header.activationMethod.empty()) {
      buffer_ += " activationMethod=\"";
      _text(header.activationMethod);
      buffer_ += '"';
    }
    if (header.windowWideness != 0) {
      buffer_ += " windowWideness=\"";
      _number(header.windowWideness);
      buffer_ += '"';
    }
    buffer_ += " >";
    _fixed(header.precursorMz);
    buffer_ += "</precursorMz>\n";
  }

  // A 64-bit input keeps its digits: rounding to 32 bits moves an m/z by
  // up to 6e-8 of its value.
  const bool wide = header.precision == 64;
  _indent(level);
  buffer_ += wide ? "<peaks precision=\"64\"\n" : "<peaks precision=\"32\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "byteOrder=\"network\"\n";
  _indent(uint64_t{level} + 1);
  buffer_ += "pairOrder=\"m/z-int\" >";
  if (peak_text != nullptr) {
    buffer_ += *peak_text;
  } else {
    values_.resize(2 * count);
    for (size_t i = 0; i < count; ++i) {
      values_[2 * i] = peaks[i].mz;
      values_[2 * i + 1] = peaks[i].intensity;
    }
    buffer_ += wide ? encode_doubles(values_.data(), values_.size()) : encode_floats(values_.data(), values_.size());
  }
  buffer_ += "</peaks>\n";

  if (buffer_.size() >= kFlushSize) return _flush();
  return true;
}

bool MzxmlWriter::finish() {
  if (!out_.is_open()) return false;
  if (!header_written_ || failed_) {
    static_cast<void>(_close());
    return false;
  }
  _close_scans_from(0);
  buffer_ += "</msRun>\n";
  index_offset_ = flushed_ + buffer_.size();
  buffer_ += "<index name=\"scan\" >\n";
  for (size_t i = 0; i < scan_offsets_.size(); ++i) {
    buffer_ += "\t<offset id=\"";
    _number(uint64_t{i + 1});
    buffer_ += "\" >";
    _number(scan_offsets_[i]);
    buffer_ += "</offset>\n";
  }
  buffer_ += "</index>\n";
  buffer_ += "<indexOffset>";
  _number(index_offset_);
  buffer_ += "</indexOffset>\n";
  buffer_ += "<sha1>";
  finished_ = true;
  // The digest covers every byte of the file up to and including "<sha1>".
  if (!_flush()) {
    static_cast<void>(_close());
    return false;
  }
  const Sha1Digest digest = sha1_final(sha1_, reinterpret_cast<const unsigned char*>(sha1_pending_.data()),
                                       sha1_pending_.size());
  buffer_ += sha1_hex(digest);
  buffer_ += "</sha1>";
  buffer_ += "\n</mzXML>";
  const bool flushed = _flush();
  const bool closed = _close();
  return flushed && closed;
}

void MzxmlWriter::_indent(uint64_t depth) { buffer_.append(depth, '\t'); }

// The shortest text that reads back as the same double, so that no digit
// of the input's values is lost (six significant digits would move an m/z
// near 1000 by up to 5 ppm): fixed or scientific, whichever is shorter.
void MzxmlWriter::_number(double value) {
  char text[kMaxNumberText];
  const auto result = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, result.ptr);
}

// As _number, always in fixed notation: durations (PT...S) and the precursor
// m/z, which readers expect without an exponent.
void MzxmlWriter::_fixed(double value) {
  char text[kMaxNumberText];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  buffer_.append(text, result.ptr);
}

void MzxmlWriter::_text(const std::string& value) { append_escaped(buffer_, value); }

void MzxmlWriter::_number(uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, result.ptr);
}

void MzxmlWriter::_number(int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  buffer_.append(text, result.ptr);
}

void MzxmlWriter::_close_scans_from(uint32_t level) {
  // Each end tag carries the indent of the scan it closes. Scans nest by
  // the levels actually written, so a level that skips one (an MS3 scan
  // directly under an MS1 scan) still yields one end tag per start tag.
  while (!open_levels_.empty() && open_levels_.back() >= level) {
    _indent(open_levels_.back());
    buffer_ += "</scan>\n";
    open_levels_.pop_back();
  }
}

bool MzxmlWriter::_flush() {
  if (!out_.is_open() || failed_) return false;
  if (buffer_.empty()) return true;
  _hash(buffer_.data(), buffer_.size());
  if (!out_.write(buffer_.data(), buffer_.size())) failed_ = true;
  flushed_ += buffer_.size();
  buffer_.clear();
  return !failed_;
}

void MzxmlWriter::_hash(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  if (!sha1_pending_.empty()) {
    const size_t take = std::min(size, 64 - sha1_pending_.size());
    sha1_pending_.append(data, take);
    i = take;
    if (sha1_pending_.size() < 64) return;
    sha1_block(sha1_, reinterpret_cast<const unsigned char*>(sha1_pending_.data()));
    sha1_pending_.clear();
  }
  const size_t blocks = (size - i) / 64;
  sha1_blocks(sha1_, bytes + i, blocks);
  i += 64 * blocks;
  sha1_pending_.append(data + i, size - i);
}

bool MzxmlWriter::_close() {
  // A file that failed or was never finished must not take its name.
  if (failed_ || !finished_) {
    out_.discard();
    return false;
  }
  if (!out_.commit()) failed_ = true;
  return !failed_;
}

}  // namespace vexilor
