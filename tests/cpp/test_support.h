#pragma once
// Shared fixtures for the storage tests: a scratch folder removed afterwards, small file helpers,
// and a file system that fails chosen calls so failure paths can be driven as root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "fs/fs_ops.h"

namespace stdfs = std::filesystem;

namespace tavlo::test {



class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (stdfs::temp_directory_path() / "tavlo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    path_ = stdfs::canonical(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& child) const { return path_ / child; }

 private:
  stdfs::path path_;
};

inline void write_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline int count_entries(const stdfs::path& folder) {
  int n = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(folder)) ++n;
  return n;
}

// The id of a process that has ended and been reaped, as a writer killed midway leaves its id.
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// With TAVLO_FUZZ_SEEDS set (as `make fuzz` does), the hostile inputs a test builds are also kept
// as starting inputs of the fuzzer `target`, so that it starts deep instead of from nothing.
inline void save_fuzz_seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const char* root = std::getenv("TAVLO_FUZZ_SEEDS");
  if (!root || !*root) return;
  std::string file;
  for (char c : name) file += (std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  const stdfs::path folder = stdfs::path(root) / target;
  stdfs::create_directories(folder);
  std::ofstream(folder / file, std::ios::binary) << bytes;
}

// Fails the calls named in `faults` ("open", "read", "pread", "write", "pwrite", "fsync", "fchmod", "close",
// "fstat", "rename", "mkdir", "mkdtemp", "rmdir", "unlink", "chmod", "stat", "lstat", "realpath", "list_dir")
// with the given errno. A path filter, when set, limits path calls to paths containing that text;
// `spare[op] = n` lets the first n calls of op succeed. Every call is counted.
class FaultyFileSystem : public fs::FileSystem {
 public:
  std::map<std::string, int> faults;
  std::string path_filter;
  std::map<std::string, int> calls;
  std::map<std::string, int> spare;
  std::function<void(const std::string& op)> on_call;

  int open(const std::string& p, int flags, mode_t mode) override {
    return hit("open", p) ? fail("open") : FileSystem::open(p, flags, mode);
  }
  ssize_t read(int fd, void* b, size_t n) override { return hit("read") ? fail("read") : FileSystem::read(fd, b, n); }
  ssize_t pread(int fd, void* b, size_t n, off_t at) override {
    return hit("pread") ? fail("pread") : FileSystem::pread(fd, b, n, at);
  }
  int fstat(int fd, struct stat* o) override { return hit("fstat") ? fail("fstat") : FileSystem::fstat(fd, o); }
  int mkdtemp(std::string& pattern) override { return hit("mkdtemp", pattern) ? fail("mkdtemp") : FileSystem::mkdtemp(pattern); }
  ssize_t write(int fd, const void* b, size_t n) override { return hit("write") ? fail("write") : FileSystem::write(fd, b, n); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t at) override {
    return hit("pwrite") ? fail("pwrite") : FileSystem::pwrite(fd, b, n, at);
  }
  int fsync(int fd) override { return hit("fsync") ? fail("fsync") : FileSystem::fsync(fd); }
  int fchmod(int fd, mode_t m) override { return hit("fchmod") ? fail("fchmod") : FileSystem::fchmod(fd, m); }
  int close(int fd) override {
    if (hit("close")) {
      FileSystem::close(fd);
      return fail("close");
    }
    return FileSystem::close(fd);
  }
  int stat(const std::string& p, struct stat* o) override { return hit("stat", p) ? fail("stat") : FileSystem::stat(p, o); }
  int lstat(const std::string& p, struct stat* o) override { return hit("lstat", p) ? fail("lstat") : FileSystem::lstat(p, o); }
  int mkdir(const std::string& p, mode_t m) override { return hit("mkdir", p) ? fail("mkdir") : FileSystem::mkdir(p, m); }
  int rmdir(const std::string& p) override { return hit("rmdir", p) ? fail("rmdir") : FileSystem::rmdir(p); }
  int rename(const std::string& a, const std::string& b) override {
    return hit("rename", b) ? fail("rename") : FileSystem::rename(a, b);
  }
  int unlink(const std::string& p) override { return hit("unlink", p) ? fail("unlink") : FileSystem::unlink(p); }
  int chmod(const std::string& p, mode_t m) override { return hit("chmod", p) ? fail("chmod") : FileSystem::chmod(p, m); }
  int realpath(const std::string& p, std::string& out) override {
    return hit("realpath", p) ? fail("realpath") : FileSystem::realpath(p, out);
  }
  int list_dir(const std::string& p, std::vector<std::string>& names) override {
    return hit("list_dir", p) ? fail("list_dir") : FileSystem::list_dir(p, names);
  }

 private:
  bool hit(const std::string& op, const std::string& path = {}) {
    ++calls[op];
    if (on_call) on_call(op);
    if (!faults.count(op)) return false;
    if (auto it = spare.find(op); it != spare.end() && calls[op] <= it->second) return false;
    return path.empty() || path_filter.empty() || path.find(path_filter) != std::string::npos;
  }
  int fail(const std::string& op) {
    errno = faults[op];
    return -1;
  }
};

}  // namespace tavlo::test
