/*
 * Checks the accept-error helpers and the listener that listenTCP sets up. classifyAcceptError
 * sorts errno values into would-block, skip, temporary and fatal kinds, and isTemporaryAcceptError
 * must agree with it; acceptFailure and errnoText turn errno values into lower-case messages. The
 * last test binds a loopback listener on a free port, connects, accepts with accept4 and reads the
 * TCP options of the accepted socket.
 */
#include "net/accept.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "net/listen.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(AcceptErrors, Classification) {
  using K = net::AcceptErrorKind;
  struct Case {
    int err;
    K kind;
  } cases[] = {
      {EAGAIN, K::kWouldBlock},      {EWOULDBLOCK, K::kWouldBlock}, {ECONNABORTED, K::kSkip},
      {EPROTO, K::kSkip},            {ENETUNREACH, K::kSkip},       {EHOSTUNREACH, K::kSkip},
      {EMFILE, K::kTemporary},       {ENFILE, K::kTemporary},       {ENOBUFS, K::kTemporary},
      {ENOMEM, K::kTemporary},       {EINTR, K::kTemporary},        {ETIMEDOUT, K::kTemporary},
      {EBADF, K::kFatal},            {EINVAL, K::kFatal},           {ENOTSOCK, K::kFatal},
  };
  // isTemporaryAcceptError must be true exactly for the rows classified as kTemporary.
  for (const auto& c : cases) {
    EXPECT_EQ(net::classifyAcceptError(c.err), c.kind) << c.err;
    EXPECT_EQ(net::isTemporaryAcceptError(c.err), c.kind == K::kTemporary) << c.err;
  }
}

TEST(AcceptErrors, FailureText) {
  // The text is "accept tcp", the address, "accept4" and errnoText of the code, separated by
  // colons.
  EXPECT_EQ(net::acceptFailure("[::]:8080", EMFILE).text(), "accept tcp [::]:8080: accept4: too many open files");
  EXPECT_EQ(net::acceptFailure("0.0.0.0:80", EBADF).text(), "accept tcp 0.0.0.0:80: accept4: bad file descriptor");
}

TEST(ErrnoText, LowerCaseDescriptions) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {EXDEV, "invalid cross-device link"},  // from the C library, first letter lowered
      {EREMOTEIO, "remote I/O error"},       // inner capitals stay
  };
  for (const auto& c : cases) EXPECT_EQ(net::errnoText(c.err), c.text) << c.err;
  // An unknown code such as 123456 still yields non-empty text that does not start with an
  // upper-case letter.
  std::string unknown = net::errnoText(123456);
  ASSERT_FALSE(unknown.empty());
  EXPECT_FALSE(unknown[0] >= 'A' && unknown[0] <= 'Z') << unknown;
}

// Returns -1 when getsockopt fails, which also fails the expectation.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// The listener carries the options; each accepted connection must have them
// without a call of its own.
TEST(AcceptedConnection, GetsNoDelayAndKeepAliveProbes) {
  net::ListenResult l = net::listenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.error) << l.error.text();
  const std::string& local = l.listener.localAddress;
  net::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  pollfd p{l.listener.fd.get(), POLLIN, 0};
  // Waits up to 5 s for the connection to be queued, so accept4 finds it.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  net::UniqueFd conn(::accept4(l.listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  // The accepted socket must have no-delay and keep-alive on, with a 15 s idle time, 15 s probe
  // interval and 9 probes.
  EXPECT_NE(intOption(conn.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(intOption(conn.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(intOption(conn.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(conn.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(conn.get(), IPPROTO_TCP, TCP_KEEPCNT), 9);
}

}  // namespace
