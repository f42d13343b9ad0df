#pragma once
// The updater's two operations as plain functions: ask the endpoint for a newer signed release,
// and download, verify and install one over the running AppImage. Nothing touches the installed
// file until the whole download has verified.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/result.h"
#include "update/http_client.h"
#include "update/release_manifest.h"
#include "update/release_signature.h"

namespace tavlo::update {

inline constexpr std::size_t kReleaseAnswerLimit = 1024 * 1024;
inline constexpr std::uint64_t kReleaseDownloadLimit = 1024ull * 1024 * 1024;
inline constexpr const char* kOutsidePackageSentence =
    "Signed release found. This Linux package must be updated outside Tavlo Viewer.";

struct UpdaterOptions {
  std::string endpoint;
  std::string public_key;  // Base64 of the key's two-line text
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  bool allow_loopback_http = false;
  DownloadDeadline deadline{};
};

Result<std::optional<ReleaseOffer>> check_for_release(HttpClient& http, const UpdaterOptions& options);

// A signature whose trusted comment has verified must name the offered release: its file name
// carries the offered version (newer than the running one) and is the download address's file.
Status check_signed_release_matches_offer(const ReleaseSignature& signature, const ReleaseOffer& offer,
                                          std::string_view current_version);

// Events: "Started" (value: announced length, -1 unknown), "Progress" (value: chunk length),
// "Finished" (download verified, install follows).
using ProgressSink = std::function<void(std::string_view event, std::int64_t value)>;

// Removes the partial downloads beside the installed program that a killed updater left
// (up to a whole release each); answers how many went.
std::size_t remove_stale_downloads(const std::filesystem::path& installed);

// `installed`: the running AppImage's path; empty when the program is not an AppImage.
Status download_and_install(HttpClient& http, const UpdaterOptions& options, const ReleaseOffer& offer,
                            const std::filesystem::path& installed, const ProgressSink& progress);

}  // namespace tavlo::update
