#include "validation/json_reader.h"

#include "fs/unicode_text.h"

#include <cstring>
#include <set>
#include <vector>

namespace tavlo {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit value of a "\uXXXX" escape starting at `pos` (the backslash), or -1.
int escape_unit(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool may_hold_surrogate_escape(std::string_view s) {
  for (std::size_t pos = 0; (pos = s.find("\\u", pos)) != std::string_view::npos; pos += 2)
    if (pos + 2 < s.size() && (s[pos + 2] == 'd' || s[pos + 2] == 'D')) return true;
  return false;
}

// Rewrites every unpaired surrogate escape inside strings as "\ufffd". Walks strings so that an
// escaped backslash followed by "ud800" is left alone. Returns false when nothing had to change.
bool repair_lone_surrogates(std::string_view s, std::string& out) {
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escape_unit(s, i);
    if (unit < 0) {
      ++i;  // skip the escaped character
      continue;
    }
    bool pairs = false;
    code_point_of_utf16_escape(static_cast<unsigned>(unit), escape_unit(s, i + 6), pairs);
    if (pairs) {
      i += 11;
      continue;
    }
    if (is_utf16_surrogate(static_cast<unsigned>(unit))) {
      if (!changed) out.reserve(s.size());
      out.append(s.substr(copied, i - copied));
      out.append("\\ufffd");
      copied = i + 6;
      changed = true;
    }
    i += 5;
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

std::string strip_exception_prefix(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what[0] == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// Builds the value through the library's public SAX interface, with the depth and duplicate checks.
class GuardedSax : public nlohmann::json_sax<Json> {
 public:
  GuardedSax(Json& root, JsonReadOptions options) : root_(root), options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (options_.unique_keys) object_keys_.emplace_back();
    open_.push_back(put_container(Json::object()));
    return true;
  }
  bool end_object() override {
    if (options_.unique_keys) object_keys_.pop_back();
    return leave();
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    open_.push_back(put_container(Json::array()));
    return true;
  }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    if (options_.unique_top_level_keys && depth_ == 1 && !top_keys_.insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    if (options_.unique_keys && !object_keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    // A key given twice keeps its last value, as the library's own reader does.
    slot_ = &(*open_.back())[k];
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) override {
    error_ = strip_exception_prefix(ex.what());
    error_position_ = position;
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }

 private:
  bool enter() {
    if (++depth_ > kJsonReaderMaxDepth) {
      error_ = "nesting exceeds the maximum depth of " + std::to_string(kJsonReaderMaxDepth);
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    open_.pop_back();
    return true;
  }
  // Places a value where the text puts it: the root, the next array element or the keyed slot.
  // Containers are filled while open, so the pointers kept to them stay valid.
  Json* put_container(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json&& v) {
    put_container(std::move(v));
    return true;
  }

  Json& root_;
  JsonReadOptions options_;
  int depth_ = 0;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::set<std::string> top_keys_;
  std::vector<std::set<std::string>> object_keys_;
  std::string error_;
  std::size_t error_position_ = 0;
};

void replace_last(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

Result<Json> read_json_strict(std::string_view text, JsonReadOptions options) {
  std::string repaired;
  if (may_hold_surrogate_escape(text) && repair_lone_surrogates(text, repaired)) text = repaired;
  // The library's lexer takes a NUL byte outside a string as the end of the input, whatever the
  // range given, so the bytes after it would go unchecked. A raw NUL is never JSON: read with the
  // first one made U+0001, which the lexer refuses everywhere, and name it as what it was.
  const std::size_t nul = text.find('\0');
  std::string masked;
  if (nul != std::string_view::npos) {
    masked.assign(text);
    masked[nul] = '\x01';
    text = masked;
  }
  Json value;
  GuardedSax sax(value, options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax, Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return failure(strip_exception_prefix(e.what()));
  }
  if (ok && nul != std::string_view::npos) return failure("invalid JSON");  // unreachable: U+0001 is never accepted
  if (!ok) {
    std::string error = sax.error().empty() ? std::string("invalid JSON") : sax.error();
    if (nul != std::string_view::npos && sax.error_position() == nul + 1) {
      replace_last(error, "<U+0001>", "<U+0000>");
      replace_last(error, "U+0001 (SOH) must be escaped to \\u0001", "U+0000 (NUL) must be escaped to \\u0000");
    }
    return failure(std::move(error));
  }
  return value;
}

std::string write_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavlo
