#include "config/app_config.h"

#include <algorithm>

#include "config/embedded_files.h"

#ifndef TAVLO_VERSION
#define TAVLO_VERSION "1.0.1"
#endif

namespace tavlo::config {
namespace {

// Release signatures are verified against this Ed25519 key (Base64 of its two-line text form).
// Only the public half is kept in the repository.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkM3QUQyOEEzMkQ1QkM0OApSV1JJdk5VeWl0SjZ2SDZEU3ZSd1JLNlkzaWtv"
    "bDQ0RVhpK3NOMk51aXBvL0JuWkd1T1BLLy96YQ==";

constexpr const char* kUpdaterEndpoint =
    "https://updates.tavlo.app/v1/desktop/viewer/update/{{target}}/{{arch}}/{{current_version}}";

// Host commands the page may call, as "<interface>.<operation>". The names are what the page
// passes to invoke(); the host answers only those it implements and refuses anything not listed.
// Setters (set size, position, title, plain maximise/unmaximise) are deliberately absent. The
// program builds no menu and no tray icon and our host has neither interface, so there is nothing
// of theirs to permit.
const char* const kAllowedHostCommands[] = {
    // window: read-only queries
    "window.is_always_on_top", "window.is_closable", "window.is_decorated", "window.is_enabled",
    "window.is_focused", "window.is_fullscreen", "window.is_maximizable", "window.is_maximized",
    "window.is_minimizable", "window.is_minimized", "window.is_resizable", "window.is_visible", "window.title",
    "window.theme", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
    "window.outer_size", "window.current_monitor", "window.primary_monitor", "window.available_monitors",
    "window.monitor_from_point", "window.cursor_position", "window.get_all_windows", "window.activity_name",
    "window.scene_identifier",
    // window: actions
    "window.minimize", "window.close", "window.toggle_maximize", "window.internal_toggle_maximize",
    "window.start_dragging", "window.start_resize_dragging",
    // web view
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size", "webview.internal_toggle_devtools",
    // application
    "app.version", "app.name", "app.identifier", "app.bundle_type", "app.framework_version",
    "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // paths
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // resources
    "resources.close",
    // external opener (schemes checked again by is_opener_url_allowed)
    "opener.open_url", "opener.reveal_item_in_dir",
    // updater
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
};

}  // namespace

AppConfig build_app_config() {
  AppConfig config;
  config.version = TAVLO_VERSION;
  // The command channel is a script message handler, not a connection, and the host has no
  // file-asset scheme, so connect-src and img-src name no host origin: admitting a loopback
  // address form would let the page reach whatever listens there.
  config.csp = {
      {"base-uri", "'none'"},
      {"connect-src", "'self'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", "'self'"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"style-src-attr", "'unsafe-inline'"},
      {"worker-src", "'self'"},
  };
  config.script_hashes = embedded_script_hashes();
  config.allowed_host_commands.assign(std::begin(kAllowedHostCommands), std::end(kAllowedHostCommands));
  config.updater.endpoints = {kUpdaterEndpoint};
  config.updater.public_key = kUpdaterPublicKey;
  return config;
}

std::string content_security_policy(const AppConfig& config) {
  std::string out;
  for (const auto& [directive, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
    if (directive == "script-src") {
      for (const auto& hash : config.script_hashes) {
        out += ' ';
        out += hash;
      }
    }
  }
  return out;
}

bool is_host_command_allowed(const AppConfig& config, std::string_view command) {
  return std::find(config.allowed_host_commands.begin(), config.allowed_host_commands.end(), command) !=
         config.allowed_host_commands.end();
}

bool is_opener_url_allowed(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
  if (scheme == "http" || scheme == "https") {
    auto rest = url.substr(colon + 1);
    return rest.size() > 2 && rest.substr(0, 2) == "//";
  }
  return false;
}

std::vector<std::uint8_t> window_icon_rgba() {
  // A rounded teal tile with three linked dots: drawn here so no image decoder is needed.
  constexpr int n = kWindowIconSize;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = &px[(y * n + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  auto inside_round_rect = [](int x, int y) {
    const int radius = 7, lo = 1, hi = n - 2;
    int cx = std::clamp(x, lo + radius, hi - radius), cy = std::clamp(y, lo + radius, hi - radius);
    int dx = x - cx, dy = y - cy;
    return x >= lo && x <= hi && y >= lo && y <= hi && dx * dx + dy * dy <= radius * radius;
  };
  auto near_dot = [](int x, int y, int cx, int cy) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 12; };
  auto near_line = [](int x, int y, int x0, int y0, int x1, int y1) {
    // distance from (x, y) to the segment, compared squared against 1.5 px
    double vx = x1 - x0, vy = y1 - y0, t = ((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy);
    t = std::clamp(t, 0.0, 1.0);
    double dx = x - (x0 + t * vx), dy = y - (y0 + t * vy);
    return dx * dx + dy * dy <= 2.25;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!inside_round_rect(x, y)) continue;
      bool mark = near_dot(x, y, 9, 10) || near_dot(x, y, 22, 9) || near_dot(x, y, 16, 23) ||
                  near_line(x, y, 9, 10, 22, 9) || near_line(x, y, 9, 10, 16, 23) || near_line(x, y, 22, 9, 16, 23);
      if (mark) put(x, y, 0xf4, 0xf7, 0xf8, 0xff);
      else put(x, y, 0x13, 0x6f, 0x7a, 0xff);
    }
  }
  return px;
}

}  // namespace tavlo::config
