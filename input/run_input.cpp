#include "input/run_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/format.h"
#include "compression/inflate.h"
#include "input/content_sniffer.h"
#include "mzml/mzml_loader.h"
#include "mzxml/load_run.h"

namespace vexilor {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the name is lowered, so the suffix must be passed in lower case.
bool ends_with_lower(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (ascii_lower(name[name.size() - suffix.size() + i]) != suffix[i]) return false;
  return true;
}

const char* format_name(RunFormat format) { return format == RunFormat::mzML ? "mzML" : "mzXML"; }

// Reads what a file holds, through the sniffer, in pieces until it decides
// or the file ends; false with the system's text in error.
bool sniff_file(const std::string& name, RunContent& content, std::string& error) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ContentSniffer sniffer;
  std::vector<char> buffer(ContentSniffer::kLookLength);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0 || sniffer.feed(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  content = sniffer.finish();
  return true;
}

// Reads up to size bytes from the start of the file into out; false with
// the system's text in error.
bool read_head(const std::string& name, size_t size, std::string& out, std::string& error) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  out.assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, &out[got], size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

// The folder a .gz run is inflated into.
std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string(P_tmpdir);
}

// A file in folder without a name in any folder, removed by the system when
// its last descriptor closes: made unnamed where the file system allows it,
// else named and unlinked at once. Never in memory: an inflated run can be
// many times the memory a job has, and there the bound on the folder's
// room would not hold.
int unnamed_file(const std::string& folder, std::string& error) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/vexilor-inflated-XXXXXX";
  fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (::unlink(name.c_str()) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, size_t size, std::string& error) {
  size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked, so the next round continues at done.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opening this path gives a regular file a fresh offset, so a reader starts at byte 0 although fd
// itself stands at the end after the writes.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Appended to the system's reason when the copy cannot be made or written.
std::string folder_advice(const std::string& folder) {
  return format_text(" (in [%s]; set TMPDIR to a folder that can hold it)", folder);
}

// A size for people: "1.5 GiB", "20.0 MiB", "512 bytes".
std::string size_text(uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  if (bytes >= (uint64_t{1} << 30)) return format_text("%.1f GiB", static_cast<double>(bytes) / (kMiB * 1024.0));
  if (bytes >= (uint64_t{1} << 20)) return format_text("%.1f MiB", static_cast<double>(bytes) / kMiB);
  return format_text("%d bytes", bytes);
}

// The room the file system of the inflated copy keeps free: the smaller of
// 1 GiB and 5 % of it, so that on a shared node a large run stops before
// the folder is full for everyone else (and a small file system is not
// held to a gigabyte it may never have had).
constexpr uint64_t kKeepFree = uint64_t{1} << 30;
constexpr uint64_t kKeepFreePercent = 5;
// Deflate packs at most about 1032 to 1 (long runs of one byte); runs pack
// a few to some tens to 1. A file inflating beyond this many times its
// size is a bomb or damaged, whatever room there is.
constexpr uint64_t kMaxInflation = 1000;
// How much is written between two readings of the free space: the
// estimate is lowered by every write, and a reading catches others filling
// the same file system.
constexpr uint64_t kSpaceReadEvery = uint64_t{16} << 20;

// Writes the inflated run into its copy within the bounds above; a write
// that would cross one is not made, and cause() says why.
class BoundedCopy {
 public:
  BoundedCopy(int fd, std::string folder, uint64_t packed_size, FreeSpaceReader free_space)
      : fd_(fd), folder_(std::move(folder)), packed_size_(packed_size), free_space_(std::move(free_space)) {}

  // Reads the room before anything is written; false (cause() set) when it
  // cannot be read or is already below what must stay free.
  bool start() { return read_space() && room_for(0); }

  bool write(const char* data, size_t size) {
    if (written_ + size > kMaxInflation * packed_size_) {
      cause_ = format_text(
          "the gzip file inflates to more than %d times its size of %s, far tighter than a run packs: it is damaged "
          "or made to fill the disk; if it is a run, inflate it with gunzip and give the inflated file",
          kMaxInflation, size_text(packed_size_));
      return false;
    }
    if (written_ - written_at_reading_ >= kSpaceReadEvery && !read_space()) return false;
    if (!room_for(size)) return false;
    std::string error;
    if (!write_all(fd_, data, size, error)) {
      cause_ = "cannot keep the inflated run in a temporary file: " + error + folder_advice(folder_);
      return false;
    }
    written_ += size;
    free_ = free_ > size ? free_ - size : 0;
    return true;
  }

  // Why the last start or write failed.
  const std::string& cause() const { return cause_; }

 private:
  bool read_space() {
    FolderSpace space;
    std::string error;
    if (!free_space_(folder_, space, error)) {
      cause_ = format_text("cannot read the free space of [%s]: %s; set TMPDIR to another folder", folder_, error);
      return false;
    }
    // Both the reading and what was written since the first one bound the
    // room: a file system may count blocks late, and a reading replaced in a test
    // does not move at all.
    free_ = written_ == 0 ? space.free : std::min(free_, space.free);
    keep_ = std::min(kKeepFree, space.total / 100 * kKeepFreePercent);
    written_at_reading_ = written_;
    return true;
  }

  bool room_for(size_t size) {
    if (free_ >= keep_ && free_ - keep_ >= size) return true;
    cause_ = format_text("not enough free space in [%s] to inflate the run: %s left", folder_, size_text(free_));
    if (written_ != 0) cause_ += format_text(" after %s inflated", size_text(written_));
    cause_ += format_text(
        ", and %s (the smaller of 1 GiB and 5 %% of that file system) must stay free; free space there or set "
        "TMPDIR to a folder with more room",
        size_text(keep_));
    return false;
  }

  const int fd_;
  const std::string folder_;
  const uint64_t packed_size_;
  const FreeSpaceReader free_space_;
  uint64_t written_ = 0;
  uint64_t written_at_reading_ = 0;
  uint64_t free_ = 0;  // the estimate of the room left
  uint64_t keep_ = 0;  // what must stay free
  std::string cause_;
};

// Past this much inflated text, a .gz run's format is not looked for
// further before the load: only a document type declaration that long could
// hide the root, and inflating it twice (once here, once for the load,
// which bounds it) for a word on the console is not worth it; the name
// decides then.
constexpr size_t kSniffInflation = size_t{16} << 20;

}  // namespace

bool read_free_space(const std::string& folder, FolderSpace& space, std::string& error) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  space.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  space.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return true;
}

RunNameSuffix run_name_suffix(const std::string& name) {
  const struct {
    const char* suffix;
    RunFormat format;
    bool gzip;
  } suffixes[] = {{".mzxml", RunFormat::mzXML, false},
                  {".mzml", RunFormat::mzML, false},
                  {".mzxml.gz", RunFormat::mzXML, true},
                  {".mzml.gz", RunFormat::mzML, true}};
  // At most one suffix can match, so the table order is free: "run.mzXML.gz" gives length 9,
  // mzXML, gzip true.
  for (const auto& s : suffixes)
    if (ends_with_lower(name, s.suffix)) return {std::strlen(s.suffix), s.format, s.gzip};
  return {};
}

// Runs only for a non-null pointer. Keeping the number on the heap lets a move of OpenedRun pass
// the descriptor on without closing it twice.
void OpenedRun::CloseDescriptor::operator()(const int* fd) const {
  ::close(*fd);
  delete fd;
}

RunFormat sniff_run_format(const std::string& name) {
  const RunNameSuffix suffix = run_name_suffix(name);
  const RunFormat named = suffix.length != 0 ? suffix.format : RunFormat::mzXML;
  RunContent content;
  std::string reason;
  if (!sniff_file(name, content, reason)) return named;
  if (content == RunContent::kGzip && suffix.gzip) {
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return named;
    ContentSniffer sniffer;
    bool decided = false;
    size_t inflated = 0;
    // The inflation ends (as a failure) once the sniffer has decided.
    static_cast<void>(inflate_gzip_pieces(
        [in](char* buffer, size_t size, size_t& got) {
          ssize_t n;
          do {
            n = ::read(in, buffer, size);
          } while (n < 0 && errno == EINTR);
          got = n < 0 ? 0 : static_cast<size_t>(n);
          return n >= 0;
        },
        [&](const char* data, size_t size) {
          inflated += size;
          decided = sniffer.feed(std::string_view(data, size));
          return !decided && inflated < kSniffInflation;
        },
        reason));
    ::close(in);
    content = decided || inflated < kSniffInflation ? sniffer.finish() : RunContent::kUnknown;
  }
  if (content == RunContent::kMzML) return RunFormat::mzML;
  if (content == RunContent::kMzXML) return RunFormat::mzXML;
  return named;
}

OpenedRun open_run(const std::string& name, int threads, const FreeSpaceReader& free_space) {
  OpenedRun opened;
  // A refused run keeps nothing: the inflated copy goes at once.
  auto refused = [&opened](const std::string& cause) {
    opened.copy_.reset();
    opened.error = cause;
    return std::move(opened);
  };
  const RunNameSuffix suffix = run_name_suffix(name);
  std::string path = name;
  std::string reason;
  RunContent content;
  if (suffix.gzip) {
    std::string magic;
    if (!read_head(name, 2, magic, reason)) return refused(reason);
    if (magic.empty()) return refused("the file is empty");
    if (!looks_gzipped(magic.data(), magic.size()))
      return refused("the name ends in .gz but the file is not gzip-compressed; remove .gz from its name");
    // Inflated in pieces straight into the copy: neither the packed file
    // nor the inflated one is held in memory beside the run.
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return refused(std::strerror(errno));
    struct stat st;
    const uint64_t packed_size = ::fstat(in, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const std::string folder = temporary_folder();
    const int fd = unnamed_file(folder, reason);
    if (fd < 0) {
      ::close(in);
      return refused("cannot keep the inflated run in a temporary file: " + reason + folder_advice(folder));
    }
    opened.copy_.reset(new int(fd));
    BoundedCopy copy(fd, folder, packed_size, free_space ? free_space : FreeSpaceReader(read_free_space));
    if (!copy.start()) {
      ::close(in);
      return refused(copy.cause());
    }
    ContentSniffer sniffer;
    bool sniffed = false;
    std::string read_error;
    const bool inflated = inflate_gzip_pieces(
        [&](char* buffer, size_t size, size_t& got) {
          ssize_t n;
          do {
            n = ::read(in, buffer, size);
          } while (n < 0 && errno == EINTR);
          if (n < 0) read_error = std::strerror(errno);
          got = n < 0 ? 0 : static_cast<size_t>(n);
          return n >= 0;
        },
        [&](const char* data, size_t size) {
          if (!sniffed) sniffed = sniffer.feed(std::string_view(data, size));
          return copy.write(data, size);
        },
        reason);
    ::close(in);
    if (!read_error.empty()) return refused(read_error);
    if (!copy.cause().empty()) return refused(copy.cause());
    if (!inflated) return refused("the gzip file cannot be inflated: " + reason);
    content = sniffer.finish();
    if (content == RunContent::kEmpty) return refused("the file is empty once inflated");
    if (content == RunContent::kGzip)
      return refused("the file is gzip-compressed twice; inflate it once with gunzip and name it .gz");
    path = descriptor_path(fd);
  } else {
    if (!sniff_file(name, content, reason)) return refused(reason);
    if (content == RunContent::kEmpty) return refused("the file is empty");
    if (content == RunContent::kGzip)
      return refused("the file is gzip-compressed but its name does not end in .gz; add .gz to its name");
  }
  if (content == RunContent::kUnknown) {
    // A name that says mzXML keeps the mzXML reader's own look further in.
    if (suffix.length == 0 || suffix.format == RunFormat::mzML)
      return refused("the file holds neither mzXML nor mzML (no mzXML, msRun or mzML element near its start)");
    content = RunContent::kMzXML;
  }
  opened.format = content == RunContent::kMzML ? RunFormat::mzML : RunFormat::mzXML;
  if (suffix.length != 0 && suffix.format != opened.format)
    print_error_text(
        format_text("** warning: [%s] holds %s, not what its name says **\n", name, format_name(opened.format)));
  opened.path_ = path;
  const auto loader_threads = static_cast<unsigned>(threads > 0 ? threads : 1);
  opened.run = opened.format == RunFormat::mzML ? load_mzml_run(path, opened.error, loader_threads)
                                                : load_run(path, opened.error, threads);
  if (!opened.run) opened.copy_.reset();
  return opened;
}

}  // namespace vexilor
