// The portfolio server: start-up, serving and the orderly stop.
#include <cstdlib>
#include <string>

#include "types.h"

std::string CONFIG_FILE;
ConfigStructure config;

// ---- command line ----------------------------------------------------------

void parseCLI() {}

// ---- configuration ---------------------------------------------------------

void parseConfig() {}

// ---- serving ---------------------------------------------------------------

void serve() { std::exit(0); }

int main() {
  parseCLI();
  parseConfig();
  serve();
}
