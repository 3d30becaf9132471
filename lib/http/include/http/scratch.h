#pragma once
// Working memory that a handler keeps with the answer it builds, instead of in
// buffers of its own thread that would keep their largest size for good: one
// object of each type the handler asks for, made on first use and reused for
// every later answer built in the same Response (the server reuses its
// responses, so a warm server builds answers without touching the heap). When
// the answer is reset, the objects keep their memory only within a budget in
// bytes for the whole answer, so one huge answer does not pin its memory, and
// nor do many large ones kept for reuse.
#include <cstddef>
#include <memory>
#include <vector>

namespace http {

// What an answer's storage keeps for the next answer, all its containers
// together: several times what a usual answer needs (a few KiB), far below
// what a hostile one can make them grow to.
inline constexpr size_t kScratchKeptBytes = 16 * 1024;

// Walks the containers of an answer's storage as it is reset: each keeps its
// memory while that fits in what is left of the budget, and gives it all
// back otherwise.
class ScratchBudget {
 public:
  explicit ScratchBudget(size_t bytes = kScratchKeptBytes) : bytes_(bytes), left_(bytes) {}

  template <class Container>
  void keep(Container& c) {
    const size_t held = c.capacity() * sizeof(typename Container::value_type);
    if (held <= left_) {
      left_ -= held;
    } else {
      Container().swap(c);
      released_ += held;
    }
  }
  // Bytes the containers walked so far keep, and gave back.
  size_t kept() const { return bytes_ - left_; }
  size_t released() const { return released_; }

 private:
  size_t bytes_;
  size_t left_;
  size_t released_ = 0;
};

class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&&) noexcept = default;
  Scratch& operator=(Scratch&&) noexcept = default;

  // The one object of type T of this scratch space, made on first use. T is
  // default-constructible and has a member trim(ScratchBudget&) that hands
  // each of its containers to the budget.
  template <class T>
  T& get() {
    const void* key = &kKey<T>;
    for (const auto& slot : slots_)
      if (slot->key == key) return static_cast<Slot<T>&>(*slot).value;
    slots_.push_back(std::make_unique<Slot<T>>(key));
    return static_cast<Slot<T>&>(*slots_.back()).value;
  }

  void trim(ScratchBudget& budget) {
    for (const auto& slot : slots_) slot->trim(budget);
  }

 private:
  struct SlotBase {
    explicit SlotBase(const void* k) : key(k) {}
    virtual ~SlotBase() = default;
    virtual void trim(ScratchBudget& budget) = 0;
    const void* key;
  };
  template <class T>
  struct Slot final : SlotBase {
    explicit Slot(const void* k) : SlotBase(k) {}
    void trim(ScratchBudget& budget) override { value.trim(budget); }
    T value;
  };
  // One address per type, the same in every translation unit.
  template <class T>
  static inline const char kKey = 0;

  std::vector<std::unique_ptr<SlotBase>> slots_;
};

}  // namespace http
