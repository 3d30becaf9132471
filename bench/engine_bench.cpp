// A tiny server for load tests of the engine: every request gets the same
// 1 KiB body from memory. Usage: engine_bench PORT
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  FixedBody handler;
  http::ServerSettings settings;
  settings.address = std::string("0.0.0.0:") + argv[1];
  settings.handler = &handler;
  http::Server server(settings);
  net::Error err = server.listenAndServe();
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}
