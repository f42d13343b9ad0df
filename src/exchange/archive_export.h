#pragma once
// Workspace packages and investigation archives: choosing the members, then writing them through a
// temporary sibling of the target that replaces it only once complete and flushed.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "fs/result.h"

namespace tavlo {

// One workspace snapshot, its manifest and every stored file it refers to. `root` is the canonical,
// authorised investigation folder. Answers the number of members written.
Result<std::size_t> write_workspace_archive_atomically(const std::filesystem::path& root,
                                                       const std::filesystem::path& target, std::string_view title,
                                                       std::string_view snapshot);

// Every regular file of the investigation folder under one folder named after it, less caches,
// exports, recovery data, our own temporary files and the target itself. Links are refused.
Result<std::size_t> write_investigation_archive_atomically(const std::filesystem::path& root,
                                                           const std::filesystem::path& target);

// Whether a file name is one of the temporary siblings our atomic writes create
// (".<name>.<pid>.<nanoseconds>.<purpose>" with an optional ".<attempt>").
bool is_temporary_sibling_name(std::string_view name);

}  // namespace tavlo
