// The two plug-ins the program adds: the external-link opener and the application updater.
#include <gio/gio.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "host/host.h"
#include "update/release_signature.h"
#include "update/updater.h"

namespace tavlo::host {
namespace {

// Both opener calls are answered on the spot, before on_call returns, so nothing here outlives the
// call and the class keeps no state.
class LinkOpener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  bool on_call(App&, Call& call) override {
    // False says the call is not for this plug-in. From here on each path answers the responder
    // exactly once and then returns true.
    if (call.name != "opener.open_url" && call.name != "opener.reveal_item_in_dir") return false;
    std::string url;
    // A missing, non-text or non-object argument leaves url empty, and the empty text goes through
    // the same address check as any other.
    if (call.args.is_object() && call.args.contains("url") && call.args["url"].is_string())
      url = call.args["url"].get<std::string>();
    // The reveal call is refused whatever its arguments are, and gets the same sentence as an
    // address that fails the check.
    if (call.name == "opener.reveal_item_in_dir" || !config::is_opener_url_allowed(url)) {
      call.responder->reject("Tavlo Viewer opens only http, https, mailto and tel addresses.");
      return true;
    }
#if TAVLO_TEST_SEAMS
    // The testing program records the address instead of starting a browser.
    if (const char* log = std::getenv("TAVLO_TEST_OPENER_LOG")) {
      std::ofstream(log, std::ios::app) << url << "\n";
      call.responder->resolve(nullptr);
      return true;
    }
#endif
    // GLib sets error only on failure and hands over its ownership, so the message is copied into
    // a string before g_error_free releases it.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      call.responder->reject("Could not open the address: " + message);
      return true;
    }
    call.responder->resolve(nullptr);
    return true;
  }
};

// Answers the page's update calls: a check keeps the release it found under a handle id; a
// download-and-install of that handle reports progress as "tavlo-update-progress" window events.
class Updater final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  // Returns the sentence for a failed start, or nullopt when ready. options_ is filled only here;
  // the tasks that check and install start later and read it without taking mutex_, so it must not
  // change after this.
  std::optional<std::string> init(App& app) override {
    const auto& settings = app.context().config.updater;
#if TAVLO_TEST_SEAMS
    if (std::getenv("TAVLO_TEST_FAIL_UPDATER")) return std::string("registration failure requested");
#endif
    if (settings.endpoints.empty()) return std::string("the updater has no endpoint");
    options_.endpoint = settings.endpoints.front();
    options_.public_key = settings.public_key;
    options_.current_version = app.context().config.version;
#if TAVLO_TEST_SEAMS
    // The testing program may talk to a loopback endpoint and trust a test key.
    if (const char* endpoint = std::getenv("TAVLO_TEST_UPDATER_ENDPOINT")) options_.endpoint = endpoint;
    if (const char* key = std::getenv("TAVLO_TEST_UPDATER_PUBLIC_KEY")) options_.public_key = key;
    // A short download deadline, so a test reaches it against a trickling service.
    if (const char* floor = std::getenv("TAVLO_TEST_UPDATER_DEADLINE_FLOOR_MS"))
      options_.deadline.floor = std::chrono::milliseconds(std::atoll(floor));
    if (const char* rate = std::getenv("TAVLO_TEST_UPDATER_DEADLINE_BYTES_PER_SECOND"))
      options_.deadline.min_bytes_per_second = std::strtoull(rate, nullptr, 10);
    options_.allow_loopback_http = true;
#endif
    // A program killed while downloading left its partial download beside the AppImage.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
      update::remove_stale_downloads(appimage);
    // The key must decode, or no release could ever be verified.
    if (sodium_init() < 0) return std::string("the signature library could not start");
    // The decoded key is used only for this test; options_ keeps the text form.
    if (auto key = update::parse_public_key(options_.public_key); !key) return key.error();
    return std::nullopt;
  }

  bool on_call(App& app, Call& call) override {
    if (call.name == "updater.check") return check(app, call);
    if (call.name == "updater.download_and_install") return install(app, call);
    if (call.name == "resources.close") {
      std::lock_guard lock(mutex_);
      // Erasing an unknown handle does nothing, so closing twice, or without a usable rid, still
      // resolves.
      offers_.erase(rid_of(call));
      call.responder->resolve(nullptr);
      return true;
    }
    // This prefix also matches the two updater calls handled above, so it has to stay below them.
    if (call.name.rfind("updater.", 0) == 0) {
      call.responder->reject("This update operation is not available; use download and install.");
      return true;
    }
    return false;
  }

 private:
  // Gives -1 when the call has no whole-number rid. Handles count up from 1, so -1 matches no
  // offer and callers need no separate check.
  static long long rid_of(const Call& call) {
    if (call.args.is_object() && call.args.contains("rid") && call.args["rid"].is_number_integer())
      return call.args["rid"].get<long long>();
    return -1;
  }

  // Each task builds its own client, so a check and an install running together share no
  // connection state.
  std::unique_ptr<update::HttpClient> client() const {
    return update::make_curl_client("TavloViewer/" + options_.current_version, options_.allow_loopback_http);
  }

  bool check(App& app, Call& call) {
    auto responder = call.responder;
    // The task may run after on_call has returned, so it holds its own copy of the responder and
    // never touches call. It uses this directly, so the plug-in has to outlive its tasks.
    app.runtime().spawn([this, responder] {
      auto http = client();
      auto found = update::check_for_release(*http, options_);
      if (!found) return responder->reject(found.error());
      // found has two layers: the outer one is failure or success, the inner one is empty when the
      // check worked but had no release to offer, which the page sees as null.
      if (!*found) return responder->resolve(nullptr);
      const update::ReleaseOffer& offer = **found;
      long long rid;
      {
        // The lock covers only the numbering and the insert. The network request is already over,
        // so a slow check cannot hold up resources.close on this mutex.
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        offers_[rid] = offer;
      }
      responder->resolve(Json{{"rid", rid}, {"version", offer.version}, {"currentVersion", options_.current_version},
                              {"date", offer.date}, {"body", offer.notes}});
    });
    return true;
  }

  bool install(App& app, Call& call) {
    const long long rid = rid_of(call);
    // The offer is copied out under the lock, so closing the handle during the download does not
    // disturb it. The map keeps its entry, so the same handle can be installed again until it is
    // closed.
    std::optional<update::ReleaseOffer> offer;
    {
      std::lock_guard lock(mutex_);
      if (auto it = offers_.find(rid); it != offers_.end()) offer = it->second;
    }
    if (!offer) {
      call.responder->reject("This update is no longer available; check for updates again.");
      return true;
    }
    auto responder = call.responder;
    App* app_ptr = &app;
    app.runtime().spawn([this, responder, app_ptr, rid, offer = *offer] {
      const char* appimage = std::getenv("APPIMAGE");
      // An unset or empty APPIMAGE gives an empty path, which is passed on as it is.
      std::filesystem::path installed = appimage && *appimage ? std::filesystem::path(appimage) : std::filesystem::path();
      auto http = client();
      // Turns one progress report into a window event. For rid 3, ("Started", -1) gives data
      // {"contentLength": null}, ("Progress", 4096) gives {"chunkLength": 4096}, and other event
      // names carry an empty data object.
      auto emit = [app_ptr, rid](std::string_view event, std::int64_t value) {
        Json data = Json::object();
        if (event == "Started") data["contentLength"] = value >= 0 ? Json(value) : Json(nullptr);
        if (event == "Progress") data["chunkLength"] = value;
        Json detail{{"rid", rid}, {"event", std::string(event)}, {"data", data}};
        std::string script = "window.dispatchEvent(new CustomEvent('tavlo-update-progress', { detail: " + detail.dump() + " }));";
        // The script is complete before it is queued, and the window is looked up only when the
        // GUI runs it, so events for a window that is gone by then are dropped.
        post_to_gui([app_ptr, script] {
          if (Window* w = app_ptr->window("main")) w->eval(script);
        });
      };
      auto done = update::download_and_install(*http, options_, offer, installed, emit);
      // Answers travel through the same GUI queue as the events, so the page sees every event first.
      post_to_gui([responder, done] {
        if (done) responder->resolve(nullptr);
        else responder->reject(done.error());
      });
    });
    return true;
  }

  update::UpdaterOptions options_;
  // Guards offers_ and next_rid_, which are reached both from on_call and from the spawned tasks.
  std::mutex mutex_;
  std::map<long long, update::ReleaseOffer> offers_;
  // Only ever counts up, so a closed handle's number is not given to a later offer.
  long long next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Plugin> make_link_opener_plugin() { return std::make_unique<LinkOpener>(); }
std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<Updater>(); }

}  // namespace tavlo::host
