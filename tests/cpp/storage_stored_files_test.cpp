/*
 * Checks how investigation files are stored and read back, first through the direct storage calls
 * and then through the command bridge. Most tests open a fresh investigation in a scratch folder,
 * whose roots object carries the authorization that each call needs. Results are compared as plain
 * text: a relative path or the file's content on success, the exact error message on failure.
 * Changing the wording of a message therefore breaks these tests. Faulty file systems are swapped
 * in for a scope to force a write error or to count calls.
 */
#include <gtest/gtest.h>

#include "bridge/command_bridge.h"
#include "fs/file_safety.h"
#include "storage/stored_files.h"
#include "storage_support.h"

using namespace tavlo;

namespace {

Bytes bytes_of(std::size_t n, char c = 'x') { return Bytes(n, static_cast<std::uint8_t>(c)); }

// Folds success and failure into one string, so a single comparison covers both and an unexpected
// error shows its message in the test output. The key is looked up only on success.
std::string stored(Outcome& o, const char* key = "relativePath") { return o ? o.value()[key].get<std::string>() : o.error(); }

}  // namespace

TEST(StoredFilesStore, KindsNamesAndNumbering) {
  test::OpenInvestigation inv;
  // Order matters, because every row stores into the same folder: the second photo.png becomes
  // photo-2.png only because the first is still there. Kinds are trimmed but case-sensitive, so "
  // images " reaches assets/images while "Image" falls back to attachments. In a/b:c?.csv each of
  // the three special characters becomes a dash, giving a-b-c-.csv.
  struct Case {
    std::string kind, name, relative;
  } cases[] = {
      {"image", "photo.png", "assets/images/photo.png"},
      {"image", "photo.png", "assets/images/photo-2.png"},
      {" images ", "photo.png", "assets/images/photo-3.png"},
      {"source-csv", "  ", "sources/csv/source.csv"},
      {"csv", "  ", "sources/csv/source-2.csv"},
      {"json-source", "", "sources/json/source.json"},
      {"Image", "a.png", "assets/attachments/a.png"},
      {"", "", "assets/attachments/attachment"},
      {"attachment", "a/b:c?.csv", "assets/attachments/a-b-c-.csv"},
      {"attachment", "../../escape.txt", "assets/attachments/escape.txt"},
  };
  for (const auto& c : cases) {
    auto o = store_investigation_file(inv.roots, inv.path, c.kind, c.name, bytes_of(3));
    EXPECT_EQ(stored(o), c.relative) << c.kind << " " << c.name;
    if (o) {
      EXPECT_EQ(o.value()["path"], (inv / c.relative).string());
      EXPECT_EQ(o.value()["fileName"], stdfs::path(c.relative).filename().string());
    }
  }
  EXPECT_EQ(test::read_file(inv / "assets/images/photo-2.png"), "xxx");
}

TEST(StoredFilesStore, LimitsAndRefusals) {
  test::OpenInvestigation inv;
  auto at_limit = store_investigation_file(inv.roots, inv.path, "image", "a.png", bytes_of(kImageLimit));
  EXPECT_TRUE(at_limit) << at_limit.error();
  // One byte over the limit still rounds to 5.0 MB, so the message shows the same figure twice.
  auto over = store_investigation_file(inv.roots, inv.path, "image", "b.png", bytes_of(kImageLimit + 1));
  EXPECT_EQ(over.error(), "Investigation file is too large (5.0 MB). Maximum supported size is 5.0 MB.");
  // The capitalised kind is filed as an attachment, so the image limit does not apply and the same
  // size is accepted.
  auto big_attachment = store_investigation_file(inv.roots, inv.path, "Image", "b.png", bytes_of(kImageLimit + 1));
  EXPECT_TRUE(big_attachment);
  EXPECT_EQ(store_investigation_file(inv.roots, inv.path, "csv", "a.csv", {}).error(), "Cannot store an empty file.");
  EXPECT_EQ(store_investigation_file(inv.roots, "  " + inv.path + " ", "csv", "a.csv", bytes_of(1)).is_ok(), true);

  test::ScratchDir other;
  AuthorizedInvestigationRoots roots;
  // The data is empty as well, so this also pins the order of checks: authorization is reported
  // before the empty file.
  EXPECT_EQ(store_investigation_file(roots, other.path().string(), "csv", "a.csv", {}).error(),
            "Investigation folder is not authorized for this session. Open it first.");

  // A sub-folder swapped for a link is refused before anything is written through it.
  test::ScratchDir outside;
  // The real folder has to go first, since a link cannot be created over an existing path.
  stdfs::remove_all(inv / "sources/json");
  stdfs::create_directory_symlink(outside.path(), inv / "sources/json");
  EXPECT_EQ(store_investigation_file(inv.roots, inv.path, "json", "a.json", bytes_of(1)).error(),
            "Investigation folder structure contains a symlink and is not safe to use.");
  EXPECT_EQ(test::count_entries(outside.path()), 0);
}

TEST(StoredFilesStore, WriteFailureLeavesNoFile) {
  test::OpenInvestigation inv;
  test::FaultyFileSystem faulty;
  // The failure comes at the sync step, so the test covers cleanup after writing has begun, not
  // just a refused open.
  faulty.faults["fsync"] = ENOSPC;
  fs::ScopedFileSystem scope(&faulty);
  auto o = store_investigation_file(inv.roots, inv.path, "csv", "a.csv", bytes_of(10));
  EXPECT_EQ(o.error(), "Could not write investigation file: No space left on device (os error 28)");
  EXPECT_EQ(test::count_entries(inv / "sources/csv"), 0);
}

TEST(StoredFilesRead, HostilePathsTable) {
  test::OpenInvestigation inv;
  test::ScratchDir outside;
  test::write_file(outside / "secret", "s");
  test::write_file(inv / "assets/attachments/a.txt", "hello");
  // Two links in the same folder differ only in their target: one leaves the investigation and
  // must be refused, the other stays inside and must read normally.
  stdfs::create_symlink(outside / "secret", inv / "assets/attachments/escape");
  stdfs::create_symlink(inv / "assets/attachments/a.txt", inv / "assets/attachments/alias");
  struct Case {
    std::string relative, result;
  } cases[] = {
      {"assets/attachments/a.txt", "hello"},
      {" ./assets//attachments/a.txt ", "hello"},
      {"assets/attachments/alias", "hello"},
      {"../x", "Investigation file path is not allowed."},
      {"assets/../../x", "Investigation file path is not allowed."},
      {"/etc/hosts", "Investigation file path is invalid."},
      {"", "Investigation file path is invalid."},
      {"assets", "Investigation file is not a file."},
      {"assets/attachments/escape", "Investigation file resolves outside the investigation folder."},
      {"assets/none", "Investigation file was not found: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto o = read_investigation_file(inv.roots, inv.path, c.relative);
    const std::string got = o ? std::string(o.value().get_binary().begin(), o.value().get_binary().end()) : o.error();
    EXPECT_EQ(got, c.result) << c.relative;
  }
  // Authorization belongs to the roots object, so a folder opened in inv.roots is still refused
  // through this empty one.
  AuthorizedInvestigationRoots roots;
  EXPECT_EQ(read_investigation_file(roots, inv.path, "assets/attachments/a.txt").error(),
            "Investigation folder is not authorized for this session. Open it first.");
}

TEST(StoredFilesRead, ImageLimitDecidedByRealLocation) {
  test::OpenInvestigation inv;
  const std::string six_mib(6 * kOneMiB, 'i');
  test::write_file(inv / "assets/images/a.png", six_mib);
  // This folder shares the prefix assets/images but is a different folder, so a plain prefix
  // comparison would wrongly apply the image limit here.
  test::write_file(inv / "assets/imagesX/a.png", six_mib);
  stdfs::create_symlink(inv / "assets/images/a.png", inv / "assets/attachments/link.png");
  const std::string refused = "investigation file is too large (6.0 MB). Maximum supported size is 5.0 MB.";
  struct Case {
    std::string relative;
    bool refused;
  } cases[] = {
      {"assets/images/a.png", true},
      {"./assets/images/a.png", true},
      {"assets//images/a.png", true},
      {"assets/attachments/link.png", true},
      {"assets/imagesX/a.png", false},
  };
  for (const auto& c : cases) {
    // Created anew for each case so the open count starts at zero, and declared before the scope
    // so that it outlives it.
    test::FaultyFileSystem watching;
    fs::ScopedFileSystem scope(&watching);
    auto o = read_investigation_file(inv.roots, inv.path, c.relative);
    if (c.refused) {
      EXPECT_EQ(o.error(), refused) << c.relative;
      EXPECT_EQ(watching.calls["open"], 0) << c.relative << ": refused from metadata before reading";
    } else {
      // Must be an ASSERT, because the next line takes the value and there is none after an error.
      ASSERT_TRUE(o) << c.relative << ": " << o.error();
      EXPECT_EQ(o.value().get_binary().size(), six_mib.size());
    }
  }
}

// The host hands the bytes of a file over as one binary value; a plain array of byte values
// (the command harness, older callers) is read too, and anything else is refused before the body.
TEST(StoredFilesBridge, BytesAsBinaryOrArray) {
  test::OpenInvestigation inv;
  CommandEnv env{inv.roots, nullptr, nullptr, {}};
  auto store = [&](Json bytes) {
    auto o = dispatch_command("tavlo_store_investigation_file",
                              {{"investigationPath", inv.path}, {"targetKind", "csv"}, {"fileName", "a.csv"}, {"bytes", std::move(bytes)}},
                              env);
    // Reads back through the returned path, since repeated stores of a.csv get numbered names and
    // a fixed name would show the first file again.
    return o ? test::read_file(o.value()["path"].get<std::string>()) : o.error();
  };
  const std::string refused =
      "Command tavlo_store_investigation_file got an invalid argument \"bytes\": expected an array of byte values (0 to 255).";
  // The explicit length of 4 keeps the zero byte and what follows; without it the expected string
  // would end after "hi".
  EXPECT_EQ(store(Json::binary({104, 105, 0, 255})), std::string("hi\x00\xff", 4));
  EXPECT_EQ(store(Json::array({104, 105})), "hi");
  EXPECT_EQ(store(Json::array({104, 256})), refused);
  EXPECT_EQ(store(Json::array({104, 1.5})), refused);
  EXPECT_EQ(store("aGk="), refused);
}
