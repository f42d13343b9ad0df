"use strict";
// The graph canvas, continued: label occupancy, node label texts and chips, the node label plan.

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

// The entry an occupancy files for a rectangle; null when it has no finite bounds.
function occupancyEntry(rect, padding) {
  const r = normalizeOccupancyRect(rect, padding);
  return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom, seen: 0, order: 0 } : null;
}

function createGraphLabelOccupancy(cellSize) {
  const size = Math.max(16, Number(cellSize) || GRAPH_LABEL_OCCUPANCY_CELL_PX);
  const cells = new Map();
  let stamp = 0;
  let count = 0;
  // Bumped by every refile, which marks the cells it changed with it.
  let version = 0;
  const cellVersions = new Map();
  const walk = (r, visit) => {
    stamp += 1;
    walkGridEntries(cells, size, r, stamp, visit);
  };
  const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const forEachEntryCell = (entry, visit) => {
    const c1 = Math.floor(entry.right / size);
    const r1 = Math.floor(entry.bottom / size);
    for (let c = Math.floor(entry.left / size); c <= c1; c += 1) {
      for (let row = Math.floor(entry.top / size); row <= r1; row += 1) visit(gridCellKey(c, row));
    }
  };
  // Every flow text and label of a frame is reserved: the cell loop is written out.
  const fileEntry = (entry, keys) => {
    const c0 = Math.floor(entry.left / size);
    const c1 = Math.floor(entry.right / size);
    const r0 = Math.floor(entry.top / size);
    const r1 = Math.floor(entry.bottom / size);
    for (let c = c0; c <= c1; c += 1) {
      for (let row = r0; row <= r1; row += 1) {
        const key = gridCellKey(c, row);
        const cell = cells.get(key);
        if (cell) cell.push(entry);
        else cells.set(key, [entry]);
        if (keys) keys.add(key);
      }
    }
  };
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
    // Files the rectangle and returns its entry (null when it has no finite bounds).
    reserve(rect, padding) {
      const entry = occupancyEntry(rect, padding);
      if (!entry) return null;
      count += 1;
      fileEntry(entry, null);
      return entry;
    },
    // Takes out the entries `gone` and files `added` (made by occupancyEntry), keeping every cell
    // in `order` as reserving the rectangles in that order would have left it.
    refile(gone, added) {
      version += 1;
      const lost = new Set();
      for (const entry of gone) {
        entry.order = -1;
        count -= 1;
        forEachEntryCell(entry, (key) => lost.add(key));
      }
      const grown = new Set();
      for (const entry of added) {
        count += 1;
        fileEntry(entry, grown);
      }
      for (const key of lost) {
        cellVersions.set(key, version);
        const cell = cells.get(key);
        const live = cell.filter((entry) => entry.order >= 0);
        if (live.length === 0) cells.delete(key);
        else cells.set(key, live);
      }
      for (const key of grown) {
        cellVersions.set(key, version);
        const cell = cells.get(key);
        for (let i = 1; i < cell.length; i += 1) {
          if (cell[i - 1].order > cell[i].order) {
            cell.sort((a, b) => a.order - b.order);
            break;
          }
        }
      }
    },
    get cells() { return cells; },
    get version() { return version; },
    // Whether a refile since `since` changed any cell the normalised rectangle r touches.
    changedSince(r, since) {
      if (since === version) return false;
      const c1 = Math.floor(r.right / size);
      const r1 = Math.floor(r.bottom / size);
      for (let c = Math.floor(r.left / size); c <= c1; c += 1) {
        for (let row = Math.floor(r.top / size); row <= r1; row += 1) {
          const at = cellVersions.get(gridCellKey(c, row));
          if (at !== undefined && at > since) return true;
        }
      }
      return false;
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

// The network a node's chip names and its text, or null when the node has no chip.
function resolveNodeNetworkChipText(node) {
  if (!node || node.virtual || isBridgeNode(node)) return null;
  const chain = renderCleanText(node.chainCode) || getExplicitNodeChain(node.id);
  if (!chain) return null;
  const network = chain === "evm"
    ? getExplicitNodeNetwork(node.id, chain) || "ethereum"
    : chain;
  return { chain, network, text: getNetworkShortLabel(network, chain) || normalizeChainLabel(chain) };
}

function buildNodeNetworkChipDescriptor(node, labelScreenScale, chipText) {
  const named = chipText === undefined ? resolveNodeNetworkChipText(node) : chipText;
  if (!named) return null;
  const { chain, network, text } = named;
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

// Metrics kept by font and context while the measured widths are (a font arriving drops both):
// setting a font and measuring, twice a plan, cost more than the texts of the labels planned.
const labelFontMetrics = new Map();
let labelFontMetricsEpoch = -1;
const LABEL_FONT_METRICS_LIMIT = 256;

function measureLabelFontMetrics(size, weight) {
  const font = formatCanvasUiFont(size, weight);
  if (labelFontMetricsEpoch !== textWidthCacheEpoch || labelFontMetrics.size >= LABEL_FONT_METRICS_LIMIT) {
    labelFontMetrics.clear();
    labelFontMetricsEpoch = textWidthCacheEpoch;
  }
  const kept = labelFontMetrics.get(font);
  if (kept && kept.context === ctx) return { ...kept.metrics };
  const metrics = measureLabelFontMetricsUncached(font, size, weight);
  labelFontMetrics.set(font, { context: ctx, metrics });
  return { ...metrics };
}

function measureLabelFontMetricsUncached(font, size, weight) {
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

// A node's label lines and chip text, kept across frames: working them out takes address
// normalisation and identity look-ups for every labelled node near the view, in every frame.
// They are kept by node id while the node's own label fields are the ones they were made from (a
// cluster's custom name is not among them: those are not kept), so an undo step or a reload that
// makes new node objects with the same fields finds them too. The chip text also reads the stored
// chains and networks, so it is kept only while those stay as they were.
const nodeLabelTexts = new Map();
// Ids of nodes long gone would pile up over many graphs; past this the texts are worked out anew.
const NODE_LABEL_TEXTS_LIMIT = 200000;
const NODE_LABEL_TEXT_FIELDS = Object.freeze([
  "id", "address", "virtual", "userLabel", "csvLabel", "apiLabel", "virtualLabel", "virtualMembers", "chainCode", "leafClusterKey",
]);

function sameChipTextSource(entry) {
  return entry.chipEpoch === readChipTextEpoch();
}

// The stored chains and networks the chip texts were worked out from. An edit saved may change
// them in place, so a new generation used to drop every chip text; most edits (a hidden node, a
// time-window step) change neither, and working out the chips of every labelled node near the
// view again cost more than the rest of the label plan. A new generation now compares the two
// maps with a copy taken the last time, and only a difference drops the chips.
const chipTextSource = { generation: -1, nodeNetworks: null, nodeChains: null, networks: null, chains: null, epoch: 0 };

// Entries are kept in the map's order, which most saves leave as it was, so a walk in step compares
// them without a look-up per key. They are compared by key, not in order, from the first place the
// order differs: hiding a node takes its entry out and puts it back.
function copyStoredEntries(map) {
  if (!map || typeof map !== "object") return null;
  const keys = Object.keys(map);
  const values = new Array(keys.length);
  for (let i = 0; i < keys.length; i += 1) values[i] = map[keys[i]];
  return { keys, values, byKey: null };
}

function sameStoredEntries(copy, map) {
  if (!copy || !map || typeof map !== "object") return !copy && !(map && typeof map === "object");
  const keys = Object.keys(map);
  if (keys.length !== copy.keys.length) return false;
  let i = 0;
  while (i < keys.length && keys[i] === copy.keys[i] && map[keys[i]] === copy.values[i]) i += 1;
  if (i === keys.length) return true;
  if (!copy.byKey) {
    copy.byKey = new Map();
    for (let j = 0; j < copy.keys.length; j += 1) copy.byKey.set(copy.keys[j], copy.values[j]);
  }
  const byKey = copy.byKey;
  for (; i < keys.length; i += 1) {
    const value = byKey.get(keys[i]);
    if (value !== map[keys[i]] || (value === undefined && !byKey.has(keys[i]))) return false;
  }
  return true;
}

function readChipTextEpoch() {
  const source = chipTextSource;
  const generation = Number(state.ui && state.ui.persistenceGeneration) || 0;
  if (source.generation === generation && source.nodeNetworks === state.nodeNetworks && source.nodeChains === state.nodeChains) return source.epoch;
  const same = source.generation >= 0 && sameStoredEntries(source.networks, state.nodeNetworks) && sameStoredEntries(source.chains, state.nodeChains);
  if (!same) {
    source.epoch += 1;
    source.networks = copyStoredEntries(state.nodeNetworks);
    source.chains = copyStoredEntries(state.nodeChains);
  }
  source.generation = generation;
  source.nodeNetworks = state.nodeNetworks;
  source.nodeChains = state.nodeChains;
  return source.epoch;
}

function sameNodeLabelFields(fields, node) {
  for (let i = 0; i < NODE_LABEL_TEXT_FIELDS.length; i += 1) {
    const field = NODE_LABEL_TEXT_FIELDS[i];
    if (fields[field] !== node[field]) return false;
  }
  return true;
}

// { lines, chipText } of the node: resolveGraphNodeLabelLines of its display label and
// resolveNodeNetworkChipText.
function readNodeLabelTexts(node) {
  if (node.virtual) return { lines: resolveGraphNodeLabelLines(node, resolveNodeDisplayLabel(node)), chipText: null };
  let entry = nodeLabelTexts.get(node.id);
  if (!entry || !sameNodeLabelFields(entry.fields, node)) {
    const fields = {};
    for (const field of NODE_LABEL_TEXT_FIELDS) fields[field] = node[field];
    entry = { fields, lines: resolveGraphNodeLabelLines(node, resolveNodeDisplayLabel(node)), chipText: null, chipEpoch: -1 };
    if (nodeLabelTexts.size >= NODE_LABEL_TEXTS_LIMIT) nodeLabelTexts.clear();
    nodeLabelTexts.set(node.id, entry);
  } else if (sameChipTextSource(entry)) {
    return entry;
  }
  entry.chipText = resolveNodeNetworkChipText(node);
  entry.chipEpoch = readChipTextEpoch();
  return entry;
}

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

// The label rectangle at one anchor around a node of radius r at (x, y), in world units.
function placeNodeLabelAnchor(anchor, x, y, r, width, height, gap) {
  let left;
  let top;
  switch (anchor) {
    case "top": left = x - width / 2; top = y - r - gap - height; break;
    case "bottom": left = x - width / 2; top = y + r + gap; break;
    case "top-left": left = x - 0.35 * r - width; top = y - r - gap - height; break;
    case "top-right": left = x + 0.35 * r; top = y - r - gap - height; break;
    case "bottom-left": left = x - 0.35 * r - width; top = y + r + gap; break;
    case "bottom-right": left = x + 0.35 * r; top = y + r + gap; break;
    case "left": left = x - r - gap - width; top = y - height / 2; break;
    case "right": left = x + r + gap; top = y - height / 2; break;
    default: return null;
  }
  return { anchor, left, top, width, height };
}

function computeNodeLabelAnchorRects(node, width, height, gap) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  const rects = {};
  for (const anchor of NODE_LABEL_ANCHOR_ORDER) rects[anchor] = placeNodeLabelAnchor(anchor, x, y, r, width, height, gap);
  return rects;
}

// The anchors chooseNodeLabelPlacement tries, in order (the remembered one goes first).
const NODE_LABEL_ANCHOR_ORDER = Object.freeze(GRAPH_NODE_LABEL_ANCHOR_PREFERENCES.map((entry) => entry.anchor));

function nodeLabelAnchorsTried(allowOverlap, visibleNodeCount) {
  return allowOverlap && visibleNodeCount > GRAPH_NODE_LABEL_DENSE_GRAPH_THRESHOLD ? GRAPH_NODE_LABEL_DENSE_ANCHORS : NODE_LABEL_ANCHOR_ORDER;
}

// The rectangles of computeNodeLabelAnchorRects, with their screen rectangles, for just the
// anchors the choice will try: a crowded graph tries two of eight.
function computeTriedNodeLabelAnchorRects(node, width, height, gap, transform, anchors) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  const rects = {};
  const add = (anchor) => {
    const rect = placeNodeLabelAnchor(anchor, x, y, r, width, height, gap);
    if (!rect) return;
    rect.screenRect = worldRectToScreen(rect, transform);
    rects[anchor] = rect;
  };
  for (let i = 0; i < anchors.length; i += 1) add(anchors[i]);
  const remembered = graphNodeLabelAnchorMemory.get(node.id);
  if (remembered && !rects[remembered]) add(remembered);
  return rects;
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

// Every cost is added, never taken away, so once the sum passes `bound` the anchor cannot win nor
// tie; the sum so far is then returned (still above the bound) and the rest left uncounted. An
// anchor whose score is its bare penalty is taken at once, so the sum is only cut above that.
function scoreNodeLabelPlacement(node, candidate, context, bound = Infinity) {
  const rect = candidate.screenRect;
  const pad = GRAPH_LABEL_COLLISION_PADDING_PX;
  let score = GRAPH_NODE_LABEL_ANCHOR_PENALTY.get(candidate.anchor) || 0;
  const limit = Math.max(bound, score + 1e-6);
  const occupied = context.occupancy.measureOverlap(rect, pad);
  score += 18000 * occupied.count + 30000 * occupied.ratio;
  if (score > limit) return score;
  if (context.edgeTextOccupancy) {
    const texts = measureEdgeTextOverlap(node.id, rect, context.edgeTextOccupancy, pad);
    score += 8000 * texts.count + 14000 * texts.ratio;
    if (score > limit) return score;
  }
  if (!context.includeOffscreen) {
    const area = (rect.right - rect.left) * (rect.bottom - rect.top);
    if (area > 0) {
      const visibleW = Math.max(0, Math.min(rect.right, context.canvas.width) - Math.max(rect.left, 0));
      const visibleH = Math.max(0, Math.min(rect.bottom, context.canvas.height) - Math.max(rect.top, 0));
      score += 40000 * (1 - (visibleW * visibleH) / area);
      if (score > limit) return score;
    }
  }
  if (context.segmentIndex) score = scoreNearSegments(node, rect, context.segmentIndex, score, limit);
  return score;
}

// The overlap of a label rectangle with the flow texts, kept by node and rectangle on the flow
// text space while it lasts: most frames refile a few flow texts or none, and the texts near a
// label are measured again only when a cell under it changed, so it adds up as it did.
function measureEdgeTextOverlap(id, rect, occupancy, padding) {
  const kept = occupancy.measures || (occupancy.measures = new Map());
  let list = kept.get(id);
  let record = null;
  if (list) {
    for (let i = 0; i < list.length; i += 1) {
      const entry = list[i];
      if (entry.left === rect.left && entry.top === rect.top && entry.right === rect.right && entry.bottom === rect.bottom
        && entry.padding === padding) {
        record = entry;
        break;
      }
    }
  }
  if (record) {
    const r = normalizeOccupancyRect(rect, padding);
    if (r && !occupancy.changedSince(r, record.version)) {
      record.version = occupancy.version;
      return record.result;
    }
  } else {
    record = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, padding, version: 0, result: null };
    // A node's rectangles change when it moves or its text does: old ones are dropped.
    if (!list || list.length >= 8) {
      list = [];
      kept.set(id, list);
    }
    list.push(record);
  }
  record.result = occupancy.measureOverlap(rect, padding);
  record.version = occupancy.version;
  return record.result;
}

// Adds the cost of the flow segments crossing or passing close to the label rectangle. The costs
// are whole numbers summed apart and added to the score once, so their sum does not depend on the
// order the segments are met in. An index kept across frames also keeps, by node and rectangle,
// the sum met: after the index is updated only the segments gone are taken off and those filed
// since (in the changed cells) added, without walking every cell again. A walk cut short at the
// limit keeps the segments it met, as its sum is only a floor.
function scoreNearSegments(node, rect, index, score, limit = Infinity) {
  const kept = index.anchorCosts;
  if (!kept) return walkNearSegments(node.id, rect, index, score, limit, null);
  let list = kept.get(node.id);
  let record = null;
  if (list) {
    for (let i = 0; i < list.length; i += 1) {
      const entry = list[i];
      if (entry.left === rect.left && entry.top === rect.top && entry.right === rect.right && entry.bottom === rect.bottom) {
        record = entry;
        break;
      }
    }
  }
  if (record && record.walked && record.version !== index.version) catchUpNearSegments(node.id, rect, index, record);
  if (record && record.walked) {
    const total = score + record.sum;
    // A walk cut short met only some of the segments: its sum is a floor, enough to rule out.
    if (record.complete || total > limit) return total;
  } else if (!record) {
    record = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, walked: false, segments: null, costs: null, sum: 0, complete: false, version: 0 };
    // A node's rectangles change when it moves or its text does: old ones are dropped.
    if (!list || list.length >= 8) {
      list = [];
      kept.set(node.id, list);
    }
    list.push(record);
  }
  record.segments = [];
  record.costs = [];
  const result = walkNearSegments(node.id, rect, index, score, limit, record);
  record.walked = true;
  record.sum = nearWalkSum;
  record.complete = nearWalkComplete;
  record.version = index.version;
  // A complete sum is caught up from the segments gone and filed near it, not from a list.
  if (record.complete) {
    record.segments = null;
    record.costs = null;
  }
  return result;
}

// Brings a record up to the index. A complete record kept from the version just before takes off
// the costs of the segments gone and adds those of the segments filed, both found in the cells
// near it that changed; one kept from further back is walked again. A record cut short drops the
// segments gone from those it met.
function catchUpNearSegments(id, rect, index, record) {
  // Every segment a record counts was met in a cell near it, and a segment gone or filed marks the
  // cells it is filed in: with none of those changed since, the record is up to date.
  const near = normalizeOccupancyRect(rect, GRAPH_NODE_LABEL_EDGE_NEAR_PADDING_PX);
  if (near && !anyCellChangedSince(index, near, record.version)) {
    record.version = index.version;
    return;
  }
  const since = record.version;
  if (!record.complete) {
    const { segments, costs } = record;
    let kept = 0;
    for (let i = 0; i < segments.length; i += 1) {
      if (segments[i].gone) {
        record.sum -= costs[i];
        continue;
      }
      segments[kept] = segments[i];
      costs[kept] = costs[i];
      kept += 1;
    }
    segments.length = kept;
    costs.length = kept;
    record.version = index.version;
    return;
  }
  if (!near || since !== index.version - 1) {
    record.walked = false;
    return;
  }
  const grown = growRect(rect, GRAPH_NODE_LABEL_EDGE_NEAR_PADDING_PX);
  const size = index.cellSize;
  const changed = index.cellVersions;
  const gone = index.goneCells;
  const born = index.bornCells;
  const stamp = index.nextStamp();
  let sum = record.sum;
  const c1 = Math.floor(near.right / size);
  const r1 = Math.floor(near.bottom / size);
  for (let c = Math.floor(near.left / size); c <= c1; c += 1) {
    for (let row = Math.floor(near.top / size); row <= r1; row += 1) {
      const key = gridCellKey(c, row);
      const at = changed.get(key);
      if (at === undefined || at <= since) continue;
      const left = gone.get(key);
      if (left) {
        for (let i = 0; i < left.length; i += 1) {
          const segment = left[i];
          if (segment.seen === stamp) continue;
          segment.seen = stamp;
          sum -= nearSegmentCost(segment, id, rect, grown);
        }
      }
      const filed = born.get(key);
      if (filed) {
        for (let i = 0; i < filed.length; i += 1) {
          const segment = filed[i];
          if (segment.seen === stamp) continue;
          segment.seen = stamp;
          sum += nearSegmentCost(segment, id, rect, grown);
        }
      }
    }
  }
  record.sum = sum;
  record.version = index.version;
}

function anyCellChangedSince(index, r, since) {
  const size = index.cellSize;
  const changed = index.cellVersions;
  const c1 = Math.floor(r.right / size);
  const r1 = Math.floor(r.bottom / size);
  for (let c = Math.floor(r.left / size); c <= c1; c += 1) {
    for (let row = Math.floor(r.top / size); row <= r1; row += 1) {
      const at = changed.get(gridCellKey(c, row));
      if (at !== undefined && at > since) return true;
    }
  }
  return false;
}

// What a segment costs a label rectangle: crossing it, or passing within the near padding of it;
// twice as much for a flow of the label's own node. 0 when it passes further off.
function nearSegmentCost(segment, id, rect, grown) {
  // Most segments of the nearby cells miss even the grown rectangle's box.
  const minX = segment.x1 < segment.x2 ? segment.x1 : segment.x2;
  const maxX = segment.x1 < segment.x2 ? segment.x2 : segment.x1;
  const minY = segment.y1 < segment.y2 ? segment.y1 : segment.y2;
  const maxY = segment.y1 < segment.y2 ? segment.y2 : segment.y1;
  if (maxX < grown.left || minX > grown.right || maxY < grown.top || minY > grown.bottom) return 0;
  const own = segment.from === id || segment.to === id;
  const inBox = !(maxX < rect.left || minX > rect.right || maxY < rect.top || minY > rect.bottom);
  if (inBox && segmentCrossesRect(segment, rect)) return own ? 24000 : 12000;
  if (segmentCrossesRect(segment, grown)) return own ? 2400 : 1200;
  return 0;
}

// Whether the last walkNearSegments went through every cell (it was not cut at the limit), and
// the sum of the segment costs it met.
let nearWalkComplete = false;
let nearWalkSum = 0;

// The cell walk of forEachNear, written out: it runs for every anchor tried. Each segment met and
// its cost are also pushed to the record when given.
function walkNearSegments(id, rect, index, score, limit, record) {
  nearWalkComplete = false;
  nearWalkSum = 0;
  const near = GRAPH_NODE_LABEL_EDGE_NEAR_PADDING_PX;
  const grown = growRect(rect, near);
  const r = normalizeOccupancyRect(rect, near);
  if (!r) {
    nearWalkComplete = true;
    return score;
  }
  const stamp = index.nextStamp();
  const size = index.cellSize;
  const cells = index.cells;
  const c0 = Math.floor(r.left / size);
  const c1 = Math.floor(r.right / size);
  const r0 = Math.floor(r.top / size);
  const r1 = Math.floor(r.bottom / size);
  let sum = 0;
  for (let c = c0; c <= c1; c += 1) {
    for (let row = r0; row <= r1; row += 1) {
      const cell = cells.get(gridCellKey(c, row));
      if (!cell) continue;
      for (let i = 0; i < cell.length; i += 1) {
        const segment = cell[i];
        if (segment.seen === stamp) continue;
        segment.seen = stamp;
        const cost = nearSegmentCost(segment, id, rect, grown);
        if (cost === 0) continue;
        sum += cost;
        if (record) {
          record.segments.push(segment);
          record.costs.push(cost);
        }
        if (score + sum > limit) {
          nearWalkSum = sum;
          return score + sum;
        }
      }
    }
  }
  nearWalkSum = sum;
  nearWalkComplete = true;
  return score + sum;
}

function chooseNodeLabelPlacement(node, candidates, context, allowOverlap) {
  const anchors = nodeLabelAnchorsTried(allowOverlap, context.visibleNodeCount);
  const remembered = graphNodeLabelAnchorMemory.get(node.id);
  const order = remembered && candidates[remembered] ? [remembered, ...anchors.filter((a) => a !== remembered)] : anchors;
  let best = null;
  let bestScore = Infinity;
  let rememberedScore = null;
  for (const anchor of order) {
    const candidate = candidates[anchor];
    if (!allowOverlap && context.occupancy.collides(candidate.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX)) continue;
    const base = GRAPH_NODE_LABEL_ANCHOR_PENALTY.get(anchor) || 0;
    const score = scoreNodeLabelPlacement(node, candidate, context, best ? bestScore : Infinity);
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

// The flows' screen segments filed for the label plan, kept with what they were made from: the
// view, the canvas, and each flow's ends and course in order. Most frames (a selection, a rename,
// a hover) leave all of these as they were, and filing thousands of flows cost more than placing
// the labels; the anchor costs met are kept on it too (see scoreNearSegments).
let keptLabelSegments = null;

// How many flows from the start are filed from the same sources as those kept at their places.
function sameSegmentSourcesUpTo(kept, entries) {
  const count = Math.min(kept.edgeIds.length, entries.length);
  let i = 0;
  while (i < count && sameSegmentSource(kept, i, entries[i].edge, entries[i].geometry)) i += 1;
  return i;
}

// The geometry a flow's segments were made from is kept as the object itself: geometry objects are
// never changed once made, and a flow whose ends and view stay gets the same one again.
function sameSegmentSource(kept, i, edge, line) {
  if (kept.edgeIds[i] !== edge.id || kept.froms[i] !== edge.from || kept.tos[i] !== edge.to) return false;
  const before = kept.geometries[i];
  if (before === line) return true;
  if (before.startX !== line.startX || before.startY !== line.startY || before.endX !== line.endX || before.endY !== line.endY) return false;
  if (Boolean(before.isSelfLoop) !== Boolean(line.isSelfLoop)) return false;
  if (line.isSelfLoop) {
    return before.loopControl1X === line.loopControl1X && before.loopControl1Y === line.loopControl1Y
      && before.loopControl2X === line.loopControl2X && before.loopControl2Y === line.loopControl2Y;
  }
  if (Boolean(before.isCurved) !== Boolean(line.isCurved)) return false;
  return !line.isCurved || (before.controlX === line.controlX && before.controlY === line.controlY);
}

// Segments are filed in entry order, each flow's in the order of its course: `order` holds that
// rank, so a changed cell can be put back into the order a fresh filing gives it.
const SEGMENT_RANK_STRIDE = 32;

function fileLabelSegments(index, includeOffscreen, region, edge, geometry, position, changedKeys, born, bornCells) {
  const filed = [];
  const segments = buildEdgeScreenSegments(edge, geometry);
  for (let k = 0; k < segments.length; k += 1) {
    const segment = segments[k];
    if (!includeOffscreen && !clipSegmentToRect(segment, region)) continue;
    // What the index would refuse to file.
    if (!(Number.isFinite(segment.x1) && Number.isFinite(segment.y1) && Number.isFinite(segment.x2) && Number.isFinite(segment.y2))) continue;
    segment.rank = k;
    segment.order = position * SEGMENT_RANK_STRIDE + k;
    segment.gone = false;
    segment.born = born;
    index.add(segment);
    if (changedKeys) {
      forEachSegmentCell(index.cellSize, segment.x1, segment.y1, segment.x2, segment.y2, (key) => {
        changedKeys.add(key);
        const list = bornCells.get(key);
        if (!list) bornCells.set(key, [segment]);
        else if (list[list.length - 1] !== segment) list.push(segment);
      });
    }
    filed.push(segment);
  }
  return filed;
}

function readLabelSegmentIndex(includeOffscreen, entries, transform, canvas) {
  const kept = keptLabelSegments;
  const sameView = Boolean(kept) && kept.includeOffscreen === includeOffscreen && kept.scale === transform.scale
    && kept.panX === transform.panX && kept.panY === transform.panY && kept.width === canvas.width && kept.height === canvas.height;
  const same = sameView ? sameSegmentSourcesUpTo(kept, entries) : 0;
  if (sameView && same === entries.length && same === kept.edgeIds.length) return kept.index;
  // Labels are planned only near the canvas, so edges matter only there.
  const margin = NODE_LABEL_CULL_MARGIN_PX * 2;
  const region = { left: -margin, top: -margin, right: canvas.width + margin, bottom: canvas.height + margin };
  const count = entries.length;
  const next = {
    includeOffscreen, scale: transform.scale, panX: transform.panX, panY: transform.panY, width: canvas.width, height: canvas.height,
    edgeIds: new Array(count), froms: new Array(count), tos: new Array(count), geometries: new Array(count),
    filed: new Array(count), index: null,
  };
  for (let i = 0; i < count; i += 1) {
    const { edge, geometry } = entries[i];
    next.edgeIds[i] = edge.id;
    next.froms[i] = edge.from;
    next.tos[i] = edge.to;
    next.geometries[i] = geometry;
  }
  if (!(sameView && updateLabelSegmentIndex(kept, next, entries, region, same))) {
    const index = createGraphEdgeSegmentIndex(EDGE_SEGMENT_CELL_PX);
    index.anchorCosts = new Map();
    index.cellVersions = new Map();
    index.version = 0;
    index.bornCells = new Map();
    index.goneCells = new Map();
    for (let i = 0; i < count; i += 1) next.filed[i] = fileLabelSegments(index, includeOffscreen, region, entries[i].edge, entries[i].geometry, i, null, 0);
    next.index = index;
  }
  keptLabelSegments = next;
  return next.index;
}

// A few flows came or went (a hidden node, an undo step, a time-window step): the kept index
// drops the segments of those gone and files those of the new ones, and the changed cells are
// marked so that the anchor costs kept near them take in only what changed there. The cells end
// up as a fresh filing leaves them; false (nothing changed) when the flows kept moved in order or
// too few are kept.
function updateLabelSegmentIndex(kept, next, entries, region, same) {
  // The first `same` flows are kept at their places; the rest are looked up by id among those after.
  const keptAt = new Map();
  for (let i = same; i < kept.edgeIds.length; i += 1) keptAt.set(kept.edgeIds[i], i);
  const from = new Int32Array(entries.length).fill(-1);
  for (let j = 0; j < same; j += 1) from[j] = j;
  let carried = same;
  let last = same - 1;
  for (let j = same; j < entries.length; j += 1) {
    const i = keptAt.get(entries[j].edge.id);
    if (i === undefined || !sameSegmentSource(kept, i, entries[j].edge, entries[j].geometry)) continue;
    // The flows kept must stay in the same order among themselves, as the cells keep them.
    if (i <= last) return false;
    last = i;
    from[j] = i;
    carried += 1;
  }
  if (carried < Math.max(entries.length, kept.edgeIds.length) / 2) return false;
  const index = kept.index;
  const changedKeys = new Set();
  // The segments gone, by the cells that lost them: only those cells are filtered.
  const goneCells = new Map();
  const bornCells = new Map();
  const reused = new Uint8Array(kept.edgeIds.length);
  for (let j = 0; j < entries.length; j += 1) if (from[j] >= 0) reused[from[j]] = 1;
  for (let i = 0; i < kept.edgeIds.length; i += 1) {
    if (reused[i]) continue;
    for (const segment of kept.filed[i]) {
      segment.gone = true;
      forEachSegmentCell(index.cellSize, segment.x1, segment.y1, segment.x2, segment.y2, (key) => {
        changedKeys.add(key);
        const list = goneCells.get(key);
        if (!list) goneCells.set(key, [segment]);
        else if (list[list.length - 1] !== segment) list.push(segment);
      });
    }
  }
  for (let j = 0; j < entries.length; j += 1) {
    if (from[j] >= 0) {
      const filed = kept.filed[from[j]];
      // A flow at the place it had keeps its segments' ranks.
      if (from[j] !== j) for (const segment of filed) segment.order = j * SEGMENT_RANK_STRIDE + segment.rank;
      next.filed[j] = filed;
    } else {
      next.filed[j] = fileLabelSegments(index, next.includeOffscreen, region, entries[j].edge, entries[j].geometry, j, changedKeys, index.version + 1, bornCells);
    }
  }
  index.version += 1;
  // The segments this update filed, by cell: what a record kept from the version before lacks.
  index.bornCells = bornCells;
  index.goneCells = goneCells;
  // The segments kept are renumbered in the order they had, so a cell stays sorted by what it
  // kept: only a cell given new segments (at its end) may need sorting again.
  for (const key of changedKeys) {
    index.cellVersions.set(key, index.version);
    const cell = index.cells.get(key);
    if (!cell) continue;
    const live = goneCells.has(key) ? cell.filter((segment) => !segment.gone) : cell;
    if (live.length === 0) {
      index.cells.delete(key);
      continue;
    }
    if (bornCells.has(key) && !sortedByOrder(live)) live.sort((a, b) => a.order - b.order);
    index.cells.set(key, live);
  }
  next.index = index;
  return true;
}

function sortedByOrder(segments) {
  for (let i = 1; i < segments.length; i += 1) if (segments[i - 1].order > segments[i].order) return false;
  return true;
}

function buildNodeLabelPlacementContext(options, frameEdges) {
  const transform = readViewTransform();
  const canvas = readCanvasSize();
  const segmentIndex = readLabelSegmentIndex(options.includeOffscreen, frameEdges.entries, transform, canvas);
  const ordinary = shouldDrawEdgeAnnotations(frameEdges.drawableCount);
  const rects = [];
  const ids = [];
  const forceAll = Boolean(options.forceAllAnnotations);
  for (const entry of frameEdges.entries) {
    // With every text forced the rule is waived for all: whether the flow is focused is not asked.
    const waive = forceAll || isEdgeFocused(entry.edge);
    if (!ordinary && !waive) continue;
    if (!entry.geometry.isSelfLoop && edgeScreenLength(entry.geometry, transform.scale) > GRAPH_EDGE_TEXT_NODE_CONTEXT_MAX_PX) continue;
    const descriptor = buildEdgeAnnotationDescriptor(entry.edge, entry.geometry, { waiveLengthRule: waive });
    if (descriptor && descriptor.screenRect) {
      rects.push(descriptor.screenRect);
      ids.push(entry.edge.id);
    }
  }
  return { segmentIndex, edgeTextOccupancy: readEdgeTextPlacementOccupancy(rects, ids) };
}

// The space of the flow texts that node labels avoid, kept with the places it was filed from and
// the flows they belong to: most frames (a select, a rename, a hide far from the view) place every
// flow text where it was, and filing thousands of them again cost more than the rest of the
// context. Labels only measure against it, so a kept one answers as a new one filed in the same
// order would; after a few flows came, went or moved their texts are taken out and filed in their
// places in that order.
let keptEdgeTextPlacement = null;

function readEdgeTextPlacementOccupancy(rects, ids) {
  const kept = keptEdgeTextPlacement;
  if (kept && kept.places.length === 4 * rects.length) {
    const places = kept.places;
    let i = 0;
    while (i < rects.length) {
      const r = rects[i];
      const o = 4 * i;
      if (places[o] !== Number(r.left) || places[o + 1] !== Number(r.top) || places[o + 2] !== Number(r.right) || places[o + 3] !== Number(r.bottom)) break;
      i += 1;
    }
    if (i === rects.length) {
      if (ids) kept.ids = ids;
      return kept.occupancy;
    }
  }
  const places = new Float64Array(4 * rects.length);
  for (let i = 0; i < rects.length; i += 1) {
    const r = rects[i];
    places[4 * i] = Number(r.left);
    places[4 * i + 1] = Number(r.top);
    places[4 * i + 2] = Number(r.right);
    places[4 * i + 3] = Number(r.bottom);
  }
  const entries = kept && ids && kept.ids ? refileEdgeTextPlaces(kept, rects, ids, places) : null;
  if (entries) {
    keptEdgeTextPlacement = { places, ids, entries, occupancy: kept.occupancy };
    return kept.occupancy;
  }
  const occupancy = createGraphLabelOccupancy(GRAPH_LABEL_OCCUPANCY_CELL_PX);
  const filed = new Array(rects.length);
  for (let i = 0; i < rects.length; i += 1) {
    filed[i] = occupancy.reserve(rects[i], GRAPH_LABEL_COLLISION_PADDING_PX);
    if (filed[i]) filed[i].order = i;
  }
  keptEdgeTextPlacement = { places, ids: ids || null, entries: filed, occupancy };
  return occupancy;
}

// The entries of the kept occupancy brought to `rects`, or null when it is better filed anew: the
// flows whose texts stay in place keep their entries, which must then stay in the same order
// among themselves, and at least half the texts must be kept.
function refileEdgeTextPlaces(kept, rects, ids, places) {
  const keptAt = new Map();
  for (let i = 0; i < kept.ids.length; i += 1) keptAt.set(kept.ids[i], i);
  const before = kept.places;
  const entries = new Array(rects.length);
  const reused = new Uint8Array(kept.ids.length);
  let carried = 0;
  let last = -1;
  for (let j = 0; j < rects.length; j += 1) {
    const i = keptAt.get(ids[j]);
    if (i === undefined || !kept.entries[i]) continue;
    const a = 4 * i;
    const b = 4 * j;
    if (before[a] !== places[b] || before[a + 1] !== places[b + 1] || before[a + 2] !== places[b + 2] || before[a + 3] !== places[b + 3]) continue;
    if (i <= last) return null;
    last = i;
    entries[j] = kept.entries[i];
    reused[i] = 1;
    carried += 1;
  }
  if (carried < Math.max(rects.length, kept.ids.length) / 2) return null;
  const gone = [];
  for (let i = 0; i < kept.entries.length; i += 1) if (!reused[i] && kept.entries[i]) gone.push(kept.entries[i]);
  const added = [];
  for (let j = 0; j < rects.length; j += 1) {
    if (!entries[j]) {
      entries[j] = occupancyEntry(rects[j], GRAPH_LABEL_COLLISION_PADDING_PX);
      if (entries[j]) added.push(entries[j]);
    }
    if (entries[j]) entries[j].order = j;
  }
  kept.occupancy.refile(gone, added);
  return entries;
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
  const positions = readFrameNodePlaces(order) || snapshotNodePositions(order);
  const { xs, ys } = positions;
  const cells = new Map();
  for (let i = 0; i < order.length; i += 1) {
    if (!order[i]) continue;
    fileWorldNode(cells, nodeWorldCellKey(xs[i], ys[i]), i);
  }
  nodeWorldIndex = { graph, order, length: order.length, positions, cells, positionById: null };
  return nodeWorldIndex;
}

// A copy of the places of the listed nodes from the flow world index, when this frame brought it
// up to date over the same nodes in the same order (the visible nodes are a copy of its list);
// null otherwise. Nothing moves a node within a frame, and reading every node's place again cost
// more than filing them.
function readFrameNodePlaces(order) {
  const index = typeof edgeWorldIndex === "undefined" ? null : edgeWorldIndex;
  if (!index || !index.placesFrame || index.placesFrame !== readFrameToken()) return null;
  const list = index.nodeList;
  if (!list || list.length !== order.length || index.positions.xs.length !== order.length) return null;
  for (let i = 0; i < order.length; i += 1) if (list[i] !== order[i]) return null;
  return { xs: index.positions.xs.slice(), ys: index.positions.ys.slice() };
}

// Node id -> position in the order, made when a focused node is first looked for: a new graph
// after a hide or an undo step mostly has none.
// A few focused ids (a selection, a hover) are looked for along the order: a new graph after a hide
// or an undo step would otherwise build the map for one look-up. A trace looks up many.
function findNodeWorldPosition(index, id, looked) {
  if (looked > 4 || index.positionById) return readNodeWorldPositions(index).get(id);
  const order = index.order;
  // From the end, as the map keeps the last place of an id.
  for (let i = order.length - 1; i >= 0; i -= 1) {
    const node = order[i];
    if (node && node.id === id) return i;
  }
  return undefined;
}

function readNodeWorldPositions(index) {
  if (index.positionById) return index.positionById;
  const positionById = new Map();
  for (let i = 0; i < index.order.length; i += 1) {
    const node = index.order[i];
    if (node) positionById.set(node.id, i);
  }
  index.positionById = positionById;
  return positionById;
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
  // Positions are small whole numbers: a typed sort orders them as the compare-function sort did,
  // without a call per comparison.
  const near = Int32Array.from(found).sort();
  // A focused node far off is added; one near the view is found already (a search of the sorted
  // list, not a set of every position found).
  const extra = [];
  for (const id of focusedIds) {
    const position = id === null || id === undefined || id === "" ? undefined : findNodeWorldPosition(index, id, focusedIds.length);
    if (position !== undefined && !sortedIncludes(near, near.length, position) && !extra.includes(position)) extra.push(position);
  }
  if (extra.length === 0) return near;
  const all = new Int32Array(near.length + extra.length);
  all.set(near);
  all.set(extra, near.length);
  return all.sort();
}

function sortedIncludes(list, count, value) {
  let low = 0;
  let high = count - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (list[middle] === value) return true;
    if (list[middle] < value) low = middle + 1;
    else high = middle - 1;
  }
  return false;
}

// What a label's box is worked out from besides its node's texts: sizes, fonts, measured widths and
// the theme (the chip's colours). Kept as one object while these stay, so a box made under it can
// tell by identity that it still holds.
let keptNodeLabelLook = null;
const NODE_LABEL_LOOK_FIELDS = Object.freeze(["k", "scale", "u", "primarySize", "primaryLine", "secondarySize", "secondaryLine", "lineGap", "padX", "padY",
  "dark", "family", "epoch", "context"]);

function readNodeLabelLook(k, scale, u, primary, secondary, lineGap, padX, padY) {
  const look = {
    k, scale, u, primarySize: primary.size, primaryLine: primary.lineHeight, secondarySize: secondary.size, secondaryLine: secondary.lineHeight,
    lineGap, padX, padY, dark: renderIsDark(), family: getThemeTokenColor("--font-ui", ""), epoch: textWidthCacheEpoch, context: ctx,
    primary, secondary,
  };
  const kept = keptNodeLabelLook;
  if (kept && NODE_LABEL_LOOK_FIELDS.every((field) => kept[field] === look[field])) return kept;
  keptNodeLabelLook = look;
  return look;
}

// A label's chip, text block and box; kept on the node's texts while its lines, chip text and the
// look stay (a cluster's texts are made anew every frame, so its box is too).
function readNodeLabelBox(node, texts, look) {
  const kept = texts.box;
  if (kept && kept.look === look && kept.lines === texts.lines && kept.chipText === texts.chipText) return kept;
  const { lines, chipText } = texts;
  const { k, primary, secondary, lineGap, padX, padY } = look;
  const chip = buildNodeNetworkChipDescriptor(node, k, chipText);
  const primaryWidth = measureCanvasTextWidth(lines.primary, primary.size, "");
  const secondaryWidth = lines.secondary ? measureCanvasTextWidth(lines.secondary, secondary.size, 600) : 0;
  const textWidth = Math.max(primaryWidth, secondaryWidth);
  const textHeight = primary.lineHeight + (lines.secondary ? lineGap + secondary.lineHeight : 0);
  const box = {
    look, lines, chipText, chip, textWidth, textHeight,
    width: textWidth + (chip ? chip.gap + chip.width : 0) + 2 * padX,
    height: Math.max(textHeight, chip ? chip.height : 0) + 2 * padY,
  };
  // Widths measured without a context are asked for again.
  if (ctx) texts.box = box;
  return box;
}

// Drops what label plans keep from one to the next: the next plan works everything out anew.
function dropKeptLabelPlanWork() {
  keptLabelSegments = null;
  keptEdgeTextPlacement = null;
  keptNodeLabelLook = null;
  nodeWorldIndex = null;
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
  const look = readNodeLabelLook(k, scale, u, primary, secondary, lineGap, padX, padY);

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
    const texts = readNodeLabelTexts(node);
    const lines = texts.lines;
    if (!lines || !lines.primary) continue;
    const { chip, textWidth, textHeight, width, height } = readNodeLabelBox(node, texts, look);
    if (!focused && !opts.includeOffscreen && !nodeLabelAnchorTouchesCanvas(node, width, height, anchorGap, transform, canvas)) continue;
    const anchors = nodeLabelAnchorsTried(focused || opts.allowOverlap, nodes.length);
    const rects = computeTriedNodeLabelAnchorRects(node, width, height, anchorGap, transform, anchors);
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

