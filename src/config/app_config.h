#pragma once
// The program's compiled-in configuration: identity, the one window, the page's security policy,
// the host commands the page may call, and the updater's settings. Nothing here is read from disk.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::config {

struct WindowDefinition {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tavlo Viewer";
  int width = 1024;
  int height = 720;
  int min_width = 1024;
  int min_height = 720;
  bool centered = true;
  bool decorations = false;  // the page draws its own title bar and resize edges
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool drag_drop = true;
  bool zoom_hotkeys = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the two-line minisign-style public key text
  std::string windows_install_mode = "passive";
};

struct AppConfig {
  std::string product_name = "Tavlo Viewer";
  std::string version;
  std::string identifier = "com.tavlo.viewer";
  std::string description = "Tavlo Viewer desktop application";
  WindowDefinition window;
  std::map<std::string, std::string> csp;  // directive -> sources, before the script hashes
  std::vector<std::string> script_hashes;  // "'sha256-...'" per embedded script file
  std::vector<std::string> allowed_host_commands;
  UpdaterSettings updater;
};

// Builds the whole configuration; start-up runs this once on its own thread.
AppConfig build_app_config();

// The "Content-Security-Policy" header value served with every HTML file.
std::string content_security_policy(const AppConfig& config);

// Whether the page in window "main" may call this host command (the program's own 18 commands
// are not host commands and need no entry).
bool is_host_command_allowed(const AppConfig& config, std::string_view command);

// The link opener accepts only these schemes: mailto, tel, http and https.
bool is_opener_url_allowed(std::string_view url);

// The 32 x 32 RGBA window icon.
std::vector<std::uint8_t> window_icon_rgba();
constexpr int kWindowIconSize = 32;

}  // namespace tavlo::config
