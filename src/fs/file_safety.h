#pragma once
// The file-safety helpers every command that touches the disk goes through: size limits and their
// texts, time stamps, cleaning of user-typed names, paths that cannot escape an investigation
// folder, folder creation that never follows a link, atomic writes and private files.
// Plain synchronous functions: no state, no locks, each failure one sentence for the page.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/result.h"

namespace tavlo {

namespace fspath = std::filesystem;

inline constexpr std::uint64_t kOneMiB = 1'048'576;
inline constexpr std::uint64_t kImageLimit = 5 * kOneMiB;
inline constexpr std::uint64_t kStoredFileLimit = 25 * kOneMiB;
inline constexpr std::uint64_t kSnapshotLimit = 100 * kOneMiB;
inline constexpr std::uint64_t kJournalFileLimit = 101 * kOneMiB;
// Cleaned names stop here so that the temporary sibling (about 45 more bytes) and a "-9999"
// numbering always fit the 255-byte file-name limit of Linux file systems.
inline constexpr std::size_t kMaxCleanNameBytes = 180;

// "512 bytes", "1.5 KB", "100.0 MB".
std::string size_text(std::uint64_t size);
// Always in MB with one decimal ("0.0 MB").
std::string bytes_label(std::uint64_t size);
Status enforce_size_limit(std::string_view label, std::uint64_t size, std::uint64_t limit);
Status enforce_file_size_limit(const fspath::path& path, std::string_view label, std::uint64_t limit);
// Opens an existing file for reading only when it is a regular file: a FIFO, a device or a socket
// is refused before it is opened (opening or reading one can block for ever). The error is the
// cause alone ("it is not a regular file", or the system's text), for the caller's sentence.
Result<int> open_regular_file_for_reading(const fspath::path& path);
// Drops a leading UTF-8 byte-order mark, which some editors write and JSON readers refuse.
void drop_utf8_byte_order_mark(std::string& text);
Result<std::string> read_text_file_with_limit(const fspath::path& path, std::string_view label, std::uint64_t limit);
Result<std::vector<std::uint8_t>> read_bytes_file_with_limit(const fspath::path& path, std::string_view label,
                                                             std::uint64_t limit);

enum class FileAccess {
  shared,   // 0666 before the creation mask
  private_  // exactly 0600 from creation on (recovery journal, global configuration)
};

// Writes through a new temporary sibling, flushes it, renames it over the target and flushes the
// folder. Until the rename the old target stays exactly as it was.
Status write_bytes_atomically(const fspath::path& target, std::span<const std::uint8_t> bytes, std::string_view label,
                              FileAccess access = FileAccess::shared);
Status write_text_atomically(const fspath::path& target, std::string_view text, std::string_view label,
                             FileAccess access = FileAccess::shared);
// The same for a file made of `parts` in order, written straight from where they lie: a large
// text framed by a few bytes needs no buffer of the whole.
Status write_parts_atomically(const fspath::path& target, std::span<const std::string_view> parts, std::string_view label,
                              FileAccess access = FileAccess::shared);
Result<fspath::path> unique_tmp_path(const fspath::path& target, std::string_view purpose);
// The writing process of a temporary sibling named by unique_tmp_path
// (".<name>.<pid>.<nanoseconds>.<purpose>" with an optional ".<attempt>"), or 0 when the name is
// not of that pattern. `purpose`, when given, receives the name's purpose part.
pid_t temporary_sibling_writer(std::string_view name, std::string_view* purpose = nullptr);
// Whether the process with this id is gone (not merely someone else's).
bool process_is_gone(pid_t pid);
// Removes the temporary siblings directly in `folder` that a process killed mid-write left behind:
// only names of our own pattern whose writer is gone, and of one of `purposes` when any are given.
// Answers how many went.
std::size_t remove_stale_temporary_siblings(const fspath::path& folder,
                                            std::initializer_list<std::string_view> purposes = {});
// The same for the siblings of one file that a writer names with its own `purpose` (the
// updater's partial downloads beside the program): ".<file name>.<pid>.<nanoseconds>.<purpose>".
std::size_t remove_stale_siblings_of(const fspath::path& target, std::string_view purpose);
Status replace_file_with_tmp(const fspath::path& tmp, const fspath::path& target, std::string_view label);
Status sync_parent_directory(const fspath::path& folder);
Status restrict_private_file_permissions(const fspath::path& path, std::string_view label);
// mkdir -p through the seam; an existing folder is fine. Returns errno on failure, 0 on success.
// `created`, when given, receives each folder this call made, outermost first.
int make_directories(const fspath::path& folder, std::vector<fspath::path>* created = nullptr);

Result<fspath::path> canonicalize_existing_dir(std::string_view path_text, std::string_view label);
Result<fspath::path> canonicalize_child_file(const fspath::path& root, const fspath::path& path, std::string_view label);
// `created`, when given, receives each folder this call made, outermost first.
Result<fspath::path> ensure_safe_child_dir(const fspath::path& root, std::string_view relative,
                                           std::vector<fspath::path>* created = nullptr);
Result<fspath::path> resolve_safe_relative_path(const fspath::path& root, std::string_view relative);
Result<std::string> relative_path_string(const fspath::path& root, const fspath::path& path);
// Component-wise: /a/bc is not inside /a/b; the folder itself is inside.
bool path_is_inside(const fspath::path& path, const fspath::path& folder);

std::string sanitize_file_name(std::string_view name, std::string_view fallback);
std::string sanitize_folder_name(std::string_view name);
// A path in `folder` whose name is not taken by anything, a dangling link included.
Result<fspath::path> unique_child_path(const fspath::path& folder, std::string_view file_name);

std::string path_to_string(const fspath::path& path);
std::string now_stamp();
std::optional<std::string> file_modified_stamp(const fspath::path& path);

// Removes a file or a folder with everything in it, never following a link (a link is removed,
// not what it leads to). 0 on success or when nothing is there, else the errno of the first failure.
int remove_tree(const fspath::path& path);

// Whether anything exists at the path: following links (a dangling link does not) or not.
bool exists_following_links(const fspath::path& path);
bool exists_no_follow(const fspath::path& path);

}  // namespace tavlo
