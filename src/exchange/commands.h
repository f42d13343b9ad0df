/*
 * Moves data between an investigation folder and a file the user picks in a dialog. Success
 * carries the saved path, or a JSON record for the import, and a cancelled dialog is also a
 * success, carrying null, so callers must tell null from a path.
 */
#pragma once
// The exchange commands' bodies: exports, investigation archives and workspace packages.
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/outcome.h"
#include "dialogs/file_dialogs.h"
#include "storage/authorized_roots.h"

namespace tavlo {

// Exports, archives and packages (src/exchange/export_commands.cpp)
Outcome export_file(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs, const std::string& investigation_path,
                    const std::string& default_file_name, const std::string& file_kind,
                    const std::optional<std::string>& export_category, const Bytes& bytes);
Outcome export_investigation_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                     const std::string& investigation_path, const std::string& default_file_name);
Outcome export_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path, const std::string& default_file_name,
                                 const std::string& title, const std::string& snapshot);
// Like the two archive exports, fails when the folder is not authorised; `export_file` alone
// carries on without one.
Outcome import_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path);

}  // namespace tavlo
