#pragma once
// Writes an indexed mzXML 2.0 file: a header built from an MsRun, then scans
// one at a time (nested by MS level), and at the end the scan index, the
// index offset and the SHA-1 digest of the file. Every number is written in
// the shortest text that reads back as the same double, and text copied
// from the input is escaped, so that the file is well-formed XML. The file
// appears under its name only once finish() has written all of it (see
// common/output_file.h); until then an earlier file of that name stays.

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "run/codecs.h"
#include "run/run.h"

namespace vexilor {

class MzxmlWriter {
 public:
  MzxmlWriter() = default;
  // Finishes a file still open; failures are then silent.
  ~MzxmlWriter();
  MzxmlWriter(const MzxmlWriter&) = delete;
  MzxmlWriter& operator=(const MzxmlWriter&) = delete;

  // Finishes a file still open on this writer, then starts the file for
  // path. False when it cannot be created; the writer then has no file and
  // every later operation fails.
  [[nodiscard]] bool open(const std::string& path);

  // Writes the prolog, the mzXML and msRun start tags, the parent files,
  // msInstrument and dataProcessing. False once any write has failed.
  [[nodiscard]] bool write_header(const MsRun& run);

  // Writes one scan: its start tag (num is this writer's own count, 1, 2,
  // ...; base peak and peaksCount are recomputed from the peaks), precursor
  // and Base64 peaks, as 64-bit values when the header's precision is 64
  // and as 32-bit ones otherwise. The precursor names its parent scan
  // (precursorScanNum) when the header's precursorScanNum is not 0: the
  // caller sets it to that scan's num in this file. Its end tag is written
  // before the next scan of the same or a lower level, or by finish. False
  // when no file is open, after finish, or once any write has failed.
  [[nodiscard]] bool write_scan(ScanHeader header, const Peak* peaks, size_t count);

  // As write_scan, with the peaks' text made beforehand by encode_peaks
  // (for example on other threads); the file is the same byte for byte.
  [[nodiscard]] bool write_scan(ScanHeader header, const Peak* peaks, size_t count, const std::string& peak_text);

  // The text write_scan writes for these peaks in a scan of this
  // precision: the Base64 of each m/z and intensity as a 64-bit float when
  // precision is 64, else as a 32-bit one, most significant byte first.
  // Safe to call from any thread.
  static std::string encode_peaks(const Peak* peaks, size_t count, uint32_t precision = 32);

  // Closes the open scans and msRun, writes the index, the index offset and
  // the digest, and puts the file under its name. True only when the whole
  // file reached the disk and took its name; false as well when there was
  // no file, no header, or when the file was already finished. After a
  // failure nothing of this file is left on the disk.
  [[nodiscard]] bool finish();

  // The system's text for the first failure; empty while nothing failed.
  const std::string& error() const { return out_.error(); }

 private:
  void _indent(uint64_t depth);
  void _number(double value);
  void _fixed(double value);
  // Text copied from the input, escaped for an attribute value.
  void _text(const std::string& value);
  void _number(uint64_t value);
  void _number(int64_t value);
  void _close_scans_from(uint32_t level);
  // write_scan with the peak text given, or made here when it is null.
  bool _write_scan(ScanHeader& header, const Peak* peaks, size_t count, const std::string* peak_text);
  // Hands the buffered text to the file and to the digest.
  bool _flush();
  void _hash(const char* data, size_t size);
  bool _close();

  OutputFile out_;
  std::string buffer_;  // text not yet handed to the file
  uint64_t flushed_ = 0;  // bytes handed to the file so far
  std::vector<uint64_t> scan_offsets_;
  uint64_t index_offset_ = 0;
  uint32_t scan_counter_ = 0;
  // Levels of the scans whose end tag is still due, innermost last.
  std::vector<uint32_t> open_levels_;
  bool header_written_ = false;
  bool finished_ = false;
  bool failed_ = false;
  // Digest of every byte flushed, the last partial block kept aside.
  Sha1State sha1_;
  std::string sha1_pending_;
  std::vector<double> values_;  // scratch: the peaks as m/z, intensity, ...
};

}  // namespace vexilor
