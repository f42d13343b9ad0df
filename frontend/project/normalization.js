"use strict";
// One normaliser per project key. Each takes whatever a document stored and returns a fresh,
// valid value; malformed entries are dropped silently (a hand-edited file loses the broken
// entry, never the whole project).

const PROJECT_CUSTOM_ELEMENT_TYPES = Object.freeze(["rectangle", "triangle", "circle", "line", "arrow", "text", "image"]);
const NODE_STYLE_SHAPES = Object.freeze(["circle", "square", "triangle", "star", "hexagon"]);
const CLUSTER_LABEL_KEY_MAX = 512;

function isPlainRecord(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function normalizedText(value) {
  if (typeof value === "string") return value.trim();
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return "";
}

function normalizeSnapshotColor(value) {
  const match = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(typeof value === "string" ? value.trim() : "");
  if (!match) return "";
  let hex = match[1].toLowerCase();
  if (hex.length === 3) hex = hex.split("").map((c) => c + c).join("");
  return `#${hex}`;
}

// Ids of stored keys whose text alone decides them (most keys name their network). A load reads
// the same thousands of node keys as the load before it, an undo step above all.
const SNAPSHOT_NODE_ID_CACHE_LIMIT = 200000;
let snapshotNodeIdCache = new Map();

// The node maps are keyed by NodeIdentityKey; a key that names no node is dropped. A bare EVM
// address is an alias the import writes beside the scoped key (the network is not part of it):
// scoping it here would pin it to the default network, so it stays bare.
function normalizeSnapshotNodeId(key) {
  const text = String(key ?? "").trim();
  if (typeof normalizeNodeIdentityKey !== "function") return text;
  const cached = snapshotNodeIdCache.get(text);
  if (cached !== undefined) return cached;
  const reads = typeof nodeIdentityContextReads === "number" ? nodeIdentityContextReads : null;
  let id;
  if (text && text.indexOf(":") < 0 && typeof detectAddressChain === "function" && detectAddressChain(text) === "evm") {
    id = normalizeAddress(text);
  } else {
    id = normalizeNodeIdentityKey(text);
  }
  // An id the chain or network maps decided may differ in the next document.
  if (reads !== null && nodeIdentityContextReads === reads) {
    if (snapshotNodeIdCache.size >= SNAPSHOT_NODE_ID_CACHE_LIMIT) snapshotNodeIdCache = new Map();
    snapshotNodeIdCache.set(text, id);
  }
  return id;
}

function nonNegativeInteger(value) {
  const number = Math.floor(Number(value));
  return Number.isFinite(number) && number > 0 ? number : 0;
}

function datasetProviderChainHint(provider) {
  switch (provider) {
    case "tronscan": return "tron";
    case "xrpscan": return "xrp";
    case "alchemy": return "solana";
    case "walletexplorer":
    case "btcscan": return "bitcoin";
    default: return "evm";
  }
}

function normalizeDatasetRecords(raw) {
  if (!Array.isArray(raw)) return [];
  const result = [];
  const used = new Set();
  let next = 1;
  const nextFree = () => {
    while (used.has(next)) next += 1;
    return next;
  };
  for (const entry of raw) {
    if (!isPlainRecord(entry)) continue;
    const stored = Math.floor(Number(entry.id));
    let id;
    if (Number.isFinite(stored) && stored >= 1 && !used.has(stored)) id = stored;
    else id = nextFree();
    used.add(id);
    if (id >= next) next = id + 1;
    const name = typeof entry.name === "string" && entry.name.trim() ? entry.name.trim() : `dataset-${id}.csv`;
    const tokenCounts = {};
    if (isPlainRecord(entry.tokenCounts)) {
      for (const [token, count] of Object.entries(entry.tokenCounts)) {
        const value = nonNegativeInteger(count);
        if (value > 0) tokenCounts[token.trim() || "UNKNOWN"] = value;
      }
    }
    const sourceProvider = normalizedText(entry.sourceProvider).toLowerCase();
    const network = normalizedText(entry.networkKey);
    result.push({
      id,
      name,
      color: normalizeSnapshotColor(entry.color) || DATASET_COLORS[result.length % 10],
      importedAt: typeof entry.importedAt === "string" && entry.importedAt ? entry.importedAt : new Date().toISOString(),
      rowsTotal: nonNegativeInteger(entry.rowsTotal),
      rowsValid: nonNegativeInteger(entry.rowsValid),
      rowsSkipped: nonNegativeInteger(entry.rowsSkipped),
      uniqueAddresses: nonNegativeInteger(entry.uniqueAddresses),
      uniquePairs: nonNegativeInteger(entry.uniquePairs),
      tokenCounts,
      sourceType: normalizedText(entry.sourceType).toLowerCase(),
      sourceProvider,
      sourcePath: normalizeInvestigationRelativePath(entry.sourcePath),
      networkKey: network && typeof normalizeNodeNetwork === "function"
        ? normalizeNodeNetwork(network, datasetProviderChainHint(sourceProvider))
        : network,
    });
  }
  return result;
}

function normalizeLabelMap(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeLabelIdentity(key);
    const label = cleanLabel(normalizedText(value));
    if (id && label) result[id] = label;
  }
  const chainOf = (address) => (typeof detectAddressChain === "function" ? normalizeNodeChain(detectAddressChain(address)) : "");
  // Scoped entries by their address part, so each bare entry is compared with its own only.
  const scopedByAddress = new Map();
  for (const key of Object.keys(result)) {
    const colon = key.lastIndexOf(":");
    if (colon <= 0) continue;
    const address = key.slice(colon + 1);
    if (!scopedByAddress.has(address)) scopedByAddress.set(address, []);
    scopedByAddress.get(address).push(key.slice(0, colon));
  }
  for (const key of Object.keys(result)) {
    if (key.indexOf(":") >= 0) continue;
    const chain = chainOf(key);
    if (!chain) continue;
    // A bare entry repeating the entry scoped to its own chain adds nothing. A network scope
    // ("ethereum:", "base:") does not count: the bare label still serves the other networks.
    const scopes = scopedByAddress.get(key) || [];
    if (scopes.some((scope) => scope.toLowerCase() === chain && result[`${scope}:${key}`] === result[key])) {
      delete result[key];
      continue;
    }
    if (chain === "bitcoin" || chain === "tron" || chain === "xrp" || chain === "solana") {
      // Moves to the scoped key when that is free; beside a different scoped label it stays.
      const scoped = `${chain}:${key}`;
      if (!Object.prototype.hasOwnProperty.call(result, scoped)) {
        result[scoped] = result[key];
        delete result[key];
      }
    }
  }
  return result;
}

function normalizeNodeNotes(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeSnapshotNodeId(key);
    const note = normalizedText(value);
    if (id && note) result[id] = note;
  }
  return result;
}

function normalizeClusterLabels(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const name = key.trim();
    const label = normalizedText(value);
    if (name && name.length <= CLUSTER_LABEL_KEY_MAX && label) result[name] = label;
  }
  return result;
}

function normalizeManualNodes(raw) {
  const result = {};
  const now = new Date().toISOString();
  if (Array.isArray(raw)) {
    for (const value of raw) {
      const id = typeof value === "string" ? normalizeSnapshotNodeId(value) : "";
      if (id) result[id] = { addedAt: now, source: "" };
    }
    return result;
  }
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeSnapshotNodeId(key);
    if (!id) continue;
    const entry = isPlainRecord(value) ? value : {};
    result[id] = {
      addedAt: typeof entry.addedAt === "string" && entry.addedAt ? entry.addedAt : now,
      source: typeof entry.source === "string" ? entry.source : "",
    };
  }
  return result;
}

// The node maps hold an entry per node but only a handful of distinct chain and network
// values, so each value is normalised once per map.
function memoizedNodeValue(cache, value, hint, compute) {
  let level = cache.get(hint);
  if (level === undefined) cache.set(hint, (level = new Map()));
  let result = level.get(value);
  if (result === undefined) {
    result = compute(value, hint);
    level.set(value, result);
  }
  return result;
}

function normalizeNodeChains(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  const cache = new Map();
  for (const key in raw) {
    if (!Object.prototype.hasOwnProperty.call(raw, key)) continue;
    const id = normalizeSnapshotNodeId(key);
    const chain = memoizedNodeValue(cache, raw[key], "", normalizeNodeChain);
    if (id && chain) result[id] = chain;
  }
  return result;
}

// The chain hint of a key is what the just-loaded chain map says for it or for its address.
function normalizeNodeNetworks(raw, nodeChains) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  const chains = isPlainRecord(nodeChains) ? nodeChains : {};
  const cache = new Map();
  for (const key in raw) {
    if (!Object.prototype.hasOwnProperty.call(raw, key)) continue;
    const id = normalizeSnapshotNodeId(key);
    if (!id) continue;
    const address = normalizeAddress(id);
    const hint = chains[id] || chains[key] || (address ? chains[address] : "") || "";
    const network = memoizedNodeValue(cache, raw[key], hint, normalizeNodeNetwork);
    if (network) result[id] = network;
  }
  return result;
}

function readElementNumber(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

function buildNormalizedCustomElement(type, entry, id) {
  const image = type === "image";
  const text = type === "text";
  const imageSrcRaw = typeof entry.imageSrc === "string" ? entry.imageSrc : "";
  let imageSrc = "";
  if (image && imageSrcRaw) {
    // Without the element module only inline pictures of the accepted kinds are kept.
    imageSrc = typeof sanitizeCustomElementImageSrc === "function"
      ? sanitizeCustomElementImageSrc(imageSrcRaw)
      : (/^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]+$/.test(imageSrcRaw) ? imageSrcRaw : "");
  }
  const imagePath = image ? normalizeInvestigationRelativePath(entry.imagePath || entry.relativePath || "") : "";
  if (image && !imageSrc && !imagePath) return null;
  const options = {
    id,
    width: readElementNumber(entry.width),
    height: readElementNumber(entry.height),
    strokeColor: entry.strokeColor,
    strokeWidth: entry.strokeWidth,
    fontSize: entry.fontSize,
    x1: readElementNumber(entry.x1),
    y1: readElementNumber(entry.y1),
    x2: readElementNumber(entry.x2),
    y2: readElementNumber(entry.y2),
    bendX: readElementNumber(entry.bendX),
    bendY: readElementNumber(entry.bendY),
    text: text ? (typeof entry.text === "string" && entry.text.trim() ? entry.text : "Text") : "",
    textHtml: typeof entry.textHtml === "string" ? entry.textHtml : "",
    textAlign: text && typeof entry.textAlign === "string" ? entry.textAlign : "",
    imageSrc,
    imagePath,
    imageMimeType: image ? normalizedText(entry.imageMimeType || entry.mimeType).toLowerCase() : "",
    imageName: image && typeof entry.imageName === "string" ? entry.imageName : "",
    createdAt: entry.createdAt,
  };
  const x = readElementNumber(entry.x) ?? 0;
  const y = readElementNumber(entry.y) ?? 0;
  if (typeof createCustomElement === "function") {
    const element = createCustomElement(type, x, y, options);
    if (element && typeof element === "object") {
      element.id = id;
      return element;
    }
  }
  // Without the element module the stored fields are kept as they are, cleaned of junk.
  const element = { id, type, x, y };
  for (const [key, value] of Object.entries(options)) {
    if (key === "id") continue;
    if (key === "strokeColor") element.strokeColor = normalizeSnapshotColor(value) || DEFAULT_ELEMENT_STROKE_COLOR;
    else if (key === "strokeWidth") element.strokeWidth = normalizeElementStrokeWidth(value);
    else if (key === "fontSize") {
      if (readElementNumber(value) !== undefined) element.fontSize = value;
    } else if (value !== undefined) element[key] = value;
  }
  return element;
}

function normalizeCustomElements(raw) {
  if (!Array.isArray(raw)) return [];
  const result = [];
  const used = new Set();
  for (const entry of raw) {
    if (!isPlainRecord(entry)) continue;
    const type = normalizedText(entry.type).toLowerCase();
    if (!PROJECT_CUSTOM_ELEMENT_TYPES.includes(type)) continue;
    let id = normalizedText(entry.id) || `el-import-${result.length + 1}`;
    if (used.has(id)) id = `${id}-${result.length + 1}`;
    const element = buildNormalizedCustomElement(type, entry, id);
    if (!element) continue;
    used.add(id);
    result.push(element);
  }
  return result;
}

function normalizeNodePositions(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeSnapshotNodeId(key);
    if (!id || !isPlainRecord(value)) continue;
    if (typeof value.x === "number" && Number.isFinite(value.x) && typeof value.y === "number" && Number.isFinite(value.y)) {
      result[id] = { x: value.x, y: value.y };
    }
  }
  return result;
}

function normalizeNodeStyleOverrides(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeSnapshotNodeId(key);
    if (!id || !isPlainRecord(value)) continue;
    const entry = {};
    if (typeof value.size === "number" && Number.isFinite(value.size)) entry.size = Math.min(30, Math.max(4, value.size));
    const shapeText = normalizedText(value.shape).toLowerCase();
    const shape = shapeText === "rectangle" ? "square" : shapeText;
    if (NODE_STYLE_SHAPES.includes(shape)) entry.shape = shape;
    const color = normalizeSnapshotColor(value.color);
    if (color) entry.color = color;
    if (Object.keys(entry).length) result[id] = entry;
  }
  return result;
}

function normalizeEdgeStyleOverrides(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const name = key.trim();
    if (!name.includes("->") || !isPlainRecord(value)) continue;
    const color = normalizeSnapshotColor(value.color);
    if (color) result[name] = { color };
  }
  return result;
}

function normalizeHiddenNodesMap(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const id = normalizeSnapshotNodeId(key);
    if (!id) continue;
    const entry = isPlainRecord(value) ? value : {};
    result[id] = {
      deletedAt: typeof entry.deletedAt === "string" ? entry.deletedAt : "",
      reason: normalizedText(entry.reason),
    };
  }
  return result;
}

function normalizeHiddenEdgeRulesMap(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    if (!key.includes("->")) continue;
    const entry = isPlainRecord(value) ? value : {};
    const separator = key.indexOf("::");
    const pairPart = separator >= 0 ? key.slice(0, separator) : key;
    const tokenPart = separator >= 0 ? key.slice(separator + 2).trim() : "";
    const arrow = pairPart.indexOf("->");
    const from = normalizeSnapshotNodeId(normalizedText(entry.from) || pairPart.slice(0, arrow));
    const to = normalizeSnapshotNodeId(normalizedText(entry.to) || pairPart.slice(arrow + 2));
    if (!from || !to) continue;
    const tokenScoped = Boolean(entry.tokenScoped) && tokenPart !== "";
    const tokenKey = tokenScoped ? (normalizedText(entry.tokenKey) || tokenPart || "UNKNOWN").trim() : "";
    result[buildHiddenEdgeRuleKey(from, to, tokenKey, tokenScoped)] = {
      from,
      to,
      tokenScoped,
      tokenKey,
      deletedAt: typeof entry.deletedAt === "string" ? entry.deletedAt : "",
    };
  }
  return result;
}

function normalizeHiddenTransactionsMap(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const name = key.trim();
    if (!name) continue;
    const entry = isPlainRecord(value) ? value : {};
    result[name] = {
      primaryKey: normalizedText(entry.primaryKey),
      transactionId: normalizedText(entry.transactionId),
      txHash: normalizedText(entry.txHash).toLowerCase(),
      deletedAt: typeof entry.deletedAt === "string" ? entry.deletedAt : "",
      reason: normalizedText(entry.reason),
    };
  }
  return result;
}

function normalizeTokenPalette(raw) {
  const result = {};
  if (!isPlainRecord(raw)) return result;
  for (const [key, value] of Object.entries(raw)) {
    const color = normalizeSnapshotColor(value);
    if (color) result[key.trim() || "UNKNOWN"] = color;
  }
  return result;
}
