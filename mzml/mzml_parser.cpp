// The mzML event parser: a streaming state machine over expat's callbacks. Each
// element that carries something the run needs has a named handler; every
// other element is pushed as "other" and whatever lies inside it is ignored,
// so writers' extra elements, attribute order, white space and line layout
// change nothing. Memory stays constant apart from the decoded peaks: one
// spectrum's Base64 text and arrays are held at a time.

#include "mzml/mzml_parser.h"

#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/console.h"
#include "common/format.h"
#include "compression/inflate.h"
#include "mzml/cv_terms.h"
#include "mzml/numpress.h"
#include "mzml/xml_tags.h"
#include "run/codecs.h"

namespace vexilor {

namespace {

constexpr std::string_view kCutAfterSpectra =
    "** warning: the file ends before its index and closing tags; every scan was read, but the copy may be "
    "incomplete **\n";

// Elements with a handler; all others are Tag::other.
enum class Tag : uint8_t {
  other,
  indexed_mzml,
  mzml,
  param_group_list,
  param_group,
  software_list,
  software,
  instrument_configuration_list,
  data_processing_list,
  data_processing,
  run,
  spectrum_list,
  spectrum,
  scan_list,
  scan,
  scan_window_list,
  scan_window,
  precursor_list,
  precursor,
  isolation_window,
  selected_ion_list,
  selected_ion,
  activation,
  binary_data_array_list,
  binary_data_array,
  binary,
  file_checksum,
  cv_param,
  param_group_ref,
};

Tag tag_of(std::string_view name) {
  static const std::unordered_map<std::string_view, Tag> tags = {
      {"indexedmzML", Tag::indexed_mzml},
      {"mzML", Tag::mzml},
      {"referenceableParamGroupList", Tag::param_group_list},
      {"referenceableParamGroup", Tag::param_group},
      {"softwareList", Tag::software_list},
      {"software", Tag::software},
      {"instrumentConfigurationList", Tag::instrument_configuration_list},
      {"dataProcessingList", Tag::data_processing_list},
      {"dataProcessing", Tag::data_processing},
      {"run", Tag::run},
      {"spectrumList", Tag::spectrum_list},
      {"spectrum", Tag::spectrum},
      {"scanList", Tag::scan_list},
      {"scan", Tag::scan},
      {"scanWindowList", Tag::scan_window_list},
      {"scanWindow", Tag::scan_window},
      {"precursorList", Tag::precursor_list},
      {"precursor", Tag::precursor},
      {"isolationWindow", Tag::isolation_window},
      {"selectedIonList", Tag::selected_ion_list},
      {"selectedIon", Tag::selected_ion},
      {"activation", Tag::activation},
      {"binaryDataArrayList", Tag::binary_data_array_list},
      {"binaryDataArray", Tag::binary_data_array},
      {"binary", Tag::binary},
      {"fileChecksum", Tag::file_checksum},
      {"cvParam", Tag::cv_param},
      {"referenceableParamGroupRef", Tag::param_group_ref},
  };
  const auto it = tags.find(name);
  return it == tags.end() ? Tag::other : it->second;
}

// Which record a cvParam directly inside an element fills.
enum class Context : uint8_t {
  none,
  param_group,
  spectrum,
  scan,
  scan_window,
  isolation_window,
  selected_ion,
  activation,
  array,
};

// A cvParam as the parser hands it over: valid during the callback only.
struct ParamView {
  uint32_t accession = 0;
  std::string_view value;
  std::string_view unit;
};

// The number of an "MS:nnnnnnn" accession; 0 for any other ontology.
uint32_t ms_accession(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 3) != "MS:") return 0;
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(text.data() + 3, text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() ? number : 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// A number written in the value attribute; 0 when it is not one.
double number_of(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// An integer value (charges, levels), also when written as 2.0; 0 when it
// is not a whole number within the type's range.
template <typename Int>
Int integer_of(std::string_view text) {
  const double value = number_of(text);
  if (!(value >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        value <= static_cast<double>(std::numeric_limits<Int>::max())) ||
      value != std::floor(value))
    return 0;
  return static_cast<Int>(value);
}

// The scan number of a native id "... scan=N ...", when it has one.
bool scan_number_of(std::string_view id, uint32_t& number) {
  for (size_t at = id.find("scan="); at != std::string_view::npos; at = id.find("scan=", at + 1)) {
    if (at != 0 && id[at - 1] != ' ') continue;
    const char* first = id.data() + at + 5;
    const char* last = id.data() + id.size();
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc() && end != first && (end == last || *end == ' ')) return true;
  }
  return false;
}

std::string_view attribute(const XML_Char** attributes, std::string_view name) {
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (name == a[0]) return a[1];
  }
  return {};
}
bool has_attribute(const XML_Char** attributes, std::string_view name) {
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    if (name == a[0]) return true;
  }
  return false;
}

enum class Compression : uint8_t { unknown, none, zlib, linear, pic, slof, linear_zlib, pic_zlib, slof_zlib, unsupported };
enum class ArrayKind : uint8_t { other, mz, intensity };

// One binaryDataArray of the current spectrum while it is read.
struct ArrayState {
  ArrayKind kind = ArrayKind::other;
  unsigned precision = 0;  // 32 or 64 for floats, 1 for an integer type (refused), 0 when not given
  Compression compression = Compression::unknown;
  uint64_t length = 0;  // arrayLength, else the spectrum's defaultArrayLength
  bool has_encoded_length = false;
  uint64_t encoded_length = 0;  // encodedLength: the characters of its Base64 text
};

// Capacities are powers of two up to the limit, then the limit with room
// for a decoder's last write: growing from one to the next copies at most
// half the limit, so an array's bytes never take much more memory than the
// limit, even while they grow and the old block is still held.
void grow_to(std::vector<unsigned char>& bytes, size_t need, uint64_t limit) {
  if (need <= bytes.capacity()) return;
  size_t capacity = 4096;
  while (capacity < need) capacity *= 2;
  if (capacity >= limit) capacity = std::max<size_t>(need, static_cast<size_t>(limit) + 16);
  bytes.reserve(capacity);
}

// Base64 text taken in the pieces the parser hands over and decoded as it
// comes, so that an array's text is never held, only its bytes, and never
// more of them than the limit. White space between the characters is passed
// over (some writers break the text into lines); '=' may only pad the last
// group, and a last group may lack its padding.
class Base64Stream {
 public:
  // Starts a text whose bytes go to out (cleared), at most limit of them.
  void start(std::vector<unsigned char>* out, uint64_t limit) {
    out_ = out;
    out_->clear();
    limit_ = limit;
    characters_ = 0;
    carried_ = 0;
    padded_ = bad_ = over_ = false;
  }
  void take(const char* text, size_t size);
  // After the last piece: false when the text is not Base64.
  [[nodiscard]] bool finish();
  // Whether the bytes would pass the limit; nothing more is taken then.
  bool over() const { return over_; }
  // All characters taken, white space included.
  uint64_t characters() const { return characters_; }

 private:
  void take_packed(const char* text, size_t size);
  void decode_groups(const char* text, size_t size);  // size a multiple of 4

  std::vector<unsigned char>* out_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t characters_ = 0;
  char carry_[4] = {};
  size_t carried_ = 0;
  bool padded_ = false;
  bool bad_ = false;
  bool over_ = false;
  std::string packed_;
};


void Base64Stream::take(const char* text, size_t size) {
  if (bad_ || over_ || size == 0) return;
  characters_ += size;
  if (carried_ == 0 && !padded_) {
    // Most text holds no white space: its whole groups before the padding
    // are decoded in place, and only what is left goes below.
    size_t whole = size / 4 * 4;
    if (const void* equals = std::memchr(text, '=', whole))
      whole = static_cast<size_t>(static_cast<const char*>(equals) - text) / 4 * 4;
    if (whole > 0 && out_->size() + whole / 4 * 3 <= limit_) {
      const size_t at = out_->size();
      grow_to(*out_, at + base64_decode_bound(whole), limit_);
      out_->resize(at + base64_decode_bound(whole));
      size_t written = 0;
      const bool clean = base64_decode(text, whole, out_->data() + at, written);
      out_->resize(clean ? at + written : at);
      if (clean) {
        text += whole;
        size -= whole;
      }
    }
  }
  packed_.clear();
  for (size_t i = 0; i < size; ++i) {
    if (!is_space(text[i])) packed_.push_back(text[i]);
  }
  take_packed(packed_.data(), packed_.size());
}

void Base64Stream::take_packed(const char* text, size_t size) {
  if (size == 0) return;
  if (padded_) {
    bad_ = true;
    return;
  }
  if (carried_ > 0) {
    while (carried_ < 4 && size > 0) {
      carry_[carried_++] = *text++;
      --size;
    }
    if (carried_ < 4) return;
    carried_ = 0;
    decode_groups(carry_, 4);
    if (size > 0 && padded_) bad_ = true;
    if (bad_ || over_) return;
  }
  const size_t whole = size / 4 * 4;
  decode_groups(text, whole);
  if (bad_ || over_) return;
  if (size > whole && padded_) {
    bad_ = true;
    return;
  }
  std::memcpy(carry_, text + whole, size - whole);
  carried_ = size - whole;
}

void Base64Stream::decode_groups(const char* text, size_t size) {
  if (size == 0) return;
  if (padded_) {
    bad_ = true;
    return;
  }
  size_t padding = 0;
  if (const void* equals = std::memchr(text, '=', size)) {
    // Padding fills the end of the last group: "xx==" or "xxx=".
    const size_t at = static_cast<size_t>(static_cast<const char*>(equals) - text);
    if (at + 2 < size || (at + 2 == size && text[size - 1] != '=')) {
      bad_ = true;
      return;
    }
    padding = size - at;
    padded_ = true;
  }
  if (out_->size() + size / 4 * 3 - padding > limit_) {
    over_ = true;
    return;
  }
  const size_t at = out_->size();
  grow_to(*out_, at + base64_decode_bound(size), limit_);
  out_->resize(at + base64_decode_bound(size));
  size_t written = 0;
  if (!base64_decode(text, size, out_->data() + at, written)) bad_ = true;
  out_->resize(at + written);
}

bool Base64Stream::finish() {
  if (bad_) return false;
  if (over_ || carried_ == 0) return true;
  if (padded_) return false;
  // A last group without its padding (or with part of it): its whole bytes.
  for (size_t i = 1; i < carried_; ++i) {
    if (carry_[i - 1] == '=' && carry_[i] != '=') return false;
  }
  unsigned char last[8];
  size_t written = 0;
  if (!base64_decode(carry_, carried_, last, written)) return false;
  carried_ = 0;
  if (out_->size() + written > limit_) {
    over_ = true;
    return true;
  }
  out_->insert(out_->end(), last, last + written);
  return true;
}

// Fields set once: the first value found wins.
enum Seen : uint32_t {
  kLevel = 1u << 0,
  kPolarity = 1u << 1,
  kObservedLow = 1u << 2,
  kObservedHigh = 1u << 3,
  kBaseMz = 1u << 4,
  kBaseIntensity = 1u << 5,
  kTic = 1u << 6,
  kTime = 1u << 7,
  kWindowLow = 1u << 8,
  kWindowHigh = 1u << 9,
  kIsolationLower = 1u << 10,
  kIsolationUpper = 1u << 11,
  kPrecursorMz = 1u << 12,
  kCharge = 1u << 13,
  kPrecursorIntensity = 1u << 14,
  kEnergy = 1u << 15,
  kActivation = 1u << 16,
  kMzArray = 1u << 17,
  kIntensityArray = 1u << 18,
};

struct SpectrumState {
  ScanHeader header;
  std::string id;
  uint64_t begin = 0;
  uint64_t default_length = 0;
  uint32_t seen = 0;
  double observed_low = 0;
  double observed_high = 0;
  double isolation_lower = 0;
  double isolation_upper = 0;
  int selected_ions = 0;
  // The first precursor element's spectrumRef, or external set when it
  // names a spectrum of another file instead (externalSpectrumID).
  bool precursor_seen = false;
  std::string precursor_ref;
  bool precursor_external = false;

  // Sets a field from the first value found; true when this one was.
  bool first(Seen flag) {
    if ((seen & flag) != 0) return false;
    seen |= flag;
    return true;
  }
};


bool sort_peaks(std::vector<Peak>& peaks);

struct Frame {
  Tag tag;
  Context context;  // for the parameters directly inside this element
  ByteSpan start_tag;
};

}  // namespace

class MzmlParser::Impl {
 public:
  // array_limit: the most bytes one array may decode to.
  Impl(const std::string& path, MsRun& run, uint64_t array_limit)
      : path_(path), run_(run), array_limit_(array_limit) {}
  ~Impl() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Parses the whole file into the run; false with error set on failure.
  bool parse(std::string& error);

  // The pieces of a parallel load, where the file is mapped. A skeleton
  // parser reads the document without the spectra of its spectrum list;
  // chunk parsers read runs of consecutive spectra, wrapped in a spectrum
  // list of their own. Neither reports errors with positions: a load that
  // fails in them is made again by parse.
  bool start();
  // Hands the bytes over, taking the text of binary elements directly.
  bool feed_bytes(const char* data, size_t size);
  // Passes over bytes that are read elsewhere (the spectra).
  void skip_bytes(uint64_t size) {
    skipped_ += size;
    position_fed_ += size;
  }
  bool finish(std::string& error);
  // Leaves the warnings to the caller (see unsorted).
  void defer_checks() { defer_checks_ = true; }
  // The end of the spectrum list's start tag, once expat reported it.
  uint64_t spectrum_list_tag_end() const { return spectrum_list_tag_end_; }
  // Whether fragments of the document parse as in the whole: no document
  // type (which could declare entities), UTF-8.
  bool plain_document() const { return !doctype_ && utf8_; }
  const Groups& groups() const { return groups_; }
  // Reads bytes [begin, end) of the mapped file: whole spectra, which are
  // scans first_scan + 1, ... of the run. Warnings are left to the caller.
  bool parse_chunk(const char* map, uint64_t begin, uint64_t end, int first_scan, const Groups& groups);
  // For each scan read, whether its peaks were out of m/z order.
  std::vector<uint8_t>& unsorted() { return unsorted_; }
  // The ids and precursor references of the scans read.
  SpectrumIds& spectrum_ids() { return spectrum_ids_; }
  const LoadChecks& checks() const { return checks_; }
  // Whether the file ends where the parser needed more (finish accepts
  // that when every spectrum was read).
  bool cut() const { return cut_; }

 private:
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Impl*>(self)->start_element(name, attributes);
  }
  static void XMLCALL on_end(void* self, const XML_Char* name) { static_cast<Impl*>(self)->end_element(name); }
  static void XMLCALL on_text(void* self, const XML_Char* text, int length) {
    static_cast<Impl*>(self)->text(text, static_cast<size_t>(length));
  }

  void start_element(const XML_Char* name, const XML_Char** attributes);
  void end_element(const XML_Char* name);
  void text(const XML_Char* text, size_t length);
  static int XMLCALL on_external_entity(XML_Parser self, const XML_Char* context, const XML_Char* base,
                                        const XML_Char* system_id, const XML_Char* public_id);
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int parameter_entity);

  void start_spectrum(const XML_Char** attributes);
  void end_spectrum();
  void start_binary_data_array(const XML_Char** attributes);
  void end_binary_data_array();
  void start_binary();
  void take_binary_text(const char* text, size_t size);
  void start_param_group(const XML_Char** attributes);
  void cv_param(Context context, const XML_Char** attributes);
  void param_group_ref(Context context, const XML_Char** attributes);
  void apply_param(Context context, const ParamView& param);
  void spectrum_param(const ParamView& param);
  void array_param(const ParamView& param);

  bool decode_array(ArrayState& array, std::vector<double>& values, std::string& cause);
  // Ends the parse with a message naming the current spectrum.
  void fail_spectrum(const std::string& cause);
  void fail(const std::string& message);

  Context child_context(Tag tag) const;
  // File offsets: what expat counted plus the Base64 text it was not given.
  uint64_t position() const { return static_cast<uint64_t>(XML_GetCurrentByteIndex(parser_)) + skipped_; }
  bool feed(const char* data, size_t size, bool final);
  size_t skip_binary_text(const char* data, size_t size, bool& ended);
  uint64_t event_length() const { return static_cast<uint64_t>(XML_GetCurrentByteCount(parser_)); }
  uint64_t line() const { return static_cast<uint64_t>(XML_GetCurrentLineNumber(parser_)) + skipped_lines_; }

  const std::string& path_;
  MsRun& run_;
  XML_Parser parser_ = nullptr;
  std::string error_;
  std::vector<Frame> stack_;
  bool seen_mzml_ = false;

  Groups groups_;
  const Groups* shared_groups_ = &groups_;  // those of the whole document in a chunk parser
  std::vector<Param>* current_group_ = nullptr;

  bool in_spectrum_ = false;
  SpectrumState spectrum_;
  ArrayState array_;
  bool collecting_binary_ = false;
  std::vector<double> mz_;
  std::vector<double> intensity_;
  const uint64_t array_limit_;
  Base64Stream base64_;
  std::vector<unsigned char> bytes_;  // the decoded bytes of the array being read
  std::string inflated_;

  bool collecting_checksum_ = false;
  std::string checksum_;

  // The text of binary elements is read here rather than by expat (which
  // would spend more on it than on all the markup); see parse.
  uint64_t skipped_ = 0;
  uint64_t skipped_lines_ = 0;
  uint64_t position_fed_ = 0;  // file offset of the next byte to hand over
  uint64_t binary_start_end_ = UINT64_MAX;  // end of the last binary start tag expat reported

  bool in_text_ = false;  // inside the text of a binary element, taken from the bytes

  LoadChecks checks_;
  bool defer_checks_ = false;  // in a chunk parser: unsorted_ records, the caller checks
  std::vector<uint8_t> unsorted_;
  SpectrumIds spectrum_ids_;
  int first_scan_ = 0;  // scans before those this parser reads

  uint64_t spectrum_list_tag_end_ = UINT64_MAX;
  bool count_declared_ = false;  // the spectrum list's count could be read
  bool cut_ = false;             // the file ended where the parser needed more
  bool doctype_ = false;
  bool utf8_ = true;
};

Context MzmlParser::Impl::child_context(Tag tag) const {
  const Tag parent = stack_.empty() ? Tag::other : stack_.back().tag;
  switch (tag) {
    case Tag::param_group: return parent == Tag::param_group_list ? Context::param_group : Context::none;
    case Tag::spectrum: return parent == Tag::spectrum_list ? Context::spectrum : Context::none;
    case Tag::scan: return in_spectrum_ && parent == Tag::scan_list ? Context::scan : Context::none;
    case Tag::scan_window: return in_spectrum_ && parent == Tag::scan_window_list ? Context::scan_window : Context::none;
    case Tag::isolation_window: return in_spectrum_ && parent == Tag::precursor ? Context::isolation_window : Context::none;
    case Tag::selected_ion:
      // Only the first selected ion describes the precursor.
      return in_spectrum_ && parent == Tag::selected_ion_list && spectrum_.selected_ions == 0 ? Context::selected_ion
                                                                                             : Context::none;
    case Tag::activation: return in_spectrum_ && parent == Tag::precursor ? Context::activation : Context::none;
    case Tag::binary_data_array:
      return in_spectrum_ && parent == Tag::binary_data_array_list ? Context::array : Context::none;
    default: return Context::none;
  }
}

void MzmlParser::Impl::start_element(const XML_Char* name, const XML_Char** attributes) {
  // Names are taken without their namespace prefix: mzML files use the
  // default namespace or one prefix for all of it, and namespace processing
  // would cost a string per element.
  std::string_view local = name;
  const size_t colon = local.find(':');
  if (colon != std::string_view::npos) local.remove_prefix(colon + 1);
  const Tag tag = tag_of(local);
  const Tag parent = stack_.empty() ? Tag::other : stack_.back().tag;
  const Context parent_context = stack_.empty() ? Context::none : stack_.back().context;
  const ByteSpan start_tag{position(), position() + event_length()};
  MzmlLayout& layout = run_.mzml;

  switch (tag) {
    case Tag::indexed_mzml:
      if (stack_.empty()) layout.indexed = true;
      break;
    case Tag::mzml:
      if (!seen_mzml_) layout.mzmlStartTag = start_tag;
      seen_mzml_ = true;
      break;
    case Tag::param_group:
      if (parent == Tag::param_group_list) start_param_group(attributes);
      break;
    case Tag::software_list:
      if (parent == Tag::mzml) layout.softwareListStartTag = start_tag;
      break;
    case Tag::software:
      if (parent == Tag::software_list) layout.softwareIds.emplace_back(attribute(attributes, "id"));
      break;
    case Tag::instrument_configuration_list:
      if (parent == Tag::mzml) layout.instrumentConfigurationListBegin = start_tag.begin;
      break;
    case Tag::data_processing_list:
      if (parent == Tag::mzml) layout.dataProcessingListStartTag = start_tag;
      break;
    case Tag::data_processing:
      if (parent == Tag::data_processing_list) layout.dataProcessingIds.emplace_back(attribute(attributes, "id"));
      break;
    case Tag::run:
      if (parent == Tag::mzml) layout.runBegin = start_tag.begin;
      break;
    case Tag::spectrum_list:
      if (parent == Tag::run) {
        layout.spectrumListStartTag = start_tag;
        if (spectrum_list_tag_end_ == UINT64_MAX) spectrum_list_tag_end_ = start_tag.end;
        const std::string_view count_text = attribute(attributes, "count");
        const uint32_t count = integer_of<uint32_t>(count_text);
        count_declared_ = count != 0 || trimmed(count_text) == "0";
        run_.scanCount = count;
        // The announced count only sizes the first allocation, within
        // what a file of this size could hold.
        run_.scans.reserve(std::min<size_t>(count, 1u << 16));
      }
      break;
    case Tag::spectrum:
      if (parent == Tag::spectrum_list) {
        spectrum_.begin = start_tag.begin;
        start_spectrum(attributes);
      }
      break;
    case Tag::binary_data_array:
      if (in_spectrum_ && parent == Tag::binary_data_array_list) start_binary_data_array(attributes);
      break;
    case Tag::precursor:
      if (in_spectrum_ && parent == Tag::precursor_list && !spectrum_.precursor_seen) {
        spectrum_.precursor_seen = true;
        spectrum_.precursor_ref = attribute(attributes, "spectrumRef");
        spectrum_.precursor_external =
            spectrum_.precursor_ref.empty() && !attribute(attributes, "externalSpectrumID").empty();
      }
      break;
    case Tag::binary:
      binary_start_end_ = start_tag.end;
      if (parent == Tag::binary_data_array && stack_.back().context == Context::array) start_binary();
      break;
    case Tag::file_checksum:
      if (parent == Tag::indexed_mzml) {
        collecting_checksum_ = true;
        checksum_.clear();
      }
      break;
    case Tag::cv_param: cv_param(parent_context, attributes); break;
    case Tag::param_group_ref: param_group_ref(parent_context, attributes); break;
    default: break;
  }
  const Context context = child_context(tag);
  if (tag == Tag::selected_ion && in_spectrum_ && parent == Tag::selected_ion_list) ++spectrum_.selected_ions;
  stack_.push_back(Frame{tag, context, start_tag});
}

void MzmlParser::Impl::end_element(const XML_Char*) {
  if (stack_.empty()) return;
  const Frame frame = stack_.back();
  stack_.pop_back();
  // An empty-element tag has no end tag of its own: its span is the start tag.
  const uint64_t length = event_length();
  const uint64_t end_begin = length == 0 ? frame.start_tag.end : position();
  const uint64_t end_end = length == 0 ? frame.start_tag.end : position() + length;
  const Tag parent = stack_.empty() ? Tag::other : stack_.back().tag;
  MzmlLayout& layout = run_.mzml;
  switch (frame.tag) {
    case Tag::param_group: current_group_ = nullptr; break;
    case Tag::software_list:
      if (parent == Tag::mzml) layout.softwareListEnd = end_begin;
      break;
    case Tag::data_processing_list:
      if (parent == Tag::mzml) layout.dataProcessingListEnd = end_begin;
      break;
    case Tag::spectrum:
      if (frame.context == Context::spectrum) {
        layout.spectra.push_back(ByteSpan{spectrum_.begin, end_end});
        end_spectrum();
      }
      break;
    case Tag::binary_data_array:
      if (frame.context == Context::array) end_binary_data_array();
      break;
    case Tag::binary: collecting_binary_ = false; break;
    case Tag::file_checksum: collecting_checksum_ = false; break;
    default: break;
  }
}

void MzmlParser::Impl::text(const XML_Char* text, size_t length) {
  if (collecting_binary_) {
    take_binary_text(text, length);
  } else if (collecting_checksum_) {
    checksum_.append(text, length);
  }
}

void MzmlParser::Impl::start_param_group(const XML_Char** attributes) {
  current_group_ = &groups_[std::string(attribute(attributes, "id"))];
  current_group_->clear();
}

void MzmlParser::Impl::start_spectrum(const XML_Char** attributes) {
  in_spectrum_ = true;
  spectrum_ = SpectrumState{};
  spectrum_.begin = position();
  spectrum_.id = attribute(attributes, "id");
  spectrum_.default_length = integer_of<uint64_t>(attribute(attributes, "defaultArrayLength"));
  mz_.clear();
  intensity_.clear();
}

void MzmlParser::Impl::start_binary_data_array(const XML_Char** attributes) {
  array_.kind = ArrayKind::other;
  array_.precision = 0;
  array_.compression = Compression::unknown;
  array_.length = has_attribute(attributes, "arrayLength")
                      ? integer_of<uint64_t>(attribute(attributes, "arrayLength"))
                      : spectrum_.default_length;
  const std::string_view encoded = attribute(attributes, "encodedLength");
  array_.encoded_length = integer_of<uint64_t>(encoded);
  array_.has_encoded_length = array_.encoded_length != 0 || trimmed(encoded) == "0";
  base64_.start(&bytes_, array_limit_);
}

namespace {

const char* array_name(ArrayKind kind) { return kind == ArrayKind::mz ? "m/z" : "intensity"; }

}  // namespace

namespace {

// The fewest bytes that many Base64 characters decode to: two fewer for
// the padding of a last whole group, the whole bytes of a last part group.
uint64_t least_decoded(uint64_t characters) {
  const uint64_t groups = characters / 4;
  const uint64_t rest = characters % 4;
  if (rest == 0) return groups == 0 ? 0 : groups * 3 - 2;
  return groups * 3 + rest * 6 / 8;
}

}  // namespace

// The arrays' parameters come before their data, so the kind is known. The
// first array of each kind is read; its size is checked before any of its
// text is taken, on the length it announces, and as the text comes.
void MzmlParser::Impl::start_binary() {
  const ArrayKind kind = array_.kind;
  if (kind == ArrayKind::other || (spectrum_.seen & (kind == ArrayKind::mz ? kMzArray : kIntensityArray)) != 0)
    return;
  if (array_.has_encoded_length && least_decoded(array_.encoded_length) > array_limit_) {
    fail_spectrum(format_text("its %s array announces %d characters of Base64 (encodedLength), which decode to "
                              "more than %d bytes, the most one array may hold",
                              array_name(kind), array_.encoded_length, array_limit_));
    return;
  }
  collecting_binary_ = true;
  base64_.start(&bytes_, array_limit_);
}

void MzmlParser::Impl::take_binary_text(const char* text, size_t size) {
  base64_.take(text, size);
  if (base64_.over()) {
    collecting_binary_ = false;
    fail_spectrum(format_text("its %s array holds Base64 text that decodes to more than %d bytes, the most one "
                              "array may hold",
                              array_name(array_.kind), array_limit_));
  }
}

void MzmlParser::Impl::cv_param(Context context, const XML_Char** attributes) {
  if (context == Context::none) return;
  ParamView param;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    const std::string_view name = a[0];
    if (name == "accession") param.accession = ms_accession(a[1]);
    else if (name == "value") param.value = a[1];
    else if (name == "unitAccession") param.unit = a[1];
  }
  apply_param(context, param);
}

void MzmlParser::Impl::param_group_ref(Context context, const XML_Char** attributes) {
  if (context == Context::none || context == Context::param_group) return;
  const std::string ref(attribute(attributes, "ref"));
  const auto it = shared_groups_->find(ref);
  if (it == shared_groups_->end()) {
    fail_spectrum("it refers to the parameter group \"" + ref + "\", which the file does not define");
    return;
  }
  for (const Param& param : it->second) apply_param(context, ParamView{param.accession, param.value, param.unit});
}

void MzmlParser::Impl::apply_param(Context context, const ParamView& param) {
  SpectrumState& s = spectrum_;
  ScanHeader& h = s.header;
  switch (context) {
    case Context::none: return;
    case Context::param_group:
      if (current_group_ != nullptr)
        current_group_->push_back(Param{param.accession, std::string(param.value), std::string(param.unit)});
      return;
    case Context::spectrum:
    case Context::scan:
      // Writers differ in where they put these; the first found counts.
      spectrum_param(param);
      if (context == Context::scan && param.accession == cv::kScanStartTime && s.first(kTime)) {
        const double value = number_of(param.value);
        if (param.unit == cv::kUnitMinute) {
          h.retentionTime = value * 60;
        } else if (param.unit.empty() || param.unit == cv::kUnitSecond) {
          h.retentionTime = value;
        } else {
          fail_spectrum("its scan start time is given in the unit " + std::string(param.unit) +
                        ", not in minutes (UO:0000031) or seconds (UO:0000010)");
        }
      }
      return;
    case Context::scan_window:
      if (param.accession == cv::kScanWindowLowerLimit && s.first(kWindowLow)) h.lowMz = number_of(param.value);
      if (param.accession == cv::kScanWindowUpperLimit && s.first(kWindowHigh)) h.highMz = number_of(param.value);
      return;
    case Context::isolation_window:
      if (param.accession == cv::kIsolationWindowLowerOffset && s.first(kIsolationLower)) s.isolation_lower = number_of(param.value);
      if (param.accession == cv::kIsolationWindowUpperOffset && s.first(kIsolationUpper)) s.isolation_upper = number_of(param.value);
      return;
    case Context::selected_ion:
      if (param.accession == cv::kSelectedIonMz && s.first(kPrecursorMz)) h.precursorMz = number_of(param.value);
      if (param.accession == cv::kChargeState && s.first(kCharge)) h.precursorCharge = integer_of<int32_t>(param.value);
      if (param.accession == cv::kPeakIntensity && s.first(kPrecursorIntensity)) h.precursorIntensity = number_of(param.value);
      return;
    case Context::activation:
      if (param.accession == cv::kCollisionEnergy && s.first(kEnergy)) h.collisionEnergy = number_of(param.value);
      if ((param.accession == cv::kCollisionInducedDissociation || param.accession == cv::kHcd || param.accession == cv::kElectronTransferDissociation) &&
          s.first(kActivation))
        h.activationMethod = param.accession == cv::kCollisionInducedDissociation ? "CID" : param.accession == cv::kHcd ? "HCD" : "ETD";
      return;
    case Context::array: array_param(param); return;
  }
}

void MzmlParser::Impl::spectrum_param(const ParamView& param) {
  SpectrumState& s = spectrum_;
  ScanHeader& h = s.header;
  switch (param.accession) {
    case cv::kMsLevel:
      if (s.first(kLevel)) h.msLevel = integer_of<uint32_t>(param.value);
      break;
    case cv::kPositiveScan:
      if (s.first(kPolarity)) h.polarity = "+";
      break;
    case cv::kNegativeScan:
      if (s.first(kPolarity)) h.polarity = "-";
      break;
    case cv::kLowestObservedMz:
      if (s.first(kObservedLow)) s.observed_low = number_of(param.value);
      break;
    case cv::kHighestObservedMz:
      if (s.first(kObservedHigh)) s.observed_high = number_of(param.value);
      break;
    case cv::kBasePeakMz:
      if (s.first(kBaseMz)) h.basePeakMz = number_of(param.value);
      break;
    case cv::kBasePeakIntensity:
      if (s.first(kBaseIntensity)) h.basePeakIntensity = number_of(param.value);
      break;
    case cv::kTotalIonCurrent:
      if (s.first(kTic)) h.totIonCurrent = number_of(param.value);
      break;
    default: break;
  }
}

void MzmlParser::Impl::array_param(const ParamView& param) {
  ArrayState& a = array_;
  const auto compression = [&a](Compression c) {
    if (a.compression == Compression::unknown) a.compression = c;
  };
  switch (param.accession) {
    case cv::kMzArray:
      if (a.kind == ArrayKind::other) a.kind = ArrayKind::mz;
      break;
    case cv::kIntensityArray:
      if (a.kind == ArrayKind::other) a.kind = ArrayKind::intensity;
      break;
    case cv::kFloat32:
      if (a.precision == 0) a.precision = 32;
      break;
    case cv::kFloat64:
      if (a.precision == 0) a.precision = 64;
      break;
    case cv::kInteger32:  // 32-bit integer
    case cv::kInteger64:  // 64-bit integer
      if (a.precision == 0) a.precision = 1;
      break;
    case cv::kNoCompression: compression(Compression::none); break;
    case cv::kZlibCompression: compression(Compression::zlib); break;
    case cv::kNumpressLinear: compression(Compression::linear); break;
    case cv::kNumpressPic: compression(Compression::pic); break;
    case cv::kNumpressSlof: compression(Compression::slof); break;
    case cv::kNumpressLinearZlib: compression(Compression::linear_zlib); break;
    case cv::kNumpressPicZlib: compression(Compression::pic_zlib); break;
    case cv::kNumpressSlofZlib: compression(Compression::slof_zlib); break;
    case cv::kBinaryDataCompressionType:  // the parent term, and the truncation schemes below it
    case cv::kTruncationDeltaZlib:
    case cv::kTruncationLinearZlib:
    case cv::kTruncationZlib: compression(Compression::unsupported); break;
    default: break;
  }
}

void MzmlParser::Impl::end_binary_data_array() {
  ArrayState& a = array_;
  if (a.kind == ArrayKind::other || !error_.empty()) return;
  const Seen flag = a.kind == ArrayKind::mz ? kMzArray : kIntensityArray;
  if (!spectrum_.first(flag)) return;  // a second array of the same kind is not read
  std::vector<double>& values = a.kind == ArrayKind::mz ? mz_ : intensity_;
  std::string cause;
  if (!decode_array(a, values, cause)) fail_spectrum(std::string("its ") + array_name(a.kind) + " array " + cause);
}

namespace {

// Little-endian IEEE values of the given width, widened to double.
void little_endian_values(const unsigned char* p, size_t size, unsigned precision, std::vector<double>& values) {
  if (precision == 64) {
    const size_t n = size / 8;
    values.resize(n);
    for (size_t i = 0; i < n; ++i, p += 8) {
      uint64_t bits = 0;
      for (int b = 7; b >= 0; --b) bits = bits << 8 | p[b];
      std::memcpy(&values[i], &bits, 8);
    }
  } else {
    const size_t n = size / 4;
    values.resize(n);
    for (size_t i = 0; i < n; ++i, p += 4) {
      const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      float value;
      std::memcpy(&value, &bits, 4);
      values[i] = value;
    }
  }
}

}  // namespace

bool MzmlParser::Impl::decode_array(ArrayState& a, std::vector<double>& values, std::string& cause) {
  values.clear();
  if (!base64_.finish()) {
    cause = "holds text that is not Base64";
    return false;
  }
  if (base64_.over()) {
    cause = format_text("holds Base64 text that decodes to more than %d bytes, the most one array may hold",
                        array_limit_);
    return false;
  }
  const Compression c = a.compression;
  if (c == Compression::unsupported) {
    cause = "uses a compression this program does not read (zlib and MS-Numpress are read)";
    return false;
  }
  const bool numpress = c == Compression::linear || c == Compression::pic || c == Compression::slof ||
                        c == Compression::linear_zlib || c == Compression::pic_zlib || c == Compression::slof_zlib;
  if (!numpress && a.precision != 32 && a.precision != 64) {
    cause = a.precision == 1 ? "holds integers, not 32-bit or 64-bit floats"
                             : "gives no precision (32-bit or 64-bit float)";
    return false;
  }
  // Beyond what its text could hold, an announced length is not believed.
  if (a.length > base64_.characters() * uint64_t{2} * 1100 + 16) {
    cause = format_text("announces %d values, more than its data could hold", a.length);
    return false;
  }
  // The most bytes the announced values can take: the limit of inflation.
  uint64_t most = 0;
  switch (c) {
    case Compression::linear:
    case Compression::linear_zlib: most = 8 + 5 * a.length; break;
    case Compression::pic:
    case Compression::pic_zlib: most = 5 * a.length; break;
    case Compression::slof:
    case Compression::slof_zlib: most = 8 + 2 * a.length; break;
    default: most = a.length * (a.precision / 8); break;
  }
  const unsigned char* raw = bytes_.data();
  size_t size = bytes_.size();
  if (c == Compression::zlib || c == Compression::linear_zlib || c == Compression::pic_zlib ||
      c == Compression::slof_zlib) {
    // Inflated, an array is held to the same limit.
    const uint64_t limit = std::min(most, array_limit_);
    std::string why;
    if (!inflate_bytes(bytes_.data(), bytes_.size(), Container::zlib, inflated_, why, limit,
                       std::min<uint64_t>(limit, bytes_.size() * uint64_t{1100}))) {
      cause = "is zlib-compressed but does not inflate: " + why;
      return false;
    }
    raw = reinterpret_cast<const unsigned char*>(inflated_.data());
    size = inflated_.size();
  }
  switch (c) {
    case Compression::linear:
    case Compression::linear_zlib:
      if (!numpress_decode(Numpress::linear, raw, size, a.length, values, cause)) {
        cause = "is not valid MS-Numpress linear data: " + cause;
        return false;
      }
      return true;
    case Compression::pic:
    case Compression::pic_zlib:
      if (!numpress_decode(Numpress::pic, raw, size, a.length, values, cause)) {
        cause = "is not valid MS-Numpress pic data: " + cause;
        return false;
      }
      return true;
    case Compression::slof:
    case Compression::slof_zlib:
      if (!numpress_decode(Numpress::slof, raw, size, a.length, values, cause)) {
        cause = "is not valid MS-Numpress slof data: " + cause;
        return false;
      }
      return true;
    default: break;
  }
  if (size != most) {
    cause = format_text("holds %d bytes where %d values of %d bits take %d", size, a.length, a.precision, most);
    return false;
  }
  little_endian_values(raw, size, a.precision, values);
  return true;
}

void MzmlParser::Impl::end_spectrum() {
  in_spectrum_ = false;
  if (!error_.empty()) return;
  SpectrumState& s = spectrum_;
  ScanHeader& h = s.header;
  if ((s.seen & kWindowLow) == 0) h.lowMz = s.observed_low;
  if ((s.seen & kWindowHigh) == 0) h.highMz = s.observed_high;
  h.windowWideness = s.isolation_lower + s.isolation_upper;
  const int k = first_scan_ + run_.scan_total() + 1;
  if (!scan_number_of(s.id, h.num)) h.num = static_cast<uint32_t>(k);
  h.peaksCount = static_cast<uint32_t>(std::min<uint64_t>(s.default_length, UINT32_MAX));

  const bool has_mz = (s.seen & kMzArray) != 0;
  const bool has_intensity = (s.seen & kIntensityArray) != 0;
  if (has_mz != has_intensity || (!has_mz && s.default_length != 0)) {
    fail_spectrum(format_text("it announces %d peaks but holds no %s array", s.default_length,
                              has_mz ? "intensity" : "m/z"));
    return;
  }
  if (mz_.size() != intensity_.size()) {
    fail_spectrum(format_text("its m/z array holds %d values and its intensity array %d", mz_.size(),
                              intensity_.size()));
    return;
  }
  Scan scan;
  scan.header = h;
  scan.peaks.resize(mz_.size());
  for (size_t i = 0; i < mz_.size(); ++i) scan.peaks[i] = Peak{mz_[i], intensity_[i]};
  const bool unsorted = sort_peaks(scan.peaks);
  if (defer_checks_) {
    unsorted_.push_back(unsorted ? 1 : 0);
  } else {
    checks_.check(scan.header, k, unsorted);
  }
  run_.totalPeaks += static_cast<int64_t>(scan.peaks.size());
  run_.scans.push_back(std::move(scan));
  if (!s.precursor_ref.empty() || s.precursor_external)
    spectrum_ids_.precursors.push_back(PrecursorRef{k, std::move(s.precursor_ref), s.precursor_external});
  spectrum_ids_.ids.push_back(s.id);
}

// The loading checks that mzXML runs get, with the same messages: numbering,
// retention time order, the largest gap between MS1 scans (reported after
// the load), and peaks out of m/z order. They are made in scan order, so
// that a parallel load prints what the serial one does.
void LoadChecks::check(const ScanHeader& h, int k, bool unsorted) {
  if (h.num != static_cast<uint32_t>(k) && !schema_warned) {
    warn(
        "** warning: scan numbers did not obey expected schema; scan numbers in output may not match those from "
        "the input file **\n");
    schema_warned = true;
  }
  const double t = h.retentionTime;
  if (previous_time >= t && !time_warned) {
    warn(
        "** warning: scan retention times were not strictly increasing - this may cause unexpected behavior "
        "and/or crashes **\n");
    time_warned = true;
  }
  previous_time = t;
  // A gap lies between two MS1 scans: the first one's time is none.
  if (h.msLevel == 1) {
    if (seen_ms1) largest_ms1_gap = std::max(largest_ms1_gap, t - last_ms1_time);
    seen_ms1 = true;
    last_ms1_time = t;
  }
  if (unsorted && !order_warned) {
    warn(
        format_text("** warning: the peaks of scan #%d were not in m/z order; they were sorted **\n", h.num));
    order_warned = true;
  }
}

void LoadChecks::finish() const {
  if (largest_ms1_gap > 12.0)
    warn(format_text(
        "** warning: MS1 scans had delays of up to %.1f seconds seconds between them, significantly degrading the "
        "performance of pattern detection using them **\n",
        largest_ms1_gap));
}

namespace {

// Sorts peaks out of m/z order; true when they were. NaN sorts after every
// number; equal m/z keep their order.
bool sort_peaks(std::vector<Peak>& peaks) {
  const auto before = [](const Peak& a, const Peak& b) {
    if (std::isnan(a.mz)) return false;
    return std::isnan(b.mz) || a.mz < b.mz;
  };
  if (std::is_sorted(peaks.begin(), peaks.end(), before)) return false;
  std::stable_sort(peaks.begin(), peaks.end(), before);
  return true;
}

}  // namespace

void MzmlParser::Impl::fail_spectrum(const std::string& cause) {
  fail("spectrum [" + spectrum_.id + "]: " + cause);
}

void MzmlParser::Impl::fail(const std::string& message) {
  if (error_.empty()) error_ = message;
  XML_StopParser(parser_, XML_FALSE);
}

// Hands bytes to expat; false, with the message set, when parsing stops.
bool MzmlParser::Impl::feed(const char* data, size_t size, bool final) {
  position_fed_ += size;
  if (XML_Parse(parser_, data, static_cast<int>(size), final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return true;
  if (!error_.empty()) return false;
  const XML_Error code = XML_GetErrorCode(parser_);
  error_ = format_text("not well-formed XML at line %d, column %d: %s", line(),
                       static_cast<uint64_t>(XML_GetCurrentColumnNumber(parser_)) + 1, XML_ErrorString(code));
  // What a file cut short looks like to the parser at its end.
  if (final && position_fed_ > 0 &&
      (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR)) {
    error_ += "; the file is truncated, copy or convert it again";
    cut_ = true;
  }
  return false;
}

// Takes the text of a binary element from the bytes, up to the next '<'
// (ended set) or a '&' (ended set: expat reads the rest), or all of them.
// Returns the number of bytes taken.
size_t MzmlParser::Impl::skip_binary_text(const char* data, size_t size, bool& ended) {
  const char* lt = static_cast<const char*>(std::memchr(data, '<', size));
  size_t take = lt == nullptr ? size : static_cast<size_t>(lt - data);
  const char* amp = static_cast<const char*>(std::memchr(data, '&', take));
  if (amp != nullptr) take = static_cast<size_t>(amp - data);
  ended = lt != nullptr || amp != nullptr;
  if (collecting_binary_) take_binary_text(data, take);
  skipped_ += take;
  position_fed_ += take;
  // Base64 text rarely holds line breaks: memchr passes over it much faster
  // than a count of every byte.
  const char* const end = data + take;
  for (const char* p = data; p != end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    ++skipped_lines_;
  }
  return take;
}

bool MzmlParser::Impl::start() {
  parser_ = XML_ParserCreate(nullptr);
  if (parser_ == nullptr) {
    error_ = "out of memory";
    return false;
  }
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
  // Tags found in the bytes are confirmed by the handlers having run once
  // expat was given the bytes up to their end; expat must not wait for more.
  XML_SetReparseDeferralEnabled(parser_, XML_FALSE);
#endif
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, on_start, on_end);
  XML_SetCharacterDataHandler(parser_, on_text);
  XML_SetXmlDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0) static_cast<Impl*>(self)->utf8_ = false;
  });
  XML_SetStartDoctypeDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(self)->doctype_ = true;
  });
  // External entities and DTDs are never read (expat reads none unless
  // asked): a reference to one is refused rather than passed over, since
  // the analysis and the filtered copy would miss what it stands for.
  XML_SetExternalEntityRefHandler(parser_, on_external_entity);
  XML_SetExternalEntityRefHandlerArg(parser_, this);
  XML_SetSkippedEntityHandler(parser_, on_skipped_entity);
  return true;
}

int XMLCALL MzmlParser::Impl::on_external_entity(XML_Parser self, const XML_Char* context, const XML_Char*,
                                           const XML_Char* system_id, const XML_Char*) {
  auto* parser = reinterpret_cast<Impl*>(self);
  // The context ends with the name of the entity being opened.
  std::string_view name = context != nullptr ? context : "";
  const size_t feed = name.rfind('\f');
  if (feed != std::string_view::npos) name.remove_prefix(feed + 1);
  parser->fail(format_text(
      "line %d uses the external entity &%s; (\"%s\"), and this program reads nothing outside the run's file: put "
      "the entity's text in place of its reference",
      parser->line(), std::string(name), system_id != nullptr ? system_id : ""));
  return XML_STATUS_ERROR;
}

void XMLCALL MzmlParser::Impl::on_skipped_entity(void* self, const XML_Char* name, int parameter_entity) {
  // A parameter entity skipped in the document type only leaves
  // declarations unread; a general one that is used is caught here.
  if (parameter_entity != 0) return;
  auto* parser = static_cast<Impl*>(self);
  parser->fail(format_text(
      "line %d uses the entity &%s;, which the file does not declare (an external DTD, which this program does "
      "not read, may declare it): put the entity's text in place of its reference",
      parser->line(), std::string(name)));
}

// The bytes are handed to expat up to each "<binary>" tag found in them.
// When expat confirms that this was the start tag of a binary element (not
// text in a comment or a CDATA section), the element's text up to the next
// '<' is taken directly: Base64 needs none of expat's work. Text holding '&'
// (a reference) goes to expat as usual. A tag split between two calls is
// not found, and expat reads that element's text.
bool MzmlParser::Impl::feed_bytes(const char* data, size_t size) {
  constexpr size_t kWindow = 1 << 20;  // expat takes int sizes
  size_t at = 0;
  while (at < size) {
    const size_t got = std::min(size, at + kWindow);
    if (in_text_) {
      bool ended = false;
      at += skip_binary_text(data + at, got - at, ended);
      if (!error_.empty()) return false;
      if (ended) in_text_ = false;
      continue;
    }
    const char* hit = static_cast<const char*>(memmem(data + at, got - at, "<binary>", 8));
    const size_t end = hit == nullptr ? got : static_cast<size_t>(hit - data) + 8;
    const uint64_t end_offset = position_fed_ + end - at;
    if (!feed(data + at, end - at, false)) return false;
    at = end;
    in_text_ = hit != nullptr && binary_start_end_ == end_offset;
  }
  return true;
}

bool MzmlParser::Impl::finish(std::string& error) {
  bool ok = feed(nullptr, 0, true);
  // A file cut after its last whole spectrum, as an interrupted copy leaves
  // it, holds every spectrum the analysis needs: the index and closing tags
  // it lacks are rebuilt for the filtered file. A spectrum list that
  // declares more spectra than were read, or no number, may have lost some.
  if (!ok && cut_ && spectrum_list_tag_end_ != UINT64_MAX && !in_spectrum_ && count_declared_ &&
      run_.scanCount <= static_cast<uint64_t>(first_scan_) + run_.scans.size()) {
    ok = true;
    error_.clear();
  } else {
    cut_ = false;
  }
  if (ok && !seen_mzml_) {
    error_ = "the file holds no mzML element";
    ok = false;
  }
  if (!ok) {
    error = error_;
    return false;
  }
  run_.sha1 = std::string(trimmed(checksum_));
  return true;
}

bool MzmlParser::Impl::parse(std::string& error) {
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  if (file == nullptr) {
    error = format_text("the file cannot be opened: %s", std::strerror(errno));
    return false;
  }
  if (!start()) {
    std::fclose(file);
    error = error_;
    return false;
  }
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk);
  bool ok = true;
  while (ok) {
    const size_t got = std::fread(buffer.data(), 1, kChunk, file);
    if (std::ferror(file)) {
      error_ = format_text("the file cannot be read: %s", std::strerror(errno));
      ok = false;
      break;
    }
    ok = feed_bytes(buffer.data(), got);
    if (got < kChunk) break;
  }
  std::fclose(file);
  if (!ok) {
    error = error_;
    return false;
  }
  if (!finish(error)) return false;
  checks_.finish();
  if (cut_) print_error_text(std::string(kCutAfterSpectra));
  return true;
}

// The chunk is wrapped in a spectrum list so that its spectra are read as
// in the document; offsets count from the start of the file.
bool MzmlParser::Impl::parse_chunk(const char* map, uint64_t begin, uint64_t end, int first_scan, const Groups& groups) {
  static constexpr char kOpen[] = "<spectrumList>";
  static constexpr char kClose[] = "</spectrumList>";
  constexpr size_t kOpenSize = sizeof kOpen - 1;
  first_scan_ = first_scan;
  shared_groups_ = &groups;
  defer_checks();
  if (begin < kOpenSize || !start()) return false;
  skipped_ = begin - kOpenSize;
  position_fed_ = begin - kOpenSize;
  return feed(kOpen, kOpenSize, false) && feed_bytes(map + begin, end - begin) &&
         feed(kClose, sizeof kClose - 1, true) && error_.empty();
}


MzmlParser::MzmlParser(const std::string& path, MsRun& run, uint64_t array_limit)
    : impl_(std::make_unique<Impl>(path, run, array_limit)) {}
MzmlParser::~MzmlParser() = default;
bool MzmlParser::parse(std::string& error) { return impl_->parse(error); }
bool MzmlParser::start() { return impl_->start(); }
bool MzmlParser::feed_bytes(const char* data, size_t size) { return impl_->feed_bytes(data, size); }
void MzmlParser::skip_bytes(uint64_t size) { impl_->skip_bytes(size); }
bool MzmlParser::finish(std::string& error) { return impl_->finish(error); }
void MzmlParser::defer_checks() { impl_->defer_checks(); }
uint64_t MzmlParser::spectrum_list_tag_end() const { return impl_->spectrum_list_tag_end(); }
bool MzmlParser::plain_document() const { return impl_->plain_document(); }
const Groups& MzmlParser::groups() const { return impl_->groups(); }
bool MzmlParser::parse_chunk(const char* map, uint64_t begin, uint64_t end, int first_scan, const Groups& groups) {
  return impl_->parse_chunk(map, begin, end, first_scan, groups);
}
std::vector<uint8_t>& MzmlParser::unsorted() { return impl_->unsorted(); }
SpectrumIds& MzmlParser::spectrum_ids() { return impl_->spectrum_ids(); }
bool MzmlParser::cut() const { return impl_->cut(); }

}  // namespace vexilor
