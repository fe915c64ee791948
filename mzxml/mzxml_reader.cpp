#include "mzxml/mzxml_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "compression/inflate.h"
#include "mzxml/reader_internals.h"
#include "run/codecs.h"

namespace vexilor {

namespace mzxml_text {

// NAME="([^"]*)" as the leftmost match in text (literal is NAME="), given
// that [skip_begin, skip_end) holds no quote: the search for quotes jumps
// over it.
bool quoted_value(std::string_view text, std::string_view literal, size_t skip_begin, size_t skip_end,
                  std::string_view& value) {
  const char* data = text.data();
  const size_t n = text.size();
  auto next_quote = [&](size_t pos) -> size_t {
    if (pos < skip_begin) {
      const void* hit = std::memchr(data + pos, '"', skip_begin - pos);
      if (hit != nullptr) return static_cast<size_t>(static_cast<const char*>(hit) - data);
      pos = skip_end;
    } else if (pos < skip_end) {
      pos = skip_end;
    }
    if (pos >= n) return std::string_view::npos;
    const void* hit = std::memchr(data + pos, '"', n - pos);
    return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - data);
  };
  const size_t length = literal.size();
  for (size_t q = next_quote(length - 1); q != std::string_view::npos; q = next_quote(q + 1)) {
    if (data[q - 1] != '=' || data[q - 2] != literal[length - 3] ||
        std::memcmp(data + q + 1 - length, literal.data(), length - 2) != 0)
      continue;
    const size_t close = next_quote(q + 1);
    if (close == std::string_view::npos) return false;
    value = text.substr(q + 1, close - q - 1);
    return true;
  }
  return false;
}

}  // namespace mzxml_text

using namespace mzxml_text;

namespace {


// Membership in [-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)? as a
// whole.
bool is_decimal(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits = i;
  while (i < n && is_digit(s[i])) ++i;
  if (i > digits) {
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && is_digit(s[i])) ++i;
    }
  } else {
    if (i >= n || s[i] != '.') return false;
    const size_t fraction = ++i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == fraction) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == exponent) return false;
  }
  return i == n;
}

struct ParsedInteger {
  bool any = false;
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};

ParsedInteger parse_integer(std::string_view text) {
  ParsedInteger r;
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) r.negative = text[i++] == '-';
  for (; i < text.size() && is_digit(text[i]); ++i) {
    r.any = true;
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (r.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
      r.overflow = true;
    else
      r.magnitude = r.magnitude * 10 + d;
  }
  return r;
}

template <typename T>
T signed_from(const ParsedInteger& p) {
  if (!p.any) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (p.negative) {
    if (p.overflow || p.magnitude > kMax + 1) return std::numeric_limits<T>::min();
    return p.magnitude == kMax + 1 ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(p.magnitude));
  }
  if (p.overflow || p.magnitude > kMax) return std::numeric_limits<T>::max();
  return static_cast<T>(p.magnitude);
}

// The Base64 characters the peak data pattern admits.
struct PeakCharTable {
  bool ok[256];
  constexpr PeakCharTable() : ok() {
    for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
    for (int c = '0'; c <= '9'; ++c) ok[c] = true;
    ok[static_cast<unsigned char>('+')] = true;
    ok[static_cast<unsigned char>('=')] = true;
    ok[static_cast<unsigned char>('/')] = true;
  }
};
constexpr PeakCharTable kPeakChars;

}  // namespace

uint32_t text_to_u32(std::string_view text) {
  const ParsedInteger p = parse_integer(text);
  if (!p.any) return 0;
  if (p.overflow || p.magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const uint32_t v = static_cast<uint32_t>(p.magnitude);
  return p.negative ? static_cast<uint32_t>(0u - v) : v;
}

int32_t text_to_i32(std::string_view text) { return signed_from<int32_t>(parse_integer(text)); }
int64_t text_to_i64(std::string_view text) { return signed_from<int64_t>(parse_integer(text)); }

double text_to_double(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_space(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t begin = i;
  size_t digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  size_t end = i;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t e = i + 1;
    if (e < n && (text[e] == '+' || text[e] == '-')) ++e;
    const size_t exponent = e;
    while (e < n && is_digit(text[e])) ++e;
    if (e > exponent) end = e;
  }
  double value = 0;
  const auto result = std::from_chars(text.data() + begin, text.data() + end, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow saturates as stream input does; underflow gives the
    // nearest representable value of strtod (0 or a subnormal).
    const std::string copy(text.substr(begin, end - begin));
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) value = std::numeric_limits<double>::max();
  } else if (result.ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

double duration_to_seconds(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (is_decimal(text)) return text_to_double(text);
  const size_t n = text.size();
  size_t i = 0;
  const bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  if (i >= n || (text[i] != 'P' && text[i] != 'p')) return 0;
  ++i;
  // One part: n followed by its unit letter, n = digits with an optional
  // fraction; on a mismatch nothing is consumed.
  auto part = [&](char unit, double& value) {
    size_t j = i;
    size_t digits = 0;
    while (j < n && is_digit(text[j])) ++j, ++digits;
    if (j < n && text[j] == '.') {
      ++j;
      while (j < n && is_digit(text[j])) ++j, ++digits;
    }
    if (digits == 0 || j >= n || (text[j] != unit && text[j] != unit + ('a' - 'A'))) return false;
    value = text_to_double(text.substr(i, j - i));
    i = j + 1;
    return true;
  };
  double days = 0, hours = 0, minutes = 0, seconds = 0;
  bool any = part('D', days);
  if (i < n && (text[i] == 'T' || text[i] == 't')) {
    ++i;
    any = part('H', hours) | any;
    any = part('M', minutes) | any;
    any = part('S', seconds) | any;
  }
  if (!any || i != n) return 0;
  const double total = ((days * 86400 + hours * 3600) + minutes * 60) + seconds;
  return negative ? -total : total;
}

namespace mzxml_pattern {

namespace {

// The quoted value of an attribute that holds a decimal number: a sign,
// digits with an optional point or a point and digits, an exponent.
constexpr char kDecimalValue[] = "=\"([-+]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?)\"";

// An expression's text; for an attribute that holds a decimal number, the
// attribute's name alone, which kDecimalValue completes.
struct Expression {
  const char* text;
  bool decimal_attribute = false;
};

constexpr Expression kExpressions[kCount] = {
    {"<\\s?indexOffset\\s?>(-?[0-9]+)</indexOffset"},
    {"<offset\\s+id\\s*=\\s*\"(-?[0-9]+)\"\\s*>([0-9]+)\"?</offset"},
    {"<msRun\\s+"},
    {"scanCount=\"(\\d+)\""},
    {"startTime=\"([^\"]*)\""},
    {"endTime=\"([^\"]*)\""},
    {"<ms\\S*\\s+category=\"(.*)\"\\s+value=\"(.*)\"\\s*/>"},
    {"fileName=\"([^\"]*)\""},
    {"fileType=\"([^\"]*)\""},
    {"fileSha1=\"([^\"]*)\""},
    {"<scan(\\s|$)"},
    {"<peaks\\s+"},
    {"num\\s*=\\s*\"([0-9]+)\""},
    {"msLevel\\s*=\\s*\"([0-9])\""},
    {"polarity=\"([^\"]*)\""},
    {"scanType=\"(\\S+)\""},
    {"retentionTime=\"([^\"]*)\""},
    {"lowMz", true},
    {"highMz", true},
    {"basePeakMz", true},
    {"basePeakIntensity", true},
    {"totIonCurrent", true},
    {"peaksCount=\"(\\d+)\""},
    {"ionisationEnergy", true},
    {"collisionEnergy", true},
    {"<precursorMz.*>([0-9\\.]+)</precursorMz>"},
    {"<precursorMz.* precursorIntensity=\"(.+)\"[ \\t>/].*</precursorMz>"},
    {"<precursorMz.* precursorCharge=\"(.+)\"[ \\t>/].*</precursorMz>"},
    {"<precursorMz.* activationMethod=\"([^\"]*)\"[ \\t>/].*</precursorMz>"},
    {"<precursorMz.* windowWideness=\"([^\"]*)\"[ \\t>/].*</precursorMz>"},
    {"<precursorMz.* precursorScanNum=\"([^\"]*)\"[ \\t>/].*</precursorMz>"},
    {"precision=\"([^\"]*)\""},
    {"compressionType=\"([^\"]*)\""},
    {"byteOrder=\"([^\"]*)\""},
    {">([a-zA-Z0-9+=\\/]*)</peaks>"},
};

// The expressions' whole texts, in Id order.
const std::vector<std::string>& expression_texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const Expression& e : kExpressions)
      v.push_back(std::string(e.text) + (e.decimal_attribute ? kDecimalValue : ""));
    return v;
  }();
  return all;
}

const boost::regex& compiled(Id id) {
  static const std::vector<boost::regex> all = [] {
    std::vector<boost::regex> v;
    for (const std::string& e : expression_texts()) v.emplace_back(e, boost::regex::perl);
    return v;
  }();
  return all[id];
}

constexpr std::string_view npos_view;
constexpr size_t npos = std::string_view::npos;

// The next occurrence, at or after from, of a literal that ends with a
// double quote. Only quotes are looked for, with memchr, so that a long
// text without quotes (Base64 data) is passed over quickly.
size_t find_quoted_name(std::string_view text, std::string_view literal, size_t from) {
  const size_t length = literal.size();
  size_t q = from + length - 1;
  const char* data = text.data();
  while (q < text.size()) {
    const void* hit = std::memchr(data + q, '"', text.size() - q);
    if (hit == nullptr) return npos;
    q = static_cast<size_t>(static_cast<const char*>(hit) - data);
    // Most quotes close a value or follow another name: test the two bytes
    // before the quote inline before comparing the whole literal.
    if (data[q - 1] == literal[length - 2] && data[q - 2] == literal[length - 3] &&
        std::memcmp(data + q + 1 - length, literal.data(), length - 2) == 0)
      return q + 1 - length;
    ++q;
  }
  return npos;
}

enum class Value { kAny, kDigits, kDecimal };

// NAME="(value)" where the value runs to the next quote.
bool quoted(std::string_view text, std::string_view literal, Value kind, Match& m) {
  for (size_t at = find_quoted_name(text, literal, 0); at != npos; at = find_quoted_name(text, literal, at + 1)) {
    const size_t begin = at + literal.size();
    const size_t quote = text.find('"', begin);
    if (quote == npos) return false;  // no later occurrence can close either
    const std::string_view value = text.substr(begin, quote - begin);
    bool ok = true;
    if (kind == Value::kDigits) {
      ok = !value.empty();
      for (char c : value) ok = ok && is_digit(c);
    } else if (kind == Value::kDecimal) {
      ok = is_decimal(value);
    }
    if (ok) {
      m.group1 = value;
      m.group2 = npos_view;
      m.end = quote + 1;
      return true;
    }
  }
  return false;
}

// NAME\s*=\s*"([0-9]+)", or exactly one digit.
bool spaced_number(std::string_view text, std::string_view name, bool one_digit, Match& m) {
  const size_t n = text.size();
  for (size_t at = text.find(name); at != npos; at = text.find(name, at + 1)) {
    size_t p = at + name.size();
    while (p < n && is_space(text[p])) ++p;
    if (p >= n || text[p] != '=') continue;
    ++p;
    while (p < n && is_space(text[p])) ++p;
    if (p >= n || text[p] != '"') continue;
    const size_t begin = ++p;
    if (one_digit) {
      if (p < n && is_digit(text[p])) ++p;
    } else {
      while (p < n && is_digit(text[p])) ++p;
    }
    if (p == begin || p >= n || text[p] != '"') continue;
    m.group1 = text.substr(begin, p - begin);
    m.group2 = npos_view;
    m.end = p + 1;
    return true;
  }
  return false;
}

// scanType="(\S+)": the greedy run of non-blanks backs off to its last
// quote (which must leave at least one character).
bool scan_type(std::string_view text, Match& m) {
  constexpr std::string_view literal = "scanType=\"";
  for (size_t at = find_quoted_name(text, literal, 0); at != npos; at = find_quoted_name(text, literal, at + 1)) {
    const size_t begin = at + literal.size();
    size_t end = begin;
    while (end < text.size() && !is_space(text[end])) ++end;
    for (size_t q = end; q > begin + 1; --q) {
      if (text[q - 1] == '"') {
        m.group1 = text.substr(begin, q - 1 - begin);
        m.group2 = npos_view;
        m.end = q;
        return true;
      }
    }
  }
  return false;
}

// <offset\s+id\s*=\s*"(-?[0-9]+)"\s*>([0-9]+)"?</offset
bool index_entry(std::string_view text, Match& m) {
  const size_t n = text.size();
  constexpr std::string_view tag = "<offset";
  for (size_t at = text.find(tag); at != npos; at = text.find(tag, at + 1)) {
    size_t p = at + tag.size();
    const size_t blanks = p;
    while (p < n && is_space(text[p])) ++p;
    if (p == blanks || text.substr(p, 2) != "id") continue;
    p += 2;
    while (p < n && is_space(text[p])) ++p;
    if (p >= n || text[p] != '=') continue;
    ++p;
    while (p < n && is_space(text[p])) ++p;
    if (p >= n || text[p] != '"') continue;
    const size_t id_begin = ++p;
    if (p < n && text[p] == '-') ++p;
    const size_t id_digits = p;
    while (p < n && is_digit(text[p])) ++p;
    if (p == id_digits || p >= n || text[p] != '"') continue;
    const size_t id_end = p++;
    while (p < n && is_space(text[p])) ++p;
    if (p >= n || text[p] != '>') continue;
    const size_t pos_begin = ++p;
    while (p < n && is_digit(text[p])) ++p;
    if (p == pos_begin) continue;
    const size_t pos_end = p;
    if (p < n && text[p] == '"') ++p;
    if (text.substr(p, 8) != "</offset") continue;
    m.group1 = text.substr(id_begin, id_end - id_begin);
    m.group2 = text.substr(pos_begin, pos_end - pos_begin);
    m.end = p + 8;
    return true;
  }
  return false;
}

// A tag name followed by white space (or, with end_ok, by the end of the
// text): <scan(\s|$) and <peaks\s+.
bool tag_then_space(std::string_view text, std::string_view tag, bool end_ok, Match& m) {
  for (size_t at = text.find(tag); at != npos; at = text.find(tag, at + 1)) {
    const size_t p = at + tag.size();
    if (p == text.size() ? end_ok : is_space(text[p])) {
      m.group1 = text.substr(p, p < text.size() ? 1 : 0);
      m.group2 = npos_view;
      if (end_ok) {
        m.end = p + m.group1.size();
      } else {
        size_t e = p;
        while (e < text.size() && is_space(text[e])) ++e;
        m.group1 = npos_view;
        m.end = e;
      }
      return true;
    }
  }
  return false;
}

// >([a-zA-Z0-9+=\/]*)</peaks>: '>' is not a Base64 character, so the runs
// tried from successive '>' never overlap and the search is linear.
bool peak_data(std::string_view text, Match& m) {
  const char* data = text.data();
  const size_t n = text.size();
  size_t at = 0;
  while (at < n) {
    const void* hit = std::memchr(data + at, '>', n - at);
    if (hit == nullptr) return false;
    at = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t p = at + 1;
    while (p < n && kPeakChars.ok[static_cast<unsigned char>(data[p])]) ++p;
    if (text.substr(p, 8) == "</peaks>") {
      m.group1 = text.substr(at + 1, p - at - 1);
      m.group2 = npos_view;
      m.end = p + 8;
      return true;
    }
    at = p > at + 1 ? p : at + 1;
  }
  return false;
}

constexpr std::string_view kPrecursorOpen = "<precursorMz";
constexpr std::string_view kPrecursorClose = "</precursorMz>";

bool is_mz_char(char c) { return is_digit(c) || c == '.'; }

// text.rfind(literal, last) for a literal that ends with a quote: only the
// quotes are looked at, from the right.
size_t rfind_quoted(std::string_view text, std::string_view literal, size_t last) {
  const size_t length = literal.size();
  if (text.size() < length) return npos;
  size_t end = std::min(last, text.size() - length) + length;  // one past the literal's quote
  while (end >= length) {
    const void* hit = memrchr(text.data() + length - 1, '"', end - (length - 1));
    if (hit == nullptr) return npos;
    const size_t q = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (std::memcmp(text.data() + q + 1 - length, literal.data(), length) == 0) return q + 1 - length;
    end = q;
  }
  return npos;
}

// <precursorMz.*>([0-9\.]+)</precursorMz>: the greedy .* takes the last
// end tag whose number run is preceded by '>' (a later end tag always has
// its run later, as runs cannot hold '<').
bool precursor_mz(std::string_view text, Match& m) {
  const size_t open = text.find(kPrecursorOpen);
  if (open == npos) return false;
  const size_t from = open + kPrecursorOpen.size();  // first place for the '>'
  for (size_t e = text.rfind(kPrecursorClose); e != npos && e > from; e = text.rfind(kPrecursorClose, e - 1)) {
    size_t b = e;
    while (b > from && is_mz_char(text[b - 1])) --b;
    if (b < e && b > from && text[b - 1] == '>') {
      m.group1 = text.substr(b, e - b);
      m.group2 = npos_view;
      m.end = e + kPrecursorClose.size();
      return true;
    }
  }
  return false;
}

// What may follow the closing quote of a precursor attribute: a blank
// before the next attribute, or the end of the start tag when the
// attribute is the last one (as converters write it).
bool ends_precursor_value(char c) { return c == ' ' || c == '\t' || c == '>' || c == '/'; }

// <precursorMz.* NAME="(.+)"[ \t>/].*</precursorMz>: both greedy parts
// reach as far right as they can, so the group ends at the last quote
// followed by such a character before the last end tag and starts after
// the last NAME=" before that.
bool precursor_greedy(std::string_view text, std::string_view literal, Match& m) {
  const size_t open = text.find(kPrecursorOpen);
  if (open == npos) return false;
  const size_t from = open + kPrecursorOpen.size();
  const size_t close = text.rfind(kPrecursorClose);
  if (close == npos || close < 2) return false;
  size_t quote = text.rfind('"', close - 2);
  while (quote != npos && !ends_precursor_value(text[quote + 1])) quote = quote == 0 ? npos : text.rfind('"', quote - 1);
  if (quote == npos || quote < literal.size() + 1) return false;
  const size_t at = rfind_quoted(text, literal, quote - literal.size() - 1);
  if (at == npos || at < from) return false;
  m.group1 = text.substr(at + literal.size(), quote - at - literal.size());
  m.group2 = npos_view;
  m.end = close + kPrecursorClose.size();
  return true;
}

// <precursorMz.* NAME="([^"]*)"[ \t>/].*</precursorMz>: the last NAME="
// whose value's closing quote is followed by such a character, before the
// last end tag.
bool precursor_quoted(std::string_view text, std::string_view literal, Match& m) {
  const size_t open = text.find(kPrecursorOpen);
  if (open == npos) return false;
  const size_t from = open + kPrecursorOpen.size();
  const size_t close = text.rfind(kPrecursorClose);
  if (close == npos) return false;
  for (size_t at = rfind_quoted(text, literal, close); at != npos && at >= from;
       at = at == 0 ? npos : rfind_quoted(text, literal, at - 1)) {
    const size_t begin = at + literal.size();
    const size_t quote = text.find('"', begin);
    if (quote != npos && quote + 2 <= close && ends_precursor_value(text[quote + 1])) {
      m.group1 = text.substr(begin, quote - begin);
      m.group2 = npos_view;
      m.end = close + kPrecursorClose.size();
      return true;
    }
  }
  return false;
}

// <ms\S*\s+category="(.*)"\s+value="(.*)"\s*/>, linear in the text (the
// expression backtracks over every pair of quotes, so a long line of them
// would take the matcher seconds). The prefix up to category=" admits one
// way only (\S* stops at the first blank, and neither literal starts with
// one). The greedy groups then end as far right as they can: the value
// ends at the last quote followed by blanks and "/>", the category at the
// last "\s+value=" whose value begins no later than that quote.
bool instrument_entry(std::string_view text, Match& m) {
  constexpr std::string_view kCategory = "category=\"";
  constexpr std::string_view kValue = "value=\"";
  const size_t n = text.size();
  auto after_blanks = [&](size_t p) {
    while (p < n && is_space(text[p])) ++p;
    return p;
  };
  // The value's closing quote.
  size_t value_end = npos;
  for (size_t q = text.rfind('"'); q != npos; q = q == 0 ? npos : text.rfind('"', q - 1)) {
    const size_t p = after_blanks(q + 1);
    if (text.substr(p, 2) == "/>") {
      value_end = q;
      break;
    }
  }
  if (value_end == npos) return false;
  // The category's closing quote: blanks (at least one) and value=" after
  // it, the value starting at or before value_end.
  size_t category_end = npos;
  size_t value_begin = npos;
  for (size_t q = text.rfind('"', value_end == 0 ? 0 : value_end - 1); q != npos && q < value_end;
       q = q == 0 ? npos : text.rfind('"', q - 1)) {
    const size_t p = after_blanks(q + 1);
    if (p > q + 1 && text.substr(p, kValue.size()) == kValue && p + kValue.size() <= value_end) {
      category_end = q;
      value_begin = p + kValue.size();
      break;
    }
  }
  if (category_end == npos) return false;
  // The leftmost "<ms" whose prefix holds; later ones only start later.
  size_t run_end = 0;  // end of the non-blank run after the last "<ms"
  for (size_t at = text.find("<ms"); at != npos; at = text.find("<ms", at + 1)) {
    if (at + 3 > run_end) {
      run_end = at + 3;
      while (run_end < n && !is_space(text[run_end])) ++run_end;
    }
    const size_t p = after_blanks(run_end);
    if (p == run_end || text.substr(p, kCategory.size()) != kCategory) continue;
    const size_t category_begin = p + kCategory.size();
    if (category_begin > category_end) return false;
    m.group1 = text.substr(category_begin, category_end - category_begin);
    m.group2 = text.substr(value_begin, value_end - value_begin);
    m.end = after_blanks(value_end + 1) + 2;
    return true;
  }
  return false;
}

}  // namespace

const char* expression(Id id) { return expression_texts()[id].c_str(); }

bool search_regex(Id id, std::string_view text, Match& match) {
  static const char kEmpty[] = "";
  const char* first = text.empty() ? kEmpty : text.data();
  boost::cmatch r;
  try {
    if (!boost::regex_search(first, first + text.size(), r, compiled(id))) return false;
  } catch (const std::runtime_error&) {
    // The matcher gave up on a pathological text (its complexity limit):
    // treated as no match.
    return false;
  }
  auto group = [&](int k) {
    return static_cast<int>(r.size()) > k && r[k].matched
               ? std::string_view(r[k].first, static_cast<size_t>(r[k].second - r[k].first))
               : std::string_view();
  };
  match.group1 = group(1);
  match.group2 = group(2);
  match.end = static_cast<size_t>(r[0].second - first);
  return true;
}

bool search(Id id, std::string_view text, Match& match) {
  switch (id) {
    case kIndexEntry:
      return index_entry(text, match);
    case kScanStart:
      return tag_then_space(text, "<scan", true, match);
    case kHeaderEnd:
      return tag_then_space(text, "<peaks", false, match);
    case kNum:
      return spaced_number(text, "num", false, match);
    case kMsLevel:
      return spaced_number(text, "msLevel", true, match);
    case kPolarity:
      return quoted(text, "polarity=\"", Value::kAny, match);
    case kScanType:
      return scan_type(text, match);
    case kRetentionTime:
      return quoted(text, "retentionTime=\"", Value::kAny, match);
    case kLowMz:
      return quoted(text, "lowMz=\"", Value::kDecimal, match);
    case kHighMz:
      return quoted(text, "highMz=\"", Value::kDecimal, match);
    case kBasePeakMz:
      return quoted(text, "basePeakMz=\"", Value::kDecimal, match);
    case kBasePeakIntensity:
      return quoted(text, "basePeakIntensity=\"", Value::kDecimal, match);
    case kTotIonCurrent:
      return quoted(text, "totIonCurrent=\"", Value::kDecimal, match);
    case kPeaksCount:
      return quoted(text, "peaksCount=\"", Value::kDigits, match);
    case kIonisationEnergy:
      return quoted(text, "ionisationEnergy=\"", Value::kDecimal, match);
    case kCollisionEnergy:
      return quoted(text, "collisionEnergy=\"", Value::kDecimal, match);
    case kPrecision:
      return quoted(text, "precision=\"", Value::kAny, match);
    case kCompression:
      return quoted(text, "compressionType=\"", Value::kAny, match);
    case kByteOrder:
      return quoted(text, "byteOrder=\"", Value::kAny, match);
    case kPeakData:
      return peak_data(text, match);
    case kPrecursorMz:
      return precursor_mz(text, match);
    case kPrecursorIntensity:
      return precursor_greedy(text, " precursorIntensity=\"", match);
    case kPrecursorCharge:
      return precursor_greedy(text, " precursorCharge=\"", match);
    case kActivationMethod:
      return precursor_quoted(text, " activationMethod=\"", match);
    case kWindowWideness:
      return precursor_quoted(text, " windowWideness=\"", match);
    case kPrecursorScanNum:
      return precursor_quoted(text, " precursorScanNum=\"", match);
    case kInstrumentEntry:
      return instrument_entry(text, match);
    default:
      return search_regex(id, text, match);
  }
}

namespace {

// The attribute patterns of a scan header, as their names appear before
// "=\"" ("NAME\s*=\s*\"" for num and msLevel).
struct NamedPattern {
  Id id;
  std::string_view name;
  bool blanks_allowed;
};
constexpr NamedPattern kHeaderNames[] = {
    {kNum, "num", true},
    {kMsLevel, "msLevel", true},
    {kPolarity, "polarity", false},
    {kScanType, "scanType", false},
    {kRetentionTime, "retentionTime", false},
    {kLowMz, "lowMz", false},
    {kHighMz, "highMz", false},
    {kBasePeakMz, "basePeakMz", false},
    {kBasePeakIntensity, "basePeakIntensity", false},
    {kTotIonCurrent, "totIonCurrent", false},
    {kPeaksCount, "peaksCount", false},
    {kIonisationEnergy, "ionisationEnergy", false},
    {kCollisionEnergy, "collisionEnergy", false},
};
constexpr size_t kLongestName = 17;

// Bit i of names_present stands for kHeaderNames[i], which list the ids
// from kNum to kCollisionEnergy in order.
constexpr bool names_follow_ids() {
  for (size_t i = 0; i < std::size(kHeaderNames); ++i)
    if (kHeaderNames[i].id != static_cast<Id>(kNum + i)) return false;
  return std::size(kHeaderNames) == kCollisionEnergy - kNum + 1;
}
static_assert(names_follow_ids(), "kHeaderNames must follow the ids");

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bit i set when kHeaderNames[i] stands before an equals sign and a quote
// somewhere on the line: a pattern can only match then. One pass over the
// line's quotes replaces thirteen searches of it.
uint32_t names_present(std::string_view line) {
  uint32_t present = 0;
  const char* data = line.data();
  for (size_t q = 0; q < line.size(); ++q) {
    const void* hit = std::memchr(data + q, '"', line.size() - q);
    if (hit == nullptr) break;
    q = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t j = q;
    bool tight = true;
    while (j > 0 && is_space(data[j - 1])) --j, tight = false;
    if (j == 0 || data[j - 1] != '=') continue;
    --j;
    while (j > 0 && is_space(data[j - 1])) --j, tight = false;
    size_t r = j;
    while (r > 0 && j - r < kLongestName && is_letter(data[r - 1])) --r;
    const std::string_view token = line.substr(r, j - r);
    for (size_t i = 0; i < std::size(kHeaderNames); ++i) {
      const NamedPattern& p = kHeaderNames[i];
      if ((tight || p.blanks_allowed) && token.size() >= p.name.size() && token.back() == p.name.back() &&
          token.substr(token.size() - p.name.size()) == p.name)
        present |= 1u << i;
    }
  }
  return present;
}

}  // namespace

void read_scan_attributes(std::string_view line, ScanHeader& h, bool expressions_only) {
  const uint32_t present = expressions_only ? ~0u : names_present(line);
  Match m;
  auto find = [&](Id id) {
    if (expressions_only) return search_regex(id, line, m);
    if (id >= kNum && id <= kCollisionEnergy && (present & (1u << (id - kNum))) == 0) return false;
    return search(id, line, m);
  };
  if (find(kNum)) h.num = text_to_u32(m.group1);
  if (find(kMsLevel)) h.msLevel = text_to_u32(m.group1);
  if (find(kPolarity)) h.polarity = std::string(m.group1);
  if (find(kScanType)) h.scanType = std::string(m.group1);
  if (find(kRetentionTime)) h.retentionTime = duration_to_seconds(m.group1);
  if (find(kLowMz)) h.lowMz = text_to_double(m.group1);
  if (find(kHighMz)) h.highMz = text_to_double(m.group1);
  if (find(kBasePeakMz)) h.basePeakMz = text_to_double(m.group1);
  if (find(kBasePeakIntensity)) h.basePeakIntensity = text_to_double(m.group1);
  if (find(kTotIonCurrent)) h.totIonCurrent = text_to_double(m.group1);
  if (find(kPeaksCount)) h.peaksCount = text_to_u32(m.group1);
  if (find(kIonisationEnergy)) h.ionisationEnergy = text_to_double(m.group1);
  if (find(kCollisionEnergy)) h.collisionEnergy = text_to_double(m.group1);
  if ((expressions_only || contains(line, kPrecursorOpen)) && find(kPrecursorMz)) {
    h.precursorMz = text_to_double(m.group1);
    if (find(kPrecursorIntensity)) h.precursorIntensity = text_to_double(m.group1);
    if (find(kPrecursorCharge)) h.precursorCharge = text_to_i32(m.group1);
    if (find(kActivationMethod)) h.activationMethod = std::string(m.group1);
    if (find(kWindowWideness)) h.windowWideness = text_to_double(m.group1);
    if (find(kPrecursorScanNum)) h.precursorScanNum = text_to_u32(m.group1);
  }
}

}  // namespace mzxml_pattern

namespace pattern = mzxml_pattern;

MzxmlReader::MzxmlReader() = default;
MzxmlReader::~MzxmlReader() = default;

bool MzxmlReader::open(const std::string& file_name) {
  io_error_.clear();
  input_ = std::make_unique<Input>(io_error_);
  if (input_->open(file_name)) return true;
  input_.reset();
  return false;
}

void MzxmlReader::close() { input_.reset(); }

int64_t MzxmlReader::file_size() const { return input_ ? input_->size() : 0; }

bool MzxmlReader::read_line(std::string& line) {
  bool delimited;
  return input_->read_until('\n', line, memory_limit_, delimited);
}

bool MzxmlReader::read_piece(std::string& piece, size_t& length) {
  bool delimited;
  const bool ok = input_->read_until('<', piece, memory_limit_, delimited);
  length = piece.size() + (delimited ? 1 : 0);
  return ok;
}

bool MzxmlReader::ends_document() {
  if (!input_ || !input_->seek(std::max<int64_t>(0, input_->size() - 4096))) return false;
  std::string& tail = peak_text_.text;
  tail.clear();
  input_->append(tail, 4096);
  return contains(tail, "</mzXML>");
}

bool MzxmlReader::read_instrument() {
  if (!input_) return false;
  instrument_.clear();
  if (!input_->seek(0)) return false;
  do {
    if (!read_line(line_)) return false;
  } while (!contains(line_, "<msInstrument"));
  pattern::Match m;
  for (;;) {
    if (pattern::search(pattern::kInstrumentEntry, line_, m)) instrument_[std::string(m.group1)] = std::string(m.group2);
    if (contains(line_, "</msInstrument")) return true;
    if (!read_line(line_)) return false;
  }
}

void MzxmlReader::read_parent_files() {
  parent_files_.clear();
  if (!input_ || !input_->seek(0)) return;
  size_t length;
  pattern::Match m;
  auto attribute = [&](pattern::Id id) {
    return pattern::search(id, line_, m) ? std::string(m.group1) : std::string();
  };
  while (read_piece(line_, length)) {
    if (length < 12) continue;
    if (starts_with(line_, "parentFile")) {
      parent_files_.push_back(
          {attribute(pattern::kParentFileName), attribute(pattern::kParentFileType), attribute(pattern::kParentFileSha1)});
    } else if (starts_with(line_, "scan") && line_.size() > 4 && is_space(line_[4])) {
      break;
    }
  }
}

bool MzxmlReader::read_run_header() {
  if (!input_) return false;
  scan_count_ = 0;
  start_time_ = 0;
  end_time_ = 0;
  run_start_found_ = false;
  if (!input_->seek(0)) return false;
  pattern::Match m;
  for (int lines = 1;; ++lines) {
    if (!read_line(line_)) return false;
    if (pattern::search(pattern::kRunStart, line_, m)) break;
    if (lines >= 10001) return false;
  }
  run_start_found_ = true;
  for (;;) {
    if (pattern::search(pattern::kRunScanCount, line_, m)) scan_count_ = text_to_u32(m.group1);
    if (pattern::search(pattern::kRunStartTime, line_, m)) start_time_ = duration_to_seconds(m.group1);
    if (pattern::search(pattern::kRunEndTime, line_, m)) end_time_ = duration_to_seconds(m.group1);
    if (contains(line_, "<msInstrument")) return true;
    if (!read_line(line_)) return false;
  }
}

namespace {

// True when a line holds nothing but blanks and scan end tags: an index
// position may point at the end tags of the scans before (as our own
// writer's does), which is not a stale index.
bool only_end_tags(std::string_view line) {
  for (;;) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) return true;
    if (!starts_with(line, "</scan>")) return false;
    line.remove_prefix(7);
  }
}

}  // namespace

bool MzxmlReader::read_scan_header(uint32_t id) {
  scan_start_found_ = false;
  index_points_at_scan_ = false;
  if (!input_) return false;
  const auto entry = scan_offsets_.find(id);
  if (entry == scan_offsets_.end() || entry->second == 0) return false;
  if (!input_->seek(entry->second)) return false;
  pattern::Match m;
  bool only_end_tags_before = true;
  int64_t line_start;
  for (;;) {
    line_start = input_->tell();
    if (!read_line(line_)) return false;
    if (pattern::search(pattern::kScanStart, line_, m)) break;
    only_end_tags_before = only_end_tags_before && only_end_tags(line_);
  }
  scan_start_found_ = true;
  // The tag's own position, not its line's: two entries pointing into one
  // line (the second inside the tag) still lead to the same scan.
  scan_start_position_ = line_start + static_cast<int64_t>(m.end - m.group1.size() - 5);
  index_points_at_scan_ = only_end_tags_before;
  header_ = ScanHeader();
  // A scan ends where the next one starts: a scan without a peaks element
  // neither takes the attributes of the scans after it nor reads on to the
  // end of the file (a file of such scans would be read once per scan).
  for (;;) {
    pattern::read_scan_attributes(line_, header_);
    if (pattern::search(pattern::kHeaderEnd, line_, m)) break;
    if (!read_line(line_)) break;
    if (pattern::search(pattern::kScanStart, line_, m)) return false;
  }
  for (;;) {
    if (contains(line_, "<peaks")) return true;
    if (!read_line(line_)) return false;
    if (pattern::search(pattern::kScanStart, line_, m)) return false;
  }
}

std::string MzxmlReader::read_sha1() {
  if (!input_) return std::string();
  if (!input_->seek(std::max<int64_t>(0, input_->size() - 4096))) return std::string();
  size_t length;
  while (read_piece(line_, length))
    if (starts_with(line_, "sha1>") && length > 10) return line_.substr(5);
  return std::string();
}

}  // namespace vexilor
