// The GTK 3 + WebKitGTK 4.1 implementation of the host layer.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <map>

#include <sodium.h>

#include "config/embedded_files.h"
#include "host/color_scheme.h"
#include "host/compat.h"
#include "host/host.h"
#include "host/page_script.h"
#include "host/page_values.h"
#include "host/test_control.h"

namespace tavlo::host {
namespace {

// The scheme, the origin and the host name tested in serve_scheme_request must agree, or the
// page's own requests would be refused.
constexpr const char* kScheme = "tavlo";
constexpr const char* kOrigin = "tavlo://localhost";
constexpr const char* kMessageHandler = "tavlo";
// Where the page posts a large argument before the call that names it (see bridge/body_stash.h).
constexpr std::string_view kBodyRoute = "/__bridge/body/";

// Tells post_to_gui whether the main loop can still run posted work. Builder::run sets it before
// the application is built and clears it when gtk_main returns; it is atomic because worker
// threads read it too.
std::atomic<bool> g_loop_alive{false};

// Runs one function queued by post_to_gui. Returning G_SOURCE_REMOVE makes it run once; GLib then
// calls delete_posted, which frees the heap copy. Freeing there instead of here also covers a
// source that is removed before it had its turn.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A refused call's posted bodies are taken and dropped at once instead of waiting to go stale.
void drop_posted_bodies(JSCValue* message, BodyStash& stash) {
  // JavaScriptCore counts arrays as objects, so the args test below excludes them explicitly. The
  // arguments read there are thrown away: the read is wanted for what it takes out of the stash.
  if (!jsc_value_is_object(message)) return;
  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (args && jsc_value_is_object(args) && !jsc_value_is_array(args)) arguments_from_page(args, &stash);
  if (args) g_object_unref(args);
}

// The slash is part of the compared prefix, so a longer host such as localhostx does not pass as
// ours. A null address, as a view without a page or a request without a referrer gives, counts as
// foreign.
bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = std::string(kOrigin) + "/";
  return u.substr(0, origin.size()) == origin;
}

// A fresh random key for one window's bridge script, as hexadecimal digits.
std::string new_frame_key() {
  if (sodium_init() < 0) std::abort();  // no random source: no key to trust
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  // Two digits for each of the 32 random bytes plus the NUL that sodium_bin2hex writes make 65
  // characters; dropping the NUL leaves a key of 64 digits.
  std::string key(random.size() * 2 + 1, '\0');
  sodium_bin2hex(key.data(), key.size(), random.data(), random.size());
  key.pop_back();
  return key;
}

// Answers one script message; the reply object is only touched on the GUI thread.
class ScriptReply final : public Responder {
 public:
  // Takes its own references, since the call may be answered long after the signal handler that
  // passed these in has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptReply() override {
    // The last reference may go on a worker thread; the WebKit objects are released on the GUI thread.
    auto* reply = reply_;
    auto* context = context_;
    // The exchange settles who answers: if nobody has, the page gets a failure here, so its call
    // does not stay open. The pointers were copied to locals because the posted function runs
    // after this object is gone.
    if (!answered_.exchange(true)) {
      post_to_gui([reply, context] {
        send(reply, context, Outcome::fail("Tavlo Viewer dropped this call."));
        release(reply, context);
      });
      return;
    }
    post_to_gui([reply, context] { release(reply, context); });
  }

  void resolve(Json value) override { deliver(Outcome::ok(std::move(value))); }
  void reject(std::string sentence) override { deliver(Outcome::fail(std::move(sentence))); }
  void answer_to(Outcome outcome, const Json& args) override {
    Json repeats = outcome.is_ok() ? take_repeated_texts(outcome.value(), args) : Json::object();
    deliver(std::move(outcome), std::move(repeats));
  }

 private:
  // Sends the first answer and ignores later ones, whichever thread they come from. The posted
  // function gets references of its own, because this object and its references may be gone before
  // the GUI thread reaches it.
  void deliver(Outcome outcome, Json repeats = Json::object()) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    // The answer's page values are made on the GUI thread, where the page's context lives.
    auto shared = std::make_shared<std::pair<Outcome, Json>>(std::move(outcome), std::move(repeats));
    // The answer travels in a shared pointer, so copies of this closure inside std::function do
    // not copy a large value.
    post_to_gui([reply, context, shared] {
      send(reply, context, shared->first, shared->second);
      release(reply, context);
    });
  }
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const Outcome& outcome,
                   const Json& repeats = Json::object()) {
    JSCValue* value = answer_for_page(context, outcome, repeats);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

class GtkApp;

// One top-level window with its web view. GTK signals carry a plain pointer to this object, so it
// has to outlive the widget's destruction; GtkApp keeps it after the destroy signal for that
// reason. The state below has no lock: it belongs to the GUI thread.
class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkApp& app, const config::WindowDefinition& def);
  ~GtkHostWindow() override = default;

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override { return view_ != nullptr; }
  void* native_handle() override { return window_; }

  void set_page_zoom(double zoom) override {
    if (view_) webkit_web_view_set_zoom_level(view_, zoom);
  }
  std::string uri() const override {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }
  void eval(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
  void call_async_function(const std::string& body, std::function<void(Outcome)> done) override;
  void terminate_web_process() override {
    if (view_) webkit_web_view_terminate_web_process(view_);
  }

  void enter_fullscreen() override { gtk_window_fullscreen(window_); }
  void leave_fullscreen() override { gtk_window_unfullscreen(window_); }
  void maximize() override;
  // A delayed maximize still waiting would undo this request, so it is cancelled first.
  void unmaximize() override {
    cancel_pending_maximize();
    gtk_window_unmaximize(window_);
  }
  void toggle_maximize() override {
    if (maximized_) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  }
  void minimize() override { gtk_window_iconify(window_); }
  void set_resizable(bool resizable) override { gtk_window_set_resizable(window_, resizable); }
  void set_min_size(int width, int height) override {
    min_ = {width, height};
    apply_hints();
  }
  void set_max_size(std::optional<std::pair<int, int>> size) override {
    max_ = size;
    apply_hints();
  }
  // The size is remembered because GTK applies it later: maximize waits for it, and
  // center_on_monitor uses it before width_ and height_ have caught up.
  void set_size(int width, int height) override {
    requested_ = {width, height};
    gtk_window_resize(window_, width, height);
  }
  void center_on_monitor() override;
  // Goes through the delete-event signal, so on_delete can still let a handler refuse.
  // queue_destroy skips that question, as destroying a widget sends no delete-event.
  void request_close() override { gtk_window_close(window_); }
  void start_move_drag() override;
  void start_resize_drag(ResizeEdge edge) override;
  WindowGeometry geometry() const override;
  bool queue_destroy(std::string& error) override;
  void ask(const std::string& title, const std::string& message, const std::string& accept, const std::string& reject,
           std::function<void(bool)> answer) override;

  void load(const std::string& page);
  void dispatch_dom_event(const std::string& name, const Json& detail);

 private:
  void apply_hints();
  bool pointer_position(int& x, int& y) const;
  bool pointer_button_down(guint button) const;
  void cancel_pending_maximize() {
    if (pending_maximize_) g_source_remove(pending_maximize_);
    pending_maximize_ = 0;
  }
  static gboolean on_pending_maximize(gpointer self);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);

  bool holds_frame_key(JSCValue* message) const;

  GtkApp& app_;
  std::string label_;
  std::string default_title_;
  // The secret shared with the bridge script of this window's top frame; holds_frame_key compares
  // a message's key with it.
  std::string frame_key_;
  GtkWindow* window_ = nullptr;
  // Owned by the window widget it is added to. It becomes null in on_destroy, which is why several
  // methods test it first.
  WebKitWebView* view_ = nullptr;
  std::pair<int, int> min_{0, 0};
  std::optional<std::pair<int, int>> max_;
  std::optional<std::pair<int, int>> requested_;
  // Copies of what was last reported through on_window_state and on_focus; requests such as
  // gtk_window_maximize do not touch them.
  bool maximized_ = false, fullscreen_ = false, minimized_ = false, focused_ = false;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  bool resize_notice_pending_ = false;
  // The last single press on the web view, kept so a move asked for later by the page starts
  // where and when the press happened, not where the pointer is when the request arrives.
  struct Press {
    guint button = 0;
    // Root-window coordinates, which do not shift when the window itself moves, so press and
    // release points can be subtracted.
    double root_x = 0, root_y = 0;
    guint32 time = 0;
    bool held = false;
    bool handed_over = false;  // begin_move_drag was called for it
    double release_x = 0, release_y = 0;
  };
  // Empty until the first press and again after move_by_press_travel has used it up; otherwise it
  // stays after the release so that a late request can still be served.
  std::optional<Press> press_;
  void move_by_press_travel(double to_x, double to_y);
  guint pending_maximize_ = 0;
};

// Ties windows, plug-ins, posted bodies and command handling together. A call passes from
// on_script_message to handle_call, then to the command handler, the built-in commands or a
// plug-in, and the answer goes back through the call's responder.
class GtkApp final : public App {
 public:
  GtkApp(Context context, std::unordered_map<std::type_index, std::shared_ptr<void>> state,
         WindowEventHandler window_event, CommandHandler command)
      : context_(std::move(context)),
        runtime_(new AsyncRuntime),  // lives until the process ends: tasks may outlast the loop
        window_event_(std::move(window_event)),
        command_(std::move(command)) {
    // Set here and not in the initialiser list because the member belongs to the base class. The
    // policy is built from context_, as the parameter has already been moved from.
    state_ = std::move(state);
    policy_ = config::content_security_policy(context_.config);
  }

  Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  const Context& context() const override { return context_; }
  AsyncRuntime& runtime() override { return *runtime_; }
  // A plug-in is kept just if init reports no error; otherwise it is destroyed on return.
  // handle_call offers calls to the plug-ins in the order they were added here.
  std::optional<std::string> add_plugin(std::unique_ptr<Plugin> plugin) override {
    auto error = plugin->init(*this);
    if (!error) plugins_.push_back(std::move(plugin));
    return error;
  }

  const std::string& policy() const { return policy_; }
  BodyStash& body_stash() { return body_stash_; }

  void create_window() {
    const auto& def = context_.config.window;
    auto window = std::make_unique<GtkHostWindow>(*this, def);
    auto* raw = window.get();
    windows_[def.label] = std::move(window);
    raw->load(def.page);
  }

  void window_event(GtkHostWindow& window, WindowEvent& event) {
    if (window_event_) window_event_(*this, window, event);
  }

  void window_destroyed(const std::string& label) {
    // Keep the object until the loop turns: GTK may still deliver signals to it.
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Moving the pointer keeps the object alive, and with it the label passed in, which is a
    // reference to the window's own member. Once no window is left, the main loop ends and
    // Builder::run goes on.
    graveyard_.push_back(std::move(it->second));
    windows_.erase(it);
    if (windows_.empty()) gtk_main_quit();
  }

  void handle_call(Call& call);

 private:
  bool builtin(Call& call);

  Context context_;
  AsyncRuntime* runtime_;
  WindowEventHandler window_event_;
  CommandHandler command_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, std::unique_ptr<GtkHostWindow>> windows_;
  std::vector<std::unique_ptr<GtkHostWindow>> graveyard_;
  std::string policy_;
  BodyStash body_stash_;
};

// ---- custom scheme ------------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The whole body of a posted request, refused past `limit` bytes. `expected` is the size the page
// announced: only a hint for the buffer, the body is read to its end whatever it says.
template <typename Buffer>
bool read_request_body(GInputStream* stream, std::size_t expected, std::size_t limit, Buffer& out) {
  // A request without a body stream counts as an empty body, not as a failure.
  if (!stream) return true;
  // An announced size above the limit reserves nothing; the reads below then find out how large
  // the body really is.
  if (expected > 0 && expected <= limit) {
    out.reserve(expected);
    advise_huge_pages(out.data(), expected);
  }
  for (;;) {
    const std::size_t at = out.size();
    gsize got = 0;
    if (out.capacity() > at) {
      // Reads into the free capacity, but at most one byte past the limit, which is enough to
      // notice an oversized body: with a limit of 10 and 4 bytes held, step is at most 7, and
      // reaching 11 refuses it.
      const std::size_t step = std::min(out.capacity() - at, limit + 1 - at);
      out.resize(at + step);
      if (!g_input_stream_read_all(stream, out.data() + at, step, &got, nullptr, nullptr)) return false;
      out.resize(at + got);
      if (out.size() > limit) return false;
      // g_input_stream_read_all falls short without an error just at the end of the stream, so
      // fewer bytes than asked for mean the body is complete.
      if (got < step) return true;
      continue;
    }
    // Full: look for more before the buffer grows, so a body of the announced size is never moved.
    char more[64 * 1024];
    if (!g_input_stream_read_all(stream, more, sizeof more, &got, nullptr, nullptr)) return false;
    if (got == 0) return true;
    if (at + got > limit) return false;
    out.insert(out.end(), more, more + got);
  }
}

void answer_token(WebKitURISchemeRequest* request, std::string token);

// A large argument posted by our own page: kept under a one-time token, which is the answer.
void accept_posted_body(GtkApp& app, WebKitURISchemeRequest* request, std::string_view path,
                        std::size_t expected, const std::optional<PiecePlace>& place) {
  // The path after the route names the kind of body; another route and an unknown kind both come
  // out as nullopt and are answered as not found.
  const auto kind = path.substr(0, kBodyRoute.size()) == kBodyRoute
                        ? body_kind_from_name(path.substr(kBodyRoute.size()))
                        : std::nullopt;
  if (!kind) {
    return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "Not found.");
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    return finish_with_error(request, G_IO_ERROR_NOT_SUPPORTED, "Only posts are accepted here.");
  }
  // Only our own page may post: the view shows nothing else, and the request must come from a
  // document of our origin too. WebKit names no Origin on a same-origin post to a custom scheme,
  // but always the referrer, which a script can set only to an address of its own origin.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  // An Origin header may be missing but must match when it is there; a missing referrer refuses
  // the request, as is_own_page rejects null.
  if (!view || !is_own_page(webkit_web_view_get_uri(view)) || (origin && std::string_view(origin) != kOrigin) ||
      !is_own_page(referrer)) {
    return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "Tavlo Viewer answers only its own page.");
  }
  BodyStash& stash = app.body_stash();
  // Asks with the announced size before a byte is read, so a body that would not fit is refused
  // early. For a body sent whole, the size really read is held to the limit again below.
  if (auto room = stash.admits(expected); !room) {
    return finish_with_error(request, G_IO_ERROR_MESSAGE_TOO_LARGE, room.error().c_str());
  }
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (place) {
    // Only byte arrays are placed: a text's size in UTF-8 is not known before it is sent.
    Result<std::string> token = failure("The call's data is out of place.");
    // A placed text keeps the failure set above, so it is refused without reading its data.
    if (*kind == BodyKind::bytes) {
      token = stash.put_piece(*place, [stream](std::uint8_t* into, std::size_t size) {
        gsize got = 0;
        // The piece must have exactly the announced size: a short read fails, and one more byte is
        // then asked for to prove that the stream has ended. For a size of 5, both 4 and 6 bytes
        // are refused.
        if (!stream || !g_input_stream_read_all(stream, into, size, &got, nullptr, nullptr) || got != size) return false;
        char more = 0;
        return g_input_stream_read_all(stream, &more, 1, &got, nullptr, nullptr) && got == 0;
      });
    }
    if (stream) g_object_unref(stream);
    if (!token) return finish_with_error(request, G_IO_ERROR_MESSAGE_TOO_LARGE, token.error().c_str());
    test_control::emit({{"event", "body-posted"}, {"kind", "bytes"}, {"size", place->size}, {"held", stash.held_bodies()}});
    return answer_token(request, std::move(*token));
  }
  StashedBody body;
  body.kind = *kind;
  const std::size_t limit = stash.limits().body;
  const bool read = *kind == BodyKind::text ? read_request_body(stream, expected, limit, body.text)
                                            : read_request_body(stream, expected, limit, body.bytes);
  if (stream) g_object_unref(stream);
  if (!read) return finish_with_error(request, G_IO_ERROR_MESSAGE_TOO_LARGE, "The call's data could not be taken.");
  const std::size_t size = body.size();
  auto token = stash.put(std::move(body));
  if (!token) return finish_with_error(request, G_IO_ERROR_MESSAGE_TOO_LARGE, token.error().c_str());
  test_control::emit({{"event", "body-posted"}, {"kind", *kind == BodyKind::text ? "text" : "bytes"}, {"size", size},
                      {"held", stash.held_bodies()}});
  answer_token(request, std::move(*token));
}

void answer_token(WebKitURISchemeRequest* request, std::string token) {
  // The token lives on the heap until the last reference to the bytes is dropped, because the
  // bytes point into it without copying and WebKit may read the answer after this function has
  // returned.
  auto* holder = new std::string(std::move(token));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* answer = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(answer, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  SoupMessageHeaders* answer_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(answer_headers, "Content-Type", "text/plain");
  // A token is meant for one use, so an answer must not come from a cache.
  soup_message_headers_append(answer_headers, "Cache-Control", "no-store");
  compat::set_scheme_response_headers(response, answer_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(answer);
  g_bytes_unref(bytes);
}

// Answers a request for the custom scheme: it parses the address, refuses a host other than
// localhost, and then sends bridge paths to accept_posted_body and the rest to the embedded files.
// An address that cannot be parsed leaves local false and ends as an unknown host.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer app_ptr) {
  auto* app = static_cast<GtkApp*>(app_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool local = parsed && g_uri_get_host(parsed) && std::string_view(g_uri_get_host(parsed)) == "localhost";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  const char* query = parsed ? g_uri_get_query(parsed) : nullptr;
  // "size=N": the size of a posted body, as the page announces it; a piece of a byte array adds
  // "total", "at" and "group" (see PiecePlace).
  std::size_t announced = 0;
  std::optional<PiecePlace> place;
  if (query) {
    GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    // Accepts plain decimal digits, at most 12 of them, so a sign, a blank or an empty value is
    // refused and the number cannot overflow 64 bits. On refusal out keeps its value; a bad size
    // thus stays 0, the same as none announced.
    const auto number = [params](const char* name, std::size_t& out) {
      const char* text = params ? static_cast<const char*>(g_hash_table_lookup(params, name)) : nullptr;
      if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 12) return false;
      out = std::strtoull(text, nullptr, 10);
      return true;
    };
    number("size", announced);
    const char* group = params ? static_cast<const char*>(g_hash_table_lookup(params, "group")) : nullptr;
    if (group) {
      place.emplace();
      place->group = group;
      place->size = announced;
      // A group without its numbers is refused by the stash as out of place.
      if (!number("total", place->total) || !number("at", place->at)) place->group.clear();
    }
    if (params) g_hash_table_unref(params);
  }
  if (parsed) g_uri_unref(parsed);
  if (!local) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The test covers the whole bridge prefix, wider than the body route, so an unknown bridge path
  // is refused there and not looked up among the embedded files.
  if (path.rfind("/__bridge/", 0) == 0) return accept_posted_body(*app, request, path, announced, place);
  auto served = config::serve_embedded_path(path);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The file's bytes are moved to the heap and lent to WebKit without a copy; the free function
  // deletes them when the last reference goes. The media type is still read from served below,
  // which this move leaves intact.
  auto* holder = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  // The policy goes out with HTML only, since it governs the document and what that document
  // loads.
  if (served->is_html) soup_message_headers_append(headers, "Content-Security-Policy", app->policy().c_str());
  compat::set_scheme_response_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- window -------------------------------------------------------------------------------

GtkHostWindow::GtkHostWindow(GtkApp& app, const config::WindowDefinition& def)
    : app_(app), label_(def.label), default_title_(def.title) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, def.title.c_str());
  gtk_window_set_default_size(window_, def.width, def.height);
  gtk_window_set_decorated(window_, def.decorations);
  gtk_window_set_resizable(window_, def.resizable);
  gtk_window_set_deletable(window_, def.closable);
  gtk_window_set_keep_above(window_, def.always_on_top);
  if (def.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  min_ = {def.min_width, def.min_height};
  apply_hints();

  auto icon_pixels = config::window_icon_rgba();
  // The pixbuf does not copy its pixels, so the vector must live as long as it does: the destroy
  // callback deletes it. A row takes the icon size times 4 bytes, one each for red, green, blue
  // and alpha.
  auto* icon_copy = new std::vector<std::uint8_t>(std::move(icon_pixels));
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(
      icon_copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kWindowIconSize, config::kWindowIconSize,
      config::kWindowIconSize * 4, [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      icon_copy);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);

  // Local storage and IndexedDB (the device preferences, the browser store) live in the per-user
  // data folder named by the application id, so they survive restarts of the program.
  g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr);
  // g_get_prgname returns the application id because Builder::run sets it before the window is
  // built; in another order, the stored data would land in another folder.
  g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), g_get_prgname(), nullptr);
  WebKitWebsiteDataManager* website_data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(website_data);
  g_object_unref(website_data);
  // Registered on the context before a view exists, so the first load already finds the handler.
  // It receives the address of app_, which must stay valid as long as the context.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme_request, &app_, nullptr);
  // Files leave only through the export commands and their save dialogs.
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  frame_key_ = new_frame_key();
  // Injected into the top frame at document start, before the page's own scripts run. Framed
  // documents do not get the script and so do not receive the key that on_script_message asks for.
  WebKitUserScript* script =
      webkit_user_script_new(page_bridge_script(frame_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // detail after the colons must equal kMessageHandler.
  g_signal_connect(content, "script-message-with-reply-received::tavlo", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#if TAVLO_TEST_SEAMS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // The tests read the page's console (errors, refused loads); WebKit writes it to standard error.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);

  // Until the page paints, the window and the view show its background instead of white.
  const char* background = starting_page_background();
  GdkRGBA rgba{};
  if (gdk_rgba_parse(&rgba, background)) webkit_web_view_set_background_color(view_, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  g_autofree char* rule = g_strdup_printf("window { background-color: %s; }", background);
  if (gtk_css_provider_load_from_data(css, rule, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);

  // The container takes over the new view's floating reference, so the view is destroyed together
  // with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  // Connected on the window, whose handlers run before GTK passes the key to the focused view, so
  // a zoom key handled there does not reach the page.
  if (def.zoom_hotkeys) g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);

  if (def.maximized) gtk_window_maximize(window_);
  if (def.fullscreen) gtk_window_fullscreen(window_);
  if (def.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (def.focused) gtk_window_present(window_);
  }
}

void GtkHostWindow::load(const std::string& page) {
  std::string uri = std::string(kOrigin) + "/" + page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

// Sends both limits each time, because a new call replaces the earlier hints: a minimum left out
// while changing the maximum would be lost. With no limits the mask is 0 and GTK drops them.
void GtkHostWindow::apply_hints() {
  GdkGeometry geometry{};
  int mask = 0;
  if (min_.first > 0 || min_.second > 0) {
    geometry.min_width = min_.first;
    geometry.min_height = min_.second;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_) {
    geometry.max_width = max_->first;
    geometry.max_height = max_->second;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// GTK sends a resize at its next layout pass but a maximise at once, so the window manager could
// maximise first and remember the old size as the restored one. A maximise that follows a size
// request therefore waits for the window to reach that size (or a short time-out).
void GtkHostWindow::maximize() {
  cancel_pending_maximize();
  // For example, a request for 1200 by 800 while the last reported size is 1000 by 700 counts as
  // in flight. The wait then ends in on_configure when the size matches, or with the 400 ms timer,
  // whichever comes first.
  bool resize_in_flight = requested_ && (requested_->first != width_ || requested_->second != height_) && !maximized_;
  if (!resize_in_flight) {
    gtk_window_maximize(window_);
    return;
  }
  pending_maximize_ = g_timeout_add(400, on_pending_maximize, this);
}

gboolean GtkHostWindow::on_pending_maximize(gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->pending_maximize_ = 0;
  gtk_window_maximize(w->window_);
  return G_SOURCE_REMOVE;
}

// Places the window in the middle of the monitor's work area, the part left free by panels. Before
// the window is realised it has no GdkWindow, so the primary monitor is used, and the first one if
// none is primary.
void GtkHostWindow::center_on_monitor() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = requested_ ? requested_->first : width_;
  int height = requested_ ? requested_->second : height_;
  if (width <= 0 || height <= 0) gtk_window_get_size(window_, &width, &height);
  // A window 1200 wide in an area of 1920 starts 360 from the left edge. One larger than the area
  // gives a negative difference, which max turns into 0, so its top left corner stays inside the
  // area.
  gtk_window_move(window_, area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
}

bool GtkHostWindow::pointer_position(int& x, int& y) const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

// Moves the window by the distance between the press and the given point: a press at 500 and a
// release at 620 shift x by 120. press_ must be set; it is cleared afterwards so the same drag is
// not applied twice.
void GtkHostWindow::move_by_press_travel(double to_x, double to_y) {
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_move(window_, x + static_cast<int>(to_x - press_->root_x), y + static_cast<int>(to_y - press_->root_y));
  press_.reset();
}

// Asks the display server itself: the release may have happened while its event still waits in
// the queue.
bool GtkHostWindow::pointer_button_down(guint button) const {
  static const GdkModifierType kMasks[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK, GDK_BUTTON4_MASK,
                                           GDK_BUTTON5_MASK};
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // When the state cannot be read, the button counts as held, which leaves the drag to the window
  // manager. The table covers buttons 1 to 5.
  if (!window || !pointer || button < 1 || button > 5) return true;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & kMasks[button - 1]) != 0;
}

// Starts a move the page asked for, in one of three ways. A press still held goes to the window
// manager from the press point; a press already released is applied as one finished move; without
// a usable press, the drag starts at the present pointer position with button 1.
void GtkHostWindow::start_move_drag() {
  // The release event may still be queued. If the server says the button is up, the press is
  // marked as released with the present pointer position as its end, so the second case below
  // applies.
  if (press_ && press_->held && !press_->handed_over && !pointer_button_down(press_->button)) {
    int x = 0, y = 0;
    if (pointer_position(x, y)) {
      press_->held = false;
      press_->release_x = x;
      press_->release_y = y;
    }
  }
  if (press_ && press_->held && !press_->handed_over) {
    // The window manager moves the window by the pointer's travel from this point, so the
    // motion the page waited for before asking is not lost.
    press_->handed_over = true;
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_->button), static_cast<gint>(press_->root_x),
                               static_cast<gint>(press_->root_y), press_->time);
    return;
  }
  if (press_ && !press_->held) {
    // The button came up before the request arrived: the window manager can no longer take the
    // drag, so apply the finished one here.
    move_by_press_travel(press_->release_x, press_->release_y);
    return;
  }
  int x = 0, y = 0;
  if (!pointer_position(x, y)) return;
  gtk_window_begin_move_drag(window_, 1, x, y, compat::drag_timestamp());
}

void GtkHostWindow::start_resize_drag(ResizeEdge edge) {
  // The table is indexed by the enum's value, so its order has to follow the order in which
  // ResizeEdge declares its edges.
  static const GdkWindowEdge kEdges[] = {GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_EAST,
                                         GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_SOUTH_WEST,
                                         GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_NORTH_WEST};
  int x = 0, y = 0;
  if (!pointer_position(x, y)) return;
  gtk_window_begin_resize_drag(window_, kEdges[static_cast<int>(edge)], 1, x, y, compat::drag_timestamp());
}

// Mixes live answers from GTK with the state kept from signals; a change just requested may
// therefore not show yet. The maximum fields are filled only when a limit is set, and the zoom is
// 1.0 once the view is gone.
WindowGeometry GtkHostWindow::geometry() const {
  WindowGeometry g;
  gtk_window_get_size(window_, &g.width, &g.height);
  gtk_window_get_position(window_, &g.x, &g.y);
  g.min_width = min_.first;
  g.min_height = min_.second;
  if (max_) g.max_width = max_->first, g.max_height = max_->second;
  g.maximized = maximized_;
  g.fullscreen = fullscreen_;
  g.minimized = minimized_;
  g.focused = focused_;
  g.decorated = gtk_window_get_decorated(window_);
  g.resizable = gtk_window_get_resizable(window_);
  g.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  const char* title = gtk_window_get_title(window_);
  g.title = title ? title : "";
  g.zoom = view_ ? webkit_web_view_get_zoom_level(view_) : 1.0;
  return g;
}

bool GtkHostWindow::queue_destroy(std::string& error) {
  GtkWidget* widget = GTK_WIDGET(window_);
  // The extra reference keeps the widget valid until the posted function runs, even if it is
  // destroyed by other means before. If posting fails, that function will not run, so the
  // reference is given back here.
  g_object_ref(widget);
  bool queued = post_to_gui([widget] {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  });
  if (!queued) {
    g_object_unref(widget);
    error = "the event loop is no longer running";
  }
  return queued;
}

void GtkHostWindow::ask(const std::string& title, const std::string& message, const std::string& accept,
                        const std::string& reject, std::function<void(bool)> answer) {
  // A scripted answer is posted, not called at once, so the caller sees it arrive after ask has
  // returned, as with a real dialog.
  if (auto scripted = test_control::scripted_answer(title, message)) {
    post_to_gui([answer, value = *scripted] { answer(value); });
    return;
  }
  // Texts go through "%s" because these functions take a format string; a percent sign in a title
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), reject.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto* callback = new std::function<void(bool)>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(bool)>*>(data);
                     // The dialog goes first, so it is off the screen whatever the callback does;
                     // the callback lives in its own heap object and is deleted after its one use.
                     // Closing the dialog gives another response than ACCEPT and counts as a no.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*cb)(response == GTK_RESPONSE_ACCEPT);
                     delete cb;
                   }),
                   callback);
  gtk_widget_show_all(dialog);
}

struct EvalState {
  std::function<void(std::optional<std::string>)> done;
};

// Runs a script and passes done nullopt on success or an error text. Without a view, done is
// called before eval returns; otherwise it comes later from the main loop. done may be empty, as
// in dispatch_dom_event.
void GtkHostWindow::eval(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  if (!view_) {
    if (done) done(std::string("The window has no web view."));
    return;
  }
  auto* state = new EvalState{std::move(done)};
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalState> state(static_cast<EvalState*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> failure;
        if (error) {
          failure = error->message;
          g_error_free(error);
        }
        if (value) g_object_unref(value);
        if (state->done) state->done(failure);
      },
      state);
}

struct CallState {
  std::function<void(Outcome)> done;
};

// Runs body as an asynchronous function, so WebKit waits for a returned promise before the
// callback runs. Unlike in eval, done must hold a function, as it is called without a test.
void GtkHostWindow::call_async_function(const std::string& body, std::function<void(Outcome)> done) {
  if (!view_) return done(Outcome::fail("The window has no web view."));
  auto* state = new CallState{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallState> state(static_cast<CallState*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          std::string message = error->message;
          g_error_free(error);
          if (value) g_object_unref(value);
          return state->done(Outcome::fail(message));
        }
        // Undefined and null results, and those with no JSON form, stay null. Parsing is told not
        // to throw, because an exception must not pass through WebKit's C code.
        Json out = nullptr;
        if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (text) {
            out = Json::parse(text, nullptr, false);
            g_free(text);
          }
        }
        if (value) g_object_unref(value);
        state->done(Outcome::ok(std::move(out)));
      },
      state);
}

void GtkHostWindow::dispatch_dom_event(const std::string& name, const Json& detail) {
  // dump writes the name as a quoted, escaped string and the detail as a literal, so quotes inside
  // either stay part of the data.
  std::string script = "window.dispatchEvent(new CustomEvent(" + Json(name).dump() + ", { detail: " + detail.dump() + " }));";
  eval(script, {});
}

// Asks the application's handler whether the window may close. TRUE stops GTK's default, which
// would destroy the window; FALSE lets it go on to on_destroy.
gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event{WindowEventKind::close_requested};
  w->app_.window_event(*w, event);
  return event.close_prevented ? TRUE : FALSE;
}

// The order matters: the handler hears of the end while the window is still registered under its
// label, then the view pointer and timer are dropped, as both would act on a destroyed widget.
// window_destroyed comes last because it takes the window out of the map and may end the loop.
void GtkHostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event{WindowEventKind::destroyed};
  w->app_.window_event(*w, event);
  w->view_ = nullptr;
  w->cancel_pending_maximize();
  w->app_.window_destroyed(w->label_);
}

gboolean GtkHostWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  return FALSE;
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  bool resized = event->width != w->width_ || event->height != w->height_;
  w->width_ = event->width;
  w->height_ = event->height;
  w->x_ = event->x;
  w->y_ = event->y;
  if (w->pending_maximize_ && w->requested_ && w->requested_->first == w->width_ &&
      w->requested_->second == w->height_) {
    w->cancel_pending_maximize();
    gtk_window_maximize(w->window_);
  }
  if (resized && !w->resize_notice_pending_) {
    // Coalesce a drag's many configure events into one notice per loop turn.
    w->resize_notice_pending_ = true;
    std::string label = w->label_;
    GtkApp* app = &w->app_;
    // The closure holds the label, not the window pointer, because the window may be gone by the
    // time it runs. The size is read at that point, so many events in one turn yield a single
    // notice with the latest size. The flag is cleared before the handlers run, so a resize they
    // cause is announced again.
    post_to_gui([app, label] {
      auto* win = static_cast<GtkHostWindow*>(app->window(label));
      if (!win) return;
      win->resize_notice_pending_ = false;
      WindowEvent resized_event{WindowEventKind::resized};
      app->window_event(*win, resized_event);
      win->dispatch_dom_event("tavlo-window-resized", {{"width", win->width_}, {"height", win->height_}});
    });
  }
  return FALSE;
}

gboolean GtkHostWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->focused_ = event->in != 0;
  WindowEvent focus{WindowEventKind::focus_changed};
  focus.focused = w->focused_;
  w->app_.window_event(*w, focus);
  w->dispatch_dom_event("tavlo-window-focus-changed", {{"focused", w->focused_}});
  return FALSE;
}

gboolean GtkHostWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    // A new press replaces the earlier one, and its release point starts out equal to the press
    // point. Double and triple clicks have event types of their own and leave press_ alone.
    w->press_ = Press{event->button, event->x_root, event->y_root, event->time, true, false, event->x_root, event->y_root};
  } else if (event->type == GDK_BUTTON_RELEASE && w->press_ && w->press_->button == event->button) {
    // Once the window manager holds the drag, the release goes to it; a release that still comes
    // here was made before it could take the pointer, so the drag is applied here instead.
    if (w->press_->handed_over) {
      w->move_by_press_travel(event->x_root, event->y_root);
      return FALSE;
    }
    w->press_->held = false;
    w->press_->release_x = event->x_root;
    w->press_->release_y = event->y_root;
  }
  return FALSE;  // the page still gets every press and release
}

// Handles zoom keys with Control held; other keys return FALSE and travel on to the page. Each
// step multiplies or divides by 1.1 and stays between 0.3 and 3.0: from 2.9 a step up would give
// 3.19 and is cut to 3.0.
gboolean GtkHostWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (!(event->state & GDK_CONTROL_MASK) || !w->view_) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(w->view_);
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: zoom = std::min(3.0, zoom * 1.1); break;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract: zoom = std::max(0.3, zoom / 1.1); break;
    case GDK_KEY_0: case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
  }
  webkit_web_view_set_zoom_level(w->view_, zoom);
  return TRUE;
}

void GtkHostWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // Bodies the gone page posted will never be named by a call.
  w->app_.body_stash().clear();
  WindowEvent event{WindowEventKind::web_process_terminated};
  w->app_.window_event(*w, event);
  test_control::emit({{"event", "web-process-terminated"}});
}

gboolean GtkHostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second web view ever: links leave only through the opener.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // Navigation inside our origin falls through to WebKit's default handling; another address is
    // ignored and the page stays where it is.
    if (!is_own_page(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      test_control::emit({{"event", "navigation-refused"}, {"uri", webkit_uri_request_get_uri(request)}});
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkHostWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view's own menu keeps editing and spelling entries only: reloading or navigating would
// drop the page's unsaved state, and new windows and downloads have no place in this program.
gboolean GtkHostWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
  static const WebKitContextMenuAction kDropped[] = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
#if !TAVLO_TEST_SEAMS
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
#endif
  };
  // Works on a copy of the list, since removing an item changes the menu's own list while the loop
  // walks it.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    for (auto dropped : kDropped) {
      if (action == dropped) {
        webkit_context_menu_remove(menu, item);
        break;
      }
    }
  }
  g_list_free(items);
  // Drop separators left at the ends or doubled.
  bool last_was_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (last_was_separator || !l->next)) webkit_context_menu_remove(menu, item);
    else last_was_separator = separator;
  }
  g_list_free(items);
  // TRUE keeps an emptied menu from being shown.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // The key goes to the testing program's controller only (emit does nothing in the shipped
  // program), for tests that post raw messages as the bridge script would.
  if (event == WEBKIT_LOAD_FINISHED)
    test_control::emit({{"event", "loaded"}, {"uri", w->uri()}, {"frameKey", w->frame_key_}});
}

// Compares the message's frameKey with this window's key. The length is checked first because
// sodium_memcmp reads a fixed number of bytes from both sides; it takes the same time wherever the
// bytes differ, so timing does not tell how much of a wrong key matched.
bool GtkHostWindow::holds_frame_key(JSCValue* message) const {
  if (frame_key_.empty() || !jsc_value_is_object(message)) return false;
  JSCValue* key = jsc_value_object_get_property(message, "frameKey");
  bool holds = false;
  if (key && jsc_value_is_string(key)) {
    char* text = jsc_value_to_string(key);
    holds = text && std::strlen(text) == frame_key_.size() && sodium_memcmp(text, frame_key_.data(), frame_key_.size()) == 0;
    g_free(text);
  }
  if (key) g_object_unref(key);
  return holds;
}

// The task bar tells windows apart by the page's title (it names the open investigation).
void GtkHostWindow::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(w->window_, title && *title ? title : w->default_title_.c_str());
}

gboolean GtkHostWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // Made first so that each way out can answer. If a command lets its last copy go without
  // answering, the destructor of ScriptReply answers with a failure.
  auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  BodyStash& stash = w->app_.body_stash();
  // Tests see what a call did to the stash: bodies it took, or dropped when it was refused.
  struct HeldNotice {
    BodyStash& stash;
    std::size_t before = stash.held_bodies();
    // Runs when the handler returns, after the texts have been put back, and reports only a
    // changed count.
    ~HeldNotice() {
      if (stash.held_bodies() != before) test_control::emit({{"event", "bodies-held"}, {"bodies", stash.held_bodies()}});
    }
  } held_notice{stash};
  // Only our own page may reach the host; the view never leaves it, but a call racing a refused
  // navigation must not slip through either. The script message gives no frame, so the top frame's
  // bridge script proves itself by the key only it holds: a framed document posts without it.
  if (!is_own_page(w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr) || !w->holds_frame_key(value)) {
    drop_posted_bodies(value, stash);
    responder->reject("Tavlo Viewer answers only its own page.");
    return TRUE;
  }
  Call call;
  call.window = w;
  call.responder = responder;
  JSCValue* command = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "command") : nullptr;
  if (command && jsc_value_is_string(command)) {
    char* name = jsc_value_to_string(command);
    call.name = name ? name : "";
    g_free(name);
  }
  if (command) g_object_unref(command);
  if (call.name.empty()) drop_posted_bodies(value, stash);
  JSCValue* args = call.name.empty() ? nullptr : jsc_value_object_get_property(value, "args");
  bool body_gone = false;
  std::vector<TakenText> taken;
  // No args and unreadable ones both end as nullopt. body_gone picks the message for the page: a
  // posted body that is no longer held, or a call that could not be read.
  auto read = args ? arguments_from_page(args, &stash, &body_gone, &taken) : std::nullopt;
  if (args) g_object_unref(args);
  if (!read) {
    responder->reject(body_gone ? kBodyNoLongerHeld : "Tavlo Viewer could not read this call.");
    return TRUE;
  }
  call.args = std::move(*read);
  w->app_.handle_call(call);
  // A command that ran here is done with its arguments (one that runs on a worker took them
  // along): the texts it took go back to the stash, for the next call to name again.
  for (auto& text : taken) {
    if (!call.args.is_object()) break;
    // A text goes back only if the command left it in place as a string; it is moved, not copied,
    // under the tokens it came with.
    auto it = call.args.find(text.key);
    if (it != call.args.end() && it->is_string()) stash.keep(text.tokens, std::move(it->get_ref<std::string&>()));
  }
  return TRUE;
}

// ---- calls --------------------------------------------------------------------------------

void GtkApp::handle_call(Call& call) {
  // The first to accept the call ends the search: the application's commands, then the built-ins,
  // then the plug-ins in the order they were added. The allow list is consulted after the
  // application's commands, so it governs just the last two groups. A name nobody takes is
  // rejected, so the page gets an answer.
  if (command_ && command_(*this, call)) return;
  if (!config::is_host_command_allowed(context_.config, call.name)) {
    call.responder->reject("The host command \"" + call.name + "\" is not allowed.");
    return;
  }
  if (builtin(call)) return;
  for (auto& plugin : plugins_) {
    if (plugin->on_call(*this, call)) return;
  }
  call.responder->reject("The host command \"" + call.name + "\" is not available in this build.");
}

// Answers window and app commands of the host itself. True means the call has been answered, also
// when that was a rejection; false passes it on to the plug-ins.
bool GtkApp::builtin(Call& call) {
  Window* w = call.window;
  const std::string& name = call.name;
  auto done = [&](Json value = nullptr) {
    call.responder->resolve(std::move(value));
    return true;
  };
  // rfind with position 0 tests for the prefix alone. A window command not named in this block
  // falls through to the end and returns false.
  if (name.rfind("window.", 0) == 0 && w) {
    auto g = w->geometry();
    if (name == "window.is_maximized") return done(g.maximized);
    if (name == "window.is_fullscreen") return done(g.fullscreen);
    if (name == "window.is_minimized") return done(g.minimized);
    if (name == "window.is_focused") return done(g.focused);
    if (name == "window.is_decorated") return done(g.decorated);
    if (name == "window.is_resizable") return done(g.resizable);
    if (name == "window.is_visible") return done(g.visible);
    if (name == "window.is_maximizable" || name == "window.is_minimizable" || name == "window.is_closable" ||
        name == "window.is_enabled")
      return done(true);
    if (name == "window.is_always_on_top") return done(false);
    if (name == "window.title") return done(g.title);
    if (name == "window.inner_size" || name == "window.outer_size") return done({{"width", g.width}, {"height", g.height}});
    if (name == "window.inner_position" || name == "window.outer_position") return done({{"x", g.x}, {"y", g.y}});
    // The comma operator runs the action first and then answers, so success here means the request
    // was made, not that the window manager has carried it out.
    if (name == "window.minimize") return w->minimize(), done();
    if (name == "window.close") return w->request_close(), done();
    if (name == "window.toggle_maximize" || name == "window.internal_toggle_maximize") return w->toggle_maximize(), done();
    if (name == "window.start_dragging") return w->start_move_drag(), done();
    if (name == "window.start_resize_dragging") {
      std::string direction;
      if (call.args.is_object() && call.args.contains("value") && call.args["value"].is_string())
        direction = call.args["value"].get<std::string>();
      auto edge = parse_resize_edge(direction);
      if (!edge) {
        call.responder->reject("Unknown resize direction \"" + direction + "\".");
        return true;
      }
      return w->start_resize_drag(*edge), done();
    }
  }
  if (name == "app.version") return done(context_.config.version);
  if (name == "app.name") return done(context_.config.product_name);
  if (name == "app.identifier") return done(context_.config.identifier);
  if (name == "app.bundle_type") {
    // An AppImage announces itself through its runtime's environment.
    const char* appimage = std::getenv("APPIMAGE");
    return done(appimage && *appimage ? "appimage" : "deb");
  }
  if (name == "app.framework_version") {
    return done(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
  }
  if (name == "app.supports_multiple_windows") return done(false);
  return false;
}

}  // namespace

// Matches the exact spelling with its capitals, so "North" is an edge while "north" gives nullopt.
std::optional<ResizeEdge> parse_resize_edge(std::string_view direction) {
  static const std::pair<std::string_view, ResizeEdge> kNames[] = {
      {"North", ResizeEdge::north}, {"NorthEast", ResizeEdge::north_east}, {"East", ResizeEdge::east},
      {"SouthEast", ResizeEdge::south_east}, {"South", ResizeEdge::south}, {"SouthWest", ResizeEdge::south_west},
      {"West", ResizeEdge::west}, {"NorthWest", ResizeEdge::north_west}};
  for (const auto& [name, edge] : kNames) {
    if (name == direction) return edge;
  }
  return std::nullopt;
}

// Queues fn for the GUI thread and may be called from another thread. False means that the loop is
// not running and fn was dropped without being run; queue_destroy relies on this to take its
// reference back. At default priority the idle source takes its turn alongside ordinary events
// instead of waiting until they are all done.
bool post_to_gui(std::function<void()> fn) {
  if (!g_loop_alive.load()) return false;
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, delete_posted);
  return true;
}

Builder::Builder() = default;

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  command_ = std::move(handler);
  return *this;
}

// Brings the program up and returns when the last window has closed. nullopt means a normal end; a
// text names why it could not start. The builder's parts are moved into the application, so run
// works once per builder.
std::optional<std::string> Builder::run(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
  // Set from context before it is moved into the application below, and before the window
  // constructor builds its data folders from the program name.
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  g_loop_alive = true;
  // Comes before the window is made, since starting_page_background may read the dark preference
  // that this sets.
  follow_desktop_color_scheme();

  auto* app = new GtkApp(std::move(context), std::move(state_), std::move(window_event_), std::move(command_));
  for (auto& plugin : plugins_) {
    if (auto error = app->add_plugin(std::move(plugin))) return "plug-in " + std::string(error->c_str());
  }
  plugins_.clear();
  app->create_window();
  test_control::start(*app);
  if (setup_) {
    if (auto error = setup_(*app)) {
      std::fprintf(stderr, "Tavlo Viewer set-up failed: %s\n", error->c_str());
      std::fflush(stderr);
      // _Exit skips destructors and exit handlers and need not flush streams, so the message is
      // flushed by hand first.
      std::_Exit(101);
    }
  }
  gtk_main();
  // From here on post_to_gui refuses work, as no loop is left to run it, while worker threads may
  // still finish their tasks.
  g_loop_alive = false;
  // Give running tasks a moment (an export finishing its atomic write), then leave; the app object
  // is not torn down because detached pool threads may still reference it.
  app->runtime().drain(3000);
  return std::nullopt;
}

}  // namespace tavlo::host
