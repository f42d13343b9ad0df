#include "bridge/body_stash.h"

#include <sodium.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>

#include "fs/file_safety.h"
#include "fs/unicode_text.h"

namespace tavlo {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (size < 2 * kHuge) return;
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
          std::chrono::seconds(60)};
}

BodyStash::BodyStash(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point BodyStash::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void BodyStash::drop_stale_locked(std::chrono::steady_clock::time_point at) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at - it->second.at > limits_.max_age) {
      held_ -= it->second.body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Status BodyStash::admits(std::size_t size) {
  if (size > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  std::lock_guard lock(mutex_);
  drop_stale_locked(now());
  if (held_ + size > limits_.total) return failure("Too much call data is waiting for its calls.");
  return {};
}

Result<std::string> BodyStash::put(StashedBody body) {
  if (body.kind == BodyKind::text && !is_valid_utf8(body.text)) return failure("The call's text is not valid UTF-8.");
  if (auto st = admits(body.size()); !st) return failure(st.error());
  if (sodium_init() < 0) return failure("The random source could not start.");
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  std::string token(random.size() * 2 + 1, '\0');
  sodium_bin2hex(token.data(), token.size(), random.data(), random.size());
  token.pop_back();
  std::lock_guard lock(mutex_);
  const auto at = now();
  drop_stale_locked(at);
  // admits() ran without the lock held throughout; check the total again now that it is.
  if (held_ + body.size() > limits_.total) return failure("Too much call data is waiting for its calls.");
  held_ += body.size();
  entries_.emplace(token, Entry{std::move(body), at});
  return token;
}

Result<StashedBody> BodyStash::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto at = now();
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) {
    drop_stale_locked(at);
    return failure("The call names data that Tavlo Viewer does not hold.");
  }
  const bool stale = at - it->second.at > limits_.max_age;
  StashedBody body = std::move(it->second.body);
  held_ -= body.size();
  entries_.erase(it);
  drop_stale_locked(at);
  if (stale) return failure("The call's data waited too long and was dropped.");
  return body;
}

namespace {

template <typename Buffer>
void join_into(Buffer& out, std::vector<StashedBody>& pieces, Buffer StashedBody::*field, std::size_t total) {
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
  std::optional<std::string> refusal;
  for (const auto& token : tokens) {
    auto piece = take(token);
    if (!piece) {
      if (!refusal) refusal = piece.error();
      continue;
    }
    pieces.push_back(std::move(*piece));
  }
  if (refusal) return failure(*refusal);
  if (pieces.empty()) return failure("The call names data that Tavlo Viewer does not hold.");
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.kind != pieces.front().kind) return failure("The call's data is of mixed kinds.");
    total += piece.size();
  }
  if (total > limits_.body) return failure("The call's data is larger than " + size_text(limits_.body) + ".");
  StashedBody body;
  body.kind = pieces.front().kind;
  if (body.kind == BodyKind::text) join_into(body.text, pieces, &StashedBody::text, total);
  else join_into(body.bytes, pieces, &StashedBody::bytes, total);
  return body;
}

void BodyStash::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  held_ = 0;
}

std::size_t BodyStash::held_bodies() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t BodyStash::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tavlo
