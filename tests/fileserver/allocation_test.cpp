// Once a thread has served a request of a kind, serving it again must not
// touch the heap: the handler works in reused scratch space and the reused
// response's storage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "fileserver/file_handler.h"
#include "handler_fixture.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace fileserver {
namespace {

using testing::TempDir;

TEST(Allocation, WarmRequestsDoNotAllocate) {
  TempDir root;
  root.file("page.html", "<p>page</p>\n");
  root.file("dir/index.html", "<p>index</p>\n");
  root.file("list/a.html", "a");
  root.file("list/b.html", "b");
  FileHandler handler(root.path());
  const http::HeaderField rangeOne[] = {{"Range", "bytes=1-3"}};
  const http::HeaderField rangeTwo[] = {{"Range", "bytes=0-1,4-5"}};
  const http::HeaderField modified[] = {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}};
  struct Case {
    const char* what;
    const char* path;
    std::span<const http::HeaderField> headers;
  } cases[] = {
      {"file", "/page.html", {}},
      {"index", "/dir/", {}},
      {"one range", "/page.html", rangeOne},
      {"two ranges", "/page.html", rangeTwo},
      {"not modified", "/page.html", modified},
      {"missing", "/nothing.html", {}},
      {"redirect", "/dir", {}},
      {"listing", "/list/", {}},
  };
  // The counter itself works.
  counting = true;
  ::operator delete(::operator new(16));
  counting = false;
  ASSERT_EQ(allocations, 1);

  http::Response w;
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    r.headers = c.headers;
    for (int warm = 0; warm < 2; ++warm) {
      w.reset();
      handler.serveHTTP(w, r);
    }
    w.reset();
    allocations = 0;
    counting = true;
    handler.serveHTTP(w, r);
    counting = false;
    EXPECT_EQ(allocations, 0) << c.what;
  }
}

}  // namespace
}  // namespace fileserver
