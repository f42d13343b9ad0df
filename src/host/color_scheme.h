#pragma once

namespace tavlo::host {

// Starts following the desktop's colour-scheme preference (GUI thread, after GTK is up).
void follow_desktop_color_scheme();

}  // namespace tavlo::host
