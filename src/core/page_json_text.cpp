/*
 * Turns a Json tree into text by recursive descent, appending every piece to one shared string.
 * Objects and arrays are walked here rather than dumped whole, because a binary value may sit at
 * any depth below them and must come out as a plain number array.
 */
#include "core/outcome.h"

namespace tavlo {
namespace {

void append_bytes(const Json::binary_t& bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    const unsigned b = bytes[i];
    int n = 0;
    // No leading zeros: 7 gives "7" and 42 gives "42". For 205 the middle digit is 205 / 10 % 10 =
    // 0, kept because the test looks at the whole value.
    if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) digits[n++] = static_cast<char>('0' + b / 10 % 10);
    digits[n++] = static_cast<char>('0' + b % 10);
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += ']';
}

void append_value(const Json& value, std::string& out) {
  if (value.is_binary()) {
    append_bytes(value.get_binary(), out);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, child] : value.items()) {
      if (!first) out += ',';
      first = false;
      out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      append_value(child, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      append_value(value[i], out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string page_json_text(const Json& value) {
  std::string out;
  append_value(value, out);
  return out;
}

}  // namespace tavlo
