/*
 * Finds the end record of a ZIP file, loads the central directory it points to, and then decodes
 * members on demand. open_fd builds the member list. layout re-reads a member's local header when
 * has_overlapping_members or open_member asks, and open_member wraps the result in a MemberStream.
 * Streams use the reader's descriptor with positioned reads, so several can be interleaved, but
 * the reader, or the one it was moved into, must outlive them. open_member does not look for
 * overlaps; a caller who needs that answer must ask has_overlapping_members itself.
 */
#include "exchange/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/file_safety.h"
#include "fs/fs_ops.h"

namespace tavlo::zip {
namespace {

// Signatures as u32 returns them: 0x04034B50 lies in the file as the bytes 50 4B 03 04.
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
// Fixed parts only; the name and the other variable fields follow them.
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// A package holds at most a few thousand members with short names; a central directory larger
// than this is not one of ours and is not read into memory.
constexpr std::uint64_t kMaxCentralDirectory = 32 * 1024 * 1024;
constexpr std::size_t kInputChunk = 64 * 1024;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because p[3] << 24 as an int could reach the sign bit.
// Callers check that four bytes are there.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// Loops because pread may deliver less than asked. End of file counts as failure, and a size of 0
// succeeds without touching the file.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* into = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = fs::file_system().pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- opening -------------------------------------------------------------------------------

Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  auto fd = open_regular_file_for_reading(path);
  if (!fd) return failure("cannot open file: " + fd.error());
  return open_fd(*fd);
}

Result<ZipReader> ZipReader::open_fd(int fd) {
  // The reader owns the descriptor from here on, also on failure.
  struct Closer {
    int fd;
    bool keep = false;
    ~Closer() {
      if (!keep) fs::file_system().close(fd);
    }
  } closer{fd};

  struct stat st {};
  // An end record is at least 22 bytes, and this check also keeps span - 22 below from wrapping.
  if (fs::file_system().fstat(fd, &st) != 0 || st.st_size < 22) return failure("no end record");
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t span = std::min(file_size, kEndRecordSearchSpan);
  std::vector<std::uint8_t> tail(span);
  if (!read_at(fd, file_size - span, tail.data(), span)) return failure("cannot read end record");
  std::size_t found = span;
  // Searches backwards from the last place a whole record fits, so the signature nearest the end
  // of the file wins. With span 22 the only position tried is 0.
  for (std::size_t pos = span - 22 + 1; pos-- > 0;) {
    if (u32(&tail[pos]) == kEndSignature) {
      found = pos;
      break;
    }
  }
  if (found == span) return failure("no end record");
  const std::uint8_t* end = &tail[found];
  // Turns the tail position into a file offset: 1,000,000 bytes give span 65,557, and a record at
  // 65,535 in the tail starts at 999,978.
  const std::uint64_t end_offset = file_size - span + found;
  // Both disk numbers must be 0 and both entry counts equal; 0xFFFF is the ZIP64 marker.
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10) || u16(end + 10) == 0xFFFF)
    return failure("multi-volume or ZIP64 layout");
  // The record plus its comment must reach exactly to the end of the file, which also rejects a
  // signature that merely occurs inside a comment.
  if (found + 22 + u16(end + 20) != span) return failure("data after the end record");
  // Kept in 64 bits so that the sum of two 32-bit values below cannot wrap.
  const std::uint64_t cd_size = u32(end + 12);
  const std::uint64_t cd_offset = u32(end + 16);
  if (cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) return failure("ZIP64 layout");
  // The central directory ends where the end record begins: no prepended or hidden bytes.
  if (cd_offset + cd_size != end_offset) return failure("central directory is misplaced");
  if (cd_size > kMaxCentralDirectory) return failure("central directory is too large");

  std::vector<std::uint8_t> cd(cd_size);
  if (cd_size > 0 && !read_at(fd, cd_offset, cd.data(), cd_size)) return failure("cannot read central directory");
  std::vector<MemberInfo> members;
  std::size_t pos = 0;
  while (pos < cd.size()) {
    // The subtraction form needs no overflow care, since pos never passes cd.size().
    if (cd.size() - pos < kCentralHeaderSize || u32(&cd[pos]) != kCentralSignature)
      return failure("broken central directory");
    const std::uint8_t* h = &cd[pos];
    const std::size_t name_length = u16(h + 28), extra_length = u16(h + 30), comment_length = u16(h + 32);
    // A 13-byte name without extra field or comment makes a record of 46 + 13 = 59 bytes.
    const std::size_t record = kCentralHeaderSize + name_length + extra_length + comment_length;
    if (cd.size() - pos < record) return failure("broken central directory");
    if (u16(h + 34) != 0) return failure("multi-volume layout");
    MemberInfo m;
    // The high byte of "version made by" names the host system, which tells how
    // external_attributes is to be read.
    m.host_system = static_cast<std::uint8_t>(u16(h + 4) >> 8);
    m.flags = u16(h + 8);
    m.method = u16(h + 10);
    m.crc32 = u32(h + 16);
    m.compressed_size = u32(h + 20);
    m.uncompressed_size = u32(h + 24);
    m.external_attributes = u32(h + 38);
    m.local_header_offset = u32(h + 42);
    // In these 32-bit fields the all-ones value says that the real number is in a ZIP64 extra
    // field.
    if (m.compressed_size == 0xFFFFFFFF || m.uncompressed_size == 0xFFFFFFFF || m.local_header_offset == 0xFFFFFFFF)
      return failure("ZIP64 member");
    m.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_length);
    m.decoded_name = m.name;
    members.push_back(std::move(m));
    pos += record;
  }
  // From here the ZipReader closes the descriptor; on the earlier returns Closer does.
  closer.keep = true;
  return ZipReader(fd, std::move(members), cd_offset);
}

ZipReader::ZipReader(int fd, std::vector<MemberInfo> members, std::uint64_t data_end)
    : fd_(fd), members_(std::move(members)), data_end_(data_end) {}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
ZipReader::ZipReader(ZipReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), members_(std::move(other.members_)), data_end_(other.data_end_) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first, which ends the use of streams opened from this reader's
    // former file.
    if (fd_ >= 0) fs::file_system().close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    members_ = std::move(other.members_);
    data_end_ = other.data_end_;
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) fs::file_system().close(fd_);
}

// ---- layout and overlap --------------------------------------------------------------------

Result<MemberLayout> ZipReader::layout(std::size_t index) {
  const MemberInfo* m = member(index);
  if (!m) return failure("no such member");
  std::uint8_t h[kLocalHeaderSize];
  // The range check comes before the read, so a header that would reach into the central directory
  // is refused.
  if (m->local_header_offset + kLocalHeaderSize > data_end_ || !read_at(fd_, m->local_header_offset, h, sizeof h))
    return failure("local header out of range");
  if (u32(h) != kLocalSignature) return failure("local header missing");
  // Of the flags, only bit 0 (encrypted) and bit 3 (sizes in a data descriptor) are compared, as
  // these change how the data is read.
  const std::uint16_t flags = u16(h + 6);
  const std::uint64_t name_length = u16(h + 26), extra_length = u16(h + 28);
  // Readers that trust the local record must see the same member as we do.
  if (u16(h + 8) != m->method || (flags & 0x0009) != (m->flags & 0x0009) || name_length != m->name.size())
    return failure("local header disagrees with central directory");
  std::string local_name(name_length, '\0');
  if (m->local_header_offset + kLocalHeaderSize + name_length > data_end_ ||
      !read_at(fd_, m->local_header_offset + kLocalHeaderSize, local_name.data(), name_length) || local_name != m->name)
    return failure("local name disagrees with central directory");
  MemberLayout out;
  // The extra length comes from the local header because it may differ from the central one. A
  // header at 0 with a 13-byte name and no extra field puts the data at 43; 100 compressed bytes
  // then end at 143.
  out.data_offset = m->local_header_offset + kLocalHeaderSize + name_length + extra_length;
  out.end_offset = out.data_offset + m->compressed_size;
  if (out.end_offset > data_end_) return failure("member data runs past the data area");
  // Without bit 3 the local header itself carries the CRC-32 and sizes. They are passed on as
  // found, not compared with the central directory here.
  if ((flags & 0x0008) == 0) {
    out.crc32 = u32(h + 14);
    out.compressed_size = u32(h + 18);
    out.uncompressed_size = u32(h + 22);
    return out;
  }
  // Sizes follow the data, with or without the descriptor's own signature.
  std::uint8_t d[16] = {};
  // Cannot wrap, as end_offset was just checked against data_end_. A descriptor takes 12 bytes, or
  // 16 with its signature.
  const std::uint64_t room = std::min<std::uint64_t>(sizeof d, data_end_ - out.end_offset);
  if (room < 12 || !read_at(fd_, out.end_offset, d, room)) return failure("data descriptor missing");
  // The signature alone is not proof, since a CRC-32 may have the same value; the next word must
  // also be the expected CRC-32.
  const bool signed_descriptor = room == 16 && u32(d) == kDescriptorSignature && u32(d + 4) == m->crc32;
  const std::uint8_t* fields = signed_descriptor ? d + 4 : d;
  out.crc32 = u32(fields);
  out.compressed_size = u32(fields + 4);
  out.uncompressed_size = u32(fields + 8);
  out.end_offset += signed_descriptor ? 16 : 12;
  return out;
}

// Every local header is read and checked here, so one bad member fails the whole call.
Result<bool> ZipReader::has_overlapping_members() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    auto l = layout(i);
    if (!l) return failure(l.error());
    ranges.emplace_back(members_[i].local_header_offset, l->end_offset);
  }
  // After sorting by start, comparing neighbours is enough: if each range begins at or after the
  // previous end, no earlier range can reach it. Ranges 0 to 143 and 143 to 200 only touch, while
  // two entries sharing one local header do overlap.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return true;
  return false;
}

// ---- decoding ------------------------------------------------------------------------------

struct MemberStream::State {
  // Borrowed from the ZipReader and not closed here.
  int fd = -1;
  MemberInfo info;
  MemberLayout layout;
  std::uint64_t consumed = 0;  // compressed bytes read from the file
  std::uint64_t produced = 0;  // decoded bytes handed out
  std::uint32_t crc = 0;
  bool finished = false;
  // True from a successful inflateInit2 until inflateEnd, so the zlib state is released exactly
  // once.
  bool inflating = false;
  // zlib's internal state points back to this struct, so it must keep its address; State lives on
  // the heap and stays put when a MemberStream is moved.
  z_stream z{};
  std::vector<std::uint8_t> input;

  ~State() {
    if (inflating) inflateEnd(&z);
  }

  // The only way to report the end: both totals must match the central directory first.
  Result<std::size_t> finish() {
    if (produced != info.uncompressed_size) return failure("size mismatch");
    if (crc != info.crc32) return failure("CRC-32 mismatch");
    finished = true;
    return std::size_t{0};
  }

  // Checks before adding, so produced never exceeds the declared size and the subtraction cannot
  // wrap.
  Result<std::size_t> account(const std::uint8_t* out, std::size_t n) {
    if (n > info.uncompressed_size - produced) return failure("more data than declared");
    produced += n;
    crc = static_cast<std::uint32_t>(::crc32_z(crc, out, n));
    return n;
  }

  Result<std::size_t> read_stored(std::uint8_t* out, std::size_t capacity) {
    const std::uint64_t left = info.compressed_size - consumed;
    if (left == 0) return finish();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    if (!read_at(fd, layout.data_offset + consumed, out, n)) return failure("short read");
    consumed += n;
    return account(out, n);
  }

  Result<std::size_t> read_deflated(std::uint8_t* out, std::size_t capacity) {
    // avail_out is a uInt, so a larger capacity is served in part.
    const std::size_t room = std::min<std::size_t>(capacity, std::size_t{1} << 30);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    // Keeps going until the output is full or the stream ends. Unused input stays in z for the
    // next call.
    while (z.avail_out > 0) {
      if (z.avail_in == 0 && consumed < info.compressed_size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, info.compressed_size - consumed));
        if (!read_at(fd, layout.data_offset + consumed, input.data(), n)) return failure("short read");
        consumed += n;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
      }
      const uInt before = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced_now = room - z.avail_out;
      // The end is accepted only when all declared compressed bytes have been used.
      if (rc == Z_STREAM_END) {
        // Compressed bytes after the end of the stream are not part of any member we accept.
        if (z.avail_in != 0 || consumed != info.compressed_size) return failure("data after the compressed stream");
        inflateEnd(&z);
        inflating = false;
        // Returning 0 means a verified end, so an empty final step must go through finish. That
        // happens for an empty member, or when the previous call filled its buffer with the last
        // byte before the end marker was decoded.
        if (produced_now == 0) return finish();
        return account(out, produced_now);
      }
      // Z_BUF_ERROR only means no progress was possible; with no input left to fetch, it means the
      // stream stopped early.
      if (rc == Z_BUF_ERROR && z.avail_out == before && z.avail_in == 0 && consumed == info.compressed_size)
        return failure("compressed stream is truncated");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return failure("corrupt compressed data");
      // Stop a stream that claims less than it holds as soon as it shows, not at the end.
      if (produced_now > info.uncompressed_size - produced) return failure("more data than declared");
    }
    return account(out, room);
  }
};

MemberStream::MemberStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from stream has no State and must not be read or asked for sizes.
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;
MemberStream::~MemberStream() = default;

// These three come from layout, whereas finish checks against info, so a caller can compare the
// two sets.
std::uint64_t MemberStream::compressed_size() const { return state_->layout.compressed_size; }
std::uint64_t MemberStream::uncompressed_size() const { return state_->layout.uncompressed_size; }
std::uint32_t MemberStream::crc32() const { return state_->layout.crc32; }

Result<std::size_t> MemberStream::read(std::uint8_t* out, std::size_t capacity) {
  State& s = *state_;
  if (s.finished) return std::size_t{0};
  // Stored members are picked first because inflating is false for them too; after this line,
  // false means that the deflate stream has ended and only the final check remains.
  if (s.info.method == kMethodStored) return s.read_stored(out, capacity);
  if (!s.inflating) return s.finish();
  return s.read_deflated(out, capacity);
}

Result<MemberStream> ZipReader::open_member(std::size_t index) {
  const MemberInfo* m = member(index);
  if (!m) return failure("no such member");
  if (m->encrypted()) return failure("encrypted member");
  if (m->method != kMethodStored && m->method != kMethodDeflate) return failure("unsupported method");
  // Stored data is copied as is, so differing sizes could never both be true.
  if (m->method == kMethodStored && m->compressed_size != m->uncompressed_size) return failure("stored sizes differ");
  auto l = layout(index);
  if (!l) return failure(l.error());
  auto state = std::make_unique<MemberStream::State>();
  state->fd = fd_;
  state->info = *m;
  state->layout = *l;
  if (m->method == kMethodDeflate) {
    // Negative window bits select raw DEFLATE, as ZIP members carry no zlib header or trailer.
    if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK) return failure("inflate unavailable");
    state->inflating = true;
    state->input.resize(kInputChunk);
  }
  return MemberStream(std::move(state));
}

}  // namespace tavlo::zip
