#include <gtest/gtest.h>

#include "core/page_json.h"

using namespace tavlo;

// The answer text must read back exactly as the generic writer's would: every escape, control
// character and non-ASCII character, at every offset of a sixteen-byte chunk.
TEST(PageJson, AnswerTextMatchesTheGenericWriter) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  for (int pad = 0; pad < 20; ++pad) {
    const std::string p(static_cast<std::size_t>(pad), 'x');
    const Json value = {{"snapshot", p + R"({"a":"b\"c","d":[1,-2.5e3,null,true]})"},
                        {"text" + p, p + every_byte + "\xC3\xA9\xF0\x9F\x98\x80\\/"},
                        {"list", {p, 1, 18446744073709551615ull, -7, 0.1, Json::object()}}};
    EXPECT_EQ(page_json_text(value), value.dump()) << pad;
  }
}

TEST(PageJson, InvalidUtf8BecomesReplacementCharacter) {
  const std::string text = page_json_text(Json("a\xFF" "b\xC3"));
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_EQ(Json::parse(text), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
