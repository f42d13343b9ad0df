#pragma once
// The one seam between the storage code and the operating system's file calls. Every helper in
// src/fs reaches the disk through `file_system()`, so a test can swap in a subclass that fails a
// chosen call (a full disk on write, EIO on fsync, a rename refused) — tests run as root and cannot
// provoke such failures with permissions. Calls follow POSIX: -1 with errno set on failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tavlo::fs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int close(int fd);
  virtual int stat(const std::string& path, struct stat* out);
  virtual int lstat(const std::string& path, struct stat* out);
  virtual int fstat(int fd, struct stat* out);
  virtual int mkdir(const std::string& path, mode_t mode);
  // mkdtemp(3): `pattern` ends in "XXXXXX", which is replaced by the name of the folder made (0700).
  virtual int mkdtemp(std::string& pattern);
  virtual int rmdir(const std::string& path);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int unlink(const std::string& path);
  virtual int chmod(const std::string& path, mode_t mode);
  // Resolves every link, "." and ".." of something that exists.
  virtual int realpath(const std::string& path, std::string& out);
  // The entry names of a folder without "." and "..".
  virtual int list_dir(const std::string& path, std::vector<std::string>& names);
};

// The file system in use: the real one unless a test installed another.
FileSystem& file_system();

// Installs `replacement` (nullptr restores the real one) and restores the previous one on scope exit.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem* replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// The operating system's own description of an error number.
std::string os_error_text(int error_number);

}  // namespace tavlo::fs
