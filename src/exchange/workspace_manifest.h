#pragma once
// The workspace package format as both its writer and its importer see it: the manifest records,
// the member names and the two name rules they share, so a package we write is one we accept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/result.h"

namespace tavlo {

inline constexpr const char* kWorkspacePackageType = "tavlo-workspace";
inline constexpr std::uint32_t kWorkspacePackageVersion = 1;
inline constexpr const char* kWorkspaceManifestName = "manifest.json";
inline constexpr const char* kWorkspaceSnapshotName = "workspace.tavlo";
inline constexpr const char* kWorkspaceFilesPrefix = "files/";

// Limits of the package reader; the writer checks the same ones so it never makes a package that
// the import would refuse.
inline constexpr std::uint64_t kWorkspacePackageLimit = 536'870'912;      // package file and expanded total
inline constexpr std::uint64_t kWorkspaceMemberLimit = 104'857'600;       // any member, uncompressed
inline constexpr std::uint64_t kWorkspaceManifestLimit = 4'194'304;       // "manifest.json"
inline constexpr std::uint64_t kWorkspaceImageMemberLimit = 5'242'880;    // a row of kind "image"
inline constexpr std::uint64_t kWorkspaceOtherMemberLimit = 26'214'400;   // any other row
inline constexpr std::size_t kWorkspaceMaxMembers = 8192;
inline constexpr std::size_t kWorkspaceMaxManifestRows = 8190;
inline constexpr std::size_t kWorkspaceMaxTitleBytes = 240;
inline constexpr std::size_t kWorkspaceMaxFileNameBytes = 255;
inline constexpr std::size_t kZipEntryNameMaxBytes = 512;
inline constexpr std::size_t kZipEntryNameMaxParts = 16;

// One referenced file. JSON keys, in this order: "originalPath", "archivePath", "targetKind",
// "fileName"; all required when read back.
struct WorkspaceArchiveFile {
  std::string original_path;  // canonical root-relative path in the exporting investigation
  std::string archive_path;   // "files/" + original_path
  std::string target_kind;    // workspace_archive_target_kind(original_path)
  std::string file_name;      // last part of original_path, cleaned
};

// "manifest.json". JSON keys, in this order: "packageType", "version", "title", "workspaceFile",
// "files"; all required, no others, none twice when read back.
struct WorkspaceArchiveManifest {
  std::string package_type = kWorkspacePackageType;
  std::uint32_t version = kWorkspacePackageVersion;
  std::string title;
  std::string workspace_file = kWorkspaceSnapshotName;
  std::vector<WorkspaceArchiveFile> files;
};

// The manifest as written: keys in the order above, two spaces per level, no final newline.
Result<std::string> encode_workspace_manifest(const WorkspaceArchiveManifest& manifest);

// The canonical member name: "\" becomes "/", anything that could escape or confuse a folder
// ("..", absolute, colon, control characters, over 512 bytes or 16 parts) is refused.
Result<std::string> normalize_zip_entry_name(std::string_view name);

// The lower-case form under which two member names or paths count as the same file (Unicode
// simple case mapping), since a package may be unpacked on a case-insensitive file system.
std::string fold_entry_name_case(std::string_view name);

// "image", "source-csv", "source-json" or "attachment", by plain prefix of the trimmed path.
std::string workspace_archive_target_kind(std::string_view path);

}  // namespace tavlo
