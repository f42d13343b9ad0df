/*
 * Checks the strict JSON reader twice over: against fixed texts with known outcomes, then against
 * a separate grammar on thousands of randomly edited documents. A read gives a result that is
 * tested like an optional, so the tests assert success before they dereference it and assert
 * failure before they compare its error text. Two tests also pass the value on to the compact
 * writer, which pins number formatting and key order. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <random>

#include "strict_json_grammar.h"
#include "validation/json_reader.h"

using namespace tavlo;

// Whitespace around the value is fine, but a second token after it is not. The byte 0xFF is
// refused because it can't occur in UTF-8.
TEST(ValidationJsonReader, StrictTable) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},         {" [1, 2] \n", true}, {"{} x", false},   {"[1,", false},   {"", false},
      {"{\"a\":1,}", false}, {"// c\n{}", false},  {"NaN", false},    {"\"\xff\"", false}, {"{'a':1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json_strict(c.text).ok(), c.ok) << c.text;
}

TEST(ValidationJsonReader, NumberKindsKeptApart) {
  // 18446744073709551615 is the largest 64-bit unsigned value and stays exact. The value one
  // higher no longer fits and becomes a double.
  auto v = read_json_strict(R"({"u":18446744073709551615,"i":-5,"f":1.0,"big":18446744073709551616,"e":1e2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  // is_number_integer() is also true for unsigned values, so the second half is what proves that
  // -5 is held as signed.
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  // Keys come out sorted, not in input order. Floats keep a fraction or exponent, so 1e2 is
  // written as 100.0 and reads back as a float.
  EXPECT_EQ(write_json_compact(*v), R"({"big":1.8446744073709552e+19,"e":100.0,"f":1.0,"i":-5,"u":18446744073709551615})");
}

TEST(ValidationJsonReader, DepthGuardAt128) {
  // nested(3) gives "[[[]]]", so the innermost empty array counts as a level too.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json_strict(nested(128)));
  auto deep = read_json_strict(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("maximum depth of 128"), std::string::npos);
  EXPECT_FALSE(read_json_strict(nested(100000)));  // no stack overflow
}

TEST(ValidationJsonReader, LoneSurrogatesBecomeReplacementCharacter) {
  struct Case {
    // The expected "b" stands in its own literal because it is a hex digit and would otherwise be
    // taken into the \xBD escape before it.
    std::string text, expected;
  } cases[] = {
      {R"(["a\ud800b"])", "a\xEF\xBF\xBD" "b"},
      {R"(["\udc00"])", "\xEF\xBF\xBD"},
      {R"(["\ud800\ud800"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},  // a proper pair stays one character
      {R"(["\\ud800"])", "\\ud800"},                // an escaped backslash, not an escape
      {R"(["x\ud800"])", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = read_json_strict(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() isn't called on
    // a good result.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ((*v)[0].get<std::string>(), c.expected) << c.text;
  }
  auto key = read_json_strict(R"({"\udbff":1})");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains("\xEF\xBF\xBD"));
}

TEST(ValidationJsonReader, DuplicateTopLevelKeysOnlyWhenAsked) {
  const std::string text = R"({"a":1,"b":{"c":1,"c":2},"a":3})";
  auto lenient = read_json_strict(text);
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["a"], 3);  // the last value wins
  EXPECT_EQ((*lenient)["b"]["c"], 2);
  EXPECT_FALSE(read_json_strict(text, {.unique_top_level_keys = true}));
  // Here "x" repeats one level down, which the top-level option lets through.
  EXPECT_TRUE(read_json_strict(R"({"a":{"x":1,"x":2}})", {.unique_top_level_keys = true}));
}

TEST(ValidationJsonReader, CompactSortedRewrite) {
  auto v = read_json_strict(R"({"b":1, "a":{"d":2,"c":3}, "é":"ü\u00e9\n"})");
  ASSERT_TRUE(v);
  // The raw and the escaped é both come out as the bytes C3 A9, while the newline stays escaped.
  // The é key sorts last because its first byte is above ASCII.
  EXPECT_EQ(write_json_compact(*v), "{\"a\":{\"c\":3,\"d\":2},\"b\":1,\"\xC3\xA9\":\"\xC3\xBC\xC3\xA9\\n\"}");
}

// The library's lexer stops at a NUL byte outside a string; nothing after one may go unchecked.
TEST(ValidationJsonReader, NulBytesAreRefusedWherever) {
  using namespace std::string_literals;
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{}\0 not json {{{"s,
       "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: "
       "'{}<U+0000>'; expected end of input"},
      {"{\"a\":1}\0"s,
       "parse error at line 1, column 8: syntax error while parsing value - invalid literal; last read: "
       "'1}<U+0000>'; expected end of input"},
      {"1\0"s, "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: "
               "'1<U+0000>'; expected end of input"},
      {"\0"s, "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
              "'<U+0000>'"},
      {"[1,\0 2]"s, "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
                    "read: '1,<U+0000>'"},
      {"{}\n\0"s, "parse error at line 2, column 1: syntax error while parsing value - invalid literal; last "
                  "read: '{}<U+000A><U+0000>'; expected end of input"},
      {"[\"\\ud800\"]\0"s, "parse error at line 1, column 11: syntax error while parsing value - invalid "
                           "literal; last read: '\"\\ufffd\"]<U+0000>'; expected end of input"},
      // Raw inside a string, as JSON forbids any raw control character there.
      {"[\"a\0b\"]"s, "parse error at line 1, column 4: syntax error while parsing value - invalid string: "
                      "control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      // A fault before the NUL keeps its own sentence.
      {"[\x01,\0]"s, "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last "
                     "read: '[<U+0001>'"},
      {"[tru\0e]"s, "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last "
                    "read: '[tru<U+0000>'"},
  };
  for (const auto& c : cases) {
    // No text in the table repeats a key, so unique_keys can't be the cause of a refusal.
    auto v = read_json_strict(c.text, {.unique_keys = true});
    ASSERT_FALSE(v) << testing::PrintToString(c.text);
    EXPECT_EQ(v.error(), c.error) << testing::PrintToString(c.text);
  }
  // An escaped NUL is an ordinary character.
  auto escaped = read_json_strict(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

// Sound documents bent by a few random edits from bytes that matter to JSON; the reader and an
// independent grammar must agree on every one.
TEST(ValidationJsonReader, AgreesWithAnIndependentGrammar) {
  using namespace std::string_literals;
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d\u00e9\n"}})",
      R"([0,"x",{"":[]},-0.0,1E+2,18446744073709551616])",
      "\xEF\xBB\xBF {\"t\":\"\xC3\xA9\xF0\x9F\x98\x80\"}\r\n",
      R"(["\ud800","\\ud800",{"k":"\ud83d\ude00"}])",
  };
  const std::string alphabet = "{}[]\",:\\/0123456789.eE+-tfnrulbu \t\n\r\x01\x7f\x80\xbf\xc3\xed\xa0\xef\xf4\xff"s + '\0';
  // A fixed seed makes a failure repeatable with the same standard library; the distribution's
  // mapping may differ in another.
  std::mt19937 random(20261213);
  // Gives 0 to n - 1. n must not be 0, or n - 1 would wrap around.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int accepted = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // The position may equal the size, which lets an insert land at the very end. Erase and
      // overwrite therefore check it first, while substr accepts it and returns an empty string.
      const std::size_t at = pick(text.size() + 1);
      const char byte = alphabet[pick(alphabet.size())];
      switch (pick(4)) {
        case 0: text.insert(at, 1, byte); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        case 2: if (at < text.size()) text[at] = byte; break;
        default: text.append(text.substr(at, pick(8))); break;
      }
    }
    const bool ours = read_json_strict(text).ok();
    ASSERT_EQ(ours, test::StrictJsonGrammar::accepts(text)) << testing::PrintToString(text);
    accepted += ours;
  }
  // Without this the test could pass with both sides refusing nearly everything.
  EXPECT_GT(accepted, 1000) << "the edits should leave many documents sound";
}
