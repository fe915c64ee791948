#include "common/testing.h"
#include "mzxml/mzxml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/generator.h"

namespace vexilor {
namespace {

namespace pattern = mzxml_pattern;

// Equal names give equal paths, so a test that reuses a name works on the same file again.
std::string scratch(const std::string& name) { return test_support::scratch_dir() + "/" + name; }

// Returns the path, so that writing a file and opening it fit in one expression inside
// ASSERT_TRUE.
std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = scratch(name);
  test_support::write_file(path, text);
  return path;
}

// The hand-written searches must give what Boost.Regex gives for the same
// expression: found or not, both groups and the end of the match. The
// texts are lines as converters, OpenMS and our writer lay them out, plus
// near misses around each rule.
TEST(MzxmlPatterns, HandWrittenSearchesAgreeWithTheExpressions) {
  const std::vector<std::string> texts = {
      "",
      "    <scan num=\"1\"",
      "\t<scan",
      "<scan",
      "<scan\r",
      "<scanner num=\"1\">",
      "</scan>",
      "\t\tnum = \"1\"",
      "\t\tmsLevel = \"2\"",
      "num=\"12\" num=\"13\"",
      "num=\"\" num=\"7\"",
      "num = \"-5\"",
      "msLevel=\"10\"",
      "msLevel=\"3\" msLevel=\"4\"",
      "\t\t<scan num=\"5\" msLevel=\"2\" peaksCount=\"10\" polarity=\"+\" scanType=\"Full\" "
      "retentionTime=\"PT1.5S\" lowMz=\"100\" highMz=\"2000.5\" totIonCurrent=\"1.5e+07\" "
      "basePeakMz=\"500.25\" basePeakIntensity=\"1234.5\" collisionEnergy=\"35.0\" >",
      "          polarity=\"-\"",
      "polarity=\"\"",
      "polarity=\"+",
      "scanType=\"Full\"",
      "scanType=\"Full\" centroided=\"1\"",
      "scanType=\"a\"b\"",
      "scanType=\"\"",
      "scanType=\"\"\"",
      "scanType=\"x y\"",
      "retentionTime=\"PT0.5M\"",
      "lowMz=\"100.5\"",
      "lowMz=\".5\" lowMz=\"7\"",
      "lowMz=\"5.\"",
      "lowMz=\".\" highMz=\"1e5\"",
      "highMz=\"-1.5E-3\"",
      "highMz=\"+2\"",
      "highMz=\"1e\"",
      "highMz=\"1e+\" highMz=\"3\"",
      "basePeakMz=\"1 2\"",
      "basePeakIntensity=\"2.8093328e06\"",
      "totIonCurrent=\"8.474933e06\"",
      "totIonCurrent=\"abc\" totIonCurrent=\"4\"",
      "peaksCount=\"202\"",
      "peaksCount=\"-3\"",
      "peaksCount=\"\"",
      "ionisationEnergy=\"70\"",
      "collisionEnergy=\"30.0\"",
      "collisionEnergy=\"30.0\"collisionEnergy=\"x\"",
      "      <peaks precision=\"32\"",
      "<peaks>",
      "<peaks",
      "<peaks \t x",
      "<peakse precision",
      "<peaks compressionType=\"none\" compressedLen=\"0\" precision=\"64\" byteOrder=\"network\" "
      "contentType=\"m/z-int\">QsgAAD+AAAA=</peaks>",
      "precision=\"32\" precision=\"64\"",
      "byteOrder=\"little\"",
      "compressionType=\"zlib\"",
      "<a>x y</peaks><b>QsgA</peaks>",
      "<precursorMz>5</peaks>",
      "><peaks>",
      ">></peaks>",
      ">AAAA\n</peaks>",
      "    <offset id=\"1\">1520</offset>",
      "<offset id = \"1\" >5460</offset>",
      "<offset id=\"-2\">7\"</offset>",
      "<offset\tid=\"3\"   >8</offset><offset id=\"4\">9</offset>",
      "<offsetid=\"1\">5</offset>",
      "<offset id=\"1\">-5</offset>",
      "<offset id=\"\">5</offset>",
      std::string("<scan\xa0num=\"1\"") + "\x85",
      std::string("num\xa0=\"1\" <peaks\xa0"),
      "      <precursorMz precursorScanNum=\"619\" precursorIntensity=\"7.2420855e06\" precursorCharge=\"1\" "
      "activationMethod=\"HCD\" windowWideness=\"1.0\">313.179832623487</precursorMz>",
      "<precursorMz precursorIntensity=\"7242085\" precursorCharge=\"1\" windowWideness=\"1\" "
      "activationMethod=\"HCID\" >313.17</precursorMz>",
      "\t\t<precursorMz precursorCharge=\"2\" >500.25</precursorMz>",
      "<precursorMz precursorCharge=\"2\">500.25</precursorMz>",
      "<precursorMz>1.5</precursorMz> <precursorMz>2.5</precursorMz>",
      "<precursorMz a=\">1\">2.</precursorMz>x</precursorMz>",
      "<precursorMz>>..</precursorMz>",
      "<precursorMz>x</precursorMz>",
      "<precursorMz>12</precursorMz",
      "</precursorMz>5</precursorMz>",
      "<precursorMz precursorIntensity=\"\" >1</precursorMz>",
      "<precursorMz precursorIntensity=\"5\" precursorIntensity=\"6\" x=\"\" >1</precursorMz>",
      "<precursorMz activationMethod=\"CID\" activationMethod=\"ETD\">1</precursorMz>",
      "<precursorMz activationMethod=\"CID\" x activationMethod=\"ETD\"y\" >1</precursorMz>",
      "<precursorMz windowWideness=\"2\" </precursorMz>",
      "<precursorMz windowWideness=\"2\" " " </precursorMz><precursorMz windowWideness=\"3\" >4</precursorMz>",
      "<precursorMz  precursorCharge=\"3\" \" >7</precursorMz>",
      "<precursorMzprecursorCharge=\"3\" >7</precursorMz>",
      // The last attribute of the start tag: its quote followed by '>',
      // '/' or a tab as well as by a blank (ReAdW, msconvert).
      "<precursorMz precursorScanNum=\"0\" precursorIntensity=\"4.76594e+007\" precursorCharge=\"3\">645.37414551"
      "</precursorMz>",
      "<precursorMz precursorIntensity=\"9\">1</precursorMz>",
      "<precursorMz activationMethod=\"CID\"/>1</precursorMz>",
      "<precursorMz windowWideness=\"2\"\t>1</precursorMz>",
      "<precursorMz precursorCharge=\"3\"x\">7</precursorMz>",
      "<precursorMz windowWideness=\"2\"x activationMethod=\"ETD\"></precursorMz>",
      "<precursorMz precursorCharge=\"3\"></precursorMz>",
      "<precursorMz precursorScanNum=\"3308\" precursorScanNum=\"x\"y\">409.77</precursorMz>",
      "<precursorMz precursorScanNum=\"\">1</precursorMz>",
  };
  const pattern::Id hand_written[] = {
      pattern::kIndexEntry,     pattern::kScanStart,         pattern::kHeaderEnd,        pattern::kNum,
      pattern::kMsLevel,        pattern::kPolarity,          pattern::kScanType,         pattern::kRetentionTime,
      pattern::kLowMz,          pattern::kHighMz,            pattern::kBasePeakMz,       pattern::kBasePeakIntensity,
      pattern::kTotIonCurrent,  pattern::kPeaksCount,        pattern::kIonisationEnergy, pattern::kCollisionEnergy,
      pattern::kPrecision,      pattern::kCompression,       pattern::kByteOrder,        pattern::kPeakData,
      pattern::kPrecursorMz,    pattern::kPrecursorIntensity, pattern::kPrecursorCharge,  pattern::kActivationMethod,
      pattern::kWindowWideness, pattern::kPrecursorScanNum,
  };
  for (pattern::Id id : hand_written) {
    for (const std::string& text : texts) {
      pattern::Match ours, boost;
      const bool found = pattern::search(id, text, ours);
      ASSERT_EQ(found, pattern::search_regex(id, text, boost)) << pattern::expression(id) << " on [" << text << "]";
      if (!found) continue;
      EXPECT_EQ(ours.group1, boost.group1) << pattern::expression(id) << " on [" << text << "]";
      EXPECT_EQ(ours.group2, boost.group2) << pattern::expression(id) << " on [" << text << "]";
      EXPECT_EQ(ours.end, boost.end) << pattern::expression(id) << " on [" << text << "]";
    }
  }
  // The header reader skips searches whose attribute name is absent: the
  // same header as trying every expression on every line.
  for (const std::string& text : texts) {
    ScanHeader fast, slow;
    pattern::read_scan_attributes(text, fast);
    pattern::read_scan_attributes(text, slow, true);
    const auto fields = [](const ScanHeader& h) {
      return std::make_tuple(h.num, h.msLevel, h.peaksCount, h.totIonCurrent, h.retentionTime, h.basePeakMz,
                             h.basePeakIntensity, h.collisionEnergy, h.ionisationEnergy, h.lowMz, h.highMz,
                             h.precursorMz, h.precursorCharge, h.precursorIntensity, h.activationMethod,
                             h.windowWideness, h.scanType, h.polarity, h.precursorScanNum);
    };
    EXPECT_TRUE(fields(fast) == fields(slow)) << "[" << text << "]";
  }
}

// Captured text is read the way formatted stream input reads numbers.
TEST(MzxmlNumbers, ConvertLikeStreamInput) {
  // Each text is read for all three targets, since the limits differ. "4294967296" saturates to
  // 4294967295 and 2147483647 but fits the 64-bit target. A minus sign wraps an unsigned result
  // only while the magnitude fits 32 bits: "-100" gives 4294967296 - 100 = 4294967196, but
  // "-9223372036854775808" saturates to 4294967295 instead of giving the 0 of its low 32 bits. The
  // smallest 64-bit value comes from numeric_limits because 9223372036854775808 without its sign
  // does not fit a signed 64-bit literal.
  const struct {
    const char* text;
    uint32_t u32;
    int32_t i32;
    int64_t i64;
  } integers[] = {
      {"42", 42, 42, 42},
      {"  7 rest", 7, 7, 7},
      {"+3", 3, 3, 3},
      {"-1", 4294967295u, -1, -1},  // unsigned: wraps modulo 2^32
      {"-100", 4294967196u, -100, -100},
      {"4294967295", 4294967295u, 2147483647, 4294967295},
      {"4294967296", 4294967295u, 2147483647, 4294967296},  // out of range: saturates
      {"99999999999999999999999", 4294967295u, 2147483647, 9223372036854775807},
      {"-9223372036854775808", 4294967295u, -2147483647 - 1, std::numeric_limits<int64_t>::min()},
      {"2\" precursorCharge", 2, 2, 2},
      {"", 0, 0, 0},
      {"x1", 0, 0, 0},
      {"-", 0, 0, 0},
  };
  for (const auto& c : integers) {
    EXPECT_EQ(text_to_u32(c.text), c.u32) << c.text;
    EXPECT_EQ(text_to_i32(c.text), c.i32) << c.text;
    EXPECT_EQ(text_to_i64(c.text), c.i64) << c.text;
  }
  // Only plain decimal forms count: "inf" gives 0 and "0x10" stops at the x, leaving 0. An
  // exponent without digits is dropped, so "1.5e+" is 1.5. Overflow gives the largest finite
  // double with the right sign, never infinity, and underflow gives 0.
  const struct {
    const char* text;
    double value;
  } doubles[] = {
      {"1234.5", 1234.5},      {"1.2345e+03", 1234.5},  {"8.474933e06", 8474933},     {".5", 0.5},
      {"5.", 5},               {"-2.5E-1", -0.25},      {"1.5e", 1.5},                {"1.5e+", 1.5},
      {"7.2e06\" x=\"1", 7.2e6}, {"  3", 3},            {"", 0},                      {".", 0},
      {"abc", 0},              {"inf", 0},              {"0x10", 0},                  {"1e999", std::numeric_limits<double>::max()},
      {"-1e999", -std::numeric_limits<double>::max()},  {"1e-999", 0},
  };
  for (const auto& c : doubles) EXPECT_EQ(text_to_double(c.text), c.value) << c.text;
}

// Retention and run times are xs:duration values read as seconds.
TEST(MzxmlNumbers, DurationsInSeconds) {
  // The parts must come in the order days, hours, minutes, seconds, so "PT1S1M" is 0, but their
  // sizes are not limited: "PT1H61S" is 3600 + 61 = 3661. "P1DT1H" is 86400 + 3600 = 90000. A T
  // with nothing after it is accepted once a day part was given, while "PT" alone has no part and
  // gives 0. Unlike text_to_double, trailing words spoil the whole text: "1 minute" is 0, not 1.
  const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"PT12.5S", 12.5},  {"PT0.5M", 30},     {"PT1M30S", 90},        {"PT1H61S", 3661}, {"P1DT1H", 90000},
      {"P2D", 172800},    {"pt1m", 60},       {"-PT5S", -5},          {"12.5", 12.5},    {"1e2", 100},
      {" PT3S ", 3},      {"PT.5S", 0.5},     {"PT1.S", 1},           {"PT", 0},         {"P", 0},
      {"", 0},            {"PT1S1M", 0},      {"PT1M1H", 0},          {"P1Y", 0},        {"PT-1S", 0},
      {"PT1", 0},         {"T1S", 0},         {"1 minute", 0},        {"PT1SS", 0},      {"P1DT", 86400},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_to_seconds(c.text), c.seconds) << c.text;
}

// Reader operations on generated files, one layout fact per row.
TEST(MzxmlReader, ReadsIndexForms) {
  const MsRun run = make_small_run(3);
  // Each lambda is called on the spot to build default options with only the named fields changed,
  // which keeps a case within its row.
  const struct {
    const char* name;
    GeneratorOptions options;
  } cases[] = {
      {"one entry per line", {}},
      {"blanks around the equals sign", [] { GeneratorOptions o; o.spaced_index_ids = true; return o; }()},
      {"all entries on one line", [] { GeneratorOptions o; o.index_on_one_line = true; return o; }()},
      {"both", [] { GeneratorOptions o; o.index_on_one_line = true; o.spaced_index_ids = true; return o; }()},
  };
  const std::string plain = make_mzxml(run);
  for (const auto& c : cases) {
    const std::string text = make_mzxml(run, c.options);
    MzxmlReader reader;
    // All passes write the same file name. The reader is local to the loop body, so the one from
    // the previous pass is gone before its file is replaced.
    ASSERT_TRUE(reader.open(write_text("index.mzXML", text))) << c.name;
    ASSERT_TRUE(reader.read_index_offset()) << c.name;
    // The generated string is also the file's content, so a byte offset from the reader indexes it
    // directly.
    EXPECT_EQ(text.compare(static_cast<size_t>(reader.index_offset()), 6, "<index"), 0) << c.name;
    ASSERT_TRUE(reader.read_index()) << c.name;
    ASSERT_EQ(reader.scan_offsets().size(), 3u) << c.name;
    // Each offset must land exactly on the '<' of a scan start tag; a position on the indentation
    // before it would fail here.
    for (const auto& [id, position] : reader.scan_offsets())
      EXPECT_EQ(text.compare(static_cast<size_t>(position), 5, "<scan"), 0) << c.name << " id " << id;
  }
}

TEST(MzxmlReader, NegativeIndexOffsetWrapsAsOlderReadersDid) {
  GeneratorOptions options;
  // Takes the place of the real offset in the generated file. Reading it is no error by itself:
  // the result needs more than a signed 32-bit integer, and the bad position only shows when
  // read_index finds no index there.
  options.index_offset_text = "-100";
  MzxmlReader reader;
  ASSERT_TRUE(reader.open(write_text("negative.mzXML", make_mzxml(make_small_run(1), options))));
  ASSERT_TRUE(reader.read_index_offset());
  EXPECT_EQ(reader.index_offset(), 4294967176);  // -100 + 2^32 - 20
  EXPECT_FALSE(reader.read_index());             // beyond the end of this small file
}

// The index offset and the digest are found in the last 4096 bytes, or in
// the whole file when it is shorter.
TEST(MzxmlReader, ReadsTailOfShortAndLongFiles) {
  // One peak keeps the file short. 2000 peaks of two 32-bit values are 16,000 bytes, which base64
  // turns into 21,336 characters, so that file is far longer than the tail that is read.
  for (int peaks : {1, 2000}) {
    const std::string text = make_mzxml(make_small_run(1, 0, peaks));
    SCOPED_TRACE(text.size());
    MzxmlReader reader;
    ASSERT_TRUE(reader.open(write_text("tail.mzXML", text)));
    ASSERT_TRUE(reader.read_index_offset());
    const std::string sha1 = reader.read_sha1();
    // A SHA-1 digest is 40 hexadecimal digits. Together with the search for the whole element this
    // shows that the text was captured in full, without its tags; the digest is not recomputed
    // from the file.
    EXPECT_EQ(sha1.size(), 40u);
    EXPECT_NE(text.find("<sha1>" + sha1 + "</sha1>"), std::string::npos);
  }
  // A missing element is not an error: the result is just empty.
  GeneratorOptions no_sha1;
  no_sha1.write_sha1 = false;
  MzxmlReader reader;
  ASSERT_TRUE(reader.open(write_text("nosha1.mzXML", make_mzxml(make_small_run(1), no_sha1))));
  EXPECT_EQ(reader.read_sha1(), "");
}

TEST(MzxmlReader, ReadsRunHeaderWithinTenThousandAndOneLines) {
  // The msRun start tag is on line 5 + filler_lines (the prolog and three
  // lines of the mzXML start tag come first): lines 10,001 and 10,002.
  const struct {
    int filler;
    bool ok;
  } cases[] = {{0, true}, {9996, true}, {9997, false}};
  for (const auto& c : cases) {
    GeneratorOptions options;
    options.filler_lines = c.filler;
    MsRun run = make_small_run(1);
    // The two times differ, so that a mix-up of the attributes shows, and the end lies before the
    // start on purpose: the reader must pass both on as written. Both values are exact in binary,
    // which allows comparison with EXPECT_EQ.
    run.startTime = 30;
    run.endTime = 1.5;
    MzxmlReader reader;
    ASSERT_TRUE(reader.open(write_text("runheader.mzXML", make_mzxml(run, options))));
    EXPECT_EQ(reader.read_run_header(), c.ok) << "msRun on line " << 5 + c.filler;
    if (c.ok) {
      EXPECT_EQ(reader.scan_count(), 1u);
      EXPECT_EQ(reader.start_time(), 30);
      EXPECT_EQ(reader.end_time(), 1.5);
    }
  }
}

TEST(MzxmlReader, ReadsInstrumentAndParentFiles) {
  MsRun run = make_small_run(1);
  // The empty digest checks that a parent file without one still gives a record with an empty
  // field, instead of being dropped or taking the digest of its neighbour.
  run.parentFiles.push_back({"second.raw", "RAWData", ""});
  run.instrument["msModel"] = "Q Exactive";
  // The scan layout matters here because the search for parent files has to recognise the first
  // scan in order to stop.
  for (bool one_line : {false, true}) {
    GeneratorOptions options;
    options.one_line_scans = one_line;
    MzxmlReader reader;
    ASSERT_TRUE(reader.open(write_text("instrument.mzXML", make_mzxml(run, options))));
    ASSERT_TRUE(reader.read_instrument());
    EXPECT_EQ(reader.instrument(), run.instrument);
    // In mzXML the parentFile elements come before msInstrument, so this call has to go back in
    // the file after read_instrument. It works because each operation seeks to its own start.
    reader.read_parent_files();
    ASSERT_EQ(reader.parent_files().size(), 2u);
    EXPECT_EQ(reader.parent_files()[0].fileName, run.parentFiles[0].fileName);
    EXPECT_EQ(reader.parent_files()[0].fileSha1, run.parentFiles[0].fileSha1);
    EXPECT_EQ(reader.parent_files()[1].fileType, "RAWData");
    EXPECT_EQ(reader.parent_files()[1].fileSha1, "");
  }
  // Only parent files before the first scan count, whatever blank follows
  // the word scan (our writer ends the line after it).
  std::string late = make_mzxml(make_small_run(1));
  // Turns the blank after the word scan into a line break without changing the length. If the
  // generator's layout no longer held this text, find would give npos and replace would throw, so
  // the case cannot pass unnoticed on an unchanged file.
  late.replace(late.find("<scan num"), 9, "<scan\nnum");
  // Goes in front of the first peaks element and so inside the first scan, where it must be
  // ignored. The insertion shifts everything behind it and makes the index stale, which does no
  // harm because this test never reads the index.
  late.insert(late.find("<peaks"), "<parentFile fileName=\"late.raw\" fileType=\"RAWData\" fileSha1=\"\"/>\n");
  MzxmlReader late_reader;
  ASSERT_TRUE(late_reader.open(write_text("lateparent.mzXML", late)));
  late_reader.read_parent_files();
  EXPECT_EQ(late_reader.parent_files().size(), 1u);

  run.parentFiles.clear();
  MzxmlReader reader;
  ASSERT_TRUE(reader.open(write_text("noparent.mzXML", make_mzxml(run))));
  reader.read_parent_files();  // as msconvert writes runs whose source names no file
  EXPECT_TRUE(reader.parent_files().empty());
}

// Peak encodings: accepted ones decode, the others are refused by name.
TEST(MzxmlReader, DecodesOrRefusesPeakEncodings) {
  const MsRun run = make_small_run(1, 0, 2);  // peaks (100, 1000) and (110, 2000)
  // Some options leave an attribute out: "-" as precision_text and an empty byte_order. Setting
  // zlib compresses the data and names it so, whereas compression only changes the name. In the
  // row with the wrong name, the data starts with 100 as a big-endian float, bytes 0x42 0xC8. A
  // zlib header must be a multiple of 31 as a 16-bit number, but 0x42C8 is 17096 = 31 * 551 + 15,
  // hence the header check in the message. The rows with two faults fix which one is reported.
  const struct {
    const char* name;
    GeneratorOptions options;
    const char* failure;  // nullptr: decodes
  } cases[] = {
      {"32-bit", {}, nullptr},
      {"64-bit", [] { GeneratorOptions o; o.precision = 64; return o; }(), nullptr},
      {"no precision attribute: 32-bit", [] { GeneratorOptions o; o.precision_text = "-"; return o; }(), nullptr},
      {"no byteOrder attribute", [] { GeneratorOptions o; o.byte_order = ""; return o; }(), nullptr},
      {"compressionType none", [] { GeneratorOptions o; o.compression = "none"; return o; }(), nullptr},
      {"zlib, 32-bit", [] { GeneratorOptions o; o.zlib = true; return o; }(), nullptr},
      {"zlib, 64-bit", [] { GeneratorOptions o; o.zlib = true; o.precision = 64; return o; }(), nullptr},
      {"zlib named on data that is not", [] { GeneratorOptions o; o.compression = "zlib"; return o; }(),
       "the zlib peak data of scan #1 does not inflate: damaged compressed data (incorrect header check)"},
      {"bzip2", [] { GeneratorOptions o; o.compression = "bzip2"; return o; }(), "unsupported mzxml compression type"},
      {"little-endian", [] { GeneratorOptions o; o.byte_order = "little"; return o; }(), "unsupported mzxml byte order"},
      {"precision 16", [] { GeneratorOptions o; o.precision_text = "16"; return o; }(),
       "unsupported mzxml numerical precision"},
      {"bzip2 and little: compression first",
       [] { GeneratorOptions o; o.compression = "bzip2"; o.byte_order = "little"; return o; }(),
       "unsupported mzxml compression type"},
      {"zlib and little: byte order before inflating",
       [] { GeneratorOptions o; o.zlib = true; o.byte_order = "little"; return o; }(), "unsupported mzxml byte order"},
  };
  for (const auto& c : cases) {
    MzxmlReader reader;
    ASSERT_TRUE(reader.open(write_text("encoding.mzXML", make_mzxml(run, c.options)))) << c.name;
    // No read_index_offset call comes first here: read_index has to succeed without one.
    ASSERT_TRUE(reader.read_index()) << c.name;
    std::vector<Peak> peaks;
    if (c.failure != nullptr) {
      // A try block instead of EXPECT_THROW, because the message is compared too. An exception of
      // another type is not caught here and fails the test through the framework.
      try {
        reader.read_peaks(1, peaks);
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const MzxmlFormatError& e) {
        EXPECT_STREQ(e.what(), c.failure) << c.name;
      }
      continue;
    }
    // read_peaks counts single values, not pairs: two peaks give 4.
    ASSERT_EQ(reader.read_peaks(1, peaks), 4u) << c.name;
    ASSERT_EQ(peaks.size(), 2u) << c.name;
    // The second peak is checked because it is right only if the value width and the pairing are
    // right. 110 and 2000 are exact as 32-bit floats, so one expectation serves both precisions.
    EXPECT_EQ(peaks[1].mz, 110.0) << c.name;
    EXPECT_EQ(peaks[1].intensity, 2000.0) << c.name;
  }
}

// Long lines are ordinary (one-line scan and peaks elements); only the
// memory guard stops a line, and then as the end of the file would.
TEST(MzxmlReader, LinesHaveNoLengthLimitButAMemoryGuard) {
  GeneratorOptions options;
  options.one_line_scans = true;
  const std::string text = make_mzxml(make_small_run(2, 0, 3000), options);  // peaks lines of 32 KB
  {
    MzxmlReader reader;
    ASSERT_TRUE(reader.open(write_text("long.mzXML", text)));
    ASSERT_TRUE(reader.read_index());
    ASSERT_TRUE(reader.read_scan_header(2));
    EXPECT_EQ(reader.current_header().peaksCount, 3000u);
    std::vector<Peak> peaks;
    EXPECT_EQ(reader.read_peaks(2, peaks), 6000u);
  }
  MzxmlReader guarded;
  // About half of a peaks line: 3000 peaks are 24,000 bytes, or 32,000 base64 characters. The
  // index lines stay well below the limit, so read_index still works and only the scans run into
  // it.
  guarded.set_memory_limit(16384);
  ASSERT_TRUE(guarded.open(write_text("long.mzXML", text)));
  ASSERT_TRUE(guarded.read_index());
  // The overlong peaks line ends the loop as the end of the file would, so no peaks element is
  // found for the scan.
  EXPECT_FALSE(guarded.read_scan_header(2));
  std::vector<Peak> peaks;
  // For peak text the same limit throws, since a result of 0 values could not be told from an
  // empty scan.
  EXPECT_THROW(guarded.read_peaks(2, peaks), MzxmlFormatError);

  // No line breaks at all: the guard ends the search instead of reading
  // the whole file into one line.
  std::string flat = text;
  // Blanks instead of line breaks keep the attributes apart and the length unchanged. With two
  // peak blocks of 32,000 characters each, the single line is far beyond the limit, so even
  // elements near the start of the file are not found.
  for (char& c : flat)
    if (c == '\n') c = ' ';
  MzxmlReader flat_reader;
  flat_reader.set_memory_limit(16384);
  ASSERT_TRUE(flat_reader.open(write_text("flat.mzXML", flat)));
  EXPECT_FALSE(flat_reader.read_instrument());
  EXPECT_FALSE(flat_reader.read_run_header());
}

TEST(MzxmlReader, FailsCleanlyWithoutAFile) {
  MzxmlReader reader;
  EXPECT_FALSE(reader.open(scratch("does_not_exist.mzXML")));
  // On POSIX systems a directory can be opened for reading and only the read fails, so a reader
  // that merely tries to open the name could report success here.
  EXPECT_FALSE(reader.open(VEXILOR_TEST_TMPDIR));  // a directory
  // The same reader is used on after two failed opens. Without a file or index entries, each
  // operation must return its own form of nothing (false, 0 or an empty string) and not throw.
  EXPECT_FALSE(reader.read_index_offset());
  EXPECT_FALSE(reader.read_scan_header(1));
  std::vector<Peak> peaks;
  EXPECT_EQ(reader.read_peaks(1, peaks), 0u);
  EXPECT_EQ(reader.read_sha1(), "");
}

}  // namespace
}  // namespace vexilor
