#include "net/accept.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(AcceptErrors, Classification) {
  using K = net::AcceptErrorKind;
  struct Case {
    int err;
    K kind;
  } cases[] = {
      {EAGAIN, K::kWouldBlock},      {EWOULDBLOCK, K::kWouldBlock}, {ECONNABORTED, K::kSkip},
      {EPROTO, K::kSkip},            {ENETUNREACH, K::kSkip},       {EHOSTUNREACH, K::kSkip},
      {EMFILE, K::kTemporary},       {ENFILE, K::kTemporary},       {ENOBUFS, K::kTemporary},
      {ENOMEM, K::kTemporary},       {EINTR, K::kTemporary},        {ETIMEDOUT, K::kTemporary},
      {EBADF, K::kFatal},            {EINVAL, K::kFatal},           {ENOTSOCK, K::kFatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::classifyAcceptError(c.err), c.kind) << c.err;
    EXPECT_EQ(net::isTemporaryAcceptError(c.err), c.kind == K::kTemporary) << c.err;
  }
}

TEST(AcceptErrors, FailureText) {
  EXPECT_EQ(net::acceptFailure("[::]:8080", EMFILE).text(), "accept tcp [::]:8080: accept4: too many open files");
  EXPECT_EQ(net::acceptFailure("0.0.0.0:80", EBADF).text(), "accept tcp 0.0.0.0:80: accept4: bad file descriptor");
}

TEST(ErrnoText, LowerCaseDescriptions) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {EXDEV, "invalid cross-device link"},  // from the C library, first letter lowered
      {EREMOTEIO, "remote I/O error"},       // inner capitals stay
  };
  for (const auto& c : cases) EXPECT_EQ(net::errnoText(c.err), c.text) << c.err;
  std::string unknown = net::errnoText(123456);
  ASSERT_FALSE(unknown.empty());
  EXPECT_FALSE(unknown[0] >= 'A' && unknown[0] <= 'Z') << unknown;
}

}  // namespace
