#pragma once
// The hash behind the embedded-file table. Shared by the build-time generator and the lookup, so
// the two can never disagree.
#include <cstdint>
#include <string_view>

namespace tavlo::config {

// FNV-1a over the path, started from a seed so one key set yields many independent functions.
constexpr std::uint32_t path_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 16777619u);
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

}  // namespace tavlo::config
