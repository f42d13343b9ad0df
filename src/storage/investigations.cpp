#include "bridge/command_bodies.h"

namespace tavlo {

// Placeholder bodies until the storage commands land.
Outcome create_investigation(AuthorizedInvestigationRoots&, const std::string&, const std::string&, const std::string&) {
  return Outcome::fail("Creating investigations is not available yet.");
}
Outcome open_investigation(AuthorizedInvestigationRoots&, const std::string&) {
  return Outcome::fail("Opening investigations is not available yet.");
}
Outcome save_investigation(AuthorizedInvestigationRoots&, const std::string&, const std::string&) {
  return Outcome::fail("Saving investigations is not available yet.");
}
Outcome pick_investigation_folder(AuthorizedInvestigationRoots&, FileDialogs&) {
  return Outcome::fail("Picking investigation folders is not available yet.");
}
Outcome pick_investigation_parent_folder(AuthorizedInvestigationRoots&, FileDialogs&) {
  return Outcome::fail("Picking investigation folders is not available yet.");
}

}  // namespace tavlo
