// Reading fields from the lines a head keeps them in (see FieldLines).
#include <cstring>

#include "http/request.h"

namespace http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HeaderField FieldLines::take(std::string_view& rest) {
  const size_t lineEnd = rest.find('\n');
  std::string_view line = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  return {line.substr(0, colon), value};
}

bool FieldLines::find(std::string_view name, std::string_view& value) const {
  // A name is a token, which holds no colon: a line is of that name exactly
  // when it starts with the name and a colon.
  if (!mayHold(name)) return false;
  std::string_view rest = lines;
  const size_t n = name.size();
  while (rest.size() > n) {
    if (rest[n] == ':' && equalsIgnoreCase(rest.substr(0, n), name)) {
      value = take(rest).value;
      return true;
    }
    const void* lineEnd = std::memchr(rest.data(), '\n', rest.size());
    if (lineEnd == nullptr) break;
    rest.remove_prefix(static_cast<size_t>(static_cast<const char*>(lineEnd) - rest.data()) + 1);
  }
  return false;
}

size_t HeaderFields::size() const {
  size_t lines = 0;
  for (char c : more_) lines += c == '\n';
  return indexed_.size() + lines;
}

}  // namespace http
