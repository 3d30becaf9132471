// Fuzzes the request head parser and what is built on a parsed head.
// Properties: nothing is read outside the input (each prefix is parsed from a
// copy of its own exact size); headLength lies within the input; every view
// lies inside the input; a lookup by a field's name finds the first field of
// that name; a prefix gives "need more" or the whole input's
// verdict; a complete head always has an end that findHeadEnd can see; the
// framing verdict is consistent (an error never keeps the connection).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view v, std::string_view buf) {
  return v.empty() || (v.data() >= buf.data() && v.data() + v.size() <= buf.data() + buf.size());
}

void checkTarget(std::string_view target) {
  static std::string scratch;
  http::Request req;
  if (!http::parseTarget(target, req, scratch)) return;
  check(inside(req.targetPrefix, target) && inside(req.rawQuery, target));
  check(inside(req.path, target) || inside(req.path, scratch));
  check(req.path.size() <= target.size());
}

http::ParseResult parseCopy(const uint8_t* data, size_t size, http::RequestHead& head) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return http::parseRequestHead(std::string_view(copy.get(), size), head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::RequestHead head;
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  auto whole = http::parseRequestHead(buf, head);
  if (whole.status == http::ParseStatus::kComplete) {
    check(whole.headLength > 0 && whole.headLength <= size);
    check(inside(head.method, buf) && inside(head.target, buf));
    // Lookups give the first field of a name wherever it stands, indexed or not.
    http::Request req;
    req.headers = head.indexedFields();
    req.moreHeaders = head.more;
    std::vector<http::HeaderField> seen;
    for (const auto f : head.fields()) {
      check(inside(f.name, buf) && inside(f.value, buf));
      if (seen.size() < 64) {
        std::string_view first = f.value;
        for (const auto& s : seen) {
          if (http::equalsIgnoreCase(s.name, f.name)) {
            first = s.value;
            break;
          }
        }
        check(req.hasHeader(f.name) && req.header(f.name) == first);
      }
      seen.push_back(f);
    }
    check(head.fields().size() == seen.size() && head.indexedFields().size() <= http::RequestHead::kIndexedFields);
    size_t end = http::findHeadEnd(buf, 0);
    check(end != std::string_view::npos && end <= whole.headLength);
    auto info = http::interpretHead(head);
    if (info.errorStatus != 0) check(!info.keepAlive && info.body == http::MessageInfo::Body::kNone);
    if (info.body == http::MessageInfo::Body::kLength) check(info.contentLength > 0);
    if (info.http10KeepAlive) check(info.keepAlive && head.versionMinor == 0);
    checkTarget(head.target);
  }
  checkTarget(buf.substr(0, 256));

  // Every prefix for short inputs, a handful of cuts for long ones.
  size_t stride = size <= 512 ? 1 : size / 16;
  for (size_t cut = 0; cut < size; cut += stride) {
    auto part = parseCopy(data, cut, head);
    if (part.status == http::ParseStatus::kIncomplete) continue;
    check(part.status == whole.status && part.headLength == whole.headLength);
  }
  return 0;
}
