#include "cfg/key_tree.h"

#include <vector>

namespace cfg {

std::string lowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xc4\xb0") {  // U+0130
      out += 'i';
      ++i;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void lowerMembers(Value& object) {
  std::vector<Member> kept;
  std::vector<Member> renamed;
  for (Member& m : object.members()) {
    std::string lower = lowerKey(m.key);
    if (lower == m.key) {
      kept.push_back(std::move(m));
    } else {
      renamed.push_back(Member{std::move(lower), std::move(m.value)});
    }
  }
  // Renamed members go last, so that sorting with the last one winning lets
  // them replace a member already spelled in lower case.
  for (Member& m : renamed) kept.push_back(std::move(m));
  sortMembersLastWins(kept);
  object.members() = std::move(kept);
}

}  // namespace

void lowerKeys(Value& root) {
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->isObject()) {
      lowerMembers(*v);
      for (Member& m : v->members()) pending.push_back(&m.value);
    } else {
      for (Value& item : v->items()) pending.push_back(&item);
    }
  }
}

}  // namespace cfg
