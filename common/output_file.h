#pragma once
// The one place that writes output files (reports, logs, filtered runs).
//
// A file is written under a temporary name beside its final one,
// "<final name>.tmp-<pid>", created exclusively and never through a link,
// flushed to the disk and closed, and only then renamed over the final name.
// So a final name holds either the earlier complete file or the new
// complete one, never a part of one, and a link planted at a final name is
// replaced, not written through. Messages always name the final name.
//
// The outputs of one run are put in place together. Once the run has named
// its outputs with hold_outputs(), a finished file waits, complete and on
// the disk, under its temporary name, and put_outputs_in_place() renames
// all of them in one pass at the end of the run. A run killed before that
// pass leaves every final name as the earlier run left it: the summary of
// new settings never stands beside the reports of old ones. The fatal
// reporter runs the same pass, so a run that fails still puts in place the
// outputs it had completed. Without hold_outputs() (tests, tools) a file is
// renamed as soon as it is finished.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // name, or, while the run holds its outputs, leaves it complete under its
  // temporary name for put_outputs_in_place(). False on any failure, or
  // when nothing is open; the temporary file is then gone and the final
  // name untouched.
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

// Removes the leftovers of runs that ended before renaming: the regular
// files named exactly "<final_name>.tmp-<digits>" beside final_name, and
// nothing else (a user's "<final_name>.tmp-notes" stays). Only a run that
// holds the lock on these outputs may call it, since the temporary files of
// a run still writing look the same.
void remove_stale_temporaries(const std::string& final_name);

// Makes every later commit() wait for put_outputs_in_place(). output_names
// are all the outputs the run may write, in output order: a commit to any
// other name fails (an output missing from the run's table of names would
// escape the lock and the clean-up), and the outputs of an earlier run are
// looked for among them. Call once, while holding the lock on them.
void hold_outputs(const std::vector<std::string>& output_names);

// The one pass of renames: every completed output, in the order completed,
// over its final name. True when all took their names. Otherwise failure
// holds the first "failed to write file named [<name>]: <cause>"; the file
// that failed is removed, and the others are in place all the same. Safe
// to call from any thread and more than once: a later pass renames what
// was completed since.
[[nodiscard]] bool put_outputs_in_place(std::string& failure);

// The held outputs that this run has not put in place and that exist all
// the same, left by an earlier run, in output order.
std::vector<std::string> outputs_left_from_an_earlier_run();

// Writes to standard error, once per process and only when there are any,
// "** warning: outputs left from an earlier run: [<name>], [<name>] **".
void warn_of_outputs_left_from_an_earlier_run();

// For the fatal reporter, before its report: the pass of renames (a
// failure of its own is printed as a line), then the warning above. Never
// throws and never ends the process.
void put_outputs_in_place_after_a_fatal_error() noexcept;

// Test seam: from now on, a write that would take a file past `bytes` bytes
// fails with error_number (ENOSPC for a full disk), as the system's own
// write would; only the file of that final name when one is given. A
// negative `bytes` turns it off.
void fail_output_writes_beyond(int64_t bytes, int error_number, const std::string& final_name = std::string());

}  // namespace vexilor
