// The example run's feature map and MGF as the tools that read them next
// see them: xmllint against the featureXML schema, OpenMS FileInfo,
// TextExporter and FileConverter, and msconvert.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing.h"
#include "driver/program_runner.h"

namespace vexilor {
namespace {

using test_support::read_file;

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a command in dir; its output is left in dir/log.
bool run_in(const std::string& dir, const std::string& command, const std::string& log) {
  return std::system(("cd '" + dir + "' && " + command + " > '" + log + "' 2>&1").c_str()) == 0;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.push_back("");
  return fields;
}

// The species table as rows of named fields.
std::vector<std::map<std::string, std::string>> species_rows(const std::string& path) {
  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = split(line, '\t');
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = split(line, '\t');
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

// Each MGF block's header lines, by key.
std::vector<std::map<std::string, std::string>> mgf_blocks(const std::string& text) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line == "BEGIN IONS") blocks.emplace_back();
    const size_t equals = line.find('=');
    if (!blocks.empty() && equals != std::string::npos && blocks.back().count(line.substr(0, equals)) == 0)
      blocks.back()[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return blocks;
}

std::string analysed(const std::string& name) {
  // A folder for each input of the case.
  const std::string dir = test_support::scratch_dir() + "/" + name.substr(name.rfind('.') + 1);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(VEXILOR_SOURCE_DIR) + "/examples/example_run.mzXML",
                             dir + "/example_run.mzXML");
  if (name != "example_run.mzXML") {
    if (!run_in(dir, "msconvert example_run.mzXML --mzML --64 -o . --outfile " + name, "msconvert.log")) return "";
  }
  const test_support::Outcome outcome = test_support::run_program(dir, {name});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return dir;
}

TEST(FeatureMap, ValidAndReadByOpenMs) {
  if (!have("xmllint") || !have("FileInfo") || !have("TextExporter"))
    GTEST_SKIP() << "xmllint (libxml2-utils) or OpenMS (topp) is not installed";
  const std::string dir = analysed("example_run.mzXML");
  const std::string schema = std::string(VEXILOR_SOURCE_DIR) + "/exports/testdata/FeatureXML_1_9.xsd";
  EXPECT_TRUE(run_in(dir, "xmllint --noout --nonet --schema '" + schema + "' example_run_features.featureXML",
                     "xmllint.log"))
      << read_file(dir + "/xmllint.log");

  const std::vector<std::map<std::string, std::string>> species = species_rows(dir + "/example_run_species.tsv");
  ASSERT_GT(species.size(), 0u);
  ASSERT_TRUE(run_in(dir, "FileInfo -in example_run_features.featureXML", "fileinfo.log"));
  const std::string info = read_file(dir + "/fileinfo.log");
  EXPECT_NE(info.find("Number of features: " + std::to_string(species.size()) + "\n"), std::string::npos) << info;
  ASSERT_TRUE(run_in(dir, "FileInfo -in example_run_features.featureXML -v", "validation.log"));
  EXPECT_NE(read_file(dir + "/validation.log").find("Success - the file is valid!"), std::string::npos)
      << read_file(dir + "/validation.log");

  // TextExporter's FEATURE lines: rt, mz, intensity, charge, width, quality,
  // ..., then the user parameters in name order.
  ASSERT_TRUE(run_in(dir, "TextExporter -in example_run_features.featureXML -out features.tsv "
                          "-feature:add_metavalues 0",
                     "textexporter.log"))
      << read_file(dir + "/textexporter.log");
  std::istringstream in(read_file(dir + "/features.tsv"));
  std::vector<std::string> columns;
  size_t row = 0;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = split(line, '\t');
    if (f[0] == "#FEATURE") columns = f;
    if (f[0] != "FEATURE") continue;
    ASSERT_LT(row, species.size());
    ASSERT_EQ(f.size(), columns.size()) << line;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < f.size(); ++i) got[columns[i]] = f[i];
    const std::map<std::string, std::string>& want = species[row++];
    SCOPED_TRACE("rank " + want.at("rank"));
    EXPECT_EQ(got["rank"], want.at("rank"));
    EXPECT_NEAR(std::stod(got["rt"]), std::stod(want.at("rt_best_s")), 5e-4);
    EXPECT_NEAR(std::stod(got["mz"]), std::stod(want.at("mz_lightest")), 5e-7);
    EXPECT_EQ(got["charge"], want.at("charge"));
    EXPECT_NEAR(std::stod(got["intensity"]), std::stod(want.at("intensity")), 1e-5 * std::stod(want.at("intensity")));
    EXPECT_NEAR(std::stod(got["quality"]), std::stod(want.at("confidence")), 5e-4);
    EXPECT_NEAR(std::stod(got["score"]), std::stod(want.at("score")), 5e-4);
    EXPECT_EQ(got["verdict"], want.at("verdict"));
    EXPECT_EQ(got["tag"], want.at("tag"));
    EXPECT_EQ(got["first_scan_num"], want.at("first_scan_num"));
    EXPECT_EQ(got["last_scan_num"], want.at("last_scan_num"));
    // The hulls span the group's scans.
    EXPECT_NEAR(std::stod(got["rt_start"]), std::stod(want.at("rt_first_s")), 5e-4);
    EXPECT_NEAR(std::stod(got["rt_end"]), std::stod(want.at("rt_last_s")), 5e-4);
  }
  EXPECT_EQ(row, species.size());
}

// The MGF holds every MS2 scan the filter kept, read alike by OpenMS and
// msconvert; its FEATURE_IDs and the species table's ms2_scans say the
// same; an mzML run's blocks carry its spectrum ids.
TEST(Ms2Mgf, ReadByOpenMsAndMsconvert) {
  if (!have("FileConverter") || !have("FileInfo") || !have("msconvert"))
    GTEST_SKIP() << "OpenMS (topp) or msconvert (libpwiz-tools) is not installed";
  for (const std::string name : {"example_run.mzXML", "example_run.mzML"}) {
    SCOPED_TRACE(name);
    const std::string dir = analysed(name);
    ASSERT_FALSE(dir.empty()) << "msconvert could not convert the example run";
    const std::string base = dir + "/example_run";
    // One pass-log line per kept MS2 scan.
    size_t kept = 0;
    std::istringstream log(read_file(base + "_filter_log2.txt"));
    for (std::string line; std::getline(log, line);) kept += line.rfind("MS2 scan #", 0) == 0 ? 1 : 0;
    ASSERT_GT(kept, 0u);
    const std::string mgf = read_file(base + "_ms2.mgf");
    const std::vector<std::map<std::string, std::string>> blocks = mgf_blocks(mgf);
    EXPECT_EQ(blocks.size(), kept);

    ASSERT_TRUE(run_in(dir, "FileConverter -in example_run_ms2.mgf -out openms.mzML", "fileconverter.log"))
        << read_file(dir + "/fileconverter.log");
    ASSERT_TRUE(run_in(dir, "FileInfo -in openms.mzML", "fileinfo.log"));
    EXPECT_NE(read_file(dir + "/fileinfo.log").find("Number of spectra: " + std::to_string(kept) + "\n"),
              std::string::npos)
        << read_file(dir + "/fileinfo.log");
    ASSERT_TRUE(run_in(dir, "msconvert example_run_ms2.mgf --mzML -o . --outfile pwiz.mzML", "msconvert_mgf.log"))
        << read_file(dir + "/msconvert_mgf.log");
    const std::string pwiz = read_file(dir + "/pwiz.mzML");
    EXPECT_NE(pwiz.find("<spectrumList count=\"" + std::to_string(kept) + "\""), std::string::npos);
    EXPECT_NE(pwiz.find("name=\"charge state\" value=\"2\""), std::string::npos);

    std::map<std::string, std::set<std::string>> scans_of;  // rank -> nums, from the species table
    for (const auto& row : species_rows(base + "_species.tsv"))
      for (const std::string& num : split(row.at("ms2_scans"), ';')) scans_of[row.at("rank")].insert(num);
    size_t given = 0;
    const std::string input = read_file(dir + "/" + name);
    for (const auto& block : blocks) {
      SCOPED_TRACE(block.at("TITLE"));
      EXPECT_EQ(block.at("MSLEVEL"), "2");
      if (name == "example_run.mzML") {
        EXPECT_NE(input.find("id=\"" + block.at("TITLE") + "\""), std::string::npos);
      } else {
        EXPECT_EQ(block.at("TITLE"), "scan=" + block.at("SCANS"));
      }
      if (block.count("FEATURE_ID") == 0) continue;
      ++given;
      EXPECT_EQ(scans_of[block.at("FEATURE_ID")].count(block.at("SCANS")), 1u);
    }
    // The example run's kept MS2 scans all lie on its two species.
    EXPECT_EQ(given, kept);
    EXPECT_EQ(scans_of["1"].size() + scans_of["2"].size(), kept);
  }
}

}  // namespace
}  // namespace vexilor
