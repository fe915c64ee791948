#include "input/run_input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing.h"
#include "testsupport/generator.h"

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
  // The mzML behind a document type whose internal subset of `size` bytes
  // names the other root in its values.
  const auto behind_doctype = [&mzml](size_t size) {
    std::string subset;
    while (subset.size() < size) subset += "  <!ENTITY e" + std::to_string(subset.size()) + " \"<mzXML>\">\n";
    const size_t prolog_end = mzml.find("?>\n") + 3;
    return mzml.substr(0, prolog_end) + "<!DOCTYPE indexedmzML [\n" + subset + "]>\n" + mzml.substr(prolog_end);
  };
  const struct {
    const char* name;
    std::string content;  // "-": no file of that name
    RunFormat format;
  } cases[] = {
      {"m.mzXML", behind_doctype(100000), RunFormat::mzML},
      {"n.mzXML.gz", gzip_bytes(behind_doctype(100000)), RunFormat::mzML},
      // Beyond 16 MiB inflated the look stops and the name decides.
      {"o.mzXML.gz", gzip_bytes(behind_doctype(size_t{17} << 20)), RunFormat::mzXML},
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

// The root is found after a document type declaration of any size: runs
// with a 100 KB internal subset load as they do without it, plain or
// inflated, with the same warnings. (Files without an index: the subset
// moves every byte position.)
TEST(RunInput, RootFoundAfterALargeDocumentType) {
  const std::string dir = test_support::scratch_dir();
  std::string subset;
  for (int i = 0; subset.size() < 100000; ++i)
    subset += "  <!ENTITY e" + std::to_string(i) + " \"a value > with ] in it\">\n  <!-- ]> -->\n";
  auto with_doctype = [&](const std::string& text, const char* root) {
    const size_t prolog_end = text.find("?>\n") + 3;
    return text.substr(0, prolog_end) + "<!DOCTYPE " + root + " [\n" + subset + "]>\n" + text.substr(prolog_end);
  };
  GeneratorOptions no_index;
  no_index.write_index = false;
  const std::string mzxml = make_mzxml(make_small_run(3, 1, 4), no_index);
  const std::string mzml =
      test_support::read_file(VEXILOR_SOURCE_DIR "/mzml/testdata/example_head_zlib32_noindex.mzML");
  ASSERT_FALSE(mzml.empty());
  const struct {
    const char* name;
    std::string plain;
    const char* root;
    RunFormat format;
  } cases[] = {
      {"run.mzML", mzml, "mzML", RunFormat::mzML},
      {"run.mzXML", mzxml, "mzXML", RunFormat::mzXML},
  };
  for (const auto& c : cases) {
    const std::string plain = dir + "/plain_" + c.name;
    test_support::write_file(plain, c.plain);
    const Opened want = open_captured(plain);
    ASSERT_TRUE(want.opened.run) << c.name << ": " << want.opened.error;
    const std::string text = with_doctype(c.plain, c.root);
    ASSERT_GT(text.size(), c.plain.size() + 100000);
    for (const bool gz : {false, true}) {
      const std::string path = dir + "/" + c.name + (gz ? ".gz" : "");
      test_support::write_file(path, gz ? gzip_bytes(text) : text);
      const Opened o = open_captured(path);
      ASSERT_TRUE(o.opened.run) << path << ": " << o.opened.error;
      EXPECT_EQ(o.opened.format, c.format) << path;
      EXPECT_EQ(o.errors, want.errors) << path;
      EXPECT_EQ(o.opened.run->scan_total(), want.opened.run->scan_total()) << path;
      EXPECT_EQ(o.opened.run->totalPeaks, want.opened.run->totalPeaks) << path;
    }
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

namespace vexilor {
namespace {

// TMPDIR set (or unset, for nullptr) while it lives; the old value back
// after.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value == nullptr)
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", value, 1);
  }
  ~ScopedTmpdir() {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// What this process's descriptors name inside folder (an unnamed file
// shows as "folder/#12345 (deleted)").
std::vector<std::string> descriptors_into(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.compare(0, folder.size() + 1, folder + "/") == 0) found.push_back(target);
  }
  return found;
}

// bytes deflated as one gzip member at zlib's tightest level.
std::string gzip_tight(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A .gz run goes to TMPDIR when it is set, else to the system's temporary
// folder; a folder that cannot take it is named in the refusal.
TEST(RunInput, GzipRunsInflateIntoTmpdir) {
  const std::string dir = test_support::scratch_dir();
  const std::string path = dir + "/run.mzXML.gz";
  test_support::write_file(path, gzip_bytes(make_mzxml(make_small_run(3, 1, 5))));
  const std::string chosen = dir + "/chosen";
  fs::create_directories(chosen);
  const struct {
    const char* tmpdir;  // nullptr: unset
    std::string folder;  // where the copy must be
  } cases[] = {{chosen.c_str(), chosen}, {"", P_tmpdir}, {nullptr, P_tmpdir}};
  for (const auto& c : cases) {
    const ScopedTmpdir tmpdir(c.tmpdir);
    const std::string row = c.tmpdir == nullptr ? "unset" : c.tmpdir;
    const OpenedRun opened = open_run(path);
    ASSERT_TRUE(opened.run) << row << ": " << opened.error;
    const std::string target = fs::read_symlink(opened.path()).string();
    EXPECT_EQ(target.compare(0, c.folder.size() + 1, c.folder + "/"), 0) << row << ": " << target;
    EXPECT_TRUE(fs::is_empty(chosen)) << row;
  }
  const ScopedTmpdir missing((dir + "/missing").c_str());
  const OpenedRun opened = open_run(path);
  EXPECT_FALSE(opened.run);
  EXPECT_EQ(opened.error, "cannot keep the inflated run in a temporary file: No such file or directory (in [" + dir +
                              "/missing]; set TMPDIR to a folder that can hold it)");
}

// The inflation stops before it would leave less than the smaller of 1 GiB
// and 5 % of the file system free, as the free-space reading (replaced
// here) gives it, or go past 1000 times the file's size; the cause names
// the folder, the room and the fix, and the copy is gone with the refusal.
// The bombs are made here: a run of one byte (deflate's tightest packing,
// about 1030 to 1) and a file of 1 MiB members that inflates to 600 MiB at
// about 130 to 1.
TEST(RunInput, GzipInflationStopsWithinBounds) {
  const std::string dir = test_support::scratch_dir();
  const std::string folder = dir + "/tmp";
  fs::create_directories(folder);
  const ScopedTmpdir tmpdir(folder.c_str());
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::string run = gzip_bytes(make_mzxml(make_small_run(3, 1, 5)));
  const std::string zeros = gzip_tight(std::string(10 * kMiB, '\0'));
  std::string member_text(kMiB, '\0');
  for (size_t i = 0; i < member_text.size(); i += 1024) member_text[i] = static_cast<char>('a' + i / 1024 % 26);
  const std::string member = gzip_tight(member_text);
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += member;
  ASSERT_GT(zeros.size() * 1000, 0u);
  ASSERT_LT(zeros.size() * 1000, 10 * kMiB);
  ASSERT_LT(600 * kMiB, wide.size() * 1000);  // within the ratio: only the room stops it
  const std::string rule =
      " (the smaller of 1 GiB and 5 % of that file system) must stay free; free space there or set TMPDIR to a folder "
      "with more room";
  const std::string no_room = "not enough free space in [" + folder + "] to inflate the run: ";
  const struct {
    const char* what;
    const std::string& bytes;
    FolderSpace space;
    bool readable;       // false: the reading fails
    std::string prefix;  // the whole cause when suffix is empty; empty: the run loads
    std::string suffix;
  } cases[] = {
      {"a run with room", run, {600 * kMiB, 10 * kGiB}, true, "", ""},
      {"too little room before inflating", run, {900 * kMiB, 100 * kGiB}, true,
       no_room + "900.0 MiB left, and 1.0 GiB" + rule, ""},
      {"1.5 GiB free", wide, {kGiB + kGiB / 2, 100 * kGiB}, true, no_room + "1.0 GiB left after 51",
       " MiB inflated, and 1.0 GiB" + rule},
      {"5 % of a 10 GiB file system", wide, {520 * kMiB, 10 * kGiB}, true, no_room + "51",
       " MiB inflated, and 512.0 MiB" + rule},
      {"beyond 1000 times the file's size", zeros, {100 * kGiB, 1000 * kGiB}, true,
       "the gzip file inflates to more than 1000 times its size of " + std::to_string(zeros.size()) +
           " bytes, far tighter than a run packs: it is damaged or made to fill the disk; if it is a run, inflate it "
           "with gunzip and give the inflated file",
       ""},
      {"free space unreadable", run, {}, false,
       "cannot read the free space of [" + folder + "]: Input/output error; set TMPDIR to another folder", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/run.mzXML.gz";
    test_support::write_file(path, c.bytes);
    int readings = 0;
    testing::internal::CaptureStderr();
    OpenedRun opened = open_run(path, 1, [&](const std::string& where, FolderSpace& space, std::string& error) {
      ++readings;
      EXPECT_EQ(where, folder) << c.what;
      space = c.space;
      error = "Input/output error";
      return c.readable;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_GE(readings, 1) << c.what;
    fs::remove(path);
    if (c.prefix.empty()) {
      EXPECT_TRUE(opened.run) << c.what << ": " << opened.error;
      continue;
    }
    EXPECT_FALSE(opened.run) << c.what;
    if (c.suffix.empty()) {
      EXPECT_EQ(opened.error, c.prefix) << c.what;
    } else {
      EXPECT_EQ(opened.error.compare(0, c.prefix.size(), c.prefix), 0) << c.what << ": " << opened.error;
      EXPECT_TRUE(opened.error.size() >= c.suffix.size() &&
                  opened.error.compare(opened.error.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
          << c.what << ": " << opened.error;
    }
    // Nothing is left: no name in the folder, no descriptor on the copy.
    EXPECT_TRUE(fs::is_empty(folder)) << c.what;
    EXPECT_EQ(descriptors_into(folder), std::vector<std::string>()) << c.what;
  }
}

}  // namespace
}  // namespace vexilor
