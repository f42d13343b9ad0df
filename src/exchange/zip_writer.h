#pragma once
// The small ZIP writer behind workspace packages and investigation archives: stored members only,
// UTF-8 names, a fixed time stamp, no ZIP64, extra fields, data descriptors or comments, so the
// same members always give the same bytes. Anything that does not fit the classic 16- and 32-bit
// fields is refused with a sentence rather than written in a wider form.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fs/result.h"

namespace tavlo {

// A file member: read while the archive is written, never held in memory. The identity is what
// the file was when the entry was built; the copy fails if it is no longer that file.
struct ArchiveFileSource {
  std::string path;  // plain text: a filesystem::path also keeps a list of its parts, per member
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
};

struct InvestigationArchiveEntry {
  std::variant<std::vector<std::uint8_t>, ArchiveFileSource> source;
  std::string name;  // as stored: UTF-8, "/" separators, no leading "/"
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;  // set by the writer
  // Byte members: computed when the entry is built. File members: computed by the writer while it
  // copies the file, so each file is read exactly once.
  std::uint32_t crc32 = 0;
};

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);
Result<std::uint32_t> crc32_file(const std::filesystem::path& path);

InvestigationArchiveEntry archive_bytes_entry(std::string_view name, std::vector<std::uint8_t> bytes);
// `info` is the lstat of `path` taken when the entry is collected.
InvestigationArchiveEntry archive_file_entry(std::string_view name, const std::filesystem::path& path,
                                             const struct stat& info);

// Ascending unsigned bytewise order of the names; stable, so equal names keep collection order.
void sort_archive_entries(std::vector<InvestigationArchiveEntry>& entries);

// Writes the whole archive into `fd` (open, writable, empty) in the order given, filling in each
// entry's local-header offset (and a file member's CRC-32). Does not flush, sync or close `fd`.
Status write_zip_archive(int fd, std::vector<InvestigationArchiveEntry>& entries);

}  // namespace tavlo
