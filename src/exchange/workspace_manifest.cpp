/*
 * Writes a package's manifest as JSON and holds the path rules shared with the import. One
 * function refuses unusable names and unifies separators, one makes keys for comparing names
 * without regard to case, and one derives a file's kind from its folder. The only lasting state is
 * a locale handle made on first use.
 */
#include "exchange/workspace_manifest.h"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "fs/unicode_text.h"

namespace tavlo {

// The five root keys and four row keys must match what the import's parser demands. dump throws on
// text that is not UTF-8, and the catch turns that into a failure.
Result<std::string> encode_workspace_manifest(const WorkspaceArchiveManifest& manifest) {
  // ordered_json keeps the keys in the order they are set; the reader checks the set, not the order.
  using Ordered = nlohmann::ordered_json;
  Ordered files = Ordered::array();
  for (const auto& row : manifest.files) {
    Ordered item = Ordered::object();
    item["originalPath"] = row.original_path;
    item["archivePath"] = row.archive_path;
    item["targetKind"] = row.target_kind;
    item["fileName"] = row.file_name;
    files.push_back(std::move(item));
  }
  Ordered root = Ordered::object();
  root["packageType"] = manifest.package_type;
  root["version"] = manifest.version;
  root["title"] = manifest.title;
  root["workspaceFile"] = manifest.workspace_file;
  root["files"] = std::move(files);
  try {
    return root.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("Could not encode workspace package manifest: ") + e.what());
  }
}

// Only backslashes are changed; other faults are refused. UTF-8 is checked before the decoding
// loop, which relies on it.
Result<std::string> normalize_zip_entry_name(std::string_view name) {
  auto invalid = [] { return failure("Workspace package contains an invalid file path."); };
  if (name.empty() || name.size() > kZipEntryNameMaxBytes || !is_valid_utf8(name)) return invalid();
  if (trim_unicode_whitespace(name).size() != name.size()) return invalid();
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = decode_utf8(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid();
  }

  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';

  auto unsafe = [] { return failure("Workspace package contains an unsafe file path."); };
  if (out.front() == '/' || out.find(':') != std::string::npos) return unsafe();
  std::size_t parts = 0;
  // The <= gives a trailing slash one more turn: "a/" yields "a", then an empty part at position
  // 2, which is refused.
  for (std::size_t pos = 0; pos <= out.size();) {
    std::size_t slash = out.find('/', pos);
    if (slash == std::string::npos) slash = out.size();
    const std::string_view part = std::string_view(out).substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return unsafe();
    if (++parts > kZipEntryNameMaxParts) return unsafe();
    pos = slash + 1;
  }
  return out;
}

// ASCII is folded by hand, so it works even without the locale; other letters then keep their
// case.
std::string fold_entry_name_case(std::string_view name) {
  // glibc's C.UTF-8 carries the full Unicode case tables, independent of the user's locale.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!is_valid_utf8(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = decode_utf8(name, pos);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
    append_utf8(out, c);
  }
  return out;
}

// "sources\csv\a.csv" gives "source-csv". Case matters, and a path that fits no prefix is an
// attachment.
std::string workspace_archive_target_kind(std::string_view path) {
  std::string text(trim_unicode_whitespace(path));
  for (char& c : text)
    if (c == '\\') c = '/';
  auto starts = [&](std::string_view prefix) { return std::string_view(text).substr(0, prefix.size()) == prefix; };
  if (starts("assets/images")) return "image";
  if (starts("sources/csv")) return "source-csv";
  if (starts("sources/json")) return "source-json";
  return "attachment";
}

}  // namespace tavlo
