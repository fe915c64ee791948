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
#include "mzml/mzml_loader.h"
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

// Reads the file's first bytes, at most limit of them, into out; false with
// the system's text in error.
bool read_file(const std::string& name, size_t limit, std::string& out, std::string& error) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(std::min(limit, static_cast<size_t>(st.st_size)));
  char buffer[1 << 16];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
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

// A file without a name in any folder, removed by the system when its last
// descriptor closes: in the temporary folder where the file system allows
// it, else in memory.
int unnamed_file(std::string& error) {
  int fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("vexilor-inflated-run", MFD_CLOEXEC);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

bool write_all(int fd, const char* data, size_t size, std::string& error) {
  size_t done = 0;
  while (done < size) {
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

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

void OpenedRun::CloseDescriptor::operator()(const int* fd) const {
  ::close(*fd);
  delete fd;
}

RunFormat sniff_run_format(const std::string& name) {
  const RunNameSuffix suffix = run_name_suffix(name);
  const RunFormat named = suffix.length != 0 ? suffix.format : RunFormat::mzXML;
  std::string head;
  std::string reason;
  if (!read_file(name, kSniffLength, head, reason)) return named;
  Content content = sniff(head.data(), head.size());
  if (content == Content::kGzip && suffix.gzip) {
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return named;
    std::string inflated;
    // The inflation stops (as a failure) once the head is complete.
    static_cast<void>(inflate_gzip_pieces(
        [in](char* buffer, size_t size, size_t& got) {
          ssize_t n;
          do {
            n = ::read(in, buffer, size);
          } while (n < 0 && errno == EINTR);
          got = n < 0 ? 0 : static_cast<size_t>(n);
          return n >= 0;
        },
        [&inflated](const char* data, size_t size) {
          inflated.append(data, std::min(size, kSniffLength - inflated.size()));
          return inflated.size() < kSniffLength;
        },
        reason));
    ::close(in);
    content = sniff(inflated.data(), inflated.size());
  }
  if (content == Content::kMzML) return RunFormat::mzML;
  if (content == Content::kMzXML) return RunFormat::mzXML;
  return named;
}

OpenedRun open_run(const std::string& name, int threads) {
  OpenedRun opened;
  auto refused = [&opened](const std::string& cause) {
    opened.error = cause;
    return std::move(opened);
  };
  const RunNameSuffix suffix = run_name_suffix(name);
  std::string path = name;
  std::string head;
  std::string reason;
  Content content;
  if (suffix.gzip) {
    if (!read_file(name, kSniffLength, head, reason)) return refused(reason);
    content = sniff(head.data(), head.size());
    if (content == Content::kEmpty) return refused("the file is empty");
    if (content != Content::kGzip)
      return refused("the name ends in .gz but the file is not gzip-compressed; remove .gz from its name");
    // Inflated in pieces straight into the copy: neither the packed file
    // nor the inflated one is held in memory beside the run.
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return refused(std::strerror(errno));
    const int fd = unnamed_file(reason);
    if (fd >= 0) opened.copy_.reset(new int(fd));
    if (fd < 0) {
      ::close(in);
      return refused("cannot keep the inflated run in a temporary file: " + reason);
    }
    std::string inflated_head;
    std::string read_error;
    std::string write_error;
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
          if (inflated_head.size() < kSniffLength)
            inflated_head.append(data, std::min(size, kSniffLength - inflated_head.size()));
          return write_all(fd, data, size, write_error);
        },
        reason);
    ::close(in);
    if (!read_error.empty()) return refused(read_error);
    if (!write_error.empty()) return refused("cannot keep the inflated run in a temporary file: " + write_error);
    if (!inflated) return refused("the gzip file cannot be inflated: " + reason);
    content = sniff(inflated_head.data(), inflated_head.size());
    if (content == Content::kEmpty) return refused("the file is empty once inflated");
    if (content == Content::kGzip)
      return refused("the file is gzip-compressed twice; inflate it once with gunzip and name it .gz");
    path = descriptor_path(fd);
  } else {
    if (!read_file(name, kSniffLength, head, reason)) return refused(reason);
    content = sniff(head.data(), head.size());
    if (content == Content::kEmpty) return refused("the file is empty");
    if (content == Content::kGzip)
      return refused("the file is gzip-compressed but its name does not end in .gz; add .gz to its name");
  }
  if (content == Content::kUnknown) {
    // A name that says mzXML keeps the mzXML reader's own look further in.
    if (suffix.length == 0 || suffix.format == RunFormat::mzML)
      return refused("the file holds neither mzXML nor mzML (no mzXML, msRun or mzML element near its start)");
    content = Content::kMzXML;
  }
  opened.format = content == Content::kMzML ? RunFormat::mzML : RunFormat::mzXML;
  if (suffix.length != 0 && suffix.format != opened.format)
    print_error_text(
        format_text("** warning: [%s] holds %s, not what its name says **\n", name, format_name(opened.format)));
  opened.path_ = path;
  const auto loader_threads = static_cast<unsigned>(threads > 0 ? threads : 1);
  opened.run = opened.format == RunFormat::mzML ? load_mzml_run(path, opened.error, loader_threads)
                                                : load_run(path, opened.error, threads);
  return opened;
}

}  // namespace vexilor
