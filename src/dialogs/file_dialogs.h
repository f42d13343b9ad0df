#pragma once
// Native file dialogs as the command bodies see them. The GTK/portal implementation and the
// scripted stand-in used by tests both live in src/dialogs/; bodies only know this interface.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

struct FileFilter {
  std::string name;                     // e.g. "CSV"
  std::vector<std::string> extensions;  // without dots, e.g. {"csv"}
};

struct DialogRequest {
  std::string title;
  std::optional<std::filesystem::path> starting_folder;
  std::optional<std::string> suggested_name;
  std::vector<FileFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Each blocks until the user answers; nullopt means cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(const DialogRequest& request) = 0;
  virtual std::optional<std::filesystem::path> choose_file(const DialogRequest& request) = 0;
  virtual std::optional<std::filesystem::path> choose_save_location(const DialogRequest& request) = 0;
};

}  // namespace tavlo
