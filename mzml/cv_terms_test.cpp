#include "mzml/cv_terms.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vexilor {
namespace {

// A term copied and not renumbered would make the reader take one field
// for another: each accession and each name appears once, and every name
// is found from its accession. The names are those of the PSI-MS
// vocabulary (psi-ms.obo).
TEST(CvTerms, EachAccessionAndNameOnce) {
  std::set<uint32_t> accessions;
  std::set<std::string> names;
  for (const cv::TermName& t : cv::kTermNames) {
    EXPECT_TRUE(accessions.insert(t.term).second) << t.term;
    EXPECT_TRUE(names.insert(std::string(t.name)).second) << t.name;
    EXPECT_EQ(cv::term_name(t.term), t.name);
  }
  EXPECT_EQ(cv::term_name(cv::kScanStartTime), "scan start time");
  EXPECT_EQ(cv::term_name(1000000), "");
}

}  // namespace
}  // namespace vexilor
