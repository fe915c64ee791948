#pragma once
// What a run file holds, told from its first bytes: gzip by its magic, else
// the earliest root or run element outside the XML prolog's comments,
// processing instructions and document type declaration.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexilor {

enum class RunContent { kEmpty, kGzip, kMzXML, kMzML, kUnknown };

// Fed a file's bytes piece by piece, in pieces of any size, it decides as
// soon as the bytes show what the file holds. The document type
// declaration, internal subset included, is passed over whatever its size
// (a valid file may declare a few hundred kilobytes of entities, and their
// values may hold any text, markup included); outside it the root is
// looked for in the first kLookLength bytes. Holds no more of what it is
// fed than the opening of a construct that straddles two pieces.
class ContentSniffer {
 public:
  static constexpr size_t kLookLength = 64 * 1024;

  // Takes the next bytes; true once the content is decided (later bytes
  // change nothing, and need not be fed).
  bool feed(std::string_view bytes);
  // The content, once every byte of the file has been fed (or feed said it
  // was decided): kEmpty for no bytes, kUnknown when no root or run
  // element was found.
  RunContent finish();

 private:
  enum class State { kText, kInstruction, kComment, kDoctype, kSubset, kSubsetComment, kSubsetInstruction, kQuoted };
  void decide(RunContent content);
  void walk(bool at_end);
  bool step(std::string_view text, size_t& at, bool at_end);
  bool step_text(std::string_view text, size_t& at, bool at_end);
  bool step_doctype(std::string_view text, size_t& at);
  bool step_subset(std::string_view text, size_t& at, bool at_end);
  bool pass_until(std::string_view text, size_t& at, std::string_view end, State next, bool at_end);

  std::string pending_;  // bytes fed and not yet passed over
  size_t seen_ = 0;      // bytes fed
  size_t looked_ = 0;    // bytes passed over outside the document type
  bool gzip_checked_ = false;
  bool decided_ = false;
  RunContent content_ = RunContent::kUnknown;
  State state_ = State::kText;
  State after_quote_ = State::kText;  // where a quoted value returns to
  char quote_ = '"';
};

}  // namespace vexilor
