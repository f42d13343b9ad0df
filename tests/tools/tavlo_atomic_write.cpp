// Benchmark helper: reads SOURCE into memory and writes it to TARGET with the program's atomic
// write (temporary sibling, fsync, rename, folder fsync), as a stored file or journal would be.
#include <cstdio>

#include "fs/file_safety.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavlo_atomic_write SOURCE TARGET\n");
    return 2;
  }
  auto bytes = tavlo::read_bytes_file_with_limit(argv[1], "source", ~std::uint64_t{0});
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  auto written = tavlo::write_bytes_atomically(argv[2], *bytes, "investigation file");
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
