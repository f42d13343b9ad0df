#pragma once
// Native file dialogs as the command bodies see them. The GTK/portal implementation and the
// scripted stand-in used by tests both live in src/dialogs/; bodies only know this interface.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/result.h"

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

using DialogCall = std::optional<std::filesystem::path> (FileDialogs::*)(const DialogRequest&);

// Shows one dialog. A dialog that could not be shown gives `failure_prefix` and its description;
// a cancelled one gives nullopt.
inline Result<std::optional<std::filesystem::path>> ask_dialog(FileDialogs& dialogs, DialogCall call,
                                                               const DialogRequest& request,
                                                               std::string_view failure_prefix) {
  try {
    return (dialogs.*call)(request);
  } catch (const std::exception& e) {
    return failure(std::string(failure_prefix) + e.what());
  }
}

}  // namespace tavlo
