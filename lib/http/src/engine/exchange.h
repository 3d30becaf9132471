#pragma once
// Everything that belongs to one request, from its complete head to the end
// of its answer and of its body: taken from the loop's pool when a head is
// complete, reset and given back when the exchange ends. An idle connection
// holds none, and nothing of a request lives anywhere else.
#include <cstdint>
#include <string>

#include "http/parser.h"
#include "http/request.h"
#include "http/response.h"
#include "timer_list.h"

namespace http::engine {

struct Exchange {
  // What becomes of the request body.
  enum class Body : uint8_t {
    kNone,       // there is none, or all of it has been read
    kReading,    // read and dropped as it comes, so the connection can carry the next request
    kAbandoned,  // left unread (too large, malformed, cut short): the connection ends after the answer
  };

  // The request.
  RequestHead head;               // views into the connection's read buffer (see rebase, forgetHead)
  uint32_t headLength = 0;        // the head's bytes in the buffer, empty lines before it included
  Clock::time_point headEnd{};    // the write deadline counts from here
  uint64_t receivedBy = 0;        // the loop's count of reads when the head was complete
  MessageInfo framing;
  Body body = Body::kNone;
  uint64_t bodyLeft = 0;          // of a body with a length: bytes still to come
  uint64_t bodyDrained = 0;       // of a chunked body: bytes read and dropped so far
  ChunkedSkipper chunked;
  Request request;                // the handler's view of the head
  std::string decodedPath;        // holds request.path when the target was percent-encoded

  // The answer.
  Response response;
  std::string out;                // the answer's head, or head and a small body read from the file
  bool keep = false;              // the connection stays open after this exchange
  bool serverAnswer = false;      // the engine's own error answer: the connection ends after it
  bool flat = false;              // out holds the whole answer
  bool withBody = false;          // the response's body parts follow out
  size_t segment = 0;             // being written: 0 out, i > 0 body part i - 1
  uint64_t offset = 0;            // into that segment

  bool isHead() const { return head.method == "HEAD"; }
  bool bodyUnread() const { return body != Body::kNone; }

  // Forgets the request and its answer (closing an attached file), keeping
  // of its storage for the next exchange what fits in the budget, all
  // containers together.
  void reset(ScratchBudget& budget);

  // Drops every view into the head's bytes, once the answer no longer needs
  // them (its head is composed and its body held by the response).
  void forgetHead();

  // The read buffer's bytes [from, from + length) now stand at to: every view
  // into them follows, so the head stays valid for the whole exchange.
  void rebase(const char* from, const char* to, size_t length);
};

}  // namespace http::engine
