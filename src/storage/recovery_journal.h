#pragma once
// The recovery journal: ".tavlo/recovery-journal.json", the page's snapshot between saves, stored
// as a parsed JSON value with the page's dirty revision. Never moves back to an older revision.
#include <filesystem>
#include <optional>
#include <string>

#include "core/outcome.h"
#include "fs/result.h"

namespace tavlo {

inline constexpr const char* kRecoveryJournalName = "recovery-journal.json";

std::filesystem::path investigation_recovery_file(const std::filesystem::path& root);
// The record the page receives, or nullopt when there is no journal.
Result<std::optional<Json>> read_investigation_recovery(const std::filesystem::path& root);
// Moves an unusable journal to a free ".tavlo/recovery-journal.damaged-<stamp>.json" (never
// deleted) and answers that path relative to the root.
Result<std::string> set_aside_damaged_recovery(const std::filesystem::path& root);

}  // namespace tavlo
