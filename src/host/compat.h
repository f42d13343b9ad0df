#pragma once
// Version quirks of GTK 3 and WebKitGTK, each in one place.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Script message handlers with reply and webkit_web_view_evaluate_javascript arrived in 2.40;
// the page bridge cannot work without them.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "Tavlo Viewer needs WebKitGTK 2.40 or newer"
#endif

namespace tavlo::host::compat {

// Custom-scheme responses carry headers (the page's security policy) only since 2.36, so this is
// always present here; kept as a function so the requirement is stated once.
inline void set_scheme_response_headers(WebKitURISchemeResponse* response, SoupMessageHeaders* headers) {
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
}

// GTK 3 has no "current event time" inside a script-message callback; a zero timestamp lets the
// window manager accept a move/resize drag started from the page (X11 and Wayland alike).
inline guint32 drag_timestamp() {
  guint32 t = gtk_get_current_event_time();
  return t ? t : GDK_CURRENT_TIME;
}

}  // namespace tavlo::host::compat
