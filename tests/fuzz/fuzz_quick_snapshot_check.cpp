// libFuzzer target: the fast snapshot check must never accept what the full rules refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "validation/quick_snapshot_check.h"
#include "validation/snapshot_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tavlo::quick_investigation_snapshot_ok(text) && !tavlo::validate_investigation_snapshot_fully(text)) std::abort();
  if (tavlo::quick_workspace_snapshot_ok(text) && !tavlo::validate_workspace_snapshot(text)) std::abort();
  return 0;
}
