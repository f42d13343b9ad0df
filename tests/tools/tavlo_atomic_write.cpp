// Benchmark helper: writes the bytes of SOURCE to TARGET with the program's atomic write
// (temporary sibling, fsync, rename, folder fsync), as a stored file or journal would be. The
// source is mapped, not copied, so the figure is the write's own cost: a command body gets its
// bytes already in memory, and the shell peer streams its source from the page cache too.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "fs/file_safety.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavlo_atomic_write SOURCE TARGET\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapped), size);
  auto written = tavlo::write_bytes_atomically(argv[2], bytes, "investigation file");
  ::munmap(mapped, size);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
