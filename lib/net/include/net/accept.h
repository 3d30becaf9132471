#pragma once
// How an accepting loop treats the error numbers of accept4, and the text of
// an accept failure.
#include <string_view>

#include "net/errno_text.h"
#include "net/error.h"

namespace net {

enum class AcceptErrorKind {
  kWouldBlock,  // EAGAIN/EWOULDBLOCK: no connection pending; wait for readiness, no line
  kSkip,        // the pending connection died before it was taken; accept the next one, no line
  kTemporary,   // out of descriptors or memory, interrupted, timed out: back off and retry
  kFatal,       // anything else: the accepting loop ends with acceptFailure()
};

AcceptErrorKind classifyAcceptError(int err);

// True for the failures that the loop retries with its back-off delay:
// EMFILE, ENFILE, ENOBUFS, ENOMEM, EINTR, ETIMEDOUT. EAGAIN is not one: on a
// non-blocking listener it only means that nothing is pending yet.
bool isTemporaryAcceptError(int err);

// "accept tcp [::]:8080: accept4: too many open files".
Error acceptFailure(std::string_view localAddress, int err);

// The options every accepted connection gets: TCP no-delay, keep-alive
// probes after 15 s idle, every 15 s, 9 unanswered before the peer counts as
// gone, and at most 128 KiB queued but not yet sent. Set on the listener, since Linux copies a listener's options into each
// connection it accepts (and starts the keep-alive timer there), which spares
// six system calls per connection. Failures are ignored: connections work
// without them.
void setConnectionOptions(int fd);

}  // namespace net
