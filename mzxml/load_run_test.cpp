#include "common/testing.h"
#include "mzxml/load_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/generator.h"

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
  std::string cause;   // the loader's reason when there is no run
};

Loaded load_path(const std::string& path) {
  testing::internal::CaptureStderr();
  Loaded loaded;
  loaded.run = load_run(path, loaded.cause);
  loaded.errors = testing::internal::GetCapturedStderr();
  return loaded;
}

Loaded load_text(const std::string& text, const std::string& name = "run.mzXML") {
  return load_path(write_text(name, text));
}

constexpr char kRebuiltWarning[] =
    "** warning: the scan index is missing or out of date; it was rebuilt by reading the whole file **\n";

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

// precursorScanNum names a scan by its num: each scan is linked to the
// latest scan before it with that num. A num that no scan before it has
// (none in the file, or a later scan's) is absent; 0, or no precursorMz
// element, names none.
TEST(LoadRun, LinksPrecursorScansToScansBefore) {
  MsRun run = make_small_run(1, 6, 3);  // nums 1 (MS1), 2 to 7 (MS2)
  const struct {
    uint32_t level;
    uint32_t precursor_num;  // 0: the generator's own choice, the MS1 scan before
    double precursor_mz;     // 0: no precursorMz element
    int32_t linked;
  } scans[] = {
      {1, 0, 0, 0},
      {2, 0, 500.25, 1},
      {3, 2, 300.5, 2},
      {3, 9, 300.5, kPrecursorScanAbsent},  // no scan has num 9
      {3, 6, 300.5, kPrecursorScanAbsent},  // a later scan
      {3, 5, 0, 0},                         // no precursorMz: nothing is read
      {3, 8, 300.5, 0},                     // written as precursorScanNum="0" below
  };
  for (size_t i = 0; i < std::size(scans); ++i) {
    ScanHeader& h = run.scans[i].header;
    h.msLevel = scans[i].level;
    h.precursorScanNum = scans[i].precursor_num;
    h.precursorMz = scans[i].precursor_mz;
  }
  // The same length: the index stays right.
  std::string text = make_mzxml(run);
  const size_t zero = text.find(" precursorScanNum=\"8\"");
  ASSERT_NE(zero, std::string::npos);
  text[zero + 19] = '0';
  const Loaded loaded = load_text(text);
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.errors, "");
  ASSERT_EQ(loaded.run->scan_total(), static_cast<int>(std::size(scans)));
  for (size_t i = 0; i < std::size(scans); ++i)
    EXPECT_EQ(loaded.run->scans[i].header.precursorScan, scans[i].linked) << "scan " << i + 1;
}

// Everything the generator writes comes back, in both scan layouts, both
// precisions and with or without zlib, without a warning. windowWideness is
// written last in its element ("…\">mz</precursorMz>", as converters do).
TEST(LoadRun, ReadsBackGeneratedRuns) {
  const MsRun run = make_small_run(3, 2, 4);
  for (bool one_line : {false, true})
    for (int precision : {32, 64})
      for (bool zlib : {false, true}) {
      SCOPED_TRACE(std::string(one_line ? "one-line" : "multi-line") + " precision " + std::to_string(precision) +
                   (zlib ? " zlib" : ""));
      GeneratorOptions options;
      options.one_line_scans = one_line;
      options.precision = precision;
      options.zlib = zlib;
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
        EXPECT_EQ(h.windowWideness, want.windowWideness);
        EXPECT_EQ(h.precision, static_cast<uint32_t>(precision));
        // The generator names the MS1 scan before as each MS2 scan's precursor.
        EXPECT_EQ(h.precursorScan, h.msLevel == 1 ? 0 : k - (k - 1) % 3);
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
      {"MS1 at 15, 20: the first scan's time is no gap", {{15, 1, 1}, {20, 1, 2}}, ""},
      {"MS1 from 600 s on, 1 s apart", {{600, 1, 1}, {601, 1, 2}, {602, 1, 3}}, ""},
      {"MS2 before the first MS1 scan", {{1, 2, 1}, {30, 1, 2}, {31, 1, 3}}, ""},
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

// Files that are not a readable mzXML run come back as nothing, silently,
// with the cause: the caller names the file in its message.
TEST(LoadRun, RefusesFilesWithoutReadableStructureNamingTheCause) {
  const std::string good = make_mzxml(make_small_run(3));
  std::string no_instrument_end = good;
  no_instrument_end.replace(no_instrument_end.find("</msInstrument>"), 15, "</msInstrumenx>");
  std::string no_instrument = good;
  no_instrument.replace(no_instrument.find("<msInstrument"), 13, "<msInstrumenx");
  const std::string truncated =
      "the file is truncated (it does not end with </mzXML>); copy or convert it again";
  const struct {
    const char* name;
    std::string text;
    std::string cause;
  } cases[] = {
      {"empty file", "", "the file is empty"},
      {"not mzXML", "hello, world\nthis is plain text\n", "not an mzXML file (no msRun element)"},
      {"binary noise", std::string("\0\xff\x01<<<>>>\"\"\"", 12), "not an mzXML file (no msRun element)"},
      {"cut in the middle", good.substr(0, good.size() / 2), truncated},
      {"cut in the header", good.substr(0, good.find("</msInstrument>")), truncated},
      {"msInstrument without its end tag", no_instrument_end, "the msInstrument element has no end tag"},
      {"no msInstrument", no_instrument, "no msInstrument element after msRun; re-convert it with msconvert --mzXML"},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(c.text);
    EXPECT_FALSE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, "") << c.name;
    EXPECT_EQ(loaded.cause, c.cause) << c.name;
  }
  // The system's own words for what the file system refuses.
  EXPECT_EQ(load_path(scratch("missing.mzXML")).cause, "No such file or directory");
  EXPECT_EQ(load_path(VEXILOR_TEST_TMPDIR).cause, "Is a directory");
}

// An index without entries is a run without scans.
TEST(LoadRun, LoadsAnEmptyIndex) {
  const Loaded loaded = load_text(make_mzxml(make_small_run(0)));
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.run->scan_total(), 0);
  EXPECT_EQ(loaded.run->totalPeaks, 0);
  EXPECT_EQ(loaded.errors, "");
}

// An index that is missing, not where the file says, without entries,
// naming a scan twice, or with an entry that does not lead to its scan's
// start tag is rebuilt from the scan start tags, with one warning, and the
// run loads as from a good index. Blanks and end tags before the tag are
// not stale: our writer's entries point at the end tags of the scans
// before.
TEST(LoadRun, RebuildsAnUnusableIndex) {
  const std::string text = make_mzxml(make_small_run(3));
  const size_t second = index_position(text, 2);
  ASSERT_EQ(text.substr(second - 25, 25), "</peaks>\n    </scan>\n    ");
  auto with = [](GeneratorOptions options) { return make_mzxml(make_small_run(3), options); };
  GeneratorOptions no_index, offset_zero, beyond_end, long_digits, all_stale;
  no_index.write_index = false;
  offset_zero.index_offset_text = "0";
  beyond_end.index_offset_text = "99999999";
  long_digits.index_offset_text = std::string(5000, '9');
  all_stale.index_shift = 10;
  std::string no_end_tag = text;
  no_end_tag.replace(no_end_tag.find("</index>"), 8, "</indey>");
  std::string no_entries = text;
  for (uint32_t id : {1u, 2u, 3u}) no_entries.replace(no_entries.find("<offset id=\"" + std::to_string(id)), 7, "<offsez");
  std::string repeated_id = text;
  repeated_id.replace(repeated_id.find("<offset id=\"2\""), 14, "<offset id=\"1\"");
  const std::string rebuilt = kRebuiltWarning;
  const struct {
    const char* name;
    std::string text;
    std::string errors;
  } cases[] = {
      {"at the scan start tag", set_index_position(text, 2, std::to_string(second)), ""},
      {"at the end tags before it", set_index_position(text, 2, std::to_string(second - 16)), ""},
      {"inside the peaks end tag before it", set_index_position(text, 2, std::to_string(second - 20)), rebuilt},
      {"inside its own start tag", set_index_position(text, 2, std::to_string(second + 10)), rebuilt},
      {"position 0", set_index_position(text, 2, "0"), rebuilt},
      {"position of the index", set_index_position(text, 3, std::to_string(text.find("<index"))), rebuilt},
      {"position beyond the end", set_index_position(text, 3, "99999999999"), rebuilt},
      {"every position stale", with(all_stale), rebuilt},
      {"no index", with(no_index), rebuilt},
      {"index offset 0", with(offset_zero), rebuilt},
      {"index offset beyond the end", with(beyond_end), rebuilt},
      {"index offset of 5000 digits", with(long_digits), rebuilt},
      {"index without its end tag", no_end_tag, rebuilt},
      {"index without entries", no_entries, rebuilt},
      {"an id given twice", repeated_id, rebuilt},
  };
  for (const auto& c : cases) {
    const Loaded loaded = load_text(c.text);
    ASSERT_TRUE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, c.errors) << c.name;
    ASSERT_EQ(loaded.run->scan_total(), 3) << c.name;
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(loaded.run->scan(k).header.num, static_cast<uint32_t>(k)) << c.name;
      EXPECT_EQ(loaded.run->scan(k).peaks.size(), 3u) << c.name;
    }
  }
}

// The rebuilt index lists the scans in file order (nested ones included),
// under their num when every scan has a distinct one, else under 1..N.
TEST(LoadRun, RebuiltIndexIdsAreNumsOrPositions) {
  GeneratorOptions no_index;
  no_index.write_index = false;
  const struct {
    const char* name;
    std::vector<uint32_t> nums;
    std::string errors;
  } cases[] = {
      {"nums 1, 2, 3 with MS2 scans nested", {1, 2, 3, 4}, ""},
      {"nums out of order stay in file order", {3, 1, 2, 4}, kSchemaWarning},
      {"a repeated num: positions, so no numbering warning", {1, 2, 2, 4}, ""},
      {"nums from 10", {10, 11, 12, 13}, kSchemaWarning},
  };
  for (const auto& c : cases) {
    MsRun run = make_small_run(2, 1, 3);
    for (size_t i = 0; i < c.nums.size(); ++i) run.scans[i].header.num = c.nums[i];
    const Loaded loaded = load_text(make_mzxml(run, no_index));
    ASSERT_TRUE(loaded.run) << c.name;
    EXPECT_EQ(loaded.errors, kRebuiltWarning + c.errors) << c.name;
    ASSERT_EQ(loaded.run->scan_total(), 4) << c.name;
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(loaded.run->scan(k).header.num, c.nums[k - 1]) << c.name;
      EXPECT_EQ(loaded.run->scan(k).header.msLevel, k % 2 == 1 ? 1u : 2u) << c.name;
    }
  }
  // A scan start tag without num: positions too.
  std::string text = make_mzxml(make_small_run(3), no_index);
  text.replace(text.find("num=\"2\""), 7, "nux=\"2\"");
  const Loaded loaded = load_text(text);
  ASSERT_TRUE(loaded.run);
  EXPECT_EQ(loaded.errors, kRebuiltWarning);
  ASSERT_EQ(loaded.run->scan_total(), 3);
  EXPECT_EQ(loaded.run->scan(2).header.num, 0u);
  EXPECT_EQ(loaded.run->scan(3).header.num, 3u);
}

// A copy interrupted after its last whole scan (index, closing tags or
// digest lost) is read with its index rebuilt and a warning that it may be
// incomplete; one cut inside a scan element (nested MS2 scans included),
// or holding fewer scans than its msRun's scanCount, stays refused.
TEST(LoadRun, FilesCutAfterTheirLastWholeScan) {
  // Three MS1 scans, each holding one MS2 scan: scanCount 6.
  const std::string good = make_mzxml(make_small_run(3, 1, 3));
  ASSERT_NE(good.find("<msRun scanCount=\"6\""), std::string::npos);
  const size_t run_end = good.find("</msRun>");
  const size_t last_scan = good.rfind("<scan num=\"6\"");
  const size_t last_peaks = good.rfind("</peaks>");
  const size_t outer_end = good.rfind("</scan>");
  const size_t third_ms1 = good.find("<scan num=\"5\"");
  // The msRun start tag's scanCount attribute replaced by `attribute`.
  auto with_count = [](std::string text, const std::string& attribute) {
    return text.replace(text.find("scanCount=\"6\""), 13, attribute);
  };
  const std::string truncated =
      "the file is truncated (it does not end with </mzXML>); copy or convert it again";
  const std::string cut_warnings = std::string(kRebuiltWarning) +
                                   "** warning: the file ends before its index and closing tags; every scan was "
                                   "read, but the copy may be incomplete **\n";
  const struct {
    const char* name;
    std::string text;
    int scans;  // 0: refused as truncated
    std::string errors;
  } cases[] = {
      {"after the last scan's end tag", good.substr(0, run_end), 6, cut_warnings},
      {"after the last scan's end tag, no line end", good.substr(0, outer_end + 7), 6, cut_warnings},
      {"inside the msRun end tag", good.substr(0, run_end + 4), 6, cut_warnings},
      {"inside the index", good.substr(0, good.find("<offset id=\"4\"") + 9), 6, cut_warnings},
      {"after the index", good.substr(0, good.find("<indexOffset>")), 6, cut_warnings},
      // Its index is still found where the file says: nothing to rebuild.
      {"inside the digest", good.substr(0, good.find("<sha1>") + 12), 6, ""},
      {"between the last MS2 scan's end tag and its MS1 scan's", good.substr(0, outer_end), 0, ""},
      {"between the last peaks and their scan's end tag", good.substr(0, last_peaks + 8), 0, ""},
      {"inside the last peak data", good.substr(0, last_peaks - 4), 0, ""},
      {"inside the last scan start tag", good.substr(0, last_scan + 20), 0, ""},
      {"after whole scans, fewer than scanCount", good.substr(0, third_ms1), 0, ""},
      {"after whole scans, as many as scanCount", with_count(good.substr(0, third_ms1), "scanCount=\"4\""), 4,
       cut_warnings},
      {"after whole scans, no scanCount", with_count(good.substr(0, third_ms1), ""), 4, cut_warnings},
      {"before the first scan, scanCount 0", with_count(good.substr(0, good.find("<scan ")), "scanCount=\"0\""), 0,
       ""},
  };
  for (const auto& c : cases)
    for (const int threads : {1, 4}) {
      const std::string row = std::string(c.name) + ", threads " + std::to_string(threads);
      const std::string path = write_text("cut.mzXML", c.text);
      testing::internal::CaptureStderr();
      std::string cause;
      const std::unique_ptr<MsRun> run = load_run(path, cause, threads);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors) << row;
      if (c.scans == 0) {
        EXPECT_FALSE(run) << row;
        EXPECT_EQ(cause, truncated) << row;
        continue;
      }
      ASSERT_TRUE(run) << row << ": " << cause;
      ASSERT_EQ(run->scan_total(), c.scans) << row;
      for (int k = 1; k <= c.scans; ++k) {
        EXPECT_EQ(run->scan(k).header.num, static_cast<uint32_t>(k)) << row;
        EXPECT_EQ(run->scan(k).peaks.size(), 3u) << row;
      }
    }
  // A converter's file, cut after its run and inside its last peaks.
  const std::string real =
      test_support::read_file(VEXILOR_SOURCE_DIR "/mzxml/testdata/msconvert_orbitrap_ms1ms2_32_zlib.mzXML");
  ASSERT_NE(real.find("</msRun>"), std::string::npos);
  const Loaded whole = load_text(real);
  ASSERT_TRUE(whole.run);
  const Loaded after_run = load_text(real.substr(0, real.find("</msRun>")));
  ASSERT_TRUE(after_run.run) << after_run.cause;
  EXPECT_EQ(after_run.errors, cut_warnings);
  EXPECT_EQ(after_run.run->scan_total(), whole.run->scan_total());
  EXPECT_EQ(after_run.run->totalPeaks, whole.run->totalPeaks);
  const Loaded in_peaks = load_text(real.substr(0, real.rfind("</peaks>") - 10));
  EXPECT_FALSE(in_peaks.run);
  EXPECT_EQ(in_peaks.cause, truncated);
}

// Peaks out of m/z order (a damaged file) are sorted at load, stably and
// with NaN last, with one warning naming the first such scan's num.
TEST(LoadRun, SortsPeaksOutOfOrder) {
  const double nan = std::nan("");
  MsRun run = make_small_run(3, 0, 4);
  run.scans[1].peaks = {{500, 1}, {400, 2}, {500, 3}, {300, 4}};
  run.scans[2].peaks = {{nan, 5}, {200, 6}, {nan, 7}, {100, 8}};
  run.scans[1].header.peaksCount = run.scans[2].header.peaksCount = 4;
  for (int precision : {32, 64}) {
    GeneratorOptions options;
    options.precision = precision;
    const Loaded loaded = load_text(make_mzxml(run, options));
    ASSERT_TRUE(loaded.run) << precision;
    EXPECT_EQ(loaded.errors, "** warning: the peaks of scan #2 were not in m/z order; they were sorted **\n");
    const std::vector<Peak>& second = loaded.run->scan(2).peaks;
    const std::vector<Peak>& third = loaded.run->scan(3).peaks;
    ASSERT_EQ(second.size(), 4u);
    ASSERT_EQ(third.size(), 4u);
    const double second_mz[] = {300, 400, 500, 500}, second_intensity[] = {4, 2, 1, 3};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(second[i].mz, second_mz[i]) << i;
      EXPECT_EQ(second[i].intensity, second_intensity[i]) << i;
    }
    EXPECT_EQ(third[0].mz, 100);
    EXPECT_EQ(third[1].mz, 200);
    EXPECT_TRUE(std::isnan(third[2].mz) && std::isnan(third[3].mz));
    EXPECT_EQ(third[2].intensity, 5);
    EXPECT_EQ(third[3].intensity, 7);
    EXPECT_EQ(loaded.run->scan(1).peaks[0].mz, run.scan(1).peaks[0].mz);  // in order: untouched
  }
}

// Peak encodings the reader does not decode, and zlib data that does not
// inflate, refuse the run with the cause.
TEST(LoadRun, RefusesUnsupportedEncodings) {
  const struct {
    GeneratorOptions options;
    const char* cause;
  } encodings[] = {
      {[] { GeneratorOptions o; o.compression = "bzip2"; return o; }(),
       "unsupported mzxml compression type; re-convert it with msconvert --mzXML"},
      {[] { GeneratorOptions o; o.byte_order = "little"; return o; }(),
       "unsupported mzxml byte order; re-convert it with msconvert --mzXML"},
      {[] { GeneratorOptions o; o.precision_text = "16"; return o; }(),
       "unsupported mzxml numerical precision; re-convert it with msconvert --mzXML"},
      {[] { GeneratorOptions o; o.compression = "zlib"; return o; }(),  // attribute on plain data
       "the zlib peak data of scan #1 does not inflate: damaged compressed data (incorrect header check)"},
  };
  for (const auto& e : encodings) {
    const Loaded loaded = load_text(make_mzxml(make_small_run(1), e.options));
    EXPECT_FALSE(loaded.run) << e.cause;
    EXPECT_EQ(loaded.cause, e.cause);
  }
}

// The peaks decoded on threads while the calling thread reads on: the same
// run, warnings and cause as one thread gives, for files that load cleanly
// and for each kind of trouble (warnings of every kind, a stale index, a
// scan whose peaks cannot be found, an encoding refused in the middle of
// the run). The MS1 scans hold enough peaks to be handed to the workers.
TEST(LoadRun, LoadsTheSameOnThreads) {
  MsRun run = make_small_run(60, 2, 2100);  // MS1, MS2, MS2, MS1, ...: 180 scans
  run.scans[40].header.num = 999;                 // numbers off the schema
  run.scans[90].header.retentionTime = 1.0;       // time going back
  std::swap(run.scans[60].peaks[5], run.scans[60].peaks[900]);  // peaks out of order
  run.scans[120].header.retentionTime += 100;     // a long MS1 gap
  auto text = [&](auto&& adjust) {
    GeneratorOptions options;
    adjust(options);
    return make_mzxml(run, options);
  };
  const std::string plain = text([](GeneratorOptions&) {});
  std::string refused_midway = plain;
  size_t at = 0;
  for (int k = 0; k < 150; ++k) at = refused_midway.find("byteOrder=\"network\"", at + 1);
  refused_midway.replace(at, 19, "byteOrder=\"netwerk\"");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"32-bit peaks", plain},
      {"64-bit peaks", text([](GeneratorOptions& o) { o.precision = 64; })},
      {"zlib", text([](GeneratorOptions& o) { o.zlib = true; })},
      {"an odd number of values in every scan", text([](GeneratorOptions& o) { o.extra_values = 1; })},
      {"a stale index", text([](GeneratorOptions& o) { o.index_shift = 3; })},
      {"peak data not found in one scan", break_peak_data(plain, 100)},
      {"an encoding refused midway", refused_midway},
  };
  for (const auto& c : cases) {
    const std::string path = write_text("threads.mzXML", c.text);
    std::string serial_text, serial_errors, serial_cause;
    for (const int threads : {1, 2, 3, 8}) {
      testing::internal::CaptureStderr();
      std::string cause;
      const std::unique_ptr<MsRun> loaded = load_run(path, cause, threads);
      const std::string errors = testing::internal::GetCapturedStderr();
      // Every header field and every peak, as the generator writes them.
      const std::string again = loaded ? make_mzxml(*loaded) + std::to_string(loaded->totalPeaks) + loaded->sha1 : "";
      if (threads == 1) {
        serial_text = again;
        serial_errors = errors;
        serial_cause = cause;
        continue;
      }
      EXPECT_TRUE(again == serial_text) << c.name << ", " << threads << " threads";
      EXPECT_EQ(errors, serial_errors) << c.name << ", " << threads << " threads";
      EXPECT_EQ(cause, serial_cause) << c.name << ", " << threads << " threads";
    }
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "an encoding refused midway") {
      EXPECT_TRUE(serial_text.empty());
      EXPECT_EQ(serial_cause, "unsupported mzxml byte order; re-convert it with msconvert --mzXML");
    } else {
      EXPECT_FALSE(serial_text.empty());
    }
    EXPECT_NE(serial_errors.find("scan numbers did not obey"), std::string::npos);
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

// Files written by other software. The small ones are kept in
// mzxml/testdata (PROVENANCE.md there); the others are read from the shared
// data folder when it is present. The expected scan and peak counts are the
// number of scan elements and the sum of their peaksCount attributes.
std::string real_file(const std::string& name) {
  for (const std::string folder : {VEXILOR_SOURCE_DIR "/mzxml/testdata/", VEXILOR_SOURCE_DIR "/../shared/data/real/"})
    if (std::filesystem::exists(folder + name)) return folder + name;
  return std::string();
}

TEST(LoadRun, RealFiles) {
  const struct {
    const char* file;
    int scans;
    int64_t peaks;
    bool rebuilt;  // the index is missing or stale
  } cases[] = {
      {"compassxport303_maldi_2.1.mzXML", 1, 22431, false},
      {"maldiquantforeign_tiny1_3.0.mzXML", 1, 5, true},  // indexOffset 0, under 4096 bytes
      {"maldiquantforeign_tiny1_zlib_3.0.mzXML", 1, 5, true},
      {"msconvert_ltqft_ms1ms2_32.mzXML", 48, 305214, false},
      {"msconvert_ltqft_ms1ms2_32_noindex.mzXML", 48, 305214, true},
      {"msconvert_ms1ms2ms3_32.mzXML", 229, 106059, false},
      {"msconvert_orbitrap_ms1ms2_32.mzXML", 387, 125494, false},  // no parentFile
      {"msconvert_orbitrap_ms1ms2_32_zlib.mzXML", 443, 31709, false},
      {"msconvert_orbitrap_ms1ms2_64.mzXML", 387, 125494, false},
      {"msconvert_qexactive_ms1ms2_32.mzXML", 425, 133990, false},
      {"openms1.6_thermo2mzxml_noindex_2.1.mzXML", 5, 25818, true},
      {"openms2.6_qexactive_ms1ms2_3.1.mzXML", 425, 133990, false},  // one-line scans, id = "N" index
      {"openms_fileconverter_ltq_3.1.mzXML", 10, 3149, false},
      {"openms_openswath_noindex_2.1.mzXML", 114, 323, true},
      {"openms_spectrast_ms2_3.1.mzXML", 3, 908, true},  // stale index offset and entries
      {"openms_testfile_64bit_noindex_2.1.mzXML", 3, 9, true},
      {"openms_testfile_zlib_noindex_2.1.mzXML", 4, 14, true},
      {"pwiz3.0.10273_qexactive_zlib_3.2.mzXML", 4, 11411, true},  // entries 35 bytes past each scan
      {"readw431_itraq_ms2_2.0.mzXML", 5, 10493, false},
  };
  int found = 0;
  for (const auto& c : cases) {
    const std::string path = real_file(c.file);
    if (path.empty()) continue;
    ++found;
    const Loaded loaded = load_path(path);
    ASSERT_TRUE(loaded.run) << c.file << ": " << loaded.cause;
    const MsRun& run = *loaded.run;
    EXPECT_EQ(run.scan_total(), c.scans) << c.file;
    EXPECT_EQ(run.totalPeaks, c.peaks) << c.file;
    EXPECT_EQ(loaded.errors.find(kRebuiltWarning) != std::string::npos, c.rebuilt) << c.file << "\n" << loaded.errors;
    EXPECT_EQ(loaded.errors.find("peak counts"), std::string::npos) << c.file << "\n" << loaded.errors;
    EXPECT_EQ(loaded.errors.find("m/z order"), std::string::npos) << c.file << "\n" << loaded.errors;
    std::vector<uint32_t> nums;
    for (const Scan& scan : run.scans) {
      const std::string& polarity = scan.header.polarity;
      EXPECT_TRUE(polarity == "+" || polarity == "-" || polarity == "any" || polarity.empty())
          << c.file << " num " << scan.header.num << ": [" << scan.header.polarity << "]";
      EXPECT_GE(scan.header.msLevel, 1u) << c.file << " num " << scan.header.num;
      EXPECT_EQ(scan.peaks.size(), scan.header.peaksCount) << c.file << " num " << scan.header.num;
      nums.push_back(scan.header.num);
    }
    // Every scan once: a stale entry must not read a neighbour in its place.
    std::sort(nums.begin(), nums.end());
    EXPECT_EQ(std::adjacent_find(nums.begin(), nums.end()), nums.end()) << c.file;
  }
  EXPECT_GE(found, 9);  // the repository's own fixtures at least
}

// Pairs of files holding the same scans in different layouts, encodings or
// converters read the same. The 64-bit file's peaks are compared after
// rounding to float, the precision of the acquisition's 32-bit twin.
TEST(LoadRun, RealFilesWrittenTwoWaysReadTheSame) {
  const struct {
    const char* a;
    const char* b;
    bool round_b;
  } pairs[] = {
      {"maldiquantforeign_tiny1_3.0.mzXML", "maldiquantforeign_tiny1_zlib_3.0.mzXML", false},
      {"msconvert_ltqft_ms1ms2_32.mzXML", "msconvert_ltqft_ms1ms2_32_noindex.mzXML", false},
      {"msconvert_orbitrap_ms1ms2_32.mzXML", "msconvert_orbitrap_ms1ms2_64.mzXML", true},
      {"msconvert_qexactive_ms1ms2_32.mzXML", "openms2.6_qexactive_ms1ms2_3.1.mzXML", false},
  };
  for (const auto& p : pairs) {
    const std::string path_a = real_file(p.a), path_b = real_file(p.b);
    if (path_a.empty() || path_b.empty()) continue;
    const Loaded a = load_path(path_a);
    const Loaded b = load_path(path_b);
    ASSERT_TRUE(a.run && b.run) << p.a;
    ASSERT_EQ(a.run->scan_total(), b.run->scan_total()) << p.a;
    for (int k = 1; k <= a.run->scan_total(); ++k) {
      const Scan& x = a.run->scan(k);
      const Scan& y = b.run->scan(k);
      EXPECT_EQ(x.header.msLevel, y.header.msLevel) << p.a << " " << k;
      EXPECT_NEAR(x.header.retentionTime, y.header.retentionTime, 1e-3) << p.a << " " << k;
      if (y.header.precursorMz != 0) {  // OpenMS writes 0 where the source had no selected m/z
        EXPECT_NEAR(x.header.precursorMz, y.header.precursorMz, 1e-4) << p.a << " " << k;
      }
      EXPECT_EQ(x.header.precursorCharge, y.header.precursorCharge) << p.a << " " << k;
      ASSERT_EQ(x.peaks.size(), y.peaks.size()) << p.a << " " << k;
      for (size_t i = 0; i < x.peaks.size(); ++i) {
        const double mz = p.round_b ? static_cast<float>(y.peaks[i].mz) : y.peaks[i].mz;
        const double intensity = p.round_b ? static_cast<float>(y.peaks[i].intensity) : y.peaks[i].intensity;
        EXPECT_EQ(x.peaks[i].mz, mz) << p.a << " " << k;
        EXPECT_EQ(x.peaks[i].intensity, intensity) << p.a << " " << k;
      }
    }
  }
}

// What each real writer puts where the reader once missed it.
TEST(LoadRun, RealFilesFieldsOnceMissed) {
  // ReAdW ends the precursor element's start tag right after the charge.
  const Loaded readw = load_path(real_file("readw431_itraq_ms2_2.0.mzXML"));
  ASSERT_TRUE(readw.run);
  for (const Scan& scan : readw.run->scans) {
    EXPECT_TRUE(scan.header.precursorCharge == 2 || scan.header.precursorCharge == 3) << scan.header.num;
    EXPECT_GT(scan.header.precursorIntensity, 0) << scan.header.num;
  }
  // msconvert writes no parentFile when the source names no file, and ends
  // the precursor element's start tag after windowWideness.
  const Loaded orbitrap = load_path(real_file("msconvert_orbitrap_ms1ms2_32_zlib.mzXML"));
  ASSERT_TRUE(orbitrap.run);
  EXPECT_TRUE(orbitrap.run->parentFiles.empty());
  int ms2 = 0;
  for (const Scan& scan : orbitrap.run->scans)
    if (scan.header.msLevel == 2) {
      ++ms2;
      EXPECT_EQ(scan.header.activationMethod, "HCD") << scan.header.num;
      EXPECT_NEAR(scan.header.windowWideness, 1.4, 1e-6) << scan.header.num;
    }
  EXPECT_EQ(ms2, 37);
  // A stale index: each entry 35 bytes past its scan's start tag, so the
  // scans are the file's own four, nums 210 to 213.
  const Loaded pwiz = load_path(real_file("pwiz3.0.10273_qexactive_zlib_3.2.mzXML"));
  ASSERT_TRUE(pwiz.run);
  ASSERT_EQ(pwiz.run->scan_total(), 4);
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(pwiz.run->scan(k).header.num, 209u + k);
}

}  // namespace
}  // namespace vexilor
