/*
 * Exercises the recovery journal, a JSON file in the .tavlo folder that holds a page's unsaved
 * snapshot under a revision number. A write goes through only if its revision is not below the
 * stored one; opening an investigation hands the journal to the page, and a delete may demand a
 * certain revision. An unusable journal is moved aside on opening, but makes later writes fail
 * until it is deleted. Throughout, the snapshot is treated as text to be returned exactly as the
 * page sent it, and credentials in it are refused.
 */
#include <gtest/gtest.h>

#include "fs/file_safety.h"
#include "storage/recovery_journal.h"
#include "storage_support.h"

using namespace tavlo;

namespace {

// Matches the location the storage code uses; tests plant, damage and inspect the journal through
// it.
stdfs::path journal_of(const test::OpenInvestigation& inv) { return inv / ".tavlo/recovery-journal.json"; }

// Builds a valid journal at revision 5 without canonicalSavedAt. The extra fields go in after the
// snapshot, so they must be empty or begin with a comma, as in ",\"extra\":[1]".
std::string journal_with(const std::string& fields) {
  return "{\"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":5,\"snapshot\":{}" + fields + "}";
}

}  // namespace

// Writes revision 5, then 3, then 5 again: the lower one is answered with the stored record, the
// equal one replaces it.
TEST(JournalWrite, RevisionNeverMovesBack) {
  test::OpenInvestigation inv;
  auto five = write_investigation_recovery(inv.roots, inv.path, R"({"b":1,"a":{"d":2,"c":3}})", 5);
  ASSERT_TRUE(five) << five.error();
  // The snapshot keeps its keys in the order the page wrote them.
  EXPECT_EQ(five.value()["snapshot"], R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(five.value()["dirtyRevision"], 5);
  EXPECT_EQ(five.value()["investigationName"], inv.dir.path().filename().string());
  EXPECT_TRUE(five.value()["canonicalSavedAt"].is_string());
  // The raw bytes are kept so that the older writes below can be shown to leave the file
  // untouched, its save time included.
  const std::string on_disk = test::read_file(journal_of(inv));
  EXPECT_EQ(on_disk.rfind("{\"version\":1,\"investigationName\":", 0), 0u) << "fields in their documented order";

  // Older revision: the stored record, even for a blank snapshot; nothing written.
  for (const char* older : {R"({"x":1})", "   "}) {
    auto three = write_investigation_recovery(inv.roots, inv.path, older, 3);
    // The blank snapshot succeeds here although it is refused in an empty investigation, so the
    // revision is compared before the snapshot is looked at.
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(three.value()["dirtyRevision"], 5);
    EXPECT_EQ(three.value()["snapshot"], R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ(test::read_file(journal_of(inv)), on_disk);
  }
  // Equal revision overwrites.
  auto again = write_investigation_recovery(inv.roots, inv.path, R"({"new":true})", 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()["snapshot"], R"({"new":true})");
  // Only the owner may read or write the journal, also after it was overwritten.
  EXPECT_EQ(test::mode_of(journal_of(inv)), 0600);
}

// Each snapshot is offered where no journal exists yet, so the comparison with a stored revision
// cannot hide the refusal. The oversized one consists of digits alone and contains nothing else to
// object to, and the credential error names the full key path, not just the last key.
TEST(JournalWrite, RefusalsTable) {
  struct Case {
    std::string snapshot, error_prefix;
  } cases[] = {
      {"   ", "Cannot write empty investigation recovery data."},
      {"[1,", "Could not parse investigation recovery snapshot: "},
      {std::string(kSnapshotLimit + 1, '1'),
       "Investigation recovery snapshot is too large (100.0 MB). Maximum supported size is 100.0 MB."},
      {"{} {}", "Could not parse investigation recovery snapshot: "},
      {R"({"shared":{"etherscan_api_key":"k"}})",
       "Recovery data contains a protected credential or account field: shared.etherscan_api_key."},
  };
  for (const auto& c : cases) {
    test::OpenInvestigation inv;
    auto written = write_investigation_recovery(inv.roots, inv.path, c.snapshot, 1);
    ASSERT_FALSE(written) << c.snapshot;
    EXPECT_EQ(written.error().rfind(c.error_prefix, 0), 0u) << written.error();
    // A refused snapshot must leave no journal, not even a partial one.
    EXPECT_FALSE(stdfs::exists(journal_of(inv)));
  }
  test::ScratchDir other;
  // No folder was opened through these roots, so they authorize nothing.
  AuthorizedInvestigationRoots roots;
  EXPECT_EQ(write_investigation_recovery(roots, other.path().string(), "{}", 1).error(),
            "Investigation folder is not authorized for this session. Open it first.");
  // Zero entries means that not even the .tavlo folder was made before the authorization check.
  EXPECT_EQ(test::count_entries(other.path()), 0);
}

TEST(JournalWrite, PrivateFromCreationEvenOverAWiderOldFile) {
  test::OpenInvestigation inv;
  // The old journal has revision 5, so the write with 9 below is accepted and has to replace a
  // file that others could read.
  test::write_file(journal_of(inv), journal_with(""));
  ::chmod(journal_of(inv).c_str(), 0644);
  // Declared outside the inner block so that its counters can still be read after the scope has
  // ended.
  test::FaultyFileSystem watching;
  {
    fs::ScopedFileSystem scope(&watching);
    ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, "{}", 9));
  }
  EXPECT_EQ(test::mode_of(journal_of(inv)), 0600);
  // Tightening the mode afterwards would leave a moment in which the new content is readable by
  // others; the mode has to be set when the file is created.
  EXPECT_EQ(watching.calls["chmod"], 0) << "never chmodded after the rename";
}

TEST(JournalWrite, LoneSurrogateDoesNotBlockTheWrite) {
  test::OpenInvestigation inv;
  auto written = write_investigation_recovery(inv.roots, inv.path, R"({"title":"a\ud800"})", 1);
  ASSERT_TRUE(written) << written.error();
  // Handed back as the page wrote it; the page reads a lone surrogate as it wrote it.
  EXPECT_EQ(written.value()["snapshot"], R"({"title":"a\ud800"})");
  auto read = read_investigation_recovery(inv.dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((**read)["snapshot"], R"({"title":"a\ud800"})");
}

// One journal per row, read straight from disk. Unknown keys are tolerated, but a repeated key, a
// revision that is negative or fractional, a version given as text, or anything after the closing
// brace is an error. In the NUL row the valid part has 91 characters, so the complaint is about
// column 92; a reader that stopped at the NUL would accept the file.
TEST(JournalRead, FileShapesTable) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "none", "ok" or the error prefix
  } cases[] = {
      {"no canonicalSavedAt", journal_with(""), "ok"},
      {"extra key", journal_with(",\"extra\":[1]"), "ok"},
      {"version 2", "{\"version\":2,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":5,\"snapshot\":{}}",
       "Recovery data was created by an unsupported Tavlo Viewer version."},
      {"duplicate key", journal_with(",\"dirtyRevision\":6"), "Could not parse investigation recovery data: "},
      {"negative revision", "{\"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":-1,\"snapshot\":{}}",
       "Could not parse investigation recovery data: "},
      {"fractional revision", "{\"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":1.5,\"snapshot\":{}}",
       "Could not parse investigation recovery data: "},
      {"version as text", "{\"version\":\"1\",\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":1,\"snapshot\":{}}",
       "Could not parse investigation recovery data: "},
      {"missing snapshot", "{\"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":1}",
       "Could not parse investigation recovery data: missing field `snapshot`"},
      {"trailing data", journal_with("") + "x", "Could not parse investigation recovery data: "},
      {"NUL and garbage after the value", journal_with("") + std::string("\0 {{{", 5),
       "Could not parse investigation recovery data: parse error at line 1, column 92: syntax error while parsing "
       "value - invalid literal; last read: '\"snapshot\":{}}<U+0000>'; expected end of input"},
      {"protected key", "{\"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":1,\"snapshot\":{\"password\":1}}",
       "Recovery data contains a protected credential or account field: password."},
  };
  for (const auto& c : cases) {
    test::save_fuzz_seed("fuzz_recovery_journal", c.name, c.content);
    test::ScratchDir dir;
    test::write_file(dir / ".tavlo/recovery-journal.json", c.content);
    auto read = read_investigation_recovery(dir.path());
    if (c.expected == "ok") {
      // Two layers are unpacked: the outer result tells whether reading failed, the inner optional
      // whether there is a journal at all.
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      ASSERT_TRUE(read->has_value()) << c.name;
      // An absent save time is reported as null and does not make the journal invalid.
      EXPECT_TRUE((**read)["canonicalSavedAt"].is_null()) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().rfind(c.expected, 0), 0u) << c.name << ": " << read.error();
    }
  }
}

TEST(JournalRead, LinksAndFolders) {
  test::ScratchDir dir, outside;
  // The target is a valid journal, so the refusal below can come only from the link.
  test::write_file(outside / "j.json", journal_with(""));
  stdfs::create_directories(dir / ".tavlo");
  stdfs::create_symlink(outside / "j.json", dir / ".tavlo/recovery-journal.json");
  EXPECT_EQ(read_investigation_recovery(dir.path()).error(), "Investigation recovery data is not a regular file.");
  stdfs::remove(dir / ".tavlo/recovery-journal.json");
  stdfs::create_symlink(outside / "none.json", dir / ".tavlo/recovery-journal.json");
  // A dangling link counts as no journal: the read succeeds with an empty optional.
  auto dangling = read_investigation_recovery(dir.path());
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(dangling->has_value());
}

TEST(JournalOpen, JournalHandedToThePageAndKept) {
  test::OpenInvestigation inv;
  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, R"({"w":1})", 7));
  // A second set of roots plays the part of a new session. The first one's lock on the folder is
  // released before it opens the same investigation.
  AuthorizedInvestigationRoots roots;
  inv.roots.release_session_lock(inv.dir.path());
  auto opened = open_investigation(roots, inv.path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened.value()["recovery"]["dirtyRevision"], 7);
  EXPECT_EQ(opened.value()["recovery"]["snapshot"], R"({"w":1})");
  // Opening does not use up the journal; it stays until it is deleted, so a crash right after
  // opening loses nothing.
  EXPECT_TRUE(stdfs::exists(journal_of(inv)));
}

// Whatever is wrong with the journal, the investigation opens with its saved text, a null
// recovery, the reason, and the place the bad journal was moved to. The size limit for the journal
// file is 101.0 MB, above the 100.0 MB for a snapshot, which leaves room for the other fields and
// for escapes.
TEST(JournalOpen, UnusableJournalIsSetAsideNeverBlocksOpen) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> arrange;
    std::string error_prefix;
  } cases[] = {
      {"damaged", [](auto& j) { test::write_file(j, "{\"version\":1,"); }, "Could not parse investigation recovery data: "},
      {"newer version",
       [](auto& j) {
         test::write_file(j, "{\"version\":2,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":5,\"snapshot\":{}}");
       },
       "Recovery data was created by an unsupported Tavlo Viewer version."},
      {"oversized", [](auto& j) { test::write_file(j, std::string(kJournalFileLimit + 1, ' ')); },
       "investigation recovery data is too large (101.0 MB). Maximum supported size is 101.0 MB."},
      {"a folder", [](auto& j) { stdfs::create_directories(j); }, "Investigation recovery data is not a regular file."},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const std::string text = test::investigation_text();
    test::write_file(dir / "investigation.tavlo", text);
    c.arrange(dir / ".tavlo/recovery-journal.json");
    AuthorizedInvestigationRoots roots;
    auto opened = open_investigation(roots, dir.path().string());
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    const Json& r = opened.value();
    EXPECT_EQ(r["snapshot"], text) << c.name;
    EXPECT_TRUE(r["recovery"].is_null()) << c.name;
    EXPECT_EQ(r["recoveryError"].get<std::string>().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r["recoveryError"];
    const std::string aside = r["recoverySetAside"].get<std::string>();
    EXPECT_EQ(aside.rfind(".tavlo/recovery-journal.damaged-", 0), 0u) << c.name;
    // The reported name is relative to the investigation folder, so it is joined to the folder
    // before the lookup.
    EXPECT_TRUE(stdfs::exists(dir / aside)) << c.name << ": the bad journal is kept";
    EXPECT_FALSE(stdfs::exists(dir / ".tavlo/recovery-journal.json")) << c.name;
    // Journal writes work again at once.
    EXPECT_TRUE(write_investigation_recovery(roots, dir.path().string(), "{}", 1)) << c.name;
  }
}

TEST(JournalOpen, JournalThatCannotBeSetAsideStillOpens) {
  test::ScratchDir dir;
  test::write_file(dir / "investigation.tavlo", test::investigation_text());
  test::write_file(dir / ".tavlo/recovery-journal.json", "{\"version\":1,");
  AuthorizedInvestigationRoots roots;
  test::FaultyFileSystem faulty;
  // Setting aside is done by a rename, and EROFS makes it fail as on a read-only file system.
  faulty.faults["rename"] = EROFS;
  fs::ScopedFileSystem scope(&faulty);
  auto opened = open_investigation(roots, dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened.value()["recovery"].is_null());
  EXPECT_EQ(opened.value()["recoveryError"].get<std::string>().rfind("Could not parse investigation recovery data: ", 0), 0u);
  // Null tells the page that the bad journal is still in its place, while recoveryError still
  // gives the reason.
  EXPECT_TRUE(opened.value()["recoverySetAside"].is_null());
  EXPECT_EQ(test::read_file(dir / ".tavlo/recovery-journal.json"), "{\"version\":1,") << "left exactly as it was";
}

// Walks through the three answers of a delete: true when the journal was removed, false when there
// is none or its revision differs, and an error when it cannot be judged or removed.
TEST(JournalDelete, ExpectedRevision) {
  test::OpenInvestigation inv;
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, 5).value(), false);
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, std::nullopt).value(), false);
  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, "{}", 5));
  // The journal holds 5, so a caller expecting 4 must not remove it; this counts as a normal
  // outcome, not as an error.
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, 4).value(), false);
  EXPECT_TRUE(stdfs::exists(journal_of(inv)));
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, 5).value(), true);
  EXPECT_FALSE(stdfs::exists(journal_of(inv)));

  // Without an expected revision even an unreadable journal goes.
  test::write_file(journal_of(inv), "garbage");
  // The expected revision cannot be compared with garbage, so the delete fails and the file stays
  // for the next call.
  EXPECT_FALSE(delete_investigation_recovery(inv.roots, inv.path, 1));
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, std::nullopt).value(), true);

  stdfs::create_directories(journal_of(inv));
  // Leaving out the revision skips the comparison but not the check of the file type.
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, std::nullopt).error(),
            "Investigation recovery data is not a regular file.");
  stdfs::remove(journal_of(inv));

  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, "{}", 6));
  // Installed only now, because the deletes above need a working unlink.
  test::FaultyFileSystem faulty;
  faulty.faults["unlink"] = EIO;
  fs::ScopedFileSystem scope(&faulty);
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, std::nullopt).error(),
            "Could not delete investigation recovery data: Input/output error (os error 5)");
}

// Unlike opening, a write does not move a damaged journal aside: its revision is unknown, so
// overwriting it could destroy newer data. Deleting it without an expected revision clears the
// way.
TEST(JournalWrite, DamagedJournalAfterOpenBlocksWritesUntilDeleted) {
  test::OpenInvestigation inv;
  test::write_file(journal_of(inv), "{");
  EXPECT_FALSE(write_investigation_recovery(inv.roots, inv.path, "{}", 1));
  EXPECT_TRUE(delete_investigation_recovery(inv.roots, inv.path, std::nullopt));
  EXPECT_TRUE(write_investigation_recovery(inv.roots, inv.path, "{}", 1));
}

// Replaces the folder after a successful write, so a check made once at the start of the session
// would miss the link.
TEST(JournalWrite, MetadataFolderReplacedByALinkIsRefused) {
  test::OpenInvestigation inv;
  test::ScratchDir outside;
  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, "{}", 1));
  stdfs::remove_all(inv / ".tavlo");
  // An intact journal at revision 5 waits behind the link: without the refusal, the write of 9 and
  // both deletes would reach it.
  test::write_file(outside / "recovery-journal.json", journal_with(""));
  stdfs::create_directory_symlink(outside.path(), inv / ".tavlo");
  const std::string refused = "Investigation folder structure contains a symlink and is not safe to use.";
  EXPECT_EQ(write_investigation_recovery(inv.roots, inv.path, "{}", 9).error(), refused);
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, std::nullopt).error(), refused);
  EXPECT_EQ(delete_investigation_recovery(inv.roots, inv.path, 5).error(), refused);
  EXPECT_EQ(test::read_file(outside / "recovery-journal.json"), journal_with(""));
  // One entry means that no temporary file was left behind the link either.
  EXPECT_EQ(test::count_entries(outside.path()), 1);
}

// The mark is not part of JSON, so it has to go before parsing or this valid journal would count
// as damaged.
TEST(JournalRead, LeadingByteOrderMarkIsDropped) {
  test::OpenInvestigation inv;
  test::write_file(journal_of(inv), "\xEF\xBB\xBF" + journal_with(""));
  auto read = read_investigation_recovery(inv.dir.path());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((**read)["dirtyRevision"], 5);
}

TEST(JournalRead, SnapshotKeysKeepTheirOrderAndSpacing) {
  test::OpenInvestigation inv;
  // Chosen to trip a simple scan: a brace and an escaped quote sit inside strings, the keys are
  // not sorted, and -1.5e3 could be spelled differently if the number were printed anew.
  const std::string snapshot = R"({"z":{"y":[1,{"b":"}","a":"\""}],"x":null},"m":"a,b","a":-1.5e3})";
  // The snapshot comes first, with blanks around the colon and before the comma, so it has to be
  // found by its key; the blanks outside it are not part of the answer.
  test::write_file(journal_of(inv), "{ \"snapshot\" : " + snapshot +
                                        " , \"version\":1,\"investigationName\":\"x\",\"recoverySavedAt\":\"5\",\"dirtyRevision\":5}");
  auto read = read_investigation_recovery(inv.dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((**read)["snapshot"], snapshot);
  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, snapshot, 6));
  const std::string on_disk = test::read_file(journal_of(inv));
  // The snapshot is the last field and is stored unchanged, directly before the closing brace.
  EXPECT_NE(on_disk.find(",\"snapshot\":" + snapshot + "}"), std::string::npos) << on_disk;
}

// The journal a write left is known without reading it back, but only while the file is still
// that very journal: one changed, replaced or damaged behind the program's back is read again.
TEST(JournalDelete, JournalChangedBehindTheProgramIsReadAgain) {
  struct Case {
    const char* what;
    // An empty string leaves the journal as the program wrote it.
    std::string replacement;  // written over the journal after the program wrote revision 5
    std::uint64_t expected;
    std::optional<bool> deleted;  // nullopt: the delete fails
  };
  // In the last two rows the remembered revision 5 would mislead. With 7 now on disk and 7
  // expected, trusting memory would answer false; with a damaged file and 5 expected, it would
  // delete a journal that nobody could check.
  const Case cases[] = {
      {"unchanged, right revision", "", 5, true},
      {"unchanged, other revision", "", 7, false},
      {"rewritten with revision 5 but the other's expectation", journal_with(""), 7, false},
      {"rewritten with another revision", journal_with("").replace(journal_with("").find("\"dirtyRevision\":5"), 17, "\"dirtyRevision\":7"), 7, true},
      {"damaged", "{\"version\":1,", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    test::OpenInvestigation inv;
    ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, R"({"kept":true})", 5)) << c.what;
    if (!c.replacement.empty()) test::write_file(journal_of(inv), c.replacement);
    auto deleted = delete_investigation_recovery(inv.roots, inv.path, c.expected);
    if (!c.deleted) {
      EXPECT_FALSE(deleted) << c.what;
      EXPECT_TRUE(stdfs::exists(journal_of(inv))) << c.what;
      continue;
    }
    ASSERT_TRUE(deleted) << c.what << ": " << deleted.error();
    EXPECT_EQ(deleted.value(), *c.deleted) << c.what;
    // The answer and the disk must agree: the journal is gone exactly when true was returned.
    EXPECT_EQ(stdfs::exists(journal_of(inv)), !*c.deleted) << c.what;
  }

  // A later write of a lower revision answers what is on disk now, not what was written before.
  test::OpenInvestigation inv;
  ASSERT_TRUE(write_investigation_recovery(inv.roots, inv.path, R"({"kept":true})", 5));
  // The 17 replaced characters are the key in its quotes, the colon and the digit, so just the
  // revision changes, from 5 to 9.
  test::write_file(journal_of(inv), journal_with("").replace(journal_with("").find("\"dirtyRevision\":5"), 17, "\"dirtyRevision\":9"));
  // Revision 6 is above the remembered 5 but below the 9 on disk, so the write must change nothing
  // and return the stored record with its "{}" snapshot.
  auto answered = write_investigation_recovery(inv.roots, inv.path, R"({"newer":false})", 6);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered.value()["dirtyRevision"], 9);
  EXPECT_EQ(answered.value()["snapshot"], "{}");
}
