// The manual page against the program it describes: the same options, in
// the same order and spellings as --help gives them, the same exit
// statuses and version, and an entry for every file a run writes. A new
// option or output that the page lacks fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/program_runner.h"

namespace vexilor {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string manual_page() { return test_support::read_file(std::string(VEXILOR_SOURCE_DIR) + "/driver/vexilor.1"); }

std::string help_text() {
  const test_support::Outcome got = test_support::run_program(test_support::scratch_dir(), {"--help"});
  EXPECT_EQ(got.status, 0);
  return got.out;
}

// Each place of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The text a reader sees of one roff line: a leading font macro dropped,
// font changes taken away, "\-" as the hyphen it prints.
std::string plain(std::string line) {
  for (const char* macro : {".B ", ".I ", ".BR ", ".IR "}) {
    if (line.rfind(macro, 0) == 0) line = line.substr(std::string(macro).size());
  }
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) line = replaced(line, font, "");
  return replaced(line, "\\-", "-");
}

// The tag lines (the line after each .TP) of one .SH section, as read.
std::vector<std::string> section_tags(const std::string& page, const std::string& section) {
  const std::vector<std::string> lines = lines_of(page);
  std::vector<std::string> tags;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) inside = lines[i] == ".SH " + section;
    if (inside && lines[i] == ".TP" && i + 1 < lines.size()) tags.push_back(plain(lines[i + 1]));
  }
  EXPECT_FALSE(tags.empty()) << "no entries in the section " << section;
  return tags;
}

// The head of each option line of the usage text: its spellings and value
// names, up to the two blanks before its description.
std::vector<std::string> usage_option_heads(const std::string& usage) {
  std::vector<std::string> heads;
  bool inside = false;
  for (const std::string& line : lines_of(usage)) {
    if (line == "options, given before the input name:") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("   -", 0) != 0) break;
    const std::string rest = line.substr(3);
    heads.push_back(rest.substr(0, rest.find("  ")));
  }
  return heads;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "[" + item + "] ";
  return text;
}

TEST(ManualPage, OptionsAreThoseOfTheUsageText) {
  const std::vector<std::string> usage = usage_option_heads(help_text());
  ASSERT_FALSE(usage.empty());
  const std::vector<std::string> page = section_tags(manual_page(), "OPTIONS");
  EXPECT_EQ(page, usage) << "the manual page's OPTIONS: " << joined(page) << "\n--help: " << joined(usage);
}

TEST(ManualPage, ExitStatusesAndVersionAreThoseOfTheProgram) {
  const std::string lead = "exit status: ";
  std::string clauses;
  for (const std::string& line : lines_of(help_text())) {
    if (line.rfind(lead, 0) == 0) clauses = line.substr(lead.size());
  }
  ASSERT_FALSE(clauses.empty());
  // "0 after ..., 1 when ..., 2 when ...": the number opening each clause.
  std::vector<std::string> statuses;
  std::istringstream in(clauses);
  for (std::string clause; std::getline(in, clause, ',');) {
    std::string first;
    std::istringstream(clause) >> first;
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) statuses.push_back(first);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"0", "1", "2"})) << clauses;
  EXPECT_EQ(section_tags(manual_page(), "EXIT STATUS"), statuses);

  const test_support::Outcome version = test_support::run_program(test_support::scratch_dir(), {"--version"});
  ASSERT_EQ(version.out.rfind("Vexilor version ", 0), 0u) << version.out;
  const std::string number = version.out.substr(16, version.out.find('\n') - 16);
  std::string title;
  for (const std::string& line : lines_of(manual_page())) {
    if (line.rfind(".TH ", 0) == 0) title = line;
  }
  EXPECT_NE(title.find("\"Vexilor " + number + "\""), std::string::npos) << title;
}

// Every file the example run (which holds MS2 scans) makes, and every
// output the usage text names, has its entry, and the page lists no other.
TEST(ManualPage, OutputFilesAreThoseTheProgramWrites) {
  std::set<std::string> wanted;
  const std::string usage = help_text();
  const std::string named = "input_file_";
  for (size_t at = usage.find(named); at != std::string::npos; at = usage.find(named, at + 1)) {
    const size_t start = at + named.size() - 1;
    const size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.", start);
    std::string suffix = usage.substr(start, end - start);
    while (suffix.back() == '.') suffix.pop_back();  // a sentence's end
    wanted.insert(suffix);
  }
  const std::string dir = test_support::scratch_dir() + "/example";
  fs::create_directories(dir);
  fs::copy_file(std::string(VEXILOR_SOURCE_DIR) + "/examples/example_run.mzXML", dir + "/example_run.mzXML");
  const test_support::Outcome run = test_support::run_program(dir, {"example_run.mzXML"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string base = "example_run";
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "example_run.mzXML") continue;
    ASSERT_EQ(name.rfind(base + "_", 0), 0u) << name;
    wanted.insert(name.substr(base.size()));
  }
  EXPECT_GE(wanted.size(), 12u) << joined({wanted.begin(), wanted.end()});

  std::set<std::string> listed;
  for (const std::string& tag : section_tags(manual_page(), "OUTPUT FILES")) {
    EXPECT_EQ(tag.rfind("base_", 0), 0u) << tag;
    listed.insert(tag.substr(4));
  }
  EXPECT_EQ(listed, wanted) << "the manual page's OUTPUT FILES: " << joined({listed.begin(), listed.end()})
                            << "\nwritten or named in --help: " << joined({wanted.begin(), wanted.end()});
}

}  // namespace
}  // namespace vexilor
