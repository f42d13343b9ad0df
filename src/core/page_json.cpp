#include "core/page_json.h"

#include "core/json_bytes.h"
#include "fs/file_safety.h"
#include "fs/unicode_text.h"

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
#if defined(__SSE2__)
    // What is left to write is never shorter than what is left to read, so whole chunks fit.
    while (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chunk);
      const int mask = json_special_mask(chunk);
      if (mask != 0) {
        const int k = __builtin_ctz(static_cast<unsigned>(mask));
        p += k;
        dst += k;
        break;
      }
      p += 16;
      dst += 16;
    }
#endif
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

// Builds the value like nlohmann's DOM parser, but collects runs of byte values in a buffer.
class PageSax {
 public:
  explicit PageSax(Json& root) : root_(root) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!frames_.empty() && frames_.back().collecting && v <= 255) {
      frames_.back().bytes.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return add(Json(v));
  }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object(), false); }
  bool start_array(std::size_t) { return open(Json::array(), true); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    Frame& frame = frames_.back();
    if (frame.collecting && frame.bytes.size() >= kPageByteArrayMinimum) *frame.value = Json::binary(std::move(frame.bytes));
    else spill(frame);
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json* value;
    bool collecting;  // an array that so far holds only byte values, kept in `bytes`
    Json::binary_t bytes;
  };

  static constexpr std::size_t kMaxDepth = 512;

  // The collected bytes become ordinary elements: the array holds something else too.
  static void spill(Frame& frame) {
    if (!frame.collecting) return;
    frame.collecting = false;
    for (std::uint8_t b : frame.bytes) frame.value->push_back(b);
    frame.bytes.clear();
  }

  bool open(Json&& container, bool collecting) {
    if (frames_.size() >= kMaxDepth) return false;
    Json* slot = place(std::move(container));
    frames_.push_back({slot, collecting, {}});
    return true;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  // Puts a value into the open container (a repeated key keeps its last value), or makes it the
  // root. A container's address stays valid while it is open: its parent gains nothing meanwhile.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_object()) {
      Json& slot = (*frame.value)[key_];
      slot = std::move(value);
      return &slot;
    }
    spill(frame);
    frame.value->push_back(std::move(value));
    return &frame.value->back();
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

Json parse_page_json(std::string_view text) {
  Json value;
  PageSax sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  return ok ? value : Json(Json::value_t::discarded);
}

std::string page_json_text(const Json& value) {
  std::string out;
  append_value(value, out);
  return out;
}

}  // namespace tavlo
