// Content type from a file's first bytes: an ordered list of signatures, the
// first match wins; text without binary bytes and octet-stream close the list.
#include <array>
#include <cstdint>
#include <string_view>

#include "fileserver/content_type.h"

namespace fileserver {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLength = 512;

constexpr auto kHtml = "text/html; charset=utf-8"sv;
constexpr auto kXml = "text/xml; charset=utf-8"sv;
constexpr auto kUtf8Text = "text/plain; charset=utf-8"sv;
constexpr auto kMp4 = "video/mp4"sv;
constexpr auto kOctetStream = "application/octet-stream"sv;

bool isLeadingSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tags that mark HTML, upper case; matched case-blind and followed by a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv};

bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A byte pattern at the very start of the data; where the mask is given, only
// the bits it sets are compared.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char m = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// The signatures that come before the MP4 check.
constexpr std::array<Signature, 19> kBeforeMp4{{
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kUtf8Text},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
}};

// 34 bytes of anything, then "LP".
constexpr auto kEotPattern = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr auto kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// The signatures that come after the MP4 check.
constexpr std::array<Signature, 12> kAfterMp4{{
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    {kEotPattern, kEotMask, "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    {"OTTO"sv, {}, "font/otf"sv},
    {"ttcf"sv, {}, "font/collection"sv},
    {"wOFF"sv, {}, "font/woff"sv},
    {"wOF2"sv, {}, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, {}, "application/wasm"sv},
}};

std::uint32_t bigEndian32(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A leading "ftyp" box whose major brand, or one of whose compatible brands,
// begins with "mp4". The box must lie within the data.
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp"sv) return false;
  if (data.substr(8, 3) == "mp4"sv) return true;
  // Offsets 12..15 hold the major brand's version, not a brand.
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4"sv) return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view firstMatch(std::string_view data, const auto& signatures) {
  for (const Signature& sig : signatures)
    if (matches(data, sig)) return sig.type;
  return {};
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t ws = 0;
  while (ws < data.size() && isLeadingSpace(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view text = data.substr(ws);

  for (std::string_view tag : kHtmlTags)
    if (matchesHtmlTag(text, tag)) return kHtml;
  if (text.starts_with("<?xml"sv)) return kXml;
  if (auto type = firstMatch(data, kBeforeMp4); !type.empty()) return type;
  if (matchesMp4(data)) return kMp4;
  if (auto type = firstMatch(data, kAfterMp4); !type.empty()) return type;
  for (char c : text)
    if (isBinaryByte(static_cast<unsigned char>(c))) return kOctetStream;
  return kUtf8Text;
}

}  // namespace fileserver
