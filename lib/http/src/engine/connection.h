#pragma once
// One accepted connection, owned by the loop it was placed on. Its requests
// are read, answered and written one after another, each as one exchange;
// each step goes as far as the socket allows and waits for the next
// edge-triggered event.
//
//   head  -> write -> (body) -> head ...       a kept connection
//                  -> linger -> closed         one that ends after its answer
//
// The answer goes out as soon as the head is complete; a request body is read
// and dropped afterwards (or while the answer waits for the socket), so that
// the connection can carry the next request.
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "event_loop.h"
#include "exchange.h"
#include "net/unique_fd.h"
#include "peer_address.h"
#include "server_share.h"
#include "timer_list.h"

namespace http::engine {

class Connection final : public EventTarget, public LoopTask, public TimerNode {
 public:
  // Made on the thread that accepted it; serves once attach() ran on its
  // share's loop (posted there as a task, or called there directly).
  Connection(ServerShare& share, net::UniqueFd fd, const sockaddr_storage& peer, Clock::time_point acceptedAt);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void attach();
  void onEvent(uint32_t events) override;
  // Waits for a further request (or has never sent a byte and is older than 5 s).
  bool idle(Clock::time_point now) const;
  // Has had an answer and waits for its next request, with no byte of it
  // arrived: what may be given up when descriptors run short.
  bool awaitsRequest() const { return phase_ == Phase::kHead && served_ && buffered() == 0 && !exchange_; }
  void close();  // deletes this

  // What the expiry of each kind of deadline does (see ServerShare).
  static void readDeadlinePassed(TimerNode& node);
  static void deadlinePassed(TimerNode& node);

  Connection* prevInServer = nullptr;
  Connection* nextInServer = nullptr;

 private:
  enum class Phase : uint8_t { kHead, kWrite, kBody, kLinger };
  enum class Step : uint8_t { kAgain, kWait, kGone };

  ~Connection();
  void drive();
  Step stepHead();
  Step stepWrite();
  Step stepBody();
  Step stepLinger();

  // Deadlines.
  void armRead(Clock::time_point start);
  void armWrite(Clock::time_point start);

  // Reading.
  void readNow();
  Step fill();
  bool ensureSpace(size_t want);
  void releaseBuffer();
  [[gnu::noinline]] void releaseHead();  // kept out of every request's path
  size_t buffered() const { return end_ - begin_; }
  std::string_view bufferView() const { return {buffer_ + begin_, end_ - begin_}; }

  // One exchange (connection.cpp).
  Step startExchange(size_t headEnd);
  Step answer();
  Step answerError(int status);
  Step callHandler(Exchange& ex);
  void logPanic(std::string_view what);
  Step drainBody();
  Step endExchange();
  Step closeAfterAnswer();

  // Writing (connection_write.cpp).
  void composeHead(bool bare = false);
  bool flattenSmallFile();
  Step finishWrite();

  ServerShare& share_;
  net::UniqueFd fd_;
  Phase phase_ = Phase::kHead;
  bool readReady_ = false;
  bool writeReady_ = true;
  bool peerClosed_ = false;
  bool everReceived_ = false;
  bool served_ = false;     // at least one answer written
  bool readArmed_ = false;  // the read deadline of the current request runs
  uint8_t remoteLength_ = 0;
  char* buffer_ = nullptr;
  uint32_t capacity_ = 0, begin_ = 0, end_ = 0, scanFrom_ = 0;
  Clock::time_point acceptedAt_;
  Clock::time_point readStart_;  // the current request's read deadline counts from here
  Exchange* exchange_ = nullptr;
  char remote_[kPeerAddressSize];
};

}  // namespace http::engine
