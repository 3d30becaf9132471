#pragma once
// The key tree: what a configuration file parses into. Objects keep their
// members sorted by key, one member per key. Trees may nest thousands of levels
// deep, so destruction and every walk over them are iterative.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cfg {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value();
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value boolean(bool b);
  static Value number(double d);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool asBool() const { return boolean_; }
  double asNumber() const { return number_; }
  const std::string& asString() const { return text_; }
  std::string& text() { return text_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  // Member lookup in a sorted object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member, replacing any value under the same key; keeps the order.
  Value& set(std::string key, Value value);

 private:
  void takeChildren(std::vector<Value>& into);

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Sorts members by key and keeps, for each key, the member that came last.
void sortMembersLastWins(std::vector<Member>& members);

}  // namespace cfg
