"use strict";
// The app-state envelope read back: migration of older versions, validation, and normalisation
// (strict for investigation files, forgiving for the browser's own store), plus the builders of
// blank envelopes and empty workspace snapshots.

const APP_STORAGE_MAX_WORKSPACES = 100;

function isPlainStorageObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function storageAppearanceValue(key, value) {
  const normalizers = {
    theme: normalizeTheme,
    fontSize: normalizeFontSize,
    accentColor: normalizeAccentColor,
    defaultNodeShape: normalizeDefaultNodeShape,
    defaultNodeSize: normalizeDefaultNodeSize,
  };
  return normalizers[key](value);
}

function normalizeStoredAppearance(raw) {
  const source = isPlainStorageObject(raw) ? raw : {};
  const result = {};
  for (const key of ["theme", "fontSize", "accentColor", "defaultNodeShape"]) {
    const value = source[key];
    result[key] = storageAppearanceValue(key, value === undefined || value === null || value === "" ? DEFAULT_APPEARANCE_SETTINGS[key] : value);
  }
  result.defaultNodeSize = storageAppearanceValue("defaultNodeSize", source.defaultNodeSize === undefined ? DEFAULT_APPEARANCE_SETTINGS.defaultNodeSize : source.defaultNodeSize);
  return result;
}

function defaultPersistedWorkspaceTitle(id) {
  const number = Math.floor(Number(id));
  return `Workspace ${Number.isFinite(number) ? Math.max(1, number) : 1}`;
}

function createEmptyPersistedWorkspaceProjectSnapshot(projectFileName) {
  const name = typeof projectFileName === "string" && projectFileName.trim() ? projectFileName.trim() : PROJECT_DEFAULT_FILE_NAME;
  const draft = createDefaultReportDraft();
  return JSON.stringify({
    version: PROJECT_FILE_VERSION,
    projectName: name,
    settings: normalizeWorkspaceSettings(DEFAULT_WORKSPACE_SETTINGS),
    datasets: [],
    transactions: [],
    csvLabels: {},
    clusterLabels: {},
    nodeNotes: {},
    reportDraft: draft,
    manualNodes: {},
    nodeChains: {},
    nodeNetworks: {},
    attributionState: createEmptyAttributionState(),
    customElements: [],
    nodePositions: {},
    nodeStyleOverrides: {},
    edgeStyleOverrides: {},
    hiddenNodes: {},
    hiddenEdgeRules: {},
    hiddenTransactions: {},
    tokenPalette: {},
    view: { scale: 1, panX: 0, panY: 0 },
    meta: { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null },
  });
}

function createEmptyWorkspaceSnapshot(projectFileName) {
  return createEmptyPersistedWorkspaceProjectSnapshot(projectFileName);
}

function buildBlankInvestigationSnapshot(name) {
  const source = typeof name === "string" && name.trim() ? name : "Workspace 1";
  const fileName = projectFileNameFromSource(source);
  return JSON.stringify({
    appVersion: APP_STORAGE_VERSION,
    activeWorkspaceId: 1,
    nextWorkspaceId: 2,
    shared: {
      labels: {},
      csvLabels: {},
      appearance: normalizeStoredAppearance(state.settings),
      general: getGeneralSettingsSnapshot(state.settings),
      attributionEvidence: createEmptyAttributionEvidenceLedger(),
    },
    workspaces: [{ id: 1, title: "Workspace 1", snapshot: createEmptyPersistedWorkspaceProjectSnapshot(fileName) }],
  });
}

function unsupportedAppStateVersionError(stored) {
  const message = `Unsupported persisted workspace version: ${stored}`;
  const detail = `This app supports persisted workspace version ${APP_STORAGE_VERSION} or earlier.`;
  return createAppError("PROJECT_VERSION_UNSUPPORTED", message, { detail });
}

function migratePersistedAppStatePayload(raw) {
  if (!isPlainStorageObject(raw)) return null;
  if (!("appVersion" in raw) && !("workspaces" in raw) && !("shared" in raw)) return null;
  const payload = { ...raw };
  const number = Math.floor(Number(payload.appVersion));
  const version = Number.isFinite(number) && number !== 0 ? number : 1;
  if (version > APP_STORAGE_VERSION) throw unsupportedAppStateVersionError(raw.appVersion);
  if (version < 2) {
    payload.appVersion = 2;
    payload.shared = isPlainStorageObject(payload.shared) ? { ...payload.shared } : {};
    payload.shared.labels = normalizeLabelMap(payload.shared.labels);
    payload.shared.csvLabels = normalizeLabelMap(payload.shared.csvLabels);
    if (!isPlainStorageObject(payload.shared.appearance)) payload.shared.appearance = {};
    if (!Array.isArray(payload.workspaces)) payload.workspaces = [];
    const next = Math.floor(Number(payload.nextWorkspaceId));
    payload.nextWorkspaceId = Math.max(1, Number.isFinite(next) ? next : 1);
  }
  if (version < 4) {
    payload.appVersion = APP_STORAGE_VERSION;
    payload.shared = isPlainStorageObject(payload.shared) ? { ...payload.shared } : {};
    payload.shared.attributionEvidence = createEmptyAttributionEvidenceLedger();
  }
  return payload;
}

function validatePersistedAppStatePayload(parsed) {
  if (!isPlainStorageObject(parsed)) throw new Error("Invalid persisted workspace state.");
  if (Array.isArray(parsed.workspaces) && parsed.workspaces.length > APP_STORAGE_MAX_WORKSPACES) {
    throw new Error(`Too many persisted workspaces (${parsed.workspaces.length.toLocaleString("en-US")}).`);
  }
  const shared = isPlainStorageObject(parsed.shared) ? parsed.shared : {};
  normalizeAttributionEvidenceLedger(shared.attributionEvidence);
}

function storageErrorMessage(error) {
  if (error && typeof error === "object") return error.userMessage || error.message || String(error);
  return String(error);
}

function repairPersistedWorkspaceEntry(entry, options = {}) {
  const title = typeof options.title === "string" && options.title.trim() ? options.title.trim() : "Workspace";
  const projectFileName = typeof options.projectFileName === "string" && options.projectFileName ? options.projectFileName : PROJECT_DEFAULT_FILE_NAME;
  const snapshot = entry && typeof entry === "object" ? entry.snapshot : undefined;
  if (typeof snapshot !== "string" || snapshot === "") {
    return {
      snapshot: createEmptyPersistedWorkspaceProjectSnapshot(projectFileName),
      repaired: true,
      warning: `${title}: workspace snapshot was missing and has been reset.`,
    };
  }
  try {
    const parsed = JSON.parse(snapshot);
    const migrated = migrateProjectPayload(parsed);
    if (!isPlainStorageObject(migrated)) throw new Error("Project file must contain a JSON object.");
    delete migrated.dataControl;
    validateProjectPayload(migrated, snapshot, { attributionEvidenceLedger: options.attributionEvidenceLedger });
    return { snapshot: JSON.stringify(migrated), repaired: false, warning: "" };
  } catch (error) {
    return {
      snapshot: createEmptyPersistedWorkspaceProjectSnapshot(projectFileName),
      repaired: true,
      warning: `${title}: workspace snapshot was repaired because it could not be restored (${storageErrorMessage(error)}).`,
    };
  }
}

function normalizePersistedAppStatePayload(raw, options = {}) {
  const strict = Boolean(options && options.strict);
  if (strict && typeof validateImportedPersistedState === "function") {
    validateImportedPersistedState(raw, { label: "Investigation file", maxDepth: 64 });
  }
  const migrated = migratePersistedAppStatePayload(raw);
  if (!migrated) return null;
  validatePersistedAppStatePayload(migrated);
  const shared = isPlainStorageObject(migrated.shared) ? migrated.shared : {};
  const ledger = normalizeAttributionEvidenceLedger(shared.attributionEvidence);
  const warnings = [];

  const storedActive = Number(migrated.activeWorkspaceId);
  const storedNext = Math.floor(Number(migrated.nextWorkspaceId));
  const result = {
    appVersion: APP_STORAGE_VERSION,
    activeWorkspaceId: Number.isFinite(storedActive) && storedActive !== 0 ? storedActive : null,
    nextWorkspaceId: Math.max(1, Number.isFinite(storedNext) ? storedNext : 1),
    shared: {
      labels: normalizeLabelMap(shared.labels),
      csvLabels: normalizeLabelMap(shared.csvLabels),
      appearance: normalizeStoredAppearance(shared.appearance),
      general: getGeneralSettingsSnapshot(isPlainStorageObject(shared.general) ? shared.general : DEFAULT_WORKSPACE_SETTINGS),
      attributionEvidence: ledger,
    },
    workspaces: [],
  };

  const seen = new Set();
  const stored = Array.isArray(migrated.workspaces) ? migrated.workspaces : [];
  // Forgiving mode hands a repeated id a fresh one after every stored id, so no tab is shadowed.
  let freshId = 1;
  for (const entry of stored) {
    const number = Math.floor(Number(entry && entry.id));
    if (Number.isFinite(number)) freshId = Math.max(freshId, number + 1);
  }
  for (const entry of stored) {
    const item = isPlainStorageObject(entry) ? entry : {};
    const number = Math.floor(Number(item.id));
    let id = Number.isFinite(number) && number !== 0 ? Math.max(1, number) : result.workspaces.length + 1;
    if (strict) {
      if (!Number.isSafeInteger(item.id) || item.id < 1 || seen.has(item.id)) {
        throw new Error("Investigation file contains duplicate or invalid Workspace identities.");
      }
    } else if (seen.has(id)) {
      while (seen.has(freshId)) freshId += 1;
      id = freshId;
      freshId += 1;
    }
    seen.add(id);
    const storedTitle = typeof item.title === "string" ? item.title.trim() : "";
    const title = storedTitle || `Workspace ${id}`;
    const projectFileName = typeof item.projectFileName === "string" && item.projectFileName ? item.projectFileName : PROJECT_DEFAULT_FILE_NAME;
    const repaired = repairPersistedWorkspaceEntry(item, { title, projectFileName, attributionEvidenceLedger: ledger });
    if (repaired.warning) {
      if (strict) throw new Error(repaired.warning);
      warnings.push(repaired.warning);
    }
    result.workspaces.push({ id, title, snapshot: repaired.snapshot });
  }

  if (typeof migrateWorkspaceAttributionSelectionsToInvestigationLedger === "function") {
    result.shared.attributionEvidence = migrateWorkspaceAttributionSelectionsToInvestigationLedger(ledger, result.workspaces);
  }

  if (!result.workspaces.length) {
    if (strict) throw new Error("Investigation file does not contain a Workspace.");
    result.workspaces.push({ id: 1, title: "Workspace 1", snapshot: createEmptyPersistedWorkspaceProjectSnapshot(PROJECT_DEFAULT_FILE_NAME) });
  }
  let next = Math.max(1, result.nextWorkspaceId);
  for (const workspace of result.workspaces) next = Math.max(next, workspace.id + 1);
  result.nextWorkspaceId = next;

  const active = result.workspaces.find((workspace) => workspace.id === result.activeWorkspaceId);
  if (!active) {
    if (strict) throw new Error("Investigation file references an unknown active Workspace.");
    result.activeWorkspaceId = result.workspaces[0].id;
  }
  return { parsed: result, warnings };
}
