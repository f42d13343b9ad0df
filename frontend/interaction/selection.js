"use strict";
// The one selection (a node, a flow or an annotation element) and the hit tests that find what
// lies under a canvas point. Tolerances are screen pixels, so they are divided by the scale.

const NODE_HIT_TOLERANCE_PX = 2;
const EDGE_HIT_TOLERANCE_PX = 6;
const ELEMENT_HANDLE_HIT_TOLERANCE_PX = 8;
const EDGE_HIT_CURVE_STEPS = 24;
const EDGE_HIT_LOOP_STEPS = 32;
// Largest radius `nodeRadius` gives (the style override's upper clamp).
const NODE_HIT_MAX_RADIUS = 30;

// ---- Selection ----------------------------------------------------------------------------

function refreshSelectionPanels() {
  if (typeof refreshNodeContextPanel === "function") refreshNodeContextPanel();
  if (typeof refreshEdgeContextPanel === "function") refreshEdgeContextPanel();
  if (typeof refreshElementContextPanel === "function") refreshElementContextPanel();
}

function endTextEditingForSelection() {
  if (typeof finishActiveTextElementEditSession === "function") finishActiveTextElementEditSession();
}

// The one place that writes the selection, so at most one of node, flow or element is selected.
// kind: "node", "edge", "element", or "" for none. Panels and frame are the caller's to refresh
// (a caller about to rebuild the graph gets both from the rebuild).
function writeSelection(kind, id) {
  const view = state.view;
  const value = id === undefined || id === "" ? null : id;
  view.selectedNodeId = kind === "node" ? value : null;
  view.selectedEdgeId = kind === "edge" ? value : null;
  view.selectedElementId = kind === "element" ? value : null;
}

function setSingleSelection(kind, id) {
  writeSelection(kind, id);
  refreshSelectionPanels();
  requestRender(false);
}

function selectNode(nodeId) {
  endTextEditingForSelection();
  setSingleSelection("node", nodeId === undefined || nodeId === "" ? null : nodeId);
}

function selectEdge(edgeId) {
  endTextEditingForSelection();
  setSingleSelection("edge", edgeId === undefined || edgeId === "" ? null : edgeId);
}

// Selecting the element being edited again keeps its editor open.
function selectElement(elementId) {
  const id = elementId === undefined || elementId === "" ? null : elementId;
  if (state.view.selectedElementId !== id) endTextEditingForSelection();
  setSingleSelection("element", id);
}

function clearSelection() {
  endTextEditingForSelection();
  setSingleSelection("", null);
}

function graphHasVisible(kind, id) {
  const graph = state.graph;
  if (!graph || id === null || id === undefined) return false;
  const all = kind === "node" ? graph.nodes : graph.edges;
  const visible = kind === "node" ? graph.visibleNodeIds : graph.visibleEdgeIds;
  if (!all || typeof all.has !== "function" || !all.has(id)) return false;
  return !visible || typeof visible.has !== "function" || visible.has(id);
}

function enforceValidSelection() {
  const view = state.view;
  if (view.selectedNodeId !== null && view.selectedNodeId !== undefined && !graphHasVisible("node", view.selectedNodeId)) {
    view.selectedNodeId = null;
  }
  if (view.selectedEdgeId !== null && view.selectedEdgeId !== undefined && !graphHasVisible("edge", view.selectedEdgeId)) {
    view.selectedEdgeId = null;
  }
  const elementId = view.selectedElementId;
  if (elementId !== null && elementId !== undefined) {
    const elements = Array.isArray(state.customElements) ? state.customElements : [];
    if (!elements.some((element) => element && element.id === elementId)) view.selectedElementId = null;
  }
}

// ---- Geometry -----------------------------------------------------------------------------

function distanceToSegment(px, py, x1, y1, x2, y2) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const lengthSquared = dx * dx + dy * dy;
  if (lengthSquared === 0) return Math.hypot(px - x1, py - y1);
  const t = Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / lengthSquared));
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

function distanceToSampledCurve(line, px, py, steps) {
  let best = Infinity;
  let previous = sampleEdgeLinePoint(line, 0);
  for (let i = 1; i <= steps; i += 1) {
    const current = sampleEdgeLinePoint(line, i / steps);
    const d = distanceToSegment(px, py, previous.x, previous.y, current.x, current.y);
    if (d < best) best = d;
    previous = current;
  }
  return best;
}

// World distance from a world point to a flow's drawn line (from its start to its tip).
function distanceToEdgeLine(line, px, py) {
  if (!line) return Infinity;
  if (line.isSelfLoop) return distanceToSampledCurve(line, px, py, EDGE_HIT_LOOP_STEPS);
  if (line.isCurved) return distanceToSampledCurve(line, px, py, EDGE_HIT_CURVE_STEPS);
  return distanceToSegment(px, py, line.startX, line.startY, line.endX, line.endY);
}

// ---- Hit tests ----------------------------------------------------------------------------

function readVisibleNodeOrder() {
  const graph = state.graph;
  return graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
}

function readVisibleEdgeOrder() {
  const graph = state.graph;
  return graph && Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
}

// The renderer's spatial indexes check every node position before they are reused, which costs
// a walk over all nodes. Hover runs on every processed move, so its check is lighter: the same
// graph and orders, no node moved by a drag since, and an unchanged sample of positions (an auto
// layout moves nearly every node, so it changes the sample).
const HIT_INDEX_SAMPLE_SIZE = 64;
let hitIndexCache = null;
let nodeMoveGeneration = 0;

function noteNodeMoved() {
  nodeMoveGeneration += 1;
}

function sampleNodePositions(order) {
  const step = Math.max(1, Math.floor(order.length / HIT_INDEX_SAMPLE_SIZE));
  let signature = order.length;
  for (let i = 0; i < order.length; i += step) {
    const node = order[i];
    if (node) signature += (Number(node.x) || 0) * (i + 1) + (Number(node.y) || 0) * (i + 7);
  }
  return signature;
}

function collectSelfLoopPositions(edges) {
  const loops = [];
  for (let i = 0; i < edges.length; i += 1) if (edges[i] && edges[i].from === edges[i].to) loops.push(i);
  return loops;
}

function readHitIndexes() {
  const graph = state.graph;
  const nodes = readVisibleNodeOrder();
  const edges = readVisibleEdgeOrder();
  const cached = hitIndexCache;
  if (cached && cached.graph === graph && cached.nodes === nodes && cached.edges === edges
    && cached.nodeCount === nodes.length && cached.edgeCount === edges.length
    && cached.moveGeneration === nodeMoveGeneration && cached.sample === sampleNodePositions(nodes)) {
    return cached;
  }
  hitIndexCache = {
    graph, nodes, edges, nodeCount: nodes.length, edgeCount: edges.length,
    moveGeneration: nodeMoveGeneration, sample: sampleNodePositions(nodes),
    nodeIndex: getNodeWorldIndex(graph, nodes),
    edgeIndex: graph && graph.nodes && typeof graph.nodes.get === "function" ? getEdgeWorldIndex(graph, edges, graph.nodes) : null,
    loops: collectSelfLoopPositions(edges),
  };
  return hitIndexCache;
}

// Positions in the visible node order of the nodes filed near a world point, ascending.
function collectNodeHitCandidates(order, wx, wy, reach) {
  const index = readHitIndexes().nodeIndex;
  const found = [];
  forEachGridCell(NODE_WORLD_CELL_UNITS, wx - reach, wy - reach, wx + reach, wy + reach, (key) => {
    const cell = index.cells.get(key);
    if (cell) for (let i = 0; i < cell.length; i += 1) found.push(cell[i]);
  });
  return found.sort((a, b) => a - b);
}

function findNodeAtScreenPoint(x, y) {
  const order = readVisibleNodeOrder();
  if (order.length === 0) return null;
  const scale = readViewScale();
  const point = screenToWorld(x, y);
  const tolerance = NODE_HIT_TOLERANCE_PX / scale;
  let best = null;
  let bestDistance = Infinity;
  // Candidates come in node order, so an equally near later node does not replace the first.
  for (const position of collectNodeHitCandidates(order, point.x, point.y, NODE_HIT_MAX_RADIUS + tolerance + 1)) {
    const node = order[position];
    if (!node) continue;
    const distance = Math.hypot(point.x - (Number(node.x) || 0), point.y - (Number(node.y) || 0));
    if (distance <= nodeRadius(node) + tolerance && distance < bestDistance) {
      best = node;
      bestDistance = distance;
    }
  }
  return best;
}

// Self-loops reach far from their node while the index files them at the node alone, so hover
// tests them from their own short list; every other flow lies near the chord between its node
// centres (the pair offset and the curve bulge stay within this many pixels of it).
const EDGE_HIT_CHORD_REACH_PX = 40;

function findEdgeAtScreenPoint(x, y) {
  const graph = state.graph;
  const order = readVisibleEdgeOrder();
  if (order.length === 0 || !graph || !graph.nodes || typeof graph.nodes.get !== "function") return null;
  const indexes = readHitIndexes();
  if (!indexes.edgeIndex) return null;
  const nodes = graph.nodes;
  const scale = readViewScale();
  const point = screenToWorld(x, y);
  const tolerance = EDGE_HIT_TOLERANCE_PX / scale;
  const chordReach = (EDGE_HIT_CHORD_REACH_PX + EDGE_HIT_TOLERANCE_PX) / scale + 1;
  let best = null;
  let bestDistance = Infinity;
  let bestPosition = Infinity;
  const consider = (position, edge) => {
    const line = computeEdgeLineGeometry(edge);
    if (!line) return;
    const distance = distanceToEdgeLine(line, point.x, point.y);
    // Equally near flows keep edge order: the earlier one wins.
    if (distance <= tolerance && (distance < bestDistance || (distance === bestDistance && position < bestPosition))) {
      best = edge;
      bestDistance = distance;
      bestPosition = position;
    }
  };
  const near = queryEdgeWorldIndex(indexes.edgeIndex, {
    left: point.x - chordReach, top: point.y - chordReach, right: point.x + chordReach, bottom: point.y + chordReach,
  });
  for (const position of near) {
    const edge = order[position];
    if (!edge || edge.from === edge.to) continue;
    const source = nodes.get(edge.from);
    const target = nodes.get(edge.to);
    if (!source || !target) continue;
    const chord = distanceToSegment(point.x, point.y, Number(source.x) || 0, Number(source.y) || 0, Number(target.x) || 0, Number(target.y) || 0);
    if (chord <= chordReach) consider(position, edge);
  }
  const loopReach = EDGE_CURVE_REACH_PX / scale + NODE_HIT_MAX_RADIUS + tolerance;
  for (const position of indexes.loops) {
    const edge = order[position];
    const node = edge ? nodes.get(edge.from) : null;
    if (!node) continue;
    if (Math.abs(point.x - (Number(node.x) || 0)) > loopReach || Math.abs(point.y - (Number(node.y) || 0)) > loopReach) continue;
    consider(position, edge);
  }
  return best;
}

function findTopElementAtScreenPoint(x, y, accept) {
  if (typeof isPointInsideCustomElement !== "function") return null;
  const elements = Array.isArray(state.customElements) ? state.customElements : [];
  const point = screenToWorld(x, y);
  for (let i = elements.length - 1; i >= 0; i -= 1) {
    const element = elements[i];
    if (!element || !accept(element)) continue;
    if (isPointInsideCustomElement(element, point.x, point.y)) return element;
  }
  return null;
}

function findCustomElementAtScreenPoint(x, y) {
  return findTopElementAtScreenPoint(x, y, () => true);
}

function findTextElementAtScreenPoint(x, y) {
  return findTopElementAtScreenPoint(x, y, (element) => element.type === "text");
}

function findCustomElementResizeHandleAtScreenPoint(x, y) {
  if (typeof getSelectedCustomElement !== "function" || typeof getCustomElementResizeHandles !== "function") return null;
  const element = getSelectedCustomElement();
  if (!element) return null;
  const handles = getCustomElementResizeHandles(element);
  if (!Array.isArray(handles)) return null;
  const point = screenToWorld(x, y);
  const tolerance = ELEMENT_HANDLE_HIT_TOLERANCE_PX / readViewScale();
  let best = null;
  let bestDistance = Infinity;
  for (const handle of handles) {
    if (!handle) continue;
    const hx = Number(handle.x);
    const hy = Number(handle.y);
    if (!Number.isFinite(hx) || !Number.isFinite(hy)) continue;
    const distance = Math.hypot(point.x - hx, point.y - hy);
    if (distance <= tolerance && distance < bestDistance) {
      best = { element, handle: handle.key !== undefined ? handle.key : handle.handle, x: hx, y: hy };
      bestDistance = distance;
    }
  }
  return best;
}
