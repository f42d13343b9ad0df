// libFuzzer target: the snapshot validators and the strict JSON reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "validation/json_reader.h"
#include "validation/snapshot_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavlo::validate_workspace_snapshot(text);
  (void)tavlo::validate_investigation_snapshot(text);
  if (auto value = tavlo::read_json_strict(text)) (void)tavlo::write_json_compact(*value);
  return 0;
}
