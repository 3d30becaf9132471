// Directory entries with hostile names: the listing shows them escaped, links
// to them percent-encoded, and every link, followed as a browser would,
// leads back to its own file.
#include <gtest/gtest.h>

#include <regex>

#include "binary_site.h"

namespace hardening {
namespace {

std::vector<std::string> hostileNames() {
  return {"<script>alert(1)<.txt",
          "quote\"d.txt",
          "apos'.txt",
          "amp&er.txt",
          "per%cent.txt",
          "per%2e%2e.txt",
          "que?ry.txt",
          "ha#sh.txt",
          "colon:first.txt",
          " lead space.txt",
          "tab\tname.txt",
          "new\nline.txt",
          "cr\rname.txt",
          "\xff\xfe not utf-8.txt",
          "caf\xc3\xa9.txt",
          "back\\slash.txt",
          "..dots",
          "...",
          std::string(250, 'L') + ".txt"};
}

// A relative link as the listing writes it, resolved against the directory.
std::string resolve(const std::string& dir, std::string href) {
  if (href.rfind("./", 0) == 0) href.erase(0, 2);
  return dir + href;
}

TEST(DirectoryEntries, HostileNamesAreEscapedAndEveryLinkLeadsToItsFile) {
  BinarySite site;
  const auto names = hostileNames();
  for (size_t i = 0; i < names.size(); ++i) site.file("list/" + names[i], "file " + std::to_string(i) + "\n");
  site.file("list/dir <b>/inner.txt", "inner\n");
  site.start();

  const std::string listing = e2e::exchange(site.web, "GET /list/ HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(e2e::statusLine(listing), "HTTP/1.1 200 OK");
  const std::string body = e2e::bodyOf(listing);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_EQ(body.find("<b>"), std::string::npos);

  const std::regex entry("<a href=\"([^\"]*)\">");
  std::vector<std::string> links;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
    links.push_back((*it)[1]);
  ASSERT_EQ(links.size(), names.size() + 1) << body;

  std::set<std::string> seen;
  for (const auto& href : links) {
    for (unsigned char c : href) EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '<' && c != '>') << href;
    const std::string target = resolve("/list/", href);
    const std::string answer = e2e::exchange(site.web, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(e2e::statusLine(answer), "HTTP/1.1 200 OK") << href;
    seen.insert(e2e::bodyOf(answer).substr(0, 200));
  }
  // Each file's link gave that file: as many different contents as names.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(seen.count("file " + std::to_string(i) + "\n"), 1u) << i;
}

}  // namespace
}  // namespace hardening
