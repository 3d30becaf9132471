#pragma once
// One accepted connection, owned by the loop it was handed to. Its requests
// are read, answered and written one after another; each step goes as far as
// the socket allows and waits for the next edge-triggered event.
#include <cstdint>
#include <string_view>

#include "event_loop.h"

namespace http::engine {

class Connection : public EventTarget {
 public:
  Connection(ServerLoop& server, const Handoff& handoff);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void onEvent(uint32_t events);
  void onDeadline() { close(); }
  void resume();  // goes on after a deferral
  // Waits for a further request (or has never sent a byte and is older than 5 s).
  bool idle(Clock::time_point now) const;
  void close();  // deletes this

  TimerNode timer;
  bool deferred = false;  // in the loop's list of connections to resume
  Connection* prevInServer = nullptr;
  Connection* nextInServer = nullptr;

 private:
  enum class Phase : uint8_t { kHead, kBody, kWrite, kLinger };
  enum class Step : uint8_t { kAgain, kWait, kGone };

  ~Connection();
  void drive();
  void driveGuarded();
  Step stepHead();
  Step stepBody();
  Step stepWrite();
  Step stepLinger();
  Step fill();
  Step processHead(size_t headEnd);
  Step startAnswer();
  Step answerError(int status);
  Step finishAnswer();
  Step serveHandler();
  void composeHead(Exchange& ex, bool keep);
  bool flattenSmallFile(Exchange& ex);
  bool ensureSpace(size_t want);
  Step closeAfterAnswer();
  void logPanic(std::string_view what);
  void releaseBuffer();
  void armRead(Clock::time_point start);
  size_t buffered() const { return end_ - begin_; }
  std::string_view bufferView() const { return {buffer_ + begin_, end_ - begin_}; }

  ServerLoop& server_;
  int fd_;
  Phase phase_ = Phase::kHead;
  bool readReady_ = false;
  bool writeReady_ = true;
  bool everReceived_ = false;
  bool served_ = false;     // at least one answer written
  bool readArmed_ = false;  // the read deadline of the current request runs
  bool keep_ = false;       // the connection stays open after this answer
  bool http10KeepAlive_ = false;
  bool headRequest_ = false;
  bool expectContinue_ = false;
  bool errorAnswer_ = false;  // answered by the server itself, then closed
  bool peerClosed_ = false;
  uint8_t remoteLength_ = 0;
  MessageInfo::Body bodyKind_ = MessageInfo::Body::kNone;
  char* buffer_ = nullptr;
  uint32_t capacity_ = 0, begin_ = 0, end_ = 0, scanFrom_ = 0, headLength_ = 0;
  uint64_t bodyLeft_ = 0;
  Clock::time_point acceptedAt_;
  Clock::time_point headEnd_;
  Exchange* exchange_ = nullptr;
  size_t segment_ = 0;    // 0: the head, i > 0: body part i - 1
  uint64_t offset_ = 0;   // into the current segment
  ChunkedSkipper* chunked_ = nullptr;
  char remote_[56];
};

}  // namespace http::engine
