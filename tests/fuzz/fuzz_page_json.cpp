// libFuzzer target: the host's reader of page messages and its writer of answers. Whatever is
// read must be written back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/page_json.h"

namespace {

// The value with its byte buffers spelled out as arrays, as nlohmann's own reader gives them.
tavlo::Json expanded(const tavlo::Json& value) {
  if (value.is_binary()) return tavlo::Json(std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end()));
  if (value.is_array() || value.is_object()) {
    tavlo::Json out = value;
    for (auto& child : out) child = expanded(child);
    return out;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavlo::Json value = tavlo::parse_page_json(text);
  // The same verdict and value as nlohmann's reader, apart from the lone surrogates it refuses,
  // numbers too small to tell from zero, and a NUL byte, which it takes for the end of the text
  // (the host's messages are C strings and never hold one).
  const tavlo::Json reference = tavlo::Json::parse(text, nullptr, false);
  auto holds = [&](std::string_view piece) { return text.find(piece) != std::string_view::npos; };
  if (!holds("\\ud") && !holds("\\uD") && !holds("e-") && !holds("E-") && !holds(std::string_view("\0", 1))) {
    if (reference.is_discarded() != value.is_discarded()) std::abort();
    if (!value.is_discarded() && expanded(value) != reference) std::abort();
  }
  if (value.is_discarded()) return 0;
  const tavlo::Json again = tavlo::parse_page_json(tavlo::page_json_text(value));
  if (again != value && !(again.is_discarded() && value.is_discarded())) std::abort();
  return 0;
}
