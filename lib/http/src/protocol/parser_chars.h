#pragma once
// Byte classes of the HTTP/1.x grammar as 256-entry tables, so the scanning
// loops cost one load and one test per byte.
#include <array>
#include <cstddef>
#include <cstdint>

namespace http::detail {

enum CharClass : uint8_t {
  kTokenChar = 1,    // tchar: the bytes of methods and field names
  kTargetChar = 2,   // visible ASCII and bytes >= 0x80: a request target
  kValueChar = 4,    // field-value bytes: HTAB, SP, visible ASCII, bytes >= 0x80
  kHexChar = 8,      // 0-9 A-F a-f
  kHostChar = 16,    // what a Host value may hold: unreserved, sub-delims, ":[]%", >= 0x80
};

constexpr std::array<uint8_t, 256> makeCharClasses() {
  std::array<uint8_t, 256> t{};
  constexpr const char* kTokenPunct = "!#$%&'*+-.^_`|~";
  constexpr const char* kHostPunct = "-._~!$&'()*+,;=:[]%";
  for (int c = 0; c < 256; ++c) {
    uint8_t v = 0;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool punct = false;
    for (const char* p = kTokenPunct; *p; ++p) punct = punct || *p == c;
    bool hostPunct = false;
    for (const char* p = kHostPunct; *p; ++p) hostPunct = hostPunct || *p == c;
    if (alnum || punct) v |= kTokenChar;
    if ((c > 0x20 && c < 0x7f) || c >= 0x80) v |= kTargetChar;
    if (c == '\t' || (c >= 0x20 && c < 0x7f) || c >= 0x80) v |= kValueChar;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) v |= kHexChar;
    if (alnum || hostPunct || c >= 0x80) v |= kHostChar;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kCharClasses = makeCharClasses();

inline bool is(char c, CharClass cls) {
  return (kCharClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace http::detail
