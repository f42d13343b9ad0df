#include "storage/recovery_journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "storage/commands.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"
#include "validation/json_reader.h"
#include "validation/quick_snapshot_check.h"
#include "validation/snapshot_validation.h"

namespace tavlo {

namespace stdfs = std::filesystem;
using fs::file_system;

namespace {

constexpr const char* kNotRegular = "Investigation recovery data is not a regular file.";

struct Journal {
  std::uint64_t version = 0;
  std::string investigation_name;
  std::optional<std::string> canonical_saved_at;
  std::string recovery_saved_at;
  std::uint64_t dirty_revision = 0;
  Json snapshot;              // for the checks
  std::string snapshot_text;  // as the page wrote it: its keys keep their order
};

std::size_t skip_json_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The index just past the JSON string whose opening quote is at `i`, or npos.
std::size_t skip_json_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The index just past the JSON value starting at `i`, or npos.
std::size_t skip_json_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_json_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_json_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && skip_json_space(s, i) == i) ++i;
  return i;
}

// The text of the top-level member `key` of a JSON object the strict reader has accepted, so that
// it is handed on as written instead of re-serialised with its keys sorted.
std::optional<std::string_view> top_level_member_text(std::string_view s, std::string_view key) {
  std::size_t i = skip_json_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_json_space(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skip_json_string(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = s.substr(i + 1, key_end - i - 2);
    i = skip_json_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_json_space(s, i + 1);
    const std::size_t value_end = skip_json_value(s, i);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (name == key) return s.substr(i, value_end - i);
    i = skip_json_space(s, value_end);
    if (i < s.size() && s[i] == ',') i = skip_json_space(s, i + 1);
  }
  return std::nullopt;
}

// The journal's own fields, read in any order; unknown fields are ignored.
Result<Journal> parse_journal(std::string_view text) {
  auto parsed = read_json_strict(text, {.unique_top_level_keys = true});
  if (!parsed) return failure(parsed.error());
  Json& value = *parsed;
  if (!value.is_object()) return failure("invalid type: expected a journal object");
  auto field = [&](const char* key) -> Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto missing = [](const char* key) { return failure(std::string("missing field `") + key + "`"); };
  auto wrong = [](const char* key, const char* expected) {
    return failure(std::string("invalid type for field `") + key + "`: expected " + expected);
  };
  Journal journal;
  Json* version = field("version");
  if (!version) return missing("version");
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return wrong("version", "an unsigned 32-bit integer");
  journal.version = version->get<std::uint64_t>();
  Json* name = field("investigationName");
  if (!name) return missing("investigationName");
  if (!name->is_string()) return wrong("investigationName", "a string");
  journal.investigation_name = name->get<std::string>();
  if (Json* saved = field("canonicalSavedAt"); saved && !saved->is_null()) {
    if (!saved->is_string()) return wrong("canonicalSavedAt", "a string or null");
    journal.canonical_saved_at = saved->get<std::string>();
  }
  Json* recovery_saved = field("recoverySavedAt");
  if (!recovery_saved) return missing("recoverySavedAt");
  if (!recovery_saved->is_string()) return wrong("recoverySavedAt", "a string");
  journal.recovery_saved_at = recovery_saved->get<std::string>();
  Json* revision = field("dirtyRevision");
  if (!revision) return missing("dirtyRevision");
  if (!revision->is_number_unsigned()) return wrong("dirtyRevision", "an unsigned 64-bit integer");
  journal.dirty_revision = revision->get<std::uint64_t>();
  Json* snapshot = field("snapshot");
  if (!snapshot) return missing("snapshot");
  journal.snapshot = std::move(*snapshot);
  if (auto raw = top_level_member_text(text, "snapshot")) journal.snapshot_text = std::string(*raw);
  else journal.snapshot_text = write_json_compact(journal.snapshot);
  return journal;
}

Result<Json> recovery_record_from_journal(const Journal& journal) {
  if (journal.version != 1) return failure("Recovery data was created by an unsupported Tavlo Viewer version.");
  if (auto st = validate_protected_snapshot_value(journal.snapshot, "", "Recovery data"); !st) return failure(st.error());
  std::string text = journal.snapshot_text;
  if (auto st = enforce_size_limit("Investigation recovery snapshot", text.size(), kSnapshotLimit); !st)
    return failure(st.error());
  return Json{{"investigationName", journal.investigation_name},
              {"canonicalSavedAt", journal.canonical_saved_at ? Json(*journal.canonical_saved_at) : Json(nullptr)},
              {"recoverySavedAt", journal.recovery_saved_at},
              {"dirtyRevision", journal.dirty_revision},
              {"snapshot", std::move(text)}};
}

// Fields in their documented order; nlohmann objects would sort them. Everything before the
// snapshot; the journal is this, the snapshot and a closing brace.
std::string journal_head(const Journal& journal) {
  std::string head = "{\"version\":" + std::to_string(journal.version);
  head += ",\"investigationName\":" + write_json_compact(journal.investigation_name);
  head += ",\"canonicalSavedAt\":" + (journal.canonical_saved_at ? write_json_compact(*journal.canonical_saved_at) : std::string("null"));
  head += ",\"recoverySavedAt\":" + write_json_compact(journal.recovery_saved_at);
  head += ",\"dirtyRevision\":" + std::to_string(journal.dirty_revision);
  head += ",\"snapshot\":";
  return head;
}

// Inspects the journal without following links: false when it is absent (following links).
Result<bool> journal_present(const stdfs::path& file) {
  if (!exists_following_links(file)) return false;
  struct stat st {};
  if (file_system().lstat(file.string(), &st) != 0) return failure("Could not inspect recovery data: " + fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure(kNotRegular);
  return true;
}

// Save and store refuse a metadata folder that was replaced by a link; so do journal writes and
// deletes, which would otherwise write or remove a file wherever the link leads.
Status refuse_linked_metadata_folder(const stdfs::path& root) {
  struct stat st {};
  if (file_system().lstat((root / kMetadataFolder).string(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failure("Could not inspect investigation folder: " + fs::os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return failure("Investigation folder structure contains a symlink and is not safe to use.");
  if (!S_ISDIR(st.st_mode)) return failure("Investigation folder structure is blocked by a non-directory file.");
  return {};
}

// The journal this process wrote last, per file. While the file on disk is still that very file
// (same device, inode, size, modification and change times) reading it back gives the record it
// was written from, so a journal of up to 100 MiB is not read and parsed again only to learn its
// revision. Anything else touching the file changes its change time, and then it is read.
struct WrittenJournal {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  std::uint64_t dirty_revision = 0;
};

std::mutex g_written_mutex;
std::map<std::string, WrittenJournal> g_written;

bool same_file(const WrittenJournal& w, const struct stat& st) {
  return w.device == st.st_dev && w.inode == st.st_ino && w.size == st.st_size &&
         w.modified.tv_sec == st.st_mtim.tv_sec && w.modified.tv_nsec == st.st_mtim.tv_nsec &&
         w.changed.tv_sec == st.st_ctim.tv_sec && w.changed.tv_nsec == st.st_ctim.tv_nsec;
}

void remember_written(const stdfs::path& file, std::uint64_t dirty_revision) {
  struct stat st {};
  std::lock_guard lock(g_written_mutex);
  if (file_system().lstat(file.string(), &st) != 0 || !S_ISREG(st.st_mode)) {
    g_written.erase(file.string());
    return;
  }
  g_written[file.string()] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, dirty_revision};
}

void forget_written(const stdfs::path& file) {
  std::lock_guard lock(g_written_mutex);
  g_written.erase(file.string());
}

// The revision of the journal this process wrote, when the file is still exactly that journal.
std::optional<std::uint64_t> written_revision(const stdfs::path& file) {
  std::lock_guard lock(g_written_mutex);
  auto it = g_written.find(file.string());
  if (it == g_written.end()) return std::nullopt;
  struct stat st {};
  if (file_system().lstat(file.string(), &st) != 0 || !S_ISREG(st.st_mode) || !same_file(it->second, st)) {
    g_written.erase(it);
    return std::nullopt;
  }
  return it->second.dirty_revision;
}

}  // namespace

stdfs::path investigation_recovery_file(const stdfs::path& root) { return root / kMetadataFolder / kRecoveryJournalName; }

Result<std::optional<Json>> read_investigation_recovery(const stdfs::path& root) {
  const stdfs::path file = investigation_recovery_file(root);
  auto present = journal_present(file);
  if (!present) return failure(present.error());
  if (!*present) return std::optional<Json>();
  auto text = read_text_file_with_limit(file, "investigation recovery data", kJournalFileLimit);
  if (!text) return failure(text.error());
  drop_utf8_byte_order_mark(*text);
  auto journal = parse_journal(*text);
  if (!journal) return failure("Could not parse investigation recovery data: " + journal.error());
  auto record = recovery_record_from_journal(*journal);
  if (!record) return failure(record.error());
  return std::optional<Json>(std::move(*record));
}

Result<std::string> set_aside_damaged_recovery(const stdfs::path& root) {
  const stdfs::path folder = root / kMetadataFolder;
  auto target = unique_child_path(folder, "recovery-journal.damaged-" + now_stamp() + ".json");
  if (!target) return failure(target.error());
  if (file_system().rename(investigation_recovery_file(root).string(), target->string()) != 0)
    return failure("Could not set aside investigation recovery data: " + fs::os_error_text(errno));
  sync_parent_directory(folder);
  return std::string(kMetadataFolder) + "/" + target->filename().string();
}

Outcome write_investigation_recovery(AuthorizedInvestigationRoots& roots, const std::string& path,
                                     const std::string& snapshot, std::uint64_t dirty_revision) {
  auto root = resolve_authorized_investigation_root(roots, path);
  if (!root) return Outcome::fail(root.error());
  if (auto st = refuse_linked_metadata_folder(*root); !st) return Outcome::fail(st.error());
  const stdfs::path file = investigation_recovery_file(*root);
  // A journal of a higher revision is kept and answered; one this process wrote and that is
  // unchanged on disk is known without reading it.
  const auto known = written_revision(file);
  if (!known || *known > dirty_revision) {
    auto existing = read_investigation_recovery(*root);
    if (!existing) return Outcome::fail(existing.error());
    if (existing->has_value() && (**existing)["dirtyRevision"].get<std::uint64_t>() > dirty_revision)
      return Outcome::ok(std::move(**existing));
  }
  if (trim_unicode_whitespace(snapshot).empty()) return Outcome::fail("Cannot write empty investigation recovery data.");
  if (auto st = enforce_size_limit("Investigation recovery snapshot", snapshot.size(), kSnapshotLimit); !st)
    return Outcome::fail(st.error());
  // The journal keeps the snapshot's text, so a snapshot that certainly passes needs no tree;
  // anything the quick scan is unsure of gets the full reader and its sentence.
  if (!quick_protected_value_ok(snapshot)) {
    auto value = read_json_strict(snapshot);
    if (!value) return Outcome::fail("Could not parse investigation recovery snapshot: " + value.error());
    if (auto st = validate_protected_snapshot_value(*value, "", "Recovery data"); !st) return Outcome::fail(st.error());
  }

  Journal journal;
  journal.version = 1;
  journal.investigation_name = investigation_name(*root);
  if (auto file = resolve_investigation_file(*root)) journal.canonical_saved_at = file_modified_stamp(*file);
  journal.recovery_saved_at = now_stamp();
  journal.dirty_revision = dirty_revision;
  const std::string_view trimmed = trim_unicode_whitespace(snapshot);
  // Written from the snapshot's own buffer: the journal's text is never gathered in one (it may be
  // 100 MiB, and fresh memory is costly).
  const std::string head = journal_head(journal);
  const std::string_view parts[] = {head, trimmed, "}"};
  if (auto st = enforce_size_limit("Investigation recovery data", head.size() + trimmed.size() + 1, kJournalFileLimit); !st)
    return Outcome::fail(st.error());
  // Private from the first byte; never widened, never chmodded after the rename.
  forget_written(file);
  if (auto st = write_parts_atomically(file, parts, "investigation recovery data", FileAccess::private_); !st)
    return Outcome::fail(st.error());
  remember_written(file, dirty_revision);
  // The record as reading the journal back would give it; the snapshot was checked above.
  return Outcome::ok(Json{{"investigationName", journal.investigation_name},
                          {"canonicalSavedAt", journal.canonical_saved_at ? Json(*journal.canonical_saved_at) : Json(nullptr)},
                          {"recoverySavedAt", journal.recovery_saved_at},
                          {"dirtyRevision", journal.dirty_revision},
                          {"snapshot", std::string(trimmed)}});
}

Outcome delete_investigation_recovery(AuthorizedInvestigationRoots& roots, const std::string& path,
                                      std::optional<std::uint64_t> expected_dirty_revision) {
  auto root = resolve_authorized_investigation_root(roots, path);
  if (!root) return Outcome::fail(root.error());
  if (auto st = refuse_linked_metadata_folder(*root); !st) return Outcome::fail(st.error());
  const stdfs::path file = investigation_recovery_file(*root);
  if (!exists_following_links(file)) return Outcome::ok(false);
  if (expected_dirty_revision) {
    if (auto known = written_revision(file)) {
      if (*known != *expected_dirty_revision) return Outcome::ok(false);
    } else {
      auto existing = read_investigation_recovery(*root);
      if (!existing) return Outcome::fail(existing.error());
      if (!existing->has_value()) return Outcome::ok(false);
      if ((**existing)["dirtyRevision"].get<std::uint64_t>() != *expected_dirty_revision) return Outcome::ok(false);
    }
  }
  auto present = journal_present(file);
  if (!present) return Outcome::fail(present.error());
  if (!*present) return Outcome::ok(false);
  forget_written(file);
  if (file_system().unlink(file.string()) != 0)
    return Outcome::fail("Could not delete investigation recovery data: " + fs::os_error_text(errno));
  if (auto st = sync_parent_directory(file.parent_path()); !st) return Outcome::fail(st.error());
  return Outcome::ok(true);
}

}  // namespace tavlo
