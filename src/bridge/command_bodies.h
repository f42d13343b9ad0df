#pragma once
// The bodies of the page's commands as plain functions over plain inputs. The bridge reads the
// JSON arguments (by their camelCase keys, in this order) and calls these; tests call them
// directly. Every body answers its JSON value or its one English sentence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "dialogs/file_dialogs.h"
#include "storage/authorized_roots.h"

namespace tavlo {

using Bytes = std::vector<std::uint8_t>;

// Investigation folders (src/storage/investigations.cpp)
Outcome create_investigation(AuthorizedInvestigationRoots& roots, const std::string& parent_path,
                             const std::string& name, const std::string& snapshot);
Outcome open_investigation(AuthorizedInvestigationRoots& roots, const std::string& path);
Outcome save_investigation(AuthorizedInvestigationRoots& roots, const std::string& path,
                           const std::string& snapshot);
Outcome pick_investigation_folder(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs);
Outcome pick_investigation_parent_folder(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs);

// Recovery journal (src/storage/recovery_journal.cpp)
Outcome write_investigation_recovery(AuthorizedInvestigationRoots& roots, const std::string& path,
                                     const std::string& snapshot, std::uint64_t dirty_revision);
Outcome delete_investigation_recovery(AuthorizedInvestigationRoots& roots, const std::string& path,
                                      std::optional<std::uint64_t> expected_dirty_revision);

// Stored files (src/storage/stored_files.cpp)
Outcome store_investigation_file(AuthorizedInvestigationRoots& roots, const std::string& investigation_path,
                                 const std::string& target_kind, const std::string& file_name, const Bytes& bytes);
Outcome read_investigation_file(AuthorizedInvestigationRoots& roots, const std::string& investigation_path,
                                const std::string& relative_path);

// Global configuration file (src/storage/global_config.cpp). `config_root` is the per-user
// configuration folder ($XDG_CONFIG_HOME, else ~/.config); the body adds "com.tavlo.viewer".
Outcome read_global_config(const std::filesystem::path& config_root);
Outcome write_global_config(const std::filesystem::path& config_root, const std::string& payload);

// Exports, archives and packages (src/exchange/export_commands.cpp)
Outcome export_file(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs, const std::string& investigation_path,
                    const std::string& default_file_name, const std::string& file_kind,
                    const std::optional<std::string>& export_category, const Bytes& bytes);
Outcome export_investigation_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                     const std::string& investigation_path, const std::string& default_file_name);
Outcome export_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path, const std::string& default_file_name,
                                 const std::string& title, const std::string& snapshot);
Outcome import_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path);

// The per-user configuration folder: $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::filesystem::path default_config_root();

}  // namespace tavlo
