/*
 * Passes each file call on to the operating system and holds the process-wide pointer through
 * which file_system() picks the implementation in use. Methods that take a path first refuse one
 * with a NUL byte in it, then make the call and leave its errno for the caller. ScopedFileSystem
 * swaps the pointer and later puts the old value back, so nested scopes must end in the reverse
 * order of their creation.
 */
#include "fs/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tavlo::fs {
namespace {

// Texts from JSON can hold NUL; the C calls would silently cut the path there.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

#define TAVLO_REFUSE_NUL(path) \
  if (has_nul(path)) {         \
    errno = EINVAL;            \
    return -1;                 \
  }

FileSystem real_file_system;
std::atomic<FileSystem*> current{&real_file_system};

}  // namespace

int FileSystem::open(const std::string& path, int flags, mode_t mode) {
  TAVLO_REFUSE_NUL(path);
  int fd;
  // A signal can interrupt an open that blocks, so EINTR leads to another try instead of a
  // failure. O_CLOEXEC joins the caller's flags so the descriptor does not stay open across an
  // exec.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
ssize_t FileSystem::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystem::pread(int fd, void* buffer, size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }
ssize_t FileSystem::write(int fd, const void* buffer, size_t size) { return ::write(fd, buffer, size); }
ssize_t FileSystem::pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystem::close(int fd) { return ::close(fd); }
int FileSystem::stat(const std::string& path, struct stat* out) {
  TAVLO_REFUSE_NUL(path);
  return ::stat(path.c_str(), out);
}
int FileSystem::lstat(const std::string& path, struct stat* out) {
  TAVLO_REFUSE_NUL(path);
  return ::lstat(path.c_str(), out);
}
int FileSystem::fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int FileSystem::mkdir(const std::string& path, mode_t mode) {
  TAVLO_REFUSE_NUL(path);
  return ::mkdir(path.c_str(), mode);
}
int FileSystem::mkdtemp(std::string& pattern) {
  TAVLO_REFUSE_NUL(pattern);
  // The C call writes the chosen name over the X's in the string's own storage; the length stays
  // the same, so the string needs no update.
  return ::mkdtemp(pattern.data()) == nullptr ? -1 : 0;
}
int FileSystem::rmdir(const std::string& path) {
  TAVLO_REFUSE_NUL(path);
  return ::rmdir(path.c_str());
}
int FileSystem::rename(const std::string& from, const std::string& to) {
  TAVLO_REFUSE_NUL(from);
  TAVLO_REFUSE_NUL(to);
  return ::rename(from.c_str(), to.c_str());
}
int FileSystem::unlink(const std::string& path) {
  TAVLO_REFUSE_NUL(path);
  return ::unlink(path.c_str());
}
int FileSystem::chmod(const std::string& path, mode_t mode) {
  TAVLO_REFUSE_NUL(path);
  return ::chmod(path.c_str(), mode);
}
int FileSystem::realpath(const std::string& path, std::string& out) {
  TAVLO_REFUSE_NUL(path);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // With a null buffer the C library allocates the result at the size it needs; it is freed below,
  // and out keeps its old value on failure.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return -1;
  out = resolved;
  std::free(resolved);
  return 0;
}
int FileSystem::list_dir(const std::string& path, std::vector<std::string>& names) {
  TAVLO_REFUSE_NUL(path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  names.clear();
  // readdir returns null both at the end and on an error, and errno tells them apart. It is
  // cleared before each read, as storing a name may change it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    errno = 0;
  }
  // Saved before closedir can overwrite it; on failure names may hold the entries read so far.
  int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

FileSystem& file_system() { return *current.load(); }

ScopedFileSystem::ScopedFileSystem(FileSystem* replacement)
    : previous_(current.exchange(replacement ? replacement : &real_file_system)) {}
ScopedFileSystem::~ScopedFileSystem() { current.store(previous_); }

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may not be in the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tavlo::fs
