#include "flag/flag_set.h"

namespace flag {

std::string quoteCharacter(unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  switch (byte) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
      } else if (byte < 0xa1 || byte == 0xad) {
        // C1 controls, the no-break space and the soft hyphen print nothing visible.
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      } else {  // printable Latin-1 character, in UTF-8
        // 0xe9 becomes 0xc3 0xa9: the top two bits go into the lead byte and the low six bits into
        // the continuation byte.
        out += static_cast<char>(0xc0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3f));
      }
  }
  out += '\'';
  return out;
}

}  // namespace flag
