#pragma once
// Large call arguments travel beside the script message. The page posts a text or a byte array
// as the raw body of a request on the program's own scheme; the host keeps it here under a
// one-time token and the call carries the token in its place. A script message copies every
// byte several times more (byte arrays as Base64 besides), which was most of the cost of storing
// a large file or saving a large investigation.
//
// A token is taken at most once, and only while it is fresh; bodies past the size bound, or that
// would grow the stash past its total bound, are refused. The command bodies still apply their
// own limits to what the call hands them, exactly as before.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/result.h"

namespace tavlo {

enum class BodyKind { text, bytes };

// The refusal of a call naming a kept text that is gone: the page posts the text again and
// repeats the call, which no command has seen yet.
inline constexpr const char* kBodyNoLongerHeld = "The call's data is no longer held.";

// Fresh memory is costly on some machines: faulting in a 25 MiB buffer page by page took longer
// than copying it. A large buffer is asked for in huge pages before it is first touched.
void advise_huge_pages(void* data, std::size_t size);

// The route kind of a posted body: "text" or "bytes"; nullopt for anything else.
std::optional<BodyKind> body_kind_from_name(std::string_view name);

struct StashedBody {
  BodyKind kind = BodyKind::bytes;
  std::string text;                 // kind text: UTF-8
  std::vector<std::uint8_t> bytes;  // kind bytes
  std::size_t size() const { return kind == BodyKind::text ? text.size() : bytes.size(); }
};

// Where a piece of a byte array belongs: the page posts the pieces of one array at once, each
// naming the array (`group`, its own random name), the array's size and the piece's offset, so
// every piece is read straight into one buffer of the whole size and joining copies nothing.
struct PiecePlace {
  std::string group;
  std::size_t total = 0;
  std::size_t at = 0;
  std::size_t size = 0;
};

// A new text told as its difference from the kept text: the page compares the two and sends only
// what lies between their common start and common end, so that a 10 MiB snapshot with one edit
// costs a few hundred bytes to send. The counts are the page's own, in UTF-16 code units.
struct TextPatch {
  std::size_t head = 0;           // the kept text's first units, kept
  std::size_t tail = 0;           // its last units, kept
  std::string middle;             // UTF-8, in their place between them
  std::vector<std::string> name;  // the new text's name, for keep() and take_again()
};

class BodyStash {
 public:
  // Reads exactly `size` bytes of a piece into `into`; false when the piece is shorter or longer.
  using PieceReader = std::function<bool(std::uint8_t* into, std::size_t size)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    std::size_t body;                  // one body
    std::size_t total;                 // all bodies held at once
    std::chrono::milliseconds max_age; // from put to take
    std::chrono::milliseconds kept_age{0};  // the kept text, from its last use; 0: max_age
  };
  // The largest argument any command accepts is a 100 MiB snapshot or export; two calls may be
  // under way at once (a journal write, then the save). A body waits only for the page's next
  // message, so a minute is ample. The kept text serves a save that follows the journal write of
  // the same revision, which may come minutes later.
  static Limits default_limits();

  explicit BodyStash(Limits limits = default_limits(), Clock clock = {});

  // Whether a body of `size` bytes may be kept now; checked before a body is read when its
  // length is known, and again by put().
  Status admits(std::size_t size);
  // Keeps `body` and answers its token: 64 lower-case hex digits from the system's random source.
  // Text must be valid UTF-8, as every text from the page is.
  Result<std::string> put(StashedBody body);
  // Keeps a placed piece of a byte array and answers its token. The whole array's size counts
  // against the bounds when its first piece arrives; pieces may not overlap nor disagree on it.
  Result<std::string> put_piece(const PiecePlace& place, const PieceReader& read);
  // Hands the body out once and forgets it. Unknown, already taken and stale tokens are refused.
  Result<StashedBody> take(std::string_view token);
  // A body the page posted in pieces (a few megabytes each travel much faster than one large
  // request): every piece is taken, whatever happens, and they are joined in order. All must be
  // of one kind, and together within the size bound. Placed pieces must be all of one array,
  // named in order and covering it wholly; it is then handed out as it is.
  Result<StashedBody> take_pieces(const std::vector<std::string>& tokens);
  // The last text handed out (by take_pieces or take_again) may be handed back by keep() once
  // its call is done with it: the page sends the same snapshot to the journal and then to the
  // file, and posting it again costs far more than keeping it. take_again() hands the kept text
  // out when `tokens` are the ones it was first taken by, and forgets it until it is handed back;
  // it is also forgotten when another text is taken, when it grows stale, or when room is needed
  // for new bodies.
  Result<StashedBody> take_again(const std::vector<std::string>& tokens);
  // Takes the kept text as take_again() does and hands out `patch` applied to it, to be handed
  // back under the patch's name. Refused with kBodyNoLongerHeld, the kept text then dropped, when
  // the counts do not fit it: the page sends the whole text instead.
  Result<StashedBody> take_patched(const std::vector<std::string>& base, TextPatch patch);
  // Hands back the text last taken by `tokens`; ignored when another text was taken since, or
  // when there is no room for it.
  void keep(const std::vector<std::string>& tokens, std::string text);
  // Forgets every body (the page that posted them is gone).
  void clear();

  std::size_t held_bodies() const;
  std::size_t held_bytes() const;
  std::size_t kept_bytes() const;  // the text kept for take_again()
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    StashedBody body;
    std::chrono::steady_clock::time_point at;
    std::optional<PiecePlace> place;  // a placed piece: its bytes are in its group's buffer
  };
  struct Group {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;  // the whole array
    std::vector<std::pair<std::size_t, std::size_t>> placed;  // offset, size
    std::chrono::steady_clock::time_point at;
  };
  void drop_group_locked(const std::string& name);
  Result<std::string> new_token() const;
  Result<Entry> take_entry(std::string_view token);
  std::chrono::steady_clock::time_point now() const;
  void drop_stale_locked(std::chrono::steady_clock::time_point now);
  // Whether `size` more bytes fit; the kept text gives way to new bodies.
  bool room_locked(std::size_t size);

  Limits limits_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Group> groups_;
  std::size_t held_ = 0;
  struct Kept {
    std::vector<std::string> tokens;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Kept> kept_;
  std::vector<std::string> lent_;  // the tokens of the text last handed out
};

}  // namespace tavlo
