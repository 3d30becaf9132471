#include "http/duration_text.h"

#include <cstdint>

#include "http/decimal.h"

namespace http {
namespace {

// Appends v / 10^digits, with the fraction's trailing zeros (and a bare ".") left out.
void appendFraction(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  appendDecimal(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  char text[20];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = digits;
  while (text[len - 1] == '0') --len;
  out.push_back('.');
  out.append(text, static_cast<size_t>(len));
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude of the most negative value still fits an unsigned 64-bit integer.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  if (u < 1000) {
    appendDecimal(out, u);
    out += "ns";
  } else if (u < 1000000) {
    appendFraction(out, u, 3);
    out += "\xC2\xB5s";  // micro sign
  } else if (u < 1000000000) {
    appendFraction(out, u, 6);
    out += "ms";
  } else {
    uint64_t seconds = u / 1000000000;
    uint64_t hours = seconds / 3600;
    uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      appendDecimal(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      appendDecimal(out, minutes);
      out += 'm';
    }
    appendFraction(out, u % 60000000000, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace http
