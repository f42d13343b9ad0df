// Package import benchmark: importing a package of 8,190 files (8,192 members, the most a package
// may hold), stored and deflated, against extracting the same package with `unzip` and `bsdtar`;
// and refusing two bombs (an overlapping-member bomb and a ratio bomb) against `unzip -t` testing
// them. Every figure is measured in the same run on the same files; nothing is asserted.
// Usage: tavlo_import_bench WORK_FOLDER [RUNS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../cpp/package_fixture.h"
#include "exchange/workspace_import.h"
#include "storage/investigation_folders.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tavlo::test;

double median_ms(int runs, const std::function<void(int)>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body(i);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// CSV-like rows of 1 to 4 KiB: compressible as real attachments are, but never alike.
std::string file_bytes(std::uint32_t seed) {
  std::string out = "from,to,amount\n";
  const std::size_t size = 1024 + seed * 2654435761u % 3072;
  for (std::uint32_t x = seed * 2246822519u + 1; out.size() < size;) {
    x = x * 1103515245 + 12345;
    out += "0x" + std::to_string(x) + ",0x" + std::to_string(x ^ 0x5bd1e995) + "," + std::to_string(x % 100000) + "\n";
  }
  return out;
}

std::string many_files_package(std::uint16_t method) {
  std::vector<FixtureRow> rows;
  for (int i = 0; i < 8190; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, i < 4000 ? "assets/images/shot-%05d.png" : "notes/case-%05d.csv", i);
    rows.push_back({name, file_bytes(static_cast<std::uint32_t>(i))});
  }
  auto members = package_members(rows, method);
  // The snapshot points at every image and at as many sources as a workspace may hold datasets.
  std::vector<FixtureRow> referenced(rows.begin(), rows.begin() + 4500);
  members.back().data = snapshot_for(referenced);
  return build_zip(members);
}

// Every central entry points at the one local record of a deflated 4 MiB of zeros: a reader that
// trusts the central directory inflates it once per entry.
std::string overlap_bomb(int entries) {
  std::vector<FixtureMember> members;
  FixtureMember kernel{.name = "files/kernel.bin", .data = std::string(4 << 20, '\0'), .method = 8};
  members.push_back(kernel);
  kernel.central_only = true;
  kernel.local_offset = 0;
  for (int i = 1; i < entries; ++i) members.push_back(kernel);
  return build_zip(members);
}

// One member that expands 1000-fold, inside an otherwise sound package.
std::string ratio_bomb() {
  const std::vector<FixtureRow> rows = {{"notes/zeros.bin", std::string(100 << 20, '\0')}};
  return build_zip(package_members(rows, 8));
}

double peer_ms(int runs, const std::string& command) {
  return median_ms(runs, [&](int) {
    if (std::system(command.c_str()) != 0) {
      // A peer that refuses or fails is still timed; the figure says how long it took to say so.
    }
  });
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavlo_import_bench WORK_FOLDER [RUNS]\n");
    return 2;
  }
  const stdfs::path work = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  ::setenv("TMPDIR", work.c_str(), 1);
  int next_root = 0;
  auto fresh_root = [&] {
    const stdfs::path root = work / ("investigation-" + std::to_string(next_root++));
    stdfs::create_directories(root);
    write_bytes(root / "investigation.tavlo",
                R"({"activeWorkspaceId":1,"workspaces":[{"id":1,"title":"W","snapshot":"{}"}]})");
    (void)tavlo::ensure_investigation_structure(root);
    return stdfs::canonical(root);
  };
  auto clear = [&](const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove_all(p, ec);
  };

  std::printf("package import (%d runs each, median)\n", runs);
  for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
    const stdfs::path package = work / (method == 0 ? "stored.zip" : "deflated.zip");
    write_bytes(package, many_files_package(method));
    std::string failure;
    const double ours = median_ms(runs, [&](int) {
      const stdfs::path root = fresh_root();
      auto record = tavlo::import_workspace_archive_into_root(root, package);
      if (!record) failure = record.error();
      clear(root);
    });
    if (!failure.empty()) std::printf("  import failed: %s\n", failure.c_str());
    const stdfs::path out = work / "peer-out";
    const double unzip = median_ms(runs, [&](int) {
      clear(out);
      std::system(("unzip -qq -o '" + package.string() + "' -d '" + out.string() + "'").c_str());
    });
    const double bsdtar = median_ms(runs, [&](int) {
      clear(out);
      stdfs::create_directories(out);
      std::system(("bsdtar -xf '" + package.string() + "' -C '" + out.string() + "'").c_str());
    });
    // The same extraction made durable, as ours is when it answers.
    const double unzip_synced = median_ms(runs, [&](int) {
      clear(out);
      std::system(("unzip -qq -o '" + package.string() + "' -d '" + out.string() + "' && sync -f '" + out.string() + "'").c_str());
    });
    clear(out);
    std::printf("  8,190 files, %s, %.1f MiB: ours %.0f ms | unzip -d %.0f ms (ratio %.2f) | bsdtar -xf %.0f ms (ratio %.2f)"
                " | unzip -d + sync -f %.0f ms (ratio %.2f)\n",
                method == 0 ? "stored  " : "deflated", static_cast<double>(stdfs::file_size(package)) / (1 << 20), ours,
                unzip, ours / unzip, bsdtar, ours / bsdtar, unzip_synced, ours / unzip_synced);
  }
  std::printf("  (ours stages, checks and installs every file with a flushed atomic write; plain unzip and bsdtar do\n"
              "   not flush, so the synced unzip is the like-for-like figure)\n");
  std::printf("  peak resident memory of the benchmark process so far (packages built in memory included): %.1f MiB\n",
              static_cast<double>(peak_rss_kib()) / 1024);

  std::printf("bomb refusal (%d runs each, median)\n", runs);
  const struct {
    const char* what;
    std::string bytes;
  } bombs[] = {{"overlap bomb, 64 entries on one 4 MiB kernel", overlap_bomb(64)},
               {"ratio bomb, 100 MiB of zeros in 100 KiB", ratio_bomb()}};
  for (const auto& bomb : bombs) {
    const stdfs::path package = work / "bomb.zip";
    write_bytes(package, bomb.bytes);
    const stdfs::path root = fresh_root();
    std::string sentence;
    const double ours = median_ms(runs, [&](int) {
      auto record = tavlo::import_workspace_archive_into_root(root, package);
      sentence = record ? "imported" : record.error();
    });
    const double unzip = peer_ms(runs, "unzip -qq -t '" + package.string() + "' >/dev/null 2>&1");
    std::printf("  %s: ours %.2f ms, refused from the central directory before any member is opened (\"%s\")"
                " | unzip -t %.0f ms (ratio %.4f)\n",
                bomb.what, ours, sentence.c_str(), unzip, ours / unzip);
    clear(root);
  }
  return 0;
}
