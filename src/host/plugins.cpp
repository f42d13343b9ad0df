// The two plug-ins the program adds: the external-link opener and the application updater.
#include <gio/gio.h>
#include <sodium.h>

#include <cstdlib>

#include "host/host.h"

namespace tavlo::host {
namespace {

class LinkOpener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  bool on_call(App&, Call& call) override {
    if (call.name != "opener.open_url" && call.name != "opener.reveal_item_in_dir") return false;
    std::string url;
    if (call.args.is_object() && call.args.contains("url") && call.args["url"].is_string())
      url = call.args["url"].get<std::string>();
    if (call.name == "opener.reveal_item_in_dir" || !config::is_opener_url_allowed(url)) {
      call.responder->reject("Tavlo Viewer opens only http, https, mailto and tel addresses.");
      return true;
    }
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

// Holds the updater settings and answers the page's update calls. Checking and installing
// releases is not part of this build yet, so those calls fail with a plain sentence.
class Updater final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  std::optional<std::string> init(App& app) override {
    const auto& settings = app.context().config.updater;
#if TAVLO_TEST_SEAMS
    if (std::getenv("TAVLO_TEST_FAIL_UPDATER")) return std::string("registration failure requested");
#endif
    if (settings.endpoints.empty()) return std::string("the updater has no endpoint");
    // The key must decode, or no release could ever be verified.
    if (sodium_init() < 0) return std::string("the signature library could not start");
    std::vector<unsigned char> text(settings.public_key.size());
    std::size_t length = 0;
    if (sodium_base642bin(text.data(), text.size(), settings.public_key.data(), settings.public_key.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length == 0) {
      return std::string("the updater's public key is not valid Base64");
    }
    return std::nullopt;
  }
  bool on_call(App&, Call& call) override {
    if (call.name.rfind("updater.", 0) != 0) return false;
    call.responder->reject("The desktop update service is unavailable in this build.");
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_link_opener_plugin() { return std::make_unique<LinkOpener>(); }
std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<Updater>(); }

}  // namespace tavlo::host
