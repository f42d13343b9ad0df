// The host side of the update flow: the program's version and bundle type, and the updater's
// check and download-and-install calls. Loaded on demand, in the desktop runtime only.

function invoke(command, args) {
  return window.__TAVLO_INTERNALS__.invoke(command, args);
}

export async function getDesktopUpdateEnvironment() {
  const [version, bundle] = await Promise.allSettled([invoke("app.version"), invoke("app.bundle_type")]);
  return {
    currentVersion: version.status === "fulfilled" && typeof version.value === "string" ? version.value : "",
    bundleType: bundle.status === "fulfilled" && typeof bundle.value === "string" ? bundle.value : "",
  };
}

export async function checkForDesktopUpdate() {
  const found = await invoke("updater.check", {});
  if (!found) return null;
  const rid = found.rid;
  return {
    rid,
    version: String(found.version || ""),
    date: String(found.date || ""),
    body: String(found.body || ""),
    close: () => invoke("resources.close", { rid }),
  };
}

// Progress travels as window events named after the update handle, so two downloads never mix.
export async function downloadAndInstallDesktopUpdate(update, onEvent) {
  const listener = (event) => {
    const detail = event.detail || {};
    if (detail.rid !== update.rid) return;
    onEvent({ event: detail.event, data: detail.data || {} });
  };
  window.addEventListener("tavlo-update-progress", listener);
  try {
    await invoke("updater.download_and_install", { rid: update.rid });
  } finally {
    window.removeEventListener("tavlo-update-progress", listener);
  }
}
