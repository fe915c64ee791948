#pragma once
// Reads the parts of an mzXML file that the analysis needs, without an XML
// parser: lines (or pieces between '<' characters) are searched for
// attributes, and the scan index is used to seek to each scan. Only the
// scans' header lines and peak blocks and the file's last 4096 bytes are
// read; the file is never loaded whole. A file without a usable index is
// read once more from its start to rebuild one (rebuild_index).

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run/run.h"

namespace vexilor {

// A peak encoding the reader does not decode (compression, byte order,
// precision), zlib peak data that does not inflate, or peak data too large
// to hold. what() is the message text.
class MzxmlFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MzxmlReader {
 public:
  MzxmlReader();
  ~MzxmlReader();
  MzxmlReader(const MzxmlReader&) = delete;
  MzxmlReader& operator=(const MzxmlReader&) = delete;

  // Opens the file for reading; false when it cannot be opened (or is a
  // directory), with the system's reason in io_error(). Every operation
  // below seeks to its own start, so they may run in any order and again; a
  // failed one leaves the reader usable.
  [[nodiscard]] bool open(const std::string& file_name);
  void close();
  // The system's text for the first failed open or read (empty when none):
  // a read error ends an operation's loop as the end of the file does, so
  // callers tell the two apart here.
  const std::string& io_error() const { return io_error_; }
  // The size of the open file in bytes (0 when none is open).
  int64_t file_size() const;

  // Finds <indexOffset> in the last 4096 bytes (the whole file when it is
  // shorter). A negative offset has 2^32 - 20 added to it.
  [[nodiscard]] bool read_index_offset();
  // Reads every index entry from the index offset through "</index>";
  // false when "<index" or "</index>" is missing. An id given more than once
  // keeps its later position and sets index_repeats_ids().
  [[nodiscard]] bool read_index();
  // Replaces the scan offsets by the positions of every scan start tag of
  // the file, found by reading it once from its start: ids are the tags'
  // num attributes when every tag has one and no two are equal, else the
  // positions 1..N. scan_order() then lists them in file order. False on a
  // read error (io_error()).
  [[nodiscard]] bool rebuild_index();
  // After rebuild_index: whether the file holds a scan end tag for every
  // scan start tag found (false for a file cut inside a scan element).
  bool every_scan_closed() const { return every_scan_closed_; }
  // Whether "</mzXML>" is in the last 4096 bytes: false for a file cut short.
  bool ends_document();
  // Reads msInstrument's category/value entries through its end tag.
  [[nodiscard]] bool read_instrument();
  // Reads the parentFile elements before the first scan (converters that
  // know no source file write none: the list is then empty).
  void read_parent_files();
  // Reads scanCount, startTime and endTime from the msRun start tag up to
  // "<msInstrument"; false when msRun is not among the first 10,001 lines
  // (run_start_found() false) or no "<msInstrument" follows it.
  [[nodiscard]] bool read_run_header();
  bool run_start_found() const { return run_start_found_; }
  // Reads the header of the scan that index entry `id` points at into the
  // current header. False when the id has no entry or position 0, when no
  // scan start tag follows the position (the current header is then left
  // as it was, see scan_start_found()) or when no peaks element follows it
  // before the next scan's start tag (the header then holds what the scan's
  // own lines gave).
  [[nodiscard]] bool read_scan_header(uint32_t id);
  // Decodes the peak data of the scan at entry `id` into `peaks` (cleared
  // first) as (m/z, intensity) pairs, an odd last value dropped; returns
  // the number of values decoded (0 when nothing is found). The text read
  // stops at the next scan's start tag when no "</peaks>" comes first, so a
  // scan never takes a later scan's data. Throws
  // MzxmlFormatError for an unsupported compression (zlib is inflated),
  // byte order or precision, for zlib data that does not inflate, and for
  // peak text beyond the memory guard.
  size_t read_peaks(uint32_t id, std::vector<Peak>& peaks);
  // After read_peaks: whether each m/z was at least the one before it
  // (false too when one is NaN).
  bool peaks_ascending() const { return peaks_ascending_; }
  // After read_peaks: the width the values were read as, 32 or 64 (32 when
  // the peaks element gives no precision); 0 when no peak text was found.
  uint32_t peaks_precision() const { return peaks_precision_; }

  // read_peaks in two halves, so that scans read in turn can be decoded on
  // other threads: the text of a scan's peak data as read_peaks reads it,
  // and the scratch a decoding thread reuses.
  struct PeakText {
    uint32_t id = 0;
    bool found = false;  // the id has an entry at a position other than 0
    std::string text;
    size_t end_tag = std::string::npos;    // the first "</peaks>"
    size_t last_open = std::string::npos;  // the last '<' before it
  };
  struct DecodeScratch {
    std::vector<unsigned char> bytes;  // grows, never shrinks
    std::string inflated;
  };
  // The first half: reads the peak text of the scan at entry `id` into
  // out. Throws MzxmlFormatError for text beyond the memory guard.
  void read_peak_text(uint32_t id, PeakText& out);
  // The second half: decodes text read by read_peak_text into peaks and
  // sets ascending and precision, with the results and errors of
  // read_peaks. Touches nothing but its arguments, so threads may decode
  // side by side.
  static size_t decode_peak_text(const PeakText& in, std::vector<Peak>& peaks, bool& ascending,
                                 uint32_t& precision, DecodeScratch& scratch, size_t memory_limit);
  size_t memory_limit() const { return memory_limit_; }
  // The text of the sha1 element in the last 4096 bytes; empty when none.
  std::string read_sha1();

  int64_t index_offset() const { return index_offset_; }
  const std::map<uint32_t, int64_t>& scan_offsets() const { return scan_offsets_; }
  // The ids of scan_offsets() in the order to load them: ascending for an
  // index read from the file, file order for a rebuilt one.
  const std::vector<uint32_t>& scan_order() const { return scan_order_; }
  bool index_repeats_ids() const { return index_repeats_ids_; }
  const std::map<std::string, std::string>& instrument() const { return instrument_; }
  const std::vector<ParentFileRecord>& parent_files() const { return parent_files_; }
  uint32_t scan_count() const { return scan_count_; }
  double start_time() const { return start_time_; }
  double end_time() const { return end_time_; }
  const ScanHeader& current_header() const { return header_; }
  // After read_scan_header: whether a scan start tag was found after the
  // entry's position, and whether only blanks and scan end tags lay between
  // the position and that tag (false for a stale index, whose positions
  // land inside other scans).
  bool scan_start_found() const { return scan_start_found_; }
  bool index_points_at_scan() const { return index_points_at_scan_; }
  // The byte position of the '<' of the scan start tag the last
  // read_scan_header found (valid when scan_start_found()).
  int64_t scan_start_position() const { return scan_start_position_; }

  // Longest line or piece the reader holds: a file without line breaks must
  // not be read into memory whole. Longer ones end the reading loop like
  // the end of the file. The same bound applies to a scan's peak text
  // (from its position through "</peaks>"), beyond which read_peaks throws.
  static constexpr size_t kMemoryLimit = kMostScanDataBytes;
  // Lowers the bound (tests use it to show the guard without large files).
  void set_memory_limit(size_t bytes) { memory_limit_ = bytes; }

 private:
  class Input;
  bool read_line(std::string& line);
  bool read_piece(std::string& piece, size_t& length);

  std::unique_ptr<Input> input_;
  size_t memory_limit_ = kMemoryLimit;
  int64_t index_offset_ = 0;
  std::map<uint32_t, int64_t> scan_offsets_;
  std::vector<uint32_t> scan_order_;
  bool index_repeats_ids_ = false;
  bool every_scan_closed_ = false;
  bool run_start_found_ = false;
  std::string io_error_;
  std::map<std::string, std::string> instrument_;
  std::vector<ParentFileRecord> parent_files_;
  uint32_t scan_count_ = 0;
  double start_time_ = 0;
  double end_time_ = 0;
  ScanHeader header_;
  bool scan_start_found_ = false;
  bool index_points_at_scan_ = false;
  int64_t scan_start_position_ = 0;
  bool peaks_ascending_ = true;
  uint32_t peaks_precision_ = 0;
  std::string line_;       // reused line buffer
  PeakText peak_text_;     // reused peak block buffer
  DecodeScratch scratch_;  // reused decoded bytes and inflated zlib peak data
};

// The searches of the reader. Each finds the leftmost match of a Perl
// regular expression; the frequent ones are hand-written and must agree
// with the expression (the tests compare them on a table of texts).
namespace mzxml_pattern {

enum Id {
  kIndexOffset,
  kIndexEntry,
  kRunStart,
  kRunScanCount,
  kRunStartTime,
  kRunEndTime,
  kInstrumentEntry,
  kParentFileName,
  kParentFileType,
  kParentFileSha1,
  kScanStart,
  kHeaderEnd,
  kNum,
  kMsLevel,
  kPolarity,
  kScanType,
  kRetentionTime,
  kLowMz,
  kHighMz,
  kBasePeakMz,
  kBasePeakIntensity,
  kTotIonCurrent,
  kPeaksCount,
  kIonisationEnergy,
  kCollisionEnergy,
  kPrecursorMz,
  kPrecursorIntensity,
  kPrecursorCharge,
  kActivationMethod,
  kWindowWideness,
  kPrecursorScanNum,
  kPrecision,
  kCompression,
  kByteOrder,
  kPeakData,
  kCount
};

struct Match {
  std::string_view group1;
  std::string_view group2;
  size_t end = 0;  // offset in the text just past the match
};

// The expression as source text (Perl syntax).
const char* expression(Id id);
// The reader's search (hand-written where it matters for speed).
bool search(Id id, std::string_view text, Match& match);
// The same search through Boost.Regex.
bool search_regex(Id id, std::string_view text, Match& match);
// Sets the header fields whose patterns match one line of a scan element,
// in the reader's order (the precursor attributes only when precursorMz
// matched). expressions_only: every search through Boost.Regex, to show
// that the fast path gives the same header.
void read_scan_attributes(std::string_view line, ScanHeader& header, bool expressions_only = false);

}  // namespace mzxml_pattern

// Conversions of captured text as formatted stream input reads numbers:
// leading white space, an optional sign, the longest numeric prefix; the
// rest is ignored. Text without a number gives 0; values out of range
// saturate. For unsigned targets a minus sign wraps modulo 2^32.
uint32_t text_to_u32(std::string_view text);
int32_t text_to_i32(std::string_view text);
int64_t text_to_i64(std::string_view text);
double text_to_double(std::string_view text);
// An xs:duration in seconds: a bare number is seconds; otherwise
// -?P(nD)?(T(nH)?(nM)?(nS)?)? with at least one part, letters in any case,
// giving ((D*86400 + H*3600) + M*60) + S, negated after a leading minus.
// Any other text gives 0.
double duration_to_seconds(std::string_view text);

}  // namespace vexilor
