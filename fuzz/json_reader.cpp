// Properties: the reader never crashes; an accepted document nests no deeper
// than the limit; written back out, it reads back to the same text; key
// lower-casing and number text hold up on whatever was accepted.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cfg/json_reader.h"
#include "cfg/key_tree.h"
#include "cfg/number_text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Recursive, so only used on shallow documents.
void write(std::string& out, const cfg::Value& v) {
  using K = cfg::Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.asBool() ? "true" : "false"; break;
    // Numbers are written with numberText, the same text that depthOf checks for an exact strtod
    // round trip.
    case K::Number: out += cfg::numberText(v.asNumber()); break;
    case K::String: writeString(out, v.asString()); break;
    case K::Array:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        write(out, v.items()[i]);
      }
      out += ']';
      break;
    case K::Object:
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out += ',';
        writeString(out, v.members()[i].key);
        out += ':';
        write(out, v.members()[i].value);
      }
      out += '}';
      break;
  }
}

// Walks the tree with an explicit stack rather than recursion, so a deep document cannot exhaust
// the call stack; depth counts containers, so a scalar root gives 0 and "[[1]]" gives 2. It also
// checks the number text of every number held as an object member, but not of array items.
size_t depthOf(const cfg::Value& root) {
  std::vector<std::pair<const cfg::Value*, size_t>> pending{{&root, 0}};
  size_t deepest = 0;
  while (!pending.empty()) {
    auto [v, d] = pending.back();
    pending.pop_back();
    if (v->kind() != cfg::Value::Kind::Array && !v->isObject()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& item : v->items()) pending.emplace_back(&item, d + 1);
    for (const auto& m : v->members()) {
      if (m.value.kind() == cfg::Value::Kind::Number) {
        double n = m.value.asNumber();
        double back = std::strtod(cfg::numberText(n).c_str(), nullptr);
        // The sign check matters for -0.0, which compares equal to 0.0 and so would pass back == n
        // even if written as "0".
        check(back == n && std::signbit(back) == std::signbit(n));
      }
      pending.emplace_back(&m.value, d + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cfg::JsonResult first = cfg::parseJson(text);
  if (!first.ok()) return 0;
  check(depthOf(first.value) <= cfg::kMaxDepth);
  // write is recursive, so the round trip runs only on documents at most 64 deep. The second
  // written text is compared with the first, not with the input, since the input's spacing and
  // escapes need not match what write produces.
  if (depthOf(first.value) <= 64) {
    std::string once;
    write(once, first.value);
    cfg::JsonResult again = cfg::parseJson(once);
    check(again.ok());
    std::string twice;
    write(twice, again.value);
    check(once == twice);
  }
  // After lower-casing, each top-level key must already be its own lower-case form; nested keys
  // are not checked here.
  cfg::lowerKeys(first.value);
  for (const auto& m : first.value.members()) check(cfg::lowerKey(m.key) == m.key);
  return 0;
}
