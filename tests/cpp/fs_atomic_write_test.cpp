/*
 * Exercises replacing a file through a temporary sibling that is renamed over the target, mostly
 * by making single system calls fail. The calls pass through a replaceable file system, installed
 * for a scope, which counts them and can inject errors from a hook. After a failure up to and
 * including the rename, the old content must remain and no sibling may be left. A failing folder
 * sync comes later, when the new content is already in place. The last tests cover how temporary
 * names are chosen and how permissions are narrowed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fs/file_safety.h"
#include "test_support.h"

using namespace tavlo;

namespace {

// Restores the process's creation mask.
struct ScopedUmask {
  // umask returns the old mask while setting the new one, so one call both changes and remembers
  // it. The mask belongs to the whole process, which is why it has to be put back.
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  mode_t previous;
};

}  // namespace

TEST(FsAtomicWrite, CreatesFoldersAndReplacesContent) {
  test::ScratchDir dir;
  const auto target = dir / "a/b/c.txt";
  ASSERT_TRUE(write_text_atomically(target, "one", "investigation"));
  EXPECT_EQ(test::read_file(target), "one");
  // Empty text is a valid new content: it must empty the file and not be taken as nothing to
  // write.
  ASSERT_TRUE(write_text_atomically(target, "", "investigation"));
  EXPECT_EQ(test::read_file(target), "");
  // Counting the folder's entries shows that the temporary siblings of both writes are gone.
  EXPECT_EQ(test::count_entries(dir / "a/b"), 1);
}

TEST(FsAtomicWrite, ReplacesSymlinkInsteadOfFollowingIt) {
  test::ScratchDir dir, outside;
  test::write_file(outside / "victim", "keep");
  stdfs::create_symlink(outside / "victim", dir / "target");
  // The rename replaces the name in the folder, so the link itself disappears and its target is
  // never opened for writing.
  ASSERT_TRUE(write_text_atomically(dir / "target", "new", "investigation"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "target"));
  EXPECT_EQ(test::read_file(outside / "victim"), "keep");
}

// Each failing step leaves the old file as it was and no temporary sibling.
TEST(FsAtomicWrite, EveryFailingStepKeepsOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* op;
    int error;
    const char* message;
  } cases[] = {
      {"open", ENOSPC, "Could not write investigation: No space left on device (os error 28)"},
      {"write", ENOSPC, "Could not write investigation: No space left on device (os error 28)"},
      {"fsync", EIO, "Could not write investigation: Input/output error (os error 5)"},
      {"close", EIO, "Could not write investigation: Input/output error (os error 5)"},
      {"rename", EXDEV, "Could not finalize investigation: Invalid cross-device link (os error 18)"},
      {"fchmod", EPERM, "Could not protect investigation: Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    test::write_file(dir / "investigation.tavlo", "old");
    test::FaultyFileSystem faulty;
    faulty.faults[c.op] = c.error;
    Status st;
    {
      fs::ScopedFileSystem scope(&faulty);
      // Private access is what makes the fchmod case meaningful, since the mode is set on the open
      // temporary file before the rename.
      st = write_text_atomically(dir / "investigation.tavlo", "new content", "investigation", FileAccess::private_);
    }
    EXPECT_EQ(st.error(), c.message) << c.op;
    EXPECT_EQ(test::read_file(dir / "investigation.tavlo"), "old") << c.op;
    EXPECT_EQ(test::count_entries(dir.path()), 1) << c.op << ": temporary file left behind";
  }
}

// Large files are written in slices: every byte lands in order, and a slice that fails part-way
// still leaves the old file and no temporary sibling.
TEST(FsAtomicWrite, LargeFileInSlices) {
  // Slightly more than 17 MiB. Three writes are expected below, so this size and that count must
  // be adapted together if the slice length changes.
  std::string big((std::size_t{17} << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", "old");
  {
    test::FaultyFileSystem counting;
    fs::ScopedFileSystem scope(&counting);
    ASSERT_TRUE(write_text_atomically(dir / "investigation.tavlo", big, "investigation"));
    EXPECT_EQ(counting.calls["write"], 3);
  }
  EXPECT_EQ(test::read_file(dir / "investigation.tavlo"), big);

  test::write_file(dir / "investigation.tavlo", "old");
  test::FaultyFileSystem faulty;
  faulty.on_call = [&](const std::string& op) {
    // By the second write the first slice is already in the temporary file, so the clean-up has to
    // remove a partly filled one.
    if (op == "write" && faulty.calls["write"] == 2) faulty.faults["write"] = ENOSPC;
  };
  Status st;
  {
    fs::ScopedFileSystem scope(&faulty);
    st = write_text_atomically(dir / "investigation.tavlo", big, "investigation");
  }
  EXPECT_EQ(st.error(), "Could not write investigation: No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(dir / "investigation.tavlo"), "old");
  EXPECT_EQ(test::count_entries(dir.path()), 1);
}

// A file made of parts is their concatenation, however they are cut; a part that fails leaves
// the old file and no temporary sibling.
TEST(FsAtomicWrite, PartsLandInOrderAsOneFile) {
  std::string big((std::size_t{9} << 20) + 7, '\0');
  // The pattern repeats every 23 bytes, which does not divide a power of two, so a slice of such a
  // length that is repeated or misplaced by one slice changes the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  // No parts at all, or only empty ones, must still replace the old content with an empty file.
  // The last case passes two views of the same buffer, so parts may overlap in memory.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"", "", ""},
      {"{\"head\":", big, "}"},
      {big, "", std::string_view(big).substr(0, 3)},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    test::ScratchDir dir;
    test::write_file(dir / "recovery.json", "old");
    std::string expected;
    for (auto part : cases[n]) expected += part;
    ASSERT_TRUE(write_parts_atomically(dir / "recovery.json", cases[n], "recovery data", FileAccess::private_)) << n;
    // Compared inside EXPECT_TRUE so that a mismatch does not print several megabytes.
    EXPECT_TRUE(test::read_file(dir / "recovery.json") == expected) << "case " << n;
    EXPECT_EQ(test::mode_of(dir / "recovery.json"), 0600) << n;
    EXPECT_EQ(test::count_entries(dir.path()), 1) << n;
  }

  test::ScratchDir dir;
  test::write_file(dir / "recovery.json", "old");
  test::FaultyFileSystem faulty;
  // The head goes in one write, the large part in two slices: the first slice of it fails.
  faulty.on_call = [&](const std::string& op) {
    if (op == "write" && faulty.calls["write"] == 2) faulty.faults["write"] = ENOSPC;
  };
  const std::string_view parts[] = {"{\"head\":", big, "}"};
  Status st;
  {
    fs::ScopedFileSystem scope(&faulty);
    st = write_parts_atomically(dir / "recovery.json", parts, "recovery data");
  }
  EXPECT_EQ(st.error(), "Could not write recovery data: No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(dir / "recovery.json"), "old");
  EXPECT_EQ(test::count_entries(dir.path()), 1);
}

TEST(FsAtomicWrite, FolderSyncFailureReportedAfterContentIsInPlace) {
  test::ScratchDir dir;
  test::FaultyFileSystem faulty;
  int fsyncs = 0;
  faulty.on_call = [&](const std::string& op) {
    // The first fsync is for the file's content, the second for its folder. The hook sets the
    // fault as the second call arrives, early enough for that very call to fail.
    if (op == "fsync" && ++fsyncs == 2) faulty.faults["fsync"] = EIO;
  };
  fs::ScopedFileSystem scope(&faulty);
  auto st = write_text_atomically(dir / "f", "new", "investigation");
  // An error here does not mean that the old file is still there: a caller has to allow for the
  // new content being in place.
  EXPECT_EQ(st.error(), "Could not sync target folder: Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(dir / "f"), "new");
}

TEST(FsAtomicWrite, ParentCreationFailure) {
  test::ScratchDir dir;
  test::FaultyFileSystem faulty;
  faulty.faults["mkdir"] = EROFS;
  fs::ScopedFileSystem scope(&faulty);
  // The folder "new" does not exist, so mkdir is needed and its fault is hit. A bare "f" names no
  // folder and is refused with a different sentence.
  EXPECT_EQ(write_text_atomically(dir / "new/f", "x", "global config").error(),
            "Could not create global config folder: Read-only file system (os error 30)");
  EXPECT_EQ(write_text_atomically("f", "x", "global config").error(), "Could not resolve global config folder.");
}

TEST(FsAtomicWrite, PrivateFileIs0600FromFirstByteAndNeverChmoddedAfterRename) {
  test::ScratchDir dir;
  ScopedUmask mask(0);  // a permissive mask must not widen a private file
  test::write_file(dir / "journal.json", "old");
  ::chmod((dir / "journal.json").c_str(), 0644);
  test::FaultyFileSystem faulty;
  std::vector<std::string> order;
  // Records the calls by name in the order they arrive, for the comparison of positions below.
  faulty.on_call = [&](const std::string& op) { order.push_back(op); };
  {
    fs::ScopedFileSystem scope(&faulty);
    ASSERT_TRUE(write_text_atomically(dir / "journal.json", "secret", "investigation recovery data", FileAccess::private_));
  }
  EXPECT_EQ(test::mode_of(dir / "journal.json"), 0600);
  EXPECT_EQ(faulty.calls["chmod"], 0);
  // Gives the first position of a call, or the length of the list if it never came. A missing
  // fchmod would therefore fail the check that it precedes the first write.
  auto pos = [&](const char* op) { return std::find(order.begin(), order.end(), op) - order.begin(); };
  EXPECT_LT(pos("fchmod"), pos("write"));
  EXPECT_LT(pos("write"), pos("rename"));

  // A shared file follows the creation mask.
  ScopedUmask strict(022);
  ASSERT_TRUE(write_text_atomically(dir / "shared.txt", "x", "investigation file"));
  // 0644 is 0666 with the mask's 022 bits cleared. The two masks are undone in reverse order, so
  // the process ends with the one it started with.
  EXPECT_EQ(test::mode_of(dir / "shared.txt"), 0644);
}

TEST(FsTmpPath, NamesAndExhaustion) {
  test::ScratchDir dir;
  auto first = unique_tmp_path(dir / "investigation.tavlo", "tmp");
  ASSERT_TRUE(first);
  const std::string name = first->filename().string();
  // The name starts with a dot, the target's name and the process id. The id allows a leftover to
  // be matched to the process that made it, so its place in the name matters.
  EXPECT_EQ(name.rfind(".investigation.tavlo." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(unique_tmp_path("investigation.tavlo", "tmp").error(), "Could not resolve target folder.");

  // Every candidate appears taken: the 100th failure gives the allocation sentence.
  struct AllTaken : test::FaultyFileSystem {
    // Success from lstat means that something already has this name, so no candidate ever looks
    // free and the search has to give up.
    int lstat(const std::string&, struct stat* out) override {
      *out = {};
      return 0;
    }
  } taken;
  fs::ScopedFileSystem scope(&taken);
  EXPECT_EQ(unique_tmp_path(dir / "x", "tmp").error(), "Could not allocate temporary file path.");
}

TEST(FsTmpPath, SecondAttemptCarriesAttemptNumber) {
  test::ScratchDir dir;
  struct FirstTaken : test::FaultyFileSystem {
    int seen = 0;
    std::string last;
    int lstat(const std::string& p, struct stat* out) override {
      last = p;
      // Only the first candidate is reported as taken. Later ones go to the real lstat, which
      // finds nothing in the empty folder, so the second is accepted.
      if (seen++ == 0) {
        *out = {};
        return 0;
      }
      return FileSystem::lstat(p, out);
    }
  } fs_;
  fs::ScopedFileSystem scope(&fs_);
  auto p = unique_tmp_path(dir / "f", "tmp");
  ASSERT_TRUE(p);
  // The first attempt has no number and the second gets ".1", so attempts are counted from zero.
  EXPECT_EQ(p->filename().string().substr(p->filename().string().size() - 6), ".tmp.1");
}

TEST(FsPrivatePermissions, NarrowsWiderBits) {
  test::ScratchDir dir;
  test::write_file(dir / "c.json", "{}");
  ::chmod((dir / "c.json").c_str(), 0644);
  ASSERT_TRUE(restrict_private_file_permissions(dir / "c.json", "global config"));
  EXPECT_EQ(test::mode_of(dir / "c.json"), 0600);
  // For a missing file only the start of the sentence is compared, leaving the system's own error
  // text open.
  EXPECT_EQ(restrict_private_file_permissions(dir / "none", "global config").error().rfind("Could not inspect global config permissions: ", 0), 0u);
}
