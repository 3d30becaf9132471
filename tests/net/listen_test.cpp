/*
 * Tests for listening on TCP and for its helpers: turning a port text into a number, falling back
 * to a services table, and reading the accept backlog. Failing addresses must give exact error
 * texts. Their order shows which check wins when several could apply: splitting host from port
 * first, then the port's numeric range, then the service lookup, then the host lookup. A
 * successful listen must give a non-blocking, close-on-exec socket with address reuse set, and a
 * plain IPv4 client must be able to connect to it.
 */
#include "net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Takes the digits after the last colon, so a bracketed form such as "[::]:41234" yields 41234;
// std::stoi throws if no number follows that colon.
int portOf(const net::Listener& l) {
  return std::stoi(l.localAddress.substr(l.localAddress.rfind(':') + 1));
}

TEST(ListenTCP, AddressFailuresInTheirOrder) {
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {"0.0.0.0:1:2", "listen tcp: address 0.0.0.0:1:2: too many colons in address"},
      {"0.0.0.0:[::1]:80", "listen tcp: address 0.0.0.0:[::1]:80: too many colons in address"},
      {"0.0.0.0:[80", "listen tcp: address 0.0.0.0:[80: unexpected '[' in address"},
      {"0.0.0.0:]80[", "listen tcp: address 0.0.0.0:]80[: unexpected '[' in address"},
      {"0.0.0.0:]80", "listen tcp: address 0.0.0.0:]80: unexpected ']' in address"},
      {"0.0.0.0:70000", "listen tcp: address 70000: invalid port"},
      {"0.0.0.0:65536", "listen tcp: address 65536: invalid port"},
      {"0.0.0.0:-1", "listen tcp: address -1: invalid port"},
      {"0.0.0.0:+99999999999999999999999", "listen tcp: address +99999999999999999999999: invalid port"},
      {"0.0.0.0:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"0.0.0.0:NoSuchService", "listen tcp: lookup tcp/NoSuchService: unknown port"},
      {"0.0.0.0:8o", "listen tcp: lookup tcp/8o: unknown port"},
      {"0.0.0.0:+-1", "listen tcp: lookup tcp/+-1: unknown port"},
      {"0.0.0.0:http\0x"s, "listen tcp: lookup tcp/http\0x: unknown port"s},
      {"0.0.0.0:80\0x"s, "listen tcp: lookup tcp/80\0x: unknown port"s},  // never port 80
      {"0.0.0.0", "listen tcp: address 0.0.0.0: missing port in address"},
      {"localhost:0", "listen tcp: lookup localhost: no such host"},
  };
  for (const auto& c : cases) {
    // The two cases built with the s suffix keep their embedded NUL. "80\0x" must fail as an
    // unknown service rather than be read as port 80.
    net::ListenResult r = net::listenTCP(c.address);
    ASSERT_TRUE(r.error) << c.address;
    // A failed listen must leave the result holding no descriptor.
    EXPECT_FALSE(r.listener.fd);
    EXPECT_EQ(r.error.text(), c.text);
  }
}

// Empty, sign-only and "-0" texts all give port 0, leading zeros and a '+' are accepted, and
// service names match in any case ("Https" gives 443).
TEST(ResolvePort, NumbersAndServiceNames) {
  struct Case {
    const char* text;
    int port;
  } cases[] = {
      {"", 0},      {"+", 0},     {"-", 0},        {"0", 0},       {"-0", 0},
      {"80", 80},   {"080", 80},  {"+080", 80},    {"0000000000000000000000080", 80},
      {"65535", 65535},           {"http", 80},    {"HTTP", 80},   {"Https", 443},
  };
  for (const auto& c : cases) {
    net::PortResult r = net::resolvePort(c.text);
    EXPECT_FALSE(r.error) << c.text << ": " << r.error.text();
    EXPECT_EQ(r.port, c.port) << c.text;
  }
}

// A name absent from the built-in list resolves through the given table by its name or alias, in
// any case; the one-argument call has no such entry and fails.
TEST(ResolvePort, FallsBackToTheServicesTable) {
  net::ServiceTable table;
  table.addServicesText("portfolio-only-here 40123/tcp pfoh\n");
  EXPECT_EQ(net::resolvePort("Portfolio-Only-Here", table).port, 40123);
  EXPECT_EQ(net::resolvePort("PFOH", table).port, 40123);
  EXPECT_EQ(net::resolvePort("pfoh").error.text(), "listen tcp: lookup tcp/pfoh: unknown port");
}

// The first whitespace-separated number wins (" 512 7" gives 512). Empty, non-numeric, zero or
// negative text falls back to 128, and an overflowing number is capped at 0xFFFFFFF.
TEST(Backlog, FirstNumberOrDefault) {
  struct Case {
    const char* text;
    int backlog;
  } cases[] = {
      {"4096\n", 4096}, {" 512 7\n", 512}, {"", 128},      {"\n", 128},
      {"abc", 128},     {"0\n", 128},      {"-5", 128},    {"99999999999999999999", 0xFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(net::backlogFromText(c.text), c.backlog) << c.text;
  EXPECT_GT(net::hostBacklog(), 0);
}

TEST(ListenTCP, WildcardOnAKernelChosenPortTakesIPv4Clients) {
  for (const char* address : {"0.0.0.0:", "0.0.0.0:0", "0.0.0.0:+", "0.0.0.0:-"}) {
    net::ListenResult r = net::listenTCP(address);
    ASSERT_FALSE(r.error) << address << ": " << r.error.text();
    const std::string& local = r.listener.localAddress;
    EXPECT_TRUE(local.rfind("[::]:", 0) == 0 || local.rfind("0.0.0.0:", 0) == 0) << local;
    EXPECT_GT(portOf(r.listener), 0);
    int fd = r.listener.fd.get();
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);

    // The client descriptor is owned by UniqueFd, so it is closed at the end of each pass. The
    // connect completes through the listen queue without any accept call.
    net::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(portOf(r.listener)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address;
  }
}

TEST(ListenTCP, PortInUseShowsThePlainNumber) {
  // This listener stays open through the loop, keeping the port taken for every second attempt.
  net::ListenResult first = net::listenTCP("0.0.0.0:0");
  ASSERT_FALSE(first.error) << first.error.text();
  const std::string port = std::to_string(portOf(first.listener));
  // The "+0" and "000" forms must be reduced to the plain number before the bind error is written.
  for (const std::string& text : {port, "+0" + port, "000" + port}) {
    net::ListenResult second = net::listenTCP("0.0.0.0:" + text);
    ASSERT_TRUE(second.error) << text;
    EXPECT_EQ(second.error.text(), "listen tcp 0.0.0.0:" + port + ": bind: address already in use");
  }
}

TEST(ListenTCP, LiteralIPv4Host) {
  net::ListenResult r = net::listenTCP("127.0.0.1:0");
  ASSERT_FALSE(r.error) << r.error.text();
  // A literal host must be kept in the reported address rather than widened to a wildcard.
  EXPECT_EQ(r.listener.localAddress.rfind("127.0.0.1:", 0), 0u) << r.listener.localAddress;
}

}  // namespace
