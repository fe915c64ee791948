#pragma once
// The settings file format: a tree of named entries, each with a text value
// and optionally a braced block of child entries.
//
//   name = value
//   name = {
//   	child = value
//   }
//
// There is no quoting, no escaping and no comment syntax; explanatory text
// is carried by ordinary entries named "comment".

#include <cstddef>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vexilor {

class TextSection {
 public:
  // The nesting allowance of a whole file: top-level entries may open blocks
  // nested 30 deep.
  static constexpr int kFileMaxLevel = 31;
  // Files are read up to this many bytes; the rest is ignored.
  static constexpr size_t kMaxFileBytes = (size_t{1} << 29) - 3;

  // A new root: no parent, empty raw value, no children.
  TextSection() = default;
  // Unlinks this node from its parent (if any), then destroys its subtree.
  ~TextSection();
  TextSection(const TextSection&) = delete;
  TextSection& operator=(const TextSection&) = delete;

  // Reads and parses a whole file (a UTF-8 byte-order mark at its start is
  // skipped). On failure to open or read, prints the reason on standard
  // output and returns nullptr. Grammar errors are fatal. When text is
  // given it receives the file's text as parsed (without the mark), for
  // checks that need its lines, which the tree does not keep.
  static std::unique_ptr<TextSection> load_file(const std::string& path, std::string* text = nullptr);

  // Writes the tree below this root to the file in one write. Every failure
  // (open, short write, close) is fatal, so a return means success.
  bool save_file(const std::string& path) const;

  // The first-added child of that name, or nullptr. The static form accepts
  // no node at all, so section-then-key lookups need no check in between.
  TextSection* find_child(const std::string& name) const;
  static TextSection* find_child(const TextSection* node, const std::string& name);

  // find_child, or else a new child appended under that name.
  TextSection& get_section(const std::string& name);
  // A new child under that name, appended even when the name exists. New
  // children have the raw value " " and an empty value.
  TextSection& add_child(const std::string& name);

  // raw value := text; value := text trimmed of blanks (space, tab).
  void set_value(std::string text);

  // Parses text[0, length) as the value of this node (plain text, then an
  // optional braced block) and sets the raw value to the plain text found.
  // A file is parsed as "{" + its text + "}\n" with kFileMaxLevel.
  void parse_text(const char* text, size_t length, int max_level);

  // Serialises this node's value and children. Whole trees are written with
  // is_root set, a tab as indent unit and an empty prefix.
  void write_to(std::ostream& out, bool is_root, const std::string& indent_unit, const std::string& prefix) const;

  // atof of the value: its leading decimal number, or 0.0.
  double as_double() const;
  // strtol of the value with base 0 (0x hexadecimal, 0 octal), saturated to
  // the 32-bit range; 0 when the value does not start with a number.
  int as_int() const;

  // Removes and destroys every entry named exactly "comment" at any depth
  // below this node.
  void remove_comments();

  // The key under which the parent indexes this node; "(root)" for a root.
  std::string name() const;
  const std::string& raw_value() const { return raw_value_; }
  // The raw value trimmed of blanks; all numeric readings use it. Valid until
  // the raw value changes.
  std::string_view value() const { return std::string_view(raw_value_).substr(value_begin_, value_size_); }
  TextSection* parent() const { return parent_; }
  // The children in the order they were added (the order of writing).
  const std::list<TextSection*>& children() const { return children_; }
  bool has_children() const { return !children_.empty(); }

 private:
  using Index = std::multimap<std::string, TextSection*>;

  TextSection& _append_child(const std::string& name, const std::string& raw_value);
  size_t _parse_lines(const char* text, size_t length, size_t pos, int allowance);
  size_t _parse_line(const char* text, size_t length, size_t pos, int allowance);
  size_t _parse_value(const char* text, size_t length, size_t pos, int allowance);

  std::string raw_value_;
  // The value is kept as the trimmed span of the raw value, so a large value
  // is held once.
  size_t value_begin_ = 0;
  size_t value_size_ = 0;
  // Owned: each child is deleted by its parent's destructor or by
  // remove_comments, and unlinks itself through its two positions below.
  std::list<TextSection*> children_;
  Index index_;
  TextSection* parent_ = nullptr;
  std::list<TextSection*>::iterator list_pos_;
  Index::iterator index_pos_;
};

}  // namespace vexilor
