#pragma once

namespace tavlo::host {

// Starts following the desktop's colour-scheme preference (GUI thread, after GTK is up).
void follow_desktop_color_scheme();

// The page's background (its --bg) in the theme it will start in: the stored theme choice when the
// global configuration holds one (light by default), "system" following the desktop. Shown by the
// window and the web view until the page paints, so the start is never a white flash.
const char* starting_page_background();

}  // namespace tavlo::host
