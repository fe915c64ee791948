#include "input/run_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/console.h"
#include "common/format.h"
#include "compression/inflate.h"
#include "mzxml/load_run.h"

namespace vexilor {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_lower(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (ascii_lower(name[name.size() - suffix.size() + i]) != suffix[i]) return false;
  return true;
}

const char* format_name(RunFormat format) { return format == RunFormat::mzML ? "mzML" : "mzXML"; }

// The content of a run as its first bytes show it.
enum class Content { kEmpty, kGzip, kMzXML, kMzML, kUnknown };

// How far into a file its root element is looked for: past the XML prolog,
// a document type and comments.
constexpr size_t kSniffLength = 64 * 1024;

Content sniff(const char* data, size_t size) {
  if (size == 0) return Content::kEmpty;
  if (looks_gzipped(data, size)) return Content::kGzip;
  const std::string_view head(data, std::min(size, kSniffLength));
  // The earliest root or run element decides.
  size_t best = std::string_view::npos;
  Content content = Content::kUnknown;
  const struct {
    const char* tag;
    Content content;
  } marks[] = {{"<mzXML", Content::kMzXML}, {"<msRun", Content::kMzXML}, {"<mzML", Content::kMzML},
               {"<indexedmzML", Content::kMzML}};
  for (const auto& mark : marks) {
    const size_t at = head.find(mark.tag);
    if (at < best) {
      best = at;
      content = mark.content;
    }
  }
  return content;
}

// Reads the whole file into out; false with the system's text in error.
bool read_whole_file(const std::string& name, std::string& out, std::string& error) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Reads up to kSniffLength bytes from the start of the file.
bool read_head(const std::string& name, std::string& out, std::string& error) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  out.resize(kSniffLength);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, &out[got], out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return true;
}

// A file without a name in any folder, removed by the system when its last
// descriptor closes: in the temporary folder where the file system allows
// it, else in memory.
int unnamed_file(std::string& error) {
  int fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("vexilor-inflated-run", MFD_CLOEXEC);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

bool write_all(int fd, const std::string& bytes, std::string& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The mzML reader, where this build has one.
std::unique_ptr<MsRun> load_mzml(const std::string& /*path*/, std::string& error) {
  error = "mzML input is not available in this build; convert the run with msconvert --mzXML";
  return nullptr;
}

}  // namespace

RunNameSuffix run_name_suffix(const std::string& name) {
  const struct {
    const char* suffix;
    RunFormat format;
    bool gzip;
  } suffixes[] = {{".mzxml", RunFormat::mzXML, false},
                  {".mzml", RunFormat::mzML, false},
                  {".mzxml.gz", RunFormat::mzXML, true},
                  {".mzml.gz", RunFormat::mzML, true}};
  for (const auto& s : suffixes)
    if (ends_with_lower(name, s.suffix)) return {std::strlen(s.suffix), s.format, s.gzip};
  return {};
}

OpenedRun::~OpenedRun() {
  if (copy_fd_ >= 0) ::close(copy_fd_);
}

OpenedRun::OpenedRun(OpenedRun&& other) noexcept
    : run(std::move(other.run)),
      format(other.format),
      error(std::move(other.error)),
      path_(std::move(other.path_)),
      copy_fd_(other.copy_fd_) {
  other.copy_fd_ = -1;
}

OpenedRun& OpenedRun::operator=(OpenedRun&& other) noexcept {
  if (this != &other) {
    if (copy_fd_ >= 0) ::close(copy_fd_);
    run = std::move(other.run);
    format = other.format;
    error = std::move(other.error);
    path_ = std::move(other.path_);
    copy_fd_ = other.copy_fd_;
    other.copy_fd_ = -1;
  }
  return *this;
}

OpenedRun open_run(const std::string& name) {
  OpenedRun opened;
  const RunNameSuffix suffix = run_name_suffix(name);
  std::string path = name;
  std::string head;
  Content content;
  if (suffix.gzip) {
    std::string packed;
    if (!read_whole_file(name, packed, opened.error)) return opened;
    content = sniff(packed.data(), packed.size());
    if (content == Content::kEmpty) {
      opened.error = "the file is empty";
      return opened;
    }
    if (content != Content::kGzip) {
      opened.error = "the name ends in .gz but the file is not gzip-compressed; remove .gz from its name";
      return opened;
    }
    std::string inflated;
    std::string reason;
    if (!inflate_bytes(packed.data(), packed.size(), Container::gzip, inflated, reason)) {
      opened.error = "the gzip file cannot be inflated: " + reason;
      return opened;
    }
    packed = std::string();
    content = sniff(inflated.data(), inflated.size());
    if (content == Content::kEmpty) {
      opened.error = "the file is empty once inflated";
      return opened;
    }
    if (content == Content::kGzip) {
      opened.error = "the file is gzip-compressed twice; inflate it once with gunzip and name it .gz";
      return opened;
    }
    std::string reason_copy;
    opened.copy_fd_ = unnamed_file(reason_copy);
    if (opened.copy_fd_ < 0 || !write_all(opened.copy_fd_, inflated, reason_copy)) {
      opened.error = "cannot keep the inflated run in a temporary file: " + reason_copy;
      return opened;
    }
    path = descriptor_path(opened.copy_fd_);
  } else {
    if (!read_head(name, head, opened.error)) return opened;
    content = sniff(head.data(), head.size());
    if (content == Content::kEmpty) {
      opened.error = "the file is empty";
      return opened;
    }
    if (content == Content::kGzip) {
      opened.error = "the file is gzip-compressed but its name does not end in .gz; add .gz to its name";
      return opened;
    }
  }
  if (content == Content::kUnknown) {
    // A name that says mzXML keeps the mzXML reader's own look further in.
    if (suffix.length == 0 || suffix.format == RunFormat::mzML) {
      opened.error = "the file holds neither mzXML nor mzML (no mzXML, msRun or mzML element near its start)";
      return opened;
    }
    content = Content::kMzXML;
  }
  opened.format = content == Content::kMzML ? RunFormat::mzML : RunFormat::mzXML;
  if (suffix.length != 0 && suffix.format != opened.format)
    print_error_text(
        format_text("** warning: [%s] holds %s, not what its name says **\n", name, format_name(opened.format)));
  opened.path_ = path;
  opened.run = opened.format == RunFormat::mzML ? load_mzml(path, opened.error) : load_run(path, opened.error);
  return opened;
}

}  // namespace vexilor
