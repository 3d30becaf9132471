#pragma once
// Working memory that a handler keeps with the answer it builds, instead of in
// buffers of its own thread that would keep their largest size for good: one
// object of each type the handler asks for, made on first use and reused for
// every later answer built in the same Response (the server reuses its
// responses, so a warm server builds answers without touching the heap). When
// the answer is reset, each object gives back whatever grew past
// kScratchKeptBytes, so one huge answer does not pin its memory.
#include <cstddef>
#include <memory>
#include <vector>

namespace http {

inline constexpr size_t kScratchKeptBytes = 64 * 1024;

// For a scratch object's trim(): gives a string's or vector's memory back
// when it grew past the bound, else keeps it for the next answer.
template <class Container>
void trimScratch(Container& c) {
  if (c.capacity() * sizeof(typename Container::value_type) > kScratchKeptBytes) Container().swap(c);
}

class Scratch {
 public:
  Scratch() = default;
  Scratch(Scratch&&) noexcept = default;
  Scratch& operator=(Scratch&&) noexcept = default;

  // The one object of type T of this scratch space, made on first use. T is
  // default-constructible and has a member trim() (see trimScratch).
  template <class T>
  T& get() {
    const void* key = &kKey<T>;
    for (const auto& slot : slots_)
      if (slot->key == key) return static_cast<Slot<T>&>(*slot).value;
    slots_.push_back(std::make_unique<Slot<T>>(key));
    return static_cast<Slot<T>&>(*slots_.back()).value;
  }

  void trim() {
    for (const auto& slot : slots_) slot->trim();
  }

 private:
  struct SlotBase {
    explicit SlotBase(const void* k) : key(k) {}
    virtual ~SlotBase() = default;
    virtual void trim() = 0;
    const void* key;
  };
  template <class T>
  struct Slot final : SlotBase {
    explicit Slot(const void* k) : SlotBase(k) {}
    void trim() override { value.trim(); }
    T value;
  };
  // One address per type, the same in every translation unit.
  template <class T>
  static inline const char kKey = 0;

  std::vector<std::unique_ptr<SlotBase>> slots_;
};

}  // namespace http
