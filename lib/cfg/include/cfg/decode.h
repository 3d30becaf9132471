#pragma once
// Decoding a key tree into a record of text fields. The record describes
// itself by a table of fields: key -> member pointer.
#include <span>
#include <string>
#include <string_view>

#include "cfg/status.h"
#include "cfg/value.h"

namespace cfg {

template <class Record>
struct Field {
  std::string_view key;
  std::string Record::*member;
};

// Text that a value gives in a text field, weakly typed: a string as it is,
// true "1", false "0", a number in its shortest plain decimal form. Arrays
// and objects give no text: false.
bool weakText(const Value& value, std::string& out);

// The top-level member for a field key: exact match first, then one equal
// under ASCII case folding.
const Value* findField(const Value& input, std::string_view key);

std::string decodeFailure(std::string_view key, const Value& value);

// Fills each field whose key `input` holds; a value that gives no text leaves
// its field alone and is reported. Keys naming no field are ignored.
template <class Record>
Status decodeRecord(const Value& input, Record& target, std::span<const Field<Record>> fields) {
  std::string failures;
  size_t count = 0;
  for (const Field<Record>& f : fields) {
    const Value* value = findField(input, f.key);
    if (value == nullptr) continue;
    std::string text;
    if (weakText(*value, text)) {
      target.*(f.member) = std::move(text);
    } else {
      failures += "\n* " + decodeFailure(f.key, *value);
      ++count;
    }
  }
  if (count == 0) return {};
  return Status::failure(std::to_string(count) + " error(s) decoding:\n" + failures);
}

}  // namespace cfg
