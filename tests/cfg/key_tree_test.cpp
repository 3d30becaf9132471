/*
 * Checks key lower-casing, both alone through lowerKey and across a whole parsed tree through
 * lowerKeys, including trees at the parser's depth limit.
 */
#include "cfg/key_tree.h"

#include <gtest/gtest.h>

#include "cfg/json_reader.h"

namespace {

TEST(KeyTree, LowerKey) {
  EXPECT_EQ(cfg::lowerKey("WebPage_DIR"), "webpage_dir");
  // These two multi-byte inputs are expected to become plain ASCII, while the next keeps its
  // non-ASCII letters as they are.
  EXPECT_EQ(cfg::lowerKey("DOMA\xc4\xb0N"), "domain");
  EXPECT_EQ(cfg::lowerKey("\xe2\x84\xaa" "ey"), "key");
  EXPECT_EQ(cfg::lowerKey("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(cfg::lowerKey("a.B"), "a.b");
}

TEST(KeyTree, LowersEveryDepthAndCapitalsWin) {
  // After lowering, "Domain" and "domain" collide, and the capitalised one wins even though it
  // comes first. Five members become four, and keys inside arrays are lowered too.
  cfg::JsonResult r = cfg::parseJson(
      R"({"Domain":"caps","domain":"lower","X":{"Inner":1,"inner":2},"L":[{"K":true}],"webpage_dir":"d"})");
  ASSERT_TRUE(r.ok());
  cfg::lowerKeys(r.value);
  const cfg::Value& v = r.value;
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.find("domain")->asString(), "caps");
  EXPECT_EQ(v.find("x")->find("inner")->asNumber(), 1);
  EXPECT_TRUE(v.find("l")->items()[0].find("k")->asBool());
  EXPECT_EQ(v.find("webpage_dir")->asString(), "d");
  EXPECT_EQ(v.find("Domain"), nullptr);
}

TEST(KeyTree, DeepTreesNeedNoDeepStack) {
  std::string text;
  // The deepest chain of objects parseJson accepts must still be lowered.
  for (size_t i = 0; i < cfg::kMaxDepth - 1; ++i) text += "{\"K\":";
  text += "1" + std::string(cfg::kMaxDepth - 1, '}');
  cfg::JsonResult r = cfg::parseJson(text);
  ASSERT_TRUE(r.ok());
  cfg::lowerKeys(r.value);
  EXPECT_NE(r.value.find("k"), nullptr);
}

}  // namespace
