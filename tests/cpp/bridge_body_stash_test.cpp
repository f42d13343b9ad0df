// The stash of posted call data: each token is good once and only while fresh, bodies are bounded
// one by one and together, and nothing is left behind by a refusal or a clear.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

namespace {

using tavlo::PiecePlace;

// Reads a piece of `fill` bytes, or fails as a short or overlong request body would.
BodyStash::PieceReader filling(std::uint8_t fill, bool ok = true) {
  return [fill, ok](std::uint8_t* into, std::size_t size) {
    std::fill(into, into + size, fill);
    return ok;
  };
}

const std::string kGroup(32, 'a');

}  // namespace

TEST(BodyStash, PlacedPiecesFillOneBufferInAnyArrivalOrder) {
  BodyStash stash({1000, 2500, 60s});
  auto tail = stash.put_piece({kGroup, 10, 6, 4}, filling(2));
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(stash.held_bytes(), 10u);  // the whole array counts from its first piece
  auto head = stash.put_piece({kGroup, 10, 0, 6}, filling(1));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(stash.held_bytes(), 10u);
  EXPECT_NE(*head, *tail);

  auto body = stash.take_pieces({*head, *tail});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->kind, BodyKind::bytes);
  EXPECT_EQ(body->bytes, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(stash.held_bodies(), 0u);
  EXPECT_EQ(stash.held_bytes(), 0u);
  EXPECT_FALSE(stash.take_pieces({*head, *tail}));  // each token is good once
}

TEST(BodyStash, RefusesPlacedPiecesOutOfPlaceAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::vector<std::pair<PiecePlace, bool>> puts;  // place, whether its read succeeds
    std::vector<std::size_t> named;                 // which kept pieces the call names, in order
    bool plain_too;                                 // the call names a plain body as well
    const char* error;
  };
  const Case cases[] = {
      {"overlapping pieces", {{{kGroup, 10, 0, 6}, true}, {{kGroup, 10, 5, 5}, true}}, {0}, false,
       "The call's data is out of place."},
      {"pieces disagree on the size", {{{kGroup, 10, 0, 6}, true}, {{kGroup, 12, 6, 6}, true}}, {0}, false,
       "The call's data is out of place."},
      {"named out of order", {{{kGroup, 10, 0, 6}, true}, {{kGroup, 10, 6, 4}, true}}, {1, 0}, false,
       "The call's data is out of place."},
      {"a piece missing", {{{kGroup, 10, 0, 6}, true}, {{kGroup, 10, 6, 4}, true}}, {0}, false,
       "The call's data is out of place."},
      {"mixed with a plain body", {{{kGroup, 10, 0, 10}, true}}, {0}, true, "The call's data is of mixed kinds."},
      {"a piece that could not be read", {{{kGroup, 10, 0, 6}, true}, {{kGroup, 10, 6, 4}, false}}, {0}, false,
       "The call names data that Tavlo Viewer does not hold."},
  };
  for (const auto& c : cases) {
    BodyStash stash({1000, 2500, 60s});
    std::vector<std::string> kept;
    for (const auto& [place, reads] : c.puts) {
      auto token = stash.put_piece(place, filling(1, reads));
      if (token) kept.push_back(*token);
    }
    std::vector<std::string> named;
    for (auto i : c.named) named.push_back(kept.at(i));
    if (c.plain_too) named.push_back(*stash.put(bytes_body(5)));
    auto body = stash.take_pieces(named);
    ASSERT_FALSE(body) << c.what;
    EXPECT_EQ(body.error(), c.error) << c.what;
    // Nothing the call named is left, nor the array it named.
    for (const auto& token : named) EXPECT_FALSE(stash.take(token)) << c.what;
    EXPECT_EQ(stash.held_bytes(), 0u) << c.what;
  }
}

TEST(BodyStash, BoundsPlacedPieces) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s}, clock.fn());
  struct Case {
    const char* what;
    PiecePlace place;
    const char* error;  // null: kept
  };
  const Case cases[] = {
      {"no name", {"", 10, 0, 10}, "The call's data is out of place."},
      {"a name that is not lower-case hex", {"AB", 10, 0, 10}, "The call's data is out of place."},
      {"a name too long", {std::string(65, 'a'), 10, 0, 10}, "The call's data is out of place."},
      {"an empty piece", {kGroup, 10, 0, 0}, "The call's data is out of place."},
      {"past the end", {kGroup, 10, 8, 4}, "The call's data is out of place."},
      {"an offset that would wrap", {kGroup, 10, SIZE_MAX - 1, 4}, "The call's data is out of place."},
      {"past the body bound", {kGroup, 1001, 0, 10}, "The call's data is larger than 1000 bytes."},
      {"at the body bound", {std::string(64, 'b'), 1000, 0, 10}, nullptr},
      {"second array at the bound", {std::string(64, 'c'), 1000, 0, 10}, nullptr},
      {"past the total bound", {std::string(64, 'd'), 1000, 0, 10}, "Too much call data is waiting for its calls."},
  };
  for (const auto& c : cases) {
    auto token = stash.put_piece(c.place, filling(1));
    if (!c.error) {
      EXPECT_TRUE(token) << c.what;
    } else {
      ASSERT_FALSE(token) << c.what;
      EXPECT_EQ(token.error(), c.error) << c.what;
    }
  }
  EXPECT_EQ(stash.held_bytes(), 2000u);
  // Arrays waiting too long are dropped with their pieces, and their room comes back.
  clock.now += 61s;
  EXPECT_TRUE(stash.put_piece({std::string(64, 'd'), 1000, 0, 10}, filling(1)));
  EXPECT_EQ(stash.held_bytes(), 1000u);
}

namespace {

// Posts `text` in two pieces and takes them, as a call naming them does, then hands the text
// back as the host does once the command is done with it; answers the tokens.
std::vector<std::string> post_and_take(BodyStash& stash, const std::string& text) {
  const auto half = text.size() / 2;
  auto first = stash.put(text_body(text.substr(0, half)));
  auto second = stash.put(text_body(text.substr(half)));
  EXPECT_TRUE(first && second);
  std::vector<std::string> tokens{*first, *second};
  auto taken = stash.take_pieces(tokens);
  EXPECT_TRUE(taken);
  if (taken) {
    EXPECT_EQ(taken->text, text);
    stash.keep(tokens, std::move(taken->text));
  }
  return tokens;
}

}  // namespace

TEST(BodyStash, KeepsTheLastTakenTextForOneMoreCall) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s}, clock.fn());
  const std::string snapshot = "{\"labels\":\"\xC3\xA9t\xC3\xA9\"}";

  auto tokens = post_and_take(stash, snapshot);
  EXPECT_EQ(stash.held_bodies(), 0u);
  EXPECT_EQ(stash.kept_bytes(), snapshot.size());
  auto again = stash.take_again(tokens);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->kind, BodyKind::text);
  EXPECT_EQ(again->text, snapshot);
  EXPECT_EQ(stash.kept_bytes(), 0u);

  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::vector<std::string>)> after;  // from the taking tokens
  };
  const Case cases[] = {
      {"taken again already", [&](auto t) { EXPECT_TRUE(stash.take_again(t)); return t; }},
      {"other tokens", [](auto t) { t.back()[0] = t.back()[0] == 'a' ? 'b' : 'a'; return t; }},
      {"one token of two", [](auto t) { return std::vector<std::string>{t.front()}; }},
      {"no tokens", [](auto) { return std::vector<std::string>{}; }},
      {"another text taken since", [&](auto t) { post_and_take(stash, "[\"other\"]"); return t; }},
      {"stale", [&](auto t) { clock.now += 61s; return t; }},
      {"cleared", [&](auto t) { stash.clear(); return t; }},
      {"room needed for new bodies", [&](auto t) {
         EXPECT_TRUE(stash.put(bytes_body(1000)));
         EXPECT_TRUE(stash.put(bytes_body(1000)));
         EXPECT_TRUE(stash.put(bytes_body(500)));  // the total bound: the kept text gives way
         return t;
       }},
  };
  for (const auto& c : cases) {
    stash.clear();
    auto named = c.after(post_and_take(stash, snapshot));
    auto refused = stash.take_again(named);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_STREQ(refused.error().c_str(), tavlo::kBodyNoLongerHeld) << c.what;
  }
  // Byte arrays are not kept.
  stash.clear();
  auto bytes = stash.put(bytes_body(100));
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(stash.take_pieces({*bytes}));
  EXPECT_EQ(stash.kept_bytes(), 0u);
  EXPECT_FALSE(stash.take_again({*bytes}));
}

TEST(BodyStash, KeptTextServesEveryCallThatHandsItBack) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s, 600s}, clock.fn());
  const std::string snapshot = "{\"workspaces\":[1,2,3]}";
  auto tokens = post_and_take(stash, snapshot);
  // The journal, the file, the next save with nothing changed: each call takes it and hands it back.
  for (int call = 0; call < 3; ++call) {
    clock.now += 300s;  // longer than a body may wait, within the kept text's own age
    auto again = stash.take_again(tokens);
    ASSERT_TRUE(again) << call << ": " << again.error();
    EXPECT_EQ(again->text, snapshot);
    EXPECT_EQ(stash.kept_bytes(), 0u) << "lent out, not copied";
    stash.keep(tokens, std::move(again->text));
    EXPECT_EQ(stash.kept_bytes(), snapshot.size());
  }
  clock.now += 601s;
  EXPECT_FALSE(stash.take_again(tokens)) << "stale once unused for its whole age";

  struct Case {
    const char* what;
    std::function<void(BodyStash&, std::vector<std::string>&, std::string&)> between;  // take, then keep
  };
  const Case ignored[] = {
      {"other tokens", [](BodyStash&, auto& t, auto&) { t.front()[0] = t.front()[0] == 'a' ? 'b' : 'a'; }},
      {"another text taken meanwhile", [](BodyStash& s, auto&, auto&) {
         auto other = s.put(text_body("[\"other\"]"));
         ASSERT_TRUE(other);
         ASSERT_TRUE(s.take_pieces({*other}));
       }},
      {"cleared meanwhile", [](BodyStash& s, auto&, auto&) { s.clear(); }},
      {"no room", [](BodyStash& s, auto&, auto&) {
         ASSERT_TRUE(s.put(bytes_body(1000)));
         ASSERT_TRUE(s.put(bytes_body(1000)));
         ASSERT_TRUE(s.put(bytes_body(490)));
       }},
  };
  for (const auto& c : ignored) {
    stash.clear();
    auto named = post_and_take(stash, snapshot);
    auto lent = stash.take_again(named);
    ASSERT_TRUE(lent) << c.what;
    auto handed = named;
    c.between(stash, handed, lent->text);
    stash.keep(handed, std::move(lent->text));
    EXPECT_FALSE(stash.take_again(named)) << c.what;
    EXPECT_FALSE(stash.take_again(handed)) << c.what;
  }
  // A kept text is handed back at most once per taking.
  stash.clear();
  auto named = post_and_take(stash, snapshot);
  auto lent = stash.take_again(named);
  ASSERT_TRUE(lent);
  stash.keep(named, lent->text);
  ASSERT_TRUE(stash.take_again(named));
  stash.keep(named, "[\"late\"]");
  stash.keep(named, "[\"later\"]");
  auto late = stash.take_again(named);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text, "[\"late\"]");
}

namespace {

tavlo::TextPatch patch_of(std::size_t head, std::size_t tail, std::string middle, std::string name = std::string(32, 'c')) {
  tavlo::TextPatch patch;
  patch.head = head;
  patch.tail = tail;
  patch.middle = std::move(middle);
  patch.name = {std::move(name)};
  return patch;
}

}  // namespace

TEST(BodyStash, PatchedTextKeepsTheCountedStartAndEnd) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s}, clock.fn());
  // Counts are in UTF-16 units: é is one unit in two bytes, 😀 two units in four bytes; the runs
  // of ASCII are long enough for the eight-byte steps.
  const std::string a = "aaaaaaaaaaaaaaaaaaaa";
  const std::string kept = a + "\xC3\xA9" + a + "\xF0\x9F\x98\x80" + "xyz" + "\xF0\x9F\x98\x80" + a;
  struct Case {
    const char* what;
    std::size_t head, tail;
    std::string middle;
    std::string expected;
  };
  const Case cases[] = {
      {"middle replaced", 20, 20, "-", a + "-" + a},
      {"after the two-byte character", 21, 20, "-", a + "\xC3\xA9" + "-" + a},
      {"after the four-byte character", 43, 20, "-", a + "\xC3\xA9" + a + "\xF0\x9F\x98\x80" + "-" + a},
      {"tail across the four-byte character", 0, 22, "", "\xF0\x9F\x98\x80" + a},
      {"insert only", 43, 25, "new", a + "\xC3\xA9" + a + "\xF0\x9F\x98\x80" + "new" + "xyz" + "\xF0\x9F\x98\x80" + a},
      {"all replaced", 0, 0, "[]", "[]"},
      {"nothing replaced", 20, 48, "", kept},
      {"grows", 1, 1, std::string(300, 'g'), "a" + std::string(300, 'g') + "a"},
  };
  for (const auto& c : cases) {
    stash.clear();
    auto tokens = post_and_take(stash, kept);
    auto patched = stash.take_patched(tokens, patch_of(c.head, c.tail, c.middle));
    ASSERT_TRUE(patched) << c.what << ": " << patched.error();
    EXPECT_EQ(patched->kind, BodyKind::text);
    EXPECT_EQ(patched->text, c.expected) << c.what;
    EXPECT_FALSE(stash.take_again(tokens)) << c.what << ": the base is used up";
    // Handed back under the patch's name, it is the base of the next call.
    stash.keep({std::string(32, 'c')}, std::move(patched->text));
    auto again = stash.take_again({std::string(32, 'c')});
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(again->text, c.expected) << c.what;
  }
}

TEST(BodyStash, PatchThatDoesNotFitTheKeptTextIsRefused) {
  FakeClock clock;
  BodyStash stash({1000, 2500, 60s}, clock.fn());
  const std::string kept = std::string(4, 'a') + "\xF0\x9F\x98\x80" + std::string(16, 'b');  // 22 units
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::vector<std::string>)> base;
    tavlo::TextPatch patch;
    const char* error;  // nullptr: kBodyNoLongerHeld
  };
  const auto same = [](auto t) { return t; };
  const Case cases[] = {
      {"head inside a surrogate pair", same, patch_of(5, 0, "x"), nullptr},
      {"tail inside a surrogate pair", same, patch_of(0, 17, "x"), nullptr},
      {"head past the end", same, patch_of(23, 0, "x"), nullptr},
      {"head and tail overlap", same, patch_of(12, 11, "x"), nullptr},
      {"other base", [](auto t) { t.back()[0] = t.back()[0] == 'a' ? 'b' : 'a'; return t; }, patch_of(1, 1, "x"), nullptr},
      {"no base", [](auto) { return std::vector<std::string>{}; }, patch_of(1, 1, "x"), nullptr},
      {"too large", same, patch_of(1, 1, std::string(999, 'x')), "The call's data is larger than"},
      {"middle not UTF-8", same, patch_of(1, 1, "\xC3"), "The call's text is not valid UTF-8."},
      {"name not hex", same, patch_of(1, 1, "x", "not-a-name"), "The call's data is out of place."},
      {"empty name", same, patch_of(1, 1, "x", ""), "The call's data is out of place."},
  };
  for (const auto& c : cases) {
    stash.clear();
    auto tokens = post_and_take(stash, kept);
    auto refused = stash.take_patched(c.base(tokens), c.patch);
    ASSERT_FALSE(refused) << c.what;
    if (c.error) EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << c.what << ": " << refused.error();
    else EXPECT_STREQ(refused.error().c_str(), tavlo::kBodyNoLongerHeld) << c.what;
  }
  // A refused patch leaves nothing lent out under its name.
  stash.clear();
  auto tokens = post_and_take(stash, kept);
  ASSERT_FALSE(stash.take_patched(tokens, patch_of(5, 0, "x")));
  stash.keep({std::string(32, 'c')}, "[\"stray\"]");
  EXPECT_FALSE(stash.take_again({std::string(32, 'c')}));
}
