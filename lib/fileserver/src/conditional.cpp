/*
 * Evaluates the precondition fields for a server that sends no entity tags. A tag list can never
 * match, so only "*" counts as a tag. Dates are compared in whole seconds against the modification
 * time's seconds. An unparsable date leaves If-Modified-Since and If-Unmodified-Since without
 * effect, but makes If-Range drop the Range.
 */
#include "fileserver/conditional.h"

#include "http/http_date.h"

namespace fileserver {
namespace {

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Our answers carry no entity tag, so only the wildcard can match one.
bool isWildcard(std::string_view value) { return value == "*"; }

}  // namespace

bool notModifiedSince(std::string_view method, std::string_view ifModifiedSince, ModTime modTime) {
  // A date at or after the modification time means nothing has changed: seconds 1000 against a
  // date of 1000 gives true, whatever the nanoseconds.
  if (!isGetOrHead(method) || ifModifiedSince.empty() || modTime.unknownOrEpoch()) return false;
  const auto date = http::parseHttpDate(ifModifiedSince);
  return date && modTime.seconds <= *date;
}

Precondition evaluatePreconditions(const ConditionalFields& f, ModTime modTime) {
  if (!f.ifMatch.empty()) {
    // Any value other than "*" fails; while If-Match is present, If-Unmodified-Since is not
    // consulted.
    if (!isWildcard(f.ifMatch)) return Precondition::kFailed;
  } else if (!f.ifUnmodifiedSince.empty() && !modTime.unknownOrEpoch()) {
    const auto date = http::parseHttpDate(f.ifUnmodifiedSince);
    if (date && modTime.seconds > *date) return Precondition::kFailed;
  }
  // A present If-None-Match overrides If-Modified-Since; a list without "*" never matches, so the
  // answer proceeds.
  if (!f.ifNoneMatch.empty()) {
    if (isWildcard(f.ifNoneMatch))
      return isGetOrHead(f.method) ? Precondition::kNotModified : Precondition::kFailed;
  } else if (notModifiedSince(f.method, f.ifModifiedSince, modTime)) {
    return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool rangeApplies(std::string_view method, std::string_view ifRange, ModTime modTime) {
  // Without If-Range, or for methods other than GET and HEAD, a Range field stands on its own.
  if (ifRange.empty() || !isGetOrHead(method)) return true;
  if (modTime.unknown()) return false;
  const auto date = http::parseHttpDate(ifRange);  // an entity tag never reads as a date
  return date && *date == modTime.seconds;
}

}  // namespace fileserver
