"use strict";
// The graph canvas, continued: flow widths and geometry, same-network bridges, the flow and node layers.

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

// Flow id -> the id its reverse would have, with the ends it was made from. Asked for every edge
// of every frame; building and hashing the long id anew each time cost more than the rest of the
// test. Kept by id, not by flow object: a rebuild or an undo makes new objects for the same flows.
const reverseEdgeIds = new Map();

function readReverseEdgeId(edge) {
  const known = reverseEdgeIds.get(edge.id);
  if (known && known.from === edge.from && known.to === edge.to) return known.id;
  const id = `${edge.to}->${edge.from}`;
  if (reverseEdgeIds.size >= KEPT_EDGE_GEOMETRY_LIMIT) reverseEdgeIds.clear();
  reverseEdgeIds.set(edge.id, { from: edge.from, to: edge.to, id });
  return id;
}

function isVisibleReverseEdge(edge) {
  return isVisibleReverseId(edge, readReverseEdgeId(edge));
}

function isVisibleReverseId(edge, reverseId) {
  const ids = state.graph && state.graph.visibleEdgeIds;
  if (!ids || typeof ids.has !== "function") return false;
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

// A flow's geometry kept across frames by flow id, with everything it was worked out from: the
// ends' centres and radii, the scale and whether the reverse flow is shown. A frame asks for a
// few thousand flows; most keep all of these from one frame to the next.
const keptEdgeGeometry = new Map();
// Flows long gone would pile up over many graphs; past this the kept ones are dropped.
const KEPT_EDGE_GEOMETRY_LIMIT = 200000;

function computeEdgeLineGeometryUncached(edge) {
  const source = lookupGraphNode(edge.from);
  const target = lookupGraphNode(edge.to);
  if (!source || !target) return null;
  const sx = Number(source.x) || 0;
  const sy = Number(source.y) || 0;
  const loop = edge.from === edge.to;
  return readKeptEdgeGeometry(edge, source, target, sx, sy, loop ? sx : Number(target.x) || 0, loop ? sy : Number(target.y) || 0, readViewScale(), null, -1);
}

// The geometry from the flow's ends (its nodes in the graph, centred at sx, sy and tx, ty) and the
// scale, kept by flow id, and also by slot in `bySlot` when given: a frame's flows come with the
// slot the flow world index gave them, and finding their kept geometry there looks up no id.
function readKeptEdgeGeometry(edge, source, target, sx, sy, tx, ty, scale, bySlot, slot) {
  const sourceRadius = nodeRadius(source);
  const loop = edge.from === edge.to;
  const targetRadius = loop ? sourceRadius : nodeRadius(target);
  let kept = bySlot ? bySlot[slot] : undefined;
  const sameEnds = Boolean(kept) && kept.from === edge.from && kept.to === edge.to;
  const reverse = !loop && (sameEnds ? isVisibleReverseId(edge, kept.reverseId) : isVisibleReverseEdge(edge));
  if (!(sameEnds && sameKeptEdgeGeometry(kept, sx, sy, tx, ty, sourceRadius, targetRadius, scale, reverse))) {
    kept = keptEdgeGeometry.get(edge.id);
    if (!(kept && kept.from === edge.from && kept.to === edge.to && sameKeptEdgeGeometry(kept, sx, sy, tx, ty, sourceRadius, targetRadius, scale, reverse))) {
      const geometry = loop ? computeSelfLoopGeometry(source, scale) : computeEdgeLineGeometryFrom(edge, source, target, scale, reverse, sourceRadius, targetRadius);
      if (keptEdgeGeometry.size >= KEPT_EDGE_GEOMETRY_LIMIT) keptEdgeGeometry.clear();
      kept = { from: edge.from, to: edge.to, reverseId: readReverseEdgeId(edge), sx, sy, tx, ty, sourceRadius, targetRadius, scale, reverse, geometry };
      keptEdgeGeometry.set(edge.id, kept);
    }
    if (bySlot) bySlot[slot] = kept;
  }
  return kept.geometry;
}

function sameKeptEdgeGeometry(kept, sx, sy, tx, ty, sourceRadius, targetRadius, scale, reverse) {
  return kept.sx === sx && kept.sy === sy && kept.tx === tx && kept.ty === ty
    && kept.sourceRadius === sourceRadius && kept.targetRadius === targetRadius && kept.scale === scale && kept.reverse === reverse;
}

function computeEdgeLineGeometryFrom(edge, source, target, scale, reverse, sourceRadius, radius) {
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
  if (reverse) {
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
  const targetRadius = radius + 4;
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
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  paintEdge(edge, line, resolveEdgeColor(edge), readViewScale());
}

// One flow's shaft and arrow head; the caller has set round caps and joins. Given the view
// transform and the canvas size (`view`), an arrow head wholly off the canvas is left out: most
// long flows of a zoomed-in frame end off it. (Butt caps at ends off the canvas were tried: they
// change the anti-aliasing of the shaft on it.)
function paintEdge(edge, line, color, scale, view) {
  const selected = state.view.selectedEdgeId === edge.id;
  const width = edgeThickness(edge.count);
  const arrow = edgeArrowDimensions(edge.count);
  const lineWidth = selected ? width + 2.1 : width;
  const arrowLength = (selected ? arrow.length * 1.22 : arrow.length) / scale;
  const spread = selected ? arrow.spread + 0.08 : arrow.spread;
  const shaftEndX = line.endX - line.arrowUx * arrowLength * 1.05;
  const shaftEndY = line.endY - line.arrowUy * arrowLength * 1.05;
  const baseX = line.endX - line.arrowUx * arrowLength;
  const baseY = line.endY - line.arrowUy * arrowLength;
  const spreadX = line.arrowUy * arrowLength * spread;
  const spreadY = -line.arrowUx * arrowLength * spread;
  const head = !view || !trianglePastCanvasEdge(line.endX, line.endY, baseX + spreadX, baseY + spreadY, baseX - spreadX, baseY - spreadY, view);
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
  if (!head) return;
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
  const record = describeFrameEdgeSources(includeOffscreen);
  const kept = keptFrameEdges;
  let frame;
  if (kept && sameList(kept.record, record) && sameFrameEdgeOrder(kept.order) && sameNodeMarks(kept.marks)) {
    frame = kept.frame;
  } else {
    frameEdgeEnds = includeOffscreen ? null : [];
    frameNodePlaces = null;
    try {
      frame = collectFrameEdgeEntriesUncached(includeOffscreen);
      const graph = state.graph;
      keptFrameEdges = { record, order: readFrameEdgeOrder().slice(), marks: takeNodeMarks(graph && graph.nodes, frameEdgeEnds, frameNodePlaces), frame };
    } finally {
      frameEdgeEnds = null;
      frameNodePlaces = null;
    }
  }
  if (memo) memo.set(includeOffscreen, frame);
  return frame;
}

// The flows of the last frame with their geometry, kept with everything they were picked and
// worked out from: the graph and its maps, the visible flows in order, the view, the canvas, the
// selected flow (put last), and each node's place and size (a flow's ends and its culling). A
// frame after a select, a hover or a draw with nothing changed finds them instead of walking the
// flows near the view again. Null when nothing is kept.
let keptFrameEdges = null;

function dropKeptFrameEdges() {
  keptFrameEdges = null;
}

function readFrameEdgeOrder() {
  const graph = state.graph;
  return graph && Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
}

function describeFrameEdgeSources(includeOffscreen) {
  const graph = state.graph || null;
  const nodes = graph && graph.nodes && typeof graph.nodes.get === "function" ? graph.nodes : null;
  const edges = graph && graph.edges && typeof graph.edges.get === "function" ? graph.edges : null;
  const shown = graph && graph.visibleEdgeIds && typeof graph.visibleEdgeIds.has === "function" ? graph.visibleEdgeIds : null;
  const { width, height } = readCanvasSize();
  const view = state.view;
  return [
    dom.canvas, graph, nodes, nodes ? nodes.size : -1, edges, edges ? edges.size : -1, shown, shown ? shown.size : -1,
    includeOffscreen, readViewScale(), Number(view.panX) || 0, Number(view.panY) || 0, width, height, view.selectedEdgeId,
  ];
}

// The visible flows are compared one by one: an order changed in place keeps its array.
function sameFrameEdgeOrder(kept) {
  const order = readFrameEdgeOrder();
  if (order.length !== kept.length) return false;
  for (let i = 0; i < order.length; i += 1) if (order[i] !== kept[i]) return false;
  return true;
}

// The ends of the flows whose geometry the frame being collected worked out (null: every node's
// size counts). Only their sizes can change which flows a frame takes and where; the place of
// every node counts.
let frameEdgeEnds = null;
// The flow world index the frame being collected brought up to date (null: none), whose
// snapshot holds the place of every node of its list as it is now.
let frameNodePlaces = null;

// A token of the frame memo open now (null when none is): what was read within one frame.
function readFrameToken() {
  if (!graphFrameMemo) return null;
  return graphFrameMemo.token || (graphFrameMemo.token = {});
}

// Every node of the map with its place, and the size of the nodes `ends` lists (every node's
// when null), as a frame last saw them. `places`, a flow world index just brought up to date,
// lends its snapshot when its node list is the map's values in order: reading each node's place
// again costs more than the rest of the marks.
function takeNodeMarks(nodes, ends, places) {
  if (!nodes || typeof nodes.values !== "function") return { nodes: [], numbers: new Float64Array(0), ends: null, radii: new Float64Array(0) };
  const list = new Array(nodes.size);
  const numbers = new Float64Array(2 * nodes.size);
  const known = places && places.nodeList.length === nodes.size && places.positions.xs.length === nodes.size ? places.nodeList : null;
  let same = Boolean(known);
  let i = 0;
  for (const node of nodes.values()) {
    list[i] = node;
    if (same && known[i] !== node) same = false;
    i += 1;
  }
  if (same) {
    const { xs, ys } = places.positions;
    for (let k = 0; k < list.length; k += 1) {
      if (!list[k]) continue;
      numbers[2 * k] = xs[k];
      numbers[2 * k + 1] = ys[k];
    }
  } else {
    for (let k = 0; k < list.length; k += 1) {
      const node = list[k];
      if (!node) continue;
      numbers[2 * k] = Number(node.x) || 0;
      numbers[2 * k + 1] = Number(node.y) || 0;
    }
  }
  // A node at the end of many flows is listed once.
  const sized = ends ? Array.from(new Set(ends)) : list;
  const radii = new Float64Array(sized.length);
  for (let k = 0; k < sized.length; k += 1) radii[k] = sized[k] ? nodeRadius(sized[k]) : 0;
  return { nodes: list, numbers, ends: ends ? sized : null, radii };
}

function sameNodeMarks(marks) {
  const graph = state.graph;
  const nodes = graph && graph.nodes;
  if (!nodes || typeof nodes.values !== "function") return marks.nodes.length === 0;
  if (nodes.size !== marks.nodes.length) return false;
  const list = marks.nodes;
  const numbers = marks.numbers;
  let i = 0;
  for (const node of nodes.values()) {
    if (node !== list[i]) return false;
    if (node && (numbers[2 * i] !== (Number(node.x) || 0) || numbers[2 * i + 1] !== (Number(node.y) || 0))) return false;
    i += 1;
  }
  const sized = marks.ends || list;
  const radii = marks.radii;
  for (let k = 0; k < sized.length; k += 1) if (sized[k] && radii[k] !== nodeRadiusUncached(sized[k])) return false;
  return true;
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

// Files a flow by its nodes' current centres, remembering them so it can be taken out again.
// The index files flows by slot, a number kept for each flow id across graphs, so a new graph
// moves no filing of a flow that kept its ends.
const EDGE_FILED_NONE = 0;
const EDGE_FILED_CELLS = 1;
const EDGE_FILED_WIDE = 2;

function fileWorldEdge(index, slot, edge) {
  index.filed[slot] = EDGE_FILED_NONE;
  if (!edge) return;
  const source = index.nodes.get(edge.from);
  const target = index.nodes.get(edge.to);
  if (!isDrawableEdge(edge, source, target)) return;
  index.drawableCount += 1;
  const sx = Number(source.x) || 0;
  const sy = Number(source.y) || 0;
  const tx = Number(target.x) || 0;
  const ty = Number(target.y) || 0;
  const c = index.coords;
  c[4 * slot] = sx;
  c[4 * slot + 1] = sy;
  c[4 * slot + 2] = tx;
  c[4 * slot + 3] = ty;
  const span = Math.abs(Math.floor(tx / EDGE_WORLD_CELL_UNITS) - Math.floor(sx / EDGE_WORLD_CELL_UNITS))
    + Math.abs(Math.floor(ty / EDGE_WORLD_CELL_UNITS) - Math.floor(sy / EDGE_WORLD_CELL_UNITS));
  if (span > EDGE_WORLD_MAX_CELLS_PER_EDGE) {
    index.filed[slot] = EDGE_FILED_WIDE;
    index.wide.push(slot);
    return;
  }
  index.filed[slot] = EDGE_FILED_CELLS;
  const cells = index.cells;
  forEachSegmentCell(EDGE_WORLD_CELL_UNITS, sx, sy, tx, ty, (key) => {
    const cell = cells.get(key);
    if (!cell) cells.set(key, [slot]);
    else if (cell[cell.length - 1] !== slot) cell.push(slot);
  });
}

function unfileWorldEdge(index, slot) {
  const filed = index.filed[slot];
  if (filed === EDGE_FILED_NONE) return;
  index.drawableCount -= 1;
  index.filed[slot] = EDGE_FILED_NONE;
  if (filed === EDGE_FILED_WIDE) {
    index.wide.splice(index.wide.indexOf(slot), 1);
    return;
  }
  const c = index.coords;
  forEachSegmentCell(EDGE_WORLD_CELL_UNITS, c[4 * slot], c[4 * slot + 1], c[4 * slot + 2], c[4 * slot + 3], (key) => {
    removeFromCell(index.cells, key, slot);
  });
}

// Node id -> slots of its edges; built on the first update, then kept across graphs: a slot
// shown again is listed once more only if it never was, so the lists may hold slots of flows
// not shown now (their position is -1).
function readWorldEdgesByNode(index) {
  if (index.edgesByNode) return index.edgesByNode;
  index.edgesByNode = new Map();
  index.listed = new Uint8Array(index.filed.length);
  listWorldEdges(index, index.order, index.slotOf);
  return index.edgesByNode;
}

function listWorldEdges(index, order, slotOf) {
  const byNode = index.edgesByNode;
  const listed = index.listed;
  const add = (id, slot) => {
    const list = byNode.get(id);
    if (list) list.push(slot);
    else byNode.set(id, [slot]);
  };
  for (let i = 0; i < order.length; i += 1) {
    const slot = slotOf[i];
    const edge = order[i];
    if (slot < 0 || !edge || listed[slot]) continue;
    listed[slot] = 1;
    add(edge.from, slot);
    if (edge.to !== edge.from) add(edge.to, slot);
  }
}

function updateEdgeWorldIndex(index, moved) {
  const byNode = readWorldEdgesByNode(index);
  const touched = new Set();
  for (const position of moved) {
    const node = index.nodeList[position];
    const list = node ? byNode.get(node.id) : null;
    if (list) for (const slot of list) if (index.positionOf[slot] >= 0) touched.add(slot);
  }
  for (const slot of touched) unfileWorldEdge(index, slot);
  for (const slot of touched) fileWorldEdge(index, slot, index.order[index.positionOf[slot]]);
}

// Past this many slots per flow shown the slots start afresh (a fresh build).
const EDGE_WORLD_SLOT_SLACK = 4096;

// The slot of each position in the order (-1: no flow there) and the position of each slot.
// `before`, an index, lends its slots to the flow objects it holds: a walk along both orders
// finds most of them without looking their ids up (a new graph keeps most flow objects).
function assignEdgeWorldSlots(slots, order, before) {
  const slotOf = new Int32Array(order.length);
  const beforeOrder = before ? before.order : [];
  const beforeSlotOf = before ? before.slotOf : null;
  const beforePositionOf = before ? before.positionOf : null;
  let i = 0;
  for (let j = 0; j < order.length; j += 1) {
    const edge = order[j];
    if (!edge) {
      slotOf[j] = -1;
      continue;
    }
    if (i < beforeOrder.length && beforeOrder[i] === edge) {
      slotOf[j] = beforeSlotOf[i];
      i += 1;
      continue;
    }
    let slot = slots.ids.get(edge.id);
    if (slot === undefined) {
      slot = slots.count;
      slots.count += 1;
      slots.ids.set(edge.id, slot);
    } else if (beforePositionOf && slot < beforePositionOf.length && beforePositionOf[slot] >= i) {
      // The flows passed over left the order.
      i = beforePositionOf[slot] + 1;
    }
    slotOf[j] = slot;
  }
  let positionOf = new Int32Array(slots.count).fill(-1);
  let twins = null;
  for (let j = 0; j < order.length; j += 1) {
    const slot = slotOf[j];
    if (slot < 0) continue;
    if (positionOf[slot] >= 0) (twins || (twins = [])).push(j);
    else positionOf[slot] = j;
  }
  // Two flows of one id in the order: the later ones get slots of their own, under no id.
  if (twins) {
    for (const j of twins) {
      slotOf[j] = slots.count;
      slots.count += 1;
    }
    const grown = new Int32Array(slots.count).fill(-1);
    grown.set(positionOf);
    for (const j of twins) grown[slotOf[j]] = j;
    positionOf = grown;
  }
  return { slotOf, positionOf };
}

// How far ahead a walk along two node lists looks for the node it stands at in the other list.
const NODE_LIST_LOOKAHEAD = 8;

// The ids of the nodes that moved or left since the index's snapshot of its node list, with the
// snapshot of the new list. The lists are the node maps' values in order; a walk along both
// pairs the same objects, stepping over a few nodes left out or put in, and compares their
// places. The nodes it could not pair are then paired by id. A node new to the list had no flow
// filed. Null when the lists may not be the node maps' values.
function findChangedNodes(index, nodeList, nodes) {
  const before = index.nodeList;
  if (!index.listIsMap || nodeList.length !== nodes.size || before.length !== index.nodeCount) return null;
  const oldXs = index.positions.xs;
  const oldYs = index.positions.ys;
  const n = nodeList.length;
  const m = before.length;
  const xs = new Float64Array(n);
  const ys = new Float64Array(n);
  const changed = [];
  const unpairedNew = [];
  const unpairedOld = [];
  let i = 0;
  let j = 0;
  while (j < n) {
    const node = nodeList[j];
    if (i < m && before[i] === node) {
      if (node) {
        const x = Number(node.x) || 0;
        const y = Number(node.y) || 0;
        xs[j] = x;
        ys[j] = y;
        if (x !== oldXs[i] || y !== oldYs[i]) changed.push(node.id);
      }
      i += 1;
      j += 1;
      continue;
    }
    let skipOld = 0;
    for (let k = 1; k <= NODE_LIST_LOOKAHEAD && i + k < m; k += 1) {
      if (before[i + k] === node) {
        skipOld = k;
        break;
      }
    }
    if (skipOld > 0) {
      for (let k = 0; k < skipOld; k += 1) unpairedOld.push(i + k);
      i += skipOld;
      continue;
    }
    if (node) {
      xs[j] = Number(node.x) || 0;
      ys[j] = Number(node.y) || 0;
      unpairedNew.push(j);
    }
    j += 1;
    // Stands the old node here further on in the new list? Then it waits for it there.
    let ahead = false;
    for (let k = 0; k < NODE_LIST_LOOKAHEAD && j + k < n && i < m; k += 1) {
      if (nodeList[j + k] === before[i]) {
        ahead = true;
        break;
      }
    }
    if (!ahead && i < m) {
      unpairedOld.push(i);
      i += 1;
    }
  }
  for (; i < m; i += 1) unpairedOld.push(i);
  if (unpairedOld.length > 0) {
    const rest = new Map();
    for (const k of unpairedOld) if (before[k]) rest.set(before[k].id, k);
    for (const k of unpairedNew) {
      const id = nodeList[k].id;
      const at = rest.get(id);
      if (at === undefined) continue;
      rest.delete(id);
      if (xs[k] !== oldXs[at] || ys[k] !== oldYs[at]) changed.push(id);
    }
    for (const id of rest.keys()) changed.push(id);
  }
  return { positions: { xs, ys }, changed };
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
  if (cached && cached.slots.count <= 2 * order.length + EDGE_WORLD_SLOT_SLACK && refileEdgeWorldIndex(cached, graph, order, nodes, nodeList)) {
    return cached;
  }
  const slots = cached && cached.slots.count <= 2 * order.length + EDGE_WORLD_SLOT_SLACK ? cached.slots : { ids: new Map(), count: 0, geometry: [] };
  const { slotOf, positionOf } = assignEdgeWorldSlots(slots, order, null);
  const capacity = slots.count;
  const index = {
    graph, order, length: order.length, nodeList, nodeCount: nodeList.length, nodes, listIsMap: nodeList.length === nodes.size,
    positions: snapshotNodePositions(nodeList), slots, slotOf, positionOf, cells: new Map(), wide: [], drawableCount: 0,
    filed: new Uint8Array(capacity), coords: new Float64Array(4 * capacity), edgesByNode: null, listed: null,
    stamps: new Uint32Array(capacity), stamp: 0, placesFrame: null,
  };
  for (let j = 0; j < order.length; j += 1) if (slotOf[j] >= 0) fileWorldEdge(index, slotOf[j], order[j]);
  edgeWorldIndex = index;
  return index;
}

// Brings the index over to a new graph in place when most of its flows are filed there already,
// from the same ends (a hidden node, an undo step or a time-window step changes a few flows of
// thousands): their filings stay, the flows gone or moved leave their cells, and only the flows
// not kept are filed. The flows that moved are found from the nodes that moved or left, so the
// flows kept are not looked at one by one. What an index holds is told by its own record of the
// graph, order and nodes, so an index handed back after a stand-in graph (a node drag's layer)
// is brought back the same way. False, with the index unchanged, when too few flows keep their
// filing.
function refileEdgeWorldIndex(index, graph, order, nodes, nodeList) {
  const oldOrder = index.order;
  if (!Array.isArray(oldOrder) || oldOrder.length === 0 || order.length === 0) return false;
  const { slots, filed } = index;
  const oldCapacity = filed.length;
  const oldPositionOf = index.positionOf;
  const oldCoords = index.coords;
  const changes = findChangedNodes(index, nodeList, nodes);
  const { slotOf, positionOf } = assignEdgeWorldSlots(slots, order, index);
  const keep = new Uint8Array(oldCapacity);
  let carried = 0;
  // Positions of flows whose id now joins other ends: listed again under those.
  let rewired = null;
  for (let j = 0; j < order.length; j += 1) {
    const slot = slotOf[j];
    if (slot < 0 || slot >= oldCapacity || filed[slot] === EDGE_FILED_NONE) continue;
    const edge = oldOrder[oldPositionOf[slot]];
    const now = order[j];
    if (edge !== now && (!edge || now.from !== edge.from || now.to !== edge.to)) {
      (rewired || (rewired = [])).push(j);
      continue;
    }
    if (!changes) {
      const source = nodes.get(now.from);
      const target = nodes.get(now.to);
      // Filed from the same centres, it is as drawable as it was.
      if (!source || !target) continue;
      const at = 4 * slot;
      if (oldCoords[at] !== (Number(source.x) || 0) || oldCoords[at + 1] !== (Number(source.y) || 0)
        || oldCoords[at + 2] !== (Number(target.x) || 0) || oldCoords[at + 3] !== (Number(target.y) || 0)) continue;
    }
    keep[slot] = 1;
    carried += 1;
  }
  // The flows of the nodes that moved or left are filed again (or dropped).
  if (changes && changes.changed.length > 0) {
    const byNode = readWorldEdgesByNode(index);
    for (const id of changes.changed) {
      const list = byNode.get(id);
      if (!list) continue;
      for (const slot of list) {
        if (slot < oldCapacity && keep[slot]) {
          keep[slot] = 0;
          carried -= 1;
        }
      }
    }
  }
  // Slots handed out for new ids stay theirs; the index itself is left as it was.
  if (carried < order.length / 2) return false;
  // The flows filed and not kept leave their cells, each cell filtered once.
  const touched = new Set();
  for (let slot = 0; slot < oldCapacity; slot += 1) {
    const was = filed[slot];
    if (was === EDGE_FILED_NONE || keep[slot]) continue;
    filed[slot] = EDGE_FILED_NONE;
    if (was !== EDGE_FILED_CELLS) continue;
    const at = 4 * slot;
    forEachSegmentCell(EDGE_WORLD_CELL_UNITS, oldCoords[at], oldCoords[at + 1], oldCoords[at + 2], oldCoords[at + 3], (key) => touched.add(key));
  }
  const cells = index.cells;
  for (const key of touched) {
    const cell = cells.get(key);
    if (!cell) continue;
    let left = 0;
    for (let k = 0; k < cell.length; k += 1) if (keep[cell[k]]) cell[left++] = cell[k];
    cell.length = left;
    if (left === 0) cells.delete(key);
  }
  let wideLeft = 0;
  for (let k = 0; k < index.wide.length; k += 1) if (keep[index.wide[k]]) index.wide[wideLeft++] = index.wide[k];
  index.wide.length = wideLeft;
  if (slots.count > oldCapacity) {
    // Room for the slots to come, so a run of steps adding a few flows each grows the arrays once.
    const capacity = slots.count + Math.max(64, slots.count >> 3);
    const grownFiled = new Uint8Array(capacity);
    grownFiled.set(filed);
    const grownCoords = new Float64Array(4 * capacity);
    grownCoords.set(oldCoords);
    index.filed = grownFiled;
    index.coords = grownCoords;
    index.stamps = new Uint32Array(capacity);
    if (index.listed) {
      const grownListed = new Uint8Array(capacity);
      grownListed.set(index.listed);
      index.listed = grownListed;
    }
  }
  index.graph = graph;
  index.order = order;
  index.length = order.length;
  index.nodeList = nodeList;
  index.nodeCount = nodeList.length;
  index.nodes = nodes;
  index.listIsMap = nodeList.length === nodes.size;
  index.positions = changes ? changes.positions : snapshotNodePositions(nodeList);
  index.slotOf = slotOf;
  index.positionOf = positionOf;
  if (index.edgesByNode) {
    if (rewired) for (const j of rewired) index.listed[slotOf[j]] = 0;
    listWorldEdges(index, order, slotOf);
  }
  index.drawableCount = carried;
  for (let j = 0; j < order.length; j += 1) {
    const slot = slotOf[j];
    if (slot >= 0 && !(slot < oldCapacity && keep[slot])) fileWorldEdge(index, slot, order[j]);
  }
  return true;
}

// Positions in the visible order of the edges filed near the world rectangle, ascending.
function queryEdgeWorldIndex(index, rect) {
  index.stamp += 1;
  const stamp = index.stamp;
  const { positionOf, stamps } = index;
  const found = [];
  for (const slot of index.wide) {
    stamps[slot] = stamp;
    found.push(positionOf[slot]);
  }
  forEachGridCell(EDGE_WORLD_CELL_UNITS, rect.left, rect.top, rect.right, rect.bottom, (key) => {
    const cell = index.cells.get(key);
    if (!cell) return;
    for (const slot of cell) {
      if (stamps[slot] === stamp) continue;
      stamps[slot] = stamp;
      found.push(positionOf[slot]);
    }
  });
  // Positions are small whole numbers: a typed sort orders them as a compare-function sort would,
  // without a call per comparison.
  return Int32Array.from(found).sort();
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
  // Its snapshot holds every node's place now, and nothing moves a node within a frame.
  index.placesFrame = readFrameToken();
  if (frameEdgeEnds) frameNodePlaces = index;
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
  const ends = frameEdgeEnds;
  const memo = graphFrameMemo && graphFrameMemo.geometry;
  const slotOf = index.slotOf;
  // The geometry kept for each slot (null: none yet), grown as slots are handed out.
  const bySlot = index.slots.geometry;
  while (bySlot.length < index.slots.count) bySlot.push(null);
  for (const position of near) {
    const edge = order[position];
    const source = nodes.get(edge.from);
    const target = nodes.get(edge.to);
    // The ends' centres, read once for the culling and the geometry (a loop's ends are one node).
    const sx = source ? Number(source.x) || 0 : 0;
    const sy = source ? Number(source.y) || 0 : 0;
    const tx = target ? Number(target.x) || 0 : 0;
    const ty = target ? Number(target.y) || 0 : 0;
    if (edge.id !== selectedId && source && target) {
      const reach = edge.from === edge.to ? extra : lineReach;
      if ((sx < tx ? tx : sx) + reach < view.left || (sx < tx ? sx : tx) - reach > view.right
        || (sy < ty ? ty : sy) + reach < view.top || (sy < ty ? sy : ty) - reach > view.bottom) continue;
    }
    // computeEdgeLineGeometry with the ends and the slot at hand.
    let geometry = memo ? memo.get(edge.id) : undefined;
    if (geometry === undefined) {
      geometry = source && target ? readKeptEdgeGeometry(edge, source, target, sx, sy, tx, ty, scale, bySlot, slotOf[position]) : null;
      if (memo) memo.set(edge.id, geometry);
    }
    if (!geometry) continue;
    if (ends) ends.push(source, target);
    if (edge.id !== selectedId && edgeLineBoundsOutside(geometry, view)) continue;
    take(edge, position, geometry);
  }
  if (!selectedEntry && selectedId) {
    const position = order.findIndex((edge) => edge && edge.id === selectedId);
    const edge = position >= 0 ? order[position] : null;
    const geometry = edge && isDrawableEdge(edge, nodes.get(edge.from), nodes.get(edge.to)) ? computeEdgeLineGeometry(edge) : null;
    if (geometry && ends) ends.push(nodes.get(edge.from), nodes.get(edge.to));
    if (geometry) take(edge, position, geometry);
  }
  if (selectedEntry) entries.push(selectedEntry);
  return { entries, drawableCount: index.drawableCount };
}

function drawEdges(labelOccupancy, options) {
  const frame = collectFrameEdgeEntries(options);
  drawEdgeLines(frame.entries);
  drawEdgeAnnotations(frame.entries, readEdgeTextOccupancy(labelOccupancy, options), { ...(options || {}), drawnEdgeCount: frame.drawableCount });
}

// `colors`, when given, holds each entry's flow colour, as the kept layer's record has them.
function drawEdgeLines(entries, colors) {
  if (entries.length === 0) return;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const scale = readViewScale();
  const { panX, panY } = readViewTransform();
  const canvas = readCanvasSize();
  const rect = { left: 0, top: 0, right: 0, bottom: 0 };
  const segment = { x1: 0, y1: 0, x2: 0, y2: 0 };
  const view = { scale, panX, panY, width: canvas.width, height: canvas.height };
  for (let i = 0; i < entries.length; i += 1) {
    const { edge, geometry } = entries[i];
    if (!edge || !geometry) continue;
    if (straightEdgeMissesCanvas(edge, geometry, scale, panX, panY, canvas, rect, segment)) continue;
    paintEdge(edge, geometry, colors ? colors[i] : resolveEdgeColor(edge), scale, view);
  }
}

// Screen pixels beyond a shape's edge that its anti-aliasing may touch, with room to spare.
const FLOW_PAINT_SLACK_PX = 2;

// Whether three world points all lie beyond one edge of the canvas, by more than the slack: the
// triangle they make paints nothing on it.
function trianglePastCanvasEdge(x1, y1, x2, y2, x3, y3, view) {
  const m = FLOW_PAINT_SLACK_PX;
  const { scale, panX, panY } = view;
  const ax = x1 * scale + panX;
  const bx = x2 * scale + panX;
  const cx = x3 * scale + panX;
  if (ax < -m && bx < -m && cx < -m) return true;
  if (ax > view.width + m && bx > view.width + m && cx > view.width + m) return true;
  const ay = y1 * scale + panY;
  const by = y2 * scale + panY;
  const cy = y3 * scale + panY;
  if (ay < -m && by < -m && cy < -m) return true;
  return ay > view.height + m && by > view.height + m && cy > view.height + m;
}

// Whether a straight flow's line passes the canvas further off than its stroke (with the
// selection halo), its arrow head and their anti-aliasing reach: it paints no pixel there. The
// cells and boxes that pick the flows of a frame keep many long flows whose line passes by a
// corner of the view, and stroking them cost as much as stroking those that show.
function straightEdgeMissesCanvas(edge, line, scale, panX, panY, canvas, rect, segment) {
  if (line.isSelfLoop || line.isCurved) return false;
  segment.x1 = line.startX * scale + panX;
  segment.y1 = line.startY * scale + panY;
  segment.x2 = line.endX * scale + panX;
  segment.y2 = line.endY * scale + panY;
  if (!(Number.isFinite(segment.x1) && Number.isFinite(segment.y1) && Number.isFinite(segment.x2) && Number.isFinite(segment.y2))) return false;
  const width = edgeThickness(edge.count);
  const arrow = edgeArrowDimensions(edge.count);
  const reach = Math.max((width + 4.8) / 2, arrow.length * 1.22 * 1.05 * (1 + arrow.spread + 0.08)) + 2;
  rect.left = -reach;
  rect.top = -reach;
  rect.right = canvas.width + reach;
  rect.bottom = canvas.height + reach;
  return !segmentCrossesRect(segment, rect);
}

// Where texts may overlap, the label space would only be reserved, never asked, so it is left out.
function readEdgeTextOccupancy(labelOccupancy, options) {
  return options && options.allowOverlap ? null : labelOccupancy;
}

function nodeOutsideView(node, view) {
  const r = nodeRadius(node);
  const x = Number(node.x) || 0;
  const y = Number(node.y) || 0;
  return x + r < view.left || x - r > view.right || y + r < view.top || y - r > view.bottom;
}

// No node is drawn larger than this (a size override's upper bound).
const NODE_RADIUS_MAX_UNITS = 30;

// Positions in the visible order of the nodes filed in the world cells near the view (their
// centres within the largest radius of it), ascending; null when that would visit every cell anyway.
function collectNodePositionsNearView(graph, order, view) {
  if (!graph || order.length === 0) return null;
  const left = view.left - NODE_RADIUS_MAX_UNITS;
  const top = view.top - NODE_RADIUS_MAX_UNITS;
  const right = view.right + NODE_RADIUS_MAX_UNITS;
  const bottom = view.bottom + NODE_RADIUS_MAX_UNITS;
  const cellCount = (Math.floor(right / NODE_WORLD_CELL_UNITS) - Math.floor(left / NODE_WORLD_CELL_UNITS) + 1)
    * (Math.floor(bottom / NODE_WORLD_CELL_UNITS) - Math.floor(top / NODE_WORLD_CELL_UNITS) + 1);
  if (!(cellCount <= order.length)) return null;
  const index = getNodeWorldIndex(graph, order);
  const found = [];
  forEachGridCell(NODE_WORLD_CELL_UNITS, left, top, right, bottom, (key) => {
    const cell = index.cells.get(key);
    if (cell) for (let i = 0; i < cell.length; i += 1) found.push(cell[i]);
  });
  return found.sort((a, b) => a - b);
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
  // Only the nodes near the view are visited; the rest would all be left out below.
  const near = collectNodePositionsNearView(graph, order, view);
  const count = near ? near.length : order.length;
  for (let j = 0; j < count; j += 1) {
    const node = order[near ? near[j] : j];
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

