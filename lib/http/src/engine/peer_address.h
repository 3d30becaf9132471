#pragma once
// A connection's peer as log lines show it.
#include <sys/socket.h>

#include <cstddef>

namespace http::engine {

// Enough for "[" + the longest IPv6 text + "]:" + a port.
constexpr size_t kPeerAddressSize = 56;

// Writes "127.0.0.1:50312" or "[::1]:50312" into out (an IPv4-mapped IPv6
// peer reads as IPv4) and returns its length.
size_t formatPeerAddress(const sockaddr_storage& peer, char (&out)[kPeerAddressSize]);

}  // namespace http::engine
