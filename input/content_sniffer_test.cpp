#include "input/content_sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vexilor {
namespace {

// An internal subset of about `size` bytes, built from what such subsets
// hold: entity declarations (values with '>', ']' and markup in them),
// attribute lists, comments and processing instructions that mention
// other roots.
std::string internal_subset(size_t size) {
  std::string subset = "[\n";
  for (int i = 0; subset.size() < size; ++i) {
    const std::string n = std::to_string(i);
    subset += "  <!ENTITY e" + n + " \"value ]> of <mzXML> " + n + "\">\n";
    subset += "  <!ENTITY f" + n + " '<msRun scanCount=\"" + n + "\"> ]]>'>\n";
    subset += "  <!ATTLIST spectrum a" + n + " CDATA \"x>y\">\n";
    subset += "  <!-- a comment ]> <indexedmzML> with quotes ' \" -->\n";
    subset += "  <?note ]> <mzXML ' ?>\n";
  }
  return subset + "]";
}

std::string name(RunContent content) {
  switch (content) {
    case RunContent::kEmpty: return "empty";
    case RunContent::kGzip: return "gzip";
    case RunContent::kMzXML: return "mzXML";
    case RunContent::kMzML: return "mzML";
    case RunContent::kUnknown: return "unknown";
  }
  return "?";
}

// Pieces of every size tell the same, so a construct split between two
// reads is still passed over; the text before the root counts toward the
// look up to its '<' (the last row's root begins one byte too late).
TEST(ContentSniffer, FindsTheRootPastThePrologInPiecesOfAnySize) {
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  const std::string mzml = "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1.0\">\n";
  const size_t look = ContentSniffer::kLookLength;
  const struct {
    const char* what;
    std::string bytes;
    RunContent content;
  } cases[] = {
      {"nothing", "", RunContent::kEmpty},
      {"gzip magic", "\x1f\x8b\x08", RunContent::kGzip},
      {"one byte", "<", RunContent::kUnknown},
      {"plain text", "plain text\n", RunContent::kUnknown},
      {"mzML", prolog + mzml, RunContent::kMzML},
      {"indexedmzML", prolog + "<indexedmzML>", RunContent::kMzML},
      {"mzXML", prolog + "<mzXML xmlns=\"http://sashimi.sourceforge.net/schema_revision/mzXML_3.2\">",
       RunContent::kMzXML},
      {"msRun alone", "<msRun scanCount=\"1\">", RunContent::kMzXML},
      {"text before the root", "junk <mzML>", RunContent::kMzML},
      {"root cut in its name", prolog + "<mzX", RunContent::kUnknown},
      {"external DTD", prolog + "<!DOCTYPE mzML SYSTEM \"mzML.dtd\">\n" + mzml, RunContent::kMzML},
      {"public id with '>' and '['", prolog + "<!DOCTYPE mzML PUBLIC \"-//x>[y//EN\" 'a>b'>" + mzml,
       RunContent::kMzML},
      {"small internal DTD", prolog + "<!DOCTYPE mzML " + internal_subset(100) + ">\n" + mzml, RunContent::kMzML},
      {"100 KB internal DTD", prolog + "<!DOCTYPE mzML " + internal_subset(100000) + ">\n" + mzml,
       RunContent::kMzML},
      {"1 MB internal DTD before mzXML",
       prolog + "<!DOCTYPE mzXML " + internal_subset(1000000) + ">\n<mzXML>", RunContent::kMzXML},
      {"DTD never closed", prolog + "<!DOCTYPE mzML " + internal_subset(1000), RunContent::kUnknown},
      {"quoted value never closed", prolog + "<!DOCTYPE mzML [<!ENTITY a \"<mzML>", RunContent::kUnknown},
      {"other roots in a comment", prolog + "<!-- from <mzXML> by <msRun> -->" + mzml, RunContent::kMzML},
      {"other roots in an instruction", prolog + "<?tool <mzXML ?>" + mzml, RunContent::kMzML},
      {"comment never closed", prolog + "<!-- " + mzml, RunContent::kUnknown},
      {"root at the end of the look", std::string(look - 1, ' ') + "<mzML>", RunContent::kMzML},
      {"root past the look", std::string(look + 1, ' ') + "<mzML>", RunContent::kUnknown},
      {"comment filling the look", "<!--" + std::string(look, ' ') + "-->" + mzml, RunContent::kUnknown},
      {"look counted after a large DTD",
       "<!DOCTYPE mzML " + internal_subset(200000) + ">" + std::string(look - 20, ' ') + "<mzML>", RunContent::kMzML},
  };
  for (const auto& c : cases)
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.bytes.size() + 1}) {
      if (piece < 4096 && c.bytes.size() > 300000) continue;  // byte by byte takes long
      ContentSniffer sniffer;
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        if (sniffer.feed(std::string_view(c.bytes).substr(at, std::min(piece, c.bytes.size() - at)))) break;
      EXPECT_EQ(name(sniffer.finish()), name(c.content)) << c.what << ", pieces of " << piece;
    }
}

}  // namespace
}  // namespace vexilor
