// The stash of posted call data: each token is good once and only while fresh, bodies are bounded
// one by one and together, and nothing is left behind by a refusal or a clear.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "bridge/body_stash.h"

namespace {

using tavlo::BodyKind;
using tavlo::BodyStash;
using tavlo::StashedBody;
using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  BodyStash::Clock fn() {
    return [this] { return now; };
  }
};

StashedBody text_body(std::string text) {
  StashedBody body;
  body.kind = BodyKind::text;
  body.text = std::move(text);
  return body;
}

StashedBody bytes_body(std::size_t size, std::uint8_t fill = 7) {
  StashedBody body;
  body.kind = BodyKind::bytes;
  body.bytes.assign(size, fill);
  return body;
}

TEST(BodyStash, HandsEachBodyOutOnceUnchanged) {
  BodyStash stash;
  auto text = stash.put(text_body(std::string("{\"a\":\"\xC3\xA9\"}\0tail", 17)));
  auto bytes = stash.put(bytes_body(3000, 0xFF));
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(text->size(), 64u);
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*text, *bytes);
  EXPECT_EQ(stash.held_bodies(), 2u);
  EXPECT_EQ(stash.held_bytes(), 17u + 3000u);

  auto got = stash.take(*bytes);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, BodyKind::bytes);
  EXPECT_EQ(got->bytes, std::vector<std::uint8_t>(3000, 0xFF));
  auto again = stash.take(*bytes);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.error(), "The call names data that Tavlo Viewer does not hold.");

  got = stash.take(*text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, BodyKind::text);
  EXPECT_EQ(got->text, std::string("{\"a\":\"\xC3\xA9\"}\0tail", 17));
  EXPECT_EQ(stash.held_bodies(), 0u);
  EXPECT_EQ(stash.held_bytes(), 0u);
}

TEST(BodyStash, TokensAreUnguessable) {
  BodyStash stash;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = stash.put(bytes_body(1));
    ASSERT_TRUE(token);
    EXPECT_TRUE(seen.insert(*token).second);
  }
  for (const char* forged : {"", "0", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(stash.take(forged)) << forged;
  }
  EXPECT_EQ(stash.held_bodies(), 50u);  // a forged token takes nothing
}

TEST(BodyStash, RefusesStaleTokensAndDropsStaleBodies) {
  FakeClock clock;
  BodyStash stash({1000, 4000, 60s}, clock.fn());
  auto kept = stash.put(bytes_body(400));
  auto late = stash.put(bytes_body(400));
  ASSERT_TRUE(kept && late);
  clock.now += 59s;
  EXPECT_TRUE(stash.take(*kept));
  clock.now += 2s;  // `late` is 61 s old now
  auto stale = stash.take(*late);
  EXPECT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The call's data waited too long and was dropped.");
  EXPECT_FALSE(stash.take(*late));

  // A body nobody names is dropped once stale, whoever looks next.
  ASSERT_TRUE(stash.put(bytes_body(400)));
  clock.now += 61s;
  EXPECT_FALSE(stash.take("unknown"));
  EXPECT_EQ(stash.held_bodies(), 0u);
  EXPECT_EQ(stash.held_bytes(), 0u);
}

TEST(BodyStash, BoundsEachBodyAndAllTogether) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s}, clock.fn());
  struct Case {
    const char* what;
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"at the body bound", 1000, true},
      {"one past the body bound", 1001, false},
      {"within the body bound", 1000, true},
      {"past the total bound", 1000, false},  // 2000 held, 3000 would be too many
      {"up to the total bound", 500, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(stash.admits(c.size)), c.kept) << c.what;
    EXPECT_EQ(static_cast<bool>(stash.put(bytes_body(c.size))), c.kept) << c.what;
  }
  EXPECT_EQ(stash.held_bytes(), 2500u);
  EXPECT_EQ(stash.admits(1001).error(), "The call's data is larger than 1000 bytes.");
  // Room comes back as bodies go stale.
  clock.now += 61s;
  EXPECT_TRUE(stash.put(bytes_body(1000)));
  EXPECT_EQ(stash.held_bytes(), 1000u);
}

TEST(BodyStash, DefaultBoundsFitTheLargestArgument) {
  BodyStash stash;
  EXPECT_EQ(stash.limits().body, 100u * 1024 * 1024);
  EXPECT_TRUE(stash.admits(100u * 1024 * 1024));
  EXPECT_FALSE(stash.admits(100u * 1024 * 1024 + 1));
  EXPECT_GE(stash.limits().total, 2 * stash.limits().body);
}

TEST(BodyStash, RefusesTextThatIsNotUtf8) {
  BodyStash stash;
  for (const char* bad : {"\xC3", "a\xFF", "\xED\xA0\x80" /* a surrogate */}) {
    auto token = stash.put(text_body(bad));
    EXPECT_FALSE(token);
    EXPECT_EQ(token.error(), "The call's text is not valid UTF-8.");
  }
  // The same bytes as a byte array are fine.
  StashedBody raw;
  raw.kind = BodyKind::bytes;
  raw.bytes = {0xC3, 0xFF};
  EXPECT_TRUE(stash.put(raw));
  EXPECT_EQ(stash.held_bodies(), 1u);
}

TEST(BodyStash, ClearForgetsEverything) {
  BodyStash stash;
  auto a = stash.put(text_body("abc"));
  auto b = stash.put(bytes_body(10));
  ASSERT_TRUE(a && b);
  stash.clear();
  EXPECT_EQ(stash.held_bodies(), 0u);
  EXPECT_EQ(stash.held_bytes(), 0u);
  EXPECT_FALSE(stash.take(*a));
  EXPECT_FALSE(stash.take(*b));
}

TEST(BodyStash, RouteKindsAreExact) {
  EXPECT_EQ(tavlo::body_kind_from_name("text"), BodyKind::text);
  EXPECT_EQ(tavlo::body_kind_from_name("bytes"), BodyKind::bytes);
  for (const char* other : {"", "Text", "bytes/", "../text", "text?x"}) EXPECT_FALSE(tavlo::body_kind_from_name(other)) << other;
}

}  // namespace
