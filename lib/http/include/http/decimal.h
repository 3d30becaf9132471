#pragma once
// Decimal numbers as text, the one way the server writes them: std::to_chars
// into a fixed buffer, so no locale, no allocation and no failure.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

class DecimalText {
 public:
  explicit DecimalText(uint64_t v) : length_(static_cast<unsigned>(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr - buf_)) {}
  std::string_view view() const { return {buf_, length_}; }

 private:
  char buf_[20];  // 2^64 - 1 has 20 digits
  unsigned length_;
};

inline void appendDecimal(std::string& out, uint64_t v) { out += DecimalText(v).view(); }

}  // namespace http
