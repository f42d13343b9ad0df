/*
 * Provides the commands that create, open, save and pick investigations, turning the results of
 * the folder functions into Outcome values. Opening, by path or through the picker, ends with the
 * folder authorised for this session, which saving requires. Creating requires an authorised
 * parent, which the parent picker registers. The session state lives in the
 * AuthorizedInvestigationRoots that each command receives.
 */
#include "storage/commands.h"
#include "fs/file_safety.h"
#include "storage/investigation_folders.h"

namespace tavlo {

namespace {

Outcome answer(Result<Json> result) {
  if (!result) return Outcome::fail(result.error());
  return Outcome::ok(std::move(*result));
}

// Open and pick: read the record (taking the session lock), then authorise its folder.
Outcome open_and_register(AuthorizedInvestigationRoots& roots, const std::string& path) {
  auto record = read_investigation_record(roots, path);
  if (!record) return Outcome::fail(record.error());
  // Registered only after the read succeeded, so a folder that is not a valid investigation gains
  // no authorisation here. "path" holds the canonical root, not the text the caller gave.
  if (auto registered = register_authorized_investigation_root(roots, (*record)["path"].get<std::string>()); !registered)
    return Outcome::fail(registered.error());
  return Outcome::ok(std::move(*record));
}

}  // namespace

Outcome create_investigation(AuthorizedInvestigationRoots& roots, const std::string& parent_path, const std::string& name,
                             const std::string& snapshot) {
  return answer(create_investigation_folder(roots, parent_path, name, snapshot));
}

Outcome open_investigation(AuthorizedInvestigationRoots& roots, const std::string& path) {
  return open_and_register(roots, path);
}

Outcome save_investigation(AuthorizedInvestigationRoots& roots, const std::string& path, const std::string& snapshot) {
  auto root = resolve_authorized_investigation_root(roots, path);
  if (!root) return Outcome::fail(root.error());
  // The canonical root is passed on instead of the caller's text, so the write is aimed at the
  // path that was checked.
  return answer(write_investigation_snapshot(path_to_string(*root), snapshot));
}

Outcome pick_investigation_folder(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs) {
  DialogRequest request;
  request.title = "Open Tavlo Viewer Investigation";
  auto chosen = ask_dialog(dialogs, &FileDialogs::choose_folder, request, "Could not open folder picker: ");
  if (!chosen) return Outcome::fail(chosen.error());
  // An empty choice is not an error: it is answered as success with null, and nothing is opened or
  // authorised.
  if (!*chosen) return Outcome::ok(nullptr);
  return open_and_register(roots, (*chosen)->string());
}

Outcome pick_investigation_parent_folder(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs) {
  DialogRequest request;
  request.title = "Choose Investigation Location";
  auto chosen = ask_dialog(dialogs, &FileDialogs::choose_folder, request, "Could not open folder picker: ");
  if (!chosen) return Outcome::fail(chosen.error());
  if (!*chosen) return Outcome::ok(nullptr);
  // Authorises the folder only as a place to create in; saving checks the separate set of
  // investigations.
  auto parent = register_authorized_creation_parent(roots, (*chosen)->string());
  if (!parent) return Outcome::fail(parent.error());
  return Outcome::ok(path_to_string(*parent));
}

}  // namespace tavlo
