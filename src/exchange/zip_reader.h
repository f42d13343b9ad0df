#pragma once
// A ZIP reader over zlib's inflate for packages we did not write. It reads the central directory
// once, answers every member's metadata without decoding anything, checks that no two members
// share bytes (the overlapping-member bomb), and streams stored and DEFLATE members with their
// sizes and CRC-32 checked. It supports the single-volume, non-ZIP64 format only; anything else
// fails to open. Its failures are short internal texts; callers choose the sentence the user sees.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/result.h"

namespace tavlo::zip {

inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
// The end record (22 bytes) plus the longest comment it can carry.
inline constexpr std::uint64_t kEndRecordSearchSpan = 22 + 65535;

struct MemberInfo {
  std::string name;          // the stored name bytes, as they are
  std::string decoded_name;  // names are taken as UTF-8 whatever the language flag says
  std::uint8_t host_system = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool is_directory() const {
    return !decoded_name.empty() && (decoded_name.back() == '/' || decoded_name.back() == '\\');
  }
};

// Where a member's bytes lie, from its local header (and data descriptor, when it has one).
struct MemberLayout {
  std::uint64_t data_offset = 0;
  std::uint64_t end_offset = 0;  // one past the data and descriptor
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

class ZipReader;

// Decoded bytes of one member. `read` answers 0 only after the whole member was decoded and its
// size and CRC-32 matched the central directory; corrupt data fails.
class MemberStream {
 public:
  MemberStream(MemberStream&&) noexcept;
  MemberStream& operator=(MemberStream&&) noexcept;
  ~MemberStream();

  // The sizes and CRC-32 the member's own local record (or data descriptor) declares.
  std::uint64_t compressed_size() const;
  std::uint64_t uncompressed_size() const;
  std::uint32_t crc32() const;

  // `capacity` must be at least 1.
  Result<std::size_t> read(std::uint8_t* out, std::size_t capacity);

 private:
  friend class ZipReader;
  struct State;
  explicit MemberStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  static Result<ZipReader> open(const std::filesystem::path& path);
  // Takes ownership of `fd`, which must be open for reading.
  static Result<ZipReader> open_fd(int fd);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t size() const { return members_.size(); }
  // Raw access by index; nullptr past the end.
  const MemberInfo* member(std::size_t index) const {
    return index < members_.size() ? &members_[index] : nullptr;
  }
  // Whether the byte ranges (local header to end of data) of any two members intersect. Fails when
  // a local header is missing, disagrees with the central directory or runs past the data area.
  Result<bool> has_overlapping_members();
  Result<MemberStream> open_member(std::size_t index);

 private:
  ZipReader(int fd, std::vector<MemberInfo> members, std::uint64_t data_end);
  Result<MemberLayout> layout(std::size_t index);

  int fd_ = -1;
  std::vector<MemberInfo> members_;
  std::uint64_t data_end_ = 0;  // where the central directory starts
};

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size);

}  // namespace tavlo::zip
