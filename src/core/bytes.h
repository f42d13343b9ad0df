#pragma once
// Byte arguments and answers: the page sends and receives them as JSON arrays of 0..255.
#include <cstdint>
#include <vector>

namespace tavlo {

using Bytes = std::vector<std::uint8_t>;

}  // namespace tavlo
