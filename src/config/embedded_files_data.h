#pragma once
// Tables written at build time by tools/embed_frontend (hash-and-displace perfect hash).
#include <cstddef>
#include <cstdint>

#include "config/embedded_files.h"

namespace tavlo::config::generated {

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
// bucket = path_hash(path, 0) % kBucketCount; slot = path_hash(path, kDisplacements[bucket]) % kSlotCount
extern const std::uint32_t kDisplacements[];
extern const std::size_t kBucketCount;
extern const std::uint32_t kSlots[];  // index into kFiles, or UINT32_MAX for an empty slot
extern const std::size_t kSlotCount;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;

}  // namespace tavlo::config::generated
