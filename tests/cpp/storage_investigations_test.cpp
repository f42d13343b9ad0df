/*
 * Runs the opening, saving, creating and picking of investigation folders against real scratch
 * directories, with recovery writes and file stores where they share the same rules. An
 * AuthorizedInvestigationRoots object plays one window's session: opening or creating a folder, or
 * picking a parent, records it there, later calls are checked against it, and it holds the session
 * lock that keeps other sessions out. Refusals are mostly tables that compare the exact sentence
 * and then look for side effects. Disk failures come from a FaultyFileSystem that is in force
 * while its ScopedFileSystem lives.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <functional>

#include "bridge/command_bridge.h"
#include "fs/file_safety.h"
#include "storage/investigation_folders.h"
#include "storage_support.h"

using namespace tavlo;
using test::investigation_text;

// The folder name ends in a space: path has to keep it, or the folder could not be found again,
// while name is trimmed. Opening also creates the standard folders that are absent.
TEST(StorageOpen, AnswersRecordAndCompletesFolders) {
  test::ScratchDir dir;
  const std::string text = investigation_text();
  test::write_file(dir / "Case 7 /investigation.tavlo", text);
  AuthorizedInvestigationRoots roots;
  auto opened = open_investigation(roots, (dir / "Case 7 ").string());
  ASSERT_TRUE(opened) << opened.error();
  const Json& r = opened.value();
  EXPECT_EQ(r["path"], (dir / "Case 7 ").string());
  EXPECT_EQ(r["name"], "Case 7");
  EXPECT_EQ(r["snapshot"], text);
  EXPECT_TRUE(r["savedAt"].is_string());
  EXPECT_TRUE(r["recovery"].is_null());
  EXPECT_TRUE(r["recoveryError"].is_null());
  for (const char* folder : kStandardFolders) EXPECT_TRUE(stdfs::is_directory(dir / "Case 7 " / folder)) << folder;
  EXPECT_EQ(roots.has_investigation(dir / "Case 7 "), true);
}

// Each case gets a new folder and new roots. A refused open must also leave the folder
// unauthorised, since saving relies on that record.
TEST(StorageOpen, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> arrange;
    std::string error;
  } cases[] = {
      {"empty folder", [](auto&) {}, "Selected folder is not a Tavlo Viewer investigation."},
      {"file is a folder", [](auto& d) { stdfs::create_directories(d / "investigation.tavlo"); }, "Investigation file is not a file."},
      {"invalid content", [](auto& d) { test::write_file(d / "investigation.tavlo", "{\"workspaces\":[]}"); },
       "Investigation file must contain between 1 and 100 Workspaces."},
      {"not UTF-8", [](auto& d) { test::write_file(d / "investigation.tavlo", "\xff"); },
       "Could not read investigation: stream did not contain valid UTF-8"},
      {"NUL and garbage after the value",
       [](auto& d) { test::write_file(d / "investigation.tavlo", investigation_text() + std::string("\0 {{{", 5)); },
       "Investigation file contains invalid JSON."},
      {"link outside",
       [](auto& d) {
         // The target lies next to the scratch folder and not in it, and is named after it so that
         // the clean-up below can find it.
         test::write_file(d.parent_path() / (d.filename().string() + "-outside.tavlo"), investigation_text());
         stdfs::create_symlink(d.parent_path() / (d.filename().string() + "-outside.tavlo"), d / "investigation.tavlo");
       },
       "Investigation file resolves outside the investigation folder."},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    c.arrange(dir.path());
    AuthorizedInvestigationRoots roots;
    auto opened = open_investigation(roots, dir.path().string());
    // Success is turned into the text ok, so an open that wrongly succeeds shows up as a mismatch
    // and error() is not asked of a good outcome.
    EXPECT_EQ(opened ? "ok" : opened.error(), c.error) << c.name;
    EXPECT_EQ(roots.has_investigation(dir.path()), false) << c.name;
    // Just the link case made this file. The error_code overload keeps a failed removal from
    // throwing.
    std::error_code ec;
    stdfs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.tavlo"), ec);
  }
  AuthorizedInvestigationRoots roots;
  EXPECT_EQ(open_investigation(roots, "").error(), "Investigation path is empty.");
  EXPECT_EQ(open_investigation(roots, "/no/such/folder").error(), "Investigation folder does not exist.");
}

TEST(StorageOpen, OlderFileNamesReadUntilFirstSave) {
  test::ScratchDir dir;
  const std::string old_text = investigation_text("Old");
  test::write_file(dir / "investigation.crp", old_text);
  AuthorizedInvestigationRoots roots;
  auto opened = open_investigation(roots, dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened.value()["snapshot"], old_text);
  const std::string new_text = investigation_text("New");
  ASSERT_TRUE(save_investigation(roots, dir.path().string(), new_text));
  EXPECT_EQ(test::read_file(dir / "investigation.crp"), old_text);
  EXPECT_EQ(open_investigation(roots, dir.path().string()).value()["snapshot"], new_text);

  test::ScratchDir meta;
  test::write_file(meta / ".crp/investigation.json", old_text);
  EXPECT_EQ(open_investigation(roots, meta.path().string()).value()["snapshot"], old_text);
}

// A refusal has to come before the investigation file is touched, so its bytes are compared after
// each case.
TEST(StorageSave, AuthorisationAndChecksBeforeWriting) {
  test::OpenInvestigation inv;
  const std::string before = test::read_file(inv / "investigation.tavlo");
  // One byte over the limit. The leading brace keeps the text from counting as blank, and as it is
  // not valid JSON either, the expected size message shows that the size is checked before
  // parsing.
  std::string oversize(kSnapshotLimit + 1, ' ');
  oversize[0] = '{';
  struct Case {
    std::string snapshot, error;
  } cases[] = {
      {"  \n ", "Cannot save an empty investigation."},
      {oversize, "Investigation snapshot is too large (100.0 MB). Maximum supported size is 100.0 MB."},
      {"{\"workspaces\":3}", "Investigation file does not contain a Workspace list."},
      {investigation_text("W", ",\"settings\":{\"etherscanApiKey\":\"k\"}"),
       "Imported state contains a protected credential or account field: settings.etherscanApiKey."},
  };
  for (const auto& c : cases) {
    auto saved = save_investigation(inv.roots, inv.path, c.snapshot);
    EXPECT_EQ(saved ? "ok" : saved.error(), c.error);
    EXPECT_EQ(test::read_file(inv / "investigation.tavlo"), before);
  }
  // These roots have opened nothing. The entry count shows that the refusal comes before even the
  // standard folders are made.
  test::ScratchDir other;
  AuthorizedInvestigationRoots roots;
  EXPECT_EQ(save_investigation(roots, other.path().string(), investigation_text()).error(),
            "Investigation folder is not authorized for this session. Open it first.");
  EXPECT_EQ(test::count_entries(other.path()), 0);

  // A label on a sender that reads like a credential field does not block saving.
  const std::string labelled = investigation_text("W", ",\"labels\":{\"Binance API key\":\"hot wallet\"}");
  auto saved = save_investigation(inv.roots, inv.path, labelled);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(test::read_file(inv / "investigation.tavlo"), labelled);
  EXPECT_TRUE(saved.value()["snapshot"].is_null());
  EXPECT_TRUE(saved.value()["savedAt"].is_string());
}

// A NUL byte after a sound value once ended the check there: the call answered ok and stored the
// garbage, which no later open could read.
TEST(StorageSave, NulByteAfterTheValueIsRefusedAndNothingStored) {
  // The length is given because construction from a plain literal stops at the first NUL. 15
  // covers the 14 characters and the literal's own terminating NUL.
  const std::string garbage("\0 not json {{{", 15);
  test::OpenInvestigation inv;
  const std::string before = test::read_file(inv / "investigation.tavlo");
  // Counted up front so that the last check also catches temporary files left in the metadata
  // folder.
  const int metadata_entries = test::count_entries(inv / ".tavlo");
  // One text has garbage after the NUL, the other ends in the NUL itself; a check that stops at
  // the first NUL would accept both.
  for (const std::string& snapshot : {investigation_text("Changed") + garbage, investigation_text("Changed") + '\0'}) {
    auto saved = save_investigation(inv.roots, inv.path, snapshot);
    EXPECT_EQ(saved ? "ok" : saved.error(), "Investigation file contains invalid JSON.");
    EXPECT_EQ(test::read_file(inv / "investigation.tavlo"), before);

    auto written = write_investigation_recovery(inv.roots, inv.path, snapshot, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("Could not parse investigation recovery snapshot: parse error at line 1, column ", 0), 0u)
        << written.error();
    // The parser's message spells the offending byte this way, which proves it read as far as the
    // NUL.
    EXPECT_NE(written.error().find("<U+0000>"), std::string::npos) << written.error();
    EXPECT_FALSE(stdfs::exists(inv / ".tavlo/recovery-journal.json"));
  }
  // A snapshot small enough for the quick check's own path, with the NUL inside a string value.
  auto written = write_investigation_recovery(inv.roots, inv.path, std::string("{\"a\":\"x\0y\"}", 12), 1);
  ASSERT_FALSE(written);
  EXPECT_FALSE(stdfs::exists(inv / ".tavlo/recovery-journal.json"));
  EXPECT_EQ(test::count_entries(inv / ".tavlo"), metadata_entries);
}

// Fails each step of the write in turn. The earlier file has to survive all three, which it can
// because new content goes to a temporary file and replaces the old by rename.
TEST(StorageSave, FailedWriteKeepsPreviousFile) {
  test::OpenInvestigation inv;
  const std::string before = test::read_file(inv / "investigation.tavlo");
  for (const char* op : {"write", "fsync", "rename"}) {
    test::FaultyFileSystem faulty;
    faulty.faults[op] = EIO;
    fs::ScopedFileSystem scope(&faulty);
    auto saved = save_investigation(inv.roots, inv.path, investigation_text("Changed"));
    EXPECT_FALSE(saved) << op;
  }
  EXPECT_EQ(test::read_file(inv / "investigation.tavlo"), before);
  int entries = 0;
  // Temporary names begin with a dot, as in .investigation.tavlo.123.1.tmp, while the real file
  // has no leading dot and is not counted.
  for (auto& e : stdfs::directory_iterator(inv.dir.path())) entries += e.path().filename().string().rfind(".investigation", 0) == 0;
  EXPECT_EQ(entries, 0);
}

// Creating needs an authorised parent, and the pick records it in roots. The new investigation is
// authorised at once, so the save at the end needs no open.
TEST(StorageCreate, MakesFolderAndAuthorises) {
  test::ScratchDir parent;
  AuthorizedInvestigationRoots roots;
  test::ScriptedDialogs dialogs;
  dialogs.answer = parent.path();
  auto picked = pick_investigation_parent_folder(roots, dialogs);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked.value(), parent.path().string());
  EXPECT_EQ(dialogs.requests.at(0).title, "Choose Investigation Location");
  EXPECT_FALSE(dialogs.requests.at(0).starting_folder.has_value());

  const std::string text = investigation_text();
  auto created = create_investigation(roots, parent.path().string(), "A/B: case", text);
  ASSERT_TRUE(created) << created.error();
  // Slash and colon each become a dash, so A/B: case stays one folder instead of a path of two.
  EXPECT_EQ(created.value()["name"], "A-B- case");
  EXPECT_EQ(test::read_file(parent / "A-B- case/investigation.tavlo"), text);
  EXPECT_EQ(roots.has_investigation(parent / "A-B- case"), true);
  EXPECT_TRUE(save_investigation(roots, (parent / "A-B- case").string(), text));
}

TEST(StorageCreate, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> arrange;
    std::string folder_name, snapshot, error;
  } cases[] = {
      {"name cleans to nothing", [](auto&) {}, "...", investigation_text(), "Investigation name is required."},
      {"blank name", [](auto&) {}, "   ", investigation_text(), "Investigation name is required."},
      {"file of that name", [](auto& p) { test::write_file(p / "Case", "x"); }, "Case", investigation_text(),
       "A file with that investigation name already exists."},
      {"folder with files", [](auto& p) { test::write_file(p / "Case/notes.txt", "x"); }, "Case", investigation_text(),
       "Choose an empty folder name for the new investigation."},
      {"older investigation", [](auto& p) { test::write_file(p / "Case/.crp/investigation.json", "{}"); }, "Case",
       investigation_text(), "An investigation with that folder name already exists."},
      {"symlink", [](auto& p) { stdfs::create_directory_symlink(p / "real", p / "Case"), stdfs::create_directories(p / "real"); },
       "Case", investigation_text(), "Investigation folder cannot be a symlink."},
      {"blank snapshot", [](auto&) {}, "Case", " ", "Cannot save an empty investigation."},
      {"invalid snapshot", [](auto&) {}, "Case", "[]", "Investigation file must contain a JSON object."},
  };
  for (const auto& c : cases) {
    test::ScratchDir parent;
    c.arrange(parent.path());
    // Taken after the obstacle is arranged, so that it is part of the count and any further entry
    // is a leftover.
    const int before = test::count_entries(parent.path());
    AuthorizedInvestigationRoots roots;
    roots.add_parent(parent.path());
    auto created = create_investigation(roots, parent.path().string(), c.folder_name, c.snapshot);
    EXPECT_EQ(created ? "ok" : created.error(), c.error) << c.name;
    EXPECT_EQ(test::count_entries(parent.path()), before) << c.name << ": nothing may be left behind";
  }
  test::ScratchDir parent;
  AuthorizedInvestigationRoots roots;
  roots.add_investigation(parent.path());  // an opened folder is not a chosen parent
  EXPECT_EQ(create_investigation(roots, parent.path().string(), "Case", investigation_text()).error(),
            "Investigation parent folder is not authorized for this session. Choose it first.");
}

// An empty folder is as good as a free name; the table above shows that one with files is refused.
TEST(StorageCreate, ExistingEmptyFolderIsUsed) {
  test::ScratchDir parent;
  stdfs::create_directories(parent / "Case");
  AuthorizedInvestigationRoots roots;
  roots.add_parent(parent.path());
  ASSERT_TRUE(create_investigation(roots, parent.path().string(), "Case", investigation_text()));
  EXPECT_TRUE(stdfs::is_regular_file(parent / "Case/investigation.tavlo"));
}

// Runs once with no folder and once with an empty one that was there before. After the failure a
// folder made by the call must be gone, while one that was there stays but is empty again.
TEST(StorageCreate, LateFailureRemovesOnlyWhatItMadeSoRetryWorks) {
  for (const bool existed : {false, true}) {
    test::ScratchDir parent;
    if (existed) stdfs::create_directories(parent / "Case");
    AuthorizedInvestigationRoots roots;
    roots.add_parent(parent.path());
    {
      // The block ends the fault before the retry, which needs a working rename.
      test::FaultyFileSystem faulty;
      faulty.faults["rename"] = ENOSPC;
      fs::ScopedFileSystem scope(&faulty);
      auto created = create_investigation(roots, parent.path().string(), "Case", investigation_text());
      EXPECT_EQ(created.error(), "Could not finalize investigation: No space left on device (os error 28)");
    }
    EXPECT_EQ(stdfs::exists(parent / "Case"), existed);
    if (existed) {
      EXPECT_EQ(test::count_entries(parent / "Case"), 0);
    }
    EXPECT_EQ(roots.has_investigation(parent / "Case"), false);
    // Leftovers in the folder would make this fail with the demand for an empty folder name.
    auto retry = create_investigation(roots, parent.path().string(), "Case", investigation_text());
    EXPECT_TRUE(retry) << retry.error();
  }
}

// With no answer scripted the dialog counts as cancelled, which is a successful outcome holding
// null; an exception from it becomes an error sentence.
TEST(StoragePick, DialogOutcomes) {
  test::OpenInvestigation inv;
  AuthorizedInvestigationRoots roots;
  test::ScriptedDialogs dialogs;
  EXPECT_TRUE(pick_investigation_folder(roots, dialogs).value().is_null());
  EXPECT_EQ(dialogs.requests.at(0).title, "Open Tavlo Viewer Investigation");
  EXPECT_TRUE(pick_investigation_parent_folder(roots, dialogs).value().is_null());
  dialogs.throws = true;
  EXPECT_EQ(pick_investigation_folder(roots, dialogs).error(), "Could not open folder picker: portal unavailable");
  dialogs.throws = false;
  // The same folder held by another session (another running copy) is refused.
  dialogs.answer = inv.dir.path();
  // inv.roots has held the lock since the set-up, and a second roots object in the same process is
  // refused like a separate window.
  EXPECT_EQ(pick_investigation_folder(roots, dialogs).error(),
            "This investigation is already open in another Tavlo Viewer window. Close it there first.");
  test::OpenInvestigation free_inv;
  dialogs.answer = free_inv.dir.path();
  AuthorizedInvestigationRoots other;
  inv.roots.release_session_lock(inv.dir.path());
  dialogs.answer = inv.dir.path();
  auto picked = pick_investigation_folder(other, dialogs);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(other.has_investigation(inv.dir.path()), true);
}

// A second process is needed, because the point is what a killed owner leaves behind. The child
// opens the folder, reports through ready and then blocks on release until it is killed.
TEST(StorageSessionLock, SecondLiveProcessRefusedDeadOneIgnored) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", investigation_text());
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    AuthorizedInvestigationRoots roots;
    const bool ok = open_investigation(roots, dir.path().string()).is_ok();
    // The parent stops at n, so the later refusal cannot come from a child that failed to get the
    // lock.
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to open, which fixes the order of the two processes without
  // sleeping.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    AuthorizedInvestigationRoots roots;
    EXPECT_EQ(open_investigation(roots, dir.path().string()).error(),
              "This investigation is already open in another Tavlo Viewer window. Close it there first.");
  }
  ::kill(child, SIGKILL);  // dies without any clean-up; its lock file stays behind
  ::waitpid(child, nullptr, 0);
  // The file is still there, yet the next open succeeds: its presence alone does not mean locked.
  // waitpid has made sure the owner is gone by now.
  EXPECT_TRUE(stdfs::exists(dir / ".tavlo/session.lock"));
  AuthorizedInvestigationRoots roots;
  EXPECT_TRUE(open_investigation(roots, dir.path().string()));
  EXPECT_TRUE(open_investigation(roots, dir.path().string())) << "the same session may open it again";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

namespace {

// Ignores the requests and reports a queued destroy as done, so the launcher command can run
// without a real window.
struct SilentWindow final : WindowControl {
  void set_page_zoom(double) override {}
  void leave_fullscreen() override {}
  void unmaximize() override {}
  void maximize() override {}
  void set_resizable(bool) override {}
  void set_min_size(int, int) override {}
  void clear_max_size() override {}
  void set_size(int, int) override {}
  void center_on_monitor() override {}
  bool queue_destroy(std::string&) override { return true; }
};

}  // namespace

// Two windows of the program are two sets of roots: each takes its own lock. Once the first
// window leaves the investigation, the second opens it without waiting for the first to exit.
TEST(StorageSessionLock, LeavingTheInvestigationFreesItForAnotherWindow) {
  const std::string refused = "This investigation is already open in another Tavlo Viewer window. Close it there first.";
  struct Case {
    const char* how;
    std::function<bool(AuthorizedInvestigationRoots&, const stdfs::path& scratch)> leave;
  } cases[] = {
      {"File > Close Investigation shows the launcher",
       [](AuthorizedInvestigationRoots& roots, const stdfs::path&) {
         // Goes through the command dispatcher, so this covers the release of the lock by the
         // command and not by a direct storage call.
         SilentWindow window;
         CommandEnv env{roots, nullptr, &window, {}};
         return dispatch_command("tavlo_enter_investigation_launcher_window", Json::object(), env).is_ok();
       }},
      {"another investigation is opened",
       [](AuthorizedInvestigationRoots& roots, const stdfs::path& scratch) {
         stdfs::create_directory(scratch / "Other");
         test::write_file(scratch / "Other/investigation.tavlo", investigation_text());
         return open_investigation(roots, (scratch / "Other").string()).is_ok();
       }},
      {"a new investigation is created",
       [](AuthorizedInvestigationRoots& roots, const stdfs::path& scratch) {
         // The parent has to be picked first, or create_investigation would refuse it as
         // unauthorised and the first investigation would not be left.
         test::ScriptedDialogs dialogs;
         dialogs.answer = scratch;
         return pick_investigation_parent_folder(roots, dialogs).is_ok() &&
                create_investigation(roots, scratch.string(), "Fresh", investigation_text()).is_ok();
       }},
  };
  for (const auto& c : cases) {
    test::OpenInvestigation first;  // the first window has it open
    test::ScratchDir scratch;
    AuthorizedInvestigationRoots second;
    // Shows that the lock is held to begin with; without this the later success would prove
    // nothing.
    EXPECT_EQ(open_investigation(second, first.path).error(), refused) << c.how;
    ASSERT_TRUE(c.leave(first.roots, scratch.path())) << c.how;
    auto opened = open_investigation(second, first.path);
    EXPECT_TRUE(opened) << c.how << ": " << (opened ? "" : opened.error());
    // And the first window may not take it back while the second holds it.
    EXPECT_EQ(open_investigation(first.roots, first.path).error(), refused) << c.how;
  }

  // An open that fails keeps the investigation the window still shows locked.
  test::OpenInvestigation first;
  test::ScratchDir not_a_case;
  // The folder is empty, so this open is refused. The old lock may be dropped once a new folder is
  // open and not sooner, or another window could take the investigation still shown.
  EXPECT_FALSE(open_investigation(first.roots, not_a_case.path().string()));
  AuthorizedInvestigationRoots second;
  EXPECT_EQ(open_investigation(second, first.path).error(), refused);
}

// The last path component is trimmed; a path without one, or with bytes that are not UTF-8, falls
// back to Investigation.
TEST(StorageNames, InvestigationName) {
  EXPECT_EQ(investigation_name("/home/user/Case 7 "), "Case 7");
  EXPECT_EQ(investigation_name("/"), "Investigation");
  EXPECT_EQ(investigation_name("/x/\xff"), "Investigation");
}

// The investigation file itself is sound in these cases, so the refusal comes from the folders
// around it. A link is refused even when its target lies inside the investigation.
TEST(StorageHostileLayouts, OpenRefusesUnsafeFolders) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, const stdfs::path&)> arrange;
    std::string error;
  } cases[] = {
      {"file where a folder belongs", [](auto& d, auto&) { test::write_file(d / "assets", "x"); },
       "Investigation folder structure is blocked by a non-directory file."},
      {"metadata folder links outside", [](auto& d, auto& out) { stdfs::create_directory_symlink(out, d / ".tavlo"); },
       "Investigation folder structure contains a symlink and is not safe to use."},
      {"images folder links inside",
       [](auto& d, auto&) {
         stdfs::create_directories(d / "assets/real");
         stdfs::create_directory_symlink(d / "assets/real", d / "assets/images");
       },
       "Investigation folder structure contains a symlink and is not safe to use."},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir, outside;
    test::write_file(dir / "investigation.tavlo", investigation_text());
    c.arrange(dir.path(), outside.path());
    AuthorizedInvestigationRoots roots;
    auto opened = open_investigation(roots, dir.path().string());
    EXPECT_EQ(opened ? "ok" : opened.error(), c.error) << c.name;
    // Creating files or folders through the linked metadata folder would leave entries here.
    EXPECT_EQ(test::count_entries(outside.path()), 0) << c.name;
  }
}

TEST(StorageHostileLayouts, OversizeInvestigationRefusedBeforeReading) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", "");
  stdfs::resize_file(dir / "investigation.tavlo", kSnapshotLimit + 1);  // sparse: costs no disk
  // No fault is set; the object serves to count calls. With no open recorded, the size must have
  // been learnt without opening the file, so none of its content was loaded.
  test::FaultyFileSystem watching;
  fs::ScopedFileSystem scope(&watching);
  AuthorizedInvestigationRoots roots;
  EXPECT_EQ(open_investigation(roots, dir.path().string()).error(),
            "investigation is too large (100.0 MB). Maximum supported size is 100.0 MB.");
  EXPECT_EQ(watching.calls["open"], 0);
}

// Permission failures cannot be provoked as root; the seam stands in for them.
TEST(StorageHostileLayouts, PermissionDeniedThroughTheSeam) {
  // Opened while the file system still works; the cases then fail single operations on it.
  test::OpenInvestigation inv;
  test::write_file(inv / "assets/attachments/a.txt", "x");
  struct Case {
    const char* op;
    const char* filter;
    std::function<Outcome()> call;
    std::string error;
  } cases[] = {
      {"open", "investigation.tavlo", [&] { return open_investigation(inv.roots, inv.path); },
       "Could not read investigation: Permission denied (os error 13)"},
      {"open", "a.txt", [&] { return read_investigation_file(inv.roots, inv.path, "assets/attachments/a.txt"); },
       "Could not read investigation file: Permission denied (os error 13)"},
      {"open", ".investigation.tavlo", [&] { return save_investigation(inv.roots, inv.path, investigation_text()); },
       "Could not write investigation: Permission denied (os error 13)"},
      {"open", ".recovery-journal", [&] { return write_investigation_recovery(inv.roots, inv.path, "{}", 1); },
       "Could not write investigation recovery data: Permission denied (os error 13)"},
      {"mkdir", "sources", [&] {
         // Opening made this folder, so it is removed first; otherwise the store would have no
         // folder to create and the mkdir fault would not be reached.
         stdfs::remove_all(inv / "sources");
         return store_investigation_file(inv.roots, inv.path, "csv", "a.csv", Bytes{1});
       },
       "Could not create investigation folder: Permission denied (os error 13)"},
      {"realpath", "", [&] { return save_investigation(inv.roots, inv.path, investigation_text()); },
       "Investigation folder does not exist: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // New for each case, so that one fault does not carry over. The filter aims the fault at a
    // path: .investigation.tavlo, with its leading dot, is the temporary file of a save and not
    // the investigation file.
    test::FaultyFileSystem faulty;
    faulty.faults[c.op] = EACCES;
    faulty.path_filter = c.filter;
    fs::ScopedFileSystem scope(&faulty);
    auto outcome = c.call();
    EXPECT_EQ(outcome ? "ok" : outcome.error(), c.error) << c.op << " " << c.filter;
  }
}

// The three bytes EF BB BF are no part of the JSON, so the snapshot handed back is the text
// without them.
TEST(StorageOpen, LeadingByteOrderMarkIsDropped) {
  test::ScratchDir dir;
  const std::string text = investigation_text();
  test::write_file(dir / "investigation.tavlo", "\xEF\xBB\xBF" + text);
  AuthorizedInvestigationRoots roots;
  auto opened = open_investigation(roots, dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened.value()["snapshot"], text);
}

// A leftover is named by a dot, the target name, a process id, a counter and .tmp, and opening
// removes it when that process no longer exists.
TEST(StorageOpen, LeftoversOfAKilledWriterGoOnlyTheirs) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", investigation_text());
  const std::string gone = std::to_string(test::gone_pid());
  const std::vector<std::string> stale = {".investigation.tavlo." + gone + ".1.tmp",
                                          ".tavlo/.recovery-journal.json." + gone + ".2.tmp",
                                          "assets/images/.logo.png." + gone + ".3.tmp"};
  // Near misses that must stay: process 1 is alive, logo.png is a real file, notes.tmp lacks the
  // leading dot and the numbers, and the last name has no counter.
  const std::vector<std::string> kept = {".investigation.tavlo.1.4.tmp", "assets/images/logo.png", "notes.tmp",
                                         "assets/images/.logo.png." + gone + ".tmp"};
  for (const auto& name : stale) test::write_file(dir / name, "partial");
  for (const auto& name : kept) test::write_file(dir / name, "x");
  AuthorizedInvestigationRoots roots;
  ASSERT_TRUE(open_investigation(roots, dir.path().string()));
  for (const auto& name : stale) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
}
