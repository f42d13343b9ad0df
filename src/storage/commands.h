#pragma once
// The storage commands' bodies: investigation folders, the recovery journal, stored files and the
// global configuration file. Plain functions over plain inputs; each answers its JSON value or its
// one English sentence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/outcome.h"
#include "dialogs/file_dialogs.h"
#include "storage/authorized_roots.h"

namespace tavlo {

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

// The per-user configuration folder: $XDG_CONFIG_HOME when set and absolute, else ~/.config.
std::filesystem::path default_config_root();

}  // namespace tavlo
