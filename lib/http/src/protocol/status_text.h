#pragma once
// Reason phrases for status lines (RFC 9110 section 15).
#include <string>
#include <string_view>

namespace http {

// "OK" for 200; empty for a code without a registered phrase.
std::string_view reasonPhrase(int status);

// Appends "<code> <reason>" (or "<code> status code <code>" for an unregistered code).
void appendStatus(std::string& out, int status);

}  // namespace http
