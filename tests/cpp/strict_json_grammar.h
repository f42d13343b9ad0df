/*
 * Recursive descent over one string view with a single forward-moving cursor: a rule tests the
 * byte under the cursor, consumes what it recognises and returns false at the first mismatch. That
 * false passes straight up to the entry point, so the cursor means nothing after a refusal.
 * Callers skip whitespace around a value, and nesting depth travels as an argument, leaving the
 * cursor as the one piece of changing state.
 */
#pragma once
// A second reader of strict JSON, written apart from the program's own, to compare the two on the
// same bytes (fuzz targets and a random comparison test). It only accepts or refuses: the RFC 8259
// grammar over UTF-8 with the program's limits (a leading byte order mark is skipped, nesting up to
// 128 levels, every number a finite double). No raw control character anywhere, NUL included.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavlo::test {

class StrictJsonGrammar {
 public:
  // Empty text is refused because value() finds no byte. The last comparison refuses leftovers: "1
  // 2" stops with the cursor at 2 of 3.
  static bool accepts(std::string_view text) {
    StrictJsonGrammar g(text);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") g.at_ = 3;
    g.space();
    if (!g.value(0)) return false;
    g.space();
    return g.at_ == text.size();
  }

 private:
  explicit StrictJsonGrammar(std::string_view text) : s_(text) {}

  bool more() const { return at_ < s_.size(); }
  // Needs more() to be true first. Without the cast, bytes from 0x80 up would be negative where
  // char is signed, and the range tests would fail.
  unsigned char peek() const { return static_cast<unsigned char>(s_[at_]); }
  bool next_is(unsigned char c) const { return more() && peek() == c; }
  bool is_digit() const { return more() && peek() >= '0' && peek() <= '9'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value(int depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    // The outermost container has depth 1, so 128 nested ones pass and the 129th is refused, which
    // also bounds the recursion.
    if (depth > 128) return false;
    ++at_;
    space();
    if (next_is('}')) return ++at_, true;
    for (;;) {
      // string() steps over its first byte unchecked, so the quote must be tested here. After a
      // comma this test also refuses {"a":1,}.
      if (!next_is('"') || !string()) return false;
      space();
      if (!next_is(':')) return false;
      ++at_;
      space();
      if (!value(depth)) return false;
      space();
      if (next_is('}')) return ++at_, true;
      if (!next_is(',')) return false;
      ++at_;
      space();
    }
  }

  bool array(int depth) {
    if (depth > 128) return false;
    ++at_;
    space();
    if (next_is(']')) return ++at_, true;
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (next_is(']')) return ++at_, true;
      if (!next_is(',')) return false;
      ++at_;
      space();
    }
  }

  bool string() {
    ++at_;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!more()) return false;
        const char e = s_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_)
            if (!more() || std::string_view("0123456789abcdefABCDEF").find(s_[at_]) == std::string_view::npos) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // RFC 3629: no overlong forms, no UTF-16 surrogates, nothing above U+10FFFF.
  bool utf8_sequence() {
    const unsigned char c = peek();
    int tail = 0;
    // These bounds apply to the second byte alone; later ones take 0x80 to 0xBF. E0 80 80 fails as
    // 0x80 is below 0xA0, ED A0 80 as 0xA0 is above 0x9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) tail = 1;
    else if (c == 0xE0) tail = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) tail = 2;
    else if (c == 0xED) tail = 2, hi = 0x9F;
    else if (c == 0xF0) tail = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) tail = 3;
    else if (c == 0xF4) tail = 3, hi = 0x8F;
    else return false;
    ++at_;
    for (int i = 0; i < tail; ++i, ++at_) {
      if (!more()) return false;
      if (peek() < (i == 0 ? lo : 0x80) || peek() > (i == 0 ? hi : 0xBF)) return false;
    }
    return true;
  }

  bool digits() {
    if (!is_digit()) return false;
    while (is_digit()) ++at_;
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    if (next_is('-')) ++at_;
    // A leading zero ends the integer part, so in "01" the 1 is left over for the caller to
    // refuse.
    if (next_is('0')) ++at_;
    else if (!digits()) return false;
    if (next_is('.')) {
      ++at_;
      if (!digits()) return false;
    }
    if (next_is('e') || next_is('E')) {
      ++at_;
      if (next_is('+') || next_is('-')) ++at_;
      if (!digits()) return false;
    }
    // strtod needs a terminating NUL, which the view lacks, hence the copy. 1e999 becomes infinity
    // and is refused.
    const std::string token(s_.substr(start, at_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace tavlo::test
