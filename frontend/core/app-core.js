"use strict";
// Shared constants, the one application state, the element registry and the canvas context.
// Loaded second so that every later script can rely on what is defined here.

const TAVLO_STORAGE_PREFIX = "tavlo";
const LEGACY_STORAGE_PREFIX = "coin-route-plotter";
const STORAGE_KEY = `${TAVLO_STORAGE_PREFIX}.project.v2`;
const APP_STORAGE_VERSION = 4;
const PROJECT_FILE_VERSION = 5;
const PROJECT_DEFAULT_FILE_NAME = "tavlo-project.json";
const DEFAULT_ELEMENT_STROKE_COLOR = "#3f6fe8";
const DEFAULT_ELEMENT_STROKE_WIDTH = 2;
const ELEMENT_STROKE_WIDTH_MIN = 1;
const ELEMENT_STROKE_WIDTH_MAX = 10;
const MIB = 1024 * 1024;
const CUSTOM_ELEMENT_IMAGE_MAX_BYTES = 5 * MIB;
const CUSTOM_ELEMENT_IMAGE_MAX_DATA_URL_LENGTH = Math.ceil((CUSTOM_ELEMENT_IMAGE_MAX_BYTES * 4) / 3) + 128;
const CUSTOM_ELEMENT_IMAGE_ALLOWED_MIME_TYPES = Object.freeze(["image/png", "image/jpeg", "image/webp", "image/gif"]);
const PROJECT_MAX_SNAPSHOT_BYTES = 50 * MIB;
const PROJECT_MAX_DATASETS = 500;
const PROJECT_MAX_TRANSACTIONS = 500000;
const PROJECT_MAX_LABEL_ENTRIES = 250000;
const PROJECT_MAX_CUSTOM_ELEMENTS = 5000;
const MANUAL_NODE_MIN_RADIUS = 14;
const CSV_IMPORT_MAX_BYTES = 25 * MIB;
const CSV_IMPORT_MAX_ROWS = 250000;
const LABELBOOK_IMPORT_MAX_BYTES = 60 * MIB;
const LABEL_DB_RENDER_MAX_ROWS = 1200;

// The first seven keys belong to one workspace, the last seven are general settings kept per device.
const DEFAULT_WORKSPACE_SETTINGS = Object.freeze({
  collapseLeaves: false,
  showGrid: false,
  layoutLocked: false,
  timeFilterEnabled: false,
  timeStartPct: 0,
  timeEndPct: 100,
  tracePathLimit: 5,
  confirmBeforeDeleteNodes: true,
  defaultWorkspaceOnLaunch: "last-opened",
  defaultGraphLayout: "auto",
  autoLayoutMode: "investigation",
  autoHideGraphTextOnZoomOut: false,
  autoSaveWorkspace: true,
  restorePreviousWorkspace: true,
});

const DEFAULT_APPEARANCE_SETTINGS = Object.freeze({
  theme: "light",
  fontSize: "medium",
  accentColor: "blue",
  defaultNodeShape: "circle",
  defaultNodeSize: 10,
});

const NODE_CHAIN_OPTIONS = Object.freeze([
  Object.freeze({ value: "bitcoin", label: "Bitcoin" }),
  Object.freeze({ value: "ethereum", label: "Ethereum" }),
  Object.freeze({ value: "xrp", label: "XRP Ledger" }),
  Object.freeze({ value: "tron", label: "Tron" }),
  Object.freeze({ value: "solana", label: "Solana" }),
  Object.freeze({ value: "bsc", label: "BSC" }),
  Object.freeze({ value: "polygon", label: "Polygon" }),
  Object.freeze({ value: "base", label: "Base" }),
  Object.freeze({ value: "optimism", label: "Optimism" }),
  Object.freeze({ value: "arbitrum", label: "Arbitrum" }),
  Object.freeze({ value: "", label: "Unknown" }),
]);

const DATASET_COLORS = Object.freeze([
  "#3a86ff", "#f97316", "#34d399", "#a78bfa", "#fbbf24", "#22d3ee", "#fb7185", "#84cc16", "#60a5fa", "#f472b6",
]);
const TOKEN_COLORS = Object.freeze([
  "#2f7dff", "#f97316", "#10b981", "#8b5cf6", "#f59e0b", "#22c1f1", "#ef4444", "#84cc16", "#60a5fa", "#f472b6",
]);

function createEmptyReportDraft() {
  return {
    version: 1,
    title: "",
    preparedBy: "",
    reference: "",
    executiveSummary: "",
    findings: "",
    conclusion: "",
    limitations: "",
    updatedAt: "",
    includeGraph: true,
    includeEntities: true,
    includeSources: true,
    includeTransactions: true,
  };
}

function createEmptyGraph() {
  return {
    nodes: new Map(),
    edges: new Map(),
    nodeOrder: [],
    edgeOrder: [],
    visibleNodeOrder: [],
    visibleEdgeOrder: [],
    visibleNodeIds: new Set(),
    visibleEdgeIds: new Set(),
    datasetById: new Map(),
  };
}

// The view of an empty workspace: no selection, no gesture in progress, no traced path.
function createDefaultViewState() {
  return {
    scale: 1,
    panX: 0,
    panY: 0,
    selectedNodeId: null,
    selectedEdgeId: null,
    selectedElementId: null,
    isPanning: false,
    isDraggingNode: false,
    dragNodeId: null,
    isDraggingElement: false,
    dragElementId: null,
    isResizingElement: false,
    resizeElementId: null,
    isCreatingElement: false,
    creatingElementId: null,
    elementDragOffsetX: 0,
    elementDragOffsetY: 0,
    elementCreateStartX: 0,
    elementCreateStartY: 0,
    elementResizeAnchor: null,
    lastPointerX: 0,
    lastPointerY: 0,
    movedSincePointerDown: false,
    traceNodePath: new Set(),
    traceEdgePath: new Set(),
    tracePaths: [],
    activeTracePathIndex: -1,
    traceSearchTruncated: false,
  };
}

// The one mutable application state; features change it in place and never replace it.
const state = {
  transactions: [],
  datasets: [],
  csvLabels: {},
  attributionEvidence: { schemaVersion: 2, versions: {}, verification: {}, subjects: {} },
  attributionState: { schemaVersion: 1, subjects: {} },
  labels: {},
  clusterLabels: {},
  nodeNotes: {},
  reportDraft: createEmptyReportDraft(),
  manualNodes: {},
  nodeChains: {},
  nodeNetworks: {},
  customElements: [],
  nodePositions: {},
  nodeStyleOverrides: {},
  edgeStyleOverrides: {},
  hiddenNodes: {},
  hiddenEdgeRules: {},
  hiddenTransactions: {},
  expandedLeafClusters: {},
  tokenPalette: {},
  meta: { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null },
  graph: createEmptyGraph(),
  settings: { ...DEFAULT_WORKSPACE_SETTINGS, ...DEFAULT_APPEARANCE_SETTINGS },
  view: createDefaultViewState(),
  ui: {
    csvMode: "replace",
    hoveredGraphNodeId: "",
    hoveredGraphEdgeId: "",
    graphExportRendering: false,
    toastCounter: 0,
    pendingCsvImport: null,
    pendingCsvImportPreview: null,
    playbackTimerId: null,
    pendingDeleteNodeId: null,
    pendingDeleteEdgeId: null,
    pendingDeleteTransactionId: "",
    pendingDeleteTransactionIds: [],
    pendingClearWorkspace: false,
    pendingDuplicateLabelData: null,
    pendingClearLabelsSource: "",
    pendingClearLabelsAddresses: [],
    returnToLabelDbAfterAdd: false,
    pendingCloseWorkspaceId: null,
    pendingDeleteWorkspaceId: null,
    renamingWorkspaceId: null,
    labelDbTab: "my",
    labelDbSearchQuery: "",
    labelDbNetworkFilter: "all",
    labelDbSortKey: "label",
    labelDbSortDir: "asc",
    labelDbSelected: { my: {}, imported: {} },
    settingsDraft: null,
    elementInsertType: "",
    pendingElementImageAsset: null,
    elementImageCache: {},
    projectAutosaveTimerId: null,
    projectAutosavePromise: null,
    persistedAppSnapshotTimerId: null,
    edgeTransactionActionsExpanded: false,
    openDialogs: [],
    lastPersistedAppSnapshot: "",
    pendingPersistedAppSnapshot: "",
    pendingPersistedAppSnapshotGeneration: 0,
    lastPersistedAppSnapshotGeneration: 0,
    persistenceGeneration: 0,
    persistingAppSnapshot: false,
    persistAppSnapshotPromise: null,
    persistenceWorkspaceSnapshot: "",
    persistenceAppSnapshot: "",
    persistenceAppSnapshotPieces: null,
    persistenceWorkspaceSnapshotGeneration: -1,
    persistenceAppSnapshotGeneration: -1,
    persistenceWorkspaceSnapshotWorkspaceId: null,
    persistenceAppSnapshotWorkspaceId: null,
    persistenceMetrics: {},
    closedInvestigationWorkspaceIds: {},
    investigationAutosaveTimerId: null,
    investigationSavePromise: null,
    investigationRecoveryTimerId: null,
    investigationRecoveryPromise: null,
    investigationRecoveryMode: "",
    pendingInvestigationRecovery: null,
    investigationProtectedCanonicalSnapshot: "",
    investigationClosePromise: null,
    investigationDirtyRevision: 0,
    investigationSavedRevision: 0,
    investigationRecoveryWrittenRevision: 0,
    investigationRecoveryWrittenPath: "",
    renderPending: false,
    renderRafId: null,
  },
  io: {
    projectFileHandle: null,
    projectFileName: PROJECT_DEFAULT_FILE_NAME,
    investigationPath: "",
    investigationName: "",
    investigationLastSavedAt: "",
    investigationDirty: false,
  },
  history: {
    undoStack: [],
    redoStack: [],
    currentSnapshot: "",
    workspaceId: null,
    isApplying: false,
    maxEntries: 80,
  },
  workspaces: {
    items: [],
    activeId: null,
    nextId: 1,
  },
};

// Element ids that `dom` holds under their own name. The title-bar chrome, the settings tabs,
// panels and headings, the update page and a few pickers look their elements up themselves.
const DOM_ELEMENT_IDS = Object.freeze([
  "fileMenuBtn", "fileMenu", "newProjectBtn", "importWorkspaceBtn", "importReplaceBtn", "appendBtn",
  "saveProjectBtn", "loadProjectBtn", "closeInvestigationBtn", "clearBtn", "deleteWorkspaceMenuBtn", "viewMenuBtn",
  "viewMenu", "openViewToolBtn", "fitViewMenuBtn", "fullscreenMenuBtn", "labelsMenuBtn", "labelsMenu",
  "openAddLabelBtn", "openLabelDbBtn", "helpBtn", "topSearchInput", "exportMenuBtn", "exportMenu",
  "exportInvestigationBtn", "exportWorkspaceBtn", "exportCsvBtn", "exportPngBtn", "settingsBtn", "csvInput",
  "projectInput", "workspaceInput", "labelbookInput", "imageElementInput", "investigationLaunchScreen",
  "recentInvestigationsList", "recentInvestigationsEmpty", "investigationNameInput", "createInvestigationBtn",
  "openInvestigationBtn", "investigationContextChip", "investigationContextName", "workspaceTabs", "addWorkspaceBtn",
  "mainLayout", "railCsvBtn", "railAddElementBtn", "railSearchBtn", "railTraceBtn", "railGridBtn", "railUndoBtn",
  "railRedoBtn", "railCsvMenu", "railElementMenu", "canvasWrap", "fullscreenBtn", "fitViewBtn", "nodeContextPanel",
  "nodeContextTitle", "nodeEditLabelBtn", "nodeMoreActionsBtn", "nodeMoreActionsMenu", "nodeMoreActionResetBtn",
  "nodeMoreActionsSeparator", "nodeMoreActionDeleteBtn", "nodeContextCloseBtn", "nodeContextTarget",
  "nodeContextAttributionBadge", "nodeContextAddress", "nodeCopyAddressBtn", "nodeOpenAddressLink",
  "nodeShapeButtons", "nodeSizeValuePill", "nodeSizeInput", "nodeSizeNumber", "nodeColorPalette",
  "nodeColorValueSwatch", "nodeColorInput", "nodeColorValueText", "clusterActionsSection", "clusterListMembersBtn",
  "clusterExpandBtn", "clusterMembersPanel", "clusterCopyAllMembersBtn", "clusterMembersList", "edgeContextPanel",
  "edgeContextCloseBtn", "edgeContextFlowType", "edgeContextTxCount", "edgeContextNetwork", "edgeContextFrom",
  "edgeContextTo", "edgeContextAmount", "edgeContextTime", "edgeContextHashSection", "edgeContextHash",
  "edgeCopyHashBtn", "edgeOpenHashLink", "edgeTransactionActionsPanel", "edgeTransactionActionsToggleBtn",
  "edgeTransactionActionsSummary", "edgeTransactionActionsList", "edgeColorPalette", "edgeColorValueSwatch",
  "edgeColorInput", "edgeColorValueText", "edgeViewGroupedTxBtn", "edgeResetStyleBtn", "edgeDeleteBtn",
  "edgeContextStatus", "elementContextPanel", "elementContextCloseBtn", "elementColorLabel", "elementColorPalette",
  "elementColorValueSwatch", "elementStrokeColorInput", "elementColorValueText", "elementStrokeWidthControls",
  "elementStrokeWidthLabel", "elementStrokeWidthValuePill", "elementStrokeWidthInput", "elementStrokeWidthNumber",
  "elementTextStyleControls", "elementFontSizeLabel", "elementFontSizeInput", "elementResetStyleBtn",
  "elementDeleteBtn", "zoomOutBtn", "zoomValue", "zoomInBtn", "layoutBtn", "layoutLockBtn", "searchModal",
  "searchInput", "searchBtn", "searchResultsSection", "searchResultsTitle", "searchResultsBox", "traceModal",
  "traceFromInput", "traceToInput", "tracePathLimitSummary", "tracePathLimitInput", "clearTraceBtn", "traceBtn",
  "traceResultsSection", "traceResultsTitle", "traceResults", "viewModal", "collapseLeavesCheckbox",
  "timeRangeSection", "timeFilterCheckbox", "timeRangeLabel", "timeStartReadout", "timeEndReadout",
  "timeRangeControl", "timeStartRange", "timeEndRange", "timePlayBtn", "timeResetBtn", "labelAddModal",
  "newLabelNetworkSelect", "newLabelAddressInput", "newLabelTextInput", "newLabelSaveBtn", "labelDbModal",
  "labelDbSearchInput", "labelDbNetworkFilterSelect", "labelDbMyTabBtn", "labelDbMyCount", "labelDbImportedTabBtn",
  "labelDbImportedCount", "labelDbAddLabelBtn", "importLabelsBtn", "exportLabelsBtn", "labelDbRemoveAllBtn",
  "labelDbRefreshBtn", "labelDbTable", "labelDbTableHead", "labelDbSelectAllCheckbox", "labelsDbList",
  "nodeLabelModal", "nodeLabelModalTarget", "nodeLabelModalInput", "nodeLabelCancelBtn", "nodeLabelConfirmBtn",
  "deleteNodeModal", "deleteNodeMessage", "cancelDeleteNodeBtn", "confirmDeleteNodeBtn", "deleteEdgeModal",
  "deleteEdgeMessage", "cancelDeleteEdgeBtn", "confirmDeleteEdgeBtn", "deleteTransactionModal",
  "deleteTransactionMessage", "cancelDeleteTransactionBtn", "confirmDeleteTransactionBtn", "edgeTransactionsModal",
  "edgeTransactionsSummary", "edgeTransactionsList", "investigationRecoveryModal", "investigationRecoveryTitle",
  "investigationRecoverySummary", "investigationRecoveryName", "investigationRecoveryCanonicalTime",
  "investigationRecoveryJournalTime", "investigationRecoveryContext", "discardInvestigationRecoveryBtn",
  "openSavedInvestigationBtn", "recoverInvestigationBtn", "discardInvestigationRecoveryModal",
  "cancelDiscardInvestigationRecoveryBtn", "confirmDiscardInvestigationRecoveryBtn", "clearWorkspaceModal",
  "clearWorkspaceMessage", "cancelClearWorkspaceBtn", "confirmClearWorkspaceBtn", "closeWorkspaceModal",
  "closeWorkspaceMessage", "cancelCloseWorkspaceBtn", "saveAndCloseWorkspaceBtn", "deleteWorkspaceModal",
  "deleteWorkspaceMessage", "cancelDeleteWorkspaceBtn", "confirmDeleteWorkspaceBtn", "duplicateLabelModal",
  "duplicateLabelMessage", "cancelDuplicateLabelBtn", "confirmDuplicateLabelBtn", "clearLabelsModal",
  "clearLabelsMessage", "cancelClearLabelsBtn", "confirmClearLabelsBtn", "settingsMenu", "settingsSaveStatus",
  "settingsCloseBtn", "settingsConfirmBeforeDeleteNodesInput", "settingsDefaultWorkspaceOnLaunchSelect",
  "settingsAutoSaveWorkspaceInput", "settingsRestorePreviousWorkspaceInput", "settingsThemeSelect",
  "settingsFontSizeSelect", "settingsDefaultGraphLayoutSelect", "settingsAutoLayoutModeSelect",
  "settingsAutoHideGraphTextOnZoomOutInput", "settingsDefaultNodeShapeButtons", "settingsDefaultNodeSizeValuePill",
  "settingsDefaultNodeSizeInput", "settingsDefaultNodeSizeNumber", "mappingModal", "mappingColumnCount",
  "mapCloseBtn", "mappingFileName", "mapFromSelect", "mapToSelect", "mapValueSelect", "mapTokenSelect",
  "mapTokenSymbolSelect", "mapChainColumnSelect", "mapNetworkColumnSelect", "mapChainSelect", "mapFromLabelSelect",
  "mapToLabelSelect", "mapTimeSelect", "mapHashSelect", "mappingPreviewBox", "mappingPreviewSummary",
  "mappingPreviewList", "mapCancelBtn", "mapImportBtn", "toastStack",
]);

function lookupDomRegistry(doc) {
  const registry = {};
  const byId = (id) => (doc && typeof doc.getElementById === "function" ? doc.getElementById(id) : null);
  for (const id of DOM_ELEMENT_IDS) registry[id] = byId(id);
  registry.graphStage = doc && typeof doc.querySelector === "function" ? doc.querySelector(".graph-stage") : null;
  registry.canvas = byId("graphCanvas");
  registry.labelDbSortButtons = doc && typeof doc.querySelectorAll === "function"
    ? Array.from(doc.querySelectorAll("[data-label-db-sort]"))
    : [];
  return registry;
}

const dom = lookupDomRegistry(typeof document === "undefined" ? null : document);

function acquireCanvasContext(canvas) {
  if (!canvas || typeof canvas.getContext !== "function") return null;
  try {
    return canvas.getContext("2d");
  } catch {
    return null;
  }
}

// The renderer may point this at an off-screen canvas while it draws an export, so it stays `let`.
let ctx = acquireCanvasContext(dom.canvas);

// Maps each shown toast element to its dismissal timer.
const toastTimeouts = new Map();

function getPageLocalStorage() {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function legacyStorageKey(suffix) {
  return `${LEGACY_STORAGE_PREFIX}.${String(suffix ?? "").replace(/^\.+/, "")}`;
}

// Reads a stored value, falling back to older keys and copying the first one found forward.
function readLocalStorageWithLegacy(currentKey, legacyKeys = []) {
  try {
    const storage = getPageLocalStorage();
    if (!storage) return "";
    const current = storage.getItem(currentKey);
    if (typeof current === "string" && current !== "") return current;
    for (const legacyKey of Array.isArray(legacyKeys) ? legacyKeys : []) {
      const value = storage.getItem(legacyKey);
      if (typeof value === "string" && value !== "") {
        try {
          storage.setItem(currentKey, value);
        } catch {
          // A full or blocked storage still lets the old value be used this time.
        }
        return value;
      }
    }
    return "";
  } catch {
    return "";
  }
}

function normalizeElementStrokeWidth(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return DEFAULT_ELEMENT_STROKE_WIDTH;
  return Math.min(ELEMENT_STROKE_WIDTH_MAX, Math.max(ELEMENT_STROKE_WIDTH_MIN, number));
}

// A path inside an investigation folder: relative, "/"-separated, no "." or ".." and no
// characters a file system refuses; "" when the text is not one.
const INVESTIGATION_UNSAFE_SEGMENT = /[\u0000-\u001f<>:"|?*]/;

function normalizeInvestigationRelativePath(value) {
  const text = String(value ?? "").trim().replace(/\\/g, "/");
  if (!text || text.startsWith("/") || /^[A-Za-z]:/.test(text)) return "";
  const segments = text.split("/").filter((segment) => segment !== "");
  if (!segments.length) return "";
  for (const segment of segments) {
    if (segment === "." || segment === ".." || INVESTIGATION_UNSAFE_SEGMENT.test(segment)) return "";
  }
  return segments.join("/");
}

// A project or workspace name as messages quote it.
function quoteProjectName(name) {
  const text = String(name ?? "").trim();
  return `"${text || "Project"}"`;
}

// The one way to call a collaborator that may be absent (a script another build or a test leaves
// out): absent means skip, never a second way of doing the work.
function callIfPresent(name, ...args) {
  const fn = globalThis[name];
  return typeof fn === "function" ? fn(...args) : undefined;
}

// Runs one start-up step; a failing step is reported and start-up goes on, so that the page
// (and above all its close handling) stays usable.
async function runInitStep(name, step) {
  try {
    await step();
    return true;
  } catch (error) {
    try {
      console.error(`Start-up step ${name} failed:`, error);
    } catch {
      // Console unavailable: the toast below still tells the user.
    }
    try {
      // A failed backend command rejects with its sentence as a bare string: show that sentence.
      const reported = typeof error === "string" ? { message: error } : error;
      if (typeof setStatusForError === "function") setStatusForError(reported, "Start-up error");
    } catch {
      // Reporting must never stop start-up.
    }
    return false;
  }
}

// Resolves once the frame after this call has been painted: a frame callback runs before the
// paint, the task it queues after it. A page that draws no frames (hidden) goes on after a moment.
function afterNextFrame() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(timer);
      resolve();
    }, 0));
  });
}

async function init() {
  // Close handling comes before everything else: whatever fails later, a close request must still
  // reach a handler. Its owner binds it only once, so the launcher start-up may ask again.
  await runInitStep("bindInvestigationCloseFlushEvents", () => callIfPresent("bindInvestigationCloseFlushEvents"));
  // Listeners next, so input arriving during the awaits below finds its handlers.
  await runInitStep("bindEvents", () => callIfPresent("bindEvents"));
  await runInitStep("resizeCanvas", () => callIfPresent("resizeCanvas"));
  await runInitStep("initializeGlobalConfigStorage", () => callIfPresent("initializeGlobalConfigStorage"));
  await runInitStep("applyDevicePreferencesToState", () =>
    callIfPresent("applyDevicePreferencesToState", { applyControls: false }));
  await runInitStep("applySettingsToControls", () => callIfPresent("applySettingsToControls"));
  let launcherShown = false;
  const launcherDecided = await runInitStep("initializeInvestigationStartup", async () => {
    if (typeof initializeInvestigationStartup === "function") {
      launcherShown = (await initializeInvestigationStartup()) === true;
    }
  });
  if (!launcherDecided || typeof initializeInvestigationStartup !== "function") {
    // Without a launcher decision the desktop style sheet would keep the workspace frame hidden for good.
    if (typeof document !== "undefined" && document.body) document.body.classList.add("investigation-booted");
  }
  if (launcherShown) {
    // The launcher is drawn first; the workspace behind it is prepared afterwards.
    await afterNextFrame();
    try {
      if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark("tavlo-launcher-drawn");
    } catch {
      // Marks are for benchmarks only.
    }
  } else {
    await runInitStep("loadFromLocalStorage", () => callIfPresent("loadFromLocalStorage"));
  }
  await runInitStep("applyDevicePreferencesToState", () =>
    callIfPresent("applyDevicePreferencesToState", { applyControls: false }));
  await runInitStep("initializeCustomSelects", () => callIfPresent("initializeCustomSelects"));
  await runInitStep("ensureWorkspaceState", () => callIfPresent("ensureWorkspaceState"));
  await runInitStep("resetHistoryToCurrentState", () => callIfPresent("resetHistoryToCurrentState"));
  await runInitStep("syncActiveWorkspaceRecord", () => callIfPresent("syncActiveWorkspaceRecord"));
  await runInitStep("renderWorkspaceTabs", () => callIfPresent("renderWorkspaceTabs"));
  await runInitStep("refreshAllPanels", () => callIfPresent("refreshAllPanels"));
  await runInitStep("initializeCustomSelects", () => callIfPresent("initializeCustomSelects"));
  await runInitStep("requestRender", () => callIfPresent("requestRender", true));
  try {
    if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark("tavlo-init-end");
    if (typeof document !== "undefined" && document.documentElement) {
      document.documentElement.setAttribute("data-app-ready", "true");
    }
    if (typeof window !== "undefined" && typeof window.dispatchEvent === "function" && typeof Event === "function") {
      window.dispatchEvent(new Event("tavlo-app-ready"));
    }
  } catch {
    // Readiness marks are for tests and benchmarks only.
  }
}
