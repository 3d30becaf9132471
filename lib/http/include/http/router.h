#pragma once
// The request router: cleans each request's path, answers an unclean one
// with a permanent redirect to its clean form, and hands clean ones to the
// first route whose path prefix they begin with.
#include <deque>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

class Route {
 public:
  // Sets the route's handler; a route that holds an error ignores it.
  Route& handler(Handler* h);

  // Why the route was refused; empty when it is usable.
  const std::string& error() const { return error_; }
  std::string_view prefix() const { return prefix_; }
  // True when the route holds no error and its prefix begins path.
  bool matches(std::string_view path) const;
  Handler* target() const { return handler_; }

 private:
  friend class Router;
  Route(std::string_view prefix);

  std::string prefix_;
  std::string error_;
  Handler* handler_ = nullptr;
};

class Router : public Handler {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for a path prefix after the routes already there. A
  // non-empty prefix that does not begin with "/", or one holding "{" or "}",
  // is refused: the route then holds an error and never matches.
  Route& pathPrefix(std::string_view prefix);

  // Routes are only read here, so one router serves any number of
  // connections at once once its routes are in place.
  void serveHTTP(Response& w, const Request& r) override;

 private:
  std::deque<Route> routes_;  // a deque keeps handed-out references valid
};

// The path the router accepts for path: "/" for an empty one, "/" put in
// front when missing, lexically cleaned, a final "/" kept (but for "/"
// itself). The result is path itself when that is already clean, so the
// common case copies nothing; otherwise it is built in scratch.
std::string_view routerCleanPath(std::string_view path, std::string& scratch);

}  // namespace http
