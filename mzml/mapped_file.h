#pragma once
// A read-only mapping of a file, for the parallel mzML load. Pages are
// handed back once read, so that the file's bytes do not stay in the
// process's memory beside the peaks decoded from them (they stay in the
// page cache).

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexilor {

class MappedFile {
 public:
  // data() is null when the file cannot be mapped: it cannot be opened, is
  // no regular file, is empty, or the system refuses the mapping.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Drops the whole pages within [begin, end) from the process.
  void release(uint64_t begin, uint64_t end) const;

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vexilor
