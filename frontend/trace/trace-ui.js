"use strict";
// The trace panel: its results list, the Trace and Clear actions and the path-limit controls.
// Every label reaches the page as text.

const TRACE_ROUTE_PREVIEW_NODES = 4;

function isDialogVisible(dialog) {
  return Boolean(dialog) && dialog.hidden !== true;
}

function setTraceResultsSectionVisible(visible) {
  const section = dom.traceResultsSection;
  if (section) section.hidden = !visible;
  const dialog = dom.traceModal;
  if (dialog && dialog.classList) dialog.classList.toggle("trace-results-visible", Boolean(visible));
}

function traceNodeRouteName(nodeId) {
  const nodes = state.graph && state.graph.nodes;
  const node = nodes && typeof nodes.get === "function" ? nodes.get(nodeId) : null;
  return node ? resolveNodeDisplayLabel(node) : shortAddress(nodeId);
}

// The texts of one result row, kept apart from the DOM so they can be checked directly.
function describeTracePath(path, rank) {
  const hops = path.edgeLength;
  const kind = hops === 0 ? "Same node" : hops === 1 ? "Direct path" : "Indirect path";
  const shown = path.nodes.slice(0, TRACE_ROUTE_PREVIEW_NODES).map(traceNodeRouteName);
  const route = shown.join(" -> ") + (path.nodes.length > TRACE_ROUTE_PREVIEW_NODES ? " -> ..." : "");
  return { rank: `#${rank}`, kind, hops: `${hops} ${hops === 1 ? "hop" : "hops"}`, route };
}

function appendTextSpan(parent, className, text) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  parent.appendChild(span);
  return span;
}

function refreshTraceResultsList() {
  const view = state.view;
  const paths = Array.isArray(view.tracePaths) ? view.tracePaths : [];
  if (dom.traceResultsTitle) {
    dom.traceResultsTitle.textContent = paths.length
      ? `Trace results (${paths.length} ${paths.length === 1 ? "path" : "paths"})`
      : "Trace results";
  }
  const list = dom.traceResults;
  if (!list || typeof document === "undefined") return;
  list.replaceChildren();
  if (!paths.length) {
    const unresolved = typeof getTraceUnresolvedMessage === "function" ? getTraceUnresolvedMessage() : "";
    list.textContent = unresolved || "No paths found.";
    return;
  }
  paths.forEach((path, index) => {
    const texts = describeTracePath(path, index + 1);
    const button = document.createElement("button");
    button.type = "button";
    button.className = index === view.activeTracePathIndex ? "trace-path-btn active" : "trace-path-btn";
    button.setAttribute("role", "listitem");
    button.dataset.tracePathIndex = String(index);
    const head = document.createElement("span");
    head.className = "trace-path-head";
    appendTextSpan(head, "trace-path-rank", texts.rank);
    appendTextSpan(head, "trace-path-kind", texts.kind);
    appendTextSpan(head, "trace-path-hops", texts.hops);
    button.appendChild(head);
    appendTextSpan(button, "trace-path-route", texts.route);
    button.addEventListener("click", () => {
      selectTracePathByIndex(index);
      bringActiveTracePathIntoView();
    });
    list.appendChild(button);
  });
}

// The docked trace panel covers the left of the canvas: show the chosen path beside it.
function bringActiveTracePathIntoView() {
  const path = state.view.traceNodePath;
  if (!path || !path.size || typeof bringNodesIntoFreeView !== "function") return;
  bringNodesIntoFreeView(path);
}

function syncTracePathLimitControls() {
  const settings = state.settings;
  const limit = normalizeTracePathLimit(settings.tracePathLimit, TRACE_PATH_LIMIT_DEFAULT);
  settings.tracePathLimit = limit;
  if (dom.tracePathLimitInput) dom.tracePathLimitInput.value = String(limit);
  if (dom.tracePathLimitSummary) dom.tracePathLimitSummary.textContent = `Path limit: ${limit}`;
  return limit;
}

function performTrace() {
  setTraceResultsSectionVisible(true);
  const field = dom.tracePathLimitInput;
  const typed = field ? field.value : "";
  state.settings.tracePathLimit = normalizeTracePathLimit(typed, state.settings.tracePathLimit);
  syncTracePathLimitControls();
  computeTracePaths({ preserveSelection: false });
  bringActiveTracePathIntoView();
  commitStateChange({ recordHistory: false });
}

function clearTracePath(options) {
  if (options && options.clearInputs === true) {
    if (dom.traceFromInput) dom.traceFromInput.value = "";
    if (dom.traceToInput) dom.traceToInput.value = "";
  }
  resetTraceState();
  refreshTraceResultsList();
  setTraceResultsSectionVisible(false);
  rebuildGraph({ preserveLayout: true });
}

// The limit control changed: store it, re-sync and trace again keeping nothing highlighted.
function applyTracePathLimitChange(value) {
  const number = Math.floor(Number(value));
  state.settings.tracePathLimit = String(value ?? "").trim() === "" || !number
    ? TRACE_PATH_LIMIT_DEFAULT
    : normalizeTracePathLimit(number, TRACE_PATH_LIMIT_DEFAULT);
  syncTracePathLimitControls();
  computeTracePaths({ preserveSelection: false });
  bringActiveTracePathIntoView();
  commitStateChange({ recordHistory: false });
}
