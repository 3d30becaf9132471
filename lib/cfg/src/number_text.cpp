#include "cfg/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace cfg {

std::string numberText(double d) {
  // Scientific form gives the shortest round-trip digits and the exponent
  // separately: "-d.ddde+XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (std::signbit(d)) {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The first digit stands at position `exponent` (0 = units).
  int pointAfter = exponent + 1;  // digits before the decimal point
  if (pointAfter <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAfter), '0');
    out += digits;
  } else if (static_cast<size_t>(pointAfter) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(pointAfter) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(pointAfter));
    out += '.';
    out += digits.substr(static_cast<size_t>(pointAfter));
  }
  return out;
}

}  // namespace cfg
