#pragma once
// The update endpoint's answer: 204 means "no update"; 200 carries JSON with the version, the
// release notes and date, and per platform ("linux-x86_64") the download address and signature.
// A flat answer with "url" and "signature" beside the version is read too.
#include <optional>
#include <string>
#include <string_view>

#include "fs/result.h"

namespace tavlo::update {

struct ReleaseOffer {
  std::string version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

// Fills the endpoint's {{target}}, {{arch}} and {{current_version}}.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);
// <0, 0 or >0; numeric dot parts compared as numbers, a pre-release suffix ("-rc.1") before none.
int compare_versions(std::string_view a, std::string_view b);
// nullopt when the offered version is not newer than `current_version`.
Result<std::optional<ReleaseOffer>> parse_release_answer(std::string_view body, std::string_view platform,
                                                         std::string_view current_version);
// The file name a signature's trusted comment names: release signing writes
// "timestamp:<seconds>\tfile:<name>" (newer signers add "\thashed"). Empty when there is none.
std::string signed_file_name(std::string_view trusted_comment);
// Whether `file_name` carries `version` as a whole token: "tavlo-1.2.0.AppImage" and
// "Tavlo Viewer_1.2.0_amd64.AppImage" carry 1.2.0; "tavlo-1.2.0-rc.1.AppImage", "tavlo-11.2.0.AppImage"
// and "tavlo-1.2.0.1.AppImage" do not.
bool file_name_carries_version(std::string_view file_name, std::string_view version);
// The last path segment of an address, percent-decoded; empty when it has none.
std::string url_file_name(std::string_view url);
// https only; `allow_loopback_http` (testing program) also admits http://127.0.0.1.
bool is_allowed_update_url(std::string_view url, bool allow_loopback_http);

}  // namespace tavlo::update
