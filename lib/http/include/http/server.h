#pragma once
// The HTTP/1.x server: listens on one TCP address and serves a Handler.
#include <chrono>
#include <memory>
#include <string>

#include "http/handler.h"
#include "net/error.h"

namespace http {

struct ServerSettings {
  std::string address;  // "0.0.0.0:" + port text, used as it stands
  Handler* handler = nullptr;
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
};

// The one value listenAndServe returns after shutdown began ("http: Server closed").
const net::Error& errServerClosed();

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, then accepts and serves until the server stops; always returns
  // an error: errServerClosed() after shutdown began, else the failure.
  net::Error listenAndServe();

  // Orderly shutdown: closes the listeners, then idle connections; returns the
  // deadline error while busy connections remain (they are left open). Past
  // the deadline it does not wait for a worker loop deep in expensive
  // answers: that loop's connections count as busy, and it closes its idle
  // ones when it gets to it.
  net::Error shutdown(std::chrono::steady_clock::time_point deadline);

  // The listener's local address ("[::]:8080" or "0.0.0.0:8080") once
  // listen-and-serve listens; empty before. Tells which port "0" chose.
  std::string localAddress() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http
