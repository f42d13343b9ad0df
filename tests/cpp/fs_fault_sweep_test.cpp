// Every writing command, swept through the file-system seam: one run counts its calls, then for
// every k the k-th call fails (once, and from k on). After each failure, with the real file system
// back, the state is the old one or the new one, never a mix; a failure is reported with its
// sentence; and a single failure leaves no temporary file anywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "exchange/archive_export.h"
#include "exchange/workspace_import.h"
#include "fs/file_safety.h"
#include "package_fixture.h"
#include "storage/investigation_folders.h"
#include "storage/recovery_journal.h"
#include "storage_support.h"
#include "zip_test_reader.h"

namespace tavlo::test {
namespace {

enum class FaultMode { none, once, from };

// Numbers every call through the seam and fails the chosen ones with EIO.
class SweepFileSystem : public fs::FileSystem {
 public:
  SweepFileSystem(FaultMode mode, long target) : mode_(mode), target_(target) {}
  long calls() const { return calls_; }

  int open(const std::string& p, int f, mode_t m) override { return hit() ? fail() : FileSystem::open(p, f, m); }
  ssize_t read(int fd, void* b, size_t n) override { return hit() ? fail() : FileSystem::read(fd, b, n); }
  ssize_t pread(int fd, void* b, size_t n, off_t at) override { return hit() ? fail() : FileSystem::pread(fd, b, n, at); }
  ssize_t write(int fd, const void* b, size_t n) override { return hit() ? fail() : FileSystem::write(fd, b, n); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t at) override {
    return hit() ? fail() : FileSystem::pwrite(fd, b, n, at);
  }
  int fsync(int fd) override { return hit() ? fail() : FileSystem::fsync(fd); }
  int fchmod(int fd, mode_t m) override { return hit() ? fail() : FileSystem::fchmod(fd, m); }
  // A failed close still releases the descriptor, as close(2) does on Linux.
  int close(int fd) override { return hit() ? (FileSystem::close(fd), fail()) : FileSystem::close(fd); }
  int stat(const std::string& p, struct stat* o) override { return hit() ? fail() : FileSystem::stat(p, o); }
  int lstat(const std::string& p, struct stat* o) override { return hit() ? fail() : FileSystem::lstat(p, o); }
  int fstat(int fd, struct stat* o) override { return hit() ? fail() : FileSystem::fstat(fd, o); }
  int mkdir(const std::string& p, mode_t m) override { return hit() ? fail() : FileSystem::mkdir(p, m); }
  int mkdtemp(std::string& pattern) override { return hit() ? fail() : FileSystem::mkdtemp(pattern); }
  int rmdir(const std::string& p) override { return hit() ? fail() : FileSystem::rmdir(p); }
  int rename(const std::string& a, const std::string& b) override { return hit() ? fail() : FileSystem::rename(a, b); }
  int unlink(const std::string& p) override { return hit() ? fail() : FileSystem::unlink(p); }
  int chmod(const std::string& p, mode_t m) override { return hit() ? fail() : FileSystem::chmod(p, m); }
  int realpath(const std::string& p, std::string& out) override { return hit() ? fail() : FileSystem::realpath(p, out); }
  int list_dir(const std::string& p, std::vector<std::string>& names) override {
    return hit() ? fail() : FileSystem::list_dir(p, names);
  }

 private:
  bool hit() {
    ++calls_;
    return (mode_ == FaultMode::once && calls_ == target_) || (mode_ == FaultMode::from && calls_ >= target_);
  }
  static int fail() {
    errno = EIO;
    return -1;
  }
  FaultMode mode_;
  long target_;
  long calls_ = 0;
};

// Every path below `folder` with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree_of(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto& e : stdfs::recursive_directory_iterator(folder, ec)) {
    const std::string rel = stdfs::relative(e.path(), folder).string();
    out[rel] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  }
  return out;
}

// The entries of `after` that `before` lacks or holds with other bytes.
std::set<std::string> changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : after)
    if (auto it = before.find(name); it == before.end() || it->second != bytes) out.insert(name);
  return out;
}

// A temporary sibling, or an import's staging folder or anything in it, made by this process:
// what the next process clears once this one is gone.
bool is_our_temporary(const std::string& relative) {
  const std::string staging = "tavlo-workspace-import-" + std::to_string(::getpid()) + "-";
  return temporary_sibling_writer(stdfs::path(relative).filename().string()) == ::getpid() ||
         relative.rfind(staging, 0) == 0;
}

// One writing command on a fresh fixture. `run` goes through the seam; the checks run afterwards
// on the real file system.
class SweptWrite {
 public:
  virtual ~SweptWrite() = default;
  // The sentence of a failure, or nullopt on success.
  virtual std::optional<std::string> run() = 0;
  // The folders the command may write in, watched for leftovers and partial files.
  virtual std::vector<stdfs::path> folders() const = 0;
  // Reopens what was written, the way the program reads it next: old or new, and new on success.
  // `cleanup_refused`: every call after the failing one failed too.
  virtual void expect_old_or_new(bool succeeded, bool cleanup_refused) = 0;
};

class SaveInvestigation : public SweptWrite {
 public:
  SaveInvestigation() : inv_(investigation_text("Old")) {}
  std::optional<std::string> run() override {
    auto saved = save_investigation(inv_.roots, inv_.path, new_);
    return saved ? std::nullopt : std::optional(saved.error());
  }
  std::vector<stdfs::path> folders() const override { return {inv_.dir.path()}; }
  void expect_old_or_new(bool succeeded, bool) override {
    auto opened = open_investigation(inv_.roots, inv_.path);
    ASSERT_TRUE(opened) << opened.error();
    const std::string snapshot = opened.value()["snapshot"];
    EXPECT_TRUE(snapshot == new_ || (!succeeded && snapshot == investigation_text("Old"))) << snapshot;
  }

 private:
  OpenInvestigation inv_;
  std::string new_ = investigation_text("New");
};

class WriteRecoveryJournal : public SweptWrite {
 public:
  WriteRecoveryJournal() {
    auto first = write_investigation_recovery(inv_.roots, inv_.path, R"({"v":"old"})", 1);
    if (!first) throw std::runtime_error(first.error());
  }
  std::optional<std::string> run() override {
    auto written = write_investigation_recovery(inv_.roots, inv_.path, R"({"v":"new"})", 2);
    return written ? std::nullopt : std::optional(written.error());
  }
  std::vector<stdfs::path> folders() const override { return {inv_.dir.path()}; }
  void expect_old_or_new(bool succeeded, bool) override {
    auto read = read_investigation_recovery(inv_.dir.path());
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    const std::string snapshot = (**read)["snapshot"];
    EXPECT_TRUE(snapshot == R"({"v":"new"})" || (!succeeded && snapshot == R"({"v":"old"})")) << snapshot;
  }

 private:
  OpenInvestigation inv_;
};

// An investigation with a stored image and an older archive at a target outside it.
class ArchiveWrite : public SweptWrite {
 public:
  explicit ArchiveWrite(bool package) : package_(package) {
    stdfs::create_directory(root_);
    if (!ensure_investigation_structure(root_)) throw std::runtime_error("structure");
    write_file(root_ / "investigation.tavlo", "{}");
    write_file(root_ / "assets/images/a.png", "image bytes");
    write_file(target_, "an older archive");
  }
  std::optional<std::string> run() override {
    auto written = package_ ? write_workspace_archive_atomically(
                                  root_, target_, "Title",
                                  R"({"projectName":"p","customElements":[{"type":"image","imagePath":"assets/images/a.png"}]})")
                            : write_investigation_archive_atomically(root_, target_);
    return written ? std::nullopt : std::optional(written.error());
  }
  std::vector<stdfs::path> folders() const override { return {target_.parent_path(), root_}; }
  void expect_old_or_new(bool succeeded, bool) override {
    const std::string bytes = read_file(target_);
    if (!succeeded && bytes == "an older archive") return;
    const auto names = names_of(read_zip(bytes));
    const std::vector<std::string> expected =
        package_ ? std::vector<std::string>{"files/assets/images/a.png", "manifest.json", "workspace.tavlo"}
                 : std::vector<std::string>{"Case/assets/images/a.png", "Case/investigation.tavlo"};
    EXPECT_EQ(names, expected);
  }

 private:
  bool package_;
  ScratchDir dir_;
  stdfs::path root_ = dir_ / "Case";
  stdfs::path target_ = dir_ / "out/case.zip";
};

class WriteGlobalConfig : public SweptWrite {
 public:
  WriteGlobalConfig() {
    auto first = write_global_config(dir_.path(), R"({"theme":"old"})");
    if (!first) throw std::runtime_error(first.error());
  }
  std::optional<std::string> run() override {
    auto written = write_global_config(dir_.path(), R"({"theme":"new"})");
    return written ? std::nullopt : std::optional(written.error());
  }
  std::vector<stdfs::path> folders() const override { return {dir_.path()}; }
  void expect_old_or_new(bool succeeded, bool) override {
    auto read = read_global_config(dir_.path());
    ASSERT_TRUE(read) << read.error();
    const std::string text = read.value();
    EXPECT_TRUE(text == R"({"theme":"new"})" || (!succeeded && text == R"({"theme":"old"})")) << text;
    EXPECT_EQ(mode_of(dir_ / "com.tavlo.viewer/global-config.json") & 0777, 0600);
  }

 private:
  ScratchDir dir_;
};

// A workspace package imported into an open investigation: its files are installed under free
// names, or none of them is.
class ImportPackage : public SweptWrite {
 public:
  ImportPackage() {
    if (!ensure_investigation_structure(inv_.dir.path())) throw std::runtime_error("structure");
    const std::vector<FixtureRow> rows = {{"assets/images/logo.png", "\x89PNG fake image"},
                                          {"sources/csv/transfers.csv", "from,to,amount\na,b,1\n"}};
    write_file(package_, build_zip(package_members(rows, 8)));
    before_ = tree_of(inv_.dir.path());
    // Staging goes to the system's temporary folder: point it at one we watch.
    if (const char* previous = std::getenv("TMPDIR")) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", staging_.path().c_str(), 1);
  }
  ~ImportPackage() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> run() override {
    auto imported = import_workspace_archive_into_root(inv_.dir.path(), package_);
    return imported ? std::nullopt : std::optional(imported.error());
  }
  std::vector<stdfs::path> folders() const override { return {inv_.dir.path(), staging_.path()}; }
  void expect_old_or_new(bool succeeded, bool cleanup_refused) override {
    const auto after = tree_of(inv_.dir.path());
    EXPECT_EQ(after.at("investigation.tavlo"), before_.at("investigation.tavlo"));
    std::set<std::string> installed;
    for (const auto& name : changed(before_, after))
      if (!is_our_temporary(name)) installed.insert(name);
    if (succeeded) {
      EXPECT_EQ(installed.size(), 2u);
    } else if (!cleanup_refused) {
      EXPECT_EQ(installed, std::set<std::string>{}) << "installed by a failed import";
    }
    // Never a partial file under a real name: each one is absent or whole.
    for (const auto& name : installed) {
      const std::string& bytes = after.at(name);
      EXPECT_TRUE(bytes == "\x89PNG fake image" || bytes == "from,to,amount\na,b,1\n") << name;
    }
  }

 private:
  ScratchDir outside_, staging_;
  OpenInvestigation inv_;
  stdfs::path package_ = outside_ / "case.tavlo-workspace.zip";
  std::map<std::string, std::string> before_;
  std::optional<std::string> previous_tmpdir_;
};

struct SweepCase {
  const char* name;
  std::function<std::unique_ptr<SweptWrite>()> make;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

// Runs the write once with the k-th call failing as `mode` says, then checks what it left.
void run_with_fault(const SweepCase& c, FaultMode mode, long k) {
  SCOPED_TRACE(std::string(mode == FaultMode::once ? "call " : "calls from ") + std::to_string(k));
  auto write = c.make();
  std::map<stdfs::path, std::map<std::string, std::string>> before;
  for (const auto& folder : write->folders()) before[folder] = tree_of(folder);
  std::optional<std::string> error;
  {
    SweepFileSystem faulty(mode, k);
    fs::ScopedFileSystem scope(&faulty);
    error = write->run();
  }
  if (error) {
    EXPECT_FALSE(error->empty()) << "a failure needs its sentence";
  }
  for (const auto& folder : write->folders())
    for (const auto& name : changed(before[folder], tree_of(folder))) {
      // Only a failure that also refused the clean-up may leave a temporary file behind.
      if (is_our_temporary(name)) {
        EXPECT_EQ(mode, FaultMode::from) << "left behind: " << name;
      }
    }
  write->expect_old_or_new(!error, mode == FaultMode::from);
}

TEST_P(FaultSweep, OldOrNewAfterAFailureAtEveryCall) {
  const SweepCase& c = GetParam();
  long total = 0;
  {
    auto write = c.make();
    SweepFileSystem counting(FaultMode::none, 0);
    std::optional<std::string> error;
    {
      fs::ScopedFileSystem scope(&counting);
      error = write->run();
    }
    ASSERT_FALSE(error) << *error;
    write->expect_old_or_new(true, false);
    total = counting.calls();
  }
  ASSERT_GT(total, 3);
  for (FaultMode mode : {FaultMode::once, FaultMode::from})
    for (long k = 1; k <= total; ++k) {
      run_with_fault(c, mode, k);
      if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FaultSweep,
    ::testing::Values(SweepCase{"save_investigation", [] { return std::make_unique<SaveInvestigation>(); }},
                      SweepCase{"recovery_journal", [] { return std::make_unique<WriteRecoveryJournal>(); }},
                      SweepCase{"investigation_archive", [] { return std::make_unique<ArchiveWrite>(false); }},
                      SweepCase{"workspace_package", [] { return std::make_unique<ArchiveWrite>(true); }},
                      SweepCase{"global_config", [] { return std::make_unique<WriteGlobalConfig>(); }},
                      SweepCase{"package_import", [] { return std::make_unique<ImportPackage>(); }}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo::test
