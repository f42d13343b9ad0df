#pragma once
// The JSON texts exchanged with the page. Files travel as arrays of byte values; in memory they
// are kept as one byte buffer (a binary value), never as millions of separate JSON numbers.
#include <string>
#include <string_view>

#include "core/outcome.h"

namespace tavlo {

// Arrays of at least this many byte values are read as one binary value.
inline constexpr std::size_t kPageByteArrayMinimum = 256;

// Parses the page's message; a discarded value when the text is not one JSON value. Arrays made
// only of integers 0 to 255, at least kPageByteArrayMinimum long, become binary values.
Json parse_page_json(std::string_view text);

// The JSON text of a value for the page: binary values are written as plain arrays of byte
// values (nlohmann's own dump would wrap them in an object); text that is not valid UTF-8 is
// written with U+FFFD.
std::string page_json_text(const Json& value);

}  // namespace tavlo
