#pragma once
// Stored files by kind: which sub-folder, fallback name and size limit a kind text selects.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

struct StoredFileKind {
  const char* subdir;
  const char* fallback_name;
  std::uint64_t limit;
};

StoredFileKind stored_file_kind(std::string_view kind);
inline std::string investigation_file_subdir(std::string_view kind) { return stored_file_kind(kind).subdir; }

}  // namespace tavlo
