#pragma once
// The head of every answer, built in one place: the status line, the
// handler's fields, and the fields the server adds (Date, Content-Length,
// Connection). A field that every answer should carry is added here.
#include <string>
#include <string_view>

#include "http/response.h"

namespace http::engine {

struct HeadPlan {
  bool keep = false;             // the connection may stay open after the answer
  bool isHead = false;           // a HEAD request: no body goes out
  bool http10KeepAlive = false;  // an HTTP/1.0 request that asked to keep the connection
  bool bare = false;             // the engine's own error answer: its fields alone; the body ends at the close
};

struct HeadOutcome {
  bool keep = false;      // the plan's, unless the handler asked to close or declared a wrong length
  bool withBody = false;  // the response's body parts go out after the head
};

// Writes the head of w into out (replacing what it held). Fields with a line
// break are left out, so that no value can forge further fields.
HeadOutcome writeAnswerHead(const Response& w, const HeadPlan& plan, std::string_view dateLine, std::string& out);

}  // namespace http::engine
