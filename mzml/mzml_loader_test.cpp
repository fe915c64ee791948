#include "mzml/mzml_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/testing.h"
#include "input/run_input.h"
#include "mzml/mzml_test_support.h"
#include "run/codecs.h"

namespace vexilor {
namespace {

using mzml_test::little_endian;
using mzml_test::zlib_compressed;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The build has to define VEXILOR_SOURCE_DIR as the repository root. kTestData is built from this
// string, so it must stay below it: globals of one source file are initialized in the order of
// their definition.
const std::string kSource = VEXILOR_SOURCE_DIR;
const std::string kTestData = kSource + "/mzml/testdata/";

std::string scratch(const std::string& name) { return test_support::scratch_dir() + "/" + name; }

// The outcome of one load. A null run marks a failure, and error then holds its cause; warnings is
// filled in either case.
struct Loaded {
  std::unique_ptr<MsRun> run;
  std::string error;
  std::string warnings;  // standard error
};

// Goes through the two-argument form, so the loader picks the number of threads itself. GoogleTest
// allows one capture of standard error at a time, so the capture must be closed before the return,
// or the next load would abort the test program.
Loaded load_path(const std::string& path) {
  Loaded loaded;
  testing::internal::CaptureStderr();
  loaded.run = load_mzml_run(path, loaded.error);
  loaded.warnings = testing::internal::GetCapturedStderr();
  return loaded;
}

Loaded load_text(const std::string& text) {
  const std::string path = scratch("run.mzML");
  test_support::write_file(path, text);
  return load_path(path);
}

std::unique_ptr<MsRun> load_mzxml(const std::string& path) {
  testing::internal::CaptureStderr();
  std::unique_ptr<MsRun> run = std::move(open_run(path).run);
  testing::internal::GetCapturedStderr();
  return run;
}

// --- Hand-written documents -------------------------------------------------

std::string cv(const std::string& accession, const std::string& value = "", const std::string& unit = "") {
  // The name is "x" for all parameters, so the loader can only go by the accession. An empty value
  // is still written as value="", while an empty unit leaves its attribute out. Nothing is
  // escaped: arguments must not hold quotes, ampersands or angle brackets.
  std::string text = "<cvParam cvRef=\"MS\" accession=\"" + accession + "\" name=\"x\" value=\"" + value + "\"";
  if (!unit.empty()) text += " unitAccession=\"" + unit + "\"";
  return text + "/>\n";
}

// encodedLength counts the Base64 characters, not the bytes they stand for: two 64-bit values are
// 16 bytes and give 24 characters. The Base64 text follows the binary tag directly, and the layout
// test searches for exactly that.
std::string array(const std::string& params, const std::string& base64) {
  return "<binaryDataArray encodedLength=\"" + std::to_string(base64.size()) + "\">\n" + params + "<binary>" +
         base64 + "</binary>\n</binaryDataArray>\n";
}

// The m/z values are written in 64 bits and the intensities in 32. The width passed to
// little_endian must agree with the precision parameter in the same array, otherwise the loader
// finds the wrong number of bytes.
std::string plain_arrays(const std::vector<double>& mz, const std::vector<double>& intensity) {
  return "<binaryDataArrayList count=\"2\">\n" +
         array(cv("MS:1000523") + cv("MS:1000576") + cv("MS:1000514"), base64_encode(little_endian(mz, 64))) +
         array(cv("MS:1000521") + cv("MS:1000576") + cv("MS:1000515"), base64_encode(little_endian(intensity, 32))) +
         "</binaryDataArrayList>\n";
}

// The index attribute is "0" for all spectra made here, so documents with several of them only
// load properly if position is counted from document order. The length is a separate argument so
// that a refusal case can announce more values than its arrays hold.
std::string spectrum(const std::string& id, size_t length, const std::string& body) {
  return "<spectrum index=\"0\" id=\"" + id + "\" defaultArrayLength=\"" + std::to_string(length) + "\">\n" + body +
         "</spectrum>\n";
}

// The announced length comes from mz alone, so intensity must have as many values. The time is
// given in minutes and std::to_string writes six decimals: 0.1 becomes "0.100000", which is 6
// seconds in the run.
std::string ms1_spectrum(const std::string& id, double minutes, const std::vector<double>& mz,
                         const std::vector<double>& intensity) {
  return spectrum(id, mz.size(),
                  cv("MS:1000511", "1") + "<scanList count=\"1\"><scan>" +
                      cv("MS:1000016", std::to_string(minutes), "UO:0000031") + "</scan></scanList>\n" +
                      plain_arrays(mz, intensity));
}

// The count attribute stays "1" however many spectra are passed; the mapping test passes two and
// expects two scans. The head goes before the run element, so that parameter groups are defined
// before a spectrum refers to them.
std::string document(const std::string& spectra, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1.0\">\n" +
         head + "<run id=\"r\">\n<spectrumList count=\"1\">\n" + spectra + "</spectrumList>\n</run>\n</mzML>\n";
}

// An MS2 spectrum that exercises every row of the mapping: a parameter
// group, minutes, a negative polarity, observed limits without a scan
// window, two selected ions, HCD, the isolation offsets.
const std::string kGroups =
    "<referenceableParamGroupList count=\"2\">\n"
    "<referenceableParamGroup id=\"ms2\">" +
    cv("MS:1000511", "2") + cv("MS:1000129") +
    "</referenceableParamGroup>\n"
    "<referenceableParamGroup id=\"mzArray\">" +
    cv("MS:1000523") + cv("MS:1000574") + cv("MS:1000514") +
    "</referenceableParamGroup>\n"
    "</referenceableParamGroupList>\n";

// Mixes both ways of giving parameters: the m/z array is zlib-compressed and described through the
// group "mzArray", the intensity array is uncompressed and described in place. The id has no
// "scan=" part, which forces the number to come from the position. The second selected ion, 999
// with charge 4, is a decoy that must not replace the first.
std::string mapped_ms2() {
  const std::string mz = base64_encode(zlib_compressed(little_endian({100.5, 200.25}, 64)));
  const std::string in = base64_encode(little_endian({10, 20}, 32));
  return spectrum(
      "index=4", 2,
      "<referenceableParamGroupRef ref=\"ms2\"/>\n" + cv("MS:1000528", "99.5") + cv("MS:1000527", "1200") +
          cv("MS:1000504", "200.25") + cv("MS:1000505", "20") + cv("MS:1000285", "30") +
          "<scanList count=\"1\"><scan>" + cv("MS:1000016", "0.5", "UO:0000031") + "</scan></scanList>\n" +
          "<precursorList count=\"1\"><precursor>\n<isolationWindow>" + cv("MS:1000828", "0.5") +
          cv("MS:1000829", "0.75") + "</isolationWindow>\n<selectedIonList count=\"2\"><selectedIon>" +
          cv("MS:1000744", "445.12") + cv("MS:1000041", "2") + cv("MS:1000042", "1500") +
          "</selectedIon><selectedIon>" + cv("MS:1000744", "999") + cv("MS:1000041", "4") +
          "</selectedIon></selectedIonList>\n<activation>" + cv("MS:1000045", "27.5", "UO:0000266") +
          cv("MS:1000422") + cv("MS:1000133") + "</activation>\n</precursor></precursorList>\n" +
          "<binaryDataArrayList count=\"2\">\n" + array("<referenceableParamGroupRef ref=\"mzArray\"/>", mz) +
          array(cv("MS:1000521") + cv("MS:1000576") + cv("MS:1000515"), in) + "</binaryDataArrayList>\n");
}

TEST(MzmlMapping, EveryRowOfTheMappingFillsItsField) {
  // The counterpart of the first spectrum: the time is in seconds, the polarity positive, and both
  // a scan window (50 to 2000) and an observed lower limit (60) are present, so that their
  // precedence shows.
  const std::string second = spectrum(
      "controllerType=0 controllerNumber=1 scan=17", 1,
      cv("MS:1000511", "1") + cv("MS:1000130") + "<scanList count=\"1\"><scan>" +
          cv("MS:1000016", "31.25", "UO:0000010") + "<scanWindowList count=\"1\"><scanWindow>" +
          cv("MS:1000501", "50") + cv("MS:1000500", "2000") + "</scanWindow></scanWindowList></scan></scanList>\n" +
          cv("MS:1000528", "60") + plain_arrays({300}, {5}));
  const Loaded loaded = load_text(document(mapped_ms2() + second, kGroups));
  ASSERT_NE(loaded.run, nullptr) << loaded.error;
  const MsRun& run = *loaded.run;
  // An assertion that ends the test, since the scan() calls below need both scans to exist.
  ASSERT_EQ(run.scan_total(), 2);
  EXPECT_EQ(run.totalPeaks, 3);
  EXPECT_EQ(run.sha1, "");  // a plain mzML file has no checksum

  const ScanHeader& h = run.scan(1).header;
  EXPECT_EQ(h.num, 1u);  // no scan=N in the native id: its position
  EXPECT_EQ(h.msLevel, 2u);
  EXPECT_EQ(h.polarity, "-");
  // 0.5 minutes in the document; the run holds seconds.
  EXPECT_EQ(h.retentionTime, 30.0);
  // Without a scan window the observed limits, 99.5 and 1200, fill the range.
  EXPECT_EQ(h.lowMz, 99.5);
  EXPECT_EQ(h.highMz, 1200.0);
  EXPECT_EQ(h.basePeakMz, 200.25);
  EXPECT_EQ(h.basePeakIntensity, 20.0);
  EXPECT_EQ(h.totIonCurrent, 30.0);
  EXPECT_EQ(h.precursorMz, 445.12);
  EXPECT_EQ(h.precursorCharge, 2);
  EXPECT_EQ(h.precursorIntensity, 1500.0);
  EXPECT_EQ(h.collisionEnergy, 27.5);
  EXPECT_EQ(h.activationMethod, "HCD");
  // The lower and upper isolation offsets are added: 0.5 + 0.75.
  EXPECT_EQ(h.windowWideness, 1.25);
  EXPECT_EQ(h.peaksCount, 2u);
  ASSERT_EQ(run.scan(1).peaks.size(), 2u);
  // Getting 100.5 back shows that the array was inflated and read as 64-bit values, with
  // compression and precision both known only through the group.
  EXPECT_EQ(run.scan(1).peaks[0].mz, 100.5);
  EXPECT_EQ(run.scan(1).peaks[1].mz, 200.25);
  EXPECT_EQ(run.scan(1).peaks[1].intensity, 20.0);
  // The document gives neither a scan type nor an ionisation energy, so both fields keep their
  // empty values.
  EXPECT_TRUE(h.scanType.empty());
  EXPECT_EQ(h.ionisationEnergy, 0.0);

  // scan() takes the position in the document, not the number in the header: the scan at position
  // 2 is numbered 17, from the "scan=17" at the end of its native id.
  const ScanHeader& g = run.scan(2).header;
  EXPECT_EQ(g.num, 17u);
  EXPECT_EQ(g.polarity, "+");
  EXPECT_EQ(g.retentionTime, 31.25);
  EXPECT_EQ(g.lowMz, 50.0);  // the scan window comes before the observed limit
  EXPECT_EQ(g.highMz, 2000.0);
  // A spectrum without a precursor list leaves zero here; nothing may carry over from the MS2
  // spectrum read before it.
  EXPECT_EQ(g.precursorMz, 0.0);
  // Scan 1 is numbered 1 and scan 2 17: the numbering warning, as for mzXML.
  EXPECT_THAT(loaded.warnings, HasSubstr("scan numbers did not obey expected schema"));
}

// The same content written as other writers do: one line, attributes in
// another order, single quotes, a namespace prefix, comments, an extra
// element the reader does not know holding parameters of its own, Base64
// text holding a character reference or broken into lines, a binary tag
// inside a comment.
TEST(MzmlMapping, LayoutAndUnknownElementsChangeNothing) {
  // The unchanged document is the yardstick. The variants below are edited copies of the same
  // text, so a difference in the scans can only come from the layout.
  const Loaded reference = load_text(document(mapped_ms2(), kGroups));
  ASSERT_NE(reference.run, nullptr) << reference.error;

  std::string text = document(mapped_ms2(), kGroups);
  std::string one_line;
  for (const char c : text) one_line.push_back(c == '\n' ? ' ' : c);
  // The second argument of replace is a length. The end position of the declaration serves as one
  // only because the declaration starts at offset 0.
  one_line.replace(one_line.find("<?xml"), one_line.find("?>") + 2, "<?xml version='1.0'?>\n<!-- made by hand -->");
  std::string prefixed = one_line;
  for (const std::string name :
       {"mzML", "run", "spectrumList", "spectrum", "cvParam", "scanList", "scan", "precursorList", "precursor",
        "isolationWindow", "selectedIonList", "selectedIon", "activation", "binaryDataArrayList",
        "binaryDataArray", "binary", "referenceableParamGroupList", "referenceableParamGroup",
        "referenceableParamGroupRef"}) {
    for (const std::string lead : {"<", "</"}) {
      // Adds "m:" after "<" or "</". The step of lead.size() + 2 moves past the inserted prefix,
      // and as the shortest name has three letters it skips no other match.
      for (size_t at = 0; (at = prefixed.find(lead + name, at)) != std::string::npos; at += lead.size() + 2) {
        // The character after the name tells a whole name from the start of a longer one:
        // searching for "<scan" also finds "<scanList", where the next character is "L" and
        // nothing is inserted. Line breaks are already spaces here, so the three characters tested
        // are enough.
        const char next = prefixed[at + lead.size() + name.size()];
        if (next == ' ' || next == '>' || next == '/') prefixed.insert(at + lead.size(), "m:");
      }
    }
  }
  // Turns the default namespace into one bound to the prefix m, which the renamed elements need to
  // belong to the mzML namespace.
  prefixed.replace(prefixed.find("xmlns="), 6, "xmlns:m=");
  std::string extra = one_line;
  // A length of 0 makes this an insertion. The offset 9 sits in the isolation window of a product
  // and the level 7 in an unknown element; a reader that looks at accessions without regard to the
  // enclosing elements would take them for the precursor's window and the spectrum's level.
  extra.replace(extra.find("<scanList"), 0,
                "<userParam name='note' value='1'/><product><isolationWindow>" + cv("MS:1000828", "9") +
                    "</isolationWindow></product><vendorData>" + cv("MS:1000511", "7") + "</vendorData>");
  std::string references = document(mapped_ms2(), kGroups);
  // The first intensity is 10, as a 32-bit float the bytes 00 00 20 41 in little-endian order; the
  // first three encode as "AAAg". The m/z array cannot match, because zlib data starts
  // differently.
  const std::string intensity_text = "<binary>AAAg";
  // Stops the test if the text is absent: replace would throw when given npos as its position.
  ASSERT_NE(references.find(intensity_text), std::string::npos);
  // "&#65;" is the character A, so the decoded content stays "AAAg" although the raw bytes in the
  // file differ.
  references.replace(references.find(intensity_text), intensity_text.size(), "<binary>&#65;AAg");
  references.replace(references.find("<run"), 0, "<!-- <binary>AAAA</binary> -->");
  std::string wrapped = document(mapped_ms2(), kGroups);
  // Splits the first group of four characters with a line break and an indent. Whitespace must be
  // dropped before the characters are grouped, or the bytes would shift.
  wrapped.replace(wrapped.find(intensity_text), intensity_text.size(), "<binary>\nAA\n  Ag");
  for (const std::string& variant : {one_line, prefixed, extra, references, wrapped}) {
    const Loaded loaded = load_text(variant);
    ASSERT_NE(loaded.run, nullptr) << loaded.error << "\n" << variant;
    mzml_test::expect_same_scans(*loaded.run, *reference.run);
    // Still 0.5 + 0.75; the 9 placed in the product element of the extra variant must not enter
    // the sum.
    EXPECT_EQ(loaded.run->scan(1).header.windowWideness, 1.25);
  }
}

TEST(MzmlMapping, PeaksOutOfOrderAreSortedWithOneWarning) {
  // Comparisons with NaN are false, so a sort by plain "less than" would have no valid order. The
  // expected result puts NaN last: m/z 300, NaN, 100, 300 with intensities 1, 2, 3, 4 comes out as
  // intensities 3, 1, 4, 2.
  const double n = std::numeric_limits<double>::quiet_NaN();
  const Loaded loaded = load_text(document(ms1_spectrum("scan=3", 0.1, {300, n, 100, 300}, {1, 2, 3, 4}) +
                                           ms1_spectrum("scan=4", 0.2, {5, 1}, {1, 2})));
  ASSERT_NE(loaded.run, nullptr) << loaded.error;
  const std::vector<Peak>& p = loaded.run->scan(1).peaks;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].mz, 100);
  EXPECT_EQ(p[1].intensity, 1);  // equal m/z keep their order
  EXPECT_EQ(p[2].intensity, 4);
  EXPECT_TRUE(std::isnan(p[3].mz));
  // The second scan is sorted as well, although no warning names it. The one warning names the
  // first such scan by its number, 3, not by its position, 1.
  EXPECT_EQ(loaded.run->scan(2).peaks[0].mz, 1);
  EXPECT_THAT(loaded.warnings,
              HasSubstr("** warning: the peaks of scan #3 were not in m/z order; they were sorted **\n"));
  EXPECT_THAT(loaded.warnings, ::testing::Not(HasSubstr("scan #4")));
}

// --- Refusals -------------------------------------------------------------

struct Refusal {
  const char* what;
  std::string text;
  std::string error;  // the whole message, or its start when it ends in "..."
};

// The document with a document type declaration after its XML declaration.
std::string with_doctype(const std::string& text, const std::string& declaration) {
  const size_t line = text.find('\n') + 1;
  return text.substr(0, line) + "<!DOCTYPE mzML " + declaration + ">\n" + text.substr(line);
}

// The caller decides on the m/z array while the intensity array is sound and holds two values, so
// a refusal can only concern the m/z array or the announced length. The default of 2 agrees with
// the intensities.
std::string with_mz_array(const std::string& params, const std::string& base64, size_t length = 2) {
  return document(spectrum("scan=1", length,
                           cv("MS:1000511", "1") + "<binaryDataArrayList count=\"2\">\n" + array(params, base64) +
                               array(cv("MS:1000521") + cv("MS:1000576") + cv("MS:1000515"),
                                     base64_encode(little_endian({1, 2}, 32))) +
                               "</binaryDataArrayList>\n"));
}

TEST(MzmlRefusals, NameTheSpectrumAndTheCause) {
  const std::string mz64 = cv("MS:1000523") + cv("MS:1000514");
  const std::string good = base64_encode(little_endian({1, 2}, 64));
  const std::vector<Refusal> cases = {
      {"Base64 with a character outside the alphabet", with_mz_array(mz64 + cv("MS:1000576"), "AAAA*AAA" + good),
       "spectrum [scan=1]: its m/z array holds text that is not Base64"},
      {"zlib data that does not inflate", with_mz_array(mz64 + cv("MS:1000574"), good),
       "spectrum [scan=1]: its m/z array is zlib-compressed but does not inflate: ..."},
      {"fewer bytes than the values need", with_mz_array(mz64 + cv("MS:1000576"), good, 3),
       "spectrum [scan=1]: its m/z array holds 16 bytes where 3 values of 64 bits take 24"},
      {"no precision", with_mz_array(cv("MS:1000514") + cv("MS:1000576"), good),
       "spectrum [scan=1]: its m/z array gives no precision (32-bit or 64-bit float)"},
      {"integer values", with_mz_array(cv("MS:1000522") + cv("MS:1000514") + cv("MS:1000576"), good),
       "spectrum [scan=1]: its m/z array holds integers, not 32-bit or 64-bit floats"},
      {"an unknown compression", with_mz_array(mz64 + cv("MS:1003089"), good),
       "spectrum [scan=1]: its m/z array uses a compression this program does not read (zlib and MS-Numpress are "
       "read)"},
      {"Numpress data too short", with_mz_array(mz64 + cv("MS:1002312"), base64_encode(std::string(10, '\x01'))),
       "spectrum [scan=1]: its m/z array is not valid MS-Numpress linear data: ..."},
      {"no intensity array",
       document(spectrum("scan=1", 2,
                         "<binaryDataArrayList count=\"1\">" + array(mz64 + cv("MS:1000576"), good) +
                             "</binaryDataArrayList>")),
       "spectrum [scan=1]: it announces 2 peaks but holds no intensity array"},
      {"arrays of different lengths",
       document(spectrum("scan=1", 2,
                         "<binaryDataArrayList count=\"2\">" + array(mz64 + cv("MS:1000576"), good) +
                             "<binaryDataArray arrayLength=\"1\" encodedLength=\"8\">" + cv("MS:1000521") +
                             cv("MS:1000576") + cv("MS:1000515") + "<binary>" +
                             base64_encode(little_endian({1}, 32)) + "</binary></binaryDataArray>" +
                             "</binaryDataArrayList>")),
       "spectrum [scan=1]: its m/z array holds 2 values and its intensity array 1"},
      {"a time in hours",
       document(spectrum("scan=1", 0, "<scanList><scan>" + cv("MS:1000016", "1", "UO:0000032") + "</scan></scanList>")),
       "spectrum [scan=1]: its scan start time is given in the unit UO:0000032, not in minutes (UO:0000031) or "
       "seconds (UO:0000010)"},
      {"an undefined parameter group", document(spectrum("scan=1", 0, "<referenceableParamGroupRef ref=\"nope\"/>")),
       "spectrum [scan=1]: it refers to the parameter group \"nope\", which the file does not define"},
      {"an array length beyond its data", with_mz_array(mz64 + cv("MS:1000576"), good, 1000000000000),
       "spectrum [scan=1]: its m/z array announces 1000000000000 values, more than its data could hold"},
      {"mismatched tags", "<mzML>\n<run>\n</spectrumList>", "not well-formed XML at line 3, column 3: mismatched tag"},
      // The loader reads Base64 text itself; its line breaks still count.
      {"mismatched tags after Base64 text in lines", "<mzML>\n<binary>AAAA\nAAAA\r\nAAAA\n</binary>\n</run>",
       "not well-formed XML at line 6, column 3: mismatched tag"},
      {"padding inside the Base64 text", with_mz_array(mz64 + cv("MS:1000576"), "AAA=" + good),
       "spectrum [scan=1]: its m/z array holds text that is not Base64"},
      {"text after the padding", with_mz_array(mz64 + cv("MS:1000576"), good.substr(0, 20) + "A===\nAAAA"),
       "spectrum [scan=1]: its m/z array holds text that is not Base64"},
      {"a cut file", document(ms1_spectrum("scan=1", 0.1, {1}, {1})).substr(0, 300),
       "not well-formed XML at line ..."},
      // Nothing outside the file is read, and nothing the file refers to is
      // passed over.
      {"an external entity used in a spectrum",
       with_doctype(document(spectrum("scan=1", 0, "&x;\n")), "[\n<!ENTITY x SYSTEM \"file:///etc/passwd\">\n]"),
       "line 9 uses the external entity &x; (\"file:///etc/passwd\"), and this program reads nothing outside the "
       "run's file: put the entity's text in place of its reference"},
      {"an external entity used in an attribute",
       with_doctype(document(spectrum("&x;", 0, "")), "[<!ENTITY x SYSTEM \"file:///etc/passwd\">]"),
       "not well-formed XML at line 6, column 25: reference to external entity in attribute"},
      {"an entity that an external DTD may declare",
       with_doctype(document(spectrum("scan=1", 0, "&u;\n")), "SYSTEM \"mzML.dtd\""),
       "line 7 uses the entity &u;, which the file does not declare (an external DTD, which this program does not "
       "read, may declare it): put the entity's text in place of its reference"},
      {"an empty file", "", "not well-formed XML at line 1, column 1: no element found"},
      {"an mzXML file", "<?xml version=\"1.0\"?>\n<mzXML><msRun/></mzXML>\n", "the file holds no mzML element"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const Loaded loaded = load_text(c.text);
    EXPECT_EQ(loaded.run, nullptr);
    const std::string want = c.error;
    if (want.size() > 3 && want.substr(want.size() - 3) == "...")
      EXPECT_THAT(loaded.error, StartsWith(want.substr(0, want.size() - 3)));
    else
      EXPECT_EQ(loaded.error, want);
  }
  const Loaded missing = load_path(scratch("no_such_file.mzML"));
  EXPECT_EQ(missing.run, nullptr);
  EXPECT_EQ(missing.error, "the file cannot be opened: No such file or directory");
}

// --- Files cut short --------------------------------------------------------

const std::string kCutWarning =
    "** warning: the file ends before its index and closing tags; every scan was read, but the copy may be "
    "incomplete **\n";

Loaded load_with(const std::string& text, const MzmlLoadOptions& options) {
  const std::string path = scratch("run.mzML");
  test_support::write_file(path, text);
  Loaded loaded;
  testing::internal::CaptureStderr();
  loaded.run = load_mzml_run(path, loaded.error, options);
  loaded.warnings = testing::internal::GetCapturedStderr();
  return loaded;
}

// In one pass, and by threads that share out one spectrum each (they leave
// a cut file to the one pass).
std::vector<MzmlLoadOptions> both_ways() {
  MzmlLoadOptions serial;
  serial.threads = 1;
  MzmlLoadOptions threads;
  threads.threads = 4;
  threads.chunk_bytes = 1;
  return {serial, threads};
}

// An indexedmzML file of two spectra, then a chromatogram (with an array of
// its own) and the index, with a character of two bytes near its end.
std::string indexed_run(const std::string& list_tag) {
  const std::string spectra = ms1_spectrum("scan=1", 0.1, {1, 2, 3}, {4, 5, 6}) +
                              ms1_spectrum("scan=2", 0.2, {7, 8}, {9, 10});
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<indexedmzML xmlns=\"http://psi.hupo.org/ms/mzml\">\n"
         "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1.0\">\n<run id=\"r\">\n" +
         list_tag + "\n" + spectra +
         "</spectrumList>\n<chromatogramList count=\"1\">\n"
         "<chromatogram index=\"0\" id=\"TIC\" defaultArrayLength=\"2\">\n" +
         plain_arrays({1, 2}, {3, 4}) +
         "</chromatogram>\n</chromatogramList>\n</run>\n</mzML>\n"
         "<indexList count=\"1\">\n<index name=\"spectrum\">\n"
         "<offset idRef=\"scan=1\">170</offset>\n<offset idRef=\"scan=2\">900</offset>\n</index>\n"
         "</indexList>\n<indexListOffset>2000</indexListOffset>\n<!-- \xC2\xB5 -->\n"
         "<fileChecksum>0123456789abcdef0123456789abcdef01234567</fileChecksum>\n</indexedmzML>\n";
}

// An interrupted copy: cut anywhere after its last whole spectrum, in its
// chromatogram's array, in a tag, inside a character, the file is read with
// one warning; cut before (between the spectra too, where the count says
// that one is missing), it is refused as truncated.
TEST(MzmlCut, AfterTheLastSpectrumItIsReadWithAWarning) {
  const std::string whole = indexed_run("<spectrumList count=\"2\">");
  const size_t first_end = whole.find("</spectrum>") + 11;
  const size_t last_end = whole.rfind("</spectrum>") + 11;
  const Loaded reference = load_text(whole);
  ASSERT_NE(reference.run, nullptr) << reference.error;
  ASSERT_EQ(reference.run->scan_total(), 2);
  EXPECT_EQ(reference.warnings, "");
  // (Without its last line break the file is whole.)
  const size_t closed = whole.rfind('>') + 1;
  std::vector<size_t> cuts = {1, first_end - 1, first_end, first_end + 1, last_end - 1};
  for (size_t keep = 40; keep < last_end; keep += 61) cuts.push_back(keep);
  for (size_t keep = last_end; keep < closed; ++keep) cuts.push_back(keep);
  for (const MzmlLoadOptions& options : both_ways()) {
    for (const size_t keep : cuts) {
      SCOPED_TRACE("cut after " + std::to_string(keep) + " bytes, " + std::to_string(options.threads) + " threads");
      const Loaded cut = load_with(whole.substr(0, keep), options);
      if (keep < last_end) {
        EXPECT_EQ(cut.run, nullptr);
        EXPECT_THAT(cut.error, EndsWith("; the file is truncated, copy or convert it again"));
        continue;
      }
      ASSERT_NE(cut.run, nullptr) << cut.error;
      EXPECT_EQ(cut.warnings, kCutWarning);
      mzml_test::expect_same_scans(*cut.run, *reference.run);
      ASSERT_EQ(cut.run->mzml.spectra.size(), 2u);
      EXPECT_EQ(cut.run->mzml.spectra[1].end, last_end);
    }
  }
}

// Cut after its last spectrum, a file is read only when its spectrum list
// says that no spectrum is missing; whole, as before, whatever it says.
TEST(MzmlCut, TheDeclaredCountDecides) {
  struct Case {
    const char* what;
    std::string list_tag;
    bool cut;
    bool read;
  };
  const std::vector<Case> cases = {
      {"cut, two declared", "<spectrumList count=\"2\">", true, true},
      {"cut, one declared", "<spectrumList count='1'>", true, true},
      {"cut, three declared", "<spectrumList count=\"3\">", true, false},
      {"cut, no count", "<spectrumList>", true, false},
      {"cut, a count that is no number", "<spectrumList count=\"two\">", true, false},
      {"whole, three declared", "<spectrumList count=\"3\">", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = indexed_run(c.list_tag);
    const std::string text = c.cut ? whole.substr(0, whole.find("</spectrumList>") + 3) : whole;
    const Loaded loaded = load_text(text);
    if (c.read) {
      ASSERT_NE(loaded.run, nullptr) << loaded.error;
      EXPECT_EQ(loaded.run->scan_total(), 2);
      EXPECT_EQ(loaded.warnings, c.cut ? kCutWarning : "");
    } else {
      EXPECT_EQ(loaded.run, nullptr);
      EXPECT_THAT(loaded.error, EndsWith("; the file is truncated, copy or convert it again"));
    }
  }
}

// --- The bound on one array --------------------------------------------------

// An array of float32 values, its encodedLength given or not.
std::string float_array(const std::string& accession, const std::string& base64, const std::string& encoded) {
  return "<binaryDataArray" + (encoded.empty() ? "" : " encodedLength=\"" + encoded + "\"") + ">\n" +
         cv("MS:1000521") + cv("MS:1000576") + cv(accession) + "<binary>" + base64 + "</binary>\n</binaryDataArray>\n";
}

// Under a bound of 20 bytes: five float values fit (their Base64 text ends
// in one padding character), six do not, whether the text is read from the
// bytes, handed over by the parser (after a reference) or written in lines,
// and whatever its encodedLength says. Each way of reading gives the same.
TEST(MzmlArrayBound, AnArrayPastTheBoundIsRefusedBeforeItIsHeld) {
  const std::vector<double> five = {1, 2, 3, 4, 5};
  const std::vector<double> six = {1, 2, 3, 4, 5, 6};
  const std::string five_text = base64_encode(little_endian(five, 32));
  const std::string six_text = base64_encode(little_endian(six, 32));
  ASSERT_EQ(five_text.substr(five_text.size() - 2), "A=");
  const auto run = [](size_t n, const std::string& mz_text, const std::string& encoded) {
    const std::string intensity = base64_encode(little_endian(std::vector<double>(n, 7.0), 32));
    return document(spectrum("scan=1", n,
                             cv("MS:1000511", "1") + "<binaryDataArrayList count=\"2\">\n" +
                                 float_array("MS:1000514", mz_text, encoded) +
                                 float_array("MS:1000515", intensity, std::to_string(intensity.size())) +
                                 "</binaryDataArrayList>\n"));
  };
  std::string six_in_lines = six_text;
  six_in_lines.insert(12, "\n  ").insert(5, "\r\n");
  const std::string streamed =
      "spectrum [scan=1]: its m/z array holds Base64 text that decodes to more than 20 bytes, the most one array may "
      "hold";
  const std::string announced =
      "spectrum [scan=1]: its m/z array announces %d characters of Base64 (encodedLength), which decode to more "
      "than 20 bytes, the most one array may hold";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // "" when it is read
  };
  const std::vector<Case> cases = {
      {"five values, their length given", run(5, five_text, std::to_string(five_text.size())), ""},
      {"five values, no length", run(5, five_text, ""), ""},
      {"five values in lines", run(5, five_text.substr(0, 9) + "\n" + five_text.substr(9) + "\n", ""), ""},
      {"five values after a reference",
       run(5, "&#" + std::to_string(int{five_text[0]}) + ";" + five_text.substr(1), ""), ""},
      {"six values, their length given", run(6, six_text, std::to_string(six_text.size())),
       format_text(announced.c_str(), six_text.size())},
      {"six values, no length", run(6, six_text, ""), streamed},
      {"six values, a length too small", run(6, six_text, std::to_string(five_text.size())), streamed},
      {"six values in lines", run(6, six_in_lines, ""), streamed},
      {"six values after a reference", run(6, "&#" + std::to_string(int{six_text[0]}) + ";" + six_text.substr(1), ""),
       streamed},
      {"five values, a length too large", run(5, five_text, "32"), format_text(announced.c_str(), 32)},
      {"zlib data that inflates past the bound",
       document(spectrum("scan=1", 64,
                         cv("MS:1000511", "1") + "<binaryDataArrayList count=\"2\">\n<binaryDataArray>" +
                             cv("MS:1000521") + cv("MS:1000574") + cv("MS:1000514") + "<binary>" +
                             base64_encode(zlib_compressed(std::string(256, '\0'))) +
                             "</binary></binaryDataArray>\n" + "</binaryDataArrayList>\n")),
       "spectrum [scan=1]: its m/z array is zlib-compressed but does not inflate: the data inflates to more than the "
       "size allowed"},
  };
  for (const Case& c : cases) {
    for (MzmlLoadOptions options : both_ways()) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(options.threads) + " threads");
      options.array_limit = 20;
      const Loaded loaded = load_with(c.text, options);
      if (c.error.empty()) {
        ASSERT_NE(loaded.run, nullptr) << loaded.error;
        ASSERT_EQ(loaded.run->scan(1).peaks.size(), 5u);
        EXPECT_EQ(loaded.run->scan(1).peaks[4].mz, 5.0);
      } else {
        EXPECT_EQ(loaded.run, nullptr);
        EXPECT_EQ(loaded.error, c.error);
      }
    }
  }
}

// The bound itself: an array of 64-bit values one value past it, written
// at test time without encodedLength (some 360 MB, removed at the end), and
// the same array announced by its encodedLength.
TEST(MzmlArrayBound, AnArrayJustPastTheBoundItselfIsRefused) {
  const uint64_t values = kMostArrayBytes / 8 + 1;
  const uint64_t characters = (values * 8 + 2) / 3 * 4;
  const std::string head = "<?xml version=\"1.0\"?>\n<mzML xmlns=\"http://psi.hupo.org/ms/mzml\">\n<run id=\"r\">\n"
                           "<spectrumList count=\"1\">\n<spectrum index=\"0\" id=\"scan=1\" defaultArrayLength=\"" +
                           std::to_string(values) + "\">\n<binaryDataArrayList count=\"2\">\n<binaryDataArray%s>" +
                           cv("MS:1000523") + cv("MS:1000576") + cv("MS:1000514") + "<binary>";
  const std::string tail =
      "</binary></binaryDataArray>\n</binaryDataArrayList>\n</spectrum>\n</spectrumList>\n</run>\n</mzML>\n";
  const std::string path = scratch("large.mzML");
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string start = format_text(head.c_str(), "");
    ASSERT_EQ(std::fwrite(start.data(), 1, start.size(), file), start.size());
    const std::string block(1 << 20, 'A');
    for (uint64_t left = characters; left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      ASSERT_EQ(std::fwrite(block.data(), 1, piece, file), piece);
      left -= piece;
    }
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), file), tail.size());
    ASSERT_EQ(std::fclose(file), 0);
  }
  const Loaded streamed = load_path(path);
  std::filesystem::remove(path);
  EXPECT_EQ(streamed.run, nullptr);
  EXPECT_EQ(streamed.error, format_text("spectrum [scan=1]: its m/z array holds Base64 text that decodes to more "
                                        "than %d bytes, the most one array may hold",
                                        kMostArrayBytes));

  const Loaded announced =
      load_text(format_text(head.c_str(), " encodedLength=\"" + std::to_string(characters) + "\"") + "AAAA" + tail);
  EXPECT_EQ(announced.run, nullptr);
  EXPECT_EQ(announced.error, format_text("spectrum [scan=1]: its m/z array announces %d characters of Base64 "
                                         "(encodedLength), which decode to more than %d bytes, the most one array "
                                         "may hold",
                                         characters, kMostArrayBytes));
}

// Text longer than the pieces it is read in (a mebibyte at a time), in one
// line and in lines of 76 characters, with padding at its end: every group
// that straddles two pieces is decoded once.
TEST(MzmlArrayBound, TextAcrossPiecesDecodesExactly) {
  std::vector<double> mz(300001);
  for (size_t i = 0; i < mz.size(); ++i) mz[i] = 100 + static_cast<double>(i) * 0.001953125;
  const std::string one_line = base64_encode(little_endian(mz, 64));
  ASSERT_EQ(one_line.back(), '=');
  std::string lines;
  for (size_t at = 0; at < one_line.size(); at += 76) lines += one_line.substr(at, 76) + "\n";
  const std::vector<double> intensity(mz.size(), 1.0);
  for (const std::string& text : {one_line, lines}) {
    const Loaded loaded = load_text(document(spectrum(
        "scan=1", mz.size(),
        cv("MS:1000511", "1") + "<binaryDataArrayList count=\"2\">\n" +
            array(cv("MS:1000523") + cv("MS:1000576") + cv("MS:1000514"), text) +
            array(cv("MS:1000521") + cv("MS:1000576") + cv("MS:1000515"),
                  base64_encode(little_endian(intensity, 32))) +
            "</binaryDataArrayList>\n")));
    ASSERT_NE(loaded.run, nullptr) << loaded.error;
    const std::vector<Peak>& peaks = loaded.run->scan(1).peaks;
    ASSERT_EQ(peaks.size(), mz.size());
    for (size_t i = 0; i < mz.size(); ++i) {
      if (peaks[i].mz != mz[i]) {
        ADD_FAILURE() << "peak " << i << ": " << peaks[i].mz << " against " << mz[i];
        break;
      }
    }
  }
}

// --- Files written by msconvert -------------------------------------------

// The digest an indexedmzML file records covers its bytes up to and with
// "<fileChecksum>".
std::string checksum_of(const std::string& text) {
  // The tag must be present: without it rfind gives npos and the sum wraps around to a small
  // number. The caller below asks for a digest only when the file is marked as indexed.
  const size_t end = text.rfind("<fileChecksum>") + std::strlen("<fileChecksum>");
  return sha1_hex(sha1_of(text.substr(0, end)));
}

// The flag indexed drives two expectations: whether the run carries a checksum, and what its
// layout says about the index.
struct Equivalence {
  const char* mzml;   // in mzml/testdata
  std::string mzxml;  // the run it must equal, from the repository root
  bool indexed;
};

TEST(MzmlEquivalence, CommittedConversionsGiveTheScansOfTheirMzxml) {
  const std::vector<Equivalence> cases = {
      {"example_head_64.mzML", "examples/example_run.mzXML", true},
      {"example_head_zlib32_noindex.mzML", "examples/example_run.mzXML", false},
      {"ms1ms2ms3_head_zlib.mzML", "mzml/testdata/ms1ms2ms3_head.mzXML", true},
      // Numpress is lossy: the reference is msconvert's own decoding.
      {"example_head_numpress_zlib.mzML", "mzml/testdata/example_head_numpress_zlib_ref.mzXML", true},
  };
  for (const Equivalence& c : cases) {
    SCOPED_TRACE(c.mzml);
    const Loaded loaded = load_path(kTestData + c.mzml);
    ASSERT_NE(loaded.run, nullptr) << loaded.error;
    const std::unique_ptr<MsRun> reference = load_mzxml(kSource + "/" + c.mzxml);
    ASSERT_NE(reference, nullptr);
    mzml_test::expect_same_scans(*loaded.run, *reference);
    const std::string text = test_support::read_file(kTestData + c.mzml);
    // The digest is computed here from the bytes of the file, independently of the loader. A file
    // without an index must leave the field empty.
    EXPECT_EQ(loaded.run->sha1, c.indexed ? checksum_of(text) : "");
    EXPECT_EQ(loaded.run->mzml.indexed, c.indexed);
    // Each recorded span is one whole spectrum element.
    for (const ByteSpan& span : loaded.run->mzml.spectra) {
      // A span is half open: end lies one past the closing ">", so the difference is the length of
      // the element.
      const std::string element = text.substr(span.begin, span.end - span.begin);
      // The space after the name keeps a spectrumList element from passing as a spectrum.
      EXPECT_THAT(element, StartsWith("<spectrum "));
      // 11 is the length of the closing tag, so the comparison fails if a span ends early or takes
      // in the line break after it.
      EXPECT_EQ(element.substr(element.size() - 11), "</spectrum>");
    }
  }
}

// The fields the mzXML reader misses (it drops a precursorMz element's last
// attribute) checked against the values in the mzXML text.
TEST(MzmlEquivalence, PrecursorFieldsOfTheExampleRun) {
  const Loaded loaded = load_path(kTestData + "example_head_64.mzML");
  ASSERT_NE(loaded.run, nullptr) << loaded.error;
  const ScanHeader& h = loaded.run->scan(2).header;  // precursorCharge="3" activationMethod="CID" windowWideness="2"
  EXPECT_EQ(h.precursorCharge, 3);
  EXPECT_EQ(h.activationMethod, "CID");
  EXPECT_EQ(h.windowWideness, 2.0);
  // EXPECT_EQ allows doubles no tolerance, so the value has to come through with all its digits.
  EXPECT_EQ(h.precursorMz, 1024.141093987566);
  EXPECT_EQ(h.precursorIntensity, 9.696261875e+05);
  EXPECT_EQ(h.collisionEnergy, 35.0);
}

// The precursor's spectrumRef links a scan to the latest spectrum before
// it with that id; a reference to no spectrum before it (none in the file,
// itself, or one of another file) is absent; no reference names none. The
// committed MS3 run: MS1 3246, MS2 3247 to 3249, MS3 3250 (from 3248), MS2
// 3251, each MS2 from 3246; the rows below change one reference each.
TEST(MzmlPrecursors, SpectrumRefsLinkToSpectraBefore) {
  const std::string fixture = test_support::read_file(kTestData + "ms1ms2ms3_head_zlib.mzML");
  ASSERT_FALSE(fixture.empty());
  const std::string ref = "<precursor spectrumRef=\"controllerType=0 controllerNumber=1 scan=";
  // The first precursor element of the spectrum of scan number `scan`.
  const auto precursor_of = [&](const std::string& text, int scan) {
    const size_t spectrum = text.find("id=\"controllerType=0 controllerNumber=1 scan=" + std::to_string(scan) + "\"");
    return spectrum == std::string::npos ? std::string::npos : text.find("<precursor ", spectrum);
  };
  const struct {
    const char* name;
    int scan;              // whose reference changes (0: none)
    std::string replaced;  // its precursor start tag's new text, up to '>'
    std::vector<int32_t> linked;
  } cases[] = {
      {"as converted", 0, "", {0, 1, 1, 1, 3, 1}},
      {"a spectrum not in the file", 3250, ref + "3299\"", {0, 1, 1, 1, kPrecursorScanAbsent, 1}},
      {"itself", 3247, ref + "3247\"", {0, kPrecursorScanAbsent, 1, 1, 3, 1}},
      {"a later spectrum", 3250, ref + "3251\"", {0, 1, 1, 1, kPrecursorScanAbsent, 1}},
      {"another file's spectrum", 3250, "<precursor sourceFileRef=\"raw\" externalSpectrumID=\"scan=3248\"",
       {0, 1, 1, 1, kPrecursorScanAbsent, 1}},
      {"no reference", 3250, "<precursor", {0, 1, 1, 1, 0, 1}},
  };
  // The mzXML the fixture was converted from names the same precursors.
  const std::unique_ptr<MsRun> twin = load_mzxml(kTestData + "ms1ms2ms3_head.mzXML");
  ASSERT_NE(twin, nullptr);
  ASSERT_EQ(twin->scan_total(), 6);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(twin->scan(k).header.precursorScan, cases[0].linked[k - 1]) << "scan " << k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = fixture;
    if (c.scan != 0) {
      const size_t at = precursor_of(text, c.scan);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, text.find('>', at) - at, c.replaced);
    }
    const Loaded loaded = load_text(text);
    ASSERT_NE(loaded.run, nullptr) << loaded.error;
    ASSERT_EQ(loaded.run->scan_total(), 6);
    for (int k = 1; k <= 6; ++k) EXPECT_EQ(loaded.run->scan(k).header.precursorScan, c.linked[k - 1]) << "scan " << k;
  }
}

// The options are appended to "--mzML " as they stand, so one string can hold several; the empty
// one stands for the default output.
struct Variant {
  const char* options;
  bool numpress;  // the reference is msconvert's decoding, not the source
};

// Every variant msconvert writes, of the example run and of a real file,
// made at test time.
TEST(MzmlEquivalence, MsconvertVariantsGiveTheSameScans) {
  // A missing converter shows up as a skipped test, not as a passed one.
  if (!mzml_test::have_msconvert()) GTEST_SKIP() << "msconvert is not installed (Debian: libpwiz-tools)";
  const std::string dir = test_support::scratch_dir();
  const std::vector<std::string> sources = {kSource + "/examples/example_run.mzXML",
                                            kTestData + "ms1ms2ms3_head.mzXML"};
  const std::vector<Variant> variants = {
      {"", false},
      {"--zlib", false},
      {"--32", false},
      {"--64", false},
      {"--noindex", false},
      {"--zlib --32 --noindex", false},
      {"--numpressAll", true},
      {"--numpressAll --zlib", true},
      {"--numpressLinear --numpressPic", true},
      {"--numpressPic --zlib --noindex", true},
  };
  for (const std::string& source : sources) {
    const std::string name = std::filesystem::path(source).filename();
    // The converter is given a directory and plain file names, so the source has to lie in that
    // directory. Overwriting lets the test run again in a directory that still holds the copy;
    // without it copy_file would throw.
    std::filesystem::copy_file(source, dir + "/" + name, std::filesystem::copy_options::overwrite_existing);
    const std::unique_ptr<MsRun> original = load_mzxml(source);
    ASSERT_NE(original, nullptr);
    // Counting restarts for the second source, so its outputs take the same names as those of the
    // first. This works because a variant is loaded and compared before its name is used again.
    int n = 0;
    for (const Variant& v : variants) {
      SCOPED_TRACE(name + " " + v.options);
      const std::string mzml = "variant" + std::to_string(++n) + ".mzML";
      // Ends the test if the conversion fails, so that a file left by the previous source under
      // the same name is not loaded in its place.
      ASSERT_TRUE(mzml_test::msconvert(dir, name, std::string("--mzML ") + v.options, mzml));
      const Loaded loaded = load_path(dir + "/" + mzml);
      ASSERT_NE(loaded.run, nullptr) << loaded.error;
      // Checked for lossy variants too: Numpress may change values but not the number of scans.
      EXPECT_EQ(loaded.run->scan_total(), original->scan_total());
      if (v.numpress) {
        // The lossy file is converted back, variant7.mzML to variant7_decoded.mzXML for instance,
        // and both loaders then start from the same rounded values. The --64 option keeps the way
        // back from rounding them again to 32 bits.
        const std::string decoded = "variant" + std::to_string(n) + "_decoded.mzXML";
        ASSERT_TRUE(mzml_test::msconvert(dir, mzml, "--mzXML --64", decoded));
        const std::unique_ptr<MsRun> reference = load_mzxml(dir + "/" + decoded);
        ASSERT_NE(reference, nullptr);
        mzml_test::expect_same_scans(*loaded.run, *reference);
      } else {
        mzml_test::expect_same_scans(*loaded.run, *original);
      }
    }
  }
}

}  // namespace
}  // namespace vexilor
