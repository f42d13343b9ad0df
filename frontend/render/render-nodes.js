"use strict";
// The graph canvas, continued: display names, the image cache, node size, shape and colour.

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

// Pictures a frame asked for before they arrived: their arrival draws the frame again.
const elementImagesAwaited = typeof WeakSet === "function" ? new WeakSet() : null;

// `ahead`: fetched before any frame needs it, so its arrival alone draws nothing.
function getElementImageFromCache(source, ahead) {
  const allowed = resolveAllowedImageSource(source);
  if (!allowed) return null;
  const ui = state.ui;
  if (!ui.elementImageCache || typeof ui.elementImageCache !== "object") ui.elementImageCache = {};
  const cache = ui.elementImageCache;
  if (Object.prototype.hasOwnProperty.call(cache, allowed)) {
    const held = cache[allowed];
    if (ahead !== true && elementImagesAwaited && held && typeof held === "object" && held.complete !== true) elementImagesAwaited.add(held);
    return held;
  }
  if (typeof Image !== "function") return null;
  const image = new Image();
  image.referrerPolicy = "no-referrer";
  if (elementImagesAwaited) {
    if (ahead !== true) elementImagesAwaited.add(image);
    image.onload = () => {
      if (elementImagesAwaited.delete(image)) requestRender(false);
    };
  } else {
    image.onload = () => requestRender(false);
  }
  cache[allowed] = image;
  image.src = allowed;
  return image;
}

// The network chip icons are few and small. Fetched once the page is up, the first frame of an
// import or a load shows them, instead of text chips and then the whole frame again on arrival.
function preloadNetworkIconImages() {
  if (typeof NETWORK_ICON_SOURCES !== "object" || !NETWORK_ICON_SOURCES || !state || !state.ui) return;
  for (const source of Object.values(NETWORK_ICON_SOURCES)) getElementImageFromCache(source, true);
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("tavlo-app-ready", () => preloadNetworkIconImages(), { once: true });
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

// Asked for both ends of every flow near the view and again by the label plan and the nodes;
// within a frame a node's size cannot change.
function nodeRadius(node) {
  if (!node) return 6;
  const memo = graphFrameMemo && graphFrameMemo.radii;
  if (!memo) return nodeRadiusUncached(node);
  let radius = memo.get(node);
  if (radius === undefined) {
    radius = nodeRadiusUncached(node);
    memo.set(node, radius);
  }
  return radius;
}

function nodeRadiusUncached(node) {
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
  const style = edge ? getEdgeStyleOverride(edge.id) : null;
  const override = style ? normalizeHexColor(style.color) : "";
  if (override) return hexToRgba(override, dark ? 0.88 : 0.78);
  const memo = graphFrameMemo && graphFrameMemo.edgeColors;
  if (!memo) return hexToRgba(getEdgeTokenColorHex(edgeTokenText(edge)), dark ? 0.82 : 0.72);
  // Every flow near the view asks once a frame; flows of one token share a colour. A token text
  // that trims to nothing falls back to the flow's token key, so it is not kept by text.
  const raw = edge && typeof edge.displayToken === "string" ? edge.displayToken : null;
  const byToken = graphFrameMemo.edgeColorsByToken;
  if (raw !== null) {
    const known = byToken.get(raw);
    if (known !== undefined) return known;
  }
  const hex = getEdgeTokenColorHex(edgeTokenText(edge));
  let color = memo.get(hex);
  if (color === undefined) {
    color = hexToRgba(hex, dark ? 0.82 : 0.72);
    memo.set(hex, color);
  }
  if (raw !== null && raw.trim()) byToken.set(raw, color);
  return color;
}

function defaultEdgeColorHex(edge) {
  if (!edge) return themed("#7f95b9", "#5f728d");
  return getEdgeTokenColorHex(edgeTokenText(edge));
}

