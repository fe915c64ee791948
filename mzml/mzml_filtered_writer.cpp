/*
 * Builds a reduced indexedmzML file from the byte ranges recorded in the run's MzmlLayout. The
 * text up to and with the spectrum list's start tag is held in one string, and the changes to it
 * are gathered as Edits, sorted by offset and applied in one pass while writing. The selected
 * spectra then follow one at a time, their output offsets noted for the index at the end. Output
 * goes through ChecksumFile, whose byte count supplies those offsets and whose digest has to be
 * taken right after the opening fileChecksum tag. Failures return before commit is reached.
 */
#include "mzml/mzml_filtered_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/format.h"
#include "common/output_file.h"
#include "mzml/xml_tags.h"
#include "mzxml/codecs.h"

namespace vexilor {

namespace {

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

// The four characters that XML counts as white space, tested directly so that the locale plays no
// part.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of an attribute lies in a start tag: [begin, end) between
// its quotes; begin is npos when the tag has no such attribute.
struct ValueSpan {
  size_t begin = std::string::npos;
  size_t end = std::string::npos;
};
// Steps over whole name and value pairs, so a name that occurs inside another attribute's value or
// as part of a longer name is not taken for a match. For <a id='x'> and "id" the span is [7, 8),
// the x alone.
ValueSpan find_attribute(const std::string& tag, const std::string& name) {
  size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;  // element name
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const size_t name_begin = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=') ++i;
    const std::string attribute = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '=')) ++i;
    if (i >= tag.size()) break;
    // Either quote character may open the value, and the same one has to close it.
    const char quote = tag[i];
    const size_t value_end = tag.find(quote, i + 1);
    if (value_end == std::string::npos) break;
    if (attribute == name) return ValueSpan{i + 1, value_end};
    i = value_end + 1;
  }
  return {};
}

// A missing attribute and an empty one both give "".
std::string attribute_text(const std::string& tag, const std::string& name) {
  const ValueSpan v = find_attribute(tag, name);
  return v.begin == std::string::npos ? "" : tag.substr(v.begin, v.end - v.begin);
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
  // Checks that the recorded offsets still lead to the spectrum list before anything is built on
  // them.
  if (list_tag.find("spectrumList") == std::string::npos) return changed();
  const std::string p = prefix_of(list_tag);
  std::vector<Edit> edits;
  if (!layout.indexed) edits.push_back(Edit{layout.mzmlStartTag.begin, 0, kIndexedStart});
  const bool new_software =
      std::find(layout.softwareIds.begin(), layout.softwareIds.end(), kSoftwareId) == layout.softwareIds.end();
  // An entry with this id is reused when the input has one, as after filtering an already filtered
  // file; the softwareRef below then refers to it, and no id occurs twice.
  if (new_software) {
    // The place for a new software list: before the instrument configurations, else before the
    // data processing list, else before the run. It matters only when the input has no software
    // list.
    const uint64_t before = layout.instrumentConfigurationListBegin != 0 ? layout.instrumentConfigurationListBegin
                            : layout.dataProcessingListStartTag.end != 0 ? layout.dataProcessingListStartTag.begin
                                                                         : layout.runBegin;
    add_entries(head, layout.softwareListStartTag, layout.softwareListEnd, before, "softwareList",
                layout.softwareIds.size(),
                "<" + p + "software id=\"vexilor\" version=\"2.0.1\">\n" + "  <" + p +
                    "cvParam cvRef=\"MS\" accession=\"MS:1000799\" name=\"custom unreleased software tool\" "
                    "value=\"Vexilor\"/>\n" +
                    "</" + p + "software>\n",
                p, edits);
  }
  const std::string processing_id = unique_id("vexilor_filtering", layout.dataProcessingIds);
  add_entries(head, layout.dataProcessingListStartTag, layout.dataProcessingListEnd, layout.runBegin,
              "dataProcessingList", layout.dataProcessingIds.size(),
              "<" + p + "dataProcessing id=\"" + processing_id + "\">\n" + "  <" + p +
                  "processingMethod order=\"0\" softwareRef=\"vexilor\">\n" + "    <" + p +
                  "cvParam cvRef=\"MS\" accession=\"MS:1001486\" name=\"data filtering\" value=\"\"/>\n" + "  </" +
                  p + "processingMethod>\n" + "</" + p + "dataProcessing>\n",
              p, edits);
  // The start tag is opened even when it was an empty element, because the end tag is always
  // written separately after the spectra.
  edits.push_back(Edit{layout.spectrumListStartTag.begin, list_tag.size(),
                       opened(with_attribute(list_tag, "count", std::to_string(selected.size())))});
  // Software and data processing lists that are both new can share the offset of the run tag; the
  // stable sort keeps them in the order they were added, software first.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });

  ChecksumFile out;
  if (!out.open(path)) {
    std::fclose(source);
    error = out.error();
    return false;
  }
  uint64_t copied = 0;
  for (const Edit& e : edits) {
    out.write(head.substr(copied, e.at - copied));
    out.write(e.insert);
    copied = e.at + e.erase;
  }
  out.write(head.substr(copied));

  // The spectra, each on a line of its own with its input indentation.
  std::vector<std::pair<std::string, uint64_t>> index;  // idRef text, offset
  index.reserve(selected.size());
  std::string text;
  std::string indent;
  for (size_t i = 0; i < selected.size(); ++i) {
    const int k = selected[i];
    if (k < 1 || static_cast<size_t>(k) > layout.spectra.size()) return changed();
    const ByteSpan& span = layout.spectra[static_cast<size_t>(k) - 1];
    // Reads up to 64 bytes ahead of the spectrum, enough to recover the indentation of its line
    // without reading the previous spectrum.
    const uint64_t look_back = std::min<uint64_t>(span.begin, 64);
    if (!read_range(source, span.begin - look_back, span.end, text)) return changed();
    indent = indent_at(text, look_back);
    text.erase(0, look_back);
    const size_t tag_end = start_tag_end(text);
    // The white space required after the name tells a spectrum from a longer element name such as
    // spectrumList.
    const std::string name = "<" + p + "spectrum";
    if (tag_end == std::string::npos || text.compare(0, name.size(), name) != 0 || !is_space(text[name.size()]))
      return changed();
    const std::string tag = text.substr(0, tag_end);
    out.write("\n" + indent);
    // Taken after the newline and indentation are written, so the offset points at the '<' of the
    // tag. The id is kept as it stands in the input, escapes included, and can go into idRef
    // unchanged.
    index.emplace_back(attribute_text(tag, "id"), out.written());
    out.write(with_attribute(tag, "index", std::to_string(i)));
    out.write(text.substr(tag_end));
  }
  std::fclose(source);

  // The end tags are written anew instead of copied, which is what leaves out anything that
  // followed the spectrum list in the input.
  const std::string list_indent = indent_at(head, layout.spectrumListStartTag.begin);
  out.write("\n" + list_indent + "</" + p + "spectrumList>\n" + indent_at(head, layout.runBegin) + "</" + p +
            "run>\n" + indent_at(head, layout.mzmlStartTag.begin) + "</" + p + "mzML>\n");
  // Written apart from the list so that index_offset points at "<indexList" and not at the spaces
  // before it.
  out.write("  ");
  const uint64_t index_offset = out.written();
  std::string tail = "<indexList count=\"1\">\n    <index name=\"spectrum\">\n";
  for (const auto& [id, offset] : index) tail += "      <offset idRef=\"" + id + "\">" + std::to_string(offset) + "</offset>\n";
  tail += "    </index>\n  </indexList>\n  <indexListOffset>" + std::to_string(index_offset) +
          "</indexListOffset>\n  <fileChecksum>";
  out.write(tail);
  // The digest is computed before this write begins, so it covers everything up to and with
  // "<fileChecksum>" but not itself.
  out.write(out.checksum() + "</fileChecksum>\n</indexedmzML>\n");
  if (!out.commit()) {
    error = out.error();
    return false;
  }
  return true;
}

}  // namespace vexilor
