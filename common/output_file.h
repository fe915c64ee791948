#pragma once
// The one place that writes output files (reports, logs, filtered runs).
//
// A file is written under a temporary name beside its final one,
// "<final name>.tmp-<pid>", created exclusively and never through a link,
// flushed to the disk and closed, and only then renamed over the final name.
// So a final name holds either the earlier complete file or the new
// complete one, never a part of one, and a link planted at a final name is
// replaced, not written through. Messages always name the final name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexilor {

// Writes text to final_name as a whole (an empty text gives an empty file).
// On any failure the temporary file is removed and the run ends with
// "failed to write file named [<final_name>]: <cause>".
void write_output_file(const std::string& final_name, const std::string& text);

// A file written piece by piece (the filtered run). Nothing is visible
// under the final name before commit() succeeds; an object destroyed
// without a successful commit removes its temporary file. Not copyable.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Discards a file still open on this object, then creates the temporary
  // file for final_name. False when it cannot be created; error() says why.
  [[nodiscard]] bool open(const std::string& final_name);

  // Appends size bytes. False when no file is open or any write has failed
  // (the first failure's cause is kept in error()).
  [[nodiscard]] bool write(const char* data, size_t size);

  // Flushes the file to the disk, closes it and renames it over the final
  // name. False on any failure, or when nothing is open; the temporary file
  // is then gone and the final name untouched.
  [[nodiscard]] bool commit();

  // Closes and removes the temporary file; the final name stays untouched.
  void discard();

  bool is_open() const { return fd_ >= 0; }
  const std::string& final_name() const { return final_name_; }
  // The system's text for the first failure; empty while nothing failed.
  const std::string& error() const { return error_; }
  // "failed to write file named [<final name>]: <error()>".
  std::string failure_message() const;

 private:
  bool _fail(int error_number);

  int fd_ = -1;
  std::string final_name_;
  std::string temp_name_;
  std::string error_;
  uint64_t written_ = 0;
};

// "<final_name>.tmp-<pid of this process>".
std::string temporary_name(const std::string& final_name);

// Removes every "<final_name>.tmp-*" beside final_name that is not a
// directory: the leftovers of runs that ended before renaming. Only a run
// that holds the lock on these outputs may call it, since the temporary
// files of a run still writing look the same.
void remove_stale_temporaries(const std::string& final_name);

// Test seam: from now on, a write that would take a file past `bytes` bytes
// fails with error_number (ENOSPC for a full disk), as the system's own
// write would; only the file of that final name when one is given. A
// negative `bytes` turns it off.
void fail_output_writes_beyond(int64_t bytes, int error_number, const std::string& final_name = std::string());

}  // namespace vexilor
