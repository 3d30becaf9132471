#include "net/accept.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace net {

AcceptErrorKind classifyAcceptError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptErrorKind::kWouldBlock;
    // accept4(2): Linux reports network errors already pending on the new
    // connection as accept's own error; they concern that one connection,
    // not the listener, so the loop goes on as for an aborted connection.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptErrorKind::kSkip;
    default:
      return isTemporaryAcceptError(err) ? AcceptErrorKind::kTemporary : AcceptErrorKind::kFatal;
  }
}

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

Error acceptFailure(std::string_view localAddress, int err) {
  std::string text = "accept tcp ";
  text.append(localAddress);
  text.append(": accept4: ");
  text.append(errnoText(err));
  return Error(std::move(text));
}

void setConnectionOptions(int fd) {
  const int on = 1, idle = 15, interval = 15, count = 9;
  // A large file is queued only as far as the connection sends it soon: by
  // default the kernel lets a socket hold up to 4 MiB not yet sent, and a
  // reader of a 10 MiB file then gets it about half as fast (measured on
  // loopback, 16 and 64 clients), its data waiting behind the whole queue
  // while the window it advertises shrinks. Small answers never come near.
  const int unsentLimit = 128 * 1024;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace net
