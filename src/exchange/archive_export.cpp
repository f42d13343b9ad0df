#include "exchange/archive_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/workspace_manifest.h"
#include "exchange/zip_writer.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"
#include "validation/json_reader.h"
#include "validation/snapshot_validation.h"

namespace tavlo {
namespace {

using fs::file_system;
using fs::os_error_text;

constexpr std::uint64_t kInvestigationArchiveLimit = 536'870'912;
constexpr std::uint64_t kPackageAssetLimit = 26'214'400;
// Bytes of the archive besides the data: local and central header per member, and the end record.
constexpr std::uint64_t kZipMemberOverhead = 30 + 46;
constexpr std::uint64_t kZipEndRecord = 22;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The lock of a running window says nothing about the investigation and must not travel with it.
bool is_session_lock_path(std::string_view relative) {
  return relative == std::string(kMetadataFolder) + "/" + kSessionLockName;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The writing procedure both archives share: temporary sibling, create-new, write, flush, rename,
// flush the folder. On every failure before the rename the target is untouched and no temporary
// file remains.
Status write_archive_to_target(const fspath::path& target, std::vector<InvestigationArchiveEntry>& entries,
                               std::string_view purpose) {
  const fspath::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) return failure("Could not resolve workspace export folder.");
  if (int error = make_directories(parent); error != 0)
    return failure("Could not create workspace export folder: " + os_error_text(error));
  // Archives often go to a folder outside any investigation, which no open ever tidies: clear what
  // an export killed mid-write left there (only archive temporaries, only of writers that are gone).
  remove_stale_temporary_siblings(parent, {"zip-tmp", "workspace-zip-tmp"});
  auto tmp = unique_tmp_path(target, purpose);
  if (!tmp) return failure(tmp.error());

  const int fd = file_system().open(tmp->string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return failure("Could not write workspace export: " + os_error_text(errno));
  auto discard = [&](bool close_first) {
    if (close_first) file_system().close(fd);
    file_system().unlink(tmp->string());
  };
  if (auto written = write_zip_archive(fd, entries); !written) {
    discard(true);
    return written;
  }
  if (file_system().fsync(fd) != 0) {
    const int error = errno;
    discard(true);
    return failure("Could not write workspace export: " + os_error_text(error));
  }
  if (file_system().close(fd) != 0) {
    const int error = errno;
    discard(false);
    return failure("Could not write workspace export: " + os_error_text(error));
  }
  if (auto replaced = replace_file_with_tmp(*tmp, target, "workspace export"); !replaced) {
    discard(false);
    return replaced;
  }
  return sync_parent_directory(parent);
}

std::string clean_package_title(std::string_view title) {
  std::string cleaned(trim_unicode_whitespace(sanitize_folder_name(title)));
  return cleaned.empty() ? "Workspace" : cleaned;
}

// The snapshot as the import will check it; the parser's own words when it is not JSON at all.
Result<Json> checked_workspace_snapshot(std::string_view snapshot) {
  auto valid = validate_workspace_snapshot(snapshot);
  if (valid) return valid;
  if (auto parsed = read_json_strict(snapshot); !parsed) return failure("Workspace snapshot is invalid: " + parsed.error());
  return valid;
}

// Referenced paths in first-seen order: element images, then dataset sources.
std::vector<std::string> referenced_paths(const Json& snapshot) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto collect = [&](const char* list_key, const char* path_key) {
    if (!snapshot.is_object()) return;
    auto list = snapshot.find(list_key);
    if (list == snapshot.end() || !list->is_array()) return;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto value = item.find(path_key);
      if (value == item.end() || !value->is_string()) continue;
      std::string path(trim_unicode_whitespace(value->get_ref<const std::string&>()));
      if (path.empty()) continue;
      for (char& c : path)
        if (c == '\\') c = '/';
      if (seen.insert(path).second) paths.push_back(std::move(path));
    }
  };
  collect("customElements", "imagePath");
  collect("datasets", "sourcePath");
  return paths;
}

struct PackageFile {
  std::string path;  // canonical root-relative path
  fspath::path file;
  struct stat info;
};

// Finds the stored file a reference names. nullopt: it is not there, which only leaves it out.
Result<std::optional<PackageFile>> find_package_file(const fspath::path& root, const std::string& reference) {
  auto normalized = normalize_zip_entry_name(reference);
  if (!normalized) return failure(normalized.error());
  auto resolved = resolve_safe_relative_path(root, *normalized);
  if (!resolved) return failure(resolved.error());
  struct stat st {};
  if (file_system().stat(resolved->string(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<PackageFile>{};
    return failure("Could not inspect workspace package file: " + os_error_text(errno));
  }
  auto canonical = canonicalize_child_file(root, *resolved, "Workspace package file");
  if (!canonical) return failure(canonical.error());
  if (file_system().lstat(canonical->string(), &st) != 0)
    return failure("Could not inspect workspace package file: " + os_error_text(errno));
  // The copy happens later; a file we may not read fails now, before anything is written.
  const int fd = file_system().open(canonical->string(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return failure("Could not read workspace package file: " + os_error_text(errno));
  file_system().close(fd);
  return std::optional<PackageFile>{PackageFile{*normalized, *canonical, st}};
}

// The import's rules on one referenced file, so we never write a package our own import refuses.
Status check_package_file(const PackageFile& f, const std::string& kind,
                          std::map<std::string, std::string>& folded_paths) {
  if (!normalize_zip_entry_name(kWorkspaceFilesPrefix + f.path))
    return failure("Workspace asset " + f.path + " has a path too long or too deeply nested for a workspace package.");
  const std::uint64_t limit = kind == "image" ? kWorkspaceImageMemberLimit : kPackageAssetLimit;
  if (static_cast<std::uint64_t>(f.info.st_size) > limit)
    return failure("Workspace asset " + f.path + " is too large. Maximum supported size is " + size_text(limit) + ".");
  auto [it, fresh] = folded_paths.emplace(fold_entry_name_case(f.path), f.path);
  if (!fresh)
    return failure("Workspace assets " + it->second + " and " + f.path +
                   " differ only in letter case. Rename one of them before exporting.");
  return {};
}

}  // namespace

bool is_temporary_sibling_name(std::string_view name) { return temporary_sibling_writer(name) != 0; }

Result<std::size_t> write_workspace_archive_atomically(const fspath::path& root, const fspath::path& target,
                                                       std::string_view title, std::string_view snapshot) {
  if (trim_unicode_whitespace(snapshot).empty()) return failure("Cannot export an empty workspace.");
  if (auto st = enforce_size_limit("Workspace snapshot", snapshot.size(), kSnapshotLimit); !st) return failure(st.error());

  WorkspaceArchiveManifest manifest;
  manifest.title = clean_package_title(title);
  if (manifest.title.size() > kWorkspaceMaxTitleBytes) return failure("Workspace title is too long for a workspace package.");
  auto parsed = checked_workspace_snapshot(snapshot);
  if (!parsed) return failure(parsed.error());

  std::vector<InvestigationArchiveEntry> entries;
  std::map<std::string, std::string> folded_paths;
  std::uint64_t archive_size = kZipEndRecord + 2 * kZipMemberOverhead + snapshot.size() +
                               2 * (std::string_view(kWorkspaceSnapshotName).size() +
                                    std::string_view(kWorkspaceManifestName).size());
  for (const auto& reference : referenced_paths(*parsed)) {
    auto found = find_package_file(root, reference);
    if (!found) return failure(found.error());
    if (!*found || is_session_lock_path((*found)->path)) continue;
    const PackageFile& f = **found;
    WorkspaceArchiveFile row;
    row.original_path = f.path;
    row.archive_path = kWorkspaceFilesPrefix + f.path;
    row.target_kind = workspace_archive_target_kind(f.path);
    const std::size_t slash = f.path.rfind('/');
    row.file_name = sanitize_file_name(slash == std::string::npos ? f.path : f.path.substr(slash + 1), "workspace-file");
    if (auto st = check_package_file(f, row.target_kind, folded_paths); !st) return failure(st.error());
    if (manifest.files.size() >= kWorkspaceMaxManifestRows)
      return failure("Workspace references too many files for one package. Maximum is " +
                     std::to_string(kWorkspaceMaxManifestRows) + ".");
    archive_size += kZipMemberOverhead + 2 * row.archive_path.size() + static_cast<std::uint64_t>(f.info.st_size);
    entries.push_back(archive_file_entry(row.archive_path, f.file, f.info));
    manifest.files.push_back(std::move(row));
  }

  auto manifest_text = encode_workspace_manifest(manifest);
  if (!manifest_text) return failure(manifest_text.error());
  if (manifest_text->size() > kWorkspaceManifestLimit)
    return failure("Workspace package manifest is too large. Maximum is " + size_text(kWorkspaceManifestLimit) + ".");
  archive_size += manifest_text->size();
  // The import limits the package file, and so also what it expands to.
  if (archive_size > kWorkspacePackageLimit)
    return failure("Workspace package is too large (over " + size_text(kWorkspacePackageLimit) + ").");

  entries.insert(entries.begin(), archive_bytes_entry(kWorkspaceSnapshotName, bytes_of(snapshot)));
  entries.insert(entries.begin(), archive_bytes_entry(kWorkspaceManifestName, bytes_of(*manifest_text)));
  sort_archive_entries(entries);
  if (auto st = write_archive_to_target(target, entries, "workspace-zip-tmp"); !st) return failure(st.error());
  return manifest.files.size() + 2;
}

Result<std::size_t> write_investigation_archive_atomically(const fspath::path& root, const fspath::path& target) {
  std::string prefix = sanitize_folder_name(investigation_name(root));
  if (prefix.empty()) prefix = "Tavlo Viewer Investigation";

  // An archive saved inside the folder must not contain its previous self. Compared by identity,
  // which also catches a target reached through another name.
  std::optional<std::pair<dev_t, ino_t>> target_identity;
  if (struct stat st {}; file_system().stat(target.string(), &st) == 0) target_identity = {st.st_dev, st.st_ino};

  std::vector<InvestigationArchiveEntry> entries;
  std::uint64_t total = 0;
  // Folders still to list, by path and root-relative path ("" for the root).
  std::vector<std::pair<fspath::path, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [folder, folder_relative] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names;
    if (file_system().list_dir(folder.string(), names) != 0) {
      // A sub-folder removed since it was listed simply has nothing left to archive.
      if (errno == ENOENT && !folder_relative.empty()) continue;
      return failure("Could not inspect investigation folder: " + os_error_text(errno));
    }
    for (const auto& name : names) {
      const fspath::path path = folder / name;
      struct stat st {};
      if (file_system().lstat(path.string(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed while we walk, by a save or the journal
        return failure("Could not inspect investigation file: " + os_error_text(errno));
      }
      if (S_ISLNK(st.st_mode)) return failure("Workspace export cannot include symlinks.");
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return failure("Archive file path contains unsupported components.");
      if (!is_valid_utf8(name)) return failure("Archive file path contains invalid Unicode.");
      const std::string relative = folder_relative.empty() ? name : folder_relative + "/" + name;
      // An extractor on another system may take a backslash for a folder separator.
      if (name.find('\\') != std::string::npos)
        return failure("The investigation file \"" + relative +
                       "\" has a backslash in its name, which other systems read as a folder separator. Rename it and export again.");
      if (folder_relative.empty() && (name == "cache" || name == "exports")) continue;
      if (starts_with(relative, ".tavlo/recovery-") || starts_with(relative, ".tavlo/.recovery-")) continue;
      if (is_session_lock_path(relative)) continue;
      if (is_temporary_sibling_name(name)) continue;

      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(path, relative);
      } else if (S_ISREG(st.st_mode)) {
        // Every part of `path` was inspected without following links and none was a link, so it
        // is already canonical and inside the root; the writer's identity check at open catches
        // a folder swapped for a link after this.
        if (target_identity && st.st_dev == target_identity->first && st.st_ino == target_identity->second) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + size;
        if (total > kInvestigationArchiveLimit)
          return failure("Workspace archive is too large (over " + size_text(kInvestigationArchiveLimit) + ").");
        entries.push_back(archive_file_entry(prefix + "/" + relative, path, st));
      }
      // Devices, pipes and sockets are not investigation data.
    }
  }

  sort_archive_entries(entries);
  if (auto st = write_archive_to_target(target, entries, "zip-tmp"); !st) return failure(st.error());
  return entries.size();
}

}  // namespace tavlo
