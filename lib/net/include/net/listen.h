#pragma once
// Listening on a TCP address of the form "host:port".
#include <string>
#include <string_view>

#include "net/error.h"
#include "net/unique_fd.h"

namespace net {

struct Listener {
  UniqueFd fd;               // non-blocking, close-on-exec, listening
  std::string localAddress;  // "0.0.0.0:8080" or "[::]:8080", as failure texts show it
};

struct ListenResult {
  Listener listener;
  Error error;  // set when listening failed; its text is the whole log line
};

// Listens on address ("0.0.0.0:" + port text). Failure texts read like
// "listen tcp 0.0.0.0:8080: bind: address already in use".
ListenResult listenTCP(std::string_view address);

}  // namespace net
