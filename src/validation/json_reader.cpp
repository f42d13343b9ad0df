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

// Builds the value through nlohmann's own DOM builder and adds the depth and duplicate checks.
class GuardedSax {
 public:
  GuardedSax(Json& root, JsonReadOptions options) : dom_(root, false), options_(options) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (options_.unique_keys) object_keys_.emplace_back();
    return enter() && dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    if (options_.unique_keys) object_keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool key(std::string& k) {
    if (options_.unique_top_level_keys && depth_ == 1 && !top_keys_.insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    if (options_.unique_keys && !object_keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = strip_exception_prefix(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kJsonReaderMaxDepth) {
      error_ = "nesting exceeds the maximum depth of " + std::to_string(kJsonReaderMaxDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JsonReadOptions options_;
  int depth_ = 0;
  std::set<std::string> top_keys_;
  std::vector<std::set<std::string>> object_keys_;
  std::string error_;
};

}  // namespace

Result<Json> read_json_strict(std::string_view text, JsonReadOptions options) {
  std::string repaired;
  if (may_hold_surrogate_escape(text) && repair_lone_surrogates(text, repaired)) text = repaired;
  Json value;
  GuardedSax sax(value, options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return failure(strip_exception_prefix(e.what()));
  }
  if (!ok) return failure(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return value;
}

std::string write_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavlo
