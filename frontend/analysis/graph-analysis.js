"use strict";
// Reading the aggregated graph: leaf clusters that fold low-activity addresses hanging off
// one parent, the texts drawn beside each flow, and the operation-order aliases that show
// the order of transfers inside one blockchain transaction across flows.

const MIN_COLLAPSED_LEAF_CLUSTER_MEMBERS = 3;
const AUTO_LEAF_CLUSTER_MEDIUM_FANOUT = 20;
const AUTO_LEAF_CLUSTER_LARGE_FANOUT = 50;
const AUTO_LEAF_CLUSTER_BASE_TX_LIMIT = 2;
const AUTO_LEAF_CLUSTER_MEDIUM_TX_LIMIT = 3;
const AUTO_LEAF_CLUSTER_LARGE_TX_LIMIT = 5;
const LEAF_CLUSTER_TO_PARENT = "to-parent";
const LEAF_CLUSTER_FROM_PARENT = "from-parent";
const EDGE_AMOUNT_EPSILON = 1e-12;
const OPERATION_ORDER_PREFIX_CHAINS = new Set(["evm", "tron", "solana"]);
// Natural order with a fixed collation: digit runs as numbers, case and accents ignored.
const NATURAL_TEXT_COLLATOR = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
const CLUSTER_COUNT_FORMAT = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
const BASE58_TEXT_PATTERN = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;
const SOLANA_INSTRUCTION_PATH = /(?:^|:)(?:native|tokens?):(outer|inner|balance-delta):([^:]*):([^:]*)/i;

function analysisCleanText(value) {
  if (value === null || value === undefined || value === false || value === 0) return "";
  return String(value).trim();
}

// An operation index of 0 is the first position, not a missing one.
function analysisIndexText(value) {
  return value === null || value === undefined || value === false ? "" : String(value).trim();
}

function analysisEffectiveChain(tx) {
  return getTransactionEffectiveChainCode(tx) || "";
}

function compareNaturalText(left, right) {
  if (left === right) return 0;
  return NATURAL_TEXT_COLLATOR.compare(left, right);
}

function readCountMap(map) {
  if (!map) return [];
  if (typeof map.entries === "function" && typeof map.get === "function") return Array.from(map.entries());
  if (typeof map === "object") return Object.entries(map);
  return [];
}

// Visits the entries of one tally of a flow in Map order. A rebuilt flow keeps a lone entry
// without a Map (see GraphEdge); reading it here leaves it so.
function forEachEdgeTally(edge, which, name, visit) {
  if (typeof edge.madeTallyMap === "function") {
    const map = edge.madeTallyMap(which);
    if (!map) {
      const key = edge.loneTallyKey(which);
      if (key !== undefined) visit(key, edge.loneTallyValue(which));
      return;
    }
    for (const [key, value] of Array.from(map.entries())) visit(key, value);
    return;
  }
  for (const [key, value] of readCountMap(edge[name])) visit(key, value);
}

// ---- Cluster helpers ---------------------------------------------------------------------

function buildLeafClusterId(parentId, direction) {
  return `__cluster__${parentId}__${direction}`;
}

function isCollapsedClusterNode(node) {
  return Boolean(node && node.virtual && analysisCleanText(node.leafClusterKey));
}

function getClusterLabelKey(node) {
  if (!node) return "";
  return analysisCleanText(node.leafClusterKey) || analysisCleanText(node.id);
}

function getClusterCustomLabel(node) {
  const key = getClusterLabelKey(node);
  const labels = state.clusterLabels;
  if (!key || !labels || typeof labels !== "object" || !Object.prototype.hasOwnProperty.call(labels, key)) return "";
  return analysisCleanText(labels[key]);
}

function resolveClusterDisplayLabel(node) {
  const base = getClusterCustomLabel(node) || analysisCleanText(node && node.virtualLabel) || "[cluster]";
  const members = Math.max(0, Math.floor(Number(node && node.virtualMembers) || 0));
  return `${base} x${CLUSTER_COUNT_FORMAT.format(members)}`;
}

function getClusterMemberAddresses(node) {
  if (!isCollapsedClusterNode(node) || !Array.isArray(node.virtualMemberAddresses)) return [];
  const out = [];
  for (const value of node.virtualMemberAddresses) {
    const address = normalizeAddress(value);
    if (address) out.push(address);
  }
  return out;
}

function getProtectedNodeIds() {
  const ids = new Set();
  const selected = state.view ? state.view.selectedNodeId : null;
  if (typeof selected === "string" && selected) ids.add(selected);
  const manual = state.manualNodes && typeof state.manualNodes === "object" ? state.manualNodes : {};
  for (const key of Object.keys(manual)) ids.add(key);
  if (typeof resolveNodeQuery === "function" && typeof dom === "object" && dom) {
    for (const input of [dom.traceFromInput, dom.traceToInput]) {
      const text = input && typeof input.value === "string" ? input.value.trim() : "";
      if (!text) continue;
      const found = resolveNodeQuery(text);
      const id = found && typeof found === "object" ? found.id : found;
      if (typeof id === "string" && id) ids.add(id);
    }
  }
  return ids;
}

// ---- Leaf collapse -----------------------------------------------------------------------

function leafClusterTxLimit(candidateCount) {
  if (candidateCount >= AUTO_LEAF_CLUSTER_LARGE_FANOUT) return AUTO_LEAF_CLUSTER_LARGE_TX_LIMIT;
  if (candidateCount >= AUTO_LEAF_CLUSTER_MEDIUM_FANOUT) return AUTO_LEAF_CLUSTER_MEDIUM_TX_LIMIT;
  return AUTO_LEAF_CLUSTER_BASE_TX_LIMIT;
}

function addFiniteToMap(target, key, amount) {
  if (!key || typeof amount !== "number" || !Number.isFinite(amount)) return;
  target.set(key, (target.get(key) || 0) + amount);
}

function mergeFoldedEdge(target, folded) {
  target.count += Number(folded.count) || 0;
  if (Number.isFinite(folded.totalValue)) target.totalValue += folded.totalValue;
  target.valueCount += Number(folded.valueCount) || 0;
  forEachEdgeTally(folded, GRAPH_TALLY_VALUE_BY_TOKEN, "valueByToken", (key, sum) => addFiniteToMap(target.valueByToken, key, sum));
  if (Number.isFinite(folded.timeMin) && folded.timeMin < target.timeMin) target.timeMin = folded.timeMin;
  if (Number.isFinite(folded.timeMax) && folded.timeMax > target.timeMax) target.timeMax = folded.timeMax;
  forEachEdgeTally(folded, GRAPH_TALLY_TOKEN_COUNTS, "tokenCounts", (key, n) => {
    if (n > 0) addFiniteToMap(target.tokenCounts, key, n);
  });
  forEachEdgeTally(folded, GRAPH_TALLY_CHAIN_COUNTS, "chainCounts", (key, n) => {
    if (n > 0) addFiniteToMap(target.chainCounts, key, n);
  });
  forEachEdgeTally(folded, GRAPH_TALLY_BY_DATASET, "byDataset", (datasetId, tally) => {
    if (!tally) return;
    let into = target.byDataset.get(datasetId);
    if (!into) {
      into = { count: 0, totalValue: 0 };
      target.byDataset.set(datasetId, into);
    }
    into.count += Number(tally.count) || 0;
    if (Number.isFinite(tally.totalValue)) into.totalValue += tally.totalValue;
  });
  for (const hash of folded.sampleHashes || []) {
    if (target.sampleHashes.length >= 8) break;
    if (!target.sampleHashes.includes(hash)) target.sampleHashes.push(hash);
  }
  if (folded.changeLikely) target.changeLikely = true;
}

// The last fold a rebuild asked for, with what it read: the maps it folded, the protected ids
// and the expanded clusters; and what it gave: its maps, and per node of them the fields the
// fold writes (the rebuild writes a kept node's own counts back before folding again).
let lastLeafFold = null;

function expandedLeafClusterKeys(expanded) {
  const keys = [];
  for (const key of Object.keys(expanded)) if (expanded[key] === true) keys.push(key);
  return keys.join("\n");
}

function sameProtectedIds(a, b) {
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}

// unchanged (optional): the caller's word that the maps hold what they held at the last call
// that passed them (same nodes, flows and node fields the fold reads). The fold then gives its
// last maps again with the fields it wrote, and its cluster nodes placed afresh.
function collapseLeafNodes(nodes, edges, unchanged) {
  const expanded = state.expandedLeafClusters && typeof state.expandedLeafClusters === "object" ? state.expandedLeafClusters : {};
  const protectedIds = getProtectedNodeIds();
  const last = lastLeafFold;
  const expandedKeys = unchanged === true ? expandedLeafClusterKeys(expanded) : null;
  if (unchanged === true && last !== null && last.nodes === nodes && last.edges === edges && last.expanded === expandedKeys
    && sameProtectedIds(last.protectedIds, protectedIds)) {
    const written = last.written;
    for (let i = 0; i < written.length; i += 4) {
      const node = written[i];
      node.inTx = written[i + 1];
      node.outTx = written[i + 2];
      node.datasets = written[i + 3];
    }
    // Fields others write after the fold (placement, degrees, a label typed in a panel).
    for (const cluster of last.clusters) {
      cluster.address = "";
      cluster.chainCode = "";
      cluster.inDegree = 0;
      cluster.outDegree = 0;
      cluster.userLabel = "";
      cluster.csvLabel = "";
      cluster.apiLabel = "";
      cluster.x = 0;
      cluster.y = 0;
    }
    return { nodes: last.outNodes, edges: last.outEdges };
  }
  const outNodes = new Map(nodes);
  const outEdges = new Map(edges);
  const clusters = [];
  const isCandidate = (node) => Boolean(node) && !node.virtual && !protectedIds.has(node.id)
    && (node.inDegree || 0) + (node.outDegree || 0) === 1;
  // The first flow at each leaf candidate, in flow order: all a candidate's grouping reads
  // (null: the end is no candidate).
  const leafEdges = new Map();
  for (const edge of edges.values()) {
    if (!leafEdges.has(edge.from)) leafEdges.set(edge.from, isCandidate(nodes.get(edge.from)) ? edge : null);
    if (!leafEdges.has(edge.to)) leafEdges.set(edge.to, isCandidate(nodes.get(edge.to)) ? edge : null);
  }

  const groups = new Map();
  for (const node of nodes.values()) {
    if (!isCandidate(node)) continue;
    const edge = leafEdges.get(node.id);
    if (!edge) continue;
    const sends = edge.from === node.id;
    const parentId = sends ? edge.to : edge.from;
    const direction = sends ? LEAF_CLUSTER_TO_PARENT : LEAF_CLUSTER_FROM_PARENT;
    const clusterId = buildLeafClusterId(parentId, direction);
    let group = groups.get(clusterId);
    if (!group) {
      group = { clusterId, parentId, direction, candidates: [] };
      groups.set(clusterId, group);
    }
    group.candidates.push({ node, edge, weight: (node.inTx || 0) + (node.outTx || 0) });
  }

  for (const group of groups.values()) {
    const limit = leafClusterTxLimit(group.candidates.length);
    const low = group.candidates.filter((candidate) => candidate.weight <= limit);
    if (expanded[group.clusterId] === true || low.length < MIN_COLLAPSED_LEAF_CLUSTER_MEMBERS) continue;
    const toParent = group.direction === LEAF_CLUSTER_TO_PARENT;
    const clusterEdgeId = toParent ? `${group.clusterId}->${group.parentId}` : `${group.parentId}->${group.clusterId}`;
    for (const { node, edge } of low) {
      if (!outNodes.has(node.id) || !outEdges.has(edge.id)) continue;
      const made = !outNodes.has(group.clusterId);
      const cluster = ensureGraphNode(outNodes, group.clusterId, true);
      if (made) clusters.push(cluster);
      cluster.virtualLabel = toParent ? "[small sources]" : "[small destinations]";
      cluster.virtualMembers = (Number(cluster.virtualMembers) || 0) + 1;
      cluster.leafClusterKey = group.clusterId;
      cluster.virtualMemberAddresses.push(node.address || normalizeAddress(node.id));
      let clusterEdge = outEdges.get(clusterEdgeId);
      if (!clusterEdge) {
        clusterEdge = toParent
          ? createGraphEdge(clusterEdgeId, group.clusterId, group.parentId, edge.tokenKey)
          : createGraphEdge(clusterEdgeId, group.parentId, group.clusterId, edge.tokenKey);
        outEdges.set(clusterEdgeId, clusterEdge);
      }
      mergeFoldedEdge(clusterEdge, edge);
      outEdges.delete(edge.id);
      outNodes.delete(node.id);
    }
  }

  for (const node of outNodes.values()) {
    node.inTx = 0;
    node.outTx = 0;
    node.datasets = new Set();
  }
  for (const edge of outEdges.values()) {
    const from = outNodes.get(edge.from);
    const to = outNodes.get(edge.to);
    const count = Number(edge.count) || 0;
    if (from) from.outTx += count;
    if (to) to.inTx += count;
    const tallied = typeof edge.madeTallyMap === "function";
    const datasetMap = tallied ? edge.madeTallyMap(GRAPH_TALLY_BY_DATASET) : edge.byDataset;
    if (tallied && !datasetMap) {
      // A flow's lone dataset, read without making its Map.
      const datasetId = edge.loneTallyKey(GRAPH_TALLY_BY_DATASET);
      if (datasetId !== undefined) {
        if (from) from.datasets.add(datasetId);
        if (to) to.datasets.add(datasetId);
      }
      continue;
    }
    for (const [datasetId] of readCountMap(datasetMap)) {
      if (from) from.datasets.add(datasetId);
      if (to) to.datasets.add(datasetId);
    }
  }
  lastLeafFold = null;
  if (unchanged !== undefined) {
    const written = [];
    for (const node of outNodes.values()) written.push(node, node.inTx, node.outTx, node.datasets);
    lastLeafFold = {
      nodes, edges, expanded: expandedKeys === null ? expandedLeafClusterKeys(expanded) : expandedKeys, protectedIds,
      outNodes, outEdges, written, clusters,
    };
  }
  return { nodes: outNodes, edges: outEdges };
}

// ---- Edge texts --------------------------------------------------------------------------

function resolveDominantMapKey(map) {
  let best = "";
  let bestCount = -Infinity;
  // A Map is walked in place: this runs for every edge of every rebuild.
  for (const [key, count] of map instanceof Map ? map : readCountMap(map)) {
    if (key === "" || key === null || key === undefined) continue;
    const n = Number(count);
    if (n > bestCount) {
      best = String(key);
      bestCount = n;
    }
  }
  return best;
}

// The dominant key of one tally of a flow, as resolveDominantMapKey gives it for the tally's Map.
function resolveDominantEdgeTally(edge, which, name) {
  if (typeof edge.madeTallyMap !== "function") return resolveDominantMapKey(edge[name]);
  const map = edge.madeTallyMap(which);
  if (map) return resolveDominantMapKey(map);
  const key = edge.loneTallyKey(which);
  if (key === "" || key === null || key === undefined) return "";
  return Number(edge.loneTallyValue(which)) > -Infinity ? String(key) : "";
}

function isSolanaLikeText(text) {
  if (!text) return false;
  if (typeof isLikelySolanaAddress === "function" && isLikelySolanaAddress(text)) return true;
  return BASE58_TEXT_PATTERN.test(text);
}

function buildGraphEdgeTokenLabel(value, chainCode, hint) {
  const cleanValue = analysisCleanText(value);
  const cleanHint = analysisCleanText(hint);
  const chain = normalizeNodeChain(chainCode);
  if (chain === "xrp") {
    let label = (cleanHint || cleanValue).toUpperCase();
    if (cleanValue && typeof buildXrplTokenDisplayFromCanonical === "function") {
      const display = analysisCleanText(buildXrplTokenDisplayFromCanonical(cleanValue));
      if (display) label = display;
    }
    const dot = label.indexOf(".");
    if (dot > 0) label = label.slice(0, dot);
    return label.toUpperCase();
  }
  if (chain === "solana") {
    let mint = "";
    for (const candidate of [cleanValue, cleanHint]) {
      if (candidate && isSolanaLikeText(candidate)) {
        mint = normalizeAddress(candidate) || candidate;
        break;
      }
    }
    const shortMint = mint ? `${mint.slice(0, 4)}...${mint.slice(-4)}` : "";
    let label = cleanHint || cleanValue;
    const lower = label.toLowerCase();
    const placeholder = !label || lower === "token" || (mint && label === mint) || isSolanaLikeText(label)
      || (shortMint && lower === shortMint.toLowerCase()) || (mint && label === shortAddress(mint));
    if (placeholder) {
      let display = "";
      if (mint && typeof resolveAddressDisplayLabel === "function") {
        display = analysisCleanText(resolveAddressDisplayLabel(mint, { emptyText: "", useFullAddress: false }));
      }
      label = display || shortMint || label;
    }
    return label || shortMint || cleanHint || cleanValue;
  }
  return (cleanHint || cleanValue).toUpperCase();
}

function formatEdgeAmount(total, label, chain) {
  const digits = chain === "bitcoin" || label === "BTC" ? 7 : 3;
  return formatAmountValue(total, "", digits);
}

function buildEdgeTokenAmountParts(edge, options) {
  const requested = options && options.maxItems !== undefined ? Math.floor(Number(options.maxItems)) : 3;
  const maxItems = Number.isFinite(requested) ? Math.min(16, Math.max(1, requested)) : 3;
  const chain = normalizeNodeChain(edge.displayChain);
  const totals = new Map();
  const add = (label, value) => totals.set(label, (totals.get(label) || 0) + value);
  const transactions = Array.isArray(edge.transactions) ? edge.transactions : [];
  if ((chain === "xrp" || chain === "solana") && transactions.length > 0) {
    for (const tx of transactions) {
      if (!tx || typeof tx.value !== "number" || !Number.isFinite(tx.value)) continue;
      const value = analysisCleanText(tx.tokenCanonical) || analysisCleanText(tx.tokenAddress) || analysisCleanText(tx.mint)
        || analysisCleanText(tx.token) || analysisCleanText(tx.tokenSymbol);
      const hint = chain === "solana"
        ? analysisCleanText(tx.tokenSymbol) || analysisCleanText(tx.tokenDisplay)
        : analysisCleanText(tx.tokenDisplay) || analysisCleanText(tx.tokenSymbol);
      add(buildGraphEdgeTokenLabel(value, chain, hint) || "UNKNOWN", tx.value);
    }
  }
  const loneValue = totals.size === 0 && typeof edge.madeTallyMap === "function" && !edge.madeTallyMap(GRAPH_TALLY_VALUE_BY_TOKEN);
  if (loneValue) {
    // A flow's lone token value, read without making its Map.
    const key = edge.loneTallyKey(GRAPH_TALLY_VALUE_BY_TOKEN);
    const sum = edge.loneTallyValue(GRAPH_TALLY_VALUE_BY_TOKEN);
    if (key !== undefined && typeof sum === "number" && Number.isFinite(sum)) add(buildGraphEdgeTokenLabel(key, chain) || "UNKNOWN", sum);
  } else if (totals.size === 0) {
    const byToken = edge.valueByToken;
    for (const [key, sum] of byToken instanceof Map ? byToken : readCountMap(byToken)) {
      if (typeof sum !== "number" || !Number.isFinite(sum)) continue;
      add(buildGraphEdgeTokenLabel(key, chain) || "UNKNOWN", sum);
    }
  }
  const entries = [];
  for (const [label, total] of totals) {
    if (Math.abs(total) <= EDGE_AMOUNT_EPSILON) continue;
    const amount = formatEdgeAmount(total, label, chain);
    entries.push({ text: label === "UNKNOWN" ? amount : `${amount} ${label}`, weight: Math.abs(total) });
  }
  const dominant = analysisCleanText(edge.displayToken) || analysisCleanText(edge.tokenKey);
  if (entries.length === 0 && Number.isFinite(edge.totalValue) && Number(edge.valueCount) > 0) {
    const label = buildGraphEdgeTokenLabel(dominant, chain) || "UNKNOWN";
    const amount = formatEdgeAmount(edge.totalValue, label, chain);
    entries.push({ text: label === "UNKNOWN" ? amount : `${amount} ${label}`, weight: Math.abs(edge.totalValue) });
  }
  entries.sort((a, b) => b.weight - a.weight);
  if (entries.length === 0) {
    const label = dominant ? buildGraphEdgeTokenLabel(dominant, chain) : "";
    return label && label !== "UNKNOWN" ? [label] : [];
  }
  const out = entries.slice(0, maxItems).map((entry) => entry.text);
  if (entries.length > maxItems) out.push(`+${entries.length - maxItems} more`);
  return out;
}

function buildEdgeAmountText(edge) {
  const grouped = Number(edge.count) > 1;
  const parts = buildEdgeTokenAmountParts(edge, { maxItems: grouped ? 2 : 1 });
  let line = parts.join(" + ");
  if (grouped && parts.length === 0) line = "multiple";
  const chainLabel = analysisCleanText(edge.displayChain);
  if (chainLabel) {
    let dominant = analysisCleanText(edge.displayToken) || analysisCleanText(edge.tokenKey);
    if (dominant.toUpperCase() === "UNKNOWN") dominant = "";
    if (dominant.toLowerCase() !== chainLabel.toLowerCase()) line = line ? `${line}  (${chainLabel})` : chainLabel;
  }
  return line;
}

// buildEdgeAmountText for a flow whose value tally holds at most its lone entry, on a chain
// (normalised) other than the XRP Ledger and Solana: the one total is formatted straight,
// without the per-token Map and lists made for several tokens.
function buildLoneEdgeAmountText(edge, chain) {
  let text = "";
  const key = edge.loneTallyKey(GRAPH_TALLY_VALUE_BY_TOKEN);
  const sum = edge.loneTallyValue(GRAPH_TALLY_VALUE_BY_TOKEN);
  let entries = 0;
  if (key !== undefined && typeof sum === "number" && Number.isFinite(sum)) {
    const label = buildGraphEdgeTokenLabel(key, chain) || "UNKNOWN";
    const total = 0 + sum;
    if (Math.abs(total) > EDGE_AMOUNT_EPSILON) {
      const amount = formatEdgeAmount(total, label, chain);
      text = label === "UNKNOWN" ? amount : `${amount} ${label}`;
      entries = 1;
    }
  }
  const dominant = analysisCleanText(edge.displayToken) || analysisCleanText(edge.tokenKey);
  if (entries === 0 && Number.isFinite(edge.totalValue) && Number(edge.valueCount) > 0) {
    const label = buildGraphEdgeTokenLabel(dominant, chain) || "UNKNOWN";
    const amount = formatEdgeAmount(edge.totalValue, label, chain);
    text = label === "UNKNOWN" ? amount : `${amount} ${label}`;
    entries = 1;
  }
  let line = text;
  if (entries === 0) {
    const label = dominant ? buildGraphEdgeTokenLabel(dominant, chain) : "";
    line = label && label !== "UNKNOWN" ? label : "";
    if (line === "" && Number(edge.count) > 1) line = "multiple";
  }
  const chainLabel = analysisCleanText(edge.displayChain);
  if (chainLabel) {
    let shown = dominant;
    if (shown.toUpperCase() === "UNKNOWN") shown = "";
    if (shown.toLowerCase() !== chainLabel.toLowerCase()) line = line ? `${line}  (${chainLabel})` : chainLabel;
  }
  return line;
}

function buildEdgeTimeText(edge) {
  if (!edge || !Number.isFinite(edge.timeMax)) return "";
  return formatUtcDateTime(edge.timeMax);
}

// The amount and time texts of each flow of the last rebuild, by flow id, with the aggregates
// they were made from: a rebuild (a hide, a label, a window step) that leaves a flow's tallies
// as they were reuses its texts instead of formatting them again. Flows whose tally has a Map,
// and XRP Ledger and Solana flows (their texts read the rows and the labels), are not kept.
const EDGE_TEXT_CACHE = new Map();
let edgeTextPass = 0;
// The cache entry cachedEdgeAmountText last looked up (undefined: none), which
// finalizeEdgeAnnotations reads right after it for the same flow.
let lastEdgeTextEntry;

function cachedEdgeAmountText(edge) {
  const lone = typeof edge.madeTallyMap === "function" && !edge.madeTallyMap(GRAPH_TALLY_VALUE_BY_TOKEN);
  const chain = lone ? normalizeNodeChain(edge.displayChain) : "";
  if (!lone || chain === "xrp" || chain === "solana") return buildEdgeAmountText(edge);
  const grouped = Number(edge.count) > 1;
  const key = edge.loneTallyKey(GRAPH_TALLY_VALUE_BY_TOKEN);
  const sum = edge.loneTallyValue(GRAPH_TALLY_VALUE_BY_TOKEN);
  let entry = EDGE_TEXT_CACHE.get(edge.id);
  lastEdgeTextEntry = entry;
  if (entry && entry.grouped === grouped && entry.displayChain === edge.displayChain && entry.displayToken === edge.displayToken
    && entry.tokenKey === edge.tokenKey && entry.key === key && Object.is(entry.sum, sum)
    && Object.is(entry.totalValue, edge.totalValue) && Object.is(entry.valueCount, edge.valueCount)) {
    entry.pass = edgeTextPass;
    return entry.amount;
  }
  const amount = buildLoneEdgeAmountText(edge, chain);
  if (!entry) {
    entry = { pass: 0, grouped, displayChain: "", displayToken: "", tokenKey: "", key, sum, totalValue: 0, valueCount: 0, amount, timeMax: NaN, time: "" };
    EDGE_TEXT_CACHE.set(edge.id, entry);
    lastEdgeTextEntry = entry;
  }
  entry.pass = edgeTextPass;
  entry.grouped = grouped;
  entry.displayChain = edge.displayChain;
  entry.displayToken = edge.displayToken;
  entry.tokenKey = edge.tokenKey;
  entry.key = key;
  entry.sum = sum;
  entry.totalValue = edge.totalValue;
  entry.valueCount = edge.valueCount;
  entry.amount = amount;
  return amount;
}

// entry: the flow's cache entry when already looked up (undefined: look it up).
function cachedEdgeTimeText(edge, known) {
  const entry = known !== undefined ? known : EDGE_TEXT_CACHE.get(edge.id);
  if (!entry || entry.pass !== edgeTextPass) return buildEdgeTimeText(edge);
  if (!Object.is(entry.timeMax, edge.timeMax)) {
    entry.timeMax = edge.timeMax;
    entry.time = buildEdgeTimeText(edge);
  }
  return entry.time;
}

// The operation order of the last rebuild and what it was made from: the rows in flow order
// with their order facts, and each row that holds a step with its order number and time (all
// the sort reads beyond the facts). A rebuild over the same rows gets the same order.
// `flows`: the flows with rows, in order, when the rebuild had just met the rows of each (see
// GraphEdge.rowsCheckedIn); null otherwise.
let lastRebuildOperationOrder = null;

// The rebuild's aggregation pass, when edges come from one (0: none).
function analysisAggregationPass() {
  return typeof currentGraphAggregatePass === "function" ? currentGraphAggregatePass() : 0;
}

function isRowsCheckedFlow(edge, pass) {
  return pass > 0 && edge && typeof edge.rowsCheckedIn === "function" && edge.rowsCheckedIn() === pass;
}

// The same flow objects, in the same order, each with the rows it was built from (their facts
// cover every field the order reads): the rows and everything the order reads are as they were.
function sameCheckedFlows(flows, edges, pass) {
  let k = 0;
  for (const edge of edges.values()) {
    const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    if (list.length === 0) continue;
    if (k >= flows.length || flows[k] !== edge || !isRowsCheckedFlow(edge, pass)) return false;
    k += 1;
  }
  return k === flows.length;
}

function checkedFlowsOf(edges, pass) {
  if (pass === 0) return null;
  const flows = [];
  for (const edge of edges.values()) {
    const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    if (list.length === 0) continue;
    if (!isRowsCheckedFlow(edge, pass)) return null;
    flows.push(edge);
  }
  return flows;
}

function rebuildOperationOrderReusable(last, edges) {
  if (!last) return false;
  if (last.flows) return sameCheckedFlows(last.flows, edges, analysisAggregationPass());
  const rows = last.rows;
  const facts = last.facts;
  let k = 0;
  for (const edge of edges.values()) {
    const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    for (const tx of list) {
      if (k >= rows.length || rows[k] !== tx) return false;
      if ((tx && typeof tx === "object" ? analysisRecordOrderFacts(tx) : null) !== facts[k]) return false;
      k += 1;
    }
  }
  if (k !== rows.length) return false;
  const steps = last.steps;
  for (let i = 0; i < steps.length; i += 1) {
    const tx = steps[i];
    if (!Object.is(resolveTransactionOperationOrder(tx), last.stepOrders[i]) || !Object.is(tx.timeMs, last.stepTimes[i])) return false;
  }
  return true;
}

// Kept flows of the last order, in its order, with some of them gone (a hide): null otherwise.
function checkedFlowsWithin(flows, edges, pass) {
  const within = [];
  let k = 0;
  for (const edge of edges.values()) {
    const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    if (list.length === 0) continue;
    if (!isRowsCheckedFlow(edge, pass)) return null;
    while (k < flows.length && flows[k] !== edge) k += 1;
    if (k === flows.length) return null;
    within.push(edge);
    k += 1;
  }
  return within;
}

function operationOrderForRebuild(edges) {
  const last = lastRebuildOperationOrder;
  if (rebuildOperationOrderReusable(last, edges)) return last.order;
  const pass = analysisAggregationPass();
  // Without operations of several transfers, fewer rows of the same flows have none either.
  if (last && last.flows && last.order.size === 0) {
    const flows = checkedFlowsWithin(last.flows, edges, pass);
    if (flows !== null) {
      lastRebuildOperationOrder = { order: last.order, rows: [], facts: [], steps: [], stepOrders: [], stepTimes: [], flows };
      return last.order;
    }
  }
  const record = { order: null, rows: [], facts: [], steps: [], stepOrders: [], stepTimes: [], flows: checkedFlowsOf(edges, pass) };
  record.order = buildTransactionOperationOrderMap(edges, record);
  // An order that reads as the last one (a hide whose rows were one-transfer operations, or no
  // operation with several transfers at all) stands in for it: kept flows then keep their texts.
  if (last && sameOperationOrderEntries(last.order, record.order)) record.order = last.order;
  lastRebuildOperationOrder = record;
  return record.order;
}

// Whether two operation orders give every key the same alias, step and total.
function sameOperationOrderEntries(a, b) {
  if (!a || !b || a.size !== b.size) return false;
  for (const [key, entry] of b) {
    const other = a.get(key);
    if (!other || other.alias !== entry.alias || other.step !== entry.step || other.total !== entry.total) return false;
  }
  return true;
}

// What the operation order reads of a kept flow's rows: their order facts, the one hash they
// share ("": none or several) and whether one row's chain shows step prefixes (null: not read
// yet). Its rows and every field these read are as they were when it was made.
function checkedEdgeOrderCache(edge, pass) {
  let cache = edge.orderCache();
  if (cache !== null) return cache;
  const list = Array.isArray(edge.transactions) ? edge.transactions : [];
  const facts = new Array(list.length);
  // The rebuild's facts of the rows, when it just met them all.
  const known = isRowsCheckedFlow(edge, pass) && typeof edge.rowFacts === "function" ? edge.rowFacts() : null;
  const rowFacts = known !== null && known.length === list.length ? known : null;
  let hash = "";
  let several = false;
  for (let i = 0; i < list.length; i += 1) {
    const tx = list[i];
    const own = tx && typeof tx === "object" ? (rowFacts !== null ? graphRowOrderFacts(tx, rowFacts[i]) : analysisRecordOrderFacts(tx)) : null;
    facts[i] = own;
    const h = own ? own.hash : analysisCleanText(tx && tx.txHash).toLowerCase();
    if (!h) continue;
    if (!hash) hash = h;
    else if (h !== hash) several = true;
  }
  cache = { facts, hash: several ? "" : hash, prefixChain: null };
  if (isRowsCheckedFlow(edge, pass)) edge.keepOrderCache(cache);
  return cache;
}

// buildEdgeOperationOrderPrefix for a kept flow, from what it keeps of its rows.
function buildCheckedEdgeOrderPrefix(edge, operationOrderByTxKey, pass) {
  const list = Array.isArray(edge.transactions) ? edge.transactions : [];
  if (list.length === 0 || !operationOrderByTxKey || operationOrderByTxKey.size === 0) return "";
  const cache = checkedEdgeOrderCache(edge, pass);
  if (!cache.hash) return "";
  let steps = null;
  let maxTotal = 0;
  let alias = "";
  for (let i = 0; i < list.length; i += 1) {
    const own = cache.facts[i];
    const entry = operationOrderByTxKey.get(own ? own.key : buildTransactionOperationKey(list[i]));
    if (!entry) continue;
    if (steps === null) steps = new Set();
    steps.add(Math.max(1, Math.floor(Number(entry.step) || 0)));
    if (Number(entry.total) > maxTotal) maxTotal = Number(entry.total);
    if (!alias && entry.alias) alias = entry.alias;
  }
  if (maxTotal <= 1 || steps === null) return "";
  if (cache.prefixChain === null) cache.prefixChain = list.some((tx) => OPERATION_ORDER_PREFIX_CHAINS.has(analysisEffectiveChain(tx)));
  if (!cache.prefixChain) return "";
  return formatOperationStepPrefix(steps, alias);
}

function finalizeEdgeAnnotations(edges) {
  const order = operationOrderForRebuild(edges);
  const pass = analysisAggregationPass();
  edgeTextPass += 1;
  for (const edge of edges.values()) {
    // A flow the rebuild kept, with texts made with this same order, holds the texts it would
    // get: its tallies and rows are those they were made from. XRP Ledger and Solana texts read
    // labels: theirs are never marked as made, nor their amount texts kept.
    const checked = isRowsCheckedFlow(edge, pass);
    if (checked && edge.textsMadeWith() === order) {
      // Its kept texts stay in the cache for a copy of the flow built afresh.
      const entry = EDGE_TEXT_CACHE.get(edge.id);
      if (entry) entry.pass = edgeTextPass;
      continue;
    }
    // A kept flow under another order: only its step prefix can differ.
    const keptAmount = checked ? edge.keptAmountText() : null;
    let amount = keptAmount;
    let knownEntry;
    if (keptAmount === null) {
      edge.displayToken = resolveDominantEdgeTally(edge, GRAPH_TALLY_TOKEN_COUNTS, "tokenCounts") || analysisCleanText(edge.tokenKey) || "";
      edge.displayChain = resolveDominantEdgeTally(edge, GRAPH_TALLY_CHAIN_COUNTS, "chainCounts") || "";
      lastEdgeTextEntry = undefined;
      amount = cachedEdgeAmountText(edge);
      knownEntry = lastEdgeTextEntry;
    } else {
      const entry = EDGE_TEXT_CACHE.get(edge.id);
      if (entry) entry.pass = edgeTextPass;
    }
    const prefix = checked ? buildCheckedEdgeOrderPrefix(edge, order, pass) : buildEdgeOperationOrderPrefix(edge, order);
    edge.displayAmountText = prefix ? (amount ? `${prefix}  ${amount}` : prefix) : amount;
    if (keptAmount === null) edge.displayTimeText = cachedEdgeTimeText(edge, knownEntry);
    if (keptAmount !== null) {
      edge.markTextsMade(order);
    } else if (typeof edge.markTextsMade === "function") {
      const chain = normalizeNodeChain(edge.displayChain);
      const labelled = chain === "xrp" || chain === "solana";
      edge.markTextsMade(labelled ? null : order);
      edge.keepAmountText(labelled ? null : amount);
    }
  }
  // Texts of flows this rebuild no longer has are dropped.
  if (EDGE_TEXT_CACHE.size > edges.size) {
    for (const [id, entry] of EDGE_TEXT_CACHE) if (entry.pass !== edgeTextPass) EDGE_TEXT_CACHE.delete(id);
  }
}

// ---- Operation order ---------------------------------------------------------------------

function buildTransactionOperationKey(tx) {
  if (!tx || typeof tx !== "object") return "";
  const id = analysisCleanText(tx.id);
  if (id) return id;
  return [tx.txHash, tx.from, tx.to, tx.token, tx.logIndex, tx.txIndex].map(analysisCleanText).join("|");
}

function formatTransactionSequenceAlias(index) {
  let n = Math.max(0, Math.floor(Number(index) || 0)) + 1;
  let alias = "";
  while (n > 0) {
    n -= 1;
    alias = String.fromCharCode(65 + (n % 26)) + alias;
    n = Math.floor(n / 26);
  }
  return alias;
}

function formatTransactionStepLabel(alias, step) {
  return `${alias}${Math.max(1, Math.floor(Number(step) || 0))}`;
}

function readOrderIndexNumber(text) {
  if (/^0x[0-9a-f]+$/i.test(text)) return parseInt(text.slice(2), 16);
  if (/^[+-]?\d+$/.test(text)) return Number(text);
  return NaN;
}

function readSolanaInstructionOrder(tx) {
  const text = analysisCleanText(tx.operationId) || analysisIndexText(tx.logIndex) || analysisIndexText(tx.txIndex) || analysisCleanText(tx.id);
  if (!text) return NaN;
  const match = SOLANA_INSTRUCTION_PATH.exec(text);
  if (!match) return NaN;
  const lead = /^\d+/.exec(match[2]);
  if (!lead) return NaN;
  const instruction = Number(lead[0]);
  if (match[1].toLowerCase() === "balance-delta") return 900000 + instruction;
  const inner = /^\d+$/.test(match[3]) ? Number(match[3]) + 1 : 0;
  return instruction * 1000 + inner;
}

function resolveTransactionOperationOrder(tx) {
  if (!tx || typeof tx !== "object") return Infinity;
  for (const field of ["operationStep", "swapStep"]) {
    const raw = tx[field];
    if (raw === null || raw === undefined || raw === "") continue;
    const n = Number(raw);
    if (Number.isFinite(n) && n > 0) return n;
  }
  const order = tx.operationOrder;
  if (order !== null && order !== undefined && String(order).trim() !== "") {
    const n = Number(order);
    if (Number.isFinite(n) && n >= 0) return n;
  }
  if (analysisEffectiveChain(tx) === "solana") {
    const n = readSolanaInstructionOrder(tx);
    if (Number.isFinite(n)) return n;
  }
  const logIndex = analysisIndexText(tx.logIndex);
  if (logIndex) {
    const n = readOrderIndexNumber(logIndex);
    if (Number.isFinite(n)) return n;
  }
  const txIndex = analysisIndexText(tx.txIndex);
  if (txIndex) {
    if (/^\d+(?:_\d+)+$/.test(txIndex)) {
      let score = 100000;
      for (const part of txIndex.split("_").slice(0, 6)) score = score * 1000 + Number(part);
      return score;
    }
    const n = readOrderIndexNumber(txIndex);
    if (Number.isFinite(n)) return n;
    const tail = /(\d+)\D*$/.exec(txIndex);
    if (tail) return Number(tail[1]);
  }
  return Infinity;
}

function compareTransactionOperationOrder(left, right) {
  const a = resolveTransactionOperationOrder(left);
  const b = resolveTransactionOperationOrder(right);
  if (a !== b) return a < b ? -1 : 1;
  return compareOperationOrderTies(left, right);
}

// Two rows of the same order number: by time, then log index, tx index and operation key.
function compareOperationOrderTies(left, right) {
  const ta = left && Number.isFinite(left.timeMs) ? left.timeMs : -Infinity;
  const tb = right && Number.isFinite(right.timeMs) ? right.timeMs : -Infinity;
  if (ta !== tb) return ta < tb ? -1 : 1;
  const byLog = compareNaturalText(analysisIndexText(left && left.logIndex), analysisIndexText(right && right.logIndex));
  if (byLog !== 0) return byLog;
  const byTx = compareNaturalText(analysisIndexText(left && left.txIndex), analysisIndexText(right && right.txIndex));
  if (byTx !== 0) return byTx;
  return compareNaturalText(buildTransactionOperationKey(left), buildTransactionOperationKey(right));
}

function addOperationGroupItem(group, tx, key) {
  group.items.push({ tx, key, order: Infinity });
  if (Number.isFinite(tx.timeMs) && tx.timeMs < group.minTime) group.minTime = tx.timeMs;
}

// A record's operation key and lower-case hash, kept with the record between rebuilds (never
// persisted); the source fields are checked so an edit in place is seen.
const ANALYSIS_RECORD_ORDER_FACTS = new WeakMap();

function analysisRecordOrderFacts(tx) {
  let facts = ANALYSIS_RECORD_ORDER_FACTS.get(tx);
  if (facts && facts.id === tx.id && facts.txHash === tx.txHash && facts.from === tx.from && facts.to === tx.to
    && facts.token === tx.token && facts.logIndex === tx.logIndex && facts.txIndex === tx.txIndex) {
    return facts;
  }
  facts = makeAnalysisRecordOrderFacts(tx, analysisCleanText(tx.txHash).toLowerCase());
  ANALYSIS_RECORD_ORDER_FACTS.set(tx, facts);
  return facts;
}

// hash: the record's hash, cleaned and in lower case.
function makeAnalysisRecordOrderFacts(tx, hash) {
  return {
    id: tx.id, txHash: tx.txHash, from: tx.from, to: tx.to, token: tx.token, logIndex: tx.logIndex, txIndex: tx.txIndex,
    key: buildTransactionOperationKey(tx),
    hash,
    keySlot: null,
    hashSlot: null,
  };
}

// The order facts of a row of a flow the rebuild just met, kept with the rebuild's facts of the
// row: those are made afresh whenever a field they read changes, and they read every field the
// order facts do, so the order facts they hold are current without a check or a lookup.
function graphRowOrderFacts(tx, rowFacts) {
  let facts = rowFacts.orderFacts;
  if (facts === null) {
    facts = makeAnalysisRecordOrderFacts(tx, rowFacts.lowerHash);
    rowFacts.orderFacts = facts;
  }
  return facts;
}

// Per operation key and per lower-case hash: the order build that last met it (and where the
// hash was first met), so a build marks its rows through their facts instead of filling a Set
// and a Map of its own. Slots not met for a while are dropped once they outnumber the live ones.
class AnalysisOrderSlot {
  constructor() {
    this.pass = 0;
    this.position = 0;
    this.gone = false;
  }
}

let analysisOrderKeySlots = new Map();
let analysisOrderHashSlots = new Map();
let analysisOrderPass = 0;

function analysisOrderSlot(slots, text) {
  let slot = slots.get(text);
  if (!slot) {
    slot = new AnalysisOrderSlot();
    slots.set(text, slot);
  }
  return slot;
}

function pruneAnalysisOrderSlots(slots, pass, live) {
  if (slots.size <= 2 * live + 4096) return slots;
  const kept = new Map();
  for (const [text, slot] of slots) {
    if (slot.pass === pass) kept.set(text, slot);
    else slot.gone = true;
  }
  return kept;
}

// A group's rows in step order: the order number of each row is read once.
function compareOperationGroupItems(a, b) {
  if (a.order !== b.order) return a.order < b.order ? -1 : 1;
  return compareOperationOrderTies(a.tx, b.tx);
}

// record (optional) receives what the order was made from: rows and facts in flow order, and
// the grouped rows with their order numbers and times.
function buildTransactionOperationOrderMap(edges, record) {
  const pass = ++analysisOrderPass;
  // The rows themselves are kept only where no flow list stands for them.
  const keepRows = Boolean(record) && !record.flows;
  let keys = 0;
  // Most hashes carry one transfer: a hash is remembered by its first-seen position and its
  // first transfer, and gets a group only when a second transfer of it turns up.
  const firstTx = [];
  const firstKey = [];
  const shared = [];
  const aggregation = analysisAggregationPass();
  for (const edge of edges.values()) {
    const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    const known = list.length > 0 && isRowsCheckedFlow(edge, aggregation) ? checkedEdgeOrderCache(edge, aggregation).facts : null;
    for (let i = 0; i < list.length; i += 1) {
      const tx = list[i];
      const facts = known !== null ? known[i] : tx && typeof tx === "object" ? analysisRecordOrderFacts(tx) : null;
      if (keepRows) {
        record.rows.push(tx);
        record.facts.push(facts);
      }
      const key = facts ? facts.key : "";
      if (!key) continue;
      let keySlot = facts.keySlot;
      if (keySlot === null || keySlot.gone) {
        keySlot = analysisOrderSlot(analysisOrderKeySlots, key);
        facts.keySlot = keySlot;
      }
      // A key met before in this build: the same transfer again.
      if (keySlot.pass === pass) continue;
      keySlot.pass = pass;
      keys += 1;
      const hash = facts.hash;
      if (!hash) continue;
      let hashSlot = facts.hashSlot;
      if (hashSlot === null || hashSlot.gone) {
        hashSlot = analysisOrderSlot(analysisOrderHashSlots, hash);
        facts.hashSlot = hashSlot;
      }
      if (hashSlot.pass !== pass) {
        hashSlot.pass = pass;
        hashSlot.position = firstTx.length;
        firstTx.push(tx);
        firstKey.push(key);
        continue;
      }
      const position = hashSlot.position;
      let group = shared[position];
      if (!group) {
        group = { hash, firstSeen: position, minTime: Infinity, items: [] };
        addOperationGroupItem(group, firstTx[position], firstKey[position]);
        shared[position] = group;
      }
      addOperationGroupItem(group, tx, key);
    }
  }
  analysisOrderKeySlots = pruneAnalysisOrderSlots(analysisOrderKeySlots, pass, keys);
  analysisOrderHashSlots = pruneAnalysisOrderSlots(analysisOrderHashSlots, pass, firstTx.length);
  const ordered = shared.filter(Boolean);
  ordered.sort((a, b) => {
    const fa = Number.isFinite(a.minTime);
    const fb = Number.isFinite(b.minTime);
    if (fa !== fb) return fa ? -1 : 1;
    if (fa && a.minTime !== b.minTime) return a.minTime - b.minTime;
    const byHash = compareNaturalText(a.hash, b.hash);
    if (byHash !== 0) return byHash;
    return a.firstSeen - b.firstSeen;
  });
  const result = new Map();
  ordered.forEach((group, position) => {
    const alias = formatTransactionSequenceAlias(position);
    for (const item of group.items) item.order = resolveTransactionOperationOrder(item.tx);
    group.items.sort(compareOperationGroupItems);
    group.items.forEach((item, index) => {
      result.set(item.key, { alias, step: index + 1, total: group.items.length });
      if (keepRows) {
        record.steps.push(item.tx);
        record.stepOrders.push(item.order);
        record.stepTimes.push(item.tx.timeMs);
      }
    });
  });
  return result;
}

function buildEdgeOperationOrderPrefix(edge, operationOrderByTxKey) {
  const list = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
  if (list.length === 0 || !operationOrderByTxKey || operationOrderByTxKey.size === 0) return "";
  // The cheap conditions first: one distinct hash, then a step of a multi-step operation, then a
  // chain that shows prefixes.
  let hash = "";
  for (const tx of list) {
    const h = tx && typeof tx === "object" ? analysisRecordOrderFacts(tx).hash : analysisCleanText(tx && tx.txHash).toLowerCase();
    if (!h) continue;
    if (!hash) hash = h;
    else if (h !== hash) return "";
  }
  if (!hash) return "";
  // Made at the first step found: most flows hold none.
  let steps = null;
  let maxTotal = 0;
  let alias = "";
  for (const tx of list) {
    const entry = operationOrderByTxKey.get(tx && typeof tx === "object" ? analysisRecordOrderFacts(tx).key : buildTransactionOperationKey(tx));
    if (!entry) continue;
    if (steps === null) steps = new Set();
    steps.add(Math.max(1, Math.floor(Number(entry.step) || 0)));
    if (Number(entry.total) > maxTotal) maxTotal = Number(entry.total);
    if (!alias && entry.alias) alias = entry.alias;
  }
  if (maxTotal <= 1 || steps === null) return "";
  // Last, as the dearest: most flows carry no multi-step operation at all.
  if (!list.some((tx) => OPERATION_ORDER_PREFIX_CHAINS.has(analysisEffectiveChain(tx)))) return "";
  return formatOperationStepPrefix(steps, alias);
}

// "[A2]", "[A1-A3]" or "[A1,A3]" for the steps one flow carries.
function formatOperationStepPrefix(steps, alias) {
  const sorted = Array.from(steps).sort((a, b) => a - b);
  const labels = sorted.map((step) => formatTransactionStepLabel(alias, step));
  if (sorted.length === 1) return `[${labels[0]}]`;
  let consecutive = true;
  for (let i = 1; i < sorted.length; i += 1) {
    if (sorted[i] !== sorted[i - 1] + 1) {
      consecutive = false;
      break;
    }
  }
  if (consecutive) return `[${labels[0]}-${labels[labels.length - 1]}]`;
  const shown = labels.slice(0, 4).join(",");
  return labels.length > 4 ? `[${shown},+${labels.length - 4}]` : `[${shown}]`;
}
