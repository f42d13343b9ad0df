/*
 * Runs the three export commands against a scripted save dialog and compares each answer, written
 * file and recorded dialog request with what is expected. A test queues the paths the user would
 * pick, calls the command, flattens its outcome to one string with answer_of, then looks at the
 * target folder and the request list. Queued answers are consumed in order across calls, so a
 * dialog object used for several calls must have them listed in call order. An unexpected extra
 * question finds the queue empty and counts as a cancel, which turns the expected path into
 * "null".
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "exchange/commands.h"
#include "storage_support.h"
#include "zip_test_reader.h"

using namespace tavlo;

namespace {

// A save dialog answering from a queue (nullopt: cancel; "throw": the dialog task fails).
class SaveDialogs : public FileDialogs {
 public:
  // Taken from the front, one per question. An empty queue also means cancel, so tests that look
  // just at the request can leave it unset.
  std::deque<std::optional<std::string>> answers;
  // Filled before the answer is looked at, so cancelled and failing dialogs are counted too.
  std::vector<DialogRequest> requests;

  std::optional<stdfs::path> choose_folder(const DialogRequest&) override { return std::nullopt; }
  std::optional<stdfs::path> choose_file(const DialogRequest&) override { return std::nullopt; }
  std::optional<stdfs::path> choose_save_location(const DialogRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    // An empty optional compares unequal to "throw", so this test may stand before the check for
    // cancel.
    if (answer == "throw") throw std::runtime_error("portal unavailable");
    if (!answer) return std::nullopt;
    return stdfs::path(*answer);
  }
};

Bytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Folds the three possible outcomes into one string for comparison: a refusal becomes "error: "
// plus its sentence, a cancelled dialog "null", and a finished export the written path. Any other
// JSON value would throw in get.
std::string answer_of(const Outcome& o) {
  if (!o) return "error: " + o.error();
  return o.value().is_null() ? "null" : o.value().get<std::string>();
}

}  // namespace

TEST(ExportFile, ArgumentChecksComeBeforeTheDialog) {
  test::OpenInvestigation inv;
  // Each row breaks one rule, so its sentence shows which check answered. The kind is trimmed but
  // compared by case: " csv " gets as far as the name check, "CSV" does not. The limit is 100 *
  // 1024 * 1024 = 104857600 bytes, inclusive; one byte more is refused, and rounding to one
  // decimal makes both figures in that sentence read 100.0 MB.
  struct Case {
    std::string kind, name;
    std::size_t size;
    std::string answer;
  } cases[] = {
      {"CSV", "a.csv", 1, "error: Only CSV and PNG exports are supported."},
      {"json", "a.json", 1, "error: Only CSV and PNG exports are supported."},
      {" csv ", "  ", 1, "error: Export file name is required."},
      {"csv", "a.csv", 0, "error: Cannot export an empty file."},
      {"csv", "a.csv", 104857601, "error: Export file is too large (100.0 MB). Maximum supported size is 100.0 MB."},
      {"png", "a.png", 104857600, "null"},  // reaches the dialog, which is cancelled
  };
  for (const auto& c : cases) {
    SaveDialogs dialogs;
    auto o = export_file(inv.roots, dialogs, inv.path, c.name, c.kind, std::nullopt, Bytes(c.size, 1));
    EXPECT_EQ(answer_of(o), c.answer) << c.kind << " " << c.size;
    // A refused argument must cost the user no dialog; the one row that is accepted asks exactly
    // once.
    EXPECT_EQ(dialogs.requests.size(), c.answer == "null" ? 1u : 0u);
  }
}

TEST(ExportFile, DialogRequestAndDefaultFolders) {
  test::OpenInvestigation inv;
  // The category is trimmed and matched by case: " graphs " finds its folder, while "Labels" falls
  // back to transactions just as a missing category does. For PNG the category has no influence.
  struct Case {
    std::string kind;
    std::optional<std::string> category;
    std::string folder;
  } cases[] = {{"csv", std::nullopt, "exports/csv/transactions"}, {"csv", " graphs ", "exports/csv/graphs"},
               {"csv", "labelbook", "exports/csv/labels"},          {"csv", "Labels", "exports/csv/transactions"},
               {" png ", "whatever", "exports/png"}};
  for (const auto& c : cases) {
    SaveDialogs dialogs;
    // The queue is empty, so this export ends as a cancel and its outcome is ignored; the request
    // it left behind is what gets examined. The blanks around path and name must be gone there.
    export_file(inv.roots, dialogs, " " + inv.path + " ", "  graph 1.csv ", c.kind, c.category, bytes_of("x"));
    ASSERT_EQ(dialogs.requests.size(), 1u);
    const auto& r = dialogs.requests[0];
    EXPECT_EQ(r.title, "Export Tavlo Viewer File");
    EXPECT_EQ(r.suggested_name, "graph 1.csv");
    EXPECT_EQ(r.starting_folder, inv / c.folder) << c.kind << " " << c.category.value_or("-");
    // The folder has to be there even though the export was cancelled, since the dialog was told
    // to open in it.
    EXPECT_TRUE(stdfs::is_directory(inv / c.folder));
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{c.kind == "csv" ? "csv" : "png"});
  }
  // Without an authorised investigation the dialog opens where the system chooses.
  AuthorizedInvestigationRoots none;
  SaveDialogs dialogs;
  // An unauthorised folder is no refusal here, unlike in the archive exports below: the user still
  // gets a dialog, just without a starting folder.
  export_file(none, dialogs, inv.path, "a.csv", "csv", std::nullopt, bytes_of("x"));
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_FALSE(dialogs.requests[0].starting_folder);
}

TEST(ExportFile, ExtensionIsForcedAndWrittenAtomically) {
  test::OpenInvestigation inv;
  test::ScratchDir out;
  // A missing extension is appended, a different one replaced, and one that differs in case is
  // rewritten in lower case: "graph.PNG" becomes "graph.png".
  struct Case {
    std::string kind, chosen, written;
  } cases[] = {{" png ", "graph.PNG", "graph.png"}, {"csv", "table", "table.csv"}, {"csv", "other.txt", "other.csv"},
               {"csv", "ok.csv", "ok.csv"}};
  for (const auto& c : cases) {
    SaveDialogs dialogs;
    // One answer is enough because no corrected name exists yet in the folder. A second question
    // would find the queue empty and the export would answer "null".
    dialogs.answers = {(out / c.chosen).string()};
    auto o = export_file(inv.roots, dialogs, inv.path, "x", c.kind, std::nullopt, bytes_of("data"));
    EXPECT_EQ(answer_of(o), (out / c.written).string());
    EXPECT_EQ(test::read_file(out / c.written), "data");
  }
  // Four exports, four entries: no temporary file may stay beside the results.
  EXPECT_EQ(test::count_entries(out.path()), 4);

  SaveDialogs failing;
  failing.answers = {"throw"};
  EXPECT_EQ(answer_of(export_file(inv.roots, failing, inv.path, "x", "csv", std::nullopt, bytes_of("d"))),
            "error: Could not open export picker: portal unavailable");
}

// The dialog confirmed the name the user typed, not the one we made of it: a file under the
// corrected name is only replaced after the user chose that name too.
TEST(ExportFile, CorrectedNameNeverReplacesAFileSilently) {
  test::OpenInvestigation inv;
  test::ScratchDir out;
  test::write_file(out / "graph.png", "precious");
  SaveDialogs dialogs;
  // "graph.PNG" is corrected to "graph.png", which exists, so a second question follows; the
  // queued cancel answers it and the old file must survive.
  dialogs.answers = {(out / "graph.PNG").string(), std::nullopt};
  EXPECT_EQ(answer_of(export_file(inv.roots, dialogs, inv.path, "x", "png", std::nullopt, bytes_of("new"))), "null");
  EXPECT_EQ(test::read_file(out / "graph.png"), "precious");
  ASSERT_EQ(dialogs.requests.size(), 2u);
  EXPECT_EQ(dialogs.requests[1].suggested_name, "graph.png");
  EXPECT_EQ(dialogs.requests[1].starting_folder, out.path());

  // Again the corrected name is taken, but this time the second answer is exactly that name, which
  // counts as consent to replace it.
  dialogs.answers = {(out / "graph").string(), (out / "graph.png").string()};
  EXPECT_EQ(answer_of(export_file(inv.roots, dialogs, inv.path, "x", "png", std::nullopt, bytes_of("new"))),
            (out / "graph.png").string());
  EXPECT_EQ(test::read_file(out / "graph.png"), "new");
}

TEST(ExportArchives, DialogsNamesAndExtensions) {
  test::OpenInvestigation inv;
  test::ScratchDir out;
  // A default name with nothing usable left, such as " ... ", gives way to the built-in one, and a
  // colon turns into a dash. Unlike in file exports, a chosen extension is kept: "case.tar" stays
  // as it is, and just the bare "case" gets the archive's own ending.
  struct Case {
    bool workspace;
    std::string default_name, suggested, chosen, written;
  } cases[] = {
      {false, " ... ", "tavlo-investigation.zip", "case", "case.zip"},
      {false, "case-1.zip", "case-1.zip", "case.tar", "case.tar"},
      {true, "", "tavlo-workspace.tavlo-workspace.zip", "case", "case.tavlo-workspace.zip"},
      {true, "w: 1.tavlo-workspace.zip", "w- 1.tavlo-workspace.zip", "case.zip", "case.zip"},
  };
  for (const auto& c : cases) {
    SaveDialogs dialogs;
    dialogs.answers = {(out / c.chosen).string()};
    auto o = c.workspace ? export_workspace_archive(inv.roots, dialogs, inv.path, c.default_name, "W", "{}")
                         : export_investigation_archive(inv.roots, dialogs, " " + inv.path, c.default_name);
    EXPECT_EQ(answer_of(o), (out / c.written).string());
    ASSERT_EQ(dialogs.requests.size(), 1u);
    const auto& r = dialogs.requests[0];
    EXPECT_EQ(r.title, c.workspace ? "Export Tavlo Viewer Workspace" : "Export Tavlo Viewer Investigation");
    EXPECT_EQ(r.suggested_name, c.suggested);
    EXPECT_EQ(r.starting_folder, inv / (c.workspace ? "exports/workspaces" : "exports/investigations"));
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, c.workspace ? "Tavlo Viewer workspace" : "Tavlo Viewer investigation archive");
    EXPECT_EQ(test::interop_refusals((out / c.written).string()), "") << c.written;
  }
  // Two rows write "case.zip": the first as an investigation archive, the last as a workspace
  // package. The last one chose that very name, so it replaced the file without a second question,
  // and the members listed here must be the package's.
  const auto names = test::names_of(test::read_zip(test::read_file(out / "case.zip")));
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "workspace.tavlo"}));
}

TEST(ExportArchives, RefusalsCancelAndExistingFiles) {
  test::OpenInvestigation inv;
  test::ScratchDir out;
  AuthorizedInvestigationRoots none;
  // With nothing queued a dialog would answer cancel, so the authorisation sentence together with
  // an empty request list shows that the refusal came first.
  SaveDialogs dialogs;
  EXPECT_EQ(answer_of(export_investigation_archive(none, dialogs, inv.path, "a")),
            "error: Investigation folder is not authorized for this session. Open it first.");
  EXPECT_EQ(answer_of(export_workspace_archive(none, dialogs, inv.path, "a", "t", "{}")),
            "error: Investigation folder is not authorized for this session. Open it first.");
  EXPECT_TRUE(dialogs.requests.empty());

  // One answer for each of the next three calls, in their order. Both archive commands report a
  // failing dialog with the same sentence.
  dialogs.answers = {"throw", "throw", std::nullopt};
  EXPECT_EQ(answer_of(export_investigation_archive(inv.roots, dialogs, inv.path, "a")),
            "error: Could not open workspace export picker: portal unavailable");
  EXPECT_EQ(answer_of(export_workspace_archive(inv.roots, dialogs, inv.path, "a", "t", "{}")),
            "error: Could not open workspace export picker: portal unavailable");
  EXPECT_EQ(answer_of(export_workspace_archive(inv.roots, dialogs, inv.path, "a", "t", "{}")), "null");
  EXPECT_EQ(test::count_entries(out.path()), 0);

  // The snapshot is checked by the writer, after the dialog.
  dialogs.answers = {(out / "w").string()};
  // A snapshot of blanks counts as empty.
  EXPECT_EQ(answer_of(export_workspace_archive(inv.roots, dialogs, inv.path, "a", "t", "  ")),
            "error: Cannot export an empty workspace.");

  // "case" confirmed by the dialog does not confirm replacing "case.tavlo-workspace.zip".
  test::write_file(out / "case.tavlo-workspace.zip", "older package");
  // Earlier calls left their requests in the list; without clearing it the count of two below
  // would not belong to this export alone.
  dialogs.requests.clear();
  dialogs.answers = {(out / "case").string(), std::nullopt};
  EXPECT_EQ(answer_of(export_workspace_archive(inv.roots, dialogs, inv.path, "a", "t", "{}")), "null");
  EXPECT_EQ(test::read_file(out / "case.tavlo-workspace.zip"), "older package");
  ASSERT_EQ(dialogs.requests.size(), 2u);
  EXPECT_EQ(dialogs.requests[1].suggested_name, "case.tavlo-workspace.zip");
}
