/*
 * Holds call data in memory between the request that delivers it and the call that names it by
 * token. A whole body goes into entries_; a placed piece is read into a shared array in groups_,
 * and its entry records only the place. Taking goes through take_entry(), which removes the entry,
 * and take_pieces() joins what it collects. A text handed out can come back through keep() into
 * kept_, for take_again() or take_patched(), with lent_ naming who may return it. One mutex guards
 * this state, methods ending in _locked expect it held, and held_ counts entries and arrays but
 * not the kept text.
 */
#include "bridge/body_stash.h"

#include <sodium.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "fs/file_safety.h"
#include "fs/unicode_text.h"

namespace tavlo {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (size < 2 * kHuge) return;
  // The start is rounded up and the end down, so the advice covers only whole huge pages inside
  // the buffer. A buffer of 5 MiB starting at 3 MiB gives 4 MiB to 8 MiB, leaving the first 1 MiB
  // in ordinary pages. The result of madvise is ignored because the buffer works without it.
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::optional<BodyKind> body_kind_from_name(std::string_view name) {
  if (name == "text") return BodyKind::text;
  if (name == "bytes") return BodyKind::bytes;
  return std::nullopt;
}

BodyStash::Limits BodyStash::default_limits() {
  return {static_cast<std::size_t>(kSnapshotLimit), static_cast<std::size_t>(2 * kSnapshotLimit + kStoredFileLimit),
          std::chrono::seconds(60), std::chrono::minutes(10)};
}

BodyStash::BodyStash(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point BodyStash::now() const {
  // An empty clock falls back to the steady clock; a supplied one lets ages be tested without
  // waiting.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void BodyStash::drop_group_locked(const std::string& name) {
  auto it = groups_.find(name);
  if (it == groups_.end()) return;
  // The whole array was charged when its first piece came, so its whole size is given back however
  // many pieces arrived. Entries of its pieces may remain; their bodies are empty and count
  // nothing, and their tokens no longer lead to data.
  held_ -= it->second.bytes->size();
  groups_.erase(it);
}

bool BodyStash::room_locked(std::size_t size) {
  // With a total of 100, 60 held and 30 kept, a body of 20 would make 110, so the kept text is
  // dropped and the body fits at 80. The kept text goes even if the body then still does not fit.
  if (kept_ && held_ + kept_->text.size() + size > limits_.total) kept_.reset();
  return held_ + size <= limits_.total;
}

void BodyStash::drop_stale_locked(std::chrono::steady_clock::time_point at) {
  const auto kept_age = limits_.kept_age.count() > 0 ? limits_.kept_age : limits_.max_age;
  if (kept_ && at - kept_->at > kept_age) kept_.reset();
  for (auto it = groups_.begin(); it != groups_.end();) {
    // An array ages from the arrival of its first piece; later pieces do not renew it.
    if (at - it->second.at > limits_.max_age) {
      held_ -= it->second.bytes->size();
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at - it->second.at > limits_.max_age) {
      // This subtracts zero for a placed piece, whose bytes were charged to its array and not to
      // its entry.
      held_ -= it->second.body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// A yes reserves nothing: it holds only for the moment of the check, which is why put() tests the
// room again before it stores.
Status BodyStash::admits(std::size_t size) {
  if (size > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  std::lock_guard lock(mutex_);
  drop_stale_locked(now());
  if (!room_locked(size)) return failure("Too much call data is waiting for its calls.");
  return {};
}

Result<std::string> BodyStash::put(StashedBody body) {
  // head_bytes() and tail_bytes() later step through a kept text by its lead bytes, which works
  // only on valid UTF-8.
  if (body.kind == BodyKind::text && !is_valid_utf8(body.text)) return failure("The call's text is not valid UTF-8.");
  if (auto st = admits(body.size()); !st) return failure(st.error());
  auto token = new_token();
  if (!token) return failure(token.error());
  std::lock_guard lock(mutex_);
  const auto at = now();
  drop_stale_locked(at);
  // admits() ran without the lock held throughout; check the total again now that it is.
  if (!room_locked(body.size())) return failure("Too much call data is waiting for its calls.");
  // Charge the size before the next line moves the body away, after which body.size() would no
  // longer tell it.
  held_ += body.size();
  entries_.emplace(*token, Entry{std::move(body), at, std::nullopt});
  return *token;
}

Result<std::string> BodyStash::new_token() const {
  // sodium_init() answers 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return failure("The random source could not start.");
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  // Two digits per byte plus the terminating zero that sodium_bin2hex() writes: 65 characters for
  // 32 bytes, of which pop_back() leaves 64.
  std::string token(random.size() * 2 + 1, '\0');
  sodium_bin2hex(token.data(), token.size(), random.data(), random.size());
  token.pop_back();
  return token;
}

// Claims the piece's range under the lock, reads into it without the lock, then locks again to
// register the token. Pieces of one array can so be read at the same time, and since claimed
// ranges do not overlap, no two reads write the same bytes.
Result<std::string> BodyStash::put_piece(const PiecePlace& place, const PieceReader& read) {
  const bool named = !place.group.empty() && place.group.size() <= 64 &&
                     place.group.find_first_not_of("0123456789abcdef") == std::string::npos;
  // The size is compared with the total first, so the subtraction cannot wrap, whereas adding
  // offset and size could. With a total of 100 and a size of 40, the offset may be at most 60.
  if (!named || place.size == 0 || place.size > place.total || place.at > place.total - place.size)
    return failure("The call's data is out of place.");
  if (place.total > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  auto token = new_token();
  if (!token) return failure(token.error());
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(mutex_);
    drop_stale_locked(now());
    auto it = groups_.find(place.group);
    if (it == groups_.end()) {
      if (!room_locked(place.total)) return failure("Too much call data is waiting for its calls.");
      Group group;
      group.bytes = std::make_shared<std::vector<std::uint8_t>>();
      // The order matters: reserve() obtains the memory untouched, the advice is given, and only
      // then does resize() fill it with zeros and fault the pages in.
      group.bytes->reserve(place.total);
      advise_huge_pages(group.bytes->data(), place.total);
      group.bytes->resize(place.total);
      group.at = now();
      held_ += place.total;
      it = groups_.emplace(place.group, std::move(group)).first;
    }
    if (it->second.bytes->size() != place.total) return failure("The call's data is out of place.");
    // Ranges are half-open, so neighbours may touch. Beside a piece at 0 of size 40, one at 40 is
    // accepted and one at 39 is refused.
    for (const auto& [at, size] : it->second.placed)
      if (place.at < at + size && at < place.at + place.size) return failure("The call's data is out of place.");
    // Claimed before the read, so that a second request for the same range is refused while the
    // first is still reading.
    it->second.placed.emplace_back(place.at, place.size);
    // This shared pointer keeps the buffer alive if the array is dropped during the read.
    bytes = it->second.bytes;
  }
  const bool ok = read(bytes->data() + place.at, place.size);
  std::lock_guard lock(mutex_);
  auto it = groups_.find(place.group);
  // The array was dropped meanwhile (stale, or the page went away), or another one took its name.
  if (it == groups_.end() || it->second.bytes != bytes) return failure("The call's data could not be taken.");
  // The failed range stays claimed and could not be posted again, so the array can no longer be
  // completed and is dropped whole.
  if (!ok) {
    drop_group_locked(place.group);
    return failure("The call's data could not be taken.");
  }
  // The entry's body stays empty, so the piece is not counted a second time beside its array.
  StashedBody none;
  none.kind = BodyKind::bytes;
  entries_.emplace(*token, Entry{std::move(none), now(), place});
  return *token;
}

Result<StashedBody> BodyStash::take(std::string_view token) {
  auto entry = take_entry(token);
  if (!entry) return failure(entry.error());
  if (entry->place) {
    // A placed piece is only ever handed out with the rest of its array.
    std::lock_guard lock(mutex_);
    drop_group_locked(entry->place->group);
    return failure("The call names data that Tavlo Viewer does not hold.");
  }
  return std::move(entry->body);
}

// Looks the token up before sweeping out stale data, so that a token that waited too long gets its
// own message and not the one for an unknown token.
Result<BodyStash::Entry> BodyStash::take_entry(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto at = now();
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) {
    drop_stale_locked(at);
    return failure("The call names data that Tavlo Viewer does not hold.");
  }
  const bool stale = at - it->second.at > limits_.max_age;
  Entry entry = std::move(it->second);
  held_ -= entry.body.size();
  entries_.erase(it);
  // Without this piece the array can no longer be handed out whole.
  if (stale && entry.place) drop_group_locked(entry.place->group);
  drop_stale_locked(at);
  if (stale) return failure("The call's data waited too long and was dropped.");
  return entry;
}

namespace {

template <typename Buffer>
void join_into(Buffer& out, std::vector<StashedBody>& pieces, Buffer StashedBody::*field, std::size_t total) {
  // A single piece is moved, not copied. For several, reserving the total first means the inserts
  // do not reallocate, so the memory that was advised is the memory that gets filled.
  if (pieces.size() == 1) {
    out = std::move(pieces.front().*field);
    return;
  }
  out.reserve(total);
  advise_huge_pages(out.data(), total);
  for (auto& piece : pieces) {
    out.insert(out.end(), (piece.*field).begin(), (piece.*field).end());
    Buffer().swap(piece.*field);  // give each piece back as soon as it is copied
  }
}

}  // namespace

Result<StashedBody> BodyStash::take_pieces(const std::vector<std::string>& tokens) {
  std::vector<StashedBody> pieces;
  std::vector<PiecePlace> places;
  std::optional<std::string> refusal;
  for (const auto& token : tokens) {
    auto entry = take_entry(token);
    if (!entry) {
      // Only the first reason is reported, but the loop goes on so that the remaining tokens are
      // used up and their data does not stay in the stash.
      if (!refusal) refusal = entry.error();
      continue;
    }
    if (entry->place) places.push_back(std::move(*entry->place));
    else pieces.push_back(std::move(entry->body));
  }
  if (!places.empty()) {
    std::lock_guard lock(mutex_);
    // Named in order, end to end, from the start of one array to its end.
    std::size_t next = 0;
    // Pieces at 0 of size 40 and at 40 of size 20 bring next to 60, which must equal the array's
    // size. In the other order the first piece starts at 40 instead of 0 and the call is refused.
    for (const auto& place : places) {
      if (place.group != places.front().group || place.at != next) refusal = refusal.value_or("The call's data is out of place.");
      next = place.at + place.size;
    }
    auto it = groups_.find(places.front().group);
    if (it == groups_.end()) refusal = refusal.value_or("The call names data that Tavlo Viewer does not hold.");
    else if (next != it->second.bytes->size()) refusal = refusal.value_or("The call's data is out of place.");
    if (!pieces.empty()) refusal = refusal.value_or("The call's data is of mixed kinds.");
    if (refusal) {
      // The tokens are already spent, so no array named here can be completed. Repeated names do
      // no harm, as dropping an absent array does nothing.
      for (const auto& place : places) drop_group_locked(place.group);
      return failure(*refusal);
    }
    StashedBody body;
    body.kind = BodyKind::bytes;
    body.bytes = std::move(*it->second.bytes);
    // The size comes from the moved-out body because the array's own vector has been emptied. For
    // the same reason drop_group_locked() cannot be used here: it would subtract the wrong size.
    held_ -= body.bytes.size();
    groups_.erase(it);
    return body;
  }
  if (refusal) return failure(*refusal);
  if (pieces.empty()) return failure("The call names data that Tavlo Viewer does not hold.");
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.kind != pieces.front().kind) return failure("The call's data is of mixed kinds.");
    total += piece.size();
  }
  // Each piece passed this bound alone when it was posted; their sum has not been tested until
  // now.
  if (total > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  StashedBody body;
  body.kind = pieces.front().kind;
  if (body.kind == BodyKind::text) join_into(body.text, pieces, &StashedBody::text, total);
  else join_into(body.bytes, pieces, &StashedBody::bytes, total);
  if (body.kind == BodyKind::text) {
    std::lock_guard lock(mutex_);
    // A newly taken text replaces the older kept one, and its tokens become the only ones keep()
    // accepts. Byte arrays leave both fields as they are.
    kept_.reset();
    lent_ = tokens;
  }
  return body;
}

Result<StashedBody> BodyStash::take_again(const std::vector<std::string>& tokens) {
  std::lock_guard lock(mutex_);
  drop_stale_locked(now());
  // The whole list must match, in the same order, since it stands for one joined text.
  if (!kept_ || tokens.empty() || kept_->tokens != tokens) return failure(kBodyNoLongerHeld);
  StashedBody body;
  body.kind = BodyKind::text;
  body.text = std::move(kept_->text);
  // Marks the text as lent again, so that keep() will accept it back under the same tokens.
  lent_ = std::move(kept_->tokens);
  kept_.reset();
  return body;
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool ascii_word(const char* at) {
  std::uint64_t word = 0;
  // Copied because the address need not be aligned for a 64-bit read.
  std::memcpy(&word, at, sizeof word);
  return (word & kHighBits) == 0;
}

// UTF-16 units of the character whose UTF-8 lead byte is `lead`.
std::size_t units_of(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }
std::size_t bytes_of(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The bytes of valid UTF-8 `text` holding its first `units` UTF-16 units; nullopt when they end
// inside a character or past the text.
std::optional<std::size_t> head_bytes(std::string_view text, std::size_t units) {
  std::size_t at = 0;
  std::size_t counted = 0;
  while (counted < units) {
    // Eight ASCII bytes are eight units, so they can be passed in one step, provided at least
    // eight units are still wanted.
    if (units - counted >= 8 && text.size() - at >= 8 && ascii_word(text.data() + at)) {
      at += 8;
      counted += 8;
      continue;
    }
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    counted += units_of(lead);
    at += bytes_of(lead);
  }
  // A character outside the basic plane counts two units and may overshoot. In "a", "é" and an
  // emoji (1, 2 and 4 bytes), two units give 3 bytes, while three units would split the emoji and
  // give nullopt.
  if (counted != units || at > text.size()) return std::nullopt;
  return at;
}

// The same for its last `units` units.
std::optional<std::size_t> tail_bytes(std::string_view text, std::size_t units) {
  std::size_t at = text.size();
  std::size_t counted = 0;
  while (counted < units) {
    if (units - counted >= 8 && at >= 8 && ascii_word(text.data() + at - 8)) {
      at -= 8;
      counted += 8;
      continue;
    }
    if (at == 0) return std::nullopt;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, which alone tells how many
    // units the character has.
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    counted += units_of(static_cast<unsigned char>(text[at]));
  }
  if (counted != units) return std::nullopt;
  return text.size() - at;
}

// A name has the same form as a list of tokens, lower-case hex parts of 1 to 64 digits, because it
// later serves as one in keep() and take_again().
bool is_name(const std::vector<std::string>& name) {
  if (name.empty()) return false;
  for (const auto& part : name)
    if (part.empty() || part.size() > 64 || part.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  return true;
}

}  // namespace

Result<StashedBody> BodyStash::take_patched(const std::vector<std::string>& base, TextPatch patch) {
  if (!is_name(patch.name)) return failure("The call's data is out of place.");
  if (!is_valid_utf8(patch.middle)) return failure("The call's text is not valid UTF-8.");
  std::string text;
  {
    std::lock_guard lock(mutex_);
    drop_stale_locked(now());
    if (!kept_ || base.empty() || kept_->tokens != base) return failure(kBodyNoLongerHeld);
    // The text leaves the stash here so that the patching runs without the lock. A refusal after
    // this point therefore loses it, and clearing lent_ stops the old tokens from returning a text
    // meanwhile.
    text = std::move(kept_->text);
    kept_.reset();
    lent_.clear();
  }
  const auto head = head_bytes(text, patch.head);
  const auto tail = tail_bytes(text, patch.tail);
  // Head and tail may not overlap: 7 and 5 bytes of a 10-byte text make 12 and are refused.
  if (!head || !tail || *head + *tail > text.size()) return failure(kBodyNoLongerHeld);
  // For a 10-byte text with a head of 4, a tail of 3 and a middle of 5, the result is 12 bytes:
  // the 3 bytes from offset 4 give way to 5.
  const std::size_t size = *head + patch.middle.size() + *tail;
  if (size > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  // In place: only the tail moves, and the buffer grows only when the text does.
  text.replace(*head, text.size() - *head - *tail, patch.middle);
  StashedBody body;
  body.kind = BodyKind::text;
  body.text = std::move(text);
  std::lock_guard lock(mutex_);
  lent_ = std::move(patch.name);
  return body;
}

void BodyStash::keep(const std::vector<std::string>& tokens, std::string text) {
  std::lock_guard lock(mutex_);
  // Only the text last lent may return, and only once, since lent_ is cleared next.
  if (tokens.empty() || tokens != lent_) return;
  lent_.clear();
  drop_stale_locked(now());
  // The older kept text is dropped first, so it does not count against the room for this one.
  kept_.reset();
  if (room_locked(text.size())) kept_ = Kept{tokens, std::move(text), now()};
}

void BodyStash::clear() {
  // A piece still being read finds its array gone when it locks again and is refused; a text still
  // out with a command cannot come back because lent_ is empty.
  std::lock_guard lock(mutex_);
  kept_.reset();
  lent_.clear();
  entries_.clear();
  groups_.clear();
  held_ = 0;
}

std::size_t BodyStash::held_bodies() const {
  std::lock_guard lock(mutex_);
  // Each placed piece counts as one, even when several share an array.
  return entries_.size();
}

std::size_t BodyStash::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_ ? kept_->text.size() : 0;
}

std::size_t BodyStash::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tavlo
