// The rule that gives MS2 scans to species, and the two files made of it,
// on species and runs built by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "common/testing.h"
#include "exports/feature_xml.h"
#include "exports/mgf.h"
#include "exports/species_ms2.h"
#include "settings/Setting.h"
#include "settings/settings_test_support.h"

namespace vexilor {
namespace {

// A group of charge z at m/z mz over scans first..last whose pooled match
// expects 0.5, 0.3, 0.2 at offsets 0, 2 and 4 and observes intensities o0,
// o2 and o4 there (magnitude their sum).
struct Species {
  PatternMatch best;
  MatchGroup group;
  Species(double mz, int z, int first, int last, double o0 = 50, double o2 = 30, double o4 = 20) {
    best.charge = static_cast<int8_t>(z);
    best.first_scan = first;
    best.last_scan = last;
    PatternMatch& c = group.combined;
    c = best;
    c.expected[0] = 0.5;
    c.expected[2] = 0.3;
    c.expected[4] = 0.2;
    c.observed_at(0) = o0;
    c.observed_at(2) = o2;
    c.observed_at(4) = o4;
    c.observed_at(1) = 5;  // no peak is expected there
    c.magnitude = o0 + o2 + o4 + 5;
    group.best = &best;
    group.mean_mz = mz;
    group.first_scan = first;
    group.last_scan = last;
    group.total_magnitude = 1.5e6;
    group.score = 42.125;
  }
  Species(const Species&) = delete;
};

std::vector<RankedSpecies> ranked(const MsRun& run, const std::vector<const Species*>& species) {
  std::vector<RankedSpecies> out;
  for (const Species* s : species) out.push_back({static_cast<int>(out.size()) + 1, &s->group, nullptr, &run, true});
  return out;
}

Scan scan_of(uint32_t level, uint32_t num, double rt, double precursor_mz = 0, int charge = 0) {
  Scan s;
  s.header.msLevel = level;
  s.header.num = num;
  s.header.retentionTime = rt;
  s.header.precursorMz = precursor_mz;
  s.header.precursorCharge = charge;
  s.header.polarity = "+";
  s.header.precision = 32;
  s.peaks = {{100.25, 1000}};
  return s;
}

TEST(MatchedIsotopeOffsets, ExpectedPeaksObservedAtOnePercentOfTheirShare) {
  struct Row {
    double o0, o2, o4;
    std::vector<int> offsets;
  };
  // The magnitude is the sum + 5; a peak holds when o >= 0.01 * magnitude * share.
  const Row rows[] = {
      {50, 30, 20, {0, 2, 4}},
      {50, 30, 0, {0, 2}},             // nothing observed at +4
      {100, 0.315, 0.25, {0, 4}},      // +2 just under 0.01 * 105.565 * 0.3; +4 just over
      {0, 0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.o0 << " " << row.o2 << " " << row.o4);
    const Species s(500, 2, 1, 3, row.o0, row.o2, row.o4);
    EXPECT_EQ(matched_isotope_offsets(s.group), row.offsets);
  }
}

class Ms2Assignment : public ::testing::Test {
 protected:
  void SetUp() override {
    // MS1 scans 1, 4, 7 (nums 101, 104, ...), each followed by two MS2 scans.
    for (int k = 1; k <= 9; ++k) run_.scans.push_back(scan_of(k % 3 == 1 ? 1 : 2, static_cast<uint32_t>(100 + k), k));
  }
  void precursor(int k, double mz, int charge) {
    run_.scan(k).header.precursorMz = mz;
    run_.scan(k).header.precursorCharge = charge;
  }
  MsRun run_;
};

// Rank 1 at 500 (z 2) over scans 1..5, rank 2 at 500 (z 2) over 1..9, rank
// 3 at 700 (z 3) over 1..9. Each row: the precursor of scan 8 (parent 7)
// or of scan 2 (parent 1), and the rank it goes to.
TEST_F(Ms2Assignment, LowestRankOfThePrecursorsChargeHoldingTheParent) {
  const Species a(500, 2, 1, 5), b(500, 2, 1, 9), c(700, 3, 1, 9);
  const std::vector<RankedSpecies> species = ranked(run_, {&a, &b, &c});
  struct Row {
    int scan;
    double mz;
    int charge;
    int rank;
  };
  const double v = 1.0;  // fMaximumPrecursorMZ_Error's default
  const Row rows[] = {
      {2, 500.0, 2, 1},           // both hold parent 1: the lower rank
      {8, 500.0, 2, 2},           // rank 1 ends at scan 5
      {2, 501.0 + v, 2, 1},       // the +2 peak at 501, exactly the tolerance away
      {2, 502.0 + v + 0.01, 2, 0},  // beyond the +4 peak's tolerance
      {2, 500.5, 2, 1},           // within the tolerance of 500 and of 501
      {2, 500.0, 3, 0},           // no species of charge 3 there
      {2, 700.0 + 4.0 / 3, 3, 3},  // the +4 peak of the charge 3 species
      {2, 700.0, 0, 3},           // charge unknown: any charge
      {2, 500.0, -2, 1},          // a negative charge is none known
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "scan " << row.scan << " at " << row.mz << " z " << row.charge);
    precursor(row.scan, row.mz, row.charge);
    const std::vector<KeptMs2> kept = assign_ms2_scans(run_, {1, row.scan}, species, v);
    ASSERT_EQ(kept.size(), 1u);  // the MS1 scan is passed over
    EXPECT_EQ(kept[0].scan, row.scan);
    EXPECT_EQ(kept[0].rank, row.rank);
  }
}

// A scan without a parent belongs to no species; the species table lists
// each species' scans by their own numbers, in scan order.
TEST_F(Ms2Assignment, NativeNumbersBySpecies) {
  const Species a(500, 2, 1, 9), b(600, 2, 1, 9);
  for (int k : {2, 3, 5, 6, 8}) precursor(k, k == 5 ? 600 : 500, 2);
  run_.scan(9).header.msLevel = 0;  // scan 9 ends the claim of MS1 scan 7 ...
  run_.scans.push_back(scan_of(2, 110, 10, 500, 2));  // ... so that scan 10 has no parent
  const std::vector<RankedSpecies> species = ranked(run_, {&a, &b});
  const std::vector<KeptMs2> kept = assign_ms2_scans(run_, {1, 2, 3, 4, 5, 6, 8, 10}, species, 1.0);
  std::vector<int> ranks;
  for (const KeptMs2& k : kept) ranks.push_back(k.rank);
  EXPECT_EQ(ranks, (std::vector<int>{1, 1, 2, 1, 1, 0}));
  EXPECT_EQ(ms2_scans_by_species(run_, kept, 3), (SpeciesMs2Scans{{102, 103, 106, 108}, {105}, {}}));
}

TEST(PeakValueText, ShortestFixedTextThatReadsBackAsStored) {
  struct Row {
    double value;
    uint32_t precision;
    const char* text;
  };
  const Row rows[] = {
      {static_cast<double>(445.12f), 32, "445.12"},
      {static_cast<double>(445.12f), 0, "445.12"},  // unknown width, a float's value
      {static_cast<double>(445.12f), 64, "445.1199951171875"},
      {1234.5678, 64, "1234.5678"},
      {1234.5678, 0, "1234.5678"},  // no float's value
      {1.2e6, 32, "1200000"},       // never an exponent
      {2.5e-7, 64, "0.00000025"},
      {0, 32, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(peak_value_text(row.value, row.precision), row.text);
  }
  // Every value reads back as itself, at its stored width.
  for (double x = 50.0; x < 3000; x = x * 1.0137 + 0.00071) {
    const double as_float = static_cast<float>(x);
    EXPECT_EQ(std::strtof(peak_value_text(as_float, 32).c_str(), nullptr), static_cast<float>(as_float)) << x;
    EXPECT_EQ(std::strtod(peak_value_text(x, 64).c_str(), nullptr), x) << x;
  }
}

TEST(Mgf, OneBlockPerKeptMs2Scan) {
  MsRun run;
  run.scans = {scan_of(1, 7, 1.5), scan_of(2, 8, 2.25, 500.123456789, 2), scan_of(2, 9, 3, 600.5, 0),
               scan_of(2, 10, 4, 700.25, 3)};
  run.scan(2).peaks = {{101.5f, 2.0e6f}, {445.12f, 30.5f}};
  run.scan(3).peaks.clear();
  run.scan(4).header.polarity = "-";
  run.scan(4).header.precision = 64;
  run.scan(4).peaks = {{1234.5678, 0.1}};
  const std::string path = test_support::scratch_dir() + "/run_ms2.mgf";
  std::string error;
  ASSERT_TRUE(write_mgf(path, run, {{2, 3}, {3, 0}, {4, 1}}, error)) << error;
  EXPECT_EQ(test_support::read_file(path),
            "BEGIN IONS\nTITLE=scan=8\nFEATURE_ID=3\nPEPMASS=500.123457\nCHARGE=2+\nRTINSECONDS=2.25\nSCANS=8\n"
            "MSLEVEL=2\n101.5 2000000\n445.12 30.5\nEND IONS\n\n"
            "BEGIN IONS\nTITLE=scan=9\nPEPMASS=600.500000\nRTINSECONDS=3\nSCANS=9\nMSLEVEL=2\nEND IONS\n\n"
            "BEGIN IONS\nTITLE=scan=10\nFEATURE_ID=1\nPEPMASS=700.250000\nCHARGE=3-\nRTINSECONDS=4\nSCANS=10\n"
            "MSLEVEL=2\n1234.5678 0.1\nEND IONS\n\n");

  // An mzML run's scans are named by their spectrum ids.
  run.mzml.path = "run.mzML";
  run.mzml.spectrumIds = {"controllerType=0 controllerNumber=1 scan=7", "controllerType=0 controllerNumber=1 scan=8"};
  EXPECT_EQ(native_id(run, 2), "controllerType=0 controllerNumber=1 scan=8");

  // A write that fails leaves nothing under the name and says why.
  const std::string failing = test_support::scratch_dir() + "/full_ms2.mgf";
  fail_output_writes_beyond(10, ENOSPC);
  EXPECT_FALSE(write_mgf(failing, run, {{2, 3}}, error));
  fail_output_writes_beyond(-1, 0);
  EXPECT_EQ(error, "failed to write file named [" + failing + "]: No space left on device");
  EXPECT_FALSE(std::filesystem::exists(failing));
}

class FeatureXml : public test_support::BuiltInSettingsTest {};

TEST_F(FeatureXml, OneFeaturePerSpeciesWithAHullPerMatchedPeak) {
  MsRun run;
  for (int k = 1; k <= 5; ++k) run.scans.push_back(scan_of(1, static_cast<uint32_t>(20 + k), 10.0 * k));
  const Species a(500.25, 2, 2, 4, 50, 30, 0);
  GroupEvidence sure;
  sure.confidence = 0.975;
  sure.verdict = Verdict::Tag;
  std::vector<RankedSpecies> species = ranked(run, {&a, &a});
  species[0].evidence = &sure;
  species[1].searched = false;  // no evidence: quality 0, doubtful
  const std::string text = feature_xml(species, 0.025);
  const std::string first =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<featureMap version=\"1.9\">\n"
      "\t<featureList count=\"2\">\n"
      "\t\t<feature id=\"f_1\">\n"
      "\t\t\t<position dim=\"0\">30</position>\n"  // the middle of the best match, scans 2..4
      "\t\t\t<position dim=\"1\">500.25</position>\n"
      "\t\t\t<intensity>1500000</intensity>\n"
      "\t\t\t<overallquality>0.975</overallquality>\n"
      "\t\t\t<charge>2</charge>\n"
      "\t\t\t<convexhull nr=\"0\">\n"
      "\t\t\t\t<pt x=\"20\" y=\"500.225\"/>\n\t\t\t\t<pt x=\"40\" y=\"500.225\"/>\n"
      "\t\t\t\t<pt x=\"40\" y=\"500.275\"/>\n\t\t\t\t<pt x=\"20\" y=\"500.275\"/>\n"
      "\t\t\t</convexhull>\n"
      "\t\t\t<convexhull nr=\"1\">\n"
      "\t\t\t\t<pt x=\"20\" y=\"501.225\"/>\n\t\t\t\t<pt x=\"40\" y=\"501.225\"/>\n"
      "\t\t\t\t<pt x=\"40\" y=\"501.275\"/>\n\t\t\t\t<pt x=\"20\" y=\"501.275\"/>\n"
      "\t\t\t</convexhull>\n"
      "\t\t\t<UserParam type=\"float\" name=\"score\" value=\"42.125\"/>\n"
      "\t\t\t<UserParam type=\"string\" name=\"tag\" value=\"Dibromide\"/>\n"
      "\t\t\t<UserParam type=\"string\" name=\"verdict\" value=\"tag\"/>\n"
      "\t\t\t<UserParam type=\"string\" name=\"found_by\" value=\"search\"/>\n"
      "\t\t\t<UserParam type=\"int\" name=\"rank\" value=\"1\"/>\n"
      "\t\t\t<UserParam type=\"int\" name=\"first_scan_num\" value=\"22\"/>\n"
      "\t\t\t<UserParam type=\"int\" name=\"last_scan_num\" value=\"24\"/>\n"
      "\t\t</feature>\n";
  EXPECT_EQ(text.substr(0, first.size()), first);
  EXPECT_NE(text.find("<feature id=\"f_2\">"), std::string::npos);
  EXPECT_NE(text.find("<overallquality>0</overallquality>"), std::string::npos);
  EXPECT_NE(text.find("value=\"doubtful\"/>\n\t\t\t<UserParam type=\"string\" name=\"found_by\" value=\"second_look\""),
            std::string::npos);
  const std::string end = "\t\t</feature>\n\t</featureList>\n</featureMap>\n";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);

  // The file written in pieces is the same text; a failed write leaves
  // nothing and says why.
  const std::string path = test_support::scratch_dir() + "/run_features.featureXML";
  std::string error;
  ASSERT_TRUE(write_feature_xml(path, species, 0.025, error)) << error;
  EXPECT_EQ(test_support::read_file(path), text);
  const std::string failing = test_support::scratch_dir() + "/full_features.featureXML";
  fail_output_writes_beyond(100, ENOSPC);
  EXPECT_FALSE(write_feature_xml(failing, species, 0.025, error));
  fail_output_writes_beyond(-1, 0);
  EXPECT_EQ(error, "failed to write file named [" + failing + "]: No space left on device");
  EXPECT_FALSE(std::filesystem::exists(failing));
}

// A tag name from the settings file stays one well-formed attribute value.
TEST_F(FeatureXml, TagNamesAreEscaped) {
  settings_for_update().tag_names = {"Br<2> & \"x\"\tone"};
  MsRun run;
  run.scans.push_back(scan_of(1, 1, 1));
  const Species a(500, 2, 1, 1);
  const std::string text = feature_xml(ranked(run, {&a}), 0.025);
  EXPECT_NE(text.find("name=\"tag\" value=\"Br&lt;2&gt; &amp; &quot;x&quot; one\"/>"), std::string::npos) << text;
}

}  // namespace
}  // namespace vexilor
