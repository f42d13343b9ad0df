"use strict";
// The Updates page of the settings dialog: checks the release endpoint through the host's
// updater and, where this installation allows it, downloads and installs a signed update.
// Decisions are plain functions over the state record; drawing is the thin layer at the end.

const DESKTOP_UPDATE_AUTO_CHECK_KEY = "tavlo.desktop-updates.check-automatically.v1";
const DESKTOP_UPDATE_TOAST_MS = 9000;

const desktopUpdateState = {
  status: "idle",
  ready: false,
  installed: false,
  currentVersion: "",
  bundleType: "",
  isLinux: typeof navigator !== "undefined" && /linux/i.test(String(navigator.userAgent || "")),
  availableVersion: "",
  date: "",
  notes: "",
  downloadedBytes: 0,
  contentLength: 0,
  message: "Preparing the desktop update service…",
  errorTitle: "",
};
let desktopUpdateHost = null;
let desktopUpdateHandle = null;

function readDesktopUpdateAutoCheck() {
  try {
    return window.localStorage.getItem(DESKTOP_UPDATE_AUTO_CHECK_KEY) === "true";
  } catch {
    return false;
  }
}

function writeDesktopUpdateAutoCheck(enabled) {
  try {
    window.localStorage.setItem(DESKTOP_UPDATE_AUTO_CHECK_KEY, enabled ? "true" : "false");
  } catch {
    // The choice holds for this page's life.
  }
}

function canInstallDesktopUpdate(updateState, hasHandle) {
  if (!hasHandle) return false;
  return !updateState.isLinux || String(updateState.bundleType || "").toLowerCase() === "appimage";
}

function foundDesktopUpdateMessage(updateState) {
  if (!canInstallDesktopUpdate(updateState, true)) {
    return "Signed release found. This Linux package must be updated outside Tavlo Viewer.";
  }
  return updateState.isLinux
    ? "Signed AppImage update found. Tavlo Viewer can download and install it here."
    : "Signed desktop update found. Tavlo Viewer can download and install it here.";
}

function isDesktopUpdateBusy(updateState) {
  return updateState.status === "checking" || updateState.status === "downloading"
    || (updateState.status === "installing" && !updateState.installed);
}

function formatDesktopUpdateDate(value) {
  const text = String(value || "");
  const parsed = new Date(text);
  if (!text || Number.isNaN(parsed.getTime())) return text;
  return parsed.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

function hasMeaningfulReleaseNotes(notes) {
  const collapsed = String(notes || "").replace(/\s+/g, " ").trim();
  return collapsed !== "" && collapsed.toLowerCase() !== "tavlo desktop release.";
}

const DESKTOP_UPDATE_SUMMARY = {
  checking: "Checking",
  no_update: "Up to date",
  update_available: "Update available",
  downloading: "Downloading",
  error: "Check failed",
};

// Everything the page shows, decided from the state alone.
function describeDesktopUpdatePage(updateState, hasHandle) {
  const s = updateState;
  const version = s.availableVersion;
  const busy = isDesktopUpdateBusy(s);
  const summary = s.status === "installing" ? (s.installed ? "Installed" : "Installing") : (DESKTOP_UPDATE_SUMMARY[s.status] || "");
  let title = "";
  if (s.status === "checking") title = "Checking for a signed release";
  else if (s.status === "no_update") title = "You’re up to date";
  else if (s.status === "update_available") title = `Tavlo Viewer ${version} is available`;
  else if (s.status === "downloading") title = `Downloading Tavlo Viewer ${version}`;
  else if (s.status === "installing") title = s.installed ? "Update installed" : `Installing Tavlo Viewer ${version}`;
  else if (s.status === "error") title = s.errorTitle || "Update unavailable";

  let checkLabel = "Check now";
  if (s.status === "checking") checkLabel = "Checking…";
  else if (s.status === "error") checkLabel = s.ready ? "Try again" : "Unavailable";
  else if (s.status === "no_update" || s.status === "update_available") checkLabel = "Check again";

  const showProgress = s.status === "downloading" || (s.status === "installing" && !s.installed);
  let progressText = "";
  let progressValue = null;
  if (s.status === "installing") progressText = "Installing…";
  else if (s.status === "downloading") {
    if (s.contentLength > 0) {
      progressValue = Math.min(100, Math.round((s.downloadedBytes / s.contentLength) * 100));
      progressText = `${progressValue}%`;
    } else {
      progressText = "Downloading…";
    }
  }

  const detailsShown = Boolean(version) && ["update_available", "downloading", "installing"].includes(s.status);
  return {
    status: s.status,
    installed: s.installed,
    currentVersionLine: s.currentVersion ? `Installed: ${s.currentVersion}` : "Installed version unavailable",
    summary,
    resultShown: ["update_available", "downloading", "installing", "error"].includes(s.status),
    title,
    message: s.message,
    detailsShown,
    currentDetail: s.currentVersion || "—",
    latestDetail: version || "—",
    dateShown: Boolean(s.date),
    dateText: formatDesktopUpdateDate(s.date),
    notesShown: hasMeaningfulReleaseNotes(s.notes),
    notes: s.notes,
    progressShown: showProgress,
    progressValue,
    progressText,
    checkDisabled: !s.ready || busy || s.installed,
    checkLabel,
    installShown: s.status === "update_available" && canInstallDesktopUpdate(s, hasHandle),
    installDisabled: busy,
  };
}

function drawDesktopUpdatePage() {
  const section = document.getElementById("settingsApplicationUpdates");
  if (!section) return;
  const view = describeDesktopUpdatePage(desktopUpdateState, Boolean(desktopUpdateHandle));
  const byId = (id) => document.getElementById(id);
  const setText = (id, text) => { const el = byId(id); if (el) el.textContent = text; };
  const setHidden = (id, hidden) => { const el = byId(id); if (el) el.hidden = hidden; };

  section.hidden = false;
  setHidden("settingsTabUpdates", false);
  section.setAttribute("data-update-status", view.status);
  section.setAttribute("data-update-installed", view.installed ? "true" : "false");
  setText("settingsUpdateCurrentVersion", view.currentVersionLine);

  const badge = byId("settingsUpdateSummary");
  if (badge) {
    badge.textContent = view.summary;
    badge.hidden = !view.summary;
    badge.setAttribute("data-update-summary", view.status);
    badge.setAttribute("data-update-installed", view.installed ? "true" : "false");
  }
  setHidden("settingsUpdateResult", !view.resultShown);
  setText("settingsUpdateStatus", view.title);
  setText("settingsUpdateMessage", view.message);
  setHidden("settingsUpdateDetails", !view.detailsShown);
  setText("settingsUpdateCurrentDetail", view.currentDetail);
  setText("settingsUpdateAvailableVersion", view.latestDetail);
  setHidden("settingsUpdateDateRow", !view.dateShown);
  setText("settingsUpdateDate", view.dateText || "—");
  setHidden("settingsUpdateNotesBlock", !view.notesShown);
  setText("settingsUpdateNotes", view.notesShown ? view.notes : "");
  setHidden("settingsUpdateProgressWrap", !view.progressShown);
  const progress = byId("settingsUpdateProgress");
  if (progress) {
    // Without a known total the bar is indeterminate: a progress element with no value.
    if (view.progressValue === null) progress.removeAttribute("value");
    else progress.value = view.progressValue;
  }
  setText("settingsUpdateProgressText", view.progressText);

  const check = byId("settingsCheckForUpdatesBtn");
  if (check) {
    check.disabled = view.checkDisabled;
    check.textContent = view.checkLabel;
  }
  const install = byId("settingsInstallUpdateBtn");
  if (install) {
    install.hidden = !view.installShown;
    install.disabled = view.installDisabled;
    install.textContent = "Download and install";
  }
}

async function releaseDesktopUpdateHandle() {
  const handle = desktopUpdateHandle;
  desktopUpdateHandle = null;
  if (handle && typeof handle.close === "function") {
    try {
      await handle.close();
    } catch {
      // A stale handle is only a resource on the host side.
    }
  }
}

async function checkForUpdates(options = {}) {
  const s = desktopUpdateState;
  if (!desktopUpdateHost || s.status === "checking") return;
  s.status = "checking";
  s.installed = false;
  s.availableVersion = "";
  s.date = "";
  s.notes = "";
  s.errorTitle = "";
  s.message = "Contacting the Tavlo Viewer update service…";
  drawDesktopUpdatePage();
  try {
    await releaseDesktopUpdateHandle();
    const update = await desktopUpdateHost.checkForDesktopUpdate();
    if (!update) {
      s.status = "no_update";
      s.message = s.currentVersion
        ? `Tavlo Viewer ${s.currentVersion} is the latest signed release.`
        : "This installation is the latest signed release.";
    } else {
      desktopUpdateHandle = update;
      s.status = "update_available";
      s.availableVersion = String(update.version || "");
      s.date = String(update.date || "");
      s.notes = String(update.body || "");
      s.message = foundDesktopUpdateMessage(s);
      if (options.toast && typeof setStatus === "function") {
        setStatus("Update available.", {
          force: true,
          tone: "info",
          title: "Update available",
          detail: `Tavlo Viewer ${s.availableVersion} is ready. Open Settings > Application > Updates to review and install it.`,
          durationMs: DESKTOP_UPDATE_TOAST_MS,
        });
      }
    }
  } catch {
    desktopUpdateHandle = null;
    s.status = "error";
    s.errorTitle = "Couldn’t check for updates";
    s.message = "Tavlo Viewer couldn’t reach the update service. No changes were made; check your connection and try again.";
  }
  drawDesktopUpdatePage();
}

async function downloadAndInstallUpdate() {
  const s = desktopUpdateState;
  if (!desktopUpdateHost || !desktopUpdateHandle || !canInstallDesktopUpdate(s, true)) return;
  if (isDesktopUpdateBusy(s)) return;
  s.status = "downloading";
  s.downloadedBytes = 0;
  s.contentLength = 0;
  s.errorTitle = "";
  s.message = `Downloading Tavlo Viewer ${s.availableVersion}…`;
  drawDesktopUpdatePage();
  try {
    await desktopUpdateHost.downloadAndInstallDesktopUpdate(desktopUpdateHandle, (event) => {
      const kind = event && event.event;
      const data = (event && event.data) || {};
      if (kind === "Started") {
        s.contentLength = Number(data.contentLength) > 0 ? Number(data.contentLength) : 0;
        s.downloadedBytes = 0;
      } else if (kind === "Progress") {
        s.downloadedBytes += Number(data.chunkLength) > 0 ? Number(data.chunkLength) : 0;
      } else if (kind === "Finished") {
        s.status = "installing";
        s.message = "The update has downloaded and is now being installed.";
      }
      drawDesktopUpdatePage();
    });
    s.status = "installing";
    s.installed = true;
    s.message = "Restart Tavlo Viewer to finish applying the update.";
  } catch {
    s.status = "error";
    s.errorTitle = "Update couldn’t be installed";
    s.message = "The release could not be downloaded or installed. No changes were made to this installation.";
  }
  drawDesktopUpdatePage();
}

async function startDesktopUpdates() {
  const section = document.getElementById("settingsApplicationUpdates");
  const internals = window.__TAVLO_INTERNALS__;
  if (!section || !internals || typeof internals.invoke !== "function") return;
  const check = document.getElementById("settingsCheckForUpdatesBtn");
  const install = document.getElementById("settingsInstallUpdateBtn");
  const auto = document.getElementById("settingsCheckForUpdatesAutomaticallyInput");
  if (check) check.addEventListener("click", () => checkForUpdates());
  if (install) install.addEventListener("click", () => downloadAndInstallUpdate());
  if (auto) {
    auto.checked = readDesktopUpdateAutoCheck();
    auto.addEventListener("change", () => writeDesktopUpdateAutoCheck(auto.checked));
  }
  drawDesktopUpdatePage();
  try {
    desktopUpdateHost = await import("./desktop-updates-host.js");
    const environment = await desktopUpdateHost.getDesktopUpdateEnvironment();
    desktopUpdateState.currentVersion = String(environment.currentVersion || "");
    desktopUpdateState.bundleType = String(environment.bundleType || "");
    desktopUpdateState.ready = true;
    desktopUpdateState.message = "";
  } catch {
    desktopUpdateHost = null;
    desktopUpdateState.status = "error";
    desktopUpdateState.errorTitle = "Update service unavailable";
    desktopUpdateState.message = "The desktop update service is unavailable in this build.";
    drawDesktopUpdatePage();
    return;
  }
  drawDesktopUpdatePage();
  if (auto && auto.checked) await checkForUpdates({ toast: true });
}

if (typeof document !== "undefined" && document.getElementById("settingsApplicationUpdates")) {
  startDesktopUpdates();
}
