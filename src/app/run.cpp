#include "app/run.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "bridge/command_bodies.h"
#include "bridge/command_bridge.h"
#include "config/app_config.h"
#include "dialogs/dialogs.h"
#include "exchange/workspace_import.h"
#include "host/host.h"
#include "storage/authorized_roots.h"

namespace tavlo::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMainLabel = "main";
constexpr const char* kCloseRequestedScript = "window.dispatchEvent(new CustomEvent('tavlo-close-requested'));";

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The window commands' view of a host window.
class HostWindowControl final : public WindowControl {
 public:
  explicit HostWindowControl(host::Window& window) : w_(window) {}
  void set_page_zoom(double zoom) override { w_.set_page_zoom(zoom); }
  void leave_fullscreen() override { w_.leave_fullscreen(); }
  void unmaximize() override { w_.unmaximize(); }
  void maximize() override { w_.maximize(); }
  void set_resizable(bool resizable) override { w_.set_resizable(resizable); }
  void set_min_size(int width, int height) override { w_.set_min_size(width, height); }
  void clear_max_size() override { w_.set_max_size(std::nullopt); }
  void set_size(int width, int height) override { w_.set_size(width, height); }
  void center_on_monitor() override { w_.center_on_monitor(); }
  bool queue_destroy(std::string& error) override { return w_.queue_destroy(error); }

 private:
  host::Window& w_;
};

// Keeps a close possible when the page cannot take part: after the web process died, or when the
// page has not made a single call since a close request older than the grace period, the next
// close request asks natively whether to close without saving.
struct CloseGuard {
  std::chrono::milliseconds grace{10000};
  bool web_process_gone = false;
  bool asking = false;
  std::optional<Clock::time_point> unanswered_since;

  void page_spoke() { unanswered_since.reset(); }
  bool page_unreachable() const {
    return web_process_gone || (unanswered_since && Clock::now() - *unanswered_since >= grace);
  }
};

struct Services {
  CloseGuard close;
  std::unique_ptr<FileDialogs> dialogs;         // native or scripted
  std::unique_ptr<FileDialogs> pooled_dialogs;  // the same, on the blocking pool

  FileDialogs& dialogs_for(host::App& app, host::Window& window) {
    if (!pooled_dialogs) {
      dialogs = dialogs::make_scripted_file_dialogs();
      if (!dialogs) dialogs = dialogs::make_native_file_dialogs(window);
      pooled_dialogs = dialogs::run_on_blocking_pool(*dialogs, app.runtime());
    }
    return *pooled_dialogs;
  }
};

Outcome run_guarded(std::string_view name, const Json& args, CommandEnv& env) {
  // Bodies answer with values; an exception escaping one is a bug that must still not cross the bridge.
  try {
    return dispatch_command(name, args, env);
  } catch (const std::exception& e) {
    return Outcome::fail(std::string("Tavlo Viewer hit an internal error: ") + e.what());
  } catch (...) {
    return Outcome::fail("Tavlo Viewer hit an internal error.");
  }
}

void on_window_event(Services& services, host::App& app, host::Window& window, host::WindowEvent& event) {
  if (window.label() != kMainLabel) return;
  if (event.kind == host::WindowEventKind::web_process_terminated) {
    services.close.web_process_gone = true;
    return;
  }
  if (event.kind != host::WindowEventKind::close_requested) return;

  // Every close request of "main" is cancelled first, whatever follows.
  event.prevent_close();

  if (services.close.page_unreachable()) {
    if (services.close.asking) return;
    services.close.asking = true;
    const std::string message = services.close.web_process_gone
                                    ? "The page of Tavlo Viewer stopped working, so unsaved changes cannot be saved now."
                                    : "Tavlo Viewer is not responding to the close request, so unsaved changes may not be saved.";
    window.ask("Close Tavlo Viewer without saving?", message, "Close Without Saving", "Keep Open",
               [&services, &app](bool close) {
                 services.close.asking = false;
                 host::Window* main = app.window(kMainLabel);
                 if (!close || !main) return;
                 std::string error;
                 main->queue_destroy(error);
               });
    return;
  }

  host::Window* main = app.window(kMainLabel);
  if (!main || !main->is_webview_window()) return;
  if (!services.close.unanswered_since) services.close.unanswered_since = Clock::now();
  main->eval(kCloseRequestedScript, {});
}

bool on_command(Services& services, host::App& app, host::Call& call) {
  services.close.page_spoke();
  auto kind = command_kind(call.name);
  if (!kind) return false;
  auto& roots = app.state<AuthorizedInvestigationRoots>();
  if (*kind == CommandKind::plain) {
    HostWindowControl control(*call.window);
    CommandEnv env{roots, nullptr, &control, default_config_root()};
    call.responder->answer_to(run_guarded(call.name, call.args, env), call.args);
    return true;
  }
  FileDialogs& dialogs = services.dialogs_for(app, *call.window);
  // The call is done with its arguments once handed on: a snapshot of up to 100 MiB is moved.
  app.runtime().spawn([&roots, &dialogs, name = call.name, args = std::move(call.args), responder = call.responder] {
    CommandEnv env{roots, &dialogs, nullptr, default_config_root()};
    responder->answer_to(run_guarded(name, args, env), args);
  });
  return true;
}

// Builds the compiled-in context on its own thread with an 8 MiB stack.
host::Context build_context() {
  struct Job {
    std::optional<host::Context> context;
    bool panicked = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
#if TAVLO_TEST_SEAMS
          if (std::getenv("TAVLO_TEST_FAIL_CONTEXT")) throw std::runtime_error("context failure requested");
#endif
          job->context = host::Context{config::build_app_config()};
        } catch (...) {
          job->panicked = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) fatal("the generated application context panicked during creation");
  return std::move(*job.context);
}

}  // namespace

int run() {
  auto services = std::make_shared<Services>();
#if TAVLO_TEST_SEAMS
  if (const char* grace = std::getenv("TAVLO_TEST_CLOSE_GRACE_MS")) {
    services->close.grace = std::chrono::milliseconds(std::atol(grace));
  }
#endif

  // Staging folders of an import cut short by a killed process hold copies of case files.
  remove_stale_import_staging();

  host::Builder builder;
  builder.manage(std::make_shared<AuthorizedInvestigationRoots>());
  builder.setup([](host::App& app) -> std::optional<std::string> {
    if (auto error = app.add_plugin(host::make_updater_plugin())) return "updater: " + *error;
    if (host::Window* main = app.window(kMainLabel); main && main->is_webview_window()) main->set_page_zoom(1.0);
    return std::nullopt;
  });
  builder.plugin(host::make_link_opener_plugin());
  builder.on_window_event([services](host::App& app, host::Window& window, host::WindowEvent& event) {
    on_window_event(*services, app, window, event);
  });
  builder.on_command([services](host::App& app, host::Call& call) { return on_command(*services, app, call); });

  host::Context context = build_context();

  if (auto error = builder.run(std::move(context))) fatal("error while running Tavlo Viewer: " + *error);
  std::fflush(stdout);
  // Worker threads may still hold a dialog open; they must not keep the process alive.
  std::_Exit(0);
}

}  // namespace tavlo::app
