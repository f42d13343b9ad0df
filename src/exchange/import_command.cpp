/*
 * Lets the user pick a workspace package and imports it into an authorised investigation folder,
 * answering the import's record as JSON. The folder is authorised and its structure prepared
 * before the dialog opens, so the import itself starts with a usable root.
 */
#include "exchange/commands.h"
#include "exchange/workspace_import.h"
#include "fs/file_safety.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"

namespace tavlo {

Outcome import_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path) {
  auto root = resolve_authorized_investigation_root(roots, trim_unicode_whitespace(investigation_path));
  if (!root) return Outcome::fail(root.error());
  if (auto st = ensure_investigation_structure(*root); !st) return Outcome::fail(st.error());

  DialogRequest request;
  request.title = "Import Tavlo Viewer Workspace";
  // Where our own workspace exports go; the investigation folder when that cannot be made safe.
  auto exports = ensure_safe_child_dir(*root, "exports/workspaces");
  request.starting_folder = exports ? *exports : *root;
  request.filters.push_back({"Tavlo Viewer workspace", {"zip", "tavlo-workspace"}});

  // Two layers: the outer result fails when the dialog does, and the inner one is empty when the
  // user cancels, which is answered with null and not as an error.
  auto chosen = ask_dialog(dialogs, &FileDialogs::choose_file, request, "Could not open workspace import picker: ");
  if (!chosen) return Outcome::fail(chosen.error());
  if (!*chosen) return Outcome::ok(nullptr);

  auto record = import_workspace_archive_into_root(*root, **chosen);
  if (!record) return Outcome::fail(record.error());
  return Outcome::ok(workspace_import_record_json(*record));
}

}  // namespace tavlo
