// The request target split into prefix, decoded path and raw query.
#include "http/parser.h"
#include "parser_chars.h"

namespace http {
namespace {

// A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.'; any other
// character before "://" means the target is not in absolute form.
constexpr size_t npos = std::string_view::npos;

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of "scheme://authority" at the start of target, or 0 when it is not one.
size_t absolutePrefixLength(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.'))
    ++i;
  if (target.substr(i, 3) != "://") return 0;
  size_t authority = i + 3;
  size_t end = target.find_first_of("/?#", authority);
  if (end == npos) end = target.size();
  for (size_t k = authority; k < end; ++k)
    if (!detail::is(target[k], detail::kHostChar) && target[k] != '@') return 0;
  // With an empty authority, end equals authority and the prefix ends in "://", which parseTarget
  // rejects.
  return end;
}

// host ":" port, as a CONNECT request names its destination.
bool isAuthorityForm(std::string_view target) {
  size_t colon = target.rfind(':');
  if (colon == npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!detail::is(target[i], detail::kHostChar) || target[i] == '%') return false;
  for (size_t i = colon + 1; i < target.size(); ++i)
    if (target[i] < '0' || target[i] > '9') return false;
  return true;
}

// Percent-decoding; a path without "%" is returned as it stands.
bool decodePath(std::string_view raw, std::string_view& out, std::string& scratch) {
  // Without escapes, out views raw itself and scratch is left untouched.
  size_t pct = raw.find('%');
  if (pct == npos) {
    out = raw;
    return true;
  }
  scratch.clear();
  size_t done = 0;
  while (pct != npos) {
    // Both hex digits must be present and valid, or the whole path fails.
    if (pct + 2 >= raw.size()) return false;
    int hi = detail::hexValue(raw[pct + 1]);
    int lo = detail::hexValue(raw[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    scratch.append(raw.data() + done, pct - done);
    scratch.push_back(static_cast<char>(hi * 16 + lo));
    done = pct + 3;
    pct = raw.find('%', done);
  }
  scratch.append(raw.data() + done, raw.size() - done);
  // Here out views scratch, so req.path stays valid only until scratch is next changed.
  out = scratch;
  return true;
}

}  // namespace

bool parseTarget(std::string_view target, Request& req, std::string& scratch) {
  // Every field is reset first, so no view left from an earlier target survives a failure.
  req.target = target;
  req.targetPrefix = {};
  req.path = {};
  req.rawQuery = {};
  req.hasQuery = false;
  if (target.empty()) return false;
  if (target == "*") {
    req.path = target;
    return true;
  }

  std::string_view rest = target;
  if (target[0] != '/') {
    size_t prefix = absolutePrefixLength(target);
    // A target in neither origin nor absolute form is accepted only as host:port, with path, query
    // and prefix left empty.
    if (prefix == 0) return isAuthorityForm(target);
    if (target.substr(0, prefix).ends_with("://")) return false;  // no host
    req.targetPrefix = target.substr(0, prefix);
    rest = target.substr(prefix);
  }

  // The fragment is cut before the query is split, so a '?' inside it starts no query.
  rest = rest.substr(0, rest.find('#'));  // a fragment is not the server's business
  size_t question = rest.find('?');
  if (question != npos) {
    // hasQuery tells "/a?" with its empty query apart from "/a"; the query itself is never
    // decoded.
    req.hasQuery = true;
    req.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  return decodePath(rest, req.path, scratch);
}

}  // namespace http
