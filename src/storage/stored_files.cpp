#include "bridge/command_bodies.h"

namespace tavlo {

Outcome store_investigation_file(AuthorizedInvestigationRoots&, const std::string&, const std::string&, const std::string&, const Bytes&) {
  return Outcome::fail("Storing investigation files is not available yet.");
}
Outcome read_investigation_file(AuthorizedInvestigationRoots&, const std::string&, const std::string&) {
  return Outcome::fail("Reading investigation files is not available yet.");
}

}  // namespace tavlo
