#pragma once
// Text for one output file, handed to it in pieces of about a megabyte as
// it is made, so that a large file (the MS2 spectra of a huge run) never
// sits whole in memory. The file is an OutputFile: complete under its name
// after finish(), or not there at all.

#include <string>

#include "common/output_file.h"

namespace vexilor {

class ChunkedText {
 public:
  static constexpr size_t kPieceSize = size_t{1} << 20;

  explicit ChunkedText(const std::string& path) : ok_(file_.open(path)) {}

  // The text not yet handed to the file; append to it, then call piece().
  std::string& text() { return text_; }

  // Hands the text to the file once it has grown to a piece.
  void piece() {
    if (text_.size() >= kPieceSize) _hand_over();
  }

  // Hands over the rest and puts the file in place. False with error set
  // to "failed to write file named [<path>]: <cause>" on any failure.
  [[nodiscard]] bool finish(std::string& error) {
    _hand_over();
    ok_ = ok_ && file_.commit();
    if (!ok_) error = file_.failure_message();
    return ok_;
  }

 private:
  void _hand_over() {
    ok_ = ok_ && file_.write(text_.data(), text_.size());
    text_.clear();
  }

  OutputFile file_;
  bool ok_;
  std::string text_;
};

}  // namespace vexilor
