// Fuzzes the chunked body skipper. Properties: it never consumes more than it
// is given; feeding the body in slices (sizes taken from the first byte) gives
// the same verdict and the same count as feeding it whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t slice = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::ChunkedSkipper whole;
  auto all = whole.feed(body);
  check(all.consumed <= body.size());
  check(!(all.done && all.invalid));
  if (!all.done && !all.invalid) check(all.consumed == body.size());

  http::ChunkedSkipper split;
  size_t total = 0;
  bool done = false, invalid = false;
  while (total < body.size() && !done && !invalid) {
    auto step = split.feed(body.substr(total, slice));
    check(step.consumed <= slice);
    total += step.consumed;
    done = step.done;
    invalid = step.invalid;
    if (!done && !invalid) check(step.consumed == std::min(slice, body.size() - (total - step.consumed)));
  }
  check(done == all.done && invalid == all.invalid);
  if (done) check(total == all.consumed);
  return 0;
}
