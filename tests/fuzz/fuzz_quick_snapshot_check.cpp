// libFuzzer target: the fast snapshot check must never accept what the full rules refuse, nor
// what an independent JSON grammar refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../cpp/strict_json_grammar.h"
#include "validation/quick_snapshot_check.h"
#include "validation/snapshot_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tavlo::quick_investigation_snapshot_ok(text) && !tavlo::validate_investigation_snapshot_fully(text)) std::abort();
  if (tavlo::quick_workspace_snapshot_ok(text) && !tavlo::validate_workspace_snapshot(text)) std::abort();
  if (tavlo::quick_protected_value_ok(text) && !tavlo::test::StrictJsonGrammar::accepts(text)) std::abort();
  return 0;
}
