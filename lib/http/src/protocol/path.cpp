/*
 * Normalises slash-separated paths by their text alone and percent-encodes them for output.
 * cleanPath first asks isCleanRooted whether the path is already normal, so that common case
 * returns the input view without copying; otherwise it rebuilds the path in the caller's buffer,
 * using dotdot as the floor below which ".." may not remove anything. appendPathEncoded escapes
 * every byte outside a fixed set, and appendRelativeReference uses it after guarding a first
 * segment that holds a colon.
 */
#include "http/path.h"

namespace http {
namespace {

bool isCleanRooted(std::string_view p) {
  // Rooted, no empty, "." or ".." element, no trailing "/" (but for "/").
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Traced for "a/./b/../../c": "a", then "a/b"; the first ".." trims back to "a" and the second to
// "", leaving "c".
std::string_view cleanPath(std::string_view path, std::string& out) {
  if (isCleanRooted(path)) return path;
  out.clear();
  if (path.empty()) {
    out = ".";
    return out;
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  size_t r = 0;
  size_t dotdot = 0;  // out may not be backtracked below this
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  // When everything cancels, as in "a/..", the result is "." (or "/" when rooted).
  if (out.empty()) out = rooted ? "/" : ".";
  return out;
}

std::string cleanPath(std::string_view path) {
  std::string scratch;
  return std::string(cleanPath(path, scratch));
}

namespace {

// '%', '?', '#', spaces and every byte from 0x80 up fall outside this set and are escaped.
bool keepsAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

void appendPathEncoded(std::string& out, std::string_view path) {
  // A lone "*" stays as it is, while a '*' inside a path becomes "%2A".
  if (path == "*") {
    out.push_back('*');
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keepsAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string pathEncoded(std::string_view path) {
  std::string out;
  appendPathEncoded(out, path);
  return out;
}

void appendRelativeReference(std::string& out, std::string_view path) {
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  // A colon in the first segment would read as a scheme, so "a:b/c" is written as "./a:b/c".
  if (first.find(':') != std::string_view::npos) out.append("./");
  appendPathEncoded(out, path);
}

}  // namespace http
