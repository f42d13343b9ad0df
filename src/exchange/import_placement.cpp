/*
 * Gives imported files their place in an investigation in three steps: planning picks a free path
 * for a file, the snapshot rewrite points its references at new paths, and the install copies the
 * staged files there. Planning writes no file, so names handed out earlier are held in the shared
 * `ImportReservations`, which must be the same object for a whole import. The install checks the
 * targets again, since the folder may have changed after planning.
 */
#include "exchange/import_placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "exchange/workspace_manifest.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/stored_files.h"
#include "validation/json_reader.h"

namespace tavlo {
namespace {

// Turns " images\a.png " into "images/a.png".
std::string reference_key(std::string_view path) {
  std::string key(trim_unicode_whitespace(path));
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
}

// A single write may take only part of the data, so it goes on from `done`. An interrupted call is
// retried, and a write of zero bytes is reported as an I/O error, since repeating it could loop
// forever. The descriptor stays open for the caller to close.
Status write_all_to(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fs::file_system().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure(fs::os_error_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status flush_file(const std::filesystem::path& path) {
  const int fd = fs::file_system().open(path.string(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return failure("Could not write investigation file: " + fs::os_error_text(errno));
  const int rc = fs::file_system().fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  fs::file_system().close(fd);
  if (rc != 0) return failure("Could not write investigation file: " + fs::os_error_text(error));
  return {};
}

std::uint64_t staged_file_limit(std::string_view kind) { return kind == "image" ? kImageLimit : kStoredFileLimit; }

}  // namespace

Result<PlannedImportTarget> planned_workspace_import_target(const std::filesystem::path& root, std::string_view target_kind,
                                                            std::string_view file_name, ImportReservations& reservations) {
  const StoredFileKind kind = stored_file_kind(target_kind);
  auto folder = ensure_safe_child_dir(root, kind.subdir);
  if (!folder) return failure(folder.error());
  std::string canonical_text;
  // Links are resolved first, so the check below judges where the folder really lies and not how
  // its path is spelled.
  if (fs::file_system().realpath(folder->string(), canonical_text) != 0)
    return failure("Could not verify investigation storage folder.");
  const std::filesystem::path canonical(canonical_text);
  if (!path_is_inside(canonical, root)) return failure("Investigation storage folder resolves outside the investigation folder.");

  const std::string name = sanitize_file_name(file_name, kind.fallback_name);
  std::string stem = name, extension;
  // Splits at the last dot: "scan.tar.gz" gives "scan.tar" and "gz". A dot in first place starts
  // no extension, so ".env" stays whole and is numbered as ".env-2".
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  if (!is_valid_utf8(extension)) extension.clear();

  // Claims a candidate only if it is neither on disk nor reserved. The reservation is needed
  // because planned files do not exist yet, and its key is case-folded so that "Photo.png" and
  // "photo.png" do not land on one file where case is ignored.
  auto take = [&](const std::string& candidate) -> std::optional<std::filesystem::path> {
    std::filesystem::path path = canonical / candidate;
    // A dangling link counts as taken: the install must never write through or over one.
    if (exists_no_follow(path)) return std::nullopt;
    if (!reservations.insert(fold_entry_name_case(path_to_string(path))).second) return std::nullopt;
    return path;
  };
  std::optional<std::filesystem::path> chosen = take(name);
  if (!chosen) {
    // Every number below the one remembered was taken when it was tried, and stays taken.
    int& next = reservations.next_counter[fold_entry_name_case(path_to_string(canonical / stem)) + '\0' +
                                          fold_entry_name_case(extension)];
    // Numbering starts at 2: with "photo.png" taken, "photo-2.png" is tried and 3 is remembered,
    // so the next "photo.png" does not try 2 again. The memory is kept per folder, stem and
    // extension, with a NUL between the last two so that different splits cannot give the same
    // key. After 9999 the plan fails.
    for (int counter = std::max(next, 2); !chosen && counter <= 9999; ++counter) {
      chosen = take(stem + "-" + std::to_string(counter) + (extension.empty() ? "" : "." + extension));
      next = counter + 1;
    }
  }
  if (!chosen) return failure("Could not allocate an investigation file path.");
  auto relative = relative_path_string(root, *chosen);
  if (!relative) return failure(relative.error());
  return PlannedImportTarget{*chosen, *relative};
}

Result<std::string> rewrite_workspace_snapshot_paths(std::string_view snapshot, const ImportPathMap& paths) {
  auto parsed = read_json_strict(snapshot);
  if (!parsed) return failure("Workspace snapshot is invalid: " + parsed.error());
  Json& value = *parsed;
  // Missing lists, items of another shape and paths absent from the map are left as they are. For
  // a mapped element `imageSrc` is removed along with the change of `imagePath`; datasets lose
  // nothing.
  auto rewrite = [&](const char* list_key, const char* path_key, const char* dropped_key) {
    if (!value.is_object()) return;
    auto list = value.find(list_key);
    if (list == value.end() || !list->is_array()) return;
    for (Json& item : *list) {
      if (!item.is_object()) continue;
      auto path = item.find(path_key);
      if (path == item.end() || !path->is_string()) continue;
      // The exporter collected this path trimmed and with "/" separators; look it up the same
      // way, or a path written with backslashes would keep pointing at the old investigation.
      auto mapped = paths.find(reference_key(path->get_ref<const std::string&>()));
      if (mapped == paths.end()) continue;
      *path = mapped->second;
      if (dropped_key) item.erase(dropped_key);
    }
  };
  rewrite("customElements", "imagePath", "imageSrc");
  rewrite("datasets", "sourcePath", nullptr);
  try {
    return write_json_compact(value);
  } catch (const std::exception& e) {
    return failure(std::string("Could not rewrite workspace snapshot: ") + e.what());
  }
}

Status install_workspace_import_files(const std::vector<ImportInstallItem>& items,
                                      const std::function<Status()>& before_renames) {
  // Every file is written to a temporary sibling first, then all are flushed, then all renamed into
  // place and each folder flushed once: as safe as one flushed atomic write per file, but the disk
  // works on all files at once instead of two flushes per file in turn.
  std::vector<std::filesystem::path> pending(items.size()), installed;
  // Removes temporary files and targets already renamed, so a failure midway does not leave half
  // an import. Unlink errors are ignored to keep the first failure as the one reported.
  auto roll_back = [&](std::string sentence) -> Status {
    for (const auto& tmp : pending)
      if (!tmp.empty()) fs::file_system().unlink(tmp.string());
    for (const auto& path : installed) fs::file_system().unlink(path.string());
    return failure(std::move(sentence));
  };
  const std::string changed = "Investigation storage changed during workspace import.";
  std::set<std::filesystem::path> folders;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (exists_no_follow(item.target)) return roll_back(changed);
    // The size limit is applied again on reading. The bytes live for one turn of the loop, so only
    // one file is in memory at a time.
    auto bytes = read_bytes_file_with_limit(item.staged, "workspace import staging file", staged_file_limit(item.target_kind));
    if (!bytes) return roll_back(bytes.error());
    auto tmp = unique_tmp_path(item.target, "tmp");
    if (!tmp) return roll_back(tmp.error());
    const int fd = fs::file_system().open(tmp->string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return roll_back("Could not write investigation file: " + fs::os_error_text(errno));
    // Recorded only after the exclusive open succeeded; before that, a file of this name would not
    // be ours to delete in a rollback.
    pending[i] = *tmp;
    Status written = write_all_to(fd, *bytes);
    // Start writing back now, so the flushes below mostly wait for work already under way.
    if (written) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // A close error counts only if the write succeeded, so it cannot hide an earlier error.
    if (fs::file_system().close(fd) != 0 && written) written = failure(fs::os_error_text(errno));
    if (!written) return roll_back("Could not write investigation file: " + written.error());
    folders.insert(item.target.parent_path());
  }
  for (const auto& tmp : pending)
    if (auto st = flush_file(tmp); !st) return roll_back(st.error());
  // The caller's last chance to stop while no target exists yet; a failure here only has temporary
  // files to remove.
  if (before_renames)
    if (auto st = before_renames(); !st) return roll_back(st.error());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Checked again because flushing and the callback take time. It also stops two items with the
    // same target: the second finds the first one's file and everything is rolled back.
    if (exists_no_follow(items[i].target)) return roll_back(changed);
    if (auto st = replace_file_with_tmp(pending[i], items[i].target, "investigation file"); !st) return roll_back(st.error());
    // The temporary name is gone after the rename, so the rollback must now remove the target
    // instead.
    pending[i].clear();
    installed.push_back(items[i].target);
  }
  for (const auto& folder : folders)
    if (auto st = sync_parent_directory(folder); !st) return roll_back(st.error());
  return {};
}

}  // namespace tavlo
