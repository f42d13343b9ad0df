/*
 * Imports a workspace package in stages that each rely on the one before. The end record and
 * central directory become a catalogue, the manifest is matched against it, the members are
 * decoded into a private staging folder, and the files are installed under the root. Catalogue
 * entries carry the index, sizes and CRC with which later reads compare a member's stream. The
 * root is not changed until every member named by the manifest has been decoded and its CRC
 * confirmed. A separate sweep clears staging folders whose process no longer runs.
 */
#include "exchange/workspace_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>

#include "exchange/import_placement.h"
#include "fs/file_safety.h"
#include "fs/fs_ops.h"
#include "fs/unicode_text.h"
#include "storage/investigation_folders.h"
#include "validation/json_reader.h"
#include "validation/snapshot_validation.h"

namespace tavlo {
namespace {

namespace stdfs = std::filesystem;

// Most uncompressed bytes allowed per compressed byte: a member of 10 compressed bytes may declare
// up to 1000, and 1001 is refused.
constexpr std::uint64_t kMaxCompressionRatio = 100;
// The investigation file keeps each workspace as an object around its snapshot text; this covers
// the object's other fields when the import checks that the page can still save the result.
constexpr std::uint64_t kWorkspaceRecordOverhead = 4096;

Failure invalid_zip() { return failure("Workspace package is not a valid ZIP archive."); }
Failure ambiguous_entries() { return failure("Workspace package contains duplicate or ambiguous file entries."); }
// Covers a stream error, a wrong length and a wrong CRC alike.
Failure integrity_failure() { return failure("Workspace package failed integrity validation."); }
Failure invalid_manifest() { return failure("Workspace package manifest is invalid."); }

// ZIP stores numbers low byte first, so 0x16 0x00 gives 22. The caller must know that p[1] is in
// range.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Closes the descriptor on every way out of the scope that holds it. Copying is off because two
// owners would close the same number twice, perhaps after it was reused.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { fs::file_system().close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// The end record, read on its own before the ZIP reader sees the file: answers the declared
// member count.
Result<std::size_t> scan_end_record(const stdfs::path& package) {
  auto opened = open_regular_file_for_reading(package);
  if (!opened) return failure("Could not read workspace package: " + opened.error() + ".");
  const int fd = *opened;
  FileCloser closer(fd);
  struct stat st {};
  if (fs::file_system().fstat(fd, &st) != 0) return failure("Could not inspect workspace package.");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // An end record takes 22 bytes before its comment, so a smaller file cannot hold one.
  if (size < 22) return failure("Workspace package is truncated.");
  // Only the end of the file is read, because nothing but its comment may follow the record. A
  // file shorter than the search span is read whole.
  const std::uint64_t span = std::min(size, zip::kEndRecordSearchSpan);
  std::vector<std::uint8_t> tail(span);
  if (!zip::read_at(fd, size - span, tail.data(), span)) return failure("Workspace package is truncated.");
  // No match can start at span, so that value stands for "not found".
  std::size_t found = span;
  // Goes backwards so that the last signature wins. The start leaves room for four bytes: with a
  // span of 22, the first position tested is 18, which reads tail[18] to tail[21]. The decrement
  // inside the condition still lets position 0 be tested.
  for (std::size_t pos = span - 4 + 1; pos-- > 0;) {
    if (tail[pos] == 0x50 && tail[pos + 1] == 0x4B && tail[pos + 2] == 0x05 && tail[pos + 3] == 0x06) {
      found = pos;
      break;
    }
  }
  if (found == span) return failure("Workspace package is not a valid ZIP archive.");
  // The fields below are read without further bounds checks, so the full 22 bytes must be there.
  if (span - found < 22) return failure("Workspace package is truncated.");
  const std::uint8_t* record = &tail[found];
  const std::uint16_t this_disk = le16(record + 4), cd_disk = le16(record + 6);
  const std::uint16_t entries_here = le16(record + 8), entries_total = le16(record + 10);
  // ZIP64 archives put 0xFFFF here when the real count is kept elsewhere. Split archives show a
  // disk number other than 0 or two counts that differ.
  if (entries_total == 0xFFFF || this_disk != 0 || cd_disk != 0 || entries_here != entries_total)
    return failure("Workspace package uses an unsupported multi-volume or ZIP64 layout.");
  // A ZIP64 end-record locator just before the end record: the classic fields cannot be trusted.
  if (found >= 20 && tail[found - 20] == 0x50 && tail[found - 19] == 0x4B && tail[found - 18] == 0x06 &&
      tail[found - 17] == 0x07)
    return failure("Workspace package uses an unsupported multi-volume or ZIP64 layout.");
  // Record and comment must end exactly where the file does: a record at 100 with a 5-byte comment
  // needs a span of 127. A match that does not reach the end is refused, not searched past.
  if (found + 22 + le16(record + 20) != span) return failure("Workspace package contains invalid trailing data.");
  if (entries_total > kWorkspaceMaxMembers)
    return failure("Workspace package contains too many files. Maximum is " + std::to_string(kWorkspaceMaxMembers) + ".");
  return std::size_t{entries_total};
}

// Checks one central directory member and adds it to the catalogue. The caller carries the total,
// the folded names and the manifest count from member to member, so the limits and the duplicate
// test span the whole archive. A failure can leave these partly updated, so the catalogue must
// then be dropped.
Status catalogue_member(WorkspaceArchiveCatalog& catalog, std::size_t index, std::uint64_t& total,
                        std::set<std::string>& lowered_names, std::size_t& manifests) {
  const zip::MemberInfo* m = catalog.reader.member(index);
  if (!m) return failure("Workspace package contains an unreadable entry.");
  if (!is_valid_utf8(m->name)) return failure("Workspace package contains a non-UTF-8 file path.");
  auto normalized = normalize_zip_entry_name(m->name);
  if (!normalized) return failure(normalized.error());
  // A name that normalising would change, such as one with a backslash, is refused and not
  // corrected. Manifest paths can therefore be looked up later as exact keys.
  if (*normalized != m->name) return failure("Workspace package contains a non-canonical file path.");
  if (m->is_directory()) return failure("Workspace package contains an unexpected directory entry.");
  if (auto st = validate_workspace_archive_file_mode(m->external_attributes, m->host_system); !st) return st;
  if (m->encrypted()) return failure("Workspace package contains an encrypted ZIP entry.");
  if (m->method != zip::kMethodStored && m->method != zip::kMethodDeflate)
    return failure("Workspace package uses an unsupported compression method.");
  // These are the declared sizes; the decoded bytes are held to them when the member is read.
  auto new_total = validate_workspace_archive_entry_limits(m->name, m->compressed_size, m->uncompressed_size, total);
  if (!new_total) return failure(new_total.error());
  total = *new_total;
  // Names that differ only in case count as duplicates: after "A.csv", the folded insert of
  // "a.csv" fails.
  if (catalog.entries.count(m->name) != 0 || !lowered_names.insert(fold_entry_name_case(m->name)).second)
    return ambiguous_entries();
  if (m->name == kWorkspaceManifestName) ++manifests;
  catalog.entries.emplace(m->name, WorkspaceArchiveCatalogEntry{index, m->compressed_size, m->uncompressed_size, m->crc32});
  return {};
}

// False for a missing key as well as for another type, so get<std::string>() cannot throw after it
// answers true.
bool is_plain_string(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The checks on the manifest's own values and rows, in the order that decides which sentence wins.
Status check_manifest(const WorkspaceArchiveManifest& manifest, const WorkspaceArchiveCatalog& catalog) {
  if (manifest.package_type != kWorkspacePackageType || manifest.version != kWorkspacePackageVersion)
    return failure("Selected file is not a supported Tavlo Viewer workspace export.");
  // Trimming must leave the length unchanged, so white space at either end is refused. The limit
  // counts bytes, not characters.
  const std::string_view title = manifest.title;
  if (trim_unicode_whitespace(title).empty() || trim_unicode_whitespace(title).size() != title.size() ||
      title.size() > kWorkspaceMaxTitleBytes)
    return failure("Workspace package title is invalid.");
  if (manifest.workspace_file != kWorkspaceSnapshotName)
    return failure("Workspace package references an unsupported workspace snapshot.");
  if (manifest.files.size() > kWorkspaceMaxManifestRows)
    return failure("Workspace package manifest references too many files.");

  // Holds the manifest and the snapshot from the start, since the rows list neither and the last
  // loop refuses members outside this set.
  std::set<std::string> declared = {kWorkspaceManifestName, manifest.workspace_file};
  std::set<std::string> lowered_originals, lowered_archives;
  for (const auto& row : manifest.files) {
    auto original = normalize_zip_entry_name(row.original_path);
    if (!original) return failure(original.error());
    auto archive = normalize_zip_entry_name(row.archive_path);
    if (!archive) return failure(archive.error());
    if (*original != row.original_path || *archive != row.archive_path ||
        row.archive_path != kWorkspaceFilesPrefix + row.original_path)
      return failure("Workspace package manifest contains a non-canonical file path.");
    // The kind is worked out again from the path: a row for "sources/csv/a.csv" must say
    // "source-csv". It matters because the kind later picks the size limit and the target folder.
    if (row.target_kind != workspace_archive_target_kind(row.original_path))
      return failure("Workspace package manifest contains an invalid file target.");
    if (row.file_name.empty() || row.file_name.size() > kWorkspaceMaxFileNameBytes ||
        sanitize_file_name(row.file_name, "") != row.file_name)
      return failure("Workspace package manifest contains an invalid file name.");
    // Original paths become the keys of the import's path map, so two rows with the same one would
    // overwrite each other's new place.
    const bool seen_original = !lowered_originals.insert(fold_entry_name_case(row.original_path)).second;
    const bool seen_archive = !lowered_archives.insert(fold_entry_name_case(row.archive_path)).second;
    if (seen_original || seen_archive || !declared.insert(row.archive_path).second)
      return failure("Workspace package manifest contains duplicate file references.");
    auto entry = catalog.entries.find(row.archive_path);
    if (entry == catalog.entries.end()) return failure("Workspace package is missing a file referenced by its manifest.");
    // This limit comes on top of the general member limit that was applied when the catalogue was
    // built.
    const std::uint64_t limit = row.target_kind == "image" ? kWorkspaceImageMemberLimit : kWorkspaceOtherMemberLimit;
    if (entry->second.uncompressed_size > limit)
      return failure("Workspace package contains a referenced file larger than " + bytes_label(limit) + ".");
  }
  // Rows were matched to members above; here members are matched to rows. A missing snapshot is
  // not noticed here but when its entry is read.
  for (const auto& [name, entry] : catalog.entries)
    if (declared.count(name) == 0) return failure("Workspace package contains files not declared by its manifest.");
  return {};
}

// Counts the workspaces of an investigation file without building it in memory.
class WorkspaceCounter : public nlohmann::json_sax<Json> {
 public:
  // Items directly inside the root's "workspaces" value. The number is complete only when the
  // parse has succeeded.
  std::size_t count = 0;

  // Answering true tells the parser to go on. It is stopped only by a syntax error or by nesting
  // beyond the reader's limit.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Keys at depth 1 belong to the root object, so a nested "workspaces" key changes nothing, and
  // the next root key clears the flag.
  bool key(string_t& k) override {
    if (depth_ == 1) in_workspaces_key_ = k == "workspaces";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  // Depth 2 is the list's own level. In {"workspaces":[{"a":1},{}]} both objects are counted as
  // they open, while the 1 arrives at depth 3 and is not.
  bool value() {
    if (depth_ == 2 && in_list_) ++count;
    return true;
  }
  // The container is counted as a value before the depth grows, so an object in the list is judged
  // at the list's level.
  bool open() {
    value();
    if (depth_ == 1 && in_workspaces_key_) in_list_ = true;
    return ++depth_ <= kJsonReaderMaxDepth;
  }
  // Returning to depth 1 means that a member of the root has ended, so later values no longer
  // belong to the list.
  bool close() {
    if (--depth_ == 1) in_list_ = false;
    return true;
  }
  int depth_ = 0;
  bool in_workspaces_key_ = false;
  bool in_list_ = false;
};

// The size of `text` written as a JSON string, without building it.
std::uint64_t json_string_size(std::string_view text) {
  std::uint64_t size = 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 2;
    else if (c < 0x20) size += 6;
    else size += 1;
  }
  return size;
}

// The page adds the imported workspace to the investigation file on its next save; refuse now
// what that save would refuse, before any file is installed for it.
Status check_investigation_capacity(const stdfs::path& root, std::string_view snapshot) {
  // Refuses only on evidence: when the file is not found or cannot be inspected, read or parsed,
  // the import goes on.
  const auto file = resolve_investigation_file(root);
  if (!file) return {};
  struct stat st {};
  if (fs::file_system().stat(file->string(), &st) != 0) return {};
  // A file of 1,000,000 bytes and a snapshot that takes 500,000 as a JSON string give 1,504,096.
  // This test needs no file content, so it comes before the read and the parse.
  const std::uint64_t grown = static_cast<std::uint64_t>(st.st_size) + json_string_size(snapshot) + kWorkspaceRecordOverhead;
  if (grown > kSnapshotLimit)
    return failure("Workspace is too large to add to this investigation. Maximum supported investigation size is " +
                   size_text(kSnapshotLimit) + ".");
  auto text = read_text_file_with_limit(*file, "Investigation file", kSnapshotLimit);
  if (!text) return {};
  WorkspaceCounter counter;
  try {
    if (!Json::sax_parse(*text, &counter)) return {};
  } catch (const std::exception&) {
    return {};
  }
  // The import adds one workspace, so a file that already holds the maximum has no room left.
  if (counter.count >= kMaxWorkspaces)
    return failure("Investigation already holds the maximum of " + std::to_string(kMaxWorkspaces) + " Workspaces.");
  return {};
}

// Staged bytes never need to survive a crash (the folder goes at the end of the call either
// way), so they are written once, exclusively and without the flushes of an atomic write.
Status write_staged_file(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
  // O_EXCL with O_CREAT makes the open fail when the name already exists, even as a link. Mode
  // 0600 keeps the copy to its owner.
  const int fd = fs::file_system().open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return failure("Could not write workspace import staging file: " + fs::os_error_text(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so each turn goes on from done. An empty member skips
  // the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = fs::file_system().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before close, which may change errno. A write of 0 bytes sets no
      // errno, so it is reported as EIO.
      const std::string cause = fs::os_error_text(n < 0 ? errno : EIO);
      fs::file_system().close(fd);
      return failure("Could not write workspace import staging file: " + cause);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that was delayed until then.
  if (fs::file_system().close(fd) != 0)
    return failure("Could not write workspace import staging file: " + fs::os_error_text(errno));
  return {};
}

// The name ends up in a JSON record, which must be UTF-8, so an empty or undecodable name is
// replaced by a fixed one.
std::string package_file_name(const stdfs::path& package) {
  const std::string name = package.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "workspace.tavlo-workspace.zip";
  return name;
}

// The caller owns the staging folder and removes it after a failure, so the early returns here
// need no clean-up.
Result<WorkspaceArchiveImportRecord> import_with_staging(const stdfs::path& package, const stdfs::path& staging,
                                                         const stdfs::path& root) {
  auto catalog = open_workspace_archive_catalog(package);
  if (!catalog) return failure(catalog.error());

  auto manifest_bytes = read_workspace_archive_entry(*catalog, kWorkspaceManifestName);
  if (!manifest_bytes) return failure(manifest_bytes.error());
  auto manifest = parse_workspace_archive_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest) return failure(manifest.error());
  if (auto st = check_manifest(*manifest, *catalog); !st) return failure(st.error());

  auto snapshot_bytes = read_workspace_archive_entry(*catalog, manifest->workspace_file);
  if (!snapshot_bytes) return failure(snapshot_bytes.error());
  std::string snapshot(snapshot_bytes->begin(), snapshot_bytes->end());
  // The text now exists twice; the byte buffer is released at once, so the rest of the import does
  // not hold both.
  snapshot_bytes->clear();
  snapshot_bytes->shrink_to_fit();
  if (!is_valid_utf8(snapshot)) return failure("Workspace snapshot is not UTF-8.");
  if (auto valid = validate_workspace_snapshot(snapshot); !valid) return failure(valid.error());

  std::vector<stdfs::path> staged;
  staged.reserve(manifest->files.size());
  // One member's bytes are in memory at a time. Staged files are named after their row, such as
  // "0.bin", never after a name from the package, and staged[i] belongs to row i in the later
  // loop.
  for (std::size_t i = 0; i < manifest->files.size(); ++i) {
    auto bytes = read_workspace_archive_entry(*catalog, manifest->files[i].archive_path);
    if (!bytes) return failure(bytes.error());
    staged.push_back(staging / (std::to_string(i) + ".bin"));
    if (auto st = write_staged_file(staged.back(), *bytes); !st) return failure(st.error());
  }

  // The first call that may change the root. It comes after extraction, so a damaged member is
  // refused before that.
  if (auto st = ensure_investigation_structure(root); !st) return failure(st.error());
  // Shared by all rows: two files of one name need different targets although neither is on disk
  // yet.
  ImportReservations reservations;
  ImportPathMap paths;
  std::vector<ImportInstallItem> installs;
  installs.reserve(manifest->files.size());
  for (std::size_t i = 0; i < manifest->files.size(); ++i) {
    const auto& row = manifest->files[i];
    auto target = planned_workspace_import_target(root, row.target_kind, row.file_name, reservations);
    if (!target) return failure(target.error());
    paths[row.original_path] = target->relative;
    installs.push_back({staged[i], target->absolute, row.target_kind});
  }
  auto rewritten = rewrite_workspace_snapshot_paths(snapshot, paths);
  if (!rewritten) return failure(rewritten.error());
  // The rewrite changes paths and writes the JSON anew, so the result must pass the same
  // validation as the original.
  if (auto valid = validate_workspace_snapshot(*rewritten); !valid) return failure(valid.error());
  if (auto st = check_investigation_capacity(root, *rewritten); !st) return failure(st.error());

  // The staging folder holds copies of the package's files: it goes before anything is renamed
  // into place, so a folder that cannot be removed is reported with nothing installed.
  auto remove_staging = [&staging]() -> Status {
    if (int error = remove_tree(staging); error != 0)
      return failure("Could not remove workspace import staging data: " + fs::os_error_text(error));
    return {};
  };
  if (auto st = install_workspace_import_files(installs, remove_staging); !st) return failure(st.error());
  return WorkspaceArchiveImportRecord{sanitize_folder_name(manifest->title), package_file_name(package),
                                      std::move(*rewritten)};
}

// The sweep expects a process id and a dash right after this prefix, so it and the naming in
// create_staging_folder must change together.
constexpr std::string_view kStagingPrefix = "tavlo-workspace-import-";

// Creation and sweep both ask here, so they agree on the folder as long as the environment does
// not change.
stdfs::path staging_parent() {
  std::error_code ec;
  stdfs::path temp = stdfs::temp_directory_path(ec);
  return ec ? stdfs::path("/tmp") : temp;
}

// A fresh folder that only this process can enter, made 0700 in the same step that creates it.
Result<stdfs::path> create_staging_folder() {
  const stdfs::path temp = staging_parent();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since a minus sign would put an extra dash into the name.
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // After the prefix comes, for example, "4321-1700000000000000000-0-" and six characters chosen
    // by mkdtemp. The process id stands first because the sweep reads it back.
    std::string pattern = (temp / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                   "-" + std::to_string(attempt) + "-XXXXXX"))
                              .string();
    if (fs::file_system().mkdtemp(pattern) != 0) {
      // Only a taken name is worth another attempt; other errors end the search at once.
      if (errno == EEXIST) continue;
      return failure("Could not create workspace import staging data.");
    }
    const stdfs::path folder(pattern);
    struct stat st {};
    // lstat does not follow a link, so the path itself must be a folder of this user. The mask
    // 07777 includes the set-id and sticky bits, so a mode of 02700 is refused as well.
    if (fs::file_system().lstat(folder.string(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
        st.st_uid != ::geteuid()) {
      fs::file_system().rmdir(folder.string());
      return failure("Could not protect workspace import staging data.");
    }
    return folder;
  }
  return failure("Could not allocate workspace import staging data.");
}

}  // namespace

// Picks folders by name, then by whether their process still runs. A doubtful entry is passed
// over, a failed removal is just not counted, and an unreadable temporary folder gives 0.
std::size_t remove_stale_import_staging() {
  const stdfs::path temp = staging_parent();
  std::vector<std::string> names;
  if (fs::file_system().list_dir(temp.string(), names) != 0) return 0;
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0) continue;
    const std::string rest = name.substr(kStagingPrefix.size());
    const std::size_t dash = rest.find('-');
    // The id must be one to nine digits followed by a dash: "4321-17" passes, "-5" and "12x-1" do
    // not. Nine digits keep both stol and the cast to pid_t in range.
    if (dash == 0 || dash == std::string::npos || dash > 9 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    const pid_t writer = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // A folder of this very process may belong to an import still under way.
    if (writer == ::getpid() || !process_is_gone(writer)) continue;
    struct stat st {};
    if (fs::file_system().lstat((temp / name).string(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (remove_tree(temp / name) == 0) ++removed;
  }
  return removed;
}

// The snapshot goes in as a string, not as a nested object, so its text stays exactly as it was
// rewritten.
Json workspace_import_record_json(const WorkspaceArchiveImportRecord& record) {
  return Json{{"title", record.title}, {"fileName", record.file_name}, {"snapshot", record.snapshot}};
}

// Changes no state: the caller stores the returned total only on success. The order of the tests
// decides which sentence is given when several limits are broken.
Result<std::uint64_t> validate_workspace_archive_entry_limits(std::string_view name, std::uint64_t compressed_size,
                                                              std::uint64_t uncompressed_size, std::uint64_t running_total) {
  if (uncompressed_size > kWorkspaceMemberLimit)
    return failure("Workspace package contains a file larger than " + bytes_label(kWorkspaceMemberLimit) + ".");
  if (name == kWorkspaceManifestName && uncompressed_size > kWorkspaceManifestLimit)
    return failure("Workspace package manifest is too large. Maximum is " + bytes_label(kWorkspaceManifestLimit) + ".");
  if (uncompressed_size != 0) {
    // If the compressed size times 100 does not fit in 64 bits, no 64-bit uncompressed size can
    // exceed it, so the ratio holds without multiplying.
    const bool ratio_overflows = compressed_size > std::numeric_limits<std::uint64_t>::max() / kMaxCompressionRatio;
    if (compressed_size == 0 || (!ratio_overflows && uncompressed_size > compressed_size * kMaxCompressionRatio))
      return failure("Workspace package contains an unsafe compression ratio.");
  }
  // Tested before adding, because a total that wrapped round would look small and pass the limit
  // below.
  if (running_total > std::numeric_limits<std::uint64_t>::max() - uncompressed_size)
    return failure("Workspace package expanded size is too large.");
  const std::uint64_t total = running_total + uncompressed_size;
  if (total > kWorkspacePackageLimit)
    return failure("Workspace package expands beyond " + bytes_label(kWorkspacePackageLimit) + ".");
  return total;
}

Status validate_workspace_archive_file_mode(std::uint32_t external_attributes, std::uint8_t host_system) {
  if (external_attributes == 0) return {};
  if (host_system == zip::kHostUnix) {
    // Folder, link, pipe, socket and device types all set one of these bits; a regular file none.
    const std::uint32_t mode = external_attributes >> 16;
    // A regular file of mode 0100644 leaves 0 under this mask. A link of mode 0120777 leaves
    // 0020000 and is refused.
    if ((mode & 0070000) != 0)
      return failure("Workspace package contains an unsupported entry type.");
  } else if (host_system == zip::kHostMsDos) {
    if ((external_attributes & 0x10) != 0 && (external_attributes & 0x01) == 0)
      return failure("Workspace package contains an unsupported entry type.");
  }
  return {};
}

// Judges only the shape: keys, types and the range of the version. What the values mean is left to
// check_manifest.
Result<WorkspaceArchiveManifest> parse_workspace_archive_manifest(std::string_view text) {
  JsonReadOptions options;
  options.unique_keys = true;
  auto parsed = read_json_strict(text, options);
  if (!parsed) return invalid_manifest();
  const Json& root = *parsed;
  // With unique keys, a size of five and five successful lookups leave no room for an unknown key.
  if (!root.is_object() || root.size() != 5) return invalid_manifest();
  for (const char* key : {"packageType", "title", "workspaceFile"})
    if (!is_plain_string(root, key)) return invalid_manifest();
  const auto version = root.find("version");
  const auto files = root.find("files");
  // -1, 1.0 and "1" are not unsigned numbers. The range is tested before narrowing, or 4294967297
  // would be cut to 1.
  if (version == root.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return invalid_manifest();
  if (files == root.end() || !files->is_array()) return invalid_manifest();
  WorkspaceArchiveManifest manifest;
  manifest.package_type = root["packageType"].get<std::string>();
  manifest.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  manifest.title = root["title"].get<std::string>();
  manifest.workspace_file = root["workspaceFile"].get<std::string>();
  manifest.files.reserve(files->size());
  for (const Json& row : *files) {
    if (!row.is_object() || row.size() != 4) return invalid_manifest();
    for (const char* key : {"originalPath", "archivePath", "targetKind", "fileName"})
      if (!is_plain_string(row, key)) return invalid_manifest();
    manifest.files.push_back({row["originalPath"].get<std::string>(), row["archivePath"].get<std::string>(),
                              row["targetKind"].get<std::string>(), row["fileName"].get<std::string>()});
  }
  return manifest;
}

// The package is opened twice: once for the end record scan, and again for the ZIP reader, which
// the returned catalogue keeps for reading members.
Result<WorkspaceArchiveCatalog> open_workspace_archive_catalog(const stdfs::path& package) {
  // A FIFO or a device chosen as the package would hold the import (and its staging folder) for ever.
  if (struct stat st {}; fs::file_system().stat(package.string(), &st) == 0 && !S_ISREG(st.st_mode))
    return failure("Could not read workspace package: it is not a regular file.");
  if (auto st = enforce_file_size_limit(package, "workspace package", kWorkspacePackageLimit); !st) return failure(st.error());
  auto declared = scan_end_record(package);
  if (!declared) return failure(declared.error());
  // Nothing to catalogue: refused before the reader runs.
  if (*declared == 0) return failure("Workspace package must contain exactly one manifest.json file.");

  auto opened = open_regular_file_for_reading(package);
  if (!opened) return failure("Could not read workspace package: " + opened.error() + ".");
  auto reader = zip::ZipReader::open_fd(*opened);
  if (!reader) return invalid_zip();
  WorkspaceArchiveCatalog catalog{std::move(*reader), {}};
  // The scan and the ZIP reader must find the same number of members, or they disagree about what
  // the archive holds.
  if (catalog.reader.size() != *declared) return ambiguous_entries();
  // The first test asks whether the check could be made, the second what it found.
  auto overlapping = catalog.reader.has_overlapping_members();
  if (!overlapping) return failure("Workspace package metadata is invalid.");
  if (*overlapping) return failure("Workspace package contains overlapping file data.");

  std::uint64_t total = 0;
  std::set<std::string> lowered_names;
  std::size_t manifests = 0;
  for (std::size_t i = 0; i < catalog.reader.size(); ++i)
    if (auto st = catalogue_member(catalog, i, total, lowered_names, manifests); !st) return failure(st.error());
  // Duplicate names have failed by now, so this catches an archive with no manifest.
  if (manifests != 1) return failure("Workspace package must contain exactly one manifest.json file.");
  return catalog;
}

// Returns a member only when its stream's metadata, its length and its CRC all match the
// catalogue. The limits applied there also bound the buffer.
Result<std::vector<std::uint8_t>> read_workspace_archive_entry(WorkspaceArchiveCatalog& catalog, std::string_view name) {
  auto entry = catalog.entries.find(name);
  if (entry == catalog.entries.end()) return failure("Workspace package is missing a required file.");
  const WorkspaceArchiveCatalogEntry& e = entry->second;
  auto stream = catalog.reader.open_member(e.index);
  if (!stream) return failure("Workspace package entry could not be decoded.");
  if (stream->compressed_size() != e.compressed_size || stream->uncompressed_size() != e.uncompressed_size ||
      stream->crc32() != e.crc32)
    return failure("Workspace package entry metadata is inconsistent.");
  // One byte of room past the declared size, so a member that holds more is caught.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(e.uncompressed_size) + 1);
  std::size_t filled = 0;
  // A read may give less than asked. For 10 declared bytes the buffer has 11: a correct member
  // stops at 10, a longer one fills all 11 and fails the length test.
  for (;;) {
    if (filled == bytes.size()) break;
    auto n = stream->read(bytes.data() + filled, bytes.size() - filled);
    if (!n) return integrity_failure();
    if (*n == 0) break;
    filled += *n;
  }
  if (filled != e.uncompressed_size) return integrity_failure();
  bytes.resize(filled);
  if (static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size())) != e.crc32) return integrity_failure();
  return bytes;
}

// Owns the staging folder from before the package is opened until the result is known.
Result<WorkspaceArchiveImportRecord> import_workspace_archive_into_root(const stdfs::path& root, const stdfs::path& package) {
  auto staging = create_staging_folder();
  if (!staging) return failure(staging.error());
  auto result = import_with_staging(package, *staging, root);
  // Gone already after a successful import; after a refusal the refusal is what the user needs to read.
  remove_tree(*staging);
  return result;
}

}  // namespace tavlo
