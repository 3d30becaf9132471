#pragma once
// HTTP dates: written as IMF-fixdate, read in the three forms that HTTP/1.1
// recipients must accept (IMF-fixdate, the obsolete RFC 850 form and the
// asctime form). Times are whole seconds since the Unix epoch, in UTC.
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// Holds one formatted date; large enough for any 64-bit second count, so
// formatting never allocates and never fails.
class HttpDate {
 public:
  explicit HttpDate(int64_t seconds);
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[48];
  unsigned len_ = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT". Years beyond 9999 get more digits, years
// before 0 a sign; neither can be read back, and neither comes from a clock.
inline HttpDate formatHttpDate(int64_t seconds) { return HttpDate(seconds); }

// Reads a date in one of the three forms, strictly: exact spacing, known day
// and month names, fields in range (a leap second ":60" included, read as
// ":59"; the day name is not checked against the date). A two-digit
// RFC 850 year is taken within 50 years of now: never more than 50 years
// ahead, as RFC 9110 requires.
std::optional<int64_t> parseHttpDate(std::string_view text);

// The same, with "now" given (seconds since the epoch) for the RFC 850 year.
std::optional<int64_t> parseHttpDate(std::string_view text, int64_t now);

}  // namespace http
