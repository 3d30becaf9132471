#pragma once
// Conditional requests for a server that produces no entity tags, evaluated
// in the order of RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, then If-Range for the Range field.
#include <cstdint>
#include <string_view>

namespace fileserver {

// A file's modification time as stat gives it.
struct ModTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // A time at the very start of the epoch says "unknown": it is never sent
  // and never compared.
  bool unknown() const { return seconds == 0 && nanoseconds == 0; }
};

// The request fields involved; an empty value counts as absent.
struct ConditionalFields {
  std::string_view method = {};
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
  std::string_view ifRange = {};
};

enum class Precondition { kProceed, kNotModified, kFailed };

// What a file answer must do before anything else.
Precondition evaluatePreconditions(const ConditionalFields& f, ModTime modTime);

// If-Modified-Since alone, as directories use it: true when the answer
// should be "not modified" (GET and HEAD only).
bool notModifiedSince(std::string_view method, std::string_view ifModifiedSince, ModTime modTime);

// Whether a present Range field is to be used, given If-Range: only a date
// equal to the modification time to the second keeps it for GET and HEAD.
bool rangeApplies(std::string_view method, std::string_view ifRange, ModTime modTime);

}  // namespace fileserver
