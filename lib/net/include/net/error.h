#pragma once
// An error as a value: empty means success. Its text is what reaches the log.
// Sentinel errors (such as the HTTP server's "server closed") are recognised by
// identity, never by text: a copy keeps the sentinel's identity, an error that
// merely carries the same words does not.
#include <memory>
#include <string>
#include <utility>

namespace net {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // A sentinel: one instance per kind, compared by identity.
  static Error sentinel(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& text() const {
    static const std::string none;
    return text_ ? *text_ : none;
  }
  // True when this is (a copy of) the very same error value as other.
  bool is(const Error& other) const { return text_ != nullptr && text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace net
