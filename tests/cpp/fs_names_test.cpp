/*
 * Covers the way from a free-form title to a file on disk: cleaning turns the title into a usable
 * name, unique_child_path finds a free variant of it, and a temporary sibling carries the writer's
 * process id in its name. That id later lets the clean-up tell leftovers of an ended process from
 * files still being written. The steps share one byte budget, since the cleaned name must leave
 * room for what numbering and temporary names add.
 */
#include <gtest/gtest.h>

#include "fs/file_safety.h"
#include "fs/unicode_text.h"
#include "test_support.h"

using namespace tavlo;

// Forbidden characters and controls become dashes, then the ends are trimmed: "  Case: A/B  "
// gives "Case- A-B", and the trailing dash from U+009F is gone in "ctl-x". U+0085 counts as a
// control, not as white space, so it leaves a dash. When nothing is left, the file form returns
// the fallback and the folder form an empty string.
TEST(FsNameCleaning, Table) {
  struct Case {
    std::string name, fallback, file, folder;
  } cases[] = {
      {"  Case: A/B  ", "x", "Case- A-B", "Case- A-B"},
      {"...report...", "x", "report", "report"},
      {"a\tb", "x", "a-b", "a-b"},
      {". - .", "fallback", "fallback", ""},
      {"   ", "attachment", "attachment", ""},
      {"a:b?c", "x", "a-b-c", "a-b-c"},
      {"a/b:c?.csv", "x", "a-b-c-.csv", "a-b-c-.csv"},
      {"A/B: case", "x", "A-B- case", "A-B- case"},
      {"x  \u00a0  y", "x", "x y", "x y"},          // a run of Unicode spaces becomes one blank
      {"\u00a0name\u3000", "x", "name", "name"},   // trimmed as Unicode white space
      {"ctl\u0085x\u009f", "x", "ctl-x", "ctl-x"},  // C1 controls
      {"Ünïcødé 名前.png", "x", "Ünïcødé 名前.png", "Ünïcødé 名前.png"},
      {"a<b>c\"d*e|f\\g", "x", "a-b-c-d-e-f-g", "a-b-c-d-e-f-g"},
      {"--", "  keep  ", "  keep  ", ""},  // the fallback is returned as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.name, c.fallback), c.file) << c.name;
    EXPECT_EQ(sanitize_folder_name(c.name), c.folder) << c.name;
  }
}

TEST(FsNameCleaning, LongNamesCappedOnCharacterBoundaryKeepingExtension) {
  std::string stem;
  // With ".csv" the name has 244 bytes; a cut at an odd offset within the stem would split a
  // character and fail the UTF-8 check.
  for (int i = 0; i < 120; ++i) stem += "é";  // 240 bytes of two-byte characters
  const std::string file = sanitize_file_name(stem + ".csv", "x");
  EXPECT_LE(file.size(), kMaxCleanNameBytes);
  EXPECT_TRUE(is_valid_utf8(file));
  EXPECT_EQ(file.substr(file.size() - 4), ".csv");
  const std::string folder = sanitize_folder_name(std::string(170, 'a') + " " + stem);
  EXPECT_LE(folder.size(), kMaxCleanNameBytes);
  EXPECT_TRUE(is_valid_utf8(folder));
  EXPECT_NE(folder.back(), ' ');  // the cut never leaves a trailing blank

  // The longest cleaned name still leaves room for the temporary sibling and numbering.
  test::ScratchDir dir;
  const std::string longest = sanitize_file_name(std::string(400, 'n'), "x");
  ASSERT_EQ(longest.size(), kMaxCleanNameBytes);
  auto tmp = unique_tmp_path(dir / longest, "workspace-zip-tmp");
  ASSERT_TRUE(tmp);
  // 255 bytes is the usual limit for one name on Linux file systems, and the three extra bytes are
  // the longest attempt suffix.
  EXPECT_LE(tmp->filename().string().size() + 3, 255u);  // + ".99" of the last attempt
  EXPECT_TRUE(write_text_atomically(dir / longest, "x", "investigation file"));
}

// Numbering starts at 2 and goes before the extension. A leading dot starts no extension, so
// .gitignore becomes .gitignore-2, and the bare dot of "a." is dropped once a number is needed.
TEST(FsUniqueChildPath, NumbersAndKeepsExtension) {
  test::ScratchDir dir;
  struct Case {
    std::vector<std::string> taken;
    std::string name, expected;
  } cases[] = {
      {{}, "notes.csv", "notes.csv"},
      {{"notes.csv"}, "notes.csv", "notes-2.csv"},
      {{"notes.csv", "notes-2.csv"}, "notes.csv", "notes-3.csv"},
      {{"README"}, "README", "README-2"},
      {{".gitignore"}, ".gitignore", ".gitignore-2"},
      {{"a."}, "a.", "a-2"},
  };
  for (const auto& c : cases) {
    test::ScratchDir folder;
    for (const auto& t : c.taken) test::write_file(folder / t, "x");
    auto path = unique_child_path(folder.path(), c.name);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(path->filename().string(), c.expected) << c.name;
  }
}

TEST(FsUniqueChildPath, NeverReturnsATakenName) {
  test::ScratchDir dir;
  // A dangling link is a taken name: writing through it would replace the link.
  stdfs::create_symlink(dir / "nowhere", dir / "a.png");
  // An existence test that follows links would find no target and report a.png as free.
  auto p = unique_child_path(dir.path(), "a.png");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename().string(), "a-2.png");

  // All numbered names taken: a stamped name that is free, never one of the taken ones.
  test::ScratchDir full;
  test::write_file(full / "r.txt", "x");
  // Together with r.txt this takes each numbered candidate from r-2.txt to r-9999.txt, which
  // forces the fallback to a stamp.
  for (int n = 2; n <= 9999; ++n) test::write_file(full / ("r-" + std::to_string(n) + ".txt"), "");
  auto last = unique_child_path(full.path(), "r.txt");
  ASSERT_TRUE(last);
  EXPECT_FALSE(stdfs::exists(*last));
  EXPECT_EQ(last->filename().string().rfind("r-", 0), 0u);
  EXPECT_EQ(last->extension(), ".txt");
}

TEST(FsPathText, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(path_to_string("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_to_string("/tmp/ok"), "/tmp/ok");
}

// The name is read from its end: an optional attempt number, a tag ending in tmp, a number, then
// the process id. Thus .a.b.c.json.17.5.zip-tmp.3 yields 17 despite the dots in front. Zero means
// no temporary sibling: the leading dot or a number is missing, the tag differs, or the id is zero
// or, like 12345678901, too large for a 32-bit pid_t.
TEST(FsTemporarySiblings, WriterFromTheName) {
  struct Case {
    std::string name;
    pid_t writer;
  } cases[] = {
      {".investigation.tavlo.4242.1700000000000000000.tmp", 4242},
      {".a.b.c.json.17.5.zip-tmp.3", 17},
      {".x.1.2.workspace-zip-tmp", 1},
      {"investigation.tavlo.4242.1.tmp", 0},
      {".x.4242.tmp", 0},
      {".x.abc.1.tmp", 0},
      {".x.4242.1.temp", 0},
      {".x.0.1.tmp", 0},
      {".x.12345678901.1.tmp", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_sibling_writer(c.name), c.writer) << c.name;
}

TEST(FsTemporarySiblings, OnlyThoseOfAGoneWriterAreRemoved) {
  test::ScratchDir dir;
  const pid_t gone = test::gone_pid();
  const std::string dead = ".case.tavlo." + std::to_string(gone) + ".1.tmp";
  const std::string mine = ".case.tavlo." + std::to_string(::getpid()) + ".2.tmp";
  const std::string alive = ".case.tavlo.1.3.tmp";  // init never ends
  for (const auto& name : {dead, mine, alive, std::string("notes.tmp"), std::string(".hidden")})
    test::write_file(dir / name, "x");
  // A folder with a matching name and an ended writer stays: removal is for files, so the count
  // below is 1, not 2.
  stdfs::create_directory(dir / (".folder." + std::to_string(gone) + ".4.tmp"));
  EXPECT_EQ(remove_stale_temporary_siblings(dir.path()), 1u);
  EXPECT_FALSE(stdfs::exists(dir / dead));
  for (const auto& kept : {mine, alive, std::string("notes.tmp"), std::string(".hidden"),
                           ".folder." + std::to_string(gone) + ".4.tmp"})
    EXPECT_TRUE(stdfs::exists(dir / kept)) << kept;
}
