#pragma once
#include "http/request.h"
#include "http/response.h"

namespace http {

// Answers requests. One handler serves every connection of a server at once,
// so serveHTTP must not change shared state. An exception escaping it costs
// that connection only: the server logs the failure and closes it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serveHTTP(Response& w, const Request& r) = 0;
};

}  // namespace http
