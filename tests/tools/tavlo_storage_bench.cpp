// Storage benchmark: open, validate and save of a near-100 MiB investigation file and of a
// 100-workspace file, and a 25 MiB stored-file round trip, all through the real command handler.
// Each figure is printed with its ratio against a plain copy of the same bytes with fsync, measured
// in the same run in the same folder. Usage: tavlo_storage_bench WORK_FOLDER [RUNS]
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bridge/command_bodies.h"
#include "bridge/body_stash.h"
#include "bridge/command_bridge.h"
#include "fs/file_safety.h"
#include "validation/snapshot_validation.h"

namespace {

using tavlo::Json;
namespace stdfs = std::filesystem;

// Builds investigation files from seeded random transactions, writes them under the work folder
// and times commands on them through median_ms. bench_investigation opens, validates and saves one
// such text; the last block of main stores a file of random bytes and reads it back. Timed
// commands are checked and end the process on failure, so no figure stands for a refused call. A
// folder is opened before anything is saved, stored or read in it, with the same roots passed
// throughout.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // With an even number of runs this is the upper of the two middle times: of four, the third. It
  // needs at least one run, which main ensures.
  return times[times.size() / 2];
}

// The peer: read the bytes, write them to a new file, fsync it, as `cp` + `sync FILE` would.
void copy_with_fsync(const stdfs::path& from, const stdfs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buffer(4 << 20);
  for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
    // A write may take fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    for (ssize_t done = 0; done < n;) done += ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
  }
  ::fsync(out);
  ::close(out);
  ::close(in);
}

std::string workspace_snapshot(std::mt19937_64& random, std::size_t transactions) {
  std::string s = "{\"version\":5,\"projectName\":\"bench\",\"transactions\":[";
  char row[320];
  for (std::size_t i = 0; i < transactions; ++i) {
    const unsigned long long a = random(), b = random();
    // The masks keep 32 bits, so %08llx prints exactly eight digits and each address has 16 + 8 =
    // 24. With six-digit indexes a row is at most 211 characters, well inside the buffer; snprintf
    // would cut a longer one and break the JSON.
    std::snprintf(row, sizeof row,
                  "%s{\"id\":\"t%zu\",\"from\":\"ethereum:0x%016llx%08llx\",\"to\":\"ethereum:0x%016llx%08llx\","
                  "\"token\":\"USDT\",\"valueExact\":\"%llu.%02llu\",\"time\":%llu,\"txHash\":\"0x%016llx%016llx\"}",
                  i ? "," : "", i, a, b & 0xffffffff, b, a & 0xffffffff, a % 100000, b % 100, 1700000000000ull + (a % 100000000),
                  a, b);
    s += row;
  }
  s += "],\"labels\":{},\"nodePositions\":{}}";
  return s;
}

// Each snapshot goes in as a string, not as a nested object, so dump() escapes its quotes. That
// adds 26 backslashes to a row of about 210 characters, which counts towards the size of the file.
std::string investigation_file(std::mt19937_64& random, int workspaces, std::size_t transactions_each) {
  Json list = Json::array();
  for (int i = 1; i <= workspaces; ++i)
    list.push_back({{"id", i}, {"title", "Workspace " + std::to_string(i)}, {"snapshot", workspace_snapshot(random, transactions_each)}});
  // Ids run from 1 to the number of workspaces, so the next free one is one more: 4 workspaces
  // give 5.
  Json file = {{"appVersion", 4}, {"activeWorkspaceId", 1}, {"nextWorkspaceId", workspaces + 1},
               {"shared", {{"labels", Json::object()}, {"csvLabels", Json::object()}}}, {"workspaces", list}};
  return file.dump();
}

// No fsync here: this only prepares input, outside the timed bodies.
void write_plain(const stdfs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::size_t done = 0; done < text.size();) done += static_cast<std::size_t>(::write(fd, text.data() + done, text.size() - done));
  ::close(fd);
}

// The ratio is ours over peer, so 150 ms against 100 ms prints 1.50 and lower is better.
void row(const char* what, double ours, double peer) {
  std::printf("%-44s %10.1f %10.1f %8.2f\n", what, ours, peer, ours / peer);
}

void check(const tavlo::Outcome& o, const char* what) {
  if (!o) {
    std::fprintf(stderr, "%s failed: %s\n", what, o.error().c_str());
    std::exit(1);
  }
}

void bench_investigation(const stdfs::path& work, const char* label, const std::string& text, int runs) {
  const stdfs::path folder = work / label;
  stdfs::create_directories(folder);
  write_plain(folder / "investigation.tavlo", text);
  const stdfs::path source = work / (std::string(label) + ".source");
  // The peer copies from this separate file, so it does not touch the one that the open and save
  // commands work on.
  write_plain(source, text);
  tavlo::AuthorizedInvestigationRoots roots;
  tavlo::CommandEnv env{roots, nullptr, nullptr, {}};
  const Json open_args = {{"path", folder.string()}};
  // Every save passes the same text, built here once, so the runs are alike and building the
  // arguments is not timed.
  const Json save_args = {{"path", folder.string()}, {"snapshot", text}};
  const double mb = static_cast<double>(text.size()) / 1e6;

  const double open = median_ms(runs, [&] { check(tavlo::dispatch_command("tavlo_open_investigation", open_args, env), "open"); });
  const double validate = median_ms(runs, [&] {
    if (!tavlo::validate_investigation_snapshot(text)) std::exit(1);
  });
  const double save = median_ms(runs, [&] { check(tavlo::dispatch_command("tavlo_save_investigation", save_args, env), "save"); });
  const double copy = median_ms(runs, [&] { copy_with_fsync(source, work / (std::string(label) + ".copy")); });
  std::printf("%s: %.1f MB\n", label, mb);
  row("  open (read + validate + record)", open, copy);
  row("  validate", validate, copy);
  row("  save (validate + atomic write)", save, copy);
  // Megabytes are decimal and the time is in milliseconds: 100 MB in 250 ms gives 400 MB/s.
  std::printf("  validation throughput: %.0f MB/s (goal: at least 200 MB/s)\n", mb / (validate / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavlo_storage_bench WORK_FOLDER [RUNS]\n");
    return 2;
  }
  const stdfs::path work = argv[1];
  // atoi gives 0 for text that is not a number, and max lifts that to one run.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The fixed seed makes the generated data the same on each start, as long as the calls that draw
  // from it keep their order.
  std::mt19937_64 random(42);
  // This is the third argument, so RUNS must be given before it.
  if (argc > 3 && std::string(argv[3]) == "validate-only") {  // for profiling the validator alone
    const std::string text = investigation_file(random, 4, 108000);
    const double ms = median_ms(runs, [&] {
      if (!tavlo::validate_investigation_snapshot(text)) std::exit(1);
    });
    // Bytes / 1e3 / ms equals MB/s: 100,000,000 bytes in 250 ms give 400.
    std::printf("validate %.1f MB: %.1f ms, %.0f MB/s\n", text.size() / 1e6, ms, text.size() / 1e3 / ms);
    return 0;
  }
  std::printf("storage benchmark, median of %d; peer = copy of the same bytes with fsync\n", runs);
  std::printf("%-44s %10s %10s %8s\n", "", "ours ms", "copy ms", "ratio");

  // About 98 MB: four workspaces, each a large snapshot text inside the file.
  bench_investigation(work, "large", investigation_file(random, 4, 108000), runs);
  // The workspace limit: 100 workspaces of about 0.2 MB each.
  bench_investigation(work, "hundred-workspaces", investigation_file(random, 100, 1000), runs);

  // 25 MiB stored file through the bridge: byte array in, byte array out.
  {
    const stdfs::path folder = work / "files";
    stdfs::create_directories(folder);
    write_plain(folder / "investigation.tavlo", investigation_file(random, 1, 10));
    tavlo::AuthorizedInvestigationRoots roots;
    tavlo::CommandEnv env{roots, nullptr, nullptr, {}};
    check(tavlo::dispatch_command("tavlo_open_investigation", {{"path", folder.string()}}, env), "open");
    std::vector<std::uint8_t> bytes(tavlo::kStoredFileLimit);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const stdfs::path source = work / "stored.source";
    write_plain(source, std::string(bytes.begin(), bytes.end()));
    std::string relative;
    // The page posts a large file in pieces of 4 MiB as request bodies; the host keeps them in
    // the stash and the call joins them into one argument, as here. (WebKit's own handing over
    // of the bodies is measured by bench/investigation, from the page.)
    constexpr std::size_t kPiece = 4 * 1024 * 1024;
    tavlo::BodyStash stash;
    const double store = median_ms(runs, [&] {
      std::vector<std::string> tokens;
      // 25 MiB makes seven pieces: six of 4 MiB and a last one of 1 MiB, where min stops at the
      // end of the bytes. Cutting and copying them is part of the timed work.
      for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        tavlo::StashedBody piece;
        piece.kind = tavlo::BodyKind::bytes;
        piece.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kPiece)));
        auto token = stash.put(std::move(piece));
        if (!token) std::exit(1);
        // Tokens are kept in file order, the order in which the pieces are handed over for
        // joining.
        tokens.push_back(*token);
      }
      auto joined = stash.take_pieces(tokens);
      if (!joined) std::exit(1);
      const Json args = {{"investigationPath", folder.string()}, {"targetKind", "csv"}, {"fileName", "big.csv"},
                         {"bytes", Json::binary(std::move(joined->bytes))}};
      auto stored = tavlo::dispatch_command("tavlo_store_investigation_file", args, env);
      check(stored, "store");
      // Each run replaces the path, so both read measurements below use the file of the last store
      // and must come after it.
      relative = stored.value()["relativePath"].get<std::string>();
    });
    const double read = median_ms(runs, [&] {
      auto read_back = tavlo::dispatch_command("tavlo_read_investigation_file", {{"investigationPath", folder.string()}, {"relativePath", relative}}, env);
      check(read_back, "read");
      const auto& out = read_back.value().get_binary();
      // The length macro counts the closing NUL that sodium_bin2base64 writes: 3 bytes need 4
      // characters + 1 = 5.
      std::string text(sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(text.data(), text.size(), out.data(), out.size(), sodium_base64_VARIANT_ORIGINAL);
      if (text.size() < bytes.size()) std::exit(1);
    });
    // The bodies alone, to tell the storage work from the transport of the bytes.
    const double store_body = median_ms(runs, [&] {
      // Calls the body directly with the whole byte vector, so stash, joining and dispatch stay
      // out of this figure.
      check(tavlo::store_investigation_file(roots, folder.string(), "csv", "big.csv", bytes), "store body");
    });
    const double read_body = median_ms(runs, [&] {
      check(tavlo::read_investigation_file(roots, folder.string(), relative), "read body");
    });
    const double copy = median_ms(runs, [&] { copy_with_fsync(source, work / "stored.copy"); });
    // The size is written by hand: 25 × 1,048,576 = 26,214,400 bytes. It must be changed along
    // with kStoredFileLimit.
    std::printf("stored file: 26.2 MB\n");
    row("  store through the stash (pieces joined, atomic)", store, copy);
    row("  read through the bridge (Base64 out)", read, copy);
    row("  store body alone (atomic write)", store_body, copy);
    row("  read body alone", read_body, copy);
  }
  std::printf("goal: save within 2x of the copy\n");
  return 0;
}
