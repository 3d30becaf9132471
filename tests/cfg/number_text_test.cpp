/*
 * numberText writes a double as the shortest decimal that reads back to it, always in plain
 * notation with no exponent.
 */
#include "cfg/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(NumberText, ShortestPlainDecimal) {
  // 1e21 is spelled with all its zeros and 5e-324 with 323 zeros after the point, and -0.0 keeps
  // its sign. The literal 9007199254740993.0 already rounds to 2^53 before the call.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {8080, "8080"},
      {100, "100"},
      {80.5, "80.5"},
      {-80.5, "-80.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {9007199254740993.0, "9007199254740992"},
      {1e23, "100000000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {1.5e300, "15" + std::string(299, '0')},
      {-2.5e-5, "-0.000025"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(cfg::numberText(d), text) << d;
}

}  // namespace
