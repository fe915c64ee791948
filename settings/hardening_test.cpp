// Resource bounds of reading a settings file: memory stays near the file's
// size whatever it holds, and no nesting depth can exhaust the stack.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "settings/structured_text.h"
#include "settings/test_support.h"

namespace vexilor {
namespace {

using testing_support::fatal_report;
using testing_support::scratch_path;
using testing_support::write_file;

constexpr const char* kSource = "settings/structured_text.cpp";

std::string repeat(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Each entry is a tree node of a few hundred bytes, so the parser takes at
// most 2^18 of them (its bound): a 512 MB file of "a\n" lines would
// otherwise ask for some 70 GB.
TEST(SettingsBoundsDeathTest, EntriesBeyondTheBoundAreRefused) {
  const size_t bound = size_t{1} << 18;
  const std::string path = scratch_path("entries.txt");
  write_file(path, repeat("a\n", bound));
  const auto root = TextSection::load_file(path);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->children().size(), bound);
  write_file(path, repeat("a\n", bound) + "b = 1\n");
  EXPECT_EXIT(TextSection::load_file(path), ::testing::ExitedWithCode(1),
              fatal_report(kSource, "TextSection::_parse_line: too many entries"));
}

// Blocks opened far deeper than the nesting allowance end at the allowance
// with the grammar error, not in a stack overflow.
TEST(SettingsBoundsDeathTest, DeepNestingStopsAtTheAllowance) {
  const std::string path = scratch_path("deep.txt");
  write_file(path, repeat("a = {\n", 1000000));
  EXPECT_EXIT(TextSection::load_file(path), ::testing::ExitedWithCode(1),
              fatal_report(kSource, "TextSection::_parse_value: max_level exceeded"));
}

// A file one byte under 2^29 holding one value, followed by text that would
// be a grammar error if it were read: the value loads, the rest is
// ignored, and the peak memory is the file read once plus the value once
// (measured in a child, whose peak is its own).
TEST(SettingsBoundsDeathTest, FileAtTheSizeLimitIsReadOnce) {
  const size_t limit = TextSection::kMaxFileBytes;
  const std::string path = scratch_path("large.txt");
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string head = "key = ";
    std::fputs(head.c_str(), file);
    const std::string chunk(1 << 20, 'x');
    size_t written = head.size();
    while (written < limit - 1) {
      const size_t n = std::min(chunk.size(), limit - 1 - written);
      ASSERT_EQ(std::fwrite(chunk.data(), 1, n, file), n);
      written += n;
    }
    std::fputs("\n}\n= beyond the limit\n", file);
    ASSERT_EQ(std::fclose(file), 0);
  }
  auto load_and_measure = [&] {
    const auto root = TextSection::load_file(path);
    if (root == nullptr) _exit(2);
    const TextSection* key = root->find_child("key");
    if (key == nullptr || key->value().size() != limit - 1 - 6 || root->children().size() != 1) _exit(3);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024;
    std::fprintf(stderr, "peak %.0f MB\n", peak / (1 << 20));
    _exit(peak < 3.0 * static_cast<double>(limit) ? 0 : 4);
  };
  EXPECT_EXIT(load_and_measure(), ::testing::ExitedWithCode(0), "peak");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vexilor
