"use strict";
// Investigation folders in the desktop runtime: how the page reaches the host, the launcher with
// its recent list, open/create/close, dirty tracking in step with the persistence generation,
// autosave and the recovery journal, the recovery decision, the window's close request, and the
// files and images stored inside the investigation folder.

const APP_WINDOW_TITLE = "Tavlo Viewer";
const INVESTIGATION_RECENTS_KEY = "tavlo.investigations.recent.v1";
const INVESTIGATION_RECENTS_LEGACY_KEY = "coin-route-plotter.investigations.recent.v1";
const INVESTIGATION_RECENTS_MAX = 12;
const INVESTIGATION_AUTOSAVE_DELAY_MS = 450;
// A background save waits for the end of a gesture: how often it looks, and for how long at most.
const INVESTIGATION_GESTURE_RECHECK_MS = 100;
const INVESTIGATION_GESTURE_WAIT_MAX_MS = 3000;
const INVESTIGATION_RECOVERY_DELAY_MS = 100;
const INVESTIGATION_RECOVERY_TYPING_IDLE_MS = 350;
const INVESTIGATION_RECOVERY_TYPING_MAX_MS = 1000;
const INVESTIGATION_WORKSPACE_WINDOW_REPEAT_MS = 160;
const INVESTIGATION_IMAGE_READ_CONCURRENCY = 4;
const INVESTIGATION_BASE64_CHUNK = 32768;
const INVESTIGATION_FLUSH_MAX_ROUNDS = 8;
const INVESTIGATION_RECOVERY_BLOCKING_MODES = Object.freeze(["pending", "protected"]);

// Time and timers go through one object so tests can drive them with their own clock.
const investigationClock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// ---------------------------------------------------------------------------------------------
// Small shared helpers

function investigationErrorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

function reportInvestigationStatus(message, options = {}) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function reportInvestigationError(message) {
  reportInvestigationStatus(message, { tone: "error", force: true });
}

function reportInvestigationWarning(message) {
  reportInvestigationStatus(message, { tone: "warn", force: true });
}

// A background write (journal timer, autosave) that fails is reported once; the same kind of
// write must succeed before a new failure is reported again, so a read-only folder does not
// raise a toast for every edit.
function reportInvestigationBackgroundWriteFailure(kind, message) {
  if (state.ui.investigationBackgroundWriteFailure) return;
  state.ui.investigationBackgroundWriteFailure = kind;
  reportInvestigationWarning(`Investigation autosave warning: ${message}`);
}

function noteInvestigationWriteSucceeded(kind) {
  if (state.ui.investigationBackgroundWriteFailure === kind) state.ui.investigationBackgroundWriteFailure = "";
}

function warnInvestigation(message, detail) {
  try {
    console.warn(message, detail === undefined ? "" : detail);
  } catch {
    // No console: nothing more to do.
  }
}

function investigationElement(id) {
  if (typeof dom !== "undefined" && dom && dom[id]) return dom[id];
  if (typeof document !== "undefined" && document && typeof document.getElementById === "function") {
    return document.getElementById(id);
  }
  return null;
}

function investigationWindow() {
  return typeof window !== "undefined" ? window : globalThis;
}

function countInvestigationOperation(name) {
  if (typeof recordPersistenceOperation === "function") recordPersistenceOperation(name, 1);
}

function startInvestigationTiming() {
  return typeof startPersistenceTiming === "function" ? startPersistenceTiming() : null;
}

function recordInvestigationTiming(name, startedAt, details) {
  if (startedAt === null || startedAt === undefined) return;
  if (typeof recordPersistenceTiming === "function") recordPersistenceTiming(name, startedAt, details);
}

function investigationPayloadLength(text) {
  return typeof persistencePayloadByteLength === "function" ? persistencePayloadByteLength(text) : 0;
}

function isInvestigationAutosaveEnabled() {
  return !(state.settings && state.settings.autoSaveWorkspace === false);
}

function isInvestigationOpen() {
  return Boolean(state.io.investigationPath);
}

// ---------------------------------------------------------------------------------------------
// Runtime and the command bridge

function getInvestigationBridgeInvoke() {
  const win = investigationWindow();
  const internals = win ? win.__TAVLO_INTERNALS__ : null;
  return internals && typeof internals.invoke === "function" ? internals.invoke : null;
}

function isDesktopInvestigationRuntime() {
  return getInvestigationBridgeInvoke() !== null;
}

// Rejects with the host's sentence (a bare string) when the command fails.
// `options.snapshotPieces`: the texts `payload.snapshot` was joined from, taken when it was built:
// the bridge compares them with the text it sent last without joining them into one. Finding
// them later by comparing the snapshot with the last one built would read both megabyte texts
// (WebKit joins a text made of pieces to compare it, even with itself).
async function invokeInvestigationCommand(command, payload = {}, options = {}) {
  const invoke = getInvestigationBridgeInvoke();
  if (!invoke) throw new Error("Investigation folders are available in the Tavlo Viewer desktop application.");
  const args = payload && typeof payload === "object" ? payload : {};
  const pieces = options && Array.isArray(options.snapshotPieces) && typeof args.snapshot === "string" ? options.snapshotPieces : null;
  return pieces ? invoke(String(command), args, { pieces: { snapshot: pieces } }) : invoke(String(command), args);
}

// ---------------------------------------------------------------------------------------------
// Recent investigations

function getInvestigationRecents() {
  let raw = "";
  if (typeof readLocalStorageWithLegacy === "function") {
    raw = readLocalStorageWithLegacy(INVESTIGATION_RECENTS_KEY, [INVESTIGATION_RECENTS_LEGACY_KEY]);
  }
  let parsed;
  try {
    parsed = raw ? JSON.parse(raw) : [];
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const list = [];
  for (const entry of parsed) {
    if (!entry || typeof entry !== "object") continue;
    const path = String(entry.path ?? "").trim();
    if (!path) continue;
    const name = String(entry.name ?? "").trim() || "Investigation";
    list.push({ name, path, lastOpenedAt: String(entry.lastOpenedAt ?? "") });
  }
  return list;
}

function persistInvestigationRecents(list) {
  try {
    const storage = typeof getPageLocalStorage === "function" ? getPageLocalStorage() : null;
    if (!storage) return;
    storage.setItem(INVESTIGATION_RECENTS_KEY, JSON.stringify(list));
    storage.removeItem(INVESTIGATION_RECENTS_LEGACY_KEY);
  } catch (error) {
    warnInvestigation("Could not store recent investigations.", error);
  }
}

function investigationNameFromPath(path) {
  const segments = String(path ?? "").split(/[\\/]+/).filter(Boolean);
  return segments.length ? segments[segments.length - 1].trim() : "";
}

function rememberInvestigation(record) {
  const path = String((record && record.path) ?? "").trim();
  if (!path) return false;
  const name = String((record && record.name) ?? "").trim() || investigationNameFromPath(path) || "Investigation";
  const entry = { name, path, lastOpenedAt: new Date(investigationClock.now()).toISOString() };
  const list = [entry, ...getInvestigationRecents().filter((item) => item.path !== path)].slice(0, INVESTIGATION_RECENTS_MAX);
  persistInvestigationRecents(list);
  renderInvestigationRecents();
  return true;
}

function forgetInvestigation(path) {
  const target = String(path ?? "").trim();
  persistInvestigationRecents(getInvestigationRecents().filter((item) => item.path !== target));
  renderInvestigationRecents();
}

function formatRecentInvestigationPath(path) {
  const text = String(path ?? "").trim().replace(/\\/g, "/").replace(/\/+$/, "");
  const segments = text.split("/").filter(Boolean);
  if (segments.length <= 3) return text;
  return `…/${segments.slice(-3).join("/")}`;
}

// ---------------------------------------------------------------------------------------------
// Dirty tracking: the dirty revision is the persistence generation of the change that raised it

function normalizeInvestigationRevision(value) {
  const number = Number(value);
  return Number.isSafeInteger(number) && number >= 0 ? number : 0;
}

function floorInvestigationRevision(value) {
  const number = Math.floor(Number(value));
  return Number.isSafeInteger(number) && number > 0 ? number : 0;
}

function currentInvestigationPersistenceGeneration() {
  if (typeof getPersistenceGeneration === "function") return normalizeInvestigationRevision(getPersistenceGeneration());
  return normalizeInvestigationRevision(state.ui.persistenceGeneration);
}

function getInvestigationDirtyRevision() {
  return normalizeInvestigationRevision(state.ui.investigationDirtyRevision);
}

function resetInvestigationDirtyTracking(revision = getInvestigationDirtyRevision(), options = {}) {
  const value = normalizeInvestigationRevision(revision);
  state.ui.investigationDirtyRevision = value;
  state.ui.investigationSavedRevision = value;
  state.io.investigationDirty = false;
  if (typeof resetPersistenceCoordinatorGeneration === "function") {
    resetPersistenceCoordinatorGeneration(value, {
      preserveAttributionEvidenceCache: Boolean(options && options.preserveAttributionEvidenceCache),
    });
  } else {
    state.ui.persistenceGeneration = value;
  }
  return value;
}

function raiseInvestigationPersistenceGeneration() {
  if (typeof bumpPersistenceGeneration === "function") return normalizeInvestigationRevision(bumpPersistenceGeneration());
  state.ui.persistenceGeneration = currentInvestigationPersistenceGeneration() + 1;
  return state.ui.persistenceGeneration;
}

function bumpInvestigationDirtyRevision(requested) {
  const current = getInvestigationDirtyRevision();
  const next = Number.isSafeInteger(requested) && requested > current ? requested : raiseInvestigationPersistenceGeneration();
  state.ui.investigationDirtyRevision = next;
  state.io.investigationDirty = true;
  return next;
}

function isInvestigationRecoveryDecisionBlocking() {
  return INVESTIGATION_RECOVERY_BLOCKING_MODES.includes(state.ui.investigationRecoveryMode);
}

// Called by the persistence coordinator with the generation it just raised.
function markInvestigationDirty(options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  if (!isDesktopInvestigationRuntime()) return false;
  if (isInvestigationRecoveryDecisionBlocking()) {
    reportInvestigationWarning("Recover or discard the preserved recovery data before editing.");
    return false;
  }
  bumpInvestigationDirtyRevision(opts.generation);
  if (!opts.skipInvestigationRecovery) scheduleInvestigationRecovery({ textEditing: Boolean(opts.textEditing) });
  if (!opts.skipInvestigationAutosave) scheduleInvestigationAutosave({ restartDelay: true });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Timers: autosave 450 ms after the last change; journal after the frame of the first change (at
// most 100 ms later), or while typing 350 ms after the last key and no later than 1000 ms after
// the first

function clearScheduledInvestigationAutosave() {
  if (state.ui.investigationAutosaveTimerId !== null && state.ui.investigationAutosaveTimerId !== undefined) {
    investigationClock.clearTimeout(state.ui.investigationAutosaveTimerId);
  }
  state.ui.investigationAutosaveTimerId = null;
}

function clearScheduledInvestigationRecovery() {
  if (state.ui.investigationRecoveryTimerId !== null && state.ui.investigationRecoveryTimerId !== undefined) {
    investigationClock.clearTimeout(state.ui.investigationRecoveryTimerId);
  }
  cancelInvestigationRecoveryFrameWait();
  state.ui.investigationRecoveryTimerId = null;
  state.ui.investigationRecoveryTextEditStartedAt = null;
}

// A change that is not typing is journalled as soon as the frame showing it is drawn (the
// snapshot is built in a task of its own, after the frame); the fixed delay still bounds it when
// no frame comes, as in a hidden window.
let investigationRecoveryFrameWait = null;

function cancelInvestigationRecoveryFrameWait() {
  const wait = investigationRecoveryFrameWait;
  investigationRecoveryFrameWait = null;
  if (!wait) return;
  if (wait.frame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(wait.frame);
  if (wait.task !== null) clearTimeout(wait.task);
}

function waitForInvestigationRecoveryFrame(run) {
  cancelInvestigationRecoveryFrameWait();
  if (typeof requestAnimationFrame !== "function") return;
  const wait = { frame: null, task: null };
  investigationRecoveryFrameWait = wait;
  wait.frame = requestAnimationFrame(() => {
    wait.frame = null;
    wait.task = setTimeout(() => {
      wait.task = null;
      if (investigationRecoveryFrameWait === wait) run();
    }, 0);
  });
}

function scheduleInvestigationAutosave(options = {}) {
  const ui = state.ui;
  const mode = ui.investigationRecoveryMode;
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen() || !state.io.investigationDirty
    || mode === "pending" || mode === "protected" || mode === "recovered" || !isInvestigationAutosaveEnabled()) {
    clearScheduledInvestigationAutosave();
    return false;
  }
  if (ui.investigationAutosaveTimerId !== null && ui.investigationAutosaveTimerId !== undefined) {
    if (!(options && options.restartDelay)) return true;
    investigationClock.clearTimeout(ui.investigationAutosaveTimerId);
    ui.investigationAutosaveTimerId = null;
  } else {
    countInvestigationOperation("canonicalAutosaveSchedules");
  }
  let waitUntil = null;
  const due = () => {
    // A save falling due while the user moves the view or a node waits for the gesture's end.
    if (isInvestigationGestureUnderWay()) {
      if (waitUntil === null) waitUntil = investigationClock.now() + INVESTIGATION_GESTURE_WAIT_MAX_MS;
      if (investigationClock.now() < waitUntil) {
        ui.investigationAutosaveTimerId = investigationClock.setTimeout(due, INVESTIGATION_GESTURE_RECHECK_MS);
        return;
      }
    }
    ui.investigationAutosaveTimerId = null;
    // Autosave switched off after this was armed: the journal keeps the change.
    const work = isInvestigationAutosaveEnabled()
      ? saveCurrentInvestigation({ silent: true, requireOpen: true, background: true })
      : writePendingInvestigationRecovery({ background: true });
    work.catch((error) => warnInvestigation("Investigation autosave failed.", error));
  };
  ui.investigationAutosaveTimerId = investigationClock.setTimeout(due, INVESTIGATION_AUTOSAVE_DELAY_MS);
  return true;
}

// The host's writes hold up the web view's frames, so background saves keep out of gestures
// (the journal already has the change).
function isInvestigationGestureUnderWay() {
  return typeof isViewGestureUnderWay === "function" && isViewGestureUnderWay();
}

// Resolves once no gesture is under way, or after the longest wait.
function waitForInvestigationGestureEnd() {
  if (!isInvestigationGestureUnderWay()) return Promise.resolve();
  const until = investigationClock.now() + INVESTIGATION_GESTURE_WAIT_MAX_MS;
  return new Promise((resolve) => {
    const look = () => {
      if (!isInvestigationGestureUnderWay() || investigationClock.now() >= until) resolve();
      else investigationClock.setTimeout(look, INVESTIGATION_GESTURE_RECHECK_MS);
    };
    investigationClock.setTimeout(look, INVESTIGATION_GESTURE_RECHECK_MS);
  });
}

// The journal delay for a change at `now`; `start` is the first keystroke of the burst.
function investigationRecoveryDelay(textEditing, now, start) {
  if (!textEditing) return INVESTIGATION_RECOVERY_DELAY_MS;
  return Math.max(0, Math.min(INVESTIGATION_RECOVERY_TYPING_IDLE_MS, INVESTIGATION_RECOVERY_TYPING_MAX_MS - (now - start)));
}

function scheduleInvestigationRecovery(options = {}) {
  const ui = state.ui;
  const textEditing = Boolean(options && options.textEditing);
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen() || !state.io.investigationDirty
    || isInvestigationRecoveryDecisionBlocking()) {
    clearScheduledInvestigationRecovery();
    return false;
  }
  const now = investigationClock.now();
  let start = now;
  if (ui.investigationRecoveryTimerId !== null && ui.investigationRecoveryTimerId !== undefined) {
    const typingStart = ui.investigationRecoveryTextEditStartedAt;
    // A fixed deadline is never moved by later changes.
    if (typingStart === null || typingStart === undefined) return true;
    start = typingStart;
    investigationClock.clearTimeout(ui.investigationRecoveryTimerId);
    ui.investigationRecoveryTimerId = null;
  } else {
    countInvestigationOperation("recoverySchedules");
  }
  ui.investigationRecoveryTextEditStartedAt = textEditing ? start : null;
  const write = () => {
    clearScheduledInvestigationRecovery();
    writePendingInvestigationRecovery({ background: true }).catch((error) => warnInvestigation("Investigation recovery write failed.", error));
  };
  ui.investigationRecoveryTimerId = investigationClock.setTimeout(write, investigationRecoveryDelay(textEditing, now, start));
  if (textEditing) cancelInvestigationRecoveryFrameWait();
  else waitForInvestigationRecoveryFrame(write);
  return true;
}

async function waitForPendingInvestigationRecovery() {
  while (state.ui.investigationRecoveryPromise) {
    try {
      await state.ui.investigationRecoveryPromise;
    } catch {
      // The writer reported its own failure.
    }
  }
}

async function waitForPendingInvestigationSave() {
  while (state.ui.investigationSavePromise) {
    try {
      await state.ui.investigationSavePromise;
    } catch {
      // The save reported its own failure.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshots

function buildCurrentInvestigationSnapshot(options = {}) {
  const generation = Number.isSafeInteger(options && options.generation)
    ? options.generation
    : currentInvestigationPersistenceGeneration();
  const force = Boolean(options && options.force);
  if (typeof captureAppStorageSnapshotForGeneration === "function") return captureAppStorageSnapshotForGeneration(generation, { force });
  if (typeof buildAppStorageSnapshot === "function") return buildAppStorageSnapshot();
  throw new Error("The investigation snapshot could not be built.");
}

// The envelope as buildCurrentInvestigationSnapshot makes it, with the pieces it was joined from
// (null when not known). The pieces are paired with the text where it is built, never found by
// comparing texts.
function buildCurrentInvestigationSnapshotParts(options = {}) {
  const text = buildCurrentInvestigationSnapshot(options);
  const built = typeof captureAppStorageSnapshotForGeneration === "function" ? state.ui.persistenceAppSnapshotPieces : null;
  return { text, pieces: Array.isArray(built) ? built : null };
}

// Parse and strictly check a stored envelope; nothing in `state` changes here.
function prepareInvestigationSnapshot(text) {
  if (typeof text !== "string" || text.trim() === "") throw new Error("Investigation file is empty.");
  let startedAt = startInvestigationTiming();
  const parsed = JSON.parse(text);
  recordInvestigationTiming("investigation.openParse", startedAt, { bytes: investigationPayloadLength(text) });
  startedAt = startInvestigationTiming();
  let normalized;
  if (typeof normalizePersistedAppStatePayload === "function") {
    normalized = normalizePersistedAppStatePayload(parsed, { strict: true });
  } else {
    normalized = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? { parsed, warnings: [] } : null;
  }
  recordInvestigationTiming("investigation.openNormalization", startedAt, {});
  if (!normalized) throw new Error("Investigation file is not compatible with this version.");
  return normalized;
}

function hasStoredDeviceTheme() {
  if (typeof loadDevicePreferences !== "function") return false;
  try {
    const preferences = loadDevicePreferences();
    return Boolean(preferences && preferences.appearance && preferences.appearance.theme);
  } catch {
    return false;
  }
}

function applyThemeFromInvestigationSnapshot(envelope) {
  if (hasStoredDeviceTheme() || typeof applyTheme !== "function") return;
  const shared = envelope && envelope.shared && typeof envelope.shared === "object" ? envelope.shared : null;
  const theme = shared && shared.appearance ? shared.appearance.theme : "";
  if (theme) applyTheme(theme, { persist: false, devicePersist: false });
}

// Installs a prepared envelope; when the restore fails midway the previous envelope goes back.
function installInvestigationSnapshot(prepared) {
  let previous = "";
  try {
    previous = buildCurrentInvestigationSnapshot();
  } catch {
    previous = "";
  }
  const startedAt = startInvestigationTiming();
  try {
    applyThemeFromInvestigationSnapshot(prepared.parsed);
    if (typeof clearClosedInvestigationWorkspaceTabs === "function") clearClosedInvestigationWorkspaceTabs();
    else state.ui.closedInvestigationWorkspaceIds = {};
    if (typeof restoreAppStateFromStorage === "function") restoreAppStateFromStorage(prepared);
    if (state.ui.elementImageCache && typeof state.ui.elementImageCache === "object") state.ui.elementImageCache = {};
  } catch (error) {
    if (previous && typeof restoreAppStateFromStorage === "function") {
      try {
        restoreAppStateFromStorage(JSON.parse(previous));
      } catch (rollbackError) {
        warnInvestigation("Could not restore the previous investigation state.", rollbackError);
      }
    }
    throw error;
  } finally {
    recordInvestigationTiming("investigation.openRestore", startedAt, {});
  }
}

function restoreInvestigationSnapshot(text) {
  const prepared = prepareInvestigationSnapshot(text);
  installInvestigationSnapshot(prepared);
  return prepared;
}

function refreshLastPersistedInvestigationSnapshot() {
  try {
    state.ui.lastPersistedAppSnapshot = buildCurrentInvestigationSnapshot({ force: true });
  } catch (error) {
    warnInvestigation("Could not capture the investigation snapshot.", error);
  }
}

function refreshInvestigationAfterSnapshotRestore() {
  state.io.projectFileHandle = null;
  state.io.projectFileName = "investigation.json";
  refreshLastPersistedInvestigationSnapshot();
  setInvestigationLaunchVisible(false);
  enforceWorkspaceWindowMode();
  resolveInvestigationImageAssetsForCurrentState().catch((error) => warnInvestigation("Could not read investigation images.", error));
  if (typeof refreshAllPanels === "function") refreshAllPanels();
  if (typeof requestRender === "function") requestRender(true);
}

function clearInvestigationRecoveryState() {
  const ui = state.ui;
  ui.investigationRecoveryMode = "";
  ui.pendingInvestigationRecovery = null;
  ui.investigationProtectedCanonicalSnapshot = "";
  ui.investigationRecoveryWrittenRevision = 0;
  ui.investigationRecoveryWrittenPath = "";
}

// ---------------------------------------------------------------------------------------------
// Launcher, context chip and window modes

let investigationWindowModeChain = Promise.resolve();
let investigationWorkspaceWindowTimerId = null;

function isInvestigationLauncherShown() {
  const launcher = investigationElement("investigationLaunchScreen");
  return Boolean(launcher && !launcher.hidden);
}

// Requests run one after the other; a failed one is only logged.
function applyInvestigationWindowMode(mode) {
  if (!isDesktopInvestigationRuntime()) return investigationWindowModeChain;
  const launcher = mode === undefined ? isInvestigationLauncherShown() : mode === "launcher";
  const command = launcher ? "tavlo_enter_investigation_launcher_window" : "tavlo_enter_workspace_window";
  investigationWindowModeChain = investigationWindowModeChain
    .catch(() => undefined)
    .then(() => invokeInvestigationCommand(command, {}))
    .catch((error) => warnInvestigation("Could not change the window mode.", error));
  return investigationWindowModeChain;
}

// The window manager may still be applying the launcher shape; ask again now and a moment later.
function enforceWorkspaceWindowMode() {
  if (!isDesktopInvestigationRuntime()) return;
  applyInvestigationWindowMode("workspace");
  if (investigationWorkspaceWindowTimerId !== null) investigationClock.clearTimeout(investigationWorkspaceWindowTimerId);
  investigationWorkspaceWindowTimerId = investigationClock.setTimeout(() => {
    investigationWorkspaceWindowTimerId = null;
    if (!isInvestigationLauncherShown()) applyInvestigationWindowMode("workspace");
  }, INVESTIGATION_WORKSPACE_WINDOW_REPEAT_MS);
}

function setInvestigationLaunchVisible(visible) {
  const launcher = investigationElement("investigationLaunchScreen");
  if (!launcher) return;
  const show = Boolean(visible);
  launcher.hidden = !show;
  if (typeof document !== "undefined" && document.body) document.body.classList.toggle("has-investigation-launch", show);
  applyInvestigationWindowMode(show ? "launcher" : "workspace");
  syncInvestigationContextUi();
  if (show) {
    renderInvestigationRecents();
    investigationClock.setTimeout(() => {
      const input = investigationElement("investigationNameInput");
      if (input && !launcher.hidden && typeof input.focus === "function") input.focus();
    }, 0);
  }
}

function syncInvestigationContextUi() {
  const name = String(state.io.investigationName ?? "").trim();
  const path = String(state.io.investigationPath ?? "").trim();
  const chip = investigationElement("investigationContextChip");
  const label = investigationElement("investigationContextName");
  const shownName = name || "Investigation";
  if (chip) {
    chip.hidden = !(name || path);
    chip.title = path ? `${shownName}\n${path}` : shownName;
    chip.setAttribute("aria-label", path ? `Active investigation ${shownName}. Path ${path}` : `Active investigation ${shownName}`);
  }
  if (label) label.textContent = shownName;
  if (typeof document !== "undefined" && document) {
    document.title = path ? `${APP_WINDOW_TITLE} - ${shownName}` : APP_WINDOW_TITLE;
  }
}

function buildInvestigationRecentItem(entry) {
  const item = document.createElement("div");
  item.className = "investigation-recent-item";
  item.setAttribute("data-investigation-path", entry.path);

  const open = document.createElement("button");
  open.type = "button";
  open.className = "investigation-recent-open";
  open.setAttribute("aria-label", `Open ${entry.name}`);
  open.title = entry.path;
  const folder = document.createElement("span");
  folder.className = "investigation-recent-folder";
  folder.setAttribute("aria-hidden", "true");
  const name = document.createElement("strong");
  name.textContent = entry.name;
  const shortPath = document.createElement("span");
  shortPath.className = "investigation-recent-path";
  shortPath.textContent = formatRecentInvestigationPath(entry.path);
  open.append(folder, name, shortPath);
  open.addEventListener("click", () => {
    openRecentInvestigation(entry.path);
  });

  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "investigation-recent-remove";
  remove.textContent = "×";
  remove.setAttribute("aria-label", `Remove ${entry.name} from recent investigations`);
  remove.title = "Remove from recent investigations";
  remove.addEventListener("click", () => forgetInvestigation(entry.path));

  item.append(open, remove);
  return item;
}

function renderInvestigationRecents() {
  const list = investigationElement("recentInvestigationsList");
  const empty = investigationElement("recentInvestigationsEmpty");
  if (!list || typeof document === "undefined") return;
  const entries = getInvestigationRecents();
  list.replaceChildren();
  list.hidden = entries.length === 0;
  if (empty) {
    empty.hidden = entries.length > 0;
    empty.classList.toggle("is-empty", entries.length === 0);
  }
  for (const entry of entries) {
    const row = document.createElement("li");
    row.appendChild(buildInvestigationRecentItem(entry));
    list.appendChild(row);
  }
}

function applyPersistedInvestigationLauncherTheme() {
  let appearance = null;
  if (typeof loadDevicePreferences === "function") {
    try {
      const preferences = loadDevicePreferences();
      appearance = preferences && preferences.appearance ? preferences.appearance : null;
    } catch {
      appearance = null;
    }
  }
  const theme = (appearance && appearance.theme) || (state.settings && state.settings.theme) || "";
  if (theme && typeof applyTheme === "function") applyTheme(theme, { persist: false, devicePersist: false });
  if (appearance && appearance.accentColor && typeof applyAccentColor === "function") {
    applyAccentColor(appearance.accentColor, { persist: false, devicePersist: false });
  }
}

let investigationLaunchEventsBound = false;

function bindInvestigationLaunchEvents() {
  if (investigationLaunchEventsBound || typeof document === "undefined") return;
  investigationLaunchEventsBound = true;
  const createButton = investigationElement("createInvestigationBtn");
  const openButton = investigationElement("openInvestigationBtn");
  const nameInput = investigationElement("investigationNameInput");
  if (createButton) createButton.addEventListener("click", () => createInvestigationFlow());
  if (openButton) openButton.addEventListener("click", () => openInvestigationFlow());
  if (nameInput) {
    nameInput.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      createInvestigationFlow();
    });
  }
  const recover = investigationElement("recoverInvestigationBtn");
  const openSaved = investigationElement("openSavedInvestigationBtn");
  const discard = investigationElement("discardInvestigationRecoveryBtn");
  const cancelDiscard = investigationElement("cancelDiscardInvestigationRecoveryBtn");
  const confirmDiscard = investigationElement("confirmDiscardInvestigationRecoveryBtn");
  if (recover) recover.addEventListener("click", () => recoverPendingInvestigation());
  if (openSaved) openSaved.addEventListener("click", () => openSavedInvestigationFromRecovery());
  if (discard) discard.addEventListener("click", () => showDiscardInvestigationRecoveryConfirmation());
  if (cancelDiscard) cancelDiscard.addEventListener("click", () => hideDiscardInvestigationRecoveryConfirmation());
  if (confirmDiscard) {
    confirmDiscard.addEventListener("click", async () => {
      confirmDiscard.disabled = true;
      try {
        await discardPendingInvestigationRecovery();
      } finally {
        confirmDiscard.disabled = false;
      }
    });
  }
}

async function initializeInvestigationStartup() {
  bindInvestigationLaunchEvents();
  bindInvestigationCloseFlushEvents();
  syncInvestigationContextUi();
  renderInvestigationRecents();
  const body = typeof document !== "undefined" ? document.body : null;
  if (!isDesktopInvestigationRuntime()) {
    setInvestigationLaunchVisible(false);
    if (body) body.classList.add("investigation-booted");
    return false;
  }
  if (typeof initializeGlobalConfigStorage === "function") await initializeGlobalConfigStorage();
  try {
    applyPersistedInvestigationLauncherTheme();
  } catch (error) {
    warnInvestigation("Could not apply the launcher theme.", error);
  }
  setInvestigationLaunchVisible(true);
  if (body) body.classList.add("investigation-booted");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Open, create, close

async function saveDirtyInvestigationBeforeSwitch() {
  if (isInvestigationRecoveryDecisionBlocking()) {
    throw new Error("Resolve the available recovery data before changing investigations.");
  }
  if (isInvestigationOpen()) {
    if (state.ui.investigationRecoveryMode === "recovered" && state.io.investigationDirty) {
      throw new Error("Recovered changes must be saved explicitly before changing investigations.");
    }
    // Leaving is the user's own choice, so the file is written even with autosave off.
    await flushPendingInvestigationSave({ explicit: true });
    if (state.io.investigationDirty) {
      const reason = state.ui.investigationLastSaveError;
      throw new Error(reason ? `Current investigation could not be saved. ${reason}` : "Current investigation could not be saved.");
    }
    return;
  }
  clearScheduledInvestigationAutosave();
  await waitForPendingInvestigationSave();
}

// Entering the launcher releases the closed investigation's lock in the host; an open must not
// overtake that request, or the lock of the investigation it opens would be released instead.
async function settleInvestigationWindowMode() {
  await investigationWindowModeChain;
}

async function openInvestigationFlow() {
  try {
    await saveDirtyInvestigationBeforeSwitch();
    await settleInvestigationWindowMode();
    const record = await invokeInvestigationCommand("tavlo_pick_investigation_folder", {});
    if (record === null || record === undefined) return false;
    return await applyInvestigationRecord(record);
  } catch (error) {
    reportInvestigationError(`Investigation open error: ${investigationErrorText(error)}`);
    return false;
  }
}

async function openRecentInvestigation(path) {
  try {
    await saveDirtyInvestigationBeforeSwitch();
    await settleInvestigationWindowMode();
    const record = await invokeInvestigationCommand("tavlo_open_investigation", { path: String(path ?? "") });
    if (record === null || record === undefined) return false;
    return await applyInvestigationRecord(record);
  } catch (error) {
    reportInvestigationError(`Investigation open error: ${investigationErrorText(error)}`);
    return false;
  }
}

function recoveryDialogAvailable() {
  return Boolean(investigationElement("investigationRecoveryModal"));
}

// Installs an investigation record. Nothing of it is bound to `state` until its snapshot has been
// parsed and checked; a refused file leaves the open investigation as it was.
async function applyInvestigationRecord(record, options = {}) {
  if (!record || typeof record !== "object") throw new Error("Investigation file is empty.");
  const text = typeof options.snapshot === "string" ? options.snapshot : record.snapshot;
  const prepared = prepareInvestigationSnapshot(text);
  installInvestigationSnapshot(prepared);

  state.io.investigationPath = String(record.path ?? "");
  state.io.investigationName = String(options.name ?? record.name ?? "").trim() || "Investigation";
  state.io.investigationLastSavedAt = record.savedAt ? String(record.savedAt) : "";
  state.ui.investigationLastSaveError = "";
  state.ui.investigationBackgroundWriteFailure = "";
  clearScheduledInvestigationAutosave();
  clearScheduledInvestigationRecovery();
  resetInvestigationDirtyTracking(Math.max(getInvestigationDirtyRevision(), currentInvestigationPersistenceGeneration()));

  const recovery = record.recovery && typeof record.recovery === "object" ? record.recovery : null;
  const pending = Boolean(recovery && typeof recovery.snapshot === "string" && recovery.snapshot && recoveryDialogAvailable());
  if (pending) {
    state.ui.investigationRecoveryMode = "pending";
    state.ui.pendingInvestigationRecovery = recovery;
    state.ui.investigationProtectedCanonicalSnapshot = text;
    state.ui.investigationRecoveryWrittenRevision = floorInvestigationRevision(recovery.dirtyRevision);
    state.ui.investigationRecoveryWrittenPath = state.io.investigationPath;
  } else {
    clearInvestigationRecoveryState();
  }
  rememberInvestigation({ name: state.io.investigationName, path: state.io.investigationPath });
  refreshInvestigationAfterSnapshotRestore();
  const shown = pending ? showInvestigationRecoveryDialog({ ...record, name: state.io.investigationName }) : false;
  if (!options.silent) {
    const quoted = quoteProjectName(state.io.investigationName);
    reportInvestigationStatus(shown
      ? `Opened saved investigation ${quoted}. Recovery data is available.`
      : `Opened investigation ${quoted}.`);
  }
  const damaged = damagedInvestigationRecoveryNotice(record);
  if (damaged) reportInvestigationStatus(damaged.message, { tone: "warn", force: true, title: damaged.title, detail: damaged.detail });
  return true;
}

// The host sets an unreadable journal aside so the investigation still opens; the user learns
// why no recovery was offered and where the copy is.
function damagedInvestigationRecoveryNotice(record) {
  let error = String(record.recoveryError ?? "").trim();
  if (!error) return null;
  // The parser's words need not end a sentence.
  if (!/[.!?]$/.test(error)) error = `${error}.`;
  const setAside = String(record.recoverySetAside ?? "").trim();
  const where = setAside
    ? `The damaged recovery data was kept as ${setAside} in the investigation folder.`
    : "The damaged recovery data could not be set aside.";
  return {
    message: `${error} ${where}`,
    title: setAside ? "Damaged recovery data set aside" : "Damaged recovery data",
    detail: [error, where],
  };
}

function buildBlankInvestigationEnvelope(name) {
  if (typeof buildBlankInvestigationSnapshot === "function") return buildBlankInvestigationSnapshot(name);
  throw new Error("A blank investigation could not be prepared.");
}

async function createInvestigationFlow(options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  try {
    if (opts.skipCurrentSave) {
      clearScheduledInvestigationAutosave();
      await waitForPendingInvestigationSave();
    } else {
      await saveDirtyInvestigationBeforeSwitch();
    }
    const input = investigationElement("investigationNameInput");
    const name = String(opts.name ?? "").trim() || String((input && input.value) ?? "").trim() || "Untitled Investigation";
    const snapshot = typeof opts.snapshot === "string" ? opts.snapshot : buildBlankInvestigationEnvelope(name);
    await settleInvestigationWindowMode();
    const parentPath = await invokeInvestigationCommand("tavlo_pick_investigation_parent_folder", {});
    if (parentPath === null || parentPath === undefined) return false;
    const record = await invokeInvestigationCommand("tavlo_create_investigation", { parentPath, name, snapshot });
    const recordName = String((record && record.name) ?? "").trim() || name;
    await applyInvestigationRecord({ ...(record || {}), recovery: null }, { silent: true, snapshot, name: recordName });
    if (input) input.value = "";
    const stored = await externalizeInvestigationImageAssetsForCurrentState();
    if (stored > 0) {
      // Image paths replaced image data: a new generation so the save builds a fresh envelope.
      bumpInvestigationDirtyRevision();
      await saveCurrentInvestigation({ silent: true, requireOpen: true, explicit: true });
    }
    reportInvestigationStatus(`Created investigation ${quoteProjectName(state.io.investigationName)}.`);
    return true;
  } catch (error) {
    reportInvestigationError(`Investigation create error: ${investigationErrorText(error)}`);
    return false;
  }
}

function restoreBlankInvestigationShell() {
  const text = buildBlankInvestigationEnvelope("Workspace 1");
  const parsed = JSON.parse(text);
  let prepared = { parsed, warnings: [] };
  if (typeof normalizePersistedAppStatePayload === "function") {
    prepared = normalizePersistedAppStatePayload(parsed, { strict: false }) || prepared;
  }
  if (typeof clearClosedInvestigationWorkspaceTabs === "function") clearClosedInvestigationWorkspaceTabs();
  if (typeof restoreAppStateFromStorage === "function") restoreAppStateFromStorage(prepared);
  if (state.ui.elementImageCache && typeof state.ui.elementImageCache === "object") state.ui.elementImageCache = {};
  refreshLastPersistedInvestigationSnapshot();
}

async function closeCurrentInvestigationFlow() {
  try {
    await saveDirtyInvestigationBeforeSwitch();
    state.io.investigationPath = "";
    state.io.investigationName = "";
    state.io.investigationLastSavedAt = "";
    state.ui.investigationBackgroundWriteFailure = "";
    resetInvestigationDirtyTracking();
    clearScheduledInvestigationAutosave();
    clearScheduledInvestigationRecovery();
    clearInvestigationRecoveryState();
    restoreBlankInvestigationShell();
    resetInvestigationDirtyTracking();
    setInvestigationLaunchVisible(true);
    syncInvestigationContextUi();
    if (typeof refreshAllPanels === "function") refreshAllPanels();
    if (typeof requestRender === "function") requestRender(true);
    reportInvestigationStatus("Closed investigation.");
    return true;
  } catch (error) {
    reportInvestigationError(`Investigation close error: ${investigationErrorText(error)}`);
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Saving: the journal first, then the investigation file, then the journal is deleted

// `options.background`: a timer's write, whose failure is reported once as an autosave warning.
async function writePendingInvestigationRecovery(options = {}) {
  clearScheduledInvestigationRecovery();
  // Awaited only while a write is in flight: with none, the snapshot is built and the write
  // claims its place in this same task, so two are never in flight and the latest is written.
  while (state.ui.investigationRecoveryPromise) await waitForPendingInvestigationRecovery();
  const path = state.io.investigationPath;
  if (!isDesktopInvestigationRuntime() || !path || !state.io.investigationDirty || isInvestigationRecoveryDecisionBlocking()) {
    return false;
  }
  const revision = getInvestigationDirtyRevision();
  if (state.ui.investigationRecoveryWrittenPath === path && state.ui.investigationRecoveryWrittenRevision >= revision) return true;
  const { text, pieces } = buildCurrentInvestigationSnapshotParts({ generation: revision });
  return writeInvestigationRecoverySnapshot(text, revision, path, { background: Boolean(options && options.background), pieces });
}

// `options.quiet`: the caller reports the failure itself (an explicit save goes on without it).
// `options.background`: reported once as an autosave warning (see reportInvestigationBackgroundWriteFailure).
// `options.pieces`: the texts `snapshot` was joined from (see invokeInvestigationCommand).
async function writeInvestigationRecoverySnapshot(snapshot, dirtyRevision, targetPath = state.io.investigationPath, options = {}) {
  const ui = state.ui;
  if (!isDesktopInvestigationRuntime() || !targetPath || isInvestigationRecoveryDecisionBlocking()) return false;
  while (ui.investigationRecoveryPromise) await waitForPendingInvestigationRecovery();
  const revision = floorInvestigationRevision(dirtyRevision);
  if (ui.investigationRecoveryWrittenPath === targetPath && ui.investigationRecoveryWrittenRevision >= revision) return true;
  countInvestigationOperation("recoveryWrites");
  const startedAt = startInvestigationTiming();
  const write = (async () => {
    try {
      const answer = await invokeInvestigationCommand("tavlo_write_investigation_recovery", {
        path: targetPath,
        snapshot,
        dirtyRevision: revision,
      }, { snapshotPieces: options && options.pieces });
      // The host keeps a journal of a higher revision and answers it unchanged.
      const written = Math.max(revision, floorInvestigationRevision(answer && answer.dirtyRevision));
      if (ui.investigationRecoveryWrittenPath !== targetPath || written >= ui.investigationRecoveryWrittenRevision) {
        ui.investigationRecoveryWrittenRevision = written;
        ui.investigationRecoveryWrittenPath = targetPath;
      }
      ui.investigationRecoveryLastError = "";
      noteInvestigationWriteSucceeded("journal");
      recordInvestigationTiming("ipc.recoveryRoundTrip", startedAt, { bytes: investigationPayloadLength(snapshot), revision, outcome: "saved" });
      return true;
    } catch (error) {
      const message = investigationErrorText(error);
      ui.investigationRecoveryLastError = message;
      if (options && options.quiet) {
        // The caller reports it.
      } else if (options && options.background) {
        reportInvestigationBackgroundWriteFailure("journal", message);
      } else {
        reportInvestigationError(`Investigation recovery error: ${message}`);
      }
      recordInvestigationTiming("ipc.recoveryRoundTrip", startedAt, { bytes: investigationPayloadLength(snapshot), revision, outcome: "error" });
      return false;
    }
  })();
  ui.investigationRecoveryPromise = write;
  try {
    return await write;
  } finally {
    if (ui.investigationRecoveryPromise === write) ui.investigationRecoveryPromise = null;
  }
}

function rescheduleDirtyInvestigation() {
  scheduleInvestigationRecovery();
  scheduleInvestigationAutosave();
}

async function saveCurrentInvestigation(options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const explicit = Boolean(opts.explicit);
  const silent = Boolean(opts.silent);
  if (!isDesktopInvestigationRuntime()) return false;
  if (state.ui.investigationRecoveryMode === "recovered" && !explicit) {
    if (!silent) reportInvestigationWarning("Recovered changes must be saved explicitly.");
    return false;
  }
  if (isInvestigationRecoveryDecisionBlocking()) {
    if (!silent) reportInvestigationWarning("Recover or discard the preserved recovery data before saving.");
    return false;
  }
  if (!isInvestigationOpen()) {
    if (opts.requireOpen) return false;
    const name = typeof currentWorkspaceDisplayName === "function" ? currentWorkspaceDisplayName() : "";
    return createInvestigationFlow({ snapshot: buildCurrentInvestigationSnapshot(), name });
  }
  // Autosave off stops only the automatic saves (their timer and the flushes decide that): a
  // save asked for here, such as the one before an export, always writes the file.
  await waitForPendingInvestigationSave();
  const targetPath = state.io.investigationPath;
  const targetName = state.io.investigationName;
  if (!targetPath || isInvestigationRecoveryDecisionBlocking()) return false;
  const run = runInvestigationSave(targetPath, targetName, { ...opts, explicit, silent });
  state.ui.investigationSavePromise = run;
  try {
    return await run;
  } finally {
    if (state.ui.investigationSavePromise === run) state.ui.investigationSavePromise = null;
  }
}

async function runInvestigationSave(targetPath, targetName, options) {
  const { explicit, silent } = options;
  const background = Boolean(options.background);
  const rescheduleIfDirty = options.rescheduleIfDirty !== false;
  const stillOpen = () => state.io.investigationPath === targetPath;
  const startedAt = startInvestigationTiming();
  let outcome = "error";
  try {
    clearScheduledInvestigationAutosave();
    clearScheduledInvestigationRecovery();
    await waitForPendingInvestigationRecovery();

    const stored = await externalizeInvestigationImageAssetsForCurrentState();
    if (stored > 0 && stillOpen()) bumpInvestigationDirtyRevision();

    const revision = getInvestigationDirtyRevision();
    const { text: snapshot, pieces } = buildCurrentInvestigationSnapshotParts({ generation: revision });
    const journalled = await writeInvestigationRecoverySnapshot(snapshot, revision, targetPath, { quiet: explicit, background, pieces });
    let journalWarning = "";
    if (!journalled) {
      if (!explicit) {
        if (stillOpen()) state.io.investigationDirty = true;
        outcome = "recovery_error";
        return false;
      }
      // A journal that cannot be written never stands between the user and the file itself.
      journalWarning = state.ui.investigationRecoveryLastError || "the recovery data could not be written.";
    }

    if (background) await waitForInvestigationGestureEnd();
    countInvestigationOperation("canonicalWrites");
    const roundTrip = startInvestigationTiming();
    let record;
    try {
      record = await invokeInvestigationCommand("tavlo_save_investigation", { path: targetPath, snapshot }, { snapshotPieces: pieces });
      recordInvestigationTiming("ipc.canonicalRoundTrip", roundTrip, { bytes: investigationPayloadLength(snapshot), outcome: "saved" });
      noteInvestigationWriteSucceeded("save");
    } catch (error) {
      recordInvestigationTiming("ipc.canonicalRoundTrip", roundTrip, { bytes: investigationPayloadLength(snapshot), outcome: "error" });
      outcome = "canonical_error";
      throw error;
    }
    const savedName = String((record && record.name) ?? "").trim() || String(targetName ?? "").trim() || "Investigation";
    let savedCurrent = false;
    if (stillOpen()) {
      state.io.investigationName = savedName;
      state.io.investigationLastSavedAt = record && record.savedAt ? String(record.savedAt) : new Date(investigationClock.now()).toISOString();
      state.ui.investigationLastSaveError = "";
      if (getInvestigationDirtyRevision() === revision) {
        resetInvestigationDirtyTracking(revision, { preserveAttributionEvidenceCache: true });
        savedCurrent = true;
      } else {
        state.io.investigationDirty = true;
        if (rescheduleIfDirty) rescheduleDirtyInvestigation();
      }
      syncInvestigationContextUi();
    }

    if (savedCurrent) {
      try {
        const deleted = await invokeInvestigationCommand("tavlo_delete_investigation_recovery", {
          path: targetPath,
          expectedDirtyRevision: revision,
        });
        if (deleted !== false && state.ui.investigationRecoveryWrittenPath === targetPath
          && state.ui.investigationRecoveryWrittenRevision <= revision) {
          state.ui.investigationRecoveryWrittenRevision = 0;
          state.ui.investigationRecoveryWrittenPath = "";
        }
      } catch (error) {
        reportInvestigationWarning(`Investigation was saved, but recovery data could not be cleared: ${investigationErrorText(error)}`);
      }
      if (stillOpen()) {
        if (getInvestigationDirtyRevision() === revision && !state.io.investigationDirty) {
          state.ui.investigationRecoveryMode = "";
          state.ui.pendingInvestigationRecovery = null;
          state.ui.investigationProtectedCanonicalSnapshot = "";
        } else {
          state.io.investigationDirty = true;
          if (rescheduleIfDirty) rescheduleDirtyInvestigation();
        }
      }
    }

    rememberInvestigation({ name: savedName, path: targetPath });
    if (!silent) reportInvestigationStatus(`Saved investigation ${quoteProjectName(savedName)}.`);
    if (journalWarning) reportInvestigationWarning(`Investigation recovery warning: ${journalWarning}`);
    outcome = "saved";
    return true;
  } catch (error) {
    const message = investigationErrorText(error);
    if (stillOpen()) {
      state.io.investigationDirty = true;
      state.ui.investigationLastSaveError = message;
    }
    if (!silent) reportInvestigationError(`Investigation save error: ${message}`);
    else if (background) reportInvestigationBackgroundWriteFailure("save", message);
    return false;
  } finally {
    recordInvestigationTiming("investigation.saveTotal", startedAt, { outcome });
  }
}

// Completes pending work. Without `explicit` and with autosave off only the journal is written.
// Without `explicit` it is the program's own write (a tab switch, the page hiding): its failure
// is reported once, as an autosave's is.
async function flushPendingInvestigationSave(options = {}) {
  const explicit = Boolean(options && options.explicit);
  const background = !explicit;
  clearScheduledInvestigationAutosave();
  clearScheduledInvestigationRecovery();
  await waitForPendingInvestigationRecovery();
  await waitForPendingInvestigationSave();
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen()) return true;
  if (!state.io.investigationDirty) return true;
  if (isInvestigationRecoveryDecisionBlocking()) return false;
  const mode = state.ui.investigationRecoveryMode;
  if ((!explicit && !isInvestigationAutosaveEnabled()) || (mode === "recovered" && !explicit)) {
    return writePendingInvestigationRecovery({ background });
  }
  const path = state.io.investigationPath;
  for (let round = 0; round < INVESTIGATION_FLUSH_MAX_ROUNDS && state.io.investigationDirty && state.io.investigationPath === path; round += 1) {
    const saved = await saveCurrentInvestigation({ silent: true, requireOpen: true, rescheduleIfDirty: false, explicit, background });
    if (!saved) break;
  }
  clearScheduledInvestigationAutosave();
  return !state.io.investigationDirty;
}

// ---------------------------------------------------------------------------------------------
// Recovery decision

function investigationRecoveryTimeFormat() {
  return new Intl.DateTimeFormat(undefined, {
    year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
  });
}

function formatInvestigationRecoveryTimestamp(value) {
  const text = String(value ?? "").trim();
  if (!text) return "Unknown";
  const date = /^\d+$/.test(text) ? new Date(Number(text) * 1000) : new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return investigationRecoveryTimeFormat().format(date);
}

function countRecoveryEnvelopeWorkspaces(snapshotText) {
  try {
    const parsed = JSON.parse(String(snapshotText ?? ""));
    return parsed && Array.isArray(parsed.workspaces) ? parsed.workspaces.length : 0;
  } catch {
    return 0;
  }
}

function investigationRecoveryContext(recovery, savedAt) {
  const count = countRecoveryEnvelopeWorkspaces(recovery && recovery.snapshot);
  const countText = count === 1 ? "1 workspace" : `${count === 0 ? "Multiple" : count} workspaces`;
  const journalSavedAt = String((recovery && recovery.canonicalSavedAt) ?? "").trim();
  const fileSavedAt = String(savedAt ?? "").trim();
  if (journalSavedAt && fileSavedAt && journalSavedAt !== fileSavedAt) {
    return `${countText} recovered. The saved investigation changed after this recovery data was captured.`;
  }
  return `${countText} with unsaved changes captured after the saved version.`;
}

const INVESTIGATION_RECOVERY_DIALOG_TEXTS = Object.freeze({
  pending: Object.freeze({
    title: "Recovery data found",
    summary: "Tavlo Viewer found unsaved investigation changes from an earlier session.",
    recover: "Recover",
    showOpenSaved: true,
  }),
  protected: Object.freeze({
    title: "Saved version open in protected mode",
    summary: "Resolve the preserved recovery data before editing or saving this investigation.",
    context: "The saved investigation is loaded. The original recovery data remains unchanged and available.",
    recover: "Recover preserved changes",
    showOpenSaved: false,
  }),
});

function setInvestigationRecoveryDialogText(id, text) {
  const element = investigationElement(id);
  if (element) element.textContent = text;
}

function setInvestigationRecoveryDetailLabel(valueId, text) {
  const value = investigationElement(valueId);
  const label = value && value.previousElementSibling;
  if (label && label.tagName === "DT") label.textContent = text;
}

function setInvestigationRecoveryDialogMode(mode) {
  const texts = INVESTIGATION_RECOVERY_DIALOG_TEXTS[mode === "protected" ? "protected" : "pending"];
  setInvestigationRecoveryDialogText("investigationRecoveryTitle", texts.title);
  setInvestigationRecoveryDialogText("investigationRecoverySummary", texts.summary);
  if (texts.context) setInvestigationRecoveryDialogText("investigationRecoveryContext", texts.context);
  setInvestigationRecoveryDialogText("discardInvestigationRecoveryBtn", "Discard recovery data");
  setInvestigationRecoveryDialogText("openSavedInvestigationBtn", "Open saved version");
  setInvestigationRecoveryDialogText("recoverInvestigationBtn", texts.recover);
  setInvestigationRecoveryDetailLabel("investigationRecoveryName", "Investigation");
  setInvestigationRecoveryDetailLabel("investigationRecoveryCanonicalTime", "Saved version");
  setInvestigationRecoveryDetailLabel("investigationRecoveryJournalTime", "Recovery data");
  const openSaved = investigationElement("openSavedInvestigationBtn");
  if (openSaved) openSaved.hidden = !texts.showOpenSaved;
  // The decision cannot be dismissed: no close button while it is pending.
  const modal = investigationElement("investigationRecoveryModal");
  const closeButton = modal && typeof modal.querySelector === "function" ? modal.querySelector(".modal-close") : null;
  if (closeButton) closeButton.hidden = true;
}

function showInvestigationRecoveryDialog(record) {
  const recovery = record && record.recovery;
  const modal = investigationElement("investigationRecoveryModal");
  if (!modal || !recovery || typeof recovery.snapshot !== "string" || !recovery.snapshot) return false;
  state.ui.pendingInvestigationRecovery = recovery;
  state.ui.investigationRecoveryMode = "pending";
  setInvestigationRecoveryDialogMode("pending");
  const name = String((record && record.name) ?? "").trim() || String(recovery.investigationName ?? "").trim() || "Investigation";
  setInvestigationRecoveryDialogText("investigationRecoveryName", name);
  setInvestigationRecoveryDialogText("investigationRecoveryCanonicalTime", formatInvestigationRecoveryTimestamp(record.savedAt));
  setInvestigationRecoveryDialogText("investigationRecoveryJournalTime", formatInvestigationRecoveryTimestamp(recovery.recoverySavedAt));
  setInvestigationRecoveryDialogText("investigationRecoveryContext", investigationRecoveryContext(recovery, record.savedAt));
  if (typeof showModal === "function") showModal(modal);
  else modal.hidden = false;
  return true;
}

function hideInvestigationRecoveryDialogs() {
  for (const id of ["discardInvestigationRecoveryModal", "investigationRecoveryModal"]) {
    const modal = investigationElement(id);
    if (!modal) continue;
    if (typeof hideModal === "function") hideModal(modal);
    else modal.hidden = true;
  }
}

function recoverPendingInvestigation() {
  const recovery = state.ui.pendingInvestigationRecovery;
  if (!recovery || typeof recovery.snapshot !== "string" || !recovery.snapshot || !isInvestigationOpen()) return false;
  // The decision is settled before the restore: installing the journal is not an edit made while
  // the decision is open, and must not be refused as one.
  const decision = captureInvestigationRecoveryDecision();
  state.ui.investigationRecoveryMode = "recovered";
  state.ui.pendingInvestigationRecovery = null;
  try {
    restoreInvestigationSnapshot(recovery.snapshot);
  } catch (error) {
    // The decision stays pending; the saved version is still installed.
    reinstateInvestigationRecoveryDecision(decision);
    reportInvestigationError(`Investigation recovery error: ${investigationErrorText(error)}`);
    return false;
  }
  const journalRevision = Number(recovery.dirtyRevision);
  const revision = Number.isSafeInteger(journalRevision) && journalRevision > 0 ? journalRevision : 1;
  resetInvestigationDirtyTracking(revision);
  state.ui.investigationSavedRevision = 0;
  state.io.investigationDirty = true;
  state.ui.investigationRecoveryWrittenRevision = revision;
  state.ui.investigationRecoveryWrittenPath = state.io.investigationPath;
  state.ui.investigationRecoveryMode = "recovered";
  state.ui.pendingInvestigationRecovery = null;
  state.ui.investigationProtectedCanonicalSnapshot = "";
  hideInvestigationRecoveryDialogs();
  refreshInvestigationAfterSnapshotRestore();
  // The journal already holds this revision: nothing the restore scheduled needs to run.
  clearScheduledInvestigationAutosave();
  clearScheduledInvestigationRecovery();
  // Forced: the user must learn that autosave waits for an explicit save now.
  reportInvestigationStatus(`Recovered unsaved changes for ${quoteProjectName(state.io.investigationName)}. Save explicitly to replace the saved version.`, { force: true });
  return true;
}

function captureInvestigationRecoveryDecision() {
  const ui = state.ui;
  return {
    mode: ui.investigationRecoveryMode,
    pending: ui.pendingInvestigationRecovery,
    protectedSnapshot: ui.investigationProtectedCanonicalSnapshot,
    writtenRevision: ui.investigationRecoveryWrittenRevision,
    writtenPath: ui.investigationRecoveryWrittenPath,
  };
}

function reinstateInvestigationRecoveryDecision(decision) {
  const ui = state.ui;
  ui.investigationRecoveryMode = decision.mode;
  ui.pendingInvestigationRecovery = decision.pending;
  ui.investigationProtectedCanonicalSnapshot = decision.protectedSnapshot;
  ui.investigationRecoveryWrittenRevision = decision.writtenRevision;
  ui.investigationRecoveryWrittenPath = decision.writtenPath;
  clearScheduledInvestigationAutosave();
  clearScheduledInvestigationRecovery();
}

function openSavedInvestigationFromRecovery() {
  if (!state.ui.pendingInvestigationRecovery) return false;
  state.ui.investigationRecoveryMode = "protected";
  resetInvestigationDirtyTracking();
  clearScheduledInvestigationAutosave();
  clearScheduledInvestigationRecovery();
  setInvestigationRecoveryDialogMode("protected");
  const modal = investigationElement("investigationRecoveryModal");
  if (modal && typeof showModal === "function") showModal(modal);
  else if (modal) modal.hidden = false;
  reportInvestigationStatus(`Opened the saved version of ${quoteProjectName(state.io.investigationName)} in protected mode. Recover or discard the preserved recovery data to continue.`);
  return true;
}

function showDiscardInvestigationRecoveryConfirmation() {
  const modal = investigationElement("discardInvestigationRecoveryModal");
  if (!modal) return false;
  const title = investigationElement("discardInvestigationRecoveryTitle");
  if (title) title.textContent = "Discard recovery data?";
  const message = investigationElement("discardInvestigationRecoveryMessage");
  if (message) message.textContent = "This removes only the unsaved recovery data. The saved investigation will not be changed.";
  const closeButton = typeof modal.querySelector === "function" ? modal.querySelector(".modal-close") : null;
  if (closeButton) closeButton.hidden = true;
  if (typeof showModal === "function") showModal(modal);
  else modal.hidden = false;
  return true;
}

function hideDiscardInvestigationRecoveryConfirmation() {
  const modal = investigationElement("discardInvestigationRecoveryModal");
  if (!modal) return;
  if (typeof hideModal === "function") hideModal(modal);
  else modal.hidden = true;
}

async function discardPendingInvestigationRecovery() {
  if (!isInvestigationOpen() || !state.ui.pendingInvestigationRecovery) return false;
  // Settled before the restore, as with Recover; a failure below makes it pending again.
  const decision = captureInvestigationRecoveryDecision();
  clearInvestigationRecoveryState();
  try {
    if (decision.protectedSnapshot) {
      restoreInvestigationSnapshot(decision.protectedSnapshot);
      refreshInvestigationAfterSnapshotRestore();
      // The saved version is what the file holds: clean, and nothing to journal or save.
      resetInvestigationDirtyTracking();
      clearScheduledInvestigationAutosave();
      clearScheduledInvestigationRecovery();
    }
    await invokeInvestigationCommand("tavlo_delete_investigation_recovery", { path: state.io.investigationPath });
    hideInvestigationRecoveryDialogs();
    reportInvestigationStatus(`Discarded recovery data for ${quoteProjectName(state.io.investigationName)}.`, { force: true });
    return true;
  } catch (error) {
    reinstateInvestigationRecoveryDecision(decision);
    resetInvestigationDirtyTracking();
    reportInvestigationError(`Could not discard investigation recovery data: ${investigationErrorText(error)}`);
    return false;
  }
}

const INVESTIGATION_RECOVERY_DIALOG_KEYS = Object.freeze(["Tab", "Enter", " ", "Spacebar"]);

// Decides whether a key may reach the page while a recovery decision blocks it.
function investigationRecoveryKeyAllowed(event, dialogs) {
  if (!event || event.ctrlKey || event.metaKey || event.altKey) return false;
  if (!INVESTIGATION_RECOVERY_DIALOG_KEYS.includes(event.key)) return false;
  const target = event.target;
  return dialogs.some((dialog) => dialog && target && typeof dialog.contains === "function" && dialog.contains(target));
}

function filterKeysDuringInvestigationRecovery(event) {
  if (!isInvestigationRecoveryDecisionBlocking()) return;
  const dialogs = [investigationElement("investigationRecoveryModal"), investigationElement("discardInvestigationRecoveryModal")];
  if (investigationRecoveryKeyAllowed(event, dialogs)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}

// ---------------------------------------------------------------------------------------------
// The window's close request

function finishInvestigationInlineEditing() {
  try {
    if (typeof finishActiveTextElementEditSession === "function") finishActiveTextElementEditSession();
  } catch (error) {
    warnInvestigation("Could not finish text editing.", error);
  }
}

async function finishDesktopClose() {
  await invokeInvestigationCommand("tavlo_finish_close", {});
  state.ui.investigationCloseFinished = true;
  return true;
}

let investigationCloseQuestion = null;

// The question after a failed save on close. Built on first use: the markup has no such dialog.
// It takes the markup and classes of the other dialogs, so the style sheet gives it their panel.
function ensureInvestigationCloseQuestion() {
  if (investigationCloseQuestion && investigationCloseQuestion.modal.isConnected) return investigationCloseQuestion;
  if (typeof document === "undefined" || !document.body) return null;
  const modal = document.createElement("div");
  modal.id = "investigationCloseWithoutSavingModal";
  modal.className = "ui-modal confirm-modal danger-modal";
  modal.hidden = true;
  const panel = document.createElement("div");
  panel.className = "modal-panel";
  panel.setAttribute("role", "alertdialog");
  panel.setAttribute("aria-modal", "true");
  const head = document.createElement("div");
  head.className = "panel-head";
  const title = document.createElement("h2");
  title.textContent = "Close without saving?";
  // Answers like "Keep Open"; wired by the question itself, as the shared closer would leave it unanswered.
  const dismiss = document.createElement("button");
  dismiss.type = "button";
  dismiss.className = "modal-close";
  dismiss.setAttribute("aria-label", "Close");
  dismiss.title = "Close";
  head.append(title, dismiss);
  const body = document.createElement("div");
  body.className = "panel-body";
  const message = document.createElement("p");
  message.className = "modal-message";
  const actions = document.createElement("div");
  actions.className = "modal-actions";
  const keep = document.createElement("button");
  keep.type = "button";
  keep.className = "btn";
  keep.textContent = "Keep Open";
  keep.setAttribute("data-modal-initial-focus", "");
  const close = document.createElement("button");
  close.type = "button";
  close.className = "btn btn-danger";
  close.textContent = "Close Without Saving";
  actions.append(keep, close);
  body.append(message, actions);
  panel.append(head, body);
  modal.appendChild(panel);
  document.body.appendChild(modal);
  investigationCloseQuestion = { modal, message, keep, close, dismiss };
  return investigationCloseQuestion;
}

function askCloseWithoutSaving(reason) {
  const question = ensureInvestigationCloseQuestion();
  if (!question) return Promise.resolve(false);
  question.message.textContent = `${reason} Unsaved changes will be lost if you close now.`;
  return new Promise((resolve) => {
    const finish = (answer) => {
      question.keep.removeEventListener("click", onKeep);
      question.dismiss.removeEventListener("click", onKeep);
      question.close.removeEventListener("click", onClose);
      question.modal.removeEventListener("keydown", onKey);
      if (typeof hideModal === "function") hideModal(question.modal);
      else question.modal.hidden = true;
      resolve(answer);
    };
    const onKeep = () => finish(false);
    const onClose = () => finish(true);
    const onKey = (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        finish(false);
      }
    };
    question.keep.addEventListener("click", onKeep);
    question.dismiss.addEventListener("click", onKeep);
    question.close.addEventListener("click", onClose);
    question.modal.addEventListener("keydown", onKey);
    if (typeof showModal === "function") showModal(question.modal);
    else question.modal.hidden = false;
  });
}

async function refuseDesktopClose(reason) {
  reportInvestigationError(reason);
  if (!(await askCloseWithoutSaving(reason))) return false;
  return finishDesktopClose();
}

async function runDesktopCloseRequest() {
  try {
    finishInvestigationInlineEditing();
    if (!isDesktopInvestigationRuntime() || !isInvestigationOpen()) return await finishDesktopClose();
    if (isInvestigationRecoveryDecisionBlocking()) {
      // The journal stays on disk and is offered again next time.
      clearScheduledInvestigationAutosave();
      clearScheduledInvestigationRecovery();
      await waitForPendingInvestigationRecovery();
      return await finishDesktopClose();
    }
    if (state.ui.investigationRecoveryMode === "recovered") {
      // Closing never writes recovered changes into the investigation file.
      clearScheduledInvestigationAutosave();
      clearScheduledInvestigationRecovery();
      await waitForPendingInvestigationRecovery();
      if (state.io.investigationDirty && !(await writePendingInvestigationRecovery())) {
        return await refuseDesktopClose("Tavlo Viewer stayed open because recovered changes could not be written safely.");
      }
      return await finishDesktopClose();
    }
    await flushPendingInvestigationSave({ explicit: true });
    if (state.io.investigationDirty) {
      return await refuseDesktopClose("Tavlo Viewer stayed open because the investigation could not be saved.");
    }
    return await finishDesktopClose();
  } catch (error) {
    reportInvestigationError(`Could not close Tavlo Viewer safely: ${investigationErrorText(error)}`);
    return false;
  }
}

async function handleDesktopCloseRequest() {
  const win = investigationWindow();
  if (win) win.__TAVLO_PENDING_CLOSE_REQUEST__ = false;
  if (state.ui.investigationClosePromise) return state.ui.investigationClosePromise;
  // The window is already on its way out; a late second request must not ask the host again.
  if (state.ui.investigationCloseFinished) return true;
  const run = runDesktopCloseRequest();
  state.ui.investigationClosePromise = run;
  try {
    return await run;
  } finally {
    if (state.ui.investigationClosePromise === run) state.ui.investigationClosePromise = null;
  }
}

// Leaving the page without a close request: save (or journal) what is pending, without waiting.
function flushInvestigationOnPageLeave(event) {
  const hidden = event && event.type === "visibilitychange";
  if (hidden && !(typeof document !== "undefined" && document.visibilityState === "hidden")) return;
  // Hiding the window keeps an open text editor; unloading ends it.
  if (!hidden) finishInvestigationInlineEditing();
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen() || !state.io.investigationDirty) return;
  if (isInvestigationRecoveryDecisionBlocking()) return;
  clearScheduledInvestigationAutosave();
  const work = state.ui.investigationRecoveryMode === "recovered"
    ? writePendingInvestigationRecovery({ background: true })
    : flushPendingInvestigationSave();
  work.catch((error) => warnInvestigation("Could not flush the investigation.", error));
}

let investigationCloseFlushEventsBound = false;

function bindInvestigationCloseFlushEvents() {
  if (investigationCloseFlushEventsBound) return;
  const win = investigationWindow();
  if (!win || typeof win.addEventListener !== "function") return;
  investigationCloseFlushEventsBound = true;
  // Bound first of all page listeners so that no shortcut handler sees a key before this filter.
  win.addEventListener("keydown", filterKeysDuringInvestigationRecovery, true);
  win.addEventListener("tavlo-close-requested", () => {
    handleDesktopCloseRequest();
  });
  win.addEventListener("beforeunload", flushInvestigationOnPageLeave);
  win.addEventListener("pagehide", flushInvestigationOnPageLeave);
  if (typeof document !== "undefined" && document && typeof document.addEventListener === "function") {
    document.addEventListener("visibilitychange", flushInvestigationOnPageLeave);
  }
  // A close request that arrived before this handler existed is answered now.
  if (win.__TAVLO_PENDING_CLOSE_REQUEST__ === true) handleDesktopCloseRequest();
}

// ---------------------------------------------------------------------------------------------
// Files stored in the investigation folder

const INVESTIGATION_ASSET_MIME_TYPES = Object.freeze({
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  webp: "image/webp",
  gif: "image/gif",
  svg: "image/svg+xml",
});

function getMimeTypeFromAssetPath(path) {
  const match = /\.([A-Za-z0-9]+)$/.exec(String(path ?? "").trim());
  const type = match ? INVESTIGATION_ASSET_MIME_TYPES[match[1].toLowerCase()] : "";
  return type || "application/octet-stream";
}

// Bytes travel as a Uint8Array: the host bridge sends them as Base64 text, so no number-per-byte copy is made.
function normalizeInvestigationFileBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value, (byte) => Number(byte) & 0xff);
  return new Uint8Array(0);
}

function bytesToPlainArray(bytes) {
  return Array.from(normalizeInvestigationFileBytes(bytes));
}

const INVESTIGATION_BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Whole groups of three bytes per step, so partial texts join without padding inside.
function base64FromBytesWithoutBtoa(bytes) {
  const parts = [];
  for (let start = 0; start < bytes.length; start += 3 * 8192) {
    const end = Math.min(bytes.length, start + 3 * 8192);
    let out = "";
    for (let i = start; i < end; i += 3) {
      const a = bytes[i];
      const b = i + 1 < end ? bytes[i + 1] : 0;
      const c = i + 2 < end ? bytes[i + 2] : 0;
      const triple = (a << 16) | (b << 8) | c;
      out += INVESTIGATION_BASE64_ALPHABET[(triple >> 18) & 63] + INVESTIGATION_BASE64_ALPHABET[(triple >> 12) & 63];
      out += i + 1 < end ? INVESTIGATION_BASE64_ALPHABET[(triple >> 6) & 63] : "=";
      out += i + 2 < end ? INVESTIGATION_BASE64_ALPHABET[triple & 63] : "=";
    }
    parts.push(out);
  }
  return parts.join("");
}

// The binary text is built in chunks: one call with millions of arguments would overflow the stack.
function bytesToBase64(value) {
  const bytes = normalizeInvestigationFileBytes(value);
  if (typeof btoa !== "function") return base64FromBytesWithoutBtoa(bytes);
  const parts = [];
  for (let start = 0; start < bytes.length; start += INVESTIGATION_BASE64_CHUNK) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(start, Math.min(bytes.length, start + INVESTIGATION_BASE64_CHUNK))));
  }
  return btoa(parts.join(""));
}

function dataUrlFromBytes(bytes, mimeType) {
  return `data:${mimeType};base64,${bytesToBase64(bytes)}`;
}

function base64ToBytes(text) {
  const clean = String(text ?? "").replace(/\s+/g, "");
  if (typeof atob === "function") {
    const binary = atob(clean);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out;
  }
  const body = clean.replace(/=+$/, "");
  if (/[^A-Za-z0-9+/]/.test(body) || body.length % 4 === 1) throw new Error("Invalid Base64 text.");
  const out = new Uint8Array(Math.floor((body.length * 3) / 4));
  let bits = 0;
  let buffer = 0;
  let index = 0;
  for (const char of body) {
    buffer = (buffer << 6) | INVESTIGATION_BASE64_ALPHABET.indexOf(char);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[index] = (buffer >> bits) & 0xff;
      index += 1;
    }
  }
  return out;
}

function parseDataUrlToBytes(dataUrl) {
  const match = /^data:([^;,]+);base64,([A-Za-z0-9+/=\s]*)$/.exec(String(dataUrl ?? ""));
  if (!match) return null;
  try {
    return { mimeType: match[1].trim().toLowerCase(), bytes: base64ToBytes(match[2]) };
  } catch {
    return null;
  }
}

async function storeBytesInInvestigationFile(bytes, fileName, targetKind = "attachment") {
  const investigationPath = state.io.investigationPath;
  if (!isDesktopInvestigationRuntime() || !investigationPath) return null;
  const name = String(fileName ?? "").trim() || "file";
  const answer = await invokeInvestigationCommand("tavlo_store_investigation_file", {
    investigationPath,
    targetKind: String(targetKind || "attachment"),
    fileName: name,
    bytes: normalizeInvestigationFileBytes(bytes),
  });
  if (!answer || typeof answer !== "object" || !answer.relativePath) return null;
  return {
    ...answer,
    relativePath: normalizeInvestigationRelativePath(answer.relativePath),
    fileName: String(answer.fileName ?? "").trim() || name || "file",
  };
}

function isBrowserFileValue(file) {
  return Boolean(file && typeof file === "object" && typeof file.arrayBuffer === "function" && typeof file.name === "string");
}

async function storeBrowserFileInInvestigation(file, targetKind = "attachment") {
  if (!isBrowserFileValue(file)) return null;
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen()) return null;
  const bytes = new Uint8Array(await file.arrayBuffer());
  return storeBytesInInvestigationFile(bytes, file.name || "file", targetKind);
}

async function readInvestigationFileBytes(relativePath) {
  const path = normalizeInvestigationRelativePath(relativePath);
  const investigationPath = state.io.investigationPath;
  if (!path || !isDesktopInvestigationRuntime() || !investigationPath) return null;
  const answer = await invokeInvestigationCommand("tavlo_read_investigation_file", { investigationPath, relativePath: path });
  return normalizeInvestigationFileBytes(answer);
}

async function readInvestigationAssetAsDataUrl(relativePath, fallbackMimeType) {
  const bytes = await readInvestigationFileBytes(relativePath);
  if (!bytes || bytes.length === 0) return "";
  const mimeType = String(fallbackMimeType ?? "").trim() || getMimeTypeFromAssetPath(relativePath);
  return dataUrlFromBytes(bytes, mimeType);
}

function investigationImageElements() {
  return (Array.isArray(state.customElements) ? state.customElements : [])
    .filter((element) => element && typeof element === "object" && element.type === "image");
}

// Runs `work` over the items with at most `limit` running at once.
async function runWithInvestigationConcurrency(items, limit, work) {
  let next = 0;
  const workers = [];
  for (let i = 0; i < Math.min(limit, items.length); i += 1) {
    workers.push((async () => {
      while (next < items.length) {
        const item = items[next];
        next += 1;
        await work(item);
      }
    })());
  }
  await Promise.all(workers);
}

async function resolveInvestigationImageAssetsForCurrentState() {
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen()) return 0;
  const pending = investigationImageElements().filter((element) => normalizeInvestigationRelativePath(element.imagePath) && !element.imageSrc);
  if (!pending.length) return 0;
  const investigationPath = state.io.investigationPath;
  let resolved = 0;
  await runWithInvestigationConcurrency(pending, INVESTIGATION_IMAGE_READ_CONCURRENCY, async (element) => {
    const path = normalizeInvestigationRelativePath(element.imagePath);
    try {
      const dataUrl = await readInvestigationAssetAsDataUrl(path, element.imageMimeType);
      if (!dataUrl || state.io.investigationPath !== investigationPath) return;
      const accepted = typeof sanitizeCustomElementImageSrc === "function" ? sanitizeCustomElementImageSrc(dataUrl) : dataUrl;
      if (!accepted) return;
      element.imagePath = path;
      element.imageSrc = accepted;
      resolved += 1;
    } catch (error) {
      warnInvestigation(`Could not read investigation image ${path}.`, error);
    }
  });
  if (resolved > 0) {
    state.ui.elementImageCache = {};
    if (typeof requestRender === "function") requestRender(false);
  }
  return resolved;
}

function investigationImageExtension(mimeType) {
  if (mimeType === "image/jpeg") return "jpg";
  const subtype = mimeType.startsWith("image/") ? mimeType.slice("image/".length) : "";
  return subtype.replace(/[^a-z0-9]/g, "") || "png";
}

function investigationImageFileName(element, extension) {
  const source = String(element.imageName ?? "").trim() || String(element.id ?? "").trim() || "image";
  const base = source.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "") || "image";
  return /\.[A-Za-z0-9]+$/.test(base) ? base : `${base}.${extension}`;
}

async function externalizeInvestigationImageAssetsForCurrentState() {
  if (!isDesktopInvestigationRuntime() || !isInvestigationOpen()) return 0;
  let stored = 0;
  for (const element of investigationImageElements()) {
    if (normalizeInvestigationRelativePath(element.imagePath)) continue;
    // Only a picture the image sanitiser accepts becomes a file in the investigation.
    if (typeof sanitizeCustomElementImageSrc === "function" && !sanitizeCustomElementImageSrc(element.imageSrc)) continue;
    const decoded = parseDataUrlToBytes(element.imageSrc);
    if (!decoded || decoded.bytes.length === 0) continue;
    const extension = investigationImageExtension(decoded.mimeType);
    const fileName = investigationImageFileName(element, extension);
    try {
      const record = await storeBytesInInvestigationFile(decoded.bytes, fileName, "image");
      if (!record || !record.relativePath) continue;
      element.imagePath = record.relativePath;
      element.imageName = record.fileName || String(element.imageName ?? "").trim() || fileName;
      element.imageMimeType = decoded.mimeType;
      stored += 1;
    } catch (error) {
      warnInvestigation(`Could not store investigation image ${fileName}.`, error);
    }
  }
  return stored;
}
