#pragma once
// A strict JSON reader (RFC 8259) into the key tree.
//
// - Only space, tab, line feed and carriage return may surround the document;
//   a byte-order mark, an empty text and trailing text are errors.
// - Arrays and objects nest at most kMaxDepth levels, the outermost counting as one.
// - Numbers become the nearest double (ties to even); underflow gives a signed
//   zero; a number beyond the double range anywhere fails the whole document.
// - A name given twice in one object keeps the later value.
// - Strings are stored as UTF-8. An escaped surrogate that is not part of a
//   pair, and any byte sequence that is not well-formed UTF-8, are each stored
//   as U+FFFD, so stored text is always valid UTF-8.
#include <string>
#include <string_view>

#include "cfg/value.h"

namespace cfg {

inline constexpr size_t kMaxDepth = 10000;

struct JsonResult {
  Value value;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

JsonResult parseJson(std::string_view text);

}  // namespace cfg
