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
// Longest prefix of at most `max_bytes` that does not cut a character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tavlo
