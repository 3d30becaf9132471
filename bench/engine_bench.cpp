// A tiny server for load tests of the engine: every request gets the same
// 1 KiB body from memory, or with FILE the whole file, opened afresh for each
// request as the file handler does. Usage: engine_bench PORT [FILE]
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "http/server.h"

namespace {

class FixedBody : public http::Handler {
 public:
  FixedBody() : body_(1024, 'x') {}
  void serveHTTP(http::Response& w, const http::Request&) override {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write(body_);
  }

 private:
  std::string body_;
};

class WholeFile : public http::Handler {
 public:
  explicit WholeFile(std::string path) : path_(std::move(path)) {}
  void serveHTTP(http::Response& w, const http::Request&) override {
    net::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      w.setStatus(404);
      return;
    }
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.attachFile(std::move(fd));
    w.writeFile(0, static_cast<uint64_t>(st.st_size));
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [FILE]\n", argv[0]);
    return 2;
  }
  FixedBody fixed;
  WholeFile file(argc == 3 ? argv[2] : "");
  http::Handler& handler = argc == 3 ? static_cast<http::Handler&>(file) : fixed;
  http::ServerSettings settings;
  settings.address = std::string("0.0.0.0:") + argv[1];
  settings.handler = &handler;
  http::Server server(settings);
  net::Error err = server.listenAndServe();
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}
