#include <cstdlib>

#include "bridge/command_bodies.h"

namespace tavlo {

std::filesystem::path default_config_root() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".config";
}

Outcome read_global_config(const std::filesystem::path&) {
  return Outcome::fail("The global config is not available yet.");
}
Outcome write_global_config(const std::filesystem::path&, const std::string&) {
  return Outcome::fail("The global config is not available yet.");
}

}  // namespace tavlo
