/*
 * Pins down parseJson's behaviour: which documents it accepts, how it stores duplicate members,
 * how it rounds numbers and decodes strings, and where its nesting limit lies. Every case runs
 * parseJson alone and checks ok() or the stored Value.
 */
#include "cfg/json_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

namespace {

using cfg::Value;

// The grammar is strict: a leading byte-order mark, form feed or vertical tab as whitespace,
// trailing commas, leading zeros, plus signs, bare decimal points, NaN, raw control characters,
// bad escapes and cut-off documents all fail. A number that overflows to infinity fails even deep
// inside an unused member, while 1e-400 underflows and passes.
TEST(JsonReader, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"null", true},
      {"[]", true},
      {"\"s\"", true},
      {"0", true},
      {"true", true},
      {"{\"a\":[1,-0,0.5,1e5,1E+5,1e-5,-12.5e-3,true,false,null,\"x\",{},[]]}", true},
      {"", false},
      {"   ", false},
      {"\xef\xbb\xbf{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"\f{}", false},
      {"\v{}", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"{\"a\":01}", false},
      {"{\"a\":+1}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":-}", false},
      {"{\"a\":NaN}", false},
      {"{\"a\":Infinity}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":nul}", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\\x\"}", false},
      {"{\"a\":\"\\u12\"}", false},
      {"{\"a\":\"\\u12g4\"}", false},
      {"{\"a\":\"unterminated}", false},
      {"{\"a\":1e309}", false},
      {"{\"a\":-1e309}", false},
      {"{\"x\":[{\"deep\":1e400}], \"b\":1}", false},
      {"{\"a\":1e-400}", true},
      {"{\"a\":1", false},
      {"[", false},
      {"{\"a\"", false},
  };
  for (const auto& c : cases) {
    cfg::JsonResult r = cfg::parseJson(c.text);
    // The parser's error text is printed beside the input so a wrong verdict can be diagnosed.
    EXPECT_EQ(r.ok(), c.ok) << "input: " << c.text << " error: " << r.error;
  }
}

TEST(JsonReader, ValuesAndDuplicates) {
  // Key "b" appears twice: its later value true replaces 1 and there is still one member, so five
  // pairs give four members.
  cfg::JsonResult r = cfg::parseJson(R"({"b":1,"a":"x","b":true,"n":null,"l":[1,"2"]})");
  ASSERT_TRUE(r.ok()) << r.error;
  const Value& v = r.value;
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.find("b")->kind(), Value::Kind::Bool);
  EXPECT_TRUE(v.find("b")->asBool());
  EXPECT_EQ(v.find("a")->asString(), "x");
  EXPECT_EQ(v.find("n")->kind(), Value::Kind::Null);
  ASSERT_EQ(v.find("l")->items().size(), 2u);
  EXPECT_EQ(v.find("l")->items()[1].asString(), "2");
}

// Every value must be correctly rounded. 9007199254740993 is 2^53 + 1, which lies halfway between
// 2^53 and 2^53 + 2 and goes to 2^53. 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4 and goes
// up to 2^53 + 4. The sign also survives underflow, so -1e-400 gives -0.
TEST(JsonReader, Numbers) {
  struct Case {
    std::string text;
    double value;
    bool negativeZero;
  };
  const std::vector<Case> cases = {
      {"-0", 0.0, true},
      {"-0.0e5", 0.0, true},
      {"-1e-400", 0.0, true},
      {"1e-400", 0.0, false},
      {"4.9e-324", 4.9e-324, false},
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      // Halfway between 2^53 and 2^53 + 2: ties go to the even significand.
      {"9007199254740993", 9007199254740992.0, false},
      {"9007199254740995", 9007199254740996.0, false},
      {"0.1", 0.1, false},
      {"123456789012345678901234567890", 1.2345678901234568e29, false},
  };
  for (const auto& c : cases) {
    cfg::JsonResult r = cfg::parseJson("[" + c.text + "]");
    ASSERT_TRUE(r.ok()) << c.text << " " << r.error;
    double d = r.value.items()[0].asNumber();
    EXPECT_EQ(d, c.value) << c.text;
    // The sign bit must be set exactly for negative values and negative zero.
    EXPECT_EQ(std::signbit(d), c.negativeZero || c.value < 0) << c.text;
  }
}

TEST(JsonReader, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  // Switches the numeric locale to one that uses a decimal comma, so a parser that depended on the
  // locale would stop at the dot and not read 80.5.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
    GTEST_SKIP() << "no locale with a decimal comma installed";
  cfg::JsonResult r = cfg::parseJson("[80.5]");
  // The locale is restored before the assertions, since a failing ASSERT returns at once and would
  // leave it changed for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.items()[0].asNumber(), 80.5);
}

// Standard escapes, surrogate pairs and an embedded NUL are decoded. Lone surrogates and
// ill-formed raw bytes are replaced, not rejected, so each of these cases must still parse.
TEST(JsonReader, Strings) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      // Lone surrogates are stored as U+FFFD.
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      // Raw UTF-8 passes; ill-formed bytes become U+FFFD.
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    cfg::JsonResult r = cfg::parseJson("[" + c.text + "]");
    ASSERT_TRUE(r.ok()) << c.text << " " << r.error;
    EXPECT_EQ(r.value.items()[0].asString(), c.value) << c.text;
  }
}

// Wraps inner in depth opening and closing characters: nested(2, '[', ']') gives "[[]]".
std::string nested(size_t depth, char open, char close, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonReader, NestingLimit) {
  // kMaxDepth counts containers, so kMaxDepth arrays parse and one more fails.
  EXPECT_TRUE(cfg::parseJson(nested(cfg::kMaxDepth, '[', ']')).ok());
  EXPECT_FALSE(cfg::parseJson(nested(cfg::kMaxDepth + 1, '[', ']')).ok());
  std::string objects;
  // kMaxDepth - 1 objects around one array reach exactly kMaxDepth containers, and wrapping once
  // more goes past the limit.
  for (size_t i = 0; i < cfg::kMaxDepth - 1; ++i) objects += "{\"a\":";
  objects += "[]";
  objects += std::string(cfg::kMaxDepth - 1, '}');
  EXPECT_TRUE(cfg::parseJson(objects).ok());
  std::string tooDeep = "{\"a\":" + objects + "}";
  EXPECT_FALSE(cfg::parseJson(tooDeep).ok());
  // A very deep unterminated document fails without exhausting anything.
  EXPECT_FALSE(cfg::parseJson(std::string(1000000, '[')).ok());
}

}  // namespace
