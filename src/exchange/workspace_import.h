#pragma once
// Import of a workspace package into an investigation. The package is hostile input: its ZIP
// structure, every member, the manifest and the snapshot are checked, and every size, count and
// ratio limit is enforced from the central directory before a byte is inflated. Files are
// extracted into a private staging folder, placed under free names and installed with roll-back;
// on any failure the investigation is left as it was and one sentence explains why.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "exchange/workspace_manifest.h"
#include "exchange/zip_reader.h"
#include "fs/result.h"

namespace tavlo {

struct WorkspaceArchiveImportRecord {
  std::string title;
  std::string file_name;
  std::string snapshot;
};

// {"title", "fileName", "snapshot"} as the page receives it.
Json workspace_import_record_json(const WorkspaceArchiveImportRecord& record);

struct WorkspaceArchiveCatalogEntry {
  std::size_t index = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

struct WorkspaceArchiveCatalog {
  zip::ZipReader reader;
  std::map<std::string, WorkspaceArchiveCatalogEntry, std::less<>> entries;
};

// The root must be canonical, authorised and hold its standard structure.
Result<WorkspaceArchiveImportRecord> import_workspace_archive_into_root(const std::filesystem::path& root,
                                                                        const std::filesystem::path& package);

// Size, end record and central directory checks up to a catalogue of well-formed members with
// exactly one "manifest.json". Nothing is decoded.
Result<WorkspaceArchiveCatalog> open_workspace_archive_catalog(const std::filesystem::path& package);
Result<std::vector<std::uint8_t>> read_workspace_archive_entry(WorkspaceArchiveCatalog& catalog, std::string_view name);
// Answers the new running total of uncompressed bytes.
Result<std::uint64_t> validate_workspace_archive_entry_limits(std::string_view name, std::uint64_t compressed_size,
                                                              std::uint64_t uncompressed_size, std::uint64_t running_total);
Status validate_workspace_archive_file_mode(std::uint32_t external_attributes, std::uint8_t host_system);
// Every key required, none twice, none unknown; any fault is "Workspace package manifest is invalid.".
Result<WorkspaceArchiveManifest> parse_workspace_archive_manifest(std::string_view text);

// Removes the staging folders in the system's temporary folder that an import killed midway left:
// only folders of our own naming, owned by this user, whose process is gone. Answers how many went.
std::size_t remove_stale_import_staging();

}  // namespace tavlo
