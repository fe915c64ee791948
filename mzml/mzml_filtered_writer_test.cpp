// The filtered file of an mzML run, and the analysis of an mzML run against
// that of the mzXML it came from: same reports, same filter logs.

#include "mzml/mzml_filtered_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "analysis/grouping.h"
#include "analysis/search.h"
#include "analysis/scoring.h"
#include "common/testing.h"
#include "input/run_input.h"
#include "mzml/mzml_loader.h"
#include "mzml/mzml_test_support.h"
#include "reports/reports.h"
#include "run/codecs.h"
#include "settings/Setting.h"
#include "settings/settings_test_support.h"
#include "settings/structured_text.h"
#include "tandem/tandem_filter.h"

namespace vexilor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSource = VEXILOR_SOURCE_DIR;
const std::string kTestData = kSource + "/mzml/testdata/";

class FilteredMzml : public test_support::BuiltInSettingsTest {
 protected:
  void SetUp() override {
    BuiltInSettingsTest::SetUp();
    settings_tree()->remove_comments();
    init_scoring();
  }
};

std::unique_ptr<MsRun> quiet_mzml(const std::string& path) {
  std::string error;
  testing::internal::CaptureStderr();
  std::unique_ptr<MsRun> run = load_mzml_run(path, error);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(run, nullptr) << path << ": " << error;
  return run;
}
std::unique_ptr<MsRun> quiet_mzxml(const std::string& path) {
  testing::internal::CaptureStderr();
  std::unique_ptr<MsRun> run = std::move(open_run(path).run);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(run, nullptr) << path;
  return run;
}

// Everything an indexedmzML reader relies on: each offset leads to the
// spectrum it names, indexListOffset to the indexList, the checksum covers
// the bytes up to and with "<fileChecksum>", and the index attributes count
// from 0.
void expect_sound_index(const std::string& text, size_t spectra) {
  const std::string tag = "<fileChecksum>";
  // Searched from the end, since the element belongs to the last lines of the file. The digest
  // after it is 40 hexadecimal digits long.
  const size_t checksum_at = text.rfind(tag);
  ASSERT_NE(checksum_at, std::string::npos);
  EXPECT_EQ(text.substr(checksum_at + tag.size(), 40), sha1_hex(sha1_of(text.substr(0, checksum_at + tag.size()))));
  const size_t list_offset_at = text.rfind("<indexListOffset>");
  // 17 is the length of "<indexListOffset>"; stoul stops at the '<' that follows the digits.
  const size_t list_offset = std::stoul(text.substr(list_offset_at + 17));
  EXPECT_EQ(text.compare(list_offset, 10, "<indexList"), 0);
  size_t found = 0;
  // 15 is the length of the searched text, so the id starts at at + 15 and runs to the next double
  // quote.
  for (size_t at = text.find("<offset idRef=\""); at != std::string::npos; at = text.find("<offset idRef=\"", at + 1)) {
    const size_t id_end = text.find('"', at + 15);
    const std::string id = text.substr(at + 15, id_end - at - 15);
    const size_t offset = std::stoul(text.substr(text.find('>', at) + 1));
    // The count of entries seen so far doubles as the expected index attribute, so entries out of
    // order fail as well as wrong offsets. The text compared fits only unprefixed files whose
    // spectrum tags begin with index and then id, in double quotes.
    const std::string start = "<spectrum index=\"" + std::to_string(found) + "\" id=\"" + id + "\"";
    EXPECT_EQ(text.compare(offset, start.size(), start), 0) << "offset of " << id;
    ++found;
  }
  // Together with the count attribute below, this ties the number of index entries to the number
  // of spectra the caller selected.
  EXPECT_EQ(found, spectra);
  EXPECT_THAT(text, HasSubstr("<spectrumList count=\"" + std::to_string(spectra) + "\""));
  EXPECT_EQ(text.find("<chromatogramList"), std::string::npos);
  // The last 15 characters are the end tag and its newline, so nothing may follow the wrapper.
  EXPECT_EQ(text.substr(text.size() - 15), "</indexedmzML>\n");
}

// Both committed layouts: indexed (its wrapper copied) and plain (wrapped).
TEST_F(FilteredMzml, HoldsTheSelectedSpectraVerbatimWithANewIndex) {
  for (const std::string name : {"example_head_64.mzML", "example_head_zlib32_noindex.mzML"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<MsRun> run = quiet_mzml(kTestData + name);
    ASSERT_NE(run, nullptr);
    // Leaves gaps between the chosen scans, so that old and new index attributes differ from the
    // second spectrum on.
    const std::vector<int> selected = {1, 3, 4, 9};
    const std::string out = test_support::scratch_dir() + "/filtered.mzML";
    std::string error;
    ASSERT_TRUE(write_filtered_mzml(*run, selected, out, error)) << error;
    const std::string text = test_support::read_file(out);
    const std::string input = test_support::read_file(kTestData + name);
    expect_sound_index(text, selected.size());

    // Each spectrum as in the input, but for its index attribute.
    for (size_t i = 0; i < selected.size(); ++i) {
      const ByteSpan& span = run->mzml.spectra[selected[i] - 1];
      std::string element = input.substr(span.begin, span.end - span.begin);
      // The input numbers its spectra from 0, so scan 9 carries index="8" there and, as the fourth
      // one selected, index="3" in the output. Only this text is exchanged before the elements are
      // compared.
      const std::string old_index = "index=\"" + std::to_string(selected[i] - 1) + "\"";
      element.replace(element.find(old_index), old_index.size(), "index=\"" + std::to_string(i) + "\"");
      EXPECT_THAT(text, HasSubstr(element)) << "spectrum " << selected[i];
    }
    // The metadata before the spectra, and the two new entries.
    EXPECT_THAT(text, HasSubstr(input.substr(input.find("<cvList"), input.find("<softwareList") - input.find("<cvList"))));
    // The expected counts are one above the number of ids in the inputs: two software entries
    // become three, and three dataProcessing entries become four further down.
    EXPECT_THAT(text, HasSubstr("<softwareList count=\"3\">"));
    const size_t software = text.find("<software id=\"vexilor\" version=\"2.0.1\">");
    // Both searches start at the new software entry, so equal positions mean that its first
    // cvParam is the expected one.
    EXPECT_EQ(text.find("<cvParam cvRef=\"MS\" accession=\"MS:1000799\" name=\"custom unreleased software tool\" "
                        "value=\"Vexilor\"/>",
                        software),
              text.find("<cvParam", software));
    EXPECT_LT(software, text.find("</softwareList>"));
    EXPECT_THAT(text, HasSubstr("<dataProcessingList count=\"4\">"));
    EXPECT_THAT(text, HasSubstr("<processingMethod order=\"0\" softwareRef=\"vexilor\">"));
    // A missing entry fails here too, since npos is larger than any position.
    EXPECT_LT(text.find("<dataProcessing id=\"vexilor_filtering\">"), text.find("</dataProcessingList>"));
    EXPECT_THAT(text, HasSubstr("<run id=\"example\""));

    // Read back: the same spectra.
    const std::unique_ptr<MsRun> back = quiet_mzml(out);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->scan_total(), static_cast<int>(selected.size()));
    // The loader's digest for the file has to be the one the writer stored; 14 is the length of
    // "<fileChecksum>".
    EXPECT_EQ(back->sha1, text.substr(text.rfind("<fileChecksum>") + 14, 40));
    for (size_t i = 0; i < selected.size(); ++i) {
      const Scan& a = back->scans[i];
      const Scan& b = run->scan(selected[i]);
      // The scan number survives although the position changes: scan 9 of the input is read back
      // as the fourth scan and still has its old number.
      EXPECT_EQ(a.header.num, b.header.num);
      EXPECT_EQ(a.header.precursorMz, b.header.precursorMz);
      ASSERT_EQ(a.peaks.size(), b.peaks.size());
      for (size_t j = 0; j < a.peaks.size(); ++j) {
        // Bits are compared, not rounded values, because the encoded peak data is copied without
        // being decoded.
        EXPECT_TRUE(mzml_test::same_bits(a.peaks[j].mz, b.peaks[j].mz));
        EXPECT_TRUE(mzml_test::same_bits(a.peaks[j].intensity, b.peaks[j].intensity));
      }
    }
    // Filtering the filtered file adds no second software entry.
    std::string again_error;
    const std::string again = test_support::scratch_dir() + "/again.mzML";
    // The numbers select from the filtered file, so these are scans 1 and 3 of the first input.
    ASSERT_TRUE(write_filtered_mzml(*back, {1, 2}, again, again_error)) << again_error;
    const std::string again_text = test_support::read_file(again);
    expect_sound_index(again_text, 2);
    // The first and the last occurrence are the same one, so the entry was not added again. The
    // processing step does get a second entry, under an id with a number appended.
    EXPECT_EQ(again_text.find("<software id=\"vexilor\""), again_text.rfind("<software id=\"vexilor\""));
    EXPECT_THAT(again_text, HasSubstr("<dataProcessing id=\"vexilor_filtering_2\">"));
  }
}

// A file without software and data processing lists, its elements under a
// namespace prefix, its spectrum list an empty-element tag: the lists are
// created, in the file's prefix, where the format places them.
TEST_F(FilteredMzml, MissingListsAreCreatedInTheFilesPrefix) {
  // The single quotes and the index of 5 on a lone spectrum show that the writer keeps a tag's
  // quotes and renumbers by output position, not by what the input said.
  const std::string spectrum =
      "<m:spectrum index='5' id='scan=9' defaultArrayLength='0'>"
      "<m:cvParam cvRef='MS' accession='MS:1000511' value='1'/></m:spectrum>";
  // Has an instrument configuration list but no software list and no data processing list, so each
  // new list has to find its own place: one before the configurations, the other before the run.
  const std::string head =
      "<?xml version='1.0'?>\n<m:mzML xmlns:m='http://psi.hupo.org/ms/mzml' version='1.1.0'>\n"
      "  <m:instrumentConfigurationList count='1'><m:instrumentConfiguration id='i'/></m:instrumentConfigurationList>\n"
      "  <m:run id='r'>\n    ";
  const std::string dir = test_support::scratch_dir();
  struct Case {
    const char* what;
    std::string text;
    std::vector<int> selected;
  };
  // The second case has no spectrum to select. Its spectrumList tag closes itself and has to be
  // opened to match the end tag that the writer adds.
  const std::vector<Case> cases = {
      {"one spectrum", head + "<m:spectrumList count='1'>" + spectrum + "</m:spectrumList>\n  </m:run>\n</m:mzML>\n", {1}},
      {"an empty spectrum list", head + "<m:spectrumList count='0'/>\n  </m:run>\n</m:mzML>\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(dir + "/in.mzML", c.text);
    const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/in.mzML");
    ASSERT_NE(run, nullptr);
    std::string error;
    ASSERT_TRUE(write_filtered_mzml(*run, c.selected, dir + "/out.mzML", error)) << error;
    const std::string text = test_support::read_file(dir + "/out.mzML");
    // Loading the result again shows that the created lists, the prefix and the new wrapper are
    // acceptable to the project's own reader.
    const std::unique_ptr<MsRun> back = quiet_mzml(dir + "/out.mzML");
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(back->scan_total(), static_cast<int>(c.selected.size()));
    const size_t software = text.find("<m:softwareList count=\"1\">");
    const size_t processing = text.find("<m:dataProcessingList count=\"1\">");
    // The three comparisons fix the order software, instrument configurations, data processing,
    // run. A new list that was not found gives npos on the left and fails its comparison.
    EXPECT_LT(software, text.find("<m:instrumentConfigurationList"));
    EXPECT_LT(processing, text.find("<m:run"));
    EXPECT_LT(text.find("<m:instrumentConfigurationList"), processing);
    EXPECT_NE(text.find("<m:software id=\"vexilor\""), std::string::npos);
    EXPECT_NE(text.find("</m:spectrumList>"), std::string::npos);
    if (!c.selected.empty()) {
      EXPECT_NE(text.find("<m:spectrum index='0' id='scan=9'"), std::string::npos) << text;  // its own quotes
    }
    // An extra check that the output is well-formed XML, made only where xmllint is installed, so
    // the test does not depend on it.
    if (std::system("command -v xmllint > /dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("xmllint --noout '" + dir + "/out.mzML' 2>/dev/null").c_str()), 0) << text;
    }
  }
}

// Covers both ways in which the input can be lost between loading and filtering: first its content
// is replaced, then the file is deleted. Each has its own message.
TEST_F(FilteredMzml, ARemovedInputIsReportedNotCopied) {
  const std::string input = test_support::scratch_dir() + "/run.mzML";
  std::filesystem::copy_file(kTestData + "example_head_64.mzML", input);
  const std::unique_ptr<MsRun> run = quiet_mzml(input);
  ASSERT_NE(run, nullptr);
  std::string error;
  // Seven bytes are far fewer than the recorded head, so reading the head comes up short and the
  // input is reported as changed.
  test_support::write_file(input, "<mzML/>");
  EXPECT_FALSE(write_filtered_mzml(*run, {1}, input + ".out", error));
  EXPECT_EQ(error, "the input file [" + input + "] changed since it was read");
  std::filesystem::remove(input);
  // With the file gone the open itself fails, and the message ends with the system's text for that
  // error.
  EXPECT_FALSE(write_filtered_mzml(*run, {1}, input + ".out", error));
  EXPECT_EQ(error, "the input file [" + input + "] cannot be opened again: No such file or directory");
}

bool have_xmllint() { return std::system("command -v xmllint > /dev/null 2>&1") == 0; }

// What xmllint, reading the file as a reader that resolves entities would
// (but off the network), writes on its standard error; "not run" when it
// fails without a word.
std::string xmllint_complaints(const std::string& path) {
  const std::string log = path + ".xmllint";
  const int status = std::system(("xmllint --nonet --noent --noout '" + path + "' 2> '" + log + "'").c_str());
  const std::string complaints = test_support::read_file(log);
  return status != 0 && complaints.empty() ? "not run" : complaints;
}

// The example run with a document type whose entities its text uses: in
// attributes before the spectra and in them, one holding a quote, one
// holding markup that refers to another, an external one beside them
// (never used: the loader refuses a file that uses one).
std::string example_with_entities(const std::string& secret) {
  std::string text = test_support::read_file(kTestData + "example_head_64.mzML");
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n)
      text.replace(at, from.size(), to);
    EXPECT_GT(n, 0u) << from;
  };
  replace_all("name=\"LTQ Orbitrap\"", "name=\"&orbi;\"");
  replace_all("name=\"example.raw\"", "name=\"example&q;.raw\"");
  replace_all("name=\"ms level\"", "name='&level;'");
  replace_all("<cvParam cvRef=\"MS\" accession=\"MS:1000130\" name=\"positive scan\" value=\"\"/>", "&positive;");
  const size_t line = text.find('\n') + 1;
  text.insert(line,
              "<!DOCTYPE indexedmzML [\n"
              "  <!ENTITY orbi \"LTQ Orbitrap\">\n"
              "  <!ENTITY q '&#34;'>\n"
              "  <!ENTITY level \"ms level\">\n"
              "  <!ENTITY positive '<cvParam cvRef=\"MS\" accession=\"MS:1000130\" name=\"&pos;\" value=\"\"/>'>\n"
              "  <!ENTITY pos \"positive scan\">\n"
              "  <!ENTITY secret SYSTEM \"" + secret + "\">\n"
              "  <!ENTITY % unused \"x\">\n"
              "  <!-- ]> -->\n"
              "]>\n");
  return text;
}

// The copy stands alone: no document type, the entities written out as the
// input's reader saw them, so that a reader that resolves entities reads
// nothing but the file, and finds the spectra of the input.
TEST_F(FilteredMzml, TheCopyStandsAloneWithItsEntitiesWrittenOut) {
  const std::string dir = test_support::scratch_dir();
  test_support::write_file(dir + "/secret.txt", "SECRET");
  test_support::write_file(dir + "/in.mzML", example_with_entities(dir + "/secret.txt"));
  const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/in.mzML");
  ASSERT_NE(run, nullptr);
  const std::unique_ptr<MsRun> plain = quiet_mzml(kTestData + "example_head_64.mzML");
  mzml_test::expect_same_scans(*run, *plain);  // the entities read as the text they stand for

  std::string error;
  ASSERT_TRUE(write_filtered_mzml(*run, {1, 2, 3}, dir + "/out.mzML", error)) << error;
  const std::string text = test_support::read_file(dir + "/out.mzML");
  EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<indexedmzML "));
  for (const std::string gone : {"DOCTYPE", "ENTITY", "&orbi;", "&q;", "&level;", "&positive;", "&pos;", "secret"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_THAT(text, HasSubstr("<cvParam cvRef=\"MS\" accession=\"MS:1000449\" name=\"LTQ Orbitrap\" value=\"\"/>"));
  EXPECT_THAT(text, HasSubstr("name=\"example&quot;.raw\""));
  EXPECT_THAT(text, HasSubstr("name='ms level' value=\"1\""));
  EXPECT_THAT(text, HasSubstr("<cvParam cvRef=\"MS\" accession=\"MS:1000130\" name=\"positive scan\" value=\"\"/>"));
  expect_sound_index(text, 3);
  const std::unique_ptr<MsRun> back = quiet_mzml(dir + "/out.mzML");
  ASSERT_NE(back, nullptr);
  mzml_test::expect_same_scans(*back, *plain);
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed (Debian: libxml2-utils)";
  EXPECT_EQ(xmllint_complaints(dir + "/out.mzML"), "");
}

// Text the copy cannot write out: an entity the input does not declare in
// the file (expat passes over its use in an attribute when an external DTD
// may declare it), and one declared after a parameter entity it does not
// read. The copy is refused with the cause; nothing is written.
TEST_F(FilteredMzml, EntitiesWhoseTextTheInputLacksAreRefused) {
  const std::string dir = test_support::scratch_dir();
  const std::string example = test_support::read_file(kTestData + "example_head_64.mzML");
  const size_t line = example.find('\n') + 1;
  const size_t level = example.find("name=\"ms level\"");
  ASSERT_NE(level, std::string::npos);
  const auto with = [&](const std::string& doctype) {
    std::string text = example;
    text.replace(level, 15, "name=\"&u;\"");
    return text.insert(line, doctype);
  };
  const std::string cause =
      "uses the entity &u; in the text it copies without declaring it (an external DTD, which this program does not "
      "read, may declare it); put the entity's text in its place";
  for (const std::string doctype :
       {"<!DOCTYPE indexedmzML SYSTEM \"mzML.dtd\">\n",
        "<!DOCTYPE indexedmzML [<!ENTITY % p SYSTEM \"p.dtd\"> %p; <!ENTITY u \"x\">]>\n"}) {
    SCOPED_TRACE(doctype);
    test_support::write_file(dir + "/in.mzML", with(doctype));
    const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/in.mzML");
    ASSERT_NE(run, nullptr);
    std::string error;
    EXPECT_FALSE(write_filtered_mzml(*run, {1, 2}, dir + "/out.mzML", error));
    EXPECT_EQ(error, "the input file [" + dir + "/in.mzML] " + cause);
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.mzML"));
  }
}

// OpenMS FileInfo's schema validation errors for a file in dir, each without
// the file name and position; "not loaded" when FileInfo cannot load it.
// What it reports on loading is left in dir/name.info.
std::multiset<std::string> fileinfo_errors(const std::string& dir, const std::string& name) {
  const std::string log = dir + "/" + name + ".fileinfo";
  // The first run decides by its exit status whether the file loads at all, and its output is kept
  // for the caller to inspect.
  const std::string load = "cd '" + dir + "' && FileInfo -in '" + name + "' -no_progress > '" + name + ".info' 2>&1";
  if (std::system(load.c_str()) != 0) return {"not loaded"};
  // The exit status of the validating run is ignored, because the errors are taken from the log it
  // writes.
  const std::string validate = "cd '" + dir + "' && FileInfo -in '" + name + "' -v > '" + log + "' 2>&1";
  (void)std::system(validate.c_str());
  std::multiset<std::string> errors;
  const std::string text = test_support::read_file(log);
  for (size_t at = text.find("Validation error"); at != std::string::npos; at = text.find("Validation error", at + 1)) {
    // The text kept starts at the ": " after the column number, so the same fault at different
    // places gives equal strings. The multiset keeps how often each occurs.
    const size_t column = text.find(": ", text.find(" column ", at));
    errors.insert(text.substr(column, text.find('\n', column) - column));
  }
  return errors;
}

// A committed file with its one schema fault mended (a processing method
// that names no software), so that OpenMS validates what is made of it.
std::string mended(const std::string& name) {
  std::string text = test_support::read_file(kTestData + name);
  const std::string fault = "<processingMethod order=\"0\">";
  const size_t at = text.find(fault);
  EXPECT_NE(at, std::string::npos) << name;
  if (at != std::string::npos)
    text.replace(at, fault.size(), "<processingMethod order=\"0\" softwareRef=\"pwiz_3.0.18344\">");
  return text;
}

// OpenMS validates the file in dir against its mzML schema: no error, and
// FileInfo reads it.
void expect_valid(const std::string& dir, const std::string& name, int spectra) {
  const std::multiset<std::string> errors = fileinfo_errors(dir, name);
  EXPECT_TRUE(errors.empty()) << *errors.begin();
  EXPECT_THAT(test_support::read_file(dir + "/" + name + ".fileinfo"), HasSubstr("Success - the file is valid!"));
  EXPECT_THAT(test_support::read_file(dir + "/" + name + ".info"),
              HasSubstr("Number of spectra: " + std::to_string(spectra) + "\n"));
}

bool have_fileinfo() { return std::system("FileInfo --help >/dev/null 2>&1") == 0; }

// With no spectrum kept, the copy is a plain mzML file (an index must hold
// an offset): no wrapper, its namespace declarations on the mzML element,
// an empty spectrum list, valid by OpenMS's schema. For both committed
// layouts, and for a wrapper holding the declarations of an mzML element
// that makes none itself.
TEST_F(FilteredMzml, NoSpectrumKeptGivesAPlainValidFile) {
  const std::string dir = test_support::scratch_dir();
  std::string declared_on_wrapper = test_support::read_file(kTestData + "example_head_64.mzML");
  {
    const size_t mzml = declared_on_wrapper.find("<mzML ");
    const size_t mzml_end = declared_on_wrapper.find('>', mzml);
    declared_on_wrapper.replace(mzml, mzml_end - mzml, "<mzML id=\"example\" version=\"1.1.0\"");
    const std::string wrapper = "<indexedmzML xmlns=\"";
    declared_on_wrapper.replace(declared_on_wrapper.find(wrapper), wrapper.size(),
                                "<x:indexedmzML xmlns:x=\"urn:x\" xmlns=\"");
    declared_on_wrapper.replace(declared_on_wrapper.rfind("</indexedmzML>"), 14, "</x:indexedmzML>");
  }
  test_support::write_file(dir + "/declared_on_wrapper.mzML", declared_on_wrapper);
  for (const std::string name :
       {"example_head_64.mzML", "example_head_zlib32_noindex.mzML", "declared_on_wrapper.mzML"}) {
    SCOPED_TRACE(name);
    if (name != "declared_on_wrapper.mzML") test_support::write_file(dir + "/" + name, mended(name));
    const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/" + name);
    ASSERT_NE(run, nullptr);
    const std::string out = "empty_" + name;
    std::string error;
    ASSERT_TRUE(write_filtered_mzml(*run, {}, dir + "/" + out, error)) << error;
    const std::string text = test_support::read_file(dir + "/" + out);
    EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mzML "));
    EXPECT_THAT(text.substr(0, text.find('>', 40)), HasSubstr(" xmlns=\"http://psi.hupo.org/ms/mzml\""));
    EXPECT_THAT(text, HasSubstr("<spectrumList count=\"0\""));
    EXPECT_EQ(text.find("<spectrum "), std::string::npos);
    EXPECT_EQ(text.find("indexedmzML"), std::string::npos);
    EXPECT_EQ(text.find("<index"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 15), "</run>\n</mzML>\n");
    const std::unique_ptr<MsRun> back = quiet_mzml(dir + "/" + out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->scan_total(), 0);
    EXPECT_FALSE(back->mzml.indexed);
    if (have_xmllint()) {
      EXPECT_EQ(xmllint_complaints(dir + "/" + out), "");
    }
    if (name == "declared_on_wrapper.mzML") {
      EXPECT_THAT(text, HasSubstr("<mzML id=\"example\" version=\"1.1.0\" xmlns:x=\"urn:x\" "
                                  "xmlns=\"http://psi.hupo.org/ms/mzml\" "
                                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"));
      continue;
    }
    if (!have_fileinfo()) {
      std::cout << "OpenMS FileInfo is not installed (Debian: topp); the file was checked with xmllint only\n";
      continue;
    }
    expect_valid(dir, out, 0);
  }
}

// A run of MS2 spectra only (the example's, without its MS1 spectra): no
// MS2 scan has a parent scan to pass by, so the tandem filter keeps none
// and writes the plain file, which OpenMS validates.
TEST_F(FilteredMzml, AnMs2RunWhereNothingPassesGetsAValidFile) {
  const std::string dir = test_support::scratch_dir();
  const std::string example = mended("example_head_64.mzML");
  test_support::write_file(dir + "/whole.mzML", example);
  const std::unique_ptr<MsRun> whole = quiet_mzml(dir + "/whole.mzML");
  ASSERT_NE(whole, nullptr);
  const std::vector<ByteSpan>& spectra = whole->mzml.spectra;
  std::string text = example.substr(0, spectra.front().begin);
  int kept = 0;
  for (int k = 1; k <= whole->scan_total(); ++k) {
    if (whole->scan(k).header.msLevel == 1) continue;
    const ByteSpan& span = spectra[static_cast<size_t>(k) - 1];
    text += example.substr(span.begin, span.end - span.begin) + "\n      ";
    ++kept;
  }
  ASSERT_GT(kept, 0);
  text += example.substr(spectra.back().end);
  const std::string count = "<spectrumList count=\"" + std::to_string(whole->scan_total()) + "\"";
  ASSERT_NE(text.find(count), std::string::npos);
  text.replace(text.find(count), count.size(), "<spectrumList count=\"" + std::to_string(kept) + "\"");
  test_support::write_file(dir + "/ms2.mzML", text);
  const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/ms2.mzML");
  ASSERT_NE(run, nullptr);
  SearchContext search(settings());
  testing::internal::CaptureStdout();
  tandem_filter(search, *run, dir + "/ms2");
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(test_support::read_file(dir + "/ms2_filter_log2.txt"), ::testing::Not(HasSubstr("->")));
  const std::string filtered = test_support::read_file(dir + "/ms2_filtered.mzML");
  EXPECT_THAT(filtered, HasSubstr("<spectrumList count=\"0\""));
  EXPECT_EQ(filtered.find("indexedmzML"), std::string::npos);
  if (!have_fileinfo()) GTEST_SKIP() << "OpenMS FileInfo is not installed (Debian: topp)";
  expect_valid(dir, "ms2_filtered.mzML", 0);
}

// A file cut after its last spectrum gives a whole copy: closing tags and
// an index of its own, which xmllint reads.
TEST_F(FilteredMzml, ACutInputGivesAWholeCopy) {
  const std::string dir = test_support::scratch_dir();
  const std::string example = test_support::read_file(kTestData + "example_head_64.mzML");
  test_support::write_file(dir + "/cut.mzML", example.substr(0, example.find("<indexList") + 20));
  const std::unique_ptr<MsRun> run = quiet_mzml(dir + "/cut.mzML");
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->scan_total(), 10);
  std::string error;
  ASSERT_TRUE(write_filtered_mzml(*run, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dir + "/out.mzML", error)) << error;
  expect_sound_index(test_support::read_file(dir + "/out.mzML"), 10);
  const std::unique_ptr<MsRun> back = quiet_mzml(dir + "/out.mzML");
  ASSERT_NE(back, nullptr);
  mzml_test::expect_same_scans(*back, *run);
  if (have_xmllint()) {
    EXPECT_EQ(xmllint_complaints(dir + "/out.mzML"), "");
  }
}

// Holds results as plain text, so that two analyses can be compared field by field with string
// equality.
struct Analysis {
  std::string chart, csv, scoring, summary, filter_log, pass_log, filtered;
};

// The driver's stages on one run, its outputs in dir: one search context
// for the search, the groups and the filter, as the program has.
Analysis analyse(std::unique_ptr<MsRun> run, const std::string& dir, const std::string& name) {
  Analysis a;
  std::vector<PatternMatch> matches;
  SearchContext search(settings());
  testing::internal::CaptureStdout();
  search_run(search, *run, matches);
  const std::vector<MemberSet> sets = group_matches(matches);
  {
    const GroupTable table = build_group_table(search, *run, sets);
    a.chart = chart_report(table);
    a.csv = massspec_csv(table);
    a.scoring = scoring_report(table);
    a.summary = summary_report(table);
  }
  const std::string base = dir + "/" + name.substr(0, name.find('.'));
  tandem_filter(search, *run, base);
  testing::internal::GetCapturedStdout();
  a.filter_log = test_support::read_file(base + "_filter_log.txt");
  a.pass_log = test_support::read_file(base + "_filter_log2.txt");
  return a;
}

// The example run converted by msconvert gives the reports and verdicts of
// the mzXML; the filtered mzML passes msconvert and holds the spectra that
// the filtered mzXML holds.
TEST_F(FilteredMzml, ExampleRunAsMzmlGivesTheReportsAndVerdictsOfItsMzxml) {
  if (!mzml_test::have_msconvert()) GTEST_SKIP() << "msconvert is not installed (Debian: libpwiz-tools)";
  const std::string dir = test_support::scratch_dir();
  std::filesystem::copy_file(kSource + "/examples/example_run.mzXML", dir + "/example_run.mzXML");
  const Analysis want = analyse(quiet_mzxml(dir + "/example_run.mzXML"), dir, "example_run.mzXML");
  ASSERT_FALSE(want.pass_log.empty());
  const std::unique_ptr<MsRun> filtered_mzxml = quiet_mzxml(dir + "/example_run_filtered.mzxml");
  ASSERT_NE(filtered_mzxml, nullptr);
  // The same verdicts; the filter log names the format of the filtered file.
  std::string mzml_filter_log = want.filter_log;
  for (size_t at = 0; (at = mzml_filter_log.find("filtered mzxml", at)) != std::string::npos;)
    mzml_filter_log.replace(at, 14, "filtered mzml");

  for (const std::string options : {"", "--zlib --noindex"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(mzml_test::msconvert(dir, "example_run.mzXML", "--mzML " + options, "converted.mzML"));
    const Analysis got = analyse(quiet_mzml(dir + "/converted.mzML"), dir, "converted.mzML");
    EXPECT_EQ(got.chart, want.chart);
    EXPECT_EQ(got.csv, want.csv);
    EXPECT_EQ(got.scoring, want.scoring);
    EXPECT_EQ(got.summary, want.summary);
    EXPECT_EQ(got.filter_log, mzml_filter_log);
    EXPECT_EQ(got.pass_log, want.pass_log);

    const std::string filtered = dir + "/converted_filtered.mzML";
    const std::string text = test_support::read_file(filtered);
    expect_sound_index(text, filtered_mzxml->scans.size());
    const std::unique_ptr<MsRun> back = quiet_mzml(filtered);
    ASSERT_NE(back, nullptr);
    // The scans of the filtered mzXML (which stores 32-bit floats and
    // renumbers its scans), each the input's spectrum of its native id.
    const std::unique_ptr<MsRun> input = quiet_mzml(dir + "/converted.mzML");
    MsRun expected;
    ASSERT_EQ(back->scan_total(), filtered_mzxml->scan_total());
    for (int k = 1; k <= back->scan_total(); ++k) {
      SCOPED_TRACE(k);
      const uint32_t num = back->scan(k).header.num;
      ASSERT_TRUE(num >= 1 && num <= static_cast<uint32_t>(input->scan_total()));
      expected.scans.push_back(input->scan(static_cast<int>(num)));
      EXPECT_EQ(back->scan(k).header.msLevel, filtered_mzxml->scan(k).header.msLevel);
      ASSERT_EQ(back->scan(k).peaks.size(), filtered_mzxml->scan(k).peaks.size());
      for (size_t i = 0; i < back->scan(k).peaks.size(); ++i)
        EXPECT_EQ(static_cast<float>(back->scan(k).peaks[i].mz), filtered_mzxml->scan(k).peaks[i].mz);
    }
    mzml_test::expect_same_scans(*back, expected);
    // msconvert reads it, and finds what we find.
    ASSERT_TRUE(mzml_test::msconvert(dir, "converted_filtered.mzML", "--mzXML --64", "reconverted.mzXML"));
    const std::unique_ptr<MsRun> reconverted = quiet_mzxml(dir + "/reconverted.mzXML");
    ASSERT_NE(reconverted, nullptr);
    mzml_test::expect_same_scans(*back, *reconverted);

    // OpenMS loads it and finds in it no schema fault the input lacks
    // (msconvert's own files have some).
    if (std::system("FileInfo --help >/dev/null 2>&1") != 0) {
      std::cout << "OpenMS FileInfo is not installed (Debian: topp); the filtered file was checked with msconvert only\n";
      continue;
    }
    const std::multiset<std::string> input_errors = fileinfo_errors(dir, "converted.mzML");
    EXPECT_EQ(input_errors.count("not loaded"), 0u);
    const std::multiset<std::string> output_errors = fileinfo_errors(dir, "converted_filtered.mzML");
    for (const std::string& e : output_errors) EXPECT_LE(output_errors.count(e), input_errors.count(e)) << e;
    EXPECT_THAT(test_support::read_file(dir + "/converted_filtered.mzML.info"),
                HasSubstr("Number of spectra: " + std::to_string(back->scan_total()) + "\n"));
  }
}

}  // namespace
}  // namespace vexilor
