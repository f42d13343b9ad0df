"use strict";
// The custom title bar of the undecorated desktop window. This plain script only decides and
// loads; the module beside it talks to the host's window interface.

const isDesktopRuntime = (() => {
  const internals = typeof window !== "undefined" ? window.__TAVLO_INTERNALS__ : null;
  return Boolean(internals && typeof internals.invoke === "function");
})();

function startDesktopWindowChrome() {
  const bar = document.getElementById("desktopTitlebar");
  if (bar) bar.hidden = false;
  import("./window-chrome-host.js")
    .then((module) => module.bindDesktopWindowChrome())
    .catch(() => {
      document.documentElement.setAttribute("data-window-chrome-state", "error");
      console.error("Could not initialize desktop window controls.");
    });
}

if (isDesktopRuntime) {
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", startDesktopWindowChrome, { once: true });
  } else {
    startDesktopWindowChrome();
  }
}
