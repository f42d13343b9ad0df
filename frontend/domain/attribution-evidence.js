"use strict";
// The attribution evidence ledger: who an address belongs to according to the intelligence
// service, where that came from and when, shared by every workspace of an investigation.
// Evidence only arrives inside files, so everything here validates strictly: an unknown or
// credential-looking key, a broken reference or a fingerprint that does not match refuses the
// whole ledger.

const ATTRIBUTION_EVIDENCE_SCHEMA_VERSION = 2;
const ATTRIBUTION_STATE_SCHEMA_VERSION = 1;
const ATTRIBUTION_EVIDENCE_LIMITS = Object.freeze({
  ledgerBytes: 8 * 1024 * 1024,
  workspaceStateBytes: 2 * 1024 * 1024,
  versions: 10000,
  versionsPerSubject: 64,
  subjects: 25000,
  candidates: 16,
  references: 64,
  historyOperations: 64,
  subjectsPerOperation: 1000,
  tags: 32,
  identity: 320,
  address: 256,
  label: 512,
  entityType: 120,
  tag: 80,
  provider: 80,
  providerReference: 240,
  recordVersion: 120,
  evidenceId: 128,
});

const ATTRIBUTION_SUBSTANTIVE_STATUSES = Object.freeze(["hit", "confirmed_miss"]);
const ATTRIBUTION_ATTEMPT_STATUSES = Object.freeze([
  "hit", "confirmed_miss", "auth_error", "rate_limited", "timeout", "network_error", "provider_error", "cancelled",
  "unknown_error",
]);
const ATTRIBUTION_HISTORY_KINDS = Object.freeze(["tavlo_batch", "candidate_promotion", "candidate_acknowledgement"]);
const ATTRIBUTION_EVIDENCE_ID_RE = /^[A-Za-z0-9_.-]{1,128}$/;
const ATTRIBUTION_FINGERPRINT_RE = /^sha256:[0-9a-f]{64}$/;
const ATTRIBUTION_SECRET_KEY_RE = /token|api.?key|authorization|account.?email|quota|keyring|credential|request.?url|raw.?response|header|request.?body/i;
const ATTRIBUTION_NON_ADDRESS_PREFIXES = ["cluster:", "element:", "custom:", "image:", "shape:", "text:", "note:"];

const ATTRIBUTION_KEYS = Object.freeze({
  ledger: ["schemaVersion", "versions", "verification", "subjects", "selectionHistory"],
  evidence: ["evidenceId", "fingerprint", "subject", "attribution", "provenance", "lookupStatus", "lookupAt", "createdAt", "manualOverride"],
  subject: ["identityKey", "chain", "networkKey", "address", "entityKey"],
  attribution: ["label", "entityType", "tags", "confidence"],
  provenance: ["origin", "provider", "safeRecordRef", "recordVersion"],
  verification: ["count", "firstVerifiedAt", "lastVerifiedAt", "lastSafeRecordRef", "lastRecordVersion"],
  ledgerSubject: ["currentEvidenceId", "candidateEvidenceIds", "historyEvidenceIds", "acknowledgedEvidenceIds", "latestAttempt", "selectionUndoEvidenceIds", "selectionRedoEvidenceIds"],
  selectionHistory: ["undoOperations", "redoOperations"],
  operation: ["kind", "createdAt", "changes"],
  change: ["subjectKey", "before", "after"],
  selection: ["currentEvidenceId", "candidateEvidenceIds", "acknowledgedEvidenceIds", "selectionUndoEvidenceIds", "selectionRedoEvidenceIds"],
  attempt: ["status", "attemptedAt", "completedAt", "retryAfterAt"],
  state: ["schemaVersion", "subjects"],
  stateSubject: ["selectedEvidenceId", "candidateEvidenceIds", "historyEvidenceIds", "acknowledgedEvidenceIds", "latestAttempt"],
});

function attributionFail(message) {
  throw new Error(message);
}

function isAttributionRecord(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

const attributionHasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

// Rule for every object the ledger holds: an object, no credential-looking key, no unknown key.
function assertAttributionObjectKeys(value, label, allowed) {
  if (!isAttributionRecord(value)) attributionFail(`${label} must be an object.`);
  for (const key of Object.keys(value)) {
    if (ATTRIBUTION_SECRET_KEY_RE.test(key)) attributionFail(`${label} contains forbidden secret-bearing field "${key}".`);
    if (!allowed.includes(key)) attributionFail(`${label} contains unsupported field "${key}".`);
  }
}

function assertAttributionMap(value, label) {
  if (value === undefined || value === null) return {};
  if (!isAttributionRecord(value)) attributionFail(`${label} must be an object.`);
  return value;
}

function cleanAttributionScalar(value, limit) {
  if (typeof value !== "string" && typeof value !== "number" && typeof value !== "boolean") return "";
  return String(value).normalize("NFC").replace(/\s+/g, " ").trim().slice(0, limit);
}

function normalizeAttributionTimestamp(value, field, required = true) {
  if (value === undefined || value === null || value === "") {
    if (required) attributionFail(`${field} is required.`);
    return null;
  }
  const text = typeof value === "string" ? value.trim() : "";
  if (!text || !/z$/i.test(text)) attributionFail(`${field} must be a valid UTC timestamp.`);
  const time = Date.parse(`${text.slice(0, -1)}Z`);
  if (!Number.isFinite(time)) attributionFail(`${field} must be a valid UTC timestamp.`);
  return new Date(time).toISOString();
}

function normalizeAttributionProviderScalar(value, limit, field) {
  if (value === undefined || value === null || value === "") return "";
  if (typeof value !== "string" && typeof value !== "number") attributionFail(`${field} must be a scalar value.`);
  const text = String(value).normalize("NFC").trim();
  if (text.length > limit) attributionFail(`${field} is too long.`);
  if (/[?#]/.test(text) || text.includes("://") || /(^|[&?])(token|key|signature|auth)=/i.test(text)) {
    attributionFail(`${field} must not contain a URL or credential material.`);
  }
  return cleanAttributionScalar(text, limit);
}

// ----- Subjects ------------------------------------------------------------------------------

function createEmptyAttributionEvidenceLedger() {
  return {
    schemaVersion: ATTRIBUTION_EVIDENCE_SCHEMA_VERSION,
    versions: {},
    verification: {},
    subjects: {},
    selectionHistory: { undoOperations: [], redoOperations: [] },
  };
}

function createEmptyAttributionState() {
  return { schemaVersion: ATTRIBUTION_STATE_SCHEMA_VERSION, subjects: {} };
}

// The canonical subject of an address, or null when it names nothing evidence can be about.
function resolveAttributionSubject(input) {
  const source = isAttributionRecord(input) ? input : {};
  const rawNodeId = cleanAttributionScalar(source.nodeId, ATTRIBUTION_EVIDENCE_LIMITS.identity);
  const rawAddress = cleanAttributionScalar(source.address, ATTRIBUTION_EVIDENCE_LIMITS.address)
    || rawNodeId.slice(0, ATTRIBUTION_EVIDENCE_LIMITS.address);
  if (!rawAddress) return null;
  if (isBridgeNodeIdentity(rawNodeId) || isBridgeNodeIdentity(rawAddress)) return null;
  const named = (rawNodeId || rawAddress).toLowerCase();
  if (ATTRIBUTION_NON_ADDRESS_PREFIXES.some((prefix) => named.startsWith(prefix))) return null;
  const composite = rawNodeId.indexOf(":") >= 0 ? splitNodeIdentity(rawNodeId) : null;
  let address = normalizeAddress(composite ? composite.address : rawAddress);
  if (!address) return null;
  const detected = normalizeNodeChain(detectAddressChain(address));
  const compositeNetwork = composite && composite.networkKey !== "evm" && composite.networkKey !== "unknown" ? composite.networkKey : "";
  const networkValue = cleanAttributionScalar(source.networkKey, 64) || cleanAttributionScalar(source.network, 64) || compositeNetwork;
  const chainValue = cleanAttributionScalar(source.chain, 64) || cleanAttributionScalar(source.chainCode, 64)
    || (composite ? composite.chain : "") || detected || networkValue;
  const chain = normalizeNodeChain(chainValue);
  let networkKey;
  if (chain === "evm") {
    // A generic "evm" is no network: evidence is always about one named network.
    const candidate = networkValue || chainValue;
    networkKey = candidate.toLowerCase() === "evm" ? "" : normalizeEvmNetwork(candidate);
    if (!networkKey) return null;
  } else {
    networkKey = chain;
  }
  if (!["evm", "tron", "solana", "xrp", "bitcoin"].includes(chain)) return null;
  if (detected && detected !== chain) return null;
  if (chain === "evm" || chain === "bitcoin") address = address.toLowerCase();
  const identityKey = `${networkKey}:${address}`;
  if (identityKey.length > ATTRIBUTION_EVIDENCE_LIMITS.identity) return null;
  return { identityKey, chain, networkKey, address, entityKey: null };
}

// ----- Fingerprints --------------------------------------------------------------------------

function canonicalAttributionJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalAttributionJson).join(",")}]`;
  if (isAttributionRecord(value)) {
    const keys = Object.keys(value).sort();
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalAttributionJson(value[key])}`).join(",")}}`;
  }
  return JSON.stringify(value === undefined ? null : value);
}

function computeAttributionFingerprint(evidence, tags) {
  const canonical = {
    identity: {
      identityKey: evidence.subject.identityKey,
      chain: evidence.subject.chain,
      networkKey: evidence.subject.networkKey,
      address: evidence.subject.address,
      entityKey: evidence.subject.entityKey,
    },
    status: evidence.lookupStatus,
    label: evidence.attribution.label,
    entityType: evidence.attribution.entityType,
    tags: tags || evidence.attribution.tags,
    confidence: evidence.attribution.confidence === undefined ? null : evidence.attribution.confidence,
    provider: evidence.provenance.provider,
    origin: evidence.provenance.origin,
  };
  return `sha256:${sha256Hex(canonicalAttributionJson(canonical))}`;
}

// ----- Evidence versions ---------------------------------------------------------------------

function normalizeAttributionTags(raw) {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw)) attributionFail("Attribution tags must be an array.");
  if (raw.length > ATTRIBUTION_EVIDENCE_LIMITS.tags) {
    attributionFail(`Attribution evidence has too many tags. Maximum is ${ATTRIBUTION_EVIDENCE_LIMITS.tags}.`);
  }
  const tags = [];
  for (const value of raw) {
    const whole = cleanAttributionScalar(value, Infinity);
    if (whole.length > ATTRIBUTION_EVIDENCE_LIMITS.tag) attributionFail("Attribution tag is too long.");
    const tag = whole.replace(/^#+/, "").toLowerCase();
    if (tag && !tags.includes(tag)) tags.push(tag);
  }
  // Code-unit order, so the fingerprint is the same on every machine whatever its locale.
  return tags.sort();
}

function normalizeAttributionConfidence(value) {
  if (value === undefined || value === null || value === "") return null;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || value > 1) {
    attributionFail("Attribution confidence must be a number between 0 and 1.");
  }
  return value;
}

function normalizeAttributionEvidenceVersion(raw) {
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  assertAttributionObjectKeys(raw, "Attribution evidence", ATTRIBUTION_KEYS.evidence);
  const evidenceId = cleanAttributionScalar(raw.evidenceId, limits.evidenceId);
  if (!ATTRIBUTION_EVIDENCE_ID_RE.test(evidenceId)) attributionFail("Attribution evidence ID is invalid.");

  const lookupStatus = cleanAttributionScalar(raw.lookupStatus, 64).toLowerCase();
  if (!ATTRIBUTION_SUBSTANTIVE_STATUSES.includes(lookupStatus)) {
    attributionFail(`Attribution evidence status "${lookupStatus || "unknown"}" is not substantive.`);
  }
  if (raw.manualOverride !== undefined && raw.manualOverride !== false) {
    attributionFail("Intelligence attribution evidence cannot be marked as a manual override.");
  }

  assertAttributionObjectKeys(raw.subject, "Attribution subject", ATTRIBUTION_KEYS.subject);
  const storedSubject = raw.subject;
  if (storedSubject.entityKey !== undefined && storedSubject.entityKey !== null && cleanAttributionScalar(storedSubject.entityKey, 320) !== "") {
    attributionFail("Intelligence address evidence does not support entity keys.");
  }
  const subject = resolveAttributionSubject({
    address: storedSubject.address,
    chain: storedSubject.chain,
    networkKey: storedSubject.networkKey,
  });
  if (!subject || subject.identityKey !== storedSubject.identityKey) {
    attributionFail("Attribution subject identity does not match its normalized chain, network, and address.");
  }

  const rawAttribution = raw.attribution === undefined || raw.attribution === null ? {} : raw.attribution;
  assertAttributionObjectKeys(rawAttribution, "Attribution value", ATTRIBUTION_KEYS.attribution);
  const textOf = (value) => (typeof value === "string" || typeof value === "number" ? String(value).normalize("NFC").trim() : "");
  if (textOf(rawAttribution.label).length > limits.label) attributionFail("Attribution label is too long.");
  if (textOf(rawAttribution.entityType).length > limits.entityType) attributionFail("Attribution entity type is too long.");
  let attribution;
  if (lookupStatus === "hit") {
    attribution = {
      label: cleanAttributionScalar(rawAttribution.label, limits.label),
      entityType: cleanAttributionScalar(rawAttribution.entityType, limits.entityType).toLowerCase(),
      tags: normalizeAttributionTags(rawAttribution.tags),
      confidence: normalizeAttributionConfidence(rawAttribution.confidence),
    };
    if (!attribution.label && !attribution.entityType && !attribution.tags.length) {
      attributionFail("Intelligence hit evidence must contain an attribution value.");
    }
  } else {
    attribution = { label: "", entityType: "", tags: [], confidence: null };
  }

  assertAttributionObjectKeys(raw.provenance, "Attribution provenance", ATTRIBUTION_KEYS.provenance);
  const origin = cleanAttributionScalar(raw.provenance.origin, limits.provider).toLowerCase();
  const provider = cleanAttributionScalar(raw.provenance.provider, limits.provider).toLowerCase();
  if (origin !== "tavlo" || provider !== "tavlo_intelligence") {
    attributionFail("Attribution evidence has an unsupported origin or provider.");
  }
  const provenance = {
    origin,
    provider,
    safeRecordRef: normalizeAttributionProviderScalar(raw.provenance.safeRecordRef, limits.providerReference, "Attribution provider reference"),
    recordVersion: normalizeAttributionProviderScalar(raw.provenance.recordVersion, limits.recordVersion, "Attribution provider record version"),
  };
  const lookupAt = normalizeAttributionTimestamp(raw.lookupAt, "Attribution lookup time");
  const createdAt = normalizeAttributionTimestamp(raw.createdAt, "Attribution creation time");

  const evidence = {
    evidenceId,
    fingerprint: "",
    subject,
    attribution,
    provenance,
    lookupStatus,
    lookupAt,
    createdAt,
    manualOverride: false,
  };
  const computed = computeAttributionFingerprint(evidence);
  const stored = typeof raw.fingerprint === "string" ? raw.fingerprint.trim() : "";
  if (!stored) {
    evidence.fingerprint = computed;
  } else if (stored === computed) {
    evidence.fingerprint = stored;
  } else {
    // Files written by a locale-ordered build keep opening: their tag order is tried once more.
    const localeTags = attribution.tags.slice().sort((a, b) => a.localeCompare(b));
    if (ATTRIBUTION_FINGERPRINT_RE.test(stored) && stored === computeAttributionFingerprint(evidence, localeTags)) {
      evidence.fingerprint = stored;
    } else {
      attributionFail("Attribution evidence fingerprint does not match its canonical content.");
    }
  }
  return evidence;
}

// The content a fingerprint covers, so that versions equal in it are recognised whatever the
// tag order their fingerprint was written with.
function attributionContentKey(evidence) {
  return computeAttributionFingerprint(evidence);
}

function normalizeAttributionVerification(raw, evidenceId) {
  assertAttributionObjectKeys(raw, "Attribution verification", ATTRIBUTION_KEYS.verification);
  const count = Math.trunc(Number(raw.count));
  return {
    count: Number.isFinite(count) && count >= 1 ? count : 1,
    firstVerifiedAt: normalizeAttributionTimestamp(raw.firstVerifiedAt, `First verification time for ${evidenceId}`),
    lastVerifiedAt: normalizeAttributionTimestamp(raw.lastVerifiedAt, `Last verification time for ${evidenceId}`),
    lastSafeRecordRef: normalizeAttributionProviderScalar(raw.lastSafeRecordRef, ATTRIBUTION_EVIDENCE_LIMITS.providerReference, "Last attribution provider reference"),
    lastRecordVersion: normalizeAttributionProviderScalar(raw.lastRecordVersion, ATTRIBUTION_EVIDENCE_LIMITS.recordVersion, "Last attribution provider record version"),
  };
}

function normalizeAttributionReferenceList(raw, label, limit) {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw)) attributionFail(`${label} must be an array.`);
  if (raw.length > limit) attributionFail(`${label} exceeds the supported limit of ${limit}.`);
  const ids = [];
  for (const value of raw) {
    const id = cleanAttributionScalar(value, ATTRIBUTION_EVIDENCE_LIMITS.evidenceId);
    if (!ATTRIBUTION_EVIDENCE_ID_RE.test(id)) attributionFail(`${label} contains an invalid evidence ID.`);
    if (!ids.includes(id)) ids.push(id);
  }
  return ids;
}

function normalizeAttributionAttempt(raw) {
  if (raw === undefined || raw === null) return null;
  assertAttributionObjectKeys(raw, "Attribution lookup attempt", ATTRIBUTION_KEYS.attempt);
  const status = cleanAttributionScalar(raw.status, 64).toLowerCase();
  if (!ATTRIBUTION_ATTEMPT_STATUSES.includes(status)) {
    attributionFail(`Unsupported attribution lookup attempt status: ${status || "unknown"}`);
  }
  const attemptedAt = normalizeAttributionTimestamp(raw.attemptedAt, "Attribution attempt time");
  const completed = raw.completedAt === undefined || raw.completedAt === null || raw.completedAt === "" ? attemptedAt : raw.completedAt;
  return {
    status,
    attemptedAt,
    completedAt: normalizeAttributionTimestamp(completed, "Attribution completion time"),
    retryAfterAt: normalizeAttributionTimestamp(raw.retryAfterAt, "Attribution retry time", false),
  };
}

function attributionUtf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes;
}

// ----- Ledger --------------------------------------------------------------------------------

function normalizeLedgerSubjectEntry(key, raw, versions) {
  const label = `Investigation attribution subject "${key}"`;
  assertAttributionObjectKeys(raw, label, ATTRIBUTION_KEYS.ledgerSubject);
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const entry = {
    currentEvidenceId: cleanAttributionScalar(raw.currentEvidenceId, limits.evidenceId),
    candidateEvidenceIds: normalizeAttributionReferenceList(raw.candidateEvidenceIds, "Attribution candidate references", limits.candidates),
    historyEvidenceIds: normalizeAttributionReferenceList(raw.historyEvidenceIds, "Attribution history references", limits.references),
    acknowledgedEvidenceIds: normalizeAttributionReferenceList(raw.acknowledgedEvidenceIds, "Acknowledged attribution references", limits.references),
    latestAttempt: null,
    selectionUndoEvidenceIds: normalizeAttributionReferenceList(raw.selectionUndoEvidenceIds, "Attribution selection undo references", limits.references),
    selectionRedoEvidenceIds: normalizeAttributionReferenceList(raw.selectionRedoEvidenceIds, "Attribution selection redo references", limits.references),
  };
  const referenced = [entry.currentEvidenceId, ...entry.candidateEvidenceIds, ...entry.historyEvidenceIds,
    ...entry.acknowledgedEvidenceIds, ...entry.selectionUndoEvidenceIds, ...entry.selectionRedoEvidenceIds].filter(Boolean);
  for (const id of referenced) {
    const version = attributionHasOwn(versions, id) ? versions[id] : null;
    if (!version) attributionFail(`Investigation attribution references missing evidence "${id}".`);
    if (version.subject.identityKey !== key) attributionFail(`Investigation attribution reference "${id}" belongs to another subject.`);
  }
  const history = new Set(entry.historyEvidenceIds);
  if (entry.currentEvidenceId && !history.has(entry.currentEvidenceId)) {
    attributionFail("Current Investigation attribution evidence must be present in subject history.");
  }
  for (const id of [...entry.candidateEvidenceIds, ...entry.selectionUndoEvidenceIds, ...entry.selectionRedoEvidenceIds]) {
    if (!history.has(id)) attributionFail("Investigation attribution selection references must be present in subject history.");
  }
  entry.latestAttempt = normalizeAttributionAttempt(raw.latestAttempt);
  return entry;
}

function normalizeSelectionSnapshot(raw, label, subjectKey, versions) {
  assertAttributionObjectKeys(raw, label, ATTRIBUTION_KEYS.selection);
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const snapshot = {
    currentEvidenceId: cleanAttributionScalar(raw.currentEvidenceId, limits.evidenceId),
    candidateEvidenceIds: normalizeAttributionReferenceList(raw.candidateEvidenceIds, `${label} candidate references`, limits.candidates),
    acknowledgedEvidenceIds: normalizeAttributionReferenceList(raw.acknowledgedEvidenceIds, `${label} acknowledged references`, limits.references),
    selectionUndoEvidenceIds: normalizeAttributionReferenceList(raw.selectionUndoEvidenceIds, `${label} undo references`, limits.references),
    selectionRedoEvidenceIds: normalizeAttributionReferenceList(raw.selectionRedoEvidenceIds, `${label} redo references`, limits.references),
  };
  const ids = [snapshot.currentEvidenceId, ...snapshot.candidateEvidenceIds, ...snapshot.acknowledgedEvidenceIds,
    ...snapshot.selectionUndoEvidenceIds, ...snapshot.selectionRedoEvidenceIds].filter(Boolean);
  for (const id of ids) {
    const version = attributionHasOwn(versions, id) ? versions[id] : null;
    if (!version || version.subject.identityKey !== subjectKey) attributionFail(`${label} references evidence from another subject.`);
  }
  return snapshot;
}

function normalizeSelectionOperations(raw, label, subjects, versions) {
  if (raw === undefined || raw === null) return [];
  if (!Array.isArray(raw)) attributionFail(`${label} must be an array.`);
  if (raw.length > ATTRIBUTION_EVIDENCE_LIMITS.historyOperations) attributionFail(`${label} exceeds the supported limit.`);
  return raw.map((operation) => {
    assertAttributionObjectKeys(operation, "Attribution selection history operation", ATTRIBUTION_KEYS.operation);
    const kind = cleanAttributionScalar(operation.kind, 64).toLowerCase();
    if (!ATTRIBUTION_HISTORY_KINDS.includes(kind)) {
      attributionFail(`Unsupported attribution selection history operation: ${kind || "unknown"}`);
    }
    if (!Array.isArray(operation.changes) || operation.changes.length === 0) {
      attributionFail("Attribution selection history operation must contain changes.");
    }
    if (operation.changes.length > ATTRIBUTION_EVIDENCE_LIMITS.subjectsPerOperation) {
      attributionFail("Attribution selection history operation contains too many subjects.");
    }
    const seen = new Set();
    const changes = operation.changes.map((change) => {
      assertAttributionObjectKeys(change, "Attribution selection history change", ATTRIBUTION_KEYS.change);
      const subjectKey = cleanAttributionScalar(change.subjectKey, ATTRIBUTION_EVIDENCE_LIMITS.identity);
      if (!subjectKey || seen.has(subjectKey) || !attributionHasOwn(subjects, subjectKey)) {
        attributionFail("Attribution selection history contains an invalid or duplicate subject.");
      }
      seen.add(subjectKey);
      return {
        subjectKey,
        before: normalizeSelectionSnapshot(change.before, "Previous attribution selection", subjectKey, versions),
        after: normalizeSelectionSnapshot(change.after, "Resulting attribution selection", subjectKey, versions),
      };
    });
    return { kind, createdAt: normalizeAttributionTimestamp(operation.createdAt, "Attribution selection history time"), changes };
  });
}

// Ledgers this module produced. Every change goes through these functions and yields a new
// ledger, so one seen here needs no second pass (undo and workspace switches load often).
const normalizedAttributionLedgers = new WeakSet();

function normalizeAttributionEvidenceLedger(raw) {
  if (raw === undefined || raw === null) return createEmptyAttributionEvidenceLedger();
  if (isAttributionRecord(raw) && normalizedAttributionLedgers.has(raw)) return raw;
  assertAttributionObjectKeys(raw, "Attribution evidence ledger", ATTRIBUTION_KEYS.ledger);
  const schemaVersion = raw.schemaVersion === undefined ? ATTRIBUTION_EVIDENCE_SCHEMA_VERSION : raw.schemaVersion;
  if (schemaVersion !== 1 && schemaVersion !== 2) attributionFail(`Unsupported attribution evidence schema version: ${raw.schemaVersion}`);
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const ledger = createEmptyAttributionEvidenceLedger();

  const rawVersions = assertAttributionMap(raw.versions, "Attribution evidence versions");
  const versionKeys = Object.keys(rawVersions);
  if (versionKeys.length > limits.versions) attributionFail(`Attribution evidence ledger exceeds ${limits.versions} versions.`);
  const byContent = new Map();
  const perSubject = new Map();
  const merged = new Map();
  for (const key of versionKeys) {
    const evidence = normalizeAttributionEvidenceVersion(rawVersions[key]);
    if (evidence.evidenceId !== key) attributionFail(`Attribution evidence key "${key}" does not match its evidence ID.`);
    const content = attributionContentKey(evidence);
    const seen = byContent.get(content);
    if (seen) {
      // A second version equal in everything a fingerprint covers says the same thing again
      // (two confirmed misses of one subject, looked up twice): it is folded into the first
      // rather than refusing the ledger and with it the whole project.
      merged.set(key, seen.evidenceId);
      continue;
    }
    byContent.set(content, evidence);
    const count = (perSubject.get(evidence.subject.identityKey) || 0) + 1;
    if (count > limits.versionsPerSubject) attributionFail(`Attribution subject exceeds ${limits.versionsPerSubject} evidence versions.`);
    perSubject.set(evidence.subject.identityKey, count);
    ledger.versions[key] = evidence;
  }
  const resolve = (id) => (merged.has(id) ? merged.get(id) : id);

  const rawVerification = assertAttributionMap(raw.verification, "Attribution verification map");
  for (const key of Object.keys(rawVerification)) {
    const id = resolve(key);
    if (!attributionHasOwn(ledger.versions, id)) attributionFail(`Attribution verification references missing evidence "${key}".`);
    const entry = normalizeAttributionVerification(rawVerification[key], key);
    ledger.verification[id] = attributionHasOwn(ledger.verification, id) ? combineAttributionVerification(ledger.verification[id], entry) : entry;
  }

  if (schemaVersion === 2) {
    const rawSubjects = assertAttributionMap(raw.subjects, "Investigation attribution subjects");
    const subjectKeys = Object.keys(rawSubjects);
    if (subjectKeys.length > limits.subjects) attributionFail(`Investigation attribution state exceeds ${limits.subjects} subjects.`);
    for (const rawKey of subjectKeys) {
      const entry = remapAttributionIds(rawSubjects[rawKey], resolve, ATTRIBUTION_KEYS.ledgerSubject);
      const key = cleanAttributionScalar(rawKey, limits.identity);
      ledger.subjects[key] = normalizeLedgerSubjectEntry(key, entry, ledger.versions);
    }
    const rawHistory = raw.selectionHistory === undefined || raw.selectionHistory === null ? {} : raw.selectionHistory;
    assertAttributionObjectKeys(rawHistory, "Attribution selection history", ATTRIBUTION_KEYS.selectionHistory);
    const remapOperations = (list) => (merged.size && Array.isArray(list) ? list.map((operation) => (
      isAttributionRecord(operation) && Array.isArray(operation.changes)
        ? {
          ...operation,
          changes: operation.changes.map((change) => (isAttributionRecord(change)
            ? {
              ...change,
              before: remapAttributionIds(change.before, resolve, ATTRIBUTION_KEYS.selection),
              after: remapAttributionIds(change.after, resolve, ATTRIBUTION_KEYS.selection),
            }
            : change)),
        }
        : operation)) : list);
    ledger.selectionHistory = {
      undoOperations: normalizeSelectionOperations(remapOperations(rawHistory.undoOperations), "Attribution selection undo history", ledger.subjects, ledger.versions),
      redoOperations: normalizeSelectionOperations(remapOperations(rawHistory.redoOperations), "Attribution selection redo history", ledger.subjects, ledger.versions),
    };
  }
  if (attributionUtf8Length(JSON.stringify(ledger)) > limits.ledgerBytes) attributionFail("Attribution evidence ledger is too large.");
  normalizedAttributionLedgers.add(ledger);
  return ledger;
}

function combineAttributionVerification(a, b) {
  const later = Date.parse(b.lastVerifiedAt) > Date.parse(a.lastVerifiedAt) ? b : a;
  return {
    ...later,
    count: Math.max(a.count, b.count),
    firstVerifiedAt: Date.parse(a.firstVerifiedAt) <= Date.parse(b.firstVerifiedAt) ? a.firstVerifiedAt : b.firstVerifiedAt,
  };
}

// Applies an id mapping to the reference fields of a subject entry (left as it was otherwise).
function remapAttributionIds(raw, resolve, allowed) {
  if (!isAttributionRecord(raw)) return raw;
  const entry = { ...raw };
  for (const key of allowed) {
    const value = entry[key];
    if (Array.isArray(value)) entry[key] = value.map((id) => (typeof id === "string" ? resolve(id) : id));
    else if (typeof value === "string" && /EvidenceId$/.test(key)) entry[key] = value ? resolve(value) : value;
  }
  return entry;
}

// ----- Workspace state -----------------------------------------------------------------------

function normalizeAttributionState(raw, options = {}) {
  if (raw === undefined || raw === null) return createEmptyAttributionState();
  const ledger = options && isAttributionRecord(options.ledger) ? options.ledger : null;
  const versions = ledger && isAttributionRecord(ledger.versions) ? ledger.versions : null;
  assertAttributionObjectKeys(raw, "Workspace attribution state", ATTRIBUTION_KEYS.state);
  const schemaVersion = raw.schemaVersion === undefined ? ATTRIBUTION_STATE_SCHEMA_VERSION : raw.schemaVersion;
  if (schemaVersion !== ATTRIBUTION_STATE_SCHEMA_VERSION) attributionFail(`Unsupported workspace attribution schema version: ${raw.schemaVersion}`);
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const rawSubjects = assertAttributionMap(raw.subjects, "Workspace attribution subjects");
  const keys = Object.keys(rawSubjects);
  if (keys.length > limits.subjects) attributionFail(`Workspace attribution state exceeds ${limits.subjects} subjects.`);
  const result = createEmptyAttributionState();
  for (const rawKey of keys) {
    const value = rawSubjects[rawKey];
    assertAttributionObjectKeys(value, `Workspace attribution subject "${rawKey}"`, ATTRIBUTION_KEYS.stateSubject);
    const key = cleanAttributionScalar(rawKey, limits.identity);
    const entry = {
      selectedEvidenceId: cleanAttributionScalar(value.selectedEvidenceId, limits.evidenceId),
      candidateEvidenceIds: normalizeAttributionReferenceList(value.candidateEvidenceIds, "Attribution candidate references", limits.candidates),
      historyEvidenceIds: normalizeAttributionReferenceList(value.historyEvidenceIds, "Attribution history references", limits.references),
      acknowledgedEvidenceIds: normalizeAttributionReferenceList(value.acknowledgedEvidenceIds, "Acknowledged attribution references", limits.references),
      latestAttempt: normalizeAttributionAttempt(value.latestAttempt),
    };
    if (versions) {
      const ids = [entry.selectedEvidenceId, ...entry.candidateEvidenceIds, ...entry.historyEvidenceIds, ...entry.acknowledgedEvidenceIds].filter(Boolean);
      for (const id of ids) {
        const version = attributionHasOwn(versions, id) ? versions[id] : null;
        if (!version) attributionFail(`Workspace attribution references missing evidence "${id}".`);
        if (version.subject.identityKey !== key) attributionFail(`Workspace attribution reference "${id}" belongs to another subject.`);
      }
    }
    const history = new Set(entry.historyEvidenceIds);
    if (entry.selectedEvidenceId && !history.has(entry.selectedEvidenceId)) {
      attributionFail("Selected attribution evidence must be present in subject history.");
    }
    if (entry.candidateEvidenceIds.some((id) => !history.has(id))) {
      attributionFail("Candidate attribution evidence must be present in subject history.");
    }
    result.subjects[key] = entry;
  }
  if (attributionUtf8Length(JSON.stringify(result)) > limits.workspaceStateBytes) attributionFail("Workspace attribution state is too large.");
  return result;
}

// ----- Packages: export and merge ------------------------------------------------------------

function buildWorkspaceAttributionEvidencePackage(attributionState, ledger) {
  const source = normalizeAttributionEvidenceLedger(ledger);
  const selection = normalizeAttributionState(attributionState, { ledger: source });
  const subset = createEmptyAttributionEvidenceLedger();
  const take = (id) => {
    if (!id || !attributionHasOwn(source.versions, id) || attributionHasOwn(subset.versions, id)) return;
    subset.versions[id] = source.versions[id];
    if (attributionHasOwn(source.verification, id)) subset.verification[id] = source.verification[id];
  };
  for (const [key, entry] of Object.entries(selection.subjects)) {
    [entry.selectedEvidenceId, ...entry.candidateEvidenceIds, ...entry.historyEvidenceIds, ...entry.acknowledgedEvidenceIds].forEach(take);
    if (!attributionHasOwn(source.subjects, key)) continue;
    const full = source.subjects[key];
    subset.subjects[key] = full;
    [full.currentEvidenceId, ...full.candidateEvidenceIds, ...full.historyEvidenceIds, ...full.acknowledgedEvidenceIds,
      ...full.selectionUndoEvidenceIds, ...full.selectionRedoEvidenceIds].forEach(take);
  }
  return normalizeAttributionEvidenceLedger(subset);
}

function attributionLastN(list, n) {
  const unique = [];
  for (const id of list) if (id && !unique.includes(id)) unique.push(id);
  return unique.slice(Math.max(0, unique.length - n));
}

function laterAttributionAttempt(local, imported) {
  if (!imported) return local || null;
  if (!local) return imported;
  return Date.parse(imported.completedAt) > Date.parse(local.completedAt) ? imported : local;
}

function importedAttributionIdFor(evidence, taken) {
  const digits = evidence.fingerprint
    ? evidence.fingerprint.slice("sha256:".length)
    : sha256Hex(evidence.evidenceId);
  const base = `ev_import_${digits.replace(/[^A-Za-z0-9]/g, "").slice(0, 40)}`.slice(0, 120);
  if (!taken(base)) return base;
  for (let n = 2; ; n += 1) {
    const id = `${base.slice(0, 112)}_${n}`;
    if (!taken(id)) return id;
  }
}

function mergeWorkspaceAttributionEvidencePackage(localLedger, importedLedger, importedState) {
  const local = normalizeAttributionEvidenceLedger(localLedger);
  const imported = normalizeAttributionEvidenceLedger(importedLedger);
  const state = normalizeAttributionState(importedState, { ledger: imported });
  const merged = JSON.parse(JSON.stringify(local));
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const byFingerprint = new Map(Object.values(merged.versions).map((v) => [v.fingerprint, v.evidenceId]));
  const idMap = {};

  for (const [id, evidence] of Object.entries(imported.versions)) {
    const same = byFingerprint.get(evidence.fingerprint) || byFingerprint.get(attributionContentKey(evidence));
    const importedCheck = imported.verification[id];
    if (same) {
      idMap[id] = same;
      if (importedCheck) {
        const localCheck = merged.verification[same];
        merged.verification[same] = localCheck ? combineAttributionVerification(localCheck, importedCheck) : { ...importedCheck };
      }
      continue;
    }
    if (Object.keys(merged.versions).length >= limits.versions) {
      attributionFail("Attribution evidence limit reached. Workspace import was not applied.");
    }
    const newId = attributionHasOwn(merged.versions, id)
      ? importedAttributionIdFor(evidence, (candidate) => attributionHasOwn(merged.versions, candidate))
      : id;
    merged.versions[newId] = { ...evidence, evidenceId: newId };
    if (importedCheck) merged.verification[newId] = { ...importedCheck };
    byFingerprint.set(evidence.fingerprint, newId);
    idMap[id] = newId;
  }
  const map = (id) => (id && attributionHasOwn(idMap, id) ? idMap[id] : id);
  const mapList = (list) => list.map(map);

  const mappedState = createEmptyAttributionState();
  for (const [key, entry] of Object.entries(state.subjects)) {
    mappedState.subjects[key] = {
      ...entry,
      selectedEvidenceId: map(entry.selectedEvidenceId),
      candidateEvidenceIds: mapList(entry.candidateEvidenceIds),
      historyEvidenceIds: mapList(entry.historyEvidenceIds),
      acknowledgedEvidenceIds: mapList(entry.acknowledgedEvidenceIds),
    };
  }
  // Also enforces the per-subject limit on the merged versions before anything is combined.
  normalizeAttributionEvidenceLedger({ ...merged, subjects: {}, selectionHistory: undefined });
  normalizeAttributionState(mappedState, { ledger: merged });

  const emptySubject = () => ({
    currentEvidenceId: "", candidateEvidenceIds: [], historyEvidenceIds: [], acknowledgedEvidenceIds: [],
    latestAttempt: null, selectionUndoEvidenceIds: [], selectionRedoEvidenceIds: [],
  });
  for (const [key, entry] of Object.entries(imported.subjects)) {
    const localEntry = attributionHasOwn(merged.subjects, key) ? merged.subjects[key] : emptySubject();
    const current = localEntry.currentEvidenceId || map(entry.currentEvidenceId);
    const history = attributionLastN([...localEntry.historyEvidenceIds, ...mapList(entry.historyEvidenceIds), current], limits.references);
    merged.subjects[key] = {
      currentEvidenceId: current,
      candidateEvidenceIds: attributionLastN([...localEntry.candidateEvidenceIds, ...mapList(entry.candidateEvidenceIds)].filter((id) => id !== current), limits.candidates),
      historyEvidenceIds: history,
      acknowledgedEvidenceIds: attributionLastN([...localEntry.acknowledgedEvidenceIds, ...mapList(entry.acknowledgedEvidenceIds)], limits.references),
      latestAttempt: laterAttributionAttempt(localEntry.latestAttempt, entry.latestAttempt),
      selectionUndoEvidenceIds: localEntry.selectionUndoEvidenceIds,
      selectionRedoEvidenceIds: localEntry.selectionRedoEvidenceIds,
    };
  }
  for (const [key, entry] of Object.entries(mappedState.subjects)) {
    const target = attributionHasOwn(merged.subjects, key) ? merged.subjects[key] : (merged.subjects[key] = emptySubject());
    if (!target.currentEvidenceId) target.currentEvidenceId = entry.selectedEvidenceId;
    target.historyEvidenceIds = attributionLastN([...target.historyEvidenceIds, ...entry.historyEvidenceIds, target.currentEvidenceId], limits.references);
  }
  const ledger = normalizeAttributionEvidenceLedger(merged);
  return { ledger, attributionState: normalizeAttributionState(mappedState, { ledger }), idMap };
}

// ----- Older per-workspace selections --------------------------------------------------------

function readWorkspaceAttributionInput(input) {
  if (!input || typeof input !== "object") return null;
  if (typeof input.snapshot === "string") {
    try {
      const parsed = JSON.parse(input.snapshot);
      return parsed && typeof parsed === "object" ? parsed.attributionState : null;
    } catch {
      return null;
    }
  }
  if (attributionHasOwn(input, "attributionState")) return input.attributionState;
  return input;
}

function attributionVersionsLatestFirst(ids, versions) {
  const time = (value) => (value ? Date.parse(value) : -Infinity);
  return ids.slice().sort((a, b) => {
    const x = versions[a];
    const y = versions[b];
    return (time(y.lookupAt) - time(x.lookupAt)) || (time(y.createdAt) - time(x.createdAt)) || (a < b ? 1 : a > b ? -1 : 0);
  });
}

function migrateWorkspaceAttributionSelectionsToInvestigationLedger(ledger, workspaceInputs) {
  const base = normalizeAttributionEvidenceLedger(ledger);
  const limits = ATTRIBUTION_EVIDENCE_LIMITS;
  const collected = new Map();
  for (const input of Array.isArray(workspaceInputs) ? workspaceInputs : []) {
    let selection;
    try {
      const raw = readWorkspaceAttributionInput(input);
      if (raw === undefined || raw === null) continue;
      selection = normalizeAttributionState(raw, { ledger: base });
    } catch {
      continue;
    }
    for (const [key, entry] of Object.entries(selection.subjects)) {
      const bucket = collected.get(key) || { selected: [], candidates: [], acknowledged: [], attempt: null };
      if (entry.selectedEvidenceId) bucket.selected.push(entry.selectedEvidenceId);
      bucket.candidates.push(...entry.candidateEvidenceIds);
      bucket.acknowledged.push(...entry.acknowledgedEvidenceIds);
      bucket.attempt = laterAttributionAttempt(bucket.attempt, entry.latestAttempt);
      collected.set(key, bucket);
    }
  }
  const versionsBySubject = new Map();
  for (const [id, version] of Object.entries(base.versions)) {
    const key = version.subject.identityKey;
    if (!versionsBySubject.has(key)) versionsBySubject.set(key, []);
    versionsBySubject.get(key).push(id);
  }
  const keys = new Set([...Object.keys(base.subjects), ...versionsBySubject.keys(), ...collected.keys()]);
  const result = JSON.parse(JSON.stringify(base));
  for (const key of keys) {
    const existing = result.subjects[key] || {
      currentEvidenceId: "", candidateEvidenceIds: [], historyEvidenceIds: [], acknowledgedEvidenceIds: [],
      latestAttempt: null, selectionUndoEvidenceIds: [], selectionRedoEvidenceIds: [],
    };
    const own = versionsBySubject.get(key) || [];
    const ownSet = new Set(own);
    const bucket = collected.get(key) || { selected: [], candidates: [], acknowledged: [], attempt: null };
    const selected = attributionVersionsLatestFirst(bucket.selected.filter((id) => ownSet.has(id)), base.versions);
    const current = existing.currentEvidenceId || selected[0] || "";
    const history = attributionLastN([
      ...existing.historyEvidenceIds,
      ...attributionVersionsLatestFirst(own, base.versions).slice(0, limits.references),
      current,
    ], limits.references);
    const inHistory = new Set(history);
    result.subjects[key] = {
      currentEvidenceId: current,
      candidateEvidenceIds: attributionLastN([...existing.candidateEvidenceIds, ...bucket.candidates]
        .filter((id) => id !== current && inHistory.has(id) && ownSet.has(id)), limits.candidates),
      historyEvidenceIds: history,
      acknowledgedEvidenceIds: attributionLastN([...existing.acknowledgedEvidenceIds, ...bucket.acknowledged]
        .filter((id) => inHistory.has(id)), limits.references),
      latestAttempt: laterAttributionAttempt(existing.latestAttempt, bucket.attempt),
      selectionUndoEvidenceIds: existing.selectionUndoEvidenceIds,
      selectionRedoEvidenceIds: existing.selectionRedoEvidenceIds,
    };
  }
  result.schemaVersion = ATTRIBUTION_EVIDENCE_SCHEMA_VERSION;
  return normalizeAttributionEvidenceLedger(result);
}
