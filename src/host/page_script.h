#pragma once
// The user script injected at document start into the top frame of our page. It is the page's
// only way to the host: window.__TAVLO_INTERNALS__.invoke(command, args) and the same function as
// window.__TAVLO__.core.invoke. It also runs the window move of drag regions (elements carrying
// the bare attribute data-tavlo-drag-region) and hands Ctrl/Shift-clicked links to the opener.
// Its text is src/host/page_script.js, compiled in at build time by tools/embed_frontend as
// tavlo::host::kPageBridgeScript (a text ending in a null byte).
#include <string>
#include <string_view>

#include "host/page_script_data.h"

namespace tavlo::host {

inline constexpr std::string_view kFrameKeyPlaceholder = "__TAVLO_FRAME_KEY__";

// The script with the window's frame key (hexadecimal digits only) in place.
inline std::string page_bridge_script(std::string_view frame_key) {
  std::string script(kPageBridgeScript);
  script.replace(script.rfind(kFrameKeyPlaceholder), kFrameKeyPlaceholder.size(), frame_key);
  return script;
}

}  // namespace tavlo::host
