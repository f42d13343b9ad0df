#pragma once
// Investigation folders: their layout and file names, authorisation of folders for this session,
// and reading and writing the investigation file. Shared by the storage and exchange commands.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "fs/result.h"
#include "storage/authorized_roots.h"

namespace tavlo {

inline constexpr const char* kInvestigationFileName = "investigation.tavlo";
inline constexpr const char* kMetadataFolder = ".tavlo";
inline constexpr const char* kSessionLockName = "session.lock";

// The standard folders, created in this order.
inline constexpr std::array<const char*, 13> kStandardFolders = {
    "assets",           "assets/images",       "assets/attachments",       "sources/csv",   "sources/json",
    "exports/csv/graphs", "exports/csv/labels", "exports/csv/transactions", "exports/png",   "exports/investigations",
    "exports/workspaces", "cache",              ".tavlo"};

// The investigation file names, newest first; only the first is ever written.
inline constexpr std::array<const char*, 4> kInvestigationFileCandidates = {
    "investigation.tavlo", "investigation.crp", ".tavlo/investigation.json", ".crp/investigation.json"};

Result<std::filesystem::path> resolve_authorized_investigation_root(AuthorizedInvestigationRoots& roots,
                                                                    std::string_view path_text);
Result<std::filesystem::path> register_authorized_investigation_root(AuthorizedInvestigationRoots& roots,
                                                                     std::string_view path_text);
Result<std::filesystem::path> register_authorized_creation_parent(AuthorizedInvestigationRoots& roots,
                                                                  std::string_view path_text);

Status validate_investigation_root(std::string_view path_text);
// `created`, when given, receives every folder this call made.
Status ensure_investigation_structure(const std::filesystem::path& root,
                                      std::vector<std::filesystem::path>* created = nullptr);
std::optional<std::filesystem::path> resolve_investigation_file(const std::filesystem::path& root);
std::string investigation_name(const std::filesystem::path& root);

// Takes this program's session lock of an investigation. Fails only when another live process
// holds it; a folder where no lock file can be made (read-only media) opens unlocked.
Status acquire_investigation_session_lock(AuthorizedInvestigationRoots& roots, const std::filesystem::path& root);

// The open form of the record. Takes the session lock before touching the recovery journal.
Result<Json> read_investigation_record(AuthorizedInvestigationRoots& roots, std::string_view path_text);
// The save form of the record.
Result<Json> write_investigation_snapshot(std::string_view root_text, std::string_view snapshot);

// Create: the snapshot is checked before anything is made on disk, and a failure after that
// removes exactly what this call made, so a retry with the same name works.
Result<Json> create_investigation_folder(AuthorizedInvestigationRoots& roots, std::string_view parent_text,
                                         std::string_view name, std::string_view snapshot);

// The checks a snapshot passes before it is written: not blank, within 100 MiB, valid.
Status check_investigation_snapshot(std::string_view snapshot);

}  // namespace tavlo
