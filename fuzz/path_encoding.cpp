// URL path encoding, then decoding as a request target, gives the path back:
// for any bytes, in origin form and in absolute form, with and without a
// query. The encoding holds only bytes that need no escape and well-formed
// upper-case escapes, and a relative reference never reads as a scheme.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/parser.h"
#include "http/path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool isKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void checkWellFormed(std::string_view encoded) {
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      check(i + 2 < encoded.size() && isUpperHex(encoded[i + 1]) && isUpperHex(encoded[i + 2]));
      i += 2;
    } else {
      check(isKept(static_cast<unsigned char>(encoded[i])));
    }
  }
}

void checkRoundTrip(const std::string& target, std::string_view path, std::string_view prefix,
                    std::string_view query, bool hasQuery) {
  static std::string scratch;
  http::Request req;
  check(http::parseTarget(target, req, scratch));
  check(req.path == path);
  check(req.targetPrefix == prefix);
  check(req.hasQuery == hasQuery && req.rawQuery == query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = "/";
  path.append(reinterpret_cast<const char*>(data), size);
  const std::string encoded = http::pathEncoded(path);
  check(encoded.size() >= path.size() && encoded.size() <= 3 * path.size());
  checkWellFormed(encoded);

  checkRoundTrip(encoded, path, "", "", false);
  checkRoundTrip(encoded + "?a=%zz&b", path, "", "a=%zz&b", true);
  checkRoundTrip(encoded + "?", path, "", "", true);
  checkRoundTrip("http://127.0.0.1:8080" + encoded, path, "http://127.0.0.1:8080", "", false);

  // Without the leading "/": the relative reference that the listing and the
  // redirects use must not start with something that reads as a scheme.
  const std::string_view bare(path.data() + 1, path.size() - 1);
  std::string relative;
  http::appendRelativeReference(relative, bare);
  const std::string_view firstSegment = std::string_view(relative).substr(0, relative.find('/'));
  check(firstSegment.find(':') == std::string_view::npos);
  check(relative == http::pathEncoded(bare) || relative == "./" + http::pathEncoded(bare));
  return 0;
}
