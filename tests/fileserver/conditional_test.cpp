/*
 * Checks two decisions against tables of cases. evaluatePreconditions takes a method, the
 * conditional header fields and a file's modification time, and returns proceed, failed or
 * not-modified. rangeApplies decides whether an If-Range value keeps a range request. Each row
 * carries a label that is streamed into its failure message, so a failing row names itself.
 */
#include "fileserver/conditional.h"

#include <gtest/gtest.h>

namespace fileserver {
namespace {

// The half second matters because header dates carry whole seconds: to the second, kSame equals
// kMod, kEarlier lies one before it and kLater one after it.
constexpr ModTime kMod{784111777, 500000000};  // Sun, 06 Nov 1994 08:49:37.5 GMT
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

// The rows pin the order of checks. If-Match comes first, and a "*" there hides
// If-Unmodified-Since. If-Unmodified-Since applies to any method, PUT included. If-None-Match "*"
// gives not-modified for GET and HEAD and failed otherwise, and any tag there hides
// If-Modified-Since. If-Modified-Since only counts for "GET" or "HEAD" spelt exactly so. A failure
// from an earlier check stops the later ones, as the last row shows.
TEST(Preconditions, FollowTheOrderOfEvaluation) {
  using P = Precondition;
  struct Case {
    const char* what;
    // Filled by position: method, If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since.
    // A field that is left out or empty is absent.
    ConditionalFields f;
    // For ModTime{} and for ModTime{0, 0} every date condition is skipped, and the request
    // proceeds.
    ModTime mod;
    P expected;
  } cases[] = {
      {"nothing", {"GET"}, kMod, P::kProceed},
      {"if-match star", {"GET", "*"}, kMod, P::kProceed},
      {"if-match tag", {"GET", "\"abc\""}, kMod, P::kFailed},
      {"if-match list", {"GET", "\"a\", \"b\""}, kMod, P::kFailed},
      {"if-match tag beats unmodified-since", {"GET", "\"a\"", kLater}, kMod, P::kFailed},
      {"if-match star hides unmodified-since", {"GET", "*", kEarlier}, kMod, P::kProceed},
      {"unmodified-since earlier", {"GET", "", kEarlier}, kMod, P::kFailed},
      {"unmodified-since same second", {"GET", "", kSame}, kMod, P::kProceed},
      {"unmodified-since later", {"GET", "", kLater}, kMod, P::kProceed},
      {"unmodified-since garbage", {"GET", "", "yesterday"}, kMod, P::kProceed},
      {"unmodified-since unknown time", {"GET", "", kEarlier}, ModTime{}, P::kProceed},
      {"unmodified-since on PUT", {"PUT", "", kEarlier}, kMod, P::kFailed},
      {"none-match star GET", {"GET", "", "", "*"}, kMod, P::kNotModified},
      {"none-match star HEAD", {"HEAD", "", "", "*"}, kMod, P::kNotModified},
      {"none-match star POST", {"POST", "", "", "*"}, kMod, P::kFailed},
      {"none-match tag holds", {"GET", "", "", "\"x\""}, kMod, P::kProceed},
      {"none-match tag hides modified-since", {"GET", "", "", "\"x\"", kLater}, kMod, P::kProceed},
      {"modified-since same second", {"GET", "", "", "", kSame}, kMod, P::kNotModified},
      {"modified-since later", {"HEAD", "", "", "", kLater}, kMod, P::kNotModified},
      {"modified-since earlier", {"GET", "", "", "", kEarlier}, kMod, P::kProceed},
      {"modified-since POST", {"POST", "", "", "", kSame}, kMod, P::kProceed},
      {"modified-since lower-case get", {"get", "", "", "", kSame}, kMod, P::kProceed},
      {"modified-since garbage", {"GET", "", "", "", "now"}, kMod, P::kProceed},
      {"modified-since epoch time", {"GET", "", "", "", kLater}, ModTime{}, P::kProceed},
      {"modified-since file dated at the epoch", {"GET", "", "", "", kLater}, ModTime{0, 0}, P::kProceed},
      {"modified-since asctime", {"GET", "", "", "", "Sun Nov  6 08:49:37 1994"}, kMod, P::kNotModified},
      {"failed unmodified-since beats none-match", {"GET", "", kEarlier, "*"}, kMod, P::kFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluatePreconditions(c.f, c.mod), c.expected) << c.what;
}

// {0, 1} lies a fraction past the epoch but still counts as a known time. Compared by whole
// seconds it equals the epoch date, so If-Modified-Since gives not-modified.
TEST(Preconditions, EpochPlusAFractionIsAKnownTime) {
  const ModTime justAfterEpoch{0, 1};
  EXPECT_EQ(evaluatePreconditions({"GET", "", "", "", "Thu, 01 Jan 1970 00:00:00 GMT"}, justAfterEpoch),
            Precondition::kNotModified);
}

// The range is kept when there is no If-Range, when the method is neither GET nor HEAD, or when
// the date equals the modification time to the second. Tags, weak or strong, unparseable text and
// any other date drop it. ModTime{} never matches, while a file dated {0, 0} does match the epoch
// date.
TEST(IfRange, KeepsTheRangeOnlyForTheExactDate) {
  struct Case {
    const char* what;
    const char* method;
    const char* ifRange;
    ModTime mod;
    bool applies;
  } cases[] = {
      {"no if-range", "GET", "", kMod, true},
      {"same second", "GET", kSame, kMod, true},
      {"same second HEAD", "HEAD", kSame, kMod, true},
      {"earlier", "GET", kEarlier, kMod, false},
      {"later", "GET", kLater, kMod, false},
      {"entity tag", "GET", "\"abc\"", kMod, false},
      {"weak tag", "GET", "W/\"abc\"", kMod, false},
      {"garbage", "GET", "soon", kMod, false},
      {"unknown time", "GET", "Thu, 01 Jan 1970 00:00:00 GMT", ModTime{}, false},
      {"file dated at the epoch", "GET", "Thu, 01 Jan 1970 00:00:00 GMT", ModTime{0, 0}, true},
      {"file dated at the epoch, other date", "GET", kSame, ModTime{0, 0}, false},
      {"other method ignores if-range", "POST", kEarlier, kMod, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeApplies(c.method, c.ifRange, c.mod), c.applies) << c.what;
}

}  // namespace
}  // namespace fileserver
