#pragma once
// The configuration registry: the values read from one JSON configuration
// file, plus command-line options bound by name, decoded into a record.
// Every operation reports failure as a value and writes nothing anywhere.
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cfg/decode.h"
#include "cfg/status.h"
#include "cfg/value.h"
#include "flag/flag_set.h"

namespace cfg {

// A bound on what is read from the file, so that a path naming an endless
// device, or a huge hostile document, cannot exhaust memory: a parsed value
// takes about a hundred bytes, and "[1,1,...]" spends two bytes per value.
// A configuration of a few keys is far below it.
inline constexpr size_t kMaxConfigBytes = size_t{4} << 20;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void SetConfigType(std::string_view type) { configType_ = type; }
  // An empty path changes nothing.
  void SetConfigFile(std::string_view path);
  // Reads and parses the explicit file; the file values change only on success.
  Status ReadInConfig();
  // Binds every option of the set under its lower-cased long name.
  Status BindPFlags(const flag::FlagSet& set);
  // A command-line value that was given, else the file's value, else the
  // option's default; "" when none holds the key.
  std::string GetString(std::string_view key) const;

  template <class Record>
  Status Unmarshal(Record& target, std::span<const Field<Record>> fields) const {
    Value input = decodingInput();
    return decodeRecord(input, target, fields);
  }

  template <class Record, size_t N>
  Status Unmarshal(Record& target, const Field<Record> (&fields)[N]) const {
    return Unmarshal(target, std::span<const Field<Record>>(fields, N));
  }

  // The file values with empty values and emptied trees dropped, member names
  // holding dots split into nested trees, and the bound options added.
  Value decodingInput() const;
  const Value& fileValues() const { return fileValues_; }

 private:
  std::string configType_;
  std::string configFile_;
  Value fileValues_ = Value::object();
  std::map<std::string, const flag::Flag*, std::less<>> flags_;
};

// The process-wide registry.
extern Registry processRegistry;

// Reads a whole file, at most `limit` bytes. A path that holds a NUL names no
// file that can be opened.
Status readFile(const std::string& path, size_t limit, std::string& out);

// Deep copy without recursion.
Value cloneValue(const Value& source);

}  // namespace cfg
