"use strict";
// The workspace set (tabs), the persistence coordinator behind every change of the page, and the
// roads that fill the set from outside (stored app state, project files, workspace snapshots).
// Only the active workspace lives in `state`; the others wait as snapshot texts in their records.

const WORKSPACE_LIMIT = 100;
const WORKSPACE_LIMIT_MESSAGE = `A workspace list holds at most ${WORKSPACE_LIMIT} workspaces. Close a workspace before opening another.`;
const PROJECT_AUTOSAVE_DELAY_MS = 280;
const PERSISTENCE_GENERATION_LIMIT = Number.MAX_SAFE_INTEGER;
const PENDING_WORKSPACE_SNAPSHOT_FALLBACK_MS = 250;
// How many fallback rounds may wait for a frame still to come before the flush runs regardless.
const PENDING_WORKSPACE_SNAPSHOT_FALLBACKS = 4;

const persistenceMetricDefaults = Object.freeze({
  dirtyMarks: 0,
  fullSnapshotBuilds: 0,
  workspaceSnapshotBuilds: 0,
  projectSnapshotBuilds: 0,
  appSnapshotBuilds: 0,
  sharedSnapshotBuilds: 0,
  jsonSerializations: 0,
  historyCheckpoints: 0,
  recoverySchedules: 0,
  recoveryWrites: 0,
  canonicalAutosaveSchedules: 0,
  canonicalWrites: 0,
  appPersistenceSchedules: 0,
  appPersistenceWrites: 0,
  workspaceSwitchCaptures: 0,
  graphRenderRequests: 0,
  graphRenders: 0,
});

// Loads that replace the live workspace commit through the coordinator on their own; the
// caller sets the history afterwards, so those commits must not move the undo baseline.
let workspaceLoadDepth = 0;

// ----- Small helpers ---------------------------------------------------------------------

function workspaceStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function workspaceErrorText(error) {
  if (error && typeof error === "object") return error.userMessage || error.message || String(error);
  return String(error);
}

function workspaceRuntimeIsDesktop() {
  return typeof isDesktopInvestigationRuntime === "function" && Boolean(isDesktopInvestigationRuntime());
}

function isInvestigationWorkspaceSessionRuntime() {
  return workspaceRuntimeIsDesktop();
}

function workspaceLimitError() {
  return createAppError("WORKSPACE_LIMIT", WORKSPACE_LIMIT_MESSAGE);
}

function assertWorkspaceCapacity(extra = 1) {
  const count = state.workspaces && Array.isArray(state.workspaces.items) ? state.workspaces.items.length : 0;
  if (count + extra > WORKSPACE_LIMIT) throw workspaceLimitError();
}

// Without the snapshot format (a page assembled without it) records keep the texts they have.
function serializeLiveWorkspaceSnapshot() {
  return typeof serializeWorkspaceSnapshot === "function" ? serializeWorkspaceSnapshot() : "";
}

const WORKSPACE_LOAD_OPTIONS = Object.freeze({
  silent: true,
  preserveLabels: true,
  preserveCsvLabels: true,
  preserveTheme: true,
  preserveFontSize: true,
  preserveGeneralSettings: true,
});

function loadWorkspaceContent(input, options = WORKSPACE_LOAD_OPTIONS) {
  if (typeof loadProjectFromJson !== "function") throw new Error("Workspace snapshots are unavailable.");
  workspaceLoadDepth += 1;
  try {
    return loadProjectFromJson(input, { ...options });
  } finally {
    workspaceLoadDepth -= 1;
  }
}

// Empties the live workspace. Labels, imported labels and the evidence ledger belong to every
// workspace, so they stay.
function clearLiveWorkspaceKeepingSharedData() {
  if (typeof clearProjectData !== "function") return;
  const csvLabels = state.csvLabels;
  workspaceLoadDepth += 1;
  try {
    clearProjectData({ preserveLabels: true });
  } finally {
    workspaceLoadDepth -= 1;
    state.csvLabels = csvLabels && typeof csvLabels === "object" ? csvLabels : {};
  }
}

function finishInlineTextEditing() {
  if (typeof finishActiveTextElementEditSession === "function") finishActiveTextElementEditSession();
}

function redrawWorkspaceView() {
  if (typeof refreshAllPanels === "function") refreshAllPanels();
  if (typeof requestRender === "function") requestRender(true);
}

function autosaveWorkspaceEnabled() {
  return !(state.settings && state.settings.autoSaveWorkspace === false);
}

// ----- Titles and names ------------------------------------------------------------------

function workspaceTitleTreatment(name) {
  return String(name ?? "")
    .trim()
    .replace(/\.(json|csv)$/i, "")
    .replace(/[_-]+/g, " ")
    .trim();
}

function workspaceTitleFromName(name, fallback = "Workspace") {
  const title = workspaceTitleTreatment(name);
  if (!title || title.toLowerCase() === workspaceTitleTreatment(PROJECT_DEFAULT_FILE_NAME).toLowerCase()) return fallback;
  return title;
}

function projectFileNameFromSource(sourceName, fallback = PROJECT_DEFAULT_FILE_NAME) {
  const base = workspaceTitleFromName(sourceName, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return base ? `${base}.json` : fallback;
}

function defaultWorkspaceTitle(id) {
  const number = Math.floor(Number(id));
  return `Workspace ${Number.isFinite(number) ? Math.max(1, number) : 1}`;
}

function nextDefaultWorkspaceTitle() {
  const used = new Set();
  for (const record of state.workspaces.items) {
    const match = /^workspace\s+(\d+)$/i.exec(String(record && record.title ? record.title : "").trim());
    if (match) used.add(Number(match[1]));
  }
  let n = 1;
  while (used.has(n)) n += 1;
  return `Workspace ${n}`;
}

function currentWorkspaceDisplayName() {
  const record = getActiveWorkspaceRecord();
  if (record && record.title) return record.title;
  return workspaceTitleFromName(state.io.projectFileName, "Workspace");
}

function currentWorkspaceProjectFileName() {
  return state.io.projectFileName || PROJECT_DEFAULT_FILE_NAME;
}

// ----- Records ---------------------------------------------------------------------------

function emptyWorkspaceSnapshotFor(projectFileName) {
  return createEmptyPersistedWorkspaceProjectSnapshot(projectFileName);
}

function createWorkspaceRecord(options = {}) {
  const workspaces = state.workspaces;
  const stored = typeof options.id === "number" && Number.isFinite(options.id);
  const id = stored ? options.id : workspaces.nextId;
  const title = workspaceTitleFromName(options.title, stored ? defaultWorkspaceTitle(id) : nextDefaultWorkspaceTitle());
  const projectFileName = typeof options.projectFileName === "string" && options.projectFileName.trim()
    ? options.projectFileName.trim()
    : projectFileNameFromSource(title);
  const snapshot = typeof options.snapshot === "string" && options.snapshot ? options.snapshot : emptyWorkspaceSnapshotFor(projectFileName);
  workspaces.nextId = Math.max(Number(workspaces.nextId) || 1, id + 1);
  return trackWorkspaceSnapshot({
    id,
    title,
    snapshot,
    history: null,
    io: { projectFileHandle: options.projectFileHandle || null },
  });
}

// A serial that changes with every assignment to a record's snapshot: whoever keeps work made
// from a snapshot text checks the serial, since comparing two large texts reads both whole.
const workspaceSnapshotSerials = new WeakMap();
let nextWorkspaceSnapshotSerial = 1;

function trackWorkspaceSnapshot(record) {
  let text = record.snapshot;
  const tracked = { serial: nextWorkspaceSnapshotSerial++, get: () => text, parts: null };
  workspaceSnapshotSerials.set(record, tracked);
  Object.defineProperty(record, "snapshot", {
    enumerable: true,
    configurable: true,
    get: tracked.get,
    set: (value) => {
      text = value;
      tracked.serial = nextWorkspaceSnapshotSerial++;
      tracked.parts = null;
    },
  });
  return record;
}

// The record's snapshot serial, or null for an object whose snapshot is a plain property.
function workspaceSnapshotSerial(record) {
  if (!record || typeof record !== "object") return null;
  const tracked = workspaceSnapshotSerials.get(record);
  if (!tracked) return null;
  // Redefined as some other property, the serial no longer follows it.
  const descriptor = Object.getOwnPropertyDescriptor(record, "snapshot");
  return descriptor && descriptor.get === tracked.get ? tracked.serial : null;
}

// How the record's snapshot text was written (writtenSnapshotTextParts), when it was set together
// with them; null once anything else is assigned.
function workspaceSnapshotParts(record) {
  if (workspaceSnapshotSerial(record) === null) return null;
  return workspaceSnapshotSerials.get(record).parts || null;
}

function setWorkspaceSnapshot(record, text, parts) {
  record.snapshot = text;
  const tracked = workspaceSnapshotSerial(record) === null ? null : workspaceSnapshotSerials.get(record);
  if (tracked) tracked.parts = parts || null;
}

// The live workspace's text with its parts, paired as it is written.
function serializeLiveWorkspaceSnapshotWithParts() {
  const text = serializeLiveWorkspaceSnapshot();
  const parts = typeof writtenSnapshotTextParts === "function" ? writtenSnapshotTextParts(text) : null;
  return { text, parts };
}

function getActiveWorkspaceRecord() {
  return findWorkspaceRecord(state.workspaces.activeId);
}

function findWorkspaceRecord(id) {
  if (id === null || id === undefined) return null;
  return state.workspaces.items.find((record) => record && record.id === id) || null;
}

function ensureWorkspaceState() {
  const workspaces = state.workspaces;
  if (!Array.isArray(workspaces.items)) workspaces.items = [];
  if (!Number.isSafeInteger(workspaces.nextId) || workspaces.nextId < 1) workspaces.nextId = 1;
  if (workspaces.items.length) {
    if (!findWorkspaceRecord(workspaces.activeId)) workspaces.activeId = workspaces.items[0].id;
    return getActiveWorkspaceRecord();
  }
  const fileName = state.io.projectFileName;
  const title = workspaceTitleFromName(fileName, nextDefaultWorkspaceTitle());
  const record = createWorkspaceRecord({
    title,
    projectFileName: fileName || projectFileNameFromSource(title),
    snapshot: serializeLiveWorkspaceSnapshot(),
    projectFileHandle: state.io.projectFileHandle,
  });
  workspaces.items = [record];
  workspaces.activeId = record.id;
  return record;
}

function syncActiveWorkspaceRecord(options = {}) {
  const record = getActiveWorkspaceRecord();
  if (!record) return null;
  const given = typeof options.workspaceSnapshot === "string" && options.workspaceSnapshot;
  const written = given ? { text: options.workspaceSnapshot, parts: options.workspaceSnapshotParts || null } : serializeLiveWorkspaceSnapshotWithParts();
  const snapshot = written.text;
  if (snapshot) setWorkspaceSnapshot(record, snapshot, written.parts);
  record.history = options.historyState && typeof options.historyState === "object"
    ? options.historyState
    : captureHistoryState({ currentSnapshot: snapshot });
  record.io = { ...(record.io || {}), projectFileHandle: state.io.projectFileHandle || null };
  return record;
}

function updateActiveWorkspacePresentation(options = {}) {
  const record = getActiveWorkspaceRecord();
  if (record && typeof options.title === "string" && options.title.trim()) {
    record.title = workspaceTitleFromName(options.title, record.title);
  }
  if (typeof options.projectFileName === "string" && options.projectFileName.trim()) {
    state.io.projectFileName = options.projectFileName.trim();
  }
  if (Object.prototype.hasOwnProperty.call(options, "projectFileHandle")) {
    state.io.projectFileHandle = options.projectFileHandle || null;
    if (record) record.io = { ...(record.io || {}), projectFileHandle: options.projectFileHandle || null };
  }
  renderWorkspaceTabs();
}

// ----- Closed desktop tabs ---------------------------------------------------------------

function getClosedInvestigationWorkspaceIds() {
  const map = state.ui.closedInvestigationWorkspaceIds;
  if (!map || typeof map !== "object") state.ui.closedInvestigationWorkspaceIds = {};
  return state.ui.closedInvestigationWorkspaceIds;
}

function isInvestigationWorkspaceTabClosed(id) {
  if (!isInvestigationWorkspaceSessionRuntime()) return false;
  return getClosedInvestigationWorkspaceIds()[String(id)] === true;
}

function setInvestigationWorkspaceTabClosed(id, closed) {
  const map = getClosedInvestigationWorkspaceIds();
  if (closed && isInvestigationWorkspaceSessionRuntime()) map[String(id)] = true;
  else delete map[String(id)];
}

function clearClosedInvestigationWorkspaceTabs() {
  state.ui.closedInvestigationWorkspaceIds = {};
}

function visibleWorkspaceRecords() {
  const items = state.workspaces.items;
  if (!isInvestigationWorkspaceSessionRuntime()) return items.slice();
  const visible = items.filter((record) => !isInvestigationWorkspaceTabClosed(record.id));
  if (!visible.length && items.length) {
    clearClosedInvestigationWorkspaceTabs();
    return items.slice();
  }
  return visible;
}

function visibleWorkspaceCount() {
  return visibleWorkspaceRecords().length;
}

// ----- Content tests ---------------------------------------------------------------------

const WORKSPACE_CONTENT_LISTS = Object.freeze(["datasets", "transactions", "customElements"]);
const WORKSPACE_CONTENT_MAPS = Object.freeze([
  "csvLabels", "clusterLabels", "nodeNotes", "manualNodes", "nodeChains", "nodeNetworks", "nodePositions",
  "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules", "hiddenTransactions",
]);

function objectHasEntries(value) {
  if (!value || typeof value !== "object") return false;
  for (const key in value) if (Object.prototype.hasOwnProperty.call(value, key)) return true;
  return false;
}

function reportDraftCarriesContent(draft) {
  if (typeof reportDraftHasContent === "function") return Boolean(reportDraftHasContent(draft));
  if (!draft || typeof draft !== "object") return false;
  return ["preparedBy", "reference", "executiveSummary", "findings", "conclusion", "limitations"]
    .some((key) => typeof draft[key] === "string" && draft[key].trim() !== "");
}

function projectDataHasContent(source, includeTokenPalette) {
  if (!source || typeof source !== "object") return false;
  for (const key of WORKSPACE_CONTENT_LISTS) if (Array.isArray(source[key]) && source[key].length) return true;
  if (reportDraftCarriesContent(source.reportDraft)) return true;
  for (const key of WORKSPACE_CONTENT_MAPS) if (objectHasEntries(source[key])) return true;
  return includeTokenPalette && objectHasEntries(source.tokenPalette);
}

// A text that cannot be read counts as content, so closing can never delete it.
function workspaceSnapshotHasContent(snapshot) {
  if (typeof snapshot !== "string" || !snapshot) return false;
  try {
    return projectDataHasContent(JSON.parse(snapshot), true);
  } catch {
    return true;
  }
}

function workspaceRecordHasContent(record) {
  return Boolean(record) && workspaceSnapshotHasContent(record.snapshot);
}

function liveWorkspaceHasContent() {
  return projectDataHasContent(state, false);
}

function workspaceCloseRequiresConfirmation(id) {
  const record = findWorkspaceRecord(id);
  if (!record) return false;
  if (record.id !== state.workspaces.activeId) return workspaceRecordHasContent(record);
  try {
    const text = serializeLiveWorkspaceSnapshot();
    return text ? workspaceSnapshotHasContent(text) : liveWorkspaceHasContent();
  } catch {
    return true;
  }
}

// ----- Persistence coordinator -----------------------------------------------------------

function ensurePersistenceCoordinatorState() {
  const ui = state.ui;
  if (!Number.isSafeInteger(ui.persistenceGeneration) || ui.persistenceGeneration < 0) ui.persistenceGeneration = 0;
  if (!ui.persistenceMetrics || typeof ui.persistenceMetrics !== "object") ui.persistenceMetrics = {};
  for (const [name, value] of Object.entries(persistenceMetricDefaults)) {
    if (!Number.isFinite(ui.persistenceMetrics[name])) ui.persistenceMetrics[name] = value;
  }
  return ui;
}

function getPersistenceGeneration() {
  return ensurePersistenceCoordinatorState().persistenceGeneration;
}

function invalidatePersistenceSnapshotCache(options = {}) {
  const ui = state.ui;
  const textEditing = options.textEditing === true;
  ui.persistenceWorkspaceSnapshot = "";
  ui.persistenceWorkspaceSnapshotGeneration = -1;
  ui.persistenceWorkspaceSnapshotWorkspaceId = null;
  ui.persistenceAppSnapshot = "";
  ui.persistenceAppSnapshotPieces = null;
  ui.persistenceAppSnapshotGeneration = -1;
  ui.persistenceAppSnapshotWorkspaceId = null;
  ui.persistenceSharedSnapshotTextOnly = textEditing;
  if (!textEditing) ui.persistenceSharedSnapshot = null;
}

function bumpPersistenceGeneration(options = {}) {
  const ui = ensurePersistenceCoordinatorState();
  if (ui.persistenceGeneration >= PERSISTENCE_GENERATION_LIMIT) throw new Error("Persistence generation limit reached.");
  ui.persistenceGeneration += 1;
  invalidatePersistenceSnapshotCache({ textEditing: options && options.textEditing === true });
  recordPersistenceOperation("dirtyMarks");
  return ui.persistenceGeneration;
}

function resetPersistenceCoordinatorGeneration(generation, options = {}) {
  const ui = ensurePersistenceCoordinatorState();
  forgetDepartedWorkspace();
  ui.persistenceGeneration = Number.isSafeInteger(generation) && generation >= 0 ? generation : 0;
  invalidatePersistenceSnapshotCache({ textEditing: false });
  if (!(options && options.preserveAttributionEvidenceCache)) ui.persistenceAttributionEvidenceCache = null;
  return ui.persistenceGeneration;
}

function seedWorkspaceSnapshotCache(text, generation, workspaceId) {
  const ui = state.ui;
  ui.persistenceWorkspaceSnapshot = text;
  ui.persistenceWorkspaceSnapshotGeneration = generation;
  ui.persistenceWorkspaceSnapshotWorkspaceId = workspaceId;
  ui.persistenceAppSnapshot = "";
  ui.persistenceAppSnapshotPieces = null;
  ui.persistenceAppSnapshotGeneration = -1;
  ui.persistenceAppSnapshotWorkspaceId = null;
}

function captureActiveWorkspaceSnapshotForGeneration(generation, options = {}) {
  flushPendingWorkspaceSnapshot();
  ensureWorkspaceState();
  const record = getActiveWorkspaceRecord();
  if (!record) return "";
  const ui = ensurePersistenceCoordinatorState();
  const g = Number.isSafeInteger(generation) ? generation : ui.persistenceGeneration;
  if (!(options && options.force) && ui.persistenceWorkspaceSnapshot
    && ui.persistenceWorkspaceSnapshotGeneration === g && ui.persistenceWorkspaceSnapshotWorkspaceId === record.id) {
    return ui.persistenceWorkspaceSnapshot;
  }
  const { text, parts } = serializeLiveWorkspaceSnapshotWithParts();
  const historyState = captureHistoryState({ currentSnapshot: text });
  syncActiveWorkspaceRecord({ workspaceSnapshot: text, workspaceSnapshotParts: parts, historyState });
  seedWorkspaceSnapshotCache(text, g, record.id);
  return text;
}

function captureAppStorageSnapshotForGeneration(generation, options = {}) {
  const ui = ensurePersistenceCoordinatorState();
  const g = Number.isSafeInteger(generation) ? generation : ui.persistenceGeneration;
  const force = Boolean(options && options.force);
  ensureWorkspaceState();
  const activeId = state.workspaces.activeId;
  if (!force && ui.persistenceAppSnapshot && ui.persistenceAppSnapshotGeneration === g && ui.persistenceAppSnapshotWorkspaceId === activeId) {
    return ui.persistenceAppSnapshot;
  }
  captureActiveWorkspaceSnapshotForGeneration(g, { force });
  const text = buildAppStorageSnapshot();
  ui.persistenceAppSnapshot = text;
  // The pieces of this very text, paired now: finding them later by comparing texts would read
  // megabytes in engines that join a text made of pieces to compare it.
  const built = typeof lastAppStorageSnapshotPieces === "undefined" ? null : lastAppStorageSnapshotPieces;
  ui.persistenceAppSnapshotPieces = built && Array.isArray(built.pieces) ? built.pieces : null;
  ui.persistenceAppSnapshotGeneration = g;
  ui.persistenceAppSnapshotWorkspaceId = activeId;
  return text;
}

// A change saved without an undo step becomes the new undo baseline (see refreshHistoryBaseline).
function historyBaselineFollowsPersist(options) {
  if (options.refreshHistoryBaseline === false || options.textEditing === true) return false;
  if (workspaceLoadDepth > 0 || !state.history || state.history.isApplying) return false;
  if (typeof refreshHistoryBaseline !== "function") return false;
  return Boolean(state.history.currentSnapshot);
}

// Serialising the workspace for its undo step or baseline waits until the frame that shows the
// change is out: an edit's answer on screen must not wait for the text. Every change before that
// point shares the one serialisation and, when any of them records one, the one undo step.
// Readers of the snapshot, the history or the stored record flush first, and so does the next
// user input, so two actions of the user never fold into one undo step.
let pendingWorkspaceSnapshot = null;
// The frame callback, its follow-up task and the fallback timer of the armed flush.
let pendingWorkspaceSnapshotTimers = null;

function disarmPendingWorkspaceSnapshotFlush() {
  const timers = pendingWorkspaceSnapshotTimers;
  if (!timers) return;
  pendingWorkspaceSnapshotTimers = null;
  if (timers.frame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(timers.frame);
  if (timers.task !== null) clearTimeout(timers.task);
  if (timers.fallback !== null) clearTimeout(timers.fallback);
  if (timers.rewatch !== null) clearTimeout(timers.rewatch);
}

// The records' text of a large workspace takes long to write: it is made in slices of this many
// milliseconds, each its own task, before the flush itself, so the page stays responsive.
const PENDING_WORKSPACE_SNAPSHOT_SLICE_MS = 12;

function armPendingWorkspaceSnapshotFlush() {
  if (pendingWorkspaceSnapshotTimers) return;
  // drawing: a frame callback found the graph frame still to come (drawn in that frame or a
  // later one); frameOut: a later frame callback found none, so the drawn frame is out.
  // askedWhileToCome: the frame callback was asked for while a graph frame was still to come;
  // rewatch: the task that asks for the next frame callback after one that found a frame to come.
  const timers = { frame: null, task: null, fallback: null, fallbacks: 0, drawing: false, frameOut: false, shown: false, askedWhileToCome: false, rewatch: null };
  pendingWorkspaceSnapshotTimers = timers;
  const frameToComeNow = () => typeof graphFrameStillToCome === "function" && graphFrameStillToCome();
  // Frame callbacks run in the order they were asked for: one asked for while a graph frame was
  // still to come runs after that frame is drawn, in the same frame, and finds it gone although
  // it is only now on its way to the screen.
  const watchFrame = () => {
    if (timers.frame !== null || typeof requestAnimationFrame !== "function") return;
    timers.askedWhileToCome = frameToComeNow();
    timers.frame = requestAnimationFrame(afterFrame);
  };
  const step = (fromFallback = false) => {
    if (pendingWorkspaceSnapshotTimers !== timers) return;
    if (timers.task !== null) clearTimeout(timers.task);
    timers.task = null;
    // An input came in after the last frame and its frame is still to come: this waits until
    // that frame is out too; so does a fallback falling due right after the drawn frame, before
    // the next one. The fallback timer still runs it in time, frames or not (a hidden page draws
    // none).
    const frameToCome = frameToComeNow();
    if (timers.fallback !== null && (frameToCome || (timers.drawing && !timers.frameOut))
      && typeof requestAnimationFrame === "function" && !(fromFallback && timers.fallbacks >= PENDING_WORKSPACE_SNAPSHOT_FALLBACKS)) {
      if (frameToCome) {
        timers.drawing = true;
        timers.frameOut = false;
      }
      if (timers.rewatch === null) watchFrame();
      if (fromFallback) armFallback();
      return;
    }
    // A frame callback that ran after the graph frame was drawn in the same frame cannot tell it
    // is still on its way to the screen: the slices begin after the next frame, so none holds it
    // back.
    if (timers.fallback !== null && !timers.drawing && !timers.shown && !fromFallback && typeof requestAnimationFrame === "function") {
      timers.shown = true;
      watchFrame();
      return;
    }
    if (timers.fallback !== null) clearTimeout(timers.fallback);
    timers.fallback = null;
    const ready = typeof prepareSerializedTransactionsText !== "function"
      || prepareSerializedTransactionsText(state.transactions, performance.now() + PENDING_WORKSPACE_SNAPSHOT_SLICE_MS);
    if (ready) flushPendingWorkspaceSnapshot();
    else timers.task = setTimeout(step, 0);
  };
  // The frame that draws the change runs its callback after this one: the text is made in a task
  // after the frame that follows it, once the drawn frame is on screen, not between the two.
  const afterFrame = () => {
    timers.frame = null;
    if (frameToComeNow() || timers.askedWhileToCome) {
      timers.drawing = true;
      timers.frameOut = false;
      // The next callback is asked for from a task after this frame: a graph frame drawn later
      // in this frame is drawn by then, and one still to come is known to be.
      if (timers.rewatch === null) {
        timers.rewatch = setTimeout(() => {
          timers.rewatch = null;
          if (pendingWorkspaceSnapshotTimers === timers) watchFrame();
        }, 0);
      }
      return;
    }
    timers.frameOut = true;
    if (timers.task === null) timers.task = setTimeout(step, 0);
  };
  const armFallback = () => {
    timers.fallbacks += 1;
    timers.fallback = setTimeout(() => step(true), PENDING_WORKSPACE_SNAPSHOT_FALLBACK_MS);
  };
  // A task after the next frame; a hidden page gets no frames, so a plain timer backs it up.
  watchFrame();
  armFallback();
}

// Whether the serialisation still owed only moves the undo baseline: no undo step waits on it.
function pendingWorkspaceSnapshotOnlyMovesBaseline() {
  return pendingWorkspaceSnapshot !== null && pendingWorkspaceSnapshot.history !== true;
}

// True while an armed flush still has records' text to make in slices.
function pendingWorkspaceSnapshotArmed() {
  if (!pendingWorkspaceSnapshot || !pendingWorkspaceSnapshotTimers) return false;
  return typeof serializedTransactionsTextReady === "function" && !serializedTransactionsTextReady(state.transactions);
}

function deferWorkspaceSnapshot(kind) {
  const pending = pendingWorkspaceSnapshot || (pendingWorkspaceSnapshot = { history: false, baseline: false });
  pending[kind] = true;
  armPendingWorkspaceSnapshotFlush();
}

function flushPendingWorkspaceSnapshot() {
  disarmPendingWorkspaceSnapshotFlush();
  const pending = pendingWorkspaceSnapshot;
  if (!pending) return false;
  pendingWorkspaceSnapshot = null;
  try {
    ensureWorkspaceState();
    const generation = getPersistenceGeneration();
    const { text, parts } = serializeLiveWorkspaceSnapshotWithParts();
    if (pending.history) {
      if (typeof recordHistorySnapshot === "function") recordHistorySnapshot(text, parts);
    } else if (pending.baseline && state.history && !state.history.isApplying && typeof refreshHistoryBaseline === "function") {
      refreshHistoryBaseline(text, parts);
    }
    const historyState = captureHistoryState({ currentSnapshot: text });
    syncActiveWorkspaceRecord({ workspaceSnapshot: text, workspaceSnapshotParts: parts, historyState });
    seedWorkspaceSnapshotCache(text, generation, state.workspaces.activeId);
  } catch (error) {
    workspaceStatus(`Local save warning: ${workspaceErrorText(error)}`, { tone: "warn" });
  }
  return true;
}

function investigationRecoveryDecisionPending() {
  return Boolean(state.ui.pendingInvestigationRecovery);
}

function persistToLocalStorage(options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  try {
    ensureWorkspaceState();
    const generation = bumpPersistenceGeneration({ textEditing: opts.textEditing === true });
    if (opts.recordHistory) deferWorkspaceSnapshot("history");
    else if (historyBaselineFollowsPersist(opts)) deferWorkspaceSnapshot("baseline");
    if (typeof markInvestigationDirty === "function" && markInvestigationDirty({ ...opts, generation }) === true) {
      return generation;
    }
    // A change refused while the recovery decision is pending stays in memory only: writing it
    // to the web view's own store would be a second copy nobody asked for.
    if (workspaceRuntimeIsDesktop() && investigationRecoveryDecisionPending()) return generation;
    if (typeof schedulePersistedAppSnapshotWrite === "function") schedulePersistedAppSnapshotWrite();
    if (opts.scheduleAutosave !== false) scheduleProjectAutosave();
    return generation;
  } catch (error) {
    workspaceStatus(`Local save warning: ${workspaceErrorText(error)}`, { tone: "warn" });
    return null;
  }
}

function commitStateChange(options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  if (opts.persist !== false) {
    persistToLocalStorage(opts.recordHistory ? { recordHistory: true } : {});
  }
  if (opts.render !== false && typeof requestRender === "function") requestRender(opts.resetProgressive === true);
}

function syncAllWorkspaceSnapshots() {
  return persistToLocalStorage({ scheduleAutosave: false });
}

function persistNodePositions() {
  const positions = state.nodePositions && typeof state.nodePositions === "object" ? state.nodePositions : (state.nodePositions = {});
  const nodes = state.graph && state.graph.nodes;
  if (!nodes || typeof nodes.forEach !== "function") return;
  nodes.forEach((node, id) => {
    if (!node || !Number.isFinite(node.x) || !Number.isFinite(node.y)) return;
    if (typeof shouldPersistNodePosition === "function" && !shouldPersistNodePosition(node, id)) return;
    positions[id] = { x: node.x, y: node.y };
  });
}

// ----- Browser autosave through a file handle --------------------------------------------

function clearScheduledProjectAutosave() {
  if (state.ui.projectAutosaveTimerId !== null && state.ui.projectAutosaveTimerId !== undefined) {
    clearTimeout(state.ui.projectAutosaveTimerId);
  }
  state.ui.projectAutosaveTimerId = null;
}

function projectAutosaveCanWrite() {
  return typeof supportsFileSystemAccess === "function" && Boolean(supportsFileSystemAccess()) && Boolean(state.io.projectFileHandle);
}

function scheduleProjectAutosave() {
  if (workspaceRuntimeIsDesktop()) {
    if (typeof scheduleInvestigationAutosave === "function") scheduleInvestigationAutosave();
    return;
  }
  if (!autosaveWorkspaceEnabled()) {
    clearScheduledProjectAutosave();
    return;
  }
  if (!projectAutosaveCanWrite()) return;
  if (state.ui.projectAutosaveTimerId !== null && state.ui.projectAutosaveTimerId !== undefined) return;
  recordPersistenceOperation("canonicalAutosaveSchedules");
  state.ui.projectAutosaveTimerId = setTimeout(() => {
    state.ui.projectAutosaveTimerId = null;
    writeProjectAutosave();
  }, PROJECT_AUTOSAVE_DELAY_MS);
}

function writeProjectAutosave() {
  let write;
  try {
    if (typeof serializeProject !== "function" || typeof saveProjectToDisk !== "function") return Promise.resolve(false);
    const text = serializeProject({ pretty: true });
    recordPersistenceOperation("canonicalWrites");
    write = Promise.resolve(saveProjectToDisk(text, { silent: true, requireExistingHandle: true }));
  } catch (error) {
    write = Promise.reject(error);
  }
  const tracked = write.catch((error) => {
    if (error && (error.name === "AbortError" || error.code === "ABORT_ERR")) return false;
    workspaceStatus(`Project autosave warning: ${workspaceErrorText(error)}`, { tone: "warn" });
    return false;
  }).finally(() => {
    if (state.ui.projectAutosavePromise === tracked) state.ui.projectAutosavePromise = null;
  });
  state.ui.projectAutosavePromise = tracked;
  return tracked;
}

async function waitForPendingProjectAutosave() {
  const pending = state.ui.projectAutosavePromise;
  if (pending && typeof pending.then === "function") await pending;
}

async function flushPendingProjectAutosave() {
  if (workspaceRuntimeIsDesktop()) {
    if (typeof flushPendingInvestigationSave === "function") await flushPendingInvestigationSave();
    return;
  }
  const pending = state.ui.projectAutosaveTimerId !== null && state.ui.projectAutosaveTimerId !== undefined;
  clearScheduledProjectAutosave();
  if (pending && projectAutosaveCanWrite()) writeProjectAutosave();
  await waitForPendingProjectAutosave();
}

// Switching and closing settle pending saves first. In the desktop runtime with autosave off the
// investigation file is written only by an explicit save: the journal alone keeps the change.
async function settlePendingWorkspaceWrites() {
  if (workspaceRuntimeIsDesktop() && !autosaveWorkspaceEnabled()) {
    if (typeof writePendingInvestigationRecovery === "function") await writePendingInvestigationRecovery({ background: true });
    return;
  }
  await flushPendingProjectAutosave();
}

// ----- Diagnostics -----------------------------------------------------------------------

function recordPersistenceOperation(name, amount = 1) {
  const metrics = ensurePersistenceCoordinatorState().persistenceMetrics;
  const key = String(name || "");
  if (!key) return;
  const add = Number(amount);
  metrics[key] = (Number.isFinite(metrics[key]) ? metrics[key] : 0) + (Number.isFinite(add) ? Math.max(0, add) : 0);
}

function getPersistenceOperationCounts() {
  return { ...ensurePersistenceCoordinatorState().persistenceMetrics };
}

function resetPersistenceOperationCounts() {
  state.ui.persistenceMetrics = { ...persistenceMetricDefaults };
}

function isPersistenceTimingEnabled() {
  return globalThis.__TAVLO_PERSISTENCE_TIMING__ === true;
}

function persistenceTimingNow() {
  if (typeof performance !== "undefined" && performance && typeof performance.now === "function") return performance.now();
  return Date.now();
}

function startPersistenceTiming() {
  return isPersistenceTimingEnabled() ? persistenceTimingNow() : null;
}

function recordPersistenceTiming(name, startedAt, details) {
  if (!isPersistenceTimingEnabled()) return;
  const key = String(name || "").trim();
  if (!key || typeof startedAt !== "number" || !Number.isFinite(startedAt)) return;
  const duration = Math.max(0, persistenceTimingNow() - startedAt);
  if (!state.ui.persistenceTimings || typeof state.ui.persistenceTimings !== "object") state.ui.persistenceTimings = {};
  const entry = state.ui.persistenceTimings[key] || (state.ui.persistenceTimings[key] = { count: 0, totalMs: 0, lastMs: 0, maxMs: 0, details: null });
  entry.count += 1;
  entry.totalMs += duration;
  entry.lastMs = duration;
  entry.maxMs = Math.max(entry.maxMs, duration);
  entry.details = details && typeof details === "object" ? { ...details } : null;
  if (typeof console !== "undefined" && typeof console.debug === "function") {
    console.debug(`[Tavlo persistence] ${key}`, `${duration.toFixed(3)} ms`, entry.details || {});
  }
}

function persistencePayloadByteLength(text) {
  if (!isPersistenceTimingEnabled() || typeof text !== "string") return 0;
  if (typeof TextEncoder === "function") return new TextEncoder().encode(text).length;
  return unescape(encodeURIComponent(text)).length;
}

function getPersistenceTimingMetrics() {
  const timings = state.ui.persistenceTimings && typeof state.ui.persistenceTimings === "object" ? state.ui.persistenceTimings : {};
  const copy = {};
  for (const [name, entry] of Object.entries(timings)) copy[name] = { ...entry, details: entry.details ? { ...entry.details } : null };
  return copy;
}

function resetPersistenceTimingMetrics() {
  state.ui.persistenceTimings = {};
}

// ----- Switching, creating, closing ------------------------------------------------------

// Makes `record` the live workspace: loads its snapshot, its handle and its history.
// The workspace left last stays live in memory, so switching back to it skips parsing and
// normalising its snapshot. It is used only while its record still holds the very text captured
// when it was left; any other change to the record (a rename, a restore) goes the full way.
let departedWorkspace = null;

const DEPARTED_WORKSPACE_KEYS = Object.freeze([
  "datasets", "transactions", "clusterLabels", "nodeNotes", "reportDraft", "manualNodes", "nodeChains", "nodeNetworks",
  "customElements", "nodePositions", "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules",
  "hiddenTransactions", "tokenPalette", "meta",
]);
const WORKSPACE_OWN_SETTING_KEYS = Object.freeze([
  "collapseLeaves", "showGrid", "layoutLocked", "timeFilterEnabled", "timeStartPct", "timeEndPct", "tracePathLimit",
]);

function forgetDepartedWorkspace() {
  departedWorkspace = null;
}

function keepDepartedWorkspace(record) {
  if (!record || typeof record.snapshot !== "string" || !record.snapshot) return null;
  const data = {};
  for (const key of DEPARTED_WORKSPACE_KEYS) data[key] = state[key];
  const settings = {};
  for (const key of WORKSPACE_OWN_SETTING_KEYS) settings[key] = state.settings[key];
  return {
    id: record.id,
    snapshot: record.snapshot,
    // Matched on the way back by the record's snapshot serial, when it has one, not by its text.
    snapshotSerial: workspaceSnapshotSerial(record),
    data,
    settings,
    view: { scale: state.view.scale, panX: state.view.panX, panY: state.view.panY },
    projectFileName: state.io.projectFileName,
  };
}

// Puts a kept workspace back the way a load of its snapshot would: cleared first, then its data,
// then a rebuild of the graph that keeps the stored layout.
function restoreDepartedWorkspace(kept) {
  if (typeof clearProjectData !== "function") return false;
  const csvLabels = state.csvLabels;
  workspaceLoadDepth += 1;
  try {
    clearProjectData({ preserveLabels: true });
    state.csvLabels = csvLabels;
    for (const key of DEPARTED_WORKSPACE_KEYS) state[key] = kept.data[key];
    // The snapshot never carries attribution selections; a load gives the empty state too.
    if (typeof createEmptyAttributionState === "function") state.attributionState = createEmptyAttributionState();
    state.expandedLeafClusters = {};
    Object.assign(state.settings, kept.settings);
    Object.assign(state.view, kept.view);
    state.io.projectFileName = kept.projectFileName;
    if (typeof applySettingsToControls === "function") applySettingsToControls();
    if (typeof resolveInvestigationImageAssetsForCurrentState === "function") {
      const pending = resolveInvestigationImageAssetsForCurrentState();
      if (pending && typeof pending.catch === "function") pending.catch(() => {});
    }
    if (typeof rebuildGraph === "function") rebuildGraph({ preserveLayout: true, recordHistory: false });
  } finally {
    workspaceLoadDepth -= 1;
  }
  return true;
}

function loadWorkspaceRecordIntoState(record, kept = null) {
  setInvestigationWorkspaceTabClosed(record.id, false);
  state.workspaces.activeId = record.id;
  const serial = workspaceSnapshotSerial(record);
  const warm = kept && kept.id === record.id
    && (serial !== null ? kept.snapshotSerial === serial : kept.snapshotSerial === null && kept.snapshot === record.snapshot);
  if (!(warm && restoreDepartedWorkspace(kept))) loadWorkspaceContent(record.snapshot);
  state.io.projectFileHandle = (record.io && record.io.projectFileHandle) || null;
  if (typeof restoreHistoryState === "function") restoreHistoryState(record.history);
}

async function switchWorkspace(id, options = {}) {
  ensureWorkspaceState();
  const target = findWorkspaceRecord(id);
  if (!target || target.id === state.workspaces.activeId) return false;
  finishInlineTextEditing();
  if (!options.skipSyncCurrent) {
    captureActiveWorkspaceSnapshotForGeneration(getPersistenceGeneration());
    recordPersistenceOperation("workspaceSwitchCaptures");
    await settlePendingWorkspaceWrites();
  }
  const previous = getActiveWorkspaceRecord();
  const arriving = departedWorkspace;
  const leaving = options.skipSyncCurrent ? null : keepDepartedWorkspace(previous);
  departedWorkspace = null;
  try {
    loadWorkspaceRecordIntoState(target, arriving);
  } catch (error) {
    // The target could not be read: stay where we were, with that workspace's own content.
    if (previous && previous !== target) {
      try {
        loadWorkspaceRecordIntoState(previous, leaving);
      } catch (restoreError) {
        console.error("Could not reload the previous workspace.", restoreError);
      }
    }
    renderWorkspaceTabs();
    redrawWorkspaceView();
    throw error;
  }
  departedWorkspace = leaving;
  renderWorkspaceTabs();
  redrawWorkspaceView();
  if (!options.skipPersist) persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  if (!options.silentStatus) workspaceStatus(`Switched to workspace ${quoteProjectName(target.title)}.`);
  return true;
}

// Appends an empty record and makes it live; the caller persists.
async function openFreshWorkspaceRecord(title, projectFileName) {
  assertWorkspaceCapacity(1);
  const record = createWorkspaceRecord({ title, projectFileName });
  state.workspaces.items.push(record);
  try {
    await switchWorkspace(record.id, { skipPersist: true, silentStatus: true });
  } catch (error) {
    // Nothing was left behind: the set stays as it was.
    const index = state.workspaces.items.indexOf(record);
    if (index >= 0) state.workspaces.items.splice(index, 1);
    renderWorkspaceTabs();
    throw error;
  }
  if (state.workspaces.activeId !== record.id) {
    // First workspace of the set: nothing was live to switch away from.
    state.workspaces.activeId = record.id;
    loadWorkspaceRecordIntoState(record);
  }
  return record;
}

async function createAndOpenNewWorkspace(options = {}) {
  ensureWorkspaceState();
  return openNewEmptyWorkspace(options.title);
}

// A workspace just made active starts with its own name, no file handle, a fresh undo history,
// and is stored and drawn at once.
function settleNewActiveWorkspace(record, title, projectFileName) {
  record.title = title;
  state.io.projectFileName = projectFileName;
  state.io.projectFileHandle = null;
  record.io = { projectFileHandle: null };
  if (typeof resetHistoryToCurrentState === "function") resetHistoryToCurrentState();
  syncActiveWorkspaceRecord({});
  persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  renderWorkspaceTabs();
  redrawWorkspaceView();
}

async function openNewEmptyWorkspace(requestedTitle) {
  const title = workspaceTitleFromName(requestedTitle, nextDefaultWorkspaceTitle());
  const projectFileName = projectFileNameFromSource(title);
  const record = await openFreshWorkspaceRecord(title, projectFileName);
  clearLiveWorkspaceKeepingSharedData();
  settleNewActiveWorkspace(record, title, projectFileName);
  return record;
}

function canCloseWorkspaceRecord(record, options = {}) {
  if (!record) return false;
  if (!isInvestigationWorkspaceSessionRuntime() || options.allowInvestigationWorkspaceRemoval) return true;
  if (isInvestigationWorkspaceTabClosed(record.id)) return false;
  if (workspaceRecordHasContentForClose(record)) {
    return visibleWorkspaceRecords().some((other) => other.id !== record.id);
  }
  return state.workspaces.items.length > 1;
}

function workspaceRecordHasContentForClose(record) {
  if (record.id === state.workspaces.activeId) return workspaceCloseRequiresConfirmation(record.id);
  return workspaceRecordHasContent(record);
}

function shouldRenderWorkspaceCloseButton(record) {
  return canCloseWorkspaceRecord(record, {});
}

function workspaceRemovalStatusMessage(title, deleteWorkspace) {
  return `${deleteWorkspace ? "Deleted workspace" : "Closed workspace"} ${quoteProjectName(title)}.`;
}

async function persistInvestigationWorkspaceRemovalIfNeeded(title, deleteWorkspace) {
  if (!workspaceRuntimeIsDesktop()) return true;
  if (!autosaveWorkspaceEnabled()) {
    // Autosave off: the removal reaches the journal only; an explicit save writes the file.
    if (typeof writePendingInvestigationRecovery === "function") await writePendingInvestigationRecovery({ background: true });
    return true;
  }
  let saved = false;
  try {
    if (typeof saveCurrentInvestigation === "function") saved = (await saveCurrentInvestigation({ silent: true, requireOpen: true })) !== false;
  } catch {
    saved = false;
  }
  if (!saved) {
    workspaceStatus(`Workspace ${deleteWorkspace ? "delete" : "close"} save warning: ${quoteProjectName(title)} was removed locally but could not be saved to the investigation.`, { force: true, tone: "warn" });
  }
  return saved;
}

async function closeWorkspaceById(id, options = {}) {
  ensureWorkspaceState();
  const record = findWorkspaceRecord(id);
  if (!record) return false;
  const wasActive = record.id === state.workspaces.activeId;
  if (wasActive) {
    finishInlineTextEditing();
    captureActiveWorkspaceSnapshotForGeneration(getPersistenceGeneration());
  }
  await settlePendingWorkspaceWrites();
  if (!canCloseWorkspaceRecord(record, options)) {
    workspaceStatus("At least one workspace tab must stay open.", { force: true, tone: "warn" });
    return false;
  }
  const desktopSession = isInvestigationWorkspaceSessionRuntime();
  if (desktopSession && !options.allowInvestigationWorkspaceRemoval && workspaceRecordHasContent(record)) {
    const visibleBefore = visibleWorkspaceRecords();
    const position = visibleBefore.findIndex((item) => item.id === record.id);
    setInvestigationWorkspaceTabClosed(record.id, true);
    if (wasActive) {
      const remaining = visibleWorkspaceRecords();
      const next = remaining[Math.min(Math.max(position, 0), remaining.length - 1)];
      if (next) await switchWorkspace(next.id, { skipSyncCurrent: true, skipPersist: true, silentStatus: true });
    }
    state.ui.renamingWorkspaceId = null;
    renderWorkspaceTabs();
    workspaceStatus(`Closed workspace tab ${quoteProjectName(record.title)}. It will reopen next time this investigation is opened.`);
    return true;
  }
  const items = state.workspaces.items;
  const index = items.indexOf(record);
  items.splice(index, 1);
  if (departedWorkspace && departedWorkspace.id === record.id) forgetDepartedWorkspace();
  setInvestigationWorkspaceTabClosed(record.id, false);
  if (!items.length) {
    state.workspaces.activeId = null;
    await openNewEmptyWorkspace(nextDefaultWorkspaceTitle());
  } else {
    if (wasActive) {
      // Prefer a visible tab at the same place; a hidden one comes back only when none is left.
      const visibleAfter = items.slice(index).find((item) => !isInvestigationWorkspaceTabClosed(item.id));
      const visibleBefore = items.slice(0, index).reverse().find((item) => !isInvestigationWorkspaceTabClosed(item.id));
      const next = visibleAfter || visibleBefore || items[Math.min(index, items.length - 1)];
      setInvestigationWorkspaceTabClosed(next.id, false);
      state.workspaces.activeId = next.id;
      const kept = departedWorkspace;
      forgetDepartedWorkspace();
      loadWorkspaceRecordIntoState(next, kept);
      redrawWorkspaceView();
    }
    state.ui.renamingWorkspaceId = null;
    renderWorkspaceTabs();
    persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  }
  state.ui.renamingWorkspaceId = null;
  renderWorkspaceTabs();
  if (!(await persistInvestigationWorkspaceRemovalIfNeeded(record.title, options.deleteWorkspace))) return true;
  workspaceStatus(workspaceRemovalStatusMessage(record.title, options.deleteWorkspace));
  return true;
}

// ----- Renaming and moving ---------------------------------------------------------------

function startWorkspaceRename(id) {
  if (!findWorkspaceRecord(id)) return false;
  state.ui.renamingWorkspaceId = id;
  renderWorkspaceTabs();
  return true;
}

function cancelWorkspaceRename() {
  state.ui.renamingWorkspaceId = null;
  renderWorkspaceTabs();
}

function finishWorkspaceRename(id, value, options = {}) {
  state.ui.renamingWorkspaceId = null;
  const record = findWorkspaceRecord(id);
  if (!record || options.canceled) {
    renderWorkspaceTabs();
    return false;
  }
  const before = record.title;
  renameWorkspace(id, value);
  if (record.title === before) return false;
  workspaceStatus(`Renamed workspace to ${quoteProjectName(record.title)}.`);
  return true;
}

function renameWorkspace(id, title) {
  const record = findWorkspaceRecord(id);
  if (!record) return false;
  const oldTitle = record.title;
  record.title = workspaceTitleFromName(title, oldTitle || defaultWorkspaceTitle(record.id));
  if (record.id === state.workspaces.activeId) {
    state.io.projectFileName = projectFileNameFromSource(record.title, state.io.projectFileName);
    syncActiveWorkspaceRecord({});
  } else {
    try {
      const parsed = JSON.parse(record.snapshot);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        parsed.projectName = projectFileNameFromSource(record.title, parsed.projectName);
        record.snapshot = JSON.stringify(parsed);
      }
    } catch (error) {
      console.warn("Workspace snapshot could not be renamed; its project name stays.", error);
    }
  }
  renderWorkspaceTabs();
  persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  return true;
}

function moveWorkspaceTab(id, targetId, options = {}) {
  if (typeof id !== "number" || typeof targetId !== "number" || id === targetId) return false;
  const items = state.workspaces.items;
  const from = items.findIndex((record) => record.id === id);
  const target = items.findIndex((record) => record.id === targetId);
  if (from < 0 || target < 0) return false;
  const [moved] = items.splice(from, 1);
  let index = target - (from < target ? 1 : 0) + (options.position === "after" ? 1 : 0);
  index = Math.max(0, Math.min(items.length, index));
  items.splice(index, 0, moved);
  renderWorkspaceTabs();
  if (!options.skipPersist) persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  return true;
}

// ----- Tab strip -------------------------------------------------------------------------

function buildWorkspaceTabElement(doc, record, activeId, renamingId) {
  const active = record.id === activeId;
  const renaming = record.id === renamingId;
  const tab = doc.createElement("div");
  tab.className = "workspace-tab";
  if (active) tab.classList.add("is-active");
  tab.setAttribute("role", "presentation");
  tab.setAttribute("aria-selected", active ? "true" : "false");
  tab.dataset.workspaceTab = String(record.id);
  if (renaming) {
    tab.classList.add("is-renaming");
    tab.draggable = false;
    const input = doc.createElement("input");
    input.className = "workspace-tab-rename";
    input.value = record.title;
    input.setAttribute("autocomplete", "off");
    input.spellcheck = false;
    input.setAttribute("spellcheck", "false");
    input.setAttribute("aria-label", `Rename ${record.title}`);
    input.dataset.workspaceRename = String(record.id);
    tab.appendChild(input);
    setTimeout(() => {
      if (state.ui.renamingWorkspaceId !== record.id || !input.isConnected) return;
      input.focus();
      input.select();
    }, 0);
  } else {
    tab.draggable = true;
    const label = doc.createElement("button");
    label.type = "button";
    label.className = "workspace-tab-label";
    label.textContent = record.title;
    label.title = record.title;
    label.setAttribute("role", "tab");
    label.setAttribute("aria-selected", active ? "true" : "false");
    label.tabIndex = active ? 0 : -1;
    label.dataset.workspaceLabel = String(record.id);
    tab.appendChild(label);
  }
  if (shouldRenderWorkspaceCloseButton(record)) {
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "workspace-tab-close";
    close.textContent = "×";
    close.title = `Close ${record.title}`;
    close.setAttribute("aria-label", `Close ${record.title}`);
    close.dataset.workspaceClose = String(record.id);
    tab.appendChild(close);
  }
  return tab;
}

function renderWorkspaceTabs() {
  const container = typeof dom === "object" && dom ? dom.workspaceTabs : null;
  if (!container || !container.ownerDocument) return;
  const doc = container.ownerDocument;
  const visible = visibleWorkspaceRecords();
  container.textContent = "";
  container.dataset.workspaceCount = String(visible.length);
  container.classList.toggle("workspace-tabs-compact", visible.length >= 7);
  container.classList.toggle("workspace-tabs-dense", visible.length >= 11);
  const activeId = state.workspaces.activeId;
  const renamingId = state.ui.renamingWorkspaceId;
  let activeTab = null;
  for (const record of visible) {
    const tab = buildWorkspaceTabElement(doc, record, activeId, renamingId);
    if (record.id === activeId) activeTab = tab;
    container.appendChild(tab);
  }
  if (dom.addWorkspaceBtn) container.appendChild(dom.addWorkspaceBtn);
  if (activeTab && typeof activeTab.scrollIntoView === "function") {
    const scroll = () => {
      if (activeTab.isConnected) activeTab.scrollIntoView({ block: "nearest", inline: "nearest" });
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(scroll);
    else setTimeout(scroll, 0);
  }
}

// ----- Restoring a stored set ------------------------------------------------------------

function appearanceNormalizers() {
  return {
    theme: normalizeTheme,
    fontSize: normalizeFontSize,
    accentColor: normalizeAccentColor,
    defaultNodeShape: normalizeDefaultNodeShape,
    defaultNodeSize: normalizeDefaultNodeSize,
  };
}

function restoredSettingsFrom(envelopeShared) {
  const prefs = loadDevicePreferences();
  const current = state.settings;
  const appearanceSource = prefs && prefs.appearance && typeof prefs.appearance === "object"
    ? prefs.appearance
    : (envelopeShared && envelopeShared.appearance) || {};
  const normalizers = appearanceNormalizers();
  const appearance = {};
  for (const key of ["theme", "fontSize", "accentColor", "defaultNodeShape"]) {
    const value = appearanceSource[key];
    appearance[key] = normalizers[key](value === undefined || value === null || value === "" ? current[key] : value);
  }
  appearance.defaultNodeSize = normalizers.defaultNodeSize(appearanceSource.defaultNodeSize === undefined ? current.defaultNodeSize : appearanceSource.defaultNodeSize);
  const generalSource = prefs && prefs.general && typeof prefs.general === "object"
    ? prefs.general
    : (envelopeShared && envelopeShared.general && typeof envelopeShared.general === "object" ? envelopeShared.general : current);
  return { ...current, ...getGeneralSettingsSnapshot(generalSource), ...appearance };
}

function applyRestoredAppearance() {
  const quiet = { persist: false, devicePersist: false };
  if (typeof applyTheme === "function") applyTheme(state.settings.theme, quiet);
  if (typeof applyFontSize === "function") applyFontSize(state.settings.fontSize, quiet);
  if (typeof applyAccentColor === "function") applyAccentColor(state.settings.accentColor, quiet);
}

function defaultRestoreEnvelope() {
  return {
    appVersion: APP_STORAGE_VERSION,
    activeWorkspaceId: 1,
    nextWorkspaceId: 2,
    shared: {
      labels: {},
      csvLabels: {},
      appearance: null,
      general: null,
      attributionEvidence: createEmptyAttributionEvidenceLedger(),
    },
    workspaces: [{ id: 1, title: "Workspace 1", snapshot: emptyWorkspaceSnapshotFor(PROJECT_DEFAULT_FILE_NAME) }],
  };
}

// `options.freshStartAllowed` is set only by the browser start-up: there, with the general setting
// restorePreviousWorkspace off, a new empty workspace opens beside the stored ones. The setting
// only decides which tab is active: the stored workspaces always come back, since the next write
// replaces the stored copies with whatever is in memory. An opened investigation opens its first tab.
function restoreAppStateFromStorage(raw, options = {}) {
  let normalized = raw && typeof raw === "object" && raw.parsed && typeof raw.parsed === "object" ? raw : null;
  if (!normalized && raw && typeof raw === "object" && typeof normalizePersistedAppStatePayload === "function") {
    normalized = normalizePersistedAppStatePayload(raw, { strict: false });
  }
  const envelope = normalized ? normalized.parsed : defaultRestoreEnvelope();
  forgetDepartedWorkspace();
  const warnings = normalized && Array.isArray(normalized.warnings) ? normalized.warnings.slice() : [];
  const shared = envelope.shared || {};

  state.labels = normalizeLabelMap(shared.labels);
  state.csvLabels = normalizeLabelMap(shared.csvLabels);
  const ledger = shared.attributionEvidence || defaultRestoreEnvelope().shared.attributionEvidence;
  state.attributionEvidence = normalizeAttributionEvidenceLedger(ledger);
  const settings = restoredSettingsFrom(shared);
  Object.keys(state.settings).forEach((key) => { delete state.settings[key]; });
  Object.assign(state.settings, settings);

  const workspaces = state.workspaces;
  const reopenLast = state.settings.restorePreviousWorkspace !== false;
  const freshStart = !reopenLast && Boolean(options && options.freshStartAllowed === true);
  workspaces.items = [];
  workspaces.activeId = null;
  workspaces.nextId = 1;
  // Ids stay as stored; the tab order is the stored order, which the user chose by moving tabs.
  for (const entry of Array.isArray(envelope.workspaces) ? envelope.workspaces : []) {
    const title = typeof entry.title === "string" ? entry.title : "";
    const snapshot = typeof entry.snapshot === "string" && entry.snapshot ? entry.snapshot : emptyWorkspaceSnapshotFor(projectFileNameFromSource(title));
    workspaces.items.push(createWorkspaceRecord({ id: entry.id, title, snapshot }));
  }
  if (!workspaces.items.length) workspaces.items.push(createWorkspaceRecord({ id: 1, title: "Workspace 1" }));
  let nextId = Math.max(1, Math.floor(Number(envelope.nextWorkspaceId)) || 1);
  for (const record of workspaces.items) nextId = Math.max(nextId, record.id + 1);
  workspaces.nextId = nextId;

  let launch = reopenLast ? state.settings.defaultWorkspaceOnLaunch : "first";
  if (freshStart) launch = "new";
  let active = null;
  let startedNewWorkspace = false;
  if (launch === "first") {
    active = workspaces.items[0];
  } else if (launch === "new") {
    // Reuse an untouched empty workspace instead of adding one on every start.
    const empty = workspaces.items.slice().reverse().find((record) => !workspaceRecordHasContent(record));
    if (empty) {
      active = empty;
    } else if (workspaces.items.length < WORKSPACE_LIMIT) {
      active = createWorkspaceRecord({ title: nextDefaultWorkspaceTitle() });
      workspaces.items.push(active);
    } else {
      workspaceStatus(WORKSPACE_LIMIT_MESSAGE, { tone: "warn", force: true });
    }
    startedNewWorkspace = freshStart && active !== null;
  }
  if (!active) active = workspaces.items.find((record) => record.id === envelope.activeWorkspaceId) || workspaces.items[0];
  workspaces.activeId = active.id;

  applyRestoredAppearance();
  let loaded = true;
  try {
    loadWorkspaceContent(active.snapshot);
  } catch (error) {
    // Forgiving normalisation has checked every snapshot; should one still fail to load, the
    // workspace starts empty and its stored text stays in the record untouched.
    loaded = false;
    warnings.push(`${active.title}: workspace snapshot could not be loaded (${workspaceErrorText(error)}).`);
    clearLiveWorkspaceKeepingSharedData();
  }
  state.io.projectFileHandle = null;
  if (typeof resetHistoryToCurrentState === "function") resetHistoryToCurrentState();
  if (loaded) syncActiveWorkspaceRecord({});
  renderWorkspaceTabs();
  return { warnings, startedNewWorkspace };
}

// ----- Incoming projects -----------------------------------------------------------------

async function prepareWorkspaceForIncomingProject(options = {}) {
  ensureWorkspaceState();
  const title = workspaceTitleFromName(options.title, nextDefaultWorkspaceTitle());
  const projectFileName = typeof options.projectFileName === "string" && options.projectFileName.trim()
    ? options.projectFileName.trim()
    : projectFileNameFromSource(title);
  const handle = options.projectFileHandle || null;
  if (!liveWorkspaceHasContent()) {
    updateActiveWorkspacePresentation({ title, projectFileName, projectFileHandle: handle });
    return false;
  }
  const record = await openFreshWorkspaceRecord(title, projectFileName);
  record.io = { projectFileHandle: handle };
  updateActiveWorkspacePresentation({ title, projectFileName, projectFileHandle: handle });
  return true;
}

function parseIncomingDocument(input, importLabel) {
  const parsed = typeof input === "string" ? JSON.parse(input) : input;
  const migrated = migrateProjectPayload(parsed);
  let packageLedger = null;
  if (migrated && typeof migrated === "object" && migrated.attributionEvidencePackage) {
    packageLedger = normalizeAttributionEvidenceLedger(migrated.attributionEvidencePackage);
  }
  const rawSource = typeof input === "string" ? input : JSON.stringify(input);
  const validation = { attributionEvidenceLedger: packageLedger || state.attributionEvidence };
  if (importLabel) validation.importLabel = importLabel;
  validateProjectPayload(migrated, rawSource, validation);
  return { document: migrated, packageLedger };
}

function mergedCsvLabels(documentLabels) {
  const own = normalizeLabelMap(documentLabels || {});
  return { ...(state.csvLabels || {}), ...own };
}

const INCOMING_PROJECT_LOAD_OPTIONS = Object.freeze({
  silent: true,
  preserveLabels: true,
  mergeLabels: true,
  preserveTheme: true,
  preserveFontSize: true,
  preserveGeneralSettings: true,
});

function loadedGraphIsEmpty() {
  const nodes = state.graph && state.graph.nodes;
  return !nodes || nodes.size === 0;
}

async function openProjectInWorkspace(input, options = {}) {
  const { document: doc } = parseIncomingDocument(input, "Project file");
  const fileName = typeof options.fileName === "string" ? options.fileName.trim() : "";
  const titleHint = typeof options.titleHint === "string" ? options.titleHint.trim() : "";
  const projectName = typeof doc.projectName === "string" ? doc.projectName.trim() : "";
  ensureWorkspaceState();
  const title = workspaceTitleFromName(fileName || titleHint || projectName, nextDefaultWorkspaceTitle());
  const projectFileName = fileName || projectName || projectFileNameFromSource(title);
  const handle = options.projectFileHandle || null;
  if (liveWorkspaceHasContent()) assertWorkspaceCapacity(1);
  await settlePendingWorkspaceWrites();
  const openedNew = await prepareWorkspaceForIncomingProject({ title, projectFileName, projectFileHandle: handle });
  // The load takes the document's imported labels as they stand, so the document carries the union.
  doc.csvLabels = mergedCsvLabels(doc.csvLabels);
  state.csvLabels = doc.csvLabels;
  loadWorkspaceContent(doc, INCOMING_PROJECT_LOAD_OPTIONS);
  updateActiveWorkspacePresentation({ title, projectFileName, projectFileHandle: handle });
  if (typeof resetHistoryToCurrentState === "function") resetHistoryToCurrentState();
  syncActiveWorkspaceRecord({});
  persistToLocalStorage({ scheduleAutosave: false, refreshHistoryBaseline: false });
  renderWorkspaceTabs();
  redrawWorkspaceView();
  const verb = options.silent && loadedGraphIsEmpty() ? "Loaded empty project" : "Loaded project";
  workspaceStatus(`${verb}${openedNew ? " in new workspace" : ""}: ${quoteProjectName(title)}`);
  return openedNew;
}

async function openWorkspaceSnapshotAsNewWorkspace(input, options = {}) {
  const { document: doc, packageLedger } = parseIncomingDocument(input, "");
  assertWorkspaceCapacity(1);
  let ledger = state.attributionEvidence;
  if (packageLedger && typeof mergeWorkspaceAttributionEvidencePackage === "function") {
    const merged = mergeWorkspaceAttributionEvidencePackage(state.attributionEvidence, packageLedger, doc.attributionState);
    if (merged && typeof merged === "object") {
      ledger = merged.ledger || merged.attributionEvidence || ledger;
      if (merged.attributionState) doc.attributionState = merged.attributionState;
    }
  }
  if (doc && typeof doc === "object") delete doc.attributionEvidencePackage;
  ensureWorkspaceState();
  const titleHint = typeof options.titleHint === "string" ? options.titleHint.trim() : "";
  const fileName = typeof options.fileName === "string" ? options.fileName.trim() : "";
  const projectName = typeof doc.projectName === "string" ? doc.projectName.trim() : "";
  const title = workspaceTitleFromName(titleHint || fileName || projectName, nextDefaultWorkspaceTitle());
  const projectFileName = fileName || projectName || projectFileNameFromSource(title);
  doc.csvLabels = mergedCsvLabels(doc.csvLabels);

  finishInlineTextEditing();
  await settlePendingWorkspaceWrites();
  captureActiveWorkspaceSnapshotForGeneration(getPersistenceGeneration(), { force: true });
  const previousActiveId = state.workspaces.activeId;
  state.attributionEvidence = ledger;

  const record = createWorkspaceRecord({ title, projectFileName, snapshot: JSON.stringify(doc) });
  state.workspaces.items.push(record);
  state.workspaces.activeId = record.id;
  const previousCsvLabels = state.csvLabels;
  state.csvLabels = doc.csvLabels;
  try {
    loadWorkspaceContent(doc, INCOMING_PROJECT_LOAD_OPTIONS);
  } catch (error) {
    // Validated above, so this is unexpected; still, leave the set as it was.
    state.workspaces.items.splice(state.workspaces.items.indexOf(record), 1);
    state.csvLabels = previousCsvLabels;
    const previous = state.workspaces.items.find((item) => item.id === previousActiveId);
    if (previous) loadWorkspaceRecordIntoState(previous);
    renderWorkspaceTabs();
    throw error;
  }
  settleNewActiveWorkspace(record, title, projectFileName);
  if (!options.silent) workspaceStatus(`Imported workspace: ${quoteProjectName(title)}.`);
  return record;
}
