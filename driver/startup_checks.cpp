#include "driver/startup_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/fatal.h"
#include "common/output_file.h"
#include "compression/inflate.h"
#include "input/run_input.h"

namespace vexilor {

namespace {

// The lock file this process holds, removed at exit while still locked, so
// that no other run can take a lock on a file about to disappear.
std::string held_lock;

void release_lock() {
  if (!held_lock.empty()) ::unlink(held_lock.c_str());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why a folder takes no files, with the way out where there is one.
std::string folder_cause(int error) {
  std::string cause = std::strerror(error);
  if (error == EACCES || error == EPERM || error == EROFS) cause += "; write the outputs elsewhere with -o DIR";
  return cause;
}

}  // namespace

std::string data_held_by(const std::string& path) {
  // Without blocking, should the name be a pipe that no one writes to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat info {};
  char head[4096];
  ssize_t got = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got <= 0) return "";
  const size_t size = static_cast<size_t>(got);
  if (looks_gzipped(head, size)) return "gzip-compressed data";
  const std::string_view text(head, size);
  if (text.find("<mzML") != std::string_view::npos || text.find("<indexedmzML") != std::string_view::npos)
    return "an mzML run";
  if (text.find("<mzXML") != std::string_view::npos || text.find("<msRun") != std::string_view::npos)
    return "an mzXML run";
  return "";
}

void check_input_is_a_file(const std::string& input_name) {
  struct stat info {};
  if (::stat(input_name.c_str(), &info) != 0) return;
  const char* cause = nullptr;
  if (S_ISDIR(info.st_mode)) {
    cause = "it is a directory, not a file";
  } else if (S_ISFIFO(info.st_mode)) {
    cause = "it is a named pipe, not a file; save the run to a file first";
  } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    cause = "it is a device, not a file";
  } else if (!S_ISREG(info.st_mode)) {
    cause = "it is not a regular file";
  }
  if (cause == nullptr) return;
  // No content to look at: the name says which format was meant.
  const char* format = run_name_suffix(input_name).format == RunFormat::mzML ? "mzml" : "mzxml";
  VEXILOR_FATAL("failed to load %s file named [%s]: %s", format, input_name, cause);
}

void check_outputs_spare_the_input(const std::string& input_name, const std::vector<std::string>& output_names) {
  struct stat input {};
  if (::stat(input_name.c_str(), &input) != 0) return;
  for (const std::string& name : output_names) {
    struct stat output {};
    if (::stat(name.c_str(), &output) == 0 && same_file(input, output))
      VEXILOR_FATAL("output [%s] would overwrite the input", name);
  }
}

void create_output_folder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) return;
  // Each level in turn, so that the cause names the first one that cannot
  // be made; levels that exist as folders are passed.
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != '/') continue;
    const std::string level = folder.substr(0, end);
    if (::mkdir(level.c_str(), 0777) == 0) continue;
    int error = errno;
    struct stat existing {};
    if (error == EEXIST) {
      if (::stat(level.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
      error = ENOTDIR;
    }
    VEXILOR_FATAL("cannot create the output folder [%s]: %s", folder, folder_cause(error));
  }
}

void check_output_folder(const std::string& folder, const std::vector<std::string>& output_names) {
  struct stat info {};
  int error = 0;
  if (::stat(folder.c_str(), &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = errno;
  }
  if (error != 0) VEXILOR_FATAL("cannot write outputs in [%s]: %s", folder, folder_cause(error));
  // What would show only when an output is written, after the whole
  // analysis: a name too long once the temporary suffix is added, or taken
  // by a folder.
  const long longest_allowed = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  for (const std::string& name : output_names) {
    // A file is renamed over a link or a file, never over a folder.
    struct stat existing {};
    if (::lstat(name.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
      VEXILOR_FATAL("cannot write outputs in [%s]: the output name [%s] is taken by a directory; move or rename it",
                    folder, name);
    const std::string temporary = temporary_name(name);
    const size_t slash = temporary.rfind('/');
    const size_t length = slash == std::string::npos ? temporary.size() : temporary.size() - slash - 1;
    if (longest_allowed > 0 && length > static_cast<size_t>(longest_allowed))
      VEXILOR_FATAL("cannot write outputs in [%s]: the output name [%s] is too long for the folder's file system, "
                    "which takes names of at most %d bytes; give the run a shorter name",
                    folder, name, longest_allowed);
  }
}

void lock_outputs(const std::string& base, const std::string& folder, const std::vector<std::string>& output_names) {
  const std::string name = base + ".lock";
  for (;;) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) VEXILOR_FATAL("cannot write outputs in [%s]: %s", folder, folder_cause(errno));
    // Lock files stay empty; a file with content under that name is the
    // user's, and would be removed with the lock.
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && (!S_ISREG(opened.st_mode) || opened.st_size > 0))
      VEXILOR_FATAL("cannot lock the outputs: [%s] is not a lock file of this program; move or rename it", name);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) VEXILOR_FATAL("another run is writing the outputs of [%s]", base);
      VEXILOR_FATAL("cannot lock [%s]: %s", name, std::strerror(errno));
    }
    // The run that held the lock may have removed the file between our open
    // and our lock; a lock on that file guards nothing, so start again.
    struct stat locked {}, current {};
    if (::fstat(fd, &locked) == 0 && ::stat(name.c_str(), &current) == 0 && same_file(locked, current)) break;
    ::close(fd);
  }
  // The descriptor stays open, and the lock held, until the process ends.
  held_lock = name;
  std::atexit(release_lock);
  std::at_quick_exit(release_lock);  // the way a fatal error ends the process
  for (const std::string& output : output_names) remove_stale_temporaries(output);
}

}  // namespace vexilor
