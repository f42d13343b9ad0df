// The archive writer as a program of its own, so the ZIP benchmark can measure its time and peak
// memory against Info-ZIP on the same folder. Usage:
//   tavlo_zip_bench investigation ROOT TARGET   writes the investigation archive of ROOT to TARGET
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "exchange/archive_export.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "investigation") == 0) {
    const auto root = std::filesystem::canonical(argv[2]);
    auto written = tavlo::write_investigation_archive_atomically(root, std::filesystem::absolute(argv[3]));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    std::printf("%zu\n", *written);
    return 0;
  }
  std::fprintf(stderr, "usage: %s investigation ROOT TARGET\n", argv[0]);
  return 2;
}
