// Minimal placeholder: numeric ports on the dual-stack wildcard only. The full
// address rules, service look-up and failure texts replace it.
#include "net/listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace net {

ListenResult listenTCP(std::string_view address) {
  ListenResult result;
  auto colon = address.rfind(':');
  std::string port(address.substr(colon == std::string_view::npos ? 0 : colon + 1));
  int number = port.empty() ? 0 : std::atoi(port.c_str());
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int off = 0, on = 1;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(number));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 4096) != 0) {
    result.error = Error("listen tcp 0.0.0.0:" + std::to_string(number) + ": bind: " + std::strerror(errno));
    return result;
  }
  socklen_t len = sizeof sa;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  result.listener.localAddress = "[::]:" + std::to_string(ntohs(sa.sin6_port));
  result.listener.fd = std::move(fd);
  return result;
}

}  // namespace net
