/*
 * Pins the rules that keep investigation files under their root folder. Two kinds of check appear:
 * some functions resolve real paths on disk, links included, and judge where they end up, while
 * resolve_safe_relative_path and relative_path_string are tested on a root that is not created
 * here. The disk cases build layouts with links, blocking files and dot-dot parts, then compare
 * the exact refusal text.
 */
#include <gtest/gtest.h>

#include "fs/file_safety.h"
#include "test_support.h"

using namespace tavlo;

TEST(FsCanonicalDir, Texts) {
  test::ScratchDir dir;
  test::write_file(dir / "file", "x");
  EXPECT_EQ(canonicalize_existing_dir("", "Investigation").error(), "Investigation path is empty.");
  // A blank is not treated as empty: it is looked up as a folder name and not found.
  EXPECT_EQ(canonicalize_existing_dir(" ", "Investigation").error().rfind("Investigation folder does not exist: ", 0), 0u);
  EXPECT_EQ(canonicalize_existing_dir((dir / "file").string(), "Investigation parent").error(),
            "Investigation parent path is not a folder.");
  // The length 7 keeps the NUL and the "/x" after it. Handed on as a C string the path would end
  // at /tmp, an existing folder, and wrongly succeed.
  EXPECT_EQ(canonicalize_existing_dir(std::string("/tmp\0/x", 7), "Investigation").error().rfind("Investigation folder does not exist: ", 0), 0u);
  stdfs::create_directories(dir / "a/b");
  EXPECT_EQ(*canonicalize_existing_dir((dir / "a/./b/..").string(), "Investigation"), dir / "a");
}

// Whole components are compared, so /a/bc is outside /a/b although its text starts the same way. A
// folder counts as inside itself.
TEST(FsInside, ComponentWise) {
  EXPECT_TRUE(path_is_inside("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_is_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(path_is_inside("/a", "/a/b"));
}

TEST(FsCanonicalChildFile, ChecksInOrder) {
  test::ScratchDir outside;
  test::ScratchDir root;
  test::write_file(outside / "secret", "s");
  test::write_file(root / "in.txt", "x");
  stdfs::create_directories(root / "folder");
  stdfs::create_symlink(outside / "secret", root / "escape");
  stdfs::create_symlink(root / "in.txt", root / "alias");
  const auto r = root.path();
  // The answer is the resolved target, not the link that was passed in.
  EXPECT_EQ(*canonicalize_child_file(r, r / "alias", "Investigation file"), r / "in.txt");
  // The target is an ordinary file, so it is its place that gets it refused, not its type.
  EXPECT_EQ(canonicalize_child_file(r, r / "escape", "Investigation file").error(),
            "Investigation file resolves outside the investigation folder.");
  EXPECT_EQ(canonicalize_child_file(r, r / "folder", "Investigation file").error(), "Investigation file is not a file.");
  EXPECT_EQ(canonicalize_child_file(r, r / "none", "Investigation file").error().rfind("Investigation file was not found: ", 0), 0u);
}

// Each layout is arranged in a new root with a second folder standing for the outside world. A
// link is refused even when it leads back into the root; dot-dot is judged by where it ends, so
// "a/.." is fine and ".." is not.
TEST(FsSafeChildDir, HostileLayouts) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, const stdfs::path&)> arrange;
    const char* relative;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"creates nested", [](auto&, auto&) {}, "assets/images", nullptr},
      {"empty segments", [](auto&, auto&) {}, "a//b/", nullptr},
      {"symlink inside root",
       [](auto& root, auto&) {
         stdfs::create_directories(root / "real");
         stdfs::create_directory_symlink(root / "real", root / "assets");
       },
       "assets/images", "Investigation folder structure contains a symlink and is not safe to use."},
      {"symlink outside",
       [](auto& root, auto& out) { stdfs::create_directory_symlink(out, root / "assets"); },
       "assets/images", "Investigation folder structure contains a symlink and is not safe to use."},
      {"file in the way", [](auto& root, auto&) { test::write_file(root / "assets", "x"); }, "assets/images",
       "Investigation folder structure is blocked by a non-directory file."},
      {"dot-dot escapes", [](auto&, auto&) {}, "..", "Investigation folder resolves outside the investigation folder."},
      {"dot-dot inside", [](auto& root, auto&) { stdfs::create_directories(root / "a"); }, "a/..", nullptr},
  };
  for (const auto& c : cases) {
    test::ScratchDir root, out;
    c.arrange(root.path(), out.path());
    auto result = ensure_safe_child_dir(root.path(), c.relative);
    if (c.error) {
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_TRUE(stdfs::is_directory(*result)) << c.name;
    }
    // Checked for successes and refusals alike: a refusal that came after creating folders through
    // the link would show up here.
    EXPECT_EQ(test::count_entries(out.path()), 0) << c.name << ": nothing created outside";
  }
  test::ScratchDir root;
  // An empty relative path needs no new folder and yields the root.
  EXPECT_EQ(*ensure_safe_child_dir(root.path(), ""), root.path());
}

TEST(FsSafeChildDir, MkdirFailureNamesTheCause) {
  test::ScratchDir root;
  test::FaultyFileSystem faulty;
  faulty.faults["mkdir"] = EACCES;
  fs::ScopedFileSystem scope(&faulty);
  // The operating system's reason and its number are passed on; EACCES is 13 on Linux.
  EXPECT_EQ(ensure_safe_child_dir(root.path(), "assets").error(), "Could not create investigation folder: Permission denied (os error 13)");
}

// Stricter than the folder check above: "assets/../x" would stay under the root, yet any dot-dot
// part is refused. Outer blanks, "./" and doubled slashes vanish, while a backslash is an ordinary
// character of the name.
TEST(FsRelativePath, ResolveAndRender) {
  const stdfs::path root = "/inv";
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {" ./assets/images/a.png ", "/inv/assets/images/a.png"},
      {"assets//x/", "/inv/assets/x"},
      {"a\\b", "/inv/a\\b"},
      {"assets/../x", "Investigation file path is not allowed."},
      {"..", "Investigation file path is not allowed."},
      {"/etc/passwd", "Investigation file path is invalid."},
      {"   ", "Investigation file path is invalid."},
      {"", "Investigation file path is invalid."},
  };
  for (const auto& c : cases) {
    auto r = resolve_safe_relative_path(root, c.text);
    // The result column holds either the path or the error text, so one comparison serves both
    // outcomes.
    EXPECT_EQ(r ? r->string() : r.error(), c.result) << c.text;
  }
  EXPECT_EQ(*relative_path_string("/inv", "/inv/assets/images/a.png"), "assets/images/a.png");
  // The text /invx/a begins with /inv, but its first component is another folder.
  EXPECT_EQ(relative_path_string("/inv", "/invx/a").error(), "Stored file is outside the investigation folder.");
  // The root itself would leave an empty relative path, which cannot name a stored file.
  EXPECT_EQ(relative_path_string("/inv", "/inv").error(), "Stored file path is invalid.");
}
