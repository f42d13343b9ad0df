"use strict";
// Node placement: restoring stored positions, deterministic spots for new nodes,
// the layered left-to-right auto layout and the layout lock.

const LAYOUT_COLUMN_GAP = 260;
const LAYOUT_ROW_GAP = 84;
const LAYOUT_BOX_PADDING = 110;
const LAYOUT_BOX_GAP_X = 280;
const LAYOUT_BOX_GAP_Y = 220;
const LAYOUT_ROW_WIDTH_LIMIT = 4600;
const LAYOUT_FALLBACK_CENTER = Object.freeze({ x: 300, y: 220 });
const LAYOUT_STACKED_NUDGE = Object.freeze({ minGap: 58, startRadius: 54, radiusStep: 26, rings: 24 });
const LAYOUT_FALLBACK_NUDGE = Object.freeze({ minGap: 46, startRadius: 0, radiusStep: 24, rings: 20 });
const LAYOUT_STACKED_DISTANCE = 8;
const LAYOUT_ORIGIN_TOLERANCE = 0.5;
const LAYOUT_GRID_CELL = 128;
const LAYOUT_GRID_CELL_LIMIT = 1048576;

// One fixed collation for every id ordering, so positions never depend on the machine's language.
const LAYOUT_ID_COLLATOR = new Intl.Collator("en");

// Ids the collation counts as equal (other Unicode forms of one text) fall back to code
// units, so the order never depends on where the ids came from.
function compareLayoutIds(left, right) {
  if (left === right) return 0;
  const order = LAYOUT_ID_COLLATOR.compare(left, right);
  if (order !== 0) return order;
  return left < right ? -1 : 1;
}

function hashString(text) {
  const value = String(text == null ? "" : text);
  let hash = 0;
  for (let i = 0; i < value.length; i += 1) {
    hash = (Math.imul(hash, 31) + value.charCodeAt(i)) | 0;
  }
  return hash;
}

function isLayoutLocked() {
  return Boolean(typeof state === "object" && state && state.settings && state.settings.layoutLocked === true);
}

// The layout's own reading of the setting (the settings script has the device-preference one).
function layoutModeFromSetting(value) {
  return String(value === undefined || value === null ? "" : value).trim().toLowerCase() === "flow" ? "flow" : "investigation";
}

function shouldPersistNodePosition(node) {
  if (!node || typeof node !== "object") return false;
  if (!node.virtual) return true;
  const key = typeof node.leafClusterKey === "string" ? node.leafClusterKey : "";
  return key !== "" && key === node.id;
}

function isLayoutNode(node) {
  return Boolean(node) && (!node.virtual || shouldPersistNodePosition(node));
}

function readStoredNodePosition(positions, id) {
  if (!positions || !Object.prototype.hasOwnProperty.call(positions, id)) return null;
  const entry = positions[id];
  if (!entry || typeof entry !== "object") return null;
  const x = entry.x;
  const y = entry.y;
  if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x, y };
}

// The stored entry itself when it holds a finite position (read-only use: no copy is made).
function peekStoredNodePosition(positions, id) {
  if (!positions || !Object.prototype.hasOwnProperty.call(positions, id)) return null;
  return storedPositionEntry(positions[id]);
}

// The entry itself when it is a finite position, whoever owns it.
function storedPositionEntry(entry) {
  if (!entry || typeof entry !== "object") return null;
  const x = entry.x;
  const y = entry.y;
  if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return entry;
}

// Names a plain object inherits, or null when it is not plain. A stored position read under any
// other id is the object's own, so a restore asks the large store once per id instead of twice.
function inheritedPositionNames(positions) {
  if (Object.getPrototypeOf(positions) !== Object.prototype) return null;
  return new Set(Object.getOwnPropertyNames(Object.prototype));
}

// peekStoredNodePosition with the store's inherited names at hand.
function peekOwnStoredPosition(positions, id, inherited) {
  const entry = storedPositionEntry(positions[id]);
  if (!entry) return null;
  if ((inherited === null || inherited.has(id)) && !Object.prototype.hasOwnProperty.call(positions, id)) return null;
  return entry;
}

function ensureNodePositionStore() {
  if (!state.nodePositions || typeof state.nodePositions !== "object" || Array.isArray(state.nodePositions)) {
    state.nodePositions = {};
  }
  return state.nodePositions;
}

function layoutNodeRadius(node) {
  if (typeof nodeRadius === "function") {
    const radius = Number(nodeRadius(node));
    if (Number.isFinite(radius) && radius > 0) return radius;
  }
  return 10;
}

// layoutNodeRadius with the renderer's radius function looked up once for a whole pass.
function layoutRadiusReader() {
  if (typeof nodeRadius !== "function") return () => 10;
  const radiusOfNode = nodeRadius;
  return (node) => {
    const radius = Number(radiusOfNode(node));
    return Number.isFinite(radius) && radius > 0 ? radius : 10;
  };
}

// Spatial hash of placed nodes. Answers the same questions as a scan over the occupied
// list; only entries in cells that can matter are looked at. Entries live in flat typed
// arrays chained per cell, and the cells in an open-addressed table, so adding a node
// allocates nothing once the arrays have grown.
class LayoutOccupancyGrid {
  constructor(cellSize, expected) {
    this.cellSize = cellSize > 0 ? cellSize : LAYOUT_GRID_CELL;
    const capacity = Math.max(16, Math.floor(Number(expected) || 0));
    this.xs = new Float64Array(capacity);
    this.ys = new Float64Array(capacity);
    this.radii = new Float64Array(capacity);
    this.nextInCell = new Int32Array(capacity);
    this.allocateCells(LayoutOccupancyGrid.cellSlotsFor(capacity));
    this.length = 0;
    this.maxReach = 10;
    // The entry that blocked the last isClear point: neighbouring ring slots are mostly blocked
    // by the same node, so it is asked first.
    this.lastBlocker = -1;
  }

  // Room for a cell per entry at half load, so filling the grid never rehashes.
  static cellSlotsFor(capacity) {
    let cells = 64;
    while (cells < capacity * 2) cells *= 2;
    return cells;
  }

  // Per slot: cell x, cell y and the index of the cell's last entry plus one (0: a free slot).
  allocateCells(size) {
    this.cellMask = size - 1;
    this.cells = new Int32Array(size * 3);
    this.cellCount = 0;
  }

  // Empties the grid for a new pass, keeping its arrays when they are large enough: arrays of
  // this size are allocated outside the heap and a new set per restore costs collections.
  reset(expected) {
    const capacity = Math.max(16, Math.floor(Number(expected) || 0));
    if (capacity > this.xs.length) {
      this.xs = new Float64Array(capacity);
      this.ys = new Float64Array(capacity);
      this.radii = new Float64Array(capacity);
      this.nextInCell = new Int32Array(capacity);
    }
    const slots = LayoutOccupancyGrid.cellSlotsFor(capacity);
    if (slots > this.cellMask + 1) this.allocateCells(slots);
    else if (this.cellCount > 0) {
      this.cells.fill(0);
      this.cellCount = 0;
    }
    this.length = 0;
    this.maxReach = 10;
    this.lastBlocker = -1;
    return this;
  }

  cellIndex(value) {
    const index = Math.floor(value / this.cellSize);
    if (index > LAYOUT_GRID_CELL_LIMIT) return LAYOUT_GRID_CELL_LIMIT;
    if (index < -LAYOUT_GRID_CELL_LIMIT) return -LAYOUT_GRID_CELL_LIMIT;
    return index;
  }

  cellSlot(cx, cy) {
    const mask = this.cellMask;
    const cells = this.cells;
    // Mixed into the low bits: cells of a laid-out graph repeat in steps that a bare
    // product would map onto a few slots.
    let hash = Math.imul(cx, 0x9e3779b1) ^ cy;
    hash = Math.imul(hash ^ (hash >>> 16), 0x85ebca6b);
    hash = Math.imul(hash ^ (hash >>> 13), 0xc2b2ae35);
    let slot = (hash ^ (hash >>> 16)) & mask;
    while (cells[slot * 3 + 2] !== 0 && (cells[slot * 3] !== cx || cells[slot * 3 + 1] !== cy)) slot = (slot + 1) & mask;
    return slot;
  }

  growEntries() {
    const capacity = this.xs.length * 2;
    const grow = (old, Type) => {
      const next = new Type(capacity);
      next.set(old);
      return next;
    };
    this.xs = grow(this.xs, Float64Array);
    this.ys = grow(this.ys, Float64Array);
    this.radii = grow(this.radii, Float64Array);
    this.nextInCell = grow(this.nextInCell, Int32Array);
  }

  growCells() {
    const old = this.cells;
    const count = this.cellCount;
    this.allocateCells((this.cellMask + 1) * 2);
    for (let i = 0; i < old.length; i += 3) {
      if (old[i + 2] === 0) continue;
      const slot = this.cellSlot(old[i], old[i + 1]) * 3;
      this.cells[slot] = old[i];
      this.cells[slot + 1] = old[i + 1];
      this.cells[slot + 2] = old[i + 2];
    }
    this.cellCount = count;
  }

  addPoint(x, y, radius) {
    const reach = radius || 10;
    if (this.length === this.xs.length) this.growEntries();
    const index = this.length;
    this.xs[index] = x;
    this.ys[index] = y;
    this.radii[index] = reach;
    const cx = this.cellIndex(x);
    const cy = this.cellIndex(y);
    let slot = this.cellSlot(cx, cy);
    if (this.cells[slot * 3 + 2] === 0) {
      if ((this.cellCount + 1) * 2 > this.cellMask + 1) {
        this.growCells();
        slot = this.cellSlot(cx, cy);
      }
      this.cells[slot * 3] = cx;
      this.cells[slot * 3 + 1] = cy;
      this.cellCount += 1;
    }
    this.nextInCell[index] = this.cells[slot * 3 + 2];
    this.cells[slot * 3 + 2] = index + 1;
    if (reach > this.maxReach) this.maxReach = reach;
    this.length += 1;
  }

  add(entry) {
    this.addPoint(entry.x, entry.y, entry.radius);
  }

  push(entry) {
    this.add(entry);
  }

  // True when test(index) holds for an entry whose cell lies within reach of (x, y). A range
  // of more cells than entries is answered by a plain scan instead.
  anyNear(x, y, reach, test, a, b) {
    const x0 = this.cellIndex(x - reach);
    const x1 = this.cellIndex(x + reach);
    const y0 = this.cellIndex(y - reach);
    const y1 = this.cellIndex(y + reach);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > this.length) {
      for (let i = 0; i < this.length; i += 1) if (test(this, i, x, y, a, b)) return true;
      return false;
    }
    const cells = this.cells;
    const next = this.nextInCell;
    // The point's own cell first: an entry that answers is most often there.
    const ox = this.cellIndex(x);
    const oy = this.cellIndex(y);
    for (let at = cells[this.cellSlot(ox, oy) * 3 + 2]; at !== 0; at = next[at - 1]) {
      if (test(this, at - 1, x, y, a, b)) return true;
    }
    for (let cx = x0; cx <= x1; cx += 1) {
      for (let cy = y0; cy <= y1; cy += 1) {
        if (cx === ox && cy === oy) continue;
        const slot = this.cellSlot(cx, cy);
        for (let at = cells[slot * 3 + 2]; at !== 0; at = next[at - 1]) {
          if (test(this, at - 1, x, y, a, b)) return true;
        }
      }
    }
    return false;
  }

  hasEntryWithin(x, y, distance) {
    return this.anyNear(x, y, distance, gridEntryWithin, distance, 0);
  }

  isClear(x, y, minGap) {
    const last = this.lastBlocker;
    if (last >= 0 && gridEntryBlocks(this, last, x, y, minGap)) return false;
    return !this.anyNear(x, y, this.maxReach + minGap, gridEntryBlocksAndKeep, minGap, 0);
  }
}

// The same arithmetic as the list scans below, so grid and list give identical answers.
function gridEntryWithin(grid, index, x, y, distance) {
  const dx = x - grid.xs[index];
  const dy = y - grid.ys[index];
  return Math.sqrt(dx * dx + dy * dy) <= distance;
}

function gridEntryBlocks(grid, index, x, y, minGap) {
  const dx = x - grid.xs[index];
  const dy = y - grid.ys[index];
  return !(Math.sqrt(dx * dx + dy * dy) >= grid.radii[index] + minGap);
}

// True when the grid's last blocker covers (x, y) with room to spare: an approximate point
// (off by far less than the margin) is then surely blocked at its exact place too.
const LAYOUT_NUDGE_MARGIN = 1e-6;

function gridSurelyBlocks(grid, x, y, minGap) {
  return grid.lastBlocker >= 0 && gridEntrySurelyBlocks(grid, grid.lastBlocker, x, y, minGap);
}

function gridEntrySurelyBlocks(grid, index, x, y, minGap) {
  const limit = grid.radii[index] + minGap - LAYOUT_NUDGE_MARGIN;
  if (!(limit > 0)) return false;
  const dx = x - grid.xs[index];
  const dy = y - grid.ys[index];
  return dx * dx + dy * dy < limit * limit;
}

function gridEntrySurelyBlocksAndKeep(grid, index, x, y, minGap) {
  if (!gridEntrySurelyBlocks(grid, index, x, y, minGap)) return false;
  grid.lastBlocker = index;
  return true;
}

function gridEntryBlocksAndKeep(grid, index, x, y, minGap) {
  if (!gridEntryBlocks(grid, index, x, y, minGap)) return false;
  grid.lastBlocker = index;
  return true;
}

function isPointClearOfEntry(x, y, entry, minGap) {
  const dx = x - entry.x;
  const dy = y - entry.y;
  return Math.sqrt(dx * dx + dy * dy) >= (entry.radius || 10) + minGap;
}

function isPointClearOfOccupied(x, y, occupied, minGap) {
  if (!occupied) return true;
  if (typeof occupied.isClear === "function") return occupied.isClear(x, y, minGap);
  for (let i = 0; i < occupied.length; i += 1) {
    if (!isPointClearOfEntry(x, y, occupied[i], minGap)) return false;
  }
  return true;
}

function hasOccupiedEntryWithin(x, y, occupied, distance) {
  if (!occupied) return false;
  if (typeof occupied.hasEntryWithin === "function") return occupied.hasEntryWithin(x, y, distance);
  for (let i = 0; i < occupied.length; i += 1) {
    const dx = x - occupied[i].x;
    const dy = y - occupied[i].y;
    if (Math.sqrt(dx * dx + dy * dy) <= distance) return true;
  }
  return false;
}

function readNudgeNumber(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// First clear point on rings around base; occupied is a list of {x, y, radius} or a LayoutOccupancyGrid.
function nudgeSpawnAwayFromOccupied(base, preferredAngle, occupied, options) {
  const opts = options && typeof options === "object" ? options : {};
  const minGap = Math.min(180, Math.max(8, readNudgeNumber(opts.minGap, 34)));
  const startRadius = Math.max(0, readNudgeNumber(opts.startRadius, 44));
  const radiusStep = Math.max(6, readNudgeNumber(opts.radiusStep, 18));
  const rings = Math.min(60, Math.max(1, Math.floor(readNudgeNumber(opts.rings, 18))));
  const bx = Number(base && base.x) || 0;
  const by = Number(base && base.y) || 0;
  const angle = readNudgeNumber(preferredAngle, 0);
  const grid = occupied instanceof LayoutOccupancyGrid ? occupied : null;
  const angleCos = grid ? Math.cos(angle) : 0;
  const angleSin = grid ? Math.sin(angle) : 0;
  for (let ring = 0; ring <= rings; ring += 1) {
    const radius = startRadius + ring * radiusStep;
    const slots = ring === 0 ? 1 : 10 + 4 * ring;
    // An approximate slot point, turned on from slot to slot, rules out a slot some node surely
    // covers without its exact point; slots in a row are mostly covered by one node, asked first.
    const turnCos = grid ? Math.cos((2 * Math.PI) / slots) : 0;
    const turnSin = grid ? Math.sin((2 * Math.PI) / slots) : 0;
    let nearCos = angleCos;
    let nearSin = angleSin;
    for (let slot = 0; slot < slots; slot += 1) {
      if (grid) {
        if (slot > 0) {
          const turned = nearCos * turnCos - nearSin * turnSin;
          nearSin = nearSin * turnCos + nearCos * turnSin;
          nearCos = turned;
        }
        const nearX = bx + radius * nearCos;
        const nearY = by + radius * nearSin;
        if (gridSurelyBlocks(grid, nearX, nearY, minGap)) continue;
        if (grid.anyNear(nearX, nearY, grid.maxReach + minGap, gridEntrySurelyBlocksAndKeep, minGap, 0)) continue;
      }
      const a = angle + (slot * 2 * Math.PI) / slots;
      const x = bx + radius * Math.cos(a);
      const y = by + radius * Math.sin(a);
      if (isPointClearOfOccupied(x, y, occupied, minGap)) return { x, y };
    }
  }
  const far = startRadius + rings * radiusStep;
  return { x: bx + far * Math.cos(angle), y: by + far * Math.sin(angle) };
}

// One grid serves every restore (restores never overlap), emptied for each.
let layoutRestoreGrid = null;

function takeLayoutRestoreGrid(expected) {
  if (!layoutRestoreGrid) layoutRestoreGrid = new LayoutOccupancyGrid(LAYOUT_GRID_CELL, expected);
  return layoutRestoreGrid.reset(expected);
}

// Neighbours of the nodes still to place (ids in `pending`), each set in the order the edges
// first name them; an edge counts only when both its ends are in the graph.
function collectPendingNeighbours(nodes, edges, pending) {
  const neighbours = new Map();
  if (!edges) return neighbours;
  for (const edge of edges.values()) {
    if (!edge) continue;
    const from = edge.from;
    const to = edge.to;
    const fromPending = pending.has(from);
    const toPending = pending.has(to);
    if (!fromPending && !toPending) continue;
    if (!nodes.has(from) || !nodes.has(to)) continue;
    if (fromPending) {
      let set = neighbours.get(from);
      if (!set) neighbours.set(from, (set = new Set()));
      set.add(to);
    }
    if (toPending) {
      let set = neighbours.get(to);
      if (!set) neighbours.set(to, (set = new Set()));
      set.add(from);
    }
  }
  return neighbours;
}

// The placed node of an id, which stands for its own point. With one node per id (`placed`
// null), that is the node of the id unless it is still pending; otherwise `placed` holds the
// node of each id placed last.
function placedNodeOf(id, context) {
  if (context.placed) return context.placed.get(id);
  if (context.pending.has(id)) return undefined;
  const node = context.nodes.get(id);
  if (node && node.id === id) return node;
  // A graph keyed otherwise than by id: look the id up among the nodes themselves.
  if (!context.byId) {
    context.byId = new Map();
    for (const each of context.order) context.byId.set(each.id, each);
  }
  return context.byId.get(id);
}

// context: {nodes, order, neighbours, pending, placed, stored, occupied, sumX, sumY, sumCount}:
// the sums run over placed positions and stored positions of ids not placed.
function computeDeterministicFallbackNodePosition(id, context) {
  const neighbours = context.neighbours ? context.neighbours.get(id) : null;
  let ax = 0;
  let ay = 0;
  let anchors = 0;
  if (neighbours) {
    for (const other of neighbours) {
      const at = placedNodeOf(other, context) || readStoredNodePosition(context.stored, other);
      if (!at) continue;
      ax += at.x;
      ay += at.y;
      anchors += 1;
    }
  }
  let base;
  if (anchors > 0) base = { x: ax / anchors, y: ay / anchors };
  else if (context.sumCount > 0) base = { x: context.sumX / context.sumCount, y: context.sumY / context.sumCount };
  else base = { x: LAYOUT_FALLBACK_CENTER.x, y: LAYOUT_FALLBACK_CENTER.y };
  const seed = Math.abs(hashString(`pos:${id}`));
  const angle = ((seed % 360) * Math.PI) / 180;
  const distance = 72 + (seed % 7) * 16;
  const candidate = { x: base.x + distance * Math.cos(angle), y: base.y + distance * Math.sin(angle) };
  return nudgeSpawnAwayFromOccupied(candidate, angle, context.occupied, LAYOUT_FALLBACK_NUDGE);
}

// Rank of every id of the last full sort. A rebuild mostly sorts the same ids again (a playback
// tick, a style change) or a subset of them (a hide), and the collation order of a subset is the
// order of the ranks, so such a sort only drops each node into its rank's slot.
let layoutIdRanks = new Map();

// Scratch arrays of the restore, kept between restores like its grid; `at` maps the k-th node
// of the graph's own order to its place in id order.
let layoutRestoreScratch = null;

function takeLayoutRestoreScratch(count, slots) {
  let scratch = layoutRestoreScratch;
  if (!scratch || scratch.x.length < count) {
    const size = Math.max(16, count);
    scratch = {
      x: new Float64Array(size), y: new Float64Array(size), radius: new Float64Array(size),
      kind: new Uint8Array(size), at: new Int32Array(size), slotPlace: new Int32Array(16),
    };
    layoutRestoreScratch = scratch;
  }
  if (scratch.slotPlace.length < slots) scratch.slotPlace = new Int32Array(Math.max(slots, count));
  return scratch;
}

function sortNodesByKnownRanks(nodes, ranks, scratch) {
  const slots = new Array(ranks.size);
  const at = scratch.at;
  let count = 0;
  for (const node of nodes.values()) {
    if (!node) continue;
    const rank = ranks.get(node.id);
    // An id never sorted, or one id twice: only a full sort keeps its order.
    if (rank === undefined || slots[rank] !== undefined) return null;
    slots[rank] = node;
    at[count] = rank;
    count += 1;
  }
  const list = new Array(count);
  const slotPlace = scratch.slotPlace;
  let next = 0;
  for (let i = 0; next < count; i += 1) {
    const node = slots[i];
    if (node === undefined) continue;
    slotPlace[i] = next;
    list[next++] = node;
  }
  for (let k = 0; k < count; k += 1) at[k] = slotPlace[at[k]];
  return list;
}

// The ids of the last sort in the graph's own order, with where each went: the id order
// depends on that sequence alone, so a rebuild that yields the same sequence (a playback tick,
// a style change, a drag) reuses the permutation without a lookup per node.
let layoutLastSort = null;

function sortNodesAsLastTime(nodes, scratch) {
  const last = layoutLastSort;
  if (!last || last.ids.length !== nodes.size) return null;
  const ids = last.ids;
  const lastAt = last.at;
  const at = scratch.at;
  const list = new Array(ids.length);
  let k = 0;
  for (const node of nodes.values()) {
    if (!node || node.id !== ids[k]) return null;
    const p = lastAt[k];
    list[p] = node;
    at[k] = p;
    k += 1;
  }
  return { order: list, unique: last.unique };
}

function rememberLastSort(nodes, scratch, sorted) {
  const ids = [];
  for (const node of nodes.values()) if (node) ids.push(node.id);
  // A map holding empty entries never matches a later sequence of the same size.
  if (ids.length !== nodes.size) {
    layoutLastSort = null;
    return sorted;
  }
  layoutLastSort = { ids, at: scratch.at.slice(0, ids.length), unique: sorted.unique };
  return sorted;
}

// The nodes in id order; fills scratch.at. `unique` is false when two nodes share an id.
function sortNodesById(nodes, scratch) {
  const same = sortNodesAsLastTime(nodes, scratch);
  if (same) return same;
  return rememberLastSort(nodes, scratch, sortNodesByIdAfresh(nodes, scratch));
}

function sortNodesByIdAfresh(nodes, scratch) {
  if (nodes.size <= layoutIdRanks.size) {
    const known = sortNodesByKnownRanks(nodes, layoutIdRanks, scratch);
    if (known) return { order: known, unique: true };
  }
  const graphOrder = Array.from(nodes.values()).filter(Boolean);
  // Sorting the indices with the same stable comparison gives the same order as sorting nodes.
  const indices = Array.from(graphOrder.keys());
  indices.sort((a, b) => compareLayoutIds(graphOrder[a].id, graphOrder[b].id));
  const list = new Array(indices.length);
  const next = new Map();
  for (let i = 0; i < indices.length; i += 1) {
    list[i] = graphOrder[indices[i]];
    scratch.at[indices[i]] = i;
    next.set(list[i].id, i);
  }
  layoutIdRanks = next;
  return { order: list, unique: next.size === list.length };
}

const LAYOUT_RESTORE_OWN = 0;
const LAYOUT_RESTORE_STORED = 1;
const LAYOUT_RESTORE_NEW = 2;

// What the restore knows of a node before placing it: its stored position or its own, and its
// radius (which never depends on where the node is).
function readRestoreEntry(scratch, p, node, stored, inherited, radiusOf) {
  const at = peekOwnStoredPosition(stored, node.id, inherited);
  if (at) {
    scratch.kind[p] = LAYOUT_RESTORE_STORED;
    scratch.x[p] = at.x;
    scratch.y[p] = at.y;
  } else {
    scratch.kind[p] = LAYOUT_RESTORE_OWN;
    scratch.x[p] = Number(node.x);
    scratch.y[p] = Number(node.y);
  }
  scratch.radius[p] = radiusOf(node);
}

// A position no layout gave: a node there is new to the layout.
function restoreSpotIsOrigin(x, y) {
  return !Number.isFinite(x) || !Number.isFinite(y)
    || (Math.abs(x) <= LAYOUT_ORIGIN_TOLERANCE && Math.abs(y) <= LAYOUT_ORIGIN_TOLERANCE);
}

// Whether a node read without a stored position stands at the origin (unique ids only: each
// entry is as it was read).
function restoreHasNewNode(scratch, count) {
  const { x: xs, y: ys, kind } = scratch;
  for (let p = 0; p < count; p += 1) {
    if (kind[p] !== LAYOUT_RESTORE_STORED && restoreSpotIsOrigin(xs[p], ys[p])) return true;
  }
  return false;
}

// Spots found apart, by id, with a grid of them: every spot lies more than the stacking
// distance from every other. Spots taken from that set are apart as well: after a hide or a
// narrower time window every node is still at a spot of it, and the walk need not look for
// neighbours again. A spot new to the set (a node coming into a wider window) joins it when it
// lies apart from all of them.
let lastSpotsApart = null;

// The nodes' spots when each is a known spot or joins the set; false at the first that does
// neither (the set then holds the spots it took in, all still apart).
function takeKnownSpotsApart(nodes, stored, inherited, scratch, known) {
  const { x: xs, y: ys } = scratch;
  const spots = known.spots;
  let k = 0;
  for (const node of nodes.values()) {
    if (!node) continue;
    const at = peekOwnStoredPosition(stored, node.id, inherited);
    if (!at) return false;
    const x = at.x;
    const y = at.y;
    const spot = spots.get(node.id);
    if (spot === undefined) {
      if (known.grid.hasEntryWithin(x, y, LAYOUT_STACKED_DISTANCE)) return false;
      known.grid.addPoint(x, y, 0);
      spots.set(node.id, { x, y });
    } else if (spot.x !== x || spot.y !== y) {
      return false;
    }
    xs[k] = x;
    ys[k] = y;
    k += 1;
  }
  return true;
}

// Puts every node at its stored position (nudged off a stacked point) or at a deterministic
// spot near its neighbours. Returns {unplacedIds}: nodes that had no position of their own,
// which a preserving rebuild must not count as laid out. The graph keys its nodes by id.
// Placement runs in id order; reading and writing nodes and stored positions runs in the
// graph's own order where it can, which is the order they sit in memory.
// Every node has a stored spot and no two spots lie within the stacking distance: then no
// node is nudged, none is new and nothing is written to the store, so each node simply goes
// to its spot, in whatever order it is met. A walk in the graph's own order finds out without
// sorting the ids; at the first node without a spot or near another it gives up (nodes still
// untouched) and the full restore runs.
function restoreSpotsApart(nodes, stored, inherited, scratch) {
  const known = lastSpotsApart;
  // A set grown well past the graph is made again from the nodes alone.
  if (known !== null && known.spots.size <= 2 * nodes.size + 4096 && takeKnownSpotsApart(nodes, stored, inherited, scratch, known)) {
    placeAtScratchSpots(nodes, scratch);
    return true;
  }
  if (!findSpotsApart(nodes, stored, inherited, scratch)) return false;
  placeAtScratchSpots(nodes, scratch);
  return true;
}

// Whether every node has a stored spot and no two spots lie within the stacking distance; if so
// they become the known set and each is written to the scratch arrays in the graph's own order
// (scratch null: not written).
function findSpotsApart(nodes, stored, inherited, scratch) {
  // The grid of the set it replaces is emptied for it (see LayoutOccupancyGrid.reset).
  const occupied = lastSpotsApart !== null ? lastSpotsApart.grid.reset(nodes.size) : new LayoutOccupancyGrid(LAYOUT_GRID_CELL, nodes.size);
  lastSpotsApart = null;
  const spots = new Map();
  let k = 0;
  for (const node of nodes.values()) {
    if (!node) continue;
    const at = peekOwnStoredPosition(stored, node.id, inherited);
    if (!at) return false;
    const x = at.x;
    const y = at.y;
    if (occupied.hasEntryWithin(x, y, LAYOUT_STACKED_DISTANCE)) return false;
    occupied.addPoint(x, y, 0);
    spots.set(node.id, { x, y });
    if (scratch !== null) {
      scratch.x[k] = x;
      scratch.y[k] = y;
    }
    k += 1;
  }
  lastSpotsApart = { spots, grid: occupied };
  return true;
}

// After a layout stored the spot of every node: the next restore finds them known instead of
// walking them all with a new grid (a preserving rebuild right after an import).
function rememberStoredSpotsApart(nodes) {
  if (!nodes || nodes.size === 0) return;
  const stored = ensureNodePositionStore();
  findSpotsApart(nodes, stored, inheritedPositionNames(stored), null);
}

function placeAtScratchSpots(nodes, scratch) {
  const { x: xs, y: ys } = scratch;
  let k = 0;
  for (const node of nodes.values()) {
    if (!node) continue;
    node.x = xs[k];
    node.y = ys[k];
    k += 1;
  }
}

function restoreNodePositions(nodes, edges) {
  const unplacedIds = new Set();
  if (!nodes || nodes.size === 0) return { unplacedIds };
  const stored = ensureNodePositionStore();
  const scratch = takeLayoutRestoreScratch(nodes.size, layoutIdRanks.size);
  const inherited = inheritedPositionNames(stored);
  if (restoreSpotsApart(nodes, stored, inherited, scratch)) return { unplacedIds };
  const { order, unique } = sortNodesById(nodes, scratch);
  const count = order.length;
  const occupied = takeLayoutRestoreGrid(count);
  const radiusOf = layoutRadiusReader();
  // The sums run over placed positions and stored positions of ids not placed; plain locals
  // through the first pass, handed to the context for the fallback spots.
  let sumX = 0;
  let sumY = 0;
  let sumCount = 0;
  // With one node per id, every read comes first; otherwise a node reads what an earlier one
  // of its id wrote, as each is placed.
  let needSums = true;
  if (unique) {
    let k = 0;
    for (const node of nodes.values()) {
      if (node) readRestoreEntry(scratch, scratch.at[k++], node, stored, inherited, radiusOf);
    }
    needSums = restoreHasNewNode(scratch, count);
  }
  // The sums only serve new nodes; listing the keys of a large store is most of a restore
  // in which every node already has a place. Object.keys gives own keys only: each is read once.
  if (needSums) {
    for (const key of Object.keys(stored)) {
      const at = storedPositionEntry(stored[key]);
      if (!at) continue;
      sumX += at.x;
      sumY += at.y;
      sumCount += 1;
    }
  }
  const { x: xs, y: ys, kind } = scratch;
  // Ids of new nodes not yet placed; neighbours matter only to them.
  const pending = new Set();
  const deferred = [];
  const placed = unique ? null : new Map();
  for (let p = 0; p < count; p += 1) {
    if (!unique) readRestoreEntry(scratch, p, order[p], stored, inherited, radiusOf);
    let x = xs[p];
    let y = ys[p];
    let moved = false;
    if (kind[p] === LAYOUT_RESTORE_STORED) {
      const storedX = x;
      const storedY = y;
      if (occupied.hasEntryWithin(x, y, LAYOUT_STACKED_DISTANCE)) {
        const seed = Math.abs(hashString(`restore-collision:${order[p].id}:${String(storedX)}:${String(storedY)}`));
        const spot = nudgeSpawnAwayFromOccupied({ x: storedX, y: storedY }, ((seed % 360) * Math.PI) / 180, occupied, LAYOUT_STACKED_NUDGE);
        x = spot.x;
        y = spot.y;
        moved = true;
      }
      sumX -= storedX;
      sumY -= storedY;
      sumCount -= 1;
    } else {
      if (restoreSpotIsOrigin(x, y)) {
        // A node new to the layout goes next to its neighbours instead of stacking on the origin.
        const node = order[p];
        if (!node.virtual || !shouldPersistNodePosition(node)) unplacedIds.add(node.id);
        kind[p] = LAYOUT_RESTORE_NEW;
        deferred.push(p);
        pending.add(node.id);
        continue;
      }
      // Otherwise it is already somewhere (an existing graph restored again): it stays there.
    }
    xs[p] = x;
    ys[p] = y;
    if (!unique) {
      order[p].x = x;
      order[p].y = y;
      placed.set(order[p].id, order[p]);
    }
    sumX += x;
    sumY += y;
    sumCount += 1;
    occupied.addPoint(x, y, scratch.radius[p]);
    if (moved && shouldPersistNodePosition(order[p])) stored[order[p].id] = { x, y };
  }
  if (unique) {
    let k = 0;
    for (const node of nodes.values()) {
      if (!node) continue;
      const p = scratch.at[k++];
      if (kind[p] === LAYOUT_RESTORE_NEW) continue;
      node.x = xs[p];
      node.y = ys[p];
    }
  }
  if (deferred.length === 0) return { unplacedIds };
  const context = {
    nodes, order, neighbours: collectPendingNeighbours(nodes, edges, pending), pending, placed, byId: null, stored, occupied,
    sumX, sumY, sumCount,
  };
  for (const p of deferred) {
    const node = order[p];
    const spot = computeDeterministicFallbackNodePosition(node.id, context);
    const before = peekOwnStoredPosition(stored, node.id, inherited);
    if (before) {
      context.sumX -= before.x;
      context.sumY -= before.y;
      context.sumCount -= 1;
    }
    node.x = spot.x;
    node.y = spot.y;
    context.sumX += spot.x;
    context.sumY += spot.y;
    context.sumCount += 1;
    occupied.addPoint(spot.x, spot.y, scratch.radius[p]);
    if (placed) placed.set(node.id, node);
    pending.delete(node.id);
    if (shouldPersistNodePosition(node)) stored[node.id] = { x: spot.x, y: spot.y };
  }
  return { unplacedIds };
}

// ignoredIds: nodes whose position is only a fallback spot (see restoreNodePositions).
function hasMeaningfulPositions(nodes, ignoredIds) {
  if (!nodes || nodes.size === 0) return false;
  let total = 0;
  for (const node of nodes.values()) if (isLayoutNode(node)) total += 1;
  if (total === 0) return false;
  const needed = Math.min(3, total);
  let found = 0;
  for (const node of nodes.values()) {
    if (!isLayoutNode(node)) continue;
    if (ignoredIds && ignoredIds.has(node.id)) continue;
    const x = node.x;
    const y = node.y;
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    if (Math.abs(x) > LAYOUT_ORIGIN_TOLERANCE || Math.abs(y) > LAYOUT_ORIGIN_TOLERANCE) {
      found += 1;
      if (found >= needed) return true;
    }
  }
  return false;
}

function firstActivityTime(node) {
  let min = Infinity;
  const times = node && node.times;
  if (times && times.length) {
    for (let i = 0; i < times.length; i += 1) {
      const t = times[i];
      if (t < min && Number.isFinite(t)) min = t;
    }
  }
  return min;
}

// A binary heap of (remaining indegree, member) pairs, least first (ties: lower member), in two
// typed arrays of a fixed capacity.
class LevelHeap {
  constructor(capacity) {
    this.remaining = new Int32Array(capacity);
    this.member = new Int32Array(capacity);
    this.size = 0;
    // The remaining indegree of the pair pop() last gave.
    this.poppedRemaining = 0;
  }

  push(remaining, member) {
    const rs = this.remaining;
    const ms = this.member;
    let i = this.size;
    this.size = i + 1;
    while (i > 0) {
      const parent = (i - 1) >> 1;
      const r = rs[parent];
      if (!(remaining !== r ? remaining < r : member < ms[parent])) break;
      rs[i] = r;
      ms[i] = ms[parent];
      i = parent;
    }
    rs[i] = remaining;
    ms[i] = member;
  }

  // The least pair's member; its remaining indegree goes to poppedRemaining.
  pop() {
    const rs = this.remaining;
    const ms = this.member;
    const top = ms[0];
    this.poppedRemaining = rs[0];
    const size = this.size - 1;
    this.size = size;
    if (size > 0) {
      const lastR = rs[size];
      const lastM = ms[size];
      let i = 0;
      for (;;) {
        const left = 2 * i + 1;
        if (left >= size) break;
        const right = left + 1;
        const child = right < size && (rs[right] !== rs[left] ? rs[right] < rs[left] : ms[right] < ms[left]) ? right : left;
        if (!(rs[child] !== lastR ? rs[child] < lastR : ms[child] < lastM)) break;
        rs[i] = rs[child];
        ms[i] = ms[child];
        i = child;
      }
      rs[i] = lastR;
      ms[i] = lastM;
    }
    return top;
  }
}

// Levels over one component. members: node indices in component order; successors/indegree built
// here from the component's edges (pairs of indices), each node's successors in edge order.
// Returns a level per member (renumbered 0..k).
// A cycle stops the walk with nodes left; it is broken at the remaining node with the fewest
// unprocessed predecessors (ties by member order), so every node still gets its level from the
// predecessors already placed. Acyclic components never reach the break.
function assignLevels(memberCount, edgePairs) {
  const level = new Int32Array(memberCount);
  const indegree = new Int32Array(memberCount);
  const edgeCount = edgePairs.length >> 1;
  const successorStart = new Int32Array(memberCount + 1);
  for (let i = 0; i < edgePairs.length; i += 2) {
    successorStart[edgePairs[i] + 1] += 1;
    indegree[edgePairs[i + 1]] += 1;
  }
  for (let i = 0; i < memberCount; i += 1) successorStart[i + 1] += successorStart[i];
  const successors = new Int32Array(edgeCount);
  const fill = successorStart.slice(0, memberCount);
  for (let i = 0; i < edgePairs.length; i += 2) successors[fill[edgePairs[i]]++] = edgePairs[i + 1];
  const queue = [];
  for (let i = 0; i < memberCount; i += 1) if (indegree[i] === 0) queue.push(i);
  const processed = new Uint8Array(memberCount);
  let processedCount = 0;
  // Candidates for a break, as a lazy heap of (remaining indegree, member); built on the first
  // break. It holds at most every member once and one more pair per edge.
  let breakHeap = null;
  let head = 0;
  while (processedCount < memberCount) {
    if (head === queue.length) {
      if (!breakHeap) {
        breakHeap = new LevelHeap(memberCount + edgeCount);
        for (let i = 0; i < memberCount; i += 1) if (!processed[i]) breakHeap.push(indegree[i], i);
      }
      let pick = -1;
      while (breakHeap.size > 0) {
        const member = breakHeap.pop();
        if (!processed[member] && breakHeap.poppedRemaining === indegree[member]) {
          pick = member;
          break;
        }
      }
      if (pick < 0) break;
      queue.push(pick);
    }
    const current = queue[head];
    head += 1;
    if (processed[current]) continue;
    processed[current] = 1;
    processedCount += 1;
    const end = successorStart[current + 1];
    for (let k = successorStart[current]; k < end; k += 1) {
      const next = successors[k];
      // An edge back into placed nodes closes a cycle; it must not push them further right.
      if (processed[next]) continue;
      const candidate = level[current] + 1;
      if (candidate > level[next]) level[next] = candidate;
      indegree[next] -= 1;
      if (indegree[next] <= 0) queue.push(next);
      else if (breakHeap) breakHeap.push(indegree[next], next);
    }
  }
  // Levels renumbered by rank among the levels used (a level never reaches memberCount).
  const rank = new Int32Array(memberCount);
  for (let i = 0; i < memberCount; i += 1) rank[level[i]] = 1;
  let columnCount = 0;
  for (let v = 0; v < memberCount; v += 1) {
    if (rank[v] === 0) continue;
    rank[v] = columnCount;
    columnCount += 1;
  }
  for (let i = 0; i < memberCount; i += 1) level[i] = rank[level[i]];
  return { levels: level, columnCount };
}

// Order of two nodes (component-local indices) inside one column: earliest first activity
// (investigation mode), barycentre of their sources in the previous column, activity, id.
function compareLayoutLevelNodes(left, right, order) {
  const a = order.members[left];
  const b = order.members[right];
  if (order.investigation) {
    const ta = order.firstTime[a];
    const tb = order.firstTime[b];
    const fa = Number.isFinite(ta);
    const fb = Number.isFinite(tb);
    if (fa !== fb) return fa ? -1 : 1;
    if (fa && ta !== tb) return ta - tb;
  }
  if (order.column > 0) {
    const ba = order.barycentre[left];
    const bb = order.barycentre[right];
    const ha = !Number.isNaN(ba);
    const hb = !Number.isNaN(bb);
    if (ha !== hb) return ha ? -1 : 1;
    if (ha && ba !== bb) return ba - bb;
  }
  const na = order.list[a];
  const nb = order.list[b];
  const wa = (Number(na.inTx) || 0) + (Number(na.outTx) || 0);
  const wb = (Number(nb.inTx) || 0) + (Number(nb.outTx) || 0);
  if (wa !== wb) return wb - wa;
  return compareLayoutIds(na.id, nb.id);
}

function resolveLayoutSelectedAddress() {
  const selected = state && state.view ? state.view.selectedNodeId : null;
  if (typeof selected !== "string" || selected === "") return "";
  return typeof normalizeAddress === "function" ? normalizeAddress(selected) || selected : selected;
}

function autoLayoutGraphData(nodes, edges, options) {
  if (!nodes || nodes.size === 0) return;
  const opts = options && typeof options === "object" ? options : {};
  const mode = layoutModeFromSetting(opts.mode || (state && state.settings ? state.settings.autoLayoutMode : ""));
  const investigation = mode === "investigation";
  const list = Array.from(nodes.values());
  const count = list.length;
  const indexById = new Map();
  for (let i = 0; i < count; i += 1) indexById.set(list[i].id, i);

  // Edges inside the graph as index pairs, in edge order, with their earliest time.
  const edgeFrom = [];
  const edgeTo = [];
  const edgeTime = [];
  const degree = new Int32Array(count + 1);
  if (edges) {
    for (const edge of edges.values()) {
      if (!edge) continue;
      const a = indexById.get(edge.from);
      const b = indexById.get(edge.to);
      if (a === undefined || b === undefined) continue;
      edgeFrom.push(a);
      edgeTo.push(b);
      edgeTime.push(Number.isFinite(edge.timeMin) ? edge.timeMin : Infinity);
      degree[a] += 1;
      degree[b] += 1;
    }
  }
  // Neighbours of node i: neighbours[neighbourStart[i]] up to neighbourStart[i + 1], repeats
  // kept. A component is the set of its members, sorted below: the walk's order is not read.
  const neighbourStart = new Int32Array(count + 1);
  for (let i = 0; i < count; i += 1) neighbourStart[i + 1] = neighbourStart[i] + degree[i];
  const neighbours = new Int32Array(neighbourStart[count]);
  const fill = degree;
  for (let i = 0; i < count; i += 1) fill[i] = neighbourStart[i];
  for (let e = 0; e < edgeFrom.length; e += 1) {
    const a = edgeFrom[e];
    const b = edgeTo[e];
    neighbours[fill[a]++] = b;
    neighbours[fill[b]++] = a;
  }

  // Components by depth-first walk with an explicit stack.
  const componentOf = new Int32Array(count).fill(-1);
  const components = [];
  const stack = [];
  for (let start = 0; start < count; start += 1) {
    if (componentOf[start] !== -1) continue;
    const id = components.length;
    const members = [];
    componentOf[start] = id;
    stack.push(start);
    while (stack.length) {
      const current = stack.pop();
      members.push(current);
      const end = neighbourStart[current + 1];
      for (let k = neighbourStart[current]; k < end; k += 1) {
        const next = neighbours[k];
        if (componentOf[next] !== -1) continue;
        componentOf[next] = id;
        stack.push(next);
      }
    }
    // Members in graph order: the level walk starts from them in this order.
    members.sort((a, b) => a - b);
    components.push({ id, members, time: Infinity, selected: false, smallestId: "", edgeIdx: [] });
  }

  const firstTime = new Float64Array(count);
  for (let i = 0; i < count; i += 1) firstTime[i] = investigation ? firstActivityTime(list[i]) : Infinity;
  for (let e = 0; e < edgeFrom.length; e += 1) {
    const component = components[componentOf[edgeFrom[e]]];
    component.edgeIdx.push(e);
    if (edgeTime[e] < component.time) component.time = edgeTime[e];
  }
  const selectedAddress = investigation ? resolveLayoutSelectedAddress() : "";
  for (const component of components) {
    let smallest = null;
    for (const member of component.members) {
      const nodeId = list[member].id;
      if (firstTime[member] < component.time) component.time = firstTime[member];
      if (smallest === null || compareLayoutIds(nodeId, smallest) < 0) smallest = nodeId;
      if (selectedAddress && !component.selected) {
        const address = typeof normalizeAddress === "function" ? normalizeAddress(nodeId) || nodeId : nodeId;
        if (address === selectedAddress) component.selected = true;
      }
    }
    component.smallestId = smallest || "";
  }
  const orderedComponents = components.slice().sort((a, b) => {
    if (investigation) {
      if (a.selected !== b.selected) return a.selected ? -1 : 1;
      const at = Number.isFinite(a.time);
      const bt = Number.isFinite(b.time);
      if (at !== bt) return at ? -1 : 1;
      if (at && a.time !== b.time) return a.time - b.time;
    }
    if (a.members.length !== b.members.length) return b.members.length - a.members.length;
    return compareLayoutIds(a.smallestId, b.smallestId);
  });

  let cursorX = 0;
  let cursorY = 0;
  let rowHeight = 0;
  const localIndex = new Int32Array(count);
  const columnPosition = new Float64Array(count);
  for (const component of orderedComponents) {
    const members = component.members;
    const size = members.length;
    for (let i = 0; i < size; i += 1) localIndex[members[i]] = i;
    const pairs = new Int32Array(component.edgeIdx.length * 2);
    const sources = new Array(size);
    for (let i = 0; i < size; i += 1) sources[i] = null;
    for (let k = 0; k < component.edgeIdx.length; k += 1) {
      const e = component.edgeIdx[k];
      const from = localIndex[edgeFrom[e]];
      const to = localIndex[edgeTo[e]];
      pairs[2 * k] = from;
      pairs[2 * k + 1] = to;
      (sources[to] || (sources[to] = [])).push(from);
    }
    const { levels, columnCount } = assignLevels(size, pairs);
    const buckets = new Array(Math.max(1, columnCount));
    for (let c = 0; c < buckets.length; c += 1) buckets[c] = [];
    for (let i = 0; i < size; i += 1) buckets[levels[i]].push(i);
    let rows = 1;
    for (const bucket of buckets) if (bucket.length > rows) rows = bucket.length;
    const columns = Math.max(1, columnCount);
    const boxWidth = columns * LAYOUT_COLUMN_GAP + 2 * LAYOUT_BOX_PADDING;
    const boxHeight = rows * LAYOUT_ROW_GAP + 2 * LAYOUT_BOX_PADDING;
    if (cursorX !== 0 && cursorX + boxWidth > LAYOUT_ROW_WIDTH_LIMIT) {
      cursorX = 0;
      cursorY += rowHeight + LAYOUT_BOX_GAP_Y;
      rowHeight = 0;
    }
    if (boxHeight > rowHeight) rowHeight = boxHeight;
    const barycentre = new Float64Array(size);
    for (let c = 0; c < buckets.length; c += 1) {
      const bucket = buckets[c];
      if (c > 0) {
        for (const local of bucket) {
          const from = sources[local];
          let sum = 0;
          let n = 0;
          if (from) {
            for (const source of from) {
              if (levels[source] !== c - 1) continue;
              sum += columnPosition[members[source]];
              n += 1;
            }
          }
          barycentre[local] = n > 0 ? sum / n : NaN;
        }
      }
      const order = { investigation, column: c, members, firstTime, barycentre, list };
      bucket.sort((left, right) => compareLayoutLevelNodes(left, right, order));
      const n = bucket.length;
      const startY = cursorY + boxHeight / 2 - ((n - 1) * LAYOUT_ROW_GAP) / 2;
      const x = cursorX + LAYOUT_BOX_PADDING + c * LAYOUT_COLUMN_GAP;
      for (let row = 0; row < n; row += 1) {
        const member = members[bucket[row]];
        columnPosition[member] = row;
        const node = list[member];
        node.x = x;
        node.y = startY + row * LAYOUT_ROW_GAP;
      }
    }
    cursorX += boxWidth + LAYOUT_BOX_GAP_X;
  }

  // Only the graph on screen is stored here; a rebuild stores its own new graph after the swap,
  // so nodes that just left the graph (hidden, deleted) never get their old spot written back.
  if (state && state.graph && state.graph.nodes === nodes) storeGraphNodePositions();
}

// Copies the positions of the current graph's persistable nodes into state.nodePositions.
function storeGraphNodePositions() {
  if (typeof persistNodePositions === "function") {
    persistNodePositions();
    return;
  }
  const stored = ensureNodePositionStore();
  const nodes = state.graph && state.graph.nodes;
  if (!nodes) return;
  for (const node of nodes.values()) {
    if (!shouldPersistNodePosition(node)) continue;
    if (!Number.isFinite(node.x) || !Number.isFinite(node.y)) continue;
    stored[node.id] = { x: node.x, y: node.y };
  }
}

function reportLayoutStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function autoLayoutGraph(forceFitView) {
  if (isLayoutLocked()) {
    syncLayoutLockControls();
    reportLayoutStatus("Layout is locked. Unlock layout before using Auto Layout.", { force: true });
    return false;
  }
  const graph = state.graph;
  if (!graph || !graph.nodes || graph.nodes.size === 0) return false;
  autoLayoutGraphData(graph.nodes, graph.edges);
  if (forceFitView && typeof fitViewToGraph === "function") fitViewToGraph();
  if (typeof requestRender === "function") requestRender(true);
  return true;
}

function syncLayoutLockControls() {
  const registry = typeof dom === "object" && dom ? dom : null;
  const locked = isLayoutLocked();
  const lockButton = registry ? registry.layoutLockBtn : null;
  if (lockButton) {
    lockButton.classList.toggle("is-active", locked);
    lockButton.setAttribute("aria-pressed", locked ? "true" : "false");
    const label = locked ? "Unlock layout" : "Lock layout";
    lockButton.setAttribute("aria-label", label);
    lockButton.title = label;
  }
  const layoutButton = registry ? registry.layoutBtn : null;
  if (layoutButton) {
    layoutButton.disabled = locked;
    layoutButton.classList.toggle("is-layout-locked", locked);
    layoutButton.title = locked ? "Layout is locked. Unlock layout before using Auto Layout." : "Auto Layout";
  }
}

function setLayoutLocked(locked) {
  const next = Boolean(locked);
  state.settings.layoutLocked = next;
  if (next) storeGraphNodePositions();
  syncLayoutLockControls();
  if (typeof commitStateChange === "function") commitStateChange({ recordHistory: false, resetProgressive: false });
  reportLayoutStatus(next ? "Layout locked. Auto Layout is disabled for this project." : "Layout unlocked. Auto Layout is available.");
}
