/*
 * Builds the small response pieces the file handler shares: a 301 redirect that keeps the query, a
 * 304 stripped of body fields, and the Last-Modified and Content-Length headers.
 */
#include "small_answers.h"

#include <string>

#include "http/decimal.h"
#include "http/http_date.h"
#include "http/path.h"

namespace fileserver {

namespace {

// A redirect's Location, built where the response keeps its scratch.
struct RedirectScratch {
  std::string location;
  void trim(http::ScratchBudget& budget) { budget.keep(location); }
};

}  // namespace

void redirect(http::Response& w, const http::Request& r, std::string_view target) {
  std::string& location = w.scratch().get<RedirectScratch>().location;
  // The scratch belongs to the response and may still hold an earlier redirect's text, hence the
  // clear.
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
  // An unknown or epoch time sends no Last-Modified header at all.
  if (modTime.unknownOrEpoch()) return;
  w.setHeader("Last-Modified", http::formatHttpDate(modTime.seconds).view());
}

void setContentLength(http::Response& w, uint64_t length) {
  w.setHeader("Content-Length", http::DecimalText(length).view());
}

}  // namespace fileserver
