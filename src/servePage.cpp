// The portfolio server: start-up, serving and the orderly stop.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "cfg/registry.h"
#include "fileserver/file_handler.h"
#include "flag/flag_set.h"
#include "http/router.h"
#include "http/server.h"
#include "stdlog/logger.h"
#include "task/signal_channel.h"
#include "task/wait_group.h"
#include "types.h"

std::string CONFIG_FILE;
ConfigStructure config;

// ---- command line ----------------------------------------------------------

void parseCLI() {
  flag::CommandLine.StringP("config", "c", "/home/ketterin/.config/quorrin/portfolio/pondrel.json",
                            "Configuration file used in initializing my portfolio.");
  flag::CommandLine.Parse(flag::processArguments());
  cfg::processRegistry.BindPFlags(flag::CommandLine);
  CONFIG_FILE = cfg::processRegistry.GetString("config");
}

// ---- configuration ---------------------------------------------------------

// A missing or malformed file is no reason to stop: the record keeps what
// was decoded, or its empty start values.
void parseConfig() {
  cfg::processRegistry.SetConfigType("json");
  cfg::processRegistry.SetConfigFile(CONFIG_FILE);
  cfg::processRegistry.ReadInConfig();
  cfg::processRegistry.Unmarshal(config, kConfigStructureFields);
}

// ---- serving ---------------------------------------------------------------

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Runs one server until it stops; only a stop other than an orderly shutdown
// is worth a line.
void runServer(http::Server& srv) {
  net::Error err = srv.listenAndServe();
  if (err && !err.is(http::errServerClosed())) stdlog::println(err.text());
}

}  // namespace

void servePage(http::Router& router, const std::string& dest, const std::string& path, const std::string& port) {
  http::Route& route = router.pathPrefix(path);
  // The handler, like the servers, lives as long as the process.
  auto* files = new fileserver::FileHandler(dest);
  route.handler(files);
  auto* srv = new http::Server({"0.0.0.0:" + port, &router, kReadTimeout, kWriteTimeout, kIdleTimeout});
  std::thread([srv] { runServer(*srv); }).detach();
  stdlog::println("Web server is running on port " + port);
}

[[noreturn]] void serve() {
  static task::WaitGroup wg;
  static http::Router r;
  servePage(r, config.WebpageDir, "/", config.WebpagePort);

  const std::string addr = "0.0.0.0:" + config.RouterPort;
  static http::Server srv({addr, &r, kReadTimeout, kWriteTimeout, kIdleTimeout});
  wg.add(1);
  std::thread([] {
    runServer(srv);
    wg.done();  // the last act, after any error line
  }).detach();
  // Notification is requested just before the start line rather than just
  // after it, so that an interrupt sent once the line is out always finds
  // the relay in place.
  static task::SignalChannel c;
  c.notify(SIGINT);
  stdlog::println("Router is running on port " + config.RouterPort);
  c.receive();

  // A deadline of 30 nanoseconds: the shutdown closes the listener and the
  // idle connections and does not wait for requests in progress.
  auto ctx = std::chrono::steady_clock::now() + std::chrono::nanoseconds(30);
  (void)srv.shutdown(ctx);
  stdlog::println("shutting down");
  wg.wait();
  std::_Exit(0);
}

// ---- standard descriptors --------------------------------------------------

namespace {

// Started with standard input, output or error closed, the process would hand
// those numbers to the first descriptors it opens (its event loops' wake-up
// and poll descriptors, the listeners, clients), and every log line would
// then be written into one of them. /dev/null takes their place instead:
// lines written there vanish, just as writes to a closed descriptor fail.
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened > 2) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptors();
  flag::setProcessArguments(argc, argv);
  parseCLI();
  parseConfig();
  serve();
}
