/*
 * Checks the request, asks the user for a target, writes the file there and answers the path
 * really used, which can differ from the one typed. Single files and archives share the dialog
 * loop and the choice of starting folder, but differ in how they treat the extension: single files
 * have it forced, archives only have a missing one added. Nothing is written to the target until
 * the dialog has settled on a name, and a cancelled dialog ends as a success with null.
 */
#include "exchange/commands.h"
#include "exchange/archive_export.h"
#include "fs/file_safety.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"

namespace tavlo {
namespace {

// 100 * 1024 * 1024 bytes, that is 100 MiB.
constexpr std::uint64_t kExportFileLimit = 104'857'600;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The folder inside the investigation a save dialog starts in, made when missing; the
// investigation folder itself when it cannot be made; none for kinds without one.
std::optional<fspath::path> export_default_directory(const std::optional<fspath::path>& root, std::string_view kind_text,
                                                     std::string_view category_text) {
  // Without a root there is nowhere to make a folder, so the dialog gets no starting folder.
  if (!root) return std::nullopt;
  const std::string kind = trimmed(kind_text), category = trimmed(category_text);
  const char* folder = nullptr;
  if (kind == "csv") {
    // Singular and plural spellings are both accepted. A blank or unknown csv category is no error
    // and falls through to the transactions folder.
    if (category == "graph" || category == "graphs") folder = "exports/csv/graphs";
    else if (category == "label" || category == "labels" || category == "labelbook") folder = "exports/csv/labels";
    else folder = "exports/csv/transactions";
  } else if (kind == "png") {
    folder = "exports/png";
  } else if (kind == "zip") {
    // Whatever is not a workspace counts as an investigation archive, so the "investigation"
    // category is matched by no test of its own.
    folder = category == "workspace" || category == "workspaces" ? "exports/workspaces" : "exports/investigations";
  } else {
    return std::nullopt;
  }
  auto made = ensure_safe_child_dir(*root, folder);
  return made ? *made : *root;
}

// Keys are matched exactly. "workspace-zip" exists only as a filter key: for the starting folder
// both archives pass the kind "zip" and differ by category. An unknown key shows all files rather
// than failing.
void add_export_filter(DialogRequest& request, std::string_view key) {
  if (key == "workspace-zip") request.filters.push_back({"Tavlo Viewer workspace", {"zip", "tavlo-workspace"}});
  else if (key == "csv") request.filters.push_back({"CSV", {"csv"}});
  else if (key == "png") request.filters.push_back({"PNG", {"png"}});
  else if (key == "zip") request.filters.push_back({"Tavlo Viewer investigation archive", {"zip"}});
  else request.filters.push_back({"All files", {"*"}});
}

// The path an export is written to, given the one the user chose.
using ExtensionRule = fspath::path (*)(const fspath::path& chosen, std::string_view extension);

// Replaces a wrong extension instead of adding to it: with "csv", "chart" and "chart.txt" both
// become "chart.csv". The comparison is case-sensitive, so "chart.CSV" also turns into
// "chart.csv", which counts as a changed name in `choose_export_target`.
fspath::path force_extension(const fspath::path& chosen, std::string_view extension) {
  fspath::path out = chosen;
  if (chosen.extension().string() != "." + std::string(extension)) out.replace_extension(std::string(extension));
  return out;
}

// Leaves any extension the user typed, even an unrelated one: "case.zip" stays, while "case" with
// "tavlo-workspace.zip" becomes "case.tavlo-workspace.zip".
fspath::path add_missing_extension(const fspath::path& chosen, std::string_view extension) {
  if (!chosen.extension().empty()) return chosen;
  fspath::path out = chosen;
  out += "." + std::string(extension);
  return out;
}

// Three outcomes in two fields: a path, an error, or neither when the user cancelled. `path` is
// empty for both of the last two, so callers must test `error` first or a failed dialog would pass
// for a cancelled one.
struct SaveChoice {
  std::optional<fspath::path> path;  // nullopt: cancelled
  std::string error;                 // the dialog task itself failed
};

// Runs the save dialog. The dialog asks before replacing the file the user named; when we change
// that name (adding or correcting the extension) and the new name is taken, the user is asked
// again with the new name, so no file is ever replaced without their say.
SaveChoice choose_export_target(FileDialogs& dialogs, DialogRequest request, ExtensionRule rule,
                                std::string_view extension) {
  // If the user types "a" and "a.csv" exists, the dialog reopens suggesting "a.csv". Accepting
  // that leaves the rule nothing to change, so target and choice are equal and the loop ends. This
  // relies on a rule returning its own results unchanged, which a new rule must also do.
  for (;;) {
    auto chosen = ask_dialog(dialogs, &FileDialogs::choose_save_location, request, "");
    if (!chosen) return {std::nullopt, chosen.error()};
    if (!*chosen) return {};
    fspath::path target = rule(**chosen, extension);
    // The link itself is tested, not what it points to, so a dangling link also counts as a taken
    // name.
    if (target == **chosen || !exists_no_follow(target)) return {target, {}};
    request.suggested_name = path_to_string(target.filename());
    request.starting_folder = target.parent_path();
  }
}

Outcome answer_saved_path(const fspath::path& path) { return Outcome::ok(path_to_string(path)); }

// What differs between the two archive exports. `category` picks the starting folder, `filter` is
// a key of `add_export_filter`, and `extension` has no leading dot because `add_missing_extension`
// puts it in.
struct ArchiveCommand {
  const char* title;
  const char* fallback_name;
  const char* category;
  const char* filter;
  const char* extension;
};

// Both archive exports: authorised folder, its structure, the save dialog, then `write`.
template <class Writer>
Outcome run_archive_export(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                           const std::string& investigation_path, const std::string& default_file_name,
                           const ArchiveCommand& command, Writer write) {
  auto root = resolve_authorized_investigation_root(roots, trimmed(investigation_path));
  if (!root) return Outcome::fail(root.error());
  // Done before the dialog opens, so a folder that cannot be prepared is reported before the user
  // has picked a name.
  if (auto st = ensure_investigation_structure(*root); !st) return Outcome::fail(st.error());
  DialogRequest request;
  request.title = command.title;
  request.suggested_name = sanitize_file_name(trimmed(default_file_name), command.fallback_name);
  request.starting_folder = export_default_directory(*root, "zip", command.category);
  add_export_filter(request, command.filter);
  auto choice = choose_export_target(dialogs, std::move(request), add_missing_extension, command.extension);
  if (!choice.error.empty()) return Outcome::fail("Could not open workspace export picker: " + choice.error);
  // Null tells the caller that the user cancelled; `write` is not called.
  if (!choice.path) return Outcome::ok(nullptr);
  if (auto written = write(*root, *choice.path); !written) return Outcome::fail(written.error());
  return answer_saved_path(*choice.path);
}

}  // namespace

// The content checks come before the dialog, so the user is not asked for a name for data that
// would be refused. The kind is trimmed but case-sensitive: " csv " passes, "CSV" does not.
Outcome export_file(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs, const std::string& investigation_path,
                    const std::string& default_file_name, const std::string& file_kind,
                    const std::optional<std::string>& export_category, const Bytes& bytes) {
  const std::string kind = trimmed(file_kind);
  if (kind != "csv" && kind != "png") return Outcome::fail("Only CSV and PNG exports are supported.");
  const std::string name = trimmed(default_file_name);
  if (name.empty()) return Outcome::fail("Export file name is required.");
  if (bytes.empty()) return Outcome::fail("Cannot export an empty file.");
  if (auto st = enforce_size_limit("Export file", bytes.size(), kExportFileLimit); !st) return Outcome::fail(st.error());

  // Without an authorised investigation the dialog simply opens where the system chooses.
  std::optional<fspath::path> root;
  // A failed lookup is dropped on purpose: the root only chooses the starting folder here, and the
  // bytes go wherever the user says.
  if (auto resolved = resolve_authorized_investigation_root(roots, trimmed(investigation_path))) root = *resolved;
  DialogRequest request;
  request.title = "Export Tavlo Viewer File";
  request.suggested_name = name;
  request.starting_folder = export_default_directory(root, kind, export_category.value_or(""));
  add_export_filter(request, kind);
  // The kind doubles as the extension, which works because only "csv" and "png" get this far.
  auto choice = choose_export_target(dialogs, std::move(request), force_extension, kind);
  if (!choice.error.empty()) return Outcome::fail("Could not open export picker: " + choice.error);
  if (!choice.path) return Outcome::ok(nullptr);
  if (auto st = write_bytes_atomically(*choice.path, bytes, "export"); !st) return Outcome::fail(st.error());
  return answer_saved_path(*choice.path);
}

Outcome export_investigation_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                     const std::string& investigation_path, const std::string& default_file_name) {
  static constexpr ArchiveCommand command{"Export Tavlo Viewer Investigation", "tavlo-investigation.zip",
                                          "investigation", "zip", "zip"};
  return run_archive_export(roots, dialogs, investigation_path, default_file_name, command,
                            [](const fspath::path& root, const fspath::path& target) {
                              return write_investigation_archive_atomically(root, target);
                            });
}

Outcome export_workspace_archive(AuthorizedInvestigationRoots& roots, FileDialogs& dialogs,
                                 const std::string& investigation_path, const std::string& default_file_name,
                                 const std::string& title, const std::string& snapshot) {
  static constexpr ArchiveCommand command{"Export Tavlo Viewer Workspace", "tavlo-workspace.tavlo-workspace.zip",
                                          "workspace", "workspace-zip", "tavlo-workspace.zip"};
  // Capturing by reference is fine because the writer runs before `run_archive_export` returns,
  // while `title` and `snapshot` are still alive.
  return run_archive_export(roots, dialogs, investigation_path, default_file_name, command,
                            [&](const fspath::path& root, const fspath::path& target) {
                              return write_workspace_archive_atomically(root, target, title, snapshot);
                            });
}

}  // namespace tavlo
