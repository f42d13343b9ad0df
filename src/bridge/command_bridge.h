#pragma once
// The command bridge: the one table of the page's 18 command names with their argument keys and
// kinds. It reads the JSON arguments by their exact camelCase keys, rejects a bad argument before
// any body runs, and calls the plain body functions of command_bodies.h.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "dialogs/file_dialogs.h"
#include "storage/authorized_roots.h"

namespace tavlo {

// Window operations the three window commands need; the GTK host implements it, tests fake it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_page_zoom(double zoom) = 0;
  virtual void leave_fullscreen() = 0;
  virtual void unmaximize() = 0;
  virtual void maximize() = 0;
  virtual void set_resizable(bool resizable) = 0;
  virtual void set_min_size(int width, int height) = 0;
  virtual void clear_max_size() = 0;
  virtual void set_size(int width, int height) = 0;
  virtual void center_on_monitor() = 0;
  // Queues a destroy on the event loop; false with `error` set when it cannot be queued.
  virtual bool queue_destroy(std::string& error) = 0;
};

enum class CommandKind { plain, asynchronous };

// What the framework supplies besides the JSON arguments.
struct CommandEnv {
  AuthorizedInvestigationRoots& roots;
  FileDialogs* dialogs = nullptr;    // asynchronous commands
  WindowControl* window = nullptr;   // window commands
  std::filesystem::path config_root; // global configuration commands
};

// nullopt for a name that is not one of the 18 (matched exactly, case-sensitively).
std::optional<CommandKind> command_kind(std::string_view name);

// Reads the arguments and runs the body on the calling thread. For an unknown name the outcome is
// the framework's own rejection sentence.
Outcome dispatch_command(std::string_view name, const Json& args, CommandEnv& env);

}  // namespace tavlo
