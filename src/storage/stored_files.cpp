/*
 * Stores bytes in an investigation's folder and reads them back. Both directions begin by
 * resolving the caller's folder against the authorized roots, and both work on canonical paths so
 * that links are judged by where they lead. Storing takes its sub-folder, fallback name and size
 * limit from a kind text, while reading has no kind and takes its limit from the file's real
 * location.
 */
#include "storage/stored_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "storage/commands.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"

namespace tavlo {

namespace stdfs = std::filesystem;

// Matching is exact and case-sensitive after trimming: " source-csv " selects sources/csv, but
// "CSV" falls through to attachments. An unknown or empty kind is not an error, so callers get no
// signal of a misspelt one.
StoredFileKind stored_file_kind(std::string_view kind_text) {
  const std::string_view kind = trim_unicode_whitespace(kind_text);
  if (kind == "csv" || kind == "source-csv" || kind == "csv-source") return {"sources/csv", "source.csv", kStoredFileLimit};
  if (kind == "json" || kind == "source-json" || kind == "json-source") return {"sources/json", "source.json", kStoredFileLimit};
  if (kind == "image" || kind == "images") return {"assets/images", "image", kImageLimit};
  return {"assets/attachments", "attachment", kStoredFileLimit};
}

Outcome store_investigation_file(AuthorizedInvestigationRoots& roots, const std::string& investigation_path,
                                 const std::string& target_kind, const std::string& file_name, const Bytes& bytes) {
  auto root = resolve_authorized_investigation_root(roots, trim_unicode_whitespace(investigation_path));
  if (!root) return Outcome::fail(root.error());
  if (bytes.empty()) return Outcome::fail("Cannot store an empty file.");
  const StoredFileKind kind = stored_file_kind(target_kind);
  // Empty and oversized input is refused before the folder steps below, so a rejected request does
  // not get as far as preparing storage.
  if (auto st = enforce_size_limit("Investigation file", bytes.size(), kind.limit); !st) return Outcome::fail(st.error());
  if (auto st = ensure_investigation_structure(*root); !st) return Outcome::fail(st.error());
  auto folder = ensure_safe_child_dir(*root, kind.subdir);
  if (!folder) return Outcome::fail(folder.error());
  std::string canonical;
  // The resolved path is both tested for containment and used to build the target. Testing one
  // path and writing through another would let a linked sub-folder lead elsewhere.
  if (fs::file_system().realpath(folder->string(), canonical) != 0)
    return Outcome::fail("Could not verify investigation storage folder: " + fs::os_error_text(errno));
  if (!path_is_inside(canonical, *root))
    return Outcome::fail("Investigation storage folder resolves outside the investigation folder.");
  const std::string name = sanitize_file_name(file_name, kind.fallback_name);
  auto target = unique_child_path(canonical, name);
  if (!target) return Outcome::fail(target.error());
  if (auto st = write_bytes_atomically(*target, bytes, "investigation file"); !st) return Outcome::fail(st.error());
  auto file = canonicalize_child_file(*root, *target, "Investigation file");
  if (!file) return Outcome::fail(file.error());
  auto relative = relative_path_string(*root, *file);
  if (!relative) return Outcome::fail(relative.error());
  // The name is read back from the final path because sanitizing and the search for a unique name
  // may both have changed the requested one.
  return Outcome::ok(Json{{"path", path_to_string(*file)},
                          {"relativePath", *relative},
                          {"fileName", path_to_string(file->filename())},
                          {"savedAt", now_stamp()}});
}

Outcome read_investigation_file(AuthorizedInvestigationRoots& roots, const std::string& investigation_path,
                                const std::string& relative_path) {
  auto root = resolve_authorized_investigation_root(roots, trim_unicode_whitespace(investigation_path));
  if (!root) return Outcome::fail(root.error());
  auto candidate = resolve_safe_relative_path(*root, relative_path);
  if (!candidate) return Outcome::fail(candidate.error());
  auto file = canonicalize_child_file(*root, *candidate, "Investigation file");
  if (!file) return Outcome::fail(file.error());
  // A directory or device gets the same answer as a missing file; only regular files go on to be
  // read.
  struct stat st {};
  if (fs::file_system().stat(file->string(), &st) != 0 || !S_ISREG(st.st_mode))
    return Outcome::fail("Investigation file was not found.");
  // Decided on where the file really is, component by component: "./assets/images/a.png" and a
  // link into assets/images get the image limit too; "assets/imagesX" does not.
  auto relative = relative_path_string(*root, *file);
  // If no relative path can be formed, the general limit applies instead of failing the read.
  const bool image = relative && path_is_inside(stdfs::path(*relative), "assets/images");
  auto bytes = read_bytes_file_with_limit(*file, "investigation file", image ? kImageLimit : kStoredFileLimit);
  if (!bytes) return Outcome::fail(bytes.error());
  return Outcome::ok(Json::binary(std::move(*bytes)));
}

}  // namespace tavlo
