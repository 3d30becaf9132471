#pragma once
// Listening on a TCP address of the form "host:port".
#include <functional>
#include <string>
#include <string_view>

#include "net/error.h"
#include "net/services.h"
#include "net/unique_fd.h"

namespace net {

struct Listener {
  UniqueFd fd;               // non-blocking, close-on-exec, listening
  std::string localAddress;  // "0.0.0.0:8080" or "[::]:8080", as accept failure texts show it
  std::string attached;      // "0.0.0.0:8080", as the failure texts of listening show it
};

struct ListenResult {
  Listener listener;
  Error error;  // set when listening failed; its text is the whole log line
};

// Listens on address ("0.0.0.0:" + port text). The host must be empty, the
// wildcard "0.0.0.0" (one dual-stack socket where the host supports
// IPv4-mapped addresses) or another literal IPv4 address; host names are not
// looked up. Failure texts read like
// "listen tcp 0.0.0.0:8080: bind: address already in use".
// `ready`, when given, is asked once the address is understood and before any
// socket is made, with the address as failure texts show it ("0.0.0.0:8080");
// an error it returns is the result. A caller that could not serve what it
// accepts thus never listens, not even for the moment a client could connect.
ListenResult listenTCP(std::string_view address,
                       const std::function<Error(std::string_view attached)>& ready = nullptr);

// The failure of a system call made to listen, such as
// "listen tcp 0.0.0.0:8080: socket: too many open files".
Error listenCallFailure(std::string_view attached, std::string_view call, int err);

struct PortResult {
  int port = 0;
  Error error;  // the whole listen failure text, e.g. "listen tcp: address 70000: invalid port"
};

// Turns a port text into a number: empty is 0; an optional sign and ASCII
// digits (possibly none) are a decimal number; any other text is a TCP
// service name, looked up by the C library (lower-cased) and then in
// services. Numbers outside 0..65535 fail with "invalid port".
PortResult resolvePort(std::string_view portText, const ServiceTable& services);
// The same with the host's table (built-in list plus /etc/services).
PortResult resolvePort(std::string_view portText);

// The listen backlog: the first number in the text of
// /proc/sys/net/core/somaxconn, or 128 when it holds no usable number.
int backlogFromText(std::string_view text);
// That value for this host, read once per process.
int hostBacklog();

}  // namespace net
