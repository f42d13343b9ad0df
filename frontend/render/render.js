"use strict";
// The graph canvas: frame scheduling, the layered frame, theme colours and fonts, display names,
// the image cache, node and edge drawing, and the per-frame label plan.
// Pipeline: state.graph (rebuilt elsewhere) -> view transform -> label plan -> edges, nodes, labels.
//
// The drawing is split over the render/ scripts, loaded in this order: render.js -> render-nodes.js -> render-flows.js -> render-labels.js -> render-edge-texts.js.
// Contents (each section starts with a "// ---- Name" line):
//   Theme, fonts, small helpers      getThemeTokenColor, hexToRgba, formatCanvasUiFont
//   Scheduling                       requestRender and the one pending frame
//   Frame                            the layered frame and its steps
//   Display names                    node and attribution names shown on the canvas
//   Image cache                      pictures of nodes and elements
//   Node size, shape and colour
//   Edge widths and geometry
//   Same-network bridge operations
//   Edge and node layers             drawing of flows and nodes
//   Label occupancy                  the space labels may still take
//   Node label texts and chips
//   Node label plan                  which labels show, and where
//   Edge texts                       flow texts and their cached bitmaps

const BITCOIN_COINBASE_MINING_LABEL = "COINBASE(MINING)";
const GRAPH_EMPTY_HINT_TEXT = "Import a CSV or open an investigation to begin.";
const CANVAS_RENDER_TARGET_ERROR = "Canvas render target is unavailable.";
const CANVAS_UI_FONT_FALLBACK = "Lato, PingFangSC-Regular, -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, "
  + "\"Helvetica Neue\", Arial, \"Noto Sans\", sans-serif, \"Apple Color Emoji\", \"Segoe UI Emoji\", "
  + "\"Segoe UI Symbol\", \"Noto Color Emoji\", \"Android Emoji\", EmojiSymbols";
const ELEMENT_ICON_SOURCE_PATTERN = /^(?:\.\/)?(resources\/icons\/[A-Za-z0-9_-]+\.svg)$/;

const NODE_SHAPES = Object.freeze(["circle", "square", "triangle", "star", "hexagon"]);
const SAME_NETWORK_BRIDGE_PROVIDERS = Object.freeze(["lifi", "layerzero", "wormhole", "celer", "debridge", "wanchain"]);
const SAME_NETWORK_BRIDGE_KEY_PATTERN = /^crosschain-op:(.+):(source|destination)$/;
const EDGE_SEGMENT_CELL_PX = 96;

const GRAPH_NODE_LABEL_FULL_SCALE_ZOOM = 2;
const GRAPH_NODE_LABEL_MIN_SCREEN_SCALE = 0.55;
const GRAPH_NODE_LABEL_ZOOM_EXPONENT = 0.6;
const GRAPH_LABEL_COLLISION_PADDING_PX = 2;
const GRAPH_LABEL_OCCUPANCY_CELL_PX = 64;
const GRAPH_NODE_LABEL_EDGE_NEAR_PADDING_PX = 6;
const GRAPH_NODE_LABEL_ANCHOR_HYSTERESIS = 160;
const GRAPH_NODE_LABEL_DENSE_GRAPH_THRESHOLD = 260;
const GRAPH_NODE_LABEL_SOFT_LIMIT = 50;
const GRAPH_NODE_LABEL_SHORT_MODE_LIMIT = 90;
const GRAPH_EDGE_ANNOTATION_MAX_EDGES = 260;
const GRAPH_EDGE_ANNOTATION_MIN_LENGTH_PX = 110;
const GRAPH_EDGE_TEXT_NODE_CONTEXT_MAX_PX = 360;
const GRAPH_NODE_LABEL_ANCHOR_PREFERENCES = Object.freeze([
  Object.freeze({ anchor: "top", penalty: 0 }),
  Object.freeze({ anchor: "bottom", penalty: 12 }),
  Object.freeze({ anchor: "top-left", penalty: 28 }),
  Object.freeze({ anchor: "top-right", penalty: 30 }),
  Object.freeze({ anchor: "bottom-left", penalty: 38 }),
  Object.freeze({ anchor: "bottom-right", penalty: 40 }),
  Object.freeze({ anchor: "left", penalty: 72 }),
  Object.freeze({ anchor: "right", penalty: 76 }),
]);
const GRAPH_NODE_LABEL_ANCHOR_PENALTY = new Map(GRAPH_NODE_LABEL_ANCHOR_PREFERENCES.map((a) => [a.anchor, a.penalty]));
const GRAPH_NODE_LABEL_DENSE_ANCHORS = Object.freeze(["top", "bottom"]);

const NETWORK_ICON_SOURCES = Object.freeze({
  bitcoin: "resources/icons/bitcoin.svg",
  solana: "resources/icons/solana.svg",
  tron: "resources/icons/tron.svg",
  xrp: "resources/icons/xrpl.svg",
  ethereum: "resources/icons/ethereum.svg",
  base: "resources/icons/base.svg",
  arbitrum: "resources/icons/arbitrum.svg",
  optimism: "resources/icons/optimism.svg",
  polygon: "resources/icons/polygon.svg",
  bsc: "resources/icons/binance-smart-chain.svg",
});
const NETWORK_ICON_SIZE_FACTORS = Object.freeze({ arbitrum: 1.28, bsc: 1.42 });
// [background, border, text] for the dark theme, then for the light theme.
const NETWORK_CHIP_COLORS = Object.freeze({
  bitcoin: [["rgba(231, 153, 45, 0.3)", "rgba(248, 193, 109, 0.58)", "#fff1d8"], ["rgba(228, 154, 46, 0.16)", "rgba(181, 113, 16, 0.34)", "#7a4f06"]],
  solana: [["rgba(84, 184, 154, 0.3)", "rgba(131, 222, 196, 0.56)", "#e4fff8"], ["rgba(66, 174, 143, 0.16)", "rgba(45, 135, 108, 0.35)", "#145845"]],
  tron: [["rgba(226, 90, 90, 0.3)", "rgba(248, 143, 143, 0.58)", "#ffe5e5"], ["rgba(224, 82, 82, 0.14)", "rgba(183, 50, 50, 0.34)", "#952b2b"]],
  arbitrum: [["rgba(84, 127, 236, 0.28)", "rgba(131, 167, 255, 0.58)", "#dbe7ff"], ["rgba(52, 111, 240, 0.14)", "rgba(43, 92, 205, 0.35)", "#1948a8"]],
  base: [["rgba(45, 163, 255, 0.28)", "rgba(101, 195, 255, 0.58)", "#e0f4ff"], ["rgba(44, 156, 255, 0.14)", "rgba(28, 125, 218, 0.35)", "#145fa8"]],
  optimism: [["rgba(226, 83, 96, 0.3)", "rgba(244, 132, 144, 0.62)", "#ffe5e7"], ["rgba(230, 84, 98, 0.14)", "rgba(195, 59, 74, 0.34)", "#a13243"]],
  polygon: [["rgba(120, 97, 220, 0.3)", "rgba(165, 148, 241, 0.6)", "#eee9ff"], ["rgba(126, 97, 221, 0.14)", "rgba(99, 73, 188, 0.34)", "#5a40a8"]],
  bsc: [["rgba(220, 178, 82, 0.3)", "rgba(244, 210, 132, 0.6)", "#fff3d7"], ["rgba(221, 180, 82, 0.16)", "rgba(180, 137, 39, 0.34)", "#7b5c12"]],
  other: [["rgba(120, 137, 164, 0.28)", "rgba(161, 181, 215, 0.56)", "#e8eefb"], ["rgba(110, 132, 166, 0.14)", "rgba(95, 115, 145, 0.32)", "#3e4f67"]],
});

// Label anchors remembered from the previous frame: node id -> anchor. The only state a frame keeps.
const graphNodeLabelAnchorMemory = new Map();
// Frame-scoped memo (theme tokens, token colours, edge geometry); null outside a frame.
let graphFrameMemo = null;
let sameNetworkRectangleCache = null;

// ---- Theme, fonts, small helpers ---------------------------------------------------------

function renderIsDark() {
  // Asked for every flow and node of a frame; the theme cannot change within one.
  if (graphFrameMemo) {
    if (graphFrameMemo.dark === null) graphFrameMemo.dark = readIsDark();
    return graphFrameMemo.dark;
  }
  return readIsDark();
}

function readIsDark() {
  return callIfPresent("isDarkTheme") === true;
}

function themed(dark, light) {
  return renderIsDark() ? dark : light;
}

function renderFontScale() {
  if (typeof getUiFontScale === "function") {
    const value = Number(getUiFontScale());
    if (Number.isFinite(value) && value > 0) return value;
  }
  return 1;
}

function readThemeCustomProperty(token) {
  if (typeof document === "undefined" || !document.body || typeof getComputedStyle !== "function") return "";
  try {
    return String(getComputedStyle(document.body).getPropertyValue(token) || "").trim();
  } catch {
    return "";
  }
}

function getThemeTokenColor(token, fallback) {
  const memo = graphFrameMemo && graphFrameMemo.theme;
  let value = memo ? memo.get(token) : undefined;
  if (value === undefined) {
    value = readThemeCustomProperty(token);
    if (memo) memo.set(token, value);
  }
  return value || fallback;
}

function parseHexColorChannels(text) {
  // #rrggbbaa keeps its colour; the caller gives the alpha.
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(String(text || "").trim());
  if (!match) return null;
  let hex = match[1];
  if (hex.length === 3) hex = hex.split("").map((c) => c + c).join("");
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16)];
}

function rgbaFromChannels(channels, alpha) {
  return `rgba(${channels[0]}, ${channels[1]}, ${channels[2]}, ${alpha})`;
}

// A colour that is not #rgb or #rrggbb draws in a neutral grey rather than leaving the last fill.
function hexToRgba(hex, alpha) {
  const text = String(hex ?? "").trim();
  const channels = parseHexColorChannels(text.startsWith("#") ? text : `#${text}`);
  return rgbaFromChannels(channels || [50, 60, 70], alpha);
}

function getThemeTokenRgba(token, alpha, fallbackHex) {
  const channels = parseHexColorChannels(getThemeTokenColor(token, "")) || parseHexColorChannels(fallbackHex);
  return channels ? rgbaFromChannels(channels, alpha) : String(fallbackHex);
}

function formatCanvasUiFont(size, weight, style) {
  const family = getThemeTokenColor("--font-ui", "") || CANVAS_UI_FONT_FALLBACK;
  const parts = [];
  if (style) parts.push(style);
  if (weight) parts.push(String(weight));
  parts.push(`${size}px`, family);
  return parts.join(" ");
}

function readViewScale() {
  const scale = Number(state.view && state.view.scale);
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}

function readCanvasSize() {
  const canvas = dom.canvas;
  return { width: canvas ? Number(canvas.width) || 0 : 0, height: canvas ? Number(canvas.height) || 0 : 0 };
}

function recordRenderCounter(name) {
  if (typeof recordPersistenceOperation === "function") recordPersistenceOperation(name);
}

function renderRequestAnimationFrame(callback) {
  if (typeof requestAnimationFrame === "function") return requestAnimationFrame(callback);
  return setTimeout(callback, 16);
}

function renderCancelAnimationFrame(handle) {
  if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(handle);
  else clearTimeout(handle);
}

// Text widths are measured once per text and weight at a reference size and scaled, since the
// frame's font size changes with every zoom step while the texts stay the same.
const TEXT_WIDTH_REFERENCE_PX = 100;
const TEXT_WIDTH_CACHE_LIMIT = 60000;
// Reference font -> (text -> width at the reference size).
let textWidthCache = new Map();
let textWidthCacheSize = 0;

function measureCanvasTextWidth(text, sizePx, weight) {
  const value = String(text ?? "");
  if (!value || !ctx) return 0;
  return (readReferenceTextWidth(value, weight) * sizePx) / TEXT_WIDTH_REFERENCE_PX;
}

// The width of a non-empty text at the reference size; needs the canvas context.
function readReferenceTextWidth(value, weight) {
  const font = readReferenceFont(weight || "");
  if (textWidthCacheSize > TEXT_WIDTH_CACHE_LIMIT) clearTextWidthCache();
  let widths = textWidthCache.get(font);
  if (!widths) {
    widths = new Map();
    textWidthCache.set(font, widths);
  }
  let width = widths.get(value);
  if (width === undefined) {
    const measurer = readReferenceMeasurer();
    if (measurer) {
      if (referenceMeasurerFont !== font) {
        measurer.font = font;
        referenceMeasurerFont = font;
      }
      width = Number(measurer.measureText(value).width) || 0;
    } else {
      const previous = ctx.font;
      ctx.font = font;
      width = Number(ctx.measureText(value).width) || 0;
      ctx.font = previous;
    }
    widths.set(value, width);
    textWidthCacheSize += 1;
  }
  return width;
}

// Widths are read on a canvas of their own, whose font stays the reference font between two
// measures: setting the frame's font there and back cost nearly as much as the measuring. Only
// beside a real 2D context (null elsewhere: the frame's context is measured as before); made anew
// whenever the widths are dropped.
let referenceMeasurer;
let referenceMeasurerFont = "";

function readReferenceMeasurer() {
  if (referenceMeasurer !== undefined) return referenceMeasurer;
  referenceMeasurer = null;
  referenceMeasurerFont = "";
  const real = typeof CanvasRenderingContext2D === "function" && ctx instanceof CanvasRenderingContext2D;
  if (!real || typeof document === "undefined" || !document || typeof document.createElement !== "function") return null;
  try {
    const context = document.createElement("canvas").getContext("2d");
    if (context instanceof CanvasRenderingContext2D) referenceMeasurer = context;
  } catch (_) {
    referenceMeasurer = null;
  }
  return referenceMeasurer;
}

// The reference font of a weight, formatted once per frame (the family is a theme token).
function readReferenceFont(weight) {
  const memo = graphFrameMemo && graphFrameMemo.referenceFonts;
  if (!memo) return formatCanvasUiFont(TEXT_WIDTH_REFERENCE_PX, weight);
  let font = memo.get(weight);
  if (font === undefined) {
    font = formatCanvasUiFont(TEXT_WIDTH_REFERENCE_PX, weight);
    memo.set(weight, font);
  }
  return font;
}

// Bumped whenever the widths are dropped, so that widths kept elsewhere are measured again.
let textWidthCacheEpoch = 0;

function clearTextWidthCache() {
  textWidthCache = new Map();
  textWidthCacheSize = 0;
  textWidthCacheEpoch += 1;
  referenceMeasurer = undefined;
}

// Runs `fn` with the frame memo in place (opening one when none is), so that theme look-ups,
// token colours and edge geometry are computed once per frame or per plan.
function withGraphFrameMemo(fn) {
  if (graphFrameMemo) return fn();
  graphFrameMemo = {
    theme: new Map(), tokenColors: new Map(), geometry: new Map(), edgeEntries: new Map(), edgeTexts: { waived: new Map(), ruled: new Map() }, referenceFonts: new Map(),
    edgeColors: new Map(), edgeColorsByToken: new Map(), radii: new Map(), dark: null,
  };
  try {
    return fn();
  } finally {
    graphFrameMemo = null;
  }
}

if (typeof document !== "undefined" && document.fonts && typeof document.fonts.addEventListener === "function") {
  // Widths measured with a fallback face are wrong once the page font arrives.
  // It can fire between two of the drawing scripts, before the flow-text script has loaded.
  document.fonts.addEventListener("loadingdone", () => {
    clearTextWidthCache();
    if (typeof clearEdgeTextSprites === "function") clearEdgeTextSprites();
    requestRender(false);
  });
  // The canvas draws with faces the page may not have used yet (the black weight, the semi-bold
  // mono). Loaded only when a frame first asks for them, that frame is drawn with a fallback face
  // and then all over again, which on a large import is a second full first frame.
  if (typeof document.fonts.forEach === "function") {
    document.fonts.forEach((face) => {
      if (face && face.status === "unloaded" && typeof face.load === "function") face.load().catch(() => {});
    });
  }
}

// ---- Scheduling ---------------------------------------------------------------------------

// A gesture may ask for a cheap preview frame instead of a full one: "pan" (a copy of the last
// frame shifted), "zoom" (the same scaled) or "drag" (the dragged node over a kept layer). Any
// other request in between makes the frame a full one and drops what the previews kept.
function readRequestedPreview(opts) {
  const view = state.view;
  if (opts.panPreview === true) return view.isPanning === true ? "pan" : "";
  if (opts.zoomPreview === true) return "zoom";
  if (opts.dragPreview === true) return view.isDraggingNode === true ? "drag" : "";
  return "";
}

function requestRender(resetProgressive, options) {
  const opts = options && typeof options === "object" ? options : {};
  const preview = readRequestedPreview(opts);
  if (!preview && typeof discardGestureFrames === "function") discardGestureFrames();
  recordRenderCounter("graphRenderRequests");
  const ui = state.ui;
  if (ui.renderPending) {
    if (ui.renderPreviewPending !== preview) ui.renderPreviewPending = "";
    if (opts.immediate === true && preview && ui.renderPreviewPending === preview) drawScheduledRenderNow();
    return;
  }
  ui.renderPending = true;
  ui.renderPreviewPending = preview;
  ui.renderRafId = renderRequestAnimationFrame(runScheduledRender);
  // A move handled inside a frame callback is drawn in that frame, not one later.
  if (opts.immediate === true && preview) drawScheduledRenderNow();
}

function drawScheduledRenderNow() {
  const ui = state.ui;
  if (typeof ui.renderRafId === "number") renderCancelAnimationFrame(ui.renderRafId);
  runScheduledRender();
}

function runScheduledRender() {
  const ui = state.ui;
  ui.renderPending = false;
  ui.renderRafId = null;
  const preview = ui.renderPreviewPending || "";
  ui.renderPreviewPending = "";
  recordRenderCounter("graphRenders");
  if (preview === "pan" && state.view.isPanning === true && typeof renderPannedGraph === "function" && renderPannedGraph()) return;
  if (preview === "zoom" && typeof renderZoomPreview === "function" && renderZoomPreview()) return;
  if (preview === "drag" && state.view.isDraggingNode === true && typeof renderNodeDragFrame === "function" && renderNodeDragFrame()) return;
  renderGraph();
}

function flushPendingRender() {
  const ui = state.ui;
  if (ui.renderPending && typeof ui.renderRafId === "number") renderCancelAnimationFrame(ui.renderRafId);
  ui.renderPending = false;
  ui.renderRafId = null;
  ui.renderPreviewPending = "";
  if (typeof discardGestureFrames === "function") discardGestureFrames();
  renderGraph();
}

// ---- Frame --------------------------------------------------------------------------------

function syncZoomReadout() {
  const field = dom.zoomValue;
  if (!field) return;
  if (typeof document !== "undefined" && document.activeElement === field) return;
  const text = `${Math.round(readViewScale() * 100)}%`;
  if ("value" in field && String(field.tagName || "").toUpperCase() === "INPUT") field.value = text;
  else field.textContent = text;
}

function positionInlineEditor(syncUi) {
  if (syncUi && typeof positionActiveTextElementEditor === "function") positionActiveTextElementEditor();
}

function applyViewTransform() {
  const view = state.view;
  const scale = readViewScale();
  ctx.setTransform(scale, 0, 0, scale, Number(view.panX) || 0, Number(view.panY) || 0);
}

function drawEmptyWorkspaceHint(width, height) {
  ctx.save();
  ctx.font = formatCanvasUiFont(14 * renderFontScale());
  ctx.fillStyle = getThemeTokenColor("--muted", themed("#9fb0c9", "#66665f"));
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(GRAPH_EMPTY_HINT_TEXT, Math.floor(width / 2), Math.floor(height / 2));
  ctx.restore();
}

function hasCustomElements() {
  return Array.isArray(state.customElements) && state.customElements.length > 0;
}

function drawCustomElementsLayer() {
  if (typeof drawCustomElements === "function") drawCustomElements();
}

function resolveGraphTextOptions() {
  const force = state.ui.graphExportRendering === true || !(state.settings && state.settings.autoHideGraphTextOnZoomOut === true);
  return { forceAllLabels: force, forceAllAnnotations: force, allowOverlap: force, includeOffscreen: false };
}

function renderGraph(options) {
  const syncUi = !(options && options.syncUi === false);
  if (!ctx || !dom.canvas) return;
  if (syncUi) syncZoomReadout();
  withGraphFrameMemo(() => drawGraphFrame(syncUi));
}

// What the main canvas last showed as a full frame: its view and label plan. Gesture previews
// start from it instead of drawing the graph again.
let lastGraphFrame = null;
let gesturePreviewShown = false;

function noteGraphFrameDrawn(syncUi, width, height, plan) {
  if (!syncUi) return;
  gesturePreviewShown = false;
  const view = state.view;
  lastGraphFrame = {
    width, height, scale: readViewScale(), panX: Number(view.panX) || 0, panY: Number(view.panY) || 0,
    labels: plan ? { ...plan, occupancy: null } : null,
  };
}

function readLastGraphFrame() {
  return lastGraphFrame;
}

// The canvas no longer shows the last full frame (it was cleared).
function forgetLastGraphFrame() {
  lastGraphFrame = null;
}

// A gesture preview was drawn over the last full frame; a full frame is still owed.
function noteGesturePreviewDrawn() {
  lastGraphFrame = null;
  gesturePreviewShown = true;
}

function isGesturePreviewShown() {
  return gesturePreviewShown;
}

// The surface and the grid under the graph, in canvas pixels.
function drawGraphBackdrop(width, height) {
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = getThemeTokenColor("--surface", themed("#1f2c40", "#fcfcfa"));
  ctx.fillRect(0, 0, width, height);
  if (state.settings && state.settings.showGrid === true && typeof drawViewportGrid === "function") {
    drawViewportGrid(width, height);
  }
}

function drawGraphFrame(syncUi) {
  const { width, height } = readCanvasSize();
  noteGraphFrameDrawn(syncUi, width, height, null);
  const graph = state.graph;
  const nodeCount = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder.length : 0;
  if (nodeCount === 0) {
    drawGraphBackdrop(width, height);
    if (!hasCustomElements()) {
      drawEmptyWorkspaceHint(width, height);
    } else {
      applyViewTransform();
      drawCustomElementsLayer();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
    }
    positionInlineEditor(syncUi);
    return;
  }
  applyViewTransform();
  const textOptions = resolveGraphTextOptions();
  const work = readFramePlans(textOptions, syncUi);
  drawGraphFlowLayer(work.frame, work.texts, width, height, syncUi);
  applyViewTransform();
  drawNodes();
  drawLabels(work.plan);
  drawCustomElementsLayer();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  noteGraphFrameDrawn(syncUi, width, height, work.plan);
  positionInlineEditor(syncUi);
}

// ---- Kept frame plans ---------------------------------------------------------------------

// The label plan and the flow-text plan of the last full frame on the main canvas, kept with a
// record of everything they were made from: the flows of the frame (kept themselves while their
// own sources stay, see collectFrameEdgeEntries), the text options, the view, fonts and theme,
// what is selected, hovered or traced, every visible node's place, size and label fields, each
// flow's texts, and the label anchors remembered. A frame whose record matches (a draw with
// nothing changed, a rebuild that kept the graph) draws them instead of planning again.
let keptFramePlans = null;

// Drops every plan and flow list kept for the next frame, and what label plans keep.
function dropKeptFrameWork() {
  keptFramePlans = null;
  if (typeof dropKeptFrameEdges === "function") dropKeptFrameEdges();
  if (typeof dropKeptLabelPlanWork === "function") dropKeptLabelPlanWork();
}

// The label plan, the frame's flows and their accepted texts; kept ones when nothing they are
// made from changed (only frames on the main canvas keep theirs).
function readFramePlans(textOptions, keep) {
  const frame = collectFrameEdgeEntries(textOptions);
  const record = keep ? describeFramePlanSources(frame, textOptions) : null;
  const kept = keptFramePlans;
  if (record && kept && sameList(kept.record, record) && sameVisibleNodeMarks(kept.nodes)
    && sameFlowTextSources(kept.flowTexts, frame.entries) && sameLabelAnchorMemory(kept.anchors)) {
    recordRenderCounter("keptFramePlans");
    return kept.work;
  }
  const anchorsBefore = record ? takeLabelAnchorMemory() : null;
  const work = planFrameTexts(frame, textOptions);
  if (!record) return work;
  // A plan that changed the anchors remembered may choose otherwise when made again from them:
  // only one that left them as they were is its own result next time.
  const steady = keepFramePlansIfSteady(record, work, anchorsBefore);
  if (!steady) armFramePlansSettle();
  return work;
}

function planFrameTexts(frame, textOptions) {
  const plan = buildGraphLabelRenderPlan(textOptions);
  const texts = buildEdgeAnnotationRenderPlan(frame.entries, readEdgeTextOccupancy(plan.occupancy, textOptions), { ...textOptions, drawnEdgeCount: frame.drawableCount });
  return { plan, frame, texts };
}

function keepFramePlansIfSteady(record, work, anchorsBefore) {
  const steady = sameLabelAnchorMemory(anchorsBefore);
  keptFramePlans = steady
    ? { record, work, anchors: anchorsBefore, nodes: takeVisibleNodeMarks(), flowTexts: takeFlowTextSources(work.frame.entries) }
    : null;
  return steady;
}

// A frame whose plan moved some labels keeps nothing: the next frame plans again from the anchors
// it left, and may place labels otherwise. That plan is made ahead, when the page is idle and no
// frame is due, and kept if it leaves the anchors as they were (then it is what the next frame
// would make); otherwise the anchors are put back, so the next frame plans from the same ones.
let framePlansSettleArmed = false;

// Where the page has no idle callbacks the next frame plans as before. The plan runs only in a
// long idle period (no frame pending): it takes tens of milliseconds, and run between frames, or
// forced by a timeout, it would hold back the answer to the user's next action.
const FRAME_PLANS_SETTLE_MIN_IDLE_MS = 40;

function armFramePlansSettle() {
  if (framePlansSettleArmed || typeof requestIdleCallback !== "function") return;
  framePlansSettleArmed = true;
  requestIdleCallback((deadline) => {
    framePlansSettleArmed = false;
    if (deadline && typeof deadline.timeRemaining === "function" && deadline.timeRemaining() < FRAME_PLANS_SETTLE_MIN_IDLE_MS) {
      armFramePlansSettle();
      return;
    }
    settleFramePlans();
  });
}

function settleFramePlans() {
  const ui = state.ui;
  if (keptFramePlans || !ctx || !dom.canvas || ui.renderPending) return;
  // A frame still to come (a time slider waits before it rebuilds) plans for itself.
  if (typeof graphFrameStillToCome === "function" && graphFrameStillToCome()) return;
  const graph = state.graph;
  if (!(graph && Array.isArray(graph.visibleNodeOrder) && graph.visibleNodeOrder.length > 0)) return;
  // Only what a full frame on the main canvas would find: no gesture preview is on screen.
  if (isGesturePreviewShown() || !lastGraphFrame) return;
  withGraphFrameMemo(() => {
    const textOptions = resolveGraphTextOptions();
    const frame = collectFrameEdgeEntries(textOptions);
    const record = describeFramePlanSources(frame, textOptions);
    const anchorsBefore = takeLabelAnchorMemory();
    const work = planFrameTexts(frame, textOptions);
    if (!keepFramePlansIfSteady(record, work, anchorsBefore)) restoreLabelAnchorMemory(anchorsBefore);
  });
}

function restoreLabelAnchorMemory(taken) {
  graphNodeLabelAnchorMemory.clear();
  for (let i = 0; i < taken.keys.length; i += 1) graphNodeLabelAnchorMemory.set(taken.keys[i], taken.values[i]);
}

function readTracedIds(path) {
  return path && typeof path.forEach === "function" ? Array.from(path).join("\n") : "";
}

function describeFramePlanSources(frame, textOptions) {
  const graph = state.graph || null;
  const view = state.view;
  const ui = state.ui;
  const order = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : null;
  const shown = graph && graph.visibleNodeIds && typeof graph.visibleNodeIds.has === "function" ? graph.visibleNodeIds : null;
  const { width, height } = readCanvasSize();
  return [
    dom.canvas, ctx, graph, frame, order, order ? order.length : -1, shown, shown ? shown.size : -1,
    textOptions.forceAllLabels, textOptions.forceAllAnnotations, textOptions.allowOverlap, textOptions.includeOffscreen,
    width, height, readViewScale(), Number(view.panX) || 0, Number(view.panY) || 0,
    renderFontScale(), renderIsDark(), getThemeTokenColor("--font-ui", ""), textWidthCacheEpoch, readChipTextEpoch(),
    view.selectedNodeId, view.selectedEdgeId, ui.hoveredGraphNodeId, ui.hoveredGraphEdgeId,
    readTracedIds(view.traceNodePath), readTracedIds(view.traceEdgePath),
  ];
}

// Every visible node with its place, size and the fields its label is made from (a cluster's
// name is read from elsewhere, so its label text itself is kept).
function takeVisibleNodeMarks() {
  const graph = state.graph;
  const order = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  const fieldCount = NODE_LABEL_TEXT_FIELDS.length;
  const numbers = new Float64Array(3 * order.length);
  const fields = new Array(fieldCount * order.length);
  const names = [];
  for (let i = 0; i < order.length; i += 1) {
    const node = order[i];
    if (!node) continue;
    numbers[3 * i] = Number(node.x) || 0;
    numbers[3 * i + 1] = Number(node.y) || 0;
    numbers[3 * i + 2] = nodeRadiusUncached(node);
    for (let f = 0; f < fieldCount; f += 1) fields[fieldCount * i + f] = node[NODE_LABEL_TEXT_FIELDS[f]];
    if (node.virtual) names.push(i, resolveNodeDisplayLabel(node));
  }
  return { order: order.slice(), numbers, fields, names };
}

function sameVisibleNodeMarks(marks) {
  const graph = state.graph;
  const order = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  if (order.length !== marks.order.length) return false;
  const fieldCount = NODE_LABEL_TEXT_FIELDS.length;
  const { numbers, fields } = marks;
  for (let i = 0; i < order.length; i += 1) {
    const node = order[i];
    if (node !== marks.order[i]) return false;
    if (!node) continue;
    if (numbers[3 * i] !== (Number(node.x) || 0) || numbers[3 * i + 1] !== (Number(node.y) || 0) || numbers[3 * i + 2] !== nodeRadiusUncached(node)) return false;
    for (let f = 0; f < fieldCount; f += 1) if (fields[fieldCount * i + f] !== node[NODE_LABEL_TEXT_FIELDS[f]]) return false;
  }
  const names = marks.names;
  for (let k = 0; k < names.length; k += 2) {
    const node = order[names[k]];
    if (!node.virtual || resolveNodeDisplayLabel(node) !== names[k + 1]) return false;
  }
  return true;
}

// Each flow's texts and change mark, in the frame's order.
function takeFlowTextSources(entries) {
  const sources = new Array(3 * entries.length);
  for (let i = 0; i < entries.length; i += 1) {
    const edge = entries[i].edge;
    sources[3 * i] = edge.displayAmountText;
    sources[3 * i + 1] = edge.displayTimeText;
    sources[3 * i + 2] = edge.changeLikely === true;
  }
  return sources;
}

function sameFlowTextSources(sources, entries) {
  if (sources.length !== 3 * entries.length) return false;
  for (let i = 0; i < entries.length; i += 1) {
    const edge = entries[i].edge;
    if (sources[3 * i] !== edge.displayAmountText || sources[3 * i + 1] !== edge.displayTimeText || sources[3 * i + 2] !== (edge.changeLikely === true)) return false;
  }
  return true;
}

function takeLabelAnchorMemory() {
  return { keys: Array.from(graphNodeLabelAnchorMemory.keys()), values: Array.from(graphNodeLabelAnchorMemory.values()) };
}

function sameLabelAnchorMemory(taken) {
  if (!taken || taken.keys.length !== graphNodeLabelAnchorMemory.size) return false;
  let i = 0;
  for (const [key, value] of graphNodeLabelAnchorMemory) {
    if (key !== taken.keys[i] || value !== taken.values[i]) return false;
    i += 1;
  }
  return true;
}

function withGraphRenderTarget(targetCanvas, callback) {
  const targetCtx = targetCanvas && typeof targetCanvas.getContext === "function" ? acquireCanvasContext(targetCanvas) : null;
  if (!targetCtx || typeof callback !== "function") throw new Error(CANVAS_RENDER_TARGET_ERROR);
  const previousCanvas = dom.canvas;
  const previousCtx = ctx;
  dom.canvas = targetCanvas;
  ctx = targetCtx;
  try {
    return callback(targetCanvas, targetCtx);
  } finally {
    dom.canvas = previousCanvas;
    ctx = previousCtx;
  }
}

function renderGraphToCanvas(targetCanvas) {
  if (typeof flushPendingTextElementEditor === "function") flushPendingTextElementEditor();
  return withGraphRenderTarget(targetCanvas, () => renderGraph({ syncUi: false }));
}


// ---- Kept flow layer ----------------------------------------------------------------------

// The backdrop, flow lines and flow texts of the last full frame on the main canvas are kept in a
// canvas of its size, with a record of everything they were drawn from. Most actions (a select, a
// rename) change none of them: the next frame copies the layer instead of drawing every flow and
// text on screen again.
// Per flow line: count, selected, curve kind, ends, arrow direction and two control points.
const FLOW_LAYER_LINE_FIELDS = 13;
// Per flow text: place, angle and badge.
const FLOW_LAYER_TEXT_FIELDS = 4;

let keptFlowLayer = null;
let keptFlowLayerUnavailable = false;

function dropKeptFlowLayer() {
  if (keptFlowLayer) keptFlowLayer.record = null;
}

// What the backdrop, flow lines and flow texts of a frame are drawn from. Most frames describe
// what the last one did: with `before` given, its values are compared as they are worked out and
// `before` itself is returned while nothing differs, so an unchanged frame makes no new arrays.
function describeFlowLayer(width, height, entries, texts, before) {
  const view = state.view;
  const grid = Boolean(state.settings && state.settings.showGrid === true);
  const look = [
    width, height, readViewScale(), Number(view.panX) || 0, Number(view.panY) || 0, renderIsDark(), renderFontScale(), grid,
    getThemeTokenColor("--surface", ""), grid ? getThemeTokenColor("--line", "") : "", grid ? getThemeTokenColor("--line-strong", "") : "",
    // A font that arrives drops the measured widths and the painted glyphs with them.
    getThemeTokenColor("--font-ui", ""), textWidthCacheEpoch,
  ];
  const reuse = Boolean(before) && sameList(before.look, look) && before.lineIds.length === entries.length && before.textIds.length === texts.length;
  const selectedId = view.selectedEdgeId;
  let lineIds = reuse ? before.lineIds : new Array(entries.length);
  let lineColors = reuse ? before.lineColors : new Array(entries.length);
  let lines = reuse ? before.lines : new Float64Array(entries.length * FLOW_LAYER_LINE_FIELDS);
  let fresh = !reuse;
  for (let i = 0; i < entries.length; i += 1) {
    const entry = entries[i];
    const edge = entry.edge;
    const g = entry.geometry;
    const id = edge.id;
    const color = resolveEdgeColor(edge);
    const loop = g.isSelfLoop;
    const curved = !loop && g.isCurved;
    const count = Number(edge.count) || 0;
    const selected = id === selectedId ? 1 : 0;
    const kind = loop ? 2 : curved ? 1 : 0;
    const c1x = loop ? g.loopControl1X : curved ? g.controlX : 0;
    const c1y = loop ? g.loopControl1Y : curved ? g.controlY : 0;
    const c2x = loop ? g.loopControl2X : 0;
    const c2y = loop ? g.loopControl2Y : 0;
    const o = i * FLOW_LAYER_LINE_FIELDS;
    if (!fresh) {
      // A NaN differs from itself, as in sameList: a line drawn from one is drawn again.
      if (lineIds[i] === id && lineColors[i] === color && lines[o] === count && lines[o + 1] === selected && lines[o + 2] === kind
        && lines[o + 3] === g.startX && lines[o + 4] === g.startY && lines[o + 5] === g.endX && lines[o + 6] === g.endY
        && lines[o + 7] === g.arrowUx && lines[o + 8] === g.arrowUy && lines[o + 9] === c1x && lines[o + 10] === c1y
        && lines[o + 11] === c2x && lines[o + 12] === c2y) continue;
      // The first difference: what came before it is the same, the rest is written anew.
      lineIds = before.lineIds.slice();
      lineColors = before.lineColors.slice();
      lines = before.lines.slice();
      fresh = true;
    }
    lineIds[i] = id;
    lineColors[i] = color;
    lines[o] = count;
    lines[o + 1] = selected;
    lines[o + 2] = kind;
    lines[o + 3] = g.startX;
    lines[o + 4] = g.startY;
    lines[o + 5] = g.endX;
    lines[o + 6] = g.endY;
    lines[o + 7] = g.arrowUx;
    lines[o + 8] = g.arrowUy;
    lines[o + 9] = c1x;
    lines[o + 10] = c1y;
    lines[o + 11] = c2x;
    lines[o + 12] = c2y;
  }
  let textIds = reuse ? before.textIds : new Array(texts.length);
  let textLines = reuse ? before.textLines : new Array(2 * texts.length);
  let textNumbers = reuse ? before.textNumbers : new Float64Array(texts.length * FLOW_LAYER_TEXT_FIELDS);
  let freshTexts = !reuse;
  for (let i = 0; i < texts.length; i += 1) {
    const d = texts[i];
    const o = i * FLOW_LAYER_TEXT_FIELDS;
    const badge = d.changeLikely ? 1 : 0;
    if (!freshTexts) {
      if (textIds[i] === d.edge.id && textLines[2 * i] === d.amountText && textLines[2 * i + 1] === d.timeText
        && textNumbers[o] === d.x && textNumbers[o + 1] === d.y && textNumbers[o + 2] === d.angle && textNumbers[o + 3] === badge) continue;
      textIds = before.textIds.slice();
      textLines = before.textLines.slice();
      textNumbers = before.textNumbers.slice();
      freshTexts = true;
    }
    textIds[i] = d.edge.id;
    textLines[2 * i] = d.amountText;
    textLines[2 * i + 1] = d.timeText;
    textNumbers[o] = d.x;
    textNumbers[o + 1] = d.y;
    textNumbers[o + 2] = d.angle;
    textNumbers[o + 3] = badge;
  }
  if (!fresh && !freshTexts) return before;
  return { look, lineIds, lineColors, lines, textIds, textLines, textNumbers };
}

function sameList(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// Whether the layer drawn from `before` shows what `after` describes: "keep" it, or draw "all" of it.
function planFlowLayerUpdate(before, after) {
  if (before && before === after) return { kind: "keep" };
  const same = Boolean(before) && sameList(before.look, after.look) && sameList(before.lineIds, after.lineIds)
    && sameList(before.lineColors, after.lineColors) && sameList(before.lines, after.lines)
    && sameList(before.textIds, after.textIds) && sameList(before.textLines, after.textLines)
    && sameList(before.textNumbers, after.textNumbers);
  return { kind: same ? "keep" : "all" };
}

// A canvas of the main canvas's size for the layer, or null where none can be made.
function readFlowLayerCanvas(width, height) {
  if (keptFlowLayerUnavailable) return null;
  let layer = keptFlowLayer;
  if (!layer) {
    const canvas = typeof document !== "undefined" && document && typeof document.createElement === "function" ? document.createElement("canvas") : null;
    const layerCtx = canvas ? acquireCanvasContext(canvas) : null;
    if (!layerCtx || typeof layerCtx.drawImage !== "function") {
      keptFlowLayerUnavailable = true;
      return null;
    }
    layer = { canvas, ctx: layerCtx, owner: null, record: null };
    keptFlowLayer = layer;
  }
  if (layer.canvas.width !== width) layer.canvas.width = width;
  if (layer.canvas.height !== height) layer.canvas.height = height;
  return layer;
}

function drawFlowLayerContent(entries, texts, colors) {
  drawEdgeLines(entries, colors);
  drawAcceptedEdgeAnnotations(texts);
}

// Backdrop, flow lines and flow texts of the frame on the current target, through the kept layer
// when the target is the main canvas.
function drawGraphFlowLayer(frame, texts, width, height, keep) {
  const layer = keep && width > 0 && height > 0 ? readFlowLayerCanvas(width, height) : null;
  const record = layer ? describeFlowLayer(width, height, frame.entries, texts, layer.owner === dom.canvas ? layer.record : null) : null;
  if (layer && layer.owner === dom.canvas && planFlowLayerUpdate(layer.record, record).kind === "keep") {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.drawImage(layer.canvas, 0, 0);
    // The nodes drawn next inherit what drawing the flows leaves: round caps and joins.
    if (frame.entries.length > 0) {
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
    }
    return;
  }
  drawGraphBackdrop(width, height);
  applyViewTransform();
  drawFlowLayerContent(frame.entries, texts, record ? record.lineColors : null);
  if (!layer) return;
  layer.record = null;
  try {
    layer.ctx.setTransform(1, 0, 0, 1, 0, 0);
    layer.ctx.clearRect(0, 0, width, height);
    layer.ctx.drawImage(dom.canvas, 0, 0);
  } catch {
    keptFlowLayerUnavailable = true;
    keptFlowLayer = null;
    return;
  }
  layer.owner = dom.canvas;
  layer.record = record;
}
