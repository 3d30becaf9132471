#pragma once
// One parsed request as a handler sees it. Every view points into the
// connection's buffers and is valid only while the handler runs.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace http {

struct HeaderField {
  std::string_view name;
  std::string_view value;  // without leading and trailing blanks
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Fields of a head kept as the lines they came in rather than one entry each,
// so that a head of a great many fields costs no more than its own bytes.
// Each line is "name:value" with optional blanks around the value and ends
// with CRLF or LF; the parser has checked every one (names are tokens, values
// hold no control byte but HTAB). `names` sums up their names, so that a
// lookup skips the lines when no name there can be the one asked for.
struct FieldLines {
  std::string_view lines;
  uint64_t names = 0;

  // One of 64 bits, from the name's length and first letter in any case.
  static constexpr uint64_t nameBit(std::string_view name) {
    if (name.empty()) return 0;
    const unsigned first = static_cast<unsigned char>(name[0]) | 0x20u;
    return uint64_t{1} << ((first * 7u + name.size()) & 63u);
  }
  bool mayHold(std::string_view name) const { return (names & nameBit(name)) != 0; }
  // The value of the first line of that name, compared without regard to
  // case; empty when there is none.
  std::string_view value(std::string_view name) const;
  bool holds(std::string_view name) const;
  // The field of the first line of `rest`, which then starts at the next line.
  static HeaderField take(std::string_view& rest);
};

// Every field of a head in the order received: the indexed ones, then those
// kept as lines.
class HeaderFields {
 public:
  HeaderFields(std::span<const HeaderField> indexed, const FieldLines& more) : indexed_(indexed), more_(more.lines) {}

  class Iterator {
   public:
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(std::span<const HeaderField> indexed, std::string_view more)
        : at_(indexed.data()), stop_(indexed.data() + indexed.size()), rest_(more), done_(false) {
      next();
    }
    HeaderField operator*() const { return current_; }
    Iterator& operator++() {
      next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      next();
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void next() {
      if (at_ != stop_) current_ = *at_++;
      else if (!rest_.empty()) current_ = FieldLines::take(rest_);
      else done_ = true;
    }
    const HeaderField* at_ = nullptr;
    const HeaderField* stop_ = nullptr;
    std::string_view rest_;
    HeaderField current_;
    bool done_ = true;
  };

  Iterator begin() const { return {indexed_, more_}; }
  std::default_sentinel_t end() const { return {}; }
  size_t size() const;

 private:
  std::span<const HeaderField> indexed_;
  std::string_view more_;
};

struct Request {
  std::string_view method;        // "GET", case as received
  std::string_view target;        // the request target exactly as received
  std::string_view targetPrefix;  // "http://host" for an absolute-form target, else empty
  std::string_view path;          // the target's path, percent-decoded
  std::string_view rawQuery;      // after "?", not decoded
  bool hasQuery = false;          // the target held a "?", even with nothing after it
  int versionMajor = 1;
  int versionMinor = 1;
  // The head's fields: the first ones (all of a usual head) indexed, any after
  // them as lines. header(), hasHeader() and fields() see both.
  std::span<const HeaderField> headers;
  FieldLines moreHeaders;
  std::string_view remoteAddress;  // "127.0.0.1:50312", for log lines

  // The first field of that name, compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const {
    for (const auto& f : headers)
      if (equalsIgnoreCase(f.name, name)) return f.value;
    return moreHeaders.lines.empty() ? std::string_view() : moreHeaders.value(name);
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& f : headers)
      if (equalsIgnoreCase(f.name, name)) return true;
    return !moreHeaders.lines.empty() && moreHeaders.holds(name);
  }
  HeaderFields fields() const { return {headers, moreHeaders}; }
  bool isHead() const { return method == "HEAD"; }
};

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace http
