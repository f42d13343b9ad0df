"use strict";
// The page's one place where listeners are attached: builds the shared toolkit and hands it to
// the binders of each area, in a fixed order. A binder whose script has not landed is skipped.

const BINDER_NAMES = Object.freeze([
  "bindShellAndMenuEvents",
  "bindLabelManagementEvents",
  "bindContextPanelEvents",
  "bindImportAndProjectEvents",
  "bindViewAndTraceEvents",
  "bindQuickRailEvents",
  "bindCanvasInteractionEvents",
]);

// Set once by bindEvents; binders that run later (or look it up themselves) read it here.
let bindEventsContext = null;
let pageEventsBound = false;

function buildBindEventsContext() {
  const el = (id) => shellElement(id);
  return {
    dom,
    state,
    importButtons: ["importReplaceBtn", "appendBtn", "importLabelsBtn"].map(el),
    projectIoButtons: ["saveProjectBtn", "loadProjectBtn"].map(el),
    menuEntries: getShellMenuEntries(),
    dialogs: getShellDialogs(),
    setExpanded,
    closeAllMenus,
    toggleMenu,
    openDialog,
    closeDialog,
    clearPendingDeleteNode,
    clearPendingDeleteEdge,
    clearPendingDeleteTransaction,
    clearPendingWorkspaceClear,
    clearPendingWorkspaceClose,
    clearPendingWorkspaceDelete,
    clearPendingDuplicateLabel,
    clearPendingClearLabels,
    runAutoLayout,
    openSearchDialog,
    openTraceDialog,
    openViewDialog,
    openLabelAddDialog,
    openLabelDbDialog,
    maybeReturnToLabelDbAfterAdd,
    openClearWorkspaceDialog,
    openCloseWorkspaceDialog,
    openDeleteWorkspaceDialog,
    runProjectSaveAction,
    focusSearchInput: openSearchDialog,
    focusTraceInputs: openTraceDialog,
    openSettingsPreviewSession,
    settingsDraftHasChanges,
    previewSettingsFromMenu,
    commitSettingsFromMenu,
    notifySettingsSaveStatus,
    closeSettingsMenu,
    settingsTabButtons: getSettingsTabButtons(),
    settingsTabPanels: getSettingsTabPanels(),
    activateSettingsTab,
    syncSettingsForm,
    toggleSettingsMenu,
  };
}

function isTimeSliderElement(target) {
  return Boolean(target) && typeof dom === "object" && dom !== null && (target === dom.timeStartRange || target === dom.timeEndRange);
}

// The serialisation a change leaves for after its frame runs before the next user input acts, so
// each action of the user keeps its own undo step.
function bindPendingSnapshotFlushOnInput() {
  if (typeof window === "undefined" || typeof window.addEventListener !== "function") return;
  const flush = (event) => {
    // A time-slider move never records an undo step: a baseline still owed by the move before
    // it is made once, after this move's frame, instead of holding this move back.
    if (event && event.type === "input" && isTimeSliderElement(event.target)
      && typeof pendingWorkspaceSnapshotOnlyMovesBaseline === "function" && pendingWorkspaceSnapshotOnlyMovesBaseline()) return;
    if (typeof flushPendingWorkspaceSnapshot === "function") flushPendingWorkspaceSnapshot();
  };
  for (const type of ["keydown", "pointerdown", "input"]) window.addEventListener(type, flush, true);
}

function bindEvents() {
  // Binding twice would run every action twice.
  if (pageEventsBound) return bindEventsContext;
  pageEventsBound = true;
  bindEventsContext = buildBindEventsContext();
  bindPendingSnapshotFlushOnInput();
  for (const name of BINDER_NAMES) {
    const binder = globalThis[name];
    if (typeof binder !== "function") continue;
    try {
      binder(bindEventsContext);
    } catch (error) {
      // One area failing to bind must not leave the rest of the page without listeners.
      try {
        console.error(`Binding ${name} failed:`, error);
      } catch {
        // Console unavailable.
      }
    }
  }
  if (typeof syncLayoutLockControls === "function") syncLayoutLockControls();
  return bindEventsContext;
}
