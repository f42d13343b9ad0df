#pragma once
// Byte scanning shared by the JSON reader of snapshots and the writer of page answers: most of a
// snapshot is plain ASCII that needs no attention, so it is skipped sixteen bytes at a time.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

}  // namespace tavlo
