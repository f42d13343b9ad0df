"use strict";
// Undo and redo over whole workspace snapshots. The live stacks in `state.history` belong to the
// active workspace; switching tabs parks them in the workspace's record (captureHistoryState) and
// brings the other workspace's back (restoreHistoryState).

const HISTORY_DEFAULT_MAX_ENTRIES = 80;
const HISTORY_MIN_MAX_ENTRIES = 10;
// Snapshot text kept across every workspace's stacks. Each entry is a whole workspace, so a
// hundred large workspaces would otherwise hold gigabytes; the oldest entries go first.
const HISTORY_MAX_TOTAL_SNAPSHOT_CHARS = 256 * 1024 * 1024;

// Orders entries across stacks and workspaces, so the byte bound can drop the oldest first.
let historyEntrySequence = 0;

// How each snapshot text was written (snapshotTextParts), kept beside the entries and the
// baseline in memory only: a step to a state with the live records then parses only the rest.
const historyEntryParts = new WeakMap();
let historyBaselineParts = null;

function writtenSnapshotParts(text) {
  return typeof snapshotTextParts === "function" ? snapshotTextParts(text) : null;
}

// Which history object, and which text, the baseline parts were set with. Only setHistoryBaseline
// assigns a baseline, so the parts are found by those, never by comparing the (large) texts.
let historyBaselineOwner = null;
let historyBaselineLength = -1;

function setHistoryBaseline(history, text, parts) {
  history.currentSnapshot = text;
  historyBaselineParts = parts || writtenSnapshotParts(text);
  historyBaselineOwner = history;
  historyBaselineLength = typeof text === "string" ? text.length : -1;
  // A later write of the same content then hands back this very text (see stringifySnapshotReusingTransactions).
  if (parts && typeof rememberSnapshotTextParts === "function") rememberSnapshotTextParts(parts);
  // The way back to this state should find its node maps read.
  if (historyBaselineParts && typeof readNodeMapsWhenIdle === "function") readNodeMapsWhenIdle(historyBaselineParts);
  readyHistoryStepsWhenIdle();
}

function historyBaselinePartsOf(history) {
  const parts = historyBaselineParts;
  const text = history.currentSnapshot;
  if (!parts || historyBaselineOwner !== history || typeof text !== "string") return null;
  return text.length === historyBaselineLength && parts.text.length === text.length ? parts : null;
}

// Whether two snapshot texts hold the same content; each parts record, when given, is how that
// very text was written. Texts written from the same records' text are compared by the texts of
// their other keys, so the large texts themselves are never read.
function sameSnapshotContent(a, aParts, b, bParts) {
  if (a.length !== b.length) return false;
  const aRecords = aParts && aParts.records ? aParts.records.deref() : undefined;
  if (aParts && bParts && aRecords !== undefined && aRecords === bParts.records.deref()) {
    if (aParts === bParts) return true;
    return aParts.recordsAt === bParts.recordsAt && aParts.pieces.length === bParts.pieces.length
      && aParts.pieces.every(([key, value], index) => key === bParts.pieces[index][0] && value === bParts.pieces[index][1]);
  }
  return a === b;
}

function historyStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function normalizeHistoryWorkspaceId(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return null;
  return Math.floor(value);
}

function getActiveHistoryWorkspaceId() {
  return normalizeHistoryWorkspaceId(state.workspaces ? state.workspaces.activeId : null);
}

function historyMaxEntries(value) {
  const number = Number(value);
  const limit = Number.isFinite(number) && number > 0 ? Math.floor(number) : HISTORY_DEFAULT_MAX_ENTRIES;
  return Math.max(HISTORY_MIN_MAX_ENTRIES, limit);
}

function createHistoryEntry(workspaceId, snapshot, parts) {
  historyEntrySequence += 1;
  const entry = { workspaceId, snapshot, sequence: historyEntrySequence };
  if (parts) historyEntryParts.set(entry, parts);
  return entry;
}

function isValidHistoryEntry(entry) {
  return Boolean(entry) && typeof entry === "object" && !Array.isArray(entry)
    && typeof entry.snapshot === "string" && entry.snapshot !== ""
    && normalizeHistoryWorkspaceId(entry.workspaceId) !== null;
}

function normalizeWorkspaceHistoryStack(stack, workspaceId) {
  if (!Array.isArray(stack)) return [];
  const owner = normalizeHistoryWorkspaceId(workspaceId);
  const result = [];
  for (const entry of stack) {
    if (!isValidHistoryEntry(entry)) continue;
    const id = normalizeHistoryWorkspaceId(entry.workspaceId);
    if (owner !== null && id !== owner) continue;
    const sequence = Number.isSafeInteger(entry.sequence) ? entry.sequence : (historyEntrySequence += 1);
    result.push(entry.workspaceId === id && entry.sequence === sequence ? entry : { workspaceId: id, snapshot: entry.snapshot, sequence });
  }
  return result;
}

function trimHistoryStack(stack, maxEntries) {
  const limit = historyMaxEntries(maxEntries);
  if (stack.length > limit) stack.splice(0, stack.length - limit);
  return stack;
}

function serializeHistorySnapshot() {
  return typeof serializeWorkspaceSnapshot === "function" ? serializeWorkspaceSnapshot() : "";
}

// The live workspace's text as the baseline, with the parts it was written from.
function setHistoryBaselineToLive(history) {
  const text = serializeHistorySnapshot();
  const parts = typeof writtenSnapshotTextParts === "function" ? writtenSnapshotTextParts(text) : null;
  setHistoryBaseline(history, text, parts);
}

// Every stack that holds history: the live pair, plus the parked pairs of the inactive workspaces
// (the active record's parked copy is stale while its history is live).
function collectHistoryStacks() {
  const stacks = [state.history.undoStack, state.history.redoStack];
  const activeId = state.workspaces ? state.workspaces.activeId : null;
  const items = state.workspaces && Array.isArray(state.workspaces.items) ? state.workspaces.items : [];
  for (const record of items) {
    if (!record || record.id === activeId || !record.history) continue;
    if (Array.isArray(record.history.undoStack)) stacks.push(record.history.undoStack);
    if (Array.isArray(record.history.redoStack)) stacks.push(record.history.redoStack);
  }
  return stacks;
}

function enforceHistoryMemoryBound(limit = HISTORY_MAX_TOTAL_SNAPSHOT_CHARS) {
  const stacks = collectHistoryStacks();
  // Parked and live stacks may share entry objects; count each text once.
  const seen = new Set();
  let total = 0;
  for (const stack of stacks) {
    for (const entry of stack) {
      if (!entry || seen.has(entry)) continue;
      seen.add(entry);
      total += typeof entry.snapshot === "string" ? entry.snapshot.length : 0;
    }
  }
  let dropped = 0;
  while (total > limit) {
    let oldest = null;
    for (const stack of stacks) {
      if (!stack.length) continue;
      if (!oldest || (stack[0].sequence || 0) < (oldest[0].sequence || 0)) oldest = stack;
    }
    if (!oldest) break;
    const entry = oldest.shift();
    dropped += 1;
    // A shared entry still lives in the other stack; only its last copy frees memory.
    if (!stacks.some((stack) => stack.includes(entry))) total -= entry && typeof entry.snapshot === "string" ? entry.snapshot.length : 0;
  }
  return dropped;
}

// A change whose undo step still waits for its frame lands before the stacks are read or moved.
function flushPendingHistorySnapshot() {
  if (typeof flushPendingWorkspaceSnapshot === "function") flushPendingWorkspaceSnapshot();
}

function resetHistoryToCurrentState() {
  flushPendingHistorySnapshot();
  const history = state.history;
  history.undoStack = [];
  history.redoStack = [];
  setHistoryBaselineToLive(history);
  history.workspaceId = getActiveHistoryWorkspaceId();
  history.isApplying = false;
  updateHistoryControls();
}

// Before every checkpoint, undo and redo; false refuses the operation.
function ensureActiveWorkspaceHistoryScope() {
  const history = state.history;
  const activeId = getActiveHistoryWorkspaceId();
  if (activeId === null) return true;
  const owner = normalizeHistoryWorkspaceId(history.workspaceId);
  if (owner !== null && owner !== activeId) {
    resetHistoryToCurrentState();
    return false;
  }
  history.workspaceId = activeId;
  history.undoStack = normalizeWorkspaceHistoryStack(history.undoStack, activeId);
  history.redoStack = normalizeWorkspaceHistoryStack(history.redoStack, activeId);
  if (owner === null && !(typeof history.currentSnapshot === "string" && history.currentSnapshot)) {
    setHistoryBaselineToLive(history);
  }
  return true;
}

function recordHistorySnapshot(snapshot, snapshotParts) {
  const history = state.history;
  if (history.isApplying) return false;
  if (!ensureActiveWorkspaceHistoryScope()) return false;
  let recorded = false;
  const text = typeof snapshot === "string" ? snapshot : "";
  if (!text) {
    // Nothing to record.
  } else if (!(typeof history.currentSnapshot === "string" && history.currentSnapshot)) {
    setHistoryBaseline(history, text, snapshotParts);
    history.workspaceId = getActiveHistoryWorkspaceId();
  } else if (!sameSnapshotContent(text, snapshotParts || null, history.currentSnapshot, historyBaselinePartsOf(history))) {
    const owner = normalizeHistoryWorkspaceId(history.workspaceId) || getActiveHistoryWorkspaceId() || 1;
    history.undoStack.push(createHistoryEntry(owner, history.currentSnapshot, historyBaselinePartsOf(history)));
    trimHistoryStack(history.undoStack, history.maxEntries);
    history.redoStack = [];
    setHistoryBaseline(history, text, snapshotParts);
    enforceHistoryMemoryBound();
    if (typeof recordPersistenceOperation === "function") recordPersistenceOperation("historyCheckpoints");
    recorded = true;
  }
  updateHistoryControls();
  return recorded;
}

// A change persisted without an undo step becomes part of the baseline, so undoing the next
// step returns to a state that still holds it.
function refreshHistoryBaseline(snapshot, snapshotParts) {
  const history = state.history;
  if (history.isApplying || typeof snapshot !== "string" || !snapshot) return false;
  const activeId = getActiveHistoryWorkspaceId();
  const owner = normalizeHistoryWorkspaceId(history.workspaceId);
  if (owner !== null && activeId !== null && owner !== activeId) return false;
  setHistoryBaseline(history, snapshot, snapshotParts);
  if (owner === null) history.workspaceId = activeId;
  return true;
}

// The entry's text parsed once, for the check and for the load.
function prepareHistorySnapshot(snapshot, parts) {
  if (typeof prepareSnapshotText === "function") return prepareSnapshotText(snapshot, parts);
  return { text: snapshot, kept: null, parsed: JSON.parse(snapshot) };
}

// Checks an entry before anything changes, so a bad entry leaves the workspace as it is.
function validateHistorySnapshot(prepared) {
  const parsed = prepared.parsed;
  if (typeof migrateProjectPayload === "function") {
    const migrated = migrateProjectPayload(parsed);
    if (typeof validateProjectPayload === "function") {
      validateProjectPayload(migrated, prepared.text, {
        uncountedMapEntries: prepared.kept ? prepared.kept.reusedEntries : 0,
        importLabel: "Workspace snapshot",
        attributionEvidenceLedger: state.attributionEvidence,
      });
      // The load need not check the same document against the same ledger again.
      prepared.validatedAgainst = state.attributionEvidence;
    }
  } else if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) {
    throw new Error("Project file must contain a JSON object.");
  }
}

// An undo step loads its snapshot as a workspace switch does: shared labels and settings stay.
function loadHistorySnapshot(snapshot, prepared) {
  if (typeof loadWorkspaceContent !== "function") throw new Error("Workspace snapshots are unavailable.");
  if (prepared && typeof WORKSPACE_LOAD_OPTIONS === "object") loadWorkspaceContent(snapshot, { ...WORKSPACE_LOAD_OPTIONS, prepared });
  else loadWorkspaceContent(snapshot);
}

function reapplyHistoryAppearance(kept) {
  const settings = state.settings;
  settings.fontSize = kept.fontSize;
  settings.accentColor = kept.accentColor;
  settings.showGrid = kept.showGrid;
  const quiet = { persist: false, devicePersist: false };
  if (typeof applyTheme === "function") applyTheme(kept.theme, quiet);
  if (typeof applyFontSize === "function") applyFontSize(kept.fontSize, quiet);
  if (typeof applyAccentColor === "function") applyAccentColor(kept.accentColor, quiet);
}

// The texts an undo and a redo would load next, and the live baseline (which the next edit puts
// on the undo stack), are made ready while the page is idle: parsed, checked and normalised into
// what the load installs (persistence.js prepareSnapshotDocument). A step takes that work only
// while nothing it read changed (the text, the records, the ledger) and does what is left itself.
const HISTORY_READY_STAGES = 3;
let readyHistorySteps = [];

function historyStepStillToReady(job) {
  return job.stage < HISTORY_READY_STAGES && !job.failed;
}

function readyHistoryStepHolds(job) {
  return typeof snapshotLoadInputsHold !== "function"
    || snapshotLoadInputsHold(job.inputs, job.prepared ? job.prepared.kept : null);
}

// Texts are matched by the parts they were written from (their length guards a mix-up), so two
// large texts of the same length are never compared; only texts without parts are.
function readyHistoryStepIsFor(job, text, parts) {
  if (job.text.length !== text.length) return false;
  if (job.parts || parts) return job.parts === (parts || null);
  return job.text === text;
}

function newReadyHistoryStep(text, parts) {
  return { text, parts: parts || null, stage: 0, failed: false, prepared: null, inputs: snapshotLoadInputs() };
}

// One stage of one text per call; false when nothing is left.
function readyNextHistoryStep() {
  // Work over records or a ledger that changed since starts again.
  readyHistorySteps = readyHistorySteps.map((job) => (job.stage > 0 && !readyHistoryStepHolds(job) ? newReadyHistoryStep(job.text, job.parts) : job));
  const job = readyHistorySteps.find(historyStepStillToReady);
  if (!job) return false;
  try {
    if (job.stage === 0) {
      job.inputs = snapshotLoadInputs();
      job.prepared = prepareHistorySnapshot(job.text, job.parts);
    } else if (job.stage === 1) {
      validateHistorySnapshot(job.prepared);
    } else if (typeof prepareSnapshotDocument === "function" && typeof WORKSPACE_LOAD_OPTIONS === "object") {
      prepareSnapshotDocument(job.prepared, WORKSPACE_LOAD_OPTIONS);
    }
    job.stage += 1;
  } catch {
    // The step itself meets the same error and handles it.
    job.failed = true;
  }
  return readyHistorySteps.some(historyStepStillToReady);
}

// Plans the texts to make ready after the stacks or the baseline changed; work already done
// for a text still wanted is kept.
function readyHistoryStepsWhenIdle() {
  if (typeof doSnapshotWorkWhenIdle !== "function" || typeof snapshotLoadInputs !== "function") return;
  const history = state.history;
  const wanted = [];
  for (const stack of [history.undoStack, history.redoStack]) {
    const entry = Array.isArray(stack) ? stack[stack.length - 1] : null;
    if (isValidHistoryEntry(entry)) wanted.push([entry.snapshot, historyEntryParts.get(entry)]);
  }
  if (typeof history.currentSnapshot === "string" && history.currentSnapshot) wanted.push([history.currentSnapshot, historyBaselinePartsOf(history)]);
  const earlier = readyHistorySteps;
  readyHistorySteps = [];
  for (const [text, parts] of wanted) {
    if (readyHistorySteps.some((job) => readyHistoryStepIsFor(job, text, parts))) continue;
    readyHistorySteps.push(earlier.find((job) => readyHistoryStepIsFor(job, text, parts)) || newReadyHistoryStep(text, parts));
  }
  doSnapshotWorkWhenIdle(readyHistorySteps.some(historyStepStillToReady) ? readyNextHistoryStep : null);
}

// The work done ahead for this text, when it still holds. Taken once: the load installs it.
function takeReadyHistoryStep(text, parts) {
  const job = readyHistorySteps.find((candidate) => readyHistoryStepIsFor(candidate, text, parts));
  if (!job) return null;
  readyHistorySteps = readyHistorySteps.filter((candidate) => candidate !== job);
  return !job.failed && job.stage > 0 && readyHistoryStepHolds(job) ? job : null;
}

// Loads a snapshot for undo or redo. On failure the previous content is loaded back, so the
// workspace never stays half-restored. Returns the error, or null on success.
function applySnapshotFromHistory(snapshot, previousSnapshot, parts, ready = null) {
  const history = state.history;
  const settings = state.settings;
  const theme = normalizeTheme(settings.theme);
  const kept = {
    theme,
    fontSize: normalizeFontSize(settings.fontSize),
    accentColor: normalizeAccentColor(settings.accentColor),
    showGrid: normalizeShowGridSetting(settings.showGrid, theme),
  };
  history.isApplying = true;
  const held = typeof holdAppearanceControlsSync === "function" ? holdAppearanceControlsSync : (work) => work();
  try {
    return held(() => applyPreparedHistorySnapshot(snapshot, previousSnapshot, parts, kept, ready));
  } catch (error) {
    return error || new Error("Unknown error.");
  } finally {
    history.isApplying = false;
  }
}

function applyPreparedHistorySnapshot(snapshot, previousSnapshot, parts, kept, ready) {
  const prepared = ready ? ready.prepared : prepareHistorySnapshot(snapshot, parts);
  if (!ready || ready.stage < 2) validateHistorySnapshot(prepared);
  try {
    loadHistorySnapshot(snapshot, prepared);
  } catch (error) {
    if (typeof previousSnapshot === "string" && previousSnapshot) {
      try {
        loadHistorySnapshot(previousSnapshot);
      } catch (restoreError) {
        console.error("Could not reload the workspace after a failed history step.", restoreError);
      }
    }
    throw error;
  }
  reapplyHistoryAppearance(kept);
  return null;
}

function historyErrorMessage(error) {
  if (error && typeof error === "object") return error.userMessage || error.message || String(error);
  return String(error);
}

function storeHistoryInActiveRecord(snapshot, parts) {
  if (typeof syncActiveWorkspaceRecord !== "function") return;
  const historyState = typeof captureHistoryState === "function" ? captureHistoryState({ currentSnapshot: snapshot }) : undefined;
  syncActiveWorkspaceRecord({ workspaceSnapshot: snapshot, workspaceSnapshotParts: parts || null, historyState });
}

// Undo and redo share one body: `from` is the stack popped, `to` the stack that receives the baseline.
function stepHistory(direction) {
  const undo = direction === "undo";
  const unavailable = undo ? "Undo unavailable for this workspace." : "Redo unavailable for this workspace.";
  flushPendingHistorySnapshot();
  const history = state.history;
  try {
    if (!ensureActiveWorkspaceHistoryScope()) {
      historyStatus(unavailable);
      updateHistoryControls();
      return false;
    }
  } catch (error) {
    historyStatus(`History restore error: ${historyErrorMessage(error)}`, { tone: "error", force: true });
    return false;
  }
  const from = undo ? history.undoStack : history.redoStack;
  if (!from.length) return false;
  const activeId = getActiveHistoryWorkspaceId();
  let index = from.length - 1;
  while (index >= 0 && activeId !== null && normalizeHistoryWorkspaceId(from[index].workspaceId) !== activeId) index -= 1;
  if (index < 0) {
    // Only other workspaces' entries were left: they can never apply here.
    from.length = 0;
    updateHistoryControls();
    historyStatus(unavailable);
    return false;
  }
  const entry = from[index];
  const previous = history.currentSnapshot;
  const previousParts = historyBaselinePartsOf(history);
  const entryParts = historyEntryParts.get(entry) || null;
  const error = applySnapshotFromHistory(entry.snapshot, previous, entryParts, takeReadyHistoryStep(entry.snapshot, entryParts));
  if (error) {
    // The workspace and baseline stay as they were, but the unreadable entry goes: left on top it
    // would fail every later step and hide the entries below it.
    from.splice(index, 1);
    updateHistoryControls();
    historyStatus(`History restore error: ${historyErrorMessage(error)}`, { tone: "error", force: true });
    return false;
  }
  from.length = index;
  const to = undo ? history.redoStack : history.undoStack;
  if (typeof previous === "string" && previous) {
    to.push(createHistoryEntry(activeId !== null ? activeId : (normalizeHistoryWorkspaceId(entry.workspaceId) || 1), previous, previousParts));
    trimHistoryStack(to, history.maxEntries);
  }
  setHistoryBaseline(history, entry.snapshot, entryParts);
  // The next undo goes to the entry now on top of the undo stack: its node maps are read while
  // the page is idle, so a run of undo steps finds them read.
  const next = history.undoStack[history.undoStack.length - 1];
  const nextParts = next ? historyEntryParts.get(next) : null;
  if (nextParts && typeof readNodeMapsWhenIdle === "function") readNodeMapsWhenIdle(nextParts);
  storeHistoryInActiveRecord(entry.snapshot, historyBaselinePartsOf(history));
  updateHistoryControls();
  historyStatus(undo ? "Undo applied." : "Redo applied.");
  return true;
}

function performUndoAction() {
  return stepHistory("undo");
}

function performRedoAction() {
  return stepHistory("redo");
}

function updateHistoryControls() {
  if (typeof dom !== "object" || !dom) return;
  const pairs = [[dom.railUndoBtn, state.history.undoStack, "Undo"], [dom.railRedoBtn, state.history.redoStack, "Redo"]];
  for (const [button, stack, name] of pairs) {
    if (!button) continue;
    const count = Array.isArray(stack) ? stack.length : 0;
    const tip = count ? `${name} (${count})` : name;
    button.disabled = count === 0;
    button.title = tip;
    button.setAttribute("aria-label", tip);
  }
}

// What a workspace record keeps of the live history when its tab is left.
function captureHistoryState(options = {}) {
  flushPendingHistorySnapshot();
  const history = state.history;
  const workspaceId = getActiveHistoryWorkspaceId();
  const owner = normalizeHistoryWorkspaceId(history.workspaceId);
  const ours = owner === workspaceId || owner === null;
  let currentSnapshot = ours && typeof history.currentSnapshot === "string" && history.currentSnapshot ? history.currentSnapshot : "";
  if (!currentSnapshot) {
    currentSnapshot = typeof options.currentSnapshot === "string" && options.currentSnapshot ? options.currentSnapshot : serializeHistorySnapshot();
  }
  return {
    workspaceId,
    undoStack: ours ? normalizeWorkspaceHistoryStack(history.undoStack, workspaceId) : [],
    redoStack: ours ? normalizeWorkspaceHistoryStack(history.redoStack, workspaceId) : [],
    currentSnapshot,
    maxEntries: historyMaxEntries(history.maxEntries),
  };
}

function restoreHistoryState(historyState) {
  const history = state.history;
  const activeId = getActiveHistoryWorkspaceId();
  const stored = historyState && typeof historyState === "object" ? historyState : null;
  const matches = stored !== null && normalizeHistoryWorkspaceId(stored.workspaceId) === activeId;
  if (matches) {
    history.undoStack = normalizeWorkspaceHistoryStack(stored.undoStack, activeId);
    history.redoStack = normalizeWorkspaceHistoryStack(stored.redoStack, activeId);
    if (typeof stored.currentSnapshot === "string" && stored.currentSnapshot) setHistoryBaseline(history, stored.currentSnapshot);
    else setHistoryBaselineToLive(history);
  } else {
    history.undoStack = [];
    history.redoStack = [];
    setHistoryBaselineToLive(history);
  }
  history.workspaceId = activeId;
  history.isApplying = false;
  history.maxEntries = historyMaxEntries(stored ? stored.maxEntries : history.maxEntries);
  updateHistoryControls();
}
