/*
 * Tests a command-line flag parser by declaring one string flag with a long and a short name,
 * parsing argument lists and checking the outcome kind, the message, the parsed value, whether the
 * flag counts as set, and the leftover arguments. Table-driven cases cover the accepted spellings,
 * errors, help requests and how error messages quote one byte. Further tests pin the exact usage
 * text, and check the process-wide program name and arguments that setProcessArguments installs.
 */
#include "flag/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kDefault = "/home/ketterin/.config/quorrin/portfolio/pondrel.json";
constexpr const char* kUsage = "Configuration file used in initializing my portfolio.";

struct Parsed {
  flag::ParseOutcome outcome;
  std::string value;
  bool changed;
  std::vector<std::string> rest;
};

// A fresh set per call keeps cases independent; the value is read through the returned pointer
// only after parsing, so it reflects what parseArguments stored.
Parsed parse(std::vector<std::string> args) {
  flag::FlagSet set("prog", flag::ErrorHandling::ContinueOnError);
  std::string* value = set.StringP("config", "c", kDefault, kUsage);
  flag::ParseOutcome outcome = set.parseArguments(args);
  return {outcome, *value, set.lookup("config")->changed, set.args()};
}

using Kind = flag::ParseOutcome::Kind;

struct ValueCase {
  std::vector<std::string> args;
  std::string value;
  std::vector<std::string> rest;
};

TEST(FlagParse, AcceptedForms) {
  // Worked cases: "-config" is shorthand c with the attached "onfig" as its value, so "/p" is left
  // over. A later occurrence overrides an earlier one. After "--", everything is leftover, even
  // "-c". A value may itself look like a flag. "-test." arguments vanish from the rest.
  const std::vector<ValueCase> cases = {
      {{}, kDefault, {}},
      {{"--config=/p"}, "/p", {}},
      {{"--config", "/p"}, "/p", {}},
      {{"-c", "/p"}, "/p", {}},
      {{"-c/p"}, "/p", {}},
      {{"-c=/p"}, "/p", {}},
      {{"--config="}, "", {}},
      {{"--config", ""}, "", {}},
      {{"--config=a=b"}, "a=b", {}},
      {{"-c="}, "=", {}},
      {{"-c=="}, "=", {}},
      {{"-config", "/p"}, "onfig", {"/p"}},
      {{"-c", "/a", "--config", "/b"}, "/b", {}},
      {{"--config", "--"}, "--", {}},
      {{"--config", "-h"}, "-h", {}},
      {{"-c", "-h"}, "-h", {}},
      {{"-c", "--help"}, "--help", {}},
      {{"x", "-c", "/p", "y"}, "/p", {"x", "y"}},
      {{"--", "--bogus", "-c", "/q"}, kDefault, {"--bogus", "-c", "/q"}},
      {{"-c", "/p", "--"}, "/p", {}},
      {{"-", "", "-c", "/p"}, "/p", {"-", ""}},
      {{"-test.v", "-test.run=X", "-c", "/p"}, "/p", {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.kind, Kind::Ok) << label << " " << p.outcome.message;
    EXPECT_EQ(p.value, c.value) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

// A flag given an empty value still counts as changed, so changed cannot be inferred from the
// value alone.
TEST(FlagParse, EmptyValueCountsAsGiven) {
  EXPECT_TRUE(parse({"--config="}).changed);
  EXPECT_FALSE(parse({"x"}).changed);
}

struct FailCase {
  std::vector<std::string> args;
  Kind kind;
  std::string message;
};

// Arguments are handled left to right, so the first error or help request decides the result. "x
// -h --nope" is Help, while "--nope -h" is an error. In "-hc", h is met before c needs its value.
TEST(FlagParse, ErrorsAndHelp) {
  const std::vector<FailCase> cases = {
      {{"---config"}, Kind::Error, "bad flag syntax: ---config"},
      {{"--=x"}, Kind::Error, "bad flag syntax: --=x"},
      {{"--Config=/p"}, Kind::Error, "unknown flag: --Config"},
      {{"--c", "/p"}, Kind::Error, "unknown flag: --c"},
      {{"--verbose=1=2"}, Kind::Error, "unknown flag: --verbose"},
      {{"--config"}, Kind::Error, "flag needs an argument: --config"},
      {{"-c"}, Kind::Error, "flag needs an argument: 'c' in -c"},
      {{"-xc", "/p"}, Kind::Error, "unknown shorthand flag: 'x' in -xc"},
      {{"-C"}, Kind::Error, "unknown shorthand flag: 'C' in -C"},
      {{"-=c"}, Kind::Error, "unknown shorthand flag: '=' in -=c"},
      {{"-c", "/p", "--nope"}, Kind::Error, "unknown flag: --nope"},
      {{"--help"}, Kind::Help, ""},
      {{"--help=yes"}, Kind::Help, ""},
      {{"-h"}, Kind::Help, ""},
      {{"-hc"}, Kind::Help, ""},
      {{"x", "-h", "--nope"}, Kind::Help, ""},
      {{"--nope", "-h"}, Kind::Error, "unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.kind, c.kind) << label;
    EXPECT_EQ(p.outcome.message, c.message) << label;
  }
}

TEST(FlagParse, QuotesTheLetter) {
  const std::vector<std::pair<unsigned char, std::string>> cases = {
      {'x', "'x'"},       {'\'', "'\\''"},    {'\\', "'\\\\'"},   {'"', "'\"'"},
      {0x01, "'\\x01'"},  {'\t', "'\\t'"},    {'\n', "'\\n'"},    {0x1b, "'\\x1b'"},
      {0x7f, "'\\x7f'"},  {0x80, "'\\u0080'"}, {0xa0, "'\\u00a0'"}, {0xad, "'\\u00ad'"},
      {0xe9, "'\xc3\xa9'"}, {0xff, "'\xc3\xbf'"},
  };
  for (const auto& [byte, quoted] : cases) EXPECT_EQ(flag::quoteCharacter(byte), quoted) << int(byte);
  Parsed p = parse({std::string("-\x01z")});
  EXPECT_EQ(p.outcome.message, "unknown shorthand flag: '\\x01' in -\x01z");
  p = parse({std::string("-\xc3\xa9")});
  EXPECT_EQ(p.outcome.message, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9");
}

// The expected text is byte-exact: a two-space indent, three spaces before the description, and
// the default in double quotes.
TEST(FlagUsage, HelpBlockBytes) {
  flag::FlagSet set("./bin/portfolio", flag::ErrorHandling::ContinueOnError);
  set.StringP("config", "c", kDefault, kUsage);
  EXPECT_EQ(set.usageText(),
            "Usage of ./bin/portfolio:\n"
            "  -c, --config string   Configuration file used in initializing my portfolio. "
            "(default \"/home/ketterin/.config/quorrin/portfolio/pondrel.json\")\n");
}

// Entries are ordered by long name, not by declaration. Descriptions align to the widest name
// column. A name without a shorthand is padded where "-a, " would be. An empty default prints
// nothing.
TEST(FlagUsage, AlignsSeveralOptionsAndOmitsEmptyDefault) {
  flag::FlagSet set("p", flag::ErrorHandling::ContinueOnError);
  set.StringP("zone", "", "", "Zone.");
  set.StringP("a", "a", "x", "A.");
  EXPECT_EQ(set.usageText(),
            "Usage of p:\n"
            "  -a, --a string      A. (default \"x\")\n"
            "      --zone string   Zone.\n");
}

// Parsing changes the value, but the usage text still shows the declared default "d".
TEST(FlagUsage, ShowsDeclaredDefaultAfterParse) {
  flag::FlagSet set("p", flag::ErrorHandling::ContinueOnError);
  set.StringP("config", "c", "d", "u");
  std::vector<std::string> args = {"-c", "other"};
  set.parseArguments(args);
  EXPECT_EQ(set.usageText(), "Usage of p:\n  -c, --config string   u (default \"d\")\n");
}

// With argc 0 or a null argv, the name falls back to "portfolio". processArguments leaves out
// argv[0]. The last call restores the global state so later tests see an empty argument list.
TEST(ProcessArguments, NamesAndRest) {
  const char* none[] = {nullptr};
  EXPECT_EQ(flag::programName(0, none), "portfolio");
  EXPECT_EQ(flag::programName(0, nullptr), "portfolio");
  const char* argv[] = {"./srv", "-c", "x", nullptr};
  EXPECT_EQ(flag::programName(3, argv), "./srv");
  flag::setProcessArguments(3, argv);
  EXPECT_EQ(flag::CommandLine.name(), "./srv");
  ASSERT_EQ(flag::processArguments().size(), 2u);
  EXPECT_EQ(flag::processArguments()[1], "x");
  flag::setProcessArguments(0, none);
  EXPECT_EQ(flag::CommandLine.name(), "portfolio");
  EXPECT_TRUE(flag::processArguments().empty());
}

}  // namespace
