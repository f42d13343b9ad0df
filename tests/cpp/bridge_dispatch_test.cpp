// The command bridge without a display: names, argument reading and the window commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/command_bridge.h"

namespace fs = std::filesystem;
using tavlo::CommandEnv;
using tavlo::CommandKind;
using tavlo::Json;

namespace {

// Records every window operation in order.
struct FakeWindow final : tavlo::WindowControl {
  // Each override appends one short text here, so comparing the whole vector checks which
  // operations ran, how often and in what order. Nothing empties it between calls; a test that
  // repeats a call has to clear it itself.
  std::vector<std::string> steps;
  bool destroy_fails = false;
  // std::to_string writes six decimals, so 1.0 becomes "1.000000" and its first three characters
  // give the "1.0" in the step tables. Longer fractions are cut, not rounded: 1.25 is recorded as
  // "1.2".
  void set_page_zoom(double zoom) override { steps.push_back("zoom " + std::to_string(zoom).substr(0, 3)); }
  void leave_fullscreen() override { steps.push_back("leave fullscreen"); }
  void unmaximize() override { steps.push_back("unmaximize"); }
  void maximize() override { steps.push_back("maximize"); }
  void set_resizable(bool r) override { steps.push_back(r ? "resizable" : "fixed"); }
  void set_min_size(int w, int h) override { steps.push_back("min " + std::to_string(w) + "x" + std::to_string(h)); }
  void clear_max_size() override { steps.push_back("clear max"); }
  void set_size(int w, int h) override { steps.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void center_on_monitor() override { steps.push_back("center"); }
  bool queue_destroy(std::string& error) override {
    steps.push_back("destroy");
    if (destroy_fails) error = "the event loop is gone";
    return !destroy_fails;
  }
};

// Lists every entry under a folder with its size, to prove a rejected call touched nothing.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // A file is listed with its size, so the "{}" written by SetUp ends in
    // "investigation.tavlo:2"; anything else gets a slash. Comparing two listings shows added,
    // removed, renamed or resized entries, not new contents of the same length.
    out.push_back(e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : "/"));
  }
  // The iterator's order is unspecified, so unsorted listings of the same tree could differ.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own folder on disk with one investigation, "inv", and a recording window.
// GoogleTest builds a new fixture object per test, so roots and steps start empty and no test sees
// what another did.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep concurrent runs and different tests out of each
    // other's folder.
    root = fs::temp_directory_path() / ("tavlo-bridge-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a reused process id would then find its
    // files here.
    fs::remove_all(root);
    fs::create_directories(root / "inv" / ".tavlo");
    std::ofstream(root / "inv" / "investigation.tavlo") << "{}";
    roots.add_investigation(root / "inv");
    roots.add_parent(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Sends a command through dispatch_command with a new environment per call. The window pointer
  // refers to the fixture's member, so steps add up across calls within a test. The last path lies
  // under root, where listing() would show anything created and TearDown removes it.
  tavlo::Outcome call(const std::string& name, const Json& args) {
    CommandEnv env{roots, nullptr, &window, root / "config"};
    return tavlo::dispatch_command(name, args, env);
  }

  fs::path root;
  tavlo::AuthorizedInvestigationRoots roots;
  FakeWindow window;
};

// Tells a refusal by the argument reader from an error of a command's body by its wording: the
// sentence starts with "Command tavlo_" and contains one of three phrases. The bad-argument test
// needs true and the well-formed test needs false, so a change in the reader's wording has to be
// made here too.
bool is_argument_rejection(const std::string& sentence) {
  return sentence.rfind("Command tavlo_", 0) == 0 &&
         (sentence.find("is missing the argument") != std::string::npos ||
          sentence.find("got an invalid argument") != std::string::npos ||
          sentence.find("expects its arguments") != std::string::npos);
}

}  // namespace

TEST(BridgeNames, AllEighteenCommandsHaveTheirKind) {
  // The table is compared one way, from row to bridge: a newly added command is not noticed until
  // it has a row. The asynchronous ones are the two folder pickers, the three exports and the
  // import.
  const std::vector<std::pair<std::string, CommandKind>> table = {
      {"tavlo_create_investigation", CommandKind::plain},
      {"tavlo_open_investigation", CommandKind::plain},
      {"tavlo_save_investigation", CommandKind::plain},
      {"tavlo_pick_investigation_folder", CommandKind::asynchronous},
      {"tavlo_pick_investigation_parent_folder", CommandKind::asynchronous},
      {"tavlo_write_investigation_recovery", CommandKind::plain},
      {"tavlo_delete_investigation_recovery", CommandKind::plain},
      {"tavlo_store_investigation_file", CommandKind::plain},
      {"tavlo_read_investigation_file", CommandKind::plain},
      {"tavlo_read_global_config", CommandKind::plain},
      {"tavlo_write_global_config", CommandKind::plain},
      {"tavlo_export_file", CommandKind::asynchronous},
      {"tavlo_export_investigation_archive", CommandKind::asynchronous},
      {"tavlo_export_workspace_archive", CommandKind::asynchronous},
      {"tavlo_import_workspace_archive", CommandKind::asynchronous},
      {"tavlo_finish_close", CommandKind::plain},
      {"tavlo_enter_investigation_launcher_window", CommandKind::plain},
      {"tavlo_enter_workspace_window", CommandKind::plain},
  };
  for (const auto& [name, kind] : table) {
    auto found = tavlo::command_kind(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(*found, kind) << name;
  }
}

TEST_F(BridgeTest, UnknownAndDifferentlyCasedNamesAreRefused) {
  // The near misses differ in case, a space at either end, a cut-off or a prefix, so a lookup that
  // trims, folds case or matches part of a name fails on one of them.
  for (const std::string name : {"Tavlo_finish_close", "TAVLO_FINISH_CLOSE", "tavlo_finishClose", "tavlo_finish_close ",
                                 " tavlo_finish_close", "tavlo_finish", "", "tavloFinishClose", "plugin:tavlo_finish_close"}) {
    EXPECT_FALSE(tavlo::command_kind(name).has_value()) << name;
    // tavlo_finish_close succeeds with this same empty object in
    // FinishCloseQueuesADestroyOrReportsWhyNot, so here the name alone must cause the refusal.
    auto out = call(name, Json::object());
    EXPECT_FALSE(out.is_ok()) << name;
    EXPECT_NE(out.error().find("Unknown command"), std::string::npos) << name;
  }
  EXPECT_TRUE(window.steps.empty());
}

TEST_F(BridgeTest, BadArgumentsAreRejectedBeforeTheBodyRunsAndNothingChangesOnDisk) {
  const std::string inv = (root / "inv").string();
  struct Case {
    std::string command;
    Json args;
    std::string key;  // the key the sentence must name ("" for a non-object argument list)
  };
  // Nested braces become JSON by their shape: {{"0", 1}} is an object because its element is a
  // pair led by a string, while {1, 256} is an array. The rows fix the reader's rules: keys match
  // by exact spelling, a byte lies in 0 to 255, and a revision is a whole number from 0, where
  // 1e30 fails as far above the unsigned 64-bit maximum of about 1.8e19.
  const std::vector<Case> cases = {
      {"tavlo_open_investigation", Json::object(), "path"},
      {"tavlo_open_investigation", {{"Path", inv}}, "path"},
      {"tavlo_open_investigation", {{"path", 7}}, "path"},
      {"tavlo_open_investigation", {{"path", nullptr}}, "path"},
      {"tavlo_open_investigation", {{"path", Json::array({inv})}}, "path"},
      {"tavlo_create_investigation", {{"parentPath", root.string()}, {"name", "Case"}}, "snapshot"},
      {"tavlo_create_investigation", {{"parent_path", root.string()}, {"name", "Case"}, {"snapshot", "{}"}}, "parentPath"},
      {"tavlo_save_investigation", {{"path", inv}, {"snapshot", Json::object()}}, "snapshot"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", -1}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", 1.5}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", "3"}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", true}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", nullptr}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", 1e30}}, "dirtyRevision"},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirty_revision", 3}}, "dirtyRevision"},
      {"tavlo_delete_investigation_recovery", {{"path", inv}, {"expectedDirtyRevision", "3"}}, "expectedDirtyRevision"},
      {"tavlo_delete_investigation_recovery", {{"path", inv}, {"expectedDirtyRevision", -2}}, "expectedDirtyRevision"},
      {"tavlo_delete_investigation_recovery", {{"path", inv}, {"expectedDirtyRevision", 0.25}}, "expectedDirtyRevision"},
      {"tavlo_delete_investigation_recovery", {{"expectedDirtyRevision", 1}}, "path"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", {1, 256}}}, "bytes"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", {1, -1}}}, "bytes"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", {1, 2.5}}}, "bytes"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", "AAEC"}}, "bytes"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", {{"0", 1}}}}, "bytes"},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"bytes", Json::array()}}, "fileName"},
      {"tavlo_read_investigation_file", {{"investigationPath", inv}}, "relativePath"},
      {"tavlo_write_global_config", Json::object(), "payload"},
      {"tavlo_write_global_config", {{"payload", {{"version", 1}}}}, "payload"},
      {"tavlo_export_file",
       {{"investigationPath", inv}, {"defaultFileName", "a.csv"}, {"fileKind", "csv"}, {"exportCategory", 4},
        {"bytes", Json::array()}}, "exportCategory"},
      {"tavlo_export_file",
       {{"investigationPath", inv}, {"defaultFileName", "a.csv"}, {"fileKind", "csv"}}, "bytes"},
      {"tavlo_export_investigation_archive", {{"investigationPath", inv}}, "defaultFileName"},
      {"tavlo_export_workspace_archive",
       {{"investigationPath", inv}, {"defaultFileName", "w.zip"}, {"title", "W"}}, "snapshot"},
      {"tavlo_import_workspace_archive", {{"investigationPath", false}}, "investigationPath"},
      {"tavlo_open_investigation", Json::array({inv}), ""},
      {"tavlo_open_investigation", Json(inv), ""},
  };
  const auto before = listing(root);
  for (const auto& c : cases) {
    auto out = call(c.command, c.args);
    ASSERT_FALSE(out.is_ok()) << c.command << " " << c.args.dump();
    EXPECT_TRUE(is_argument_rejection(out.error())) << c.command << " " << c.args.dump() << " -> " << out.error();
    EXPECT_NE(out.error().find(c.command), std::string::npos) << out.error();
    if (!c.key.empty()) {
      // The key is looked up with its quotes, so "path" is not found inside "relativePath" or in
      // ordinary words.
      EXPECT_NE(out.error().find("\"" + c.key + "\""), std::string::npos) << out.error();
    }
    EXPECT_EQ(out.error().back(), '.') << out.error();
  }
  EXPECT_EQ(listing(root), before);
  EXPECT_TRUE(window.steps.empty());
}

TEST_F(BridgeTest, WellFormedArgumentsReachTheBody) {
  // Whatever the body answers, a well-formed call must not be stopped by the argument reader.
  const std::string inv = (root / "inv").string();
  // An optional number may be left out or null, unlike the required dirtyRevision, for which null
  // is refused above. 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value, and 1e3
  // reaches the reader as a floating-point 1000 that counts as whole. tavlo_read_global_config
  // takes null as its argument list and ignores an unknown key.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"tavlo_delete_investigation_recovery", {{"path", inv}}},
      {"tavlo_delete_investigation_recovery", {{"path", inv}, {"expectedDirtyRevision", nullptr}}},
      {"tavlo_delete_investigation_recovery", {{"path", inv}, {"expectedDirtyRevision", 18446744073709551615ull}}},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", 0}}},
      {"tavlo_write_investigation_recovery", {{"path", inv}, {"snapshot", "{}"}, {"dirtyRevision", 1e3}}},
      {"tavlo_store_investigation_file",
       {{"investigationPath", inv}, {"targetKind", "image"}, {"fileName", "a.png"}, {"bytes", {0, 255, 7}}}},
      {"tavlo_read_global_config", nullptr},
      {"tavlo_read_global_config", {{"unused", 1}}},
      {"tavlo_export_file",
       {{"investigationPath", inv}, {"defaultFileName", "a.csv"}, {"fileKind", "csv"}, {"bytes", Json::array()}}},
      {"tavlo_export_file",
       {{"investigationPath", inv}, {"defaultFileName", "a.csv"}, {"fileKind", "csv"}, {"exportCategory", nullptr},
        {"bytes", Json::array()}}},
      {"tavlo_pick_investigation_folder", Json::object()},
  };
  for (const auto& [name, args] : cases) {
    auto out = call(name, args);
    if (!out.is_ok()) {
      EXPECT_FALSE(is_argument_rejection(out.error())) << name << " " << args.dump() << " -> " << out.error();
    }
  }
}

TEST_F(BridgeTest, LauncherModeFollowsItsStepTable) {
  for (int round = 0; round < 2; ++round) {  // a second call gives the same shape
    // Without this the second round would compare sixteen steps with the eight expected.
    window.steps.clear();
    auto out = call("tavlo_enter_investigation_launcher_window", Json::object());
    ASSERT_TRUE(out.is_ok());
    EXPECT_TRUE(out.value().is_null());
    // The comparison covers the order as well: fullscreen and maximized states are left first, and
    // the limits are changed before the size, so 1024x720 is requested when the minimum of
    // 1024x680 already allows it.
    EXPECT_EQ(window.steps, (std::vector<std::string>{"zoom 1.0", "leave fullscreen", "unmaximize", "resizable", "clear max",
                                                      "min 1024x680", "size 1024x720", "center"}));
  }
}

TEST_F(BridgeTest, WorkspaceModeFollowsItsStepTable) {
  auto out = call("tavlo_enter_workspace_window", nullptr);
  ASSERT_TRUE(out.is_ok());
  EXPECT_TRUE(out.value().is_null());
  // The order differs from the launcher's: resizable follows the minimum size, and maximize comes
  // last, after the window was given 1280x860 and centered.
  EXPECT_EQ(window.steps, (std::vector<std::string>{"zoom 1.0", "leave fullscreen", "unmaximize", "clear max", "min 1024x680",
                                                    "resizable", "size 1280x860", "center", "maximize"}));
}

TEST_F(BridgeTest, FinishCloseQueuesADestroyOrReportsWhyNot) {
  auto out = call("tavlo_finish_close", Json::object());
  ASSERT_TRUE(out.is_ok());
  EXPECT_TRUE(out.value().is_null());
  EXPECT_EQ(window.steps, std::vector<std::string>{"destroy"});

  window.destroy_fails = true;
  out = call("tavlo_finish_close", Json::object());
  ASSERT_FALSE(out.is_ok());
  // The sentence joins a fixed beginning with the text queue_destroy put in error, so the window's
  // own reason reaches the caller.
  EXPECT_EQ(out.error(), "Could not close Tavlo Viewer: the event loop is gone");
}

TEST_F(BridgeTest, WindowCommandsWithoutAWindowFailCleanly) {
  // call() passes the fake window each time, so this test builds its own environment with a null
  // window pointer. The commands must turn that into an error outcome and not dereference it.
  tavlo::CommandEnv env{roots, nullptr, nullptr, root};
  for (const char* name : {"tavlo_finish_close", "tavlo_enter_workspace_window", "tavlo_enter_investigation_launcher_window"}) {
    EXPECT_FALSE(tavlo::dispatch_command(name, Json::object(), env).is_ok()) << name;
  }
}
