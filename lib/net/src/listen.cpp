/*
 * Turns a "host:port" text into a listening TCP socket and builds every failure text as a whole
 * log line. listenTCP splits and checks the address, then resolvePort turns the port text into a
 * number: digits directly, otherwise the C library's service lookup, then a ServiceTable. It
 * chooses an IPv6 wildcard socket when a once-per-process probe shows that IPv4-mapped addresses
 * work, and an IPv4 socket otherwise. It then asks the optional ready callback, and openListener
 * runs socket, setsockopt, bind, listen and getsockname in that order. The probe result and the
 * backlog are each computed once, in function-local statics.
 */
#include "net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/accept.h"
#include "net/errno_text.h"

namespace net {
namespace {

// Used whenever somaxconn cannot be read or holds no positive number.
constexpr int kDefaultBacklog = 128;
// No real service name comes near this; longer texts are not handed to the
// C library at all.
constexpr size_t kMaxServiceName = 1024;

Error addressFailure(std::string_view address, std::string_view reason) {
  std::string text = "listen tcp: address ";
  text.append(address).append(": ").append(reason);
  return Error(std::move(text));
}

Error lookupFailure(std::string_view name, std::string_view reason) {
  std::string text = "listen tcp: lookup ";
  text.append(name).append(": ").append(reason);
  return Error(std::move(text));
}


// An optional sign and ASCII digits only (possibly none): its value, with
// over-long runs kept out of range rather than wrapped.
bool signedDecimal(std::string_view text, long& value) {
  // Empty text, and a lone "+" or "-", count as digits-only and give 0.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Once v reaches 1000000 further digits are ignored, so "99999999" gives 9999999, still above
    // 65535 and so reported as an invalid port instead of wrapping.
    if (v < 1000000) v = v * 10 + (c - '0');
  }
  value = negative ? -v : v;
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct SystemLookup {
  int port = -1;         // found
  std::string reason;    // else why not
};

SystemLookup systemLookup(std::string_view name) {
  SystemLookup result;
  // This reason stays for names rejected before the call and for EAI_SERVICE or EAI_NONAME, which
  // mean the name is unknown.
  result.reason = "unknown port";
  // A NUL would cut the name short inside the C library ("http\0x" as "http").
  if (name.size() > kMaxServiceName || name.find('\0') != std::string_view::npos) return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // With no node the call only resolves the service name; it is lower-cased because the lookup may
  // match case.
  int rc = ::getaddrinfo(nullptr, lowered(name).c_str(), &hints, &list);
  if (rc == 0) {
    // The port comes from the first IPv4 or IPv6 entry; if there is none, port stays -1 and the
    // table is tried next.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        result.port = ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
        break;
      }
      if (ai->ai_family == AF_INET6) {
        result.port = ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
        break;
      }
    }
    ::freeaddrinfo(list);
  } else if (rc == EAI_SYSTEM) {
    // errno is read straight after getaddrinfo, before anything else can change it.
    result.reason = errnoText(errno);
  } else if (rc != EAI_SERVICE && rc != EAI_NONAME) {
    result.reason = ::gai_strerror(rc);
  }
  return result;
}

struct Capabilities {
  bool ipv4 = false;
  bool mapped = false;  // an IPv6 socket with IPv6-only off takes IPv4 peers
};

Capabilities probe() {
  Capabilities caps;
  // ipv4 records only whether an IPv4 TCP socket can be created; that socket is closed again at
  // once.
  caps.ipv4 = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)).get() >= 0;
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return caps;
  int off = 0;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return caps;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.s6_addr[10] = 0xff;
  sa.sin6_addr.s6_addr[11] = 0xff;
  sa.sin6_addr.s6_addr[12] = 127;
  sa.sin6_addr.s6_addr[15] = 1;
  // The port is zero, so this bind asks for any free port; success means an IPv6 socket with
  // IPv6-only off accepts IPv4-mapped addresses.
  caps.mapped = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  return caps;
}

const Capabilities& capabilities() {
  // A function-local static is initialised once, even with concurrent first callers, so the probe
  // runs at most once per process.
  static const Capabilities caps = probe();
  return caps;
}

std::string formatLocal(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &sa.sin6_addr, ip, sizeof ip);
    return std::string("[") + ip + "]:" + std::to_string(ntohs(sa.sin6_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The socket steps, in order; only the IPv6-only option may fail quietly.
ListenResult openListener(const sockaddr_storage& addr, socklen_t length, std::string_view attached) {
  ListenResult result;
  const int family = addr.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return {{}, listenCallFailure(attached, "socket", errno)};
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // SO_REUSEADDR lets bind succeed while earlier connections on the same port still linger in
  // TIME_WAIT.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return {{}, listenCallFailure(attached, "setsockopt", errno)};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0)
    return {{}, listenCallFailure(attached, "bind", errno)};
  if (::listen(fd.get(), hostBacklog()) != 0) return {{}, listenCallFailure(attached, "listen", errno)};
  // Set after listen so that accepted connections inherit the options.
  setConnectionOptions(fd.get());  // inherited by every accepted connection
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  // getsockname gives the port actually bound, so port 0 shows up in localAddress as the one the
  // kernel chose, while attached keeps the text that was asked for.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return {{}, listenCallFailure(attached, "getsockname", errno)};
  result.listener.localAddress = formatLocal(local);
  result.listener.attached = attached;
  result.listener.fd = std::move(fd);
  return result;
}

// The port of a text that is empty or an optional sign and digits; false for
// any other text, which names a service.
bool numericPort(std::string_view portText, PortResult& result) {
  long value = 0;
  if (!signedDecimal(portText, value)) return false;
  // The text still counts as numeric, so "70000" never reaches the service lookup and fails with
  // "listen tcp: address 70000: invalid port"; callers check error before port.
  if (value < 0 || value > 65535) result.error = addressFailure(portText, "invalid port");
  result.port = static_cast<int>(value);
  return true;
}

// services null means the host's table, which is then read only when the
// C library does not know the name.
PortResult resolvePortWith(std::string_view portText, const ServiceTable* services) {
  PortResult result;
  // A numeric text, valid or not, never reaches the service lookup.
  if (numericPort(portText, result)) return result;
  SystemLookup found = systemLookup(portText);
  if (found.port < 0) {
    const ServiceTable& table = services != nullptr ? *services : hostServices();
    if (auto port = table.find(portText)) {
      found.port = *port;
    } else {
      // For an unknown name "foo" the text reads "listen tcp: lookup tcp/foo: unknown port", or
      // carries the system's reason when the lookup itself failed.
      result.error = lookupFailure(std::string("tcp/").append(portText), found.reason);
      return result;
    }
  }
  result.port = found.port;
  return result;
}

}  // namespace

Error listenCallFailure(std::string_view attached, std::string_view call, int err) {
  std::string text = "listen tcp ";
  text.append(attached).append(": ").append(call).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

PortResult resolvePort(std::string_view portText, const ServiceTable& services) {
  return resolvePortWith(portText, &services);
}

PortResult resolvePort(std::string_view portText) { return resolvePortWith(portText, nullptr); }

int backlogFromText(std::string_view text) {
  // Leading blanks are skipped and only the first run of digits counts, so "4096\n" gives 4096,
  // while "abc" or "0" gives the default 128.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  long value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
    if (value <= 0xFFFFFFF) value = value * 10 + (text[i] - '0');
  if (digits == 0 || value == 0) return kDefaultBacklog;
  // listen(2) takes an int, and the kernel caps it at somaxconn anyway.
  return value > 0xFFFFFFF ? 0xFFFFFFF : static_cast<int>(value);
}

int hostBacklog() {
  static const int backlog = [] {
    // Only the first 64 bytes are read, which is enough for one number; any failure to open or
    // read yields the default.
    UniqueFd fd(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
    if (!fd) return kDefaultBacklog;
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return kDefaultBacklog;
    return backlogFromText(std::string_view(buffer, static_cast<size_t>(n)));
  }();
  return backlog;
}

ListenResult listenTCP(std::string_view address, const std::function<Error(std::string_view attached)>& ready) {
  // The port is what follows the last colon; a colon left in the host then rejects a bare IPv6
  // literal, and brackets are rejected outright.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {{}, addressFailure(address, "missing port in address")};
  const std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return {{}, addressFailure(address, "too many colons in address")};
  if (address.find('[') != std::string_view::npos) return {{}, addressFailure(address, "unexpected '[' in address")};
  if (address.find(']') != std::string_view::npos) return {{}, addressFailure(address, "unexpected ']' in address")};

  // The port is resolved before the host is checked, so a bad port is reported first when both are
  // bad.
  PortResult port = resolvePort(portText);
  if (port.error) return {{}, port.error};
  const auto portNumber = static_cast<uint16_t>(port.port);

  sockaddr_storage addr{};
  socklen_t length = 0;
  in_addr ipv4{};
  const bool wildcard = host.empty() || host == "0.0.0.0";
  // inet_pton reads a C string that would end at a NUL, so a host holding one is refused first;
  // only dotted IPv4 literals pass, and names are never looked up.
  if (!wildcard && (host.find('\0') != std::string_view::npos ||
                    ::inet_pton(AF_INET, std::string(host).c_str(), &ipv4) != 1))
    return {{}, lookupFailure(host, "no such host")};
  // The IPv6 wildcard is used when it also takes IPv4 peers, or when IPv4 sockets cannot be made
  // at all; otherwise an IPv4 socket is bound.
  if (wildcard && (capabilities().mapped || !capabilities().ipv4)) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(addr);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(portNumber);
    length = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(addr);
    sa.sin_family = AF_INET;
    sa.sin_addr = ipv4;  // all zero for the wildcard
    sa.sin_port = htons(portNumber);
    length = sizeof sa;
  }
  std::string attached(host);
  attached.append(":").append(std::to_string(port.port));
  if (ready) {
    // An error from ready is returned before the listening socket is created.
    if (Error unready = ready(attached)) return {{}, std::move(unready)};
  }
  return openListener(addr, length, attached);
}

}  // namespace net
