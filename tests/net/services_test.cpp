/*
 * Tests the service-name table: its built-in list, merging TCP entries from a services file
 * fixture, ignoring unreadable paths, and keeping oversized or NUL-bearing text from adding bad
 * names.
 */
#include "net/services.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// PORTFOLIO_SOURCE_DIR must be defined by the build so the fixture is found from any working
// directory.
const std::string kFixture = std::string(PORTFOLIO_SOURCE_DIR) + "/tests/net/fixtures/services";

// Lookups ignore case, and an empty name matches nothing.
TEST(ServiceTable, BuiltInListWithoutAnyFile) {
  net::ServiceTable table;
  EXPECT_EQ(table.find("http"), 80);
  EXPECT_EQ(table.find("HTTPS"), 443);
  EXPECT_EQ(table.find("submissions"), 465);
  EXPECT_EQ(table.find("gopher"), 70);
  EXPECT_EQ(table.find("nosuchservice"), std::nullopt);
  EXPECT_EQ(table.find(""), std::nullopt);
}

// Only /tcp entries count. Aliases, tabs, leading blanks and CRLF endings are accepted, and a file
// entry replaces a built-in one of the same name while other built-ins stay.
TEST(ServiceTable, ReadsTcpEntriesOfAServicesFile) {
  net::ServiceTable table;
  table.addServicesFile(kFixture);
  struct Case {
    const char* name;
    std::optional<int> port;
  } cases[] = {
      {"portfolio-a", 40001},   {"pfa", 40001},          {"pfa-alias", 40001},  // aliases, any case
      {"PORTFOLIO-A", 40001},   {"portfolio-caps", 40003},
      {"portfolio-tab", 40004}, {"pft", 40004},           // tabs and leading blanks
      {"portfolio-crlf", 40007}, {"pfc", 40007},          // CRLF line ends
      {"http", 8080},           {"www-test", 8080},       // the file goes over the built-in list
      {"https", 443},                                     // built-in entries stay otherwise
      {"portfolio-udp", std::nullopt}, {"pfu", std::nullopt},
      {"portfolio-bad", std::nullopt}, {"portfolio-big", std::nullopt},
      {"portfolio-noproto", std::nullopt}, {"portfolio-commented", std::nullopt},
      {"comment", std::nullopt}, {"trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table.find(c.name), c.port) << c.name;
}

// Neither a nonexistent path nor a directory may disturb the built-in list.
TEST(ServiceTable, MissingFileAddsNothing) {
  net::ServiceTable table;
  table.addServicesFile("/nonexistent/services");
  table.addServicesFile("/");
  EXPECT_EQ(table.find("http"), 80);
}

TEST(ServiceTable, HostileTextIsBounded) {
  net::ServiceTable table;
  std::string text(100000, 'x');
  // Appending a plain literal stops at its NUL, so "zero 3/tcp" never reaches the table.
  text += " 1/tcp\nok 2/tcp\n\0zero 3/tcp\n";
  // The explicit length of 15 keeps the NUL, so the name is "nul\0name"; a lookup of "nul" must
  // not match it.
  text += std::string("nul\0name 4/tcp\n", 15);
  table.addServicesText(text);
  EXPECT_EQ(table.find("ok"), 2);
  // The 100000-character name is rejected, while the next line ("ok") is still parsed.
  EXPECT_EQ(table.find(std::string(100000, 'x')), std::nullopt);
  EXPECT_EQ(table.find("nul"), std::nullopt);
}

}  // namespace
