/*
 * Gives each test a fresh temporary root directory, filled through TempDir, and serve. serve
 * builds an http::Request from a Call, runs the handler on it and turns the http::Response into an
 * Answer through render. render lower-cases header names and joins the body's in-memory byte runs
 * and file ranges into one string, reading the file ranges from the response's file with pread.
 * Tests then compare status, fields and body as plain values.
 */
#pragma once
// A root directory built for each test, and a way to call the handler with
// hand-built requests and read back the whole answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileserver/file_handler.h"
#include "http/request.h"
#include "http/response.h"

namespace fileserver::testing {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> fields;  // names in lower case
  std::string body;                           // byte runs and file ranges, rendered

  // field gives an empty string for an absent header, so tests that must tell absent from empty
  // use has.
  bool has(const std::string& name) const { return fields.count(name) != 0; }
  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string rawQuery = {};
};

inline Answer render(const http::Response& w) {
  Answer a;
  a.status = w.status();
  for (size_t i = 0; i < w.headerCount(); ++i) {
    std::string name(w.headerName(i));
    // Names are lower-cased so lookups ignore case. If a name repeats, the later value replaces
    // the earlier one.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.fields[name] = std::string(w.headerValue(i));
  }
  for (const auto& part : w.body()) {
    if (!part.fromFile) {
      a.body += w.bytes(part);
      continue;
    }
    std::string chunk(part.length, '\0');
    // pread reads at the part's offset without moving the file position. A short read fails the
    // expectation and leaves zero bytes in the rest of the chunk.
    const ssize_t n = ::pread(w.file(), chunk.data(), chunk.size(), static_cast<off_t>(part.offset));
    EXPECT_EQ(n, static_cast<ssize_t>(part.length));
    a.body += chunk;
  }
  return a;
}

inline Answer serve(http::Handler& h, const Call& c) {
  std::vector<http::HeaderField> fields;
  for (const auto& [name, value] : c.headers) fields.push_back({name, value});
  http::Request r;
  r.method = c.method;
  r.path = c.path;
  r.rawQuery = c.rawQuery;
  // A query counts as present only when rawQuery is non-empty.
  r.hasQuery = !c.rawQuery.empty();
  r.headers = fields;
  http::Response w;
  h.serveHTTP(w, r);
  return render(w);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fileserver-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing in the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Parent directories are created first, and an existing file is truncated. The full path is
  // returned.
  std::string file(const std::string& rel, const std::string& content) const {
    const std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return p;
  }
  std::string dir(const std::string& rel) const {
    const std::string p = path_ + "/" + rel;
    std::filesystem::create_directories(p);
    return p;
  }
  void link(const std::string& target, const std::string& rel) const {
    EXPECT_EQ(::symlink(target.c_str(), (path_ + "/" + rel).c_str()), 0) << rel;
  }
  // Access and modification times are both set to the given time. Flags 0 make utimensat follow a
  // symlink.
  void setMtime(const std::string& rel, time_t seconds, long nanoseconds = 0) const {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (path_ + "/" + rel).c_str(), times, 0), 0) << rel;
  }

 private:
  std::string path_;
};

}  // namespace fileserver::testing
