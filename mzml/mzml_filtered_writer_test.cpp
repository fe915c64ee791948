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
#include "mzml/mzml_loader.h"
#include "mzml/mzml_test_support.h"
#include "mzxml/codecs.h"
#include "mzxml/load_run.h"
#include "reports/reports.h"
#include "settings/Setting.h"
#include "settings/structured_text.h"
#include "tandem/tandem_filter.h"

namespace vexilor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSource = VEXILOR_SOURCE_DIR;
const std::string kTestData = kSource + "/mzml/testdata/";

class FilteredMzml : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings();
    build_default_settings();
    settings_tree()->remove_comments();
    init_scoring();
  }
  void TearDown() override { settings_for_update() = saved_; }

 private:
  Settings saved_;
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
  std::unique_ptr<MsRun> run = load_run(path);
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
  const size_t checksum_at = text.rfind(tag);
  ASSERT_NE(checksum_at, std::string::npos);
  EXPECT_EQ(text.substr(checksum_at + tag.size(), 40), sha1_hex(sha1_of(text.substr(0, checksum_at + tag.size()))));
  const size_t list_offset_at = text.rfind("<indexListOffset>");
  const size_t list_offset = std::stoul(text.substr(list_offset_at + 17));
  EXPECT_EQ(text.compare(list_offset, 10, "<indexList"), 0);
  size_t found = 0;
  for (size_t at = text.find("<offset idRef=\""); at != std::string::npos; at = text.find("<offset idRef=\"", at + 1)) {
    const size_t id_end = text.find('"', at + 15);
    const std::string id = text.substr(at + 15, id_end - at - 15);
    const size_t offset = std::stoul(text.substr(text.find('>', at) + 1));
    const std::string start = "<spectrum index=\"" + std::to_string(found) + "\" id=\"" + id + "\"";
    EXPECT_EQ(text.compare(offset, start.size(), start), 0) << "offset of " << id;
    ++found;
  }
  EXPECT_EQ(found, spectra);
  EXPECT_THAT(text, HasSubstr("<spectrumList count=\"" + std::to_string(spectra) + "\""));
  EXPECT_EQ(text.find("<chromatogramList"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 15), "</indexedmzML>\n");
}

// Both committed layouts: indexed (its wrapper copied) and plain (wrapped).
TEST_F(FilteredMzml, HoldsTheSelectedSpectraVerbatimWithANewIndex) {
  for (const std::string name : {"example_head_64.mzML", "example_head_zlib32_noindex.mzML"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<MsRun> run = quiet_mzml(kTestData + name);
    ASSERT_NE(run, nullptr);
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
      const std::string old_index = "index=\"" + std::to_string(selected[i] - 1) + "\"";
      element.replace(element.find(old_index), old_index.size(), "index=\"" + std::to_string(i) + "\"");
      EXPECT_THAT(text, HasSubstr(element)) << "spectrum " << selected[i];
    }
    // The metadata before the spectra, and the two new entries.
    EXPECT_THAT(text, HasSubstr(input.substr(input.find("<cvList"), input.find("<softwareList") - input.find("<cvList"))));
    EXPECT_THAT(text, HasSubstr("<softwareList count=\"3\">"));
    const size_t software = text.find("<software id=\"vexilor\" version=\"2.0.1\">");
    EXPECT_EQ(text.find("<cvParam cvRef=\"MS\" accession=\"MS:1000799\" name=\"custom unreleased software tool\" "
                        "value=\"Vexilor\"/>",
                        software),
              text.find("<cvParam", software));
    EXPECT_LT(software, text.find("</softwareList>"));
    EXPECT_THAT(text, HasSubstr("<dataProcessingList count=\"4\">"));
    EXPECT_THAT(text, HasSubstr("<processingMethod order=\"0\" softwareRef=\"vexilor\">"));
    EXPECT_LT(text.find("<dataProcessing id=\"vexilor_filtering\">"), text.find("</dataProcessingList>"));
    EXPECT_THAT(text, HasSubstr("<run id=\"example\""));

    // Read back: the same spectra.
    const std::unique_ptr<MsRun> back = quiet_mzml(out);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->scan_total(), static_cast<int>(selected.size()));
    EXPECT_EQ(back->sha1, text.substr(text.rfind("<fileChecksum>") + 14, 40));
    for (size_t i = 0; i < selected.size(); ++i) {
      const Scan& a = back->scans[i];
      const Scan& b = run->scan(selected[i]);
      EXPECT_EQ(a.header.num, b.header.num);
      EXPECT_EQ(a.header.precursorMz, b.header.precursorMz);
      ASSERT_EQ(a.peaks.size(), b.peaks.size());
      for (size_t j = 0; j < a.peaks.size(); ++j) {
        EXPECT_TRUE(mzml_test::same_bits(a.peaks[j].mz, b.peaks[j].mz));
        EXPECT_TRUE(mzml_test::same_bits(a.peaks[j].intensity, b.peaks[j].intensity));
      }
    }
    // Filtering the filtered file adds no second software entry.
    std::string again_error;
    const std::string again = test_support::scratch_dir() + "/again.mzML";
    ASSERT_TRUE(write_filtered_mzml(*back, {1, 2}, again, again_error)) << again_error;
    const std::string again_text = test_support::read_file(again);
    expect_sound_index(again_text, 2);
    EXPECT_EQ(again_text.find("<software id=\"vexilor\""), again_text.rfind("<software id=\"vexilor\""));
    EXPECT_THAT(again_text, HasSubstr("<dataProcessing id=\"vexilor_filtering_2\">"));
  }
}

// A file without software and data processing lists, its elements under a
// namespace prefix, its spectrum list an empty-element tag: the lists are
// created, in the file's prefix, where the format places them.
TEST_F(FilteredMzml, MissingListsAreCreatedInTheFilesPrefix) {
  const std::string spectrum =
      "<m:spectrum index='5' id='scan=9' defaultArrayLength='0'>"
      "<m:cvParam cvRef='MS' accession='MS:1000511' value='1'/></m:spectrum>";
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
    const std::unique_ptr<MsRun> back = quiet_mzml(dir + "/out.mzML");
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(back->scan_total(), static_cast<int>(c.selected.size()));
    const size_t software = text.find("<m:softwareList count=\"1\">");
    const size_t processing = text.find("<m:dataProcessingList count=\"1\">");
    EXPECT_LT(software, text.find("<m:instrumentConfigurationList"));
    EXPECT_LT(processing, text.find("<m:run"));
    EXPECT_LT(text.find("<m:instrumentConfigurationList"), processing);
    EXPECT_NE(text.find("<m:software id=\"vexilor\""), std::string::npos);
    EXPECT_NE(text.find("</m:spectrumList>"), std::string::npos);
    if (!c.selected.empty()) {
      EXPECT_NE(text.find("<m:spectrum index='0' id='scan=9'"), std::string::npos) << text;  // its own quotes
    }
    if (std::system("command -v xmllint > /dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("xmllint --noout '" + dir + "/out.mzML' 2>/dev/null").c_str()), 0) << text;
    }
  }
}

TEST_F(FilteredMzml, ARemovedInputIsReportedNotCopied) {
  const std::string input = test_support::scratch_dir() + "/run.mzML";
  std::filesystem::copy_file(kTestData + "example_head_64.mzML", input);
  const std::unique_ptr<MsRun> run = quiet_mzml(input);
  ASSERT_NE(run, nullptr);
  std::string error;
  test_support::write_file(input, "<mzML/>");
  EXPECT_FALSE(write_filtered_mzml(*run, {1}, input + ".out", error));
  EXPECT_EQ(error, "the input file [" + input + "] changed since it was read");
  std::filesystem::remove(input);
  EXPECT_FALSE(write_filtered_mzml(*run, {1}, input + ".out", error));
  EXPECT_EQ(error, "the input file [" + input + "] cannot be opened again: No such file or directory");
}

// OpenMS FileInfo's schema validation errors for a file in dir, each without
// the file name and position; "not loaded" when FileInfo cannot load it.
// What it reports on loading is left in dir/name.info.
std::multiset<std::string> fileinfo_errors(const std::string& dir, const std::string& name) {
  const std::string log = dir + "/" + name + ".fileinfo";
  const std::string load = "cd '" + dir + "' && FileInfo -in '" + name + "' -no_progress > '" + name + ".info' 2>&1";
  if (std::system(load.c_str()) != 0) return {"not loaded"};
  const std::string validate = "cd '" + dir + "' && FileInfo -in '" + name + "' -v > '" + log + "' 2>&1";
  (void)std::system(validate.c_str());
  std::multiset<std::string> errors;
  const std::string text = test_support::read_file(log);
  for (size_t at = text.find("Validation error"); at != std::string::npos; at = text.find("Validation error", at + 1)) {
    const size_t column = text.find(": ", text.find(" column ", at));
    errors.insert(text.substr(column, text.find('\n', column) - column));
  }
  return errors;
}

struct Analysis {
  std::string chart, csv, scoring, summary, filter_log, pass_log, filtered;
};

// The driver's stages on one run, its outputs in dir.
Analysis analyse(std::unique_ptr<MsRun> run, const std::string& dir, const std::string& name) {
  Analysis a;
  std::vector<PatternMatch> matches;
  testing::internal::CaptureStdout();
  search_run(*run, matches);
  const std::vector<MemberSet> sets = group_matches(matches);
  {
    const GroupTable table = build_group_table(*run, sets);
    a.chart = chart_report(table);
    a.csv = massspec_csv(table);
    a.scoring = scoring_report(table);
    a.summary = summary_report(table);
  }
  const std::string base = dir + "/" + name.substr(0, name.find('.'));
  tandem_filter(*run, base);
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
