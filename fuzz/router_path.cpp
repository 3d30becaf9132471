// Any decoded path: the router either redirects to a path that it then
// accepts as it stands, or passes the path on untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"
#include "http/router.h"

namespace {

// Keeps the view it was handed, so comparing data pointers shows whether the router passed the
// caller's own bytes along rather than a cleaned copy.
struct Inner : http::Handler {
  std::string_view seen;
  void serveHTTP(http::Response&, const http::Request& r) override { seen = r.path; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  const std::string clean(http::routerCleanPath(path, scratch));
  check(!clean.empty() && clean[0] == '/');
  check(clean.find("//") == std::string::npos);
  std::string again;
  const std::string_view twice = http::routerCleanPath(clean, again);
  // Cleaning a path that is already clean must hand back a view of that same input, leaving the
  // scratch string unused.
  check(twice.data() == clean.data() && twice.size() == clean.size());

  static Inner inner;
  static http::Router router;
  static const bool routed = (router.pathPrefix("/").handler(&inner), true);
  (void)routed;
  http::Request request;
  request.path = path;
  // Odd sizes set hasQuery, so inputs cover both the plain redirect and the one whose Location
  // ends in "?".
  request.hasQuery = size % 2 == 1;
  http::Response w;
  // Cleared on every run so a view from an earlier input cannot linger; a null data pointer then
  // means the handler was not called.
  inner.seen = {};
  router.serveHTTP(w, request);
  if (clean == path) {
    check(inner.seen.data() == path.data() && w.status() == 200);
  } else {
    std::string location = http::pathEncoded(clean);
    if (request.hasQuery) location.push_back('?');
    check(w.status() == 301 && w.header("Location") == location && w.bodyLength() == 0);
    check(inner.seen.data() == nullptr);
  }
  return 0;
}
