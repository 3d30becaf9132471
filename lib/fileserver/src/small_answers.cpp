#include "answer_steps.h"

#include <charconv>
#include <string>

#include "http/http_date.h"
#include "http/path.h"

namespace fileserver {

void redirect(http::Response& w, const http::Request& r, std::string_view target) {
  thread_local std::string location;
  location.clear();
  http::appendRelativeReference(location, target);
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.setHeader("Location", location);
  w.setStatus(301);
}

void notModified(http::Response& w) {
  w.removeHeader("Content-Type");
  w.removeHeader("Content-Length");
  w.removeHeader("Content-Encoding");
  w.setStatus(304);
}

void setLastModified(http::Response& w, ModTime modTime) {
  if (modTime.unknownOrEpoch()) return;
  w.setHeader("Last-Modified", http::formatHttpDate(modTime.seconds).view());
}

void setContentLength(http::Response& w, uint64_t length) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, length).ptr;
  w.setHeader("Content-Length", std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace fileserver
