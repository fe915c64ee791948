// Resource bounds of loading: what a file announces or leaves out never
// makes the loader allocate beyond the file and the peaks it really holds,
// nor read any part of the file over and over.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/testing.h"
#include "testsupport/generator.h"
#include "mzxml/load_run.h"
#include "mzxml/mzxml_reader.h"

namespace vexilor {
namespace {

std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = test_support::scratch_dir() + "/" + name;
  test_support::write_file(path, text);
  return path;
}

struct Loaded {
  std::unique_ptr<MsRun> run;
  std::string errors;
  double seconds = 0;
};

Loaded load_text(const std::string& name, const std::string& text) {
  const std::string path = write_text(name, text);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  Loaded loaded;
  loaded.run = load_run(path);
  loaded.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  loaded.errors = testing::internal::GetCapturedStderr();
  return loaded;
}

// Replaces every occurrence of what by a text of the same length, so that
// the index positions stay right.
std::string replace_all(std::string text, const std::string& what, const std::string& by, size_t keep_last = 0) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  size_t seen = 0;
  for (size_t at = text.find(what); at != std::string::npos && seen + keep_last < count; at = text.find(what, at + 1)) {
    text.replace(at, what.size(), by);
    ++seen;
  }
  return text;
}

// A count announced by the file is only a claim: sizing memory from it
// would ask for 64 GB here, and the scan loads with the peaks it holds.
TEST(LoadBounds, HugeAnnouncedPeakCountLoadsTheRealPeaks) {
  GeneratorOptions options;
  options.attribute_text["peaksCount"] = "4000000000";
  const Loaded loaded = load_text("announced.mzXML", make_mzxml(make_small_run(2, 0, 3), options));
  ASSERT_NE(loaded.run, nullptr);
  ASSERT_EQ(loaded.run->scan_total(), 2);
  EXPECT_EQ(loaded.run->scan(1).peaks.size(), 3u);
  EXPECT_EQ(loaded.run->totalPeaks, 6);
  EXPECT_LT(loaded.seconds, 5.0);
}

// Scans whose peaks element never ends must not take the data of a later
// scan: 400 scans sharing one scan's 20000 peaks would hold 8 million.
// Their reading stops where the next scan starts, so the file is read
// once, not once per scan.
TEST(LoadBounds, MissingPeaksEndTagsDoNotRepeatLaterData) {
  MsRun run = make_small_run(401, 0, 1);
  Scan& last = run.scans.back();
  last.peaks.clear();
  for (int i = 0; i < 20000; ++i) last.peaks.push_back({100.0 + i * 0.01, 1000.0 + i});
  const std::string text = replace_all(make_mzxml(run), "</peaks>", "</peakz>", 1);
  const Loaded loaded = load_text("no_end_tags.mzXML", text);
  ASSERT_NE(loaded.run, nullptr);
  ASSERT_EQ(loaded.run->scan_total(), 401);
  EXPECT_EQ(loaded.run->scan(1).peaks.size(), 0u);
  EXPECT_EQ(loaded.run->scan(400).peaks.size(), 0u);
  EXPECT_EQ(loaded.run->scan(401).peaks.size(), 20000u);
  EXPECT_EQ(loaded.run->totalPeaks, 20000);
  EXPECT_NE(loaded.errors.find("peak counts don't match for scan #1\n\t0.0 != 1\n"), std::string::npos);
}

// Scans without a peaks element end where the next scan starts: each keeps
// its own attributes, and the file is read once (reading each to the end
// of the file took 6 s for these 2000 scans, 25 s for 4000).
TEST(LoadBounds, ScansWithoutPeaksElementsStopAtTheNextScan) {
  const std::string text = replace_all(make_mzxml(make_small_run(2000, 0, 1)), "<peaks", "<peakz");
  const Loaded loaded = load_text("no_peaks_elements.mzXML", text);
  ASSERT_NE(loaded.run, nullptr);
  ASSERT_EQ(loaded.run->scan_total(), 2000);
  EXPECT_EQ(loaded.run->scan(1).header.num, 1u);
  EXPECT_EQ(loaded.run->scan(1000).header.num, 1000u);
  // The peak data pattern needs no start tag: each scan has its own peak.
  EXPECT_EQ(loaded.run->totalPeaks, 2000);
  EXPECT_LT(loaded.seconds, 2.0);
}

// Index entries that all lead to one scan would load its peaks once per
// entry: a few bytes of index each, a whole scan of memory each. Such an
// index is not used: the scans are found again, each once.
TEST(LoadBounds, IndexEntriesSharingAScanAreRebuilt) {
  const std::string text = make_mzxml(make_small_run(3, 0, 2));
  const std::string first = "<offset id=\"1\">";
  const size_t at = text.find(first) + first.size();
  const std::string position = text.substr(at, text.find('<', at) - at);
  std::string shared = text;
  for (const char* id : {"2", "3"}) {
    const std::string entry = std::string("<offset id=\"") + id + "\">";
    const size_t begin = shared.find(entry) + entry.size();
    shared.replace(begin, shared.find('<', begin) - begin, position);
  }
  const Loaded loaded = load_text("shared_index.mzXML", shared);
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.run->scan_total(), 3);
  EXPECT_EQ(loaded.run->totalPeaks, 6);
}

// The instrument entry expression backtracks over every pair of quotes on
// a line; its hand-written search must find the same match on texts built
// from the pieces that steer it.
TEST(ReaderBounds, InstrumentEntrySearchAgreesWithTheExpression) {
  const char* pieces[] = {"<ms", "<msModel", " ", "\t", "\r", "category=\"", "value=\"", "\"", "/>", "a", "<"};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int k = static_cast<int>(random() % 14); k > 0; --k) text += pieces[random() % std::size(pieces)];
    mzxml_pattern::Match fast, slow;
    const bool found = mzxml_pattern::search(mzxml_pattern::kInstrumentEntry, text, fast);
    ASSERT_EQ(found, mzxml_pattern::search_regex(mzxml_pattern::kInstrumentEntry, text, slow)) << text;
    if (!found) continue;
    EXPECT_EQ(fast.group1, slow.group1) << text;
    EXPECT_EQ(fast.group2, slow.group2) << text;
    EXPECT_EQ(fast.end, slow.end) << text;
  }
}

// 200 lines of 10 kB, each a thousand quote pairs that never complete an
// entry: the expression took 40 ms a line (a 20 MB file of them, 90 s).
TEST(ReaderBounds, LongInstrumentLinesReadInLinearTime) {
  std::string line = "<msModel category=\"";
  for (int i = 0; i < 1000; ++i) line += "a\" value=\"";
  std::string text = "<msInstrument>\n";
  for (int i = 0; i < 200; ++i) text += line + "\n";
  text += "<msModel category=\"msModel\" value=\"x\"/>\n</msInstrument>\n";
  MzxmlReader reader;
  ASSERT_TRUE(reader.open(write_text("instrument.mzXML", text)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader.read_instrument());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  EXPECT_EQ(reader.instrument().at("msModel"), "x");
}

}  // namespace
}  // namespace vexilor
