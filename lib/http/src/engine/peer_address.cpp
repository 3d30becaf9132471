/*
 * Writes a peer address as host:port into a fixed buffer. IPv4 addresses, and IPv6 addresses that
 * carry IPv4, are formatted by hand. Other IPv6 addresses go through inet_ntop and are wrapped in
 * brackets. Any other family prints as "?" followed by its port.
 */
#include "peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "http/decimal.h"

namespace http::engine {
namespace {

char* put(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// "a.b.c.d" by hand: inet_ntop formats IPv4 through sprintf, which cost a
// fifth of the work of a one-request connection.
char* putIpv4(char* p, const unsigned char* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = put(p, DecimalText(octets[i]).view());
  }
  return p;
}

}  // namespace

size_t formatPeerAddress(const sockaddr_storage& peer, char (&out)[kPeerAddressSize]) {
  // The longest output is "[", the IPv6 text with room for its terminator, "]:" and five port
  // digits: 1 + 46 + 2 + 5 = 54 bytes, which fits in 56.
  static_assert(kPeerAddressSize >= 1 + INET6_ADDRSTRLEN + 2 + 5);
  char* p = out;
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    p = putIpv4(p, reinterpret_cast<const unsigned char*>(&a.sin_addr));
    port = ntohs(a.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      p = putIpv4(p, &a.sin6_addr.s6_addr[12]);
    } else {
      char host[INET6_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      *p++ = '[';
      p = put(p, host);
      *p++ = ']';
    }
  } else {
    *p++ = '?';
  }
  *p++ = ':';
  p = put(p, DecimalText(port).view());
  // Nothing terminates the text, so callers use the returned length.
  return static_cast<size_t>(p - out);
}

}  // namespace http::engine
