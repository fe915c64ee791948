// Loads by threads against the load in one pass: the same run in every
// field, the same warnings, the same error, whatever the thread count and
// the size of the chunks the spectra are shared out in.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing.h"
#include "mzml/mzml_loader.h"
#include "mzml/mzml_test_support.h"
#include "run/codecs.h"

namespace vexilor {
namespace {

using mzml_test::little_endian;
using mzml_test::same_bits;
using mzml_test::zlib_compressed;

// The macro has to expand to a string that names the source directory; the slash at the end lets
// the test below append a bare file name.
const std::string kTestData = std::string(VEXILOR_SOURCE_DIR) + "/mzml/testdata/";

// What one load leaves behind to be compared: the run, or null when the load gave none, with the
// error text, what was printed to stderr, and the flag the loader sets through a pointer.
struct Loaded {
  std::unique_ptr<MsRun> run;
  std::string error;
  std::string warnings;
  bool threaded = false;
};

Loaded load(const std::string& path, unsigned threads, uint64_t chunk_bytes) {
  Loaded loaded;
  MzmlLoadOptions options;
  options.threads = threads;
  options.chunk_bytes = chunk_bytes;
  // The loader gets the address of a field of this local, so the flag has to be written before
  // load_mzml_run returns. If nothing is written it stays false.
  options.threaded = &loaded.threaded;
  // Googletest allows one stderr capture at a time, and GetCapturedStderr ends it, so the two
  // calls must stay paired around the load and load() must not be called inside another capture.
  testing::internal::CaptureStderr();
  loaded.run = load_mzml_run(path, loaded.error, options);
  loaded.warnings = testing::internal::GetCapturedStderr();
  return loaded;
}

void expect_same_span(const ByteSpan& a, const ByteSpan& b, const char* what) {
  EXPECT_EQ(a.begin, b.begin) << what;
  EXPECT_EQ(a.end, b.end) << what;
}

void expect_same_run(const MsRun& a, const MsRun& b) {
  EXPECT_EQ(a.scanCount, b.scanCount);
  EXPECT_TRUE(same_bits(a.startTime, b.startTime));
  EXPECT_TRUE(same_bits(a.endTime, b.endTime));
  EXPECT_EQ(a.instrument, b.instrument);
  EXPECT_EQ(a.software.size(), b.software.size());
  EXPECT_EQ(a.parentFiles.size(), b.parentFiles.size());
  EXPECT_EQ(a.sha1, b.sha1);
  EXPECT_EQ(a.totalPeaks, b.totalPeaks);
  const MzmlLayout& x = a.mzml;
  const MzmlLayout& y = b.mzml;
  EXPECT_EQ(x.path, y.path);
  EXPECT_EQ(x.indexed, y.indexed);
  expect_same_span(x.mzmlStartTag, y.mzmlStartTag, "mzML start tag");
  expect_same_span(x.softwareListStartTag, y.softwareListStartTag, "software list");
  EXPECT_EQ(x.softwareListEnd, y.softwareListEnd);
  EXPECT_EQ(x.instrumentConfigurationListBegin, y.instrumentConfigurationListBegin);
  expect_same_span(x.dataProcessingListStartTag, y.dataProcessingListStartTag, "data processing list");
  EXPECT_EQ(x.dataProcessingListEnd, y.dataProcessingListEnd);
  EXPECT_EQ(x.runBegin, y.runBegin);
  expect_same_span(x.spectrumListStartTag, y.spectrumListStartTag, "spectrum list");
  EXPECT_EQ(x.softwareIds, y.softwareIds);
  EXPECT_EQ(x.dataProcessingIds, y.dataProcessingIds);
  ASSERT_EQ(x.spectra.size(), y.spectra.size());
  for (size_t i = 0; i < x.spectra.size(); ++i) expect_same_span(x.spectra[i], y.spectra[i], "spectrum");
  ASSERT_EQ(a.scan_total(), b.scan_total());
  for (int k = 1; k <= a.scan_total(); ++k) {
    SCOPED_TRACE("scan " + std::to_string(k));
    const ScanHeader& g = a.scan(k).header;
    const ScanHeader& h = b.scan(k).header;
    EXPECT_EQ(g.num, h.num);
    EXPECT_EQ(g.msLevel, h.msLevel);
    EXPECT_EQ(g.peaksCount, h.peaksCount);
    for (const auto& [p, q] : {std::pair{g.totIonCurrent, h.totIonCurrent},
                               {g.retentionTime, h.retentionTime},
                               {g.basePeakMz, h.basePeakMz},
                               {g.basePeakIntensity, h.basePeakIntensity},
                               {g.collisionEnergy, h.collisionEnergy},
                               {g.ionisationEnergy, h.ionisationEnergy},
                               {g.lowMz, h.lowMz},
                               {g.highMz, h.highMz},
                               {g.precursorMz, h.precursorMz},
                               {g.precursorIntensity, h.precursorIntensity},
                               {g.windowWideness, h.windowWideness}})
      EXPECT_TRUE(same_bits(p, q)) << p << " against " << q;
    EXPECT_EQ(g.precursorCharge, h.precursorCharge);
    EXPECT_EQ(g.precursorScan, h.precursorScan);
    EXPECT_EQ(g.activationMethod, h.activationMethod);
    EXPECT_EQ(g.scanType, h.scanType);
    EXPECT_EQ(g.polarity, h.polarity);
    const std::vector<Peak>& p = a.scan(k).peaks;
    const std::vector<Peak>& q = b.scan(k).peaks;
    ASSERT_EQ(p.size(), q.size());
    if (!p.empty()) {
      EXPECT_EQ(std::memcmp(p.data(), q.data(), p.size() * sizeof(Peak)), 0);
    }
  }
}

// Loads the file by threads in every way the test shares it out and
// expects what the load in one pass gives; threaded tells whether the
// threads must have read the spectra (or left them to the one pass).
void expect_same_as_serial(const std::string& path, bool threaded) {
  // One thread gives the reference result. It is loaded once and then held against nine loads,
  // three thread counts times three chunk sizes.
  const Loaded serial = load(path, 1, 0);
  EXPECT_FALSE(serial.threaded);
  for (const unsigned threads : {2u, 3u, 8u}) {
    // One spectrum a chunk, a few, and all in one.
    for (const uint64_t chunk : {uint64_t{1}, uint64_t{3000}, uint64_t{1} << 30}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(chunk) + " bytes");
      const Loaded parallel = load(path, threads, chunk);
      // Checked in both directions. Were the loader to fall back to one pass every time, the
      // comparisons below would still agree, and only this line would show that the threads had
      // done nothing.
      EXPECT_EQ(parallel.threaded, threaded);
      EXPECT_EQ(parallel.error, serial.error);
      EXPECT_EQ(parallel.warnings, serial.warnings);
      // Must come before the dereference below. If both loads failed, the run comparison is
      // skipped and the equal error texts are what counts.
      ASSERT_EQ(parallel.run == nullptr, serial.run == nullptr);
      if (serial.run != nullptr) expect_same_run(*parallel.run, *serial.run);
    }
  }
}

TEST(MzmlParallel, CommittedFixturesLoadAsInOnePass) {
  for (const char* name : {"example_head_64.mzML", "example_head_numpress_zlib.mzML",
                           "example_head_zlib32_noindex.mzML", "ms1ms2ms3_head_zlib.mzML"}) {
    SCOPED_TRACE(name);
    expect_same_as_serial(kTestData + name, true);
  }
}

// --- A generated run -------------------------------------------------------

// What is changed in the generated run. The prefix is that of every
// element (declared on the root); middle, if set, replaces the text of the
// middle spectrum found, and after that of what follows the spectrum list.
struct Variant {
  const char* name;
  std::string prefix;
  bool threaded;  // whether the threads read it
  // Only the first match is replaced. A text starting with "after:" is aimed at the part behind
  // the spectrum list instead, with those six characters cut off before the search.
  std::string find = "";
  std::string replace = "";
  std::string doctype = "";
};

// Builds the file text in three parts: the head with the parameter groups, 40 spectra, and the
// tail. The result depends on the variant alone, so two calls that differ only in find and replace
// give texts that differ only in the replaced place.
std::string generated(const Variant& v) {
  const std::string& p = v.prefix;
  const auto cv = [&p](const std::string& accession, const std::string& value = "", const std::string& unit = "") {
    std::string text = "<" + p + "cvParam cvRef=\"MS\" accession=\"" + accession + "\" value=\"" + value + "\"";
    if (!unit.empty()) text += " unitAccession=\"" + unit + "\"";
    return text + "/>";
  };
  const auto array = [&p](const std::string& params, const std::string& bytes) {
    return "<" + p + "binaryDataArray encodedLength=\"0\">\n  " + params + "\n  <" + p + "binary>" +
           base64_encode(bytes) + "</" + p + "binary>\n</" + p + "binaryDataArray>\n";
  };
  // Turns the prefix into the end of the xmlns attribute: "mz:" loses its colon and gives ":mz",
  // hence xmlns:mz. An empty prefix must give an empty string, or the attribute would read
  // "xmlns:".
  const std::string ms = p.empty() ? "" : ":" + p.substr(0, p.size() - 1);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + v.doctype + "<" + p + "indexedmzML xmlns" +
                     ms + "=\"http://psi.hupo.org/ms/mzml\">\n<" + p + "mzML xmlns" + ms +
                     "=\"http://psi.hupo.org/ms/mzml\" version=\"1.1.0\">\n<" + p +
                     "referenceableParamGroupList count=\"2\">\n<" + p + "referenceableParamGroup id=\"ms2\">" +
                     cv("MS:1000511", "2") + cv("MS:1000129") + "</" + p + "referenceableParamGroup>\n<" + p +
                     "referenceableParamGroup id=\"mzArray\">" + cv("MS:1000523") + cv("MS:1000576") +
                     cv("MS:1000514") + "</" + p + "referenceableParamGroup>\n</" + p +
                     "referenceableParamGroupList>\n<" + p + "softwareList count=\"1\"><" + p +
                     "software id=\"sw\" version=\"1\"/></" + p + "softwareList>\n<" + p + "dataProcessingList count=\"1\"><" +
                     p + "dataProcessing id=\"dp\"/></" + p + "dataProcessingList>\n<" + p + "run id=\"r\">\n<" + p +
                     "spectrumList count=\"40\" defaultDataProcessingRef=\"dp\">\n";
  // A fixed seed and unsigned arithmetic, which wraps modulo 2^64, give the same numbers on each
  // call. The shift keeps the top 53 bits, as many as a double holds exactly, so the quotient lies
  // in [0, 1).
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / static_cast<double>(uint64_t{1} << 53);
  };
  // The cases in the test below lean on this number: 21 is divisible by 3, so the spectrum refers
  // to the group "ms2", and 21 * 1000 gives the value "21000" that one case replaces.
  const int kMiddle = 21;  // an MS2 spectrum
  for (int i = 1; i <= 40; ++i) {
    // Between 0 and 59 peaks, and none for the seventh spectrum. That one draws no random number,
    // so changing the exception shifts the values of the spectra after it.
    const size_t n = i == 7 ? 0 : static_cast<size_t>(next() * 60);
    std::vector<double> mz(n);
    std::vector<double> intensity(n);
    double m = 100;
    for (size_t j = 0; j < n; ++j) {
      // The step is never negative, so m/z comes out in ascending order.
      m += next() * 10;
      mz[j] = m;
      intensity[j] = next() * 1e6;
    }
    if (i == 25 && n > 2) std::swap(mz[0], mz[1]);  // sorted, with a warning
    const bool ms2 = i % 3 == 0;
    // Spectrum 16 keeps its number and 17 becomes 18, so the 40 spectra end at scan 41 while the
    // index attribute runs on without a gap.
    const int number = i < 17 ? i : i + 1;                     // a gap in the numbering
    // Spectrum 29 is at 1.45 minutes, 30 at 0.01 and 31 at 1.55.
    const double minutes = i == 30 ? 0.01 : 0.05 * i;          // and one step back in time
    std::string spectrum = "<" + p + "spectrum index=\"" + std::to_string(i - 1) +
                           "\" id=\"controllerType=0 controllerNumber=1 scan=" + std::to_string(number) +
                           "\" defaultArrayLength=\"" + std::to_string(n) + "\">\n";
    // An MS2 spectrum takes these parameters from a group declared in the head, so it cannot be
    // read from its own bytes alone; an MS1 spectrum carries them itself.
    spectrum += ms2 ? "<" + p + "referenceableParamGroupRef ref=\"ms2\"/>" : cv("MS:1000511", "1") + cv("MS:1000130");
    spectrum += cv("MS:1000285", std::to_string(i * 1000)) + "\n<" + p + "scanList count=\"1\"><" + p + "scan>" +
                cv("MS:1000016", std::to_string(minutes), "UO:0000031") + "</" + p + "scan></" + p + "scanList>\n";
    if (ms2) {
      spectrum += "<" + p + "precursorList count=\"1\"><" + p + "precursor><" + p + "selectedIonList count=\"1\"><" +
                  p + "selectedIon>" + cv("MS:1000744", "445.5") + cv("MS:1000041", "2") + "</" + p +
                  "selectedIon></" + p + "selectedIonList><" + p + "activation>" + cv("MS:1000422") + "</" + p +
                  "activation></" + p + "precursor></" + p + "precursorList>\n";
    }
    // The two arrays differ on purpose in every respect: m/z is 64-bit, uncompressed and described
    // through a group, intensity is 32-bit, compressed and described in place. As m/z comes first,
    // a replacement of "<binary>" hits that array.
    spectrum += "<" + p + "binaryDataArrayList count=\"2\">\n" +
                array("<" + p + "referenceableParamGroupRef ref=\"mzArray\"/>", little_endian(mz, 64)) +
                array(cv("MS:1000521") + cv("MS:1000574") + cv("MS:1000515"),
                      zlib_compressed(little_endian(intensity, 32))) +
                "</" + p + "binaryDataArrayList>\n</" + p + "spectrum>\n";
    if (i == kMiddle && !v.find.empty()) {
      const size_t at = spectrum.find(v.find);
      if (at != std::string::npos) spectrum.replace(at, v.find.size(), v.replace);
    }
    text += spectrum;
  }
  std::string after = "</" + p + "spectrumList>\n<" + p + "chromatogramList count=\"1\"><" + p +
                      "chromatogram id=\"TIC\" defaultArrayLength=\"2\"><" + p + "binaryDataArrayList count=\"1\">" +
                      array(cv("MS:1000523") + cv("MS:1000576"), little_endian({1, 2}, 64)) + "</" + p +
                      "binaryDataArrayList></" + p + "chromatogram></" + p + "chromatogramList>\n</" + p + "run>\n</" +
                      p + "mzML>\n<" + p + "indexListOffset>0</" + p + "indexListOffset>\n<" + p +
                      "fileChecksum>0123456789abcdef</" + p + "fileChecksum>\n</" + p + "indexedmzML>\n";
  // rfind with position 0 can match only at the start, so this is a prefix test. The loop above
  // has already looked for the whole text, "after:" included, and found nothing to replace.
  if (!v.find.empty() && v.find.rfind("after:", 0) == 0) {
    const std::string find = v.find.substr(6);
    // The text must occur in the tail: replace() throws std::out_of_range when given the npos of a
    // failed search.
    after.replace(after.find(find), find.size(), v.replace);
  }
  return text + after;
}

TEST(MzmlParallel, GeneratedRunsLoadAsInOnePass) {
  const std::vector<Variant> cases = {
      {"default namespace", "", true},
      {"a namespace prefix", "mz:", true},
      {"spectra split by line ends inside their tags", "", true, "<scan>", "<scan\n>"},
      {"malformed XML in the middle spectrum", "", false, "</scanList>", "</scanLst>"},
      {"malformed XML in the middle spectrum, prefixed", "mz:", false, "</mz:scanList>", "</mz:scanLst>"},
      {"text that is not Base64 in the middle spectrum", "", false, "<binary>", "<binary>*"},
      {"an undefined parameter group in the middle spectrum", "mz:", false, "ref=\"ms2\"", "ref=\"none\""},
      {"a spectrum end tag in a comment", "", false, "<scanList", "<!-- </spectrum> --><scanList"},
      {"a spectrum end tag in CDATA", "", false, "<scanList", "<userParam><![CDATA[</spectrum>]]></userParam><scanList"},
      {"an entity the document type declares", "", false, "value=\"21000\"", "value=\"&n;\"",
       "<!DOCTYPE mzML [<!ENTITY n \"21000\">]>\n"},
      {"an external entity used in the middle spectrum", "", false, "<scanList", "&x;<scanList",
       "<!DOCTYPE mzML [<!ENTITY x SYSTEM \"x.txt\">]>\n"},
      {"malformed XML after the spectrum list", "", false, "after:</run>", "</rn>"},
      {"a spectrum after the spectrum list", "", false, "after:</run>",
       "<spectrumList><spectrum id=\"x\" defaultArrayLength=\"0\"/></spectrumList></run>"},
  };
  for (const Variant& v : cases) {
    SCOPED_TRACE(v.name);
    const std::string path = test_support::scratch_dir() + "/generated.mzML";
    const std::string text = generated(v);
    if (!v.find.empty()) {
      ASSERT_NE(text, generated(Variant{v.name, v.prefix, v.threaded, "", "", v.doctype})) << "nothing was changed";
    }
    test_support::write_file(path, text);
    expect_same_as_serial(path, v.threaded);
  }
}

}  // namespace
}  // namespace vexilor
