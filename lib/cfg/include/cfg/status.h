#pragma once
#include <string>
#include <utility>

namespace cfg {

// Success, or a failure with its text. Callers may drop it.
class Status {
 public:
  Status() = default;
  static Status failure(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace cfg
