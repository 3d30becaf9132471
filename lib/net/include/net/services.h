#pragma once
// TCP service names for port texts that are not numbers, beside the host's
// own service look-up: a built-in list with the TCP entries of a services
// file (names and aliases) added over it. Names are matched without regard
// to ASCII case.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace net {

inline constexpr const char* kHostServicesFile = "/etc/services";

class ServiceTable {
 public:
  // The built-in list only.
  ServiceTable();

  // Adds the TCP entries of services-file text ("name port/proto aliases #
  // comment" lines); malformed lines and ports outside 0..65535 are skipped.
  void addServicesText(std::string_view text);
  // Adds the file at path; a missing or unreadable file adds nothing. At most
  // the first few MiB are read.
  void addServicesFile(const std::string& path);

  std::optional<int> find(std::string_view name) const;

 private:
  std::unordered_map<std::string, int> ports_;
};

// The built-in list plus /etc/services, read once per process on first use;
// safe to call from any thread.
const ServiceTable& hostServices();

}  // namespace net
