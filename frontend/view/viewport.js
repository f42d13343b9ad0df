"use strict";
// The view transform (world units <-> canvas pixels), fitting and centring, canvas sizing, the
// background grid and the pan cache that serves frames while the view is dragged.

const PAN_CACHE_MARGIN_PX = 512;
const PAN_CACHE_REDUCED_MARGIN_PX = 256;
const PAN_CACHE_MAX_PIXELS = 7000000;
const VIEWPORT_GRID_BASE_WORLD_SPACING = 40;
const VIEWPORT_GRID_MIN_SCREEN_SPACING = 24;
const VIEWPORT_GRID_MAX_SCREEN_SPACING = 80;
const VIEWPORT_GRID_MAJOR_EVERY = 5;
const VIEW_ZOOM_MIN_SCALE = 0.12;
const VIEW_ZOOM_MAX_SCALE = 4.6;
const VIEW_FIT_MIN_SCALE = 0.16;
const VIEW_FIT_MAX_SCALE = 2.2;
const VIEW_FIT_WORLD_MARGIN = 60;
const VIEW_FREE_AREA_GAP = 8;
// Node labels run past the node's circle at any zoom: keep that much screen room at the sides.
const VIEW_FIT_LABEL_ROOM = 48;
const VIEW_FREE_AREA_MIN_WIDTH = 240;
const VIEW_FALLBACK_WIDTH = 900;
const VIEW_FALLBACK_HEIGHT = 600;


function worldToScreen(x, y) {
  const scale = readViewScale();
  return { x: x * scale + (Number(state.view.panX) || 0), y: y * scale + (Number(state.view.panY) || 0) };
}

function screenToWorld(x, y) {
  const scale = readViewScale();
  return { x: (x - (Number(state.view.panX) || 0)) / scale, y: (y - (Number(state.view.panY) || 0)) / scale };
}

function clampViewValue(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

function readCanvasClientSize() {
  const canvas = dom.canvas;
  const width = canvas ? Number(canvas.clientWidth) || 0 : 0;
  const height = canvas ? Number(canvas.clientHeight) || 0 : 0;
  return { width: width || VIEW_FALLBACK_WIDTH, height: height || VIEW_FALLBACK_HEIGHT };
}

function fitViewToGraph(options) {
  const graph = state.graph;
  const nodes = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  if (nodes.length === 0) return;
  const requested = Number(options && options.maxScale);
  const largest = Number.isFinite(requested) && requested > 0
    ? clampViewValue(requested, VIEW_FIT_MIN_SCALE, VIEW_FIT_MAX_SCALE)
    : VIEW_FIT_MAX_SCALE;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const node of nodes) {
    const r = nodeRadius(node);
    const x = Number(node.x) || 0;
    const y = Number(node.y) || 0;
    minX = Math.min(minX, x - r);
    minY = Math.min(minY, y - r);
    maxX = Math.max(maxX, x + r);
    maxY = Math.max(maxY, y + r);
  }
  fitViewToWorldBox({ minX, minY, maxX, maxY }, largest);
}

// The part of the canvas, in canvas pixels, that the tool rail and the open docked panels leave
// free. Falls back to the whole canvas when they would leave too little.
function readFreeViewArea() {
  const full = readCanvasClientSize();
  const area = { left: 0, top: 0, right: full.width, bottom: full.height };
  const canvas = dom.canvas;
  if (!canvas || typeof canvas.getBoundingClientRect !== "function" || typeof document === "undefined") return area;
  const box = canvas.getBoundingClientRect();
  const covers = [document.querySelector(".tool-rail"), ...document.querySelectorAll(".docked-panel")];
  let left = 0;
  let right = full.width;
  for (const element of covers) {
    if (!element || element.hidden || typeof element.getBoundingClientRect !== "function") continue;
    const r = element.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0 || r.bottom <= box.top || r.top >= box.bottom) continue;
    const from = r.left - box.left;
    const to = r.right - box.left;
    if (to <= 0 || from >= full.width) continue;
    if (from + to < full.width) left = Math.max(left, to + VIEW_FREE_AREA_GAP);
    else right = Math.min(right, from - VIEW_FREE_AREA_GAP);
  }
  if (right - left < Math.min(VIEW_FREE_AREA_MIN_WIDTH, full.width / 2)) return area;
  area.left = left;
  area.right = right;
  return area;
}

// Scales and pans so the world box sits in the middle of the free area.
function fitViewToWorldBox(bounds, largest) {
  const free = readFreeViewArea();
  if (free.right - free.left > 4 * VIEW_FIT_LABEL_ROOM) {
    free.left += VIEW_FIT_LABEL_ROOM;
    free.right -= VIEW_FIT_LABEL_ROOM;
  }
  const width = free.right - free.left;
  const height = free.bottom - free.top;
  const graphWidth = Math.max(1, bounds.maxX - bounds.minX + 2 * VIEW_FIT_WORLD_MARGIN);
  const graphHeight = Math.max(1, bounds.maxY - bounds.minY + 2 * VIEW_FIT_WORLD_MARGIN);
  const scale = clampViewValue(Math.min(width / graphWidth, height / graphHeight), VIEW_FIT_MIN_SCALE, largest);
  state.view.scale = scale;
  state.view.panX = free.left + width / 2 - ((bounds.minX + bounds.maxX) / 2) * scale;
  state.view.panY = free.top + height / 2 - ((bounds.minY + bounds.maxY) / 2) * scale;
}

// Brings the given nodes into the free area: a pan when they already fit at this zoom, else a
// zoom out just far enough. Never zooms in.
function bringNodesIntoFreeView(nodeIds) {
  const nodes = state.graph && state.graph.nodes;
  if (!nodes || typeof nodes.get !== "function") return false;
  const bounds = { minX: Infinity, minY: Infinity, maxX: -Infinity, maxY: -Infinity };
  for (const id of nodeIds || []) {
    const node = nodes.get(id);
    if (!node) continue;
    const r = nodeRadius(node);
    const x = Number(node.x) || 0;
    const y = Number(node.y) || 0;
    bounds.minX = Math.min(bounds.minX, x - r);
    bounds.minY = Math.min(bounds.minY, y - r);
    bounds.maxX = Math.max(bounds.maxX, x + r);
    bounds.maxY = Math.max(bounds.maxY, y + r);
  }
  if (!Number.isFinite(bounds.minX)) return false;
  const free = readFreeViewArea();
  const a = worldToScreen(bounds.minX, bounds.minY);
  const b = worldToScreen(bounds.maxX, bounds.maxY);
  if (a.x >= free.left && a.y >= free.top && b.x <= free.right && b.y <= free.bottom) return false;
  fitViewToWorldBox(bounds, clampViewValue(readViewScale(), VIEW_ZOOM_MIN_SCALE, VIEW_FIT_MAX_SCALE));
  requestRender(false);
  return true;
}

function centerViewOnNode(nodeId) {
  const node = state.graph && state.graph.nodes && typeof state.graph.nodes.get === "function" ? state.graph.nodes.get(nodeId) : null;
  if (!node) return;
  const viewport = readCanvasClientSize();
  const scale = readViewScale();
  state.view.panX = viewport.width / 2 - (Number(node.x) || 0) * scale;
  state.view.panY = viewport.height / 2 - (Number(node.y) || 0) * scale;
  requestRender(false);
}

function resizeCanvas() {
  const canvas = dom.canvas;
  const wrap = dom.canvasWrap;
  if (!canvas || !wrap || typeof wrap.getBoundingClientRect !== "function") return;
  const box = wrap.getBoundingClientRect();
  const width = Math.floor(Number(box.width) || 0);
  const height = Math.floor(Number(box.height) || 0);
  canvas.width = Math.max(1, width);
  canvas.height = Math.max(1, height);
  // Setting the size clears the canvas, even to the same size.
  if (typeof forgetLastGraphFrame === "function") forgetLastGraphFrame();
  if (canvas.style) {
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
  }
  if (ctx && typeof ctx.setTransform === "function") ctx.setTransform(1, 0, 0, 1, 0, 0);
  if (typeof positionRailCsvMenu === "function") positionRailCsvMenu();
  if (typeof positionRailElementMenu === "function") positionRailElementMenu();
}

// ---- Grid ---------------------------------------------------------------------------------

function computeViewportGridSpacing(scale) {
  const value = Number(scale);
  const s = Number.isFinite(value) && value > 0 ? Math.max(0.001, value) : 1;
  let spacing = VIEWPORT_GRID_BASE_WORLD_SPACING;
  while (spacing * s < VIEWPORT_GRID_MIN_SCREEN_SPACING) spacing *= 2;
  while (spacing * s > VIEWPORT_GRID_MAX_SCREEN_SPACING) spacing /= 2;
  return { world: spacing, screen: spacing * s };
}

// Positions of the grid lines along one axis of length `length`, with `major` marking every fifth.
function computeViewportGridLines(length, pan, spacing) {
  const lines = [];
  const first = Math.floor(-pan / spacing);
  const last = Math.ceil((length - pan) / spacing);
  for (let i = first; i <= last; i += 1) {
    const position = i * spacing + pan;
    if (position < -1 || position > length + 1) continue;
    const mod = ((i % VIEWPORT_GRID_MAJOR_EVERY) + VIEWPORT_GRID_MAJOR_EVERY) % VIEWPORT_GRID_MAJOR_EVERY;
    lines.push({ position, major: mod === 0 });
  }
  return lines;
}

function drawViewportGrid(width, height) {
  const dark = renderIsDark();
  const { screen } = computeViewportGridSpacing(state.view.scale);
  const major = getThemeTokenRgba("--line-strong", dark ? 0.47 : 0.43, dark ? "#5d7496" : "#97978f");
  const minor = getThemeTokenRgba("--line", dark ? 0.34 : 0.29, dark ? "#3c4f6b" : "#bcbcb4");
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.lineWidth = 1.3;
  const stroke = (lines, vertical) => {
    for (const wantMajor of [false, true]) {
      ctx.beginPath();
      for (const line of lines) {
        if (line.major !== wantMajor) continue;
        const p = Math.floor(line.position) + 0.5;
        if (vertical) {
          ctx.moveTo(p, 0);
          ctx.lineTo(p, height);
        } else {
          ctx.moveTo(0, p);
          ctx.lineTo(width, p);
        }
      }
      ctx.strokeStyle = wantMajor ? major : minor;
      ctx.stroke();
    }
  };
  stroke(computeViewportGridLines(width, Number(state.view.panX) || 0, screen), true);
  stroke(computeViewportGridLines(height, Number(state.view.panY) || 0, screen), false);
  ctx.restore();
}

// ---- Gesture previews ---------------------------------------------------------------------

// How long the view rests after the last wheel step or pan move before the full frame is drawn.
const VIEW_GESTURE_SETTLE_MS = 160;

// A copy of the last full frame with the view it was drawn at: pan and zoom frames show it moved
// and scaled instead of drawing the graph again. Its canvas is kept for the next gesture.
let viewPreviewBase = null;
let viewPreviewCanvas = null;
let viewPreviewUnavailable = false;
// The node drag under way: its node, where it was, its label in the last full frame, and the
// layer of everything else.
let nodeDragFrames = null;
let nodeDragLayerCanvas = null;
let viewGestureSettleTimer = null;
let viewGestureSettleFrame = null;
let viewGestureMovePending = false;

// How far a pan goes on copies of the last full frame before a frame is drawn in full; none when
// the canvas is too big to keep copies of.
function graphPanCacheMargins(width, height) {
  let marginX = Math.min(PAN_CACHE_MARGIN_PX, Math.floor(width / 2));
  let marginY = Math.min(PAN_CACHE_MARGIN_PX, Math.floor(height / 2));
  const area = () => (width + 2 * marginX) * (height + 2 * marginY);
  if (area() > PAN_CACHE_MAX_PIXELS) {
    marginX = Math.min(marginX, PAN_CACHE_REDUCED_MARGIN_PX);
    marginY = Math.min(marginY, PAN_CACHE_REDUCED_MARGIN_PX);
    if (area() > PAN_CACHE_MAX_PIXELS) return null;
  }
  return { marginX, marginY };
}

function discardGraphPanCache() {
  viewPreviewBase = null;
  viewPreviewUnavailable = false;
}

function getGraphPanCacheState() {
  return { cache: viewPreviewBase, unavailable: viewPreviewUnavailable };
}

// A canvas of the given size for a gesture to keep pixels in, reusing `previous` when it can.
function makeGestureCanvas(previous, width, height) {
  let canvas = previous;
  if (!canvas) {
    if (typeof document === "undefined" || !document || typeof document.createElement !== "function") return null;
    canvas = document.createElement("canvas");
  }
  if (!canvas) return null;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  return acquireCanvasContext(canvas) ? canvas : null;
}

// The copy a preview starts from: taken afresh while the canvas still shows a full frame, else the
// one the gesture already took. Null when there is neither (the frame is then drawn in full).
function readViewPreviewBase(width, height) {
  const frame = typeof readLastGraphFrame === "function" ? readLastGraphFrame() : null;
  if (frame && frame.width === width && frame.height === height && !viewPreviewUnavailable) {
    const canvas = makeGestureCanvas(viewPreviewCanvas, width, height);
    if (!canvas) {
      viewPreviewUnavailable = true;
      viewPreviewBase = null;
      return null;
    }
    viewPreviewCanvas = canvas;
    const baseCtx = acquireCanvasContext(canvas);
    baseCtx.setTransform(1, 0, 0, 1, 0, 0);
    baseCtx.clearRect(0, 0, width, height);
    baseCtx.drawImage(dom.canvas, 0, 0);
    viewPreviewBase = { canvas, width, height, scale: frame.scale, panX: frame.panX, panY: frame.panY };
    return viewPreviewBase;
  }
  const base = viewPreviewBase;
  return base && base.width === width && base.height === height ? base : null;
}

// Surface and grid at the current view, then the base moved and scaled onto it.
function drawViewPreview(base, width, height) {
  const ratio = readViewScale() / base.scale;
  const offsetX = (Number(state.view.panX) || 0) - base.panX * ratio;
  const offsetY = (Number(state.view.panY) || 0) - base.panY * ratio;
  drawGraphBackdrop(width, height);
  ctx.setTransform(ratio, 0, 0, ratio, offsetX, offsetY);
  ctx.drawImage(base.canvas, 0, 0);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  noteGesturePreviewDrawn();
  if (typeof positionActiveTextElementEditor === "function") positionActiveTextElementEditor();
}

function clearViewGestureSettle() {
  if (viewGestureSettleTimer !== null) clearTimeout(viewGestureSettleTimer);
  viewGestureSettleTimer = null;
  if (viewGestureSettleFrame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(viewGestureSettleFrame);
  viewGestureSettleFrame = null;
}

// A pan move waiting for the frame that handles it: the preview it draws arms the settle again.
function noteViewGestureMove() {
  viewGestureMovePending = true;
}

// The rest is counted from the frame that shows the preview, not from when it was drawn: when
// frames come late (the host busy writing), a rest counted from the drawing would end before the
// user's next move could even be handled, and a full frame would land mid-gesture.
function armViewGestureSettle(kind) {
  clearViewGestureSettle();
  viewGestureMovePending = false;
  const startRest = () => {
    viewGestureSettleFrame = null;
    viewGestureSettleTimer = setTimeout(() => {
      viewGestureSettleTimer = null;
      if (kind === "pan" && state.view.isPanning !== true) return;
      // Still moving: the preview of the move under way arms the rest again.
      if (viewGestureMovePending || state.ui.renderPending === true) return;
      requestRender(false);
    }, VIEW_GESTURE_SETTLE_MS);
  };
  if (typeof requestAnimationFrame === "function") viewGestureSettleFrame = requestAnimationFrame(startRest);
  else startRest();
}

// True while the canvas shows a preview that a full frame is still to replace.
function isViewGestureSettling() {
  return viewGestureSettleTimer !== null || viewGestureSettleFrame !== null
    || (typeof isGesturePreviewShown === "function" && isGesturePreviewShown());
}

// True while the user pans, zooms or drags a node, from the input (a wheel step's preview still
// to draw included) until the gesture's full frame is drawn.
function isViewGestureUnderWay() {
  const view = state.view;
  const ui = state.ui;
  return view.isPanning === true || view.isDraggingNode === true || isViewGestureSettling()
    || (ui.renderPending === true && Boolean(ui.renderPreviewPending));
}

// Asks for the full frame when a preview is up: a press or any other action must act on what the
// view really shows.
function settleViewGesture() {
  if (isViewGestureSettling()) requestRender(false);
}

// Called for every request that is not a preview: what the previews kept is out of date.
function discardGestureFrames() {
  clearViewGestureSettle();
  viewGestureMovePending = false;
  discardGraphPanCache();
  if (nodeDragFrames) {
    if (state.view.isDraggingNode === true && nodeDragFrames.nodeId === state.view.dragNodeId) {
      // Something else changed mid-drag: the rest of this drag draws full frames.
      nodeDragFrames.broken = true;
      nodeDragFrames.layer = null;
    } else {
      nodeDragFrames = null;
    }
  }
}

// A pan move: the last full frame shifted. Past the margins the frame is drawn in full, and the
// next move starts from it.
function renderPannedGraph() {
  if (!ctx || !dom.canvas) return false;
  const { width, height } = readCanvasSize();
  const margins = graphPanCacheMargins(width, height);
  const base = margins ? readViewPreviewBase(width, height) : null;
  if (!base || base.scale !== readViewScale()) return false;
  if (Math.abs((Number(state.view.panX) || 0) - base.panX) > margins.marginX
    || Math.abs((Number(state.view.panY) || 0) - base.panY) > margins.marginY) return false;
  drawViewPreview(base, width, height);
  armViewGestureSettle("pan");
  return true;
}

// A wheel step: the last full frame scaled about the new view; the full frame follows when the
// wheel rests.
function renderZoomPreview() {
  if (!ctx || !dom.canvas) return false;
  const { width, height } = readCanvasSize();
  const base = readViewPreviewBase(width, height);
  if (!base) return false;
  drawViewPreview(base, width, height);
  syncZoomReadout();
  armViewGestureSettle("zoom");
  return true;
}

// Remembers, at the press on a node, its place and its label as the last full frame drew them.
function beginNodeDragFrames(node) {
  if (!node) return;
  const frame = typeof readLastGraphFrame === "function" ? readLastGraphFrame() : null;
  const view = state.view;
  const sameView = Boolean(frame) && frame.scale === readViewScale()
    && frame.panX === (Number(view.panX) || 0) && frame.panY === (Number(view.panY) || 0);
  const plan = sameView ? frame.labels : null;
  const label = plan && Array.isArray(plan.labels) ? plan.labels.find((item) => item && item.node && item.node.id === node.id) || null : null;
  nodeDragFrames = {
    nodeId: node.id, originX: Number(node.x) || 0, originY: Number(node.y) || 0, plan, label, broken: false, layer: null,
  };
}

// The frame indexes are kept per graph; the layer's stand-in graph must not replace them.
function saveGraphFrameIndexes() {
  return {
    edges: typeof edgeWorldIndex === "undefined" ? undefined : edgeWorldIndex,
    nodes: typeof nodeWorldIndex === "undefined" ? undefined : nodeWorldIndex,
  };
}

function restoreGraphFrameIndexes(saved) {
  if (typeof edgeWorldIndex !== "undefined") edgeWorldIndex = saved.edges;
  if (typeof nodeWorldIndex !== "undefined") nodeWorldIndex = saved.nodes;
}

// Everything but the dragged node and its flows, drawn once per drag into an off-screen canvas.
function buildNodeDragLayer(node, width, height) {
  const canvas = makeGestureCanvas(nodeDragLayerCanvas, width, height);
  if (!canvas) return null;
  nodeDragLayerCanvas = canvas;
  const graph = state.graph;
  const id = node.id;
  const moving = [];
  const rest = [];
  for (const edge of Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : []) {
    if (edge && (edge.from === id || edge.to === id)) moving.push(edge);
    else rest.push(edge);
  }
  const nodes = Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder.filter((item) => item !== node) : [];
  const anchors = Array.from(graphNodeLabelAnchorMemory);
  const indexes = saveGraphFrameIndexes();
  state.graph = { ...graph, visibleNodeOrder: nodes, visibleEdgeOrder: rest };
  try {
    withGraphRenderTarget(canvas, () => renderGraph({ syncUi: false }));
  } finally {
    state.graph = graph;
    graphNodeLabelAnchorMemory.clear();
    for (const [key, value] of anchors) graphNodeLabelAnchorMemory.set(key, value);
    restoreGraphFrameIndexes(indexes);
  }
  const view = state.view;
  return { canvas, width, height, scale: readViewScale(), panX: Number(view.panX) || 0, panY: Number(view.panY) || 0, edges: moving };
}

function drawDraggedNode(node, drag) {
  applyViewTransform();
  const selectedId = state.view.selectedEdgeId;
  let selected = null;
  for (const edge of drag.layer.edges) {
    if (edge.id === selectedId) {
      selected = edge;
      continue;
    }
    const line = computeEdgeLineGeometry(edge);
    if (line) drawEdge(edge, line);
  }
  if (selected) drawEdge(selected, computeEdgeLineGeometry(selected));
  const graph = state.graph;
  state.graph = { ...graph, visibleNodeOrder: [node] };
  try {
    drawNodes();
  } finally {
    state.graph = graph;
  }
  if (drag.label && drag.plan) {
    const dx = (Number(node.x) || 0) - drag.originX;
    const dy = (Number(node.y) || 0) - drag.originY;
    const rect = drag.label.rect;
    drawLabels({ ...drag.plan, labels: [{ ...drag.label, rect: { ...rect, left: rect.left + dx, top: rect.top + dy } }] });
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
}

// A drag frame: the kept layer, then the dragged node with its flows and label on top.
function renderNodeDragFrame() {
  const drag = nodeDragFrames;
  const view = state.view;
  if (!drag || drag.broken || !ctx || !dom.canvas || drag.nodeId !== view.dragNodeId) return false;
  const node = state.graph && state.graph.nodes && typeof state.graph.nodes.get === "function" ? state.graph.nodes.get(drag.nodeId) : null;
  if (!node) return false;
  const { width, height } = readCanvasSize();
  let layer = drag.layer;
  if (layer && (layer.width !== width || layer.height !== height || layer.scale !== readViewScale()
    || layer.panX !== (Number(view.panX) || 0) || layer.panY !== (Number(view.panY) || 0))) {
    drag.broken = true;
    drag.layer = null;
    return false;
  }
  if (!layer) {
    try {
      layer = buildNodeDragLayer(node, width, height);
    } catch {
      layer = null;
    }
    if (!layer) {
      drag.broken = true;
      return false;
    }
    drag.layer = layer;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.drawImage(layer.canvas, 0, 0);
  withGraphFrameMemo(() => drawDraggedNode(node, drag));
  noteGesturePreviewDrawn();
  return true;
}
