/*
 * Checks the two exports that write a ZIP: a workspace package built from a JSON snapshot and the
 * files it names, and an archive of a whole investigation folder. A test fills a scratch
 * investigation, runs an export, then reads the ZIP back and compares member names and bytes, or
 * compares the error sentence. On success both exports answer with the number of members written.
 * Failures come from a substitute file system installed for one scope, after which the old target
 * must be unchanged with no temporary file beside it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "exchange/archive_export.h"
#include "exchange/workspace_manifest.h"
#include "exchange/zip_writer.h"
#include "fs/file_safety.h"
#include "storage/investigation_folders.h"
#include "test_support.h"
#include "zip_test_reader.h"

using namespace tavlo;

namespace {

// An investigation folder "Case 12" with a few stored files, and a place outside it for targets.
struct Investigation {
  // Must stay the first member: root and target are initialized from it in declaration order, and
  // it is destroyed last.
  test::ScratchDir dir;
  stdfs::path root = dir / "Case 12";
  // Lies outside root, so an archive of the folder does not meet its own output;
  // SavedInsideTheFolderLeavesItselfOut covers the other case.
  stdfs::path target = dir / "out/package.zip";

  // Leaves the folder structure plus one two-byte file, investigation.tavlo. Tests that need exact
  // totals or a folder without files remove that file again.
  Investigation() {
    stdfs::create_directory(root);
    EXPECT_TRUE(ensure_investigation_structure(root));
    test::write_file(root / "investigation.tavlo", "{}");
  }
  stdfs::path operator/(const std::string& child) const { return root / child; }
  // Reads and parses the target anew on each call, so it shows the latest export; keep the result
  // when comparing several members.
  std::vector<test::ZipMember> members() const { return test::read_zip(test::read_file(target)); }
};

// Puts the first list into customElements as image paths and the second into datasets as source
// paths. Entries may be any JSON value, so a test can pass a number where a path belongs.
std::string snapshot_with(const Json& images, const Json& sources = Json::array()) {
  Json elements = Json::array(), datasets = Json::array();
  for (const auto& p : images) elements.push_back({{"type", "image"}, {"imagePath", p}});
  for (const auto& p : sources) datasets.push_back({{"id", "d"}, {"sourcePath", p}});
  return Json{{"projectName", "p"}, {"customElements", elements}, {"datasets", datasets}}.dump();
}

// Nothing at the target but what was there before, and no temporary sibling beside it.
void expect_target_untouched(const stdfs::path& target, const std::string& before) {
  EXPECT_EQ(test::read_file(target), before);
  // A temporary file left by the export would be a second entry in this folder and is reported by
  // name. The folder itself must exist, as directory_iterator throws otherwise.
  for (const auto& e : stdfs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path(), target) << "left behind: " << e.path();
}

}  // namespace

TEST(WorkspacePackage, MembersManifestAndSnapshot) {
  Investigation inv;
  test::write_file(inv / "assets/images/logo.png", "PNG");
  test::write_file(inv / "sources/csv/tx.csv", "a,b\n1,2\n");
  test::write_file(inv / "notes/Read me?.txt", "note");
  // The same image twice (once with backslashes), a missing one, and a blank one.
  const std::string snapshot = "  " + snapshot_with({"assets/images/logo.png", " assets\\images\\logo.png ", "assets/images/gone.png", " "},
                                                    {"sources/csv/tx.csv", "notes/Read me?.txt", 7}) + "\n";
  // Seven references come down to three files: the repeated image, the missing one, the blank one
  // and the number 7 are dropped without an error. With the manifest and the snapshot that makes
  // the 5 members expected next.
  auto written = write_workspace_archive_atomically(inv.root, inv.target, "  Case: one  ", snapshot);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 5u);

  const auto members = inv.members();
  // Members come in sorted order, which puts notes before sources, while the manifest further down
  // lists the files in the order the snapshot refers to them.
  EXPECT_EQ(test::names_of(members),
            (std::vector<std::string>{"files/assets/images/logo.png", "files/notes/Read me?.txt", "files/sources/csv/tx.csv",
                                      "manifest.json", "workspace.tavlo"}));
  EXPECT_EQ(members[0].data, "PNG");
  EXPECT_EQ(members[2].data, "a,b\n1,2\n");
  EXPECT_EQ(members[4].data, snapshot) << "the snapshot is stored exactly as sent";
  // The title is trimmed and its colon replaced, and fileName turns "?" into "-", yet originalPath
  // and archivePath keep the stored spelling so that they still match the snapshot and the member.
  // targetKind follows the folder: assets/images gives image, sources/csv gives source-csv, and
  // notes falls to attachment.
  EXPECT_EQ(members[3].data, R"({
  "packageType": "tavlo-workspace",
  "version": 1,
  "title": "Case- one",
  "workspaceFile": "workspace.tavlo",
  "files": [
    {
      "originalPath": "assets/images/logo.png",
      "archivePath": "files/assets/images/logo.png",
      "targetKind": "image",
      "fileName": "logo.png"
    },
    {
      "originalPath": "sources/csv/tx.csv",
      "archivePath": "files/sources/csv/tx.csv",
      "targetKind": "source-csv",
      "fileName": "tx.csv"
    },
    {
      "originalPath": "notes/Read me?.txt",
      "archivePath": "files/notes/Read me?.txt",
      "targetKind": "attachment",
      "fileName": "Read me-.txt"
    }
  ]
})");
  EXPECT_EQ(test::interop_refusals(inv.target.string()), "");

  const auto second = inv.dir / "again.zip";
  // Written to a different folder and name, so equal bytes also show that nothing about the target
  // gets into the package.
  ASSERT_TRUE(write_workspace_archive_atomically(inv.root, second, "  Case: one  ", snapshot));
  EXPECT_EQ(test::read_file(second), test::read_file(inv.target)) << "the same workspace must give the same bytes";
}

TEST(WorkspacePackage, NoReferencesAndTitleFallback) {
  Investigation inv;
  // A title of dots has nothing usable left and becomes "Workspace". The snapshot "{}" lacks both
  // lists, which counts as no references, so just the two fixed members are written.
  auto written = write_workspace_archive_atomically(inv.root, inv.target, "...", "{}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 2u);
  const auto members = inv.members();
  EXPECT_EQ(test::names_of(members), (std::vector<std::string>{"manifest.json", "workspace.tavlo"}));
  EXPECT_EQ(members[0].data,
            "{\n  \"packageType\": \"tavlo-workspace\",\n  \"version\": 1,\n  \"title\": \"Workspace\",\n"
            "  \"workspaceFile\": \"workspace.tavlo\",\n  \"files\": []\n}");

  // A long title is cleaned to a length the import accepts.
  ASSERT_TRUE(write_workspace_archive_atomically(inv.root, inv.target, std::string(300, 'T'), "{}"));
  // With no files packed, manifest.json sorts first, hence index 0.
  const auto title = Json::parse(inv.members()[0].data)["title"].get<std::string>();
  EXPECT_LE(title.size(), kWorkspaceMaxTitleBytes);
  EXPECT_FALSE(title.empty());
}

TEST(WorkspacePackage, AssetLimitsFollowTheImport) {
  Investigation inv;
  test::write_file(inv / "assets/attachments/big.bin", "");
  // resize_file sets the length without writing data, so files at the limit cost little time to
  // make.
  stdfs::resize_file(inv / "assets/attachments/big.bin", kStoredFileLimit);
  test::write_file(inv / "assets/images/at.png", "");
  stdfs::resize_file(inv / "assets/images/at.png", kImageLimit);
  auto ok = write_workspace_archive_atomically(inv.root, inv.target, "t",
                                               snapshot_with({"assets/images/at.png", "assets/attachments/big.bin"}));
  EXPECT_TRUE(ok) << ok.error();

  // The limits are inclusive: the same files passed above at exactly the limit, and one byte more
  // is refused.
  stdfs::resize_file(inv / "assets/attachments/big.bin", kStoredFileLimit + 1);
  EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({"assets/attachments/big.bin"})).error(),
            "Workspace asset assets/attachments/big.bin is too large. Maximum supported size is 25.0 MB.");
  // The import takes at most 5 MiB for an image, so the export does not offer more.
  stdfs::resize_file(inv / "assets/images/at.png", kImageLimit + 1);
  EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({"assets/images/at.png"})).error(),
            "Workspace asset assets/images/at.png is too large. Maximum supported size is 5.0 MB.");
}

TEST(WorkspacePackage, RefusalsLeaveTheTargetAlone) {
  Investigation inv;
  // A.png and a.png have to be two separate files, so this test needs a file system that
  // distinguishes case.
  test::write_file(inv / "assets/images/A.png", "a");
  test::write_file(inv / "assets/images/a.png", "b");
  test::write_file(inv / "assets/images/ok.png", "c");
  stdfs::create_directories(inv / "assets/images/folder.png");
  test::ScratchDir outside;
  test::write_file(outside / "secret.txt", "s");
  stdfs::create_symlink(outside / "secret.txt", inv / "assets/attachments/link.txt");
  std::string deep = "assets";
  for (int i = 0; i < 14; ++i) deep += "/d";
  test::write_file(inv / (deep + "/f.txt"), "deep");  // 16 parts: fine alone, 17 with "files/"
  // The length is 19 + 200 + 1 + 200 + 1 + 88 = 509, and "files/" brings it to 515. It is spread
  // over several folders because Linux file systems commonly limit a single name to 255 bytes.
  std::string long_name = "assets/attachments/" + std::string(200, 'n') + "/" + std::string(200, 'm') + "/" + std::string(88, 'x');
  test::write_file(inv / long_name, "long");  // 509 bytes: over 512 once "files/" is added

  // Paths are judged as written: the dot-dot row leads back to an existing file inside the
  // investigation and is refused all the same. Where a row names ok.png beside an offending file,
  // the whole export must fail, not just that entry.
  struct Case {
    std::string title, snapshot, error;
  } cases[] = {
      {"blank", " \n\t ", "Cannot export an empty workspace."},
      {"not json", "{\"a\":", "Workspace snapshot is invalid: "},
      {"not an object", "[1]", "Workspace snapshot must contain a JSON object."},
      {"dot-dot", snapshot_with({"../Case 12/assets/images/ok.png"}), "Workspace package contains an unsafe file path."},
      {"colon", snapshot_with({"C:/x.png"}), "Workspace package contains an unsafe file path."},
      {"control character", snapshot_with({"assets/images/a\tb.png"}), "Workspace package contains an invalid file path."},
      {"case-folded twins", snapshot_with({"assets/images/A.png", "assets/images/ok.png", "assets/images/a.png"}),
       "Workspace assets assets/images/A.png and assets/images/a.png differ only in letter case. Rename one of them before exporting."},
      {"folder", snapshot_with({"assets/images/folder.png"}), "Workspace package file is not a file."},
      {"link outside", snapshot_with({"assets/attachments/link.txt"}),
       "Workspace package file resolves outside the investigation folder."},
      {"too deep for the import", snapshot_with({deep + "/f.txt"}),
       "Workspace asset " + deep + "/f.txt has a path too long or too deeply nested for a workspace package."},
      {"too long for the import", snapshot_with({long_name}),
       "Workspace asset " + long_name + " has a path too long or too deeply nested for a workspace package."},
  };
  test::write_file(inv.target, "old package");
  for (const auto& c : cases) {
    auto result = write_workspace_archive_atomically(inv.root, inv.target, "t", c.snapshot);
    ASSERT_FALSE(result) << c.title;
    // Compares only as much as the expected text holds, because the sentence for broken JSON
    // continues with the parser's own detail.
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.title;
    expect_target_untouched(inv.target, "old package");
  }
  // One byte over the limit still prints as 100.0 MB after rounding to one decimal. The text is
  // not JSON either, so this sentence shows that the size is checked before parsing.
  EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", std::string(kSnapshotLimit + 1, 'x')).error(),
            "Workspace snapshot is too large (100.0 MB). Maximum supported size is 100.0 MB.");
}

TEST(WorkspacePackage, UnreadableFilesFailMissingOnesAreSkipped) {
  Investigation inv;
  test::write_file(inv / "assets/images/locked.png", "x");
  test::write_file(inv.target, "old package");
  // Tests run as root, so a file we may not read is made by failing its open.
  for (const auto& [call, error] : std::vector<std::pair<std::string, std::string>>{
           {"open", "Could not read workspace package file: Permission denied (os error 13)"},
           {"stat", "Could not inspect workspace package file: Permission denied (os error 13)"}}) {
    test::FaultyFileSystem faulty;
    faulty.faults[call] = EACCES;
    faulty.path_filter = "locked.png";
    // Declared after faulty and therefore destroyed first, so the pointer it was given stays valid
    // for its whole life.
    fs::ScopedFileSystem scope(&faulty);
    EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({"assets/images/locked.png"})).error(),
              error);
    expect_target_untouched(inv.target, "old package");
  }
  // The same reference that failed while unreadable is skipped once the file is gone, which leaves
  // the manifest and the snapshot as the 2 members.
  stdfs::remove(inv / "assets/images/locked.png");
  auto skipped = write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({"assets/images/locked.png"}));
  EXPECT_EQ(skipped ? *skipped : 0, 2u);
}

TEST(WorkspacePackage, WriteFailuresLeaveTheOldTarget) {
  Investigation inv;
  test::write_file(inv / "assets/images/a.png", "a");
  test::write_file(inv.target, "old package");
  struct Case {
    std::string call, error;
  } cases[] = {
      {"open", "Could not write workspace export: No space left on device (os error 28)"},
      {"write", "Could not write workspace archive: No space left on device (os error 28)"},
      {"pwrite", "Could not write workspace archive: No space left on device (os error 28)"},
      {"fsync", "Could not write workspace export: No space left on device (os error 28)"},
      {"close", "Could not write workspace export: No space left on device (os error 28)"},
      {"rename", "Could not finalize workspace export: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    test::FaultyFileSystem faulty;
    // The map is new in each round, so one kind of call fails at a time and the sentence shows the
    // stage: open, fsync and close speak of the export, write and pwrite of the archive, rename of
    // finalizing.
    faulty.faults[c.call] = ENOSPC;
    faulty.path_filter = ".workspace-zip-tmp";
    if (c.call == "rename") faulty.path_filter = "package.zip";
    fs::ScopedFileSystem scope(&faulty);
    EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({"assets/images/a.png"})).error(),
              c.error)
        << c.call;
    expect_target_untouched(inv.target, "old package");
  }
}

TEST(InvestigationArchive, MembersAndExclusions) {
  Investigation inv;
  test::write_file(inv / "assets/images/a.png", "img");
  test::write_file(inv / "cache/thumb.bin", "cache");
  test::write_file(inv / "exports/png/old.png", "old");
  test::write_file(inv / ".tavlo/recovery-journal.json", "{}");
  test::write_file(inv / ".tavlo/.recovery-journal.json.1.2.tmp", "{}");
  test::write_file(inv / ".tavlo/notes.json", "n");
  test::write_file(inv / "sub/cache/kept.txt", "only the top-level cache is left out");
  // Our own temporary siblings, as a save in progress leaves them.
  test::write_file(inv / ".investigation.tavlo.4242.1700000000000000000.tmp", "{half");
  test::write_file(inv / "assets/.a.png.1.2.tmp.3", "half");
  ::mkfifo((inv / "pipe").c_str(), 0600);

  // The pipe must be passed over without being opened for reading, since opening a FIFO that has
  // no writer normally blocks and the test would hang.
  auto written = write_investigation_archive_atomically(inv.root, inv.target);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 4u);
  const auto members = inv.members();
  // Members start with the investigation folder's own name, not with "files/" as in a package.
  // Folders that hold no exported file, such as the emptied-out exports, get no member of their
  // own.
  EXPECT_EQ(test::names_of(members),
            (std::vector<std::string>{"Case 12/.tavlo/notes.json", "Case 12/assets/images/a.png", "Case 12/investigation.tavlo",
                                      "Case 12/sub/cache/kept.txt"}));
  EXPECT_EQ(members[1].data, "img");
  EXPECT_EQ(test::interop_refusals(inv.target.string()), "");
}

// The lock a running window holds stays home: neither the archive nor a package carries it, even
// when the folder was opened (so the lock file exists) and a snapshot names it.
TEST(InvestigationArchive, SessionLockNeverTravels) {
  Investigation inv;
  AuthorizedInvestigationRoots roots;
  ASSERT_TRUE(acquire_investigation_session_lock(roots, inv.root));
  // Makes sure there is a lock file to leave out; without it the checks below would pass for the
  // wrong reason.
  ASSERT_TRUE(stdfs::exists(inv / ".tavlo/session.lock"));
  test::write_file(inv / ".tavlo/notes.json", "n");

  ASSERT_TRUE(write_investigation_archive_atomically(inv.root, inv.target));
  EXPECT_EQ(test::names_of(inv.members()),
            (std::vector<std::string>{"Case 12/.tavlo/notes.json", "Case 12/investigation.tavlo"}));

  // Replaces the archive just written at the same target. The snapshot names the lock outright,
  // and it is still dropped without an error, while the neighbouring notes.json is packed.
  auto packed = write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with({".tavlo/session.lock", ".tavlo/notes.json"}));
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(test::names_of(inv.members()),
            (std::vector<std::string>{"files/.tavlo/notes.json", "manifest.json", "workspace.tavlo"}));
}

TEST(InvestigationArchive, SavedInsideTheFolderLeavesItselfOut) {
  Investigation inv;
  const stdfs::path inside = inv / "case.zip";
  ASSERT_TRUE(write_investigation_archive_atomically(inv.root, inside));
  // Only this second run finds case.zip already in the folder; without the exclusion the earlier
  // archive would be packed into the new one.
  auto again = write_investigation_archive_atomically(inv.root, inside);
  ASSERT_TRUE(again) << again.error();
  for (const auto& name : test::names_of(test::read_zip(test::read_file(inside)))) EXPECT_NE(name, "Case 12/case.zip");
}

TEST(InvestigationArchive, LinksAnywhereAreRefused) {
  test::ScratchDir outside;
  struct Case {
    std::string link;
    bool refused;
  } cases[] = {{"assets/images/l.png", true}, {"deep/er/l", true}, {"cache", true}, {"exports", true},
               {"cache/l", false}, {"exports/png/l", false}};
  // Links below cache or exports do not matter because those folders are left out, but a link
  // standing in place of either folder is refused like one elsewhere.
  for (const auto& c : cases) {
    Investigation inv;
    // create_symlink fails if the name is taken, so a folder already there has to go first.
    if (c.link == "cache" || c.link == "exports") stdfs::remove_all(inv / c.link);
    stdfs::create_directories((inv / c.link).parent_path());
    stdfs::create_symlink(outside.path(), inv / c.link);
    auto result = write_investigation_archive_atomically(inv.root, inv.target);
    if (c.refused) EXPECT_EQ(result.error(), "Workspace export cannot include symlinks.") << c.link;
    else EXPECT_TRUE(result) << c.link << ": " << result.error();
    EXPECT_EQ(stdfs::exists(inv.target), !c.refused);
  }
}

TEST(InvestigationArchive, TotalSizeLimit) {
  Investigation inv;
  // Without its two bytes, the two files below make exactly 2 x 268435456 = 536870912 bytes, which
  // is 512 MiB.
  stdfs::remove(inv / "investigation.tavlo");
  test::write_file(inv / "a.bin", "");
  test::write_file(inv / "b.bin", "");
  stdfs::resize_file(inv / "a.bin", 268435456);
  stdfs::resize_file(inv / "b.bin", 268435456);
  // At the limit the walk passes; the write is stopped right after so no 512 MiB is written.
  {
    test::FaultyFileSystem faulty;
    // The error expected here comes from opening the temporary archive, a step reached only after
    // the total was accepted, so it proves that the limit itself is allowed.
    faulty.faults["open"] = ENOSPC;
    faulty.path_filter = ".zip-tmp";
    fs::ScopedFileSystem scope(&faulty);
    EXPECT_EQ(write_investigation_archive_atomically(inv.root, inv.target).error(),
              "Could not write workspace export: No space left on device (os error 28)");
  }
  // One more byte takes the total over the limit. The substitute file system is out of scope by
  // now, so this refusal comes from the size check.
  test::write_file(inv / "c.bin", "1");
  EXPECT_EQ(write_investigation_archive_atomically(inv.root, inv.target).error(),
            "Workspace archive is too large (over 512.0 MB).");
  EXPECT_FALSE(stdfs::exists(inv.target));
}

namespace {

// Lists one name more than the folder holds, as when a file is removed while the walk runs.
class ListsAVanishedFile : public fs::FileSystem {
 public:
  // Adds the name after a successful real listing, in each folder the walk lists, so the export
  // meets an entry that no longer has a file behind it. A failed listing is passed on unchanged.
  int list_dir(const std::string& path, std::vector<std::string>& names) override {
    const int r = FileSystem::list_dir(path, names);
    if (r == 0) names.push_back("vanished.txt");
    return r;
  }
};

}  // namespace

TEST(InvestigationArchive, EmptyFolderAndVanishingFiles) {
  Investigation inv;
  // The folder structure stays, so this also shows that folders alone do not count as something to
  // export.
  stdfs::remove(inv / "investigation.tavlo");
  EXPECT_EQ(write_investigation_archive_atomically(inv.root, inv.target).error(),
            "No investigation files were available to export.");
  EXPECT_FALSE(stdfs::exists(inv.target));
  expect_target_untouched(inv.target, "");

  test::write_file(inv / "investigation.tavlo", "{}");
  ListsAVanishedFile vanishing;
  fs::ScopedFileSystem scope(&vanishing);
  // The invented names must be skipped like files that were never listed; a walk that treats a
  // missing entry as an error would fail here.
  auto written = write_investigation_archive_atomically(inv.root, inv.target);
  EXPECT_TRUE(written) << written.error();
}

TEST(TemporarySiblings, Names) {
  // The accepted form is a leading dot, the target's name, two numbers, one of the endings tmp,
  // zip-tmp or workspace-zip-tmp, and optionally a dot and another number. Each refused row breaks
  // one part: no leading dot, a missing or non-numeric number, a capitalized ending, or a final
  // dot with nothing after it.
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {{".investigation.tavlo.4242.1700000000000000000.tmp", true},
               {".a.b.c.png.1.2.tmp.7", true},
               {".case.zip.1.2.zip-tmp", true},
               {".w.zip.1.2.workspace-zip-tmp.99", true},
               {"investigation.tavlo.1.2.tmp", false},
               {".notes.tmp", false},
               {".x.1.tmp", false},
               {".x.a.2.tmp", false},
               {".x.1.2.TMP", false},
               {".x.1.2.tmp.", false}};
  for (const auto& c : cases) EXPECT_EQ(is_temporary_sibling_name(c.name), c.ours) << c.name;
}

// The import refuses a package over 512 MiB or a manifest over 4 MiB; the export says so first.
TEST(WorkspacePackage, PackageAndManifestSizeFollowTheImport) {
  Investigation inv;
  Json many = Json::array();
  // Each file passes its own 25 MiB limit, so only the sum can be refused: twenty would give 500
  // MiB and fit, twenty-one give 525.
  for (int i = 0; i < 21; ++i) {
    const std::string p = "assets/attachments/part-" + std::to_string(i) + ".bin";
    test::write_file(inv / p, "");
    stdfs::resize_file(inv / p, kStoredFileLimit);  // sparse: nothing is read before the refusal
    many.push_back(p);
  }
  EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with(Json::array(), many)).error(),
            "Workspace package is too large (over 512.0 MB).");

  // About 1.3 KB of manifest per row with paths near the 506-byte limit.
  const std::string folder = "assets/attachments/" + std::string(200, 'f') + "/" + std::string(200, 'g');
  stdfs::create_directories(inv / folder);
  Json long_paths = Json::array();
  // Each path is 19 + 200 + 1 + 200 + 1 + 70 + 5 = 496 bytes and appears twice per row, the second
  // time with "files/" in front. Counting from 10000 keeps the last part at five digits, so the
  // rows are equally long. One-byte files keep the package far below its own limit, leaving the
  // manifest as the reason.
  for (int i = 0; i < 3600; ++i) {
    const std::string p = folder + "/" + std::string(70, 'h') + std::to_string(10000 + i);
    test::write_file(inv / p, "x");
    long_paths.push_back(p);
  }
  EXPECT_EQ(write_workspace_archive_atomically(inv.root, inv.target, "t", snapshot_with(long_paths)).error(),
            "Workspace package manifest is too large. Maximum is 4.0 MB.");
  EXPECT_FALSE(stdfs::exists(inv.target));
}

TEST(InvestigationArchive, NamesThatAreNotUtf8AreRefusedOutsideCaches) {
  Investigation inv;
  // The byte 0xFF never occurs in valid UTF-8. Inside cache the name is not judged, since the
  // folder is left out; the same name under assets stops the export.
  test::write_file(inv / "cache/bad\xff.bin", "skipped with the cache");
  ASSERT_TRUE(write_investigation_archive_atomically(inv.root, inv.target));
  test::write_file(inv / "assets/bad\xff.bin", "x");
  EXPECT_EQ(write_investigation_archive_atomically(inv.root, inv.target).error(),
            "Archive file path contains invalid Unicode.");
}

TEST(InvestigationArchive, NamesWithABackslashAreRefusedByName) {
  Investigation inv;
  // Here the backslash is part of a real file name on disk. In a snapshot reference it is read as
  // a separator instead, as MembersManifestAndSnapshot shows, so the two exports treat it
  // differently.
  test::write_file(inv / "assets/attachments/scan\\page1.png", "x");
  EXPECT_EQ(write_investigation_archive_atomically(inv.root, inv.target).error(),
            "The investigation file \"assets/attachments/scan\\page1.png\" has a backslash in its name, which other "
            "systems read as a folder separator. Rename it and export again.");
  EXPECT_FALSE(stdfs::exists(inv.target));
}

// A kill during an export into a folder outside the investigation leaves its temporary archive
// there, where no open ever looks: the next export into that folder clears it.
TEST(ArchiveExport, StaleTemporariesOfGoneExportsAreClearedFromTheTargetFolder) {
  const std::string gone = std::to_string(test::gone_pid());
  // The parent process exists while the test runs, so a temporary carrying its id stands for an
  // export still in progress.
  const std::string alive = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".case.zip." + gone + ".1700000000000000000.zip-tmp", true},
      {".case.zip." + gone + ".1700000000000000001.zip-tmp.2", true},
      {".other.zip." + gone + ".1700000000000000002.workspace-zip-tmp", true},
      {".case.zip." + alive + ".1700000000000000003.zip-tmp", false},  // its writer may still finish
      {".notes.txt." + gone + ".1700000000000000004.tmp", false},      // not an archive: not ours to judge here
      {".case.zip." + gone + ".zip-tmp", false},                       // not our pattern
      {"case.zip." + gone + ".1700000000000000005.zip-tmp", false},
      {"report.zip", false},
  };
  using Export = std::function<Status(const Investigation&)>;
  // Both exports face the same leftovers, which shows that each also clears the other kind's
  // temporaries. The lambdas drop the member count so that both fit one function type.
  const std::pair<const char*, Export> exports[] = {
      {"investigation archive",
       [](const Investigation& inv) -> Status {
         auto written = write_investigation_archive_atomically(inv.root, inv.target);
         return written ? Status{} : failure(written.error());
       }},
      {"workspace package",
       [](const Investigation& inv) -> Status {
         auto written = write_workspace_archive_atomically(inv.root, inv.target, "Title", snapshot_with(Json::array()));
         return written ? Status{} : failure(written.error());
       }},
  };
  for (const auto& [what, run] : exports) {
    SCOPED_TRACE(what);
    Investigation inv;
    for (const auto& c : cases) test::write_file(inv.target.parent_path() / c.name, "partial");
    // The name matches the pattern and its process is gone, yet it is a folder; the clearing must
    // remove files only.
    stdfs::create_directory(inv.target.parent_path() / (".dir.zip." + gone + ".1.zip-tmp"));
    const auto ran = run(inv);
    ASSERT_TRUE(ran) << ran.error();
    for (const auto& c : cases) EXPECT_EQ(stdfs::exists(inv.target.parent_path() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(stdfs::is_directory(inv.target.parent_path() / (".dir.zip." + gone + ".1.zip-tmp")));
    EXPECT_TRUE(stdfs::exists(inv.target));
  }
}
