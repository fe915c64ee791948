#pragma once
// The run-input layer: what a run's name says, what its content is, and
// loading it through the reader of that content. A ".gz" input is inflated
// first into a temporary file in TMPDIR (else the system's temporary
// folder) that has no name in any folder (it goes away with the process,
// however the process ends), kept while the run lives. The inflation stops
// before it would leave less than the smaller of 1 GiB and 5 % of that file
// system free, or inflate beyond 1000 times the file's size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "run/run.h"

namespace vexilor {

// The formats a run is read from: the content decides, not the name.
enum class RunFormat { mzXML, mzML };

// The data-file suffix a name ends in: ".mzxml", ".mzml", ".mzxml.gz" or
// ".mzml.gz" in any letter case. length 0 when it ends in none of them.
struct RunNameSuffix {
  size_t length = 0;
  RunFormat format = RunFormat::mzXML;
  bool gzip = false;
};
RunNameSuffix run_name_suffix(const std::string& name);

// The room of a file system, in bytes: what this user may still fill, and
// its size.
struct FolderSpace {
  uint64_t free = 0;
  uint64_t total = 0;
};
// Reads the room of the file system that holds folder into space; false
// with the system's text in error.
using FreeSpaceReader = std::function<bool(const std::string& folder, FolderSpace& space, std::string& error)>;
bool read_free_space(const std::string& folder, FolderSpace& space, std::string& error);

// The format the run named name holds, known before it is loaded (to name
// it on the console): what its first bytes show (for a ".gz" name, the
// first bytes it inflates to; nothing more is inflated), as open_run
// decides; what the name says when they show neither format or cannot be
// read (open_run then gives the cause); mzXML when the name says nothing
// either. Prints nothing.
RunFormat sniff_run_format(const std::string& name);

// A loaded run, or the cause of the failure. Owns the inflated copy of a
// .gz input, which path() names and which readers that go back to the file
// (the filtered file of an mzML run copies from it) read: keep this for as
// long as the run is used.
class OpenedRun {
 public:
  std::unique_ptr<MsRun> run;  // nullptr on failure
  RunFormat format = RunFormat::mzXML;
  std::string error;  // the cause when run is nullptr
  // The file the run was read from: the input itself, or for a .gz input a
  // path that reads its inflated copy while this lives.
  const std::string& path() const { return path_; }

 private:
  friend OpenedRun open_run(const std::string& name, int threads, const FreeSpaceReader& free_space);
  struct CloseDescriptor {
    void operator()(const int* fd) const;
  };
  std::string path_;
  std::unique_ptr<const int, CloseDescriptor> copy_;  // the inflated copy's descriptor, if any
};

// Loads the run named name: gzip content is inflated when the name ends in
// ".gz" and refused otherwise, the content (not the name) chooses the mzXML
// or mzML reader, and a content that differs from what the name says is
// warned about once on standard error. Loading warnings go to standard
// error as the readers print them. On failure run is nullptr and error
// holds the cause (the system's text for open and read failures); the
// caller names the file. The run is read on `threads` threads (the calling
// one among them: peaks decoded for mzXML, spectra parsed for mzML); it is
// the same for every count. The room for a .gz input's inflated copy is
// read through free_space (read_free_space when empty; tests give their
// own), before the inflation and again while it goes on; a refused run
// keeps no copy.
OpenedRun open_run(const std::string& name, int threads = 1, const FreeSpaceReader& free_space = {});

}  // namespace vexilor
