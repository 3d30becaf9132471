/*
 * Checks durationText on a table of nanosecond counts. Under a second it uses the largest fitting
 * unit from nanoseconds up to milliseconds, then seconds; from a minute up it writes hours,
 * minutes and seconds, keeping zero parts. Fractions drop trailing zeros, negatives take a leading
 * minus, and both int64 extremes format without overflow.
 */
#include "http/duration_text.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::chrono;

TEST(DurationText, ShortForms) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {microseconds(250), "250\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(5), "5ms"},
      {milliseconds(640), "640ms"},
      {microseconds(1100), "1.1ms"},
      {nanoseconds(1000001), "1.000001ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(120), "2m0s"},
      {seconds(61) + milliseconds(500), "1m1.5s"},
      {hours(1), "1h0m0s"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {-milliseconds(5), "-5ms"},
      {-seconds(90), "-1m30s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace http
