// Building the tree handed to the record decoder. Member names holding dots
// are paths, so the tree is rebuilt rather than copied; both the build and the
// conversion are iterative because files may nest thousands of levels deep.
#include <algorithm>
#include <map>
#include <memory>

#include "cfg/registry.h"

namespace cfg {
namespace {

Value shallowCopy(const Value& s) {
  switch (s.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Bool: return Value::boolean(s.asBool());
    case Value::Kind::Number: return Value::number(s.asNumber());
    case Value::Kind::String: return Value::string(s.asString());
    case Value::Kind::Array: return Value::array();
    case Value::Kind::Object: return Value::object();
  }
  return Value();
}

// A path tree under construction. A node holding a plain value ignores its
// children: where a file gives both "key" and "key.more", the plain value wins.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  const Value* leaf = nullptr;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    auto detach = [&pending](Node& n) {
      for (auto& [key, child] : n.children) pending.push_back(std::move(child));
      n.children.clear();
    };
    detach(*this);
    while (!pending.empty()) {
      std::unique_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      detach(*n);
    }
  }

  Node* child(std::string_view key) {
    auto it = children.find(key);
    if (it == children.end()) it = children.emplace(std::string(key), std::make_unique<Node>()).first;
    return it->second.get();
  }
};

// Walks `path` split at dots, creating nodes; nullptr when a plain value is in the way.
Node* descend(Node* node, std::string_view path) {
  for (;;) {
    if (node->leaf != nullptr) return nullptr;
    size_t dot = path.find('.');
    node = node->child(path.substr(0, dot));
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
}

void buildPaths(const Value& fileValues, Node& root) {
  std::vector<std::pair<const Value*, Node*>> pending{{&fileValues, &root}};
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    std::vector<const Member*> members;
    for (const Member& m : source->members()) members.push_back(&m);
    // Longer names later: of two names reaching the same path, the longer one's value stays.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->key.size() < b->key.size(); });
    for (const Member* m : members) {
      if (m->value.kind() == Value::Kind::Null) continue;  // empty values are dropped
      Node* node = descend(target, m->key);
      if (node == nullptr) continue;
      if (m->value.isObject()) {
        if (node->leaf == nullptr) pending.emplace_back(&m->value, node);
      } else {
        node->leaf = &m->value;
      }
    }
  }
}

// Trees left without members are dropped.
Value toValue(const Node& root) {
  struct Frame {
    const Node* node;
    std::map<std::string, std::unique_ptr<Node>, std::less<>>::const_iterator next;
    Value object;
    std::string key;
  };
  std::vector<Frame> frames;
  frames.push_back({&root, root.children.begin(), Value::object(), {}});
  for (;;) {
    Frame& f = frames.back();
    if (f.next == f.node->children.end()) {
      Value done = std::move(f.object);
      std::string key = std::move(f.key);
      frames.pop_back();
      if (frames.empty()) return done;
      // Keys arrive in sorted order, so appending keeps the object sorted.
      if (!done.members().empty()) frames.back().object.members().push_back({std::move(key), std::move(done)});
      continue;
    }
    const auto& [key, child] = *f.next;
    ++f.next;
    if (child->leaf != nullptr) {
      f.object.members().push_back({key, cloneValue(*child->leaf)});
    } else {
      frames.push_back({child.get(), child->children.begin(), Value::object(), key});
    }
  }
}

// Sets `path` (split at dots) in `root`, creating trees; skipped when a plain value is in the way.
void setPath(Value& root, std::string_view path, Value value) {
  Value* node = &root;
  for (size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
    std::string_view head = path.substr(0, dot);
    Value* next = node->find(head);
    if (next == nullptr) next = &node->set(std::string(head), Value::object());
    if (!next->isObject()) return;
    node = next;
  }
  node->set(std::string(path), std::move(value));
}

bool hasPath(const Value& root, std::string_view path) {
  const Value* node = &root;
  for (;;) {
    size_t dot = path.find('.');
    node = node->find(path.substr(0, dot));
    if (node == nullptr) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

Value cloneValue(const Value& source) {
  Value root = shallowCopy(source);
  std::vector<std::pair<const Value*, Value*>> pending{{&source, &root}};
  while (!pending.empty()) {
    auto [s, d] = pending.back();
    pending.pop_back();
    // Each vector is filled completely before pointers into it are taken.
    for (const Value& item : s->items()) d->items().push_back(shallowCopy(item));
    for (const Member& m : s->members()) d->members().push_back({m.key, shallowCopy(m.value)});
    for (size_t i = 0; i < s->items().size(); ++i) pending.emplace_back(&s->items()[i], &d->items()[i]);
    for (size_t i = 0; i < s->members().size(); ++i)
      pending.emplace_back(&s->members()[i].value, &d->members()[i].value);
  }
  return root;
}

Value Registry::decodingInput() const {
  Node root;
  buildPaths(fileValues_, root);
  Value input = toValue(root);
  for (const auto& [key, f] : flags_) {
    if (f->changed) {
      setPath(input, key, Value::string(f->value));
    } else if (!hasPath(input, key)) {
      setPath(input, key, Value::string(f->defValue));
    }
  }
  return input;
}

}  // namespace cfg
