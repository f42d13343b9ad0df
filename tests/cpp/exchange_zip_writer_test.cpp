/*
 * Writes ZIP archives into scratch folders and checks the raw bytes, the limits and the failure
 * sentences. Entries are built from memory or from a file's stat result, passed through the writer
 * to a descriptor, then read back and parsed by a separate test reader. The writer also fills in
 * fields of the entries it is given, so a list is rebuilt whenever a test needs a fresh start.
 * File members must still match the state recorded in their entry when they are copied, which the
 * later tests break on purpose, before and during the copy.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exchange/zip_writer.h"
#include "test_support.h"
#include "zip_test_reader.h"

using namespace tavlo;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Written {
  Status status;
  std::string archive;
};

// Takes the list by non-const reference because the writer stores checksums and header offsets in
// it, which callers then inspect. The file is read back even after a failure, so tests can see how
// far the writer got.
Written write_archive(std::vector<InvestigationArchiveEntry>& entries) {
  test::ScratchDir dir;
  const auto path = dir / "out.zip";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  Written w{write_zip_archive(fd, entries), {}};
  ::close(fd);
  w.archive = test::read_file(path);
  return w;
}

// Freezes the file's size and identity at this moment; a change made after this call is what the
// writer has to notice. lstat describes a link itself, not its target.
InvestigationArchiveEntry file_entry(const std::string& name, const stdfs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return archive_file_entry(name, path, st);
}

}  // namespace

TEST(ZipCrc, KnownVectors) {
  struct Case {
    std::string data;
    std::uint32_t crc;
  } cases[] = {{"", 0}, {"abc", 0x352441C2}, {"123456789", 0xCBF43926}, {"The quick brown fox jumps over the lazy dog", 0x414FA339}};
  test::ScratchDir dir;
  // The same data goes through the in-memory and the file route, which must agree. An empty file
  // has checksum 0 and is not an error.
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_of(bytes(c.data)), c.crc) << c.data;
    test::write_file(dir / "f", c.data);
    EXPECT_EQ(*crc32_file(dir / "f"), c.crc) << c.data;
  }
  // Across the 64 KiB block boundary of the file reader.
  std::string big(200000, '\0');
  // 200000 bytes are three blocks of 65536 and a rest of 3392, so the running checksum must
  // survive full blocks as well as a short last one.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  test::write_file(dir / "big", big);
  EXPECT_EQ(*crc32_file(dir / "big"), crc32_of(bytes(big)));
  EXPECT_EQ(crc32_file(dir / "missing").error(), "Could not read archive file: No such file or directory (os error 2)");
}

TEST(ZipWriter, LayoutOfEveryFieldAndDeterminism) {
  test::ScratchDir dir;
  test::write_file(dir / "b.bin", "file member");
  // Builds a new list for each run, since writing changes the entries: a reused list would not
  // show that fresh input gives the same bytes.
  auto make = [&] {
    std::vector<InvestigationArchiveEntry> entries;
    entries.push_back(archive_bytes_entry("a/é.txt", bytes("abc")));
    entries.push_back(archive_bytes_entry("empty", {}));
    entries.push_back(file_entry("b.bin", dir / "b.bin"));
    return entries;
  };
  auto entries = make();
  auto first = write_archive(entries);
  ASSERT_TRUE(first.status) << first.status.error();
  const auto members = test::read_zip(first.archive);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(test::names_of(members), (std::vector<std::string>{"a/é.txt", "empty", "b.bin"}));
  for (const auto& m : members) {
    EXPECT_EQ(m.made_by, 20);
    EXPECT_EQ(m.flags, 0x0800);
    EXPECT_EQ(m.method, 0);
    // Time and date are constants and not taken from the file or the clock; otherwise the second
    // archive below could differ from the first.
    EXPECT_EQ(m.time, 0);
    EXPECT_EQ(m.date, 0x0021);
    // The upper half, 0x81A4, is octal 0100644: a regular file with mode 0644, for members from
    // memory and from disk alike.
    EXPECT_EQ(m.external, 0x81A40000u);
  }
  EXPECT_EQ(members[0].data, "abc");
  EXPECT_EQ(members[0].crc, 0x352441C2u);
  EXPECT_EQ(members[1].data, "");
  EXPECT_EQ(members[1].crc, 0u);
  EXPECT_EQ(members[2].data, "file member");
  EXPECT_EQ(members[2].crc, crc32_of(bytes("file member")));  // filled in while copying
  // The checksum must also reach the caller's entry, not just the archive.
  EXPECT_EQ(entries[2].crc32, members[2].crc);
  // A local header is 30 bytes plus the name. "a/é.txt" takes 8 bytes, as é is two in UTF-8, and
  // its data 3, so the second header starts at 41. That member has a 5-byte name and no data,
  // which puts the third at 76.
  EXPECT_EQ(entries[1].local_header_offset, 30u + 8 + 3);
  EXPECT_EQ(entries[2].local_header_offset, entries[1].local_header_offset + 30 + 5);

  auto again = make();
  EXPECT_EQ(write_archive(again).archive, first.archive) << "the same members must give the same bytes";

  test::write_file(dir / "out.zip", first.archive);
  EXPECT_EQ(test::interop_refusals((dir / "out.zip").string()), "");
}

TEST(ZipWriter, SizeLimitsAndTheirSentences) {
  // Empty list: nothing written.
  std::vector<InvestigationArchiveEntry> none;
  auto empty = write_archive(none);
  EXPECT_EQ(empty.status.error(), "No investigation files were available to export.");
  EXPECT_EQ(empty.archive, "");

  // 65535 is the largest length a 16-bit name field can hold, so one byte more has to be refused
  // and not cut off.
  std::vector<InvestigationArchiveEntry> longest{archive_bytes_entry(std::string(65535, 'n'), bytes("x"))};
  EXPECT_TRUE(write_archive(longest).status);
  std::vector<InvestigationArchiveEntry> too_long{archive_bytes_entry("first", bytes("x")),
                                                  archive_bytes_entry(std::string(65536, 'n'), bytes("x"))};
  auto long_name = write_archive(too_long);
  EXPECT_EQ(long_name.status.error(), "Archive file name is too large for a standard ZIP archive.");
  EXPECT_EQ(long_name.archive.size(), 30u + 5 + 1) << "members before the refused one are written";

  // The 32-bit size check comes before any byte of the member is read.
  test::ScratchDir dir;
  test::write_file(dir / "f", "short");
  // The first size is the largest that fits in 32 bits: it passes the limit and fails later,
  // because the file really holds 5 bytes. The second is one too many and gets the limit's own
  // sentence.
  for (std::uint64_t size : {std::uint64_t{4294967295}, std::uint64_t{4294967296}}) {
    std::vector<InvestigationArchiveEntry> entries{file_entry("f", dir / "f")};
    entries[0].size = size;
    const auto w = write_archive(entries);
    if (size > 0xFFFFFFFFu) EXPECT_EQ(w.status.error(), "Archive file is too large for a standard ZIP archive.");
    else EXPECT_EQ(w.status.error(), "Archive file f changed while it was being exported. Try the export again.");
  }
}

TEST(ZipWriter, MemberCountLimit) {
  std::vector<InvestigationArchiveEntry> entries;
  for (int i = 0; i < 65535; ++i) entries.push_back(archive_bytes_entry(std::to_string(i), {}));
  auto most = write_archive(entries);
  ASSERT_TRUE(most.status) << most.status.error();
  // With no archive comment the end record is the last 22 bytes. Offsets 8 and 10 in it, 14 and 12
  // bytes from the end, hold the two member counts, both 16 bits wide.
  EXPECT_EQ(test::le(most.archive, most.archive.size() - 14, 2), 65535u);
  EXPECT_EQ(test::le(most.archive, most.archive.size() - 12, 2), 65535u);

  // This is member 65536. Its name is eight bytes long, so it can be looked for in exactly the
  // last eight bytes of the archive, where the final directory record ends.
  entries.push_back(archive_bytes_entry("one more", {}));
  auto too_many = write_archive(entries);
  EXPECT_EQ(too_many.status.error(), "Archive file count is too large for a standard ZIP archive.");
  // Noticed only after the central directory was written, and no end record follows it.
  EXPECT_NE(too_many.archive.find("one more", too_many.archive.size() - 8), std::string::npos);
}

TEST(ZipWriter, SortIsBytewiseAndStableAndDuplicatesAreKept) {
  std::vector<InvestigationArchiveEntry> entries;
  for (const char* n : {"b", "é", "a/b", "a", "B", "a", "ab"}) entries.push_back(archive_bytes_entry(n, bytes(n)));
  // Index 5 is the second "a". Giving it other data makes the two distinguishable after sorting;
  // size and checksum must be changed along with the source, as the entry was built for the old
  // bytes.
  entries[5].source = bytes("second a");
  entries[5].size = 8;
  entries[5].crc32 = crc32_of(bytes("second a"));
  sort_archive_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Bytes decide, not a locale: "B" (0x42) comes before "a" (0x61), "a/b" before "ab" because the
  // slash is 0x2F, and "é" last because it starts with 0xC3.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "a/b", "ab", "b", "é"}));
  auto w = write_archive(entries);
  const auto members = test::read_zip(w.archive);
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(members[1].data, "a");
  EXPECT_EQ(members[2].data, "second a");
}

// A file that is not what it was when its entry was built must never be archived under its old
// size: the central directory would describe bytes the archive does not hold.
TEST(ZipWriter, FileChangedShrunkGrownOrGoneFails) {
  test::ScratchDir dir;
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> change;
    std::string error;
  } cases[] = {
      {"grown", [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more"; },
       "Archive file m changed while it was being exported. Try the export again."},
      {"shrunk", [](const stdfs::path& p) { stdfs::resize_file(p, 3); },
       "Archive file m changed while it was being exported. Try the export again."},
      {"rewritten, same size",
       [](const stdfs::path& p) {
         test::write_file(p, "0123456789");
         // The new text is also ten bytes, so size cannot reveal the change. Setting the
         // modification time to second 1 makes it visible even if the rewrite falls within the
         // same clock tick; UTIME_OMIT leaves the access time alone.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "Archive file m changed while it was being exported. Try the export again."},
      // Made while the old file still exists, so it cannot reuse its inode.
      {"replaced", [](const stdfs::path& p) { test::write_file(p.string() + ".new", "abcdefghij"); stdfs::rename(p.string() + ".new", p); },
       "Archive file m changed while it was being exported. Try the export again."},
      {"replaced by a link", [&](const stdfs::path& p) { stdfs::remove(p); stdfs::create_symlink(dir / "other", p); },
       "Could not read archive file: Too many levels of symbolic links (os error 40)"},
      {"gone", [](const stdfs::path& p) { stdfs::remove(p); },
       "Could not read archive file: No such file or directory (os error 2)"},
  };
  // Holds the same ten bytes as the member, so a writer that followed the link would find the
  // expected size and content.
  test::write_file(dir / "other", "abcdefghij");
  for (const auto& c : cases) {
    const auto path = dir / "m";
    // The link case leaves a link under this name. Without removing it, the next write would go
    // through it into "other".
    stdfs::remove(path);
    test::write_file(path, "abcdefghij");
    std::vector<InvestigationArchiveEntry> entries{file_entry("m", path)};
    c.change(path);
    EXPECT_EQ(write_archive(entries).status.error(), c.error) << c.what;
  }
}

namespace {

// Appends to or truncates the file being copied after its first block was read.
class ChangesWhileRead : public fs::FileSystem {
 public:
  stdfs::path victim;
  bool grow = true;
  int reads = 0;
  ssize_t read(int fd, void* buffer, size_t size) override {
    const ssize_t n = FileSystem::read(fd, buffer, size);
    // The change comes after the real read has returned, so the first block is still the old
    // content. Shrinking to 70000 bytes cuts beyond that 64 KiB block, so the loss shows only in a
    // later read.
    if (++reads == 1) {
      if (grow) std::ofstream(victim, std::ios::app) << "x";
      else stdfs::resize_file(victim, 70000);
    }
    return n;
  }
};

}  // namespace

TEST(ZipWriter, FileChangedDuringTheCopyFails) {
  test::ScratchDir dir;
  for (bool grow : {true, false}) {
    test::write_file(dir / "m", std::string(200000, 'q'));
    // The entry is built before the changing file system is installed, so only reads made by the
    // writer are counted.
    std::vector<InvestigationArchiveEntry> entries{file_entry("m", dir / "m")};
    ChangesWhileRead changing;
    changing.victim = dir / "m";
    changing.grow = grow;
    fs::ScopedFileSystem scope(&changing);
    EXPECT_EQ(write_archive(entries).status.error(),
              "Archive file m changed while it was being exported. Try the export again.")
        << (grow ? "grown" : "shrunk");
  }
}

TEST(ZipWriter, WriteFailuresCarryTheSystemError) {
  test::ScratchDir dir;
  test::write_file(dir / "m", "data");
  // The member comes from a file because its checksum is filled in while copying, so the test
  // expects both calls to be reached. Each pass needs its own entry and its own faults.
  for (const char* call : {"write", "pwrite"}) {
    std::vector<InvestigationArchiveEntry> entries{file_entry("m", dir / "m")};
    test::FaultyFileSystem faulty;
    faulty.faults[call] = ENOSPC;
    fs::ScopedFileSystem scope(&faulty);
    EXPECT_EQ(write_archive(entries).status.error(),
              "Could not write workspace archive: No space left on device (os error 28)")
        << call;
  }
}
