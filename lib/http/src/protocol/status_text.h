#pragma once
// Status lines and what a status says of the body (RFC 9110 section 15).
#include <string>
#include <string_view>

namespace http {

// "OK" for 200; empty for a code without a registered phrase.
std::string_view reasonPhrase(int status);

// Whether an answer with this status may carry a body: not 1xx, 204 or 304
// (RFC 9110 section 6.4.1).
inline bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends "<code> <reason>" (or "<code> status code <code>" for an unregistered code).
void appendStatus(std::string& out, int status);

}  // namespace http
