/*
 * Finds the per-user configuration folder and reads and writes one JSON settings text beneath it.
 * The folder is passed in as config_root, and an empty path stands for "none known", which both
 * reading and writing turn into a failure. The text travels unparsed in both directions, capped at
 * 1 MiB each way. Writing creates the file private, and reading restricts its permissions before
 * loading it.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "storage/commands.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"

namespace tavlo {

namespace {

constexpr const char* kAppIdentifier = "com.tavlo.viewer";
constexpr const char* kGlobalConfigName = "global-config.json";

}  // namespace

std::filesystem::path default_config_root() {
  // A value that is unset, empty or relative is skipped: XDG_CONFIG_HOME="conf" with
  // HOME="/home/ana" gives "/home/ana/.config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  // Without $HOME (a service, a stripped environment) the account's home folder, as GLib does;
  // with no home at all the commands answer that the folder cannot be resolved.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The call returns 0 with found left null when the uid has no entry, so both are tested. pw_dir
  // points into buffer, which must outlive its use here.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir) / ".config";
  return {};
}

Outcome read_global_config(const std::filesystem::path& config_root) {
  if (config_root.empty()) return Outcome::fail("Could not resolve app config folder: no configuration folder is known");
  const auto file = config_root / kAppIdentifier / kGlobalConfigName;
  // No file yet is a normal first state, answered as success with null.
  if (!exists_following_links(file)) return Outcome::ok(nullptr);
  if (auto st = restrict_private_file_permissions(file, "global config"); !st) return Outcome::fail(st.error());
  auto text = read_text_file_with_limit(file, "global config", kOneMiB);
  if (!text) return Outcome::fail(text.error());
  return Outcome::ok(std::move(*text));
}

Outcome write_global_config(const std::filesystem::path& config_root, const std::string& payload) {
  // Trimming serves only this blank test; the payload is written as given.
  if (trim_unicode_whitespace(payload).empty()) return Outcome::fail("Cannot write an empty global config.");
  if (auto st = enforce_size_limit("Global config", payload.size(), kOneMiB); !st) return Outcome::fail(st.error());
  if (config_root.empty()) return Outcome::fail("Could not resolve app config folder: no configuration folder is known");
  const auto folder = config_root / kAppIdentifier;
  if (int error = make_directories(folder); error != 0)
    return Outcome::fail("Could not create global config folder: " + fs::os_error_text(error));
  const auto file = folder / kGlobalConfigName;
  // Private from the first byte; never chmodded after the rename.
  if (auto st = write_text_atomically(file, payload, "global config", FileAccess::private_); !st) return Outcome::fail(st.error());
  return Outcome::ok(path_to_string(file));
}

}  // namespace tavlo
