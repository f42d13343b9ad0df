"use strict";
// The app-state envelope as text, and the browser runtime's store for it: IndexedDB with a
// backup slot, a local-storage fallback, one debounced writer, and the start-up restore.

const APP_STORAGE_DB_NAME = "tavlo-app-storage";
const APP_STORAGE_LEGACY_DB_NAME = "coin-route-plotter-app-storage";
const APP_STORAGE_STORE_NAME = "snapshots";
const APP_STORAGE_LATEST_KEY = "latest";
const APP_STORAGE_BACKUP_KEY = "backup";
const APP_STORAGE_QUARANTINE_PREFIX = "quarantine:";
const APP_STORAGE_LEGACY_LOCAL_KEYS = Object.freeze(["coin-route-plotter.project.v2", "coin-route-plotter.local-project.v1"]);
// When the fallback copy was written, so a restore can tell whether it is newer than IndexedDB's.
const STORAGE_KEY_PERSISTED_AT = `${STORAGE_KEY}.persisted-at`;
const APP_STORAGE_QUARANTINE_LOCAL_KEY = `${STORAGE_KEY}.quarantine`;
const PERSISTED_APP_SNAPSHOT_WRITE_DELAY_MS = 100;
const PERSISTED_APP_SNAPSHOT_RETRY_MS = 20;
// A write that falls due while a frame is still to come waits for it at most this long (a hidden
// page draws no frames, and its change must still be written).
const PERSISTED_APP_SNAPSHOT_FRAME_WAIT_MS = 400;
const PERSISTED_APP_SNAPSHOT_IDLE_WAIT_MS = 100;

// ----- The envelope as text --------------------------------------------------------------

function storageMetric(name) {
  if (typeof recordPersistenceOperation === "function") recordPersistenceOperation(name);
}

function storageTimingStart() {
  return typeof startPersistenceTiming === "function" ? startPersistenceTiming() : null;
}

function storageTimingEnd(name, started, details) {
  if (typeof recordPersistenceTiming === "function") recordPersistenceTiming(name, started, details);
}

function normalizedSharedEvidence() {
  const ui = state.ui;
  const started = storageTimingStart();
  const text = JSON.stringify(state.attributionEvidence === undefined ? null : state.attributionEvidence);
  const normalizer = normalizeAttributionEvidenceLedger;
  const cache = ui.persistenceAttributionEvidenceCache;
  if (cache && cache.text === text && cache.normalizer === normalizer) return cache.result;
  const result = normalizer(state.attributionEvidence);
  ui.persistenceAttributionEvidenceCache = { text, normalizer, result };
  storageTimingEnd("shared.attributionHandling", started, {});
  return result;
}

function buildSharedAppStorageSnapshot() {
  const ui = state.ui;
  const cached = ui.persistenceSharedSnapshot;
  if (ui.persistenceSharedSnapshotTextOnly && cached && cached.labels === state.labels && cached.csvLabels === state.csvLabels
    && cached.settings === state.settings && cached.attributionEvidence === state.attributionEvidence) {
    return cached.text;
  }
  const evidence = normalizedSharedEvidence();
  const started = storageTimingStart();
  const text = JSON.stringify({
    labels: state.labels,
    csvLabels: state.csvLabels,
    appearance: normalizeStoredAppearance(state.settings),
    general: getGeneralSettingsSnapshot(state.settings),
    attributionEvidence: evidence,
  });
  ui.persistenceSharedSnapshot = {
    labels: state.labels,
    csvLabels: state.csvLabels,
    settings: state.settings,
    attributionEvidence: state.attributionEvidence,
    text,
  };
  storageMetric("sharedSnapshotBuilds");
  storageTimingEnd("shared.stateHandling", started, {});
  return text;
}

// The JSON text of each workspace's entry, kept while its id, title and snapshot text stay the
// same: escaping a large snapshot into the envelope again on every write is most of the write.
let workspaceEntryTextCache = new Map();

function recordSnapshotSerial(record) {
  return typeof workspaceSnapshotSerial === "function" ? workspaceSnapshotSerial(record) : null;
}

// Whether the kept entry text was made from the record as it is now. A record that carries a
// snapshot serial is checked by it: a new snapshot of about the same length as the last would
// otherwise be read whole to find it differs.
function workspaceEntryCacheMatches(cached, record) {
  if (!cached || cached.id !== record.id || cached.title !== record.title) return false;
  const serial = recordSnapshotSerial(record);
  if (serial !== null) return cached.serial === serial;
  return cached.serial === null && cached.snapshot === record.snapshot;
}

function workspaceEntryTexts(items) {
  const next = new Map();
  const texts = items.map((record) => {
    const cached = workspaceEntryTextCache.get(record);
    if (workspaceEntryCacheMatches(cached, record)) {
      next.set(record, cached);
      return cached.text;
    }
    const serial = recordSnapshotSerial(record);
    const entry = { id: record.id, title: record.title, snapshot: record.snapshot };
    const pieces = workspaceEntryPiecesFromParts(entry, record);
    const text = pieces ? joinedPieces(pieces) : JSON.stringify(entry);
    next.set(record, { ...entry, serial, text, pieces });
    return text;
  });
  workspaceEntryTextCache = next;
  return texts;
}

// The pieces of each entry's text as last built (the text itself when it has none).
function workspaceEntryPieces(items) {
  return items.map((record) => {
    const cached = workspaceEntryTextCache.get(record);
    return cached && Array.isArray(cached.pieces) ? cached.pieces : null;
  });
}

// JSON.stringify's text of the entry as pieces, built from the snapshot's escaped parts when the
// snapshot is the one last written from the live records; null otherwise.
function workspaceEntryPiecesFromParts(entry, record) {
  const plainValue = (value) => typeof value === "string" || (typeof value === "number" && Number.isFinite(value));
  if (!plainValue(entry.id) || !plainValue(entry.title)) return null;
  let escaped = null;
  // The parts set with the record's snapshot name its text without comparing it.
  const parts = record && typeof workspaceSnapshotParts === "function" ? workspaceSnapshotParts(record) : null;
  if (parts && typeof escapedSnapshotPiecesOfParts === "function") escaped = escapedSnapshotPiecesOfParts(parts);
  if (escaped) {
    // Found.
  } else if (typeof escapedSnapshotPiecesFromParts === "function") escaped = escapedSnapshotPiecesFromParts(entry.snapshot);
  else if (typeof escapedSnapshotTextFromParts === "function") {
    const text = escapedSnapshotTextFromParts(entry.snapshot);
    escaped = text === null ? null : [text];
  }
  if (!escaped) return null;
  return [`{"id":${JSON.stringify(entry.id)},"title":${JSON.stringify(entry.title)},"snapshot":"`, ...escaped, "\"}"];
}

function joinedPieces(pieces) {
  let text = "";
  for (const piece of pieces) text += piece;
  return text;
}

const ENTRY_TEXT_WORKER_SCRIPT = "workspaces/entry-text-worker.js";
// Below this a snapshot escapes faster on the page's thread than it travels to a worker and back.
const ENTRY_TEXT_WORKER_MIN_CHARS = 1024 * 1024;

// The entry's JSON text built in a worker, or null when no worker could do it.
function escapeWorkspaceEntryOffThread(entry) {
  const WorkerClass = typeof Worker === "function" ? Worker : null;
  if (!WorkerClass) return Promise.resolve(null);
  return new Promise((resolve) => {
    let worker = null;
    const finish = (text) => {
      try {
        if (worker) worker.terminate();
      } catch {
        // Already gone.
      }
      resolve(text);
    };
    try {
      worker = new WorkerClass(ENTRY_TEXT_WORKER_SCRIPT);
    } catch {
      finish(null);
      return;
    }
    worker.onmessage = (event) => {
      const reply = event ? event.data : null;
      finish(reply && reply.ok && typeof reply.text === "string" ? reply.text : null);
    };
    worker.onerror = (event) => {
      if (event && typeof event.preventDefault === "function") event.preventDefault();
      finish(null);
    };
    worker.onmessageerror = () => finish(null);
    worker.postMessage({ id: entry.id, title: entry.title, snapshot: entry.snapshot });
  });
}

// Fills the entry text of the active workspace off the page's thread when its snapshot is large
// and its text is not kept yet, so the envelope built afterwards only splices finished texts.
// Returns the promise of that work, or null when there is none.
function prepareActiveWorkspaceEntryText(generation) {
  if (typeof Worker !== "function" || typeof getActiveWorkspaceRecord !== "function") return null;
  if (typeof captureActiveWorkspaceSnapshotForGeneration === "function") captureActiveWorkspaceSnapshotForGeneration(generation);
  const record = getActiveWorkspaceRecord();
  if (!record || typeof record.snapshot !== "string" || record.snapshot.length < ENTRY_TEXT_WORKER_MIN_CHARS) return null;
  const cached = workspaceEntryTextCache.get(record);
  if (workspaceEntryCacheMatches(cached, record)) return null;
  const serial = recordSnapshotSerial(record);
  const entry = { id: record.id, title: record.title, snapshot: record.snapshot };
  const pieces = workspaceEntryPiecesFromParts(entry, record);
  if (pieces !== null) {
    workspaceEntryTextCache.set(record, { ...entry, serial, text: joinedPieces(pieces), pieces });
    return null;
  }
  return escapeWorkspaceEntryOffThread(entry).then((text) => {
    // A change while the worker ran leaves a text of an older snapshot: it is simply not used.
    const made = { ...entry, serial, text };
    if (text !== null && workspaceEntryCacheMatches(made, record)) workspaceEntryTextCache.set(record, made);
  });
}

// The last envelope built, with the pieces it is made of: a large envelope travels to the store
// writer piece by piece, never copied whole on the page's thread.
let lastAppStorageSnapshotPieces = null;

// Splices finished texts: inactive workspace snapshots travel byte for byte, never re-parsed.
function buildAppStorageSnapshot() {
  storageMetric("fullSnapshotBuilds");
  storageMetric("appSnapshotBuilds");
  storageMetric("jsonSerializations");
  const startedInactive = storageTimingStart();
  // Byte for byte JSON.stringify of the list of { id, title, snapshot } entries.
  const entryTexts = workspaceEntryTexts(state.workspaces.items);
  const entryPieces = workspaceEntryPieces(state.workspaces.items);
  // Kept entries are the same objects as last time; comparing their megabyte texts instead would
  // flatten and read them on every write.
  const entryCaches = state.workspaces.items.map((record) => workspaceEntryTextCache.get(record));
  let workspaces = "[";
  entryTexts.forEach((entryText, index) => {
    workspaces += index ? `,${entryText}` : entryText;
  });
  workspaces += "]";
  storageTimingEnd("workspace.inactiveHandling", startedInactive, { count: state.workspaces.items.length });
  const shared = buildSharedAppStorageSnapshot();
  const started = storageTimingStart();
  const head = JSON.stringify({
    appVersion: APP_STORAGE_VERSION,
    activeWorkspaceId: state.workspaces.activeId ?? null,
    nextWorkspaceId: state.workspaces.nextId,
  });
  const known = lastAppStorageSnapshotPieces;
  // The same parts give the same text: handing back that very string lets a reader that compares
  // it with one it has already sent (the desktop bridge) find it unchanged without reading it.
  if (known && known.head === head && known.shared === shared && known.entryCaches.length === entryCaches.length
    && known.entryCaches.every((entryCache, index) => entryCache !== undefined && entryCache === entryCaches[index])) {
    storageTimingEnd("investigation.outerSerialization", started, {});
    return known.text;
  }
  const text = `${head.slice(0, -1)},"shared":${shared},"workspaces":${workspaces}}`;
  const pieces = [`${head.slice(0, -1)},"shared":${shared},"workspaces":[`];
  entryTexts.forEach((entryText, index) => {
    if (index) pieces.push(",");
    pieces.push(...(entryPieces[index] || [entryText]));
  });
  pieces.push("]}");
  lastAppStorageSnapshotPieces = { text, pieces, head, shared, entryCaches };
  storageTimingEnd("investigation.outerSerialization", started, {});
  return text;
}

// ----- IndexedDB -------------------------------------------------------------------------

function getAppStorageIndexedDb() {
  try {
    return typeof indexedDB === "undefined" ? null : indexedDB;
  } catch {
    return null;
  }
}

function openAppStorageDb(dbName = APP_STORAGE_DB_NAME) {
  return new Promise((resolve, reject) => {
    const factory = getAppStorageIndexedDb();
    if (!factory) {
      reject(new Error("IndexedDB is not available in this browser."));
      return;
    }
    let request;
    try {
      request = factory.open(dbName, 1);
    } catch (error) {
      reject(error);
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(APP_STORAGE_STORE_NAME)) db.createObjectStore(APP_STORAGE_STORE_NAME);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error || new Error("Could not open app storage."));
    request.onblocked = () => reject(new Error("Could not open app storage."));
  });
}

function buildPersistedAppSnapshotEnvelope(text, persistedAt = new Date().toISOString()) {
  return { version: APP_STORAGE_VERSION, persistedAt, snapshot: text };
}

function extractPersistedAppSnapshotFromRecord(record) {
  if (typeof record === "string") return record;
  if (record && typeof record === "object" && typeof record.snapshot === "string") return record.snapshot;
  return "";
}

function extractPersistedAtFromRecord(record) {
  return record && typeof record === "object" && typeof record.persistedAt === "string" ? record.persistedAt : "";
}

function readAppStorageKey(db, key, failure) {
  return new Promise((resolve, reject) => {
    try {
      const request = db.transaction(APP_STORAGE_STORE_NAME, "readonly").objectStore(APP_STORAGE_STORE_NAME).get(key);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error || new Error(failure));
    } catch (error) {
      reject(error || new Error(failure));
    }
  });
}

function writeAppStorageEntries(db, entries, failure) {
  return new Promise((resolve, reject) => {
    try {
      const tx = db.transaction(APP_STORAGE_STORE_NAME, "readwrite");
      const store = tx.objectStore(APP_STORAGE_STORE_NAME);
      for (const [key, value] of entries) store.put(value, key);
      tx.oncomplete = () => resolve(true);
      tx.onerror = () => reject(tx.error || new Error(failure));
      tx.onabort = () => reject(tx.error || new Error(failure));
    } catch (error) {
      reject(error || new Error(failure));
    }
  });
}

async function withAppStorageDb(dbName, work) {
  const db = await openAppStorageDb(dbName);
  try {
    return await work(db);
  } finally {
    try {
      db.close();
    } catch {
      // Already closed.
    }
  }
}

// The text under "latest" as this page last read or wrote it, or null when unknown. Reading a
// large record back costs the page's thread as much as writing it, so a write that knows what it
// replaces moves that text to "backup" without the read.
let knownLatestAppSnapshotText = null;

const APP_STORAGE_WRITER_SCRIPT = "workspaces/app-storage-writer.js";
// Below this a text is stored faster from the page's thread than it travels to a worker.
const APP_STORAGE_WRITER_MIN_CHARS = 1024 * 1024;
// The text travels in parts of this many characters, one part per task.
const APP_STORAGE_WRITER_PART_CHARS = 512 * 1024;

// A new task, so input and drawing get their turn between two parts.
function nextMessageTask() {
  if (typeof MessageChannel !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// The full graph frame the writer last let go by (render.js readLastGraphFrame: a new record for
// each one drawn), so a frame drawn since is told apart.
let appStorageWriterFrameSeen = null;

function lastDrawnGraphFrame() {
  return typeof readLastGraphFrame === "function" ? readLastGraphFrame() : null;
}

// Copying a part to the worker takes the page's thread for milliseconds: a part waits for a graph
// frame still to come for the user's last action to be on screen, and for one drawn since the
// last part to be followed by the next frame. Sent between an input and its frame, or between
// that frame and the next, it would hold the frame back. A hidden page draws no frames, and one
// write waits at most APP_STORAGE_WRITER_FRAME_WAIT_MS in all: frames drawn one after another
// (a playback) must not keep a change out of the store for long.
const APP_STORAGE_WRITER_FRAME_WAIT_MS = 5000;

async function takeAppStorageWriterTurn(write) {
  const hidden = typeof document !== "undefined" && document && document.visibilityState === "hidden";
  if ((graphFrameStillToCome() || lastDrawnGraphFrame() !== appStorageWriterFrameSeen) && typeof requestAnimationFrame === "function"
    && !hidden && write.frameWaitMs < APP_STORAGE_WRITER_FRAME_WAIT_MS) {
    const started = performance.now();
    await new Promise((resolve) => afterGraphFrameIsOut(resolve, PERSISTED_APP_SNAPSHOT_FRAME_WAIT_MS));
    write.frameWaitMs += performance.now() - started;
  }
  appStorageWriterFrameSeen = lastDrawnGraphFrame();
}

async function nextStorageTask(write) {
  await nextMessageTask();
  await takeAppStorageWriterTurn(write);
}

// One writer worker is kept between writes. It holds the pieces of the text it last stored, so
// the next write sends only the pieces that changed and names the others by their place: a
// step that changed a few records does not copy the whole state to the worker again.
// { worker, pieces: what it holds (null: nothing known), busy }.
let keptAppStorageWriter = null;

function dropKeptAppStorageWriter(writer) {
  if (keptAppStorageWriter === writer) keptAppStorageWriter = null;
  try {
    writer.worker.terminate();
  } catch {
    // Already gone.
  }
}

// The kept writer when it is free; a writer of its own for a write that overlaps another.
function takeAppStorageWriter(WorkerClass) {
  const kept = keptAppStorageWriter;
  if (kept !== null && !kept.busy) return kept;
  let worker;
  try {
    worker = new WorkerClass(APP_STORAGE_WRITER_SCRIPT);
  } catch {
    return null;
  }
  const writer = { worker, pieces: null, busy: false };
  if (kept === null) keptAppStorageWriter = writer;
  return writer;
}

// Sends `pieces` to the writer: runs of pieces it holds at the same place as "keep", the rest
// as text in parts of at most APP_STORAGE_WRITER_PART_CHARS, one part per task.
async function sendAppStoragePieces(writer, pieces) {
  const write = { frameWaitMs: 0 };
  await takeAppStorageWriterTurn(write);
  const { worker } = writer;
  const held = writer.pieces;
  let batch = [];
  let batchChars = 0;
  let keepFrom = -1;
  let keepCount = 0;
  const flushKeep = () => {
    if (keepCount) worker.postMessage({ type: "keep", from: keepFrom, count: keepCount });
    keepCount = 0;
  };
  const flushBatch = async () => {
    if (!batch.length) return;
    worker.postMessage({ type: "pieces", texts: batch });
    batch = [];
    batchChars = 0;
    await nextStorageTask(write);
  };
  for (let index = 0; index < pieces.length; index += 1) {
    const piece = pieces[index];
    if (held !== null && index < held.length && held[index] === piece) {
      await flushBatch();
      if (keepCount && keepFrom + keepCount === index) keepCount += 1;
      else {
        flushKeep();
        keepFrom = index;
        keepCount = 1;
      }
      continue;
    }
    flushKeep();
    if (piece.length < APP_STORAGE_WRITER_PART_CHARS) {
      if (batchChars + piece.length >= APP_STORAGE_WRITER_PART_CHARS) await flushBatch();
      batch.push(piece);
      batchChars += piece.length;
      continue;
    }
    await flushBatch();
    for (let start = 0; start < piece.length; start += APP_STORAGE_WRITER_PART_CHARS) {
      worker.postMessage({ type: "part", text: piece.slice(start, start + APP_STORAGE_WRITER_PART_CHARS) });
      await nextStorageTask(write);
    }
    worker.postMessage({ type: "piece" });
  }
  flushKeep();
  await flushBatch();
}

// The pieces `text` is joined from, when `built` ({ text, pieces }) was handed over with it; else
// the text whole. Never found by comparing texts: WebKit joins a text of many pieces to compare it.
// The pieces' lengths must add up to the text's, which guards a mix-up without reading either.
function appStoragePiecesOf(text, built) {
  if (!built || !Array.isArray(built.pieces) || typeof built.text !== "string" || built.text.length !== text.length) return [text];
  let length = 0;
  for (const piece of built.pieces) {
    if (typeof piece !== "string") return [text];
    length += piece.length;
  }
  return length === text.length ? built.pieces : [text];
}

// Stores `text` as "latest" (the replaced text as "backup") from a worker. True once written;
// null when no worker could do it, and then nothing is known of what the store holds.
async function saveAppSnapshotOffThread(text, built = null) {
  const WorkerClass = typeof Worker === "function" ? Worker : null;
  if (!WorkerClass) return null;
  const writer = takeAppStorageWriter(WorkerClass);
  if (!writer) return null;
  writer.busy = true;
  const { worker } = writer;
  const reply = new Promise((resolve) => {
    worker.onmessage = (event) => resolve(Boolean(event && event.data && event.data.ok));
    worker.onerror = (event) => {
      if (event && typeof event.preventDefault === "function") event.preventDefault();
      resolve(false);
    };
    worker.onmessageerror = () => resolve(false);
  });
  let written = false;
  try {
    const pieces = appStoragePiecesOf(text, built);
    await sendAppStoragePieces(writer, pieces);
    worker.postMessage({
      type: "write",
      length: text.length,
      dbName: APP_STORAGE_DB_NAME,
      storeName: APP_STORAGE_STORE_NAME,
      latestKey: APP_STORAGE_LATEST_KEY,
      backupKey: APP_STORAGE_BACKUP_KEY,
      version: APP_STORAGE_VERSION,
      persistedAt: new Date().toISOString(),
    });
    written = await reply;
    // What the worker holds now; after a failure nothing is known, and the writer goes.
    writer.pieces = written ? pieces : null;
    return written ? true : null;
  } catch {
    return null;
  } finally {
    writer.busy = false;
    if (!written || keptAppStorageWriter !== writer) dropKeptAppStorageWriter(writer);
  }
}

async function savePersistedAppSnapshot(text, built = null) {
  if (typeof text !== "string" || text === "") return false;
  if (text.length >= APP_STORAGE_WRITER_MIN_CHARS && getAppStorageIndexedDb()) {
    // A worker that failed may or may not have written: the page's own write then reads what
    // the store holds instead of trusting what it last knew.
    knownLatestAppSnapshotText = null;
    if ((await saveAppSnapshotOffThread(text, built)) === true) {
      knownLatestAppSnapshotText = text;
      return true;
    }
  }
  return withAppStorageDb(APP_STORAGE_DB_NAME, async (db) => {
    const known = knownLatestAppSnapshotText;
    knownLatestAppSnapshotText = null;
    const previous = known !== null
      ? known
      : extractPersistedAppSnapshotFromRecord(await readAppStorageKey(db, APP_STORAGE_LATEST_KEY, "Could not read existing app snapshot."));
    const entries = [];
    if (previous) entries.push([APP_STORAGE_BACKUP_KEY, buildPersistedAppSnapshotEnvelope(previous)]);
    entries.push([APP_STORAGE_LATEST_KEY, buildPersistedAppSnapshotEnvelope(text)]);
    const written = await writeAppStorageEntries(db, entries, "Could not save app snapshot.");
    knownLatestAppSnapshotText = text;
    return written;
  });
}

// Both slots of one database, as {text, persistedAt} (empty texts when nothing is stored).
async function readAppStorageSlots(dbName) {
  return withAppStorageDb(dbName, async (db) => {
    const latest = await readAppStorageKey(db, APP_STORAGE_LATEST_KEY, "Could not load app snapshot.");
    const backup = await readAppStorageKey(db, APP_STORAGE_BACKUP_KEY, "Could not load backup app snapshot.");
    return {
      latest: { text: extractPersistedAppSnapshotFromRecord(latest), persistedAt: extractPersistedAtFromRecord(latest) },
      backup: { text: extractPersistedAppSnapshotFromRecord(backup), persistedAt: extractPersistedAtFromRecord(backup) },
    };
  });
}

async function loadPersistedAppSnapshot() {
  try {
    const slots = await readAppStorageSlots(APP_STORAGE_DB_NAME);
    knownLatestAppSnapshotText = slots.latest.text || "";
    const text = slots.latest.text || slots.backup.text;
    if (text) return text;
  } catch {
    // Fall through to the legacy database.
  }
  const legacy = await readAppStorageSlots(APP_STORAGE_LEGACY_DB_NAME);
  const text = legacy.latest.text || legacy.backup.text;
  if (text) {
    try {
      await savePersistedAppSnapshot(text);
    } catch {
      // The legacy copy still restores this time.
    }
  }
  return text;
}

// A text that could not be restored is kept under its own key before anything can overwrite it.
async function quarantinePersistedAppSnapshot(text, reason) {
  const record = { ...buildPersistedAppSnapshotEnvelope(text), reason: String(reason || "") };
  try {
    await withAppStorageDb(APP_STORAGE_DB_NAME, (db) =>
      writeAppStorageEntries(db, [[`${APP_STORAGE_QUARANTINE_PREFIX}${record.persistedAt}`, record]], "Could not save app snapshot."));
    return true;
  } catch (error) {
    console.warn("Could not quarantine the stored app state in IndexedDB.", error);
  }
  try {
    const storage = getPageLocalStorage();
    if (!storage) return false;
    storage.setItem(APP_STORAGE_QUARANTINE_LOCAL_KEY, text);
    return true;
  } catch (error) {
    console.warn("Could not quarantine the stored app state.", error);
    return false;
  }
}

// ----- The single writer -----------------------------------------------------------------

function persistedSnapshotWriteBlocked() {
  return state.ui.appStorageWritesSuspended === true;
}

// Whether the page has a graph frame still to draw for something the user did.
function graphFrameStillToCome() {
  if (state.ui.renderPending === true) return true;
  return typeof isTimeRangeRebuildPending === "function" && isTimeRangeRebuildPending() === true;
}

// Runs `next` in a task after a frame callback that finds no graph frame still to come, so the
// frame drawn for the user's last action is on screen before it; after `limitMs` when no frames
// come (a hidden page draws none). A graph frame still to come when this callback last looked
// (or when it was asked for) may be drawn in the very frame whose callbacks find it gone, before
// this one: the task would then sit between that frame and the next, so one more frame passes.
// An input that comes between that callback and the task (an action run from a later frame
// callback) has its frame drawn first as well.
function afterGraphFrameIsOut(next, limitMs) {
  let ran = false;
  let waiting = true;
  let timedOut = false;
  let settled = !graphFrameStillToCome();
  const run = () => {
    if (ran) return;
    if (!timedOut && graphFrameStillToCome()) {
      settled = false;
      if (!waiting) {
        waiting = true;
        requestAnimationFrame(frame);
      }
      return;
    }
    ran = true;
    clearTimeout(limit);
    next();
  };
  const frame = () => {
    if (ran || !waiting) return;
    const toCome = graphFrameStillToCome();
    if (!toCome && settled) {
      waiting = false;
      setTimeout(run, 0);
      return;
    }
    settled = !toCome;
    requestAnimationFrame(frame);
  };
  const limit = setTimeout(() => {
    timedOut = true;
    waiting = false;
    setTimeout(run, 0);
  }, limitMs);
  requestAnimationFrame(frame);
}

function schedulePersistedAppSnapshotWrite() {
  const ui = state.ui;
  if (ui.persistedAppSnapshotTimerId !== null && ui.persistedAppSnapshotTimerId !== undefined) return;
  storageMetric("appPersistenceSchedules");
  const write = () => {
    ui.persistedAppSnapshotTimerId = null;
    try {
      const generation = typeof getPersistenceGeneration === "function" ? getPersistenceGeneration() : 0;
      const text = captureAppStorageSnapshotForGeneration(generation);
      // The pieces built with this very text, taken now: the write runs later, after newer builds.
      const built = Array.isArray(ui.persistenceAppSnapshotPieces) ? { text, pieces: ui.persistenceAppSnapshotPieces } : null;
      // A newer generation writes whatever the text: checked first, it spares comparing two
      // megabyte texts that are equal, or differ only far in.
      if (generation > ui.lastPersistedAppSnapshotGeneration || text !== ui.lastPersistedAppSnapshot) {
        queuePersistedAppSnapshotWrite(text, generation, built);
      }
    } catch (error) {
      if (typeof setStatus === "function") setStatus(`Local save warning: ${storageErrorMessage(error)}`, { tone: "warn" });
    }
  };
  let waitedForFrameMs = 0;
  let waitedForFrameOut = false;
  let waitedForIdle = false;
  const start = () => {
    // The workspace text is still being made in slices: the write waits for it rather than
    // making the rest in one long task.
    if (typeof pendingWorkspaceSnapshotArmed === "function" && pendingWorkspaceSnapshotArmed()) {
      ui.persistedAppSnapshotTimerId = setTimeout(start, PERSISTED_APP_SNAPSHOT_RETRY_MS);
      return;
    }
    // The frame that answers the user's last action comes first: a write falling due between
    // an input and its frame would hold that frame back.
    if (graphFrameStillToCome() && waitedForFrameMs < PERSISTED_APP_SNAPSHOT_FRAME_WAIT_MS) {
      waitedForFrameMs += PERSISTED_APP_SNAPSHOT_RETRY_MS;
      ui.persistedAppSnapshotTimerId = setTimeout(start, PERSISTED_APP_SNAPSHOT_RETRY_MS);
      return;
    }
    // That frame is drawn: the write takes the next idle moment rather than the time in which
    // the frame reaches the screen. The timer id stays set meanwhile: a write is still coming.
    if (waitedForFrameMs > 0 && !waitedForIdle && typeof requestIdleCallback === "function") {
      waitedForIdle = true;
      requestIdleCallback(start, { timeout: PERSISTED_APP_SNAPSHOT_IDLE_WAIT_MS });
      return;
    }
    // A frame drawn just before the write fell due (or before the idle moment came) is on screen
    // first: the write's long task would otherwise sit between that frame and the next.
    if (!waitedForFrameOut && typeof requestAnimationFrame === "function") {
      waitedForFrameOut = true;
      afterGraphFrameIsOut(start, PERSISTED_APP_SNAPSHOT_FRAME_WAIT_MS);
      return;
    }
    let preparing = null;
    try {
      preparing = prepareActiveWorkspaceEntryText(typeof getPersistenceGeneration === "function" ? getPersistenceGeneration() : 0);
    } catch {
      preparing = null;
    }
    // The timer id stays set while the worker runs: later changes join this write, and the
    // page-leave guard still sees a write coming.
    if (preparing) preparing.then(write, write);
    else write();
  };
  ui.persistedAppSnapshotTimerId = setTimeout(start, PERSISTED_APP_SNAPSHOT_WRITE_DELAY_MS);
}

// The pieces record of the text waiting to be written (see appStoragePiecesOf), set with it.
let pendingAppSnapshotBuilt = null;

function queuePersistedAppSnapshotWrite(text, generation, built = null) {
  const ui = state.ui;
  ui.pendingPersistedAppSnapshot = text;
  ui.pendingPersistedAppSnapshotGeneration = generation;
  pendingAppSnapshotBuilt = built;
  if (ui.persistingAppSnapshot) return ui.persistAppSnapshotPromise;
  ui.persistingAppSnapshot = true;
  const loop = (async () => {
    try {
      while (ui.pendingPersistedAppSnapshot) {
        const nextText = ui.pendingPersistedAppSnapshot;
        const nextGeneration = ui.pendingPersistedAppSnapshotGeneration;
        const nextBuilt = pendingAppSnapshotBuilt;
        ui.pendingPersistedAppSnapshot = "";
        pendingAppSnapshotBuilt = null;
        const written = await persistAppSnapshotWithFallback(nextText, nextGeneration, nextBuilt);
        if (!written) {
          if (!ui.pendingPersistedAppSnapshot || ui.pendingPersistedAppSnapshotGeneration < nextGeneration) {
            ui.pendingPersistedAppSnapshot = nextText;
            ui.pendingPersistedAppSnapshotGeneration = nextGeneration;
            pendingAppSnapshotBuilt = nextBuilt;
          }
          break;
        }
      }
    } finally {
      ui.persistingAppSnapshot = false;
      ui.persistAppSnapshotPromise = null;
    }
  })();
  ui.persistAppSnapshotPromise = loop;
  return loop;
}

function notePersistedAppSnapshot(text, generation) {
  const ui = state.ui;
  if (generation >= (Number(ui.lastPersistedAppSnapshotGeneration) || 0)) {
    ui.lastPersistedAppSnapshot = text;
    ui.lastPersistedAppSnapshotGeneration = generation;
  }
}

async function persistAppSnapshotWithFallback(text, generation, built = null) {
  storageMetric("appPersistenceWrites");
  if (persistedSnapshotWriteBlocked()) return false;
  try {
    await savePersistedAppSnapshot(text, built);
    try {
      const storage = getPageLocalStorage();
      if (storage) {
        storage.removeItem(STORAGE_KEY);
        storage.removeItem(STORAGE_KEY_PERSISTED_AT);
      }
    } catch (error) {
      console.warn("Could not remove the local-storage fallback copy.", error);
    }
    notePersistedAppSnapshot(text, generation);
    return true;
  } catch (error) {
    console.warn("IndexedDB write failed; keeping the app state in local storage.", error);
  }
  try {
    const storage = getPageLocalStorage();
    if (!storage) throw new Error("Local storage is not available.");
    storage.setItem(STORAGE_KEY, text);
    storage.setItem(STORAGE_KEY_PERSISTED_AT, new Date().toISOString());
    notePersistedAppSnapshot(text, generation);
    return true;
  } catch (error) {
    console.warn("Could not store the app state anywhere.", error);
    return false;
  }
}

// The page is going away with a change not yet in IndexedDB (its write waits for the timer or
// is in flight and may never complete): keep the newest text in local storage, which is written
// at once. The next start prefers it because it is newer.
function persistAppSnapshotBeforeUnload() {
  const ui = state.ui;
  const timerArmed = ui.persistedAppSnapshotTimerId !== null && ui.persistedAppSnapshotTimerId !== undefined;
  if (!(timerArmed || ui.persistingAppSnapshot || ui.pendingPersistedAppSnapshot) || persistedSnapshotWriteBlocked()) return false;
  try {
    const storage = getPageLocalStorage();
    if (!storage) return false;
    const generation = typeof getPersistenceGeneration === "function" ? getPersistenceGeneration() : 0;
    storage.setItem(STORAGE_KEY, captureAppStorageSnapshotForGeneration(generation));
    storage.setItem(STORAGE_KEY_PERSISTED_AT, new Date().toISOString());
    return true;
  } catch (error) {
    console.warn("Could not keep the last change before the page closed.", error);
    return false;
  }
}

let appSnapshotUnloadGuardBound = false;

function bindAppSnapshotUnloadGuard() {
  if (appSnapshotUnloadGuardBound || typeof window === "undefined" || typeof window.addEventListener !== "function") return;
  appSnapshotUnloadGuardBound = true;
  window.addEventListener("pagehide", persistAppSnapshotBeforeUnload);
}

// ----- Start-up restore ------------------------------------------------------------------

function readLegacyLocalStorageSnapshot() {
  return readLocalStorageWithLegacy(STORAGE_KEY, APP_STORAGE_LEGACY_LOCAL_KEYS);
}

function readLocalFallbackPersistedAt() {
  try {
    const storage = getPageLocalStorage();
    const value = storage ? storage.getItem(STORAGE_KEY_PERSISTED_AT) : "";
    return typeof value === "string" ? value : "";
  } catch {
    return "";
  }
}

function persistedAtIsNewer(candidate, reference) {
  const a = Date.parse(candidate);
  const b = Date.parse(reference);
  return Number.isFinite(a) && (!Number.isFinite(b) || a > b);
}

// The texts worth trying, best first: IndexedDB's "latest" (or the fallback copy when it was
// written later), then "backup", then whatever is left.
async function collectStoredAppSnapshotCandidates() {
  const candidates = [];
  let slots = null;
  try {
    slots = await readAppStorageSlots(APP_STORAGE_DB_NAME);
    knownLatestAppSnapshotText = slots.latest.text || "";
  } catch {
    slots = null;
  }
  let fromLegacyDb = false;
  if (!slots || (!slots.latest.text && !slots.backup.text)) {
    try {
      const legacy = await readAppStorageSlots(APP_STORAGE_LEGACY_DB_NAME);
      if (legacy.latest.text || legacy.backup.text) {
        slots = legacy;
        fromLegacyDb = true;
      }
    } catch {
      // Nothing in the legacy database either.
    }
  }
  let local = "";
  try {
    local = readLegacyLocalStorageSnapshot();
  } catch {
    local = "";
  }
  const localEntry = local ? { text: local, source: "local storage", persistedAt: readLocalFallbackPersistedAt() } : null;
  const latest = slots && slots.latest.text ? { ...slots.latest, source: "latest" } : null;
  const backup = slots && slots.backup.text ? { ...slots.backup, source: "backup" } : null;
  if (localEntry && latest && persistedAtIsNewer(localEntry.persistedAt, latest.persistedAt)) candidates.push(localEntry, latest);
  else {
    if (latest) candidates.push(latest);
    if (localEntry && !latest) candidates.push(localEntry);
  }
  if (backup) candidates.push(backup);
  if (localEntry && !candidates.includes(localEntry)) candidates.push(localEntry);
  return { candidates, fromLegacyDb };
}

function formatRestoreCount(count) {
  return Number(count).toLocaleString("en-US");
}

function storageStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function restoreBareProjectDocument(parsed) {
  if (typeof loadProjectFromJson !== "function") throw new Error("Project loading is unavailable.");
  loadProjectFromJson(parsed);
  state.io.projectFileHandle = null;
  ensureWorkspaceState();
  const record = getActiveWorkspaceRecord();
  if (record) record.title = workspaceTitleFromName(state.io.projectFileName, currentWorkspaceDisplayName());
  syncActiveWorkspaceRecord({});
}

async function loadFromLocalStorage() {
  bindAppSnapshotUnloadGuard();
  let found;
  try {
    found = await collectStoredAppSnapshotCandidates();
  } catch {
    return;
  }
  const { candidates, fromLegacyDb } = found;
  if (!candidates.length) return;
  const failures = [];
  for (const candidate of candidates) {
    let parsed;
    let normalized;
    try {
      parsed = JSON.parse(candidate.text);
      normalized = normalizePersistedAppStatePayload(parsed, { strict: false });
    } catch (error) {
      failures.push({ candidate, error });
      // Keep the unreadable text before any later write can rotate it away.
      const kept = await quarantinePersistedAppSnapshot(candidate.text, storageErrorMessage(error));
      if (!kept) state.ui.appStorageWritesSuspended = true;
      continue;
    }
    try {
      if (normalized) {
        const result = restoreAppStateFromStorage(normalized, { freshStartAllowed: true });
        if (fromLegacyDb && candidate.source !== "local storage") {
          try {
            await savePersistedAppSnapshot(candidate.text);
          } catch {
            // The legacy copy stays where it is.
          }
        }
        state.ui.lastPersistedAppSnapshot = buildAppStorageSnapshot();
        reportRestoreOutcome(result, failures, candidate);
      } else {
        restoreBareProjectDocument(parsed);
        state.ui.lastPersistedAppSnapshot = buildAppStorageSnapshot();
        reportRestoreOutcome(null, failures, candidate);
      }
    } catch (error) {
      // Whatever the page holds now is not the stored state: keep the stored text out of reach
      // of the next write, which would otherwise rotate it away.
      const kept = await quarantinePersistedAppSnapshot(candidate.text, storageErrorMessage(error));
      if (!kept) state.ui.appStorageWritesSuspended = true;
      storageStatus(`Could not restore local project: ${storageErrorMessage(error)}${quarantineNotice()}`, { tone: "error", force: true });
    }
    return;
  }
  const last = failures[failures.length - 1];
  storageStatus(
    `Could not restore local project: ${storageErrorMessage(last.error)}${quarantineNotice()}`,
    { tone: "error", force: true },
  );
}

function quarantineNotice() {
  return state.ui.appStorageWritesSuspended
    ? " The stored copy could not be set aside, so changes are not saved in this browser until the page is reloaded."
    : " The stored copy was set aside in quarantine and is not overwritten.";
}

function reportRestoreOutcome(result, failures, candidate) {
  if (failures.length) {
    const first = failures[0];
    storageStatus(
      `Could not restore local project: ${storageErrorMessage(first.error)} Restored the ${candidate.source === "backup" ? "backup" : "stored"} copy instead.${quarantineNotice()}`,
      { tone: "warn", force: true },
    );
    return;
  }
  if (!result) {
    storageStatus("Restored previous local project.");
  } else if (result.startedNewWorkspace === true) {
    // Forced past the toast filter: it tells the user why an empty tab is active.
    storageStatus("Started a new workspace. Previous workspace restore is disabled.", { force: true });
  } else if (result.warnings && result.warnings.length) {
    storageStatus(`Restored previous workspaces with repairs (${formatRestoreCount(result.warnings.length)}).`);
  } else {
    storageStatus("Restored previous workspaces.");
  }
}
