// Reading fields from the lines a head keeps them in (see FieldLines).
#include <cstring>

#include "http/request.h"

namespace http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where the first line of that name starts in lines, or npos.
size_t firstLineOf(std::string_view lines, std::string_view name);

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

namespace {

size_t firstLineOf(std::string_view lines, std::string_view name) {
  // A name is a token, which holds no colon: a line is of that name exactly
  // when it starts with the name and a colon.
  const size_t n = name.size();
  size_t at = 0;
  while (lines.size() - at > n) {
    if (lines[at + n] == ':' && equalsIgnoreCase(lines.substr(at, n), name)) return at;
    const void* lineEnd = std::memchr(lines.data() + at, '\n', lines.size() - at);
    if (lineEnd == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(lineEnd) - lines.data()) + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view FieldLines::value(std::string_view name) const {
  if (!mayHold(name)) return {};
  const size_t at = firstLineOf(lines, name);
  if (at == std::string_view::npos) return {};
  std::string_view rest = lines.substr(at);
  return take(rest).value;
}

bool FieldLines::holds(std::string_view name) const {
  return mayHold(name) && firstLineOf(lines, name) != std::string_view::npos;
}

size_t HeaderFields::size() const {
  size_t lines = 0;
  for (char c : more_) lines += c == '\n';
  return indexed_.size() + lines;
}

}  // namespace http
