// Properties: parsing any argument list never crashes; an accepted list
// leaves the option at its default or at a value it was given; a rejected
// one names its reason; the help block always holds the declared default.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flag/flag_set.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The input is the argument list, arguments separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(std::move(current));

  flag::FlagSet set("prog", flag::ErrorHandling::ContinueOnError);
  const std::string kDefault = "/default.json";
  std::string* value = set.StringP("config", "c", kDefault, "usage");
  flag::ParseOutcome outcome = set.parseArguments(args);
  const flag::Flag* f = set.lookup("config");
  switch (outcome.kind) {
    case flag::ParseOutcome::Kind::Ok:
      check(f->changed || *value == kDefault);
      check(set.args().size() <= args.size());
      break;
    case flag::ParseOutcome::Kind::Error:
      check(!outcome.message.empty());
      break;
    case flag::ParseOutcome::Kind::Help:
      check(outcome.message.empty());
      break;
  }
  std::string help = set.usageText();
  check(help.find("(default \"/default.json\")\n") != std::string::npos);
  return 0;
}
