#pragma once
// Serves the files under one root directory: file contents (with conditional
// requests and byte ranges), index pages, directory listings, redirects that
// keep directory links relative, and error answers.
#include <string>

#include "http/handler.h"

namespace fileserver {

class FileHandler : public http::Handler {
 public:
  // An empty root means the working directory; a relative one is resolved
  // against the working directory at each request.
  explicit FileHandler(std::string root) : root_(std::move(root)) {}

  // Stateless: opens, reads and closes its own objects for each request, so
  // any number of threads may call it at once.
  void serveHTTP(http::Response& w, const http::Request& r) override;

  const std::string& root() const { return root_; }

 private:
  const std::string root_;
};

}  // namespace fileserver
