"use strict";
// Project documents from older versions are brought up to the current one here, and every
// document (project file, package snapshot, workspace snapshot) is checked before any of it
// reaches `state`: sizes, counts, nesting depth, credential-bearing keys, report draft and
// attribution references.

const PROJECT_MAX_NESTING_DEPTH = 64;
const PROJECT_MAX_NAME_LENGTH = 240;
const RETIRED_PROJECT_KEYS = Object.freeze(["tavloLabels", "tavloEntityTypes", "tavloEntityTags", "tavloLabelStates"]);

// The thirteen maps whose entries count against the entry limit.
const PROJECT_COUNTED_MAP_KEYS = Object.freeze([
  "labels", "csvLabels", "clusterLabels", "nodeNotes", "manualNodes", "nodeChains", "nodeNetworks", "nodePositions",
  "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules", "tokenPalette",
]);

// Maps whose keys are user data (node ids, tokens, label texts, evidence ids), not field names:
// a sender labelled "Binance API key" or a token called "KEYRING" is not a credential field.
// The backend walks documents with the same rule.
const USER_KEYED_MAP_NAMES = new Set([
  "labels", "csvLabels", "clusterLabels", "nodeNotes", "manualNodes", "nodeChains", "nodeNetworks", "nodePositions",
  "nodeStyleOverrides", "edgeStyleOverrides", "hiddenNodes", "hiddenEdgeRules", "hiddenTransactions",
  "expandedLeafClusters", "tokenPalette", "tokenCounts",
]);
const EVIDENCE_KEYED_MAP_NAMES = new Set(["versions", "verification", "subjects"]);
const EVIDENCE_CONTAINER_NAMES = new Set(["attributionEvidencePackage", "attributionEvidence", "attributionState"]);

const PROTECTED_EXACT_KEYS = new Set([
  "tronscanapikey", "etherscanapikey", "alchemysolanaapikey", "lifiapikey", "debridgeapikey", "tavloapitoken",
  "accountemail", "password", "passphrase", "authorization", "authorizationheader",
]);

// Keys repeat across thousands of records; the answer for each distinct key is kept.
const protectedImportKeyCache = new Map();

function isProtectedImportKey(key) {
  const text = String(key ?? "");
  let answer = protectedImportKeyCache.get(text);
  if (answer !== undefined) return answer;
  const reduced = text.replace(/[^A-Za-z0-9]/g, "").toLowerCase();
  answer = PROTECTED_EXACT_KEYS.has(reduced)
    || reduced.includes("credential")
    || reduced.includes("keyring")
    || reduced.endsWith("apikey")
    || reduced.endsWith("apitoken");
  if (protectedImportKeyCache.size > 100000) protectedImportKeyCache.clear();
  protectedImportKeyCache.set(text, answer);
  return answer;
}

function isJsonObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function validateImportedPersistedState(value, options = {}) {
  const opts = isJsonObject(options) ? options : {};
  const label = typeof opts.label === "string" && opts.label ? opts.label : "Imported state";
  const maxDepth = Number.isFinite(opts.maxDepth) ? opts.maxDepth : PROJECT_MAX_NESTING_DEPTH;
  const active = new Set();
  // The path of the node being walked, one step (an index or a key) per level; it is spelled
  // out only for a refusal, never for each of the document's many fields.
  const steps = [];
  const spellPath = () => {
    let text = "";
    for (const step of steps) text = typeof step === "number" ? `${text}[${step}]` : (text ? `${text}.${step}` : step);
    return text;
  };
  const tooDeep = () => new Error(`${label} exceeds the maximum JSON nesting depth of ${maxDepth}.`);
  // Only objects are walked into; a plain value one level too deep is refused all the same.
  const walk = (node, depth, ownKey, parentKey) => {
    if (depth > maxDepth) throw tooDeep();
    if (active.has(node)) throw new Error(`${label} contains a cyclic object graph.`);
    active.add(node);
    if (Array.isArray(node)) {
      for (let i = 0; i < node.length; i += 1) {
        const child = node[i];
        if (child && typeof child === "object") {
          steps.push(i);
          walk(child, depth + 1, "", ownKey);
          steps.pop();
        } else if (depth + 1 > maxDepth) {
          throw tooDeep();
        }
      }
    } else {
      const keysAreData = USER_KEYED_MAP_NAMES.has(ownKey)
        || (EVIDENCE_KEYED_MAP_NAMES.has(ownKey) && EVIDENCE_CONTAINER_NAMES.has(parentKey));
      for (const key in node) {
        if (!Object.prototype.hasOwnProperty.call(node, key)) continue;
        if (!keysAreData && isProtectedImportKey(key)) {
          steps.push(key);
          throw new Error(`${label} contains a protected credential or account field: ${spellPath()}.`);
        }
        const child = node[key];
        if (child && typeof child === "object") {
          steps.push(key);
          // Under a data key the value is a record again, whose own field names are checked.
          walk(child, depth + 1, keysAreData ? "" : key, keysAreData ? "" : ownKey);
          steps.pop();
        } else if (depth + 1 > maxDepth) {
          throw tooDeep();
        }
      }
    }
    active.delete(node);
  };
  if (1 > maxDepth) throw tooDeep();
  if (value && typeof value === "object") walk(value, 1, "", "");
}

function formatProjectCount(count) {
  return Number(count).toLocaleString("en-US");
}

function countProjectMapEntries(payload) {
  let total = 0;
  for (const key of PROJECT_COUNTED_MAP_KEYS) {
    const value = payload[key];
    if (value && typeof value === "object") total += Array.isArray(value) ? value.length : Object.keys(value).length;
  }
  return total;
}

function validateProjectPayload(parsed, rawSource, options = {}) {
  const opts = isJsonObject(options) ? options : {};
  if (!isJsonObject(parsed)) throw new Error("Project file must contain a JSON object.");
  validateImportedPersistedState(parsed, {
    label: typeof opts.importLabel === "string" && opts.importLabel ? opts.importLabel : "Project file",
    maxDepth: PROJECT_MAX_NESTING_DEPTH,
  });
  if (typeof rawSource === "string" && rawSource.length > PROJECT_MAX_SNAPSHOT_BYTES) {
    throw new Error(`Project file is too large. Max supported size is ${Math.round(PROJECT_MAX_SNAPSHOT_BYTES / MIB)} MB.`);
  }
  if (typeof parsed.projectName === "string" && parsed.projectName.length > PROJECT_MAX_NAME_LENGTH) {
    throw new Error("Project name is too long.");
  }
  const count = (value) => (Array.isArray(value) ? value.length : 0);
  if (count(parsed.datasets) > PROJECT_MAX_DATASETS) {
    throw new Error(`Project has too many datasets (${formatProjectCount(count(parsed.datasets))}).`);
  }
  if (count(parsed.transactions) > PROJECT_MAX_TRANSACTIONS) {
    throw new Error(`Project has too many transactions (${formatProjectCount(count(parsed.transactions))}).`);
  }
  if (count(parsed.customElements) > PROJECT_MAX_CUSTOM_ELEMENTS) {
    throw new Error(`Project has too many custom elements (${formatProjectCount(count(parsed.customElements))}).`);
  }
  if (typeof validateReportDraftPayload === "function") validateReportDraftPayload(parsed.reportDraft);
  validateProjectAttribution(parsed, opts);
  // Maps a load keeps from an earlier read of the same text are counted by the caller.
  const entries = countProjectMapEntries(parsed) + (Number(opts.uncountedMapEntries) || 0);
  if (entries > PROJECT_MAX_LABEL_ENTRIES) {
    throw new Error(`Project metadata is too large (${formatProjectCount(entries)} entries).`);
  }
}

// Gives the package ledger (normalised) when the document carries one, so callers need not
// normalise it twice.
function validateProjectAttribution(parsed, opts) {
  let ledger = null;
  if (parsed.attributionEvidencePackage !== undefined && parsed.attributionEvidencePackage !== null
      && typeof normalizeAttributionEvidenceLedger === "function") {
    ledger = normalizeAttributionEvidenceLedger(parsed.attributionEvidencePackage);
  }
  if (parsed.attributionState !== undefined && parsed.attributionState !== null
      && typeof normalizeAttributionState === "function") {
    const against = ledger || (opts.attributionEvidenceLedger && typeof opts.attributionEvidenceLedger === "object" ? opts.attributionEvidenceLedger : null);
    normalizeAttributionState(parsed.attributionState, against ? { ledger: against } : {});
  }
  return ledger;
}

function readProjectVersion(raw) {
  const number = Math.trunc(Number(raw));
  return Number.isFinite(number) && raw !== null && raw !== "" && typeof raw !== "boolean" ? number : 1;
}

function migrateProjectPayload(raw) {
  if (!isJsonObject(raw)) throw new Error("Invalid project file.");
  const payload = { ...raw };
  let version = readProjectVersion(payload.version);
  // No version below 1 was ever written: such a number is a foreign or damaged document.
  if (version > PROJECT_FILE_VERSION || version < 1) {
    const message = `Unsupported project version: ${payload.version}`;
    const detail = `This app supports project version ${PROJECT_FILE_VERSION} or earlier.`;
    if (typeof createAppError === "function") throw createAppError("PROJECT_VERSION_UNSUPPORTED", message, { detail });
    const error = new Error(message);
    error.code = "PROJECT_VERSION_UNSUPPORTED";
    error.detail = detail;
    throw error;
  }
  const transactionCount = Array.isArray(payload.transactions) ? payload.transactions.length : 0;
  if (version < 2) {
    version = 2;
    if (!isJsonObject(payload.meta)) {
      payload.meta = { nextDatasetId: 1, nextCustomElementId: 1, totalRows: transactionCount, timeMin: null, timeMax: null };
    }
  }
  if (version < 3) {
    version = 3;
    if (payload.settings === undefined) payload.settings = { ...DEFAULT_WORKSPACE_SETTINGS };
    for (const key of ["hiddenNodes", "hiddenEdgeRules", "hiddenTransactions"]) {
      if (payload[key] === undefined) payload[key] = {};
    }
  }
  if (version < 4) {
    version = 4;
    if (payload.nodeNetworks === undefined) payload.nodeNetworks = {};
    if (Array.isArray(payload.transactions)) payload.transactions = payload.transactions.map(migrateTransactionNetwork);
  }
  if (version < 5) {
    version = 5;
    payload.attributionState = typeof createEmptyAttributionState === "function"
      ? createEmptyAttributionState()
      : { schemaVersion: 1, subjects: {} };
    delete payload.attributionEvidencePackage;
  }
  payload.version = version;
  for (const key of RETIRED_PROJECT_KEYS) delete payload[key];
  return payload;
}

// Version 4 stored the chain and network on every record; older records only had endpoints.
function migrateTransactionNetwork(tx) {
  if (!isJsonObject(tx)) return tx;
  const chainCode = (typeof getTransactionEffectiveChainCode === "function" ? getTransactionEffectiveChainCode(tx) : "")
    || (typeof tx.chainCode === "string" ? tx.chainCode : "");
  const network = typeof normalizeNodeNetwork === "function" ? normalizeNodeNetwork(tx.networkKey || tx.chain, chainCode) : "";
  return {
    ...tx,
    chainCode,
    networkKey: network || (typeof tx.networkKey === "string" ? tx.networkKey : ""),
  };
}
