#pragma once
// Conditional requests for a server that produces no entity tags, evaluated
// in the order of RFC 9110 section 13.2.2: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, then If-Range for the Range field.
#include <cstdint>
#include <string_view>

namespace fileserver {

// A file's modification time as stat gives it; ModTime{} is no time at all.
struct ModTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool known = false;

  constexpr ModTime() = default;
  constexpr ModTime(int64_t s, int64_t ns) : seconds(s), nanoseconds(ns), known(true) {}

  // No time at all: not even If-Range can name it.
  bool unknown() const { return !known; }
  // A time at the very start of the epoch is as good as unknown for
  // Last-Modified and the date preconditions: it is never sent and they never
  // compare it. If-Range still matches it.
  bool unknownOrEpoch() const { return !known || (seconds == 0 && nanoseconds == 0); }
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
// equal to the modification time to the second keeps it for GET and HEAD (an
// unknown time never matches; a time at the epoch does).
bool rangeApplies(std::string_view method, std::string_view ifRange, ModTime modTime);

}  // namespace fileserver
