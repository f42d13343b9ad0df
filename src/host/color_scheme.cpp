// Follows the desktop's light/dark preference (the settings portal's "color-scheme") so the page's
// prefers-color-scheme matches the desktop. GTK 3 does not read the portal itself; WebKitGTK takes
// the dark preference from GtkSettings. Without a session bus or portal, or when the portal has no
// preference, GTK's own choice (settings.ini, a dark theme such as GTK_THEME=Adwaita:dark) decides.
#include <gtk/gtk.h>

#include <string>

#include <nlohmann/json.hpp>

#include "host/color_scheme.h"
#include "storage/commands.h"

namespace tavlo::host {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// GTK's own preference, read once before the portal is asked.
gboolean g_gtk_prefers_dark = FALSE;

gboolean read_gtk_dark_preference() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return FALSE;
  gboolean prefer_dark = FALSE;
  g_autofree char* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // GTK_THEME names a variant after a colon ("Adwaita:dark"); installed dark themes end in "-dark".
  const char* env_theme = g_getenv("GTK_THEME");
  auto dark_name = [](const char* name) {
    return name && (g_str_has_suffix(name, ":dark") || g_str_has_suffix(name, "-dark"));
  };
  return prefer_dark || dark_name(theme) || dark_name(env_theme);
}

void set_prefer_dark(gboolean dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The portal answers 0 (no preference: GTK decides), 1 (dark) or 2 (light), wrapped in one or two variants.
// Takes ownership of `value`.
void apply(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(value);
    set_prefer_dark(scheme == 1 ? TRUE : scheme == 2 ? FALSE : g_gtk_prefers_dark);
  }
  if (value) g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply(value);
  g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) apply(value);
}

}  // namespace

const char* starting_page_background() {
  constexpr const char* kLight = "#f4f7fb";
  constexpr const char* kDark = "#121821";
  std::string theme = "light";
  // Read the way the page reads it: the same file, checks and size limit.
  const Outcome stored = read_global_config(default_config_root());
  if (stored.is_ok() && stored.value().is_string()) {
    const auto config = nlohmann::json::parse(stored.value().get<std::string>(), nullptr, false);
    const nlohmann::json* at = &config;
    for (const char* key : {"devicePreferences", "appearance", "theme"}) {
      if (!at->is_object() || !at->contains(key)) {
        at = nullptr;
        break;
      }
      at = &(*at)[key];
    }
    if (at && at->is_string()) {
      g_autofree char* lower = g_ascii_strdown(at->get<std::string>().c_str(), -1);
      theme = lower;
    }
  }
  if (theme == "system") {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? kDark : kLight;
  }
  return theme == "dark" ? kDark : kLight;
}

void follow_desktop_color_scheme() {
  g_gtk_prefers_dark = read_gtk_dark_preference();
  set_prefer_dark(g_gtk_prefers_dark);
  // Only an existing session bus: starting one (X11 autolaunch) just for this is not worth it.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  g_autofree char* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  if (!(address && *address) && !g_file_test(socket, G_FILE_TEST_EXISTS)) return;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer) {
              GDBusConnection* bus = g_bus_get_finish(result, nullptr);
              if (!bus) return;
              g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
              g_dbus_connection_call(bus, kPortal, kPath, kSettings, "Read",
                                     g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                     G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
              // The connection stays for the life of the program, for the change signal.
            },
            nullptr);
}

}  // namespace tavlo::host
