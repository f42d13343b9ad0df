// Workspace package import: hostile packages are refused with their sentence and leave nothing
// behind; sound packages (ours and Info-ZIP's) land under free names with the snapshot rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include <cstdlib>
#include <limits>
#include <set>

#include "exchange/commands.h"
#include "exchange/archive_export.h"
#include "exchange/import_placement.h"
#include "exchange/workspace_import.h"
#include "exchange/zip_reader.h"
#include "fs/file_safety.h"
#include "package_fixture.h"
#include "storage/investigation_folders.h"
#include "storage_support.h"
#include "validation/json_reader.h"

namespace tavlo::test {
namespace {

using nlohmann::ordered_json;

// Every path below the folder with its bytes, so any change to the investigation shows.
std::map<std::string, std::string> listing(const stdfs::path& folder) {
  // A sorted map lets two listings be compared with == and prints differences in a stable order.
  std::map<std::string, std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(folder)) {
    const std::string rel = stdfs::relative(e.path(), folder).string();
    // Folders are recorded as well, so an empty folder left behind shows up. Files above 1 MiB are
    // entered by size alone, which keeps the investigation file that one test grows to nearly 100
    // MiB out of memory; a change that keeps such a file's size does not show.
    if (!e.is_regular_file()) out[rel] = "<dir>";
    else if (e.file_size() > (1 << 20)) out[rel] = "<" + std::to_string(e.file_size()) + " bytes>";
    else out[rel] = read_file(e.path());
  }
  return out;
}

// Gives each test three separate folders: the investigation that packages are imported into, a
// place outside it for the packages, and a temporary folder that receives the staging data.
// Keeping them apart means that listing(root) shows just what an import did to the investigation
// and staging_left() just what it forgot to remove.
class PackageImport : public ::testing::Test {
 protected:
  void SetUp() override {
    investigation = std::make_unique<OpenInvestigation>();
    root = investigation->dir.path();
    // The standard folders are made up front, so they belong to every "before" listing and an
    // import that needs them does not appear to have changed the investigation.
    ASSERT_TRUE(ensure_investigation_structure(root));
    outside = std::make_unique<ScratchDir>();
    temp = std::make_unique<ScratchDir>();
    // Staging folders go to the system's temporary folder: point it at one we can watch.
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    previous_tmpdir = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", temp->path().c_str(), 1);
  }
  // Runs while the fixture's members still exist, so TMPDIR is put back before the folder it names
  // goes away. A variable that was unset is unset again, not left as an empty string.
  void TearDown() override {
    if (previous_tmpdir) ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Goes outside both watched folders, so the package itself is counted neither as a change to the
  // investigation nor as staging data. Calls that keep the default name all use the same path.
  stdfs::path write_package(const std::string& bytes, const std::string& name = "case.tavlo-workspace.zip") {
    const stdfs::path path = *outside / name;
    write_file(path, bytes);
    return path;
  }
  // Enters below the command, so no dialog and no authorisation take part; the last test of the
  // fixture covers those.
  Result<WorkspaceArchiveImportRecord> import(const stdfs::path& package) {
    return import_workspace_archive_into_root(root, package);
  }
  // Counts everything in the temporary folder, whatever its name. Zero is expected after
  // successful and refused imports alike.
  int staging_left() { return count_entries(temp->path()); }

  std::unique_ptr<OpenInvestigation> investigation;
  stdfs::path root;
  std::unique_ptr<ScratchDir> outside, temp;
  // Empty means that TMPDIR was not set at all, which differs from being set to an empty string.
  std::optional<std::string> previous_tmpdir;
};

// The members built from these rows come in a fixed order that the edits below rely on: m[0] is
// the image, m[1] the CSV file, m[2] the manifest and m.back() the snapshot. Changing the rows or
// their order shifts those indexes.
const std::vector<FixtureRow> kRows = {{"assets/images/logo.png", "\x89PNG fake image"},
                                       {"sources/csv/transfers.csv", "from,to,amount\na,b,1\n"}};

// Takes the members by value, so an edit spoils one copy and the next case starts from a sound set
// again.
std::vector<FixtureMember> with(std::vector<FixtureMember> members, const std::function<void(std::vector<FixtureMember>&)>& edit) {
  edit(members);
  return members;
}

// Starts from a valid manifest and lets the caller change one thing, so the expected sentence can
// be tied to that change.
std::string manifest_text(const std::function<void(ordered_json&)>& edit) {
  ordered_json manifest = manifest_json(kRows);
  edit(manifest);
  return manifest.dump(2);
}

std::vector<FixtureMember> with_manifest(const std::string& text) {
  // Replaces the manifest's text and leaves the other members alone. Text instead of JSON is what
  // allows repeated keys and trailing bytes, which a JSON object cannot express.
  return with(package_members(kRows), [&](auto& m) { m[2].data = text; });
}

// A stored member that holds another member's local record and data: the second member's bytes
// lie inside the first one's, the kernel of an overlapping-member bomb.
std::string overlap_bomb() {
  FixtureMember inner{.name = "files/inner.txt", .data = std::string(64, 'A')};
  std::string inner_local = build_zip({inner});
  // Cuts off the central directory and end record and keeps the inner local record: 30 bytes of
  // fixed header, 15 of name and 64 of data, 109 in all.
  inner_local.resize(30 + inner.name.size() + inner.data.size());
  FixtureMember outer{.name = "files/outer.txt", .data = inner_local};
  FixtureMember inner_again = inner;
  inner_again.central_only = true;
  // The outer member comes first in the archive, so its data, and with it the inner header, begins
  // after its own 30-byte header and 15-byte name, at offset 45. Both directory entries then lay
  // claim to bytes 45 to 153.
  inner_again.local_offset = 30 + static_cast<std::uint32_t>(outer.name.size());
  return build_zip({outer, inner_again});
}

// The label identifies the case in failure output and in the saved seed; the sentence is compared
// in full, so a package refused for another reason fails the test.
struct HostileCase {
  const char* what;
  std::string package;
  std::string sentence;
};

// Each package departs from a sound one in one respect where it can. Where two rules are broken at
// once, the expected sentence also fixes which check comes first.
std::vector<HostileCase> hostile_cases() {
  const std::string sound = build_zip(package_members(kRows));
  // Renames the member but leaves the manifest pointing at the old name. The path sentences
  // therefore also show that names are checked before they are matched against the manifest.
  auto named = [](const std::string& name) {
    return build_zip(with(package_members(kRows), [&](auto& m) { m[0].name = name; }));
  };
  auto unix_mode = [](std::uint32_t mode) {
    return build_zip(with(package_members(kRows), [&](auto& m) {
      // Host 3 marks the entry as made on Unix, where the upper 16 bits of the external attributes
      // carry the file mode; hence the shift.
      m[0].host = 3;
      m[0].external = mode << 16;
    }));
  };
  // The end record is 22 bytes without a comment, so dropping 5 leaves 17 of them: its start is
  // still there, but not the whole record.
  std::string truncated_record = sound.substr(0, sound.size() - 5);
  std::string zip64_locator = sound;
  {
    // A ZIP64 end-record locator right before the end record.
    std::string locator;
    // Five 32-bit fields make up the 20 bytes of the locator: signature, disk number, the two
    // halves of a 64-bit offset, and the number of disks.
    put32(locator, 0x07064B50);
    put32(locator, 0);
    put32(locator, 0);
    put32(locator, 0);
    put32(locator, 1);
    // The sound package has no comment, so its end record is exactly the last 22 bytes and the
    // locator lands directly in front of it, where a reader looks for it.
    zip64_locator.insert(zip64_locator.size() - 22, locator);
  }
  // A run of one repeated byte deflates far below a hundredth of its size, which is the ratio
  // limit.
  std::string big_zeros(1 << 20, '\0');
  std::vector<FixtureMember> total_bomb;
  // Each part declares 100 MiB over a payload of 1 MiB: exactly the size limit and exactly a ratio
  // of 100, so neither of those checks objects. Five parts make 500 MiB, and the sixth takes the
  // sum to 600 MiB, past the limit of 512.
  for (int i = 0; i < 6; ++i)
    total_bomb.push_back({.name = "files/part" + std::to_string(i), .data = "", .method = 8,
                          .uncompressed_size = 104857600, .payload = std::string(1 << 20, '\0')});

  return {
      {"traversal", named("files/../../../etc/cron.d/evil"), "Workspace package contains an unsafe file path."},
      {"absolute", named("/etc/passwd"), "Workspace package contains an unsafe file path."},
      {"backslashes", named("files\\assets\\images\\logo.png"), "Workspace package contains a non-canonical file path."},
      {"colon", named("C:/Windows/evil.dll"), "Workspace package contains an unsafe file path."},
      {"control character", named("files/a\nb"), "Workspace package contains an invalid file path."},
      {"not UTF-8", named("files/\xff\xfe.png"), "Workspace package contains a non-UTF-8 file path."},
      {"folder entry", named("files/assets/"), "Workspace package contains an unsafe file path."},
      {"symbolic link", unix_mode(0120777), "Workspace package contains an unsupported entry type."},
      {"folder by mode", unix_mode(040755), "Workspace package contains an unsupported entry type."},
      {"character device", unix_mode(020644), "Workspace package contains an unsupported entry type."},
      {"fifo", unix_mode(010644), "Workspace package contains an unsupported entry type."},
      {"MS-DOS folder", build_zip(with(package_members(kRows), [](auto& m) { m[0].external = 0x10; })),
       "Workspace package contains an unsupported entry type."},
      {"encrypted", build_zip(with(package_members(kRows), [](auto& m) { m[0].flags |= 1; })),
       "Workspace package contains an encrypted ZIP entry."},
      {"unknown method", build_zip(with(package_members(kRows), [](auto& m) { m[1].method = 12; })),
       "Workspace package uses an unsupported compression method."},
      {"CRC mismatch", build_zip(with(package_members(kRows), [](auto& m) { m[1].payload = "from,to,amount\na,b,9\n"; })),
       "Workspace package failed integrity validation."},
      {"corrupt deflate data",
       build_zip(with(package_members(kRows, 8), [](auto& m) { m[0].payload = std::string(m[0].data.size(), '\xff'); })),
       "Workspace package failed integrity validation."},
      {"deflate longer than declared",
       build_zip(with(package_members(kRows, 8), [](auto& m) { m[0].uncompressed_size = 4; })),
       "Workspace package failed integrity validation."},
      {"local name differs", build_zip(with(package_members(kRows), [](auto& m) { m[0].local_name = "files/assets/images/logo.pnh"; })),
       "Workspace package metadata is invalid."},
      {"ZIP64 entry count", build_zip(package_members(kRows), {.entries_here = 0xFFFF, .entries_total = 0xFFFF}),
       "Workspace package uses an unsupported multi-volume or ZIP64 layout."},
      {"ZIP64 locator", zip64_locator, "Workspace package uses an unsupported multi-volume or ZIP64 layout."},
      {"multi-volume", build_zip(package_members(kRows), {.this_disk = 1}),
       "Workspace package uses an unsupported multi-volume or ZIP64 layout."},
      {"split counts", build_zip(package_members(kRows), {.entries_here = 3}),
       "Workspace package uses an unsupported multi-volume or ZIP64 layout."},
      {"trailing data", sound + "X", "Workspace package contains invalid trailing data."},
      {"comment runs past the end", build_zip(package_members(kRows), {.comment = "abc"}).substr(0, sound.size() + 1),
       "Workspace package contains invalid trailing data."},
      {"21 bytes", sound.substr(sound.size() - 21), "Workspace package is truncated."},
      {"end record cut short", truncated_record, "Workspace package is truncated."},
      {"front cut away", sound.substr(40), "Workspace package is not a valid ZIP archive."},
      {"plain text", std::string(1024, 'x'), "Workspace package is not a valid ZIP archive."},
      {"too many members declared", build_zip(package_members(kRows), {.entries_here = 8193, .entries_total = 8193}),
       "Workspace package contains too many files. Maximum is 8192."},
      {"hidden central entry", build_zip(package_members(kRows), {.entries_here = 3, .entries_total = 3}),
       "Workspace package contains duplicate or ambiguous file entries."},
      {"no members", build_zip({}), "Workspace package must contain exactly one manifest.json file."},
      {"overlapping members", overlap_bomb(), "Workspace package contains overlapping file data."},
      {"shared local record",
       build_zip(with(package_members(kRows), [](auto& m) {
         // The copy gets a directory entry but no local record, and offset 0 sends it to the
         // record of m[0], the first in the archive. It repeats the name too, so the overlap
         // sentence shows that overlaps are judged before duplicate names.
         FixtureMember again = m[0];
         again.central_only = true;
         again.local_offset = 0;
         m.insert(m.begin() + 1, again);
       })),
       "Workspace package contains overlapping file data."},
      {"ratio bomb",
       build_zip(with(package_members(kRows), [&](auto& m) { m.push_back({.name = "files/zeros", .data = big_zeros, .method = 8}); })),
       "Workspace package contains an unsafe compression ratio."},
      {"total-size bomb", build_zip(total_bomb), "Workspace package expands beyond 512.0 MB."},
      {"member over 100 MiB", build_zip({{.name = "files/big", .data = "", .uncompressed_size = 104857601, .payload = std::string(1 << 20, '\0')}}),
       "Workspace package contains a file larger than 100.0 MB."},
      {"duplicate names", build_zip(with(package_members(kRows), [](auto& m) { m.push_back(m[1]); })),
       "Workspace package contains duplicate or ambiguous file entries."},
      {"case-folded manifest",
       build_zip(with(package_members(kRows), [](auto& m) { m.push_back({.name = "Manifest.json", .data = "{}"}); })),
       "Workspace package contains duplicate or ambiguous file entries."},
      {"case-folded non-ASCII names",
       build_zip(with(package_members(kRows), [](auto& m) {
         // The two names differ just in the case of their first letter, which lies outside ASCII,
         // so folding plain A to Z would let them through. Neither is in the manifest, yet the
         // duplicate sentence is expected: that check precedes the one for undeclared members.
         m.push_back({.name = "files/\xc3\x84rger.txt", .data = "a"});
         m.push_back({.name = "files/\xc3\xa4rger.txt", .data = "b"});
       })),
       "Workspace package contains duplicate or ambiguous file entries."},
      {"no manifest", build_zip(with(package_members(kRows), [](auto& m) { m.erase(m.begin() + 2); })),
       "Workspace package must contain exactly one manifest.json file."},
      {"undeclared member",
       build_zip(with(package_members(kRows), [](auto& m) { m.push_back({.name = "files/extra.sh", .data = "rm -rf /"}); })),
       "Workspace package contains files not declared by its manifest."},
      {"manifest with an extra key", build_zip(with_manifest(manifest_text([](auto& j) { j["extra"] = true; }))),
       "Workspace package manifest is invalid."},
      {"manifest with a key twice",
       build_zip(with_manifest("{\"packageType\":\"tavlo-workspace\",\"version\":1,\"title\":\"a\",\"title\":\"b\","
                               "\"workspaceFile\":\"workspace.tavlo\",\"files\":[]}")),
       "Workspace package manifest is invalid."},
      {"row with a key twice",
       build_zip(with_manifest([] {
         // Spliced as text, since a JSON object would merge the repeated key. The compact dump
         // matters: an indented one puts a space after the colon, find would fail, and replace
         // would throw.
         std::string text = manifest_json(kRows).dump();
         const std::string key = "\"fileName\":\"logo.png\"";
         return text.replace(text.find(key), key.size(), key + "," + key);
       }())),
       "Workspace package manifest is invalid."},
      {"version as text", build_zip(with_manifest(manifest_text([](auto& j) { j["version"] = "1"; }))),
       "Workspace package manifest is invalid."},
      {"version 2", build_zip(with_manifest(manifest_text([](auto& j) { j["version"] = 2; }))),
       "Selected file is not a supported Tavlo Viewer workspace export."},
      {"title with trailing space", build_zip(with_manifest(manifest_text([](auto& j) { j["title"] = "Case "; }))),
       "Workspace package title is invalid."},
      {"row file name with a slash",
       build_zip(with_manifest(manifest_text([](auto& j) { j["files"][0]["fileName"] = "a/b.png"; }))),
       "Workspace package manifest contains an invalid file name."},
      {"row target kind lies",
       build_zip(with_manifest(manifest_text([](auto& j) { j["files"][1]["targetKind"] = "image"; }))),
       "Workspace package manifest contains an invalid file target."},
      {"row traversal",
       build_zip(with_manifest(manifest_text([](auto& j) { j["files"][0]["originalPath"] = "../x.png"; }))),
       "Workspace package contains an unsafe file path."},
      {"missing snapshot", build_zip(with(package_members(kRows), [](auto& m) { m.pop_back(); })),
       "Workspace package is missing a required file."},
      {"snapshot not UTF-8", build_zip(with(package_members(kRows), [](auto& m) { m.back().data = "{\"a\":\"\xff\"}"; })),
       "Workspace snapshot is not UTF-8."},
      {"manifest with a NUL and garbage after it",
       build_zip(with_manifest(manifest_text([](auto&) {}) + std::string("\0 not json {{{", 15))),
       "Workspace package manifest is invalid."},
      {"snapshot with a NUL and garbage after it",
       build_zip(with(package_members(kRows), [](auto& m) { m.back().data += std::string("\0 not json {{{", 15); })),
       "Workspace snapshot is invalid JSON."},
  };
}

TEST_F(PackageImport, HostilePackagesAreRefusedAndLeaveNothingBehind) {
  // Taken once for all cases. As no case may change the investigation, the same listing has to
  // hold after every one of them.
  const auto before = listing(root);
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    save_fuzz_seed("fuzz_workspace_package", c.what, c.package);
    const auto result = import(write_package(c.package));
    // Stops here on an unexpected success, because the result would then hold no error to read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(staging_left(), 0);
  }
}

// The record carries the rewritten snapshot as text; parsing it lets tests look up single
// references.
Json answered_snapshot(const WorkspaceArchiveImportRecord& record) { return Json::parse(record.snapshot); }

TEST_F(PackageImport, APackageThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const auto before = listing(root);
  const stdfs::path fifo = *outside / "pipe.tavlo-workspace.zip";
  // Opening a pipe for reading normally waits until somebody opens it for writing, which nobody
  // does here. An import that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_directory(*outside / "folder.zip");
  // /dev/zero is the opposite trap: it opens at once and delivers bytes without end. The folder
  // completes the set, and all three must give the same sentence.
  for (const stdfs::path& package : {fifo, *outside / "folder.zip", stdfs::path("/dev/zero")}) {
    SCOPED_TRACE(package.string());
    const auto result = import(package);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not read workspace package: it is not a regular file.");
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(staging_left(), 0);
  }
}

// Each read of the package fails in turn, the first with an I/O error and all after it: whatever
// was being read (end record, directory, a member), the import is refused and leaves nothing.
TEST_F(PackageImport, AnIoErrorWhileReadingThePackageLeavesNothingBehind) {
  // Deflated members, so that reads made on behalf of the decoder are among those that fail.
  const auto package = write_package(build_zip(package_members(kRows, 8)));
  int reads = 0;
  {
    FaultyFileSystem watching;
    fs::ScopedFileSystem scope(&watching);
    // A successful run under a counting file system tells how many reads a complete import takes;
    // the loop below then fails them one by one.
    ASSERT_TRUE(import(package));
    reads = watching.calls["pread"];
  }
  ASSERT_GT(reads, 3);
  // Taken after the counting run, which installed its files. An earlier listing would differ from
  // every later one.
  const auto before = listing(root);
  for (int k = 0; k < reads; ++k) {
    SCOPED_TRACE("pread " + std::to_string(k + 1));
    FaultyFileSystem faulty;
    faulty.faults["pread"] = EIO;
    // Lets k reads through before the fault sets in: with k = 0 the very first read fails, with k
    // = reads - 1 just the last one.
    faulty.spare["pread"] = k;
    fs::ScopedFileSystem scope(&faulty);
    const auto result = import(package);
    ASSERT_FALSE(result);
    // The wording depends on what was being read at that moment, so the test asks merely that
    // there is some message.
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(staging_left(), 0);
  }
}

TEST_F(PackageImport, AStagingFolderThatCannotBeRemovedIsReportedWithNothingInstalled) {
  const auto before = listing(root);
  FaultyFileSystem faulty;
  faulty.faults["rmdir"] = EIO;
  // Limits the fault to paths containing the staging prefix, so removing any other folder still
  // works.
  faulty.path_filter = "tavlo-workspace-import-";
  fs::ScopedFileSystem scope(&faulty);
  const auto result = import(write_package(build_zip(package_members(kRows))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not remove workspace import staging data: Input/output error (os error 5)");
  // The package itself is sound, but the failed clean-up turns the import into a refusal, and the
  // investigation must be as it was. staging_left() is not asked, since the folder could not be
  // removed.
  EXPECT_EQ(listing(root), before);
}

TEST_F(PackageImport, StagingFolderThatCannotBeMadeIsReported) {
  FaultyFileSystem faulty;
  faulty.faults["mkdtemp"] = EACCES;
  fs::ScopedFileSystem scope(&faulty);
  const auto before = listing(root);
  // This sentence leaves out the system's error text, unlike the one for a failed removal above.
  EXPECT_EQ(import(write_package(build_zip(package_members(kRows)))).error(), "Could not create workspace import staging data.");
  EXPECT_EQ(listing(root), before);
  EXPECT_EQ(staging_left(), 0);
}

TEST_F(PackageImport, StagingLeftByAKilledImportGoesAtTheNextStart) {
  // A process that has ended. The staging folder's name carries the number of the process that
  // made it, and that number decides whether the folder may go.
  const pid_t child = gone_pid();
  const stdfs::path stale = temp->path() / ("tavlo-workspace-import-" + std::to_string(child) + "-5-0-AbC123");
  // Process 1 exists for as long as the system runs, so this folder stands for an import still
  // under way in another process.
  const stdfs::path live = temp->path() / "tavlo-workspace-import-1-5-0-XyZ789";
  const stdfs::path mine = temp->path() / ("tavlo-workspace-import-" + std::to_string(::getpid()) + "-5-0-Mine00");
  // Has the number of the ended process but not the staging prefix, so the number alone must not
  // be enough for removal.
  const stdfs::path other = temp->path() / ("someone-else-" + std::to_string(child));
  // Each folder holds a file, so an implementation that could remove just empty folders would
  // leave the stale one standing.
  for (const auto& folder : {stale, live, mine, other}) write_file(folder / "0.bin", "case file copy");
  EXPECT_EQ(remove_stale_import_staging(), 1u);
  EXPECT_FALSE(stdfs::exists(stale));
  for (const auto& folder : {live, mine, other}) EXPECT_TRUE(stdfs::exists(folder / "0.bin")) << folder;
}

TEST_F(PackageImport, StreamedPackagesWithDataDescriptorsImport) {
  auto members = package_members(kRows, 8);
  // Flag bit 3 says that checksum and sizes follow the member's data in a descriptor, as a writer
  // does that cannot go back to the header.
  for (auto& m : members) m.flags |= 0x0008;
  auto record = import(write_package(build_zip(members)));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(read_file(root / "sources/csv/transfers.csv"), kRows[1].data);

  // A descriptor that disagrees with the central directory is caught before decoding.
  members[0].crc = 7;
  members[0].payload = raw_deflate(members[0].data);
  std::string bytes = build_zip(members);
  // Finds the first descriptor by its signature, which belongs to the first member as that one is
  // written first.
  const std::size_t descriptor = bytes.find(std::string("PK\x07\x08", 4));
  // The checksum follows the 4-byte signature, lowest byte first, so this changes its 7 into 8
  // while the central directory keeps 7. Neither is worked out from the data; a decoder that ran
  // first would complain about integrity, so the sentence below shows that the two records are
  // compared beforehand.
  bytes[descriptor + 4] = 8;
  auto refused = import(write_package(bytes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Workspace package entry metadata is inconsistent.");
  EXPECT_EQ(staging_left(), 0);
}

TEST_F(PackageImport, SoundPackagesLandUnderFreeNamesWithTheSnapshotPointingAtThem) {
  // Stored first, then deflated, into the same investigation, so names used up in the first round
  // are taken in the second.
  for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
    SCOPED_TRACE(method);
    auto first = import(write_package(build_zip(package_members(kRows, method))));
    ASSERT_TRUE(first) << first.error();
    auto second = import(write_package(build_zip(package_members(kRows, method))));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->title, "Case files");
    EXPECT_EQ(first->file_name, "case.tavlo-workspace.zip");
    EXPECT_EQ(staging_left(), 0);

    // Four imports of the same two files: the stored round gets the plain name and "-2", the
    // deflated round "-3" and "-4". The numbers depend on the order of the methods in the loop
    // above.
    const std::string suffix = method == 0 ? "" : "-3";
    const std::string suffix2 = method == 0 ? "-2" : "-4";
    const Json one = answered_snapshot(*first), two = answered_snapshot(*second);
    EXPECT_EQ(one["customElements"][0]["imagePath"], "assets/images/logo" + suffix + ".png");
    // Once the image lies in the investigation, its path replaces the embedded copy, so that field
    // has to disappear from the snapshot.
    EXPECT_FALSE(one["customElements"][0].contains("imageSrc"));
    EXPECT_EQ(one["datasets"][0]["sourcePath"], "sources/csv/transfers" + suffix + ".csv");
    EXPECT_EQ(two["customElements"][0]["imagePath"], "assets/images/logo" + suffix2 + ".png");
    EXPECT_EQ(two["datasets"][0]["sourcePath"], "sources/csv/transfers" + suffix2 + ".csv");
    EXPECT_EQ(read_file(root / ("assets/images/logo" + suffix2 + ".png")), kRows[0].data);
    EXPECT_EQ(read_file(root / ("sources/csv/transfers" + suffix2 + ".csv")), kRows[1].data);
    // Compact, keys in byte order.
    EXPECT_EQ(first->snapshot, write_json_compact(one));
    // The snapshot travels as one line of text, even where the package held it indented.
    EXPECT_EQ(first->snapshot.find('\n'), std::string::npos);
  }
}

TEST_F(PackageImport, OurOwnPackagesComeBackWithEveryReferenceRewritten) {
  // A second investigation plays the sender, so export and import do not share a folder and the
  // file contents must really pass through the package.
  OpenInvestigation source;
  write_file(source / "assets/images/logo.png", "image bytes");
  write_file(source / "sources/csv/transfers.csv", "a,b\n");
  // One reference written with backslashes, as a snapshot from Windows may hold it.
  const std::string snapshot =
      R"({"projectName":"p","customElements":[{"type":"image","imagePath":"assets\\images\\logo.png","imageSrc":"data:,"}],)"
      R"("datasets":[{"sourcePath":"sources/csv/transfers.csv"}]})";
  // Occupies the image's name in the receiving investigation but not the CSV file's. One reference
  // must therefore change to "logo-2.png" while the other keeps its name.
  write_file(root / "assets/images/logo.png", "already here");
  const stdfs::path package = *outside / "round.tavlo-workspace.zip";
  auto written = write_workspace_archive_atomically(source.dir.path(), package, "Round trip", snapshot);
  ASSERT_TRUE(written) << written.error();

  auto record = import(package);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->title, "Round trip");
  const Json imported = answered_snapshot(*record);
  // The snapshot spelt this path with backslashes, so finding it in the rewritten form shows that
  // separators are evened out somewhere between export and import.
  EXPECT_EQ(imported["customElements"][0]["imagePath"], "assets/images/logo-2.png");
  EXPECT_FALSE(imported["customElements"][0].contains("imageSrc"));
  EXPECT_EQ(imported["datasets"][0]["sourcePath"], "sources/csv/transfers.csv");
  EXPECT_EQ(read_file(root / "assets/images/logo-2.png"), "image bytes");
  EXPECT_EQ(read_file(root / "assets/images/logo.png"), "already here");
}

TEST_F(PackageImport, InfoZipPackagesImportStoredAndDeflated) {
  std::string noise;
  // A small generator with a fixed start gives the same 3000 bytes on every run, and unsigned
  // arithmetic makes its overflow well defined. Such bytes hardly compress, which contrasts with
  // the repetitive text of the notes file.
  for (std::uint32_t x = 12345; noise.size() < 3000;) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<FixtureRow> rows = {{"assets/images/chart.png", noise},
                                        {"notes/readme.txt", "plain notes, compressible compressible compressible"}};
  const stdfs::path source = *outside / "pkg";
  // Lays the package out as plain files first, so that the command-line zip tool builds the
  // archive and not the fixture's own writer.
  write_file(source / "manifest.json", manifest_json(rows).dump(2));
  write_file(source / "workspace.tavlo", snapshot_for(rows));
  for (const auto& row : rows) write_file(source / "files" / row.original_path, row.data);
  // Level 0 stores the members, level 9 compresses them as far as it can, which covers both
  // methods the importer accepts.
  for (const char* level : {"-0", "-9"}) {
    SCOPED_TRACE(level);
    const stdfs::path package = *outside / (std::string("infozip") + level + ".zip");
    // -D: no folder members, which a package may not hold.
    const std::string command = "cd '" + source.string() + "' && zip -q -r -D " + level + " '" + package.string() +
                                "' manifest.json workspace.tavlo files";
    // Needs the zip tool on the machine; without it the shell returns a non-zero status and the
    // test stops here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto record = import(package);
    ASSERT_TRUE(record) << record.error();
    const Json snapshot = answered_snapshot(*record);
    // The paths are read from the answer because the second round finds the first round's names
    // taken and lands under numbered ones.
    const std::string image = snapshot["customElements"][0]["imagePath"];
    const std::string notes = snapshot["datasets"][0]["sourcePath"];
    EXPECT_EQ(read_file(root / image), rows[0].data);
    EXPECT_EQ(read_file(root / notes), rows[1].data);
    // rfind from position 0 tests for a prefix, which leaves room for a number. The notes file is
    // an attachment, so it moves to the attachments folder whatever folder it came from.
    EXPECT_EQ(notes.rfind("assets/attachments/readme", 0), 0u);
  }
}

TEST_F(PackageImport, StagingFolderIsPrivateFromTheStartAndAlwaysRemoved) {
  FaultyFileSystem watcher;
  std::vector<mode_t> modes;
  // Called for each operation on the watched file system. Looking at every open catches the
  // folder's mode while files are being placed in it, not just at the end, when it is gone.
  watcher.on_call = [&](const std::string& op) {
    if (op != "open") return;
    for (auto& e : stdfs::directory_iterator(temp->path())) modes.push_back(mode_of(e.path()));
  };
  fs::ScopedFileSystem scoped(&watcher);
  ASSERT_TRUE(import(write_package(build_zip(package_members(kRows)))));
  // Without this check, a hook that never saw the staging folder would let the loop below pass
  // with nothing to compare.
  ASSERT_FALSE(modes.empty());
  for (mode_t mode : modes) EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(staging_left(), 0);
}

TEST_F(PackageImport, FailedInstallationRemovesWhatItInstalled) {
  struct Case {
    const char* op;
    const char* filter;
    std::string sentence;
  };
  // The system's own wording is fetched, not written out, so the expected sentences follow the
  // platform.
  const std::string full = fs::os_error_text(ENOSPC);
  // The faults strike at three stages: writing the staging copies, writing a file into the
  // investigation, and the final rename of the second file when the first is already in place. The
  // last is the hardest to undo, as a finished file has to be taken away again.
  const std::vector<Case> cases = {
      {"rename", "transfers", "Could not finalize investigation file: " + full},  // after logo.png is in place
      {"fsync", "", "Could not write investigation file: " + full},
      {"write", "", "Could not write workspace import staging file: " + full},
  };
  const auto before = listing(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FaultyFileSystem faulty;
    // Every case reports a full disk, so the sentences differ just in the stage they name.
    faulty.faults[c.op] = ENOSPC;
    faulty.path_filter = c.filter;
    fs::ScopedFileSystem scoped(&faulty);
    auto result = import(write_package(build_zip(package_members(kRows))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(staging_left(), 0);
  }
}

TEST_F(PackageImport, FileThatAppearsAtAPlannedTargetStopsTheInstall) {
  // Hands the installer a finished plan directly. Planning would have avoided the occupied name,
  // so this is how a file that turns up between planning and installing can be imitated.
  const stdfs::path staged_a = *outside / "0.bin", staged_b = *outside / "1.bin";
  write_file(staged_a, "a");
  write_file(staged_b, "b");
  const stdfs::path target_a = root / "assets/attachments/a.txt", target_b = root / "assets/attachments/b.txt";
  write_file(target_b, "someone else's");
  auto st = install_workspace_import_files({{staged_a, target_a, "attachment"}, {staged_b, target_b, "attachment"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Investigation storage changed during workspace import.");
  // The first file had a free target, but the import stands or falls as a whole, so it must not
  // remain. The file that was in the way is not ours and keeps its contents.
  EXPECT_FALSE(stdfs::exists(target_a));
  EXPECT_EQ(read_file(target_b), "someone else's");
}

TEST_F(PackageImport, LimitsThePageWouldApplyAreCheckedBeforeInstalling) {
  Json file = Json::parse(investigation_text());
  // Adds 99 workspaces, numbers 2 to 100, to the one already in the file, which fills the limit of
  // 100 exactly.
  for (int id = 2; id <= 100; ++id) file["workspaces"].push_back({{"id", id}, {"title", "W"}, {"snapshot", "{}"}});
  write_file(root / "investigation.tavlo", file.dump());
  const auto before = listing(root);
  auto result = import(write_package(build_zip(package_members(kRows))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Investigation already holds the maximum of 100 Workspaces.");
  EXPECT_EQ(listing(root), before);

  // A snapshot the investigation file cannot take any more.
  stdfs::resize_file(root / "investigation.tavlo", 100 * 1024 * 1024 - 100);
  // A new baseline, as the file has just been stretched to 100 bytes below its limit of 104857600.
  // The snapshot needs more room than that. The size sentence is expected although the file was
  // also filled with 100 workspaces.
  const auto big_before = listing(root);
  result = import(write_package(build_zip(package_members(kRows))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Workspace is too large to add to this investigation. Maximum supported investigation size is 100.0 MB.");
  EXPECT_EQ(listing(root), big_before);
}

TEST_F(PackageImport, ManifestBoundaries) {
  struct Case {
    const char* what;
    // Receives the manifest and the members together, because a path is written in both and some
    // cases have to change them in step.
    std::function<void(ordered_json&, std::vector<FixtureMember>&)> edit;
    std::string sentence;  // empty: imports
  };
  // One byte over 5 * 1024 * 1024 = 5242880.
  const std::string image_over(5242881, 'i');
  const std::vector<Case> cases = {
      {"title of 240 bytes", [](auto& j, auto&) { j["title"] = std::string(240, 't'); }, ""},
      {"title of 241 bytes", [](auto& j, auto&) { j["title"] = std::string(241, 't'); }, "Workspace package title is invalid."},
      {"blank title", [](auto& j, auto&) { j["title"] = " "; }, "Workspace package title is invalid."},
      {"other snapshot name", [](auto& j, auto&) { j["workspaceFile"] = "other.tavlo"; },
       "Workspace package references an unsupported workspace snapshot."},
      {"foreign package type", [](auto& j, auto&) { j["packageType"] = "zip"; },
       "Selected file is not a supported Tavlo Viewer workspace export."},
      {"image over 5 MiB",
       [&](auto&, auto& m) {
         m[0].data = image_over;
       },
       "Workspace package contains a referenced file larger than 5.0 MB."},
      {"same bytes as an attachment",
       [&](auto& j, auto& m) {
         // The limit of 5 MiB belongs to images, so the same bytes pass as an attachment. The
         // kind, both paths in the row and the member's name have to change together; leaving one
         // behind would get the package refused for a mismatch.
         m[0].data = image_over;
         j["files"][0]["targetKind"] = "attachment";
         j["files"][0]["originalPath"] = "notes/logo.png";
         j["files"][0]["archivePath"] = "files/notes/logo.png";
         m[0].name = "files/notes/logo.png";
       },
       ""},
      {"archive path elsewhere", [](auto& j, auto&) { j["files"][0]["archivePath"] = "files/x/logo.png"; },
       "Workspace package manifest contains a non-canonical file path."},
      {"row referenced twice in other case",
       [](auto& j, auto&) {
         // No member is added for this second row, yet the duplicate sentence is expected, so
         // repeated references are noticed before missing members are.
         auto row = j["files"][0];
         row["originalPath"] = "assets/images/LOGO.png";
         row["archivePath"] = "files/assets/images/LOGO.png";
         j["files"].push_back(row);
       },
       "Workspace package manifest contains duplicate file references."},
      {"row for a missing member",
       [](auto& j, auto&) {
         j["files"].push_back({{"originalPath", "notes/gone.txt"}, {"archivePath", "files/notes/gone.txt"},
                               {"targetKind", "attachment"}, {"fileName", "gone.txt"}});
       },
       "Workspace package is missing a file referenced by its manifest."},
      {"file name needing cleaning", [](auto& j, auto&) { j["files"][1]["fileName"] = " transfers.csv"; },
       "Workspace package manifest contains an invalid file name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json manifest = manifest_json(kRows);
    auto members = package_members(kRows);
    c.edit(manifest, members);
    // The manifest is turned into text after the edit. Doing it earlier would leave the change out
    // of the package.
    members[2].data = manifest.dump(2);
    auto result = import(write_package(build_zip(members)));
    // The accepted cases do install their files, and later cases run in that same investigation,
    // so the listing is not compared here; just the staging folder has to be empty each time.
    if (c.sentence.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.sentence);
    }
    EXPECT_EQ(staging_left(), 0);
  }
}

TEST(PackageLimits, EntryLimitsInTheirOrder) {
  struct Case {
    std::string name;
    // The total is what earlier members already declared; the function adds this member to it.
    std::uint64_t compressed, uncompressed, total;
    std::string sentence;  // empty: passes
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The ratio may reach 100 but not pass it: 10 bytes may expand to 1000, 9 may not, and nothing
  // may expand to nothing but not to a single byte. The 4 MiB limit goes by the name
  // manifest.json, not by the extension. With 536870911 bytes counted, one more reaches 512 MiB
  // exactly and passes, two more do not. Adding 1 to the largest 64-bit total would wrap to 0,
  // which has a sentence of its own.
  const std::vector<Case> cases = {
      {"files/a", 10, 1000, 0, ""},
      {"files/a", 9, 1000, 0, "Workspace package contains an unsafe compression ratio."},
      {"files/a", 0, 1, 0, "Workspace package contains an unsafe compression ratio."},
      {"files/a", 0, 0, 0, ""},
      {"files/a", max, 104857600, 0, ""},
      {"files/a", 104857601, 104857601, 0, "Workspace package contains a file larger than 100.0 MB."},
      {"manifest.json", 4194305, 4194305, 0, "Workspace package manifest is too large. Maximum is 4.0 MB."},
      {"files/a.json", 4194305, 4194305, 0, ""},
      {"files/a", 1, 1, 536870911, ""},
      {"files/a", 2, 2, 536870911, "Workspace package expands beyond 512.0 MB."},
      {"files/a", 1, 1, max, "Workspace package expanded size is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.compressed) + "/" + std::to_string(c.uncompressed));
    auto result = validate_workspace_archive_entry_limits(c.name, c.compressed, c.uncompressed, c.total);
    if (c.sentence.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The new running total comes back, ready to be passed in for the next member.
      EXPECT_EQ(*result, c.total + c.uncompressed);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.sentence);
    }
  }
}

TEST(PackageLimits, EntryTypes) {
  struct Case {
    std::uint32_t attributes;
    std::uint8_t host;
    bool passes;
  };
  // From host 3 a regular file passes, and so does a mode without type bits; a link, a folder, a
  // block device and a socket are refused. The same link mode passes with host 7, where the upper
  // bits are not read as a Unix mode. The u suffix keeps the shift unsigned, as these modes would
  // reach the sign bit of an int.
  const std::vector<Case> cases = {
      {0, 3, true},           {0x81A40000, 0, true},  {0100644u << 16, 3, true}, {0644u << 16, 3, true},
      {0120777u << 16, 3, false}, {040755u << 16, 3, false}, {060644u << 16, 3, false}, {0140755u << 16, 3, false},
      {0x10, 0, false},       {0x11, 0, true},        {0x20, 0, true},           {0120777u << 16, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.attributes) + " host " + std::to_string(c.host));
    auto st = validate_workspace_archive_file_mode(c.attributes, c.host);
    EXPECT_EQ(static_cast<bool>(st), c.passes);
    if (!c.passes) {
      EXPECT_EQ(st.error(), "Workspace package contains an unsupported entry type.");
    }
  }
}

TEST(ImportPlacement, FreeNamesPerFolderAndCase) {
  ScratchDir dir;
  const stdfs::path root = dir.path();
  write_file(root / "assets/images/logo.png", "x");
  // Remembers the names promised so far. Nothing is on disk yet for them, so without this two
  // members could be given the same target.
  ImportReservations reserved;
  auto relative = [&](std::string_view kind, std::string_view name) {
    auto target = planned_workspace_import_target(root, kind, name, reserved);
    return target ? target->relative : "error: " + target.error();
  };
  EXPECT_EQ(relative("image", "logo.png"), "assets/images/logo-2.png");
  // The disk is asked for the exact spelling, and LOGO.png is not there, so the name is granted.
  // From now on it is reserved in folded form, as logo.png.
  EXPECT_EQ(relative("image", "LOGO.png"), "assets/images/LOGO.png");
  // Folded, both Logo.png and Logo-2.png are reserved by the two calls before, which leaves number
  // 3. The caller's spelling is kept in the result.
  EXPECT_EQ(relative("image", "Logo.png"), "assets/images/Logo-3.png");
  // Nothing usable is left of this name, so the kind supplies one; the empty name after it gets
  // the same substitute and therefore a number.
  EXPECT_EQ(relative("image", "???"), "assets/images/image");
  EXPECT_EQ(relative("image", ""), "assets/images/image-2");
  EXPECT_EQ(relative("attachment", "a.tar.gz"), "assets/attachments/a.tar.gz");
  // The number goes before the last extension, so the file keeps the ending by which it is opened.
  EXPECT_EQ(relative("attachment", "a.tar.gz"), "assets/attachments/a.tar-2.gz");
  EXPECT_EQ(relative("source-json", ""), "sources/json/source.json");
  EXPECT_EQ(relative("source-csv", "notes"), "sources/csv/notes");
  EXPECT_EQ(relative("source-csv", "notes"), "sources/csv/notes-2");
  // Nothing is written while planning.
  EXPECT_EQ(count_entries(root / "assets/images"), 1);

  ImportReservations full;
  // Reservations are keyed by the full real path, so the entries made by hand must spell the
  // folder the same way. canonical throws for a missing folder, and this test creates just
  // assets/images itself, so the line relies on the attachment calls above.
  const std::string folder = path_to_string(stdfs::canonical(root / "assets/attachments"));
  full.insert(fold_entry_name_case(folder + "/r.txt"));
  // Together with the plain name this takes every number up to 9998 and leaves exactly one.
  for (int n = 2; n <= 9998; ++n) full.insert(fold_entry_name_case(folder + "/r-" + std::to_string(n) + ".txt"));
  auto last = planned_workspace_import_target(root, "attachment", "r.txt", full);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->relative, "assets/attachments/r-9999.txt");
  // The call before took r-9999.txt, the last number on offer. R.TXT folds to the same names, so a
  // different spelling opens no new ones.
  auto none = planned_workspace_import_target(root, "attachment", "R.TXT", full);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not allocate an investigation file path.");
}

// Thousands of members of one name: each finds its numbered name after a few look-ups, not after
// walking past every name given before it.
TEST(ImportPlacement, ManyMembersOfOneNameCostAFewLookupsEach) {
  ScratchDir dir;
  const stdfs::path root = dir.path();
  write_file(root / "assets/images/a.png", "x");
  write_file(root / "assets/images/a-3.png", "x");
  ImportReservations reserved;
  FaultyFileSystem watching;
  fs::ScopedFileSystem scope(&watching);
  constexpr int kMembers = 3000;
  std::set<std::string> names;
  for (int i = 0; i < kMembers; ++i) {
    // The two spellings alternate but fold to one name, so all 3000 members compete for the same
    // numbers.
    auto target = planned_workspace_import_target(root, "image", i % 2 ? "A.png" : "a.png", reserved);
    ASSERT_TRUE(target) << target.error();
    // Folded before it is stored, so two targets that differ just in case would count as one and
    // the size check below would fail.
    names.insert(fold_entry_name_case(target->relative));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kMembers));
  EXPECT_TRUE(names.count("assets/images/a-2.png"));
  // a-3.png is already on disk, so the numbering has to step over it from 2 to 4.
  EXPECT_TRUE(names.count("assets/images/a-4.png"));
  // Allows 8 look-ups a member, 24000 in all. Starting again from the first name every time would
  // mean about 3000 * 3000 / 2 = 4.5 million steps.
  EXPECT_LT(watching.calls["lstat"], 8 * kMembers);
}

TEST(ImportPlacement, SnapshotRewriting) {
  const ImportPathMap paths = {{"assets/images/a.png", "assets/images/a-2.png"}, {"sources/csv/t.csv", "sources/csv/t-3.csv"}};
  // Puts the awkward forms side by side: a path that was not imported, one with backslashes, one
  // with blanks around it, and list elements that are no object or hold a number where a path
  // belongs.
  const std::string snapshot = R"({"z":1,"customElements":[{"imagePath":"assets/images/a.png","imageSrc":"data:x"},)"
                               R"({"imagePath":"assets/images/other.png","imageSrc":"data:y"},)"
                               R"({"imagePath":"assets\\images\\a.png","imageSrc":"data:z"},"text",{"imagePath":7}],)"
                               R"("datasets":[{"sourcePath":" sources/csv/t.csv ","rows":2}],"a":{"y":1,"b":2}})";
  auto rewritten = rewrite_workspace_snapshot_paths(snapshot, paths);
  ASSERT_TRUE(rewritten) << rewritten.error();
  // imageSrc goes just where the path was rewritten; other.png is not in the map and keeps its
  // embedded copy. Elements of an unexpected shape pass through untouched. Keys come out sorted at
  // each level, so "z" moves from first to last.
  EXPECT_EQ(*rewritten,
            R"({"a":{"b":2,"y":1},"customElements":[{"imagePath":"assets/images/a-2.png"},)"
            R"({"imagePath":"assets/images/other.png","imageSrc":"data:y"},{"imagePath":"assets/images/a-2.png"},"text",)"
            R"({"imagePath":7}],"datasets":[{"rows":2,"sourcePath":"sources/csv/t-3.csv"}],"z":1})");
  auto broken = rewrite_workspace_snapshot_paths("{", paths);
  ASSERT_FALSE(broken);
  // The rest of the sentence is the JSON parser's own wording, so just its beginning is compared.
  EXPECT_EQ(broken.error().rfind("Workspace snapshot is invalid: ", 0), 0u);
}

TEST(ZipReader, StreamsDeflatedMembersInSmallReadsAndChecksTheirCrc) {
  ScratchDir dir;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  // Two members with the same data; the second declares a checksum of 1, which does not match it.
  write_file(dir / "a.zip", build_zip({{.name = "a", .data = data, .method = 8}, {.name = "b", .data = data, .method = 8, .crc = 1}}));
  auto reader = zip::ZipReader::open(dir / "a.zip");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->size(), 2u);
  auto overlapping = reader->has_overlapping_members();
  ASSERT_TRUE(overlapping);
  // The first star opens the result, the second would be easy to forget: without it the check
  // would test whether the call succeeded, not what it answered.
  EXPECT_FALSE(*overlapping);
  auto read_all = [&](std::size_t index, std::string& out) -> Status {
    auto stream = reader->open_member(index);
    if (!stream) return failure(stream.error());
    // Seven bytes is far less than the decoder produces at a time, so it has to keep its place
    // between calls.
    std::uint8_t buffer[7];
    for (;;) {
      auto n = stream->read(buffer, sizeof buffer);
      if (!n) return failure(n.error());
      // A count of zero means that the member ended and its checks passed. Errors arrive through
      // the result instead, so the two endings cannot be confused.
      if (*n == 0) return {};
      out.append(reinterpret_cast<char*>(buffer), *n);
    }
  };
  std::string a, b;
  ASSERT_TRUE(read_all(0, a));
  EXPECT_EQ(a, data);
  // The checksum is known just after the last byte, so a caller may have received data by the time
  // this error comes. Whoever uses the reader must not rely on a member before its end was
  // reported.
  auto bad = read_all(1, b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "CRC-32 mismatch");
}

TEST(ZipReader, DecodingFailsOnEveryDisagreement) {
  const std::string data(5000, 'q');
  const std::string deflated = raw_deflate(data);
  struct Case {
    const char* what;
    FixtureMember member;
    std::string error;
  };
  // Each row sets the declared size or the compressed bytes apart from the 5000 real ones, by one
  // byte where sizes are concerned, and names the reader's own message. The importer reports such
  // damage in its own words, as in the table of refused packages.
  const std::vector<Case> cases = {
      {"truncated stream", {.name = "a", .data = data, .method = 8, .payload = deflated.substr(0, deflated.size() - 3)},
       "compressed stream is truncated"},
      {"bytes after the stream", {.name = "a", .data = data, .method = 8, .payload = deflated + "junk"},
       "data after the compressed stream"},
      {"fewer bytes than declared", {.name = "a", .data = data, .method = 8, .uncompressed_size = 5001}, "size mismatch"},
      {"more bytes than declared", {.name = "a", .data = data, .method = 8, .uncompressed_size = 4999}, "more data than declared"},
      {"stored sizes differ", {.name = "a", .data = data, .uncompressed_size = 4999}, "stored sizes differ"},
      {"not deflate at all", {.name = "a", .data = data, .method = 8, .payload = std::string(64, '\xff')}, "corrupt compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "a.zip", build_zip({c.member}));
    auto reader = zip::ZipReader::open(dir / "a.zip");
    ASSERT_TRUE(reader) << reader.error();
    std::string error;
    auto stream = reader->open_member(0);
    // Some disagreements may be found on opening, others while decoding; both end up in the same
    // variable, so the table need not say which.
    if (!stream) error = stream.error();
    std::vector<std::uint8_t> buffer(1024);
    // Skipped when opening failed, since there is no stream to read from then. A member that
    // decodes to its end leaves the text empty, which matches none of the expected messages.
    while (error.empty()) {
      auto n = stream->read(buffer.data(), buffer.size());
      if (!n) error = n.error();
      else if (*n == 0) break;
    }
    EXPECT_EQ(error, c.error);
  }
}

// A dialog for choosing files that gives the same answer until the test changes it, in contrast to
// a queue. The other two kinds of dialog cancel, so a command that asked for the wrong one would
// come back with no path.
class OpenFileDialog : public FileDialogs {
 public:
  std::optional<stdfs::path> answer;
  bool throws = false;
  std::vector<DialogRequest> requests;

  std::optional<stdfs::path> choose_file(const DialogRequest& request) override {
    requests.push_back(request);
    // The request is recorded before this, so a failing dialog still counts as asked.
    if (throws) throw std::runtime_error("portal unavailable");
    return answer;
  }
  std::optional<stdfs::path> choose_folder(const DialogRequest&) override { return std::nullopt; }
  std::optional<stdfs::path> choose_save_location(const DialogRequest&) override { return std::nullopt; }
};

TEST_F(PackageImport, CommandAsksForAPackageAndAnswersTheRecord) {
  OpenFileDialog dialog;
  // No answer is set yet, so the user cancels: that is a success with a null value, not an error.
  // The blanks around the path have to be trimmed for the authorisation to match.
  auto cancelled = import_workspace_archive(investigation->roots, dialog, " " + investigation->path + " ");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled.value().is_null());
  ASSERT_EQ(dialog.requests.size(), 1u);
  // Refers into the request list, which may move its elements when the next command adds one, so
  // it is used just up to that point.
  const DialogRequest& request = dialog.requests[0];
  EXPECT_EQ(request.title, "Import Tavlo Viewer Workspace");
  EXPECT_EQ(request.starting_folder, root / "exports/workspaces");
  EXPECT_FALSE(request.suggested_name);
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "Tavlo Viewer workspace");
  EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"zip", "tavlo-workspace"}));

  // A name of its own, to show that fileName in the answer comes from the chosen file while the
  // title comes from the manifest.
  dialog.answer = write_package(build_zip(package_members(kRows)), "Shared case.zip");
  auto imported = import_workspace_archive(investigation->roots, dialog, investigation->path);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported.value()["title"], "Case files");
  EXPECT_EQ(imported.value()["fileName"], "Shared case.zip");
  // The snapshot is text inside the JSON answer, so it takes a second parse. The plain file name
  // is free here, as this is the first import in the test.
  EXPECT_EQ(Json::parse(imported.value()["snapshot"].get<std::string>())["datasets"][0]["sourcePath"],
            "sources/csv/transfers.csv");

  // These 9 bytes are fewer than the 22 of an end record, so the package counts as truncated and
  // not as a wrong format.
  dialog.answer = write_package("not a zip");
  auto refused = import_workspace_archive(investigation->roots, dialog, investigation->path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Workspace package is truncated.");

  dialog.throws = true;
  auto failed = import_workspace_archive(investigation->roots, dialog, investigation->path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not open workspace import picker: portal unavailable");
  EXPECT_EQ(staging_left(), 0);

  // A folder this session never opened is refused before any dialog shows.
  ScratchDir stranger;
  // The dialog is still set to throw, so a command that asked before checking the folder would
  // answer with the picker sentence and raise this count.
  const std::size_t asked = dialog.requests.size();
  auto unauthorized = import_workspace_archive(investigation->roots, dialog, stranger.path().string());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), "Investigation folder is not authorized for this session. Open it first.");
  EXPECT_EQ(dialog.requests.size(), asked);
}

}  // namespace
}  // namespace tavlo::test
