/*
 * Maps service names to TCP ports. The constructor loads a built-in list; addServicesFile reads a
 * size-bounded services file and passes its text to addServicesText, whose entries add to or
 * replace earlier ones. find and the store both fold ASCII case, so lookups ignore it.
 * hostServices builds one shared table from the host file on first use.
 */
#include "net/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net/unique_fd.h"

namespace net {
namespace {

// Hostile or corrupt host files must not cost unbounded memory.
constexpr size_t kMaxServicesFile = 4u << 20;
// Longer names are neither stored nor looked up, so find never matches one.
constexpr size_t kMaxNameLength = 256;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits off the next blank-separated field of line; empty when none is left.
std::string_view nextField(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// "80/tcp" -> 80; anything but a TCP entry with a port in range -> nothing.
std::optional<int> tcpPort(std::string_view field) {
  size_t slash = field.find('/');
  // One to five digits only, so the sum below is at most 99999 and cannot overflow: "80/tcp" has
  // its slash at 2 and gives 80, while "/tcp" and "123456/tcp" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  if (field.substr(slash + 1) != "tcp") return std::nullopt;
  int port = 0;
  for (char c : field.substr(0, slash)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

ServiceTable::ServiceTable() {
  static constexpr struct {
    const char* name;
    int port;
  } kBuiltIn[] = {
      {"ftp", 21},     {"ftps", 990},   {"gopher", 70}, {"http", 80},   {"https", 443},
      {"imap2", 143},  {"imap3", 220},  {"imaps", 993}, {"pop3", 110},  {"pop3s", 995},
      {"smtp", 25},    {"submissions", 465},            {"ssh", 22},    {"telnet", 23},
  };
  for (const auto& entry : kBuiltIn) ports_[entry.name] = entry.port;
}

void ServiceTable::addServicesText(std::string_view text) {
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still read, and the text is consumed before any continue
    // below.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    line = line.substr(0, line.find('#'));
    std::string_view name = nextField(line);
    std::optional<int> port = tcpPort(nextField(line));
    if (name.empty() || !port) continue;
    // The loop starts at the name itself, so "http 80/tcp www" maps both http and www to 80; a
    // later line with the same name replaces it, built-ins included.
    for (std::string_view alias = name; !alias.empty(); alias = nextField(line))
      if (alias.size() <= kMaxNameLength) ports_[lowered(alias)] = *port;
  }
}

void ServiceTable::addServicesFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string text;
  char buffer[16384];
  // Stops at end of file or on a read error and keeps what was read; EINTR retries the read.
  while (text.size() < kMaxServicesFile) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kMaxServicesFile) text.resize(kMaxServicesFile);
  // A line cut by the limit is dropped rather than read as a shorter name.
  if (text.size() == kMaxServicesFile) text.resize(text.rfind('\n') + 1);
  addServicesText(text);
}

std::optional<int> ServiceTable::find(std::string_view name) const {
  if (name.size() > kMaxNameLength) return std::nullopt;
  auto it = ports_.find(lowered(name));
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

const ServiceTable& hostServices() {
  // Built on the first call under thread-safe static initialization; a file that cannot be opened
  // leaves only the built-in entries.
  static const ServiceTable table = [] {
    ServiceTable t;
    t.addServicesFile(kHostServicesFile);
    return t;
  }();
  return table;
}

}  // namespace net
