#pragma once
#include <string>

#include "cfg/decode.h"

// The configuration record, filled once from the JSON file at start-up and
// only read afterwards. Keys: "domain", "router_port", "webpage_dir",
// "webpage_port". Ports stay text, exactly as configured.
struct ConfigStructure {
  std::string Domain;
  std::string RouterPort;
  std::string WebpageDir;
  std::string WebpagePort;
};

// The record's keys, field by field, in declaration order.
inline constexpr cfg::Field<ConfigStructure> kConfigStructureFields[] = {
    {"domain", &ConfigStructure::Domain},
    {"router_port", &ConfigStructure::RouterPort},
    {"webpage_dir", &ConfigStructure::WebpageDir},
    {"webpage_port", &ConfigStructure::WebpagePort},
};
