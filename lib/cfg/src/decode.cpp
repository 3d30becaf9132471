/*
 * Turns key-tree values into field text for decodeRecord: weakText converts scalars, findField
 * picks a top-level member by exact then ASCII-case-insensitive match, and decodeFailure words the
 * report for a value with no text.
 */
#include "cfg/decode.h"

#include "cfg/number_text.h"

namespace cfg {

bool weakText(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::String: out = value.asString(); return true;
    case Value::Kind::Bool: out = value.asBool() ? "1" : "0"; return true;
    case Value::Kind::Number: out = numberText(value.asNumber()); return true;
    default: return false;
  }
}

namespace {

// Only A to Z are folded and other bytes must match exactly, so "Key" equals "kEY"; the sizes are
// compared first.
bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const Value* findField(const Value& input, std::string_view key) {
  // The sorted lookup runs first so an exact spelling beats a folded one; the scan then returns
  // the first folded match in key order.
  if (const Value* v = input.find(key)) return v;
  for (const Member& m : input.members())
    if (equalFolded(m.key, key)) return &m.value;
  return nullptr;
}

std::string decodeFailure(std::string_view key, const Value& value) {
  // Every kind other than an array is reported as a key tree.
  const char* got = value.kind() == Value::Kind::Array ? "a list" : "a key tree";
  return "'" + std::string(key) + "' expects text, got " + got;
}

}  // namespace cfg
