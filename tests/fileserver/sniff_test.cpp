/*
 * Checks sniffContentType, which picks a content type from the leading bytes of data. Each
 * SniffCase names a case, its bytes and the expected type. The parameterized suites group HTML
 * tags, fixed signatures, MP4 ftyp boxes and the text-or-binary fallback, and two plain tests pin
 * down the 512-byte window. When no signature applies, the result is text/plain or
 * application/octet-stream depending on which bytes are present.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fileserver/content_type.h"

namespace {

using namespace std::string_literals;
using fileserver::sniffContentType;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kMp4 = "video/mp4";

struct SniffCase {
  const char* name;
  // data is a std::string so it can hold zero bytes, which the cases build with the s suffix.
  std::string data;
  std::string_view type;
};

// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const SniffCase& c) { return os << c.name; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, GivesType) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(sniffContentType(c.data), c.type) << c.name;
}

// An ftyp box: size, "ftyp", major brand, version, compatible brands.
std::string ftyp(std::string sizeBytes, std::string major, std::string brands) {
  // sizeBytes is the four-byte big-endian box size. The four zero bytes fill the version field
  // between the major brand and the compatible brands.
  return sizeBytes + "ftyp" + major + "\0\0\0\0"s + brands;
}

// Leading tab, line feed, form feed, carriage return and space are skipped. A listed tag, like the
// comment opener, must be followed by a space or '>'. Anything else, even end of data or a line
// feed, gives text/plain.
INSTANTIATE_TEST_SUITE_P(
    Html, SniffTest,
    ::testing::Values(
        SniffCase{"doctype", "<!DOCTYPE HTML>", kHtml},
        SniffCase{"doctype mixed case after blanks and line ends", "  \r\n\n<!doctype HtMl>", kHtml},
        SniffCase{"every leading whitespace byte", "\t\n\f\r <html>", kHtml},
        SniffCase{"tag then blank", "<HEAD lang=en", kHtml},
        SniffCase{"script", "<script>x", kHtml},
        SniffCase{"iframe", "<IFRAME>", kHtml},
        SniffCase{"h1", "<h1>Title", kHtml},
        SniffCase{"div", "<div>", kHtml},
        SniffCase{"font", "<font>", kHtml},
        SniffCase{"table", "<table>", kHtml},
        SniffCase{"a", "<a href=x>", kHtml},
        SniffCase{"style", "<style>", kHtml},
        SniffCase{"title", "<title>", kHtml},
        SniffCase{"b", "<b>", kHtml},
        SniffCase{"body", "<BODY>", kHtml},
        SniffCase{"br", "<br>", kHtml},
        SniffCase{"p", "<p>", kHtml},
        SniffCase{"comment", "<!-- note -->", kHtml},
        SniffCase{"tag at end of data", "<html", kText},
        SniffCase{"tag followed by other byte", "<htmlx>", kText},
        SniffCase{"tag followed by line feed", "<html\n>", kText},
        SniffCase{"tag not in list", "<h2>", kText},
        SniffCase{"comment needs blank or >", "<!---->", kText},
        SniffCase{"vertical tab is not leading whitespace", "\v<html>", kBinary}));

// Each signature must be present in full at its offset, so a truncated one falls back to the
// text-or-binary check. xml is found after leading whitespace but pdf is not, and letters are
// compared with their case. eot looks only at offsets 34 and 35.
INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffTest,
    ::testing::Values(
        SniffCase{"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"xml after whitespace", "\n  <?xml", "text/xml; charset=utf-8"},
        SniffCase{"xml is case-sensitive", "<?XML", kText},
        SniffCase{"pdf", "%PDF-1.7", "application/pdf"},
        SniffCase{"pdf does not skip whitespace", " %PDF-1.7", kText},
        SniffCase{"pdf short", "%PDF", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf-16be needs two more bytes", "\xFE\xFF\x41", kText},
        SniffCase{"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"utf-8 bom", "\xEF\xBB\xBF\x01", kText},
        SniffCase{"icon", "\x00\x00\x01\x00\x05"s, "image/x-icon"},
        SniffCase{"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
        SniffCase{"icon near miss", "\x00\x00\x03\x00"s, kBinary},
        SniffCase{"bmp", "BM", "image/bmp"},
        SniffCase{"bmp short", "B", kText},
        SniffCase{"gif87a", "GIF87a", "image/gif"},
        SniffCase{"gif89a", "GIF89a\x01", "image/gif"},
        SniffCase{"gif other version", "GIF88a", kText},
        SniffCase{"webp", "RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
        SniffCase{"webp short", "RIFFabcdWEBPV", kText},
        SniffCase{"png", "\x89PNG\r\n\x1A\n", "image/png"},
        SniffCase{"png short", "\x89PNG\r\n\x1A", kBinary},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        SniffCase{"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
        SniffCase{"mp3 with id3", "ID3\x03", "audio/mpeg"},
        SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"ogg without zero byte", "OggS\x01", kBinary},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
        SniffCase{"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
        SniffCase{"eot", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"eot LP one byte early", std::string(33, 'x') + "LP", kText},
        SniffCase{"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
        SniffCase{"otf", "OTTO", "font/otf"},
        SniffCase{"collection", "ttcf", "font/collection"},
        SniffCase{"woff", "wOFF", "font/woff"},
        SniffCase{"woff2", "wOF2", "font/woff2"},
        SniffCase{"gzip", "\x1F\x8B\x08", "application/x-gzip"},
        SniffCase{"gzip short", "\x1F\x8B", kBinary},
        SniffCase{"zip", "PK\x03\x04", "application/zip"},
        SniffCase{"zip near miss", "PK\x05\x06", kBinary},
        SniffCase{"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        SniffCase{"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"rar 5 short", "Rar!\x1A\x07\x01", kBinary},
        SniffCase{"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        // HTML is looked for before every other signature.
        SniffCase{"html before pdf", "<p>%PDF-", kHtml}));

// The data must be at least 12 bytes long, and the size in the first four bytes must fit in the
// data and be a multiple of 4. Then the major brand at offsets 8-11 and the compatible brands from
// offset 16 to the box end are checked for an mp4 brand, skipping the version field at 12-15.
INSTANTIATE_TEST_SUITE_P(
    Mp4, SniffTest,
    ::testing::Values(
        SniffCase{"major brand", ftyp("\x00\x00\x00\x18"s, "mp42", "mp42isom"), kMp4},
        SniffCase{"compatible brand", ftyp("\x00\x00\x00\x18"s, "isom", "isommp41"), kMp4},
        SniffCase{"no mp4 brand", ftyp("\x00\x00\x00\x18"s, "isom", "isomavc1"), kBinary},
        SniffCase{"brand in the version field does not count",
                  "\x00\x00\x00\x14" "ftypisommp41isom"s, kBinary},
        SniffCase{"brand beyond the box", ftyp("\x00\x00\x00\x10"s, "isom", "mp41"), kBinary},
        SniffCase{"box size not a multiple of 4", ftyp("\x00\x00\x00\x19"s, "mp42", "mp42isom") + "x",
                  kBinary},
        SniffCase{"box longer than data", ftyp("\x00\x00\x00\x1C"s, "mp42", "mp42isom"), kBinary},
        SniffCase{"not ftyp", "\x00\x00\x00\x18" "moovmp42\x00\x00\x00\x00mp42isom"s, kBinary},
        SniffCase{"shorter than 12 bytes", "\x00\x00\x00\x08" "ftypmp4"s, kBinary},
        // The box size is only checked for fitting the data and being a multiple of 4.
        SniffCase{"small box size", "\x00\x00\x00\x08" "ftypmp42"s, kMp4},
        SniffCase{"zero box size", "\x00\x00\x00\x00" "ftypmp42"s, kMp4}));

// With no type found, zero, vertical tab, 0x1C and 0x1F make data binary. Escape, delete, UTF-8
// letters and the five whitespace bytes stay text, and empty data is text.
INSTANTIATE_TEST_SUITE_P(
    TextOrBinary, SniffTest,
    ::testing::Values(
        SniffCase{"empty", "", kText},
        SniffCase{"words", "Just some plain words.\n", kText},
        SniffCase{"only whitespace", "\t\n\f\r ", kText},
        SniffCase{"escape byte is text", "a\x1B[0m", kText},
        SniffCase{"delete byte is text", "a\x7F", kText},
        SniffCase{"utf-8 letters", "caf\xC3\xA9", kText},
        SniffCase{"zero byte", "a\x00" "b"s, kBinary},
        SniffCase{"vertical tab", "a\vb", kBinary},
        SniffCase{"byte 0x1C", "a\x1C", kBinary},
        SniffCase{"byte 0x1F", "a\x1F", kBinary},
        SniffCase{"bytes 00 02 03 04", "\x00\x02\x03\x04"s, kBinary}));

// A zero byte at index 511 falls inside the window and makes the data binary. Moved to index 512
// it lies past the window, leaving 512 letters of text.
TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string data(511, 'a');
  EXPECT_EQ(sniffContentType(data + '\0'), kBinary);
  EXPECT_EQ(sniffContentType(data + "a" + '\0'), kText);
}

TEST(Sniff, Mp4BoxMustLieWithinTheFirst512Bytes) {
  auto withBoxSize = [](unsigned size) {
    // Bytes 2 and 3 carry the size big-endian. The brands avc1 and then mp41 follow, and the zero
    // padding to 600 bytes makes any later brands empty.
    std::string d = "\x00\x00"s + static_cast<char>(size >> 8) + static_cast<char>(size & 0xFF);
    d += "ftypisom\x00\x00\x00\x00" "avc1mp41"s;
    d.resize(600, '\0');
    return d;
  };
  // 512 itself would read as an icon (00 00 02 00).
  EXPECT_EQ(sniffContentType(withBoxSize(508)), kMp4);
  // 516 fits in the 600 bytes of data but not in the first 512, so the box is rejected and the
  // zero bytes make the data binary.
  EXPECT_EQ(sniffContentType(withBoxSize(516)), kBinary);
}

}  // namespace
