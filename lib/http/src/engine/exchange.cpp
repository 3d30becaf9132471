#include "exchange.h"

#include <cstdint>

namespace http::engine {

void Exchange::reset(ScratchBudget& budget) {
  // The next head's parse clears the head, and the next answer rewrites the
  // request view and out; what would pin memory is given back here. The
  // engine's own containers come first: every request needs them.
  budget.keep(out);
  budget.keep(decodedPath);
  headLength = 0;
  framing = {};
  body = Body::kNone;
  bodyLeft = bodyDrained = 0;
  request.headers = {};
  request.moreHeaders = {};
  response.reset(budget);
  keep = serverAnswer = flat = withBody = false;
  segment = 0;
  offset = 0;
}

void Exchange::forgetHead() {
  head.method = head.target = {};
  head.indexedCount = 0;
  head.more = {};
  headLength = 0;
  request.method = request.target = request.targetPrefix = request.path = request.rawQuery = {};
  request.headers = {};
  request.moreHeaders = {};
}

void Exchange::rebase(const char* from, const char* to, size_t length) {
  // Compared as numbers: the old block may be gone already.
  const auto base = reinterpret_cast<uintptr_t>(from);
  auto follow = [&](std::string_view& v) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(v.data()) - base;
    if (!v.empty() && at < length) v = std::string_view(to + at, v.size());
  };
  follow(head.method);
  follow(head.target);
  for (uint32_t i = 0; i < head.indexedCount; ++i) {
    follow(head.indexed[i].name);
    follow(head.indexed[i].value);
  }
  follow(head.more.lines);
  follow(request.method);
  follow(request.target);
  follow(request.targetPrefix);
  follow(request.path);
  follow(request.rawQuery);
  follow(request.moreHeaders.lines);
}

}  // namespace http::engine
