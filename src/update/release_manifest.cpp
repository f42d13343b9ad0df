/*
 * Interprets the text side of an update: it builds the endpoint address, reads the JSON answer,
 * and compares versions, file names and addresses. An answer becomes an offer only when it is
 * complete for the platform and newer than the running version. The remaining functions are
 * independent checks on strings, without shared state or network access, so they can be called in
 * any order.
 */
#include "update/release_manifest.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "validation/json_reader.h"

namespace tavlo::update {
namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement containing the placeholder is not
  // expanded again. The placeholder must not be empty.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The numeric parts and the pre-release text without its dash. An empty text means a full release;
// build metadata is not kept.
struct Version {
  std::vector<unsigned long long> parts;
  std::string pre;
};

// For "v1.2.0-rc.1+5" the parts are 1, 2, 0 and the pre-release text is "rc.1". In "1.2.0+5-a" the
// plus comes first, so the dash belongs to the build text and there is no pre-release.
Version parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  Version out;
  auto dash = text.find_first_of("-+");
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos && text[dash] == '-') {
    auto plus = text.find('+', dash);
    out.pre = std::string(text.substr(dash + 1, plus == std::string_view::npos ? plus : plus - dash - 1));
  }
  std::size_t start = 0;
  // Running up to and including the size gives an empty piece the value 0: "1." yields 1 and 0,
  // and an empty text yields a single 0.
  while (start <= core.size()) {
    auto dot = core.find('.', start);
    std::string_view piece = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    unsigned long long value = 0;
    for (char c : piece) {
      // Reading stops at the first character that is no digit, so "2b" counts as 2 and "x" as 0.
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    out.parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A missing field and one of another type both come back empty, so callers need one test and a
// wrong type does not throw.
std::string text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{current_version}}", current_version);
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  Version va = parse_version(a), vb = parse_version(b);
  std::size_t n = std::max(va.parts.size(), vb.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, which makes "1.2" equal to "1.2.0". Numeric comparison puts 1.10.0
    // after 1.9.0, where text order would not.
    unsigned long long x = i < va.parts.size() ? va.parts[i] : 0, y = i < vb.parts.size() ? vb.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.pre == vb.pre) return 0;
  // With equal numbers the version without a suffix wins, so 1.2.0 is offered to someone running
  // 1.2.0-rc.1.
  if (va.pre.empty()) return 1;
  if (vb.pre.empty()) return -1;
  return va.pre < vb.pre ? -1 : 1;
}

Result<std::optional<ReleaseOffer>> parse_release_answer(std::string_view body, std::string_view platform,
                                                         std::string_view current_version) {
  constexpr const char* kUnreadable = "The update service's answer could not be read.";
  // The strict reader: the library's own parse takes a NUL byte as the end of its input.
  auto read = read_json_strict(body);
  if (!read || !read.value().is_object()) return failure(kUnreadable);
  const Json& json = read.value();
  ReleaseOffer offer;
  offer.version = text_field(json, "version");
  offer.notes = text_field(json, "notes");
  offer.date = text_field(json, "pub_date");
  if (offer.version.empty()) return failure(kUnreadable);
  auto platforms = json.find("platforms");
  // Once "platforms" is an object, only this platform's entry counts; a top-level "url" is not
  // used as a fallback. The flat form is read when "platforms" is absent or not an object.
  if (platforms != json.end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
      return failure("The update service offers no release for this system.");
    offer.url = text_field(*entry, "url");
    offer.signature = text_field(*entry, "signature");
  } else {
    offer.url = text_field(json, "url");
    offer.signature = text_field(json, "signature");
  }
  // Completeness is tested before the version comparison, so an answer lacking an address or
  // signature is an error even when it offers nothing newer.
  if (offer.url.empty() || offer.signature.empty()) return failure(kUnreadable);
  // An equal or older version is a successful result without an offer, so a service that lists an
  // old release cannot cause a downgrade.
  if (compare_versions(offer.version, current_version) <= 0) return std::optional<ReleaseOffer>{};
  return std::optional<ReleaseOffer>{std::move(offer)};
}

std::string signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    std::size_t tab = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    // The prefix must open a tab-separated field, so "file:" inside another field is ignored.
    // "timestamp:5\tfile:a.bin\thashed" gives "a.bin", and the first matching field wins.
    if (field.substr(0, kFile.size()) == kFile) return std::string(field.substr(kFile.size()));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return {};
}

bool file_name_carries_version(std::string_view file_name, std::string_view version) {
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  // An empty version would be found in every name, so it is answered with false.
  if (version.empty()) return false;
  auto separator = [](char c) { return c == '-' || c == '_' || c == ' '; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A failed position does not end the search, which moves on by one character. For 1.2.0 in
  // "11.2.0_1.2.0.zip", the match at 1 follows a digit and fails, while the one at 7 follows '_'
  // and succeeds.
  for (std::size_t at = file_name.find(version); at != std::string_view::npos; at = file_name.find(version, at + 1)) {
    bool starts = at == 0 || separator(file_name[at - 1]);
    // A 'v' counts as part of the version only when it starts the name or follows a separator:
    // "tavlo-v1.2.0.zip" passes, "dev1.2.0.zip" does not.
    if (!starts && (file_name[at - 1] == 'v' || file_name[at - 1] == 'V'))
      starts = at == 1 || separator(file_name[at - 2]);
    const std::size_t end = at + version.size();
    // A version goes on after '-' (pre-release), '+' (build) or '.' and a digit (another part).
    const bool ends = end == file_name.size() || file_name[end] == '_' || file_name[end] == ' ' ||
                      (file_name[end] == '.' && (end + 1 == file_name.size() || !digit(file_name[end + 1])));
    if (starts && ends) return true;
  }
  return false;
}

std::string url_file_name(std::string_view url) {
  // The query and fragment go first, so a slash inside them is not mistaken for a path separator.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto scheme = path.find("://");
  if (scheme == std::string_view::npos) return {};
  path.remove_prefix(scheme + 3);
  const auto slash = path.find('/');
  // An address with only a host has no file name; one ending in a slash also gives an empty
  // result, through its empty last segment.
  if (slash == std::string_view::npos) return {};
  std::string_view segment = path.substr(path.rfind('/') + 1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Decoding follows the split, so "%2F" does not separate segments but can put a slash into the
    // result. "My%20App.zip" becomes "My App.zip"; a broken escape such as "%zz" is kept as
    // written.
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      out += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

bool is_allowed_update_url(std::string_view url, bool allow_loopback_http) {
  // Spaces, control characters and DEL are refused anywhere in the address. The unsigned type
  // matters: bytes above 0x7f would be negative as signed char and be refused too.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto host_part = [&](std::string_view prefix) {
    std::string_view rest = url.substr(prefix.size());
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    return std::string(authority);
  };
  if (url.rfind("https://", 0) == 0) {
    std::string authority = host_part("https://");
    // Text before an '@' is user information, not the host, so an address could appear to name one
    // host and reach another.
    return !authority.empty() && authority.find('@') == std::string::npos;
  }
  if (allow_loopback_http && url.rfind("http://", 0) == 0) {
    std::string authority = host_part("http://");
    return authority.rfind("127.0.0.1:", 0) == 0 || authority == "127.0.0.1";
  }
  return false;
}

}  // namespace tavlo::update
