#pragma once
// Reads a file line by line through one fixed buffer, so that a hostile file
// cannot make us hold more than one bounded line at a time.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace fileserver {

class LineReader {
 public:
  enum class Status { kLine, kEnd, kFailed };

  // Lines of maxLength bytes or more (line feed not counted) fail.
  LineReader(std::FILE* file, std::size_t maxLength);

  // The next line without its line feed; kFailed on a read error or an
  // over-long line, after which the reader stays failed.
  Status next(std::string_view& line);

 private:
  bool fill();

  std::FILE* file_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace fileserver
