// Framing, persistence and expectations of a parsed request head.
#include "http/parser.h"
#include "parser_chars.h"

namespace http {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && detail::isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && detail::isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn on each non-empty element of a comma-separated list, trimmed; stops when fn
// returns false and then returns false itself.
template <typename Fn>
bool forEachElement(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view element = trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!element.empty() && !fn(element)) return false;
  }
  return true;
}

bool listHas(std::string_view list, std::string_view token) {
  return !forEachElement(list, [&](std::string_view e) { return !equalsIgnoreCase(e, token); });
}

// What the whole set of fields says, gathered in one pass.
struct Gathered {
  int hostCount = 0;
  bool badHost = false;
  bool hasTransferEncoding = false;
  bool unknownCoding = false;
  bool badChunked = false;  // chunked with parameters or more than once
  bool chunkedLast = false;
  bool chunkedSeen = false;
  int codings = 0;
  bool hasContentLength = false;
  bool badContentLength = false;
  uint64_t contentLength = 0;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  bool expectContinue = false;
  bool expectOther = false;
};

bool validHost(std::string_view v) {
  for (char c : v)
    if (!detail::is(c, detail::kHostChar)) return false;
  return true;
}

bool knownCoding(std::string_view name) {
  for (std::string_view known : {"gzip", "x-gzip", "deflate", "compress", "x-compress"})
    if (equalsIgnoreCase(name, known)) return true;
  return false;
}

void addCoding(Gathered& g, std::string_view element) {
  ++g.codings;
  size_t semicolon = element.find(';');
  std::string_view name = trimBlanks(element.substr(0, semicolon));
  bool chunked = equalsIgnoreCase(name, "chunked");
  if (chunked) {
    // chunked has no parameters and may be applied once only.
    if (semicolon != std::string_view::npos || g.chunkedSeen) g.badChunked = true;
    g.chunkedSeen = true;
  } else if (!knownCoding(name)) {
    g.unknownCoding = true;
  }
  g.chunkedLast = chunked;
}

// Digits only, at most 2^64 - 1.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

void addContentLength(Gathered& g, std::string_view value) {
  bool any = false;
  bool ok = forEachElement(value, [&](std::string_view e) {
    uint64_t n = 0;
    if (!parseDecimal(e, n)) return false;
    if (g.hasContentLength && n != g.contentLength) return false;
    g.hasContentLength = true;
    g.contentLength = n;
    any = true;
    return true;
  });
  if (!ok || !any) g.badContentLength = true;
}

// Inlined into both of its loops: the first is every request's.
[[gnu::always_inline]] inline void gatherField(Gathered& g, const HeaderField& f) {
  switch (f.name.size()) {
    case 4:
      if (equalsIgnoreCase(f.name, "host")) {
        ++g.hostCount;
        g.badHost = g.badHost || !validHost(f.value);
      }
      break;
    case 6:
      if (equalsIgnoreCase(f.name, "expect"))
        forEachElement(f.value, [&](std::string_view e) {
          (equalsIgnoreCase(e, "100-continue") ? g.expectContinue : g.expectOther) = true;
          return true;
        });
      break;
    case 10:
      if (equalsIgnoreCase(f.name, "connection")) {
        g.connectionClose = g.connectionClose || listHas(f.value, "close");
        g.connectionKeepAlive = g.connectionKeepAlive || listHas(f.value, "keep-alive");
      }
      break;
    case 14:
      if (equalsIgnoreCase(f.name, "content-length")) addContentLength(g, f.value);
      break;
    case 17:
      if (equalsIgnoreCase(f.name, "transfer-encoding")) {
        g.hasTransferEncoding = true;
        forEachElement(f.value, [&](std::string_view e) {
          addCoding(g, e);
          return true;
        });
      }
      break;
    default:
      break;
  }
}

int transferEncodingStatus(const Gathered& g, bool http10) {
  if (http10) return 400;  // its framing cannot be trusted
  if (g.unknownCoding) return 501;
  if (g.badChunked || g.codings == 0 || !g.chunkedLast) return 400;
  return 0;
}

int errorStatus(const RequestHead& head, const Gathered& g) {
  if (head.versionMajor != 1) return 505;
  bool http10 = head.versionMinor == 0;
  if (g.hostCount > 1 || g.badHost || (!http10 && g.hostCount == 0)) return 400;
  if (g.hasTransferEncoding) {
    if (int s = transferEncodingStatus(g, http10)) return s;
  } else if (g.badContentLength) {
    return 400;
  }
  if (!http10 && g.expectOther) return 417;
  return 0;
}

}  // namespace

MessageInfo interpretHead(const RequestHead& head) {
  Gathered g;
  for (const HeaderField& f : head.indexedFields()) gatherField(g, f);
  // The fields past the index are read only when one of them may matter here.
  constexpr uint64_t kConsulted = FieldLines::nameBit("host") | FieldLines::nameBit("expect") |
                                  FieldLines::nameBit("connection") | FieldLines::nameBit("content-length") |
                                  FieldLines::nameBit("transfer-encoding");
  if ((head.more.names & kConsulted) != 0)
    for (const HeaderField f : HeaderFields({}, head.more)) gatherField(g, f);

  MessageInfo info;
  info.errorStatus = errorStatus(head, g);
  if (info.errorStatus != 0) return info;  // answered, then closed

  bool http10 = head.versionMinor == 0;
  if (g.hasTransferEncoding) {
    info.body = MessageInfo::Body::kChunked;
  } else if (g.hasContentLength && g.contentLength > 0) {
    info.body = MessageInfo::Body::kLength;
    info.contentLength = g.contentLength;
  }
  if (http10) {
    info.keepAlive = g.connectionKeepAlive && !g.connectionClose;
    info.http10KeepAlive = info.keepAlive;
  } else {
    info.keepAlive = !g.connectionClose;
    info.expectContinue = g.expectContinue;
  }
  // Both framings at once: the length lost, but a peer that believed it may be
  // out of step with us, so the connection is not reused.
  if (g.hasTransferEncoding && (g.hasContentLength || g.badContentLength)) info.keepAlive = false;
  return info;
}

}  // namespace http
