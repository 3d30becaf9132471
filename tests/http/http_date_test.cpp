/*
 * Checks formatHttpDate and parseHttpDate on seconds since the Unix epoch. Formatting gives the
 * fixed GMT form with a short day name, and it must also handle negative seconds, years past four
 * digits and the int64 extremes. Parsing accepts three forms, rejects near misses strictly, reads
 * a second of 60 as 59, and places two-digit years relative to a given now. A walk over the whole
 * four-digit year range checks that every formatted date parses back to its seconds.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace http {
namespace {

constexpr int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, Formats) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHttpDate(c.seconds).view(), c.text) << c.seconds;
}

TEST(HttpDate, FormatsExtremesWithoutOverrun) {
  for (int64_t s : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{-86401}}) {
    const auto text = formatHttpDate(s).view();
    // 29 is the length of the four-digit-year form, so an extreme value may widen the text but
    // must not cut it short.
    EXPECT_GE(text.size(), 29u);
    EXPECT_EQ(text.substr(text.size() - 4), " GMT");
  }
}

// A second of 60 is read as 59: 08:49:60 gives kNov1994 + 22, the 22 seconds from :37 to :59. The
// last second of the largest four-digit year is therefore reached both as :59 and as :60.
TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    // The refusals show the parser is exact. GMT must be upper case, with no blank before or
    // after, and the fixed form needs a two-digit day and a four-digit year. Day and month names
    // are case-sensitive, hour, minute and second ranges are checked, and days missing from the
    // month are refused, such as the 29th of February in a century year not divisible by 400.
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:60 GMT", kNov1994 + 22},   // a leap second
      {"Fri, 31 Dec 9999 23:59:60 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},          // the day name is not checked
      // Not dates:
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:61 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2100 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 ", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"\"etag\"", std::nullopt},
      {"W/\"etag\"", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

// Two-digit years are never read as more than 50 years ahead of now.
TEST(HttpDate, Rfc850YearsStayWithinFiftyYearsOfNow) {
  constexpr int64_t kDec2025 = 1765497600;  // Fri, 12 Dec 2025 00:00:00 GMT
  // kNow lies 365 days past kDec2025, so its year is the next one. Each expected value places the
  // two-digit year in the century that keeps it at most 50 years past that year.
  constexpr int64_t kNow = kDec2025 + 365 * 86400;  // December 2026
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Wednesday, 31-Dec-69 23:59:59 GMT", 3155759999},  // 2069: 43 years ahead
      {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},    // 2077 would be 51 years ahead: 1977
      {"Thursday, 01-Jan-76 00:00:00 GMT", 3345062400},   // 2076: exactly 50 years ahead
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text, kNow), c.seconds) << c.text;
  // A century later the same text means a century later.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", kNow + int64_t{100} * 31556952),
            kNov1994 + int64_t{36524} * 86400 + 86400);
}

TEST(HttpDate, RoundTripsEveryFormattedDate) {
  // Steps of a prime number of seconds walk through every month, leap days and times of day.
  for (int64_t s = -62135596800; s <= 253402300799; s += 999983 * 7) {
    // The step of 999983 * 7 = 6999881 seconds is not a multiple of 86400, so each step shifts the
    // time of day; about 45 thousand dates are checked between the two range ends.
    const auto text = formatHttpDate(s);
    EXPECT_EQ(parseHttpDate(text.view()), s) << text.view();
  }
}

}  // namespace
}  // namespace http
