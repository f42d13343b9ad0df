// Kills a process that keeps saving at random moments: the investigation file must always be one
// whole snapshot, the old one or the one being written, and the next open must succeed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "storage/recovery_journal.h"
#include "storage_support.h"
#include "validation/json_reader.h"

using namespace tavlo;

namespace {

// A snapshot of some tens of KB whose workspace title carries its sequence number.
std::string numbered_snapshot(long n) {
  return test::investigation_text("W" + std::to_string(n), ",\"nodeNotes\":{\"n\":\"" + std::string(40000 + n % 7000, 'p') + "\"}");
}

long sequence_of(const std::string& text) {
  auto parsed = read_json_strict(text);
  if (!parsed) return -1;
  return std::stol((*parsed)["workspaces"][0]["title"].get<std::string>().substr(1));
}

[[noreturn]] void save_forever(const std::string& path, long first, int progress_fd) {
  AuthorizedInvestigationRoots roots;
  if (!open_investigation(roots, path)) ::_exit(3);
  for (long n = first;; ++n) {
    // Announce before writing: after a kill the file holds n or the one before it.
    if (::write(progress_fd, &n, sizeof n) != sizeof n) ::_exit(4);
    if (!save_investigation(roots, path, numbered_snapshot(n))) ::_exit(5);
    if (!write_investigation_recovery(roots, path, "{\"n\":" + std::to_string(n) + "}", static_cast<std::uint64_t>(n))) ::_exit(6);
  }
}

}  // namespace

TEST(StorageCrashSafety, SigkillDuringSavesNeverLeavesAPartialFile) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", numbered_snapshot(0));
  const std::string path = dir.path().string();
  std::mt19937 random(20261212);
  long on_disk = 0;
  long next = 1;
  int kills_mid_run = 0;
  for (int round = 0; round < 200; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      save_forever(path, next, progress[1]);
    }
    ::close(progress[1]);
    // Most rounds wait for the first save to begin, so a loaded machine still kills mid-save;
    // every fourth kills at once, which may land before the child has opened the folder.
    long started = -1, n = 0;
    if (round % 4 != 0 && ::read(progress[0], &n, sizeof n) == sizeof n) started = n;
    ::usleep(std::uniform_int_distribution<int>(0, 6000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself with " << WEXITSTATUS(status);

    while (::read(progress[0], &n, sizeof n) == sizeof n) started = n;
    ::close(progress[0]);

    const long found = sequence_of(test::read_file(dir / "investigation.tavlo"));
    if (started < 0) {
      EXPECT_EQ(found, on_disk) << "round " << round;
    } else {
      ++kills_mid_run;
      EXPECT_TRUE(found == started || found == started - 1 || (started == next && found == on_disk))
          << "round " << round << ": found " << found << " after starting " << started;
      next = started + 1;
    }
    on_disk = found;

    AuthorizedInvestigationRoots roots;
    auto reopened = open_investigation(roots, path);
    ASSERT_TRUE(reopened) << "round " << round << ": " << reopened.error();
    EXPECT_EQ(sequence_of(reopened.value()["snapshot"].get<std::string>()), found);
    EXPECT_TRUE(reopened.value()["recoveryError"].is_null()) << reopened.value()["recoveryError"];
  }
  EXPECT_GT(kills_mid_run, 100) << "most kills should land while saves run";
}

namespace {

// A journal snapshot of a few MiB, so that most kills land while it is being written.
std::string large_journal_snapshot(long n) {
  return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string((std::size_t{3} << 20) + n % 4096, 'j') + "\"}";
}

[[noreturn]] void journal_forever(const std::string& path, long first, int progress_fd) {
  AuthorizedInvestigationRoots roots;
  if (!open_investigation(roots, path)) ::_exit(3);
  for (long n = first;; ++n) {
    if (::write(progress_fd, &n, sizeof n) != sizeof n) ::_exit(4);
    if (!write_investigation_recovery(roots, path, large_journal_snapshot(n), static_cast<std::uint64_t>(n))) ::_exit(6);
  }
}

}  // namespace

TEST(StorageCrashSafety, SigkillDuringLargeJournalWritesLeavesAWholeJournal) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", numbered_snapshot(0));
  const std::string path = dir.path().string();
  std::mt19937 random(20261214);
  long on_disk = 0;  // no journal yet
  long next = 1;
  int kills_mid_run = 0;
  for (int round = 0; round < 40; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      journal_forever(path, next, progress[1]);
    }
    ::close(progress[1]);
    long started = -1, n = 0;
    if (::read(progress[0], &n, sizeof n) == sizeof n) started = n;
    ::usleep(std::uniform_int_distribution<int>(0, 40000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the journalling child stopped by itself with " << WEXITSTATUS(status);
    while (::read(progress[0], &n, sizeof n) == sizeof n) started = n;
    ::close(progress[0]);
    ASSERT_GE(started, next) << "round " << round;

    auto record = read_investigation_recovery(dir.path());
    ASSERT_TRUE(record) << "round " << round << ": " << record.error();
    long found = 0;
    if (record->has_value()) {
      const std::string snapshot = (**record)["snapshot"].get<std::string>();
      found = static_cast<long>((**record)["dirtyRevision"].get<std::uint64_t>());
      EXPECT_EQ(snapshot, large_journal_snapshot(found)) << "round " << round << ": the journal is whole";
    }
    EXPECT_TRUE(found == started || found == started - 1 || (started == next && found == on_disk))
        << "round " << round << ": found " << found << " after starting " << started;
    if (found != started) ++kills_mid_run;
    on_disk = found;
    next = started + 1;
  }
  EXPECT_GT(kills_mid_run, 10) << "kills should land while journals are written";
}
