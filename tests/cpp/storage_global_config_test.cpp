/*
 * Checks how the global config is written, read back and located, using a scratch folder as the
 * configuration root. Writing ends in a rename, so a failure there leaves the earlier file;
 * reading hands back the text as stored and brings wider permissions down to owner-only. The
 * failing rename comes from a FaultyFileSystem installed for a scope, and the test of default
 * locations changes process-wide environment variables and puts them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include "fs/file_safety.h"
#include "storage_support.h"

using namespace tavlo;

// A missing file reads as null while an empty one reads as an empty string, so callers can tell
// them apart. The surrounding spaces must survive the round trip.
TEST(GlobalConfig, RoundTripPrivateFile) {
  test::ScratchDir root;
  EXPECT_TRUE(read_global_config(root.path()).value().is_null());
  auto written = write_global_config(root.path(), " {\"a\":1} ");
  ASSERT_TRUE(written) << written.error();
  const auto file = root / "com.tavlo.viewer/global-config.json";
  EXPECT_EQ(written.value(), file.string());
  EXPECT_EQ(test::mode_of(file), 0600);
  EXPECT_EQ(read_global_config(root.path()).value(), " {\"a\":1} ");
  test::write_file(file, "");
  EXPECT_EQ(read_global_config(root.path()).value(), "");
}

TEST(GlobalConfig, WriteRefusalsTable) {
  test::ScratchDir root;
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"  \n", "Cannot write an empty global config."},
      {std::string(kOneMiB + 1, 'x'), "Global config is too large (1.0 MB). Maximum supported size is 1.0 MB."},
  };
  for (const auto& c : cases) EXPECT_EQ(write_global_config(root.path(), c.payload).error(), c.error);
  // The limit is inclusive: exactly 1 MiB is accepted and one more byte is refused, although the
  // message rounds both to 1.0 MB.
  EXPECT_TRUE(write_global_config(root.path(), std::string(kOneMiB, 'x')));
  // No configuration folder could be told (no XDG_CONFIG_HOME, HOME or account home).
  EXPECT_EQ(write_global_config({}, "{}").error().rfind("Could not resolve app config folder: ", 0), 0u);
  EXPECT_EQ(read_global_config({}).error().rfind("Could not resolve app config folder: ", 0), 0u);
}

TEST(GlobalConfig, ReadNarrowsWiderPermissionsAndRefusesOversize) {
  test::ScratchDir root;
  const auto file = root / "com.tavlo.viewer/global-config.json";
  test::write_file(file, "{}");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(read_global_config(root.path()).value(), "{}");
  EXPECT_EQ(test::mode_of(file), 0600);
  test::write_file(file, std::string(kOneMiB + 1, 'x'));
  EXPECT_EQ(read_global_config(root.path()).error(), "global config is too large (1.0 MB). Maximum supported size is 1.0 MB.");
  // The byte 0xFF cannot occur in UTF-8, so decoding has to fail.
  test::write_file(file, "\xff");
  EXPECT_EQ(read_global_config(root.path()).error().rfind("Could not read global config: ", 0), 0u);
}

TEST(GlobalConfig, FailedWriteKeepsPreviousFile) {
  test::ScratchDir root;
  ASSERT_TRUE(write_global_config(root.path(), "old"));
  // Set up after the first write, so that one reaches the disk and the fault hits the second.
  test::FaultyFileSystem faulty;
  faulty.faults["rename"] = EIO;
  fs::ScopedFileSystem scope(&faulty);
  EXPECT_EQ(write_global_config(root.path(), "new").error(), "Could not finalize global config: Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(root / "com.tavlo.viewer/global-config.json"), "old");
}

TEST(GlobalConfig, DefaultRootFollowsXdg) {
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned; later saved_xdg
  // serves just to tell whether the variable was set.
  const std::string saved = saved_xdg ? saved_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/custom/config", 1);
  EXPECT_EQ(default_config_root(), "/custom/config");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
  EXPECT_EQ(default_config_root(), stdfs::path(std::getenv("HOME")) / ".config");
  // No $HOME: the account's home folder, not "/.config".
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(default_config_root(), stdfs::path(::getpwuid(::getuid())->pw_dir) / ".config");
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(GlobalConfig, ReadNeitherHangsOnAFifoNorChangesAFileOutsideTheFolder) {
  test::ScratchDir root, elsewhere;
  const auto file = root / "com.tavlo.viewer/global-config.json";
  stdfs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so it has to be recognised
  // as no regular file; its mode stays as it was.
  EXPECT_EQ(read_global_config(root.path()).error(), "Could not read global config: it is not a regular file");
  EXPECT_EQ(test::mode_of(file), 0644);

  stdfs::remove(file);
  test::write_file(elsewhere / "notes.json", "{\"theme\":\"dark\"}");
  ::chmod((elsewhere / "notes.json").c_str(), 0644);
  stdfs::create_symlink(elsewhere / "notes.json", file);
  EXPECT_EQ(read_global_config(root.path()).value(), "{\"theme\":\"dark\"}");
  EXPECT_EQ(test::mode_of(elsewhere / "notes.json"), 0644) << "the link's target is not the program's to chmod";
}
