#pragma once
// Deadlines of one kind. Every deadline in a list has the same length, so
// appending keeps the list sorted and arming costs O(1); the rare deadline that
// starts in the past (a write deadline counted from the end of a head whose
// body came later) walks back from the tail to its place.
#include <chrono>

namespace http::engine {

using Clock = std::chrono::steady_clock;

class TimerList;

struct TimerNode {
  TimerNode* prev = nullptr;
  TimerNode* next = nullptr;
  TimerList* list = nullptr;
  void* owner = nullptr;
  Clock::time_point deadline{};
};

class TimerList {
 public:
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

 private:
  TimerNode* head_ = nullptr;
  TimerNode* tail_ = nullptr;
};

inline void disarm(TimerNode& node) {
  if (node.list) node.list->remove(node);
}

}  // namespace http::engine
