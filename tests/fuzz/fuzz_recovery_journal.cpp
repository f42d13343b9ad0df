// libFuzzer target: the recovery journal reader on arbitrary file content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage/recovery_journal.h"

namespace {

// Overwrites one journal file with each input and runs the reader on it. The folder is made once
// per process and reused; the reader's answer is dropped, so only a crash or sanitizer report is a
// finding.
const std::filesystem::path& fuzz_root() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/tavlo-fuzz-journal-XXXXXX";
    std::filesystem::path made = ::mkdtemp(pattern);
    std::filesystem::create_directories(made / ".tavlo");
    return made;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz_root();
  {
    // Leaving this block closes and flushes the stream before the reader opens the file.
    std::ofstream out(tavlo::investigation_recovery_file(root), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)tavlo::read_investigation_recovery(root);
  return 0;
}
