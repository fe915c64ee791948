/*
 * Builds each file under a temporary name in the final file's folder and renames it once complete,
 * so a reader finds either the earlier file or the whole new one. The order is open, any number of
 * writes, then commit. While fd_ is not negative the object owns an open temporary, which a
 * failure or the destructor closes and removes. The reason for a failure stays in error_ until the
 * next open.
 */
#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fatal.h"

namespace vexilor {

namespace {

// Shared by all OutputFile objects: a negative limit switches the simulated failure off, and an
// empty fail_name applies it to every file.
int64_t fail_beyond = -1;
int fail_errno = 0;
std::string fail_name;

std::string error_text(int error_number) { return std::strerror(error_number); }

}  // namespace

void fail_output_writes_beyond(int64_t bytes, int error_number, const std::string& final_name) {
  fail_beyond = bytes;
  fail_errno = error_number;
  fail_name = final_name;
}

std::string temporary_name(const std::string& final_name) {
  // The process number keeps concurrent runs apart. Within one process a second open of the same
  // name fails while the first is uncommitted, because creation is exclusive.
  return final_name + ".tmp-" + std::to_string(static_cast<long long>(::getpid()));
}

void write_output_file(const std::string& final_name, const std::string& text) {
  OutputFile file;
  if (!file.open(final_name) || !file.write(text.data(), text.size()) || !file.commit())
    VEXILOR_FATAL("%s", file.failure_message());
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& final_name) {
  discard();
  final_name_ = final_name;
  temp_name_ = temporary_name(final_name);
  error_.clear();
  written_ = 0;
  // Exclusive creation never follows a link and never reuses a file that
  // someone else made under this name.
  fd_ = ::open(temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = error_text(errno);
    return false;
  }
  return true;
}

bool OutputFile::write(const char* data, size_t size) {
  if (fd_ < 0 || !error_.empty()) return false;
  while (size > 0) {
    ssize_t n = 0;
    // The whole remaining piece is counted: with a limit of 3, a first write of 10 bytes fails
    // before any byte is written.
    if (fail_beyond >= 0 && written_ + size > static_cast<uint64_t>(fail_beyond) &&
        (fail_name.empty() || fail_name == final_name_)) {
      errno = fail_errno;
      n = -1;
    } else {
      n = ::write(fd_, data, size);
    }
    if (n < 0) {
      // An interrupted call wrote nothing, so the same piece is tried again.
      if (errno == EINTR) continue;
      return _fail(errno);
    }
    if (n == 0) return _fail(ENOSPC);  // no progress: the disk takes no more
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::commit() {
  if (fd_ < 0 || !error_.empty()) {
    discard();
    return false;
  }
  // On the disk before it takes the final name, so that a crash right after
  // the rename cannot leave an empty or partial file there.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return _fail(errno);
  const int fd = fd_;
  // Cleared before close, so that the destructor cannot close the same number again after it may
  // have been reused.
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = error_text(errno);
    ::unlink(temp_name_.c_str());
    return false;
  }
  if (::rename(temp_name_.c_str(), final_name_.c_str()) != 0) {
    error_ = error_text(errno);
    ::unlink(temp_name_.c_str());
    return false;
  }
  return true;
}

void OutputFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_name_.c_str());
}

std::string OutputFile::failure_message() const {
  return "failed to write file named [" + final_name_ + "]: " + error_;
}

bool OutputFile::_fail(int error_number) {
  if (error_.empty()) error_ = error_text(error_number);
  discard();
  return false;
}

void remove_stale_temporaries(const std::string& final_name) {
  namespace fs = std::filesystem;
  const fs::path final_path(final_name);
  const std::string prefix = final_path.filename().string() + ".tmp-";
  const fs::path folder = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  // With an error code instead of exceptions, a folder that cannot be read just ends the loop.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code status_error;
    // The status is that of the entry itself, so a link to a directory is still removed.
    if (fs::is_directory(it->symlink_status(status_error))) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace vexilor
