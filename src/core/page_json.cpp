#include "core/page_json.h"

#include "core/json_bytes.h"
#include "fs/file_safety.h"
#include "fs/unicode_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tavlo {
namespace {

// Room for `size` bytes and what follows them, so closing brackets never copy a 100 MiB answer
// again; a large buffer asks for huge pages before it is filled.
void reserve_with_slack(std::string& out, std::size_t size) {
  if (out.capacity() >= size + 256) return;
  out.reserve(size + 256);
  advise_huge_pages(out.data(), out.capacity());
}

// "0," to "255," for every byte value, written four bytes at a time.
struct ByteTexts {
  char text[256][4];
  unsigned char length[256];
  ByteTexts() {
    for (unsigned b = 0; b < 256; ++b) {
      const int n = std::snprintf(text[b], sizeof text[b], "%u", b);
      length[b] = static_cast<unsigned char>(n);
      if (n < 4) text[b][n] = ',';
    }
  }
};

void append_bytes(const Json::binary_t& bytes, std::string& out) {
  static const ByteTexts texts;
  const std::size_t start = out.size();
  // Room for "255," per byte and the brackets; trimmed to what was written.
  reserve_with_slack(out, start + bytes.size() * 4 + 2);
  out.resize(start + bytes.size() * 4 + 2);
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, texts.text[b], 4);  // the comma rides along; the last one is overwritten
    p += texts.length[b] + 1;
  }
  if (!bytes.empty()) --p;
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// How many bytes a special byte (or the sequence it starts) takes once written, and how many
// input bytes it covers.
struct Written {
  std::size_t out, in;
};

Written written_size(std::string_view text, const char* p) {
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x80) {
    const std::size_t n = utf8_sequence_length(text, static_cast<std::size_t>(p - text.data()));
    return n == 0 ? Written{3, 1} : Written{n, n};  // an invalid byte becomes U+FFFD
  }
  const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
  return {short_escape ? 2u : 6u, 1};
}

char* write_special(std::string_view text, const char* p, Written size, char* dst) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x80) {
    if (size.out == 3 && size.in == 1) return static_cast<char*>(std::memcpy(dst, "\xEF\xBF\xBD", 3)) + 3;
    return static_cast<char*>(std::memcpy(dst, p, size.in)) + size.in;
  }
  (void)text;
  *dst++ = '\\';
  switch (c) {
    case '"': *dst++ = '"'; break;
    case '\\': *dst++ = '\\'; break;
    case '\b': *dst++ = 'b'; break;
    case '\f': *dst++ = 'f'; break;
    case '\n': *dst++ = 'n'; break;
    case '\r': *dst++ = 'r'; break;
    case '\t': *dst++ = 't'; break;
    default:
      *dst++ = 'u';
      *dst++ = '0';
      *dst++ = '0';
      *dst++ = kHex[c >> 4];
      *dst++ = kHex[c & 15];
  }
  return dst;
}

// A string as nlohmann writes it with its replacing error handler, in two passes: the exact size
// first, then the bytes, with runs of plain ASCII (most of a snapshot) copied sixteen at a time.
void append_string(std::string_view text, std::string& out) {
  const char* const end = text.data() + text.size();
  std::size_t size = 2;
  for (const char* p = text.data(); p < end;) {
    const char* special = skip_plain_json(p, end);
    size += static_cast<std::size_t>(special - p);
    if (special >= end) break;
    if (*special == '"' || *special == '\\') {  // by far the most common in snapshot text
      size += 2;
      p = special + 1;
      continue;
    }
    const Written w = written_size(text, special);
    size += w.out;
    p = special + w.in;
  }
  const std::size_t start = out.size();
  reserve_with_slack(out, start + size);
  out.resize(start + size);
  char* dst = out.data() + start;
  *dst++ = '"';
  const char* p = text.data();
  while (p < end) {
    // What is left to write is never shorter than what is left to read, so whole chunks fit.
    copy_plain_json(p, end, dst);
    if (p >= end) break;
    if (!json_special_byte(static_cast<unsigned char>(*p))) {
      *dst++ = *p++;
      continue;
    }
    if (*p == '"' || *p == '\\') {
      *dst++ = '\\';
      *dst++ = *p++;
      continue;
    }
    const Written w = written_size(text, p);
    dst = write_special(text, p, w, dst);
    p += w.in;
  }
  *dst = '"';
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
      append_string(key, out);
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
  } else if (value.is_string()) {
    append_string(value.get_ref<const std::string&>(), out);
  } else {
    out += value.dump();
  }
}

// A strict JSON reader for the page's messages, which may carry a 100 MiB snapshot text or a
// 25 MiB file as numbers: strings are scanned sixteen bytes at a time and arrays of byte values are
// collected into one buffer. Same grammar and values as nlohmann's reader (a repeated key keeps
// its last value), except that a lone UTF-16 surrogate escape reads as U+FFFD.
class PageReader {
 public:
  explicit PageReader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Json& out) {
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    skip_ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true") && (out = true, true);
      case 'f': return literal("false") && (out = false, true);
      case 'n': return literal("null") && (out = nullptr, true);
      default: return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string key;
      if (p_ >= end_ || *p_ != '"' || !string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      if (!value(out[key], depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Json::array();
      return true;
    }
    // Byte values first, as long as the array holds nothing else.
    Json::binary_t bytes;
    for (;;) {
      skip_ws();
      const char* start = p_;
      unsigned b = 0;
      int digits = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && digits < 4) {
        b = b * 10 + static_cast<unsigned>(*p_ - '0');
        ++p_;
        ++digits;
      }
      const bool plain_byte = digits > 0 && b <= 255 && !(digits > 1 && *start == '0') &&
                              (p_ >= end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && !(*p_ >= '0' && *p_ <= '9')));
      if (!plain_byte) {
        p_ = start;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(b));
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        if (bytes.size() >= kPageByteArrayMinimum) {
          out = Json::binary(std::move(bytes));
        } else {
          out = Json::array();
          for (std::uint8_t v : bytes) out.push_back(v);
        }
        return true;
      }
      return false;
    }
    out = Json::array();
    for (std::uint8_t v : bytes) out.push_back(v);
    for (;;) {
      out.push_back(nullptr);
      if (!value(out.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    const auto form = scan_json_number(p_, end_);
    if (!form) return false;
    const bool negative = form->negative, fraction = form->fraction, exponent = form->exponent;
    if (!fraction && !exponent) {
      // Integers as nlohmann keeps them: unsigned when not negative, signed when negative, and a
      // float only when they do not fit.
      if (!negative) {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // from_chars, not strtod: the host runs under the user's locale, whose decimal mark may be ",".
    double v = 0;
    const auto [end, error] = std::from_chars(start, p_, v);
    if (error == std::errc::result_out_of_range) {
      // Too large fails as in nlohmann's reader; too small to tell from zero reads as zero.
      const std::string_view digits(start, static_cast<std::size_t>(p_ - start));
      if (digits.find("e-") == std::string_view::npos && digits.find("E-") == std::string_view::npos) return false;
      v = negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != p_ || !std::isfinite(v)) {
      return false;
    }
    out = v;
    return true;
  }

  // The raw length of the string whose opening quote is at p_ (up to its closing quote), or
  // npos when it has none.
  std::size_t raw_length() const {
    const char* p = p_ + 1;
    for (;;) {
      p = skip_plain_json(p, end_);
      if (p >= end_) return std::string::npos;
      if (*p == '"') return static_cast<std::size_t>(p - (p_ + 1));
      p += *p == '\\' ? 2 : 1;
    }
  }

  // The string whose opening quote is at p_, decoded into `out`, which is sized once.
  bool string(std::string& out) {
    const std::size_t raw = raw_length();
    if (raw == std::string::npos) return false;
    if (raw >= (std::size_t{1} << 21)) {
      out.reserve(raw + 16);
      advise_huge_pages(out.data(), out.capacity());
    }
    out.resize(raw + 16);
    const char* p = p_ + 1;
    char* const written = decode_json_string(p, end_, out.data());
    if (!written) return false;
    out.resize(static_cast<std::size_t>(written - out.data()));
    p_ = p;
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
};

}  // namespace

Json parse_page_json(std::string_view text) {
  Json value;
  if (!PageReader(text).read(value)) return Json(Json::value_t::discarded);
  return value;
}

std::string page_json_text(const Json& value) {
  std::string out;
  append_value(value, out);
  return out;
}

}  // namespace tavlo
