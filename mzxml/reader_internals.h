#pragma once
// What the three parts of the mzXML reader share (the header and scan
// parser in mzxml_reader.cpp, the index in mzxml_index.cpp, the peaks in
// mzxml_peaks.cpp): the buffered file and the text tests. Not for use
// outside the reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "mzxml/mzxml_reader.h"

namespace vexilor {

// The file with a read buffer of our own: positional reads (64-bit
// offsets), and a seek inside the buffer costs nothing, which matters
// because every scan is visited twice (header, then peaks) at one offset.
class MzxmlReader::Input {
 public:
  // error receives the system's text of the first failed open or read.
  explicit Input(std::string& error) : error_(error) {}
  ~Input() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& name) {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return note_error(errno);
    struct stat st;
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd_);
      fd_ = -1;
      return note_error(code);
    }
    size_ = static_cast<int64_t>(st.st_size);
    buffer_.resize(kBufferSize);
    return true;
  }

  int64_t size() const { return size_; }
  // The position of the next byte to read.
  int64_t tell() const { return start_ + static_cast<int64_t>(at_); }

  // Moves to byte position pos and clears the failed state. A position
  // outside the file fails and leaves nothing to read until the next seek.
  bool seek(int64_t pos) {
    failed_ = pos < 0 || pos > size_;
    if (failed_) return false;
    if (pos >= start_ && pos - start_ <= static_cast<int64_t>(length_)) {
      at_ = static_cast<size_t>(pos - start_);
    } else {
      start_ = pos;
      length_ = 0;
      at_ = 0;
    }
    return true;
  }

  // The bytes up to the next delim (consumed, not stored) into out. False
  // when nothing was left to read, or when the text would exceed limit (the
  // input then stays failed until the next seek). A last text without delim
  // at the end of the file is returned with true.
  bool read_until(char delim, std::string& out, size_t limit, bool& delimited) {
    out.clear();
    delimited = false;
    bool any = false;
    while (!failed_ && fill()) {
      any = true;
      const char* begin = buffer_.data() + at_;
      const size_t available = length_ - at_;
      const void* hit = std::memchr(begin, delim, available);
      const size_t take = hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - begin) : available;
      if (out.size() + take > limit) {
        failed_ = true;
        return false;
      }
      out.append(begin, take);
      at_ += take;
      if (hit != nullptr) {
        ++at_;
        delimited = true;
        return true;
      }
    }
    return any;
  }

  // Appends up to n bytes to out; returns how many (fewer only at the end
  // of the file).
  size_t append(std::string& out, size_t n) {
    size_t done = 0;
    while (done < n && !failed_ && fill()) {
      const size_t take = std::min(n - done, length_ - at_);
      out.append(buffer_.data() + at_, take);
      at_ += take;
      done += take;
    }
    return done;
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;

  // At least one unread byte in the buffer; false at the end of the file.
  bool fill() {
    if (at_ < length_) return true;
    start_ += static_cast<int64_t>(length_);
    length_ = 0;
    at_ = 0;
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(start_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return note_error(errno);
    if (n == 0) return false;
    length_ = static_cast<size_t>(n);
    return true;
  }

  bool note_error(int code) {
    if (error_.empty()) error_ = std::strerror(code);
    return false;
  }

  std::string& error_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::vector<char> buffer_;
  int64_t start_ = 0;  // file position of buffer_[0]
  size_t length_ = 0;  // valid bytes in buffer_
  size_t at_ = 0;      // next byte to read
  bool failed_ = false;
};

namespace mzxml_text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
inline bool starts_with(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }


// NAME="([^"]*)" as the leftmost match in text (literal is NAME="), given
// that [skip_begin, skip_end) holds no quote: the search for quotes jumps
// over it.
bool quoted_value(std::string_view text, std::string_view literal, size_t skip_begin, size_t skip_end,
                  std::string_view& value);

}  // namespace mzxml_text

}  // namespace vexilor
