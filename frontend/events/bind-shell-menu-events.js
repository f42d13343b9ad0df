"use strict";
// The title-bar menus, dialog closing with its pending-confirmation resets, the page's global
// keyboard shortcuts, the workspace tabs with their three dialogs, and the explicit save.
// The operations here make up most of the toolkit that bindEvents hands to every binder.

const SHELL_MENU_ENTRIES = Object.freeze([
  Object.freeze({ buttonId: "fileMenuBtn", menuId: "fileMenu" }),
  Object.freeze({ buttonId: "viewMenuBtn", menuId: "viewMenu" }),
  Object.freeze({ buttonId: "labelsMenuBtn", menuId: "labelsMenu" }),
  Object.freeze({ buttonId: "exportMenuBtn", menuId: "exportMenu" }),
]);

const SHELL_DIALOG_IDS = Object.freeze([
  "mappingModal", "searchModal", "traceModal", "viewModal", "labelAddModal", "labelDbModal", "nodeLabelModal",
  "deleteNodeModal", "deleteEdgeModal", "deleteTransactionModal", "edgeTransactionsModal", "investigationRecoveryModal",
  "discardInvestigationRecoveryModal", "clearWorkspaceModal", "duplicateLabelModal", "clearLabelsModal",
  "closeWorkspaceModal", "deleteWorkspaceModal", "settingsMenu",
]);

// Each pending confirmation: the `state.ui` fields it resets and the text its dialog shows again.
const PENDING_CONFIRMATIONS = Object.freeze({
  clearPendingDeleteNode: { fields: { pendingDeleteNodeId: null }, messageId: "deleteNodeMessage", message: "This will remove the selected node from this project view." },
  clearPendingDeleteEdge: { fields: { pendingDeleteEdgeId: null }, messageId: "deleteEdgeMessage", message: "This will remove the selected transaction flow from this project view." },
  clearPendingDeleteTransaction: { fields: { pendingDeleteTransactionId: "", pendingDeleteTransactionIds: [] }, messageId: "deleteTransactionMessage", message: "This will remove the selected transaction from this graph." },
  clearPendingWorkspaceClear: { fields: { pendingClearWorkspace: false }, messageId: "clearWorkspaceMessage", message: "This will remove all nodes and transactions from this workspace view." },
  clearPendingWorkspaceClose: { fields: { pendingCloseWorkspaceId: null }, messageId: "closeWorkspaceMessage", message: "Save and close this workspace." },
  clearPendingWorkspaceDelete: { fields: { pendingDeleteWorkspaceId: null }, messageId: "deleteWorkspaceMessage", message: "Delete this workspace from the workspace list?" },
  clearPendingDuplicateLabel: { fields: { pendingDuplicateLabelData: null }, messageId: "duplicateLabelMessage", message: "This label already exists. Overwrite it?" },
  clearPendingClearLabels: { fields: { pendingClearLabelsSource: "", pendingClearLabelsAddresses: [] }, messageId: "clearLabelsMessage", message: "This will remove all labels in this category." },
});

// Which reset runs when a dialog closes by its close button or an outside press.
const DIALOG_PENDING_RESETS = Object.freeze({
  deleteNodeModal: "clearPendingDeleteNode",
  deleteEdgeModal: "clearPendingDeleteEdge",
  deleteTransactionModal: "clearPendingDeleteTransaction",
  clearWorkspaceModal: "clearPendingWorkspaceClear",
  closeWorkspaceModal: "clearPendingWorkspaceClose",
  deleteWorkspaceModal: "clearPendingWorkspaceDelete",
  duplicateLabelModal: "clearPendingDuplicateLabel",
  clearLabelsModal: "clearPendingClearLabels",
});

function shellElement(id) {
  if (typeof dom === "object" && dom && dom[id]) return dom[id];
  return typeof document !== "undefined" ? document.getElementById(id) : null;
}

function shellErrorText(error) {
  if (error && typeof error === "object") {
    if (typeof error.userMessage === "string" && error.userMessage) return error.userMessage;
    if (typeof error.message === "string") return error.message;
  }
  return String(error);
}

function shellStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function isShellDesktopRuntime() {
  return typeof isDesktopInvestigationRuntime === "function" && Boolean(isDesktopInvestigationRuntime());
}

// ---------------------------------------------------------------------------------------------
// Pending confirmations.

function resetPendingConfirmation(name) {
  const entry = PENDING_CONFIRMATIONS[name];
  for (const [field, value] of Object.entries(entry.fields)) state.ui[field] = Array.isArray(value) ? [] : value;
  const message = shellElement(entry.messageId);
  if (message) message.textContent = entry.message;
}

function clearPendingDeleteNode() { resetPendingConfirmation("clearPendingDeleteNode"); }
function clearPendingDeleteEdge() { resetPendingConfirmation("clearPendingDeleteEdge"); }
function clearPendingDeleteTransaction() { resetPendingConfirmation("clearPendingDeleteTransaction"); }
function clearPendingWorkspaceClear() { resetPendingConfirmation("clearPendingWorkspaceClear"); }
function clearPendingWorkspaceClose() { resetPendingConfirmation("clearPendingWorkspaceClose"); }
function clearPendingWorkspaceDelete() { resetPendingConfirmation("clearPendingWorkspaceDelete"); }
function clearPendingDuplicateLabel() { resetPendingConfirmation("clearPendingDuplicateLabel"); }
function clearPendingClearLabels() { resetPendingConfirmation("clearPendingClearLabels"); }

// ---------------------------------------------------------------------------------------------
// Menus.

function getShellMenuEntries() {
  return SHELL_MENU_ENTRIES.map(({ buttonId, menuId }) => ({ button: shellElement(buttonId), menu: shellElement(menuId) }))
    .filter((entry) => entry.button && entry.menu);
}

function setExpanded(button, expanded) {
  if (button) button.setAttribute("aria-expanded", expanded ? "true" : "false");
}

function closeAllMenus() {
  for (const { button, menu } of getShellMenuEntries()) {
    menu.hidden = true;
    setExpanded(button, false);
  }
  callIfPresent("closeRailCsvMenu");
  callIfPresent("closeRailElementMenu");
}

function toggleMenu(button, menu) {
  if (!button || !menu) return false;
  const wasClosed = menu.hidden;
  closeAllMenus();
  if (wasClosed) {
    menu.hidden = false;
    setExpanded(button, true);
  }
  return wasClosed;
}

function getMenuItems(menu) {
  if (!menu) return [];
  return Array.from(menu.querySelectorAll("button, [role='menuitem']")).filter(
    (item) => !item.disabled && !item.hidden && !item.closest("[hidden]:not(.menu-popover)") && item.getClientRects().length > 0,
  );
}

function focusMenuItem(menu, which) {
  const items = getMenuItems(menu);
  if (!items.length) return;
  const item = which === "last" ? items[items.length - 1] : items[0];
  item.focus();
}

function openMenuAndFocus(entry, which) {
  if (entry.menu.hidden) toggleMenu(entry.button, entry.menu);
  focusMenuItem(entry.menu, which);
}

// ---------------------------------------------------------------------------------------------
// Dialogs.

function openDialog(dialog) {
  if (!dialog) return;
  closeAllMenus();
  showModal(dialog);
}

function closeDialog(dialog) {
  if (dialog) hideModal(dialog);
}

function isShellDialogVisible(dialog) {
  return Boolean(dialog && dialog.isConnected && !dialog.hidden);
}

function getShellDialogs() {
  return SHELL_DIALOG_IDS.map(shellElement).filter(Boolean);
}

function findTopModalDialog() {
  const fromStack = typeof getTopOpenDialog === "function" ? getTopOpenDialog() : null;
  if (fromStack) return fromStack;
  const visible = getShellDialogs().filter((dialog) => isShellDialogVisible(dialog) && !dialog.hasAttribute("data-dock-panel"));
  return visible.length ? visible[visible.length - 1] : null;
}

function closeDialogWithCleanup(dialog, options = {}) {
  if (!dialog || dialog.id === "investigationRecoveryModal") return false;
  if (dialog.id === "settingsMenu") {
    closeSettingsMenu(options && options.settings);
    return true;
  }
  hideModal(dialog);
  if (dialog.id === "searchModal") callIfPresent("clearSearchResults");
  if (dialog.id === "labelAddModal") maybeReturnToLabelDbAfterAdd();
  const reset = DIALOG_PENDING_RESETS[dialog.id];
  if (reset) resetPendingConfirmation(reset);
  return true;
}

function openSearchDialog() {
  const dialog = shellElement("searchModal");
  openDialog(dialog);
  callIfPresent("clearSearchResults");
  const input = shellElement("searchInput");
  if (input) {
    input.focus();
    if (typeof input.select === "function") input.select();
  }
}

function openTraceDialog() {
  openDialog(shellElement("traceModal"));
  callIfPresent("syncTracePathLimitControls");
  const results = shellElement("traceResultsSection");
  if (results) results.hidden = true;
  const from = shellElement("traceFromInput");
  const to = shellElement("traceToInput");
  const target = from && String(from.value).trim() === "" ? from : to || from;
  if (target) target.focus();
}

function openViewDialog() {
  openDialog(shellElement("viewModal"));
}

function runAutoLayout() {
  if (typeof autoLayoutGraph !== "function" || !autoLayoutGraph(true)) return false;
  callIfPresent("fitViewToGraph");
  commitStateChange({ recordHistory: true, resetProgressive: true });
  shellStatus("Layout refreshed.");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Workspace dialogs.

// Writes "before <b>"name"</b> after" into a message element; the name always as text.
function setMessageWithBoldName(element, before, name, after) {
  if (!element) return;
  const strong = document.createElement("strong");
  strong.textContent = quoteProjectName(name);
  element.replaceChildren(document.createTextNode(before), strong, document.createTextNode(after));
}

function openClearWorkspaceDialog() {
  state.ui.pendingClearWorkspace = true;
  const record = getActiveWorkspaceRecord();
  const title = record && record.title ? record.title : "this workspace";
  setMessageWithBoldName(shellElement("clearWorkspaceMessage"), "This will remove all nodes and transactions from ", title, ".");
  openDialog(shellElement("clearWorkspaceModal"));
}

async function openCloseWorkspaceDialog(id) {
  const record = findWorkspaceRecord(id);
  if (!record) return false;
  const needsQuestion = typeof workspaceCloseRequiresConfirmation === "function" ? workspaceCloseRequiresConfirmation(id) : true;
  if (!needsQuestion) {
    try {
      if (typeof closeWorkspaceById !== "function") throw new Error("close action is unavailable.");
      return Boolean(await closeWorkspaceById(id));
    } catch (error) {
      shellStatus(`Could not close workspace: ${shellErrorText(error)}`, { tone: "warn", force: true });
      return false;
    }
  }
  state.ui.pendingCloseWorkspaceId = id;
  const after = isShellDesktopRuntime() ? ". It will reopen next time this investigation is opened." : ".";
  setMessageWithBoldName(shellElement("closeWorkspaceMessage"), "Save and close ", record.title, after);
  openDialog(shellElement("closeWorkspaceModal"));
  return false;
}

function openDeleteWorkspaceDialog(id) {
  const record = findWorkspaceRecord(id);
  state.ui.pendingDeleteWorkspaceId = id;
  const after = isShellDesktopRuntime()
    ? " from this investigation. It will not reopen with the investigation."
    : " from the workspace list.";
  setMessageWithBoldName(shellElement("deleteWorkspaceMessage"), "Delete ", record && record.title ? record.title : "", after);
  openDialog(shellElement("deleteWorkspaceModal"));
}

function confirmClearWorkspace() {
  clearPendingWorkspaceClear();
  closeDialog(shellElement("clearWorkspaceModal"));
  const name = typeof currentWorkspaceDisplayName === "function" ? currentWorkspaceDisplayName() : "Workspace";
  // Imported labels are shared by every workspace: clearing one workspace must not take them.
  callIfPresent("clearProjectData", { preserveLabels: true, preserveCsvLabels: true });
  callIfPresent("refreshAllPanels");
  if (typeof commitStateChange === "function") commitStateChange({ recordHistory: true, resetProgressive: true });
  shellStatus(`Project ${quoteProjectName(name)} cleared.`);
}

// "Save and close": the workspace's own data is saved before its tab goes. In the browser an
// inactive workspace is brought forward first, since only the live workspace can be saved as a
// project file and its record would otherwise leave the stored set unsaved.
async function confirmSaveAndCloseWorkspace() {
  const id = state.ui.pendingCloseWorkspaceId;
  clearPendingWorkspaceClose();
  closeDialog(shellElement("closeWorkspaceModal"));
  if (id === null || id === undefined || !findWorkspaceRecord(id)) return false;
  try {
    if (typeof closeWorkspaceById !== "function") throw new Error("close action is unavailable.");
    const active = state.workspaces.activeId === id;
    if (!active && !isShellDesktopRuntime()) {
      if (typeof switchWorkspace !== "function") throw new Error("switching workspaces is unavailable.");
      await switchWorkspace(id, { silentStatus: true });
      if (state.workspaces.activeId !== id) throw new Error("the workspace could not be opened for saving.");
    }
    if (!(await runProjectSaveAction())) return false;
    return Boolean(await closeWorkspaceById(id));
  } catch (error) {
    shellStatus(`Could not close workspace: ${shellErrorText(error)}`, { tone: "warn", force: true });
    return false;
  }
}

async function confirmDeleteWorkspace() {
  const id = state.ui.pendingDeleteWorkspaceId;
  clearPendingWorkspaceDelete();
  closeDialog(shellElement("deleteWorkspaceModal"));
  try {
    if (typeof id !== "number" || !Number.isFinite(id)) throw new Error("no workspace was chosen.");
    if (typeof closeWorkspaceById !== "function") throw new Error("delete action is unavailable.");
    return Boolean(await closeWorkspaceById(id, { allowInvestigationWorkspaceRemoval: true, deleteWorkspace: true }));
  } catch (error) {
    shellStatus(`Could not delete workspace: ${shellErrorText(error)}`, { tone: "warn", force: true });
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Save.

function projectSaveButtons() {
  const fromContext = typeof bindEventsContext === "object" && bindEventsContext ? bindEventsContext.projectIoButtons : null;
  return fromContext || [shellElement("saveProjectBtn"), shellElement("loadProjectBtn")];
}

function isAbortLikeError(error) {
  return Boolean(error && typeof error === "object" && (error.name === "AbortError" || error.code === "ABORT_ERR"));
}

function projectTextByteLength(text) {
  return typeof TextEncoder === "function" ? new TextEncoder().encode(text).length : String(text).length;
}

// The same limit the open path applies, so a saved file can always be opened again.
function assertProjectTextWithinLimit(text) {
  const limit = typeof PROJECT_MAX_SNAPSHOT_BYTES === "number" ? PROJECT_MAX_SNAPSHOT_BYTES : 50 * 1024 * 1024;
  if (projectTextByteLength(text) <= limit) return;
  const message = `Project file is too large. Max file size is ${Math.floor(limit / (1024 * 1024)).toLocaleString("en-US")} MB.`;
  if (typeof createAppError === "function") throw createAppError("PROJECT_TOO_LARGE", message);
  throw new Error(message);
}

async function saveBrowserProjectFile() {
  callIfPresent("clearScheduledProjectAutosave");
  if (typeof waitForPendingProjectAutosave === "function") await waitForPendingProjectAutosave();
  const name = typeof currentWorkspaceDisplayName === "function" ? currentWorkspaceDisplayName() : "Workspace";
  shellStatus(`Saving project ${quoteProjectName(name)}...`, { tone: "progress", persist: true, busy: true });
  if (typeof serializeProject !== "function" || typeof saveProjectToDisk !== "function") {
    throw new Error("saving projects is unavailable.");
  }
  const text = serializeProject({ pretty: true });
  assertProjectTextWithinLimit(text);
  callIfPresent("recordPersistenceOperation", "canonicalWrites");
  const saved = await saveProjectToDisk(text, { silent: false });
  if (saved === false) return false;
  if (typeof workspaceTitleFromName === "function" && typeof updateActiveWorkspacePresentation === "function") {
    updateActiveWorkspacePresentation({ title: workspaceTitleFromName(state.io.projectFileName, name) });
  }
  callIfPresent("persistToLocalStorage", { scheduleAutosave: false });
  return true;
}

async function runProjectSaveAction() {
  const buttons = projectSaveButtons();
  for (const button of buttons) if (button) button.disabled = true;
  try {
    if (isShellDesktopRuntime()) {
      if (typeof saveCurrentInvestigation !== "function") throw new Error("saving investigations is unavailable.");
      return Boolean(await saveCurrentInvestigation({ silent: false, explicit: true }));
    }
    return await saveBrowserProjectFile();
  } catch (error) {
    if (isAbortLikeError(error)) {
      shellStatus("Save canceled.");
      return false;
    }
    shellStatus(`Project save error: ${shellErrorText(error)}`, { tone: "error", force: true });
    return false;
  } finally {
    for (const button of buttons) if (button) button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Keyboard helpers.

function shellIsTypingIntoInputField() {
  if (typeof isTypingIntoInputField === "function") return Boolean(isTypingIntoInputField());
  const active = typeof document !== "undefined" ? document.activeElement : null;
  if (!active) return false;
  const tag = String(active.tagName || "").toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || Boolean(active.isContentEditable);
}

function shellIsAnyModalOpen() {
  if (typeof isAnyModalOpen === "function") return Boolean(isAnyModalOpen());
  return Boolean(findTopModalDialog());
}

// What a window key means, decided from plain facts; the handler below carries it out.
function classifyShortcut(key) {
  const name = String(key.key || "");
  const lower = name.toLowerCase();
  const primary = Boolean(key.ctrlKey || key.metaKey);
  if (primary && !key.altKey && lower === "s") return "save";
  if (primary && !key.altKey && !key.shiftKey && lower === "z") return key.typing ? "" : "undo";
  if (primary && !key.altKey && (lower === "y" || (key.shiftKey && lower === "z"))) return key.typing ? "" : "redo";
  if (name === "Escape") return key.modalOnTop ? "swallow" : "escape";
  if ((name === "Delete" || name === "Del") && !key.typing && !key.modalOpen) return "delete";
  return "";
}

function handleWindowEscape() {
  closeAllMenus();
  if (state.ui.renamingWorkspaceId !== null && state.ui.renamingWorkspaceId !== undefined) {
    callIfPresent("cancelWorkspaceRename");
    return;
  }
  if (typeof clearElementInsertMode === "function") clearElementInsertMode({ silent: true });
  else state.ui.elementInsertType = "";
  callIfPresent("requestRender");
}

function handleWindowKeydown(event) {
  if (event.defaultPrevented) return;
  const action = classifyShortcut({
    key: event.key,
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
    altKey: event.altKey,
    shiftKey: event.shiftKey,
    typing: shellIsTypingIntoInputField(),
    modalOnTop: event.key === "Escape" && Boolean(findTopModalDialog()),
    modalOpen: (event.key === "Delete" || event.key === "Del") && shellIsAnyModalOpen(),
  });
  if (action === "save") {
    event.preventDefault();
    runProjectSaveAction();
  } else if (action === "undo") {
    event.preventDefault();
    callIfPresent("performUndoAction");
  } else if (action === "redo") {
    event.preventDefault();
    callIfPresent("performRedoAction");
  } else if (action === "swallow") {
    event.preventDefault();
  } else if (action === "escape") {
    handleWindowEscape();
  } else if (action === "delete") {
    if (callIfPresent("requestDeleteActiveSelection")) event.preventDefault();
  }
}

// ---------------------------------------------------------------------------------------------
// Full screen and window size.

async function toggleFullscreen() {
  try {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
    } else if (document.documentElement && typeof document.documentElement.requestFullscreen === "function") {
      await document.documentElement.requestFullscreen();
    } else {
      throw new Error("");
    }
  } catch (error) {
    const message = error && error.message ? error.message : "Fullscreen unavailable.";
    shellStatus(message, { tone: "warn", force: true });
  }
}

function fitViewFromMenu() {
  callIfPresent("fitViewToGraph");
  callIfPresent("requestRender");
  shellStatus("View fitted.");
}

let shellResizeFrame = null;

function handleWindowResize() {
  if (shellResizeFrame !== null) return;
  const run = () => {
    shellResizeFrame = null;
    callIfPresent("resizeCanvas");
    callIfPresent("positionRailCsvMenu");
    callIfPresent("positionRailElementMenu");
    callIfPresent("requestRender");
  };
  shellResizeFrame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : setTimeout(run, 16);
}

// ---------------------------------------------------------------------------------------------
// Workspace tabs.

let draggedWorkspaceId = null;
let ignoreNextWorkspaceTabClick = false;

function workspaceIdFrom(element, attribute) {
  const value = Number(element.getAttribute(attribute));
  return Number.isFinite(value) ? value : null;
}

function clearTabDropIndicators(container) {
  for (const tab of container.querySelectorAll("[data-workspace-tab]")) {
    tab.classList.remove("drop-before", "drop-after", "is-dragging");
  }
}

// Before or after the tab under the pointer: after from the tab's middle on. Pure.
function tabDropPosition(offsetX, width) {
  return offsetX >= width / 2 ? "after" : "before";
}

async function switchToWorkspaceTab(id) {
  if (id === null || id === state.workspaces.activeId) return false;
  try {
    if (typeof switchWorkspace !== "function") throw new Error("switching workspaces is unavailable.");
    return Boolean(await switchWorkspace(id));
  } catch (error) {
    shellStatus(`Could not switch workspace tab: ${shellErrorText(error)}`, { tone: "error", force: true });
    return false;
  }
}

function focusWorkspaceTabLabel(container, id) {
  const label = container.querySelector(`[data-workspace-label="${id}"]`);
  if (label) label.focus();
}

function bindWorkspaceTabEvents(container) {
  if (!container) return;
  container.addEventListener("pointerdown", () => {
    ignoreNextWorkspaceTabClick = false;
  });
  container.addEventListener("click", (event) => {
    if (ignoreNextWorkspaceTabClick) {
      ignoreNextWorkspaceTabClick = false;
      return;
    }
    const close = event.target.closest("[data-workspace-close]");
    if (close) {
      openCloseWorkspaceDialog(workspaceIdFrom(close, "data-workspace-close"));
      return;
    }
    const label = event.target.closest("[data-workspace-label]");
    if (label) switchToWorkspaceTab(workspaceIdFrom(label, "data-workspace-label"));
  });
  container.addEventListener("dblclick", (event) => {
    const label = event.target.closest("[data-workspace-label]");
    if (label) callIfPresent("startWorkspaceRename", workspaceIdFrom(label, "data-workspace-label"));
  });
  container.addEventListener("keydown", (event) => {
    const field = event.target.closest("[data-workspace-rename]");
    if (field) {
      if (event.key !== "Enter" && event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      const id = workspaceIdFrom(field, "data-workspace-rename");
      if (event.key === "Enter") callIfPresent("finishWorkspaceRename", id, field.value);
      else callIfPresent("cancelWorkspaceRename");
      return;
    }
    const label = event.target.closest("[data-workspace-label]");
    if (!label) return;
    const labels = Array.from(container.querySelectorAll("[data-workspace-label]"));
    const next = nextIndexForKey(event.key === "ArrowUp" || event.key === "ArrowDown" ? "" : event.key, labels.indexOf(label), labels.length);
    if (next < 0) return;
    event.preventDefault();
    const id = workspaceIdFrom(labels[next], "data-workspace-label");
    labels[next].focus();
    switchToWorkspaceTab(id).then(() => focusWorkspaceTabLabel(container, id));
  });
  container.addEventListener("focusout", (event) => {
    const field = event.target.closest("[data-workspace-rename]");
    if (!field) return;
    const id = workspaceIdFrom(field, "data-workspace-rename");
    setTimeout(() => {
      if (state.ui.renamingWorkspaceId === id) callIfPresent("finishWorkspaceRename", id, field.value);
    }, 0);
  });

  container.addEventListener("dragstart", (event) => {
    const tab = event.target.closest("[data-workspace-tab]");
    const id = tab ? workspaceIdFrom(tab, "data-workspace-tab") : null;
    if (!tab || id === null || event.target.closest("[data-workspace-close]") || state.ui.renamingWorkspaceId === id) {
      event.preventDefault();
      return;
    }
    draggedWorkspaceId = id;
    tab.classList.add("is-dragging");
    if (event.dataTransfer) {
      event.dataTransfer.setData("text/plain", String(id));
      event.dataTransfer.effectAllowed = "move";
    }
  });
  container.addEventListener("dragover", (event) => {
    const tab = event.target.closest("[data-workspace-tab]");
    if (!tab || draggedWorkspaceId === null || workspaceIdFrom(tab, "data-workspace-tab") === draggedWorkspaceId) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "move";
    const rect = tab.getBoundingClientRect();
    const position = tabDropPosition(event.clientX - rect.left, rect.width);
    for (const other of container.querySelectorAll("[data-workspace-tab]")) {
      if (other !== tab) other.classList.remove("drop-before", "drop-after");
    }
    tab.classList.toggle("drop-before", position === "before");
    tab.classList.toggle("drop-after", position === "after");
  });
  container.addEventListener("dragleave", (event) => {
    const tab = event.target.closest("[data-workspace-tab]");
    if (tab && !tab.contains(event.relatedTarget)) tab.classList.remove("drop-before", "drop-after");
  });
  container.addEventListener("drop", (event) => {
    const tab = event.target.closest("[data-workspace-tab]");
    const moving = draggedWorkspaceId;
    draggedWorkspaceId = null;
    clearTabDropIndicators(container);
    if (!tab || moving === null) return;
    event.preventDefault();
    const targetId = workspaceIdFrom(tab, "data-workspace-tab");
    if (targetId === moving) return;
    const rect = tab.getBoundingClientRect();
    const position = tabDropPosition(event.clientX - rect.left, rect.width);
    const moved = typeof moveWorkspaceTab === "function" ? moveWorkspaceTab(moving, targetId, { position }) : false;
    if (moved) ignoreNextWorkspaceTabClick = true;
  });
  container.addEventListener("dragend", () => {
    draggedWorkspaceId = null;
    clearTabDropIndicators(container);
  });
}

// ---------------------------------------------------------------------------------------------
// The binder.

function bindMenuEvents(ctx) {
  const entries = ctx.menuEntries || getShellMenuEntries();
  entries.forEach((entry, index) => {
    entry.button.addEventListener("click", (event) => {
      event.stopPropagation();
      toggleMenu(entry.button, entry.menu);
    });
    entry.button.addEventListener("keydown", (event) => {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        openMenuAndFocus(entry, event.key === "ArrowDown" ? "first" : "last");
      } else if ((event.key === "ArrowLeft" || event.key === "ArrowRight") && entries.length >= 2) {
        event.preventDefault();
        const step = event.key === "ArrowRight" ? 1 : -1;
        entries[(index + step + entries.length) % entries.length].button.focus();
      }
    });
    entry.menu.addEventListener("click", (event) => {
      event.stopPropagation();
      if (event.target.closest("button")) closeAllMenus();
    });
    entry.menu.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closeAllMenus();
        entry.button.focus();
        return;
      }
      const items = getMenuItems(entry.menu);
      const next = nextIndexForKey(event.key === "ArrowLeft" || event.key === "ArrowRight" ? "" : event.key,
        items.indexOf(document.activeElement), items.length);
      if (next < 0) return;
      event.preventDefault();
      // From no focused item, Down starts at the first and Up at the last.
      const fromNowhere = items.indexOf(document.activeElement) < 0;
      const index = fromNowhere ? (event.key === "ArrowUp" || event.key === "End" ? items.length - 1 : 0) : next;
      items[index].focus();
    });
  });
  window.addEventListener("click", () => closeAllMenus());
}

function bindShellAndMenuEvents(context) {
  const ctx = context || {};
  bindMenuEvents(ctx);
  const on = (id, type, handler) => {
    const element = shellElement(id);
    if (element) element.addEventListener(type, handler);
    return element;
  };

  // View, Labels, Help and Settings (File and Export belong to the import and project binder).
  on("openViewToolBtn", "click", () => ctx.openViewDialog());
  on("fitViewMenuBtn", "click", fitViewFromMenu);
  on("fitViewBtn", "click", fitViewFromMenu);
  on("fullscreenMenuBtn", "click", toggleFullscreen);
  on("fullscreenBtn", "click", toggleFullscreen);
  on("openAddLabelBtn", "click", () => ctx.openLabelAddDialog());
  on("openLabelDbBtn", "click", () => ctx.openLabelDbDialog());
  on("helpBtn", "click", async () => {
    closeAllMenus();
    let opened = false;
    try {
      opened = typeof openTavloDocumentation === "function" ? (await openTavloDocumentation()) !== false : false;
    } catch {
      opened = false;
    }
    if (!opened) shellStatus("Could not open Tavlo Viewer documentation.", { tone: "error", force: true });
  });
  on("settingsBtn", "click", (event) => {
    event.stopPropagation();
    ctx.toggleSettingsMenu();
  });
  if (typeof bindSettingsDialogControls === "function") bindSettingsDialogControls();

  on("topSearchInput", "keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const query = String(event.currentTarget.value || "").trim();
    ctx.openSearchDialog();
    const input = shellElement("searchInput");
    if (input) input.value = query;
    if (query) callIfPresent("performSearch", query);
  });
  on("addWorkspaceBtn", "click", async () => {
    try {
      if (typeof createAndOpenNewWorkspace !== "function") throw new Error("new workspaces are unavailable.");
      const record = await createAndOpenNewWorkspace({});
      shellStatus(`Opened new workspace ${quoteProjectName(record && record.title ? record.title : "")}.`);
    } catch (error) {
      shellStatus(`Could not open new workspace: ${shellErrorText(error)}`, { tone: "error", force: true });
    }
  });

  // The three workspace dialogs.
  on("confirmClearWorkspaceBtn", "click", confirmClearWorkspace);
  on("cancelClearWorkspaceBtn", "click", () => closeDialogWithCleanup(shellElement("clearWorkspaceModal")));
  on("saveAndCloseWorkspaceBtn", "click", confirmSaveAndCloseWorkspace);
  on("cancelCloseWorkspaceBtn", "click", () => closeDialogWithCleanup(shellElement("closeWorkspaceModal")));
  on("confirmDeleteWorkspaceBtn", "click", confirmDeleteWorkspace);
  on("cancelDeleteWorkspaceBtn", "click", () => closeDialogWithCleanup(shellElement("deleteWorkspaceModal")));
  bindWorkspaceTabEvents(shellElement("workspaceTabs"));

  // Close buttons that name their dialog.
  document.addEventListener("click", (event) => {
    const button = event.target.closest("[data-close-dialog]");
    if (!button) return;
    closeDialogWithCleanup(document.getElementById(button.getAttribute("data-close-dialog")));
  });
  // A press outside every open docked panel closes them, unless a modal dialog is open.
  document.addEventListener("pointerdown", (event) => {
    if (shellIsAnyModalOpen()) return;
    const open = getShellDialogs().filter((dialog) => dialog.hasAttribute("data-dock-panel") && isShellDialogVisible(dialog));
    if (!open.length || open.some((panel) => panel.contains(event.target))) return;
    for (const panel of open) closeDialogWithCleanup(panel);
  }, true);

  window.addEventListener("keydown", handleWindowKeydown);
  window.addEventListener("resize", handleWindowResize);
  document.addEventListener("fullscreenchange", () => {
    setTimeout(() => {
      callIfPresent("resizeCanvas");
      callIfPresent("requestRender");
    }, 0);
  });
}
