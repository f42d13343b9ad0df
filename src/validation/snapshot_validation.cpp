#include "validation/snapshot_validation.h"

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "fs/file_safety.h"
#include "validation/json_reader.h"
#include "validation/quick_snapshot_check.h"

namespace tavlo {
namespace {

constexpr std::uint64_t kMaxMapEntries = 250000;

constexpr std::array<const char*, 12> kCountedMaps = {
    "labels",       "csvLabels",          "nodeNotes",          "manualNodes", "nodeChains",      "nodeNetworks",
    "nodePositions", "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules", "tokenPalette"};

std::string reduce_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status protected_walk(const Json& value, const std::string& path, std::string_view label, std::string_view own_key,
                      std::string_view parent_key) {
  if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& element : value) {
      if (auto st = protected_walk(element, path + "[" + std::to_string(i++) + "]", label, {}, own_key); !st) return st;
    }
    return {};
  }
  if (!value.is_object()) return {};
  const bool keys_are_data = is_user_keyed_map(own_key) || is_evidence_keyed_map(own_key, parent_key);
  for (const auto& [key, child] : value.items()) {
    const std::string child_path = path.empty() ? key : path + "." + key;
    if (!keys_are_data && is_protected_key(key))
      return failure(std::string(label) + " contains a protected credential or account field: " + child_path + ".");
    // A data key's value is a record again: its field names are checked, under no field name.
    if (auto st = protected_walk(child, child_path, label, keys_are_data ? std::string_view{} : std::string_view(key),
                                 keys_are_data ? std::string_view{} : own_key);
        !st)
      return st;
  }
  return {};
}

const std::array<const char*, 4> kSingleIdKeys = {"currentEvidenceId", "selectedEvidenceId", "previousEvidenceId",
                                                  "resultingEvidenceId"};
const std::array<const char*, 5> kIdListKeys = {"historyEvidenceIds", "candidateEvidenceIds", "acknowledgedEvidenceIds",
                                                "selectionUndoEvidenceIds", "selectionRedoEvidenceIds"};

template <std::size_t N>
bool one_of(const std::string& key, const std::array<const char*, N>& names) {
  for (const char* n : names)
    if (key == n) return true;
  return false;
}

void collect_references(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_references(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, child] : value.items()) {
    if (child.is_string() && one_of(key, kSingleIdKeys)) {
      if (!child.get_ref<const std::string&>().empty()) out.push_back(child.get<std::string>());
    } else if (child.is_array() && one_of(key, kIdListKeys)) {
      for (const auto& id : child)
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) out.push_back(id.get<std::string>());
    }
    collect_references(child, out);
  }
}

bool protected_reduced_key(std::string_view reduced) {
  if (reduced.size() < 6) return false;  // shorter than every protected name and suffix
  static constexpr std::string_view names[] = {"password", "passphrase", "accountemail", "tronscanapikey", "etherscanapikey",
                                               "alchemysolanaapikey", "lifiapikey", "debridgeapikey", "tavloapitoken"};
  for (std::string_view name : names)
    if (reduced == name) return true;
  return reduced.find("credential") != std::string_view::npos || reduced.find("keyring") != std::string_view::npos ||
         ends_with(reduced, "apikey") || ends_with(reduced, "apitoken");
}

}  // namespace

bool is_user_keyed_map(std::string_view key) {
  if (key.empty()) return false;  // list elements and records under data keys: the common case
  static const std::set<std::string_view> names = {
      "labels",        "csvLabels",          "clusterLabels",      "nodeNotes",   "manualNodes",     "nodeChains",
      "nodeNetworks",  "nodePositions",      "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes",
      "hiddenEdgeRules", "hiddenTransactions", "expandedLeafClusters", "tokenPalette", "tokenCounts"};
  return names.count(key) != 0;
}

bool is_evidence_keyed_map(std::string_view key, std::string_view parent_key) {
  const bool in_ledger = parent_key == "attributionEvidencePackage" || parent_key == "attributionEvidence" ||
                         parent_key == "attributionState";
  return in_ledger && (key == "versions" || key == "verification" || key == "subjects");
}

bool is_counted_map(std::string_view key) {
  for (const char* name : kCountedMaps)
    if (key == name) return true;
  return false;
}

bool is_protected_key(std::string_view key) {
  // Reduce into a stack buffer: this runs for every key of every snapshot.
  char buffer[256];
  std::size_t n = 0;
  for (char c : key) {
    char lower;
    if (c >= 'A' && c <= 'Z') lower = static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) lower = c;
    else continue;
    if (n == sizeof buffer) {
      const std::string reduced = reduce_key(key);
      return protected_reduced_key(reduced);
    }
    buffer[n++] = lower;
  }
  return protected_reduced_key(std::string_view(buffer, n));
}

Status validate_json_depth(const Json& value, int depth) {
  if (depth > kSnapshotMaxDepth)
    return failure("Imported JSON exceeds the maximum nesting depth of " + std::to_string(kSnapshotMaxDepth) + ".");
  if (value.is_array() || value.is_object()) {
    for (const auto& child : value) {
      if (auto st = validate_json_depth(child, depth + 1); !st) return st;
    }
  }
  return {};
}

Status validate_protected_snapshot_value(const Json& value, const std::string& path, std::string_view label) {
  return protected_walk(value, path, label, {}, {});
}

Status validate_workspace_attribution_references(const Json& snapshot) {
  const auto package_it = snapshot.find("attributionEvidencePackage");
  if (package_it == snapshot.end()) return {};
  const Json& package = *package_it;
  const Json* versions = nullptr;
  if (package.is_object()) {
    auto it = package.find("versions");
    if (it != package.end() && it->is_object()) versions = &*it;
  }
  if (!versions) return failure("Workspace attribution evidence is invalid.");
  for (const auto& [id, version] : versions->items()) {
    const auto evidence = version.is_object() ? version.find("evidenceId") : version.end();
    if (!version.is_object() || evidence == version.end() || !evidence->is_string() || evidence->get_ref<const std::string&>() != id)
      return failure("Workspace attribution evidence identity is inconsistent.");
  }
  std::vector<std::string> references;
  collect_references(package, references);
  if (auto state = snapshot.find("attributionState"); state != snapshot.end()) collect_references(*state, references);
  for (const auto& id : references)
    if (!versions->contains(id)) return failure("Workspace attribution state references missing evidence.");
  return {};
}

Result<Json> validate_workspace_snapshot(std::string_view text) {
  if (auto st = enforce_size_limit("Workspace snapshot", text.size(), kSnapshotLimit); !st) return failure(st.error());
  auto parsed = read_json_strict(text);
  if (!parsed) return failure("Workspace snapshot is invalid JSON.");
  Json& value = *parsed;
  if (!value.is_object()) return failure("Workspace snapshot must contain a JSON object.");
  if (auto st = validate_json_depth(value, 1); !st) return failure(st.error());
  if (auto st = validate_protected_snapshot_value(value, "", "Imported state"); !st) return failure(st.error());
  if (auto st = validate_workspace_attribution_references(value); !st) return failure(st.error());
  const std::pair<const char*, std::size_t> list_limits[] = {{"datasets", 500}, {"transactions", 500000}, {"customElements", 5000}};
  for (const auto& [key, limit] : list_limits) {
    auto it = value.find(key);
    if (it != value.end() && it->is_array() && it->size() > limit)
      return failure(std::string("Workspace snapshot contains too many ") + key + ". Maximum is " + std::to_string(limit) + ".");
  }
  std::uint64_t total = 0;
  for (const char* key : kCountedMaps) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_object()) continue;
    if (total > std::numeric_limits<std::uint64_t>::max() - it->size()) return failure("Workspace snapshot metadata is too large.");
    total += it->size();
  }
  if (total > kMaxMapEntries)
    return failure("Workspace snapshot metadata exceeds " + std::to_string(kMaxMapEntries) + " entries.");
  return std::move(value);
}

Status validate_investigation_snapshot(std::string_view text) {
  // Sound files take the fast path; anything it is unsure of gets the full rules and their sentence.
  if (quick_investigation_snapshot_ok(text)) return {};
  return validate_investigation_snapshot_fully(text);
}

Status validate_investigation_snapshot_fully(std::string_view text) {
  auto parsed = read_json_strict(text);
  if (!parsed) return failure("Investigation file contains invalid JSON.");
  const Json& file = *parsed;
  if (!file.is_object()) return failure("Investigation file must contain a JSON object.");
  if (auto st = validate_json_depth(file, 1); !st) return st;
  if (auto st = validate_protected_snapshot_value(file, "", "Imported state"); !st) return st;
  const auto workspaces = file.find("workspaces");
  if (workspaces == file.end() || !workspaces->is_array()) return failure("Investigation file does not contain a Workspace list.");
  if (workspaces->empty() || workspaces->size() > kMaxWorkspaces)
    return failure("Investigation file must contain between 1 and " + std::to_string(kMaxWorkspaces) + " Workspaces.");
  std::set<std::uint64_t> ids;
  for (const auto& workspace : *workspaces) {
    const auto id = workspace.is_object() ? workspace.find("id") : workspace.end();
    // A JSON integer above 0: unsigned, or a positive signed value; 1.0 is a float and fails.
    std::uint64_t id_value = 0;
    if (id != workspace.end() && id->is_number_unsigned()) id_value = id->get<std::uint64_t>();
    else if (id != workspace.end() && id->is_number_integer() && !id->is_number_float() && id->get<std::int64_t>() > 0)
      id_value = static_cast<std::uint64_t>(id->get<std::int64_t>());
    if (id_value == 0) return failure("Investigation file contains an invalid Workspace identity.");
    if (!ids.insert(id_value).second) return failure("Investigation file contains duplicate Workspace identities.");
    const auto snapshot = workspace.find("snapshot");
    if (snapshot == workspace.end() || !snapshot->is_string()) return failure("Investigation file contains a missing Workspace snapshot.");
    if (auto checked = validate_workspace_snapshot(snapshot->get_ref<const std::string&>()); !checked) return failure(checked.error());
  }
  const auto active = file.find("activeWorkspaceId");
  std::uint64_t active_id = 0;
  bool active_valid = false;
  if (active != file.end() && active->is_number_unsigned()) {
    active_id = active->get<std::uint64_t>();
    active_valid = true;
  } else if (active != file.end() && active->is_number_integer() && active->get<std::int64_t>() >= 0) {
    active_id = static_cast<std::uint64_t>(active->get<std::int64_t>());
    active_valid = true;
  }
  if (!active_valid) return failure("Investigation file contains an invalid active Workspace.");
  if (!ids.count(active_id)) return failure("Investigation file references an unknown active Workspace.");
  return {};
}

}  // namespace tavlo
