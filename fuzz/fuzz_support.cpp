/*
 * Gives the fuzz targets a directory per process and writes their input bytes there, aborting on
 * failure.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vexilor::fuzz {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    // The process id keeps fuzzers running side by side from overwriting each other's input.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vexilor-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return dir;
}

void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  // Buffered bytes may fail to reach the disk only here.
  if (std::fclose(file) != 0) std::abort();
}

}  // namespace vexilor::fuzz
