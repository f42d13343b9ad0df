// libFuzzer target: the host's reader of page messages and its writer of answers. Whatever is
// read must be written back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/page_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavlo::Json value = tavlo::parse_page_json(text);
  if (value.is_discarded()) return 0;
  const tavlo::Json again = tavlo::parse_page_json(tavlo::page_json_text(value));
  if (again != value && !(again.is_discarded() && value.is_discarded())) std::abort();
  return 0;
}
