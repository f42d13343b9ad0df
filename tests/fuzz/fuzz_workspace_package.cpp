// libFuzzer target: the workspace package reader (end record, central directory, overlap test,
// member checks, decoding and the strict manifest) on arbitrary file content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../cpp/package_fixture.h"
#include "exchange/workspace_import.h"

namespace {

const std::filesystem::path& package_path() {
  static const std::filesystem::path path = [] {
    char pattern[] = "/tmp/tavlo-fuzz-package-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern)) / "package.zip";
  }();
  return path;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// Seeds an empty corpus folder with sound packages, stored and deflated, so the runs start past
// the end record instead of spending their time finding one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace tavlo::test;
  const std::vector<FixtureRow> rows = {{"assets/images/a.png", "\x89PNG image bytes"}, {"sources/csv/t.csv", "a,b\n1,2\n"}};
  for (int i = 1; i < *argc; ++i) {
    const std::filesystem::path corpus = (*argv)[i];
    std::error_code ec;
    if ((*argv)[i][0] == '-' || !std::filesystem::is_directory(corpus, ec) || !std::filesystem::is_empty(corpus, ec)) continue;
    write(corpus / "stored.zip", build_zip(package_members(rows, 0)));
    write(corpus / "deflated.zip", build_zip(package_members(rows, 8)));
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write(package_path(), std::string(reinterpret_cast<const char*>(data), size));
  auto catalog = tavlo::open_workspace_archive_catalog(package_path());
  if (!catalog) return 0;
  std::vector<std::string> names;
  for (const auto& [name, entry] : catalog->entries) names.push_back(name);
  for (const auto& name : names) {
    auto bytes = tavlo::read_workspace_archive_entry(*catalog, name);
    if (bytes && name == tavlo::kWorkspaceManifestName)
      (void)tavlo::parse_workspace_archive_manifest(std::string(bytes->begin(), bytes->end()));
  }
  return 0;
}
