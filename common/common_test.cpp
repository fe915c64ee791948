#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/fatal.h"
#include "common/format.h"
#include "common/numeric.h"

namespace vexilor {
namespace {

TEST(Nearest, HalvesAwayFromZeroAndSaturates) {
  struct Row { double x; int want; };
  const Row rows[] = {
      {0.5, 1}, {-0.5, -1}, {1.49999, 1}, {2.5, 3}, {-2.5, -3}, {0.0, 0},
      {1e300, std::numeric_limits<int>::max()}, {-1e300, std::numeric_limits<int>::min()},
      {std::nan(""), 0}, {INFINITY, std::numeric_limits<int>::max()},
  };
  for (const Row& r : rows) EXPECT_EQ(nearest(r.x), r.want) << "x=" << r.x;
  EXPECT_TRUE(fits_int32(2147483647.0));
  EXPECT_FALSE(fits_int32(2147483647.5));
  EXPECT_FALSE(fits_int32(std::nan("")));
}

TEST(FormatText, PrintfDirectives) {
  EXPECT_EQ(format_text("%4d|%7.2f|%s", 3, 2.0, "x"), "   3|   2.00|x");
  EXPECT_EQ(format_text("%+6.2f", -0.5), " -0.50");
  EXPECT_EQ(format_text("no directive"), "no directive");
}

TEST(FatalError, LocationLineThenMessage) {
  EXPECT_EXIT(VEXILOR_FATAL("bad value %d", 7), ::testing::ExitedWithCode(1),
              "^error declared in file \\[common/common_test.cpp\\] at line [0-9]+\nbad value 7\n$");
}

}  // namespace
}  // namespace vexilor
