/*
 * Implements the Registry: ReadInConfig settles the config type, reads the file within
 * kMaxConfigBytes, parses it as JSON and stores it with lower-cased keys; BindPFlags records
 * options by lower-cased name; GetString answers from a changed option, then the file, then the
 * option's default. File values are replaced only after every check passes, so a failed read keeps
 * the previous ones.
 */
#include "cfg/registry.h"

#include <algorithm>

#include "cfg/json_reader.h"
#include "cfg/key_tree.h"
#include "cfg/number_text.h"

namespace cfg {

Registry processRegistry;

void Registry::SetConfigFile(std::string_view path) {
  if (!path.empty()) configFile_ = path;
}

Status Registry::ReadInConfig() {
  if (configFile_.empty()) return Status::failure("config file not found: no file named and no search path");
  std::string type = configType_;
  if (type.empty()) {
    // Without an explicit type the text after the last dot decides: "app.json" gives "json", and a
    // path with no dot leaves the type empty and fails below.
    size_t dot = configFile_.rfind('.');
    if (dot != std::string::npos) type = configFile_.substr(dot + 1);
  }
  if (type != "json") return Status::failure("unsupported config type \"" + type + "\"");
  std::string content;
  Status read = readFile(configFile_, kMaxConfigBytes, content);
  if (!read.ok()) return read;
  JsonResult parsed = parseJson(content);
  if (!parsed.ok()) return Status::failure("parsing " + configFile_ + ": " + parsed.error);
  // A document that is only null counts as empty and clears any earlier file values.
  if (parsed.value.kind() == Value::Kind::Null) {
    fileValues_ = Value::object();
    return {};
  }
  if (!parsed.value.isObject()) return Status::failure("parsing " + configFile_ + ": the document is not an object");
  lowerKeys(parsed.value);
  fileValues_ = std::move(parsed.value);
  return {};
}

Status Registry::BindPFlags(const flag::FlagSet& set) {
  // Pointers into the set are kept, so its flags must outlive later lookups; two names that lower
  // to the same key keep the one visited last.
  set.visitAll([this](const flag::Flag& f) { flags_[lowerKey(f.name)] = &f; });
  return {};
}

namespace {

// Follows a dotted key through the tree; where member names hold dots, the
// longest name matching the start of the remaining key is tried first.
const Value* lookupPath(const Value& root, std::string_view key) {
  struct Step {
    const Value* node;
    size_t offset;
  };
  std::vector<Step> pending{{&root, 0}};
  while (!pending.empty()) {
    Step step = pending.back();
    pending.pop_back();
    std::string_view rest = key.substr(step.offset);
    // Collect matching members shortest first, so the longest is popped first.
    std::vector<std::pair<size_t, const Value*>> matches;
    for (const Member& m : step.node->members()) {
      if (!rest.starts_with(m.key)) continue;
      // A member naming the whole remaining key is returned at once, before any longer dotted
      // route is tried.
      if (rest.size() == m.key.size()) return &m.value;
      // Only an object followed by a dot continues: for "a.b.c" with members "a" and "a.b", "a.b"
      // is tried first, then "a".
      if (rest[m.key.size()] == '.' && m.value.isObject()) matches.emplace_back(m.key.size(), &m.value);
    }
    std::sort(matches.begin(), matches.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [length, node] : matches) pending.push_back({node, step.offset + length + 1});
  }
  return nullptr;
}

}  // namespace

std::string Registry::GetString(std::string_view key) const {
  std::string lower = lowerKey(key);
  auto bound = flags_.find(lower);
  // A changed option beats the file; an unchanged one only supplies its default at the end.
  if (bound != flags_.end() && bound->second->changed) return bound->second->value;
  if (const Value* v = lookupPath(fileValues_, lower); v != nullptr && v->kind() != Value::Kind::Null) {
    switch (v->kind()) {
      case Value::Kind::String: return v->asString();
      case Value::Kind::Number: return numberText(v->asNumber());
      // Booleans read as "true" or "false" here, unlike weakText's "1" and "0"; an array or object
      // gives "" without falling back to the default.
      case Value::Kind::Bool: return v->asBool() ? "true" : "false";
      default: return {};
    }
  }
  if (bound != flags_.end()) return bound->second->defValue;
  return {};
}

}  // namespace cfg
