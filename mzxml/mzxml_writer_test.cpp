#include "common/testing.h"
#include "mzxml/mzxml_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fstream>
#include <sstream>

#include "run/codecs.h"
#include "mzxml/load_run.h"

namespace vexilor {
namespace {

std::string scratch(const std::string& name) { return test_support::scratch_dir() + "/" + name; }

using test_support::read_file;

// Level 1 gets the window 100 to 2000 and any other level 50 to 1000, so the two kinds differ in
// the output. Fields not set here stay 0 or empty, and tests set just the optional ones they want
// to see written.
ScanHeader header(uint32_t level, double retention_time) {
  ScanHeader h;
  h.msLevel = level;
  h.retentionTime = retention_time;
  h.polarity = "+";
  h.scanType = "Full";
  h.lowMz = level == 1 ? 100 : 50;
  h.highMz = level == 1 ? 2000 : 1000;
  // Stale values the writer must replace by its own count and the peaks.
  h.num = 77;
  h.peaksCount = 99;
  h.basePeakMz = 1;
  h.basePeakIntensity = 2;
  return h;
}

// MS1, MS2, MS2 without peaks, MS1: every optional piece of the scan text.
MsRun golden_run() {
  MsRun run;
  run.scanCount = 4;
  run.startTime = 0.5;
  run.endTime = 1234.5678;
  // Text as read raw from inputs: references stay, markup is escaped.
  run.parentFiles.push_back({"C:\\data\\a&b <1>.raw", "RAWData", "abc"});
  // Well-formed references such as &amp;, &#38;, &#x26; and &x; must pass unchanged, while the
  // quotes become &quot;. "&#;" has no digits and so is no reference: its ampersand is escaped and
  // the text ends in "&amp;#;".
  run.instrument["msModel"] = "X1 &amp; \"Y\" &#38;&#x26;&x;&#;";
  // The blank, and the & and ; of the escaped brackets, each become an underscore, which gives
  // ms_Detector_lt_1_gt_. The category attribute keeps the real text. The map sorts this key
  // before msManufacturer because a blank sorts before letters, so the output order differs from
  // the order of insertion.
  run.instrument["ms Detector<1>"] = "D";  // no XML name: the element's name is mended
  run.instrument["msManufacturer"] = "Maker";
  run.software.push_back({"processing", "quarnel", "2"});

  Scan ms1{header(1, 1.5), {{100, 5}, {200, 7}, {300, 7}}};  // tie: the first 7 is the base peak
  // The peaks add up to 19, so finding 1234567 in the file shows that this value is copied and not
  // computed. Its seven digits would also be lost by a format that keeps six.
  ms1.header.totIonCurrent = 1234567;
  ms1.header.lowMz = 0.1 + 0.2;  // 0.30000000000000004: 17 digits to read back
  Scan ms2{header(2, 2), {{150, 2.5}}};
  ms2.header.totIonCurrent = 2.5;
  ms2.header.collisionEnergy = 35;
  ms2.header.precursorMz = 500.25;
  ms2.header.precursorCharge = 2;
  // Without peaks there is no base peak, so both base peak attributes must be absent, yet
  // totIonCurrent="0" and an empty peaks element are still expected.
  Scan empty{header(2, 3), {}};
  empty.header.ionisationEnergy = 70;
  empty.header.precursorMz = 434.980926513672;
  empty.header.precursorIntensity = 1.5e-7;
  empty.header.precursorCharge = -3;  // written signed
  empty.header.activationMethod = "CID";
  empty.header.windowWideness = 2;
  // Back at level 1: this scan must first close scan 1, which was left open so that the two level
  // 2 scans could nest inside it.
  Scan last{header(1, 1234.5678), {{100, 1}}};
  last.header.totIonCurrent = 1;
  run.scans = {ms1, ms2, empty, last};
  return run;
}

// Writes the run's scans in order; the writer's results all true.
void write_run(const std::string& path, const MsRun& run) {
  // ASSERT macros return from the function they stand in, so a failure here ends this helper but
  // not the calling test, which then goes on to read whatever is at the path.
  MzxmlWriter writer;
  ASSERT_TRUE(writer.open(path));
  ASSERT_TRUE(writer.write_header(run));
  for (const Scan& scan : run.scans) ASSERT_TRUE(writer.write_scan(scan.header, scan.peaks.data(), scan.peaks.size()));
  // The callers read the path as soon as this helper returns, so the index, the digest and the
  // file itself have to be complete by now.
  ASSERT_TRUE(writer.finish());
}

// What must follow a body that ends with "</msRun>\n": one index entry per
// scan start tag of the body in order, the index offset at the end of the
// body, the SHA-1 of everything through "<sha1>".
std::string expected_tail(const std::string& body) {
  std::string tail = "<index name=\"scan\" >\n";
  int id = 0;
  // The newline in the search text limits it to start tags, whose attributes begin on the next
  // line. The position found is that of the "<", after the tabs of the indent.
  for (size_t at = body.find("<scan\n"); at != std::string::npos; at = body.find("<scan\n", at + 1))
    tail += "\t<offset id=\"" + std::to_string(++id) + "\" >" + std::to_string(at) + "</offset>\n";
  // The index begins right where the body ends, so the size of the body is its offset.
  tail += "</index>\n<indexOffset>" + std::to_string(body.size()) + "</indexOffset>\n<sha1>";
  // The digest is taken before its own text is appended. Nothing follows the last end tag, not
  // even a newline. For a body without scans the index has its two tags and no entries.
  return tail + sha1_hex(sha1_of(body + tail)) + "</sha1>\n</mzXML>";
}

// Compared to the byte, including the single leading blanks and the blank before ">", because one
// character more or less moves every offset in the index.
const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<mzXML\n"
    " xmlns=\"http://sashimi.sourceforge.net/schema_revision/mzXML_2.0\"\n"
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    " xsi:schemaLocation=\"http://sashimi.sourceforge.net/schema_revision/mzXML_2.0 "
    "http://sashimi.sourceforge.net/schema_revision/mzXML_2.0/mzXML_idx_2.0.xsd\" >\n";

// The stale header values must not show up: num runs from 1 to 4 instead of 77, and peaksCount is
// 3, 1, 0 and 1 instead of 99. Optional attributes left at 0 are missing, such as collisionEnergy
// in scan 1. Three peaks are 24 bytes and fill 32 Base64 characters exactly, while one peak is 8
// bytes and needs 12 characters with a closing "=".
TEST(MzxmlWriter, WritesTheExactText) {
  const std::string path = scratch("golden.mzxml");
  write_run(path, golden_run());
  // Base64 texts: the big-endian float32 bytes, encoded with Python's struct
  // and base64 modules; (100, 1) is 42 C8 00 00 3F 80 00 00.
  const std::string body = std::string(kHeader) +
                           " <msRun scanCount=\"4\" startTime=\"PT0.5S\" endTime=\"PT1234.5678S\" >\n"
                           "  <parentFile fileName=\"C:\\data\\a&amp;b &lt;1&gt;.raw\" fileType=\"RAWData\" "
                           "fileSha1=\"abc\" />\n"
                           "  <msInstrument>\n"
                           "    <ms_Detector_lt_1_gt_ category=\"ms Detector&lt;1&gt;\" value=\"D\"/>\n"
                           "    <msManufacturer category=\"msManufacturer\" value=\"Maker\"/>\n"
                           "    <msModel category=\"msModel\" value=\"X1 &amp; &quot;Y&quot; &#38;&#x26;&x;&amp;#;\"/>\n"
                           "  </msInstrument>\n"
                           "  <dataProcessing centroided=\"1\" >\n"
                           "    <software type=\"processing\" name=\"quarnel\" version=\"2\" />\n"
                           "  </dataProcessing>\n"
                           "\t<scan\n"
                           "\t\tnum = \"1\"\n"
                           "\t\tmsLevel = \"1\"\n"
                           "\t\tpeaksCount=\"3\"\n"
                           "\t\tpolarity=\"+\"\n"
                           "\t\tscanType=\"Full\"\n"
                           "\t\tretentionTime=\"PT1.5S\"\n"
                           "\t\tlowMz=\"0.30000000000000004\"\n"
                           "\t\thighMz=\"2000\"\n"
                           "\t\tbasePeakMz=\"200\"\n"
                           "\t\tbasePeakIntensity=\"7\"\n"
                           "\t\ttotIonCurrent=\"1234567\" >\n"
                           "\t<peaks precision=\"32\"\n"
                           "\t\tbyteOrder=\"network\"\n"
                           "\t\tpairOrder=\"m/z-int\" >QsgAAECgAABDSAAAQOAAAEOWAABA4AAA</peaks>\n"
                           "\t\t<scan\n"
                           "\t\t\tnum = \"2\"\n"
                           "\t\t\tmsLevel = \"2\"\n"
                           "\t\t\tpeaksCount=\"1\"\n"
                           "\t\t\tpolarity=\"+\"\n"
                           "\t\t\tscanType=\"Full\"\n"
                           "\t\t\tretentionTime=\"PT2S\"\n"
                           "\t\t\tlowMz=\"50\"\n"
                           "\t\t\thighMz=\"1000\"\n"
                           "\t\t\tbasePeakMz=\"150\"\n"
                           "\t\t\tbasePeakIntensity=\"2.5\"\n"
                           "\t\t\ttotIonCurrent=\"2.5\"\n"
                           "\t\t\tcollisionEnergy=\"35\" >\n"
                           "\t\t\t<precursorMz precursorCharge=\"2\" >500.25</precursorMz>\n"
                           "\t\t<peaks precision=\"32\"\n"
                           "\t\t\tbyteOrder=\"network\"\n"
                           "\t\t\tpairOrder=\"m/z-int\" >QxYAAEAgAAA=</peaks>\n"
                           "\t\t</scan>\n"
                           "\t\t<scan\n"
                           "\t\t\tnum = \"3\"\n"
                           "\t\t\tmsLevel = \"2\"\n"
                           "\t\t\tpeaksCount=\"0\"\n"
                           "\t\t\tpolarity=\"+\"\n"
                           "\t\t\tscanType=\"Full\"\n"
                           "\t\t\tretentionTime=\"PT3S\"\n"
                           "\t\t\tlowMz=\"50\"\n"
                           "\t\t\thighMz=\"1000\"\n"
                           "\t\t\ttotIonCurrent=\"0\"\n"
                           "\t\t\tionisationEnergy=\"70\" >\n"
                           "\t\t\t<precursorMz precursorIntensity=\"1.5e-07\" precursorCharge=\"-3\" "
                           "activationMethod=\"CID\" windowWideness=\"2\" >434.980926513672</precursorMz>\n"
                           "\t\t<peaks precision=\"32\"\n"
                           "\t\t\tbyteOrder=\"network\"\n"
                           "\t\t\tpairOrder=\"m/z-int\" ></peaks>\n"
                           "\t\t</scan>\n"
                           "\t</scan>\n"
                           "\t<scan\n"
                           "\t\tnum = \"4\"\n"
                           "\t\tmsLevel = \"1\"\n"
                           "\t\tpeaksCount=\"1\"\n"
                           "\t\tpolarity=\"+\"\n"
                           "\t\tscanType=\"Full\"\n"
                           "\t\tretentionTime=\"PT1234.5678S\"\n"
                           "\t\tlowMz=\"100\"\n"
                           "\t\thighMz=\"2000\"\n"
                           "\t\tbasePeakMz=\"100\"\n"
                           "\t\tbasePeakIntensity=\"1\"\n"
                           "\t\ttotIonCurrent=\"1\" >\n"
                           "\t<peaks precision=\"32\"\n"
                           "\t\tbyteOrder=\"network\"\n"
                           "\t\tpairOrder=\"m/z-int\" >QsgAAD+AAAA=</peaks>\n"
                           "\t</scan>\n"
                           "</msRun>\n";
  // The literal stops after the end tag of the run. Offsets and digest are derived from it, so a
  // deliberate change of the body needs no new numbers here.
  const std::string text = read_file(path);
  EXPECT_EQ(text, body + expected_tail(body));
}

// Index, index offset and digest for level sequences; every start tag has
// its end tag at the same indent, even where a level is skipped.
TEST(MzxmlWriter, IndexAndDigestPointIntoTheFile) {
  // The cases are a run without scans, plain nesting, a run that starts below level 1, and jumps
  // from level 1 straight to 3.
  const std::vector<std::vector<uint32_t>> cases = {{}, {1, 2, 2, 1}, {2, 1, 2}, {1, 3, 1, 2, 3, 3, 1}};
  for (const auto& levels : cases) {
    MsRun run;
    for (const uint32_t level : levels) run.scans.push_back({header(level, 1), {{100, 1}}});
    // The same name serves each round, so each later round also shows that a longer or shorter
    // earlier file is fully replaced.
    const std::string path = scratch("levels.mzxml");
    write_run(path, run);
    const std::string text = read_file(path);
    const size_t run_end = text.find("</msRun>\n");
    // Must stop the test here: npos + 9 would wrap around to 8 and cut a meaningless body.
    ASSERT_NE(run_end, std::string::npos);
    // "</msRun>" and its newline are 9 characters.
    const std::string body = text.substr(0, run_end + 9);
    EXPECT_EQ(text, body + expected_tail(body)) << "levels " << ::testing::PrintToString(levels);

    // Used as a stack of the scans still open. For the levels 1, 2, 2, 1 it holds one, two, one,
    // two, one and no entries, then one and none again for the last scan.
    std::vector<std::string> open_indents;
    std::istringstream lines(body);
    int scans = 0;
    for (std::string line; std::getline(lines, line);) {
      // On a line that is empty or all tabs the search gives npos, so the indent is the whole line
      // and the rest is empty, which matches neither tag.
      const std::string indent = line.substr(0, line.find_first_not_of('\t'));
      const std::string rest = line.substr(indent.size());
      if (rest == "<scan") {
        open_indents.push_back(indent);
        ++scans;
        std::string num;
        // Takes the line after the start tag out of the stream, so the outer loop does not see it.
        // It must hold the running number, one tab deeper than the tag.
        std::getline(lines, num);
        EXPECT_EQ(num, indent + "\tnum = \"" + std::to_string(scans) + "\"");
      } else if (rest == "</scan>") {
        // Has to be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(open_indents.empty()) << ::testing::PrintToString(levels);
        EXPECT_EQ(indent, open_indents.back()) << ::testing::PrintToString(levels);
        open_indents.pop_back();
      }
    }
    EXPECT_TRUE(open_indents.empty()) << ::testing::PrintToString(levels);
    EXPECT_EQ(scans, static_cast<int>(levels.size()));
  }
}

// The num attribute counts past 65535 like the index ids.
TEST(MzxmlWriter, NumbersPast16Bits) {
  const std::string path = scratch("many.mzxml");
  {
    // The inner scope destroys the writer before the file is read.
    MzxmlWriter writer;
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.write_header(MsRun()));
    // 65537 is 2^16 + 1, so a 16-bit counter would have come round to 1 by the last scan. A null
    // peak pointer goes with a count of 0.
    for (int i = 0; i < 65537; ++i) ASSERT_TRUE(writer.write_scan(header(1, i), nullptr, 0));
    ASSERT_TRUE(writer.finish());
  }
  const std::string text = read_file(path);
  const size_t entry = text.find("<offset id=\"65537\" >");
  ASSERT_NE(entry, std::string::npos);
  // The entry's start tag is 20 characters long, and stoull stops at the "<" after the digits.
  const size_t offset = std::stoull(text.substr(entry + 20));
  // The 22 characters cover the tag line and the whole num line, so both the offset and the number
  // are checked at once.
  EXPECT_EQ(text.substr(offset, 22), "<scan\n\t\tnum = \"65537\"\n");
}

TEST(MzxmlWriter, ReportsFilesItCannotWrite) {
  MzxmlWriter missing_directory;
  EXPECT_FALSE(missing_directory.open(scratch("no/such/dir.mzxml")));
  EXPECT_EQ(missing_directory.error(), "No such file or directory");
  // After a failed open the later calls must report failure too, so a caller may check just the
  // result of finish.
  EXPECT_FALSE(missing_directory.write_header(MsRun()));
  EXPECT_FALSE(missing_directory.finish());

  // A disk that fills up in the middle of the scans: every later call
  // fails, the cause is kept, and an earlier file of that name survives
  // whole, with no part of the new one beside it.
  const std::string path = scratch("full.mzxml");
  test_support::write_file(path, "an earlier complete file");
  MzxmlWriter full_disk;
  ASSERT_TRUE(full_disk.open(path));
  // Set after open has succeeded, so that the failure comes from writing. The text before the
  // first scan is well over 100 bytes, and write_header is therefore already expected to fail. Up
  // to the reset below only EXPECT is used: an ASSERT would leave the test with the limit still
  // on.
  fail_output_writes_beyond(100, ENOSPC);
  const MsRun run = golden_run();
  EXPECT_FALSE(full_disk.write_header(run));
  EXPECT_FALSE(full_disk.write_scan(run.scans[0].header, run.scans[0].peaks.data(), run.scans[0].peaks.size()));
  EXPECT_FALSE(full_disk.finish());
  // The limit belongs to no particular writer, so it is lifted before other output is attempted,
  // but only after finish has had to fail under it.
  fail_output_writes_beyond(-1, 0);
  EXPECT_EQ(full_disk.error(), "No space left on device");
  EXPECT_EQ(read_file(path), "an earlier complete file");
  EXPECT_FALSE(std::filesystem::exists(temporary_name(path)));
}

// Our own reader gets back every scan with its header and its peaks as
// float32.
TEST(MzxmlWriter, ReadsBackThroughLoadRun) {
  const MsRun run = golden_run();
  const std::string path = scratch("roundtrip.mzxml");
  write_run(path, run);
  const std::unique_ptr<MsRun> loaded = load_run(path);
  // A null result must end the test, as the lines below dereference it.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->scanCount, run.scanCount);
  EXPECT_EQ(loaded->startTime, run.startTime);
  EXPECT_EQ(loaded->endTime, run.endTime);
  // Text comes back as written, escaped.
  EXPECT_EQ(loaded->instrument.at("msModel"), "X1 &amp; &quot;Y&quot; &#38;&#x26;&x;&amp;#;");
  ASSERT_EQ(loaded->parentFiles.size(), 1u);
  EXPECT_EQ(loaded->parentFiles[0].fileName, "C:\\data\\a&amp;b &lt;1&gt;.raw");
  // The loop below indexes both runs by the same numbers, so unequal totals must stop the test
  // first.
  ASSERT_EQ(loaded->scan_total(), run.scan_total());
  for (int k = 1; k <= run.scan_total(); ++k) {
    const ScanHeader& want = run.scan(k).header;
    const ScanHeader& got = loaded->scan(k).header;
    SCOPED_TRACE("scan " + std::to_string(k));
    EXPECT_EQ(got.num, static_cast<uint32_t>(k));
    EXPECT_EQ(got.msLevel, want.msLevel);
    EXPECT_EQ(got.peaksCount, run.scan(k).peaks.size());
    EXPECT_EQ(got.polarity, want.polarity);
    EXPECT_EQ(got.scanType, want.scanType);
    // Every number comes back as the same double.
    EXPECT_EQ(got.retentionTime, want.retentionTime);
    EXPECT_EQ(got.lowMz, want.lowMz);
    EXPECT_EQ(got.highMz, want.highMz);
    EXPECT_EQ(got.totIonCurrent, want.totIonCurrent);
    EXPECT_EQ(got.collisionEnergy, want.collisionEnergy);
    EXPECT_EQ(got.ionisationEnergy, want.ionisationEnergy);
    EXPECT_EQ(got.precursorMz, want.precursorMz);
    EXPECT_EQ(got.precursorCharge, want.precursorCharge);
    EXPECT_EQ(got.precursorIntensity, want.precursorIntensity);
    EXPECT_EQ(got.activationMethod, want.activationMethod);
    EXPECT_EQ(got.windowWideness, want.windowWideness);
    const auto& peaks = run.scan(k).peaks;
    ASSERT_EQ(loaded->scan(k).peaks.size(), peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i) {
      // The file holds 32-bit floats, so the expected value takes the same detour through float.
      // The sample peaks are exact in float; a value such as 0.1 would come back changed.
      EXPECT_EQ(loaded->scan(k).peaks[i].mz, static_cast<double>(static_cast<float>(peaks[i].mz)));
      EXPECT_EQ(loaded->scan(k).peaks[i].intensity, static_cast<double>(static_cast<float>(peaks[i].intensity)));
    }
  }
  EXPECT_EQ(loaded->scan(1).header.basePeakMz, 200);
  EXPECT_EQ(loaded->scan(1).header.basePeakIntensity, 7);

  // What was read back, written again, gives the same file: escaped text
  // is not escaped twice and no number moves.
  const std::string again = scratch("again.mzxml");
  MsRun reread = *loaded;
  // Without this the software line would be missing from the second file, and all offsets after it
  // and the digest would differ.
  reread.software = run.software;  // the reader does not keep the software list
  write_run(again, reread);
  EXPECT_EQ(read_file(again), read_file(path));
}

// Each scan is written in the precision it was read with: 64-bit values
// for a 64-bit scan (32 bits would move an m/z of 110.123456789012345 by
// 2e-6), 32-bit ones for a 32-bit scan and for one of unknown precision;
// the text encode_peaks makes ahead is the one write_scan writes.
TEST(MzxmlWriter, KeepsEachScansPrecision) {
  // Base64 of the big-endian values (Python's struct and base64): (100, 1)
  // as doubles is 40 59 00 00 00 00 00 00 3F F0 00 00 00 00 00 00.
  const struct {
    uint32_t precision;
    const char* attribute;
    const char* text;
  } cases[] = {{64, "64", "QFkAAAAAAAA/8AAAAAAAAA=="}, {32, "32", "QsgAAD+AAAA="}, {0, "32", "QsgAAD+AAAA="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision);
    MsRun run;
    run.scans = {Scan{header(1, 1), {{100, 1}}}};
    run.scans[0].header.precision = c.precision;
    const std::string path = scratch("precision.mzxml");
    write_run(path, run);
    const std::string text = read_file(path);
    EXPECT_NE(text.find(std::string("<peaks precision=\"") + c.attribute + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("pairOrder=\"m/z-int\" >") + c.text + "</peaks>"), std::string::npos) << text;
    EXPECT_EQ(MzxmlWriter::encode_peaks(run.scans[0].peaks.data(), 1, c.precision), c.text);
  }

  // A file written by others with 32- and 64-bit scans mixed comes back
  // scan by scan in its own precision, every value bit for bit.
  ::testing::internal::CaptureStderr();  // its index is rebuilt, with a warning
  std::unique_ptr<MsRun> mixed = load_run(VEXILOR_SOURCE_DIR "/mzxml/testdata/openms_testfile_64bit_noindex_2.1.mzXML");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->scan_total(), 3);
  mixed->scan(2).peaks[0].mz = 110.123456789012345;
  const std::string path = scratch("mixed.mzxml");
  write_run(path, *mixed);
  const std::unique_ptr<MsRun> back = load_run(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->scan_total(), 3);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(back->scan(k).header.precision, k == 2 ? 64u : 32u);
    EXPECT_EQ(back->scan(k).header.precision, mixed->scan(k).header.precision);
    ASSERT_EQ(back->scan(k).peaks.size(), mixed->scan(k).peaks.size());
    for (size_t i = 0; i < mixed->scan(k).peaks.size(); ++i) {
      EXPECT_EQ(back->scan(k).peaks[i].mz, mixed->scan(k).peaks[i].mz);
      EXPECT_EQ(back->scan(k).peaks[i].intensity, mixed->scan(k).peaks[i].intensity);
    }
  }
}

}  // namespace
}  // namespace vexilor
