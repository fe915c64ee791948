#include "input/run_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing.h"
#include "mzxml/generator.h"

namespace vexilor {
namespace {

namespace fs = std::filesystem;

TEST(RunInput, NamesEndInADataSuffix) {
  const struct {
    const char* name;
    size_t length;  // 0: not a run's name
    RunFormat format;
    bool gzip;
  } cases[] = {
      {"run.mzXML", 6, RunFormat::mzXML, false},   {"RUN.MZXML", 6, RunFormat::mzXML, false},
      {"run.mzML", 5, RunFormat::mzML, false},     {"dir.d/run.MzMl", 5, RunFormat::mzML, false},
      {"run.mzXML.gz", 9, RunFormat::mzXML, true}, {"run.mzxml.GZ", 9, RunFormat::mzXML, true},
      {"run.mzML.gz", 8, RunFormat::mzML, true},   {".mzml", 5, RunFormat::mzML, false},
      {"run.gz", 0, RunFormat::mzXML, false},      {"run.mzXML.bak", 0, RunFormat::mzXML, false},
      {"run.mzml.gz.tmp", 0, RunFormat::mzXML, false}, {"mzml", 0, RunFormat::mzXML, false},
      {"run.xml", 0, RunFormat::mzXML, false},     {"", 0, RunFormat::mzXML, false},
  };
  for (const auto& c : cases) {
    const RunNameSuffix got = run_name_suffix(c.name);
    EXPECT_EQ(got.length, c.length) << c.name;
    if (c.length == 0) continue;
    EXPECT_EQ(got.format, c.format) << c.name;
    EXPECT_EQ(got.gzip, c.gzip) << c.name;
  }
}

struct Opened {
  OpenedRun opened;
  std::string errors;  // standard error
};

Opened open_captured(const std::string& path) {
  testing::internal::CaptureStderr();
  Opened o{open_run(path), ""};
  o.errors = testing::internal::GetCapturedStderr();
  return o;
}

std::string warning(const std::string& path, const char* format) {
  return "** warning: [" + path + "] holds " + format + ", not what its name says **\n";
}

// The content decides the reader and the format; a name that says
// otherwise is warned about. Refusals name their cause.
TEST(RunInput, ContentDecidesAndRefusalsNameTheCause) {
  const std::string dir = test_support::scratch_dir();
  const std::string mzxml = make_mzxml(make_small_run(2, 1, 3));
  // An mzML file and the mzXML file msconvert made of the same spectra.
  const std::string mzml = test_support::read_file(VEXILOR_SOURCE_DIR "/mzml/testdata/ms1ms2ms3_head_zlib.mzML");
  const std::string twin = test_support::read_file(VEXILOR_SOURCE_DIR "/mzml/testdata/ms1ms2ms3_head.mzXML");
  ASSERT_FALSE(mzml.empty() || twin.empty());
  const std::string neither =
      "the file holds neither mzXML nor mzML (no mzXML, msRun or mzML element near its start)";
  const struct {
    const char* name;
    std::string content;
    bool loads;
    RunFormat format;
    std::string cause;    // when it does not load
    const char* warned;   // the format the warning names, or nullptr
  } cases[] = {
      {"run.mzXML", mzxml, true, RunFormat::mzXML, "", nullptr},
      {"run.mzML", mzxml, true, RunFormat::mzXML, "", "mzXML"},
      {"run.mzXML.gz", gzip_bytes(mzxml), true, RunFormat::mzXML, "", nullptr},
      {"run.mzML.gz", gzip_bytes(mzxml), true, RunFormat::mzXML, "", "mzXML"},
      {"run.mzML", mzml, true, RunFormat::mzML, "", nullptr},
      {"run.mzXML", mzml, true, RunFormat::mzML, "", "mzML"},
      {"run.mzML.gz", gzip_bytes(mzml), true, RunFormat::mzML, "", nullptr},
      {"RUN.MZXML.GZ", gzip_bytes(mzml), true, RunFormat::mzML, "", "mzML"},
      {"run.mzXML", gzip_bytes(mzxml), false, RunFormat::mzXML,
       "the file is gzip-compressed but its name does not end in .gz; add .gz to its name", nullptr},
      {"run.mzXML.gz", mzxml, false, RunFormat::mzXML,
       "the name ends in .gz but the file is not gzip-compressed; remove .gz from its name", nullptr},
      {"run.mzXML", "", false, RunFormat::mzXML, "the file is empty", nullptr},
      {"run.mzML.gz", "", false, RunFormat::mzXML, "the file is empty", nullptr},
      {"run.mzXML.gz", gzip_bytes(""), false, RunFormat::mzXML, "the file is empty once inflated", nullptr},
      {"run.mzXML.gz", gzip_bytes(gzip_bytes(mzxml)), false, RunFormat::mzXML,
       "the file is gzip-compressed twice; inflate it once with gunzip and name it .gz", nullptr},
      {"run.mzXML.gz", gzip_bytes(mzxml).substr(0, 200), false, RunFormat::mzXML,
       "the gzip file cannot be inflated: the compressed data is truncated", nullptr},
      {"run.mzML", "plain text\n", false, RunFormat::mzXML, neither, nullptr},
      {"run.mzXML", "plain text\n", false, RunFormat::mzXML, "not an mzXML file (no msRun element)", nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    test_support::write_file(path, c.content);
    const Opened o = open_captured(path);
    fs::remove(path);
    const std::string row = std::string(c.name) + " " + (c.loads ? "loads" : c.cause);
    const std::string warned = c.warned == nullptr ? "" : warning(path, c.warned);
    if (!c.loads) {
      EXPECT_EQ(o.errors, warned) << row;
      EXPECT_FALSE(o.opened.run) << row;
      EXPECT_EQ(o.opened.error, c.cause) << row;
      continue;
    }
    ASSERT_TRUE(o.opened.run) << row << ": " << o.opened.error;
    EXPECT_EQ(o.opened.format, c.format) << row;
    EXPECT_EQ(o.opened.run->from_mzml(), c.format == RunFormat::mzML) << row;
    // The same content under its own plain name: the same run, and the
    // same loading warnings after the one about the name.
    const std::string plain = dir + (c.format == RunFormat::mzML ? "/plain.mzML" : "/plain.mzXML");
    test_support::write_file(plain, c.format == RunFormat::mzML ? mzml : mzxml);
    const Opened want = open_captured(plain);
    ASSERT_TRUE(want.opened.run) << row;
    EXPECT_EQ(o.errors, warned + want.errors) << row;
    ASSERT_EQ(o.opened.run->scan_total(), want.opened.run->scan_total()) << row;
    EXPECT_EQ(o.opened.run->totalPeaks, want.opened.run->totalPeaks) << row;
  }
  // Both readers check a run alike: the mzML file and msconvert's mzXML of
  // it give the same scans and the same warnings (a gap lies between two
  // MS1 scans, not before the first).
  test_support::write_file(dir + "/a.mzML", mzml);
  test_support::write_file(dir + "/b.mzXML", twin);
  const Opened from_mzml = open_captured(dir + "/a.mzML");
  const Opened from_mzxml = open_captured(dir + "/b.mzXML");
  ASSERT_TRUE(from_mzml.opened.run && from_mzxml.opened.run);
  EXPECT_EQ(from_mzml.errors, from_mzxml.errors);
  EXPECT_EQ(from_mzml.errors.find("MS1 scans had delays"), std::string::npos) << from_mzml.errors;
  ASSERT_EQ(from_mzml.opened.run->scan_total(), from_mzxml.opened.run->scan_total());
  for (int k = 1; k <= from_mzxml.opened.run->scan_total(); ++k)
    EXPECT_EQ(from_mzml.opened.run->scan(k).header.msLevel, from_mzxml.opened.run->scan(k).header.msLevel) << k;
  // What the file system refuses, in its own words.
  fs::create_directories(dir + "/folder.mzXML");
  fs::create_directories(dir + "/folder.mzXML.gz");
  const struct {
    const char* name;
    const char* cause;
  } system_cases[] = {
      {"missing.mzXML", "No such file or directory"},
      {"missing.mzXML.gz", "No such file or directory"},
      {"folder.mzXML", "Is a directory"},
      {"folder.mzXML.gz", "Is a directory"},
  };
  for (const auto& c : system_cases) EXPECT_EQ(open_captured(dir + "/" + c.name).opened.error, c.cause) << c.name;
}

// The format is known before the load, for the console: what the first
// bytes show (inflated for a .gz name, even from a file cut short), else
// what the name says, also for a name that is no file.
TEST(RunInput, FormatIsKnownBeforeTheLoad) {
  const std::string dir = test_support::scratch_dir();
  const std::string mzxml = make_mzxml(make_small_run(2, 1, 3));
  const std::string mzml = test_support::read_file(VEXILOR_SOURCE_DIR "/mzml/testdata/ms1ms2ms3_head_zlib.mzML");
  ASSERT_FALSE(mzml.empty());
  const struct {
    const char* name;
    std::string content;  // "-": no file of that name
    RunFormat format;
  } cases[] = {
      {"a.mzML", mzml, RunFormat::mzML},
      {"b.mzXML", mzml, RunFormat::mzML},
      {"c.mzML", mzxml, RunFormat::mzXML},
      {"d.mzXML.gz", gzip_bytes(mzml), RunFormat::mzML},
      {"e.mzML.gz", gzip_bytes(mzxml), RunFormat::mzXML},
      {"f.mzXML.gz", gzip_bytes(mzml).substr(0, 2000), RunFormat::mzML},
      {"g.mzML", "plain text\n", RunFormat::mzML},
      {"h.mzXML", "plain text\n", RunFormat::mzXML},
      {"i.mzML", "", RunFormat::mzML},
      {"j.mzML", gzip_bytes(mzxml), RunFormat::mzML},    // refused: gzip without .gz
      {"k.mzML.gz", mzxml, RunFormat::mzXML},            // refused: .gz without gzip
      {"l.mzXML.gz", gzip_bytes("plain text\n"), RunFormat::mzXML},
      {"missing.mzML", "-", RunFormat::mzML},
      {"missing.mzXML.gz", "-", RunFormat::mzXML},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    if (c.content != "-") test_support::write_file(path, c.content);
    EXPECT_EQ(sniff_run_format(path), c.format) << c.name;
  }
}

// A .gz run is inflated outside its folder into a file without a name:
// nothing appears beside the input, the run can be read again through its
// path while it is kept, and the copy is gone when it is released.
TEST(RunInput, GzipCopyLeavesNothingBehind) {
  const std::string dir = test_support::scratch_dir();
  const std::string path = dir + "/run.mzXML.gz";
  const std::string mzxml = make_mzxml(make_small_run(3, 1, 5));
  test_support::write_file(path, gzip_bytes(mzxml));
  std::string source;
  {
    OpenedRun opened = open_run(path);
    ASSERT_TRUE(opened.run) << opened.error;
    source = opened.path();
    EXPECT_NE(source, path);
    EXPECT_EQ(test_support::read_file(source), mzxml);
    OpenedRun moved = std::move(opened);  // the copy goes with the run
    EXPECT_EQ(test_support::read_file(source), mzxml);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"run.mzXML.gz"});
  }
  EXPECT_FALSE(fs::exists(source));
  // A plain run is read where it is.
  const std::string plain = dir + "/run.mzXML";
  test_support::write_file(plain, mzxml);
  EXPECT_EQ(open_run(plain).path(), plain);
}

}  // namespace
}  // namespace vexilor
