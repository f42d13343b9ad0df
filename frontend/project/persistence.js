"use strict";
// Writing the project part of `state` as a ProjectSnapshot (project file, package snapshot,
// workspace snapshot), reading one back, and clearing the project part.

// Appearance keys: part of a project file, never of a package or workspace snapshot.
const SNAPSHOT_APPEARANCE_KEYS = Object.freeze(["theme", "fontSize", "accentColor", "defaultNodeShape", "defaultNodeSize"]);

function isSnapshotObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

const SNAPSHOT_APPEARANCE_NORMALIZERS = Object.freeze({
  theme: normalizeTheme,
  fontSize: normalizeFontSize,
  accentColor: normalizeAccentColor,
  defaultNodeShape: normalizeDefaultNodeShape,
  defaultNodeSize: normalizeDefaultNodeSize,
});

function snapshotNormalizeAppearance(key, value) {
  return SNAPSHOT_APPEARANCE_NORMALIZERS[key](value);
}

function buildSnapshotSettings(includeAppearance) {
  const current = isSnapshotObject(state.settings) ? state.settings : {};
  const settings = normalizeWorkspaceSettings(current);
  if (includeAppearance) {
    for (const key of SNAPSHOT_APPEARANCE_KEYS) settings[key] = snapshotNormalizeAppearance(key, current[key]);
  }
  return settings;
}

// Stored pictures travel as their investigation path; inlining them would multiply the size of
// every snapshot and undo step.
function serializeSnapshotElements(elements) {
  if (!Array.isArray(elements)) return [];
  return elements.map((element) => {
    if (!isSnapshotObject(element)) return element;
    const copy = { ...element };
    if (copy.type === "image") {
      const path = normalizeInvestigationRelativePath(copy.imagePath || "");
      if (path) {
        copy.imagePath = path;
        delete copy.imageSrc;
      }
    }
    return copy;
  });
}

function buildProjectSnapshotObject(options) {
  const view = isSnapshotObject(state.view) ? state.view : {};
  const snapshot = {
    version: PROJECT_FILE_VERSION,
    projectName: (state.io && typeof state.io.projectFileName === "string" && state.io.projectFileName) || PROJECT_DEFAULT_FILE_NAME,
    settings: buildSnapshotSettings(options.includeAppearance),
    datasets: Array.isArray(state.datasets) ? state.datasets : [],
    transactions: Array.isArray(state.transactions) ? state.transactions : [],
    clusterLabels: state.clusterLabels || {},
    nodeNotes: state.nodeNotes || {},
    reportDraft: normalizeReportDraft(state.reportDraft),
    manualNodes: state.manualNodes || {},
    nodeChains: state.nodeChains || {},
    nodeNetworks: state.nodeNetworks || {},
    customElements: serializeSnapshotElements(state.customElements),
    nodePositions: state.nodePositions || {},
    nodeStyleOverrides: state.nodeStyleOverrides || {},
    edgeStyleOverrides: state.edgeStyleOverrides || {},
    hiddenNodes: state.hiddenNodes || {},
    hiddenEdgeRules: state.hiddenEdgeRules || {},
    hiddenTransactions: state.hiddenTransactions || {},
    tokenPalette: state.tokenPalette || {},
    attributionState: createEmptyAttributionState(),
    view: { scale: view.scale, panX: view.panX, panY: view.panY },
    meta: state.meta,
  };
  if (options.includeLabels) snapshot.labels = state.labels || {};
  if (options.includeCsvLabels) snapshot.csvLabels = state.csvLabels || {};
  if (options.includeAttributionEvidencePackage && typeof buildWorkspaceAttributionEvidencePackage === "function"
      && typeof buildWorkspaceAttributionReferenceState === "function") {
    snapshot.attributionEvidencePackage = buildWorkspaceAttributionEvidencePackage(
      buildWorkspaceAttributionReferenceState(state),
      state.attributionEvidence,
    );
  }
  return snapshot;
}

// The records are most of a snapshot and most changes (a time-window step, a hide, a style)
// leave them alone, so their compact text is kept and reused while the list holds the very same
// record objects. Records are replaced rather than edited in place; the one in-place edit (an
// operation upgrade on import) gives the record a new operation object, which is checked too.
let serializedTransactionsCache = null;

function forgetSerializedTransactionsText() {
  serializedTransactionsCache = null;
  serializedTransactionsChunks = [];
  lastSnapshotTextParts = null;
  recentSnapshotTextParts = [];
}

function serializedTransactionsCacheMatches(cache, list) {
  if (!cache || cache.list !== list || cache.records.length !== list.length) return false;
  const { records, operations } = cache;
  for (let index = 0; index < list.length; index += 1) {
    const record = list[index];
    if (record !== records[index]) return false;
    if ((record !== null && typeof record === "object" ? record.operation : undefined) !== operations[index]) return false;
  }
  return true;
}

// The text is also kept in pieces of a fixed count of records, each checked the same way, so a
// list that grew (an append) or changed in a few places writes only the pieces that changed.
// Boundaries sit at fixed indexes from the start: appended records leave the earlier pieces whole.
const SERIALIZED_TRANSACTIONS_CHUNK = 128;

function serializedChunkMatches(chunk, list, start) {
  if (!chunk || chunk.start !== start) return false;
  const { records, operations } = chunk;
  if (start + records.length > list.length) return false;
  for (let offset = 0; offset < records.length; offset += 1) {
    const record = list[start + offset];
    if (record !== records[offset]) return false;
    if ((record !== null && typeof record === "object" ? record.operation : undefined) !== operations[offset]) return false;
  }
  return true;
}

function serializeTransactionsChunk(list, start) {
  const records = list.slice(start, start + SERIALIZED_TRANSACTIONS_CHUNK);
  const operations = records.map((record) => (record !== null && typeof record === "object" ? record.operation : undefined));
  // The elements' text without the brackets: pieces joined by commas are the whole array's text.
  return { start, records, operations, text: JSON.stringify(records).slice(1, -1) };
}

// Pieces still usable for `list`, by index, from the last text and any made since.
let serializedTransactionsChunks = [];

function serializedTransactionsChunkAt(list, index) {
  const start = index * SERIALIZED_TRANSACTIONS_CHUNK;
  const kept = serializedTransactionsChunks[index];
  if (serializedChunkMatches(kept, list, start) && kept.records.length === Math.min(SERIALIZED_TRANSACTIONS_CHUNK, list.length - start)) {
    return kept;
  }
  const chunk = serializeTransactionsChunk(list, start);
  serializedTransactionsChunks[index] = chunk;
  return chunk;
}

function serializedTransactionsTextReady(list) {
  return serializedTransactionsCacheMatches(serializedTransactionsCache, list);
}

// Writes the pieces of `list` not yet written until `deadline` (a performance.now() time) passes;
// true once every piece is ready. Lets the text be made in short tasks before it is needed.
function prepareSerializedTransactionsText(list, deadline) {
  if (!Array.isArray(list) || serializedTransactionsCacheMatches(serializedTransactionsCache, list)) return true;
  // Every piece's text before any escape: a size check coming in between (an append's) then
  // finds the texts it reads sooner.
  if (!prepareSerializedTransactionsPieces(list, deadline)) return false;
  const count = Math.ceil(list.length / SERIALIZED_TRANSACTIONS_CHUNK);
  for (let index = 0; index < count; index += 1) {
    const chunk = serializedTransactionsChunkAt(list, index);
    // The escaped piece is what the stored envelope carries.
    if (typeof chunk.escaped === "string") continue;
    chunk.escaped = escapedJsonText(chunk.text);
    if (index + 1 < count && performance.now() >= deadline) return false;
  }
  return true;
}

// Only the pieces' texts, not their escapes, until `deadline`: what a size check of the records
// needs. True once every piece is ready.
function prepareSerializedTransactionsPieces(list, deadline) {
  if (!Array.isArray(list) || serializedTransactionsCacheMatches(serializedTransactionsCache, list)) return true;
  const count = Math.ceil(list.length / SERIALIZED_TRANSACTIONS_CHUNK);
  if (serializedTransactionsChunks.length > count) serializedTransactionsChunks.length = count;
  for (let index = 0; index < count; index += 1) {
    const kept = serializedTransactionsChunks[index];
    const made = serializedTransactionsChunkAt(list, index) !== kept;
    if (made && index + 1 < count && performance.now() >= deadline) return false;
  }
  return true;
}

// The pieces are concatenated, not joined: the text stays a string of parts that is copied in
// one piece only by whoever needs it flat, rather than once more here for every change.
function serializedTransactionsText(list) {
  if (serializedTransactionsCacheMatches(serializedTransactionsCache, list)) return serializedTransactionsCache.text;
  const count = Math.ceil(list.length / SERIALIZED_TRANSACTIONS_CHUNK);
  if (serializedTransactionsChunks.length > count) serializedTransactionsChunks.length = count;
  let text = "[";
  for (let index = 0; index < count; index += 1) {
    const chunk = serializedTransactionsChunkAt(list, index);
    text += index ? `,${chunk.text}` : chunk.text;
  }
  text += "]";
  const records = list.slice();
  const operations = records.map((record) => (record !== null && typeof record === "object" ? record.operation : undefined));
  serializedTransactionsCache = { list, records, operations, text, chunks: serializedTransactionsChunks.slice() };
  return text;
}

// The text of a string inside JSON quotes, without the quotes.
function escapedJsonText(text) {
  return JSON.stringify(text).slice(1, -1);
}

// `text` escaped as a JSON string's content, in pieces, made from the escaped pieces of the
// records when it is the last snapshot written (escaping a whole large snapshot again takes a long task); null
// when it is not. Escaping works character by character and a piece is whole JSON values, so the
// pieces' escapes joined are the escape of the joined text.
function escapedSnapshotPiecesFromParts(text) {
  const parts = lastSnapshotTextParts;
  if (!parts || typeof text !== "string" || parts.text.length !== text.length || parts.text !== text) return null;
  return escapedSnapshotPiecesOfParts(parts);
}

// The same from the parts record of a text (as handed out with it, see writtenSnapshotTextParts),
// so no text is compared: WebKit joins a text made of pieces to compare it, even with itself.
// Null when the records' text in it is no longer the live one.
function escapedSnapshotPiecesOfParts(parts) {
  if (!parts || !Array.isArray(parts.pieces) || !parts.records) return null;
  const cache = parts.records.deref();
  if (!cache || cache !== serializedTransactionsCache) return null;
  const { head, tail } = escapedSnapshotTextAroundRecords(parts);
  const pieces = head;
  cache.chunks.forEach((chunk, index) => {
    if (typeof chunk.escaped !== "string") chunk.escaped = escapedJsonText(chunk.text);
    if (index) pieces.push(",");
    pieces.push(chunk.escaped);
  });
  pieces.push(...tail);
  return pieces;
}

// The escaped text of each key's part as last escaped, by key: from one write to the next most
// parts are the same text.
const escapedSnapshotKeyParts = new Map();

function escapedSnapshotKeyPart(key, value) {
  const kept = escapedSnapshotKeyParts.get(key);
  if (kept && kept.value.length === value.length && kept.value === value) return kept.escaped;
  const escaped = escapedJsonText(`${JSON.stringify(key)}:${value}`);
  escapedSnapshotKeyParts.set(key, { value, escaped });
  return escaped;
}

// The snapshot text before the records' array (with its "[") and after it (from its "]"), escaped,
// as pieces of one key each: each is whole JSON values, so the escapes joined are the escape of
// the joined text, and a key whose text stayed keeps its escaped piece.
function escapedSnapshotTextAroundRecords(parts) {
  const { pieces, recordsAt } = parts;
  const before = pieces.slice(0, recordsAt).map(([key, value]) => escapedSnapshotKeyPart(key, value));
  const after = pieces.slice(recordsAt).map(([key, value]) => escapedSnapshotKeyPart(key, value));
  const head = before.map((piece, index) => `${index ? "," : "{"}${piece}`);
  head.push(`${before.length ? "," : "{"}${escapedJsonText("\"transactions\":")}[`);
  return { head, tail: ["]", ...after.map((piece) => `,${piece}`), "}"] };
}

// The same as one string; concatenated, so nothing is copied until the text is needed flat.
function escapedSnapshotTextFromParts(text) {
  const pieces = escapedSnapshotPiecesFromParts(text);
  if (!pieces) return null;
  let escaped = "";
  for (const piece of pieces) escaped += piece;
  return escaped;
}

// Compact JSON of a snapshot object, byte for byte JSON.stringify's, with the records' text
// taken from the cache: every other key is written on its own.
function stringifySnapshotReusingTransactions(snapshot) {
  snapshotPartsOfLastText = null;
  if (!Array.isArray(snapshot.transactions)) return JSON.stringify(snapshot);
  // [key, value text] of every key but the records, in order; the records come at `recordsAt`.
  const pieces = [];
  let recordsAt = 0;
  for (const key of Object.keys(snapshot)) {
    if (key === "transactions") {
      recordsAt = pieces.length;
      continue;
    }
    const value = JSON.stringify(snapshot[key]);
    if (value !== undefined) pieces.push([key, value]);
  }
  const records = serializedTransactionsText(snapshot.transactions);
  // The same content as a recent text (nothing changed since the last one, or an undo back to an
  // earlier state): that very string comes back, so readers that compare it with a text they
  // keep (the stored workspace entry, the history baseline, the desktop bridge's last post) see
  // it unchanged at once. Two equal megabyte texts that are different strings are compared
  // character by character.
  const earlier = [lastSnapshotTextParts, ...recentSnapshotTextParts].filter((parts) => parts !== null);
  internSnapshotPieces(pieces, earlier);
  const known = earlier.find((parts) => parts.recordsAt === recordsAt
    && parts.records.deref() === serializedTransactionsCache && parts.pieces.length === pieces.length
    && parts.pieces.every(([key, value], index) => key === pieces[index][0] && value === pieces[index][1]));
  if (known) {
    lastSnapshotTextParts = known;
    snapshotPartsOfLastText = known;
    rememberSnapshotTextParts(known);
    return known.text;
  }
  const text = joinSnapshotPieces(pieces, recordsAt, records, null);
  lastSnapshotTextParts = { text, pieces, recordsAt, records: createWeakHandle(serializedTransactionsCache) };
  snapshotPartsOfLastText = lastSnapshotTextParts;
  rememberSnapshotTextParts(lastSnapshotTextParts);
  return text;
}

// Each key's text that equals the same key's text in an earlier write becomes that very string,
// so every later check of it (the recent texts, the escaped parts, the kept node maps) is one of
// identity: the content is read once here, per write.
function internSnapshotPieces(pieces, earlier) {
  for (const piece of pieces) {
    const [key, value] = piece;
    for (const parts of earlier) {
      const match = parts.pieces.find((other) => other[0] === key);
      if (!match || match[1].length !== value.length || match[1] !== value) continue;
      piece[1] = match[1];
      break;
    }
  }
}

// The parts of the last few texts written or stepped to, newest first. Only those over the live
// records' text are kept: an older records' text is megabytes no later text can match.
const RECENT_SNAPSHOT_TEXTS = 4;
let recentSnapshotTextParts = [];

function rememberSnapshotTextParts(parts) {
  if (!parts || !Array.isArray(parts.pieces) || typeof parts.text !== "string") return;
  const cache = serializedTransactionsCache;
  const kept = recentSnapshotTextParts.filter((other) => other !== parts && other.records.deref() === cache);
  if (parts.records.deref() === cache) kept.unshift(parts);
  recentSnapshotTextParts = kept.slice(0, RECENT_SNAPSHOT_TEXTS);
}

// The document text of the pieces with `records` at their place, leaving out the keys in `skip`.
function joinSnapshotPieces(pieces, recordsAt, records, skip) {
  let text = "{";
  let first = true;
  for (let index = 0; index <= pieces.length; index += 1) {
    if (index === recordsAt) {
      text += `${first ? "" : ","}"transactions":${records}`;
      first = false;
    }
    if (index === pieces.length) break;
    const [key, value] = pieces[index];
    if (skip !== null && skip.has(key)) continue;
    text += `${first ? "" : ","}${JSON.stringify(key)}:${value}`;
    first = false;
  }
  return `${text}}`;
}

// How the last snapshot text was put together: each key's text and the kept records' text it
// holds. History keeps this beside its entries, so a step back to the live records parses only
// the rest and never reads the records' part of the text. The kept records are held weakly: an
// entry must not keep an older set of records alive.
let lastSnapshotTextParts = null;
// The parts of the very text the last serializeProject call returned (null when it has none):
// whoever keeps that text takes its parts at once, instead of finding them later by comparing.
let snapshotPartsOfLastText = null;

function writtenSnapshotTextParts(text) {
  const parts = snapshotPartsOfLastText;
  // The length guards against a text made some other way in between, without reading it.
  return parts !== null && typeof text === "string" && parts.text.length === text.length ? parts : null;
}

function createWeakHandle(value) {
  if (typeof WeakRef === "function") return new WeakRef(value);
  return { deref: () => undefined };
}

// The parts of `text` when it is the last snapshot written, else null.
function snapshotTextParts(text) {
  const parts = lastSnapshotTextParts;
  return parts !== null && typeof text === "string" && parts.text.length === text.length && parts.text === text ? parts : null;
}

// The per-node maps are most of a snapshot after the records, and an undo or redo step mostly
// reads them as an earlier step did. A load that knows their text keeps, for the last few texts
// of each, an untouched copy of what the normaliser made of it; a later load of the same text
// takes a copy of that instead of normalising (and, with the live records, parsing and checking)
// that part again. Ids in the other maps are read against the chain and network maps, so a
// copy counts only when those two read the same text as well.
const KEPT_NODE_MAP_KEYS = Object.freeze(["nodeChains", "nodeNetworks", "nodePositions", "nodeStyleOverrides"]);
const KEPT_NODE_MAP_TEXTS = 3;
const loadedNodeMaps = new Map();

// A copy of a normalised node map: its values are texts or flat objects of plain values.
function copyNodeMap(map) {
  const copy = {};
  for (const key of Object.keys(map)) {
    const value = map[key];
    copy[key] = value !== null && typeof value === "object" ? { ...value } : value;
  }
  return copy;
}

function nodeMapContext(key, texts) {
  return {
    chains: key === "nodeChains" ? "" : texts.get("nodeChains"),
    networks: key === "nodeChains" || key === "nodeNetworks" ? "" : texts.get("nodeNetworks"),
  };
}

function rememberLoadedNodeMaps(pieces, payload, next, reused) {
  const texts = new Map(pieces);
  for (const key of KEPT_NODE_MAP_KEYS) {
    if (reused.has(key) || !texts.has(key) || !isSnapshotObject(next[key])) continue;
    const context = nodeMapContext(key, texts);
    const index = findLoadedNodeMap(key, texts.get(key), context);
    if (index >= 0) loadedNodeMaps.get(key).splice(index, 1);
    storeLoadedNodeMap(key, { source: texts.get(key), ...context, value: copyNodeMap(next[key]), entries: countRawMapEntries(payload[key]) });
  }
}

function countRawMapEntries(raw) {
  return raw && typeof raw === "object" ? (Array.isArray(raw) ? raw.length : Object.keys(raw).length) : 0;
}

// Newest first; the oldest text goes.
function storeLoadedNodeMap(key, memo) {
  const list = loadedNodeMaps.get(key) || [];
  list.unshift(memo);
  if (list.length > KEPT_NODE_MAP_TEXTS) list.length = KEPT_NODE_MAP_TEXTS;
  loadedNodeMaps.set(key, list);
}

function findLoadedNodeMap(key, text, context) {
  const list = loadedNodeMaps.get(key);
  if (!list || text === undefined) return -1;
  return list.findIndex((memo) => memo.source === text && memo.chains === context.chains && memo.networks === context.networks);
}

// The node maps of the latest snapshots are read when the page is idle, one map per task, when no
// step read their text yet: the step back to such a state (the undo of the last edit, or a redo)
// then finds them. Each is normalised as a load does, against the chain and network maps of the
// same snapshot. The state before the last edit goes first: an undo is the likelier step.
const NODE_MAP_READ_DELAY_MS = 200;
const NODE_MAP_READ_QUEUE = 2;
let nodeMapReadings = [];
let nodeMapReadTimer = null;

function readNodeMapsWhenIdle(parts) {
  if (!parts || !Array.isArray(parts.pieces)) return;
  if (nodeMapReadings.some((reading) => reading.parts === parts)) return;
  nodeMapReadings.push({ parts, texts: new Map(parts.pieces), next: 0, values: {} });
  if (nodeMapReadings.length > NODE_MAP_READ_QUEUE) nodeMapReadings.shift();
  if (nodeMapReadTimer === null) scheduleNodeMapRead();
}

function nodeMapReadingIdle() {
  return nodeMapReadings.length === 0;
}

// Other snapshot work for idle moments (an undo step made ready) goes after the node maps: one
// piece per call, true while more is left.
let idleSnapshotWork = null;

function doSnapshotWorkWhenIdle(work) {
  idleSnapshotWork = typeof work === "function" ? work : null;
  if (idleSnapshotWork && nodeMapReadTimer === null) scheduleNodeMapRead();
}

function runIdleSnapshotWork() {
  const work = idleSnapshotWork;
  if (!work) return false;
  const more = work();
  if (!more && idleSnapshotWork === work) idleSnapshotWork = null;
  return true;
}

// An idle moment with more than this many milliseconds left, and more than the last map took,
// reads the next map in it as well.
const NODE_MAP_READ_IDLE_SLACK_MS = 12;

function scheduleNodeMapRead() {
  if (typeof setTimeout !== "function") return;
  nodeMapReadTimer = setTimeout(() => {
    const run = (deadline) => {
      nodeMapReadTimer = null;
      // The frame of the user's last input comes first: the pause between an input and its
      // frame (a time slider waits before it rebuilds) is idle only to the browser.
      if (typeof graphFrameStillToCome === "function" && graphFrameStillToCome()) {
        scheduleNodeMapRead();
        return;
      }
      let spent = 0;
      const roomLeft = () => Boolean(deadline) && typeof deadline.timeRemaining === "function" && !deadline.didTimeout
        && deadline.timeRemaining() > Math.max(NODE_MAP_READ_IDLE_SLACK_MS, spent);
      const waiting = () => nodeMapReadings.length > 0 || idleSnapshotWork !== null;
      do {
        const reading = nodeMapReadings[0];
        const started = performance.now();
        if (reading) {
          if (!readNextNodeMap(reading) && nodeMapReadings[0] === reading) nodeMapReadings.shift();
        } else if (!runIdleSnapshotWork()) {
          return;
        }
        spent = performance.now() - started;
      } while (waiting() && roomLeft());
      if (waiting()) scheduleNodeMapRead();
    };
    if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
    else run();
  }, NODE_MAP_READ_DELAY_MS);
}

const NODE_MAP_NORMALIZERS = Object.freeze({
  nodeChains: (raw) => normalizeNodeChains(raw),
  nodeNetworks: (raw, values) => normalizeNodeNetworks(raw, values.nodeChains),
  nodePositions: (raw) => normalizeNodePositions(raw),
  nodeStyleOverrides: (raw) => normalizeNodeStyleOverrides(raw),
});

// Reads one map of the reading; false when none is left (or it cannot go on).
function readNextNodeMap(reading) {
  const { texts, values } = reading;
  while (reading.next < KEPT_NODE_MAP_KEYS.length) {
    const key = KEPT_NODE_MAP_KEYS[reading.next];
    reading.next += 1;
    const text = texts.get(key);
    const context = nodeMapContext(key, texts);
    const index = findLoadedNodeMap(key, text, context);
    if (index >= 0) {
      values[key] = loadedNodeMaps.get(key)[index].value;
      continue;
    }
    // A snapshot without the map reads as an empty one.
    if (text === undefined) {
      values[key] = {};
      continue;
    }
    // The maps after the chain and network maps are read against them: without those, stop.
    if (key !== "nodeChains" && !values.nodeChains) return false;
    if ((key === "nodePositions" || key === "nodeStyleOverrides") && !values.nodeNetworks) return false;
    const saved = { nodeChains: state.nodeChains, nodeNetworks: state.nodeNetworks };
    try {
      const raw = JSON.parse(text);
      state.nodeChains = key === "nodeChains" ? {} : values.nodeChains;
      state.nodeNetworks = key === "nodeChains" || key === "nodeNetworks" ? {} : values.nodeNetworks;
      const value = NODE_MAP_NORMALIZERS[key](raw, values);
      values[key] = value;
      storeLoadedNodeMap(key, { source: text, ...context, value, entries: countRawMapEntries(raw) });
    } catch {
      return false;
    } finally {
      state.nodeChains = saved.nodeChains;
      state.nodeNetworks = saved.nodeNetworks;
    }
    return true;
  }
  return false;
}

// The remembered maps whose text and context are those of these pieces, by key.
function reusableNodeMaps(pieces) {
  const reused = new Map();
  if (!loadedNodeMaps.size) return reused;
  const texts = new Map(pieces);
  for (const key of KEPT_NODE_MAP_KEYS) {
    const list = loadedNodeMaps.get(key);
    const text = texts.get(key);
    if (!list || text === undefined) continue;
    const index = findLoadedNodeMap(key, text, nodeMapContext(key, texts));
    if (index < 0) continue;
    const [memo] = list.splice(index, 1);
    list.unshift(memo);
    reused.set(key, memo);
  }
  return reused;
}

// An undo step or a return to a workspace often loads a snapshot whose records are, text for
// text, the live ones (a hide, a rename or a time-window step leave them alone). Such a load keeps
// the live record objects: the records' part of the text is neither parsed nor checked again,
// and the rebuild's per-record caches still hold. Only compact text of the current version
// qualifies; anything else takes the full road.

// Index where the value of a top-level key starts in compact JSON text, or -1.
function findTopLevelJsonValue(text, key) {
  let depth = 0;
  const length = text.length;
  for (let i = 0; i < length; i += 1) {
    const code = text.charCodeAt(i);
    if (code === 34) {
      const start = i + 1;
      i = start;
      while (i < length) {
        const inner = text.charCodeAt(i);
        if (inner === 92) i += 2;
        else if (inner === 34) break;
        else i += 1;
      }
      if (depth === 1 && text.charCodeAt(i + 1) === 58 && i - start === key.length && text.startsWith(key, start)) return i + 2;
    } else if (code === 123 || code === 91) {
      depth += 1;
    } else if (code === 125 || code === 93) {
      depth -= 1;
    }
  }
  return -1;
}

// Where the records' text starts in the text `parts` describe, and its length: the text is
// joinSnapshotPieces of the pieces with the records at `recordsAt`.
function snapshotRecordsPlace(parts) {
  const { pieces, recordsAt } = parts;
  // "{", each key before the records with its comma, then the records' key.
  let start = 1 + '"transactions":'.length;
  // Each key after the records with the comma before it, then "}".
  let rest = 1;
  for (let index = 0; index < pieces.length; index += 1) {
    const [key, value] = pieces[index];
    const size = JSON.stringify(key).length + 1 + value.length + 1;
    if (index < recordsAt) start += size;
    else rest += size;
  }
  return { start, length: parts.text.length - start - rest };
}

// The document parsed without its records when they are the live records' text, else null.
// `parts`: how this very text was written (snapshotTextParts), when known.
function parseSnapshotKeepingLiveRecords(text, parts) {
  const cache = serializedTransactionsCache;
  if (typeof text !== "string" || !cache || !serializedTransactionsCacheMatches(cache, state.transactions)) return null;
  let parsed;
  let pieces = null;
  let reused = new Map();
  if (parts && parts.text.length === text.length && parts.records.deref() === cache) {
    pieces = parts.pieces;
    reused = reusableNodeMaps(pieces);
    parsed = JSON.parse(joinSnapshotPieces(pieces, parts.recordsAt, "[]", reused));
  } else {
    // Written from other records: where they sit is known from the parts, so records of another
    // length (an append, a removal) are told apart without reading the text.
    const place = parts && parts.text.length === text.length ? snapshotRecordsPlace(parts) : null;
    if (place && place.length !== cache.text.length) return null;
    const start = place ? place.start : findTopLevelJsonValue(text, "transactions");
    if (start < 0 || !text.startsWith(cache.text, start)) return null;
    parsed = JSON.parse(`${text.slice(0, start)}[]${text.slice(start + cache.text.length)}`);
  }
  if (!isSnapshotObject(parsed) || parsed.version !== PROJECT_FILE_VERSION) return null;
  let reusedEntries = 0;
  for (const memo of reused.values()) reusedEntries += memo.entries;
  return { parsed, records: cache.list, cache, pieces, reused, reusedEntries };
}

// A snapshot text parsed once for the check before a load and for the load itself (neither
// changes the parsed document). `parts`: what is known of how the text was written.
function prepareSnapshotText(text, parts) {
  // The parts come paired with the text where it was kept; its length guards a mix-up.
  const known = parts && typeof parts.text === "string" && parts.text.length === text.length ? parts : null;
  const kept = parseSnapshotKeepingLiveRecords(text, known);
  if (kept) return { text, kept, parsed: kept.parsed, pieces: kept.pieces, nodeMaps: kept.reused };
  const parsed = JSON.parse(text);
  return { text, kept: null, parsed, pieces: known ? known.pieces : null, nodeMaps: known ? reusableNodeMaps(known.pieces) : new Map() };
}

function serializeProject(options = {}) {
  const opts = isSnapshotObject(options) ? options : {};
  const flag = (name) => opts[name] !== false;
  if (typeof flushPendingTextElementEditor === "function") flushPendingTextElementEditor();
  const snapshot = buildProjectSnapshotObject({
    includeLabels: flag("includeLabels"),
    includeCsvLabels: flag("includeCsvLabels"),
    includeAppearance: flag("includeAppearance"),
    includeAttributionEvidencePackage: flag("includeAttributionEvidencePackage"),
  });
  snapshotPartsOfLastText = null;
  const text = opts.pretty ? JSON.stringify(snapshot, null, 2) : stringifySnapshotReusingTransactions(snapshot);
  if (opts.persistenceMetric === "workspace") {
    if (typeof recordPersistenceOperation === "function") recordPersistenceOperation("workspaceSnapshotBuilds");
    noteWorkspaceSnapshotMeasure(text);
  } else {
    if (typeof recordPersistenceOperation === "function") recordPersistenceOperation("projectSnapshotBuilds");
  }
  return text;
}

function serializeWorkspaceSnapshot() {
  const startedAt = typeof startPersistenceTiming === "function" ? startPersistenceTiming() : undefined;
  const text = serializeProject({
    pretty: false,
    includeLabels: false,
    includeCsvLabels: false,
    includeAppearance: false,
    includeAttributionEvidencePackage: false,
    persistenceMetric: "workspace",
  });
  if (startedAt !== undefined && startedAt !== null) {
    if (typeof recordPersistenceTiming === "function") recordPersistenceTiming("workspace.activeSerialization", startedAt, { length: text.length });
  }
  return text;
}

// ----- Loading -------------------------------------------------------------------------------

function readSnapshotLoadOptions(options) {
  const opts = isSnapshotObject(options) ? options : {};
  const names = ["preserveLabels", "preserveCsvLabels", "mergeLabels", "preserveTheme", "preserveFontSize",
    "preserveAppearance", "preserveGeneralSettings", "silent"];
  const result = {};
  for (const name of names) result[name] = opts[name] === true;
  return result;
}

function buildLoadedSettings(payload, opts, preserved) {
  const current = isSnapshotObject(state.settings) ? state.settings : {};
  const stored = isSnapshotObject(payload.settings) ? payload.settings : {};
  const settings = { ...current, ...normalizeWorkspaceSettings({ ...current, ...stored }) };
  for (const key of SNAPSHOT_APPEARANCE_KEYS) {
    const value = stored[key];
    const present = key === "defaultNodeSize"
      ? value !== undefined && value !== null
      : value !== undefined && value !== null && String(value).trim() !== "";
    settings[key] = snapshotNormalizeAppearance(key, present ? value : current[key]);
  }
  settings.showGrid = normalizeShowGridSetting(settings.showGrid, settings.theme);
  if (opts.preserveTheme) settings.theme = preserved.theme;
  if (opts.preserveFontSize) settings.fontSize = preserved.fontSize;
  if (opts.preserveAppearance || opts.preserveTheme || opts.preserveFontSize) {
    settings.accentColor = preserved.accentColor;
    settings.defaultNodeShape = preserved.defaultNodeShape;
    settings.defaultNodeSize = preserved.defaultNodeSize;
  }
  if (opts.preserveGeneralSettings) Object.assign(settings, preserved.general);
  settings.showGrid = normalizeShowGridSetting(settings.showGrid, settings.theme);
  return settings;
}

// The id counter must stay above every "el-N" id in the list, not only above the count, or a
// new element would take the id of one kept from an edited or merged file.
function nextFreeCustomElementId(stored, elements) {
  let next = typeof stored === "number" && Number.isFinite(stored) ? stored : 1;
  if (next < elements.length + 1) next = elements.length + 1;
  for (const element of elements) {
    const match = /^el-(\d+)$/.exec(String(element && element.id));
    if (match) {
      const n = Number(match[1]);
      if (Number.isSafeInteger(n) && n + 1 > next) next = n + 1;
    }
  }
  return next;
}

function buildLoadedMeta(payload, datasets, transactions, elements) {
  const stored = isSnapshotObject(payload.meta) ? payload.meta : null;
  const finite = (value) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  const meta = {
    nextDatasetId: 1,
    nextCustomElementId: 1,
    totalRows: transactions.length,
    timeMin: stored ? finite(stored.timeMin) : null,
    timeMax: stored ? finite(stored.timeMax) : null,
  };
  if (stored) {
    const storedDataset = Math.floor(Number(stored.nextDatasetId));
    meta.nextDatasetId = Number.isFinite(storedDataset) && storedDataset >= 1 ? storedDataset : 1;
    meta.nextCustomElementId = typeof stored.nextCustomElementId === "number" && Number.isFinite(stored.nextCustomElementId)
      ? stored.nextCustomElementId
      : 1;
  }
  for (const dataset of datasets) if (dataset.id + 1 > meta.nextDatasetId) meta.nextDatasetId = dataset.id + 1;
  meta.nextCustomElementId = nextFreeCustomElementId(meta.nextCustomElementId, elements);
  return meta;
}

// Normalises every key of a migrated, validated document without touching `state`. Node ids are
// resolved against the document's own chain and network maps, never the outgoing workspace's,
// so those two maps stand in for the live ones while this runs.
// `ownsRecords`: the document was parsed here from text, so its records may become the state's.
// `reused`: node maps kept from an earlier load of the same text (reusableNodeMaps), by key.
function normalizeProjectPayloadKeys(payload, opts, ledger, attributionStateInput, ownsRecords = false, liveRecords = null, reused = null) {
  const saved = { nodeChains: state.nodeChains, nodeNetworks: state.nodeNetworks };
  const next = {};
  const kept = (key, normalize) => (reused !== null && reused.has(key) ? copyNodeMap(reused.get(key).value) : normalize(payload[key]));
  try {
    state.nodeChains = {};
    state.nodeNetworks = {};
    next.datasets = normalizeDatasetRecords(payload.datasets);
    next.transactions = liveRecords ? liveRecords : typeof normalizeTransactionRecords === "function"
      ? normalizeTransactionRecords(payload.transactions, { reuseStoredRecords: ownsRecords === true })
      : (Array.isArray(payload.transactions) ? payload.transactions.filter(isSnapshotObject) : []);
    const documentLabels = normalizeLabelMap(payload.labels);
    if (opts.mergeLabels && isSnapshotObject(payload.labels)) next.labels = { ...(state.labels || {}), ...documentLabels };
    else if (!opts.preserveLabels) next.labels = documentLabels;
    next.csvLabels = opts.preserveCsvLabels ? { ...(state.csvLabels || {}) } : normalizeLabelMap(payload.csvLabels);
    next.nodeNotes = normalizeNodeNotes(payload.nodeNotes);
    next.clusterLabels = normalizeClusterLabels(payload.clusterLabels);
    next.reportDraft = normalizeReportDraft(payload.reportDraft);
    next.manualNodes = normalizeManualNodes(payload.manualNodes);
    next.nodeChains = kept("nodeChains", normalizeNodeChains);
    state.nodeChains = next.nodeChains;
    next.nodeNetworks = kept("nodeNetworks", (raw) => normalizeNodeNetworks(raw, next.nodeChains));
    state.nodeNetworks = next.nodeNetworks;
    if (typeof normalizeAttributionEvidenceLedger === "function") {
      next.attributionEvidence = ledger || normalizeAttributionEvidenceLedger(state.attributionEvidence);
      next.attributionState = normalizeAttributionState(attributionStateInput, { ledger: next.attributionEvidence });
    } else {
      next.attributionEvidence = state.attributionEvidence;
      next.attributionState = createEmptyAttributionState();
    }
    next.customElements = normalizeCustomElements(payload.customElements);
    next.nodePositions = kept("nodePositions", normalizeNodePositions);
    next.nodeStyleOverrides = kept("nodeStyleOverrides", normalizeNodeStyleOverrides);
    next.edgeStyleOverrides = normalizeEdgeStyleOverrides(payload.edgeStyleOverrides);
    next.hiddenNodes = normalizeHiddenNodesMap(payload.hiddenNodes);
    next.hiddenEdgeRules = normalizeHiddenEdgeRulesMap(payload.hiddenEdgeRules);
    next.hiddenTransactions = normalizeHiddenTransactionsMap(payload.hiddenTransactions);
    next.expandedLeafClusters = {};
    next.tokenPalette = normalizeTokenPalette(payload.tokenPalette);
  } finally {
    state.nodeChains = saved.nodeChains;
    state.nodeNetworks = saved.nodeNetworks;
  }
  next.meta = buildLoadedMeta(payload, next.datasets, next.transactions, next.customElements);
  const view = isSnapshotObject(payload.view) ? payload.view : {};
  const number = (value, fallback) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
  next.view = { scale: number(view.scale, 1), panX: number(view.panX, 0), panY: number(view.panY, 0) };
  return next;
}

// What a load reads of the live state besides the document: the records (kept when the text
// holds theirs) and the evidence ledger. Work done ahead of a load holds only while these stay.
function snapshotLoadInputs() {
  return { transactions: state.transactions, cache: serializedTransactionsCache, ledger: state.attributionEvidence };
}

function snapshotLoadInputsHold(inputs, kept) {
  if (!inputs || inputs.transactions !== state.transactions || inputs.cache !== serializedTransactionsCache
    || inputs.ledger !== state.attributionEvidence) return false;
  return !kept || serializedTransactionsCacheMatches(kept.cache, state.transactions);
}

// Entries a normaliser would date with the clock: a document holding any is left to the load.
function documentNeedsTheClock(payload) {
  const dated = (entry, field) => isSnapshotObject(entry) && typeof entry[field] === "string" && entry[field] !== "";
  if (Array.isArray(payload.manualNodes) && payload.manualNodes.length) return true;
  if (isSnapshotObject(payload.manualNodes) && !Object.values(payload.manualNodes).every((entry) => dated(entry, "addedAt"))) return true;
  return Array.isArray(payload.datasets) && !payload.datasets.every((entry) => !isSnapshotObject(entry) || dated(entry, "importedAt"));
}

// Normalises a prepared, checked document ahead of its load, as the load would with `options`;
// changes nothing live. The load installs the result while the ledger and records are the same.
function prepareSnapshotDocument(prepared, options) {
  const opts = readSnapshotLoadOptions(options);
  if (!prepared || opts.mergeLabels || prepared.validatedAgainst !== state.attributionEvidence) return false;
  const payload = migrateProjectPayload(prepared.parsed);
  if ((payload.attributionEvidencePackage !== undefined && payload.attributionEvidencePackage !== null) || documentNeedsTheClock(payload)) return false;
  const kept = prepared.kept;
  const next = normalizeProjectPayloadKeys(payload, opts, null, payload.attributionState, true, kept ? kept.records : null, prepared.nodeMaps);
  if (prepared.pieces) rememberLoadedNodeMaps(prepared.pieces, payload, next, prepared.nodeMaps);
  prepared.document = { payload, next, opts, inputs: snapshotLoadInputs() };
  return true;
}

// The document normalised ahead, when made for these options and nothing it read changed since.
function preparedSnapshotDocument(prepared, opts) {
  const document = prepared ? prepared.document : null;
  if (!document || !snapshotLoadInputsHold(document.inputs, prepared.kept)) return null;
  const same = ["preserveLabels", "preserveCsvLabels", "mergeLabels"].every((name) => document.opts[name] === opts[name]);
  return same ? document : null;
}

function loadProjectFromJson(input, options = {}) {
  const opts = readSnapshotLoadOptions(options);
  // An edit still waiting for its undo step is recorded against the content it was made on.
  if (typeof flushPendingWorkspaceSnapshot === "function") flushPendingWorkspaceSnapshot();
  const startedAt = typeof startPersistenceTiming === "function" ? startPersistenceTiming() : undefined;
  if (typeof finishActiveTextElementEditSession === "function") finishActiveTextElementEditSession({ recordHistory: false });
  const rawSource = typeof input === "string" ? input : null;
  const given = rawSource !== null && isSnapshotObject(options) && isSnapshotObject(options.prepared) ? options.prepared : null;
  // Handed over with this very text (a history step); its length guards a mix-up without reading it.
  const prepared = given && typeof given.text === "string" && given.text.length === rawSource.length ? given : null;
  const kept = prepared ? prepared.kept : (rawSource !== null ? parseSnapshotKeepingLiveRecords(rawSource) : null);
  const parsed = prepared ? prepared.parsed : kept ? kept.parsed : (rawSource !== null ? JSON.parse(rawSource) : input);
  const document = preparedSnapshotDocument(prepared, opts);
  const payload = document ? document.payload : migrateProjectPayload(parsed);

  let packageLedger = null;
  const hasPackage = payload.attributionEvidencePackage !== undefined && payload.attributionEvidencePackage !== null;
  if (hasPackage && typeof normalizeAttributionEvidenceLedger === "function") {
    packageLedger = normalizeAttributionEvidenceLedger(payload.attributionEvidencePackage);
  }
  // A history step checked this very document against the same ledger just before.
  const validated = prepared !== null && !hasPackage && prepared.validatedAgainst !== undefined
    && prepared.validatedAgainst === state.attributionEvidence;
  if (!validated) {
    validateProjectPayload(payload, rawSource, {
      attributionEvidenceLedger: packageLedger || state.attributionEvidence,
      uncountedMapEntries: kept ? kept.reusedEntries : 0,
    });
  }

  let ledger = null;
  let attributionStateInput = payload.attributionState;
  if (packageLedger && typeof mergeWorkspaceAttributionEvidencePackage === "function") {
    const merged = mergeWorkspaceAttributionEvidencePackage(state.attributionEvidence, packageLedger, payload.attributionState);
    ledger = merged.ledger;
    attributionStateInput = merged.attributionState;
  }

  const current = isSnapshotObject(state.settings) ? state.settings : {};
  const preserved = {
    theme: current.theme,
    fontSize: current.fontSize,
    accentColor: current.accentColor,
    defaultNodeShape: current.defaultNodeShape,
    defaultNodeSize: current.defaultNodeSize,
    general: getGeneralSettingsSnapshot(current),
  };
  const settings = buildLoadedSettings(payload, opts, preserved);
  const nodeMaps = prepared ? prepared.nodeMaps : null;
  let next;
  if (document) {
    // Made once for this load; the imported labels are the ones live now.
    prepared.document = null;
    next = document.next;
    if (opts.preserveCsvLabels) next.csvLabels = { ...(state.csvLabels || {}) };
  } else {
    next = normalizeProjectPayloadKeys(payload, opts, ledger, attributionStateInput, rawSource !== null, kept ? kept.records : null, nodeMaps);
    if (prepared && prepared.pieces) rememberLoadedNodeMaps(prepared.pieces, payload, next, nodeMaps);
  }

  // The recent texts were written over the records this load keeps: a write of the loaded state
  // can still find the text it equals among them.
  const recentTexts = kept ? recentSnapshotTextParts : [];

  // Everything above may throw and leaves `state` as it was; from here on nothing can fail.
  clearProjectData({ preserveLabels: opts.preserveLabels });
  if (!state.io || typeof state.io !== "object") state.io = {};
  state.io.projectFileName = typeof payload.projectName === "string" && payload.projectName.trim()
    ? payload.projectName
    : PROJECT_DEFAULT_FILE_NAME;
  if (isSnapshotObject(state.settings)) {
    for (const key of Object.keys(state.settings)) if (!(key in settings)) delete state.settings[key];
    Object.assign(state.settings, settings);
  } else {
    state.settings = settings;
  }
  for (const key of ["datasets", "transactions", "labels", "csvLabels", "nodeNotes", "clusterLabels", "reportDraft",
    "manualNodes", "nodeChains", "nodeNetworks", "attributionEvidence", "attributionState", "customElements",
    "nodePositions", "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules", "hiddenTransactions",
    "expandedLeafClusters", "tokenPalette", "meta"]) {
    if (key in next) state[key] = next[key];
  }
  // The kept records' text still describes them.
  if (kept) {
    serializedTransactionsCache = kept.cache;
    serializedTransactionsChunks = Array.isArray(kept.cache.chunks) ? kept.cache.chunks.slice() : [];
    recentSnapshotTextParts = recentTexts.filter((parts) => parts.records.deref() === kept.cache);
  }
  if (state.ui && typeof state.ui === "object") state.ui.elementImageCache = keptAppIconImages(state.ui.elementImageCache);
  if ((!Number.isFinite(state.meta.timeMin) || !Number.isFinite(state.meta.timeMax)) && typeof refreshGlobalTimeBounds === "function") {
    refreshGlobalTimeBounds();
  }
  if (!isSnapshotObject(state.view)) state.view = {};
  Object.assign(state.view, next.view);

  if (typeof applySettingsToControls === "function") applySettingsToControls();
  try {
    const pending = typeof resolveInvestigationImageAssetsForCurrentState === "function" ? resolveInvestigationImageAssetsForCurrentState() : undefined;
    if (pending && typeof pending.catch === "function") pending.catch(() => {});
  } catch {
    // A picture that cannot be read back leaves its element without the picture, nothing more.
  }
  if (typeof rebuildGraph === "function") rebuildGraph({ preserveLayout: true, recordHistory: !opts.silent });
  if (!opts.silent && state.graph && state.graph.nodes && state.graph.nodes.size === 0) {
    if (typeof setStatus === "function") setStatus("Loaded an empty project.");
  }
  if (startedAt !== undefined && startedAt !== null) {
    if (typeof recordPersistenceTiming === "function") recordPersistenceTiming("workspace.restore", startedAt, { transactions: state.transactions.length });
  }
}

// ----- Clearing ------------------------------------------------------------------------------

const APP_ICON_IMAGE_KEY = /^resources\/icons\/[A-Za-z0-9_-]+\.svg$/;

// A new picture cache for other content. The app's own icons (the network chips) are the same
// for every workspace: fetched again, they would be missing from the frame that shows the load
// and that frame would be drawn a second time once they arrive.
function keptAppIconImages(cache) {
  const kept = {};
  if (!cache || typeof cache !== "object") return kept;
  for (const key of Object.keys(cache)) if (APP_ICON_IMAGE_KEY.test(key)) kept[key] = cache[key];
  return kept;
}

function closeAllOpenDialogsForClear() {
  const ui = state.ui && typeof state.ui === "object" ? state.ui : null;
  const open = ui && Array.isArray(ui.openDialogs) ? ui.openDialogs.slice() : [];
  for (const entry of open.reverse()) {
    const element = entry && entry.dialog ? entry.dialog : entry;
    try {
      if (typeof hideModal === "function" && element) hideModal(element);
      else if (element && typeof element === "object" && "hidden" in element) element.hidden = true;
    } catch {
      // A dialog that fails to close must not keep the project from clearing.
    }
  }
  if (ui) ui.openDialogs = [];
}

function clearProjectData(options = {}) {
  const preserveLabels = Boolean(options && options.preserveLabels);
  const preserveCsvLabels = Boolean(options && options.preserveCsvLabels);
  if (typeof flushPendingWorkspaceSnapshot === "function") flushPendingWorkspaceSnapshot();
  if (typeof finishActiveTextElementEditSession === "function") finishActiveTextElementEditSession({ recordHistory: false });
  if (typeof stopPlayback === "function") stopPlayback();
  if (typeof clearScheduledProjectAutosave === "function") clearScheduledProjectAutosave();
  const ui = state.ui && typeof state.ui === "object" ? state.ui : (state.ui = {});
  if (ui.renderRafId !== null && ui.renderRafId !== undefined && typeof cancelAnimationFrame === "function") {
    cancelAnimationFrame(ui.renderRafId);
  }
  ui.renderRafId = null;
  ui.renderPending = false;
  ui.pendingDeleteNodeId = null;
  ui.pendingDeleteEdgeId = null;
  ui.pendingDeleteTransactionId = "";
  ui.pendingDeleteTransactionIds = [];
  ui.pendingClearWorkspace = false;
  ui.pendingCloseWorkspaceId = null;
  ui.pendingDeleteWorkspaceId = null;
  closeAllOpenDialogsForClear();

  state.transactions = [];
  state.datasets = [];
  if (!preserveCsvLabels) state.csvLabels = {};
  if (!preserveLabels) state.labels = {};
  state.clusterLabels = {};
  state.nodeNotes = {};
  state.reportDraft = createDefaultReportDraft();
  state.manualNodes = {};
  state.nodeChains = {};
  state.nodeNetworks = {};
  state.attributionState = createEmptyAttributionState();
  state.customElements = [];
  state.nodePositions = {};
  state.nodeStyleOverrides = {};
  state.edgeStyleOverrides = {};
  state.hiddenNodes = {};
  state.hiddenEdgeRules = {};
  state.hiddenTransactions = {};
  state.expandedLeafClusters = {};
  state.tokenPalette = {};
  state.meta = { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null };
  state.graph = createEmptyGraph();

  const view = state.view && typeof state.view === "object" ? state.view : (state.view = {});
  Object.assign(view, createDefaultViewState());
  ui.hoveredGraphNodeId = "";
  ui.hoveredGraphEdgeId = "";
  ui.elementInsertType = "";
  ui.pendingElementImageAsset = null;
  ui.elementImageCache = keptAppIconImages(ui.elementImageCache);
  ui.projectAutosavePromise = null;
  if (typeof closeRailElementMenu === "function") closeRailElementMenu();
  if (typeof updateRailElementButtonState === "function") updateRailElementButtonState();
  forgetWorkspaceSnapshotMeasure();
  forgetSerializedTransactionsText();
}

// ----- Size bookkeeping for the capacity check ----------------------------------------------

// The length of the last workspace snapshot written, and the transaction list it was built from.
let lastWorkspaceSnapshotMeasure = null;

function noteWorkspaceSnapshotMeasure(text) {
  lastWorkspaceSnapshotMeasure = {
    length: text.length,
    transactions: state.transactions,
    transactionCount: Array.isArray(state.transactions) ? state.transactions.length : 0,
  };
}

function forgetWorkspaceSnapshotMeasure() {
  lastWorkspaceSnapshotMeasure = null;
}

// ----- Capacity: refuse an import the workspace could not keep --------------------------------
// The CSV limits admit far more rows than a workspace snapshot can hold (a CSV row becomes a
// record of about 1.8 KB). A workspace past the snapshot limit could no longer be undone,
// switched, saved or reopened, so the import is refused up front with the rows that fit.
// The estimate is built from a sample of the records the import would write, never from a
// second serialisation of the whole project.

const CAPACITY_SAMPLE_SIZE = 64;
const CAPACITY_SAFETY = 1.01;
// The investigation file limit of the desktop backend (UTF-8 bytes of the whole file).
const INVESTIGATION_FILE_MAX_BYTES = 100 * MIB;
// An empty workspace snapshot, the dataset record and its token counts stay well below this.
const CAPACITY_FIXED_BYTES = 8192;

function currentWorkspaceSnapshotLength() {
  const measure = lastWorkspaceSnapshotMeasure;
  if (measure && measure.transactions === state.transactions
      && measure.transactionCount === (Array.isArray(state.transactions) ? state.transactions.length : 0)) {
    return measure.length;
  }
  const length = workspaceSnapshotLengthFromParts();
  lastWorkspaceSnapshotMeasure = {
    length,
    transactions: state.transactions,
    transactionCount: Array.isArray(state.transactions) ? state.transactions.length : 0,
  };
  return length;
}

// The length serializeWorkspaceSnapshot would give, without putting the text together: each key
// but the records is written on its own, and the records' length is summed from their pieces,
// made now where missing and kept for the write that follows (only those take long).
function workspaceSnapshotLengthFromParts() {
  if (typeof flushPendingTextElementEditor === "function") flushPendingTextElementEditor();
  const snapshot = buildProjectSnapshotObject({
    includeLabels: false,
    includeCsvLabels: false,
    includeAppearance: false,
    includeAttributionEvidencePackage: false,
  });
  const list = snapshot.transactions;
  if (!Array.isArray(list)) return JSON.stringify(snapshot).length;
  let length = 1;
  let first = true;
  for (const key of Object.keys(snapshot)) {
    let value;
    if (key === "transactions") value = { length: serializedTransactionsTextLength(list) };
    else value = JSON.stringify(snapshot[key]);
    if (value === undefined) continue;
    length += (first ? 0 : 1) + JSON.stringify(key).length + 1 + value.length;
    first = false;
  }
  return length + 1;
}

// The length of serializedTransactionsText(list), from its pieces.
function serializedTransactionsTextLength(list) {
  if (serializedTransactionsCacheMatches(serializedTransactionsCache, list)) return serializedTransactionsCache.text.length;
  const count = Math.ceil(list.length / SERIALIZED_TRANSACTIONS_CHUNK);
  if (serializedTransactionsChunks.length > count) serializedTransactionsChunks.length = count;
  let length = 2;
  for (let index = 0; index < count; index += 1) {
    length += (index ? 1 : 0) + serializedTransactionsChunkAt(list, index).text.length;
  }
  return length;
}

function escapedJsonStringLength(text) {
  let extra = 2;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code === 34 || code === 92) extra += 1;
    else if (code < 32) extra += 5;
  }
  return text.length + extra;
}

// Escaped length of each stored workspace snapshot, kept while its text stays the same.
const workspaceEscapedLengthCache = new Map();

function storedWorkspaceEscapedLength(record) {
  const text = record && typeof record.snapshot === "string" ? record.snapshot : "";
  const cached = workspaceEscapedLengthCache.get(record.id);
  // A record with a snapshot serial is matched by it, not by reading both texts.
  const serial = typeof workspaceSnapshotSerial === "function" ? workspaceSnapshotSerial(record) : null;
  if (cached && (serial !== null ? cached.serial === serial && cached.record === record
    : cached.serial === null && cached.text === text)) return cached.length;
  const length = escapedJsonStringLength(text);
  workspaceEscapedLengthCache.set(record.id, { text, serial, record, length });
  return length;
}

// Bytes a sample of the import's new records would take, with the node-map entries they bring.
function sampleImportRecordBytes(candidates, options) {
  if (typeof materializeCsvTransactionCandidate !== "function") return null;
  const saved = { nodeChains: state.nodeChains, nodeNetworks: state.nodeNetworks };
  const scratchChains = {};
  const scratchNetworks = {};
  let recordBytes = 0;
  let escapedBytes = 0;
  let sampled = 0;
  const nodes = new Set();
  try {
    state.nodeChains = scratchChains;
    state.nodeNetworks = scratchNetworks;
    const step = Math.max(1, Math.floor(candidates.length / CAPACITY_SAMPLE_SIZE));
    const counter = { next: 0 };
    for (let index = 0; index < candidates.length && sampled < CAPACITY_SAMPLE_SIZE; index += step) {
      const tx = materializeCsvTransactionCandidate(candidates[index], index, options, new Set(), counter);
      if (!tx) continue;
      const text = JSON.stringify(tx);
      recordBytes += text.length + 1;
      escapedBytes += escapedJsonStringLength(text) - 1;
      sampled += 1;
      nodes.add(tx.from);
      nodes.add(tx.to);
    }
  } finally {
    state.nodeChains = saved.nodeChains;
    state.nodeNetworks = saved.nodeNetworks;
  }
  if (!sampled) return null;
  let nodeBytes = JSON.stringify(scratchChains).length + JSON.stringify(scratchNetworks).length;
  for (const id of nodes) {
    // A stored position per node, and the default style an import may stamp on it.
    nodeBytes += String(id).length + 48;
    nodeBytes += String(id).length + 56;
  }
  return {
    perRecord: recordBytes / sampled,
    escapeRatio: recordBytes ? escapedBytes / recordBytes : 1,
    perNode: nodes.size ? nodeBytes / nodes.size : 0,
  };
}

// What a CSV import would make of the workspace snapshot and, on the desktop, of the
// investigation file; `limit` names the first limit passed (null when it fits).
function estimateCsvImportCapacity(preview, options = {}) {
  const candidates = preview && Array.isArray(preview.txToImport) ? preview.txToImport : [];
  const rows = candidates.length;
  const stats = preview && preview.stats ? preview.stats : {};
  const result = { rows, fitRows: rows, limit: null, estimatedBytes: 0 };
  if (!rows) return result;
  const meta = state.meta && typeof state.meta === "object" ? state.meta : {};
  const sample = sampleImportRecordBytes(candidates, {
    sourceType: "csv",
    dataset: { id: Math.max(1, Math.floor(Number(meta.nextDatasetId)) || 1) },
    chainCode: preview.chainCode,
    networkKey: preview.networkKey,
  });
  if (!sample) return result;
  // Nodes are counted once for the whole file (its distinct addresses, at most two per row), so
  // the rows named as fitting are a prefix of the file that also passes this check.
  const nodes = Math.min(rows * 2, Number(stats.uniqueAddresses) || rows * 2);
  const base = (options.append ? currentWorkspaceSnapshotLength() : 0) + CAPACITY_FIXED_BYTES;
  const perRow = sample.perRecord * CAPACITY_SAFETY;
  // The count promised as fitting keeps a further margin for the sample of a shorter file.
  const fit = (room) => Math.max(0, Math.min(rows, Math.floor(room / (perRow * CAPACITY_SAFETY))));
  const fixed = base + nodes * sample.perNode;
  result.estimatedBytes = Math.ceil(fixed + rows * perRow);
  result.perRowBytes = perRow;
  if (result.estimatedBytes > PROJECT_MAX_SNAPSHOT_BYTES) {
    result.fitRows = fit(PROJECT_MAX_SNAPSHOT_BYTES - fixed);
    result.limit = "snapshot";
    return result;
  }
  if (typeof isDesktopInvestigationRuntime === "function" && isDesktopInvestigationRuntime()) {
    const workspaces = state.workspaces && Array.isArray(state.workspaces.items) ? state.workspaces.items : [];
    let others = 0;
    for (const record of workspaces) {
      if (record && record.id !== state.workspaces.activeId) others += storedWorkspaceEscapedLength(record) + 64;
    }
    const shared = JSON.stringify({ labels: state.labels, csvLabels: state.csvLabels, evidence: state.attributionEvidence }).length;
    const ratio = sample.escapeRatio;
    const escapedFixed = fixed * ratio + others + shared + CAPACITY_FIXED_BYTES;
    if (escapedFixed + rows * perRow * ratio > INVESTIGATION_FILE_MAX_BYTES) {
      result.fitRows = fit((INVESTIGATION_FILE_MAX_BYTES - escapedFixed) / ratio);
      result.limit = "investigation";
    }
  }
  return result;
}

function formatCapacityCount(count) {
  return Number(count).toLocaleString("en-US");
}

// Throws the refusal sentence when the import would not fit; the project is not touched.
function assertCsvImportWithinCapacity(preview, options = {}) {
  const estimate = estimateCsvImportCapacity(preview, options);
  if (!estimate.limit) return estimate;
  const what = estimate.limit === "snapshot"
    ? `the workspace would pass the ${Math.round(PROJECT_MAX_SNAPSHOT_BYTES / MIB)} MB snapshot limit`
    : `the investigation file would pass its ${Math.round(INVESTIGATION_FILE_MAX_BYTES / MIB)} MB limit`;
  const message = `This CSV is too large for the ${options.append ? "current" : "new"} workspace: ${what}. `
    + `At most ${formatCapacityCount(estimate.fitRows)} of its ${formatCapacityCount(estimate.rows)} new rows fit.`;
  if (typeof createAppError === "function") {
    throw createAppError("PROJECT_TOO_LARGE", message, { meta: { fitRows: estimate.fitRows, rows: estimate.rows } });
  }
  const error = new Error(message);
  error.code = "PROJECT_TOO_LARGE";
  throw error;
}

// For changes that replace a workspace's project with a finished document (a project file or a
// package opened into it): the document passes the snapshot limit in its validation; on the
// desktop the investigation file with every other workspace must still fit as well.
function assertWorkspaceSnapshotWithinCapacity(snapshotText, options = {}) {
  const text = typeof snapshotText === "string" ? snapshotText : "";
  if (text.length > PROJECT_MAX_SNAPSHOT_BYTES) {
    throw new Error(`Project file is too large. Max supported size is ${Math.round(PROJECT_MAX_SNAPSHOT_BYTES / MIB)} MB.`);
  }
  if (!(typeof isDesktopInvestigationRuntime === "function" && isDesktopInvestigationRuntime())) return;
  const target = options && options.workspaceId !== undefined ? options.workspaceId : (state.workspaces ? state.workspaces.activeId : null);
  const workspaces = state.workspaces && Array.isArray(state.workspaces.items) ? state.workspaces.items : [];
  let total = escapedJsonStringLength(text) + CAPACITY_FIXED_BYTES;
  for (const record of workspaces) {
    if (record && record.id !== target) total += storedWorkspaceEscapedLength(record) + 64;
  }
  total += JSON.stringify({ labels: state.labels, csvLabels: state.csvLabels, evidence: state.attributionEvidence }).length;
  if (total > INVESTIGATION_FILE_MAX_BYTES) {
    const message = `This project is too large for the investigation: the investigation file would pass its ${Math.round(INVESTIGATION_FILE_MAX_BYTES / MIB)} MB limit.`;
    if (typeof createAppError === "function") throw createAppError("PROJECT_TOO_LARGE", message);
    throw new Error(message);
  }
}
