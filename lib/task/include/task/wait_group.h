#pragma once
// A counter that tasks raise and lower, and on which a task can wait until it is zero.
#include <condition_variable>
#include <mutex>

namespace task {

class WaitGroup {
 public:
  void add(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace task
