#include "bridge/command_bodies.h"

namespace tavlo {

Outcome export_file(AuthorizedInvestigationRoots&, FileDialogs&, const std::string&, const std::string&, const std::string&,
                    const std::optional<std::string>&, const Bytes&) {
  return Outcome::fail("Exports are not available yet.");
}
Outcome export_investigation_archive(AuthorizedInvestigationRoots&, FileDialogs&, const std::string&, const std::string&) {
  return Outcome::fail("Investigation archives are not available yet.");
}
Outcome export_workspace_archive(AuthorizedInvestigationRoots&, FileDialogs&, const std::string&, const std::string&,
                                 const std::string&, const std::string&) {
  return Outcome::fail("Workspace packages are not available yet.");
}

}  // namespace tavlo
