#pragma once
// Answers shared by the router and the file handler, built in one place.
#include <string_view>

#include "http/response.h"

namespace http {

enum class Validators { kRemove, kKeep };

// The error answer: drops the cache and validator fields (unless told to keep
// them) and any length, marks the body as plain text that must not be
// sniffed, and writes the text followed by a newline.
void writeError(Response& w, int status, std::string_view text, Validators validators = Validators::kRemove);

}  // namespace http
