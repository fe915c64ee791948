/*
 * Puts settings text through TextSection and checks the tree it builds, the text it writes back,
 * the numbers it reads and the ways it fails. Most tests write their text to a scratch file and
 * load it from there, so that it passes through the braces load_file puts around it, and then
 * compare a one-line description of the tree. Failures come in two kinds: an unreadable file
 * prints its reason and gives a null pointer, while a grammar error or a failed save ends the
 * process and is therefore checked in a death test.
 */
#include "settings/structured_text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "settings/test_support.h"

namespace vexilor {
namespace {

using testing_support::fatal_report;
using testing_support::read_file;
using testing_support::scratch_path;
using testing_support::write_file;

// The path of the implementation, where the fatal errors are raised, not of this test;
// fatal_report takes it along with the expected message.
constexpr const char* kSource = "settings/structured_text.cpp";

// Every call uses the same scratch path. Trees from earlier calls stay valid, because each node
// holds its own copy of its text and the file is closed before parsing starts.
std::unique_ptr<TextSection> load_text(const std::string& text) {
  const std::string path = scratch_path("input.txt");
  write_file(path, text);
  return TextSection::load_file(path);
}

// name=[raw value] for each child, its block in braces, ';' between.
std::string describe(const TextSection& node) {
  // Shows raw values, so blanks around a value stay visible: "b = {\n\tc = 2\n}" gives "b=[ ]{c=[
  // 2]}". A block without entries looks the same as a plain value.
  std::string out;
  for (const TextSection* child : node.children()) {
    if (!out.empty()) out += ";";
    out += child->name() + "=[" + child->raw_value() + "]";
    if (child->has_children()) out += "{" + describe(*child) + "}";
  }
  return out;
}

// Uses the same arguments as save_file, so this is the text a saved file would hold.
std::string written(const TextSection& root) {
  std::ostringstream out;
  root.write_to(out, true, "\t", "");
  return out.str();
}

TEST(TextSectionParse, GrammarCases) {
  struct Row {
    const char* text;
    const char* tree;
  };
  // A name ends at the first '=', but a value ends only at a line end or a brace, so "a = b = c"
  // keeps the second '='. A '{' does not end a name, which is why "{x" is one. In "a = 1 } b = 2"
  // the '}' closes the brace that load_file put in front, and b is never read.
  const Row rows[] = {
      {"", ""},
      {"\n \t\r\n", ""},
      {"a = 1\nb = 2\n", "a=[ 1];b=[ 2]"},
      // CR LF line ends parse like LF ones.
      {"a = 1\r\nb = {\r\n\tc = 2\r\n}\r\n", "a=[ 1];b=[ ]{c=[ 2]}"},
      {"a = 1\nb = {\n\tc = 2\n}\n", "a=[ 1];b=[ ]{c=[ 2]}"},
      {"a = b = c\n", "a=[ b = c]"},
      {"key\n", "key=[]"},
      {"key =\n", "key=[]"},
      {"  \tlead = 1\n", "lead=[ 1]"},
      {"k = v\t \n", "k=[ v\t ]"},
      {"name with  inner blanks \t= v", "name with  inner blanks=[ v]"},
      {"{x = 1\n", "{x=[ 1]"},
      {"text = a {\n\tk = 1\n}\n", "text=[ a ]{k=[ 1]}"},
      // A '}' closes the block even on the line of a value.
      {"x = {\n\ty = 1 }\nz = 2\n", "x=[ ]{y=[ 1 ]};z=[ 2]"},
      // Text after a closing '}' on the same line is a new entry.
      {"a = {\n} c = 3\n", "a=[ ];c=[ 3]"},
      // One '}' too many ends the file quietly.
      {"a = 1\n}\nb = 2\n", "a=[ 1]"},
      {"a = 1 } b = 2\n", "a=[ 1 ]"},
      {"a = 1\na = 2\n", "a=[ 1];a=[ 2]"},
      {"\xC3\xA9t\xC3\xA9 = \xFF\x80\n", "\xC3\xA9t\xC3\xA9=[ \xFF\x80]"},
      {"no line end at all = 7", "no line end at all=[ 7]"},
  };
  for (const Row& row : rows) {
    const auto root = load_text(row.text);
    ASSERT_NE(root, nullptr) << row.text;
    EXPECT_EQ(describe(*root), row.tree) << "text: " << row.text;
    // The root's value is the text in front of the added '{', which is empty.
    EXPECT_EQ(root->raw_value(), "") << row.text;
    EXPECT_EQ(root->name(), "(root)");
  }
}

TEST(TextSectionParse, ValueIsTrimmedRawValue) {
  const auto root = load_text("k = \t 1 2 \t\nempty =\n");
  const TextSection* k = root->find_child("k");
  ASSERT_NE(k, nullptr);
  // The value is a span of this string: it starts at offset 3, after space, tab and space, and has
  // length 3, so the blank between the digits survives.
  EXPECT_EQ(k->raw_value(), " \t 1 2 \t");
  EXPECT_EQ(k->value(), "1 2");
  EXPECT_EQ(root->find_child("empty")->value(), "");
}

TEST(TextSectionTree, LookupAndBuilding) {
  const auto root = load_text("a = 1\na = 2\nsec = {\n\tkey = 3\n}\n");
  EXPECT_EQ(root->find_child("a")->raw_value(), " 1");  // the first of equal names
  EXPECT_EQ(root->find_child("A"), nullptr);
  EXPECT_EQ(TextSection::find_child(TextSection::find_child(root.get(), "sec"), "key")->value(), "3");
  // The inner lookup gives null and the static form passes it on, so a missing section needs no
  // check of its own.
  EXPECT_EQ(TextSection::find_child(TextSection::find_child(root.get(), "nosec"), "key"), nullptr);

  // An existing section is returned as it is; only an unknown name, as with "fresh" below, adds a
  // child.
  TextSection& sec = root->get_section("sec");
  EXPECT_EQ(&sec, root->find_child("sec"));
  TextSection& fresh = root->get_section("fresh");
  EXPECT_EQ(fresh.raw_value(), " ");
  EXPECT_EQ(fresh.value(), "");
  // The third "a" goes to the end of the child list, but lookup still finds the first one.
  root->add_child("a").set_value(" 3 ");
  EXPECT_EQ(describe(*root), "a=[ 1];a=[ 2];sec=[ ]{key=[ 3]};fresh=[ ];a=[ 3 ]");
  EXPECT_EQ(root->find_child("a")->raw_value(), " 1");
}

TEST(TextSectionTree, DestroyingANodeUnlinksIt) {
  const auto root = load_text("a = 1\nb = {\n\tc = 2\n}\na = 3\n");
  // A plain delete is enough: the destructor takes the node out of its parent's list and index, so
  // the root will not delete it a second time. The lookup then falls to the next entry of that
  // name.
  delete root->find_child("a");
  EXPECT_EQ(describe(*root), "b=[ ]{c=[ 2]};a=[ 3]");
  EXPECT_EQ(root->find_child("a")->raw_value(), " 3");
}

TEST(TextSectionWrite, WrittenText) {
  struct Row {
    const char* text;
    const char* written;
  };
  // The writer puts " =" after the name and then the raw value unchanged, so "a=1" becomes "a =1"
  // and a bare "key" gains an '='. The empty block keeps the blank before its brace as its raw
  // value, hence "key = " with a space at the end.
  const Row rows[] = {
      {"key\n", "key =\n"},
      {"key =\n", "key =\n"},
      // An empty block has no children, so it is written as a leaf.
      {"key = {\n}\n", "key = \n"},
      {"a = 1\nb = {\n c = 2\n d = {\n  e = 3\n }\n}\n", "a = 1\nb = {\n\tc = 2\n\td = {\n\t\te = 3\n\t}\n}\n"},
      {"a=1\r\nb ={\r\nc= 2\r\n}\r\n", "a =1\nb ={\n\tc = 2\n}\n"},
      {"a = 1\na = 2\n", "a = 1\na = 2\n"},
  };
  for (const Row& row : rows) {
    const auto root = load_text(row.text);
    EXPECT_EQ(written(*root), row.written) << "text: " << row.text;
    // Written text read again gives the same tree.
    const auto again = load_text(written(*root));
    EXPECT_EQ(describe(*again), describe(*root)) << "text: " << row.text;
  }
}

TEST(TextSectionWrite, SaveFileWritesTheTree) {
  const auto root = load_text("s = {\n\tk = v\n}\n");
  const std::string path = scratch_path("saved.txt");
  EXPECT_TRUE(root->save_file(path));
  EXPECT_EQ(read_file(path), "s = {\n\tk = v\n}\n");
}

// One block inside another, each named k, with a single leaf in the innermost: nested(2) is "k =
// {\nk = {\nleaf = 1\n}\n}\n".
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "k = {\n";
  text += "leaf = 1\n";
  for (int i = 0; i < levels; ++i) text += "}\n";
  return text;
}

// Thirty is the exact limit. The brace that load_file adds uses one of the 31 levels, so the first
// k starts with an allowance of 30 and the thirtieth with 1. A thirty-first would start with 0 and
// be refused, as the next test checks.
TEST(TextSectionParse, ThirtyNestedBlocksLoad) {
  const auto root = load_text(nested(30));
  ASSERT_NE(root, nullptr);
  const TextSection* node = root.get();
  for (int i = 0; i < 30; ++i) node = node->find_child("k");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->find_child("leaf")->value(), "1");
}

TEST(TextSectionParseDeathTest, FatalGrammarErrors) {
  // Long enough to pass the 63 characters that the error message quotes, so the cut shows: 7 from
  // "{s = {\n" and 56 from this line.
  const std::string long_line = "x = 0123456789012345678901234567890123456789012345678901234567890123456789\n";
  struct Row {
    std::string text;
    std::string message;
  };
  const Row rows[] = {
      {"= 5\n", "TextSection::_parse_line: not a valid line"},
      {"ok = 1\n  \t= 5\n", "TextSection::_parse_line: not a valid line"},
      {nested(31), "TextSection::_parse_value: max_level exceeded"},
      // One block left open: the synthetic '}' closes it and the outermost
      // block, quoted from the synthetic '{', finds no end.
      {"a = {\nb = 1\n", "TextSection: parse failed ({a = {\nb = 1\n}\n)\n"},
      {"s = {\n" + long_line, "TextSection: parse failed (" + ("{s = {\n" + long_line).substr(0, 63) + ")\n"},
      // Two left open: the outer one's value text, from after its '='.
      {"a = {\n b = {\n  c = 1\n", "TextSection: parse failed ( {\n b = {\n  c = 1\n}\n)\n"},
  };
  for (const Row& row : rows) {
    // The load runs in a child process, so its exit with code 1 leaves this one free to go on with
    // the next row.
    EXPECT_EXIT(load_text(row.text), ::testing::ExitedWithCode(1), fatal_report(kSource, row.message))
        << "text: " << row.text;
  }
}

TEST(TextSectionFiles, UnreadableFilesReturnNothing) {
  const std::string missing = scratch_path("missing.txt");
  const std::string directory = scratch_path("a_directory");
  // A directory can be opened for reading here and fails only at the first read, so its message
  // says "reading" and not "opening".
  std::filesystem::create_directories(directory);
  // "a = 1\n" as Windows editors save "Unicode" text, in both byte orders,
  // and a binary file with a NUL deep inside.
  const std::string utf16le = scratch_path("utf16le.txt"), utf16be = scratch_path("utf16be.txt");
  // The length is given because the NUL bytes would otherwise end the string early: 2 bytes of
  // mark and 6 characters of 2 bytes each make 14. The literal is split so that the escapes do not
  // swallow what follows; "\xFE" would take in the 'a', and "\0" the '1'.
  write_file(utf16le, std::string("\xFF\xFE" "a\0 \0=\0 \0" "1\0\n\0", 14));
  write_file(utf16be, std::string("\xFE\xFF" "\0a\0 \0=\0 \0" "1\0\n", 14));
  const std::string binary = scratch_path("binary.txt");
  // The NUL sits at offset 5006, so a check of only the first few bytes would miss it.
  write_file(binary, "a = 1\n" + std::string(5000, 'b') + '\0' + "c = 2\n");
  struct Row {
    std::string path;
    std::string message;
  };
  const std::string utf16 = "\": it is UTF-16 text; save it as UTF-8 or plain text\n";
  const Row rows[] = {
      {missing, "TextSection::load_file: error opening file \"" + missing + "\": No such file or directory\n"},
      {directory, "TextSection::load_file: error reading file \"" + directory + "\": Is a directory\n"},
      {utf16le, "TextSection::load_file: error reading file \"" + utf16le + utf16},
      {utf16be, "TextSection::load_file: error reading file \"" + utf16be + utf16},
      {binary, "TextSection::load_file: error reading file \"" + binary +
                   "\": it holds NUL bytes, so it is no text file; give a settings file as -g writes it\n"},
  };
  for (const Row& row : rows) {
    ::testing::internal::CaptureStdout();
    const auto root = TextSection::load_file(row.path);
    // The whole output is compared, so a file that fails must print its one reason and nothing
    // else. The UTF-16 rows also hold NUL bytes, yet must be reported as UTF-16.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.message);
    EXPECT_EQ(root, nullptr) << row.path;
  }
}

// A pipe has no size to go by, so it is read in pieces; several of them here.
TEST(TextSectionFiles, ReadsAFileOfUnknownSize) {
  const std::string path = scratch_path("pipe");
  // mkfifo fails if the path exists, as it would after an earlier run that left its pipe behind.
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  // load_file reads pieces of 1 << 16 bytes, so more than three times that needs at least four of
  // them.
  ASSERT_GT(text.size(), size_t{3} << 16);
  // Opening a pipe waits until its other end is opened too, so writing and loading in one thread
  // would hang.
  std::thread writer([&] { write_file(path, text); });
  const auto root = TextSection::load_file(path);
  // Joined before the assertions, since a failed ASSERT_ returns at once and destroying a thread
  // that is still joinable ends the program.
  writer.join();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->children().size(), 20000u);
  // The last key being whole shows that the pieces were joined in order, with nothing lost at
  // their borders.
  EXPECT_EQ(root->find_child("key19999")->value(), "19999");
}

TEST(TextSectionFilesDeathTest, SaveFailuresAreFatal) {
  const auto root = load_text("a = 1\n");
  // The folder does not exist, so the save already fails when it opens the file.
  const std::string unopenable = scratch_path("no_such_dir") + "/out.txt";
  EXPECT_EXIT(root->save_file(unopenable), ::testing::ExitedWithCode(1),
              fatal_report(kSource, "TextSection::save_file: error opening file \"" + unopenable +
                                           "\": No such file or directory\n"));
  // Comes after the first check, so that a failed open is still tested on systems without this
  // device, on which every write fails for lack of space.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no full device to test a failed write";
  // The write is buffered, so the failure shows only when the file closes.
  EXPECT_EXIT(root->save_file("/dev/full"), ::testing::ExitedWithCode(1),
              fatal_report(kSource, "TextSection::load_file: error writing file \"/dev/full\": No space left on device\n"));
}

TEST(TextSectionNumbers, AtofAndStrtolOfTheTrimmedValue) {
  struct Row {
    const char* raw;
    int as_int;
    double as_double;
  };
  // The two readings differ by design. With base 0, " 030" is octal, 3 * 8 = 24, and " 08" stops
  // at the 8, which is no octal digit, and gives 0; atof reads both as decimal. " 1e3" stops at
  // the e for the integer only. Values beyond the int range are clamped to its ends, while the
  // double keeps them.
  const Row rows[] = {
      {" 2", 2, 2.0},
      {" 0x1E", 30, 30.0},  // the C library's atof reads hexadecimal too
      {" 030", 24, 30.0},
      {" 08", 0, 8.0},
      {" yes", 0, 0.0},
      {" 20.9", 20, 20.9},
      {" -7 \t", -7, -7.0},
      {"\t+5", 5, 5.0},
      {" 1e3", 1, 1000.0},
      {" 99999999999", INT_MAX, 99999999999.0},
      {" -99999999999", INT_MIN, -99999999999.0},
      {" 2147483647", INT_MAX, 2147483647.0},
      {" -2147483648", INT_MIN, -2147483648.0},
      {"", 0, 0.0},
      {" 12abc", 12, 12.0},
  };
  for (const Row& row : rows) {
    TextSection node;
    node.set_value(row.raw);
    EXPECT_EQ(node.as_int(), row.as_int) << "raw: [" << row.raw << "]";
    EXPECT_EQ(node.as_double(), row.as_double) << "raw: [" << row.raw << "]";
  }
}

TEST(TextSectionComments, RemovedAtEveryDepth) {
  const auto root = load_text(
      "comment = top\n"
      "a = 1\n"
      "comment = again\n"
      "s = {\n"
      "\tcomment = in a block\n"
      "\tinner = {\n"
      "\t\tcomment = deeper\n"
      "\t\tk = 2\n"
      "\t}\n"
      "\tComment = other case stays\n"
      "}\n"
      "comment = {\n"
      "\tx = a comment with a block goes whole\n"
      "}\n");
  // Entries are matched by exact name, so "Comment" stays, and a comment that has a block is
  // destroyed with everything in it. Blocks of any other name are searched in turn.
  root->remove_comments();
  EXPECT_EQ(describe(*root), "a=[ 1];s=[ ]{inner=[ ]{k=[ 2]};Comment=[ other case stays]}");
}

}  // namespace
}  // namespace vexilor
