#include "flag/flag_set.h"

namespace flag {
namespace {

std::vector<std::string>& storedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

// Named once the entry point hands over the process arguments.
FlagSet CommandLine("portfolio", ErrorHandling::ExitOnError);

std::string programName(int argc, const char* const* argv) {
  // A process may be started without even a program name; the help block
  // still needs one.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return "portfolio";
  return argv[0];
}

void setProcessArguments(int argc, const char* const* argv) {
  CommandLine.setName(programName(argc, argv));
  auto& stored = storedArguments();
  stored.clear();
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) stored.emplace_back(argv[i]);
}

std::span<const std::string> processArguments() { return storedArguments(); }

}  // namespace flag
