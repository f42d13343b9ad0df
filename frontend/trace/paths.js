"use strict";
// Path trace: ranked simple directed paths between two nodes of the visible graph, the
// highlighted path, and resolving a typed address, id or label to a node.

const TRACE_PATH_LIMIT_DEFAULT = 5;
const TRACE_PATH_LIMIT_MIN = 1;
const TRACE_PATH_LIMIT_MAX = 20;
const TRACE_SEARCH_EXPLORED_DEFAULT = 40000;
const TRACE_SEARCH_LIMITS = Object.freeze({
  maxPaths: Object.freeze({ min: 1, max: 20, fallback: 5 }),
  maxDepth: Object.freeze({ min: 2, max: 18, fallback: 10 }),
  maxExplored: Object.freeze({ min: 1000, max: 250000, fallback: TRACE_SEARCH_EXPLORED_DEFAULT }),
});
const TRACE_CANDIDATES_CAP = 3000;

const traceCollator = new Intl.Collator();

// Why the last trace found nothing when an endpoint named no node; "" otherwise.
let traceUnresolvedMessage = "";

function clampTraceOption(value, limits) {
  const number = Math.floor(Number(value));
  if (!Number.isFinite(number)) return limits.fallback;
  return Math.min(limits.max, Math.max(limits.min, number));
}

function resolveTraceSearchOptions(options) {
  const opts = options && typeof options === "object" ? options : {};
  const maxPaths = clampTraceOption(opts.maxPaths, TRACE_SEARCH_LIMITS.maxPaths);
  const maxDepth = clampTraceOption(opts.maxDepth, TRACE_SEARCH_LIMITS.maxDepth);
  const maxExplored = clampTraceOption(opts.maxExplored, TRACE_SEARCH_LIMITS.maxExplored);
  const candidateLimits = { min: maxPaths + 4, max: TRACE_CANDIDATES_CAP, fallback: Math.max(16 * maxPaths, maxPaths + 8) };
  const maxCandidates = clampTraceOption(opts.maxCandidates, candidateLimits);
  return { maxPaths, maxDepth, maxExplored, maxCandidates };
}

function scoreTracePath(hops, bottleneck, totalCount) {
  return 140 / Math.max(1, hops) + 11 * Math.log2(1 + bottleneck) + 4 * Math.log2(1 + totalCount);
}

// Better paths sort first: higher score, fewer hops, larger bottleneck, busier, then edge ids.
function compareTracePaths(a, b) {
  if (a.score !== b.score) return b.score - a.score;
  if (a.edgeLength !== b.edgeLength) return a.edgeLength - b.edgeLength;
  if (a.bottleneck !== b.bottleneck) return b.bottleneck - a.bottleneck;
  if (a.totalCount !== b.totalCount) return b.totalCount - a.totalCount;
  return traceCollator.compare(a.edges.join("|"), b.edges.join("|"));
}

function readEdgeCount(edge) {
  const count = Number(edge && edge.count);
  return Number.isFinite(count) ? count : 0;
}

// One list of outgoing links per node, busiest first.
function buildTraceAdjacency(graph) {
  const order = graph && Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
  const visibleNodes = graph && graph.visibleNodeIds;
  const adjacency = new Map();
  for (const edge of order) {
    if (!edge) continue;
    if (visibleNodes && typeof visibleNodes.has === "function" && (!visibleNodes.has(edge.from) || !visibleNodes.has(edge.to))) continue;
    let list = adjacency.get(edge.from);
    if (!list) {
      list = [];
      adjacency.set(edge.from, list);
    }
    list.push({ to: edge.to, edgeId: edge.id, count: readEdgeCount(edge), value: edge.totalValue });
  }
  for (const list of adjacency.values()) {
    list.sort((a, b) => (b.count - a.count) || traceCollator.compare(a.edgeId, b.edgeId));
  }
  return adjacency;
}

// A graph's flows and counts do not change in place, so repeated traces on one graph (another
// limit, other endpoints) reuse its link lists.
const traceAdjacencyCache = new WeakMap();

function getTraceAdjacency(graph) {
  if (!graph || typeof graph !== "object") return new Map();
  const order = graph.visibleEdgeOrder;
  const cached = traceAdjacencyCache.get(graph);
  if (cached && cached.order === order && cached.length === (order ? order.length : 0)) return cached.adjacency;
  const adjacency = buildTraceAdjacency(graph);
  traceAdjacencyCache.set(graph, { order, length: order ? order.length : 0, adjacency });
  return adjacency;
}

// A partial path is a chain of steps back to the start, so extending one costs one object.
function traceStepOnPath(step, nodeId) {
  for (let s = step; s; s = s.parent) if (s.node === nodeId) return true;
  return false;
}

function materializeTracePath(step) {
  const nodes = [];
  const edges = [];
  for (let s = step; s; s = s.parent) {
    nodes.push(s.node);
    if (s.edgeId !== null) edges.push(s.edgeId);
  }
  nodes.reverse();
  edges.reverse();
  const bottleneck = edges.length ? step.bottleneck : 0;
  return {
    nodes,
    edges,
    edgeLength: edges.length,
    totalCount: step.totalCount,
    bottleneck,
    score: scoreTracePath(edges.length, bottleneck, step.totalCount),
  };
}

function findRankedDirectedPaths(fromId, toId, options) {
  const limits = resolveTraceSearchOptions(options);
  const graph = options && options.graph ? options.graph : state.graph;
  if (fromId === toId) {
    return { paths: [{ nodes: [fromId], edges: [], edgeLength: 0, totalCount: 0, bottleneck: 0, score: 1 }], explored: 0, truncated: false };
  }
  const adjacency = getTraceAdjacency(graph);
  const candidates = [];
  const queue = [{ node: fromId, edgeId: null, parent: null, depth: 0, totalCount: 0, bottleneck: Infinity }];
  let head = 0;
  let explored = 0;
  let truncated = false;
  search: while (head < queue.length) {
    const step = queue[head];
    queue[head] = null;
    head += 1;
    if (step.depth >= limits.maxDepth) continue;
    const links = adjacency.get(step.node);
    if (!links) continue;
    for (const link of links) {
      if (traceStepOnPath(step, link.to)) continue;
      explored += 1;
      if (explored > limits.maxExplored) {
        truncated = true;
        break search;
      }
      const next = {
        node: link.to,
        edgeId: link.edgeId,
        parent: step,
        depth: step.depth + 1,
        totalCount: step.totalCount + link.count,
        bottleneck: step.depth === 0 ? link.count : Math.min(step.bottleneck, link.count),
      };
      if (link.to === toId) {
        candidates.push(materializeTracePath(next));
        if (candidates.length >= limits.maxCandidates) {
          truncated = true;
          break search;
        }
        continue;
      }
      queue.push(next);
    }
  }
  const bySequence = new Map();
  for (const path of candidates) {
    const key = path.edges.join("|");
    const known = bySequence.get(key);
    if (!known || compareTracePaths(path, known) < 0) bySequence.set(key, path);
  }
  const paths = Array.from(bySequence.values()).sort(compareTracePaths).slice(0, limits.maxPaths);
  return { paths, explored: Math.min(explored, limits.maxExplored), truncated };
}

// ---- Resolving typed nodes ----------------------------------------------------------------

function traceGraphNodeOrder() {
  const graph = state.graph;
  if (graph && Array.isArray(graph.nodeOrder)) return graph.nodeOrder;
  return graph && graph.nodes && typeof graph.nodes.values === "function" ? Array.from(graph.nodes.values()) : [];
}

function nodeAddressText(node) {
  if (!node) return "";
  const address = normalizeAddress(node.address);
  if (address) return address;
  const fromId = resolveNodeIdentityAddress(node.id);
  return fromId || String(node.id ?? "");
}

// The node a typed text names: its id; an identity or a bare address (the first node with that
// address when several networks carry it); else a display label, whole then in part.
function resolveNodeQuery(text) {
  const query = String(text ?? "").trim();
  if (!query) return null;
  const nodes = state.graph && state.graph.nodes;
  if (!nodes || typeof nodes.get !== "function") return null;
  const direct = nodes.get(query) || nodes.get(query.toLowerCase());
  if (direct) return direct;
  const identity = query.indexOf(":") >= 0 ? normalizeNodeIdentityKey(query) : "";
  if (identity && nodes.get(identity)) return nodes.get(identity);
  const order = traceGraphNodeOrder();
  const address = normalizeAddress(query);
  if (address) {
    const lowered = address.toLowerCase();
    for (const node of order) if (node && !node.virtual && nodeAddressText(node).toLowerCase() === lowered) return node;
  }
  const lowerQuery = query.toLowerCase();
  let partial = null;
  for (const node of order) {
    if (!node) continue;
    const label = String(resolveNodeDisplayLabel(node) || "").toLowerCase();
    if (label === lowerQuery) return node;
    if (!partial && label.includes(lowerQuery)) partial = node;
  }
  return partial;
}

// ---- Trace state --------------------------------------------------------------------------

function normalizeTracePathLimit(value, fallback) {
  const number = Math.floor(Number(value));
  if (value === null || value === undefined || String(value).trim() === "" || !Number.isFinite(number)) {
    const other = Math.floor(Number(fallback));
    return Number.isFinite(other) && other >= 1 ? Math.min(TRACE_PATH_LIMIT_MAX, other) : TRACE_PATH_LIMIT_DEFAULT;
  }
  return Math.min(TRACE_PATH_LIMIT_MAX, Math.max(TRACE_PATH_LIMIT_MIN, number));
}

function resetTraceState() {
  const view = state.view;
  view.tracePaths = [];
  view.traceNodePath = new Set();
  view.traceEdgePath = new Set();
  view.activeTracePathIndex = -1;
  view.traceSearchTruncated = false;
}

function readTraceInput(input) {
  return input && typeof input.value === "string" ? input.value.trim() : "";
}

function describeUnresolvedTraceInputs(fromText, toText, fromNode, toNode) {
  const missing = [];
  if (fromText && !fromNode) missing.push(`"${fromText}"`);
  if (toText && !toNode) missing.push(`"${toText}"`);
  return missing.length ? `No node found for ${missing.join(" or ")}.` : "";
}

function computeTracePaths(options) {
  const preserve = Boolean(options && options.preserveSelection);
  const view = state.view;
  const preferred = preserve ? Number(view.activeTracePathIndex) : 0;
  resetTraceState();
  traceUnresolvedMessage = "";
  const fromText = readTraceInput(dom.traceFromInput);
  const toText = readTraceInput(dom.traceToInput);
  const fromNode = resolveNodeQuery(fromText);
  const toNode = resolveNodeQuery(toText);
  if (!fromNode || !toNode) {
    traceUnresolvedMessage = describeUnresolvedTraceInputs(fromText, toText, fromNode, toNode);
    refreshTraceList();
    return;
  }
  const limit = normalizeTracePathLimit(state.settings && state.settings.tracePathLimit, TRACE_PATH_LIMIT_DEFAULT);
  const result = findRankedDirectedPaths(fromNode.id, toNode.id, {
    maxPaths: limit,
    maxDepth: Math.max(3, Math.min(13, limit + 6)),
    maxExplored: TRACE_SEARCH_EXPLORED_DEFAULT,
    maxCandidates: Math.max(18 * limit, limit + 10),
  });
  view.traceSearchTruncated = result.truncated === true;
  if (!result.paths.length) {
    refreshTraceList();
    return;
  }
  view.tracePaths = result.paths;
  const index = Number.isFinite(preferred) ? Math.min(result.paths.length - 1, Math.max(0, preferred)) : 0;
  selectTracePathByIndex(index, { refreshList: false, requestRender: false });
  refreshTraceList();
}

function refreshTraceList() {
  if (typeof refreshTraceResultsList === "function") refreshTraceResultsList();
}

function selectTracePathByIndex(index, options) {
  const opts = options && typeof options === "object" ? options : {};
  const view = state.view;
  const paths = Array.isArray(view.tracePaths) ? view.tracePaths : [];
  const at = Number(index);
  if (!paths.length || !Number.isInteger(at) || at < 0 || at >= paths.length) {
    view.activeTracePathIndex = -1;
    view.traceNodePath = new Set();
    view.traceEdgePath = new Set();
  } else {
    view.activeTracePathIndex = at;
    view.traceNodePath = new Set(paths[at].nodes);
    view.traceEdgePath = new Set(paths[at].edges);
  }
  if (opts.refreshList !== false) refreshTraceList();
  if (opts.requestRender !== false) requestRender(false);
}

function getTraceUnresolvedMessage() {
  return traceUnresolvedMessage;
}
