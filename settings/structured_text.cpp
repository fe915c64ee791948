#include "settings/structured_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <utility>

#include "common/console.h"
#include "common/fatal.h"

namespace vexilor {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_whitespace(char c) { return is_blank(c) || c == '\n' || c == '\r'; }
bool is_name_end(char c) { return c == '\n' || c == '\r' || c == '=' || c == '}'; }
bool is_value_end(char c) { return c == '\n' || c == '\r' || c == '{' || c == '}'; }

// The error message quotes at most this many characters of the text.
constexpr size_t kQuotedChars = 63;

// Entries one parse may create. An entry costs a node of a few hundred
// bytes but can be written in two ("a\n"), so without a bound a file within
// the size limit could ask for a hundred times its size; real settings
// files hold a few hundred entries.
constexpr size_t kMaxEntries = size_t{1} << 18;
size_t entries_left = 0;

// Why a file operation failed, in the system's words, so that the user
// can tell a missing file from a folder or a permission.
std::string cause_text(int error) { return error != 0 ? std::strerror(error) : "the system gave no reason"; }

}  // namespace

TextSection::~TextSection() {
  if (parent_ != nullptr) {
    parent_->children_.erase(list_pos_);
    parent_->index_.erase(index_pos_);
    parent_ = nullptr;
  }
  // Each child unlinks itself from children_ as it goes.
  while (!children_.empty()) delete children_.front();
}

std::unique_ptr<TextSection> TextSection::load_file(const std::string& path, std::string* text) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    print_text(format_text("TextSection::load_file: error opening file \"%s\": %s\n", path, cause_text(errno)));
    return nullptr;
  }
  // Room for the whole file when its size is known, so that a large file
  // costs its own size once and not a doubling on top. The size is only a
  // hint: whatever follows it (a file that grew, a pipe) is read in pieces.
  std::error_code size_error;
  const auto size_hint = std::filesystem::file_size(path, size_error);
  const size_t expected = size_error ? 0 : static_cast<size_t>(std::min<uintmax_t>(size_hint, kMaxFileBytes));

  std::string buffer;
  buffer.reserve(expected + 3);
  buffer.push_back('{');
  buffer.resize(1 + expected);
  size_t stored = std::fread(&buffer[1], 1, expected, file);
  buffer.resize(1 + stored);
  if (stored == expected) {
    char piece[1 << 16];
    while (stored < kMaxFileBytes) {
      const size_t want = std::min(sizeof piece, kMaxFileBytes - stored);
      const size_t got = std::fread(piece, 1, want, file);
      buffer.append(piece, got);
      stored += got;
      if (got < want) break;
    }
  }
  if (std::ferror(file)) {
    const int error = errno;
    print_text(format_text("TextSection::load_file: error reading file \"%s\": %s\n", path, cause_text(error)));
    std::fclose(file);
    return nullptr;
  }
  std::fclose(file);
  // Text that is not in bytes of its own (UTF-16, as Windows editors save
  // "Unicode", or a binary file given by mistake) would parse into entries
  // of garbled names and leave every setting 0: refuse it, saying why.
  const char* not_text = nullptr;
  if (buffer.compare(1, 2, "\xFF\xFE") == 0 || buffer.compare(1, 2, "\xFE\xFF") == 0) {
    not_text = "it is UTF-16 text; save it as UTF-8 or plain text";
  } else if (buffer.find('\0', 1) != std::string::npos) {
    not_text = "it holds NUL bytes, so it is no text file; give a settings file as -g writes it";
  }
  if (not_text != nullptr) {
    print_text(format_text("TextSection::load_file: error reading file \"%s\": %s\n", path, not_text));
    return nullptr;
  }
  buffer += "}\n";
  // Editors on some systems start a UTF-8 file with a byte-order mark; it
  // is no part of the first entry's name.
  if (buffer.compare(1, 3, "\xEF\xBB\xBF") == 0) buffer.erase(1, 3);
  if (text != nullptr) text->assign(buffer, 1, buffer.size() - 3);

  auto root = std::make_unique<TextSection>();
  root->parse_text(buffer.data(), buffer.size(), kFileMaxLevel);
  return root;
}

bool TextSection::save_file(const std::string& path) const {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) VEXILOR_FATAL("TextSection::save_file: error opening file \"%s\": %s\n", path, cause_text(errno));
  std::ostringstream out;
  write_to(out, true, "\t", "");
  const std::string text = out.str();
  errno = 0;
  const size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), file);
  int error = written != text.size() ? errno : 0;
  // The close flushes the stream's buffer, so a full disk may only show there.
  const bool closed = std::fclose(file) == 0;
  if (error == 0 && !closed) error = errno;
  if (written != text.size() || !closed)
    VEXILOR_FATAL("TextSection::load_file: error writing file \"%s\": %s\n", path, cause_text(error));
  return true;
}

TextSection* TextSection::find_child(const std::string& name) const {
  // Equal names are inserted at the end of their range, so the lower bound
  // is the first added.
  const auto it = index_.lower_bound(name);
  if (it == index_.end() || it->first != name) return nullptr;
  return it->second;
}

TextSection* TextSection::find_child(const TextSection* node, const std::string& name) {
  return node == nullptr ? nullptr : node->find_child(name);
}

TextSection& TextSection::get_section(const std::string& name) {
  TextSection* found = find_child(name);
  return found != nullptr ? *found : add_child(name);
}

TextSection& TextSection::add_child(const std::string& name) { return _append_child(name, " "); }

TextSection& TextSection::_append_child(const std::string& name, const std::string& raw_value) {
  auto child = std::make_unique<TextSection>();
  child->set_value(raw_value);
  // Linked only once both insertions have succeeded, so a failed one leaves
  // nothing for the child's destructor to unlink.
  const auto list_pos = children_.insert(children_.end(), child.get());
  Index::iterator index_pos;
  try {
    index_pos = index_.insert(Index::value_type(name, child.get()));
  } catch (...) {
    children_.erase(list_pos);
    throw;
  }
  child->parent_ = this;
  child->list_pos_ = list_pos;
  child->index_pos_ = index_pos;
  return *child.release();
}

void TextSection::set_value(std::string text) {
  raw_value_ = std::move(text);
  size_t begin = 0;
  size_t end = raw_value_.size();
  while (begin < end && is_blank(raw_value_[begin])) ++begin;
  while (end > begin && is_blank(raw_value_[end - 1])) --end;
  value_begin_ = begin;
  value_size_ = end - begin;
}

void TextSection::parse_text(const char* text, size_t length, int max_level) {
  entries_left = kMaxEntries;
  _parse_value(text, length, 0, max_level);
}

// The body of a block: entries up to a '}' (left unconsumed) or the end.
size_t TextSection::_parse_lines(const char* text, size_t length, size_t pos, int allowance) {
  for (;;) {
    while (pos < length && is_whitespace(text[pos])) ++pos;
    if (pos >= length || text[pos] == '}') return pos;
    pos = _parse_line(text, length, pos, allowance);
  }
}

// One entry: a name, then either the end of the entry or '=' and a value.
size_t TextSection::_parse_line(const char* text, size_t length, size_t pos, int allowance) {
  while (pos < length && is_blank(text[pos])) ++pos;
  const size_t begin = pos;
  while (pos < length && !is_name_end(text[pos])) ++pos;
  size_t end = pos;
  while (end > begin && is_blank(text[end - 1])) --end;
  if (end == begin) VEXILOR_FATAL("TextSection::_parse_line: not a valid line");
  if (entries_left == 0) VEXILOR_FATAL("TextSection::_parse_line: too many entries");
  --entries_left;
  TextSection& child = _append_child(std::string(text + begin, end - begin), "");
  if (pos >= length || text[pos] != '=') return pos;
  return child._parse_value(text, length, pos + 1, allowance);
}

// A value: plain text up to a line end or brace, then an optional block.
size_t TextSection::_parse_value(const char* text, size_t length, size_t pos, int allowance) {
  const size_t begin = pos;
  while (pos < length && !is_value_end(text[pos])) ++pos;
  set_value(std::string(text + begin, pos - begin));
  if (pos >= length || text[pos] != '{') return pos;
  if (allowance == 0) VEXILOR_FATAL("TextSection::_parse_value: max_level exceeded");
  pos = _parse_lines(text, length, pos + 1, allowance - 1);
  if (pos >= length) {
    const std::string quoted(text + begin, std::min(kQuotedChars, length - begin));
    VEXILOR_FATAL("TextSection: parse failed (%s)\n", quoted);
  }
  return pos + 1;  // the '}'
}

void TextSection::write_to(std::ostream& out, bool is_root, const std::string& indent_unit,
                           const std::string& prefix) const {
  if (children_.empty()) {
    out << raw_value_;
    return;
  }
  if (!is_root) out << raw_value_ << "{\n";
  const std::string indent = is_root ? prefix : prefix + indent_unit;
  for (const TextSection* child : children_) {
    out << indent << child->index_pos_->first << " =";
    child->write_to(out, false, indent_unit, indent);
    out << "\n";
  }
  if (!is_root) out << prefix << "}";
}

// The raw value differs from the value only by blanks around it, which the
// C conversions skip in front and stop at behind, so they read it directly.
double TextSection::as_double() const { return std::atof(raw_value_.c_str()); }

int TextSection::as_int() const {
  const long v = std::strtol(raw_value_.c_str(), nullptr, 0);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void TextSection::remove_comments() {
  for (auto it = children_.begin(); it != children_.end();) {
    TextSection* child = *it;
    ++it;  // the child may unlink itself below
    if (child->index_pos_->first == "comment") {
      delete child;
    } else if (child->has_children()) {
      child->remove_comments();
    }
  }
}

std::string TextSection::name() const { return parent_ == nullptr ? "(root)" : index_pos_->first; }

}  // namespace vexilor
