#include "http/router.h"

#include "http/answers.h"
#include "http/path.h"
#include "http/scratch.h"

namespace http {
namespace {

// The router's working memory, kept with the response (see Scratch).
struct RouterScratch {
  std::string clean;     // a path that cleaning changed
  std::string location;  // the redirect to it
  void trim(ScratchBudget& budget) {
    budget.keep(clean);
    budget.keep(location);
  }
};

}  // namespace

Route::Route(std::string_view prefix) : prefix_(prefix) {
  if (!prefix_.empty() && prefix_[0] != '/') {
    error_ = "path prefix must start with a slash: \"" + prefix_ + "\"";
  } else if (prefix_.find_first_of("{}") != std::string::npos) {
    // Braces would name path variables; this router has none.
    error_ = "path prefix may not hold braces: \"" + prefix_ + "\"";
  }
}

Route& Route::handler(Handler* h) {
  if (error_.empty()) handler_ = h;
  return *this;
}

bool Route::matches(std::string_view path) const {
  return error_.empty() && path.substr(0, prefix_.size()) == prefix_;
}

Route& Router::pathPrefix(std::string_view prefix) {
  routes_.push_back(Route(prefix));
  return routes_.back();
}

std::string_view routerCleanPath(std::string_view path, std::string& scratch) {
  if (path.empty()) return "/";
  if (path[0] != '/') {
    std::string rooted = "/";
    rooted.append(path);
    std::string_view clean = routerCleanPath(rooted, scratch);
    if (clean.data() != scratch.data()) scratch.assign(clean);  // the view must outlive rooted
    return scratch;
  }
  const bool slashed = path.size() > 1 && path.back() == '/';
  // Clean what comes before a final "/", then put the "/" back: the common
  // clean path, with or without a final "/", returns without a copy.
  const std::string_view body = slashed ? path.substr(0, path.size() - 1) : path;
  std::string_view clean = cleanPath(body, scratch);
  if (clean.data() == body.data() && clean.size() == body.size()) {
    return slashed && clean == "/" ? std::string_view("/") : path;
  }
  if (clean.data() != scratch.data() || clean.size() != scratch.size()) scratch.assign(clean);
  if (slashed && scratch != "/") scratch.push_back('/');
  return scratch;
}

void Router::serveHTTP(Response& w, const Request& r) {
  RouterScratch& scratch = w.scratch().get<RouterScratch>();
  std::string_view clean = routerCleanPath(r.path, scratch.clean);
  if (clean != r.path) {
    std::string& location = scratch.location;
    location.assign(r.targetPrefix);
    appendPathEncoded(location, clean);
    if (r.hasQuery) location.append("?").append(r.rawQuery);
    w.setHeader("Location", location);
    w.setStatus(301);
    return;
  }
  for (const Route& route : routes_) {
    if (route.matches(clean)) {
      if (route.target() == nullptr) break;  // a route never given a handler
      route.target()->serveHTTP(w, r);
      return;
    }
  }
  writeError(w, 404, "404 page not found");
}

}  // namespace http
