/*
 * Lets a test harness drive the program through lines of JSON. start puts a GLib watch on standard
 * input; on_input reads one line per wake-up and handle runs it against a window, answering under
 * the request's own id. Answers and events leave through write_line, which keeps lines from
 * different threads apart. emit stays silent until start has enabled the channel, while
 * scripted_answer depends only on its own environment variable.
 */
#include "host/test_control.h"

#if TAVLO_TEST_SEAMS
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/host.h"
#endif

namespace tavlo::host::test_control {

#if TAVLO_TEST_SEAMS
namespace {

bool g_enabled = false;
std::mutex g_out_mutex;

void write_line(const Json& value) {
  std::lock_guard lock(g_out_mutex);
  // Without indentation the dump stays on one line, since line breaks inside texts are escaped.
  // The replace handler swaps invalid UTF-8 for the replacement character where the default would
  // throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is block-buffered on a pipe, so without the flush the reader could wait for a
  // line that is already written.
  std::fflush(stdout);
}

Json geometry_json(const WindowGeometry& g) {
  return {{"width", g.width},           {"height", g.height},       {"x", g.x},
          {"y", g.y},                   {"minWidth", g.min_width},   {"minHeight", g.min_height},
          {"maxWidth", g.max_width},    {"maxHeight", g.max_height}, {"maximized", g.maximized},
          {"fullscreen", g.fullscreen}, {"decorated", g.decorated},  {"resizable", g.resizable},
          {"visible", g.visible},       {"title", g.title},          {"zoom", g.zoom},
          {"minimized", g.minimized},   {"focused", g.focused}};
}

void handle(App& app, const Json& request) {
  Json id = request.value("id", Json(nullptr));
  // Holds id by value because eval gets this function as its callback and may call it after handle
  // has returned.
  auto reply = [id](Outcome outcome) {
    Json line = {{"id", id}, {"ok", outcome.is_ok()}};
    if (outcome.is_ok()) line["value"] = outcome.value();
    else line["error"] = outcome.error();
    write_line(line);
  };
  std::string op = request.value("op", "");
  // The window is resolved before the operation, so an unknown op on a missing window answers "no
  // window".
  Window* window = app.window(request.value("window", "main"));
  if (!window) return reply(Outcome::fail("no window"));
  if (op == "eval") return window->call_async_function(request.value("body", ""), reply);
  if (op == "geometry") return reply(Outcome::ok(geometry_json(window->geometry())));
  // The comma runs the action first and then replies; the ok means the action was called and
  // carries no result of it.
  if (op == "close") return window->request_close(), reply(Outcome::ok());
  if (op == "crash-web-process") return window->terminate_web_process(), reply(Outcome::ok());
  if (op == "resize") return window->set_size(request.value("width", 0), request.value("height", 0)), reply(Outcome::ok());
  if (op == "unmaximize") return window->unmaximize(), reply(Outcome::ok());
  if (op == "fullscreen") return window->enter_fullscreen(), reply(Outcome::ok());
  if (op == "uri") return reply(Outcome::ok(window->uri()));
  reply(Outcome::fail("unknown op " + op));
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Input is tested before hang-up, so lines still waiting when the other end closes are read
  // first.
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_NORMAL && line) {
      // With exceptions off, broken JSON becomes a discarded value, which is not an object, so
      // such a line is skipped without an answer.
      Json request = Json::parse(line, nullptr, false);
      g_free(line);
      if (request.is_object()) handle(*app, request);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    // No complete line is available yet, so the watch stays.
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;  // end of input: the test harness went away; the program carries on
}

}  // namespace

void start(App& app) {
  const char* mode = std::getenv("TAVLO_TEST_CONTROL");
  if (!mode || std::string(mode) != "stdio") return;
  g_enabled = true;
  GIOChannel* channel = g_io_channel_unix_new(0);
  // The watch keeps the bare address of app, which must stay valid while input is watched.
  g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &app);
  write_line({{"event", "started"}});
}

void emit(const Json& event) {
  if (g_enabled) write_line(event);
}

std::optional<bool> scripted_answer(const std::string& title, const std::string& message) {
  const char* answer = std::getenv("TAVLO_TEST_NATIVE_ANSWER");
  if (!answer) return std::nullopt;
  emit({{"event", "question"}, {"title", title}, {"message", message}});
  // Any value other than "accept" counts as a refusal.
  return std::string(answer) == "accept";
}

#else

void start(App&) {}
void emit(const Json&) {}
std::optional<bool> scripted_answer(const std::string&, const std::string&) { return std::nullopt; }

#endif

}  // namespace tavlo::host::test_control
