#include "validation/quick_snapshot_check.h"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/json_bytes.h"
#include "fs/file_safety.h"
#include "fs/unicode_text.h"
#include "validation/snapshot_validation.h"

namespace tavlo {
namespace {

constexpr int kMaxDepth = 64;  // the snapshot rule; the reader's 128 is never reached first
constexpr std::uint64_t kMaxEntries = 250000;

// Room for one decoded workspace snapshot: anonymous memory that asks for huge pages, so decoding
// a large text costs a few dozen page faults instead of tens of thousands. Pages never touched
// cost nothing. Without the memory the quick check simply declines. Each thread keeps its last
// mapping up to kKept bytes: a save checks the same few megabytes every time, and fresh memory
// (faulted in, zeroed, unmapped again) cost about as much as the decoding itself.
class DecodeBuffer {
 public:
  static constexpr std::size_t kSlack = 64;  // the decoder stores whole 16-byte chunks
  static constexpr std::size_t kKept = std::size_t{32} << 20;

  explicit DecodeBuffer(std::size_t text_size) : capacity_(text_size + kSlack) {
    Mapping& kept = kept_mapping();
    if (kept.data && kept.capacity >= capacity_) {
      data_ = kept.data;
      capacity_ = kept.capacity;
      kept = {};
      return;
    }
    void* memory = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
    ::madvise(memory, capacity_, MADV_HUGEPAGE);
#endif
    data_ = static_cast<char*>(memory);
  }
  ~DecodeBuffer() {
    if (!data_) return;
    Mapping& kept = kept_mapping();
    if (capacity_ <= kKept && (!kept.data || kept.capacity < capacity_)) {
      if (kept.data) ::munmap(kept.data, kept.capacity);
      kept = {data_, capacity_};
      return;
    }
    ::munmap(data_, capacity_);
  }
  DecodeBuffer(const DecodeBuffer&) = delete;
  DecodeBuffer& operator=(const DecodeBuffer&) = delete;

  char* data() const { return data_; }

 private:
  struct Mapping {
    char* data = nullptr;
    std::size_t capacity = 0;
  };
  // Never unmapped at thread exit: a few megabytes at most, given back with the process.
  static Mapping& kept_mapping() {
    thread_local Mapping mapping;
    return mapping;
  }

  std::size_t capacity_;
  char* data_ = nullptr;
};

struct Number {
  bool plain_unsigned = false;  // digits only, fits 64 bits
  std::uint64_t value = 0;
};

// What the caller wants to learn about a value besides "it is fine".
struct Probe {
  std::size_t count = 0;           // elements of an array, entries of an object
  bool is_array = false, is_object = false, is_string = false, is_number = false;
  Number number;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool workspace_snapshot() {
    skip_ws();
    if (p_ >= end_ || *p_ != '{') return false;
    std::vector<std::string> seen;
    std::uint64_t entries = 0;
    bool ok = object_body(1, {}, {}, [&](const std::string& key, int depth, std::string_view parent) {
      for (const auto& k : seen)
        if (k == key) return false;  // a repeated top-level key: let the full rules decide
      seen.push_back(key);
      if (key == "attributionEvidencePackage") return false;
      Probe probe;
      if (!value(depth, key, parent, probe)) return false;
      if (probe.is_array) {
        if ((key == "datasets" && probe.count > 500) || (key == "transactions" && probe.count > 500000) ||
            (key == "customElements" && probe.count > 5000))
          return false;
      }
      if (probe.is_object && is_counted_map(key)) entries += probe.count;
      return entries <= kMaxEntries;
    });
    return ok && at_end();
  }

  bool protected_value() {
    Probe probe;
    return value(1, {}, {}, probe) && at_end();
  }

  bool investigation_file() {
    skip_ws();
    if (p_ >= end_ || *p_ != '{') return false;
    std::vector<std::string> seen;
    std::set<std::uint64_t> ids;
    bool have_workspaces = false;
    Probe active;
    bool have_active = false;
    DecodeBuffer decoded(static_cast<std::size_t>(end_ - p_));
    bool ok = object_body(1, {}, {}, [&](const std::string& key, int depth, std::string_view parent) {
      for (const auto& k : seen)
        if (k == key) return false;
      seen.push_back(key);
      if (key == "workspaces") {
        skip_ws();
        if (p_ >= end_ || *p_ != '[') return false;
        have_workspaces = true;
        std::size_t count = 0;
        if (!array_body(depth, key, [&](int element_depth) {
              if (++count > kMaxWorkspaces) return false;
              skip_ws();
              if (p_ >= end_ || *p_ != '{') return false;
              std::vector<std::string> element_keys;
              Number id;
              bool have_id = false, have_snapshot = false;
              bool element_ok = object_body(element_depth, {}, key, [&](const std::string& k, int d, std::string_view pk) {
                for (const auto& e : element_keys)
                  if (e == k) return false;
                element_keys.push_back(k);
                if (k == "snapshot") {
                  skip_ws();
                  std::size_t length = 0;
                  if (!decoded.data() || p_ >= end_ || *p_ != '"' || !decode_string(decoded.data(), length)) return false;
                  have_snapshot = true;
                  return quick_workspace_snapshot_ok(std::string_view(decoded.data(), length));
                }
                Probe probe;
                if (!value(d, k, pk, probe)) return false;
                if (k == "id") {
                  if (!probe.is_number || !probe.number.plain_unsigned || probe.number.value == 0) return false;
                  id = probe.number;
                  have_id = true;
                }
                return true;
              });
              return element_ok && have_id && have_snapshot && ids.insert(id.value).second;
            }))
          return false;
        return count >= 1;
      }
      Probe probe;
      if (!value(depth, key, parent, probe)) return false;
      if (key == "activeWorkspaceId") {
        active = probe;
        have_active = true;
      }
      return true;
    });
    if (!ok || !at_end() || !have_workspaces || !have_active) return false;
    return active.is_number && active.number.plain_unsigned && ids.count(active.number.value) != 0;
  }

 private:
  const char* p_;
  const char* end_;
  std::string key_buffer_;

  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The object whose '{' is at p_. `own` is the key it sits under (empty under a data key or in a
  // list), `parent` the key of its container; together they tell whether its keys are data.
  template <class OnMember>
  bool object_body(int depth, std::string_view own, std::string_view parent, OnMember&& on_member) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    const bool keys_are_data = is_user_keyed_map(own) || is_evidence_keyed_map(own, parent);
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!string(&key)) return false;
      if (!keys_are_data && is_protected_key(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      if (keys_are_data) {
        if (!on_member(std::string(), depth + 1, std::string_view())) return false;
      } else if (!on_member(key, depth + 1, own)) {
        return false;
      }
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  template <class OnElement>
  bool array_body(int depth, std::string_view own, OnElement&& on_element) {
    if (depth > kMaxDepth) return false;
    (void)own;
    ++p_;  // '['
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!on_element(depth + 1)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Any value at `depth`, sitting under `own` in a container under `parent`.
  bool value(int depth, std::string_view own, std::string_view parent, Probe& probe) {
    if (depth > kMaxDepth) return false;
    skip_ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': {
        probe.is_object = true;
        std::string own_copy(own);
        return object_body(depth, own_copy, parent, [&](const std::string& key, int d, std::string_view pk) {
          ++probe.count;
          Probe child;
          return value(d, key, pk, child);
        });
      }
      case '[': {
        probe.is_array = true;
        std::string own_copy(own);
        return array_body(depth, own_copy, [&](int d) {
          ++probe.count;
          Probe child;
          return value(d, {}, own_copy, child);
        });
      }
      case '"':
        probe.is_string = true;
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        probe.is_number = true;
        return number(probe.number);
    }
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool number(Number& out) {
    const char* start = p_;
    const auto form = scan_json_number(p_, end_);
    if (!form) return false;
    const bool negative = form->negative, fraction = form->fraction, exponent = form->exponent;
    const std::size_t length = static_cast<std::size_t>(p_ - start);
    if (!negative && !fraction && !exponent && length <= 20) {
      // Digits only: exact when it fits 64 bits.
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* c = start; c < p_; ++c) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*c - '0');
        if (v > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + digit;
      }
      out.plain_unsigned = fits;
      out.value = v;
      if (fits) return true;
    }
    // An integer beyond 64 bits is read as a float: finite up to about 308 digits.
    if (!fraction && !exponent) return length <= 300;
    // A fraction or exponent: the full reader refuses values that overflow a double.
    if (length > 64) return false;
    char buffer[65];
    std::memcpy(buffer, start, length);
    buffer[length] = '\0';
    return std::isfinite(std::strtod(buffer, nullptr));
  }

  // The string whose opening quote is at p_; decoded into `out` when given.
  bool string(std::string* out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      p_ = skip_plain_json(p_, end_);
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_length(p_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      char decoded[4];
      char* decoded_end = decode_json_escape(p_, end_, decoded);
      if (!decoded_end) return false;
      if (out) out->append(decoded, static_cast<std::size_t>(decoded_end - decoded));
      run = p_;
    }
  }

  // The string whose opening quote is at p_, decoded into `dst`, which has room for the rest of
  // the text and 16 bytes more. `length` receives the decoded size.
  bool decode_string(char* dst, std::size_t& length) {
    const char* p = p_ + 1;
    char* const written = decode_json_string(p, end_, dst);
    if (!written) return false;
    length = static_cast<std::size_t>(written - dst);
    p_ = p;
    return true;
  }

  std::size_t utf8_length(const char* s) const {
    return utf8_sequence_length(std::string_view(s, static_cast<std::size_t>(end_ - s)), 0);
  }
};

}  // namespace

bool quick_workspace_snapshot_ok(std::string_view text) {
  if (text.size() > kSnapshotLimit) return false;
  return Scanner(text).workspace_snapshot();
}

bool quick_investigation_snapshot_ok(std::string_view text) { return Scanner(text).investigation_file(); }

bool quick_protected_value_ok(std::string_view text) { return Scanner(text).protected_value(); }

}  // namespace tavlo
