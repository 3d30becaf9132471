// The portfolio server: start-up, serving and the orderly stop.
#include <cstdlib>
#include <string>

#include "config/registry.h"
#include "flag/flag_set.h"
#include "types.h"

std::string CONFIG_FILE;
ConfigStructure config;

// ---- command line ----------------------------------------------------------

void parseCLI() {
  flag::CommandLine.StringP("config", "c", "/home/ketterin/.config/quorrin/portfolio/pondrel.json",
                            "Configuration file used in initializing my portfolio.");
  flag::CommandLine.Parse(flag::processArguments());
  cfg::processRegistry.BindPFlags(flag::CommandLine);
  CONFIG_FILE = cfg::processRegistry.GetString("config");
}

// ---- configuration ---------------------------------------------------------

// A missing or malformed file is no reason to stop: the record keeps what
// was decoded, or its empty start values.
void parseConfig() {
  cfg::processRegistry.SetConfigType("json");
  cfg::processRegistry.SetConfigFile(CONFIG_FILE);
  cfg::processRegistry.ReadInConfig();
  cfg::processRegistry.Unmarshal(config, kConfigStructureFields);
}

// ---- serving ---------------------------------------------------------------

void serve() { std::exit(0); }

int main(int argc, char** argv) {
  flag::setProcessArguments(argc, argv);
  parseCLI();
  parseConfig();
  serve();
}
