#pragma once
// Byte scanning for the quick check of snapshot JSON: most of a snapshot is plain ASCII that needs
// no attention, so it is skipped sixteen bytes at a time.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fs/unicode_text.h"

namespace tavlo {

// A byte inside a JSON string that needs attention: a quote, a backslash, a control character or
// any byte of a non-ASCII character.
inline bool json_special_byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if defined(__SSE2__)
// One bit per special byte of the sixteen.
inline int json_special_mask(__m128i chunk) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  // Signed compare: bytes 0x80 and up are negative, so "less than space" also catches them.
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                       _mm_cmplt_epi8(chunk, space));
  return _mm_movemask_epi8(special);
}
#endif

// Eight bytes at once: true when any is special.
inline bool json_word_has_special(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t quote = x ^ (ones * '"');
  const std::uint64_t backslash = x ^ (ones * '\\');
  const std::uint64_t has_quote = (quote - ones) & ~quote & highs;
  const std::uint64_t has_backslash = (backslash - ones) & ~backslash & highs;
  const std::uint64_t has_control = (x - ones * 0x20) & ~x & highs;
  return (has_quote | has_backslash | has_control | (x & highs)) != 0;
}

// The first special byte at or after `p`, or `end`.
inline const char* skip_plain_json(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int mask = json_special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (json_word_has_special(word)) break;
    p += 8;
  }
  while (p < end && !json_special_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The JSON number starting at `p`, by the grammar alone: `p` moves past it and the answer tells
// its form; nullopt when the text there is not a number.
struct JsonNumberForm {
  bool negative = false, fraction = false, exponent = false;
};

inline std::optional<JsonNumberForm> scan_json_number(const char*& p, const char* end) {
  JsonNumberForm form;
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  if (p < end && *p == '-') {
    form.negative = true;
    ++p;
  }
  if (p >= end) return std::nullopt;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (digit()) ++p;
  } else {
    return std::nullopt;
  }
  if (p < end && *p == '.') {
    form.fraction = true;
    ++p;
    if (!digit()) return std::nullopt;
    while (digit()) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    form.exponent = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return std::nullopt;
    while (digit()) ++p;
  }
  return form;
}

// Copies plain bytes from `p` to `dst` sixteen at a time until a special byte or fewer than
// sixteen bytes are left. Each chunk is stored whole before it is looked at, so `dst` needs room
// for sixteen bytes beyond what is copied; the bytes stored past a special byte are written over
// by the caller.
inline void copy_plain_json(const char*& p, const char* end, char*& dst) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chunk);
    const int mask = json_special_mask(chunk);
    if (mask != 0) {
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      p += k;
      dst += k;
      return;
    }
    p += 16;
    dst += 16;
  }
#else
  (void)p;
  (void)end;
  (void)dst;
#endif
}

inline bool json_hex4(const char* s, unsigned& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[i];
    unsigned h;
    if (c >= '0' && c <= '9') h = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') h = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') h = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    out = out * 16 + h;
  }
  return true;
}

// The escape whose backslash is at `p`, decoded into `out` (at most four bytes); `p` moves past
// it. nullptr when it is not a JSON escape. A lone UTF-16 surrogate reads as U+FFFD.
inline char* decode_json_escape(const char*& p, const char* end, char* out) {
  if (end - p < 2) return nullptr;
  const char e = p[1];
  p += 2;
  switch (e) {
    case '"': *out = '"'; return out + 1;
    case '\\': *out = '\\'; return out + 1;
    case '/': *out = '/'; return out + 1;
    case 'b': *out = '\b'; return out + 1;
    case 'f': *out = '\f'; return out + 1;
    case 'n': *out = '\n'; return out + 1;
    case 'r': *out = '\r'; return out + 1;
    case 't': *out = '\t'; return out + 1;
    case 'u': break;
    default: return nullptr;
  }
  unsigned unit;
  if (end - p < 4 || !json_hex4(p, unit)) return nullptr;
  p += 4;
  unsigned low = 0;
  const bool escape_follows = end - p >= 6 && p[0] == '\\' && p[1] == 'u' && json_hex4(p + 2, low);
  bool pairs = false;
  const char32_t code = code_point_of_utf16_escape(unit, escape_follows ? static_cast<long>(low) : -1, pairs);
  if (pairs) p += 6;
  return write_utf8(out, code);
}

// Decodes a JSON string whose text starts at `p` (just after the opening quote) into `dst`, which
// has room for the raw text and 16 bytes more (the decoded text is never longer). On success `p` is past the closing quote and
// the end of the decoded text is returned; nullptr when the string is not valid.
inline char* decode_json_string(const char*& p, const char* end, char* dst) {
  for (;;) {
    copy_plain_json(p, end, dst);
    if (p >= end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return dst;
    }
    if (!json_special_byte(c)) {
      *dst++ = *p++;
      continue;
    }
    if (c < 0x20) return nullptr;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (n == 0) return nullptr;
      std::memcpy(dst, p, n);
      dst += n;
      p += n;
      continue;
    }
    if (end - p >= 2 && (p[1] == '"' || p[1] == '\\')) {  // by far the most common in snapshot text
      *dst++ = p[1];
      p += 2;
      continue;
    }
    dst = decode_json_escape(p, end, dst);
    if (!dst) return nullptr;
  }
}

}  // namespace tavlo
