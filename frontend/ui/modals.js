"use strict";
// Dialog manager: a stack of modal dialogs with z-order, a focus trap and an inert page behind
// them, and the docked tool panels placed beside the tool rail. Escape never closes a modal;
// dialogs close through their own buttons.

const MODAL_BASE_Z_INDEX = 70;
const MODAL_FOCUSABLE_SELECTOR = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");
const MODAL_HEADING_SELECTOR = ".panel-head h2, .panel-head h3, h1, h2, h3";

// Per open dialog: the element focused when it opened and, for modal dialogs, its Tab handler.
const modalFocusRecords = new WeakMap();
let modalHeadingCounter = 0;

function isDockedPanel(dialog) {
  return Boolean(dialog && typeof dialog.hasAttribute === "function" && dialog.hasAttribute("data-dock-panel"));
}

function isElementShown(element) {
  if (!element || !element.isConnected) return false;
  if (element.hidden || element.closest("[hidden]")) return false;
  if (element.getAttribute("aria-hidden") === "true") return false;
  return element.getClientRects().length > 0;
}

function isDialogOpen(dialog) {
  return Boolean(dialog && dialog.isConnected && !dialog.hidden);
}

function getDialogFocusableElements(dialog) {
  if (!dialog) return [];
  return Array.from(dialog.querySelectorAll(MODAL_FOCUSABLE_SELECTOR)).filter(isElementShown);
}

function focusWithoutScroll(element) {
  if (!element || typeof element.focus !== "function") return;
  try {
    element.focus({ preventScroll: true });
  } catch {
    try {
      element.focus();
    } catch {
      // Nothing sensible left to focus.
    }
  }
}

function getDialogInitialFocusTarget(dialog) {
  const marked = Array.from(dialog.querySelectorAll("[data-modal-initial-focus]")).find(
    (element) => isElementShown(element) && element.matches(MODAL_FOCUSABLE_SELECTOR),
  );
  if (marked) return marked;
  return getDialogFocusableElements(dialog)[0] || dialog;
}

function onNextFrame(callback) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(callback);
  else setTimeout(callback, 16);
}

function focusDialogInitialControlSoon(dialog) {
  onNextFrame(() => {
    if (isDialogOpen(dialog)) focusWithoutScroll(getDialogInitialFocusTarget(dialog));
  });
}

function prepareDialogAccessibility(dialog) {
  if (isDockedPanel(dialog)) {
    dialog.setAttribute("role", "region");
    dialog.removeAttribute("aria-modal");
  } else {
    const role = dialog.getAttribute("role");
    if (!role || role === "region") dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
  }
  if (!dialog.hasAttribute("tabindex")) dialog.setAttribute("tabindex", "-1");
  if (!dialog.hasAttribute("aria-labelledby")) {
    const heading = dialog.querySelector(MODAL_HEADING_SELECTOR);
    if (heading) {
      if (!heading.id) {
        modalHeadingCounter += 1;
        heading.id = `dialogHeading${modalHeadingCounter}`;
      }
      dialog.setAttribute("aria-labelledby", heading.id);
    }
  }
}

function getOpenDialogStack() {
  if (!Array.isArray(state.ui.openDialogs)) state.ui.openDialogs = [];
  return state.ui.openDialogs;
}

function removeFromDialogStack(dialog) {
  const stack = getOpenDialogStack();
  const index = stack.indexOf(dialog);
  if (index >= 0) stack.splice(index, 1);
}

function getTopOpenDialog() {
  const stack = getOpenDialogStack();
  for (let i = stack.length - 1; i >= 0; i -= 1) {
    const dialog = stack[i];
    if (isDialogOpen(dialog) && !isDockedPanel(dialog)) return dialog;
  }
  return null;
}

function setPageBehindDialogsInert(inert) {
  const targets = [];
  const app = document.querySelector(".app");
  if (app) targets.push(app);
  targets.push(...document.querySelectorAll("[data-dock-panel]"));
  for (const element of targets) {
    if (inert) {
      element.inert = true;
      element.setAttribute("inert", "");
      element.setAttribute("aria-hidden", "true");
    } else {
      element.inert = false;
      element.removeAttribute("inert");
      element.removeAttribute("aria-hidden");
    }
  }
}

function restackOpenDialogs() {
  const stack = getOpenDialogStack();
  const kept = stack.filter((dialog) => isDialogOpen(dialog) && !isDockedPanel(dialog));
  stack.length = 0;
  stack.push(...kept);
  kept.forEach((dialog, index) => {
    dialog.style.zIndex = String(MODAL_BASE_Z_INDEX + 2 * index);
  });
  const hasOpen = kept.length > 0;
  if (document.body) document.body.classList.toggle("has-open-dialog", hasOpen);
  setPageBehindDialogsInert(hasOpen);
}

function createDialogTabHandler(dialog) {
  return (event) => {
    if (event.key !== "Tab" || getTopOpenDialog() !== dialog) return;
    const focusable = getDialogFocusableElements(dialog);
    if (focusable.length === 0) {
      event.preventDefault();
      focusWithoutScroll(dialog);
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    const active = document.activeElement;
    const outside = !active || !dialog.contains(active);
    if (event.shiftKey) {
      if (outside || active === first) {
        event.preventDefault();
        focusWithoutScroll(last);
      }
    } else if (outside || active === last) {
      event.preventDefault();
      focusWithoutScroll(first);
    }
  };
}

function detachDialogTabHandler(dialog) {
  const record = modalFocusRecords.get(dialog);
  if (record && record.tabHandler) {
    document.removeEventListener("keydown", record.tabHandler, true);
    record.tabHandler = null;
  }
}

function placeDockedPanel(panel) {
  if (!panel || !panel.classList.contains("docked-panel-left")) return;
  const rail = document.querySelector(".tool-rail");
  const rect = rail ? rail.getBoundingClientRect() : null;
  if (!rect || (rect.width === 0 && rect.height === 0)) {
    panel.style.removeProperty("--dock-panel-top");
    panel.style.removeProperty("--dock-panel-left");
    return;
  }
  panel.style.setProperty("--dock-panel-top", `${Math.round(rect.top)}px`);
  panel.style.setProperty("--dock-panel-left", `${Math.round(rect.right + 20)}px`);
}

function syncOpenDockedPanelPlacements() {
  if (typeof document === "undefined") return;
  for (const panel of document.querySelectorAll("[data-dock-panel]")) {
    if (isDialogOpen(panel)) placeDockedPanel(panel);
  }
}

function showModal(dialog) {
  if (!dialog) return;
  prepareDialogAccessibility(dialog);
  detachDialogTabHandler(dialog);
  const focusedBefore = document.activeElement;
  if (isDockedPanel(dialog)) {
    const group = dialog.getAttribute("data-dock-panel");
    for (const other of document.querySelectorAll("[data-dock-panel]")) {
      if (other !== dialog && other.getAttribute("data-dock-panel") === group && isDialogOpen(other)) hideModal(other);
    }
    modalFocusRecords.set(dialog, { returnFocus: focusedBefore, tabHandler: null });
    placeDockedPanel(dialog);
    dialog.hidden = false;
    dialog.style.zIndex = "";
    removeFromDialogStack(dialog);
    restackOpenDialogs();
    return;
  }
  const previous = modalFocusRecords.get(dialog);
  // Reopening an open dialog keeps the element to return to from its first opening.
  const returnFocus = previous && isDialogOpen(dialog) ? previous.returnFocus : focusedBefore;
  const tabHandler = createDialogTabHandler(dialog);
  document.addEventListener("keydown", tabHandler, true);
  modalFocusRecords.set(dialog, { returnFocus, tabHandler });
  dialog.hidden = false;
  removeFromDialogStack(dialog);
  getOpenDialogStack().push(dialog);
  restackOpenDialogs();
  focusDialogInitialControlSoon(dialog);
}

function hideModal(dialog) {
  if (!dialog) return;
  detachDialogTabHandler(dialog);
  const record = modalFocusRecords.get(dialog);
  modalFocusRecords.delete(dialog);
  dialog.hidden = true;
  dialog.style.zIndex = "";
  removeFromDialogStack(dialog);
  restackOpenDialogs();
  const top = getTopOpenDialog();
  if (top) {
    focusDialogInitialControlSoon(top);
    return;
  }
  const returnFocus = record ? record.returnFocus : null;
  if (returnFocus && returnFocus !== document.body) {
    onNextFrame(() => {
      const stillShown = returnFocus.isConnected && !returnFocus.closest("[hidden]") && returnFocus.getClientRects().length > 0;
      // Only give focus back when it was lost with the dialog; never take it from where it has gone since.
      const active = document.activeElement;
      const focusLost = !active || active === document.body || dialog.contains(active);
      if (stillShown && focusLost && !getTopOpenDialog()) focusWithoutScroll(returnFocus);
    });
  }
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  window.addEventListener("resize", syncOpenDockedPanelPlacements);
  document.addEventListener("scroll", syncOpenDockedPanelPlacements, true);
}

function normalizeLowerCaseChoice(value, allowed, fallback) {
  const text = String(value ?? "").toLowerCase();
  return allowed.includes(text) ? text : fallback;
}

function limitNumber(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

// The 14 workspace and general settings; appearance keys are dropped.
function normalizeWorkspaceSettings(settings) {
  const source = { ...DEFAULT_WORKSPACE_SETTINGS };
  if (settings && typeof settings === "object") Object.assign(source, settings);
  const startPct = Number(source.timeStartPct) || 0;
  const endPct = Number(source.timeEndPct) || 100;
  const pathLimit = Math.floor(Number(source.tracePathLimit) || 5);
  return {
    collapseLeaves: Boolean(source.collapseLeaves),
    showGrid: Boolean(source.showGrid),
    layoutLocked: Boolean(source.layoutLocked),
    timeFilterEnabled: Boolean(source.timeFilterEnabled),
    timeStartPct: limitNumber(startPct, 0, 100),
    timeEndPct: limitNumber(endPct, 0, 100),
    tracePathLimit: limitNumber(Number.isFinite(pathLimit) ? pathLimit : 5, 1, 20),
    confirmBeforeDeleteNodes: source.confirmBeforeDeleteNodes !== false,
    defaultWorkspaceOnLaunch: normalizeLowerCaseChoice(source.defaultWorkspaceOnLaunch, ["first", "new"], "last-opened"),
    defaultGraphLayout: normalizeLowerCaseChoice(source.defaultGraphLayout, ["preserve", "fit"], "auto"),
    autoLayoutMode: normalizeLowerCaseChoice(source.autoLayoutMode, ["flow"], "investigation"),
    autoHideGraphTextOnZoomOut: Boolean(source.autoHideGraphTextOnZoomOut),
    autoSaveWorkspace: source.autoSaveWorkspace !== false,
    restorePreviousWorkspace: source.restorePreviousWorkspace !== false,
  };
}
