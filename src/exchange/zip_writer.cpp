/*
 * Writes a ZIP archive of uncompressed members to an open descriptor, front to back in the order
 * of the entries. An entry holds either bytes in memory, with its CRC-32 known from the start, or
 * a reference to a file whose identity was noted when it was collected. write_zip_archive puts out
 * each local header and its data, then the central directory and end record. A file is read just
 * once: its header first goes out with a provisional CRC-32, which copy_file_member overwrites
 * after the copy. A failure leaves a partial archive behind for the caller to discard.
 */
#include "exchange/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "fs/fs_ops.h"

namespace tavlo {
namespace {

using fs::file_system;
using fs::os_error_text;

constexpr std::size_t kCopyBufferBytes = 65536;
constexpr std::uint64_t kLimit16 = 0xFFFF;
constexpr std::uint64_t kLimit32 = 0xFFFFFFFFull;
constexpr std::uint16_t kVersion = 20;
// Bit 11 marks the name as UTF-8; the bytes are written as given, without a check.
constexpr std::uint16_t kUtf8NameFlag = 0x0800;
// A fixed timestamp keeps file times out of the archive. The date packs day 1 and month 1 << 5
// into 0x21, with year 0 standing for 1980.
constexpr std::uint16_t kDosDate1980 = 0x0021;      // 1 January 1980, time 00:00
constexpr std::uint32_t kRegularFile0644 = 0x81A40000;  // 0o100644 in the high 16 bits
// Signature 4, then version, flags, method, time and date at 2 bytes each: 4 + 10 = 14.
constexpr std::size_t kLocalCrcOffset = 14;

Failure too_large(const char* label) { return failure(std::string(label) + " is too large for a standard ZIP archive."); }
Failure write_failed(int error) { return failure("Could not write workspace archive: " + os_error_text(error)); }
Failure read_failed(int error) { return failure("Could not read archive file: " + os_error_text(error)); }
Failure changed_meanwhile(const std::string& name) {
  return failure("Archive file " + name + " changed while it was being exported. Try the export again.");
}

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // zlib takes at most a uInt per call.
  while (size > 0) {
    const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, chunk));
    data += chunk;
    size -= chunk;
  }
  return crc;
}

// Little-endian header fields gathered in one buffer, so each header is one write.
class Header {
 public:
  // Higher bits are dropped silently, so sizes, counts and offsets must be checked against
  // kLimit16 or kLimit32 by the end of the run that writes them.
  void u16(std::uint64_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint64_t v) {
    u16(v & 0xFFFF);
    u16((v >> 16) & 0xFFFF);
  }
  void name(const std::string& n) { bytes_.insert(bytes_.end(), n.begin(), n.end()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The archive file with its running offset; the offset moves only when bytes were written.
class Sink {
 public:
  // Counting starts at 0, so the descriptor must stand at the start of the file for the recorded
  // offsets to be right.
  explicit Sink(int fd) : fd_(fd) {}
  std::uint64_t offset() const { return offset_; }

  Status put(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t n = file_system().write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 is reported as EIO, as retrying it could loop forever.
      if (n <= 0) return write_failed(n < 0 ? errno : EIO);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    offset_ += data.size();
    return {};
  }

  // pwrite leaves the file position alone, so the next put still appends, and offset_ rightly
  // stays as it is. The descriptor must not be in append mode, where Linux ignores the given
  // position.
  Status put_at(std::uint64_t at, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          file_system().pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_failed(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
};

// The 26 bytes that local and central headers share, from the version needed to the extra field
// length. The size goes in twice because stored data has equal compressed and uncompressed sizes.
void common_fields(Header& h, const InvestigationArchiveEntry& e) {
  h.u16(kVersion);
  h.u16(kUtf8NameFlag);
  h.u16(0);  // stored
  h.u16(0);  // time
  h.u16(kDosDate1980);
  h.u32(e.crc32);
  h.u32(e.size);
  h.u32(e.size);
  h.u16(e.name.size());
  h.u16(0);  // extra field length
}

// Closes the descriptor on every return path; copying is forbidden because a copy would close it
// twice.
class OpenedFile {
 public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  ~OpenedFile() { file_system().close(fd_); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Device and inode reveal a file swapped for another under the same path; size and modification
// time, to the nanosecond, reveal one changed in place.
bool same_file_as_collected(const struct stat& now, const InvestigationArchiveEntry& e, const ArchiveFileSource& src) {
  return S_ISREG(now.st_mode) && now.st_dev == src.device && now.st_ino == src.inode &&
         static_cast<std::uint64_t>(now.st_size) == e.size && now.st_mtim.tv_sec == src.modified.tv_sec &&
         now.st_mtim.tv_nsec == src.modified.tv_nsec;
}

// Copies exactly `size` bytes of the file into the archive, computing the CRC-32 on the way. A file
// that is shorter or longer than collected, or was modified meanwhile, fails: its recorded size
// could no longer describe its data.
Status copy_file_member(Sink& sink, InvestigationArchiveEntry& e, const ArchiveFileSource& src,
                        std::vector<std::uint8_t>& buffer) {
  // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link.
  const int fd = file_system().open(src.path, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return read_failed(errno);
  OpenedFile file(fd);
  struct stat before {};
  if (file_system().fstat(fd, &before) != 0) return read_failed(errno);
  if (!same_file_as_collected(before, e, src)) return changed_meanwhile(e.name);

  std::uint32_t crc = 0;
  std::uint64_t left = e.size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = file_system().read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno);
    // The file ended before e.size bytes, a number already written in the local header.
    if (n == 0) return changed_meanwhile(e.name);
    crc = crc_update(crc, buffer.data(), static_cast<std::size_t>(n));
    if (auto st = sink.put({buffer.data(), static_cast<std::size_t>(n)}); !st) return st;
    left -= static_cast<std::uint64_t>(n);
  }
  // One more read must hit the end of the file; a byte here means that the file grew beyond the
  // recorded size.
  for (;;) {
    const ssize_t n = file_system().read(fd, buffer.data(), 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno);
    if (n > 0) return changed_meanwhile(e.name);
    break;
  }
  struct stat after {};
  // Repeats the first check after reading, to notice a rewrite during the copy that kept the same
  // length.
  if (file_system().fstat(fd, &after) != 0) return read_failed(errno);
  if (!same_file_as_collected(after, e, src)) return changed_meanwhile(e.name);

  // The central directory is written from this field later, so it must be set as well as the four
  // bytes in the local header.
  e.crc32 = crc;
  std::array<std::uint8_t, 4> field{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                    static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
  return sink.put_at(e.local_header_offset + kLocalCrcOffset, field);
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) { return crc_update(0, bytes.data(), bytes.size()); }

// Unlike copy_file_member, this follows symbolic links and does not check for changes during the
// read. An empty file gives 0.
Result<std::uint32_t> crc32_file(const std::filesystem::path& path) {
  const int fd = file_system().open(path.string(), O_RDONLY, 0);
  if (fd < 0) return read_failed(errno);
  OpenedFile file(fd);
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  std::uint32_t crc = 0;
  for (;;) {
    const ssize_t n = file_system().read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno);
    if (n == 0) return crc;
    crc = crc_update(crc, buffer.data(), static_cast<std::size_t>(n));
  }
}

InvestigationArchiveEntry archive_bytes_entry(std::string_view name, std::vector<std::uint8_t> bytes) {
  InvestigationArchiveEntry e;
  e.name = std::string(name);
  e.size = bytes.size();
  // Size and CRC-32 are taken before the move below empties the vector.
  e.crc32 = crc32_of(bytes);
  e.source = std::move(bytes);
  return e;
}

// Opens nothing: info is the snapshot that the later copy is held to, so it must describe this
// same path. The CRC-32 is filled in by copy_file_member.
InvestigationArchiveEntry archive_file_entry(std::string_view name, const std::filesystem::path& path,
                                             const struct stat& info) {
  InvestigationArchiveEntry e;
  e.name = std::string(name);
  e.size = static_cast<std::uint64_t>(info.st_size);
  e.source = ArchiveFileSource{path.string(), info.st_dev, info.st_ino, info.st_mtim};
  return e;
}

// Entries with equal names are kept, in their original order. write_zip_archive does not sort, so
// call this first where the order matters.
void sort_archive_entries(std::vector<InvestigationArchiveEntry>& entries) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const InvestigationArchiveEntry& a, const InvestigationArchiveEntry& b) { return a.name < b.name; });
}

// Fills in local_header_offset and, for files, crc32 in the entries, which is why they are not
// const. The descriptor stays open.
Status write_zip_archive(int fd, std::vector<InvestigationArchiveEntry>& entries) {
  if (entries.empty()) return failure("No investigation files were available to export.");
  Sink sink(fd);
  std::vector<std::uint8_t> buffer;

  for (auto& e : entries) {
    e.local_header_offset = sink.offset();
    // Checked before the header is built, which would otherwise store a shortened value.
    if (e.name.size() > kLimit16) return too_large("Archive file name");
    if (e.size > kLimit32) return too_large("Archive file");
    Header h;
    h.u32(0x04034B50);
    common_fields(h, e);
    h.name(e.name);
    if (auto st = sink.put(h.bytes()); !st) return st;
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&e.source)) {
      if (auto st = sink.put(*bytes); !st) return st;
    } else {
      // Allocated at the first file entry and reused; an archive made only of byte entries needs
      // none.
      if (buffer.empty()) buffer.resize(kCopyBufferBytes);
      if (auto st = copy_file_member(sink, e, std::get<ArchiveFileSource>(e.source), buffer); !st) return st;
    }
  }

  const std::uint64_t directory_offset = sink.offset();
  // A second pass, since offsets and CRC-32 values are final only once all data is out. One
  // 100-byte member with a 13-byte name puts the directory at 30 + 13 + 100 = 143.
  for (const auto& e : entries) {
    if (e.name.size() > kLimit16) return too_large("Archive file name");
    if (e.size > kLimit32) return too_large("Archive file");
    if (e.local_header_offset > kLimit32) return too_large("Archive offset");
    Header h;
    h.u32(0x02014B50);
    h.u16(kVersion);  // made by: version 2.0, host system 0
    common_fields(h, e);
    h.u16(0);  // comment length
    h.u16(0);  // disk number start
    h.u16(0);  // internal attributes
    h.u32(kRegularFile0644);
    h.u32(e.local_header_offset);
    h.name(e.name);
    if (auto st = sink.put(h.bytes()); !st) return st;
  }

  // Continuing that example, the directory takes 46 + 13 = 59 bytes, the end record starts at 202
  // and the archive is 224 bytes long.
  const std::uint64_t directory_size = sink.offset() - directory_offset;
  if (entries.size() > kLimit16) return too_large("Archive file count");
  if (directory_size > kLimit32) return too_large("Central directory");
  if (directory_offset > kLimit32) return too_large("Central directory offset");
  Header end;
  end.u32(0x06054B50);
  end.u16(0);
  end.u16(0);
  // The count is written twice, for this disk and in total, which are the same in a single-volume
  // archive.
  end.u16(entries.size());
  end.u16(entries.size());
  end.u32(directory_size);
  end.u32(directory_offset);
  end.u16(0);
  return sink.put(end.bytes());
}

}  // namespace tavlo
