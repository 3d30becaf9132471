#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "flag/flag_set.h"

namespace flag {
namespace {

// Best effort: a reader that went away ends the process by SIGPIPE, which is
// the default reaction and what a pipeline expects.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeOutcome(const FlagSet& set, const ParseOutcome& outcome) {
  if (outcome.kind == ParseOutcome::Kind::Error) {
    writeAll(STDERR_FILENO, outcome.message + "\n");
    writeAll(STDERR_FILENO, set.usageText());
    writeAll(STDOUT_FILENO, outcome.message + "\n");
  } else if (outcome.kind == ParseOutcome::Kind::Help) {
    writeAll(STDERR_FILENO, set.usageText());
    writeAll(STDOUT_FILENO, "pflag: help requested\n");
  }
}

ParseOutcome FlagSet::Parse(std::span<const std::string> arguments) {
  ParseOutcome outcome = parseArguments(arguments);
  if (outcome.kind != ParseOutcome::Kind::Ok && handling_ == ErrorHandling::ExitOnError) {
    writeOutcome(*this, outcome);
    std::_Exit(2);
  }
  return outcome;
}

}  // namespace flag
