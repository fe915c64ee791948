#include "report_html/html_report.h"

#include <gtest/gtest.h>

namespace vexilor {
namespace {

TEST(HtmlEscape, ReplacesEveryMarkupCharacter) {
  EXPECT_EQ(html_escape("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
  EXPECT_EQ(html_escape(""), "");
}

}  // namespace
}  // namespace vexilor
