// libFuzzer target: the snapshot validators and the strict JSON reader on arbitrary text. The
// reader is compared with an independent grammar: any text one accepts and the other refuses aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../cpp/strict_json_grammar.h"
#include "validation/json_reader.h"
#include "validation/snapshot_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavlo::validate_workspace_snapshot(text);
  (void)tavlo::validate_investigation_snapshot(text);
  auto value = tavlo::read_json_strict(text);
  if (value.ok() != tavlo::test::StrictJsonGrammar::accepts(text)) std::abort();
  if (value) {
    // What the reader accepts writes back as text it reads again to the same value.
    auto again = tavlo::read_json_strict(tavlo::write_json_compact(*value));
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
