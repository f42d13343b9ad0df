/*
 * Pins the size limits and the bounded readers that apply them: how a byte count is worded, when a
 * size is refused, and what a read answers for oversized, non-regular, non-UTF-8, missing or
 * failing files. Errors are compared as text, whole or by prefix, so rewording a message breaks
 * these tests. Where the order of system calls matters, a FaultyFileSystem is installed through a
 * ScopedFileSystem: its counters show whether a file was opened, and its faults make a chosen call
 * fail.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fs/file_safety.h"
#include "test_support.h"

using namespace tavlo;

// The unit follows from the byte count before rounding: 1048575 is one byte short of a megabyte
// and reads 1024.0 KB, the next byte gives 1.0 MB. bytes_label stays in MB even for 0.
TEST(FsSizeText, FormsByMagnitude) {
  struct Case {
    std::uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},         {512, "512 bytes"},       {1023, "1023 bytes"},    {1024, "1.0 KB"},
      {1536, "1.5 KB"},       {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},     {104857600, "100.0 MB"},
      {104857601, "100.0 MB"}, {5242880, "5.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.size), c.text) << c.size;
  EXPECT_EQ(bytes_label(0), "0.0 MB");
  EXPECT_EQ(bytes_label(5242880), "5.0 MB");
}

// A size equal to the limit passes. Just above it both figures can print alike: 104857601 bytes
// round to 100.0 MB, the same text as the limit.
TEST(FsSizeLimit, EqualPassesOneMoreFailsWithBothSizes) {
  EXPECT_TRUE(enforce_size_limit("Investigation file", kImageLimit, kImageLimit));
  auto over = enforce_size_limit("Investigation file", kImageLimit + 1, kImageLimit);
  EXPECT_EQ(over.error(), "Investigation file is too large (5.0 MB). Maximum supported size is 5.0 MB.");
  EXPECT_EQ(enforce_size_limit("global config", 2 * kOneMiB, kOneMiB).error(),
            "global config is too large (2.0 MB). Maximum supported size is 1.0 MB.");
  EXPECT_EQ(enforce_size_limit("Investigation snapshot", 104857601, kSnapshotLimit).error(),
            "Investigation snapshot is too large (100.0 MB). Maximum supported size is 100.0 MB.");
}

TEST(FsReadWithLimit, OversizeRefusedFromMetadataWithoutReading) {
  test::ScratchDir dir;
  test::write_file(dir / "big.bin", std::string(2048, 'x'));
  test::FaultyFileSystem faulty;
  fs::ScopedFileSystem scope(&faulty);
  auto r = read_bytes_file_with_limit(dir / "big.bin", "investigation file", 1024);
  EXPECT_EQ(r.error(), "investigation file is too large (2.0 KB). Maximum supported size is 1.0 KB.");
  // With no open counted, the refusal of 2048 bytes against 1024 must come from the size in the
  // metadata.
  EXPECT_EQ(faulty.calls["open"], 0);
}

TEST(FsReadWithLimit, TextMustBeUtf8AndMissingFileNamesTheCause) {
  test::ScratchDir dir;
  test::write_file(dir / "bad.txt", "ab\xff");
  test::write_file(dir / "good.txt", "h\xc3\xa9");
  EXPECT_EQ(*read_text_file_with_limit(dir / "good.txt", "global config", 100), "h\xc3\xa9");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // decoder's detail free. The byte 0xff cannot occur in UTF-8.
  EXPECT_EQ(read_text_file_with_limit(dir / "bad.txt", "global config", 100).error().rfind("Could not read global config: ", 0), 0u);
  auto missing = read_text_file_with_limit(dir / "none.txt", "global config", 100);
  // A missing file fails while being inspected, before any reading, hence the other verb.
  EXPECT_EQ(missing.error().rfind("Could not inspect global config: No such file or directory", 0), 0u);
}

TEST(FsStamps, WholeSecondsWithoutSign) {
  test::ScratchDir dir;
  test::write_file(dir / "f", "x");
  const std::string now = now_stamp();
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0], '0');
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
  auto modified = file_modified_stamp(dir / "f");
  ASSERT_TRUE(modified.has_value());
  // The file was written before this second now_stamp call, so its time may equal the stamp or lie
  // behind it, but not ahead.
  EXPECT_LE(std::stoll(*modified), std::stoll(now_stamp()));
  EXPECT_FALSE(file_modified_stamp(dir / "missing").has_value());
}

// Opening a FIFO for reading blocks until a writer comes, and a device may never end: anything but
// a regular file is refused before it is opened.
TEST(FsReadWithLimit, OnlyRegularFilesAreOpened) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir / "folder");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "sock").string();
  // strcpy below does not check the length; strictly less leaves room for the closing NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  test::write_file(dir / "real.json", "{}");
  stdfs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  stdfs::create_symlink(dir / "real.json", dir / "link-to-file");
  for (const stdfs::path& path : {dir / "fifo", dir / "folder", dir / "sock", dir / "link-to-fifo", stdfs::path("/dev/zero")}) {
    // A new counter for each path keeps the zero check on open from depending on earlier paths.
    test::FaultyFileSystem watching;
    fs::ScopedFileSystem scope(&watching);
    EXPECT_EQ(read_text_file_with_limit(path, "global config", 100).error(), "Could not read global config: it is not a regular file")
        << path;
    EXPECT_EQ(read_bytes_file_with_limit(path, "investigation file", 100).error(),
              "Could not read investigation file: it is not a regular file")
        << path;
    EXPECT_EQ(open_regular_file_for_reading(path).error(), "it is not a regular file") << path;
    EXPECT_EQ(watching.calls["open"], 0) << path;
  }
  // Links are judged by their target: the one to the FIFO was refused above, this one leads to a
  // regular file and is read.
  EXPECT_EQ(*read_text_file_with_limit(dir / "link-to-file", "global config", 100), "{}");
  ::close(sock);
}

TEST(FsText, ByteOrderMarkDroppedOnlyAtTheStart) {
  struct Case {
    std::string in, out;
  } cases[] = {{"\xEF\xBB\xBF{}", "{}"}, {"{}", "{}"}, {"", ""}, {"\xEF\xBB", "\xEF\xBB"},
               {"{\"a\":\"\xEF\xBB\xBF\"}", "{\"a\":\"\xEF\xBB\xBF\"}"}, {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"}};
  // The loop copies each case because the mark is removed in place. Two of its three bytes are no
  // mark and stay; of two marks in a row only the first goes.
  for (auto c : cases) {
    drop_utf8_byte_order_mark(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(FsReadWithLimit, ReadAndFstatFailuresNameTheCause) {
  test::ScratchDir dir;
  test::write_file(dir / "a.bin", "abc");
  for (const char* op : {"read", "fstat"}) {
    test::FaultyFileSystem faulty;
    // Either call failing with EIO must give the same message, so a caller cannot tell which step
    // broke.
    faulty.faults[op] = EIO;
    fs::ScopedFileSystem scope(&faulty);
    EXPECT_EQ(read_bytes_file_with_limit(dir / "a.bin", "investigation file", 100).error(),
              "Could not read investigation file: Input/output error (os error 5)")
        << op;
    // Both failures must release what was opened; a leaked descriptor would leave the close count
    // one short.
    EXPECT_EQ(faulty.calls["open"], faulty.calls["close"]) << op << ": the descriptor is closed";
  }
}
