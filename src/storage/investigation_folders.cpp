/*
 * Turns folder paths given as text into canonical roots, checks them against the folders
 * authorised for this session, and opens, saves and creates investigations in them. Opening goes
 * from locating and validating the file, through the standard folders and the session lock, to the
 * recovery journal. Saving and creating share one snapshot check and one atomic write, and
 * creating also undoes its own work on failure. The AuthorizedInvestigationRoots object carries
 * the shared state: authorised investigations, authorised parents and held lock descriptors.
 * Opening does not authorise the folder; its caller does that afterwards.
 */
#include "storage/investigation_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/recovery_journal.h"
#include "validation/snapshot_validation.h"

namespace tavlo {

namespace stdfs = std::filesystem;
using fs::file_system;

namespace {
constexpr const char* kRootsLockFailed = "Could not lock authorized investigation roots.";
constexpr const char* kParentsLockFailed = "Could not lock authorized investigation parent folders.";
}  // namespace

Result<stdfs::path> resolve_authorized_investigation_root(AuthorizedInvestigationRoots& roots, std::string_view path_text) {
  auto root = canonicalize_existing_dir(path_text, "Investigation");
  if (!root) return root;
  // The answer has two layers: an empty result means the set could not be locked, while a
  // contained false means the folder is not in it. The canonical path is looked up, so another
  // spelling of the same folder still matches.
  const auto known = roots.has_investigation(*root);
  if (!known) return failure(kRootsLockFailed);
  if (!*known) return failure("Investigation folder is not authorized for this session. Open it first.");
  return root;
}

Result<stdfs::path> register_authorized_investigation_root(AuthorizedInvestigationRoots& roots, std::string_view path_text) {
  auto root = canonicalize_existing_dir(path_text, "Investigation");
  // A path that fails to canonicalise skips the registration, and its own error is returned below.
  if (root && !roots.add_investigation(*root)) return failure(kRootsLockFailed);
  return root;
}

Result<stdfs::path> register_authorized_creation_parent(AuthorizedInvestigationRoots& roots, std::string_view path_text) {
  auto parent = canonicalize_existing_dir(path_text, "Investigation parent");
  if (parent && !roots.add_parent(*parent)) return failure(kParentsLockFailed);
  return parent;
}

Status validate_investigation_root(std::string_view path_text) {
  if (path_text.empty()) return failure("Investigation path is empty.");
  struct stat st {};
  // stat follows links, so a link to a folder passes here; the callers canonicalise the path next.
  if (file_system().stat(std::string(path_text), &st) != 0) return failure("Investigation folder does not exist.");
  if (!S_ISDIR(st.st_mode)) return failure("Investigation path is not a folder.");
  return {};
}

Status ensure_investigation_structure(const stdfs::path& root, std::vector<stdfs::path>* created) {
  // Stops at the first failure and removes nothing; cleaning up is left to a caller that passed a
  // list in `created`.
  for (const char* folder : kStandardFolders) {
    if (auto made = ensure_safe_child_dir(root, folder, created); !made) return failure(made.error());
  }
  return {};
}

std::optional<stdfs::path> resolve_investigation_file(const stdfs::path& root) {
  // The order decides: with both investigation.tavlo and investigation.crp present, the first is
  // returned and the other is ignored.
  for (const char* name : kInvestigationFileCandidates) {
    stdfs::path candidate = root / name;
    if (exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string investigation_name(const stdfs::path& root) {
  // filename() is empty for "/" and for a path ending in a slash, and a folder name on disk need
  // not be valid UTF-8. Either case gets the fallback name, as does a name made only of
  // whitespace.
  const std::string last = root.filename().string();
  if (last.empty() || !is_valid_utf8(last)) return "Investigation";
  const std::string_view trimmed = trim_unicode_whitespace(last);
  return trimmed.empty() ? "Investigation" : std::string(trimmed);
}

Status acquire_investigation_session_lock(AuthorizedInvestigationRoots& roots, const stdfs::path& root) {
  // flock belongs to the open file description, so opening the file again in this process would
  // collide with our own lock and report the investigation as open elsewhere. Reopening one that
  // is already held therefore ends here.
  if (roots.holds_session_lock(root)) return {};
  const stdfs::path lock_path = root / kMetadataFolder / kSessionLockName;
  const int fd = file_system().open(lock_path.string(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (fd < 0) return {};  // nothing can be written there anyway
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so the reason is saved first.
    const int error = errno;
    file_system().close(fd);
    // Only EWOULDBLOCK proves another holder. Other failures, such as a file system without flock
    // support, let the folder open unlocked.
    if (error == EWOULDBLOCK)
      return failure("This investigation is already open in another Tavlo Viewer window. Close it there first.");
    return {};
  }
  // The lock lasts only while the descriptor stays open, so it is handed to roots to keep; closing
  // it here would give the lock up.
  roots.keep_session_lock(root, fd);
  return {};
}

Status check_investigation_snapshot(std::string_view snapshot) {
  // The cheap checks come first, so only text that is not blank and within the limit reaches the
  // full validation.
  if (trim_unicode_whitespace(snapshot).empty()) return failure("Cannot save an empty investigation.");
  if (auto st = enforce_size_limit("Investigation snapshot", snapshot.size(), kSnapshotLimit); !st) return st;
  return validate_investigation_snapshot(snapshot);
}

Result<Json> read_investigation_record(AuthorizedInvestigationRoots& roots, std::string_view path_text) {
  if (auto st = validate_investigation_root(path_text); !st) return failure(st.error());
  auto root = canonicalize_existing_dir(path_text, "Investigation");
  if (!root) return failure(root.error());
  const auto candidate = resolve_investigation_file(*root);
  if (!candidate) return failure("Selected folder is not a Tavlo Viewer investigation.");
  auto file = canonicalize_child_file(*root, *candidate, "Investigation file");
  if (!file) return failure(file.error());
  auto text = read_text_file_with_limit(*file, "investigation", kSnapshotLimit);
  if (!text) return failure(text.error());
  // A leading byte order mark goes before validation, so the validator and the returned "snapshot"
  // see the same text.
  drop_utf8_byte_order_mark(*text);
  if (auto st = validate_investigation_snapshot(*text); !st) return failure(st.error());
  // The lock file lives in ".tavlo", so the standard folders must be in place before the lock is
  // tried.
  if (auto st = ensure_investigation_structure(*root); !st) return failure(st.error());

  // The lock of the previously shown investigation is still held at this point, so a refusal here
  // leaves it untouched.
  if (auto st = acquire_investigation_session_lock(roots, *root); !st) return failure(st.error());
  // This window now shows this investigation; the one it showed before is free for others.
  roots.release_session_locks_except(*root);
  // Temporary siblings of writes cut short by a killed process: ours to clear now that we hold
  // the folder (a live writer's are left alone).
  remove_stale_temporary_siblings(*root);
  for (const char* folder : kStandardFolders) remove_stale_temporary_siblings(*root / folder);
  // Opening saves nothing, so the time comes from the file itself; without a stamp, "savedAt" is
  // null.
  auto saved_at = file_modified_stamp(*file);

  Json record = {{"path", path_to_string(*root)},
                 {"name", investigation_name(*root)},
                 {"snapshot", std::move(*text)},
                 {"savedAt", saved_at ? Json(*saved_at) : Json(nullptr)},
                 {"recovery", nullptr},
                 {"recoveryError", nullptr},
                 {"recoverySetAside", nullptr}};
  // Three outcomes: an error means an unusable journal, success with an empty optional means there
  // is none and the nulls above stay, and success with a value is the record to offer.
  auto recovery = read_investigation_recovery(*root);
  if (recovery) {
    if (recovery->has_value()) record["recovery"] = std::move(**recovery);
  } else {
    // A journal that cannot be used must not make a sound investigation unopenable: keep it
    // aside for inspection and tell the page, which warns the user.
    // When it cannot be moved either (a read-only ".tavlo"), the open still succeeds: journal
    // writes fail there anyway, and the page warns from "recoveryError".
    record["recoveryError"] = recovery.error();
    if (auto moved = set_aside_damaged_recovery(*root)) record["recoverySetAside"] = *moved;
  }
  return record;
}

namespace {

Result<Json> write_checked_snapshot(const stdfs::path& root, std::string_view snapshot) {
  const stdfs::path metadata = root / kMetadataFolder;
  if (int error = make_directories(metadata); error != 0)
    return failure("Could not create investigation metadata folder: " + fs::os_error_text(error));
  // The newest name is written whatever name was opened: a folder holding only investigation.crp
  // has both files afterwards, and the next open picks investigation.tavlo because it comes first
  // among the candidates.
  if (auto st = write_text_atomically(root / kInvestigationFileName, snapshot, "investigation"); !st) return failure(st.error());
  // "snapshot" is null because the caller supplied that text itself, and "savedAt" is the clock
  // after the write, not the file's stamp.
  return Json{{"path", path_to_string(root)},
              {"name", investigation_name(root)},
              {"snapshot", nullptr},
              {"savedAt", now_stamp()},
              {"recovery", nullptr}};
}

}  // namespace

// Authorisation is not checked here: the caller must already have resolved the root as authorised.
Result<Json> write_investigation_snapshot(std::string_view root_text, std::string_view snapshot) {
  if (auto st = validate_investigation_root(root_text); !st) return failure(st.error());
  auto root = canonicalize_existing_dir(root_text, "Investigation");
  if (!root) return failure(root.error());
  if (auto st = ensure_investigation_structure(*root); !st) return failure(st.error());
  if (auto st = check_investigation_snapshot(snapshot); !st) return failure(st.error());
  return write_checked_snapshot(*root, snapshot);
}

Result<Json> create_investigation_folder(AuthorizedInvestigationRoots& roots, std::string_view parent_text,
                                         std::string_view name, std::string_view snapshot) {
  auto parent = canonicalize_existing_dir(parent_text, "Investigation parent");
  if (!parent) return failure(parent.error());
  const auto chosen = roots.has_parent(*parent);
  if (!chosen) return failure(kParentsLockFailed);
  if (!*chosen)
    return failure("Investigation parent folder is not authorized for this session. Choose it first.");
  const std::string folder_name = sanitize_folder_name(name);
  if (folder_name.empty()) return failure("Investigation name is required.");
  // A refused snapshot must leave no folder behind, so it is checked before anything is made.
  if (auto st = check_investigation_snapshot(snapshot); !st) return failure(st.error());

  const stdfs::path target = *parent / folder_name;
  std::vector<stdfs::path> created_folders;
  bool wrote_file = false;
  bool made_lock = false;
  // The lock file and the investigation file go before the folders, because rmdir removes only
  // empty ones. Folders go in reverse order of creation, so "assets/images" is removed before
  // "assets". A target that existed beforehand is not in the list and stays.
  auto undo = [&](const std::string& sentence) -> Result<Json> {
    if (made_lock) {
      roots.release_session_lock(target);
      file_system().unlink((target / kMetadataFolder / kSessionLockName).string());
    }
    if (wrote_file) file_system().unlink((target / kInvestigationFileName).string());
    for (auto it = created_folders.rbegin(); it != created_folders.rend(); ++it) file_system().rmdir(it->string());
    return failure(sentence);
  };

  struct stat st {};
  if (file_system().stat(target.string(), &st) != 0) {
    if (int error = make_directories(target, &created_folders); error != 0)
      return undo("Could not create investigation folder: " + fs::os_error_text(error));
  } else {
    // The stat above followed links, so only lstat can tell a link to a folder from the folder
    // itself.
    if (file_system().lstat(target.string(), &st) != 0)
      return failure("Could not inspect investigation folder: " + fs::os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return failure("Investigation folder cannot be a symlink.");
    if (!S_ISDIR(st.st_mode)) return failure("A file with that investigation name already exists.");
    // A folder holding one of these would also fail the emptiness test below; asking first gives
    // the more precise sentence.
    for (const char* candidate : kInvestigationFileCandidates)
      if (exists_following_links(target / candidate)) return failure("An investigation with that folder name already exists.");
    std::vector<std::string> entries;
    if (file_system().list_dir(target.string(), entries) != 0)
      return failure("Could not inspect investigation folder: " + fs::os_error_text(errno));
    if (!entries.empty()) return failure("Choose an empty folder name for the new investigation.");
  }

  auto root = canonicalize_existing_dir(target.string(), "Investigation");
  if (!root) return undo(root.error());
  // Both paths are canonical by now, so a target that leads elsewhere is caught before any
  // structure or file is put in it.
  if (!path_is_inside(*root, *parent)) return undo("Investigation folder resolves outside the investigation folder.");
  if (auto made = ensure_investigation_structure(*root, &created_folders); !made) return undo(made.error());
  auto record = write_checked_snapshot(*root, snapshot);
  if (!record) return undo(record.error());
  // Set only after the write succeeded, so undo does not unlink a file this call never wrote.
  wrote_file = true;
  // Must be asked before the lock is taken: O_CREAT makes the file, which would then look as if it
  // had been there all along.
  made_lock = !exists_no_follow(*root / kMetadataFolder / kSessionLockName);
  if (auto locked = acquire_investigation_session_lock(roots, *root); !locked) return undo(locked.error());
  if (auto registered = register_authorized_investigation_root(roots, path_to_string(*root)); !registered)
    return undo(registered.error());
  // Comes last, once nothing can fail, so a failed create leaves the previously shown
  // investigation locked.
  roots.release_session_locks_except(*root);
  return record;
}

}  // namespace tavlo
