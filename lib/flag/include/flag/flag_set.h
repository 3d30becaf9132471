#pragma once
// A small command-line flag set: text options with a long name and an optional
// one-letter short name, parsed GNU-style (options and other arguments may be
// mixed; "--" ends the options). Parsing is pure: it returns an outcome, and
// Parse() alone writes messages and ends the process, so the rules can be
// tested without exiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

enum class ErrorHandling : std::uint8_t { ContinueOnError, ExitOnError };

// One declared text option. `value` starts as the default; every occurrence
// on the command line replaces it and sets `changed`.
struct Flag {
  std::string name;
  std::string shorthand;  // empty or one byte
  std::string usage;
  std::string defValue;
  std::string value;
  bool changed = false;
};

struct ParseOutcome {
  enum class Kind : std::uint8_t { Ok, Error, Help };
  Kind kind = Kind::Ok;
  std::string message;  // the error text, without a newline
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares a text option; the returned pointer stays valid as long as the set.
  std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view value,
                       std::string_view usage);

  // Parses arguments (without the program name). On an error or a help request
  // with exit-on-error handling, writes the messages and exits with status 2.
  ParseOutcome Parse(std::span<const std::string> arguments);

  // The parse alone: no output, no exit.
  ParseOutcome parseArguments(std::span<const std::string> arguments);

  // "Usage of <name>:\n" followed by one line per option, sorted by name.
  std::string usageText() const;

  const Flag* lookup(std::string_view name) const;
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::vector<std::string>& args() const { return args_; }
  bool parsed() const { return parsed_; }
  void visitAll(const std::function<void(const Flag&)>& visit) const;

 private:
  Flag* findLong(std::string_view name);
  Flag* findShort(char letter);
  ParseOutcome parseLong(std::span<const std::string> arguments, size_t& index);
  ParseOutcome parseShort(std::span<const std::string> arguments, size_t& index);

  std::string name_;
  ErrorHandling handling_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// A byte as a quoted character: 'c'; "\'" and "\\" escaped; control characters
// as \a \b \f \n \r \t \v or \xNN; bytes from 0x80 read as the character of that
// code (Latin-1), written in UTF-8 when printable, else as \u00NN.
std::string quoteCharacter(unsigned char byte);

// Writes the outcome's texts (message and help block to stderr, message or
// "pflag: help requested" to stdout) as an exiting flag set does, without exiting.
void writeOutcome(const FlagSet& set, const ParseOutcome& outcome);

// The process-wide flag set, named after the program as invoked.
extern FlagSet CommandLine;

// Records the process arguments: names CommandLine after the first one
// ("portfolio" when there is none) and keeps the rest for processArguments().
void setProcessArguments(int argc, const char* const* argv);
std::span<const std::string> processArguments();
std::string programName(int argc, const char* const* argv);

}  // namespace flag
