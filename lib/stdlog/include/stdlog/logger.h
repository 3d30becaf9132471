#pragma once
// The process-wide standard logger: every line goes to standard error, begun by
// the local date and time ("2006/01/02 15:04:05 ") and written whole, in one
// write under a lock, so lines of concurrent threads never interleave.
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace stdlog {

// Writes the message as one line: header, message, and a newline unless the
// message already ends with one. A failed write is dropped; a broken pipe on
// standard error ends the process by SIGPIPE, whichever thread wrote.
void println(std::string_view message);

// Formatted print: each "%v" or "%s" in format is replaced, in order, by the
// next operand; other characters are copied as they stand.
void printf(std::string_view format, std::initializer_list<std::string_view> operands);

// Builds the message of printf without writing it (shared with the tests).
std::string format(std::string_view format, std::initializer_list<std::string_view> operands);

// Appends the 20-character line header for a wall-clock time in the zone
// chosen once per process.
void appendHeader(std::string& line, std::time_t when);

// Writes one line header + message to a descriptor (tests use a pipe).
void writeLine(int fd, std::string_view message);

// Redirects the logger's output (tests); standard error by default.
void setOutputForTesting(int fd);

}  // namespace stdlog
