/*
 * Implements the JSON value: a kind tag with a boolean, number, text, array items or object
 * members. Object members are kept sorted by key without duplicates, so find and set can
 * binary-search them. sortMembersLastWins brings a member list into that form. Move assignment and
 * the destructor release nested children through a work list instead of recursion.
 */
#include "cfg/value.h"

#include <algorithm>

namespace cfg {

Value::Value() = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Moving a vector keeps its elements in place, so other stays valid even when it lives among
    // this value's own children. The old contents are freed only when old leaves scope, after the
    // copy.
    Value old(std::move(*this));  // released iteratively by its destructor
    kind_ = other.kind_;
    boolean_ = other.boolean_;
    number_ = other.number_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
  }
  return *this;
}

// Only one level moves out: each child keeps its own children, so the destructor goes down one
// level per pass.
void Value::takeChildren(std::vector<Value>& into) {
  for (Value& v : items_) into.push_back(std::move(v));
  for (Member& m : members_) into.push_back(std::move(m.value));
  items_.clear();
  members_.clear();
}

// Nested values are moved onto a work list and released one level at a time,
// so a deeply nested tree cannot exhaust the stack.
Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  std::vector<Value> pending;
  takeChildren(pending);
  while (!pending.empty()) {
    // v is moved off the list before its children are appended, so it stays valid while pending
    // grows. With its children taken, v's own destructor returns at once.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.takeChildren(pending);
  }
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.boolean_ = b;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

namespace {

auto lowerBound(std::vector<Member>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return m.key < k; });
}

}  // namespace

Value* Value::find(std::string_view key) {
  if (kind_ != Kind::Object) return nullptr;
  auto it = lowerBound(members_, key);
  // The binary search relies on members_ being sorted with unique keys, as set and
  // sortMembersLastWins leave them.
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

const Value* Value::find(std::string_view key) const { return const_cast<Value*>(this)->find(key); }

Value& Value::set(std::string key, Value value) {
  auto it = lowerBound(members_, key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting at the lower bound keeps the order; a new key shifts every later member.
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

void sortMembersLastWins(std::vector<Member>& members) {
  // A stable sort keeps equal keys in document order; the last of each run wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    // Members followed by the same key are skipped, so only the last of each run survives: a=1,
    // b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    // out never passes i, so no member is read after being overwritten.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
}

}  // namespace cfg
