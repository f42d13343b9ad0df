/*
 * Reads, writes, names and confines files through the file_system() calls. Readers check the size
 * by path, open a descriptor that is checked again, and read up to a limit. Writers make the
 * parent folders, pick a free hidden sibling name, fill and flush that file, rename it over the
 * target and flush the folder; the sibling's name carries the writer's process id, which the later
 * clean-up uses to tell leftovers from writes in progress. Path checks compare resolved paths
 * component by component, so the roots handed in must already be resolved. Failures take their
 * cause from errno, so the cause is read before any clean-up call can change it.
 */
#include "fs/file_safety.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "fs/fs_ops.h"
#include "fs/unicode_text.h"

namespace tavlo {
namespace {

using fs::file_system;
using fs::os_error_text;

// Joins the parts with a fold over append. Each part must convert to a string_view, so numbers go
// through std::to_string first.
template <class... Parts>
std::string cat(Parts... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

std::string one_decimal(double value, const char* unit) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
  return buffer;
}

// Reads errno at the moment of the call. Where a descriptor must be closed first, callers either
// store this text before the close or go through discard_tmp, which puts errno back.
std::string cause_of_errno() { return os_error_text(errno); }

// Closes and removes a temporary file after a failure, keeping the errno of the failure.
void discard_tmp(int fd, const fspath::path& tmp) {
  // close and unlink may both overwrite errno, while the callers build their message from it after
  // this returns. An fd of -1 means the descriptor is already closed and only the name has to go.
  const int saved = errno;
  if (fd >= 0) file_system().close(fd);
  file_system().unlink(tmp.string());
  errno = saved;
}

// Writes at the descriptor's own file position; `offset` only tells the write-back hint which
// range was just written, so a caller writing several pieces must pass the running total.
Status write_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset = 0) {
  // Large files go in slices, each handed to write-back as soon as it is written, so the disk
  // works while the next slice is copied and the closing fsync has little left to wait for.
  constexpr std::size_t kSlice = std::size_t{8} << 20;
  while (size > 0) {
    const std::size_t chunk = size < kSlice ? size : kSlice;
    const ssize_t n = file_system().write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(cause_of_errno());
    }
    // A zero return for a non-empty request makes no progress and sets no errno; without this the
    // loop would spin for ever.
    if (n == 0) {
      errno = EIO;
      return failure(cause_of_errno());
    }
    // Only a hint: a failure here shows up again, and is reported, at the fsync.
    if (static_cast<std::size_t>(n) == kSlice) ::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE);
    // A write may take fewer bytes than asked, so all three move by what was really written and
    // the loop goes on with the rest.
    offset += n;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Asks for huge pages under a large fresh buffer before it is first touched: filling 100 MiB then
// costs a few dozen page faults instead of tens of thousands. Only advice; ignored where unsupported.
void advise_huge_pages(void* start, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  // Rounds the start up and the end down to 2 MiB, so that only whole huge pages inside the buffer
  // are advised. A buffer from 3 MiB to 9 MiB gives 4 MiB to 8 MiB; one from 1 MiB to 3 MiB gives
  // 2 MiB to 2 MiB, which is empty, and the call is skipped.
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

constexpr const char* kNotRegularFile = "it is not a regular file";

// Shared by the text and the byte reader. The size is tested by path before the open, taken again
// from the descriptor to size the buffer, and tested once more while reading, because the file can
// change between these steps.
template <class Buffer>
Result<Buffer> read_whole_file(const fspath::path& path, std::string_view label, std::uint64_t limit) {
  struct stat before {};
  if (file_system().stat(path.string(), &before) != 0) return failure(cat("Could not inspect ", label, ": ", cause_of_errno()));
  if (!S_ISREG(before.st_mode)) return failure(cat("Could not read ", label, ": ", kNotRegularFile));
  if (auto size_ok = enforce_size_limit(label, static_cast<std::uint64_t>(before.st_size), limit); !size_ok)
    return failure(size_ok.error());
  auto opened = open_regular_file_for_reading(path);
  if (!opened) return failure(cat("Could not read ", label, ": ", opened.error()));
  const int fd = *opened;
  Buffer data;
  struct stat st {};
  std::size_t expected = 0;
  // A size of zero, one over the limit or a failed fstat leaves `expected` at 0. The read then
  // goes through the chunks alone, where the limit still holds.
  if (file_system().fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= limit)
    expected = static_cast<std::size_t>(st.st_size);
  // Read straight into a buffer of the expected size, then keep reading in chunks: a file that
  // grew after the size check is still refused at the limit.
  data.reserve(expected);
  // Must stand between reserve and resize: reserve only obtains the memory, while resize fills it
  // with zeros and so touches every page, after which the advice comes too late.
  advise_huge_pages(data.data(), data.capacity());
  data.resize(expected);
  std::size_t filled = 0;
  std::vector<char> chunk;
  for (;;) {
    char* into;
    std::size_t room;
    // Reads go straight into `data` until it is full, then into a 64 KiB chunk that is appended. A
    // file of exactly the expected size still needs one chunk read, the one that returns 0 and
    // ends the loop. After an append `filled` and data.size() grow alike, so later reads stay on
    // the chunk path.
    if (filled < data.size()) {
      into = reinterpret_cast<char*>(data.data()) + filled;
      room = data.size() - filled;
    } else {
      if (chunk.empty()) chunk.resize(1 << 16);
      into = chunk.data();
      room = chunk.size();
    }
    const ssize_t n = file_system().read(fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      const std::string cause = cause_of_errno();
      file_system().close(fd);
      return failure(cat("Could not read ", label, ": ", cause));
    }
    if (n == 0) break;
    if (into == chunk.data()) data.insert(data.end(), chunk.data(), chunk.data() + n);
    filled += static_cast<std::size_t>(n);
    // The limit itself is allowed. `expected` never exceeds it, so only chunk reads can pass it,
    // by at most 65,536 bytes.
    if (filled > limit) {
      file_system().close(fd);
      return failure(enforce_size_limit(label, filled, limit).error());
    }
  }
  // Cuts off the zero-filled tail when the file turned out shorter than fstat said.
  data.resize(filled);
  file_system().close(fd);
  return data;
}

}  // namespace


std::string size_text(std::uint64_t size) {
  if (size < 1024) return std::to_string(size) + " bytes";
  if (size < kOneMiB) return one_decimal(static_cast<double>(size) / 1024.0, "KB");
  return one_decimal(static_cast<double>(size) / static_cast<double>(kOneMiB), "MB");
}

std::string bytes_label(std::uint64_t size) { return one_decimal(static_cast<double>(size) / static_cast<double>(kOneMiB), "MB"); }

// The limit is inclusive: with a limit of 1,048,576 bytes that size passes and 1,048,577 is
// refused.
Status enforce_size_limit(std::string_view label, std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) return {};
  return failure(cat(label, " is too large (", size_text(size), "). Maximum supported size is ", size_text(limit), "."));
}

// Looks only at the size of what the path leads to, following links; the file type is not tested
// here.
Status enforce_file_size_limit(const fspath::path& path, std::string_view label, std::uint64_t limit) {
  struct stat st {};
  if (file_system().stat(path.string(), &st) != 0) return failure(cat("Could not inspect ", label, ": ", cause_of_errno()));
  return enforce_size_limit(label, static_cast<std::uint64_t>(st.st_size), limit);
}

// On success the caller owns the descriptor and must close it. O_NONBLOCK stays set on it, which
// makes no difference to reads from a regular file.
Result<int> open_regular_file_for_reading(const fspath::path& path) {
  struct stat st {};
  if (file_system().stat(path.string(), &st) != 0) return failure(cause_of_errno());
  if (!S_ISREG(st.st_mode)) return failure(kNotRegularFile);
  // Non-blocking, so that a FIFO put in its place since the check cannot hold the open.
  const int fd = file_system().open(path.string(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return failure(cause_of_errno());
  // The path may lead elsewhere by the time of the open, so the type is tested again on the
  // descriptor, which can no longer change to another file.
  struct stat opened {};
  if (file_system().fstat(fd, &opened) != 0) {
    const std::string cause = cause_of_errno();
    file_system().close(fd);
    return failure(cause);
  }
  if (!S_ISREG(opened.st_mode)) {
    file_system().close(fd);
    return failure(kNotRegularFile);
  }
  return fd;
}

void drop_utf8_byte_order_mark(std::string& text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}

// The UTF-8 test runs on the whole content after the read. A leading byte-order mark is left in; a
// caller that parses the text drops it with drop_utf8_byte_order_mark.
Result<std::string> read_text_file_with_limit(const fspath::path& path, std::string_view label, std::uint64_t limit) {
  auto text = read_whole_file<std::string>(path, label, limit);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return failure(cat("Could not read ", label, ": stream did not contain valid UTF-8"));
  return text;
}

Result<std::vector<std::uint8_t>> read_bytes_file_with_limit(const fspath::path& path, std::string_view label,
                                                             std::uint64_t limit) {
  return read_whole_file<std::vector<std::uint8_t>>(path, label, limit);
}

// Climbs from `folder` to the nearest existing ancestor, collecting what is missing, then creates
// in reverse order so that each parent exists before its child. If a step fails, the folders made
// before it stay and are listed in `created`.
int make_directories(const fspath::path& folder, std::vector<fspath::path>* created) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as the folder.
  if (file_system().stat(folder.string(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  std::vector<fspath::path> missing;
  for (fspath::path p = folder; !p.empty(); p = p.parent_path()) {
    if (file_system().stat(p.string(), &st) == 0) break;
    missing.push_back(p);
    // The parent of "/" is "/" itself, so the empty-path test alone would never end the climb for
    // an absolute path.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // "a/b/" names the same folder as "a/b"
    if (file_system().mkdir(it->string(), 0777) != 0) {
      // Another process may have made the folder since the climb. That is fine, but it does not go
      // into `created`, which lists only what this call made.
      if (errno == EEXIST && file_system().stat(it->string(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return errno;
    }
    if (created) created->push_back(*it);
  }
  return 0;
}

// For /a/data.json and purpose "tmp", process 4321 gets /a/.data.json.4321.<nanoseconds>.tmp.
// Staying in the target's folder keeps the later rename within one file system. The name is only
// found free, not reserved, so the caller must create it with O_EXCL.
Result<fspath::path> unique_tmp_path(const fspath::path& target, std::string_view purpose) {
  const fspath::path parent = target.parent_path();
  if (parent.empty()) return failure("Could not resolve target folder.");
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "file";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0: a minus sign would fail is_digits, and the clean-up would
    // no longer recognise the name.
    const long long nanos = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::string candidate = cat(".", name, ".", std::to_string(::getpid()), ".", std::to_string(nanos), ".", purpose);
    if (attempt > 0) candidate += "." + std::to_string(attempt);
    const fspath::path path = parent / candidate;
    // Not following links: a dangling link is a taken name too.
    if (!exists_no_follow(path)) return path;
  }
  return failure("Could not allocate temporary file path.");
}

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts "tmp" itself and longer forms such as "sync-tmp"; digits, capitals and anything not
// ending in "tmp" are refused.
bool is_tmp_purpose(std::string_view s) {
  if (s.size() < 3 || s.substr(s.size() - 3) != "tmp") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// Splits at the dots and matches from the end, because the file name may hold dots of its own.
// ".data.json.4321.1700.tmp.2" gives data, json, 4321, 1700, tmp, 2: the trailing 2 is taken as an
// attempt number, then tmp, 1700 and 4321 match and 4321 is returned.
template <typename PurposeTest>
pid_t sibling_writer(std::string_view name, PurposeTest is_purpose, std::string_view* purpose = nullptr) {
  if (name.size() < 2 || name.front() != '.') return 0;
  std::vector<std::string_view> parts;
  std::string_view rest = name.substr(1);
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    parts.push_back(rest.substr(0, dot));
  parts.push_back(rest);
  std::size_t k = parts.size() - 1;
  if (k >= 1 && is_digits(parts[k]) && is_purpose(parts[k - 1])) --k;
  // k >= 3 leaves at least one part for the file name in front of the process id.
  if (!(k >= 3 && is_purpose(parts[k]) && is_digits(parts[k - 1]) && is_digits(parts[k - 2]))) return 0;
  const std::string_view pid = parts[k - 2];
  // Nine digits are at most 999,999,999, which fits both long and pid_t, so stol cannot throw and
  // the cast loses nothing.
  if (pid.size() > 9) return 0;
  // The purpose is a view into `name` and lasts only as long as that text. It stays untouched when
  // the pattern does not match.
  if (purpose) *purpose = parts[k];
  const long value = std::stol(std::string(pid));
  return value > 0 ? static_cast<pid_t>(value) : 0;
}

// Removes `folder`/`name` when `writer` is a process that is gone and the entry is a plain file.
bool remove_if_writer_gone(const fspath::path& folder, const std::string& name, pid_t writer) {
  // 0 means the name is not of the pattern. Files of this very process are left alone, since
  // another thread may still be writing them.
  if (writer == 0 || writer == ::getpid() || !process_is_gone(writer)) return false;
  struct stat st {};
  // Only files: a folder or a link of that name is not something our writes leave.
  if (file_system().lstat((folder / name).string(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return file_system().unlink((folder / name).string()) == 0;
}

}  // namespace

pid_t temporary_sibling_writer(std::string_view name, std::string_view* purpose) {
  return sibling_writer(name, is_tmp_purpose, purpose);
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists under another
// user, so only ESRCH counts as gone. The pid > 0 test matters because kill treats 0 and negative
// ids as process groups. An id taken over by a new process reads as alive, and its leftover file
// stays.
bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::size_t remove_stale_temporary_siblings(const fspath::path& folder,
                                            std::initializer_list<std::string_view> purposes) {
  std::vector<std::string> names;
  if (file_system().list_dir(folder.string(), names) != 0) return 0;
  std::size_t removed = 0;
  for (const auto& name : names) {
    std::string_view purpose;
    const pid_t writer = temporary_sibling_writer(name, &purpose);
    // With no purposes given every matching name qualifies. A name outside the pattern has writer
    // 0, so remove_if_writer_gone turns it down even then.
    if (purposes.size() != 0 && std::find(purposes.begin(), purposes.end(), purpose) == purposes.end()) continue;
    if (remove_if_writer_gone(folder, name, writer)) ++removed;
  }
  return removed;
}

// Compares the purpose exactly rather than through is_tmp_purpose, so it need not end in "tmp". It
// must not contain a dot, because the name is split at the dots before the comparison.
std::size_t remove_stale_siblings_of(const fspath::path& target, std::string_view purpose) {
  const fspath::path folder = target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".";
  std::vector<std::string> names;
  if (folder.empty() || file_system().list_dir(folder.string(), names) != 0) return 0;
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (name.rfind(prefix, 0) != 0) continue;
    // The rest is "<pid>.<nanoseconds>.<purpose>" and perhaps ".<attempt>", nothing more.
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
      parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    // Keeps the siblings of longer names out. For target "a", the entry ".a.b.4321.1700.tmp" also
    // starts with ".a.", but its rest has four parts and the last is not a number, so it is left
    // for "a.b".
    if (parts.size() != 3 && !(parts.size() == 4 && is_digits(parts[3]))) continue;
    const pid_t writer = sibling_writer(name, [&](std::string_view part) { return part == purpose; });
    if (remove_if_writer_gone(folder, name, writer)) ++removed;
  }
  return removed;
}

// rename swaps the name in one step, but only within one file system. On failure the temporary
// file is still there and the caller has to remove it.
Status replace_file_with_tmp(const fspath::path& tmp, const fspath::path& target, std::string_view label) {
  if (file_system().rename(tmp.string(), target.string()) != 0)
    return failure(cat("Could not finalize ", label, ": ", cause_of_errno()));
  return {};
}

// A rename changes the folder, not the file, so the file's own fsync does not cover it; without
// this a power loss could bring back the old entry.
Status sync_parent_directory(const fspath::path& folder) {
  const int fd = file_system().open(folder.string(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return failure(cat("Could not sync target folder: ", cause_of_errno()));
  if (file_system().fsync(fd) != 0) {
    const std::string cause = cause_of_errno();
    file_system().close(fd);
    return failure(cat("Could not sync target folder: ", cause));
  }
  file_system().close(fd);
  return {};
}

// The target gets a new file, so its former mode is not carried over, and a target that is a link
// is itself replaced rather than written through. Every failure up to and including the rename
// removes the temporary file.
Status write_parts_atomically(const fspath::path& target, std::span<const std::string_view> parts, std::string_view label,
                              FileAccess access) {
  const fspath::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) return failure(cat("Could not resolve ", label, " folder."));
  if (int error = make_directories(parent); error != 0)
    return failure(cat("Could not create ", label, " folder: ", os_error_text(error)));
  auto tmp = unique_tmp_path(target, "tmp");
  if (!tmp) return failure(tmp.error());

  const mode_t mode = access == FileAccess::private_ ? 0600 : 0666;
  // O_EXCL makes the open fail when something took the name after unique_tmp_path looked, instead
  // of writing into a file that is not ours.
  const int fd = file_system().open(tmp->string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return failure(cat("Could not write ", label, ": ", cause_of_errno()));
  if (access == FileAccess::private_ && file_system().fchmod(fd, 0600) != 0) {
    // Exactly 0600 before the first byte, whatever the creation mask; never widened later.
    discard_tmp(fd, *tmp);
    return failure(cat("Could not protect ", label, ": ", cause_of_errno()));
  }
  // Running position over all parts, needed because write_all would otherwise place its write-back
  // hints at the start of the file for each part.
  off_t at = 0;
  for (const std::string_view part : parts) {
    if (auto written = write_all(fd, reinterpret_cast<const std::uint8_t*>(part.data()), part.size(), at); !written) {
      discard_tmp(fd, *tmp);
      return failure(cat("Could not write ", label, ": ", written.error()));
    }
    at += static_cast<off_t>(part.size());
  }
  // Must come before the rename: otherwise the new name could reach the disk ahead of the content,
  // and a crash would leave an empty or partial target.
  if (file_system().fsync(fd) != 0) {
    discard_tmp(fd, *tmp);
    return failure(cat("Could not write ", label, ": ", cause_of_errno()));
  }
  // Some file systems report a write error only at close, so it is checked before the rename. The
  // descriptor is released even when close fails, hence the -1: closing it again could hit a
  // descriptor another thread has just opened.
  if (file_system().close(fd) != 0) {
    discard_tmp(-1, *tmp);
    return failure(cat("Could not write ", label, ": ", cause_of_errno()));
  }
  if (auto renamed = replace_file_with_tmp(*tmp, target, label); !renamed) {
    discard_tmp(-1, *tmp);
    return renamed;
  }
  // A failure here comes after the rename, so the caller sees an error although the target already
  // holds the new content.
  return sync_parent_directory(parent);
}

Status write_bytes_atomically(const fspath::path& target, std::span<const std::uint8_t> bytes, std::string_view label,
                              FileAccess access) {
  const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_parts_atomically(target, std::span<const std::string_view>(&whole, 1), label, access);
}

Status write_text_atomically(const fspath::path& target, std::string_view text, std::string_view label, FileAccess access) {
  return write_parts_atomically(target, std::span<const std::string_view>(&text, 1), label, access);
}

Status restrict_private_file_permissions(const fspath::path& path, std::string_view label) {
  struct stat st {};
  if (file_system().lstat(path.string(), &st) != 0)
    return failure(cat("Could not inspect ", label, " permissions: ", cause_of_errno()));
  // A link may lead to any file of the user's: its mode is not ours to change. Nor is a FIFO's.
  if (!S_ISREG(st.st_mode)) return {};
  // The mask takes in the set-id and sticky bits too, so 04600 is reset to 0600 and not taken as
  // already right.
  if ((st.st_mode & 07777) == 0600) return {};
  if (file_system().chmod(path.string(), 0600) != 0) return failure(cat("Could not protect ", label, ": ", cause_of_errno()));
  return {};
}

// Returns the path with links and ".." resolved, which is the form path_is_inside needs for a
// root.
Result<fspath::path> canonicalize_existing_dir(std::string_view path_text, std::string_view label) {
  if (path_text.empty()) return failure(cat(label, " path is empty."));
  std::string resolved;
  if (file_system().realpath(std::string(path_text), resolved) != 0)
    return failure(cat(label, " folder does not exist: ", cause_of_errno()));
  struct stat st {};
  if (file_system().stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return failure(cat(label, " path is not a folder."));
  return fspath::path(resolved);
}

// Compares text only and never looks at the disk or resolves "..", so both paths must be resolved
// beforehand. A path that ends first is outside: /a is not inside /a/b.
bool path_is_inside(const fspath::path& path, const fspath::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Resolves before comparing, so a link within the root that leads elsewhere is judged by where it
// ends. `root` must be in resolved form, or even its own files would not match.
Result<fspath::path> canonicalize_child_file(const fspath::path& root, const fspath::path& path, std::string_view label) {
  std::string resolved;
  if (file_system().realpath(path.string(), resolved) != 0) return failure(cat(label, " was not found: ", cause_of_errno()));
  struct stat st {};
  if (file_system().stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return failure(cat(label, " is not a file."));
  if (!path_is_inside(resolved, root)) return failure(cat(label, " resolves outside the investigation folder."));
  return fspath::path(resolved);
}

namespace {

// The non-empty segments of a '/'-separated path, in order ("a//b/" gives a and b).
std::vector<std::string_view> path_segments(std::string_view relative) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > pos) segments.push_back(relative.substr(pos, slash - pos));
    // After the last segment this moves one past the end and stops the loop; an empty text makes
    // one round and yields nothing.
    pos = slash + 1;
  }
  return segments;
}

}  // namespace

// Goes down one segment at a time, so no folder is made below a level that has not been checked.
// `root` must exist in resolved form. Folders made before a later segment fails stay in place and
// in `created`.
Result<fspath::path> ensure_safe_child_dir(const fspath::path& root, std::string_view relative,
                                           std::vector<fspath::path>* created) {
  fspath::path current = root;
  for (const std::string_view segment : path_segments(relative)) {
    current /= std::string(segment);
    struct stat st {};
    // lstat sees a link itself, where stat would report the folder behind it.
    if (file_system().lstat(current.string(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return failure("Investigation folder structure contains a symlink and is not safe to use.");
      if (!S_ISDIR(st.st_mode)) return failure("Investigation folder structure is blocked by a non-directory file.");
    } else if (errno == ENOENT) {
      if (file_system().mkdir(current.string(), 0777) != 0)
        return failure(cat("Could not create investigation folder: ", cause_of_errno()));
      if (created) created->push_back(current);
    } else {
      return failure(cat("Could not inspect investigation folder: ", cause_of_errno()));
    }
    // Catches what the type test lets through: a ".." segment is a real folder, but for root /inv
    // it resolves to "/", which is outside.
    std::string resolved;
    if (file_system().realpath(current.string(), resolved) != 0)
      return failure(cat("Could not verify investigation folder: ", cause_of_errno()));
    if (!path_is_inside(resolved, root)) return failure("Investigation folder resolves outside the investigation folder.");
  }
  return current;
}

// Works on the text alone: " docs//./a.txt " becomes root/docs/a.txt, and "." gives the root
// itself. Links on the disk are not looked at; canonicalize_child_file does that for an existing
// file.
Result<fspath::path> resolve_safe_relative_path(const fspath::path& root, std::string_view relative) {
  const std::string_view text = trim_unicode_whitespace(relative);
  // The leading slash is tested here because path_segments would drop it and turn an absolute path
  // into a relative one. A NUL would end the name early in the system calls.
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
    return failure("Investigation file path is invalid.");
  fspath::path out = root;
  for (const std::string_view part : path_segments(text)) {
    if (part == ".") continue;
    // Refused even where it would stay inside, as in "a/../b", because a link at "a" could make
    // the disk disagree with the text.
    if (part == "..") return failure("Investigation file path is not allowed.");
    out /= std::string(part);
  }
  return out;
}

// Steps over as many components as the root has, not counting the empty one of a trailing slash,
// and joins the rest: /inv/x/y.txt under /inv/ gives "x/y.txt". The root itself leaves nothing and
// is a failure.
Result<std::string> relative_path_string(const fspath::path& root, const fspath::path& path) {
  if (!path_is_inside(path, root)) return failure("Stored file is outside the investigation folder.");
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r)
    if (!r->empty()) ++p;
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += lossy_utf8(p->string());
  }
  if (out.empty()) return failure("Stored file path is invalid.");
  return out;
}

namespace {

bool is_replaced_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
         c == U'>' || c == U'?' || c == U'\\' || c == U'|';
}

std::string_view trim_dots_spaces_hyphens(std::string_view s) {
  auto trimmed = [](char c) { return c == '.' || c == ' ' || c == '-'; };
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
  return s;
}

// Turns "a: b  c?" into "a- b c-" and then, after the end trim, "a- b c". A space is only noted
// and written before the next kept character, which collapses runs and leaves none at the end.
std::string clean_name_steps(std::string_view name) {
  const std::string valid = lossy_utf8(name);
  const std::string_view trimmed = trim_unicode_whitespace(valid);
  // Steps 2 and 3: replace the unsafe characters, then collapse white-space runs to one space.
  std::string out;
  out.reserve(trimmed.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(trimmed, pos);
    // Tested before white space, so a tab or line break inside the name becomes a hyphen, not a
    // space: "a", tab, "b" gives "a-b".
    if (is_replaced_character(c)) {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += '-';
    } else if (is_unicode_whitespace(c)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out.append(trimmed.substr(start, pos - start));
    }
  }
  return std::string(trim_unicode_whitespace(trim_dots_spaces_hyphens(out)));
}

// Cuts an over-long cleaned name on a character boundary, keeping a short extension.
std::string cap_name(std::string name) {
  if (name.size() <= kMaxCleanNameBytes) return name;
  const std::size_t dot = name.rfind('.');
  // An extension counts only when it is at most 24 bytes with its dot and something stands before
  // it. A 200-byte stem with ".pdf" is cut to 176 bytes, and the whole comes to 180.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 24) {
    const std::string extension = name.substr(dot);
    std::string stem(utf8_prefix(name.substr(0, dot), kMaxCleanNameBytes - extension.size()));
    // The cut can leave a space, dot or hyphen at the end, so the stem is trimmed again. If
    // nothing remains, the whole name is cut instead.
    stem = std::string(trim_unicode_whitespace(trim_dots_spaces_hyphens(stem)));
    if (!stem.empty()) return stem + extension;
  }
  return std::string(trim_unicode_whitespace(trim_dots_spaces_hyphens(utf8_prefix(name, kMaxCleanNameBytes))));
}

}  // namespace

// A name such as "..." or "///" cleans to nothing and gives the fallback, which is returned as it
// is, without cleaning.
std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  std::string cleaned = cap_name(clean_name_steps(name));
  return cleaned.empty() ? std::string(fallback) : cleaned;
}

// Has no fallback: the result can be empty, and a caller that appends it to a path must test for
// that.
std::string sanitize_folder_name(std::string_view name) { return cap_name(clean_name_steps(name)); }

// Tries report.pdf, report-2.pdf and so on to report-9999.pdf, then names with the time stamp.
// `file_name` must be a plain name, since an absolute path would replace `folder` in the join.
// Nothing is reserved, so the name can still be taken before the caller creates it.
Result<fspath::path> unique_child_path(const fspath::path& folder, std::string_view file_name) {
  const fspath::path direct = folder / std::string(file_name);
  if (!exists_no_follow(direct)) return direct;
  std::string stem, extension;
  const std::size_t dot = file_name.rfind('.');
  // Only the last dot splits, so "a.tar.gz" becomes "a.tar-2.gz"; a dot at the front starts no
  // extension, so ".env" becomes ".env-2".
  if (dot == std::string_view::npos || dot == 0) {
    stem = std::string(file_name);
  } else {
    stem = std::string(file_name.substr(0, dot));
    extension = std::string(file_name.substr(dot + 1));
  }
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  if (!is_valid_utf8(extension)) extension.clear();
  auto candidate = [&](const std::string& suffix) {
    return folder / (extension.empty() ? stem + "-" + suffix : stem + "-" + suffix + "." + extension);
  };
  for (int n = 2; n <= 9999; ++n) {
    fspath::path path = candidate(std::to_string(n));
    if (!exists_no_follow(path)) return path;
  }
  const std::string stamp = now_stamp();
  for (int n = 0; n < 100; ++n) {
    fspath::path path = candidate(n == 0 ? stamp : stamp + "-" + std::to_string(n));
    if (!exists_no_follow(path)) return path;
  }
  return failure("Could not find a free file name in the investigation folder.");
}

std::string path_to_string(const fspath::path& path) { return lossy_utf8(path.string()); }

std::string now_stamp() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// Whole seconds since 1970, the same unit as now_stamp, so the two can be compared. A file that
// cannot be inspected or is dated before 1970 gives no value.
std::optional<std::string> file_modified_stamp(const fspath::path& path) {
  struct stat st {};
  if (file_system().stat(path.string(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return std::to_string(st.st_mtim.tv_sec);
}

// Empties a folder before removing it, as rmdir needs. The recursion relies on list_dir leaving
// out "." and "..". An entry that vanishes meanwhile (ENOENT) counts as removed.
int remove_tree(const fspath::path& path) {
  struct stat st {};
  if (file_system().lstat(path.string(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return file_system().unlink(path.string()) == 0 || errno == ENOENT ? 0 : errno;
  std::vector<std::string> names;
  if (file_system().list_dir(path.string(), names) != 0) return errno;
  int first_error = 0;
  // One failure does not stop the others: everything that can go goes, and the first error is
  // returned with the folder itself left in place.
  for (const auto& name : names)
    if (int error = remove_tree(path / name); error != 0 && first_error == 0) first_error = error;
  if (first_error != 0) return first_error;
  return file_system().rmdir(path.string()) == 0 || errno == ENOENT ? 0 : errno;
}

bool exists_following_links(const fspath::path& path) {
  struct stat st {};
  return file_system().stat(path.string(), &st) == 0;
}

// Any lstat failure answers false, a folder without search permission included, so false does not
// prove that the name is free.
bool exists_no_follow(const fspath::path& path) {
  struct stat st {};
  return file_system().lstat(path.string(), &st) == 0;
}

}  // namespace tavlo
