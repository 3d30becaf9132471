// A head indexes its first fields and keeps any after them as their lines:
// lookups and the list of fields must not depend on where a field stands.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/parser.h"

namespace {

using http::RequestHead;

constexpr size_t kIndexed = RequestHead::kIndexedFields;
// With 0 fillers the case's fields start the index, kIndexed - 1 leaves them one slot inside it,
// kIndexed and kIndexed + 1 put them all past it, and 1000 puts them far beyond.
const size_t kFillerCounts[] = {0, kIndexed - 1, kIndexed, kIndexed + 1, 1000};

// One lookup made on the built Request and what it must give; when value is nullopt, hasHeader
// must be false and header must return an empty string.
struct Lookup {
  const char* name;
  std::optional<std::string> value;  // nullopt: absent
};

struct Case {
  const char* name;
  std::string fields;  // field lines, each with its own line end
  std::vector<std::pair<std::string, std::string>> parsed;  // every field, in order
  std::vector<Lookup> lookups;
};

std::vector<Case> cases() {
  return {
      {"names in any case",
       "Content-TYPE: text/x\r\n",
       {{"Content-TYPE", "text/x"}},
       {{"content-type", "text/x"}, {"CONTENT-TYPE", "text/x"}, {"Content-Typ", std::nullopt},
        {"Content-Types", std::nullopt}, {"", std::nullopt}}},
      {"the first of several",
       "Range: bytes=1-2\r\nrange: bytes=3-4\r\nRANGE: bytes=5-6\r\n",
       {{"Range", "bytes=1-2"}, {"range", "bytes=3-4"}, {"RANGE", "bytes=5-6"}},
       {{"Range", "bytes=1-2"}}},
      {"bare line feeds and blanks around values",
       "A:  x y \t\nB:\t\nC:z\r\nD: \r\n",
       {{"A", "x y"}, {"B", ""}, {"C", "z"}, {"D", ""}},
       {{"a", "x y"}, {"b", ""}, {"c", "z"}, {"d", ""}, {"e", std::nullopt}}},
      {"a value holding colons",
       "If-Range: Mon, 02 Jan 2006 15:04:05 GMT\n",
       {{"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       {{"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}, {"Mon, 02 Jan 2006 15", std::nullopt}}},
      {"a name that starts another",
       "If-Match-Not: 1\r\nIf-Matc: 2\r\nIf-Match: *\r\n",
       {{"If-Match-Not", "1"}, {"If-Matc", "2"}, {"If-Match", "*"}},
       {{"If-Match", "*"}, {"If-Match-Not", "1"}, {"If", std::nullopt}, {"If-Match-No", std::nullopt}}},
      {"a value that looks like a field",
       "X: Range: bytes=0-1\r\n",
       {{"X", "Range: bytes=0-1"}},
       {{"Range", std::nullopt}, {"x", "Range: bytes=0-1"}}},
      {"bytes of 0x80 and above",
       "X-E: \xc3\xa9 \xff\r\n",
       {{"X-E", "\xc3\xa9 \xff"}},
       {{"x-e", "\xc3\xa9 \xff"}}},
  };
}

// Fields the cases do not ask for, some with names near theirs.
std::vector<std::pair<std::string, std::string>> fillers(size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < count; ++i)
    out.emplace_back(i % 2 ? "Rangx" : "X-Fill-" + std::to_string(i), std::to_string(i));
  return out;
}

TEST(HeaderFields, LookupsAndOrderWhereverTheFieldsStand) {
  for (const size_t filled : kFillerCounts) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(filled) + " fields");
      // want starts with the fillers and then gets the case's own fields appended, in the same
      // order they are written into the head.
      auto want = fillers(filled);
      std::string in = "GET / HTTP/1.1\r\n";
      for (const auto& [name, value] : want) in += name + ": " + value + "\r\n";
      in += c.fields + "\r\n";
      want.insert(want.end(), c.parsed.begin(), c.parsed.end());

      RequestHead head;
      ASSERT_EQ(http::parseRequestHead(in, head).status, http::ParseStatus::kComplete);
      // However many fields the head holds, at most kIndexed go into the index; fields() must
      // still list every one of them in order.
      EXPECT_LE(head.indexedFields().size(), kIndexed);
      std::vector<std::pair<std::string, std::string>> got;
      for (const http::HeaderField f : head.fields()) got.emplace_back(f.name, f.value);
      EXPECT_EQ(got, want);
      EXPECT_EQ(head.fields().size(), want.size());

      http::Request r;
      // The Request sees the head only through these two parts, so its lookups and fields() must
      // join the index with the lines held in more.
      r.headers = head.indexedFields();
      r.moreHeaders = head.more;
      for (const Lookup& l : c.lookups) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(r.hasHeader(l.name), l.value.has_value());
        EXPECT_EQ(r.header(l.name), l.value.value_or(""));
      }
      // The fillers themselves: the first of those named alike.
      if (filled > 1) {
        EXPECT_EQ(r.header("rangx"), "1");
      }
      if (filled > 0) {
        EXPECT_EQ(r.header("x-fill-0"), "0");
      }
      EXPECT_EQ(r.fields().size(), want.size());
    }
  }
}

}  // namespace
