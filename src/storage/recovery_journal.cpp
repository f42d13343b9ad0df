#include "bridge/command_bodies.h"

namespace tavlo {

Outcome write_investigation_recovery(AuthorizedInvestigationRoots&, const std::string&, const std::string&, std::uint64_t) {
  return Outcome::fail("Recovery journals are not available yet.");
}
Outcome delete_investigation_recovery(AuthorizedInvestigationRoots&, const std::string&, std::optional<std::uint64_t>) {
  return Outcome::fail("Recovery journals are not available yet.");
}

}  // namespace tavlo
