#pragma once
// Where the files of an imported workspace package land: a free name in the sub-folder of their
// kind, the snapshot's paths pointed at those places, and installation that removes what it wrote
// when any file fails. Works on staged files only; the package itself is read elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/result.h"

namespace tavlo {

struct PlannedImportTarget {
  std::filesystem::path absolute;
  std::string relative;  // root-relative, "/" separators
};

// Lower-cased full paths already chosen by this import, so two files never differ only in case.
// The case-folded paths planned so far in one import, and per folder and name the numbered name
// to try next, so that thousands of members of one name each find a free name in one step
// instead of walking past every name already taken.
struct ImportReservations : std::set<std::string> {
  std::map<std::string, int> next_counter;
};

Result<PlannedImportTarget> planned_workspace_import_target(const std::filesystem::path& root, std::string_view target_kind,
                                                            std::string_view file_name, ImportReservations& reservations);

// originalPath -> new root-relative path.
using ImportPathMap = std::map<std::string, std::string, std::less<>>;

// Points "imagePath" of custom elements (dropping their inline "imageSrc") and "sourcePath" of
// datasets at their new places, matching paths as the exporter collected them (trimmed, "\" read
// as "/"); answers compact JSON with keys in byte order.
Result<std::string> rewrite_workspace_snapshot_paths(std::string_view snapshot, const ImportPathMap& paths);

struct ImportInstallItem {
  std::filesystem::path staged;
  std::filesystem::path target;
  std::string target_kind;
};

// Copies each staged file to its target, never over something that appeared there meanwhile. On
// the first failure every target this call wrote is removed again.
// `before_renames`, when given, runs once every file is written and flushed beside its target and
// before the first is renamed into place; its failure rolls everything back.
Status install_workspace_import_files(const std::vector<ImportInstallItem>& items,
                                      const std::function<Status()>& before_renames = {});

}  // namespace tavlo
