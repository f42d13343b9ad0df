"use strict";
// Edits the detail panels and the delete commands ask for: node, flow and element styles (live
// preview while a control moves, one undo step on commit), style resets, and deleting nodes and
// flows. Deleting only hides: the project keeps everything needed to bring the thing back.

const NODE_STYLE_SIZE_MIN = 4;
const NODE_STYLE_SIZE_MAX = 30;
const NODE_STYLE_SIZE_DEFAULT = 10;
const ELEMENT_FONT_SIZE_DEFAULT = 14;
// Entries a hidden node keeps, so that restoring it gives back its chain, network, style and,
// for a node the user added by hand, its record.
const HIDDEN_NODE_KEPT_MAPS = Object.freeze(["manualNodes", "nodeChains", "nodeNetworks", "nodeStyleOverrides"]);

// "#abc", "#AABBCC" (the number sign may be left out) -> "#aabbcc"; anything else -> "".
function normalizeStyleColorInput(value) {
  const text = String(value ?? "").trim();
  const match = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text);
  if (!match) return "";
  const hex = match[1].length === 3 ? match[1].split("").map((c) => c + c).join("") : match[1];
  return `#${hex.toLowerCase()}`;
}

function readNumberControl(control) {
  if (!control || control.value === undefined || control.value === null) return NaN;
  const text = String(control.value).trim();
  return text === "" ? NaN : Number(text);
}

function firstFiniteNumber(...values) {
  for (const value of values) if (Number.isFinite(value)) return value;
  return NaN;
}

function clampNodeStyleSize(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return NODE_STYLE_SIZE_DEFAULT;
  return Math.min(NODE_STYLE_SIZE_MAX, Math.max(NODE_STYLE_SIZE_MIN, number));
}

function writeControlValue(control, value) {
  if (control && "value" in control) control.value = String(value);
}

function reportEdit(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function commitEdit(recordHistory) {
  commitStateChange({ recordHistory: recordHistory === true });
}

function lookupSelectedGraphNode() {
  const id = state.view.selectedNodeId;
  const nodes = state.graph && state.graph.nodes;
  return id !== null && id !== undefined && nodes && typeof nodes.get === "function" ? nodes.get(id) || null : null;
}

function lookupGraphEdge(edgeId) {
  const edges = state.graph && state.graph.edges;
  return edgeId !== null && edgeId !== undefined && edges && typeof edges.get === "function" ? edges.get(edgeId) || null : null;
}

function isClusterNode(node) {
  return typeof isCollapsedClusterNode === "function" && isCollapsedClusterNode(node) === true;
}

// Real nodes and collapsed leaf clusters can be styled and deleted; other helper nodes cannot.
function isEditableGraphNode(node) {
  return Boolean(node) && (!node.virtual || isClusterNode(node));
}

function describeNodeForMessage(node, nodeId) {
  if (node && isClusterNode(node)) return resolveNodeDisplayLabel(node);
  return shortAddress(node ? node.id : nodeId);
}

function ensureStateMap(name) {
  if (!state[name] || typeof state[name] !== "object") state[name] = {};
  return state[name];
}

function readDefaultNodeStyle() {
  const defaults = typeof getDefaultNodeStyleSettings === "function" ? getDefaultNodeStyleSettings() : null;
  const source = defaults && typeof defaults === "object" ? defaults : {
    size: state.settings && state.settings.defaultNodeSize,
    shape: state.settings && state.settings.defaultNodeShape,
  };
  const size = Number(source.size !== undefined ? source.size : source.defaultNodeSize);
  return {
    size: Number.isFinite(size) ? clampNodeStyleSize(size) : NODE_STYLE_SIZE_DEFAULT,
    shape: normalizeNodeShape(source.shape !== undefined ? source.shape : source.defaultNodeShape),
  };
}

// ---- Styles -------------------------------------------------------------------------------

function applyNodeContextChanges(options) {
  const previewOnly = Boolean(options && options.previewOnly);
  const node = lookupSelectedGraphNode();
  if (!isEditableGraphNode(node)) return false;
  const size = clampNodeStyleSize(firstFiniteNumber(readNumberControl(dom.nodeSizeInput), readNumberControl(dom.nodeSizeNumber), NODE_STYLE_SIZE_DEFAULT));
  const shape = normalizeNodeShape(getNodeContextSelectedShape());
  const typed = dom.nodeColorInput ? String(dom.nodeColorInput.value ?? "").trim() : "";
  let color = normalizeStyleColorInput(typed);
  if (!color && typed) {
    // A typed colour that is not one is refused, never swapped for the default behind the user's back.
    reportEdit("Invalid node color.", { tone: "error" });
    return false;
  }
  if (!color) color = defaultNodeColorHex(node);
  writeControlValue(dom.nodeSizeInput, size);
  writeControlValue(dom.nodeSizeNumber, size);
  writeControlValue(dom.nodeColorInput, color);
  ensureStateMap("nodeStyleOverrides")[node.id] = { size, color, shape };
  if (previewOnly) {
    if (typeof refreshEdgeContextPanel === "function") refreshEdgeContextPanel();
    requestRender(false);
    return true;
  }
  if (typeof refreshAllPanels === "function") refreshAllPanels();
  commitEdit(true);
  reportEdit(isClusterNode(node) ? `Updated cluster ${resolveNodeDisplayLabel(node)}.` : `Updated node ${shortAddress(node.id)}.`);
  return true;
}

function setEdgeStatusLine(text) {
  if (dom.edgeContextStatus) dom.edgeContextStatus.textContent = text;
}

function applyEdgeContextChanges(options) {
  const previewOnly = Boolean(options && options.previewOnly);
  const edge = lookupGraphEdge(state.view.selectedEdgeId);
  if (!edge) return false;
  const color = normalizeStyleColorInput(dom.edgeColorInput ? dom.edgeColorInput.value : "");
  if (!color) {
    setEdgeStatusLine("Invalid edge color.");
    reportEdit("Invalid edge color.", { tone: "error" });
    return false;
  }
  writeControlValue(dom.edgeColorInput, color);
  ensureStateMap("edgeStyleOverrides")[edge.id] = { color };
  if (previewOnly) {
    requestRender(false);
    setEdgeStatusLine("Previewing transaction flow changes...");
    return true;
  }
  commitEdit(true);
  setEdgeStatusLine("Transaction flow style updated.");
  reportEdit("Transaction flow color updated.");
  return true;
}


function applyElementContextChanges(options) {
  const previewOnly = Boolean(options && options.previewOnly);
  const element = getSelectedCustomElement();
  if (!element) return false;
  element.strokeColor = normalizeStyleColorInput(dom.elementStrokeColorInput ? dom.elementStrokeColorInput.value : "")
    || DEFAULT_ELEMENT_STROKE_COLOR;
  if (element.type === "text") {
    element.fontSize = normalizeElementFontSize(firstFiniteNumber(readNumberControl(dom.elementFontSizeInput), Number(element.fontSize), ELEMENT_FONT_SIZE_DEFAULT));
  } else {
    const width = normalizeElementStrokeWidth(firstFiniteNumber(
      readNumberControl(dom.elementStrokeWidthNumber), readNumberControl(dom.elementStrokeWidthInput), Number(element.strokeWidth)));
    element.strokeWidth = width;
    writeControlValue(dom.elementStrokeWidthNumber, width);
    writeControlValue(dom.elementStrokeWidthInput, width);
  }
  if (previewOnly) {
    requestRender(false);
    return true;
  }
  commitEdit(true);
  reportEdit(`Updated ${customElementTypeLabel(element.type)} element.`);
  return true;
}

// ---- Resets -------------------------------------------------------------------------------

function resetSelectedNodeStyle() {
  const id = state.view.selectedNodeId;
  if (id === null || id === undefined || id === "") return false;
  const node = lookupSelectedGraphNode();
  if (node) {
    const defaults = readDefaultNodeStyle();
    ensureStateMap("nodeStyleOverrides")[node.id] = { size: defaults.size, shape: defaults.shape };
    writeControlValue(dom.nodeSizeInput, Math.round(defaults.size));
    writeControlValue(dom.nodeSizeNumber, Math.round(defaults.size));
    writeControlValue(dom.nodeColorInput, defaultNodeColorHex(node));
    if (typeof refreshNodeContextPanel === "function") refreshNodeContextPanel();
  }
  commitEdit(true);
  reportEdit(`Reset style for ${describeNodeForMessage(node, id)}.`);
  return true;
}

function resetSelectedEdgeStyle() {
  const id = state.view.selectedEdgeId;
  if (id === null || id === undefined || id === "") return false;
  const overrides = state.edgeStyleOverrides;
  if (overrides && typeof overrides === "object") delete overrides[id];
  const edge = lookupGraphEdge(id);
  if (edge) writeControlValue(dom.edgeColorInput, defaultEdgeColorHex(edge));
  commitEdit(true);
  setEdgeStatusLine("Transaction flow style reset.");
  reportEdit("Transaction flow style reset.");
  return true;
}

function resetSelectedElementStyle() {
  const element = getSelectedCustomElement();
  if (!element) return false;
  element.strokeColor = DEFAULT_ELEMENT_STROKE_COLOR;
  element.strokeWidth = DEFAULT_ELEMENT_STROKE_WIDTH;
  if (element.type === "text") {
    element.fontSize = ELEMENT_FONT_SIZE_DEFAULT;
    element.textAlign = "center";
    delete element.textHtml;
    if (!String(element.text ?? "").trim()) element.text = "Text";
  }
  if (typeof refreshElementContextPanel === "function") refreshElementContextPanel();
  commitEdit(true);
  reportEdit("Element style reset.");
  return true;
}

// ---- Deleting -----------------------------------------------------------------------------

function hideNodeKeepingItsEntries(nodeId, reason) {
  const kept = [];
  for (const name of HIDDEN_NODE_KEPT_MAPS) {
    const map = state[name];
    if (map && typeof map === "object" && Object.prototype.hasOwnProperty.call(map, nodeId)) kept.push([name, map[nodeId]]);
  }
  // Entries under the id the hide uses stay in place: taken out and put back they would move to
  // the end of their map, and each such map's stored text (the chain, network and style maps run
  // to hundreds of kilobytes) would change with every hide and be read afresh by its undo.
  const id = typeof normalizeNodeIdentityKey === "function" ? normalizeNodeIdentityKey(nodeId) : nodeId;
  const hidden = hideNodeInProject(nodeId, id === nodeId ? { reason, keepEntriesIn: HIDDEN_NODE_KEPT_MAPS } : { reason });
  for (const [name, value] of kept) {
    const map = ensureStateMap(name);
    if (!Object.prototype.hasOwnProperty.call(map, nodeId)) map[nodeId] = value;
  }
  return hidden;
}

function deleteSelectedNode(nodeId) {
  const id = nodeId === undefined || nodeId === null || nodeId === "" ? state.view.selectedNodeId : nodeId;
  const nodes = state.graph && state.graph.nodes;
  const node = id !== null && id !== undefined && nodes && typeof nodes.get === "function" ? nodes.get(id) : null;
  if (!node) return false;
  if (!isEditableGraphNode(node)) {
    reportEdit("Virtual helper nodes cannot be deleted.", { tone: "warn" });
    return false;
  }
  const cluster = isClusterNode(node);
  const label = describeNodeForMessage(node, id);
  hideNodeKeepingItsEntries(node.id, "user-delete");
  writeSelection("", null);
  rebuildGraph({ preserveLayout: true, recordHistory: true });
  reportEdit(`Deleted ${cluster ? "cluster" : "node"} ${label} from view.`);
  return true;
}

function transactionTokenKey(tx) {
  return cleanLabel(tx.token) || "UNKNOWN";
}

// Whether any transaction of the project still draws a flow at the node once the hidden rules
// and nodes are applied. The time filter, hidden single transactions and zero amounts do not
// count: they hide a flow for now, they do not remove it.
function nodeHasRemainingFlow(nodeId) {
  const hiddenNodes = state.hiddenNodes && typeof state.hiddenNodes === "object" ? state.hiddenNodes : {};
  for (const tx of Array.isArray(state.transactions) ? state.transactions : []) {
    if (!tx || typeof tx !== "object") continue;
    const from = getTxFromNodeId(tx);
    const to = getTxToNodeId(tx);
    if (from !== nodeId && to !== nodeId) continue;
    if (isFlowHiddenByRule(from, to, transactionTokenKey(tx))) continue;
    const other = from === nodeId ? to : from;
    if (Object.prototype.hasOwnProperty.call(hiddenNodes, other)) continue;
    return true;
  }
  return false;
}

function deleteSelectedEdge(edgeId) {
  const id = edgeId === undefined || edgeId === null || edgeId === "" ? state.view.selectedEdgeId : edgeId;
  const edge = lookupGraphEdge(id);
  if (!edge) return false;
  const nodes = state.graph.nodes;
  const fromNode = nodes.get(edge.from);
  const toNode = nodes.get(edge.to);
  if ((fromNode && fromNode.virtual) || (toNode && toNode.virtual)) {
    reportEdit("Cannot delete collapsed cluster edges. Disable leaf collapse first.", { tone: "warn" });
    return false;
  }
  hideEdgeInProject(edge.from, edge.to, { tokenScoped: false });
  if (state.edgeStyleOverrides && typeof state.edgeStyleOverrides === "object") delete state.edgeStyleOverrides[edge.id];
  const removed = [];
  const endpoints = edge.to === edge.from ? [edge.from] : [edge.from, edge.to];
  for (const nodeId of endpoints) {
    const hiddenNodes = state.hiddenNodes && typeof state.hiddenNodes === "object" ? state.hiddenNodes : {};
    if (Object.prototype.hasOwnProperty.call(hiddenNodes, nodeId)) continue;
    if (nodeHasRemainingFlow(nodeId)) continue;
    hideNodeKeepingItsEntries(nodeId, "unreferenced-after-edge-delete");
    removed.push(shortAddress(nodeId));
  }
  // A flow deleted from its menu while a node is selected leaves that node selected.
  writeSelection("node", state.view.selectedNodeId);
  rebuildGraph({ preserveLayout: true, recordHistory: true });
  reportEdit(removed.length
    ? `Removed transaction flow. Removed unreferenced node(s): ${removed.join(", ")}.`
    : "Removed selected transaction flow.");
  return true;
}
