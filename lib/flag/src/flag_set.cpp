/*
 * Registers string options and parses a process's argument list against them. Each option lives in
 * its own heap Flag, so the pointer StringP hands out keeps pointing at the current value however
 * many options follow. Parsing writes straight into that value and marks it changed.
 * parseArguments walks the list once: it passes plain words and everything after "--" to args_,
 * and hands each dash word to parseLong or parseShort, which move the shared index past any value
 * they consume. The first Help or Error outcome stops the walk, and usageText lists the options
 * sorted by name.
 */
#include "flag/flag_set.h"

#include <algorithm>

namespace flag {
namespace {

ParseOutcome failure(std::string message) {
  return {ParseOutcome::Kind::Error, std::move(message)};
}

ParseOutcome help() { return {ParseOutcome::Kind::Help, {}}; }

void assign(Flag& f, std::string_view value) {
  f.value.assign(value);
  f.changed = true;
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::string* FlagSet::StringP(std::string_view name, std::string_view shorthand,
                              std::string_view value, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  // Only the first letter of the shorthand is kept, because findShort matches a single character.
  f->shorthand = shorthand.substr(0, 1);
  f->usage = usage;
  f->defValue = value;
  f->value = value;
  flags_.push_back(std::move(f));
  return &flags_.back()->value;
}

Flag* FlagSet::findLong(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::findShort(char letter) {
  for (auto& f : flags_)
    if (f->shorthand.size() == 1 && f->shorthand[0] == letter) return f.get();
  return nullptr;
}

const Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// Sorts a copy of the pointers, so flags_ keeps its registration order, which decides which of two
// same-named flags a lookup finds.
void FlagSet::visitAll(const std::function<void(const Flag&)>& visit) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) visit(*f);
}

ParseOutcome FlagSet::parseArguments(std::span<const std::string> arguments) {
  parsed_ = true;
  for (size_t i = 0; i < arguments.size();) {
    const std::string& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != '-') {  // empty, lone "-", or no dash
      args_.push_back(arg);
      ++i;
      continue;
    }
    if (arg == "--") {
      args_.insert(args_.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   arguments.end());
      break;
    }
    // Here arg has at least two bytes, starts with "-" and is not "--", so "--x..." goes to
    // parseLong and "-x..." goes to parseShort.
    ParseOutcome outcome = arg[1] == '-' ? parseLong(arguments, i) : parseShort(arguments, i);
    if (outcome.kind != ParseOutcome::Kind::Ok) return outcome;
  }
  return {};
}

// --name, --name=value, or --name followed by its value; `index` moves past
// everything consumed.
ParseOutcome FlagSet::parseLong(std::span<const std::string> arguments, size_t& index) {
  const std::string& arg = arguments[index++];
  std::string_view rest = std::string_view(arg).substr(2);
  // rest is never empty here because a lone "--" was handled by the caller. A third dash or "--=v"
  // is rejected.
  if (rest[0] == '-' || rest[0] == '=') return failure("bad flag syntax: " + arg);
  size_t eq = rest.find('=');
  std::string_view name = rest.substr(0, eq);
  Flag* f = findLong(name);
  if (f == nullptr) {
    // "--help" asks for help only when no flag has taken that name.
    if (name == "help") return help();
    return failure("unknown flag: --" + std::string(name));
  }
  if (eq != std::string_view::npos) {
    assign(*f, rest.substr(eq + 1));
  } else if (index < arguments.size()) {
    assign(*f, arguments[index++]);  // taken whatever it looks like
  } else {
    return failure("flag needs an argument: " + arg);
  }
  return {};
}

// A group of short options; a text option takes the rest of the argument, so
// only the first letter is ever looked at.
ParseOutcome FlagSet::parseShort(std::span<const std::string> arguments, size_t& index) {
  const std::string& arg = arguments[index++];
  std::string_view group = std::string_view(arg).substr(1);
  if (group.starts_with("test.")) return {};  // test-runner options pass silently
  char letter = group[0];
  Flag* f = findShort(letter);
  if (f == nullptr) {
    if (letter == 'h') return help();
    return failure("unknown shorthand flag: " + quoteCharacter(static_cast<unsigned char>(letter)) +
                   " in -" + std::string(group));
  }
  // "-p=80" and "-p80" both store "80". "-p=" is only two bytes long, so the next branch stores
  // "=" as the value.
  if (group.size() > 2 && group[1] == '=') {
    assign(*f, group.substr(2));
  } else if (group.size() > 1) {
    assign(*f, group.substr(1));
  } else if (index < arguments.size()) {
    assign(*f, arguments[index++]);
  } else {
    return failure("flag needs an argument: " + quoteCharacter(static_cast<unsigned char>(letter)) +
                   " in -" + std::string(group));
  }
  return {};
}

std::string FlagSet::usageText() const {
  std::vector<std::pair<std::string, const Flag*>> lines;
  size_t widest = 0;
  visitAll([&](const Flag& f) {
    std::string head = f.shorthand.empty() ? "      --" : "  -" + f.shorthand + ", --";
    head += f.name + " string";
    widest = std::max(widest, head.size());
    lines.emplace_back(std::move(head), &f);
  });
  std::string text = "Usage of " + name_ + ":\n";
  for (auto& [head, f] : lines) {
    text += head;
    // Pads every head to the widest one plus three spaces, so all usage texts start in one column.
    // Both "  -p, --" and "      --" are eight bytes wide.
    text.append(widest - head.size() + 3, ' ');
    text += f->usage;
    if (!f->defValue.empty()) text += " (default \"" + f->defValue + "\")";
    text += '\n';
  }
  return text;
}

}  // namespace flag
