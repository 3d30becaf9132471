/*
 * Writes and reads the HTTP date formats. HttpDate turns epoch seconds into IMF-fixdate text: it
 * splits them into a day count and a time of day, turns the days into a civil date and writes each
 * part. parseHttpDate tries IMF-fixdate, then the RFC 850 form, then asctime, each with a fresh
 * Reader over the whole text. It checks the fields it read before turning them back into seconds.
 * Only the RFC 850 form needs the current time, to place its two-digit year.
 */
#include "http/http_date.h"

#include <array>
#include <ctime>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so February and its leap day come last; January and February
  // count as part of the year before.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years still fall into the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil: it finds the era, then the year and March-based day within it,
// then the month. Finally it moves January and February forward into the next civil year.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m runs from 1 to 12; kDays holds the lengths for a common year.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; every reader consumes exactly what it matches.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }

  // Nothing is consumed on a mismatch, so the caller may try something else at the same place.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  template <size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (unsigned i = 0; i < N; ++i)
      if (literal(names[i])) return i;
    return std::nullopt;
  }
  std::optional<unsigned> digits(size_t count) {
    // pos_ never passes the end, so this cannot underflow. Too few bytes or any non-digit consumes
    // nothing.
    if (s_.size() - pos_ < count) return std::nullopt;
    unsigned v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return v;
  }
  // asctime's day of month: two digits, or a blank and one digit.
  std::optional<unsigned> paddedDay() {
    // A blank stands for the padding of a one-digit day, as in "Nov  6".
    if (literal(" ")) return digits(1);
    return digits(2);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Fields {
  std::optional<unsigned> day, month, year, hour, minute, second;
};

bool readTime(Reader& r, Fields& f) {
  f.hour = r.digits(2);
  if (!f.hour || !r.literal(":")) return false;
  f.minute = r.digits(2);
  if (!f.minute || !r.literal(":")) return false;
  f.second = r.digits(2);
  return f.second.has_value();
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(Reader r, Fields& f) {
  // r is a copy, so each format starts at the beginning of the text, and any bytes after " GMT"
  // make it fail.
  if (!r.name(kShortDays) || !r.literal(", ")) return false;
  f.day = r.digits(2);
  if (!f.day || !r.literal(" ")) return false;
  f.month = r.name(kMonths);
  if (!f.month || !r.literal(" ")) return false;
  f.year = r.digits(4);
  if (!f.year || !r.literal(" ") || !readTime(r, f)) return false;
  return r.literal(" GMT") && r.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool readRfc850(Reader r, Fields& f) {
  if (!r.name(kLongDays) || !r.literal(", ")) return false;
  f.day = r.digits(2);
  if (!f.day || !r.literal("-")) return false;
  f.month = r.name(kMonths);
  if (!f.month || !r.literal("-")) return false;
  // Only two digits here; the caller places them with fullYear.
  f.year = r.digits(2);
  if (!f.year || !r.literal(" ") || !readTime(r, f)) return false;
  return r.literal(" GMT") && r.done();
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(Reader r, Fields& f) {
  if (!r.name(kShortDays) || !r.literal(" ")) return false;
  f.month = r.name(kMonths);
  if (!f.month || !r.literal(" ")) return false;
  f.day = r.paddedDay();
  if (!f.day || !r.literal(" ") || !readTime(r, f) || !r.literal(" ")) return false;
  f.year = r.digits(4);
  return f.year && r.done();
}

// A two-digit year, put in the century that brings it within 50 years of now
// (RFC 9110: never read it as more than 50 years in the future).
unsigned fullYear(unsigned twoDigits, int64_t now) {
  // Floor division, so a time before the epoch still falls in the right year.
  int64_t days = now / 86400;
  if (now % 86400 < 0) --days;
  const int64_t thisYear = civilFromDays(days).year;
  int64_t year = thisYear - thisYear % 100 + twoDigits;
  // For example, with this year ending in 30, 94 first gives a year 64 ahead, so 100 is taken off.
  // With this year ending in 60, 05 gives a year 55 behind, so 100 is added.
  if (year > thisYear + 50) year -= 100;
  else if (year <= thisYear - 50) year += 100;
  // Clamped to the four-digit range the other two formats can express.
  return year < 0 ? 0u : year > 9999 ? 9999u : static_cast<unsigned>(year);
}

std::optional<int64_t> toSeconds(const Fields& f) {
  // name() gave a 0-based index, and the date functions take months 1 to 12.
  const unsigned month = *f.month + 1;
  // The day is checked against the actual month length, so 29 Feb is refused in a common year, as
  // is 31 Apr.
  if (*f.day < 1 || *f.day > daysInMonth(*f.year, month)) return std::nullopt;
  // Hour 24 and minute 60 are refused; second 60 passes for the leap second.
  if (*f.hour > 23 || *f.minute > 59 || *f.second > 60) return std::nullopt;
  const int64_t days = daysFromCivil(*f.year, month, *f.day);
  // Epoch seconds have no room for a leap second: it reads as the second
  // before it, which keeps the last second of 9999 the latest readable time.
  const unsigned second = *f.second == 60 ? 59 : *f.second;
  return days * 86400 + *f.hour * 3600 + *f.minute * 60 + second;
}

char* putDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* putText(char* p, std::string_view s) {
  for (char c : s) *p++ = c;
  return p;
}

char* putYear(char* p, int64_t year) {
  // Years 0 to 9999 get four padded digits. Any other year gets as many digits as it needs, after
  // a '-' if it is negative.
  if (year >= 0 && year <= 9999) return putDigits(p, static_cast<unsigned>(year), 4);
  if (year < 0) *p++ = '-';
  // Negating in unsigned arithmetic keeps the smallest int64 year from overflowing.
  uint64_t v = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

}  // namespace

HttpDate::HttpDate(int64_t seconds) {
  // Floor division, so times before the epoch land on the right day.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  // days % 7 may be negative. For example, day 0 gives (0+11)%7 = 4, "Thu", and day -1 gives
  // (-1+11)%7 = 3, "Wed".
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const auto secs = static_cast<unsigned>(rest);
  char* p = buf_;
  p = putText(p, kShortDays[weekday]);
  p = putText(p, ", ");
  p = putDigits(p, c.day, 2);
  *p++ = ' ';
  p = putText(p, kMonths[c.month - 1]);
  *p++ = ' ';
  p = putYear(p, c.year);
  *p++ = ' ';
  p = putDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secs % 60, 2);
  p = putText(p, " GMT");
  len_ = static_cast<unsigned>(p - buf_);
}

std::optional<int64_t> parseHttpDate(std::string_view text) { return parseHttpDate(text, std::time(nullptr)); }

std::optional<int64_t> parseHttpDate(std::string_view text, int64_t now) {
  Fields f;
  if (readImfFixdate(Reader(text), f)) return toSeconds(f);
  // A failed attempt may have filled some fields, so they are cleared before the next format is
  // tried.
  f = {};
  if (readRfc850(Reader(text), f)) {
    // The year is placed before toSeconds because the day check depends on the year.
    f.year = fullYear(*f.year, now);
    return toSeconds(f);
  }
  f = {};
  if (readAsctime(Reader(text), f)) return toSeconds(f);
  return std::nullopt;
}

}  // namespace http
