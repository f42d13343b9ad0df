#pragma once
// Fixtures for the storage command tests: snapshot texts, a scripted folder dialog and an
// investigation that is already open in a fresh session.
#include <optional>
#include <stdexcept>

#include "storage/commands.h"
#include "test_support.h"

namespace tavlo::test {

inline std::string investigation_text(const std::string& title = "Workspace 1", const std::string& extra = "") {
  Json file = {{"appVersion", 4},
               {"activeWorkspaceId", 1},
               {"nextWorkspaceId", 2},
               {"shared", {{"labels", Json::object()}, {"csvLabels", Json::object()}}},
               {"workspaces", {{{"id", 1}, {"title", title}, {"snapshot", "{\"projectName\":\"p\"" + extra + "}"}}}}};
  return file.dump();
}

class ScriptedDialogs : public FileDialogs {
 public:
  std::optional<std::filesystem::path> answer;
  bool throws = false;
  std::vector<DialogRequest> requests;

  std::optional<std::filesystem::path> choose_folder(const DialogRequest& request) override {
    requests.push_back(request);
    if (throws) throw std::runtime_error("portal unavailable");
    return answer;
  }
  std::optional<std::filesystem::path> choose_file(const DialogRequest&) override { return std::nullopt; }
  std::optional<std::filesystem::path> choose_save_location(const DialogRequest&) override { return std::nullopt; }
};

// A folder holding a saved investigation, opened in `roots`.
struct OpenInvestigation {
  ScratchDir dir;
  AuthorizedInvestigationRoots roots;
  std::string path;

  explicit OpenInvestigation(const std::string& content = investigation_text()) {
    write_file(dir / "investigation.tavlo", content);
    path = dir.path().string();
    auto opened = open_investigation(roots, path);
    if (!opened) throw std::runtime_error(opened.error());
  }
  stdfs::path operator/(const std::string& child) const { return dir / child; }
};

}  // namespace tavlo::test
