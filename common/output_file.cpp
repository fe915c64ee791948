#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/fatal.h"

namespace vexilor {

namespace {

// Shared by all OutputFile objects: a negative limit switches the simulated failure off, and an
// empty fail_name applies it to every file.
int64_t fail_beyond = -1;
int fail_errno = 0;
std::string fail_name;

std::string error_text(int error_number) { return std::strerror(error_number); }

// The outputs of the run while it holds them, shared by the threads that
// finish files and by the fatal reporter, which may run on any of them.
struct HeldOutputs {
  std::mutex mutex;  // guards every member below
  bool holding = false;
  std::vector<std::string> names;  // every output the run may write, in output order
  // Completed files, (temporary name, final name), in the order completed.
  std::vector<std::pair<std::string, std::string>> waiting;
  std::set<std::string> placed;  // final names this run has put in place
  bool warned = false;
};

// Never destroyed: a fatal error on a worker thread ends the process while
// other threads may still finish files.
HeldOutputs& held_outputs() {
  static HeldOutputs* const outputs = new HeldOutputs;
  return *outputs;
}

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
  {
    // Written again in the same run: the new file replaces the waiting one,
    // whose temporary name it takes.
    HeldOutputs& held = held_outputs();
    const std::lock_guard<std::mutex> hold(held.mutex);
    auto& waiting = held.waiting;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second == final_name) {
        ::unlink(it->first.c_str());
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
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
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = error_text(errno);
    ::unlink(temp_name_.c_str());
    return false;
  }
  {
    HeldOutputs& held = held_outputs();
    const std::lock_guard<std::mutex> hold(held.mutex);
    if (held.holding) {
      if (std::find(held.names.begin(), held.names.end(), final_name_) == held.names.end()) {
        error_ = "it is missing from the table of the run's output names";
        ::unlink(temp_name_.c_str());
        return false;
      }
      held.waiting.emplace_back(temp_name_, final_name_);
      return true;
    }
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
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // This program's temporary files are regular files, never links.
    std::error_code status_error;
    if (!fs::is_regular_file(it->symlink_status(status_error))) continue;
    ::unlink(it->path().c_str());
  }
}

void hold_outputs(const std::vector<std::string>& output_names) {
  HeldOutputs& held = held_outputs();
  const std::lock_guard<std::mutex> hold(held.mutex);
  held.holding = true;
  held.names = output_names;
}

bool put_outputs_in_place(std::string& failure) {
  failure.clear();
  HeldOutputs& held = held_outputs();
  const std::lock_guard<std::mutex> hold(held.mutex);
  for (const auto& [temporary, final_name] : held.waiting) {
    if (::rename(temporary.c_str(), final_name.c_str()) == 0) {
      held.placed.insert(final_name);
      continue;
    }
    const int error = errno;
    ::unlink(temporary.c_str());
    if (failure.empty()) failure = "failed to write file named [" + final_name + "]: " + error_text(error);
  }
  held.waiting.clear();
  return failure.empty();
}

std::vector<std::string> outputs_left_from_an_earlier_run() {
  HeldOutputs& held = held_outputs();
  const std::lock_guard<std::mutex> hold(held.mutex);
  std::vector<std::string> left;
  for (const std::string& name : held.names) {
    struct stat info {};
    if (held.placed.count(name) == 0 && ::lstat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      left.push_back(name);
  }
  return left;
}

void warn_of_outputs_left_from_an_earlier_run() {
  {
    HeldOutputs& held = held_outputs();
    const std::lock_guard<std::mutex> hold(held.mutex);
    if (held.warned) return;
    held.warned = true;
  }
  const std::vector<std::string> left = outputs_left_from_an_earlier_run();
  if (left.empty()) return;
  std::string names;
  for (const std::string& name : left) names += (names.empty() ? "[" : ", [") + name + "]";
  print_error_text("** warning: outputs left from an earlier run: " + names + " **\n");
}

void put_outputs_in_place_after_a_fatal_error() noexcept {
  try {
    std::string failure;
    if (!put_outputs_in_place(failure)) print_error_text(failure + "\n");
    warn_of_outputs_left_from_an_earlier_run();
  } catch (...) {
    // Out of memory while the process ends on an error already reported:
    // what is not in place stays under its temporary name.
  }
}

}  // namespace vexilor
