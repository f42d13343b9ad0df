#pragma once
// Our thin application framework over GTK 3 + WebKitGTK 4.1: a builder with managed state, a
// set-up step, plug-ins, a window-event handler and a command handler; one window with one web
// view serving the embedded front end; page calls that are resolved or rejected from any thread;
// an asynchronous runtime with a pool for blocking work. No GTK type appears in this header.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "core/outcome.h"
#include "host/async_runtime.h"

namespace tavlo::host {

// Runs `fn` on the GUI thread from an idle source of the main context. The one way work and
// answers travel to the GUI thread. False once the event loop has ended.
bool post_to_gui(std::function<void()> fn);

struct WindowGeometry {
  int width = 0, height = 0;          // logical pixels, as the window manager last reported
  int x = 0, y = 0;
  int min_width = 0, min_height = 0;  // 0 when unset
  int max_width = 0, max_height = 0;  // 0 when unset
  bool maximized = false, fullscreen = false, minimized = false, focused = false;
  bool decorated = true, resizable = true, visible = false;
  std::string title;
  double zoom = 1.0;
};

enum class ResizeEdge { north, north_east, east, south_east, south, south_west, west, north_west };
std::optional<ResizeEdge> parse_resize_edge(std::string_view direction);

// One window holding one web view (the only kind this program has).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool is_webview_window() const = 0;
  virtual void* native_handle() = 0;  // GtkWindow*, for the dialog layer only

  // Web view
  virtual void set_page_zoom(double zoom) = 0;
  virtual std::string uri() const = 0;
  // Evaluates a script text; `done` (optional) gets nullopt or the error text.
  virtual void eval(const std::string& script, std::function<void(std::optional<std::string>)> done = {}) = 0;
  // Runs an async function body in the page and hands back its result as JSON text or an error.
  virtual void call_async_function(const std::string& body, std::function<void(Outcome)> done) = 0;
  virtual void terminate_web_process() = 0;

  // Window operations (GUI thread)
  virtual void enter_fullscreen() = 0;
  virtual void leave_fullscreen() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void minimize() = 0;
  virtual void set_resizable(bool resizable) = 0;
  virtual void set_min_size(int width, int height) = 0;
  virtual void set_max_size(std::optional<std::pair<int, int>> size) = 0;
  virtual void set_size(int width, int height) = 0;
  virtual void center_on_monitor() = 0;
  virtual void request_close() = 0;  // raises the ordinary close request
  virtual void start_move_drag() = 0;
  virtual void start_resize_drag(ResizeEdge edge) = 0;
  virtual WindowGeometry geometry() const = 0;
  // Queues a destroy on the event loop; false with `error` set when the loop is gone.
  virtual bool queue_destroy(std::string& error) = 0;
  // Asks a yes/no question in a native modal dialog; `answer` gets true for the accept button.
  virtual void ask(const std::string& title, const std::string& message, const std::string& accept,
                   const std::string& reject, std::function<void(bool)> answer) = 0;
};

enum class WindowEventKind { close_requested, destroyed, web_process_terminated, focus_changed, resized };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;
  // Close requests only: the handler cancels the close by calling prevent_close().
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// Answers one page call exactly once, from any thread; the answer travels to the GUI thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string sentence) = 0;
  // By value: an answer may hold a 100 MiB snapshot, which is moved on, not copied.
  void answer(Outcome outcome) {
    if (outcome.is_ok()) resolve(std::move(outcome.value()));
    else reject(outcome.error());
  }
  // The same, with the call's arguments still at hand: an answer that repeats one of their large
  // texts need not carry it back to the page, which has it.
  virtual void answer_to(Outcome outcome, const Json& args) {
    (void)args;
    answer(std::move(outcome));
  }
};

struct Call {
  std::string name;
  Json args;
  Window* window = nullptr;  // valid on the GUI thread while the window lives
  std::shared_ptr<Responder> responder;
};

class App;

// A plug-in: set up once, then offered every host command call that no earlier handler took.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::optional<std::string> init(App&) { return std::nullopt; }
  // True when the plug-in answered (or will answer) the call.
  virtual bool on_call(App&, Call&) { return false; }
};

// The compiled-in context the application is built from.
struct Context {
  config::AppConfig config;
};

using SetupStep = std::function<std::optional<std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
using CommandHandler = std::function<bool(App&, Call&)>;

class App {
 public:
  virtual ~App() = default;
  virtual Window* window(std::string_view label) = 0;
  virtual const Context& context() const = 0;
  virtual AsyncRuntime& runtime() = 0;
  // Adds a plug-in to the running application; its init error is returned.
  virtual std::optional<std::string> add_plugin(std::unique_ptr<Plugin> plugin) = 0;

  template <typename T>
  T& state() {
    return *static_cast<T*>(state_.at(std::type_index(typeid(T))).get());
  }

 protected:
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

class Builder {
 public:
  Builder();  // default settings

  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    state_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  Builder& setup(SetupStep step);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_command(CommandHandler handler);

  // Creates the window from the context, runs the set-up step and then the event loop until the
  // last window is gone. Returns nullopt after a normal end, else the reason it could not run.
  // A failing set-up step ends the process with status 101 after its own message.
  std::optional<std::string> run(Context context);

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  SetupStep setup_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  WindowEventHandler window_event_;
  CommandHandler command_;
};

// Plug-ins the program adds.
std::unique_ptr<Plugin> make_link_opener_plugin();
std::unique_ptr<Plugin> make_updater_plugin();

}  // namespace tavlo::host
