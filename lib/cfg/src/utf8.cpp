/*
 * Encodes code points as UTF-8 and copies byte strings into a std::string with each ill-formed
 * UTF-8 subsequence replaced by U+FFFD. appendValidUtf8 gathers runs of ASCII and well-formed
 * sequences and copies each run in one append. It asks sequenceLength how far each sequence goes,
 * or how many bytes to skip after writing a replacement.
 */
#include "utf8.h"

namespace cfg {

// The byte count follows the range of code: for example 0xE9 is below 0x800, so it becomes 0xC3
// 0xA9 (0xC0|3, then 0x80|0x29).
void appendCodePoint(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

namespace {

// Length of the well-formed sequence at the start of `s`, or, when it is
// ill-formed, minus the length of its maximal subpart (at least one byte).
int sequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  int need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    // After 0xE0 the second byte must be at least 0xA0, which rules out overlong three-byte forms.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    // 0xF0 needs 0x90 or more, so there are no overlong four-byte forms, and 0xF4 allows at most
    // 0x8F, so nothing goes above U+10FFFF.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut short by the end of the input is ill-formed, and its bytes so far are the
    // subpart: 0xE2 0x82 at the end gives -2.
    if (static_cast<size_t>(i) >= s.size()) return -i;
    unsigned char b = byte(static_cast<size_t>(i));
    if (b < lo || b > hi) return -i;
    // Only the second byte has narrowed bounds; every later one is a plain continuation byte.
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

}  // namespace

void appendValidUtf8(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t run = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    int n = 0;
    while (i < bytes.size() && (n = sequenceLength(bytes.substr(i))) > 0) i += static_cast<size_t>(n);
    out.append(bytes.substr(run, i - run));
    if (i < bytes.size()) {
      appendCodePoint(out, kReplacement);
      // n is the negative result that stopped the loop. The bytes 0xC0 0x41 give -1, so one U+FFFD
      // replaces 0xC0 and the next pass copies 'A'.
      i += static_cast<size_t>(-n);
    }
  }
}

}  // namespace cfg
