"use strict";
// The graph canvas: frame scheduling, the layered frame, theme colours and fonts, display names,
// the image cache, node and edge drawing, and the per-frame label plan.
// Pipeline: state.graph (rebuilt elsewhere) -> view transform -> label plan -> edges, nodes, labels.
//
// Contents, in file order (each section starts with a "// ---- Name" line):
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
  const font = readReferenceFont(weight || "");
  if (textWidthCacheSize > TEXT_WIDTH_CACHE_LIMIT) clearTextWidthCache();
  let widths = textWidthCache.get(font);
  if (!widths) {
    widths = new Map();
    textWidthCache.set(font, widths);
  }
  let width = widths.get(value);
  if (width === undefined) {
    const previous = ctx.font;
    ctx.font = font;
    width = Number(ctx.measureText(value).width) || 0;
    ctx.font = previous;
    widths.set(value, width);
    textWidthCacheSize += 1;
  }
  return (width * sizePx) / TEXT_WIDTH_REFERENCE_PX;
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

function clearTextWidthCache() {
  textWidthCache = new Map();
  textWidthCacheSize = 0;
}

// Runs `fn` with the frame memo in place (opening one when none is), so that theme look-ups,
// token colours and edge geometry are computed once per frame or per plan.
function withGraphFrameMemo(fn) {
  if (graphFrameMemo) return fn();
  graphFrameMemo = {
    theme: new Map(), tokenColors: new Map(), geometry: new Map(), edgeEntries: new Map(), edgeTexts: { waived: new Map(), ruled: new Map() }, referenceFonts: new Map(),
    edgeColors: new Map(), dark: null,
  };
  try {
    return fn();
  } finally {
    graphFrameMemo = null;
  }
}

if (typeof document !== "undefined" && document.fonts && typeof document.fonts.addEventListener === "function") {
  // Widths measured with a fallback face are wrong once the page font arrives.
  document.fonts.addEventListener("loadingdone", () => {
    clearTextWidthCache();
    clearEdgeTextSprites();
    requestRender(false);
  });
}

// ---- Scheduling ---------------------------------------------------------------------------

function requestRender(resetProgressive, options) {
  const opts = options && typeof options === "object" ? options : {};
  const panPreview = opts.panPreview === true && state.view.isPanning === true;
  if (!panPreview && typeof discardGraphPanCache === "function") discardGraphPanCache();
  recordRenderCounter("graphRenderRequests");
  const ui = state.ui;
  if (ui.renderPending) {
    if (!panPreview) ui.renderPanPreviewPending = false;
    return;
  }
  ui.renderPending = true;
  ui.renderPanPreviewPending = panPreview;
  ui.renderRafId = renderRequestAnimationFrame(runScheduledRender);
}

function runScheduledRender() {
  const ui = state.ui;
  ui.renderPending = false;
  ui.renderRafId = null;
  const fromCache = ui.renderPanPreviewPending === true && state.view.isPanning === true;
  ui.renderPanPreviewPending = false;
  recordRenderCounter("graphRenders");
  if (fromCache && typeof renderPannedGraph === "function" && renderPannedGraph()) return;
  renderGraph();
}

function flushPendingRender() {
  const ui = state.ui;
  if (ui.renderPending && typeof ui.renderRafId === "number") renderCancelAnimationFrame(ui.renderRafId);
  ui.renderPending = false;
  ui.renderRafId = null;
  ui.renderPanPreviewPending = false;
  if (typeof discardGraphPanCache === "function") discardGraphPanCache();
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

function drawGraphFrame(syncUi) {
  const { width, height } = readCanvasSize();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = getThemeTokenColor("--surface", themed("#1f2c40", "#fcfcfa"));
  ctx.fillRect(0, 0, width, height);
  if (state.settings && state.settings.showGrid === true && typeof drawViewportGrid === "function") {
    drawViewportGrid(width, height);
  }
  const graph = state.graph;
  const nodeCount = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder.length : 0;
  if (nodeCount === 0) {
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
  const plan = buildGraphLabelRenderPlan(textOptions);
  drawEdges(plan.occupancy, textOptions);
  drawNodes();
  drawLabels(plan);
  drawCustomElementsLayer();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  positionInlineEditor(syncUi);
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

// ---- Display names ------------------------------------------------------------------------

function renderCleanText(value) {
  return value === null || value === undefined ? "" : String(value).trim();
}

function formatAttributionDisplayLabel(label, address, fallbackId) {
  return formatSavedAttributionLabelForAddress(label, address || fallbackId);
}

function isCoinbaseNode(node) {
  if (typeof isBitcoinCoinbaseIdentity !== "function") return false;
  return isBitcoinCoinbaseIdentity(node.id || node.address, node.chainCode);
}

function resolveNodeDisplayLabel(node) {
  if (!node) return "";
  if (node.virtual) {
    return resolveClusterDisplayLabel(node);
  }
  if (isCoinbaseNode(node)) return BITCOIN_COINBASE_MINING_LABEL;
  const userLabel = renderCleanText(node.userLabel);
  if (userLabel) return userLabel;
  const csvLabel = renderCleanText(node.csvLabel);
  if (csvLabel) return csvLabel;
  const apiLabel = renderCleanText(node.apiLabel);
  if (apiLabel) return formatAttributionDisplayLabel(apiLabel, node.address, node.id);
  const id = String(node.id ?? "");
  if (typeof isBridgeNodeIdentity === "function" && isBridgeNodeIdentity(id) && typeof formatBridgeNodeDisplayLabel === "function") {
    return formatBridgeNodeDisplayLabel(id);
  }
  return shortAddress(node.address || id);
}

function findGraphNodeForAddress(labelKey, address) {
  const nodes = state.graph && state.graph.nodes;
  if (!nodes || typeof nodes.get !== "function") return null;
  for (const key of [labelKey, address]) {
    const node = key ? nodes.get(key) : null;
    if (node && !node.virtual) return node;
  }
  return null;
}

function resolveAddressDisplayLabel(address, options) {
  const opts = options && typeof options === "object" ? options : {};
  const normalized = normalizeAddress(address);
  if (!normalized) return opts.emptyText !== undefined && opts.emptyText !== null ? String(opts.emptyText) : "-";
  const network = renderCleanText(opts.networkKey) || renderCleanText(opts.chain);
  if (isBitcoinCoinbaseIdentity(address, network)) {
    return BITCOIN_COINBASE_MINING_LABEL;
  }
  const labelKey = normalizeLabelIdentity(address, network);
  const node = findGraphNodeForAddress(labelKey, normalized);
  if (node) return resolveNodeDisplayLabel(node);
  const manual = renderCleanText(resolveLocalLabel(state.labels, labelKey, network));
  if (manual) return manual;
  const imported = renderCleanText(resolveImportedLabelForAddress(labelKey));
  if (imported) return imported;
  const saved = renderCleanText(resolveSavedAttributionLabelForAddress(normalized, { networkKey: opts.networkKey, chainCode: opts.chain }));
  if (saved) return formatAttributionDisplayLabel(saved, normalized, labelKey);
  return opts.useFullAddress === true ? normalized : shortAddress(normalized);
}

// ---- Image cache --------------------------------------------------------------------------

function resolveAllowedImageSource(source) {
  if (typeof sanitizeCustomElementImageSrc === "function") {
    const sanitized = sanitizeCustomElementImageSrc(source);
    if (sanitized) return String(sanitized);
  }
  const match = ELEMENT_ICON_SOURCE_PATTERN.exec(String(source ?? "").trim());
  return match ? match[1] : "";
}

function getElementImageFromCache(source) {
  const allowed = resolveAllowedImageSource(source);
  if (!allowed) return null;
  const ui = state.ui;
  if (!ui.elementImageCache || typeof ui.elementImageCache !== "object") ui.elementImageCache = {};
  const cache = ui.elementImageCache;
  if (Object.prototype.hasOwnProperty.call(cache, allowed)) return cache[allowed];
  if (typeof Image !== "function") return null;
  const image = new Image();
  image.referrerPolicy = "no-referrer";
  image.onload = () => requestRender(false);
  cache[allowed] = image;
  image.src = allowed;
  return image;
}

function isLoadedImage(image) {
  return Boolean(image) && image.complete === true && Number(image.naturalWidth) > 0;
}

// ---- Node size, shape and colour ----------------------------------------------------------

function getNodeStyleOverride(id) {
  const overrides = state.nodeStyleOverrides;
  if (!overrides || typeof overrides !== "object" || !Object.prototype.hasOwnProperty.call(overrides, id)) return null;
  const entry = overrides[id];
  return entry && typeof entry === "object" ? entry : null;
}

function getEdgeStyleOverride(id) {
  const overrides = state.edgeStyleOverrides;
  if (!overrides || typeof overrides !== "object" || !Object.prototype.hasOwnProperty.call(overrides, id)) return null;
  const entry = overrides[id];
  return entry && typeof entry === "object" ? entry : null;
}

function clampNodeSize(value) {
  return Math.min(30, Math.max(4, value));
}

function readOverrideSize(override) {
  if (!override || override.size === null || override.size === undefined || override.size === "") return null;
  const size = Number(override.size);
  return Number.isFinite(size) ? size : null;
}

function nodeRadius(node) {
  if (!node) return 6;
  const size = readOverrideSize(getNodeStyleOverride(node.id));
  if (size !== null) return clampNodeSize(size);
  if (node.virtual) {
    const members = Number(node.virtualMembers) > 0 ? Number(node.virtualMembers) : 1;
    return 7 + Math.min(8, 2.4 * Math.log2(members + 1));
  }
  const activity = (Number(node.inTx) || 0) + (Number(node.outTx) || 0);
  const radius = 6 + Math.min(9, 2.2 * Math.log2(activity + 1));
  const manual = state.manualNodes && typeof state.manualNodes === "object"
    && Object.prototype.hasOwnProperty.call(state.manualNodes, node.id);
  return manual ? Math.max(MANUAL_NODE_MIN_RADIUS, radius) : radius;
}

function getNodeContextSize(node) {
  if (!node) return 10;
  const size = readOverrideSize(getNodeStyleOverride(node.id));
  if (size !== null) return clampNodeSize(size);
  return clampNodeSize(Math.round(nodeRadius(node)));
}

function normalizeNodeShape(value) {
  const shape = String(value ?? "").trim().toLowerCase();
  if (shape === "rectangle") return "square";
  return NODE_SHAPES.includes(shape) ? shape : "circle";
}

function isBridgeNode(node) {
  if (!node || typeof isBridgeNodeIdentity !== "function") return false;
  return isBridgeNodeIdentity(node.id) || isBridgeNodeIdentity(node.address);
}

function getNodeShape(node, sameNetworkCrossChainRectangleNodes) {
  if (!node) return "circle";
  const override = getNodeStyleOverride(node.id);
  const overrideShape = override ? renderCleanText(override.shape) : "";
  if (overrideShape) return normalizeNodeShape(overrideShape);
  if (isBridgeNode(node)) return "hexagon";
  if (sameNetworkCrossChainRectangleNodes && sameNetworkCrossChainRectangleNodes.has(node.id)) return "rectangle";
  return "circle";
}

function tracePolygon(points) {
  ctx.moveTo(points[0], points[1]);
  for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
  ctx.closePath();
}

function regularPolygonPoints(x, y, count, radiusAt) {
  const points = [];
  for (let i = 0; i < count; i += 1) {
    const angle = -Math.PI / 2 + (i * 2 * Math.PI) / count;
    const r = radiusAt(i);
    points.push(x + Math.cos(angle) * r, y + Math.sin(angle) * r);
  }
  return points;
}

function drawNodeGeometryPath(x, y, radius, shape) {
  const r = radius;
  ctx.beginPath();
  switch (normalizeNodeShape(shape)) {
    case "square":
      ctx.rect(x - r, y - r, 2 * r, 2 * r);
      break;
    case "triangle":
      tracePolygon([x, y - r, x + 0.92 * r, y + 0.84 * r, x - 0.92 * r, y + 0.84 * r]);
      break;
    case "star":
      tracePolygon(regularPolygonPoints(x, y, 10, (i) => (i % 2 === 0 ? r : 0.46 * r)));
      break;
    case "hexagon":
      tracePolygon(regularPolygonPoints(x, y, 6, () => r));
      break;
    default:
      ctx.arc(x, y, r, 0, Math.PI * 2);
  }
}

function normalizeHexColor(value) {
  const text = String(value ?? "").trim();
  return /^#[0-9a-f]{6}$/i.test(text) ? text.toLowerCase() : "";
}

function findLowestDatasetColor(node) {
  const datasets = node && node.datasets;
  const byId = state.graph && state.graph.datasetById;
  if (!datasets || !byId || typeof byId.get !== "function") return "";
  let bestId = Infinity;
  let bestColor = "";
  for (const id of datasets) {
    const dataset = byId.get(id);
    if (!dataset) continue;
    const numeric = Number(id);
    if (numeric < bestId) {
      bestId = numeric;
      bestColor = renderCleanText(dataset.color);
    }
  }
  return bestColor;
}

function resolveNodeColor(node) {
  const override = node ? normalizeHexColor(getNodeStyleOverride(node.id) && getNodeStyleOverride(node.id).color) : "";
  if (override) return override;
  if (isBridgeNode(node)) return themed("rgba(38, 54, 77, 0.96)", "rgba(239, 244, 251, 0.98)");
  if (node && node.virtual) return themed("rgba(221, 148, 67, 0.95)", "rgba(154, 104, 44, 0.95)");
  const datasetColor = findLowestDatasetColor(node);
  if (datasetColor) return hexToRgba(datasetColor, 0.93);
  return themed("#3a86ff", "#1a6a7a");
}

function defaultNodeColorHex(node) {
  if (!node) return themed("#3a86ff", "#1a6a7a");
  if (isBridgeNode(node)) return themed("#26364d", "#eff4fb");
  if (node.virtual) return themed("#dd9443", "#9a682c");
  return normalizeHexColor(findLowestDatasetColor(node)) || themed("#3a86ff", "#1a6a7a");
}

function getEdgeTokenColorHex(token) {
  const key = String(token ?? "").trim().toUpperCase() || "UNKNOWN";
  const memo = graphFrameMemo && graphFrameMemo.tokenColors;
  if (memo && memo.has(key)) return memo.get(key);
  const palette = state.tokenPalette && typeof state.tokenPalette === "object" ? state.tokenPalette : {};
  let color = Object.prototype.hasOwnProperty.call(palette, key) ? normalizeHexColor(palette[key]) : "";
  if (!color) {
    const hash = hashString(key);
    color = TOKEN_COLORS[Math.abs(hash) % TOKEN_COLORS.length];
  }
  if (memo) memo.set(key, color);
  return color;
}

function edgeTokenText(edge) {
  return renderCleanText(edge && edge.displayToken) || renderCleanText(edge && edge.tokenKey);
}

function isEdgeOnTrace(edge) {
  const path = state.view && state.view.traceEdgePath;
  return Boolean(edge && path && typeof path.has === "function" && path.has(edge.id));
}

function resolveEdgeColor(edge) {
  if (isEdgeOnTrace(edge)) return themed("rgba(255, 107, 107, 0.94)", "rgba(201, 58, 58, 0.94)");
  const dark = renderIsDark();
  const override = edge ? normalizeHexColor(getEdgeStyleOverride(edge.id) && getEdgeStyleOverride(edge.id).color) : "";
  if (override) return hexToRgba(override, dark ? 0.88 : 0.78);
  const hex = getEdgeTokenColorHex(edgeTokenText(edge));
  const memo = graphFrameMemo && graphFrameMemo.edgeColors;
  if (!memo) return hexToRgba(hex, dark ? 0.82 : 0.72);
  let color = memo.get(hex);
  if (color === undefined) {
    color = hexToRgba(hex, dark ? 0.82 : 0.72);
    memo.set(hex, color);
  }
  return color;
}

function defaultEdgeColorHex(edge) {
  if (!edge) return themed("#7f95b9", "#5f728d");
  return getEdgeTokenColorHex(edgeTokenText(edge));
}

// ---- Edge widths and geometry -------------------------------------------------------------

function edgeThickness(count) {
  const n = Math.max(0, Number(count) || 0);
  return 1 + 1.2 * Math.log2(n + 1);
}

function edgeArrowDimensions(count) {
  const n = Math.max(0, Number(count) || 0);
  const width = edgeThickness(n);
  return {
    length: Math.max(4.5 + 0.35 * Math.min(n, 6), 3.5 + 0.9 * width),
    spread: Math.max(0.72, 0.6 + 0.06 * width),
  };
}

function lookupGraphNode(id) {
  const nodes = state.graph && state.graph.nodes;
  return nodes && typeof nodes.get === "function" ? nodes.get(id) || null : null;
}

// Edge -> the id its reverse would have, with the ends it was made from. Asked for every edge of
// every frame; building and hashing the long id anew each time cost more than the rest of the test.
const reverseEdgeIds = new WeakMap();

function readReverseEdgeId(edge) {
  const known = reverseEdgeIds.get(edge);
  if (known && known.from === edge.from && known.to === edge.to) return known.id;
  const id = `${edge.to}->${edge.from}`;
  reverseEdgeIds.set(edge, { from: edge.from, to: edge.to, id });
  return id;
}

function isVisibleReverseEdge(edge) {
  const ids = state.graph && state.graph.visibleEdgeIds;
  if (!ids || typeof ids.has !== "function") return false;
  const reverseId = readReverseEdgeId(edge);
  if (!ids.has(reverseId)) return false;
  const reverse = state.graph.edges && state.graph.edges.get(reverseId);
  return !reverse || (reverse.from === edge.to && reverse.to === edge.from);
}

function computeSelfLoopGeometry(node, scale) {
  const r = nodeRadius(node);
  const reach = 86 / scale;
  const lift = 122 / scale;
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  const startAngle = 0.24 * Math.PI;
  const endAngle = -0.34 * Math.PI;
  const endX = x + r * Math.cos(endAngle);
  const endY = y + r * Math.sin(endAngle);
  const c2x = x + r + reach;
  const c2y = y - r - lift;
  let dx = endX - c2x;
  let dy = endY - c2y;
  const length = Math.hypot(dx, dy) || 1;
  dx /= length;
  dy /= length;
  return {
    startX: x + r * Math.cos(startAngle),
    startY: y + r * Math.sin(startAngle),
    endX,
    endY,
    ux: dx,
    uy: dy,
    isCurved: false,
    controlX: null,
    controlY: null,
    isSelfLoop: true,
    loopControl1X: x + r + 0.72 * reach,
    loopControl1Y: y + r + 0.16 * lift,
    loopControl2X: c2x,
    loopControl2Y: c2y,
    loopAnnotationT: 0.49,
    loopAnnotationOffsetX: 28 / scale,
    loopAnnotationOffsetY: -24 / scale,
    arrowUx: dx,
    arrowUy: dy,
  };
}

function computeEdgeLineGeometry(edge) {
  if (!edge) return null;
  const memo = graphFrameMemo && graphFrameMemo.geometry;
  if (memo && memo.has(edge.id)) return memo.get(edge.id);
  const geometry = computeEdgeLineGeometryUncached(edge);
  if (memo) memo.set(edge.id, geometry);
  return geometry;
}

function computeEdgeLineGeometryUncached(edge) {
  const source = lookupGraphNode(edge.from);
  const target = lookupGraphNode(edge.to);
  if (!source || !target) return null;
  const scale = readViewScale();
  if (edge.from === edge.to) return computeSelfLoopGeometry(source, scale);
  const sx = Number(source.x) || 0;
  const sy = Number(source.y) || 0;
  const tx = Number(target.x) || 0;
  const ty = Number(target.y) || 0;
  const dx = tx - sx;
  const dy = ty - sy;
  const length = Math.hypot(dx, dy);
  if (length < 0.001) return null;
  const ux = dx / length;
  const uy = dy / length;
  let px = 0;
  let py = 0;
  let sign = 0;
  if (isVisibleReverseEdge(edge)) {
    const senderIsAnchor = edge.from < edge.to;
    const anchorSender = senderIsAnchor ? source : target;
    const anchorReceiver = senderIsAnchor ? target : source;
    const ax = (Number(anchorReceiver.x) || 0) - (Number(anchorSender.x) || 0);
    const ay = (Number(anchorReceiver.y) || 0) - (Number(anchorSender.y) || 0);
    const anchorLength = Math.hypot(ax, ay);
    if (anchorLength >= 0.001) {
      px = -ay / anchorLength;
      py = ax / anchorLength;
      sign = senderIsAnchor ? -1 : 1;
    }
  }
  const offsetX = (px * sign * 16) / scale;
  const offsetY = (py * sign * 16) / scale;
  const sourceRadius = nodeRadius(source);
  const targetRadius = nodeRadius(target) + 4;
  const startX = sx + ux * sourceRadius + offsetX;
  const startY = sy + uy * sourceRadius + offsetY;
  const endX = tx - ux * targetRadius + offsetX;
  const endY = ty - uy * targetRadius + offsetY;
  const geometry = {
    startX, startY, endX, endY, ux, uy,
    isCurved: false, controlX: null, controlY: null,
    isSelfLoop: false,
    loopControl1X: null, loopControl1Y: null, loopControl2X: null, loopControl2Y: null,
    loopAnnotationT: null, loopAnnotationOffsetX: null, loopAnnotationOffsetY: null,
    arrowUx: ux, arrowUy: uy,
  };
  if (sign !== 0) {
    geometry.isCurved = true;
    geometry.controlX = (startX + endX) / 2 + (px * sign * 24) / scale;
    geometry.controlY = (startY + endY) / 2 + (py * sign * 24) / scale;
    const ax = endX - geometry.controlX;
    const ay = endY - geometry.controlY;
    const arrowLength = Math.hypot(ax, ay);
    if (arrowLength >= 0.001) {
      geometry.arrowUx = ax / arrowLength;
      geometry.arrowUy = ay / arrowLength;
    }
  }
  return geometry;
}

function quadraticPoint(a, c, b, t) {
  const m = 1 - t;
  return m * m * a + 2 * m * t * c + t * t * b;
}

function cubicPoint(a, c1, c2, b, t) {
  const m = 1 - t;
  return m * m * m * a + 3 * m * m * t * c1 + 3 * m * t * t * c2 + t * t * t * b;
}

function sampleEdgeLinePoint(line, t) {
  if (line.isSelfLoop) {
    return {
      x: cubicPoint(line.startX, line.loopControl1X, line.loopControl2X, line.endX, t),
      y: cubicPoint(line.startY, line.loopControl1Y, line.loopControl2Y, line.endY, t),
    };
  }
  if (line.isCurved) {
    return { x: quadraticPoint(line.startX, line.controlX, line.endX, t), y: quadraticPoint(line.startY, line.controlY, line.endY, t) };
  }
  return { x: line.startX + (line.endX - line.startX) * t, y: line.startY + (line.endY - line.startY) * t };
}

// sampleEdgeLinePoint's x and y without the point object: asked for every sample of every flow.
function sampleEdgeLineX(line, t) {
  if (line.isSelfLoop) return cubicPoint(line.startX, line.loopControl1X, line.loopControl2X, line.endX, t);
  if (line.isCurved) return quadraticPoint(line.startX, line.controlX, line.endX, t);
  return line.startX + (line.endX - line.startX) * t;
}

function sampleEdgeLineY(line, t) {
  if (line.isSelfLoop) return cubicPoint(line.startY, line.loopControl1Y, line.loopControl2Y, line.endY, t);
  if (line.isCurved) return quadraticPoint(line.startY, line.controlY, line.endY, t);
  return line.startY + (line.endY - line.startY) * t;
}

function buildEdgeScreenSegments(edge, line) {
  if (!edge || !line) return [];
  const samples = line.isSelfLoop ? 17 : line.isCurved ? 11 : 2;
  const scale = readViewScale();
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  const segments = [];
  let previousX = 0;
  let previousY = 0;
  for (let i = 0; i < samples; i += 1) {
    const t = i / (samples - 1);
    const x = sampleEdgeLineX(line, t) * scale + panX;
    const y = sampleEdgeLineY(line, t) * scale + panY;
    if (i > 0) segments.push({ x1: previousX, y1: previousY, x2: x, y2: y, edgeId: edge.id, from: edge.from, to: edge.to, seen: 0 });
    previousX = x;
    previousY = y;
  }
  return segments;
}

// Grid of square cells keyed by column and row; shared by the segment index and the occupancy grid.
function gridCellKey(col, row) {
  return (col + 1048576) * 4194304 + (row + 1048576);
}

function forEachGridCell(cellSize, left, top, right, bottom, visit) {
  const c0 = Math.floor(left / cellSize);
  const c1 = Math.floor(right / cellSize);
  const r0 = Math.floor(top / cellSize);
  const r1 = Math.floor(bottom / cellSize);
  for (let c = c0; c <= c1; c += 1) {
    for (let r = r0; r <= r1; r += 1) visit(gridCellKey(c, r));
  }
}

// Visits every grid cell a segment passes through (a grid walk; at an exact corner both
// neighbouring cells are visited too, so no touching cell is missed).
function forEachSegmentCell(cellSize, x1, y1, x2, y2, visit) {
  let col = Math.floor(x1 / cellSize);
  let row = Math.floor(y1 / cellSize);
  const endCol = Math.floor(x2 / cellSize);
  const endRow = Math.floor(y2 / cellSize);
  const dx = x2 - x1;
  const dy = y2 - y1;
  const stepCol = dx > 0 ? 1 : dx < 0 ? -1 : 0;
  const stepRow = dy > 0 ? 1 : dy < 0 ? -1 : 0;
  const deltaX = stepCol ? cellSize / Math.abs(dx) : Infinity;
  const deltaY = stepRow ? cellSize / Math.abs(dy) : Infinity;
  let nextX = stepCol > 0 ? ((col + 1) * cellSize - x1) / dx : stepCol < 0 ? (col * cellSize - x1) / dx : Infinity;
  let nextY = stepRow > 0 ? ((row + 1) * cellSize - y1) / dy : stepRow < 0 ? (row * cellSize - y1) / dy : Infinity;
  visit(gridCellKey(col, row));
  let guard = Math.abs(endCol - col) + Math.abs(endRow - row) + 1;
  while ((col !== endCol || row !== endRow) && guard > 0) {
    guard -= 1;
    if (nextX < nextY) {
      col += stepCol;
      nextX += deltaX;
    } else if (nextY < nextX) {
      row += stepRow;
      nextY += deltaY;
    } else {
      visit(gridCellKey(col + stepCol, row));
      visit(gridCellKey(col, row + stepRow));
      col += stepCol;
      row += stepRow;
      nextX += deltaX;
      nextY += deltaY;
    }
    visit(gridCellKey(col, row));
  }
}

// Calls visit(entry) once per distinct entry filed in the grid cells the rectangle r covers,
// marking each with the walk's stamp in its `seen` field; a true return stops the walk.
function walkGridEntries(cells, size, r, stamp, visit) {
  const c0 = Math.floor(r.left / size);
  const c1 = Math.floor(r.right / size);
  const r0 = Math.floor(r.top / size);
  const r1 = Math.floor(r.bottom / size);
  for (let c = c0; c <= c1; c += 1) {
    for (let row = r0; row <= r1; row += 1) {
      const cell = cells.get(gridCellKey(c, row));
      if (!cell) continue;
      for (let i = 0; i < cell.length; i += 1) {
        const entry = cell[i];
        if (entry.seen === stamp) continue;
        entry.seen = stamp;
        if (visit(entry)) return;
      }
    }
  }
}

function createGraphEdgeSegmentIndex(cellSize) {
  const size = Math.max(32, Number(cellSize) || EDGE_SEGMENT_CELL_PX);
  const cells = new Map();
  let queryStamp = 0;
  return {
    cellSize: size,
    cells,
    // A new stamp for a walk over `cells` that marks visited segments in their `seen` field.
    nextStamp() {
      queryStamp += 1;
      return queryStamp;
    },
    // Files the segment into the cells it passes through: a query covering a stretch of it meets
    // it, and long flows do not fill every cell of their bounding box.
    add(segment) {
      if (!segment || ![segment.x1, segment.y1, segment.x2, segment.y2].every(Number.isFinite)) return;
      segment.seen = 0;
      forEachSegmentCell(size, segment.x1, segment.y1, segment.x2, segment.y2, (key) => {
        const cell = cells.get(key);
        if (!cell) cells.set(key, [segment]);
        else if (cell[cell.length - 1] !== segment) cell.push(segment);
      });
    },
    query(rect, padding) {
      const found = [];
      this.forEachNear(rect, padding, (segment) => {
        found.push(segment);
      });
      return found;
    },
    // Calls visit(segment) once for each segment query() would return, without building the list;
    // a true return from visit stops early.
    forEachNear(rect, padding, visit) {
      const r = normalizeOccupancyRect(rect, padding);
      if (!r) return;
      queryStamp += 1;
      walkGridEntries(cells, size, r, queryStamp, visit);
    },
  };
}

// ---- Same-network bridge operations -------------------------------------------------------

function readTransactionNetwork(tx) {
  const chain = getTransactionEffectiveChainCode(tx);
  if (!chain) return "";
  if (chain !== "evm") return chain;
  const raw = renderCleanText(tx.networkKey) || renderCleanText(tx.chain);
  const network = normalizeNodeNetwork(raw, chain);
  return network ? `evm:${network}` : "";
}

function transactionEndpointIds(tx) {
  return [getTxFromNodeId(tx), getTxToNodeId(tx)];
}

function buildSameNetworkCrossChainRectangleNodeIds(transactions) {
  const groups = new Map();
  for (const tx of Array.isArray(transactions) ? transactions : []) {
    if (!tx || typeof tx !== "object") continue;
    const provider = renderCleanText(tx.sourceProvider).toLowerCase();
    if (!SAME_NETWORK_BRIDGE_PROVIDERS.includes(provider)) continue;
    const lookup = cleanLabel(tx.sourceLookupKey).toLowerCase();
    const match = SAME_NETWORK_BRIDGE_KEY_PATTERN.exec(lookup);
    if (!match) continue;
    const key = `crosschain-op:${match[1]}`;
    let group = groups.get(key);
    if (!group) {
      group = { source: null, destination: null };
      groups.set(key, group);
    }
    if (!group[match[2]]) group[match[2]] = tx;
  }
  const ids = new Set();
  for (const group of groups.values()) {
    if (!group.source || !group.destination) continue;
    const a = readTransactionNetwork(group.source);
    const b = readTransactionNetwork(group.destination);
    if (!a || a !== b) continue;
    for (const tx of [group.source, group.destination]) {
      for (const id of transactionEndpointIds(tx)) if (id) ids.add(id);
    }
  }
  return ids;
}

// The set is kept until the transaction list changes. Besides a new list or a new length, any
// persisted change (an in-place edit of a transaction keeps both) bumps the persistence
// generation, so that is part of the key too.
function getSameNetworkCrossChainRectangleNodeIds() {
  const transactions = Array.isArray(state.transactions) ? state.transactions : [];
  const generation = Number(state.ui && state.ui.persistenceGeneration) || 0;
  const cache = sameNetworkRectangleCache;
  if (cache && cache.list === transactions && cache.length === transactions.length && cache.generation === generation) {
    return cache.ids;
  }
  const ids = buildSameNetworkCrossChainRectangleNodeIds(transactions);
  sameNetworkRectangleCache = { list: transactions, length: transactions.length, generation, ids };
  return ids;
}

// ---- Edge and node layers -----------------------------------------------------------------

function traceEdgeShaft(line, endX, endY) {
  ctx.beginPath();
  ctx.moveTo(line.startX, line.startY);
  if (line.isSelfLoop) ctx.bezierCurveTo(line.loopControl1X, line.loopControl1Y, line.loopControl2X, line.loopControl2Y, endX, endY);
  else if (line.isCurved) ctx.quadraticCurveTo(line.controlX, line.controlY, endX, endY);
  else ctx.lineTo(endX, endY);
}

function drawEdge(edge, line) {
  if (!edge || !line) return;
  const scale = readViewScale();
  const selected = state.view.selectedEdgeId === edge.id;
  const width = edgeThickness(edge.count);
  const arrow = edgeArrowDimensions(edge.count);
  const lineWidth = selected ? width + 2.1 : width;
  const arrowLength = (selected ? arrow.length * 1.22 : arrow.length) / scale;
  const spread = selected ? arrow.spread + 0.08 : arrow.spread;
  const shaftEndX = line.endX - line.arrowUx * arrowLength * 1.05;
  const shaftEndY = line.endY - line.arrowUy * arrowLength * 1.05;
  const color = resolveEdgeColor(edge);
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (selected) {
    traceEdgeShaft(line, shaftEndX, shaftEndY);
    ctx.lineWidth = (width + 4.8) / scale;
    ctx.strokeStyle = themed("rgba(241, 245, 249, 0.34)", "rgba(15, 23, 42, 0.22)");
    ctx.stroke();
  }
  traceEdgeShaft(line, shaftEndX, shaftEndY);
  ctx.lineWidth = lineWidth / scale;
  ctx.strokeStyle = color;
  ctx.stroke();
  const baseX = line.endX - line.arrowUx * arrowLength;
  const baseY = line.endY - line.arrowUy * arrowLength;
  const spreadX = line.arrowUy * arrowLength * spread;
  const spreadY = -line.arrowUx * arrowLength * spread;
  ctx.beginPath();
  ctx.moveTo(line.endX, line.endY);
  ctx.lineTo(baseX + spreadX, baseY + spreadY);
  ctx.lineTo(baseX - spreadX, baseY - spreadY);
  ctx.closePath();
  ctx.fillStyle = color;
  ctx.fill();
}

// The world rectangle of the current target canvas grown by a screen margin; drawing skips what
// lies wholly outside it, which changes no pixel.
function readWorldViewport(marginPx) {
  const { width, height } = readCanvasSize();
  const scale = readViewScale();
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  return {
    left: (-marginPx - panX) / scale,
    top: (-marginPx - panY) / scale,
    right: (width + marginPx - panX) / scale,
    bottom: (height + marginPx - panY) / scale,
  };
}

function edgeLineBoundsOutside(line, view) {
  let minX = Math.min(line.startX, line.endX);
  let maxX = Math.max(line.startX, line.endX);
  let minY = Math.min(line.startY, line.endY);
  let maxY = Math.max(line.startY, line.endY);
  const controls = line.isSelfLoop
    ? [line.loopControl1X, line.loopControl1Y, line.loopControl2X, line.loopControl2Y]
    : line.isCurved ? [line.controlX, line.controlY] : [];
  for (let i = 0; i < controls.length; i += 2) {
    minX = Math.min(minX, controls[i]);
    maxX = Math.max(maxX, controls[i]);
    minY = Math.min(minY, controls[i + 1]);
    maxY = Math.max(maxY, controls[i + 1]);
  }
  return maxX < view.left || minX > view.right || maxY < view.top || minY > view.bottom;
}

const EDGE_CULL_MARGIN_PX = 80;
const EDGE_CURVE_REACH_PX = 260;
// How far the drawn line of a flow between two nodes may lie from the box of their centres: the
// ends sit at most a node radius (30) plus the arrow gap (4) beyond a centre, and a two-way pair
// moves its line 16 px aside and bows it 24 px further.
const EDGE_LINE_REACH_UNITS = 40;
const EDGE_LINE_REACH_PX = 40;

// Visible edges of the frame with their geometry, in drawing order, plus the number of edges that
// have any geometry at all (what the annotation density rule counts). Off-canvas edges are left out
// unless `includeOffscreen`.
function collectFrameEdgeEntries(options) {
  const includeOffscreen = Boolean(options && options.includeOffscreen);
  const memo = graphFrameMemo && graphFrameMemo.edgeEntries;
  if (memo && memo.has(includeOffscreen)) return memo.get(includeOffscreen);
  const frame = collectFrameEdgeEntriesUncached(includeOffscreen);
  if (memo) memo.set(includeOffscreen, frame);
  return frame;
}

// Visible edges filed by world cells along their course (between the node centres; curves and
// loops stay within a known reach of that line). The index lives across frames while the graph
// and its visible order stay, so a frame visits only the edges near the view instead of all of
// them. When a few nodes moved (a node drag) only their flows are filed again.
const EDGE_WORLD_CELL_UNITS = 512;
const EDGE_WORLD_MAX_CELLS_PER_EDGE = 4096;
// More moved nodes than this (or than an eighth of all) rebuild an index rather than update it.
const WORLD_INDEX_MAX_MOVED = 256;
let edgeWorldIndex = null;

// The position of every listed node as the index last saw it.
function snapshotNodePositions(nodes) {
  const xs = new Float64Array(nodes.length);
  const ys = new Float64Array(nodes.length);
  for (let i = 0; i < nodes.length; i += 1) {
    const node = nodes[i];
    xs[i] = node ? Number(node.x) || 0 : 0;
    ys[i] = node ? Number(node.y) || 0 : 0;
  }
  return { xs, ys };
}

// Positions in the list of the nodes that moved since the snapshot, or null when too many did.
function findMovedNodes(nodes, snapshot) {
  const { xs, ys } = snapshot;
  const limit = Math.min(WORLD_INDEX_MAX_MOVED, Math.max(1, Math.floor(nodes.length / 8)));
  const moved = [];
  for (let i = 0; i < nodes.length; i += 1) {
    const node = nodes[i];
    const x = node ? Number(node.x) || 0 : 0;
    const y = node ? Number(node.y) || 0 : 0;
    if (x === xs[i] && y === ys[i]) continue;
    if (!node || moved.length >= limit) return null;
    moved.push(i);
  }
  return moved;
}

function removeFromCell(cells, key, value) {
  const cell = cells.get(key);
  if (!cell) return;
  let kept = 0;
  for (let i = 0; i < cell.length; i += 1) if (cell[i] !== value) cell[kept++] = cell[i];
  cell.length = kept;
  if (kept === 0) cells.delete(key);
}

function isDrawableEdge(edge, source, target) {
  if (!source || !target) return false;
  if (edge.from === edge.to) return true;
  return Math.hypot((Number(target.x) || 0) - (Number(source.x) || 0), (Number(target.y) || 0) - (Number(source.y) || 0)) >= 0.001;
}

// Files edge i by its nodes' current centres, remembering them so it can be taken out again.
const EDGE_FILED_NONE = 0;
const EDGE_FILED_CELLS = 1;
const EDGE_FILED_WIDE = 2;

function fileWorldEdge(index, i) {
  const edge = index.order[i];
  index.filed[i] = EDGE_FILED_NONE;
  if (!edge) return;
  const source = index.nodes.get(edge.from);
  const target = index.nodes.get(edge.to);
  if (!isDrawableEdge(edge, source, target)) return;
  index.drawableCount += 1;
  const sx = Number(source.x) || 0;
  const sy = Number(source.y) || 0;
  const tx = Number(target.x) || 0;
  const ty = Number(target.y) || 0;
  const span = Math.abs(Math.floor(tx / EDGE_WORLD_CELL_UNITS) - Math.floor(sx / EDGE_WORLD_CELL_UNITS))
    + Math.abs(Math.floor(ty / EDGE_WORLD_CELL_UNITS) - Math.floor(sy / EDGE_WORLD_CELL_UNITS));
  if (span > EDGE_WORLD_MAX_CELLS_PER_EDGE) {
    index.filed[i] = EDGE_FILED_WIDE;
    index.wide.push(i);
    return;
  }
  index.filed[i] = EDGE_FILED_CELLS;
  const c = index.coords;
  c[4 * i] = sx;
  c[4 * i + 1] = sy;
  c[4 * i + 2] = tx;
  c[4 * i + 3] = ty;
  const cells = index.cells;
  forEachSegmentCell(EDGE_WORLD_CELL_UNITS, sx, sy, tx, ty, (key) => {
    const cell = cells.get(key);
    if (!cell) cells.set(key, [i]);
    else if (cell[cell.length - 1] !== i) cell.push(i);
  });
}

function unfileWorldEdge(index, i) {
  const filed = index.filed[i];
  if (filed === EDGE_FILED_NONE) return;
  index.drawableCount -= 1;
  index.filed[i] = EDGE_FILED_NONE;
  if (filed === EDGE_FILED_WIDE) {
    index.wide.splice(index.wide.indexOf(i), 1);
    return;
  }
  const c = index.coords;
  forEachSegmentCell(EDGE_WORLD_CELL_UNITS, c[4 * i], c[4 * i + 1], c[4 * i + 2], c[4 * i + 3], (key) => removeFromCell(index.cells, key, i));
}

// Node id -> positions in the visible order of its edges; built on the first update.
function readWorldEdgesByNode(index) {
  if (index.edgesByNode) return index.edgesByNode;
  const byNode = new Map();
  const add = (id, i) => {
    const list = byNode.get(id);
    if (list) list.push(i);
    else byNode.set(id, [i]);
  };
  for (let i = 0; i < index.order.length; i += 1) {
    const edge = index.order[i];
    if (!edge) continue;
    add(edge.from, i);
    if (edge.to !== edge.from) add(edge.to, i);
  }
  index.edgesByNode = byNode;
  return byNode;
}

function updateEdgeWorldIndex(index, moved) {
  const byNode = readWorldEdgesByNode(index);
  const touched = new Set();
  for (const position of moved) {
    const node = index.nodeList[position];
    const list = node ? byNode.get(node.id) : null;
    if (list) for (const i of list) touched.add(i);
  }
  for (const i of touched) unfileWorldEdge(index, i);
  // The wide list stays ascending, as a rebuild leaves it.
  for (const i of touched) fileWorldEdge(index, i);
  index.wide.sort((a, b) => a - b);
}

function getEdgeWorldIndex(graph, order, nodes) {
  const nodeList = Array.isArray(graph.nodeOrder) ? graph.nodeOrder : graph.visibleNodeOrder || [];
  const cached = edgeWorldIndex;
  if (cached && cached.graph === graph && cached.order === order && cached.length === order.length
    && cached.nodeList === nodeList && cached.nodeCount === nodeList.length && cached.nodes === nodes) {
    const moved = findMovedNodes(nodeList, cached.positions);
    if (moved && moved.length === 0) return cached;
    if (moved) {
      updateEdgeWorldIndex(cached, moved);
      for (const i of moved) {
        cached.positions.xs[i] = Number(nodeList[i].x) || 0;
        cached.positions.ys[i] = Number(nodeList[i].y) || 0;
      }
      return cached;
    }
  }
  const index = {
    graph, order, length: order.length, nodeList, nodeCount: nodeList.length, nodes,
    positions: snapshotNodePositions(nodeList), cells: new Map(), wide: [], drawableCount: 0,
    filed: new Uint8Array(order.length), coords: new Float64Array(4 * order.length), edgesByNode: null,
    stamps: new Uint32Array(order.length), stamp: 0,
  };
  for (let i = 0; i < order.length; i += 1) fileWorldEdge(index, i);
  edgeWorldIndex = index;
  return index;
}

// Positions in the visible order of the edges filed near the world rectangle, ascending.
function queryEdgeWorldIndex(index, rect) {
  index.stamp += 1;
  const stamp = index.stamp;
  const found = index.wide.slice();
  for (const i of found) index.stamps[i] = stamp;
  forEachGridCell(EDGE_WORLD_CELL_UNITS, rect.left, rect.top, rect.right, rect.bottom, (key) => {
    const cell = index.cells.get(key);
    if (!cell) return;
    for (const i of cell) {
      if (index.stamps[i] === stamp) continue;
      index.stamps[i] = stamp;
      found.push(i);
    }
  });
  return found.sort((a, b) => a - b);
}

function collectFrameEdgeEntriesUncached(includeOffscreen) {
  const graph = state.graph;
  const order = graph && Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
  const nodes = graph && graph.nodes && typeof graph.nodes.get === "function" ? graph.nodes : new Map();
  const selectedId = state.view.selectedEdgeId;
  const entries = [];
  let selectedEntry = null;
  const take = (edge, index, geometry) => {
    const entry = { edge, geometry, index };
    if (edge.id === selectedId) selectedEntry = entry;
    else entries.push(entry);
  };
  if (includeOffscreen) {
    let drawableCount = 0;
    for (let index = 0; index < order.length; index += 1) {
      const edge = order[index];
      if (!edge || !isDrawableEdge(edge, nodes.get(edge.from), nodes.get(edge.to))) continue;
      drawableCount += 1;
      const geometry = computeEdgeLineGeometry(edge);
      if (geometry) take(edge, index, geometry);
    }
    if (selectedEntry) entries.push(selectedEntry);
    return { entries, drawableCount };
  }
  const index = getEdgeWorldIndex(graph, order, nodes);
  const scale = readViewScale();
  const view = readWorldViewport(EDGE_CULL_MARGIN_PX);
  // A curve or loop reaches at most `reach` beyond the line between its nodes' centres.
  const extra = EDGE_CURVE_REACH_PX / scale + 30;
  const near = queryEdgeWorldIndex(index, {
    left: view.left - extra, top: view.top - extra, right: view.right + extra, bottom: view.bottom + extra,
  });
  // The cells are coarse: most edges they yield lie, with that reach, wholly outside the view, and
  // are left out before their geometry is worked out.
  // A flow between two nodes keeps closer still: its ends, bow and control point stay within
  // EDGE_LINE_REACH of the box of its nodes' centres.
  const lineReach = EDGE_LINE_REACH_UNITS + EDGE_LINE_REACH_PX / scale;
  for (const position of near) {
    const edge = order[position];
    if (edge.id !== selectedId) {
      const source = nodes.get(edge.from);
      const target = nodes.get(edge.to);
      if (source && target) {
        const sx = Number(source.x) || 0;
        const sy = Number(source.y) || 0;
        const tx = Number(target.x) || 0;
        const ty = Number(target.y) || 0;
        const reach = edge.from === edge.to ? extra : lineReach;
        if ((sx < tx ? tx : sx) + reach < view.left || (sx < tx ? sx : tx) - reach > view.right
          || (sy < ty ? ty : sy) + reach < view.top || (sy < ty ? sy : ty) - reach > view.bottom) continue;
      }
    }
    const geometry = computeEdgeLineGeometry(edge);
    if (!geometry) continue;
    if (edge.id !== selectedId && edgeLineBoundsOutside(geometry, view)) continue;
    take(edge, position, geometry);
  }
  if (!selectedEntry && selectedId) {
    const position = order.findIndex((edge) => edge && edge.id === selectedId);
    const edge = position >= 0 ? order[position] : null;
    const geometry = edge && isDrawableEdge(edge, nodes.get(edge.from), nodes.get(edge.to)) ? computeEdgeLineGeometry(edge) : null;
    if (geometry) take(edge, position, geometry);
  }
  if (selectedEntry) entries.push(selectedEntry);
  return { entries, drawableCount: index.drawableCount };
}

function drawEdges(labelOccupancy, options) {
  const frame = collectFrameEdgeEntries(options);
  for (const entry of frame.entries) drawEdge(entry.edge, entry.geometry);
  // Where texts may overlap, the label space would only be reserved, never asked, so it is left out.
  const occupancy = options && options.allowOverlap ? null : labelOccupancy;
  drawEdgeAnnotations(frame.entries, occupancy, { ...(options || {}), drawnEdgeCount: frame.drawableCount });
}

function nodeOutsideView(node, view) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  return x + r < view.left || x - r > view.right || y + r < view.top || y - r > view.bottom;
}

function drawNodes() {
  const graph = state.graph;
  const order = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  const sameNetwork = getSameNetworkCrossChainRectangleNodeIds();
  const scale = readViewScale();
  const view = readWorldViewport(4);
  const selectedId = state.view.selectedNodeId;
  const tracePath = state.view.traceNodePath;
  const dark = renderIsDark();
  for (const node of order) {
    if (!node || nodeOutsideView(node, view)) continue;
    const radius = nodeRadius(node);
    const selected = node.id === selectedId;
    const onTrace = Boolean(tracePath && typeof tracePath.has === "function" && tracePath.has(node.id));
    const shape = getNodeShape(node, sameNetwork);
    const x = Number(node.x) || 0;
    const y = Number(node.y) || 0;
    if (isBridgeNode(node)) {
      drawBridgeNode(node, x, y, radius, shape, selected, onTrace);
      continue;
    }
    drawNodeGeometryPath(x, y, radius, shape);
    ctx.fillStyle = resolveNodeColor(node);
    ctx.fill();
    ctx.lineWidth = (selected ? 2.8 : onTrace ? 2.2 : 1.2) / scale;
    if (selected) ctx.strokeStyle = dark ? "#f4f7ff" : "#101114";
    else if (onTrace) ctx.strokeStyle = dark ? "#ff6b6b" : "#c93a3a";
    else ctx.strokeStyle = dark ? "rgba(228, 236, 248, 0.92)" : "#ffffff";
    ctx.stroke();
  }
}

function parseCssColorChannels(text) {
  const hex = parseHexColorChannels(text);
  if (hex) return hex;
  const match = /^rgba?\(\s*([-\d.]+)\s*,\s*([-\d.]+)\s*,\s*([-\d.]+)\s*(?:,\s*[-\d.]+\s*)?\)$/i.exec(String(text || "").trim());
  if (!match) return null;
  const channels = [Number(match[1]), Number(match[2]), Number(match[3])];
  return channels.every(Number.isFinite) ? channels : null;
}

function relativeLuminance(channels) {
  const linear = channels.map((value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

function resolveBridgeGlyphColor(fill) {
  const light = "rgba(224, 235, 252, 0.9)";
  const dark = "rgba(34, 45, 62, 0.8)";
  const channels = parseCssColorChannels(fill);
  if (!channels) return renderIsDark() ? light : dark;
  return relativeLuminance(channels) < 0.42 ? light : dark;
}

function drawBridgeNode(node, x, y, r, shape, selected, onTrace) {
  const scale = readViewScale();
  const dark = renderIsDark();
  const fill = resolveNodeColor(node);
  drawNodeGeometryPath(x, y, r, shape);
  ctx.fillStyle = fill;
  ctx.fill();
  ctx.lineWidth = (selected ? 2.8 : onTrace ? 2.2 : 1.35) / scale;
  if (selected) ctx.strokeStyle = dark ? "#f4f7ff" : "#101114";
  else if (onTrace) ctx.strokeStyle = dark ? "#ff6b6b" : "#c93a3a";
  else ctx.strokeStyle = getThemeTokenRgba("--accent", dark ? 0.76 : 0.68, dark ? "#78a6ff" : "#2f65e8");
  ctx.stroke();
  const glyph = resolveBridgeGlyphColor(fill);
  const d = Math.max(0.13 * r, 1.45 / scale);
  const leftX = x - 0.38 * r;
  const rightX = x + 0.38 * r;
  ctx.fillStyle = glyph;
  for (const cx of [leftX, rightX]) {
    ctx.beginPath();
    ctx.arc(cx, y, d, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.strokeStyle = glyph;
  ctx.lineWidth = Math.max(1.05 / scale, 0.055 * r);
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.beginPath();
  ctx.moveTo(leftX + 1.28 * d, y);
  ctx.lineTo(rightX - 1.28 * d, y);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(x + 0.09 * r, y - 0.13 * r);
  ctx.lineTo(x + 0.23 * r, y);
  ctx.lineTo(x + 0.09 * r, y + 0.13 * r);
  ctx.stroke();
}

// ---- Label occupancy ----------------------------------------------------------------------

function normalizeOccupancyRect(rect, padding) {
  if (!rect) return null;
  const left = Number(rect.left);
  const top = Number(rect.top);
  const right = Number(rect.right);
  const bottom = Number(rect.bottom);
  if (!(Number.isFinite(left) && Number.isFinite(top) && Number.isFinite(right) && Number.isFinite(bottom))) return null;
  const pad = Math.max(0, Number(padding) || 0);
  return {
    left: Math.min(left, right) - pad,
    top: Math.min(top, bottom) - pad,
    right: Math.max(left, right) + pad,
    bottom: Math.max(top, bottom) + pad,
  };
}

function createGraphLabelOccupancy(cellSize) {
  const size = Math.max(16, Number(cellSize) || GRAPH_LABEL_OCCUPANCY_CELL_PX);
  const cells = new Map();
  let stamp = 0;
  let count = 0;
  const walk = (r, visit) => {
    stamp += 1;
    walkGridEntries(cells, size, r, stamp, visit);
  };
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const occupancy = {
    cellSize: size,
    get size() { return count; },
    collides(rect, padding) {
      const r = normalizeOccupancyRect(rect, padding);
      if (!r || count === 0) return false;
      let hit = false;
      walk(r, (entry) => {
        hit = overlaps(r, entry);
        return hit;
      });
      return hit;
    },
    // Asked twice for every label anchor tried: the cell walk is written out here.
    measureOverlap(rect, padding) {
      const r = normalizeOccupancyRect(rect, padding);
      const result = { count: 0, area: 0, ratio: 0 };
      if (!r || count === 0) return result;
      stamp += 1;
      const c0 = Math.floor(r.left / size);
      const c1 = Math.floor(r.right / size);
      const r0 = Math.floor(r.top / size);
      const r1 = Math.floor(r.bottom / size);
      for (let c = c0; c <= c1; c += 1) {
        for (let row = r0; row <= r1; row += 1) {
          const cell = cells.get(gridCellKey(c, row));
          if (!cell) continue;
          for (let i = 0; i < cell.length; i += 1) {
            const entry = cell[i];
            if (entry.seen === stamp) continue;
            entry.seen = stamp;
            const w = Math.min(r.right, entry.right) - Math.max(r.left, entry.left);
            const h = Math.min(r.bottom, entry.bottom) - Math.max(r.top, entry.top);
            if (w > 0 && h > 0) {
              result.count += 1;
              result.area += w * h;
            }
          }
        }
      }
      const own = (r.right - r.left) * (r.bottom - r.top);
      result.ratio = own > 0 ? Math.min(1, result.area / own) : 0;
      return result;
    },
    reserve(rect, padding) {
      const r = normalizeOccupancyRect(rect, padding);
      if (!r) return;
      const entry = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, seen: 0 };
      count += 1;
      // Every flow text and label of a frame is reserved: the cell loop is written out.
      const c0 = Math.floor(r.left / size);
      const c1 = Math.floor(r.right / size);
      const r0 = Math.floor(r.top / size);
      const r1 = Math.floor(r.bottom / size);
      for (let c = c0; c <= c1; c += 1) {
        for (let row = r0; row <= r1; row += 1) {
          const key = gridCellKey(c, row);
          const cell = cells.get(key);
          if (cell) cell.push(entry);
          else cells.set(key, [entry]);
        }
      }
    },
    tryReserve(rect, padding) {
      if (occupancy.collides(rect, padding)) return false;
      occupancy.reserve(rect, padding);
      return true;
    },
  };
  return occupancy;
}

// ---- Node label texts and chips -----------------------------------------------------------

// Below full-size zoom labels shrink with (scale / 2)^0.6; 1 when the scale is not a number.
function readRawLabelScreenScale(scale) {
  const value = Number(scale);
  if (!Number.isFinite(value)) return 1;
  const s = Math.max(0, value);
  return s >= GRAPH_NODE_LABEL_FULL_SCALE_ZOOM ? 1 : (s / GRAPH_NODE_LABEL_FULL_SCALE_ZOOM) ** GRAPH_NODE_LABEL_ZOOM_EXPONENT;
}

function resolveNodeLabelScreenScale(scale) {
  return Math.max(GRAPH_NODE_LABEL_MIN_SCREEN_SCALE, readRawLabelScreenScale(scale));
}

function shouldDrawEdgeAnnotations(visibleCount) {
  return readRawLabelScreenScale(readViewScale()) >= GRAPH_NODE_LABEL_MIN_SCREEN_SCALE
    && (Number(visibleCount) || 0) <= GRAPH_EDGE_ANNOTATION_MAX_EDGES;
}

function cutNodeLabelLine(text) {
  if (text.length <= GRAPH_NODE_LABEL_SOFT_LIMIT) return text;
  return `${text.slice(0, GRAPH_NODE_LABEL_SOFT_LIMIT).replace(/\s+$/, "")}...`;
}

const ATTRIBUTION_LABEL_FORM = /^(.*\S)\s+\(([^()]*)\)$/;

function resolveGraphNodeLabelLines(node, displayText) {
  const text = renderCleanText(displayText);
  if (!text || !node) return null;
  if (node.virtual) return { primary: cutNodeLabelLine(text), secondary: "" };
  const id = String(node.id ?? "");
  const address = renderCleanText(node.address) || (id.includes(":") ? id.slice(id.indexOf(":") + 1) : "");
  const short = address ? shortAddress(address) : "";
  const mayShowAddress = Boolean(short) && short !== text && normalizeAddress(text) !== normalizeAddress(address);
  const secondaryAddress = mayShowAddress ? short : "";
  let primary = text;
  let secondary = "";
  if (renderCleanText(node.apiLabel)) {
    const match = ATTRIBUTION_LABEL_FORM.exec(text);
    if (match && match[1].trim() && match[2].trim()) {
      primary = match[1].trim();
      secondary = match[2].trim();
    } else {
      secondary = secondaryAddress;
    }
  } else if (renderCleanText(node.userLabel) || renderCleanText(node.csvLabel)) {
    secondary = secondaryAddress;
  }
  return { primary: cutNodeLabelLine(primary), secondary: secondary ? `(${secondary})` : "" };
}

const EVM_ICON_NETWORKS = Object.freeze(["ethereum", "base", "arbitrum", "optimism", "polygon", "bsc"]);
const NON_EVM_ICON_CHAINS = Object.freeze(["bitcoin", "solana", "tron", "xrp"]);

function resolveNodeNetworkIconSource(networkKey, chainCode) {
  const chain = renderCleanText(chainCode).toLowerCase();
  if (NON_EVM_ICON_CHAINS.includes(chain)) return NETWORK_ICON_SOURCES[chain];
  if (chain !== "evm") return "";
  const network = renderCleanText(networkKey).toLowerCase() || "ethereum";
  return EVM_ICON_NETWORKS.includes(network) ? NETWORK_ICON_SOURCES[network] : "";
}

function buildNodeNetworkChipDescriptor(node, labelScreenScale) {
  if (!node || node.virtual || isBridgeNode(node)) return null;
  const chain = renderCleanText(node.chainCode) || getExplicitNodeChain(node.id);
  if (!chain) return null;
  const network = chain === "evm"
    ? getExplicitNodeNetwork(node.id, chain) || "ethereum"
    : chain;
  const text = getNetworkShortLabel(network, chain) || normalizeChainLabel(chain);
  const u = renderFontScale();
  const s = readViewScale();
  const k = Number(labelScreenScale) || 1;
  const iconSource = resolveNodeNetworkIconSource(network, chain);
  const iconFactor = NETWORK_ICON_SIZE_FACTORS[network] || 1;
  const textSize = (9 * u * k) / s;
  const iconSize = (10.5 * u * iconFactor * k) / s;
  const padX = (3.2 * k) / s;
  const padY = (1.8 * k) / s;
  const textWidth = measureCanvasTextWidth(text, textSize, 700);
  const colors = (NETWORK_CHIP_COLORS[network] || NETWORK_CHIP_COLORS.other)[renderIsDark() ? 0 : 1];
  return {
    network,
    chain,
    text,
    iconSource,
    textSize,
    iconSize,
    textWidth,
    width: (iconSource ? iconSize : textWidth) + 2 * padX,
    height: (iconSource ? iconSize : textSize) + 2 * padY,
    gap: (5 * k) / s,
    background: colors[0],
    border: colors[1],
    color: colors[2],
  };
}

function measureLabelFontMetrics(size, weight) {
  const font = formatCanvasUiFont(size, weight);
  let ascent = 0;
  let descent = 0;
  if (ctx && typeof ctx.measureText === "function") {
    const previous = ctx.font;
    ctx.font = font;
    const m = ctx.measureText("AgjyQ0") || {};
    ctx.font = previous;
    ascent = Number(m.fontBoundingBoxAscent) || Number(m.actualBoundingBoxAscent) || 0;
    descent = Number(m.fontBoundingBoxDescent) || Number(m.actualBoundingBoxDescent) || 0;
  }
  if (!(ascent > 0)) ascent = 0.78 * size;
  if (!(descent > 0)) descent = 0.22 * size;
  return { font, size, weight: weight || "", ascent, descent, lineHeight: Math.max(ascent + descent, 0.92 * size) };
}

// ---- Node label plan ----------------------------------------------------------------------

function isNodeFocused(node) {
  const view = state.view;
  if (node.id === view.selectedNodeId) return true;
  if (state.ui.hoveredGraphNodeId && node.id === state.ui.hoveredGraphNodeId) return true;
  return Boolean(view.traceNodePath && typeof view.traceNodePath.has === "function" && view.traceNodePath.has(node.id));
}

function nodeLabelPriority(node) {
  const view = state.view;
  if (node.id === view.selectedNodeId) return 1000;
  if (state.ui.hoveredGraphNodeId && node.id === state.ui.hoveredGraphNodeId) return 900;
  if (view.traceNodePath && typeof view.traceNodePath.has === "function" && view.traceNodePath.has(node.id)) return 800;
  if (renderCleanText(node.userLabel)) return 600;
  if (renderCleanText(node.csvLabel)) return 550;
  if (node.virtual || renderCleanText(node.virtualLabel)) return 500;
  if (renderCleanText(node.apiLabel)) return 400;
  return 100;
}

function hasExplicitNodeLabel(node) {
  return Boolean(renderCleanText(node.userLabel) || renderCleanText(node.csvLabel) || renderCleanText(node.apiLabel)
    || renderCleanText(node.virtualLabel));
}

function worldRectToScreen(rect, transform) {
  return {
    left: rect.left * transform.scale + transform.panX,
    top: rect.top * transform.scale + transform.panY,
    right: (rect.left + rect.width) * transform.scale + transform.panX,
    bottom: (rect.top + rect.height) * transform.scale + transform.panY,
  };
}

function rectTouchesCanvas(rect, canvas) {
  return rect.right >= 0 && rect.left <= canvas.width && rect.bottom >= 0 && rect.top <= canvas.height;
}

function computeNodeLabelAnchorRects(node, width, height, gap) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  const top = y - r - gap - height;
  const bottom = y + r + gap;
  const middle = y - height / 2;
  const rect = (anchor, left, topY) => ({ anchor, left, top: topY, width, height });
  return {
    top: rect("top", x - width / 2, top),
    bottom: rect("bottom", x - width / 2, bottom),
    "top-left": rect("top-left", x - 0.35 * r - width, top),
    "top-right": rect("top-right", x + 0.35 * r, top),
    "bottom-left": rect("bottom-left", x - 0.35 * r - width, bottom),
    "bottom-right": rect("bottom-right", x + 0.35 * r, bottom),
    left: rect("left", x - r - gap - width, middle),
    right: rect("right", x + r + gap, middle),
  };
}

// Whether any anchor rectangle of computeNodeLabelAnchorRects, taken to the screen as
// worldRectToScreen does, touches the canvas; the same arithmetic without building the rectangles,
// since most nodes near the view have no label reaching into it.
function nodeLabelAnchorTouchesCanvas(node, width, height, gap, transform, canvas) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  const top = y - r - gap - height;
  const bottom = y + r + gap;
  const middle = y - height / 2;
  const { scale, panX, panY } = transform;
  const touches = (left, topY) => (left + width) * scale + panX >= 0 && left * scale + panX <= canvas.width
    && (topY + height) * scale + panY >= 0 && topY * scale + panY <= canvas.height;
  const centred = x - width / 2;
  const leftOf = x - 0.35 * r - width;
  const rightOf = x + 0.35 * r;
  return touches(centred, top) || touches(centred, bottom) || touches(leftOf, top) || touches(rightOf, top)
    || touches(leftOf, bottom) || touches(rightOf, bottom) || touches(x - r - gap - width, middle) || touches(x + r + gap, middle);
}

// Liang-Barsky: clips the parameter range [clipT0, clipT1] of the segment to the rectangle (its
// border included); false when it misses the rectangle. Called for every segment near every
// anchor tried, so it keeps its result in two module variables instead of allocating.
let clipT0 = 0;
let clipT1 = 1;

function clipSide(p, q) {
  if (p === 0) return q >= 0;
  const t = q / p;
  if (p < 0) {
    if (t > clipT0) clipT0 = t;
  } else if (t < clipT1) {
    clipT1 = t;
  }
  return clipT0 <= clipT1;
}

function clipSegmentParameters(segment, rect) {
  const dx = segment.x2 - segment.x1;
  const dy = segment.y2 - segment.y1;
  clipT0 = 0;
  clipT1 = 1;
  return clipSide(-dx, segment.x1 - rect.left) && clipSide(dx, rect.right - segment.x1)
    && clipSide(-dy, segment.y1 - rect.top) && clipSide(dy, rect.bottom - segment.y1);
}

// Cuts a segment in place to its part inside the rectangle; false when none is.
function clipSegmentToRect(segment, rect) {
  if (!clipSegmentParameters(segment, rect)) return false;
  const { x1, y1 } = segment;
  const dx = segment.x2 - x1;
  const dy = segment.y2 - y1;
  segment.x1 = x1 + dx * clipT0;
  segment.y1 = y1 + dy * clipT0;
  segment.x2 = x1 + dx * clipT1;
  segment.y2 = y1 + dy * clipT1;
  return true;
}

// A segment touching the rectangle's border counts as crossing it.
function segmentCrossesRect(segment, rect) {
  return clipSegmentParameters(segment, rect);
}

function growRect(rect, amount) {
  return { left: rect.left - amount, top: rect.top - amount, right: rect.right + amount, bottom: rect.bottom + amount };
}

function scoreNodeLabelPlacement(node, candidate, context) {
  const rect = candidate.screenRect;
  const pad = GRAPH_LABEL_COLLISION_PADDING_PX;
  let score = GRAPH_NODE_LABEL_ANCHOR_PENALTY.get(candidate.anchor) || 0;
  const occupied = context.occupancy.measureOverlap(rect, pad);
  score += 18000 * occupied.count + 30000 * occupied.ratio;
  if (context.edgeTextOccupancy) {
    const texts = context.edgeTextOccupancy.measureOverlap(rect, pad);
    score += 8000 * texts.count + 14000 * texts.ratio;
  }
  if (!context.includeOffscreen) {
    const area = (rect.right - rect.left) * (rect.bottom - rect.top);
    if (area > 0) {
      const visibleW = Math.max(0, Math.min(rect.right, context.canvas.width) - Math.max(rect.left, 0));
      const visibleH = Math.max(0, Math.min(rect.bottom, context.canvas.height) - Math.max(rect.top, 0));
      score += 40000 * (1 - (visibleW * visibleH) / area);
    }
  }
  if (context.segmentIndex) score = scoreNearSegments(node, rect, context.segmentIndex, score);
  return score;
}

// Adds the cost of the flow segments crossing or passing close to the label rectangle, in the
// order the segment index files them (the walk of forEachNear, written out: it runs for every
// anchor tried).
function scoreNearSegments(node, rect, index, score) {
  const near = GRAPH_NODE_LABEL_EDGE_NEAR_PADDING_PX;
  const grown = growRect(rect, near);
  const r = normalizeOccupancyRect(rect, near);
  if (!r) return score;
  const stamp = index.nextStamp();
  const size = index.cellSize;
  const cells = index.cells;
  const c0 = Math.floor(r.left / size);
  const c1 = Math.floor(r.right / size);
  const r0 = Math.floor(r.top / size);
  const r1 = Math.floor(r.bottom / size);
  const id = node.id;
  for (let c = c0; c <= c1; c += 1) {
    for (let row = r0; row <= r1; row += 1) {
      const cell = cells.get(gridCellKey(c, row));
      if (!cell) continue;
      for (let i = 0; i < cell.length; i += 1) {
        const segment = cell[i];
        if (segment.seen === stamp) continue;
        segment.seen = stamp;
        // Most segments of the nearby cells miss even the grown rectangle's box.
        const minX = segment.x1 < segment.x2 ? segment.x1 : segment.x2;
        const maxX = segment.x1 < segment.x2 ? segment.x2 : segment.x1;
        const minY = segment.y1 < segment.y2 ? segment.y1 : segment.y2;
        const maxY = segment.y1 < segment.y2 ? segment.y2 : segment.y1;
        if (maxX < grown.left || minX > grown.right || maxY < grown.top || minY > grown.bottom) continue;
        const own = segment.from === id || segment.to === id;
        const inBox = !(maxX < rect.left || minX > rect.right || maxY < rect.top || minY > rect.bottom);
        if (inBox && segmentCrossesRect(segment, rect)) score += own ? 24000 : 12000;
        else if (segmentCrossesRect(segment, grown)) score += own ? 2400 : 1200;
      }
    }
  }
  return score;
}

function chooseNodeLabelPlacement(node, candidates, context, allowOverlap) {
  const anchors = allowOverlap && context.visibleNodeCount > GRAPH_NODE_LABEL_DENSE_GRAPH_THRESHOLD
    ? GRAPH_NODE_LABEL_DENSE_ANCHORS
    : GRAPH_NODE_LABEL_ANCHOR_PREFERENCES.map((entry) => entry.anchor);
  const remembered = graphNodeLabelAnchorMemory.get(node.id);
  const order = remembered && candidates[remembered] ? [remembered, ...anchors.filter((a) => a !== remembered)] : anchors;
  let best = null;
  let bestScore = Infinity;
  let rememberedScore = null;
  for (const anchor of order) {
    const candidate = candidates[anchor];
    if (!allowOverlap && context.occupancy.collides(candidate.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX)) continue;
    const base = GRAPH_NODE_LABEL_ANCHOR_PENALTY.get(anchor) || 0;
    const score = scoreNodeLabelPlacement(node, candidate, context);
    if (Math.abs(score - base) <= 1e-6) {
      graphNodeLabelAnchorMemory.set(node.id, anchor);
      return candidate;
    }
    if (anchor === remembered) rememberedScore = score;
    if (score < bestScore || (score === bestScore && best && base < (GRAPH_NODE_LABEL_ANCHOR_PENALTY.get(best.anchor) || 0))) {
      best = candidate;
      bestScore = score;
    }
  }
  if (!best) return null;
  if (rememberedScore !== null && rememberedScore <= bestScore + GRAPH_NODE_LABEL_ANCHOR_HYSTERESIS) best = candidates[remembered];
  graphNodeLabelAnchorMemory.set(node.id, best.anchor);
  return best;
}

function readViewTransform() {
  return { scale: readViewScale(), panX: Number(state.view.panX) || 0, panY: Number(state.view.panY) || 0 };
}

function isEdgeFocused(edge) {
  const view = state.view;
  if (edge.id === view.selectedEdgeId) return true;
  if (state.ui.hoveredGraphEdgeId && edge.id === state.ui.hoveredGraphEdgeId) return true;
  return isEdgeOnTrace(edge);
}

// The length of the control polygon on screen, summed leg by leg from the start.
function edgeScreenLength(line, scale) {
  let length = 0;
  if (line.isSelfLoop) {
    length += Math.hypot(line.loopControl1X - line.startX, line.loopControl1Y - line.startY);
    length += Math.hypot(line.loopControl2X - line.loopControl1X, line.loopControl2Y - line.loopControl1Y);
    length += Math.hypot(line.endX - line.loopControl2X, line.endY - line.loopControl2Y);
  } else if (line.isCurved) {
    length += Math.hypot(line.controlX - line.startX, line.controlY - line.startY);
    length += Math.hypot(line.endX - line.controlX, line.endY - line.controlY);
  } else {
    length += Math.hypot(line.endX - line.startX, line.endY - line.startY);
  }
  return length * scale;
}

function buildNodeLabelPlacementContext(options, frameEdges) {
  const transform = readViewTransform();
  const segmentIndex = createGraphEdgeSegmentIndex(EDGE_SEGMENT_CELL_PX);
  const edgeTextOccupancy = createGraphLabelOccupancy(GRAPH_LABEL_OCCUPANCY_CELL_PX);
  const ordinary = shouldDrawEdgeAnnotations(frameEdges.drawableCount);
  // Labels are planned only near the canvas, so edges matter only there.
  const canvas = readCanvasSize();
  const margin = NODE_LABEL_CULL_MARGIN_PX * 2;
  const region = { left: -margin, top: -margin, right: canvas.width + margin, bottom: canvas.height + margin };
  for (const entry of frameEdges.entries) {
    for (const segment of buildEdgeScreenSegments(entry.edge, entry.geometry)) {
      if (options.includeOffscreen) segmentIndex.add(segment);
      else if (clipSegmentToRect(segment, region)) segmentIndex.add(segment);
    }
    const focused = isEdgeFocused(entry.edge);
    if (!options.forceAllAnnotations && !ordinary && !focused) continue;
    if (!entry.geometry.isSelfLoop && edgeScreenLength(entry.geometry, transform.scale) > GRAPH_EDGE_TEXT_NODE_CONTEXT_MAX_PX) continue;
    const descriptor = buildEdgeAnnotationDescriptor(entry.edge, entry.geometry, { waiveLengthRule: focused || options.forceAllAnnotations });
    if (descriptor) edgeTextOccupancy.reserve(descriptor.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX);
  }
  return { segmentIndex, edgeTextOccupancy };
}

// Visible nodes filed by world cells of their centres, kept across frames while the graph and its
// visible order stay (moved nodes are filed again), so a plan visits only the nodes near the view.
const NODE_WORLD_CELL_UNITS = 512;
let nodeWorldIndex = null;

function nodeWorldCellKey(x, y) {
  return gridCellKey(Math.floor(x / NODE_WORLD_CELL_UNITS), Math.floor(y / NODE_WORLD_CELL_UNITS));
}

function fileWorldNode(cells, key, i) {
  const cell = cells.get(key);
  if (cell) cell.push(i);
  else cells.set(key, [i]);
}

function getNodeWorldIndex(graph, order) {
  const cached = nodeWorldIndex;
  if (cached && cached.graph === graph && cached.order === order && cached.length === order.length) {
    const moved = findMovedNodes(order, cached.positions);
    if (moved && moved.length === 0) return cached;
    if (moved) {
      const { xs, ys } = cached.positions;
      for (const i of moved) {
        const x = Number(order[i].x) || 0;
        const y = Number(order[i].y) || 0;
        const before = nodeWorldCellKey(xs[i], ys[i]);
        const after = nodeWorldCellKey(x, y);
        if (before !== after) {
          removeFromCell(cached.cells, before, i);
          fileWorldNode(cached.cells, after, i);
        }
        xs[i] = x;
        ys[i] = y;
      }
      return cached;
    }
  }
  const cells = new Map();
  const positionById = new Map();
  for (let i = 0; i < order.length; i += 1) {
    const node = order[i];
    if (!node) continue;
    positionById.set(node.id, i);
    fileWorldNode(cells, nodeWorldCellKey(Number(node.x) || 0, Number(node.y) || 0), i);
  }
  nodeWorldIndex = { graph, order, length: order.length, positions: snapshotNodePositions(order), cells, positionById };
  return nodeWorldIndex;
}

function collectPlannedNodePositions(graph, nodes, canvas, transform, marginPx) {
  if (!graph || nodes.length === 0) return [];
  const index = getNodeWorldIndex(graph, nodes);
  const { scale, panX, panY } = transform;
  const found = [];
  forEachGridCell(NODE_WORLD_CELL_UNITS, (-marginPx - panX) / scale, (-marginPx - panY) / scale,
    (canvas.width + marginPx - panX) / scale, (canvas.height + marginPx - panY) / scale, (key) => {
      const cell = index.cells.get(key);
      if (cell) for (let i = 0; i < cell.length; i += 1) found.push(cell[i]);
    });
  const view = state.view;
  const focusedIds = [view.selectedNodeId, state.ui.hoveredGraphNodeId];
  if (view.traceNodePath && typeof view.traceNodePath.forEach === "function") view.traceNodePath.forEach((id) => focusedIds.push(id));
  const seen = new Set(found);
  for (const id of focusedIds) {
    const position = id === null || id === undefined ? undefined : index.positionById.get(id);
    if (position !== undefined && !seen.has(position)) {
      seen.add(position);
      found.push(position);
    }
  }
  return found.sort((a, b) => a - b);
}

// Texts may poke into the canvas from nodes well outside it; this bounds how far.
const NODE_LABEL_CULL_MARGIN_PX = 900;

function buildGraphLabelRenderPlan(options) {
  return withGraphFrameMemo(() => buildGraphLabelRenderPlanInFrame(options));
}

function buildGraphLabelRenderPlanInFrame(options) {
  const opts = {
    includeOffscreen: Boolean(options && options.includeOffscreen),
    forceAllLabels: Boolean(options && options.forceAllLabels),
    allowOverlap: Boolean(options && options.allowOverlap),
    forceAllAnnotations: Boolean(options && (options.forceAllAnnotations ?? options.forceAllLabels)),
  };
  const graph = state.graph;
  const nodes = graph && Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  const canvas = readCanvasSize();
  const transform = readViewTransform();
  const { scale, panX, panY } = transform;
  const u = renderFontScale();
  const k = resolveNodeLabelScreenScale(scale);
  const occupancy = createGraphLabelOccupancy(GRAPH_LABEL_OCCUPANCY_CELL_PX);
  const cullMargin = NODE_LABEL_CULL_MARGIN_PX * Math.max(1, u * k * 1.5);
  // Positions in the visible order of the nodes the plan looks at: those near the canvas (within
  // the cull margin, which also holds every node square touching it) and the focused ones.
  const planned = opts.includeOffscreen ? null : collectPlannedNodePositions(graph, nodes, canvas, transform, cullMargin);
  const plannedCount = planned ? planned.length : nodes.length;

  for (let j = 0; j < plannedCount; j += 1) {
    const node = nodes[planned ? planned[j] : j];
    const r = nodeRadius(node) * scale;
    const cx = (Number(node.x) || 0) * scale + panX;
    const cy = (Number(node.y) || 0) * scale + panY;
    const rect = { left: cx - r, top: cy - r, right: cx + r, bottom: cy + r };
    if (opts.includeOffscreen || rectTouchesCanvas(rect, canvas)) occupancy.reserve(rect, 0);
  }

  const shortLabelMode = nodes.length <= GRAPH_NODE_LABEL_SHORT_MODE_LIMIT;
  const primary = measureLabelFontMetrics((12 * u * k) / scale);
  const secondarySize = Math.max((10.1 * u * k) / scale, 0.82 * primary.size);
  const secondary = measureLabelFontMetrics(secondarySize, 600);
  const lineGap = (2 * k) / scale;
  const padX = (4 * k) / scale;
  const padY = (2.6 * k) / scale;
  const anchorGap = (7 * k) / scale;

  const frameEdges = collectFrameEdgeEntries({ includeOffscreen: opts.includeOffscreen });
  const placement = buildNodeLabelPlacementContext(opts, frameEdges);

  const visibleIds = graph && graph.visibleNodeIds;
  for (const id of graphNodeLabelAnchorMemory.keys()) {
    if (!visibleIds || typeof visibleIds.has !== "function" || !visibleIds.has(id)) graphNodeLabelAnchorMemory.delete(id);
  }

  const candidates = [];
  for (let j = 0; j < plannedCount; j += 1) {
    const index = planned ? planned[j] : j;
    const node = nodes[index];
    const focused = isNodeFocused(node);
    if (!opts.forceAllLabels && !hasExplicitNodeLabel(node) && !shortLabelMode && !focused) continue;
    if (!focused && !opts.includeOffscreen) {
      const cx = (Number(node.x) || 0) * scale + panX;
      const cy = (Number(node.y) || 0) * scale + panY;
      if (cx < -cullMargin || cy < -cullMargin || cx > canvas.width + cullMargin || cy > canvas.height + cullMargin) continue;
    }
    const lines = resolveGraphNodeLabelLines(node, resolveNodeDisplayLabel(node));
    if (!lines || !lines.primary) continue;
    const chip = buildNodeNetworkChipDescriptor(node, k);
    const primaryWidth = measureCanvasTextWidth(lines.primary, primary.size, "");
    const secondaryWidth = lines.secondary ? measureCanvasTextWidth(lines.secondary, secondary.size, 600) : 0;
    const textWidth = Math.max(primaryWidth, secondaryWidth);
    const textHeight = primary.lineHeight + (lines.secondary ? lineGap + secondary.lineHeight : 0);
    const width = textWidth + (chip ? chip.gap + chip.width : 0) + 2 * padX;
    const height = Math.max(textHeight, chip ? chip.height : 0) + 2 * padY;
    if (!focused && !opts.includeOffscreen && !nodeLabelAnchorTouchesCanvas(node, width, height, anchorGap, transform, canvas)) continue;
    const rects = computeNodeLabelAnchorRects(node, width, height, anchorGap);
    for (const anchor in rects) rects[anchor].screenRect = worldRectToScreen(rects[anchor], transform);
    candidates.push({ node, index, focused, priority: nodeLabelPriority(node), lines, chip, textWidth, textHeight, width, height, rects });
  }
  candidates.sort((a, b) => b.priority - a.priority || a.index - b.index);

  const context = {
    occupancy,
    edgeTextOccupancy: placement.edgeTextOccupancy,
    segmentIndex: placement.segmentIndex,
    canvas,
    includeOffscreen: opts.includeOffscreen,
    visibleNodeCount: nodes.length,
  };
  const labels = [];
  for (const candidate of candidates) {
    const chosen = chooseNodeLabelPlacement(candidate.node, candidate.rects, context, candidate.focused || opts.allowOverlap);
    if (!chosen) continue;
    occupancy.reserve(chosen.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX);
    labels.push({
      node: candidate.node,
      index: candidate.index,
      priority: candidate.priority,
      primaryText: candidate.lines.primary,
      secondaryText: candidate.lines.secondary,
      chip: candidate.chip,
      textWidth: candidate.textWidth,
      textHeight: candidate.textHeight,
      rect: { left: chosen.left, top: chosen.top, width: chosen.width, height: chosen.height },
      screenRect: chosen.screenRect,
      anchor: chosen.anchor,
    });
  }
  labels.sort((a, b) => a.priority - b.priority || a.index - b.index);
  return {
    occupancy,
    labels,
    labelScreenScale: k,
    primaryFont: primary,
    secondaryFont: secondary,
    lineGap,
    padX,
    padY,
  };
}

function traceRoundedRect(x, y, width, height, radius) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + width - r, y);
  ctx.arcTo(x + width, y, x + width, y + r, r);
  ctx.lineTo(x + width, y + height - r);
  ctx.arcTo(x + width, y + height, x + width - r, y + height, r);
  ctx.lineTo(x + r, y + height);
  ctx.arcTo(x, y + height, x, y + height - r, r);
  ctx.lineTo(x, y + r);
  ctx.arcTo(x, y, x + r, y, r);
  ctx.closePath();
}

// Network icons are vector images, which the canvas would rasterise again on every copy; each is
// rasterised once, larger than any chip shows it, and copied from that bitmap.
const CHIP_ICON_RASTER_PX = 48;
const chipIconRasters = new Map();

function rasterizeChipIcon(source, image) {
  const cached = chipIconRasters.get(source);
  if (cached && cached.image === image) return cached.raster;
  const surface = createSpriteSurface(CHIP_ICON_RASTER_PX, CHIP_ICON_RASTER_PX);
  const surfaceCtx = surface ? acquireCanvasContext(surface) : null;
  if (!surfaceCtx) return image;
  surfaceCtx.drawImage(image, 0, 0, CHIP_ICON_RASTER_PX, CHIP_ICON_RASTER_PX);
  const raster = typeof surface.transferToImageBitmap === "function" ? surface.transferToImageBitmap() : surface;
  chipIconRasters.set(source, { image, raster });
  return raster;
}

function drawNodeNetworkChip(chip, x, y, k, scale) {
  traceRoundedRect(x, y, chip.width, chip.height, Math.max(2.4 / scale, 1.6) * k);
  ctx.fillStyle = chip.background;
  ctx.fill();
  ctx.lineWidth = Math.max(0.7 / scale, 0.45) * k;
  ctx.strokeStyle = chip.border;
  ctx.stroke();
  const image = chip.iconSource ? getElementImageFromCache(chip.iconSource) : null;
  if (isLoadedImage(image)) {
    ctx.drawImage(rasterizeChipIcon(chip.iconSource, image), x + (chip.width - chip.iconSize) / 2,
      y + (chip.height - chip.iconSize) / 2, chip.iconSize, chip.iconSize);
    return;
  }
  ctx.font = formatCanvasUiFont(chip.textSize, 700);
  ctx.fillStyle = chip.color;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(chip.text, x + chip.width / 2, y + chip.height / 2);
}

function drawLabels(plan) {
  if (!plan || !Array.isArray(plan.labels) || plan.labels.length === 0) return;
  const scale = readViewScale();
  const k = plan.labelScreenScale;
  const dark = renderIsDark();
  const primary = plan.primaryFont;
  const secondary = plan.secondaryFont;
  ctx.save();
  for (const label of plan.labels) {
    const { left, top, width, height } = label.rect;
    traceRoundedRect(left, top, width, height, Math.max(2 / scale, 1.4) * k);
    ctx.fillStyle = dark ? "rgba(17, 24, 36, 0.74)" : "rgba(246, 250, 255, 0.86)";
    ctx.fill();
    ctx.lineWidth = Math.max(0.8 / scale, 0.5) * k;
    ctx.strokeStyle = dark ? "rgba(111, 139, 176, 0.42)" : "rgba(122, 138, 161, 0.38)";
    ctx.stroke();
    const textLeft = left + plan.padX;
    const textTop = top + (height - label.textHeight) / 2;
    ctx.textAlign = "left";
    ctx.textBaseline = "alphabetic";
    ctx.font = primary.font;
    ctx.fillStyle = dark ? "#e8eefb" : "#1e2126";
    ctx.fillText(label.primaryText, textLeft, textTop + primary.ascent);
    if (label.secondaryText) {
      ctx.font = secondary.font;
      ctx.textAlign = "center";
      ctx.fillStyle = dark ? "rgba(193, 209, 231, 0.92)" : "rgba(72, 88, 110, 0.84)";
      ctx.fillText(label.secondaryText, textLeft + label.textWidth / 2, textTop + primary.lineHeight + plan.lineGap + secondary.ascent);
    }
    if (label.chip) {
      const chipX = textLeft + label.textWidth + label.chip.gap;
      const chipY = top + (height - label.chip.height) / 2;
      drawNodeNetworkChip(label.chip, chipX, chipY, k, scale);
    }
  }
  ctx.restore();
}

// ---- Edge texts ---------------------------------------------------------------------------

function cutEdgeText(text, limit) {
  if (text.length <= limit) return text;
  return `${text.slice(0, Math.max(6, limit - 3))}...`;
}

function resolveEdgeAnnotationPlacement(line, scale) {
  let x;
  let y;
  let angle;
  if (line.isSelfLoop) {
    const point = sampleEdgeLinePoint(line, line.loopAnnotationT);
    x = point.x + line.loopAnnotationOffsetX;
    y = point.y + line.loopAnnotationOffsetY;
    angle = -Math.PI / 2;
  } else {
    const point = line.isCurved ? sampleEdgeLinePoint(line, 0.5) : { x: (line.startX + line.endX) / 2, y: (line.startY + line.endY) / 2 };
    x = point.x;
    y = point.y;
    angle = Math.atan2(line.endY - line.startY, line.endX - line.startX);
    if (angle > Math.PI / 2) angle -= Math.PI;
    else if (angle < -Math.PI / 2) angle += Math.PI;
  }
  return { x, y, angle, length: edgeScreenLength(line, scale) };
}

// The node label plan and the edge layer both ask for the same flows' descriptors within a frame.
function buildEdgeAnnotationDescriptor(edge, line, options) {
  if (!edge || !line) return null;
  const waive = Boolean(options && options.waiveLengthRule);
  const texts = graphFrameMemo && graphFrameMemo.edgeTexts;
  if (!texts) return buildEdgeAnnotationDescriptorUncached(edge, line, waive);
  // Kept by edge object, one map per length rule: no key text is built for every look-up.
  const memo = waive ? texts.waived : texts.ruled;
  let descriptor = memo.get(edge);
  if (descriptor === undefined || (descriptor && descriptor.line !== line)) {
    descriptor = buildEdgeAnnotationDescriptorUncached(edge, line, waive);
    memo.set(edge, descriptor);
  }
  return descriptor;
}

function buildEdgeAnnotationDescriptorUncached(edge, line, waiveLengthRule) {
  const amountText = cutEdgeText(renderCleanText(edge.displayAmountText), 42);
  const timeText = cutEdgeText(renderCleanText(edge.displayTimeText), 32);
  if (!amountText && !timeText) return null;
  const scale = readViewScale();
  const placement = resolveEdgeAnnotationPlacement(line, scale);
  if (placement.length < GRAPH_EDGE_ANNOTATION_MIN_LENGTH_PX && !waiveLengthRule) return null;
  const u = renderFontScale();
  const gap = (9 * u) / scale;
  const amountSize = (9.3 * u) / scale;
  const timeSize = (8.2 * u) / scale;
  const halo = 2.2 / scale;
  const badgeRadius = (4.8 * u) / scale;
  const badgeGap = (3.4 * u) / scale;
  const change = edge.changeLikely === true;
  const amountTextWidth = amountText ? measureCanvasTextWidth(amountText, amountSize, "") : 0;
  const amountWidth = amountTextWidth + (change ? 2 * badgeRadius + badgeGap : 0);
  const timeWidth = timeText ? measureCanvasTextWidth(timeText, timeSize, "") : 0;
  const halfWidth = Math.max(amountText || change ? amountWidth : 0, timeWidth) / 2 + halo;
  const top = amountText ? -gap - (0.58 * amountSize + halo) : gap - (0.58 * timeSize + halo);
  const bottom = timeText ? gap + (0.58 * timeSize + halo) : -gap + (0.58 * amountSize + halo);
  const halfHeight = (bottom - top) / 2;
  const offset = (top + bottom) / 2;
  const cos = Math.cos(placement.angle);
  const sin = Math.sin(placement.angle);
  // The block's centre sits `offset` along the rotated frame's y axis.
  const centerX = placement.x - sin * offset;
  const centerY = placement.y + cos * offset;
  const boundsW = Math.abs(cos) * halfWidth + Math.abs(sin) * halfHeight;
  const boundsH = Math.abs(sin) * halfWidth + Math.abs(cos) * halfHeight;
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  return {
    edge,
    line,
    amountText,
    timeText,
    changeLikely: change,
    x: placement.x,
    y: placement.y,
    angle: placement.angle,
    gap,
    amountSize,
    timeSize,
    halo,
    badgeRadius,
    badgeGap,
    amountTextWidth,
    screenRect: {
      left: (centerX - boundsW) * scale + panX,
      top: (centerY - boundsH) * scale + panY,
      right: (centerX + boundsW) * scale + panX,
      bottom: (centerY + boundsH) * scale + panY,
    },
  };
}

function edgeAnnotationPriority(edge) {
  if (edge.id === state.view.selectedEdgeId) return 1000;
  if (state.ui.hoveredGraphEdgeId && edge.id === state.ui.hoveredGraphEdgeId) return 900;
  return isEdgeOnTrace(edge) ? 800 : 100;
}

function buildEdgeAnnotationRenderPlan(entries, labelOccupancy, options) {
  const opts = options && typeof options === "object" ? options : {};
  const list = Array.isArray(entries) ? entries : [];
  const drawnCount = Number.isFinite(opts.drawnEdgeCount) ? opts.drawnEdgeCount : list.length;
  const ordinary = shouldDrawEdgeAnnotations(drawnCount);
  const canvas = readCanvasSize();
  const candidates = [];
  for (const entry of list) {
    if (!entry || !entry.edge || !entry.geometry) continue;
    const focused = isEdgeFocused(entry.edge);
    if (!opts.forceAllAnnotations && !ordinary && !focused) continue;
    const descriptor = buildEdgeAnnotationDescriptor(entry.edge, entry.geometry, { waiveLengthRule: focused || opts.forceAllAnnotations });
    if (!descriptor) continue;
    if (!focused && !opts.includeOffscreen && !rectTouchesCanvas(descriptor.screenRect, canvas)) continue;
    candidates.push({ descriptor, focused, index: entry.index, priority: edgeAnnotationPriority(entry.edge) });
  }
  candidates.sort((a, b) => b.priority - a.priority || a.index - b.index);
  const accepted = [];
  for (const candidate of candidates) {
    if (candidate.focused || opts.allowOverlap) {
      if (labelOccupancy) labelOccupancy.reserve(candidate.descriptor.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX);
      accepted.push(candidate);
    } else if (!labelOccupancy || labelOccupancy.tryReserve(candidate.descriptor.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX)) {
      accepted.push(candidate);
    }
  }
  accepted.sort((a, b) => a.priority - b.priority || a.index - b.index);
  return accepted.map((candidate) => candidate.descriptor);
}

function drawEdgeTextLine(text, x, y, font, fill, style) {
  ctx.font = font;
  ctx.strokeStyle = style.halo;
  ctx.strokeText(text, x, y);
  ctx.fillStyle = fill;
  ctx.fillText(text, x, y);
}

// Draws one flow's texts in its rotated frame, whose transform the caller has set.
function drawEdgeAnnotation(descriptor, style) {
  ctx.lineWidth = descriptor.halo;
  if (descriptor.amountText || descriptor.changeLikely) {
    const badgeSpan = descriptor.changeLikely ? 2 * descriptor.badgeRadius + descriptor.badgeGap : 0;
    const total = descriptor.amountTextWidth + badgeSpan;
    if (descriptor.changeLikely) {
      const bx = -total / 2 + descriptor.badgeRadius;
      ctx.beginPath();
      ctx.arc(bx, -descriptor.gap, descriptor.badgeRadius, 0, Math.PI * 2);
      ctx.fillStyle = "#f5c84c";
      ctx.fill();
      ctx.lineWidth = style.badgeBorderWidth;
      ctx.strokeStyle = style.badgeBorder;
      ctx.stroke();
      ctx.lineWidth = descriptor.halo;
      ctx.font = style.badgeFont;
      ctx.fillStyle = "#1a1d24";
      ctx.fillText("C", bx, -descriptor.gap + style.badgeDrop);
    }
    if (descriptor.amountText) {
      const textCenter = -total / 2 + badgeSpan + descriptor.amountTextWidth / 2;
      drawEdgeTextLine(descriptor.amountText, textCenter, -descriptor.gap, style.amountFont, style.amountFill, style);
    }
  }
  if (descriptor.timeText) drawEdgeTextLine(descriptor.timeText, 0, descriptor.gap, style.timeFont, style.timeFill, style);
}

// Flow texts keep one size on screen at every zoom. A text drawn turned to its flow's angle is
// rasterised glyph by glyph afresh (every angle is new to the glyph cache), halo included, which
// was most of a frame's cost; upright text in screen pixels reuses cached glyphs. So each text line
// is painted once upright into shared atlas pages and copied from there, turned; copies out of a
// few large pages are also much cheaper than out of many small bitmaps. When the pages are full the
// atlas is emptied and refilled, so a frame with more distinct texts than fit paints in rounds.
const EDGE_TEXT_ATLAS_WIDTH = 2048;
const EDGE_TEXT_ATLAS_HEIGHT = 1024;
// Pages are added only as texts need them (8 MB each). A far-out frame of a large graph shows
// over ten thousand distinct texts; with fewer pages than those need, every frame would paint
// its texts again in rounds, which cost twice what the copies do.
const EDGE_TEXT_ATLAS_MAX_PAGES = 12;
// Free pixels around every slot, so the filtering of a turned copy never picks up a neighbour.
const EDGE_TEXT_ATLAS_GUTTER = 2;
const edgeTextAtlas = { pages: [], slots: new Map(), unavailable: false };
const EDGE_TEXT_ATLAS_FULL = Object.freeze({ full: true });

function createSpriteSurface(width, height) {
  if (typeof OffscreenCanvas === "function") return new OffscreenCanvas(width, height);
  if (typeof document === "undefined" || !document || typeof document.createElement !== "function") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function clearEdgeTextSprites() {
  // Emptied group by group: a frame's style may hold on to a group.
  for (const slots of edgeTextAtlas.slots.values()) slots.clear();
  for (const page of edgeTextAtlas.pages) {
    page.ctx.setTransform(1, 0, 0, 1, 0, 0);
    page.ctx.clearRect(0, 0, EDGE_TEXT_ATLAS_WIDTH, EDGE_TEXT_ATLAS_HEIGHT);
    page.x = 0;
    page.y = 0;
    page.rowHeight = 0;
  }
  edgeTextAtlas.used = 0;
}

// A page canvas: a document canvas where there is one, since every engine copies out of those.
function createEdgeTextAtlasSurface() {
  if (typeof document === "undefined" || !document || typeof document.createElement !== "function") {
    return createSpriteSurface(EDGE_TEXT_ATLAS_WIDTH, EDGE_TEXT_ATLAS_HEIGHT);
  }
  const canvas = document.createElement("canvas");
  canvas.width = EDGE_TEXT_ATLAS_WIDTH;
  canvas.height = EDGE_TEXT_ATLAS_HEIGHT;
  return canvas;
}

function addEdgeTextAtlasPage() {
  if (edgeTextAtlas.unavailable || edgeTextAtlas.pages.length >= EDGE_TEXT_ATLAS_MAX_PAGES) return null;
  const surface = createEdgeTextAtlasSurface();
  const pageCtx = surface ? acquireCanvasContext(surface) : null;
  if (!pageCtx) {
    edgeTextAtlas.unavailable = true;
    return null;
  }
  const page = { surface, ctx: pageCtx, x: 0, y: 0, rowHeight: 0 };
  edgeTextAtlas.pages.push(page);
  return page;
}

// A free slot of width x height pixels on the open page (rows of slots, left to right), or null.
function allocateEdgeTextSlot(width, height) {
  const w = width + EDGE_TEXT_ATLAS_GUTTER;
  const h = height + EDGE_TEXT_ATLAS_GUTTER;
  if (w > EDGE_TEXT_ATLAS_WIDTH || h > EDGE_TEXT_ATLAS_HEIGHT) return null;
  const pages = edgeTextAtlas.pages;
  let index = edgeTextAtlas.used || 0;
  let page = pages[index] || (index === pages.length ? addEdgeTextAtlasPage() : null);
  while (page) {
    if (page.x + w > EDGE_TEXT_ATLAS_WIDTH) {
      page.x = 0;
      page.y += page.rowHeight;
      page.rowHeight = 0;
    }
    if (page.y + h <= EDGE_TEXT_ATLAS_HEIGHT) {
      const slot = { surface: page.surface, ctx: page.ctx, sx: page.x, sy: page.y, width, height };
      page.x += w;
      page.rowHeight = Math.max(page.rowHeight, h);
      return slot;
    }
    index += 1;
    edgeTextAtlas.used = index;
    page = pages[index] || (index === pages.length ? addEdgeTextAtlasPage() : null);
  }
  return null;
}

// Slots are kept by line kind, theme, badge and font, then by text: the font names the whole family
// list, too long a key to build and hash for every copy. The frame's style keeps the groups it met.
function readEdgeTextSlotGroup(kind, change, font, style) {
  const local = style.slotGroups || (style.slotGroups = new Map());
  const short = `${kind}|${change ? 1 : 0}`;
  let slots = local.get(short);
  if (slots) return slots;
  const group = `${kind}|${style.dark ? 1 : 0}|${change ? 1 : 0}|${font}`;
  slots = edgeTextAtlas.slots.get(group);
  if (!slots) {
    slots = new Map();
    edgeTextAtlas.slots.set(group, slots);
  }
  local.set(short, slots);
  return slots;
}

// The atlas slot of one text line in screen pixels (the amount line carries the change badge),
// painted on first use; null without an atlas, EDGE_TEXT_ATLAS_FULL when no slot is left.
function resolveEdgeTextLineSprite(kind, text, change, style) {
  const u = style.fontScale;
  const size = kind === "amount" ? 9.3 * u : 8.2 * u;
  const font = kind === "amount" ? style.amountFontPx : style.timeFontPx;
  const slots = readEdgeTextSlotGroup(kind, change, font, style);
  const cached = slots.get(text);
  if (cached) return cached;
  if (edgeTextAtlas.unavailable) return null;
  const halo = 2.2;
  const badgeRadius = change ? 4.8 * u : 0;
  const badgeSpan = change ? 2 * badgeRadius + 3.4 * u : 0;
  const textWidth = measureCanvasTextWidth(text, size, "");
  const width = Math.ceil(textWidth + badgeSpan + 2 * halo + 4);
  const height = Math.ceil(Math.max(1.5 * size, 2 * badgeRadius + 2) + 2 * halo + 2);
  const slot = allocateEdgeTextSlot(width, height);
  if (!slot) return edgeTextAtlas.unavailable ? null : EDGE_TEXT_ATLAS_FULL;
  const c = slot.ctx;
  const cx = slot.sx + width / 2;
  const cy = slot.sy + height / 2;
  const left = cx - (textWidth + badgeSpan) / 2;
  c.textAlign = "center";
  c.textBaseline = "middle";
  c.lineJoin = "round";
  if (change) {
    const bx = left + badgeRadius;
    c.beginPath();
    c.arc(bx, cy, badgeRadius, 0, Math.PI * 2);
    c.fillStyle = "#f5c84c";
    c.fill();
    c.lineWidth = 0.75;
    c.strokeStyle = style.badgeBorder;
    c.stroke();
    c.font = style.badgeFontPx;
    c.fillStyle = "#1a1d24";
    c.fillText("C", bx, cy + 0.15 * u);
  }
  if (text) {
    const tx = left + badgeSpan + textWidth / 2;
    c.font = font;
    c.lineWidth = halo;
    c.strokeStyle = style.halo;
    c.strokeText(text, tx, cy);
    c.fillStyle = kind === "amount" ? style.amountFill : style.timeFill;
    c.fillText(text, tx, cy);
  }
  slots.set(text, slot);
  return slot;
}

// Both line sprites of one flow: {descriptor, amount, time}, null without an atlas, or
// EDGE_TEXT_ATLAS_FULL.
function resolveEdgeTextSprites(descriptor, style) {
  const hasAmountLine = Boolean(descriptor.amountText) || descriptor.changeLikely;
  const amount = hasAmountLine ? resolveEdgeTextLineSprite("amount", descriptor.amountText, descriptor.changeLikely, style) : null;
  if (amount === EDGE_TEXT_ATLAS_FULL || (hasAmountLine && !amount)) return amount;
  const time = descriptor.timeText ? resolveEdgeTextLineSprite("time", descriptor.timeText, false, style) : null;
  if (time === EDGE_TEXT_ATLAS_FULL || (descriptor.timeText && !time)) return time;
  return { descriptor, amount, time };
}

// Copies a line sprite centred on the world point (x, y) of the flow's rotated frame offset by
// `offset` across the line. Straight horizontal texts land on whole pixels to stay sharp. The whole
// slot is copied: a turned copy of only its inked part gives the same bytes in Chromium but not in
// WebKitGTK, which samples a turned copy differently once its source rectangle changes.
function drawEdgeTextSprite(sprite, descriptor, offset, transform, cos, sin) {
  const x = transform.panX + transform.scale * (descriptor.x - sin * offset);
  const y = transform.panY + transform.scale * (descriptor.y + cos * offset);
  const { surface, sx, sy, width, height } = sprite;
  if (Math.abs(sin) < 1e-9) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(surface, sx, sy, width, height, Math.round(x - width / 2), Math.round(y - height / 2), width, height);
    return;
  }
  ctx.setTransform(cos, sin, -sin, cos, x, y);
  ctx.drawImage(surface, sx, sy, width, height, -width / 2, -height / 2, width, height);
}

function drawEdgeTextSprites(item, transform) {
  const { descriptor } = item;
  const cos = Math.cos(descriptor.angle);
  const sin = Math.sin(descriptor.angle);
  if (item.amount) drawEdgeTextSprite(item.amount, descriptor, -descriptor.gap, transform, cos, sin);
  if (item.time) drawEdgeTextSprite(item.time, descriptor, descriptor.gap, transform, cos, sin);
}

function drawEdgeAnnotations(entries, labelOccupancy, options) {
  const accepted = buildEdgeAnnotationRenderPlan(entries, labelOccupancy, options);
  if (accepted.length === 0) return accepted;
  const dark = renderIsDark();
  const u = renderFontScale();
  const transform = readViewTransform();
  const { scale, panX, panY } = transform;
  const style = {
    dark,
    fontScale: u,
    halo: dark ? "rgba(13, 19, 30, 0.95)" : "rgba(250, 252, 255, 0.95)",
    amountFill: dark ? "rgba(225, 235, 251, 0.93)" : "rgba(20, 26, 35, 0.86)",
    timeFill: dark ? "rgba(180, 196, 220, 0.88)" : "rgba(58, 68, 84, 0.76)",
    amountFont: formatCanvasUiFont((9.3 * u) / scale),
    timeFont: formatCanvasUiFont((8.2 * u) / scale),
    badgeFont: formatCanvasUiFont((7.1 * u) / scale, 700),
    amountFontPx: formatCanvasUiFont(9.3 * u),
    timeFontPx: formatCanvasUiFont(8.2 * u),
    badgeFontPx: formatCanvasUiFont(7.1 * u, 700),
    badgeBorder: dark ? "rgba(7, 11, 18, 0.86)" : "rgba(70, 48, 8, 0.58)",
    badgeBorderWidth: Math.max(0.75 / scale, 0.45),
    badgeDrop: (0.15 * u) / scale,
    slotGroups: null,
  };
  ctx.save();
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.lineJoin = "round";
  // Sprites are painted a batch at a time and then copied in drawing order, so the atlas is never
  // painted between two copies out of it; a full atlas ends the batch and starts afresh.
  let ready = [];
  const copyReady = () => {
    for (const item of ready) drawEdgeTextSprites(item, transform);
    ready = [];
  };
  for (const descriptor of accepted) {
    let item = resolveEdgeTextSprites(descriptor, style);
    if (item === EDGE_TEXT_ATLAS_FULL) {
      copyReady();
      clearEdgeTextSprites();
      item = resolveEdgeTextSprites(descriptor, style);
    }
    if (item && item !== EDGE_TEXT_ATLAS_FULL) {
      ready.push(item);
      continue;
    }
    // No atlas: each flow's frame is the view transform, moved to the text centre and turned.
    copyReady();
    const cos = Math.cos(descriptor.angle);
    const sin = Math.sin(descriptor.angle);
    ctx.setTransform(scale * cos, scale * sin, -scale * sin, scale * cos, panX + scale * descriptor.x, panY + scale * descriptor.y);
    drawEdgeAnnotation(descriptor, style);
  }
  copyReady();
  ctx.restore();
  return accepted;
}
