#include "answer_head.h"

#include <cstring>

#include "http/decimal.h"
#include "http/request.h"
#include "protocol/status_text.h"

namespace http::engine {
namespace {

bool hasLineBreak(std::string_view s) {
  return !s.empty() && (std::memchr(s.data(), '\r', s.size()) || std::memchr(s.data(), '\n', s.size()));
}

}  // namespace

HeadOutcome writeAnswerHead(const Response& w, const HeadPlan& plan, std::string_view dateLine, std::string& out) {
  HeadOutcome outcome{plan.keep, false};
  const int status = w.status();
  const bool bodyAllowed = statusAllowsBody(status);
  const DecimalText length(w.bodyLength());
  out.clear();
  out += "HTTP/1.1 ";
  appendStatus(out, status);
  out += "\r\n";
  // Which of the server's fields the handler set, gathered in the one pass.
  bool hasDate = false, hasLength = false, hasConnection = false;
  for (size_t i = 0; i < w.headerCount(); ++i) {
    const std::string_view name = w.headerName(i), value = w.headerValue(i);
    if (equalsIgnoreCase(name, "Date")) {
      hasDate = true;
    } else if (equalsIgnoreCase(name, "Content-Length")) {
      hasLength = true;
      // A declared length that the body does not match would leave the client
      // reading the wrong bytes as the next answer: end the connection after it.
      if (bodyAllowed && !plan.isHead && value != length.view()) outcome.keep = false;
    } else if (equalsIgnoreCase(name, "Connection")) {
      hasConnection = true;
      if (equalsIgnoreCase(value, "close")) outcome.keep = false;
    }
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!plan.bare) {
    if (!hasDate) out += dateLine;
    if (bodyAllowed && !hasLength && !(plan.isHead && w.bodyLength() == 0)) {
      out += "Content-Length: ";
      out += length.view();
      out += "\r\n";
    }
  }
  if (!hasConnection) {
    if (!outcome.keep) out += "Connection: close\r\n";
    else if (plan.http10KeepAlive) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  outcome.withBody = bodyAllowed && !plan.isHead && w.bodyLength() > 0;
  return outcome;
}

}  // namespace http::engine
