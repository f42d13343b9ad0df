#pragma once
// Checks of the snapshot text the page hands the backend to store: size, strict JSON, nesting,
// refused credential field names, list and map limits, the investigation file's workspace list and
// the consistency of attribution evidence references. Nothing is repaired or rewritten.
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "fs/result.h"

namespace tavlo {

inline constexpr int kSnapshotMaxDepth = 64;
inline constexpr std::size_t kMaxWorkspaces = 100;

Result<Json> validate_workspace_snapshot(std::string_view text);
Status validate_investigation_snapshot(std::string_view text);
// The same rules without the fast path (which only ever confirms that a text passes).
Status validate_investigation_snapshot_fully(std::string_view text);
Status validate_json_depth(const Json& value, int depth);
// Walks field names depth first in byte order. Keys of maps whose keys are user data (node ids,
// token names, hidden-item keys, evidence ids) are not field names and are not tested.
Status validate_protected_snapshot_value(const Json& value, const std::string& path, std::string_view label);
Status validate_workspace_attribution_references(const Json& snapshot);

// Maps whose keys are user data (node ids, edge keys, token names, hidden-item keys) wherever
// they appear, and the evidence maps keyed by evidence id inside an evidence ledger or state.
bool is_user_keyed_map(std::string_view key);
bool is_evidence_keyed_map(std::string_view key, std::string_view parent_key);
// The twelve maps whose entries are summed against the entry limit.
bool is_counted_map(std::string_view key);

// The credential test on one key, after reducing it to lower-case ASCII letters and digits.
bool is_protected_key(std::string_view key);

}  // namespace tavlo
