#include "net/errno_text.h"

#include <cerrno>
#include <cstring>

namespace net {
namespace {

// The common ones are fixed here so that log lines do not depend on the C
// library's wording or locale.
const char* knownText(int err) {
  switch (err) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EINTR: return "interrupted system call";
    case EBADF: return "bad file descriptor";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case EPIPE: return "broken pipe";
    case ENOTSOCK: return "socket operation on non-socket";
    case EPROTONOSUPPORT: return "protocol not supported";
    case ESOCKTNOSUPPORT: return "socket type not supported";
    case EOPNOTSUPP: return "operation not supported";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOBUFS: return "no buffer space available";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case EPROTO: return "protocol error";
    default: return nullptr;
  }
}

// strerror_r comes in two shapes; take whichever the C library provides.
[[maybe_unused]] const char* pick(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* pick(const char* result, const char*) { return result; }

}  // namespace

std::string errnoText(int err) {
  if (const char* known = knownText(err)) return known;
  char buffer[256] = {};
  const char* text = pick(::strerror_r(err, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(err);
  std::string out(text);
  // Lower the first letter, but leave an acronym ("RFS specific error") alone.
  bool acronym = out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z';
  if (!acronym && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace net
