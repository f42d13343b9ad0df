#pragma once
// Small UTF-8 helpers for names and paths: validity, lossy repair, and white space as Unicode
// defines it (not only ASCII), so a name padded with a no-break space trims like one with blanks.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

bool is_valid_utf8(std::string_view text);
// Length of the valid UTF-8 sequence at `pos` (1 for ASCII), or 0 when it is not valid there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view bytes);
bool is_unicode_whitespace(char32_t code_point);
// Trims Unicode white space from both ends; invalid bytes are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);
// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);

// Writes the UTF-8 bytes of a code point (at most four) at `out` and returns the end.
inline char* write_utf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

inline bool is_utf16_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// The character a UTF-16 escape `unit` stands for, given the unit of the escape right after it
// (`next`, negative when there is none). A high surrogate followed by a low one is one character
// and `pairs` is set; a surrogate on its own (which the page's JSON writer can produce) is U+FFFD,
// so one broken character never makes a document unreadable.
inline char32_t code_point_of_utf16_escape(unsigned unit, long next, bool& pairs) {
  pairs = false;
  if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
    pairs = true;
    return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<unsigned>(next) - 0xDC00);
  }
  return is_utf16_surrogate(unit) ? char32_t{0xFFFD} : char32_t{unit};
}
// Longest prefix of at most `max_bytes` that does not cut a character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tavlo
