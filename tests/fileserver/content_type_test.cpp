#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "fileserver/content_type.h"

namespace {

using fileserver::typeByExtension;

// The process-wide table also holds this host's MIME database, so only
// entries that every host agrees on are checked here; the table's rules are
// tested on fixture files in mime_database_test.cpp.
TEST(TypeByExtension, BuiltInAndCapitals) {
  EXPECT_EQ(typeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("photo.Png"), "image/png");
  EXPECT_EQ(typeByExtension("site.CSS"), "text/css; charset=utf-8");
}

TEST(TypeByExtension, NoExtensionNoType) {
  EXPECT_EQ(typeByExtension("README"), "");
  EXPECT_EQ(typeByExtension("name."), "");
  EXPECT_EQ(typeByExtension(""), "");
}

TEST(TypeByExtension, ConcurrentFirstLookUpsAgree) {
  std::atomic<bool> start{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!start.load()) std::this_thread::yield();
      for (int j = 0; j < 100; ++j)
        if (typeByExtension("a.JPG") != "image/jpeg") ++wrong;
    });
  }
  start = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
