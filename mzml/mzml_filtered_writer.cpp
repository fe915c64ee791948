#include "mzml/mzml_filtered_writer.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "common/format.h"
#include "common/output_file.h"
#include "mzml/cv_terms.h"
#include "mzml/xml_tags.h"
#include "run/codecs.h"

namespace vexilor {

namespace {

// A cvParam element of the MS vocabulary, without its prefix (the caller
// writes it first): `cvParam cvRef="MS" accession="MS:nnnnnnn" name="..."
// value="..."/>` and a line end.
std::string cv_param(cv::Term term, const std::string& value) {
  return format_text("cvParam cvRef=\"MS\" accession=\"MS:%07d\" name=\"%s\" value=\"%s\"/>\n",
                     static_cast<int>(term), std::string(cv::term_name(term)), value);
}

// Inserted before the mzML start tag when the input has no such wrapper. The matching end tag is
// written at the very end in both cases, since an indexed input brings its own start tag along in
// the copied head.
constexpr char kIndexedStart[] =
    "<indexedmzML xmlns=\"http://psi.hupo.org/ms/mzml\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://psi.hupo.org/ms/mzml "
    "http://psidev.info/files/ms/mzML/xsd/mzML1.1.2_idx.xsd\">\n";
constexpr char kSoftwareId[] = "vexilor";

// The output file (written under a temporary name and renamed when
// complete), with the running SHA-1 of everything written until the
// checksum is taken.
class ChecksumFile {
 public:
  bool open(const std::string& path) { return file_.open(path); }
  // Once a write has failed, later ones do nothing, so callers need not check each call: commit()
  // returns false in the end.
  void write(const std::string& text) {
    if (!ok_) return;
    ok_ = file_.write(text.data(), text.size());
    written_ += text.size();
    if (hashing_) hash(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // Counts hashed and unhashed bytes alike, so read just before a write it is the file offset at
  // which that text will start.
  uint64_t written() const { return written_; }
  // The digest of all bytes written so far; later writes are not hashed.
  std::string checksum() {
    hashing_ = false;
    return sha1_hex(sha1_final(state_, block_, fill_));
  }
  bool commit() { return ok_ && file_.commit(); }
  const std::string& error() const { return file_.error(); }

 private:
  // Cuts the stream into 64-byte blocks across calls. With 64 bytes given, the block fills and
  // waits; one more byte then makes a pass with take = 0, which hashes the waiting block, and the
  // next pass stores the byte at position 0.
  void hash(const unsigned char* data, size_t size) {
    while (size > 0) {
      const size_t take = std::min(size, sizeof block_ - fill_);
      std::memcpy(block_ + fill_, data, take);
      fill_ += take;
      data += take;
      size -= take;
      // A full block is kept until more bytes come: sha1_final takes the
      // last 0 to 64 bytes.
      if (fill_ == sizeof block_ && size > 0) {
        sha1_block(state_, block_);
        fill_ = 0;
      }
    }
  }

  OutputFile file_;
  bool ok_ = true;
  bool hashing_ = true;
  uint64_t written_ = 0;
  Sha1State state_;
  unsigned char block_[64] = {};
  size_t fill_ = 0;
};

// Needs begin <= end. A short read counts as failure, which is how an input that has become
// shorter than its recorded offsets is noticed.
bool read_range(std::FILE* file, uint64_t begin, uint64_t end, std::string& out) {
  out.resize(end - begin);
  if (fseeko(file, static_cast<off_t>(begin), SEEK_SET) != 0) return false;
  return std::fread(&out[0], 1, out.size(), file) == out.size();
}

// The end of a start tag beginning at text[0] ('<'): the position after its
// '>', quotes honoured; npos when it does not end.
size_t start_tag_end(const std::string& text) {
  const size_t end = xml_tag_end(text.data(), text.size(), 0);
  return end == 0 ? std::string::npos : end;
}


// Where the value of an attribute lies in a start tag: [begin, end) between
// its quotes; begin is npos when the tag has no such attribute.
struct ValueSpan {
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
};
struct Attribute {
  std::string name;
  ValueSpan value;
};
std::vector<Attribute> attributes_of(const std::string& tag) {
  std::vector<Attribute> attributes;
  size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;  // element name
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const size_t name_begin = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=') ++i;
    const std::string name = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '=')) ++i;
    if (i >= tag.size()) break;
    const char quote = tag[i];
    const size_t value_end = tag.find(quote, i + 1);
    if (value_end == std::string::npos) break;
    attributes.push_back(Attribute{name, ValueSpan{i + 1, value_end}});
    i = value_end + 1;
  }
  return attributes;
}
ValueSpan find_attribute(const std::string& tag, const std::string& name) {
  for (const Attribute& a : attributes_of(tag)) {
    if (a.name == name) return a.value;
  }
  return {};
}

// The value as it may stand between double quotes (a value in single
// quotes may hold them).
std::string attribute_text(const std::string& tag, const ValueSpan& v) {
  if (v.begin == std::string::npos) return "";
  std::string text = tag.substr(v.begin, v.end - v.begin);
  if (tag[v.begin - 1] == '\'') {
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 6) text.replace(at, 1, "&quot;");
  }
  return text;
}
std::string attribute_text(const std::string& tag, const std::string& name) {
  return attribute_text(tag, find_attribute(tag, name));
}

// The tag with the attribute set to value (added before the tag's end when
// missing), and an empty-element tag turned into a start tag.
std::string with_attribute(std::string tag, const std::string& name, const std::string& value) {
  // Only the text between the quotes is replaced, so the tag keeps its own quote style: index='5'
  // becomes index='0'.
  const ValueSpan v = find_attribute(tag, name);
  if (v.begin != std::string::npos) {
    tag.replace(v.begin, v.end - v.begin, value);
  } else {
    size_t at = tag.size() - 1;
    // In <a/> the insertion point moves from the '>' at 3 to the '/' at 2, which gives <a
    // name="value"/>.
    if (at > 0 && tag[at - 1] == '/') --at;
    tag.insert(at, " " + name + "=\"" + value + "\"");
  }
  return tag;
}
bool is_empty_element(const std::string& tag) { return tag.size() >= 2 && tag[tag.size() - 2] == '/'; }
// Also drops white space left before the '>', so that <a b="1" /> becomes <a b="1">.
std::string opened(std::string tag) {
  if (!is_empty_element(tag)) return tag;
  tag.erase(tag.size() - 2, 1);
  while (tag.size() >= 2 && is_space(tag[tag.size() - 2])) tag.erase(tag.size() - 2, 1);
  return tag;
}

// The white space that starts the line of text[at], or "" when other text
// comes before it on that line.
std::string indent_at(const std::string& text, size_t at) {
  size_t begin = at;
  while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  if (begin > 0 && text[begin - 1] != '\n') return "";
  return text.substr(begin, at - begin);
}

// The namespace prefix ("m:" in <m:spectrumList ...>) of a tag, "" for none.
std::string prefix_of(const std::string& tag) {
  size_t end = 1;
  while (end < tag.size() && !is_space(tag[end]) && tag[end] != '>' && tag[end] != '/') ++end;
  // A colon further on, as in an attribute's xmlns:m, lies past the element name and does not
  // count. The colon stays in the result so that it can be put straight before a local name.
  const size_t colon = tag.find(':', 1);
  return colon < end ? tag.substr(1, colon) : "";
}

// Replaces erase bytes at offset at with insert; an erase of 0 is a pure insertion. Offsets refer
// to the unedited head, so edits may be created in any order but must not overlap.
struct Edit {
  uint64_t at;
  uint64_t erase;
  std::string insert;
};

// Entries for a list: new list text where the input has none, else the
// list's start tag with its count raised and the entries before its end.
void add_entries(const std::string& head, const ByteSpan& start_tag, uint64_t list_end, uint64_t fallback,
                 const std::string& list, size_t count, const std::string& entries, const std::string& p,
                 std::vector<Edit>& edits) {
  // Indents each line of entries by two spaces more than the list's own tag. Text after the last
  // newline would be lost, so entries has to end with one.
  const auto entry_text = [&](const std::string& indent) {
    std::string text;
    size_t from = 0;
    for (size_t nl; (nl = entries.find('\n', from)) != std::string::npos; from = nl + 1)
      text += indent + "  " + entries.substr(from, nl - from) + "\n";
    return text;
  };
  // An end of 0 marks a list that the input does not have. The insertion point already follows its
  // line's indentation, so the first new line needs none, while the text pushed aside gets a fresh
  // copy.
  if (start_tag.end == 0) {
    const std::string indent = indent_at(head, fallback);
    std::string text = "<" + p + list + " count=\"1\">\n" + entry_text(indent) + indent + "</" + p + list + ">\n";
    edits.push_back(Edit{fallback, 0, text + indent});
    return;
  }
  const std::string tag = head.substr(start_tag.begin, start_tag.end - start_tag.begin);
  const std::string indent = indent_at(head, start_tag.begin);
  const std::string new_tag = opened(with_attribute(tag, "count", std::to_string(count + 1)));
  // An empty-element list has no end tag to insert before, so its one tag is replaced by start
  // tag, entries and end tag together.
  if (is_empty_element(tag)) {
    edits.push_back(Edit{start_tag.begin, start_tag.end - start_tag.begin,
                         new_tag + "\n" + entry_text(indent) + indent + "</" + p + list + ">"});
    return;
  }
  edits.push_back(Edit{start_tag.begin, start_tag.end - start_tag.begin, new_tag});
  // Inserted where the end tag starts, after its indentation.
  const std::string end_indent = indent_at(head, list_end);
  std::string text = entry_text(end_indent);
  // The input's indentation before the end tag now serves the first inserted line, so it is taken
  // off here and added again after the entries for the end tag.
  text.erase(0, end_indent.size());
  edits.push_back(Edit{list_end, 0, text + end_indent});
}

// With "a" and "a_2" taken, wanted "a" gives "a_3"; a free name is returned unchanged.
std::string unique_id(const std::string& wanted, const std::vector<std::string>& taken) {
  std::string id = wanted;
  for (int n = 2; std::find(taken.begin(), taken.end(), id) != taken.end(); ++n) id = wanted + "_" + std::to_string(n);
  return id;
}

bool starts_at(const std::string& text, size_t at, std::string_view part) {
  return text.compare(at, part.size(), part) == 0;
}

// The position of the next markup from `at` that is not white space, a
// comment or a processing instruction (the XML declaration is one): the
// document type declaration or the root element in a prolog; npos when the
// text ends first.
size_t next_markup(const std::string& text, size_t at) {
  while (at < text.size()) {
    if (is_space(text[at])) {
      ++at;
    } else if (starts_at(text, at, "<?")) {
      const size_t end = text.find("?>", at + 2);
      at = end == std::string::npos ? end : end + 2;
    } else if (starts_at(text, at, "<!--")) {
      const size_t end = text.find("-->", at + 4);
      at = end == std::string::npos ? end : end + 3;
    } else {
      return at;
    }
  }
  return std::string::npos;
}

// The document type declaration of the input, which the copy leaves out so
// that it stands alone: no reader of it is led to read another file. Its
// internal entities are written out where the copied text uses them.
struct DocumentType {
  size_t begin = std::string::npos;  // npos when the input has none
  size_t end = 0;
  std::map<std::string, std::string> internal;  // name -> replacement text
  std::set<std::string> external;               // names of external and unparsed entities
};

// Reads the declaration from the input's text before its spectra; false
// when the text does not hold one whole.
bool read_document_type(const std::string& head, DocumentType& type) {
  const size_t bom = starts_at(head, 0, "\xEF\xBB\xBF") ? 3 : 0;
  const size_t at = next_markup(head, bom);
  if (at == std::string::npos || !starts_at(head, at, "<!DOCTYPE")) return true;
  type.begin = at;
  // Expat gives the entities' replacement texts as a reader sees them (with
  // character and parameter references resolved), and where the
  // declaration ends; it reads no external subset.
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  struct State {
    XML_Parser parser;
    DocumentType* type;
  } state{parser, &type};
  XML_SetUserData(parser, &state);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
  XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#endif
  XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char* name, int parameter_entity, const XML_Char* value,
                                      int length, const XML_Char*, const XML_Char*, const XML_Char*,
                                      const XML_Char*) {
    if (parameter_entity != 0) return;
    DocumentType& t = *static_cast<State*>(data)->type;
    // The first declaration of a name binds it.
    if (t.internal.count(name) != 0 || t.external.count(name) != 0) return;
    if (value != nullptr) {
      t.internal.emplace(name, std::string(value, static_cast<size_t>(length)));
    } else {
      t.external.insert(name);
    }
  });
  XML_SetEndDoctypeDeclHandler(parser, [](void* data) {
    const State& st = *static_cast<State*>(data);
    st.type->end = static_cast<size_t>(XML_GetCurrentByteIndex(st.parser)) + 1;
    XML_StopParser(st.parser, XML_FALSE);
  });
  (void)XML_Parse(parser, head.data(), static_cast<int>(std::min<size_t>(head.size(), INT32_MAX)), XML_FALSE);
  XML_ParserFree(parser);
  return type.end > type.begin && type.end <= head.size() && head[type.end - 1] == '>';
}

bool predefined_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Copies XML text with each reference to an internal entity of the document
// type replaced by the entity's text, so that the copy reads as the input
// did without the declaration. Comments, CDATA sections and processing
// instructions are copied as they are; within an attribute value, a quote
// the entity's text holds is written as a reference, as it is data there.
class EntityExpander {
 public:
  explicit EntityExpander(const DocumentType& type) : type_(type) {}

  // Appends the copy of text (markup and content) to out; false, with the
  // cause, on a reference to an entity that the declaration does not hold.
  [[nodiscard]] bool copy(std::string_view text, std::string& out, std::string& error) const {
    return content(text, 0, out, error);
  }

 private:
  // Entities cannot refer to themselves (the loader's parser refuses it);
  // the bound guards the recursion all the same.
  static constexpr int kDeepest = 64;

  bool content(std::string_view text, int depth, std::string& out, std::string& error) const {
    size_t i = 0;
    while (i < text.size()) {
      const size_t next = text.find_first_of("<&", i);
      out.append(text.substr(i, next == std::string_view::npos ? text.size() - i : next - i));
      if (next == std::string_view::npos) break;
      i = next;
      if (text[i] == '&') {
        if (!reference(text, i, 0, depth, out, error)) return false;
        continue;
      }
      const auto copy_through = [&](std::string_view end) {
        const size_t found = text.find(end, i);
        const size_t stop = found == std::string_view::npos ? text.size() : found + end.size();
        out.append(text.substr(i, stop - i));
        i = stop;
      };
      if (text.substr(i, 4) == "<!--") {
        copy_through("-->");
      } else if (text.substr(i, 9) == "<![CDATA[") {
        copy_through("]]>");
      } else if (text.substr(i, 2) == "<?") {
        copy_through("?>");
      } else if (!tag(text, i, depth, out, error)) {
        return false;
      }
    }
    return true;
  }

  // A tag from its '<', through its '>'.
  bool tag(std::string_view text, size_t& i, int depth, std::string& out, std::string& error) const {
    char quote = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (quote != 0 && c == '&') {
        if (!reference(text, i, quote, depth, out, error)) return false;
        continue;
      }
      out.push_back(c);
      ++i;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    return true;
  }

  // The text of an entity within an attribute value delimited by quote.
  bool attribute(std::string_view text, char quote, int depth, std::string& out, std::string& error) const {
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '&') {
        if (!reference(text, i, quote, depth, out, error)) return false;
        continue;
      }
      if (c == quote) {
        out += quote == '"' ? "&quot;" : "&apos;";
      } else if (c == '<') {
        out += "&lt;";
      } else {
        out.push_back(c);
      }
      ++i;
    }
    return true;
  }

  // The reference at text[i] ('&'), in content when quote is 0, else in an
  // attribute value; i is left after it.
  bool reference(std::string_view text, size_t& i, char quote, int depth, std::string& out,
                 std::string& error) const {
    const size_t semicolon = text.find(';', i);
    if (semicolon == std::string_view::npos) {  // not a reference: a reader refuses the input
      out.append(text.substr(i));
      i = text.size();
      return true;
    }
    const std::string name(text.substr(i + 1, semicolon - i - 1));
    const std::string_view whole = text.substr(i, semicolon + 1 - i);
    i = semicolon + 1;
    if ((!name.empty() && name[0] == '#') || predefined_entity(name)) {
      out.append(whole);
      return true;
    }
    const auto found = type_.internal.find(name);
    if (found == type_.internal.end()) {
      error = type_.external.count(name) != 0
                  ? "uses the external entity &" + name + "; in the text it copies; put the entity's text in its place"
                  : "uses the entity &" + name +
                        "; in the text it copies without declaring it (an external DTD, which this program does not "
                        "read, may declare it); put the entity's text in its place";
      return false;
    }
    if (depth >= kDeepest) {
      error = "nests its entities more than " + std::to_string(kDeepest) + " deep";
      return false;
    }
    return quote == 0 ? content(found->second, depth + 1, out, error)
                      : attribute(found->second, quote, depth + 1, out, error);
  }

  const DocumentType& type_;
};

// The edits that take the input's indexedmzML wrapper away: its start tag
// and the blanks after it, and its namespace declarations moved to the mzML
// start tag where that lacks them. False when the wrapper is not found.
bool unwrap(const std::string& head, const DocumentType& type, const ByteSpan& mzml_tag, std::vector<Edit>& edits) {
  const size_t bom = starts_at(head, 0, "\xEF\xBB\xBF") ? 3 : 0;
  const size_t begin = next_markup(head, type.begin != std::string::npos ? type.end : bom);
  if (begin == std::string::npos || begin >= mzml_tag.begin) return false;
  const size_t end = start_tag_end(head.substr(begin, mzml_tag.begin - begin));
  if (end == std::string::npos) return false;
  const std::string wrapper = head.substr(begin, end);
  if (wrapper.find("indexedmzML") == std::string::npos) return false;
  size_t blank_end = begin + end;
  while (blank_end < mzml_tag.begin && is_space(head[blank_end])) ++blank_end;
  edits.push_back(Edit{begin, blank_end - begin, ""});
  std::string tag = head.substr(mzml_tag.begin, mzml_tag.end - mzml_tag.begin);
  for (const Attribute& a : attributes_of(wrapper)) {
    const bool declaration = a.name == "xmlns" || a.name.compare(0, 6, "xmlns:") == 0;
    if (declaration && find_attribute(tag, a.name).begin == std::string::npos)
      tag = with_attribute(tag, a.name, attribute_text(wrapper, a.value));
  }
  edits.push_back(Edit{mzml_tag.begin, mzml_tag.end - mzml_tag.begin, tag});
  return true;
}

bool commit(ChecksumFile& out, std::string& error) {
  if (out.commit()) return true;
  error = out.error();
  return false;
}

}  // namespace

bool write_filtered_mzml(const MsRun& run, const std::vector<int>& selected, const std::string& path,
                         std::string& error) {
  const MzmlLayout& layout = run.mzml;
  std::FILE* source = std::fopen(layout.path.c_str(), "rb");
  if (source == nullptr) {
    error = format_text("the input file [%s] cannot be opened again: %s", layout.path, std::strerror(errno));
    return false;
  }
  const auto changed = [&] {
    std::fclose(source);
    error = format_text("the input file [%s] changed since it was read", layout.path);
    return false;
  };

  // Everything before the spectra, with its edits.
  std::string head;
  if (!read_range(source, 0, layout.spectrumListStartTag.end, head)) return changed();
  const std::string list_tag =
      head.substr(layout.spectrumListStartTag.begin, layout.spectrumListStartTag.end - layout.spectrumListStartTag.begin);
  if (list_tag.find("spectrumList") == std::string::npos) return changed();
  const std::string p = prefix_of(list_tag);
  std::vector<Edit> edits;
  DocumentType type;
  if (!read_document_type(head, type)) return changed();
  if (type.begin != std::string::npos) {
    // With the line break that follows it, where the declaration has lines
    // of its own.
    const size_t end = type.end < head.size() && head[type.end] == '\n' ? type.end + 1 : type.end;
    edits.push_back(Edit{type.begin, end - type.begin, ""});
  }
  // Without spectra the file is a plain mzML: an index must hold at least
  // one offset, and the chromatograms it could point to are not copied.
  const bool indexed = !selected.empty();
  if (!layout.indexed && indexed) edits.push_back(Edit{layout.mzmlStartTag.begin, 0, kIndexedStart});
  if (layout.indexed && !indexed && !unwrap(head, type, layout.mzmlStartTag, edits)) return changed();
  const bool new_software =
      std::find(layout.softwareIds.begin(), layout.softwareIds.end(), kSoftwareId) == layout.softwareIds.end();
  if (new_software) {
    const uint64_t before = layout.instrumentConfigurationListBegin != 0 ? layout.instrumentConfigurationListBegin
                            : layout.dataProcessingListStartTag.end != 0 ? layout.dataProcessingListStartTag.begin
                                                                         : layout.runBegin;
    add_entries(head, layout.softwareListStartTag, layout.softwareListEnd, before, "softwareList",
                layout.softwareIds.size(),
                "<" + p + "software id=\"vexilor\" version=\"2.0.1\">\n" + "  <" + p +
                    cv_param(cv::kCustomUnreleasedSoftwareTool, "Vexilor") +
                    "</" + p + "software>\n",
                p, edits);
  }
  const std::string processing_id = unique_id("vexilor_filtering", layout.dataProcessingIds);
  add_entries(head, layout.dataProcessingListStartTag, layout.dataProcessingListEnd, layout.runBegin,
              "dataProcessingList", layout.dataProcessingIds.size(),
              "<" + p + "dataProcessing id=\"" + processing_id + "\">\n" + "  <" + p +
                  "processingMethod order=\"0\" softwareRef=\"vexilor\">\n" + "    <" + p +
                  cv_param(cv::kDataFiltering, "") + "  </" +
                  p + "processingMethod>\n" + "</" + p + "dataProcessing>\n",
              p, edits);
  edits.push_back(Edit{layout.spectrumListStartTag.begin, list_tag.size(),
                       opened(with_attribute(list_tag, "count", std::to_string(selected.size())))});
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });

  std::string edited;
  uint64_t copied = 0;
  for (const Edit& e : edits) {
    edited += head.substr(copied, e.at - copied);
    edited += e.insert;
    copied = e.at + e.erase;
  }
  edited += head.substr(copied);
  const EntityExpander expander(type);
  const bool declared = type.begin != std::string::npos;
  const auto refused = [&](const std::string& cause) {
    std::fclose(source);
    error = format_text("the input file [%s] %s", layout.path, cause);
    return false;
  };
  std::string cause;
  if (declared) {
    std::string expanded;
    if (!expander.copy(edited, expanded, cause)) return refused(cause);
    edited.swap(expanded);
  }

  ChecksumFile out;
  if (!out.open(path)) {
    std::fclose(source);
    error = out.error();
    return false;
  }
  out.write(edited);

  // The spectra, each on a line of its own with its input indentation.
  std::vector<std::pair<std::string, uint64_t>> index;  // idRef text, offset
  index.reserve(selected.size());
  std::string text;
  std::string expanded;
  std::string indent;
  for (size_t i = 0; i < selected.size(); ++i) {
    const int k = selected[i];
    if (k < 1 || static_cast<size_t>(k) > layout.spectra.size()) return changed();
    const ByteSpan& span = layout.spectra[static_cast<size_t>(k) - 1];
    const uint64_t look_back = std::min<uint64_t>(span.begin, 64);
    if (!read_range(source, span.begin - look_back, span.end, text)) return changed();
    indent = indent_at(text, look_back);
    text.erase(0, look_back);
    if (declared && text.find('&') != std::string::npos) {
      expanded.clear();
      if (!expander.copy(text, expanded, cause)) return refused(cause);
      text.swap(expanded);
    }
    const size_t tag_end = start_tag_end(text);
    const std::string name = "<" + p + "spectrum";
    if (tag_end == std::string::npos || text.compare(0, name.size(), name) != 0 || !is_space(text[name.size()]))
      return changed();
    const std::string tag = text.substr(0, tag_end);
    out.write("\n" + indent);
    index.emplace_back(attribute_text(tag, "id"), out.written());
    out.write(with_attribute(tag, "index", std::to_string(i)));
    out.write(text.substr(tag_end));
  }
  std::fclose(source);

  const std::string list_indent = indent_at(head, layout.spectrumListStartTag.begin);
  const std::string mzml_indent = indexed || !layout.indexed ? indent_at(head, layout.mzmlStartTag.begin) : "";
  out.write("\n" + list_indent + "</" + p + "spectrumList>\n" + indent_at(head, layout.runBegin) + "</" + p +
            "run>\n" + mzml_indent + "</" + p + "mzML>\n");
  if (!indexed) return commit(out, error);
  out.write("  ");
  const uint64_t index_offset = out.written();
  std::string tail = "<indexList count=\"1\">\n    <index name=\"spectrum\">\n";
  for (const auto& [id, offset] : index) tail += "      <offset idRef=\"" + id + "\">" + std::to_string(offset) + "</offset>\n";
  tail += "    </index>\n  </indexList>\n  <indexListOffset>" + std::to_string(index_offset) +
          "</indexListOffset>\n  <fileChecksum>";
  out.write(tail);
  out.write(out.checksum() + "</fileChecksum>\n</indexedmzML>\n");
  return commit(out, error);
}

}  // namespace vexilor
