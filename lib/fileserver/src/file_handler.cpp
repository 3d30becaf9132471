#include "fileserver/file_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_content.h"
#include "fileserver/directory_listing.h"
#include "fileserver/open_error.h"
#include "fileserver/open_file.h"
#include "http/answers.h"
#include "http/path.h"
#include "http/scratch.h"
#include "small_answers.h"
#include "stdlog/logger.h"

namespace fileserver {
namespace {

// The handler's working memory, kept with the response (see http::Scratch).
struct HandlerScratch {
  std::string rooted;  // the request's path with "/" put in front
  std::string name;    // the path cleaned, where cleaning changes it
  std::string target;  // a redirect's target, or the index page's name
  OpenScratch open;
  void trim(http::ScratchBudget& budget) {
    budget.keep(rooted);
    budget.keep(name);
    budget.keep(target);
    open.trim(budget);
  }
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last element of a path, ignoring trailing slashes.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void answerOpenError(http::Response& w, int error) {
  const ErrorAnswer a = answerForOpenError(error);
  http::writeError(w, a.status, a.text);
}

void logDirectoryError(std::string_view name, int error) {
  char buf[256];
  std::string text = "readdir ";
  text += name;
  text += ": ";
  const char* msg = ::strerror_r(error, buf, sizeof buf);
  for (const char* p = msg; *p; ++p)
    text += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + ('a' - 'A') : *p);
  stdlog::printf("http: error reading directory: %v", {text});
}

void serveDirectory(http::Response& w, const http::Request& r, net::UniqueFd fd, ModTime modTime,
                    std::string_view name) {
  if (notModifiedSince(r.method, r.header("If-Modified-Since"), modTime)) {
    notModified(w);
    return;
  }
  setLastModified(w, modTime);
  if (const int error = buildDirectoryListing(std::move(fd), w); error != 0) {
    logDirectoryError(name, error);
    http::writeError(w, 500, "Error reading directory", http::Validators::kKeep);
    return;
  }
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  setContentLength(w, w.bodyLength());
  if (r.isHead()) w.clearBody();  // the length GET would send, and nothing more
}

ModTime modTimeOf(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

}  // namespace

void FileHandler::serveHTTP(http::Response& w, const http::Request& r) {
  HandlerScratch& scratch = w.scratch().get<HandlerScratch>();
  std::string& target = scratch.target;
  std::string_view path = r.path;
  if (path.empty() || path.front() != '/') {
    scratch.rooted.assign("/");
    scratch.rooted += path;
    path = scratch.rooted;
  }
  // The router hands on clean paths only; the handler cleans again, and
  // opening refuses what could climb out of the root, so that it is safe
  // whoever calls it. On a clean path both cost a scan and no copy.
  std::string_view name = http::cleanPath(path, scratch.name);
  // "index.html" is only ever reached through its directory's URL.
  if (endsWith(path, "/index.html")) return redirect(w, r, "./");

  OpenResult opened = openUnderRoot(root_, name, scratch.open);
  if (opened.error != 0) return answerOpenError(w, opened.error);
  struct stat st = opened.status;

  bool isDirectory = S_ISDIR(st.st_mode);
  if (isDirectory && !endsWith(path, "/")) {
    target.assign(lastElement(path));
    target += '/';
    return redirect(w, r, target);
  }
  if (!isDirectory && endsWith(path, "/")) {
    if (path == "/") return http::writeError(w, 500, "http: attempting to traverse a non-directory");
    target.assign("../");
    target += lastElement(path);
    return redirect(w, r, target);
  }

  std::string_view baseName = lastElement(name);
  if (isDirectory) {
    target.assign(name == "/" ? std::string_view() : name);
    target += "/index.html";
    OpenResult index = openUnderRoot(root_, target, scratch.open);
    if (index.error == 0) {
      st = index.status;
      opened = std::move(index);
      isDirectory = S_ISDIR(st.st_mode);
      baseName = "index.html";
    }
  }
  if (isDirectory) return serveDirectory(w, r, opened.file.release(), modTimeOf(st), name);
  serveFileContent(w, r, std::move(opened.file), static_cast<uint64_t>(st.st_size), modTimeOf(st), baseName);
}

}  // namespace fileserver
