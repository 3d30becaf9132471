#pragma once
// Deadlines of one kind. Every deadline in a list has the same length, so
// appending keeps the list sorted and arming costs O(1); the rare deadline that
// starts in the past (a read deadline taken up again once an answer is out)
// walks back from the tail to its place. Each list knows what its expiry
// means: the function it was made with gets every node whose time has come.
#include <chrono>

namespace http::engine {

using Clock = std::chrono::steady_clock;

class TimerList;

// Embedded in what it times (a connection derives from it); the list it is
// armed in tells which kind of deadline runs.
struct TimerNode {
  TimerNode* prev = nullptr;
  TimerNode* next = nullptr;
  TimerList* list = nullptr;
  Clock::time_point deadline{};
};

class TimerList {
 public:
  using Expire = void (*)(TimerNode&);
  explicit TimerList(Expire onExpiry) : expire_(onExpiry) {}
  TimerList(const TimerList&) = delete;
  TimerList& operator=(const TimerList&) = delete;

  // Arms node here (taking it out of any list it was in).
  void insert(TimerNode& node, Clock::time_point deadline) {
    if (node.list) node.list->remove(node);
    node.deadline = deadline;
    node.list = this;
    TimerNode* after = tail_;
    while (after && after->deadline > deadline) after = after->prev;
    node.prev = after;
    node.next = after ? after->next : head_;
    if (node.next) node.next->prev = &node;
    else tail_ = &node;
    if (after) after->next = &node;
    else head_ = &node;
  }

  void remove(TimerNode& node) {
    if (node.prev) node.prev->next = node.next;
    else head_ = node.next;
    if (node.next) node.next->prev = node.prev;
    else tail_ = node.prev;
    node.prev = node.next = nullptr;
    node.list = nullptr;
  }

  TimerNode* front() const { return head_; }

  // Takes each node whose deadline is not after now out of the list, earliest
  // first, and hands it to the list's expiry (which may arm it again).
  void expire(Clock::time_point now) {
    while (head_ && head_->deadline <= now) {
      TimerNode& node = *head_;
      remove(node);
      expire_(node);
    }
  }

 private:
  Expire expire_;
  TimerNode* head_ = nullptr;
  TimerNode* tail_ = nullptr;
};

inline void disarm(TimerNode& node) {
  if (node.list) node.list->remove(node);
}

}  // namespace http::engine
