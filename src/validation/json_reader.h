#pragma once
// The strict JSON reader for snapshots and journals: nothing but white space after the value, a
// nesting guard of 128 levels, integers kept apart from unsigned 64-bit values and floats, and
// lone UTF-16 surrogate escapes (which the page's JSON writer can produce) read as U+FFFD so one
// broken character never makes a document unreadable.
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "fs/result.h"

namespace tavlo {

inline constexpr int kJsonReaderMaxDepth = 128;

struct JsonReadOptions {
  // Refuse a key given twice in the top-level object (the journal's own fields).
  bool unique_top_level_keys = false;
  // Refuse a key given twice in any object (strict formats such as the package manifest).
  bool unique_keys = false;
};

// On failure the sentence is the reader's own description of the problem.
Result<Json> read_json_strict(std::string_view text, JsonReadOptions options = {});

// Compact text with object keys in byte order and non-ASCII characters written as they are.
std::string write_json_compact(const Json& value);

}  // namespace tavlo
