/*
 * Reads JSON text into a Value tree with one Reader that walks the input by byte offset.
 * parseDocument keeps an explicit stack of Frames, one per open array or object: openContainer
 * pushes them, parseScalar yields leaf values, and each finished value is appended to the top
 * frame until its closing bracket pops it. Strings pass raw runs through appendValidUtf8 and
 * escapes through parseEscape. Only the first failure's message and offset are kept in error_.
 */
#include "cfg/json_reader.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "utf8.h"

namespace cfg {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtod in the "C" locale, whatever the process locale says about the decimal point.
double toDouble(const std::string& digits) {
  // Created on the first call and reused, so strtod_l reads '.' as the decimal point even where
  // the process locale uses a comma.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(digits.c_str(), nullptr, cLocale);
}

// One open container; key holds the member name read before its value, so it survives while nested
// values are parsed.
struct Frame {
  Value container;
  std::string key;  // the pending member name while its value is parsed
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  JsonResult run() {
    JsonResult result;
    if (!parseDocument(result.value)) {
      // The value is reset so that a failed parse never returns a partial tree.
      result.value = Value();
      result.error = error_.empty() ? "unexpected end of JSON input" : error_;
    }
    return result;
  }

 private:
  bool fail(std::string what) {
    // Later failures are ignored; callers that step pos_ back first make the offset point at the
    // offending byte.
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // No bounds check: every caller tests atEnd first.
  char peek() const { return s_[pos_]; }

  bool parseDocument(Value& out);
  bool openContainer(std::vector<Frame>& frames, Value& done, bool& closedAtOnce);
  bool parseMemberName(std::string& key);
  bool parseScalar(Value& out);
  bool parseLiteral(std::string_view word);
  bool parseNumber(Value& out);
  bool parseString(std::string& out);
  bool parseEscape(std::string& out);
  bool parseHex4(unsigned& code);

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// Iterative: the explicit frame stack replaces recursion, so nesting depth is
// bounded by kMaxDepth alone, not by the thread's stack.
bool Reader::parseDocument(Value& out) {
  std::vector<Frame> frames;
  Value value;
  for (;;) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of JSON input");
    // openContainer clears haveValue when it pushed a frame, so the loop goes on to read that
    // container's first element; an empty {} or [] is complete at once.
    bool haveValue = true;
    if (peek() == '{' || peek() == '[') {
      if (!openContainer(frames, value, haveValue)) return false;
      if (!haveValue) continue;
    } else if (!parseScalar(value)) {
      return false;
    }
    // A complete value: hand it to its container, closing containers as we go.
    for (;;) {
      // With no frame open the top-level value is done, and only whitespace may follow it.
      if (frames.empty()) {
        skipSpace();
        if (!atEnd()) return fail("invalid character after top-level value");
        out = std::move(value);
        return true;
      }
      Frame& top = frames.back();
      bool isObject = top.container.isObject();
      if (isObject) {
        // The name read before this value is moved in; repeated names are resolved when the object
        // closes.
        top.container.members().push_back(Member{std::move(top.key), std::move(value)});
      } else {
        top.container.items().push_back(std::move(value));
      }
      skipSpace();
      if (atEnd()) return fail("unexpected end of JSON input");
      char c = s_[pos_++];
      if (c == ',') {
        // After a comma in an object the next name and colon are read here, so the outer loop
        // resumes at a value; for "[1,]" the outer loop meets ']' and parseScalar fails.
        if (isObject && !parseMemberName(top.key)) return false;
        break;  // the next value
      }
      if (c != (isObject ? '}' : ']')) {
        --pos_;
        return fail("invalid character after value");
      }
      // Sorted once at the close; last wins keeps the later of a repeated name, so {"a":1,"a":2}
      // gives a = 2.
      if (isObject) sortMembersLastWins(top.container.members());
      // The closed container becomes the value handed to the enclosing frame, so this loop closes
      // several levels in turn, as in "]]]".
      value = std::move(top.container);
      frames.pop_back();
    }
  }
}

bool Reader::openContainer(std::vector<Frame>& frames, Value& done, bool& haveValue) {
  // Checked before any push: with size() frames open the new container is level size()+1, so level
  // kMaxDepth is allowed and level kMaxDepth+1 fails even when empty.
  if (frames.size() >= kMaxDepth) return fail("exceeded max depth");
  bool isObject = s_[pos_++] == '{';
  skipSpace();
  char close = isObject ? '}' : ']';
  Value container = isObject ? Value::object() : Value::array();
  if (!atEnd() && peek() == close) {
    ++pos_;
    done = std::move(container);
    haveValue = true;
    return true;
  }
  frames.push_back(Frame{std::move(container), {}});
  haveValue = false;
  // For an object the first name and its colon are read now, so the next pass of parseDocument
  // parses the value.
  return !isObject || parseMemberName(frames.back().key);
}

// "name" then ':' (surrounding space allowed).
bool Reader::parseMemberName(std::string& key) {
  skipSpace();
  if (atEnd() || peek() != '"') return fail(atEnd() ? "unexpected end of JSON input"
                                                    : "expected a member name");
  // The frame's key was moved from after the previous member, so it is cleared before appending.
  key.clear();
  if (!parseString(key)) return false;
  skipSpace();
  if (atEnd() || peek() != ':') return fail("expected ':' after a member name");
  ++pos_;
  return true;
}

bool Reader::parseScalar(Value& out) {
  char c = peek();
  if (c == '"') {
    std::string text;
    if (!parseString(text)) return false;
    out = Value::string(std::move(text));
    return true;
  }
  if (c == 't' || c == 'f') {
    if (!parseLiteral(c == 't' ? "true" : "false")) return false;
    out = Value::boolean(c == 't');
    return true;
  }
  if (c == 'n') {
    if (!parseLiteral("null")) return false;
    out = Value();
    return true;
  }
  if (c == '-' || isDigit(c)) return parseNumber(out);
  return fail("invalid character looking for beginning of value");
}

bool Reader::parseLiteral(std::string_view word) {
  // substr stops at the end of the text, so a truncated "tru" compares unequal; "trueX" matches
  // here and fails on the 'X' afterwards.
  if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::parseNumber(Value& out) {
  size_t start = pos_;
  auto digits = [&] {
    size_t from = pos_;
    while (!atEnd() && isDigit(peek())) ++pos_;
    return pos_ > from;
  };
  if (peek() == '-') ++pos_;
  if (atEnd() || !isDigit(peek())) return fail("invalid number");
  // A leading zero takes no further digits: in "01" the number ends after '0' and the '1' fails as
  // a character after the value.
  if (peek() == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (!digits()) return fail("invalid number");
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digits()) return fail("invalid number");
  }
  // The matched span, sign and exponent included, is copied to get the terminating NUL that
  // strtod_l needs.
  double d = toDouble(std::string(s_.substr(start, pos_ - start)));
  if (std::isinf(d)) {
    // The reported offset is the start of the number.
    pos_ = start;
    return fail("number out of range");
  }
  out = Value::number(d);
  return true;
}

bool Reader::parseString(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    size_t run = pos_;
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(peek());
      // A run stops at a quote, a backslash or a control byte below 0x20, which must be escaped;
      // bytes from 0x80 stay in the run.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    appendValidUtf8(out, s_.substr(run, pos_ - run));
    if (atEnd()) return fail("unexpected end of JSON input");
    char c = s_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      --pos_;
      return fail("invalid character in string literal");
    }
    if (!parseEscape(out)) return false;
  }
}

bool Reader::parseEscape(std::string& out) {
  if (atEnd()) return fail("unexpected end of JSON input");
  char c = s_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default:
      --pos_;
      return fail("invalid escape in string literal");
  }
  unsigned code = 0;
  if (!parseHex4(code)) return false;
  if (code >= 0xd800 && code < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
    size_t mark = pos_;
    pos_ += 2;
    unsigned low = 0;
    // A malformed second escape fails the whole string.
    if (!parseHex4(low)) return false;
    if (low >= 0xdc00 && low < 0xe000) {
      appendCodePoint(out, 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00));
      return true;
    }
    pos_ = mark;  // not a pair: the second escape stands on its own
  }
  // Any lone surrogate, high or low, becomes kReplacement; other code points are appended as they
  // are.
  appendCodePoint(out, code >= 0xd800 && code < 0xe000 ? kReplacement : code);
  return true;
}

bool Reader::parseHex4(unsigned& code) {
  // Fewer than four bytes left fails before any is read.
  if (s_.size() - pos_ < 4) return fail("invalid escape in string literal");
  code = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(s_[pos_]);
    if (h < 0) return fail("invalid escape in string literal");
    code = code * 16 + static_cast<unsigned>(h);
    ++pos_;
  }
  return true;
}

}  // namespace

// Each call gets a fresh Reader, so no position or error carries over.
JsonResult parseJson(std::string_view text) { return Reader(text).run(); }

}  // namespace cfg
