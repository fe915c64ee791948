// The whole program on the shipped example run: every output, byte for
// byte, against the expected files in examples/expected. When behaviour
// changes on purpose, rewrite them with tools/regenerate_golden.sh and
// review the diff; never edit them by hand.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/thread_budget.h"
#include "driver/program_runner.h"
#include "testsupport/generator.h"

namespace vexilor {
namespace {

// The first line where two texts differ, for a readable failure.
std::string first_difference(const std::string& want, const std::string& got) {
  // start is the offset where the current line begins. Both texts are equal up to i, so the same
  // offset marks the start of that line in each of them.
  size_t line = 1, start = 0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] != got[i]) {
      const size_t want_end = want.find('\n', start), got_end = got.find('\n', start);
      return "line " + std::to_string(line) + ":\n  expected: " + want.substr(start, want_end - start) +
             "\n  actual:   " + got.substr(start, got_end - start);
    }
    if (want[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) + " after line " +
         std::to_string(line);
}

// Runs the program on a copy of the example run in dir with the words
// before its name; every output must be the expected file.
void expect_example_outputs(const std::string& dir, std::vector<std::string> words) {
  const std::string source = VEXILOR_SOURCE_DIR;
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(source + "/examples/example_run.mzXML", dir + "/example_run.mzXML");
  words.push_back("example_run.mzXML");
  const test_support::Outcome run = test_support::run_program(dir, words);
  EXPECT_EQ(run.status, 0);
  test_support::write_file(dir + "/stdout.txt", run.out);
  test_support::write_file(dir + "/stderr.txt", run.err);

  const char* outputs[] = {"stdout.txt",
                           "stderr.txt",
                           "example_run_summary.txt",
                           "example_run_chart.txt",
                           "example_run_massspec.csv",
                           "example_run_scoring.txt",
                           "example_run_species.tsv",
                           "example_run_report.html",
                           "example_run_inclusion.csv",
                           "example_run_decoys.tsv",
                           "example_run_features.featureXML",
                           "example_run_filtered.mzxml",
                           "example_run_filter_log.txt",
                           "example_run_filter_log2.txt",
                           "example_run_ms2.mgf"};
  for (const char* name : outputs) {
    const std::string want = test_support::read_file(source + "/examples/expected/" + name);
    const std::string got = test_support::read_file(dir + "/" + name);
    EXPECT_TRUE(want == got) << name << " differs at " << first_difference(want, got);
  }
}

// With the default thread count and with one and four threads: every
// output is the same whatever the count.
TEST(ExampleRun, EveryOutputMatchesTheExpectedFiles) {
  const std::vector<std::string> thread_words[] = {{}, {"--threads", "1"}, {"--threads", "4"}};
  for (size_t t = 0; t < std::size(thread_words); ++t) {
    SCOPED_TRACE(testing::PrintToString(thread_words[t]));
    expect_example_outputs(test_support::scratch_dir() + "/" + std::to_string(t), thread_words[t]);
  }
}

// Counts far past the cores are accepted, and run on the cores the process
// may use: the same outputs, not a thread per count asked.
TEST(ExampleRun, ThreadCountsPastTheCoresRunOnTheCores) {
  const std::vector<std::string> thread_words[] = {
      {"--threads", "2000"}, {"--threads", "1000000"}, {"--threads", "99999999999999999999"}};
  for (size_t t = 0; t < std::size(thread_words); ++t) {
    SCOPED_TRACE(testing::PrintToString(thread_words[t]));
    expect_example_outputs(test_support::scratch_dir() + "/" + std::to_string(t), thread_words[t]);
  }
}

// A system that refuses the program its worker threads ends the run with
// that cause and the way round it, which then gives the usual outputs.
TEST(ExampleRun, AThreadThatCannotStartEndsTheRunWithItsCause) {
  if (usable_cores() < 2) GTEST_SKIP() << "on one core the program starts no thread";
  // Root is not bound by the limit: it runs as a user that is.
  const int user = ::geteuid() == 0 ? 65534 : -1;
  if (user >= 0 && !test_support::user_can_run_program(user))
    GTEST_SKIP() << "user " << user << " cannot reach the built program here";
  const std::string dir = test_support::scratch_dir();
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::copy_file(std::string(VEXILOR_SOURCE_DIR) + "/examples/example_run.mzXML",
                             dir + "/example_run.mzXML");
  std::filesystem::permissions(dir + "/example_run.mzXML", std::filesystem::perms::all);
  // The leak check of a sanitized build starts a thread of its own at exit,
  // which the limit refuses too: off for these runs alone.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const test_support::Outcome refused =
      test_support::run_program(dir, {"--threads", "4", "example_run.mzXML"}, false, -1, user, false, true);
  EXPECT_EQ(refused.status, 1);
  const size_t line_end = refused.err.find('\n');
  ASSERT_NE(line_end, std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.substr(0, 31), "error declared in file [driver/");
  EXPECT_EQ(refused.err.substr(line_end + 1),
            "cannot start a worker thread: Resource temporarily unavailable; run with --threads 1 to use no worker "
            "threads\n");
  const test_support::Outcome one =
      test_support::run_program(dir, {"--threads", "1", "example_run.mzXML"}, false, -1, user, false, true);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(test_support::read_file(dir + "/example_run_chart.txt"),
            test_support::read_file(std::string(VEXILOR_SOURCE_DIR) + "/examples/expected/example_run_chart.txt"));
}

// The example run's mzML conversion: its filtered mzML, byte for byte,
// whatever the thread count (the spectra are read and written on threads).
TEST(ExampleRun, FilteredMzmlMatchesTheExpectedFile) {
  const std::string source = VEXILOR_SOURCE_DIR;
  const std::string want = test_support::read_file(source + "/examples/expected/example_run_filtered.mzML");
  ASSERT_FALSE(want.empty());
  const std::vector<std::string> thread_words[] = {{}, {"--threads", "1"}, {"--threads", "4"}};
  for (size_t t = 0; t < std::size(thread_words); ++t) {
    SCOPED_TRACE(testing::PrintToString(thread_words[t]));
    const std::string dir = test_support::scratch_dir() + "/" + std::to_string(t);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(source + "/examples/example_run.mzML", dir + "/example_run.mzML");
    std::vector<std::string> words = thread_words[t];
    words.push_back("example_run.mzML");
    const test_support::Outcome run = test_support::run_program(dir, words);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string got = test_support::read_file(dir + "/example_run_filtered.mzML");
    EXPECT_TRUE(want == got) << "example_run_filtered.mzML differs at " << first_difference(want, got);
  }
}

// The example run's own species, from its expected species table, as
// targets: both found present, the same bytes on one and three threads,
// and nothing written but the extracted table. A bad table ends the run
// before anything is read or written.
TEST(ExampleRun, ExtractsItsSpeciesAsTargets) {
  const std::string source = VEXILOR_SOURCE_DIR;
  std::istringstream species(test_support::read_file(source + "/examples/expected/example_run_species.tsv"));
  std::string line;
  std::getline(species, line);
  std::vector<std::string> header;
  for (std::istringstream h(line); std::getline(h, line, '\t');) header.push_back(line);
  const auto column = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  std::string targets = "id\tmz\tcharge\trt_start_s\trt_end_s\ttag\n";
  int rows = 0;
  while (std::getline(species, line)) {
    std::vector<std::string> f;
    for (std::istringstream r(line); std::getline(r, line, '\t');) f.push_back(line);
    targets += "species" + f[column("rank")] + "\t" + f[column("mz_lightest")] + "\t" + f[column("charge")] + "\t" +
               std::to_string(std::stod(f[column("rt_first_s")]) - 20) + "\t" +
               std::to_string(std::stod(f[column("rt_last_s")]) + 20) + "\t" + f[column("tag")] + "\n";
    ++rows;
  }
  ASSERT_GE(rows, 2);
  targets += "elsewhere\t1234.5\t2\t0\t100\t\n";

  std::string first;
  for (const char* threads : {"1", "3"}) {
    const std::string dir = test_support::scratch_dir() + "/extract" + threads;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(source + "/examples/example_run.mzXML", dir + "/example_run.mzXML");
    test_support::write_file(dir + "/targets.tsv", targets);
    const test_support::Outcome run =
        test_support::run_program(dir, {"--threads", threads, "--extract", "targets.tsv", "example_run.mzXML"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("extracting " + std::to_string(rows + 1) + " targets ...done\n"), std::string::npos)
        << run.out;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"example_run.mzXML", "example_run_extracted.tsv", "targets.tsv"}));
    const std::string got = test_support::read_file(dir + "/example_run_extracted.tsv");
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << threads << " threads";
  }
  std::istringstream lines(first);
  std::getline(lines, line);
  int present = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    for (std::istringstream r(line); std::getline(r, line, '\t');) f.push_back(line);
    ASSERT_GE(f.size(), 9u);
    EXPECT_EQ(f[4], f[0] == "elsewhere" ? "no" : "yes") << f[0];
    if (f[4] == "yes") {
      ++present;
      EXPECT_GT(std::stod(f[7]), 0) << f[0];
    }
  }
  EXPECT_EQ(present, rows);

  const std::string dir = test_support::scratch_dir() + "/bad";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(source + "/examples/example_run.mzXML", dir + "/example_run.mzXML");
  test_support::write_file(dir + "/targets.tsv", "id\tmz\tcharge\trt_start_s\trt_end_s\nx\t500\ttwo\t0\t10\n");
  const test_support::Outcome bad = test_support::run_program(dir, {"--extract", "targets.tsv", "example_run.mzXML"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("targets table [targets.tsv] line 2: charge [two] is not a whole number from 1 to 127\n"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/example_run_extracted.tsv"));
}

TEST(ExampleRun, SpeciesTableAgreesWithTheChart) {
  const std::string dir = test_support::scratch_dir();
  std::filesystem::copy_file(std::string(VEXILOR_SOURCE_DIR) + "/examples/example_run.mzXML",
                             dir + "/example_run.mzXML");
  ASSERT_EQ(test_support::run_program(dir, {"example_run.mzXML"}).status, 0);

  auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    return fields;
  };
  std::istringstream tsv(test_support::read_file(dir + "/example_run_species.tsv"));
  std::istringstream chart(test_support::read_file(dir + "/example_run_chart.txt"));
  std::string header_line, chart_line;
  ASSERT_TRUE(std::getline(tsv, header_line));
  ASSERT_TRUE(std::getline(chart, chart_line));
  const std::vector<std::string> header = split(header_line);
  ASSERT_EQ(header.size(), 53u);
  auto column = [&header](const char* name) {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    ADD_FAILURE() << "no column " << name;
    return size_t{0};
  };

  int rows = 0;
  bool second_look = false;
  for (std::string line; std::getline(tsv, line);) {
    ++rows;
    const std::vector<std::string> f = split(line);
    ASSERT_EQ(f.size(), header.size()) << line;
    // The second look's rows follow the search's and have no chart line.
    if (f[column("found_by")] == "second_look") {
      second_look = true;
      continue;
    }
    ASSERT_EQ(f[column("found_by")], "search") << line;
    ASSERT_FALSE(second_look) << "a search row after a second-look row: " << line;
    ASSERT_TRUE(std::getline(chart, chart_line)) << "the chart has fewer rows";
    int rank = 0, charge = 0, first = 0, last = 0, scans = 0, time = 0, matches = 0, sulfur = 0;
    double mz = 0, score = 0;
    char amplitude[64] = {}, tag[256] = {};
    ASSERT_EQ(std::sscanf(chart_line.c_str(), "%d %lf %d %d-%d %d %d %d %63s %d %lf %255s", &rank, &mz, &charge,
                          &first, &last, &scans, &time, &matches, amplitude, &sulfur, &score, tag),
              12)
        << chart_line;
    const double rt_first = std::stod(f[column("rt_first_s")]), rt_last = std::stod(f[column("rt_last_s")]);
    EXPECT_EQ(std::stoi(f[column("rank")]), rank);
    char mz_text[32];
    std::snprintf(mz_text, sizeof mz_text, "%.2f", std::stod(f[column("mz_lightest")]));
    EXPECT_EQ(std::stod(mz_text), mz) << line;
    EXPECT_EQ(std::stoi(f[column("charge")]), charge);
    EXPECT_EQ(std::stoi(f[column("first_scan")]), first);
    EXPECT_EQ(std::stoi(f[column("last_scan")]), last);
    EXPECT_EQ(last - first + 1, scans);
    EXPECT_EQ(static_cast<int>((rt_first + rt_last) * 0.5), time);
    EXPECT_EQ(std::stoi(f[column("matches")]), matches);
    EXPECT_NEAR(std::stod(f[column("intensity")]), std::stod(amplitude), std::stod(amplitude) * 1e-5 + 1);
    EXPECT_EQ(std::stoi(f[column("sulfur")]), sulfur);
    EXPECT_NEAR(std::stod(f[column("score")]), score, 0.0505);
    EXPECT_EQ(f[column("tag")], tag);
    // The example run numbers its scans 1, 2, 3, ... in file order.
    EXPECT_EQ(f[column("first_scan_num")], f[column("first_scan")]);
  }
  EXPECT_GT(rows, 0);
  EXPECT_FALSE(std::getline(chart, chart_line)) << "the chart has more rows";
}

// A run stored as .gz, or under a name whose suffix says the other format,
// gives the same outputs as the plain run, named from the name less its
// suffix; the filtered file is written uncompressed and nothing else appears
// beside the input. Only the texts that name the input differ, and the
// warning about the name.
TEST(ExampleRun, GzippedOrMisnamedRunGivesTheSameOutputs) {
  auto run_in_folder = [](const std::string& dir, const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir);
    test_support::write_file(dir + "/" + name, content);
    return test_support::run_program(dir, {name});
  };
  auto listing = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  const struct {
    const char* reference;  // the plain run's name
    const char* source;     // where its content is, from the source folder
    const char* gzipped;    // the same content as .gz
    const char* misnamed;   // the same content under the other format's suffix
    // The format the content really has, as the warning words it.
    const char* holds;
  } runs[] = {
      {"example_run.mzXML", "/examples/example_run.mzXML", "example_run.mzXML.gz", "example_run.MZML", "mzXML"},
      {"run3.mzML", "/mzml/testdata/ms1ms2ms3_head_zlib.mzML", "run3.mzML.gz", "run3.mzXML", "mzML"},
  };
  for (const auto& r : runs) {
    const std::string plain = test_support::read_file(VEXILOR_SOURCE_DIR + std::string(r.source));
    ASSERT_FALSE(plain.empty()) << r.source;
    const std::string reference = test_support::scratch_dir() + "/" + r.reference + ".d";
    const test_support::Outcome want = run_in_folder(reference, r.reference, plain);
    ASSERT_EQ(want.status, 0) << r.reference << want.err;
    std::vector<std::string> outputs = listing(reference);
    // What remains is the plain run's outputs. The find always succeeds because run_in_folder
    // wrote the input there; erasing at end() would be undefined.
    outputs.erase(std::find(outputs.begin(), outputs.end(), r.reference));
    const std::string warning =
        std::string("** warning: [") + r.misnamed + "] holds " + r.holds + ", not what its name says **\n";
    const struct {
      const char* name;
      std::string content;
      std::string warning;
    } cases[] = {{r.gzipped, gzip_bytes(plain), ""}, {r.misnamed, plain, warning}};
    for (const auto& c : cases) {
      // Turns this case's input name into the plain one, in a copy of the text. The search resumes
      // at the replacement itself, so the loop ends only because no reference name contains the
      // name it replaces.
      auto as_plain = [&](std::string text) {
        const std::string name = c.name;
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
          text.replace(at, name.size(), r.reference);
        return text;
      };
      const std::string dir = test_support::scratch_dir() + "/" + c.name + ".d";
      const test_support::Outcome got = run_in_folder(dir, c.name, c.content);
      EXPECT_EQ(got.status, 0) << c.name;
      std::string err = got.err;
      // Searched in the raw text, before as_plain, which would rename the input inside the warning
      // too. Only the first occurrence is cut, so a repeated warning shows up as a difference
      // below.
      const size_t warned = err.find(c.warning);
      EXPECT_NE(warned, std::string::npos) << c.name;
      if (warned != std::string::npos) err.erase(warned, c.warning.size());
      EXPECT_EQ(as_plain(got.out), want.out) << c.name;
      EXPECT_EQ(as_plain(err), want.err) << c.name;
      std::vector<std::string> names = outputs;
      names.push_back(c.name);
      std::sort(names.begin(), names.end());
      // The folder must hold exactly the reference outputs and this input, so a leftover such as
      // an unpacked copy fails here.
      EXPECT_EQ(listing(dir), names) << c.name;
      for (const std::string& name : outputs) {
        const std::string expected = test_support::read_file(reference + "/" + name);
        const std::string actual = as_plain(test_support::read_file(dir + "/" + name));
        EXPECT_TRUE(expected == actual) << c.name << ": " << name << " differs at " << first_difference(expected, actual);
      }
    }
  }
}

}  // namespace
}  // namespace vexilor
