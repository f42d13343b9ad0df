// Follows the desktop's light/dark preference (the settings portal's "color-scheme") so the page's
// prefers-color-scheme matches the desktop. GTK 3 does not read the portal itself; WebKitGTK takes
// the dark preference from GtkSettings. Without a session bus or portal nothing changes.
#include <gtk/gtk.h>

#include "host/color_scheme.h"

namespace tavlo::host {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The portal answers 0 (no preference), 1 (dark) or 2 (light), wrapped in one or two variants.
// Takes ownership of `value`.
void apply(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    gboolean dark = g_variant_get_uint32(value) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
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

void follow_desktop_color_scheme() {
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
