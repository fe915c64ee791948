#include "common/testing.h"
#include "mzxml/load_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mzxml/generator.h"

namespace vexilor {
namespace {

using ::testing::HasSubstr;

std::string scratch(const std::string& name) { return test_support::scratch_dir() + "/" + name; }

std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = scratch(name);
  test_support::write_file(path, text);
  return path;
}

struct Loaded {
  std::unique_ptr<MsRun> run;
  std::string errors;  // everything written to standard error
};

Loaded load_text(const std::string& text, const std::string& name = "run.mzXML") {
  const std::string path = write_text(name, text);
  testing::internal::CaptureStderr();
  Loaded loaded;
  loaded.run = load_run(path);
  loaded.errors = testing::internal::GetCapturedStderr();
  return loaded;
}

// Corruption helpers on a generated file. Each keeps the byte length of
// what it edits where later offsets must stay valid.
std::string set_index_position(std::string text, uint32_t id, const std::string& position) {
  const std::string entry = "<offset id=\"" + std::to_string(id) + "\">";
  const size_t at = text.find(entry);
  EXPECT_NE(at, std::string::npos) << entry;
  const size_t begin = at + entry.size();
  text.replace(begin, text.find('<', begin) - begin, position);
  return text;
}
size_t index_position(const std::string& text, uint32_t id) {
  const std::string entry = "<offset id=\"" + std::to_string(id) + "\">";
  return std::stoul(text.substr(text.find(entry) + entry.size()));
}
// Breaks the Base64 data of the scan with the given num (same length).
std::string break_peak_data(std::string text, uint32_t num) {
  const size_t scan = index_position(text, num);
  const size_t data = text.find("pairOrder=\"m/z-int\">", scan) + 20;
  text[data] = '.';
  return text;
}

// A run of one scan per entry: retention time, MS level and num.
struct ScanSpec {
  double time;
  uint32_t level;
  uint32_t num;
};
MsRun run_of(const std::vector<ScanSpec>& specs, int peaks = 2) {
  MsRun run = make_small_run(static_cast<int>(specs.size()), 0, peaks);
  for (size_t i = 0; i < specs.size(); ++i) {
    ScanHeader& h = run.scans[i].header;
    h.retentionTime = specs[i].time;
    h.msLevel = specs[i].level;
    h.num = specs[i].num;
  }
  return run;
}

constexpr char kSchemaWarning[] =
    "** warning: scan numbers did not obey expected schema; scan numbers in output may not match those from the "
    "input file **\n";
constexpr char kTimeWarning[] =
    "** warning: scan retention times were not strictly increasing - this may cause unexpected behavior and/or "
    "crashes **\n";
std::string gap_warning(const char* seconds) {
  return std::string("** warning: MS1 scans had delays of up to ") + seconds +
         " seconds seconds between them, significantly degrading the performance of pattern detection using them "
         "**\n";
}

// Everything the generator writes comes back, in both scan layouts and
// both precisions, without a warning. windowWideness is written last in
// its element ("…\">mz</precursorMz>", as converters do), where its
// pattern (which wants a blank after the quote) does not see it: 0.
TEST(LoadRun, ReadsBackGeneratedRuns) {
  const MsRun run = make_small_run(3, 2, 4);
  for (bool one_line : {false, true})
    for (int precision : {32, 64}) {
      SCOPED_TRACE(std::string(one_line ? "one-line" : "multi-line") + " precision " + std::to_string(precision));
      GeneratorOptions options;
      options.one_line_scans = one_line;
      options.precision = precision;
      const std::string text = make_mzxml(run, options);
      const Loaded loaded = load_text(text);
      ASSERT_TRUE(loaded.run);
      EXPECT_EQ(loaded.errors, "");
      const MsRun& got = *loaded.run;
      EXPECT_EQ(got.scanCount, 9u);
      EXPECT_EQ(got.startTime, run.startTime);
      EXPECT_EQ(got.endTime, run.endTime);
      EXPECT_EQ(got.instrument, run.instrument);
      ASSERT_EQ(got.parentFiles.size(), 1u);
      EXPECT_EQ(got.parentFiles[0].fileName, run.parentFiles[0].fileName);
      EXPECT_TRUE(got.software.empty());
      EXPECT_EQ(got.sha1.size(), 40u);
      EXPECT_NE(text.find("<sha1>" + got.sha1 + "</sha1>"), std::string::npos);
      EXPECT_EQ(got.totalPeaks, 36);
      ASSERT_EQ(got.scan_total(), 9);
      for (int k = 1; k <= 9; ++k) {
        SCOPED_TRACE("scan " + std::to_string(k));
        const ScanHeader& want = run.scan(k).header;
        const ScanHeader& h = got.scan(k).header;
        EXPECT_EQ(h.num, want.num);
        EXPECT_EQ(h.msLevel, want.msLevel);
        EXPECT_EQ(h.peaksCount, 4u);
        EXPECT_EQ(h.polarity, "+");
        EXPECT_EQ(h.scanType, "Full");
        EXPECT_EQ(h.retentionTime, want.retentionTime);
        EXPECT_EQ(h.lowMz, want.lowMz);
        EXPECT_EQ(h.highMz, want.highMz);
        EXPECT_EQ(h.basePeakMz, want.basePeakMz);
        EXPECT_EQ(h.basePeakIntensity, want.basePeakIntensity);
        EXPECT_EQ(h.totIonCurrent, want.totIonCurrent);
        EXPECT_EQ(h.collisionEnergy, want.collisionEnergy);
        EXPECT_EQ(h.precursorMz, want.precursorMz);
        EXPECT_EQ(h.precursorCharge, want.precursorCharge);
        EXPECT_EQ(h.precursorIntensity, want.precursorIntensity);
        EXPECT_EQ(h.activationMethod, want.activationMethod);
        EXPECT_EQ(h.windowWideness, 0);
        ASSERT_EQ(got.scan(k).peaks.size(), 4u);
        for (size_t p = 0; p < 4; ++p) {
          EXPECT_EQ(got.scan(k).peaks[p].mz, run.scan(k).peaks[p].mz);
          EXPECT_EQ(got.scan(k).peaks[p].intensity, run.scan(k).peaks[p].intensity);
        }
      }
    }
}

// How each attribute's written form is read, in both layouts.
TEST(LoadRun, ReadsAttributeForms) {
  const struct {
    const char* attribute;
    const char* text;
    double ScanHeader::*field;
    double value;
  } cases[] = {
      {"retentionTime", "PT12.25S", &ScanHeader::retentionTime, 12.25},
      {"retentionTime", "PT0.5M", &ScanHeader::retentionTime, 30},
      {"retentionTime", "PT1M30S", &ScanHeader::retentionTime, 90},
      {"retentionTime", "PT1H", &ScanHeader::retentionTime, 3600},
      {"retentionTime", "42.5", &ScanHeader::retentionTime, 42.5},
      {"retentionTime", "P1Y", &ScanHeader::retentionTime, 0},
      {"totIonCurrent", "8.474933e06", &ScanHeader::totIonCurrent, 8474933},
      {"totIonCurrent", "1.5e+07", &ScanHeader::totIonCurrent, 1.5e7},
      {"totIonCurrent", "1234", &ScanHeader::totIonCurrent, 1234},
      {"basePeakIntensity", "1234.5", &ScanHeader::basePeakIntensity, 1234.5},
      {"basePeakIntensity", "2.8093328e06", &ScanHeader::basePeakIntensity, 2809332.8},
      {"basePeakMz", "445.12", &ScanHeader::basePeakMz, 445.12},
      {"lowMz", ".5", &ScanHeader::lowMz, 0.5},
      {"highMz", "2e3", &ScanHeader::highMz, 2000},
      {"highMz", "n/a", &ScanHeader::highMz, 0},
      {"collisionEnergy", "30.0", &ScanHeader::collisionEnergy, 30},
      {"collisionEnergy", "35", &ScanHeader::collisionEnergy, 35},
      {"ionisationEnergy", "70.5", &ScanHeader::ionisationEnergy, 70.5},
  };
  for (bool one_line : {false, true})
    for (const auto& c : cases) {
      GeneratorOptions options;
      options.one_line_scans = one_line;
      options.attribute_text[c.attribute] = c.text;
      const Loaded loaded = load_text(make_mzxml(make_small_run(1), options));
      ASSERT_TRUE(loaded.run) << c.attribute << "=" << c.text;
      EXPECT_EQ(loaded.run->scan(1).header.*c.field, c.value) << c.attribute << "=\"" << c.text << "\" one line "
                                                               << one_line;
    }
}

TEST(LoadRun, ReadsTextAndCountAttributes) {
  for (bool one_line : {false, true}) {
    SCOPED_TRACE(one_line ? "one line" : "multi-line");
    GeneratorOptions options;
    options.one_line_scans = one_line;
    options.attribute_text["polarity"] = "-";
    options.attribute_text["scanType"] = "SIM";
    options.attribute_text["msLevel"] = "10";  // one digit only: 0
    const Loaded loaded = load_text(make_mzxml(make_small_run(1), options));
    ASSERT_TRUE(loaded.run);
    const ScanHeader& h = loaded.run->scan(1).header;
    EXPECT_EQ(h.polarity, "-");  // the text between the quotes, not the rest of the line
    EXPECT_EQ(h.scanType, "SIM");
    EXPECT_EQ(h.msLevel, 0u);
    EXPECT_EQ(h.num, 1u);
    EXPECT_EQ(h.peaksCount, 3u);
  }
}

// Our writer's layout: "<scan" ends its line and num/msLevel have blanks
// around the equals sign.
TEST(LoadRun, ReadsScanStartAtEndOfLineAndSpacedEquals) {
  std::string text = make_mzxml(make_small_run(2));
  for (uint32_t num : {1u, 2u}) {
    const std::string from = "<scan num=\"" + std::to_string(num) + "\"\n          scanType=\"Full\"\n";
    const std::string to = "<scan\n  num = \"" + std::to_string(num) + "\"\n  scanType=\"Full\"\n    ";
    ASSERT_EQ(from.size(), to.size());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    const std::string level = "msLevel=\"1\"";
    text.replace(text.find(level, at), level.size(), "msLevel= \"1\"");
    text.erase(text.find("centroided=\"1\"", at), 1);  // keep the length
  }
  const Loaded loaded = load_text(text);
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.errors, "");
  ASSERT_EQ(loaded.run->scan_total(), 2);
  EXPECT_EQ(loaded.run->scan(2).header.num, 2u);
  EXPECT_EQ(loaded.run->scan(2).header.msLevel, 1u);
  EXPECT_EQ(loaded.run->scan(2).peaks.size(), 3u);
}

TEST(LoadRun, WarnsOncePerKind) {
  const struct {
    const char* name;
    std::vector<ScanSpec> scans;
    std::string errors;
  } cases[] = {
      {"ids 1, 2, 3", {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}}, ""},
      {"ids 0, 1, 2", {{1, 1, 0}, {2, 1, 1}, {3, 1, 2}}, kSchemaWarning},
      {"ids 1, 2, 4", {{1, 1, 1}, {2, 1, 2}, {3, 1, 4}}, kSchemaWarning},
      {"ids 2, 4, 6", {{1, 1, 2}, {2, 1, 4}, {3, 1, 6}}, kSchemaWarning},
      {"times 0, 1, 2", {{0, 1, 1}, {1, 1, 2}, {2, 1, 3}}, kTimeWarning},
      {"times 0.5, 1, 1", {{0.5, 1, 1}, {1, 1, 2}, {1, 1, 3}}, kTimeWarning},
      {"times 3, 2, 1", {{3, 1, 1}, {2, 1, 2}, {1, 1, 3}}, kTimeWarning},
      {"times 0.5, 1, 2", {{0.5, 1, 1}, {1, 1, 2}, {2, 1, 3}}, ""},
      {"MS1 at 5, 10, 30", {{5, 1, 1}, {10, 1, 2}, {30, 1, 3}}, gap_warning("20.0")},
      {"MS1 at 15, 20: first gap from 0", {{15, 1, 1}, {20, 1, 2}}, gap_warning("15.0")},
      {"MS1 at 1, 13: exactly 12", {{1, 1, 1}, {13, 1, 2}}, ""},
      {"MS2 between does not reset", {{1, 1, 1}, {7, 2, 2}, {14, 1, 3}}, gap_warning("13.0")},
      {"MS2 scans in a gap of 12", {{1, 1, 1}, {2, 2, 2}, {3, 2, 3}, {13, 1, 4}}, ""},
      {"all three", {{0, 1, 5}, {20, 1, 6}}, std::string(kSchemaWarning) + kTimeWarning + gap_warning("20.0")},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(make_mzxml(run_of(c.scans)));
    ASSERT_TRUE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
    ASSERT_EQ(loaded.run->scan_total(), static_cast<int>(c.scans.size())) << c.name;
    for (int k = 1; k <= loaded.run->scan_total(); ++k)  // stored under k, whatever the file's numbers
      EXPECT_EQ(loaded.run->scan(k).header.num, c.scans[k - 1].num) << c.name;
  }
}

TEST(LoadRun, ReportsPeakCountMismatches) {
  const MsRun ten = make_small_run(1, 0, 10);
  auto with = [&](const char* peaks_count, int extra_values) {
    GeneratorOptions options;
    if (peaks_count != nullptr) options.attribute_text["peaksCount"] = peaks_count;
    options.extra_values = extra_values;
    return make_mzxml(ten, options);
  };
  const struct {
    const char* name;
    std::string text;
    size_t stored;
    std::string errors;
  } cases[] = {
      {"21 values for 10 peaks", with(nullptr, 1), 10, "peak counts don't match for scan #1\n\t10.5 != 10\n"},
      {"10 peaks announced as 12", with("12", 0), 10,
       "peak counts don't match for scan #1\n\t10.0 != 12\npeak counts don't match(2) for scan #1\n\t10 != 12\n"},
      {"peak data not found", break_peak_data(with(nullptr, 0), 1), 0,
       "peak counts don't match for scan #1\n\t0.0 != 10\npeak counts don't match(2) for scan #1\n\t0 != 10\n"},
      {"0 announced: data not read", with("0", 0), 0, ""},
      {"negative announced: not a count, so 0 and the data is not read", with("-1", 0), 0, ""},
      {"2^31 announced: twice that does not wrap to 0", break_peak_data(with("2147483648", 0), 1), 0,
       "peak counts don't match for scan #1\n\t0.0 != 2147483648\n"
       "peak counts don't match(2) for scan #1\n\t0 != 2147483648\n"},
      {"largest count", with("4294967295", 0), 10,
       "peak counts don't match for scan #1\n\t10.0 != 4294967295\n"
       "peak counts don't match(2) for scan #1\n\t10 != 4294967295\n"},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(c.text);
    ASSERT_TRUE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
    EXPECT_EQ(loaded.run->scan(1).peaks.size(), c.stored) << c.name;
    EXPECT_EQ(loaded.run->totalPeaks, static_cast<int64_t>(c.stored)) << c.name;
  }
}

// Files that are not a readable indexed mzXML run come back as nothing,
// silently: the caller names the file in its message.
TEST(LoadRun, RefusesFilesWithoutReadableStructure) {
  const std::string good = make_mzxml(make_small_run(3));
  auto with = [](GeneratorOptions options) { return make_mzxml(make_small_run(3), options); };
  GeneratorOptions no_index, beyond_end, long_digits, no_parent_file;
  no_index.write_index = false;
  beyond_end.index_offset_text = "99999999";
  long_digits.index_offset_text = std::string(5000, '9');
  MsRun orphan = make_small_run(3);
  orphan.parentFiles.clear();
  std::string broken_index = good;
  broken_index.replace(broken_index.find("</index>"), 8, "</indey>");
  std::string no_instrument = good;
  no_instrument.replace(no_instrument.find("</msInstrument>"), 15, "</msInstrumenx>");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"not mzXML", "hello, world\nthis is plain text\n"},
      {"binary noise", std::string("\0\xff\x01<<<>>>\"\"\"", 12)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no index", with(no_index)},
      {"index without its end tag", broken_index},
      {"index offset beyond the end", with(beyond_end)},
      {"index offset of 5000 digits", with(long_digits)},
      {"no parentFile", make_mzxml(orphan)},
      {"msInstrument without its end tag", no_instrument},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(c.text);
    EXPECT_FALSE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, "") << c.name;
  }
  EXPECT_FALSE(load_run(scratch("missing.mzXML")));
  EXPECT_FALSE(load_run(VEXILOR_TEST_TMPDIR));
}

// An index without entries is a run without scans.
TEST(LoadRun, LoadsAnEmptyIndex) {
  const Loaded loaded = load_text(make_mzxml(make_small_run(0)));
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.run->scan_total(), 0);
  EXPECT_EQ(loaded.run->totalPeaks, 0);
  EXPECT_EQ(loaded.errors, "");
}

// An entry that does not point at its scan's start tag (a stale index) is
// reported once, and the scan start found after it is read, as before.
// Blanks and end tags before the tag are not stale: our writer's entries
// point at the end tags of the scans before.
TEST(LoadRun, WarnsAboutAStaleIndex) {
  const std::string text = make_mzxml(make_small_run(3));
  const size_t second = index_position(text, 2);
  ASSERT_EQ(text.substr(second - 25, 25), "</peaks>\n    </scan>\n    ");
  const struct {
    const char* name;
    int64_t shift;
    std::string errors;
  } cases[] = {
      {"at the scan start tag", 0, ""},
      {"at the end tags before it", -16, ""},
      {"inside the peaks end tag before it", -20,
       "** warning: scan index does not point at scan #2; the index may be out of date **\n"},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(set_index_position(text, 2, std::to_string(second + c.shift)));
    ASSERT_TRUE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
    EXPECT_EQ(loaded.run->scan(2).header.num, 2u) << c.name;
    EXPECT_EQ(loaded.run->scan(2).peaks.size(), 3u) << c.name;
  }
}

std::string path_of(const std::string& name, const std::string& text) { return write_text(name, text); }

TEST(LoadRunDeathTest, EndsOnUnreadableScansAndUnsupportedEncodings) {
  const std::string text = make_mzxml(make_small_run(3));
  const size_t index = text.find("<index");
  const std::string stale_warning = "** warning: scan index does not point at scan #%; the index may be out of date **\n";
  auto stale = [&](char id) { return std::string(stale_warning).replace(stale_warning.find('%'), 1, 1, id); };
  const struct {
    const char* name;
    std::string text;
    std::string message;
    std::string earlier;  // printed before it
  } cases[] = {
      {"position 0", set_index_position(text, 2, "0"), "unable to find scan #2\n", ""},
      {"position past the last scan", set_index_position(text, 3, std::to_string(index)), "unable to read scan #3\n",
       ""},
      {"position beyond the end", set_index_position(text, 3, "99999999999"), "unable to read scan #3\n", ""},
      {"an entry inside its scan's start tag reaches the next scan, which its own entry then repeats",
       set_index_position(text, 2, std::to_string(index_position(text, 2) + 10)), "unable to read scan #3\n",
       stale('2')},
      {"every position stale: the last finds no scan",
       [] {
         GeneratorOptions o;
         o.index_shift = 10;
         return make_mzxml(make_small_run(3), o);
       }(),
       "unable to read scan #3\n", stale('1')},
  };
  for (const auto& c : cases) {
    const std::string path = path_of("fatal.mzXML", c.text);
    EXPECT_EXIT(load_run(path), testing::ExitedWithCode(1),
                testing::AllOf(HasSubstr(c.earlier + "error declared in file [mzxml/load_run.cpp] at line "),
                               HasSubstr("\n" + c.message)))
        << c.name;
  }
  const struct {
    GeneratorOptions options;
    const char* failure;
  } encodings[] = {
      {[] { GeneratorOptions o; o.compression = "zlib"; return o; }(), "unsupported mzxml compression type"},
      {[] { GeneratorOptions o; o.byte_order = "little"; return o; }(), "unsupported mzxml byte order"},
      {[] { GeneratorOptions o; o.precision_text = "16"; return o; }(), "unsupported mzxml numerical precision"},
  };
  for (const auto& e : encodings) {
    const std::string path = path_of("encoding.mzXML", make_mzxml(make_small_run(1), e.options));
    EXPECT_EXIT(load_run(path), testing::ExitedWithCode(1),
                testing::AllOf(HasSubstr("] at line "), HasSubstr("\nerror loading mzxml file\nfilename = " + path +
                                                                  "\nerror = " + e.failure + "\n\n")))
        << e.failure;
  }
}

// Byte positions past 4 GiB: the scans sit behind a hole of a sparse file,
// so the test needs little disk.
TEST(LoadRun, ReadsPositionsBeyondFourGiB) {
  const MsRun run = make_small_run(2, 1, 3);
  const std::string plain = make_mzxml(run);
  const size_t first_scan = index_position(plain, 1);
  const int64_t base = (int64_t{1} << 32) + 1000;
  GeneratorOptions options;
  options.index_shift = base - static_cast<int64_t>(first_scan);
  options.index_offset_text = std::to_string(static_cast<int64_t>(plain.find("<index")) + options.index_shift);
  const std::string moved = make_mzxml(run, options);
  const std::string path = scratch("beyond_4gib.mzXML");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(moved.data(), 1, first_scan, f);
  ASSERT_EQ(fseeko(f, static_cast<off_t>(base), SEEK_SET), 0);
  std::fwrite(moved.data() + first_scan, 1, moved.size() - first_scan, f);
  std::fclose(f);
  testing::internal::CaptureStderr();
  const std::unique_ptr<MsRun> loaded = load_run(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->scan_total(), 4);
  EXPECT_EQ(loaded->totalPeaks, 12);
  EXPECT_EQ(loaded->scan(4).header.msLevel, 2u);
  EXPECT_EQ(loaded->scan(4).peaks[2].mz, run.scan(4).peaks[2].mz);
}

// The shipped example run is what the generator makes (regenerate it with
// examples/make_example_run when the generator changes).
TEST(LoadRun, ExampleRunMatchesTheGenerator) {
  const std::string path = VEXILOR_SOURCE_DIR "/examples/example_run.mzXML";
  testing::internal::CaptureStderr();
  const std::unique_ptr<MsRun> run = load_run(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(run);
  const MsRun want = make_example_run();
  ASSERT_EQ(run->scan_total(), 240);  // 120 MS1 scans, each followed by one MS2 scan
  EXPECT_EQ(run->totalPeaks, want.totalPeaks);
  EXPECT_EQ(run->totalPeaks, 13711);  // as make_example_run reports when it writes the file
  for (int k = 1; k <= want.scan_total(); ++k) {
    SCOPED_TRACE("scan " + std::to_string(k));
    const ScanHeader& h = run->scan(k).header;
    EXPECT_EQ(h.msLevel, k % 2 == 1 ? 1u : 2u);
    EXPECT_EQ(h.retentionTime, want.scan(k).header.retentionTime);
    EXPECT_EQ(h.precursorMz, want.scan(k).header.precursorMz);
    EXPECT_EQ(h.precursorCharge, want.scan(k).header.precursorCharge);
    ASSERT_EQ(run->scan(k).peaks.size(), want.scan(k).peaks.size());
    for (size_t p = 0; p < want.scan(k).peaks.size(); ++p) {
      EXPECT_EQ(run->scan(k).peaks[p].mz, want.scan(k).peaks[p].mz);
      EXPECT_EQ(run->scan(k).peaks[p].intensity, want.scan(k).peaks[p].intensity);
      if (p > 0) {
        EXPECT_LE(run->scan(k).peaks[p - 1].mz, run->scan(k).peaks[p].mz);
      }
    }
  }
}

// Files written by other software (see the folder's PROVENANCE.md). The
// expected scan and peak counts are the number of scan elements and the sum
// of their peaksCount attributes; refusals are as the layouts there say.
TEST(LoadRunDeathTest, RealFiles) {
  const std::string folder = VEXILOR_SOURCE_DIR "/../shared/data/real/";
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no real files here";
  const struct {
    const char* file;
    int scans;         // -1: refused (nothing returned); -2: fatal
    int64_t peaks;
    const char* fatal;
  } cases[] = {
      {"compassxport303_maldi_2.1.mzXML", 1, 22431, nullptr},
      {"maldiquantforeign_tiny1_3.0.mzXML", -2, 0, "unable to find scan #1"},  // index entry at position 0
      {"maldiquantforeign_tiny1_zlib_3.0.mzXML", -2, 0, "unable to find scan #1"},
      {"msconvert_ltqft_ms1ms2_32.mzXML", 48, 305214, nullptr},
      {"msconvert_ltqft_ms1ms2_32_noindex.mzXML", -1, 0, nullptr},
      {"msconvert_ms1ms2ms3_32.mzXML", 229, 106059, nullptr},
      {"msconvert_orbitrap_ms1ms2_32.mzXML", -1, 0, nullptr},  // no parentFile
      {"msconvert_orbitrap_ms1ms2_32_zlib.mzXML", -1, 0, nullptr},
      {"msconvert_orbitrap_ms1ms2_64.mzXML", -1, 0, nullptr},
      {"msconvert_qexactive_ms1ms2_32.mzXML", 425, 133990, nullptr},
      {"openms1.6_thermo2mzxml_noindex_2.1.mzXML", -1, 0, nullptr},
      {"openms2.6_qexactive_ms1ms2_3.1.mzXML", 425, 133990, nullptr},  // one-line scans, id = "N" index
      {"openms_fileconverter_ltq_3.1.mzXML", 10, 3149, nullptr},
      {"openms_openswath_noindex_2.1.mzXML", -1, 0, nullptr},
      {"openms_spectrast_ms2_3.1.mzXML", -1, 0, nullptr},  // index offset stale: no index found
      {"openms_testfile_64bit_noindex_2.1.mzXML", -1, 0, nullptr},
      {"openms_testfile_zlib_noindex_2.1.mzXML", -1, 0, nullptr},
      {"pwiz3.0.10273_qexactive_zlib_3.2.mzXML", -1, 0, nullptr},
      {"readw431_itraq_ms2_2.0.mzXML", 5, 10493, nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = folder + c.file;
    if (c.scans == -2) {
      EXPECT_EXIT(load_run(path), testing::ExitedWithCode(1), HasSubstr(c.fatal)) << c.file;
      continue;
    }
    testing::internal::CaptureStderr();
    const std::unique_ptr<MsRun> run = load_run(path);
    const std::string errors = testing::internal::GetCapturedStderr();
    if (c.scans == -1) {
      EXPECT_FALSE(run) << c.file;
      continue;
    }
    ASSERT_TRUE(run) << c.file;
    EXPECT_EQ(run->scan_total(), c.scans) << c.file;
    EXPECT_EQ(run->totalPeaks, c.peaks) << c.file;
    EXPECT_EQ(errors.find("peak counts"), std::string::npos) << c.file << "\n" << errors;
    EXPECT_EQ(errors.find("index does not point"), std::string::npos) << c.file << "\n" << errors;
    for (const Scan& s : run->scans) {
      EXPECT_TRUE(s.header.polarity == "+" || s.header.polarity == "-" || s.header.polarity.empty())
          << c.file << " num " << s.header.num << ": [" << s.header.polarity << "]";
      EXPECT_GT(s.header.totIonCurrent, 0) << c.file << " num " << s.header.num;
    }
  }

  // The same acquisition written by two converters reads the same.
  testing::internal::CaptureStderr();  // the expected numbering and gap warnings
  const std::unique_ptr<MsRun> a = load_run(folder + "msconvert_qexactive_ms1ms2_32.mzXML");
  const std::unique_ptr<MsRun> b = load_run(folder + "openms2.6_qexactive_ms1ms2_3.1.mzXML");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->scan_total(), b->scan_total());
  for (int k = 1; k <= a->scan_total(); ++k) {
    const Scan& x = a->scan(k);
    const Scan& y = b->scan(k);
    EXPECT_EQ(x.header.msLevel, y.header.msLevel) << k;
    EXPECT_NEAR(x.header.retentionTime, y.header.retentionTime, 1e-3) << k;
    if (y.header.precursorMz != 0) {  // OpenMS writes 0 where the source had no selected m/z
      EXPECT_NEAR(x.header.precursorMz, y.header.precursorMz, 1e-4) << k;
    }
    EXPECT_EQ(x.header.precursorCharge, y.header.precursorCharge) << k;
    ASSERT_EQ(x.peaks.size(), y.peaks.size()) << k;
    for (size_t p = 0; p < x.peaks.size(); ++p) {
      EXPECT_EQ(x.peaks[p].mz, y.peaks[p].mz) << k;
      EXPECT_EQ(x.peaks[p].intensity, y.peaks[p].intensity) << k;
    }
    if (x.header.msLevel == 2) {
      EXPECT_EQ(x.header.collisionEnergy, 30) << k;  // written "30.0"
    }
  }
}

}  // namespace
}  // namespace vexilor
