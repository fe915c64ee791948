#include "common/testing.h"
#include "tandem/tandem_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis/scoring.h"
#include "common/output_file.h"
#include "mzml/mzml_loader.h"
#include "testsupport/generator.h"
#include "mzxml/load_run.h"
#include "settings/Setting.h"
#include "settings/settings_test_support.h"

namespace vexilor {
namespace {

std::string scratch(const std::string& name) { return test_support::scratch_dir() + "/" + name; }

using test_support::read_file;

class TandemTest : public test_support::BuiltInSettingsTest {};

PatternMatch match(double mz, int charge, double score, std::vector<std::pair<int, double>> expected) {
  PatternMatch m;
  m.mz = mz;
  m.charge = static_cast<int8_t>(charge);
  m.score = score;
  for (const auto& e : expected) m.expected[e.first] = e.second;
  return m;
}

Scan ms2_scan(double precursor_mz, int charge, std::vector<Peak> peaks) {
  Scan s;
  s.header.msLevel = 2;
  s.header.precursorMz = precursor_mz;
  s.header.precursorCharge = charge;
  s.peaks = std::move(peaks);
  return s;
}

// Fragment m/z of the default tag masses at charge 1: t / 1 + 1.00794.
constexpr double kTag1 = 527.04794;  // 526.04
constexpr double kTag2 = 529.06294;  // 528.055

struct ScoringCase {
  const char* name;
  double precursor_mz;
  int charge;
  std::vector<Peak> peaks;
  std::vector<PatternMatch> matches;
  int q_min, q_max;
  std::vector<double> tags;  // empty: the defaults
  double a, c;
  bool pass;
  std::string log;
};

// Expected points from the default weights: 20 flat + 2 per score point,
// capped at 60; 20 per tag mass, 10 per delta mass; pass mark 30.
// Tolerances: v = 1.0, tags 6e = 0.15, deltas Z v / k + 3e with e = 0.025.
TEST_F(TandemTest, ScoresMs2Scans) {
  const std::vector<PatternMatch> pattern = {match(500, 2, 25, {{0, 0.5}, {2, 0.5}})};
  const std::vector<ScoringCase> cases = {
      {"score 25 reaches the cap", 500, 0, {}, pattern, 0, 2, {}, 60, 0, true,
       "  best match found has score 25.0 at (mz=500.00, z=2)\n"},
      {"score -5 gives the flat points", 500, 0, {}, {match(500, 2, -5, {{0, 0.5}, {2, 0.5}})}, 0, 2, {}, 20, 0, false,
       "  best match found has score -5.0 at (mz=500.00, z=2)\n"},
      {"precursor 0.5 below the pattern", 499.5, 0, {}, pattern, 0, 2, {}, 60, 0, true,
       "  best match found has score 25.0 at (mz=500.00, z=2)\n"},
      {"precursor 1.5 below the pattern", 498.5, 0, {}, pattern, 0, 2, {}, 0, 0, false, ""},
      // Offsets 1 to 3 lie strictly within 1.0 of 501; 0 and 4 exactly 1.0 away.
      {"coverage 0.50 is enough", 501, 0, {}, {match(500, 2, 25, {{0, 0.26}, {2, 0.50}, {4, 0.24}})}, 0, 2, {}, 60, 0,
       true, "  best match found has score 25.0 at (mz=500.00, z=2)\n"},
      {"coverage exactly v away counts nothing", 501, 0, {}, {match(500, 2, 25, {{0, 0.5}, {4, 0.5}})}, 0, 2, {}, 0, 0,
       false, ""},
      {"equal scores: the first match", 500.5, 0, {},
       {match(500, 2, 10, {{0, 0.5}, {2, 0.5}}), match(500.5, 2, 10, {{0, 0.5}, {2, 0.5}})}, 0, 2, {}, 40, 0, true,
       "  best match found has score 10.0 at (mz=500.00, z=2)\n"},
      {"tag mass at fragment charge 2", 0, 0, {{264.02794, 100}, {100, 1000}}, {}, 0, 2, {}, 0, 20, false,
       "  tag mass 526.040000 found\n"},
      {"the fraction must exceed F", 0, 0, {{kTag1, 1}, {100, 199}}, {}, 0, 2, {}, 0, 0, false, ""},
      // E = 1000 - 526.04 = 473.96, sought at E / 1 with tolerance 1.075.
      {"fragment charge 0: no tag test, delta at E / Z", 1000, 1, {{kTag1, 50}, {473.96, 50}}, {}, 0, 0, {}, 0, 10,
       false, "  delta mass (1000.000000 - 526.040000 = 474) found\n"},
      {"Z = 1, fragment charges 0 to 2", 1000, 1, {{kTag1, 50}, {473.96, 50}}, {}, 0, 2, {}, 0, 30, true,
       "  tag mass 526.040000 found\n  delta mass (1000.000000 - 526.040000 = 474) found\n"},
      {"Z = 0 tries no delta mass", 1000, 0, {{kTag1, 50}, {473.96, 50}}, {}, 0, 2, {}, 0, 20, false,
       "  tag mass 526.040000 found\n"},
      {"negative Z counts as 0", 1000, -1, {{kTag1, 50}, {473.96, 50}}, {}, 0, 2, {}, 0, 20, false,
       "  tag mass 526.040000 found\n"},
      // U = 1000.5; q = 1 leaves k = 1: (474.46 - 1.00794) / 1 = 473.45206
      // and (472.445 - 1.00794) = 471.43706, 2.015 away, within 2.075.
      {"Z = 2 loses the tag with one charge", 500.25, 2, {{473.45206, 100}}, {}, 0, 2, {}, 0, 20, false,
       "  delta mass (1000.500000 - 526.040000 = 474) found\n"
       "  delta mass (1000.500000 - 528.055000 = 472) found\n"},
      {"a tag mass of 0 is a delta mass", 1000, 1, {{1000.5, 1}}, {}, 0, 2, {0}, 0, 10, false,
       "  delta mass (1000.000000 - -0.000000 = 1000) found\n"},
      {"both tags and a match", 500, 0, {{kTag1, 10}, {kTag2, 10}}, pattern, 0, 2, {}, 60, 40, true,
       "  best match found has score 25.0 at (mz=500.00, z=2)\n"
       "  tag mass 526.040000 found\n  tag mass 528.055000 found\n"},
  };
  const Settings defaults = settings();
  for (const ScoringCase& t : cases) {
    Settings& s = settings_for_update();
    s = defaults;
    s.TandemFilter.iMinimumFragmentCharge = t.q_min;
    s.TandemFilter.iMaximumFragmentCharge = t.q_max;
    if (!t.tags.empty()) s.TandemFilter.TagMasses = t.tags;
    std::string log;
    const Ms2Score score = score_ms2_scan(ms2_scan(t.precursor_mz, t.charge, t.peaks), t.matches, log);
    EXPECT_EQ(score.match_points, t.a) << t.name;
    EXPECT_EQ(score.tag_points, t.c) << t.name;
    EXPECT_EQ(score.total, t.a + t.c) << t.name;
    EXPECT_EQ(score.pass, t.pass) << t.name;
    EXPECT_EQ(log, t.log) << t.name;
  }
}

TEST(ParentMatchesText, OneLinePerCharge) {
  EXPECT_EQ(parent_matches_text(7, {}), "scan #7 contains MS1 data and has MS2 children and 0 matches\n");
  EXPECT_EQ(parent_matches_text(12, {match(500, 2, 25.2, {}), match(600.123, 2, -3.4, {}), match(700.5, 3, 10, {})}),
            "scan #12 contains MS1 data and has MS2 children and 3 matches\n"
            "    (mz=500.00, z=2, score=25), (mz=600.12, z=2, score=-3), \n"
            "    (mz=700.50, z=3, score=10)\n");
}

// Builders for filter runs. Two peaks far from any tag pattern, so that the
// parent search finds nothing.
Scan ms1_scan() {
  Scan s;
  s.header.msLevel = 1;
  s.peaks = {{300, 100}, {400, 100}};
  return s;
}
Scan passing_ms2() { return ms2_scan(500.25, 2, {{kTag1, 100}, {kTag2, 100}}); }  // 40 tag points
Scan failing_ms2() { return ms2_scan(500.25, 2, {{200, 100}}); }
Scan deeper_scan(uint32_t level) {
  Scan s;
  s.header.msLevel = level;
  s.peaks = {{150, 10}};
  return s;
}

// A deeper scan whose file names the scan its precursor was isolated in.
Scan deeper_from(uint32_t level, int32_t precursor_scan) {
  Scan s = deeper_scan(level);
  s.header.precursorMz = 300.5;
  s.header.precursorCharge = 1;
  s.header.precursorScan = precursor_scan;
  return s;
}

MsRun run_of(std::vector<Scan> scans) {
  MsRun run;
  run.parentFiles.push_back({"run.raw", "RAWData", ""});
  // Own nums 10, 20, 30, ...: the logs name them only for parent blocks.
  for (size_t i = 0; i < scans.size(); ++i) {
    scans[i].header.num = static_cast<uint32_t>(10 * (i + 1));
    scans[i].header.retentionTime = static_cast<double>(i + 1);
  }
  run.scans = std::move(scans);
  return run;
}

struct FilterOutput {
  std::string console;
  std::string log;
  std::string pass_log;
  std::string filtered;
};

FilterOutput run_filter(MsRun& run, const std::string& name, int threads = 1) {
  const std::string base = scratch(name);
  SearchContext search(settings());
  ::testing::internal::CaptureStdout();
  tandem_filter(search, run, base, threads);
  FilterOutput out;
  out.console = ::testing::internal::GetCapturedStdout();
  out.log = read_file(base + "_filter_log.txt");
  out.pass_log = read_file(base + "_filter_log2.txt");
  out.filtered = read_file(base + "_filtered.mzxml");
  return out;
}

// The msLevel of every scan in the filtered file, in file order.
std::vector<int> written_levels(const std::string& filtered) {
  std::vector<int> levels;
  const std::string key = "msLevel = \"";
  for (size_t at = filtered.find(key); at != std::string::npos; at = filtered.find(key, at + 1))
    levels.push_back(std::atoi(filtered.c_str() + at + key.size()));
  return levels;
}

TEST_F(TandemTest, FiltersMs1Ms2Ms2Ms1Ms2) {
  MsRun run = run_of({ms1_scan(), failing_ms2(), passing_ms2(), ms1_scan(), failing_ms2()});
  const FilterOutput out = run_filter(run, "basic");
  EXPECT_EQ(out.log,
            "file contains 5 total scans\n"
            "scan #10 contains MS1 data and has MS2 children and 0 matches\n"
            "scan #2 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "scan #3 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "  tag mass 526.040000 found\n"
            "  tag mass 528.055000 found\n"
            "  written to filtered mzxml as scan #2\n"
            "scan #40 contains MS1 data and has MS2 children and 0 matches\n"
            "scan #5 contains MS2 data corresponding to MS1 data in scan #4 (mz=500.25, z=2)\n"
            "3 scans contained MS2 data\n"
            "highest MS level found was 2\n");
  EXPECT_EQ(out.pass_log, "MS2 scan #3 -> #2 -- score (match:0 + tags:40 = total:40)\n");
  EXPECT_EQ(out.console, "");
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{1, 2, 1}));
  EXPECT_NE(out.filtered.find("<msRun scanCount=\"3\""), std::string::npos);
  EXPECT_NE(out.filtered.find("<software type=\"processing\" name=\"quarnel\" version=\"2\" />"), std::string::npos);
  EXPECT_EQ(run.scanCount, 3u);

  // Our reader gets the selected scans back, renumbered, peaks as float32.
  const std::unique_ptr<MsRun> loaded = load_run(scratch("basic_filtered.mzxml"));
  ASSERT_TRUE(loaded);
  const std::vector<int> source = {1, 3, 4};
  ASSERT_EQ(loaded->scan_total(), 3);
  for (int n = 1; n <= 3; ++n) {
    const Scan& want = run.scan(source[n - 1]);
    const Scan& got = loaded->scan(n);
    EXPECT_EQ(got.header.num, static_cast<uint32_t>(n));
    EXPECT_EQ(got.header.msLevel, want.header.msLevel);
    EXPECT_EQ(got.header.precursorMz, want.header.precursorMz);
    EXPECT_EQ(got.header.precursorCharge, want.header.precursorCharge);
    ASSERT_EQ(got.peaks.size(), want.peaks.size());
    for (size_t i = 0; i < want.peaks.size(); ++i) {
      EXPECT_EQ(got.peaks[i].mz, static_cast<double>(static_cast<float>(want.peaks[i].mz)));
      EXPECT_EQ(got.peaks[i].intensity, static_cast<double>(static_cast<float>(want.peaks[i].intensity)));
    }
  }
}

TEST_F(TandemTest, DeeperScansFollowTheLatestMs2Verdict) {
  MsRun run = run_of({ms1_scan(), passing_ms2(), deeper_scan(3), failing_ms2(), deeper_scan(3)});
  const FilterOutput out = run_filter(run, "ms3");
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(out.log.find("2 scans contained MS2 data\nhighest MS level found was 3\n"), std::string::npos);
}

// A deeper scan whose precursor scan is known is written when that scan
// is, whatever the latest MS2 scan's verdict, and both logs say so; one
// whose precursor is not among the scans before it is not written; one
// that names none follows the latest MS2 scan, as above.
TEST_F(TandemTest, DeeperScansWithAKnownPrecursorFollowIt) {
  Scan empty = deeper_from(3, 10);
  empty.peaks.clear();
  MsRun run = run_of({ms1_scan(), passing_ms2(), failing_ms2(), deeper_from(3, 2), deeper_from(3, 3),
                      deeper_from(3, kPrecursorScanAbsent), deeper_scan(3), deeper_from(4, 4), deeper_from(4, 5),
                      passing_ms2(), deeper_scan(3), deeper_from(3, 3), empty});
  const FilterOutput out = run_filter(run, "precursors");
  EXPECT_EQ(out.log,
            "file contains 13 total scans\n"
            "scan #10 contains MS1 data and has MS2 children and 0 matches\n"
            "scan #2 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "  tag mass 526.040000 found\n"
            "  tag mass 528.055000 found\n"
            "  written to filtered mzxml as scan #2\n"
            "scan #3 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "scan #4 contains MS3 data corresponding to MS2 data in scan #2 (mz=300.50, z=1)\n"
            "  written to filtered mzxml as scan #3\n"
            "scan #5 contains MS3 data corresponding to MS2 data in scan #3 (mz=300.50, z=1)\n"
            "scan #6 contains MS3 data whose precursor scan is not among the scans before it (mz=300.50, z=1)\n"
            "scan #8 contains MS4 data corresponding to MS3 data in scan #4 (mz=300.50, z=1)\n"
            "  written to filtered mzxml as scan #4\n"
            "scan #9 contains MS4 data corresponding to MS3 data in scan #5 (mz=300.50, z=1)\n"
            "scan #10 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "  tag mass 526.040000 found\n"
            "  tag mass 528.055000 found\n"
            "  written to filtered mzxml as scan #5\n"
            "scan #12 contains MS3 data corresponding to MS2 data in scan #3 (mz=300.50, z=1)\n"
            "scan #13 contains MS3 data corresponding to MS2 data in scan #10 (mz=300.50, z=1)\n"
            "  scan contains no data\n"
            "3 scans contained MS2 data\n"
            "highest MS level found was 4\n");
  EXPECT_EQ(out.pass_log,
            "MS2 scan #2 -> #2 -- score (match:0 + tags:40 = total:40)\n"
            "MS3 scan #4 -> #3 -- precursor scan #2 -> #2\n"
            "MS4 scan #8 -> #4 -- precursor scan #4 -> #3\n"
            "MS2 scan #10 -> #5 -- score (match:0 + tags:40 = total:40)\n");
  // Scan 11 names no precursor and follows the passing scan 10.
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{1, 2, 3, 4, 2, 3}));
}

// Each scan's parent: the one its file names among the scans before it,
// else the latest scan of the level above; a level-0 scan ends the claims
// of the scans before it.
TEST(ParentScans, NamedOrLatestOfTheLevelAbove) {
  auto scan = [](uint32_t level, int32_t precursor_scan) {
    Scan s;
    s.header.msLevel = level;
    s.header.precursorScan = precursor_scan;
    return s;
  };
  MsRun run;
  run.scans = {scan(2, 0),  scan(1, 0), scan(2, 0), scan(2, 0), scan(3, 0),  scan(3, 3), scan(3, kPrecursorScanAbsent),
               scan(4, 0), scan(0, 0), scan(2, 0), scan(3, 0), scan(1, 0), scan(2, 2),  scan(4, 0)};
  // Scan 1 has no MS1 scan before it, nor has 10 since the level-0 scan 9.
  EXPECT_EQ(parent_scans(run), (std::vector<int>{0, 0, 0, 2, 2, 4, 3, 0, 7, 0, 0, 10, 0, 2, 11}));
}

// The filtered mzXML names each kept scan's parent by its new number, and
// names none where the parent was left out.
TEST_F(TandemTest, KeptScansNameTheirParentByItsNewNumber) {
  Scan bare_ms1 = ms1_scan();
  bare_ms1.peaks.clear();  // never written
  MsRun run = run_of({ms1_scan(), failing_ms2(), passing_ms2(), deeper_from(3, 3), deeper_scan(3), bare_ms1,
                      passing_ms2(), ms1_scan(), passing_ms2()});
  run.scan(5).header.precursorMz = 310.25;  // names no scan: its parent is the latest MS2 scan, 3
  run_filter(run, "parents");
  const std::unique_ptr<MsRun> loaded = load_run(scratch("parents_filtered.mzxml"));
  ASSERT_TRUE(loaded);
  // Kept: 1, 3, 4, 5, 7, 8, 9 as 1..7; 7's parent, scan 6, is not kept.
  std::vector<uint32_t> named;
  for (const Scan& scan : loaded->scans) named.push_back(scan.header.precursorScanNum);
  EXPECT_EQ(named, (std::vector<uint32_t>{0, 1, 2, 2, 0, 0, 6}));
  const std::string filtered = read_file(scratch("parents_filtered.mzxml"));
  EXPECT_NE(filtered.find("<precursorMz precursorScanNum=\"2\" precursorCharge=\"1\" >300.5</precursorMz>"),
            std::string::npos);
  EXPECT_EQ(filtered.find("precursorScanNum=\"0\""), std::string::npos);
}

// A cut of a real MS3 run (tandem/testdata/PROVENANCE.md), as mzXML and as
// mzML: every MS3 scan follows the passing MS2 scan 3310, but only 3312 was
// isolated in it; 3311 comes from the failing 3308 and 3313 from 3298,
// which the cut does not hold. The filtered mzML refers to no spectrum it
// lacks.
TEST_F(TandemTest, RealMs3ScansFollowTheirOwnPrecursor) {
  init_scoring();
  for (const char* name : {"ms3_precursors.mzXML", "ms3_precursors_zlib.mzML"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(VEXILOR_SOURCE_DIR "/tandem/testdata/") + name;
    const bool mzml = std::string(name).find(".mzML") != std::string::npos;
    std::string error;
    ::testing::internal::CaptureStderr();  // the nums start at 3297: a numbering warning
    std::unique_ptr<MsRun> run = mzml ? load_mzml_run(path, error, 1u) : load_run(path, error);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run) << error;
    const std::string base = scratch("cut");
    SearchContext search(settings());
    ::testing::internal::CaptureStdout();
    const std::vector<int> kept = tandem_filter(search, *run, base);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept, (std::vector<int>{1, 3, 5}));
    const std::string format = mzml ? "mzml" : "mzxml";
    const std::string log = read_file(base + "_filter_log.txt");
    EXPECT_NE(log.find("scan #4 contains MS3 data corresponding to MS2 data in scan #2 (mz=409.77, z=1)\n"
                       "scan #5 contains MS3 data corresponding to MS2 data in scan #3 (mz=460.64, z=1)\n"
                       "  written to filtered " + format + " as scan #3\n"
                       "scan #6 contains MS3 data whose precursor scan is not among the scans before it "
                       "(mz=445.21, z=1)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(base + "_filter_log2.txt"),
              "MS2 scan #3 -> #2 -- score (match:0 + tags:40 = total:40)\n"
              "MS3 scan #5 -> #3 -- precursor scan #3 -> #2\n");
    if (mzml) {
      const std::string filtered = read_file(base + "_filtered.mzML");
      EXPECT_NE(filtered.find("<spectrumList count=\"3\""), std::string::npos);
      EXPECT_EQ(filtered.find("scan=3311"), std::string::npos);
      EXPECT_EQ(filtered.find("scan=3313"), std::string::npos);
      EXPECT_EQ(filtered.find("scan=3308"), std::string::npos);
    } else {
      EXPECT_EQ(written_levels(read_file(base + "_filtered.mzxml")), (std::vector<int>{1, 2, 3}));
    }
  }
}

// The whole real MS3 run, where the shared data folder is present: no
// deeper scan is written without the scan it was isolated in (scans 3311
// and 3313 were, after the passing 3310).
TEST_F(TandemTest, RealMs3RunKeepsNoScanWithoutItsPrecursor) {
  const std::string path = VEXILOR_SOURCE_DIR "/../shared/data/real/msconvert_ms1ms2ms3_32.mzXML";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the shared real files are not present";
  init_scoring();
  ::testing::internal::CaptureStderr();
  std::unique_ptr<MsRun> run = load_run(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run);
  SearchContext search(settings());
  ::testing::internal::CaptureStdout();
  const std::vector<int> kept = tandem_filter(search, *run, scratch("real_ms3"));
  ::testing::internal::GetCapturedStdout();
  std::vector<uint32_t> kept_nums;
  int deeper = 0;
  for (const int k : kept) {
    const ScanHeader& h = run->scan(k).header;
    kept_nums.push_back(h.num);
    if (h.msLevel < 3) continue;
    ++deeper;
    EXPECT_GT(h.precursorScan, 0) << "num " << h.num;
    if (h.precursorScan > 0) {
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), h.precursorScan)) << "num " << h.num;
    }
  }
  EXPECT_GT(deeper, 0);
  for (const uint32_t dropped : {3311u, 3313u})
    EXPECT_EQ(std::count(kept_nums.begin(), kept_nums.end(), dropped), 0) << dropped;
  EXPECT_EQ(std::count(kept_nums.begin(), kept_nums.end(), 3312u), 1);

  // The same run as mzML: its filtered file refers to no spectrum it lacks.
  if (std::system("msconvert --help > /dev/null 2>&1") != 0) GTEST_SKIP() << "msconvert is not installed";
  const std::string dir = test_support::scratch_dir();
  std::filesystem::copy_file(path, dir + "/real.mzXML");
  ASSERT_EQ(std::system(("cd '" + dir + "' && msconvert real.mzXML --mzML -o . --outfile real.mzML > /dev/null 2>&1")
                            .c_str()),
            0);
  std::string error;
  std::unique_ptr<MsRun> mzml = load_mzml_run(dir + "/real.mzML", error, 1u);
  ASSERT_TRUE(mzml) << error;
  SearchContext mzml_search(settings());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tandem_filter(mzml_search, *mzml, dir + "/real"), kept);
  ::testing::internal::GetCapturedStdout();
  const std::string filtered = read_file(dir + "/real_filtered.mzML");
  const std::string id_key = "<spectrum index=\"";
  std::vector<std::string> ids, refs;
  for (size_t at = filtered.find(id_key); at != std::string::npos; at = filtered.find(id_key, at + 1)) {
    const size_t id = filtered.find(" id=\"", at) + 5;
    ids.push_back(filtered.substr(id, filtered.find('"', id) - id));
  }
  const std::string ref_key = "spectrumRef=\"";
  for (size_t at = filtered.find(ref_key); at != std::string::npos; at = filtered.find(ref_key, at + 1)) {
    const size_t ref = at + ref_key.size();
    refs.push_back(filtered.substr(ref, filtered.find('"', ref) - ref));
  }
  EXPECT_EQ(ids.size(), kept.size());
  EXPECT_FALSE(refs.empty());
  for (const std::string& ref : refs) EXPECT_EQ(std::count(ids.begin(), ids.end(), ref), 1) << ref;
}

// No mzXML file can hold no scan (every mzXML schema asks for at least one
// in msRun, and a positive scanCount): when the filter keeps none, none is
// written, the console says why in one line, and the logs still record
// the verdicts.
TEST_F(TandemTest, NoScanKeptWritesNoMzxml) {
  MsRun run = run_of({failing_ms2(), failing_ms2()});
  const std::string base = scratch("none");
  SearchContext search(settings());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(tandem_filter(search, run, base).empty());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "** warning: the filter kept no scan, so no filtered mzxml file was written: an mzXML file must hold at "
            "least one scan **\n");
  EXPECT_FALSE(std::filesystem::exists(base + "_filtered.mzxml"));
  EXPECT_NE(read_file(base + "_filter_log.txt").find("2 scans contained MS2 data\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(base + "_filter_log2.txt"));
}

// A 64-bit run keeps its 64-bit peaks in the filtered file, on one thread
// and with the peak text made ahead on others: every value reads back as
// the same double.
TEST_F(TandemTest, SixtyFourBitPeaksStaySixtyFourBit) {
  MsRun built = run_of({ms1_scan(), passing_ms2(), ms1_scan()});
  for (Scan& scan : built.scans) {
    scan.header.precision = 64;
    for (Peak& p : scan.peaks) p.mz += 0.123456789012345;  // beyond a float's 24 bits
  }
  std::string first;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    MsRun run = built;
    const FilterOutput out = run_filter(run, "wide", threads);
    if (threads == 1) first = out.filtered;
    EXPECT_TRUE(out.filtered == first);
    EXPECT_EQ(out.filtered.find("precision=\"32\""), std::string::npos);
    const std::unique_ptr<MsRun> back = load_run(scratch("wide_filtered.mzxml"));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->scan_total(), 3);
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(back->scan(k).header.precision, 64u) << k;
      ASSERT_EQ(back->scan(k).peaks.size(), built.scan(k).peaks.size()) << k;
      for (size_t i = 0; i < built.scan(k).peaks.size(); ++i) {
        EXPECT_EQ(back->scan(k).peaks[i].mz, built.scan(k).peaks[i].mz) << k;
        EXPECT_EQ(back->scan(k).peaks[i].intensity, built.scan(k).peaks[i].intensity) << k;
      }
    }
  }
}

TEST_F(TandemTest, AllMs2Failing) {
  MsRun run = run_of({ms1_scan(), failing_ms2(), ms1_scan(), failing_ms2()});
  const FilterOutput out = run_filter(run, "failing");
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{1, 1}));
  EXPECT_EQ(out.pass_log, "");
  const std::string tail = "2 scans contained MS2 data\nhighest MS level found was 2\n";
  ASSERT_GE(out.log.size(), tail.size());
  EXPECT_EQ(out.log.substr(out.log.size() - tail.size()), tail);
}

// An MS2 scan without a level-1 scan before it (at the start, or after a
// level-0 scan cut the table) has no parent block, names scan #0 and is
// scored on its fragments alone.
TEST_F(TandemTest, Ms2ScansWithoutParent) {
  Scan level0 = ms1_scan();
  level0.header.msLevel = 0;
  MsRun direct = run_of({passing_ms2(), ms1_scan(), level0, passing_ms2()});
  const FilterOutput out = run_filter(direct, "orphans");
  EXPECT_EQ(out.log,
            "file contains 4 total scans\n"
            "scan #1 contains MS2 data corresponding to MS1 data in scan #0 (mz=500.25, z=2)\n"
            "  tag mass 526.040000 found\n"
            "  tag mass 528.055000 found\n"
            "  written to filtered mzxml as scan #1\n"
            "scan #4 contains MS2 data corresponding to MS1 data in scan #0 (mz=500.25, z=2)\n"
            "  tag mass 526.040000 found\n"
            "  tag mass 528.055000 found\n"
            "  written to filtered mzxml as scan #3\n"
            "2 scans contained MS2 data\n"
            "highest MS level found was 2\n");
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{2, 1, 2}));
}

// A passing scan without peaks counts for the deeper scans after it but is
// neither written nor announced, so the logs' numbers are the file's.
TEST_F(TandemTest, PassingScanWithoutPeaks) {
  // Every scan passes: a total of 0 reaches a pass mark of 0.
  settings_for_update().TandemFilterScoring.fMinimumScore = 0;
  Scan empty = failing_ms2();
  empty.peaks.clear();
  MsRun run = run_of({ms1_scan(), empty, deeper_scan(3), failing_ms2()});
  const FilterOutput out = run_filter(run, "empty");
  EXPECT_EQ(out.log,
            "file contains 4 total scans\n"
            "scan #10 contains MS1 data and has MS2 children and 0 matches\n"
            "scan #2 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "  scan contains no data\n"
            "scan #4 contains MS2 data corresponding to MS1 data in scan #1 (mz=500.25, z=2)\n"
            "  written to filtered mzxml as scan #3\n"
            "2 scans contained MS2 data\n"
            "highest MS level found was 3\n");
  EXPECT_EQ(out.pass_log, "MS2 scan #4 -> #3 -- score (match:0 + tags:0 = total:0)\n");
  EXPECT_EQ(written_levels(out.filtered), (std::vector<int>{1, 3, 2}));
}

TEST_F(TandemTest, ConsoleOutput) {
  struct Case {
    int per_message;
    std::vector<uint32_t> levels;
    std::string console;
  } cases[] = {
      {2, {1, 2, 1, 2, 2}, "2\n4\n"},
      {0, {1, 2, 1, 2, 2}, ""},
      {-3, {1, 2}, ""},
      {1000, {1, 3, 1}, "no MS2 data found\n"},
  };
  for (const Case& c : cases) {
    settings_for_update().PatternMatching.iScansPerMessage = c.per_message;
    std::vector<Scan> scans;
    for (const uint32_t level : c.levels) scans.push_back(level == 2 ? failing_ms2() : deeper_scan(level));
    MsRun run = run_of(scans);
    EXPECT_EQ(run_filter(run, "console").console, c.console) << c.per_message;
  }
}

// A file that cannot be written completely ends the run with status 1,
// naming the file and the cause; nothing of it is left under its name.
TEST_F(TandemTest, WriteFailuresAreFatal) {
  for (const char* suffix : {"_filtered.mzxml", "_filter_log.txt", "_filter_log2.txt"}) {
    const std::string base = scratch("full");
    MsRun run = run_of({ms1_scan(), passing_ms2()});
    EXPECT_EXIT(
        {
          fail_output_writes_beyond(10, ENOSPC, base + suffix);
          SearchContext search(settings());
          tandem_filter(search, run, base);
        },
        ::testing::ExitedWithCode(1),
        std::string("failed to write file named \\[.*/full") + suffix + "\\]: No space left on device\n$")
        << suffix;
    EXPECT_FALSE(std::filesystem::exists(base + suffix)) << suffix;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::scratch_dir()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// With threads the parents are searched and the MS2 scans scored ahead of
// the walk, and the peak text is encoded ahead of the writing: the same
// files and console at every count, for runs of fewer scans than the
// encoders may run ahead and of many more, and for MS2 scans without a
// parent (before the first MS1 scan, after a scan of level 0); a write
// that fails midway still ends the run naming the file, nothing of it left.
TEST_F(TandemTest, EncodingOnThreadsWritesTheSameFiles) {
  init_scoring();
  const MsRun orphans = run_of({passing_ms2(), ms1_scan(), passing_ms2(), failing_ms2(), deeper_scan(0),
                                passing_ms2(), ms1_scan(), deeper_scan(3), passing_ms2(), ms1_scan()});
  const MsRun precursors = run_of({ms1_scan(), passing_ms2(), failing_ms2(), deeper_from(3, 2), deeper_from(3, 3),
                                   passing_ms2(), deeper_from(3, 3), deeper_from(4, 4)});
  for (const MsRun& built : {make_small_run(3, 2, 50), make_small_run(400, 2, 50), orphans, precursors}) {
    const size_t scans = built.scans.size();
    MsRun serial = built;
    const FilterOutput want = run_filter(serial, "serial");
    for (const int threads : {2, 3, 16}) {
      MsRun threaded = built;
      const FilterOutput got = run_filter(threaded, "threaded", threads);
      EXPECT_EQ(got.console, want.console) << scans << " scans, " << threads << " threads";
      EXPECT_EQ(got.log, want.log) << scans << " scans, " << threads << " threads";
      EXPECT_EQ(got.pass_log, want.pass_log) << scans << " scans, " << threads << " threads";
      EXPECT_TRUE(got.filtered == want.filtered) << scans << " scans, " << threads << " threads";
    }
  }
  const std::string base = scratch("threaded_full");
  MsRun run = make_small_run(400, 2, 50);
  EXPECT_EXIT(
      {
        fail_output_writes_beyond(100000, ENOSPC, base + "_filtered.mzxml");
        SearchContext search(settings());
        tandem_filter(search, run, base, 4);
      },
      ::testing::ExitedWithCode(1), "failed to write file named \\[.*/threaded_full_filtered.mzxml\\]: No space left on device\n$");
  EXPECT_FALSE(std::filesystem::exists(base + "_filtered.mzxml"));
}

// The example run through the whole filter: our reader gets the selected
// scans back, and a reader written by others (msconvert, when installed)
// accepts the file with every scan.
TEST_F(TandemTest, ExampleRunReadsBackAndConverts) {
  init_scoring();
  MsRun run = make_example_run();
  const FilterOutput out = run_filter(run, "example");
  // Our reader gets back every MS1 scan with peaks and every MS2 scan the
  // pass log names, in order.
  std::vector<int> expected;
  std::istringstream passed(out.pass_log);
  int next_pass = 0;
  int passes = 0;
  passed.ignore(10) >> next_pass;  // after "MS2 scan #"
  for (int k = 1; k <= run.scan_total(); ++k) {
    if (run.scan(k).header.msLevel == 1 && !run.scan(k).peaks.empty()) expected.push_back(k);
    if (k == next_pass) {
      ++passes;
      expected.push_back(k);
      passed.ignore(1000, '\n').ignore(10) >> next_pass;
    }
  }
  ASSERT_EQ(passes, std::count(out.pass_log.begin(), out.pass_log.end(), '\n'));
  ASSERT_GT(passes, 0);
  const std::unique_ptr<MsRun> loaded = load_run(scratch("example_filtered.mzxml"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->scan_total(), static_cast<int>(expected.size()));
  for (int n = 1; n <= loaded->scan_total(); ++n) {
    const Scan& want = run.scan(expected[n - 1]);
    EXPECT_EQ(loaded->scan(n).header.msLevel, want.header.msLevel) << n;
    // Every number of the header comes back as the same double.
    EXPECT_EQ(loaded->scan(n).header.precursorMz, want.header.precursorMz) << n;
    EXPECT_EQ(loaded->scan(n).header.retentionTime, want.header.retentionTime) << n;
    EXPECT_EQ(loaded->scan(n).header.totIonCurrent, want.header.totIonCurrent) << n;
    EXPECT_EQ(loaded->scan(n).peaks.size(), want.peaks.size()) << n;
  }

  if (std::system("command -v msconvert > /dev/null 2>&1") != 0) GTEST_SKIP() << "msconvert is not installed";
  const std::string dir = scratch("msconvert");
  const std::string command = "msconvert '" + scratch("example_filtered.mzxml") + "' --mzML -o '" + dir +
                              "' --outfile example.mzML > '" + dir + ".log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir + ".log");
  const std::string converted = read_file(dir + "/example.mzML");
  EXPECT_NE(converted.find("<spectrumList count=\"" + std::to_string(run.scanCount) + "\""), std::string::npos)
      << read_file(dir + ".log");
}

}  // namespace
}  // namespace vexilor
