#pragma once
#include <string>

// The configuration record, filled once from the JSON file at start-up and
// only read afterwards. Keys: "domain", "router_port", "webpage_dir",
// "webpage_port". Ports stay text, exactly as configured.
struct ConfigStructure {
  std::string Domain;
  std::string RouterPort;
  std::string WebpageDir;
  std::string WebpagePort;
};
