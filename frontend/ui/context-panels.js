"use strict";
// The detail panels over the canvas (node or cluster, flow, annotation element) and the rows a
// flow stands for: their one chronological order, their texts, the numbered operations of
// multi-operation transactions and the OP_RETURN payloads beside a hash. The row logic comes
// first as plain functions; the panels only read `state` and write their own controls.

const FLOW_ROW_COLLATOR = new Intl.Collator("en", { numeric: true, sensitivity: "accent" });
const NODE_PANEL_SHAPES = Object.freeze(["circle", "triangle", "square", "star", "hexagon"]);
const NODE_PANEL_SIZE_MIN = 4;
const NODE_PANEL_SIZE_MAX = 30;
const FLOW_PANEL_ENDPOINT_WHOLE_MAX = 12;
const FLOW_PANEL_AMOUNT_PARTS = 8;

// ---- Small shared helpers ------------------------------------------------------------------

function flowText(value) {
  if (value === null || value === undefined) return "";
  return cleanLabel(value);
}

function flowCompareText(left, right) {
  return FLOW_ROW_COLLATOR.compare(flowText(left), flowText(right));
}

function formatPanelCount(value) {
  const number = Number(value);
  return (Number.isFinite(number) ? number : 0).toLocaleString("en-US");
}

function flowFiniteTime(tx) {
  const time = tx ? tx.timeMs : undefined;
  return typeof time === "number" && Number.isFinite(time) ? time : null;
}

function flowRowFrom(tx) {
  return tx ? tx.from || tx.fromAddress || "" : "";
}

function flowRowTo(tx) {
  return tx ? tx.to || tx.toAddress || "" : "";
}

function readGraphNode(nodeId) {
  const nodes = state.graph && state.graph.nodes;
  if (nodeId === null || nodeId === undefined || !nodes || typeof nodes.get !== "function") return null;
  return nodes.get(nodeId) || null;
}

function readGraphEdge(edgeId) {
  const edges = state.graph && state.graph.edges;
  if (edgeId === null || edgeId === undefined || !edges || typeof edges.get !== "function") return null;
  return edges.get(edgeId) || null;
}

function isEdgeVisibleInGraph(edge) {
  const visible = state.graph && state.graph.visibleEdgeIds;
  return Boolean(edge) && Boolean(visible) && typeof visible.has === "function" && visible.has(edge.id);
}

// ---- Flow identity -------------------------------------------------------------------------

function isGroupedEdge(edge) {
  return Boolean(edge) && Number(edge.count) > 1;
}

function getEdgePrimaryHash(edge) {
  if (!edge || isGroupedEdge(edge)) return "";
  const hashes = Array.isArray(edge.sampleHashes) ? edge.sampleHashes : [];
  return hashes.length ? String(hashes[0] ?? "").trim() : "";
}

function isClusterEdge(edge) {
  if (!edge) return false;
  const from = readGraphNode(edge.from);
  const to = readGraphNode(edge.to);
  return Boolean((from && from.virtual) || (to && to.virtual));
}

// ---- Listing and order ---------------------------------------------------------------------

function flowRowTokenKey(tx) {
  return flowText(tx && tx.token) || "UNKNOWN";
}

function isZeroAmountFlowRow(tx) {
  return hasDisplayAmountData(tx.value, tx.valueExact) && !hasNonZeroAmount(tx.value, tx.valueExact);
}

// The flow's rows in the order the graph holds them; zero-amount transfers are left out.
function collectEdgeTransactionRows(edge) {
  if (!edge) return [];
  let source;
  if (Array.isArray(edge.transactions)) {
    source = edge.transactions;
  } else {
    const all = typeof getFilteredTransactions === "function" ? getFilteredTransactions() : [];
    source = [];
    for (const tx of Array.isArray(all) ? all : []) {
      if (!tx || typeof tx !== "object") continue;
      if (typeof shouldIncludeTransactionInGraph === "function" && !shouldIncludeTransactionInGraph(tx)) continue;
      const from = getTxFromNodeId(tx);
      const to = getTxToNodeId(tx);
      if (from !== edge.from || to !== edge.to) continue;
      if (typeof isFlowHiddenByRule === "function" && isFlowHiddenByRule(from, to, flowRowTokenKey(tx))) continue;
      source.push(tx);
    }
  }
  const rows = [];
  for (const tx of source) {
    if (tx && typeof tx === "object" && !isZeroAmountFlowRow(tx)) rows.push(tx);
  }
  return rows;
}

function listEdgeTransactions(edge) {
  return collectEdgeTransactionRows(edge).sort(compareGroupedTransactionChronology);
}

function getGroupedTransactionOperationKey(tx) {
  return buildTransactionOperationKey(tx);
}

function compareGroupedTransactionOperationOrder(left, right) {
  return compareTransactionOperationOrder(left, right);
}

function readNonNegativeNumberField(value) {
  if (value === null || value === undefined || value === "") return NaN;
  const number = Number(value);
  return Number.isFinite(number) && number >= 0 ? number : NaN;
}

function getGroupedTransactionOperationOrder(tx) {
  if (!tx) return Infinity;
  const resolved = resolveTransactionOperationOrder(tx);
  if (Number.isFinite(resolved)) return resolved;
  for (const field of ["operationStep", "swapStep", "operationOrder"]) {
    const number = readNonNegativeNumberField(tx[field]);
    if (Number.isFinite(number)) return number;
  }
  return Infinity;
}

function compareGroupedTransactionChronology(left, right) {
  const ta = flowFiniteTime(left);
  const tb = flowFiniteTime(right);
  if (ta !== null || tb !== null) {
    if (ta === null) return 1;
    if (tb === null) return -1;
    if (ta !== tb) return ta < tb ? -1 : 1;
  }
  const oa = getGroupedTransactionOperationOrder(left);
  const ob = getGroupedTransactionOperationOrder(right);
  if ((Number.isFinite(oa) || Number.isFinite(ob)) && oa !== ob) return oa < ob ? -1 : 1;
  for (const field of ["logIndex", "txIndex", "txHash", "id"]) {
    const byField = flowCompareText(left && left[field], right && right[field]);
    if (byField !== 0) return byField;
  }
  return 0;
}

// ---- Row texts -----------------------------------------------------------------------------

function flowRowChain(tx) {
  return normalizeNodeChain(flowText(tx.chainCode) || flowText(tx.chain) || flowText(tx.networkKey));
}

function isAddressLikeText(text) {
  if (!text) return false;
  const chain = detectAddressChain(text);
  return Boolean(chain) && chain !== "other";
}

function isSolanaFallbackToken(token, mint) {
  if (!token || token.toUpperCase() === "TOKEN" || isAddressLikeText(token)) return true;
  if (!mint) return false;
  const lower = token.toLowerCase();
  if (mint.length > 8 && lower === `${mint.slice(0, 4)}...${mint.slice(-4)}`.toLowerCase()) return true;
  return typeof shortAddress === "function" && lower === String(shortAddress(mint)).toLowerCase();
}

function resolveFlowRowToken(tx, chain) {
  let token = flowText(tx.tokenDisplay) || flowText(tx.token);
  if (chain === "solana") {
    const mint = normalizeAddress(flowText(tx.tokenAddress) || flowText(tx.mint) || flowText(tx.tokenCanonical) || flowText(tx.token));
    const symbol = flowText(tx.tokenSymbol);
    if (symbol) token = symbol;
    else if (isSolanaFallbackToken(token, mint) && mint) {
      token = typeof resolveAddressDisplayLabel === "function"
        ? flowText(resolveAddressDisplayLabel(mint, { chain: "solana", networkKey: "solana" }))
        : mint;
    }
  } else if (chain === "xrp" && !flowText(tx.tokenDisplay) && typeof buildXrplTokenDisplayFromCanonical === "function") {
    token = flowText(buildXrplTokenDisplayFromCanonical(tx.token));
  }
  return token.toUpperCase() === "UNKNOWN" ? "" : token;
}

function buildTxAmountDisplay(tx) {
  if (!tx || typeof tx !== "object") return "-";
  const chain = flowRowChain(tx);
  const token = resolveFlowRowToken(tx, chain);
  const bitcoin = chain === "bitcoin" || token.toUpperCase() === "BTC";
  const value = hasDisplayAmountData(tx.value, tx.valueExact)
    ? formatAmountValue(tx.value, tx.valueExact, bitcoin ? 7 : 3)
    : "";
  if (value && token) return `${value} ${token}`;
  return value || token || "-";
}

function getGroupedTransactionAmountParts(tx) {
  const text = buildTxAmountDisplay(tx);
  if (text === "-") return { amount: "-", token: "" };
  const space = text.lastIndexOf(" ");
  if (space < 0) return { amount: text, token: "" };
  return { amount: text.slice(0, space), token: text.slice(space + 1) };
}

function getGroupedTransactionTokenLabel(tx) {
  const parts = getGroupedTransactionAmountParts(tx);
  return parts.token || flowText(tx && tx.tokenDisplay) || flowText(tx && tx.token) || "UNKNOWN";
}

function abbreviateGroupedTransactionText(value, start = 6, end = 4) {
  const text = value === null || value === undefined ? "" : String(value);
  if (!text) return "";
  if (text.length <= start + end + 3) return text;
  return `${text.slice(0, start)}...${text.slice(text.length - end)}`;
}

function getGroupedTransactionEndpointMain(address) {
  const normalized = normalizeAddress(address);
  if (!normalized) return "-";
  const label = typeof resolveAddressDisplayLabel === "function"
    ? flowText(resolveAddressDisplayLabel(address, { emptyText: "" }))
    : "";
  return label || abbreviateGroupedTransactionText(normalized, 8, 6) || "-";
}

function getGroupedTransactionTimeText(tx) {
  const time = flowFiniteTime(tx);
  return time === null ? "-" : formatUtcDateTime(time);
}

function inferChainCode(from, to) {
  const address = normalizeAddress(from) || normalizeAddress(to);
  if (!address) return "";
  return normalizeNodeChain(detectAddressChain(address));
}

function inferNetworkKeyForTransaction(tx) {
  if (!tx || typeof tx !== "object") return getDefaultEvmNetworkKey();
  const chain = normalizeNodeChain(tx.chainCode) || inferChainCode(flowRowFrom(tx), flowRowTo(tx)) || normalizeNodeChain(tx.chain);
  if (chain === "tron" || chain === "xrp" || chain === "bitcoin" || chain === "solana") return chain;
  const raw = flowText(tx.networkKey) || flowText(tx.network) || flowText(tx.chain);
  const network = raw ? normalizeNodeNetwork(raw, chain || undefined) : "";
  return network || getDefaultEvmNetworkKey();
}

function getGroupedTransactionNetworkContext(tx, edge) {
  const row = tx || {};
  const flow = edge || {};
  const chain = normalizeNodeChain(flowText(row.chainCode) || flowText(row.chain) || flowText(flow.chain))
    || inferChainCode(flowRowFrom(row), flowRowTo(row));
  const rawNetwork = flowText(row.networkKey) || flowText(flow.networkKey) || flowText(row.chain) || flowText(flow.chain);
  const networkKey = (rawNetwork ? normalizeNodeNetwork(rawNetwork, chain || undefined) : "") || inferNetworkKeyForTransaction(row);
  const shortLabel = flowText(getCanonicalChainLabel(chain, networkKey, flowText(row.chain) || flowText(flow.displayChain)));
  let displayLabel = flowText(getNetworkDisplayLabel(networkKey, chain));
  if (!displayLabel || displayLabel === "(none)") displayLabel = shortLabel;
  const iconSource = typeof resolveNodeNetworkIconSource === "function" ? resolveNodeNetworkIconSource(networkKey, chain) : "";
  return { chainCode: chain, networkKey, shortLabel, displayLabel, iconSource };
}

// ---- Ordered operations --------------------------------------------------------------------

// The graph-wide order map depends only on the graph's flows, which a rebuild replaces; so one
// map serves every panel refresh until the next rebuild.
const operationOrderMapCache = new WeakMap();

function getGraphOperationOrderMap() {
  const edges = state.graph && state.graph.edges;
  if (!edges || typeof edges !== "object") return new Map();
  let map = operationOrderMapCache.get(edges);
  if (!map || map.__size !== edges.size) {
    map = buildTransactionOperationOrderMap(edges);
    map.__size = edges.size;
    operationOrderMapCache.set(edges, map);
  }
  return map;
}

function flowRowHashKey(tx) {
  return flowText(tx && tx.txHash).toLowerCase();
}

// Hash -> the rows carrying it, in visible flow order then row order, for the hashes that more
// than one row of the visible graph carries. Built once per graph (a rebuild replaces the
// flows), so a click on a flow looks its hashes up instead of walking every row.
const sharedHashIndexCache = new WeakMap();
// More rows than any flow can carry (a project holds at most 500,000 transactions).
const ROW_POSITION_SPAN = 1048576;

function unpackSharedHashEntry(order, packed) {
  const edgePosition = Math.floor(packed / ROW_POSITION_SPAN);
  const rowPosition = packed - edgePosition * ROW_POSITION_SPAN;
  const edge = order[edgePosition];
  const tx = edge && Array.isArray(edge.transactions) ? edge.transactions[rowPosition] : undefined;
  return { edge, tx, edgePosition, rowPosition };
}

function getSharedHashIndex() {
  const graph = state.graph;
  const order = graph && Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
  const holder = graph && graph.edges && typeof graph.edges === "object" ? graph.edges : null;
  if (!holder) return new Map();
  const cached = sharedHashIndexCache.get(holder);
  if (cached && cached.order === order && cached.length === order.length) return cached.index;
  // Positions are packed into one number (flow position, row position) so that the walk over
  // every row allocates nothing for the many hashes that only one row carries.
  const first = new Map();
  const shared = new Map();
  for (let edgePosition = 0; edgePosition < order.length; edgePosition += 1) {
    const edge = order[edgePosition];
    const rows = edge && Array.isArray(edge.transactions) ? edge.transactions : [];
    for (let rowPosition = 0; rowPosition < rows.length; rowPosition += 1) {
      const hash = flowRowHashKey(rows[rowPosition]);
      if (!hash) continue;
      const packed = edgePosition * ROW_POSITION_SPAN + rowPosition;
      const list = shared.get(hash);
      if (list) {
        list.push(packed);
        continue;
      }
      const earlier = first.get(hash);
      if (earlier === undefined) first.set(hash, packed);
      else shared.set(hash, [earlier, packed]);
    }
  }
  sharedHashIndexCache.set(holder, { order, length: order.length, index: shared });
  return shared;
}

function collectOperationEntriesByKeys(edge, ownRows, selectedKeys) {
  const graph = state.graph;
  const order = Array.isArray(graph.visibleEdgeOrder) && graph.visibleEdgeOrder.length ? graph.visibleEdgeOrder : [edge];
  const found = [];
  for (const candidate of order) {
    if (!candidate || !isEdgeVisibleInGraph(candidate)) continue;
    const rows = candidate === edge ? ownRows : collectEdgeTransactionRows(candidate);
    for (const tx of rows) if (selectedKeys.has(getGroupedTransactionOperationKey(tx))) found.push({ edge: candidate, tx });
  }
  return found;
}

// The selected flow's own rows, plus every row of another visible flow that shares one of its
// hashes; in visible flow order, then row order.
function collectOperationEntriesByHashes(edge, ownRows, selectedHashes, unordered) {
  const index = getSharedHashIndex();
  const indexedOrder = state.graph && Array.isArray(state.graph.visibleEdgeOrder) ? state.graph.visibleEdgeOrder : [];
  const ownSet = new Set(ownRows);
  const found = [];
  const seenShared = new Set();
  for (const hash of selectedHashes) {
    const list = index.get(hash);
    if (!list) continue;
    seenShared.add(hash);
    for (const packed of list) {
      const entry = unpackSharedHashEntry(indexedOrder, packed);
      if (!entry.tx) continue;
      if (entry.edge === edge ? !ownSet.has(entry.tx) : isZeroAmountFlowRow(entry.tx)) continue;
      if (entry.edge !== edge && !isEdgeVisibleInGraph(entry.edge)) continue;
      found.push(entry);
    }
  }
  const graph = state.graph;
  const order = Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
  const ownPosition = unordered ? 0 : order.indexOf(edge);
  const rowPosition = new Map();
  if (!unordered) (Array.isArray(edge.transactions) ? edge.transactions : ownRows).forEach((tx, position) => rowPosition.set(tx, position));
  for (const tx of ownRows) {
    const hash = flowRowHashKey(tx);
    if (hash && !seenShared.has(hash)) {
      found.push({ edge, tx, edgePosition: ownPosition, rowPosition: rowPosition.get(tx) || 0 });
    }
  }
  if (!unordered) found.sort((a, b) => (a.edgePosition - b.edgePosition) || (a.rowPosition - b.rowPosition));
  return found;
}

// `unordered` skips putting the entries in flow order: counting them needs no order.
function collectOperationEntries(edge, ownRows, unordered) {
  const selectedHashes = new Set();
  const selectedKeys = new Set();
  for (const tx of ownRows) {
    const hash = flowRowHashKey(tx);
    if (hash) selectedHashes.add(hash);
    const key = getGroupedTransactionOperationKey(tx);
    if (key) selectedKeys.add(key);
  }
  const found = selectedHashes.size
    ? collectOperationEntriesByHashes(edge, ownRows, selectedHashes, unordered === true)
    : collectOperationEntriesByKeys(edge, ownRows, selectedKeys);
  const entries = [];
  const taken = new Set();
  const add = (candidate, tx) => {
    const key = getGroupedTransactionOperationKey(tx) || `${candidate.id}:${entries.length}`;
    if (taken.has(key)) return;
    taken.add(key);
    entries.push({ key, edge: candidate, tx });
  };
  for (const item of found) add(item.edge, item.tx);
  if (!entries.length) for (const tx of ownRows) add(edge, tx);
  return entries;
}

function groupOperationEntries(entries) {
  const groups = new Map();
  for (const entry of entries) {
    const hash = flowText(entry.tx.txHash);
    const key = hash ? hash.toLowerCase() : `no-hash:${entry.edge.id}`;
    let group = groups.get(key);
    if (!group) {
      group = { key, hash, minTime: Infinity, entries: [] };
      groups.set(key, group);
    }
    group.entries.push(entry);
    const time = flowFiniteTime(entry.tx);
    if (time !== null && time < group.minTime) group.minTime = time;
  }
  return Array.from(groups.values()).sort((a, b) => {
    const fa = Number.isFinite(a.minTime);
    const fb = Number.isFinite(b.minTime);
    if (fa !== fb) return fa ? -1 : 1;
    if (fa && a.minTime !== b.minTime) return a.minTime - b.minTime;
    return flowCompareText(a.hash, b.hash) || flowCompareText(a.key, b.key);
  });
}

function buildOperationAction(entry, alias, position, orderMap) {
  const mapped = orderMap.get(entry.key);
  const step = mapped && Number.isFinite(Number(mapped.step)) ? Math.max(1, Math.floor(Number(mapped.step))) : position + 1;
  const parts = getGroupedTransactionAmountParts(entry.tx);
  const fromText = getGroupedTransactionEndpointMain(flowRowFrom(entry.tx));
  const toText = getGroupedTransactionEndpointMain(flowRowTo(entry.tx));
  const network = getGroupedTransactionNetworkContext(entry.tx, entry.edge);
  return {
    key: entry.key,
    edgeId: entry.edge.id,
    tx: entry.tx,
    sequenceText: `[${alias ? formatTransactionStepLabel(alias, step) : step}]`,
    amountText: [parts.amount, parts.token].filter((part) => part && part !== "-").join(" ") || "-",
    tokenText: parts.token,
    fromText,
    toText,
    routeText: `${fromText} - ${toText}`,
    networkText: network.shortLabel || network.displayLabel,
    showRoute: false,
    showNetwork: false,
  };
}

function decideOperationGroupDisplay(group) {
  const routes = new Set(group.actions.map((action) => action.routeText));
  const showRoute = routes.size > 1;
  const useful = (action) => Boolean(action.networkText)
    && action.networkText.toLowerCase() !== String(action.tokenText || "").toLowerCase();
  const networks = new Set(group.actions.filter(useful).map((action) => action.networkText));
  group.sharedNetworkText = networks.size === 1 ? Array.from(networks)[0] : "";
  for (const action of group.actions) {
    action.showRoute = showRoute;
    action.showNetwork = !group.sharedNetworkText && useful(action);
  }
}

// Groups with their letters and ordered entries, without the display texts; enough to count.
function buildOperationGroupOutline(edge) {
  if (!edge || !isEdgeVisibleInGraph(edge)) return [];
  const ownRows = collectEdgeTransactionRows(edge);
  if (!ownRows.length) return [];
  const orderMap = getGraphOperationOrderMap();
  const grouped = groupOperationEntries(collectOperationEntries(edge, ownRows));
  return grouped.map((group, index) => {
    if (group.entries.length > 1) group.entries.sort((a, b) => compareTransactionOperationOrder(a.tx, b.tx));
    let alias = "";
    for (const entry of group.entries) {
      const mapped = orderMap.get(entry.key);
      if (mapped && mapped.alias) {
        alias = mapped.alias;
        break;
      }
    }
    if (!alias && grouped.length > 1) alias = formatTransactionSequenceAlias(index);
    return { key: group.key, hash: group.hash, alias, entries: group.entries };
  }).filter((group) => group.entries.length > 0);
}

function buildEdgeTransactionActionsPanelModel(edge) {
  const model = { groups: [], actions: [] };
  const orderMap = getGraphOperationOrderMap();
  for (const outline of buildOperationGroupOutline(edge)) {
    const group = {
      key: outline.key,
      hash: outline.hash,
      alias: outline.alias,
      sharedNetworkText: "",
      actions: outline.entries.map((entry, position) => buildOperationAction(entry, outline.alias, position, orderMap)),
    };
    decideOperationGroupDisplay(group);
    model.groups.push(group);
    model.actions.push(...group.actions);
  }
  return model;
}

function describeOperationsSummary(actionCount, groupCount) {
  const actions = formatPanelCount(actionCount);
  if (groupCount > 1) return `${actions} operations in ${formatPanelCount(groupCount)} transactions.`;
  return `${actions} operations.`;
}

// ---- OP_RETURN payloads --------------------------------------------------------------------

function normalizeOpReturnHex(entry) {
  const raw = entry.dataHex ?? entry.hex ?? entry.rawHex;
  if (raw === null || raw === undefined) return "";
  const text = String(raw).replace(/\s+/g, "").replace(/^0x/i, "");
  return /^[0-9a-f]*$/i.test(text) && text.length % 2 === 0 ? text.toLowerCase() : "";
}

function normalizeOpReturnPayloads(payloads) {
  if (!Array.isArray(payloads)) return [];
  const seen = new Set();
  const out = [];
  payloads.forEach((entry, position) => {
    if (!entry || typeof entry !== "object") return;
    const index = Number(entry.outputIndex);
    const outputIndex = entry.outputIndex !== null && entry.outputIndex !== "" && Number.isFinite(index)
      ? Math.max(0, Math.floor(index))
      : position;
    const dataHex = normalizeOpReturnHex(entry);
    const decodedText = flowText(entry.decodedText ?? entry.text);
    const displayText = flowText(entry.displayText) || decodedText || (dataHex ? `0x${dataHex}` : "");
    if (!displayText && !dataHex) return;
    const key = `${outputIndex}\u0000${dataHex}\u0000${displayText}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ outputIndex, dataHex, decodedText, displayText, copyText: displayText });
  });
  return out.sort((a, b) => a.outputIndex - b.outputIndex);
}

function reportCopyOutcome(copied, successMessage, failureMessage) {
  if (typeof setStatus !== "function") return;
  setStatus(copied ? successMessage : failureMessage, { tone: copied ? "success" : "error", force: true });
}

function copyTextAndReport(text, successMessage, failureMessage) {
  const copy = typeof copyTextToClipboard === "function" ? copyTextToClipboard(text) : Promise.resolve(false);
  return Promise.resolve(copy).then(
    (copied) => reportCopyOutcome(copied === true, successMessage, failureMessage),
    () => reportCopyOutcome(false, successMessage, failureMessage),
  );
}

// The two squares of a copy button, the same glyph the panel markup uses.
function buildCopyGlyph() {
  const glyph = document.createElement("span");
  glyph.className = "copy-glyph";
  glyph.setAttribute("aria-hidden", "true");
  return glyph;
}

function buildTxHashOpReturnMetadata(payloads, options) {
  const opts = options && typeof options === "object" ? options : {};
  const items = normalizeOpReturnPayloads(payloads);
  if (!items.length || typeof document === "undefined") return null;
  const success = opts.copySuccessMessage || "Copied OP_RETURN metadata.";
  const failure = opts.copyFailureMessage || "Could not copy OP_RETURN metadata.";
  const list = document.createElement("div");
  list.className = "op-return-list";
  if (opts.showHeading !== false) {
    const heading = document.createElement("div");
    heading.className = "op-return-heading";
    heading.textContent = items.length > 1 ? `OP_RETURN (${items.length})` : "OP_RETURN";
    list.appendChild(heading);
  }
  for (const item of items) {
    const line = document.createElement("div");
    line.className = "op-return-line";
    const text = document.createElement("span");
    text.className = "op-return-text mono";
    text.textContent = item.displayText;
    text.title = item.decodedText || item.displayText || `0x${item.dataHex}`;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "icon-btn copy-btn op-return-copy";
    button.title = "Copy OP_RETURN metadata";
    button.setAttribute("aria-label", "Copy OP_RETURN metadata");
    button.appendChild(buildCopyGlyph());
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      copyTextAndReport(item.copyText, success, failure);
    });
    line.append(text, button);
    list.appendChild(line);
  }
  return list;
}

// ---- Panel helpers -------------------------------------------------------------------------

function setPanelText(element, text) {
  if (element) element.textContent = text;
}

function setPanelHidden(element, hidden) {
  if (element) element.hidden = Boolean(hidden);
}

function setPanelAttr(element, name, value) {
  if (!element) return;
  if (value === null || value === undefined) element.removeAttribute(name);
  else element.setAttribute(name, String(value));
}

function setPanelDisabled(element, disabled) {
  if (element) element.disabled = Boolean(disabled);
}

function setPanelTitle(element, title) {
  if (element) element.title = title;
}

function applyPanelLink(link, url) {
  if (!link) return "";
  let accepted = "";
  if (typeof setSafeExternalLink === "function") {
    accepted = setSafeExternalLink(link, url) || "";
  } else {
    accepted = /^https:\/\/[^\s]+$/i.test(String(url || "")) ? String(url) : "";
    link.setAttribute("href", accepted || "#");
    link.setAttribute("target", "_blank");
    link.setAttribute("rel", "noopener noreferrer");
  }
  link.hidden = !accepted;
  return accepted;
}

function hidePanelLink(link) {
  if (!link) return;
  link.setAttribute("href", "#");
  link.hidden = true;
}

// ---- Operations panel ----------------------------------------------------------------------

function buildOperationActionButton(action) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "edge-transaction-action";
  button.title = "Highlight this action on the graph";
  button.dataset.actionKey = action.key;
  if (state.ui.focusedTransactionActionKey === action.key) button.classList.add("is-active");
  const head = document.createElement("span");
  head.className = "edge-transaction-action-head";
  const sequence = document.createElement("span");
  sequence.className = "edge-transaction-action-step";
  sequence.textContent = action.sequenceText;
  const amount = document.createElement("strong");
  amount.className = "edge-transaction-action-amount";
  amount.textContent = action.amountText;
  head.append(sequence, " ", amount);
  if (action.showNetwork) {
    const network = document.createElement("span");
    network.className = "edge-transaction-action-network";
    network.textContent = action.networkText;
    head.append(" ", network);
  }
  button.appendChild(head);
  if (action.showRoute) {
    const route = document.createElement("span");
    route.className = "edge-transaction-action-route";
    route.textContent = action.routeText;
    button.appendChild(route);
  }
  button.addEventListener("click", () => focusEdgeTransactionAction(action));
  return button;
}

function buildOperationGroupBlock(group) {
  const block = document.createElement("li");
  block.className = "edge-transaction-group";
  const head = document.createElement("div");
  head.className = "edge-transaction-group-head";
  const title = document.createElement("span");
  title.className = "edge-transaction-group-title";
  title.textContent = group.alias ? `Transaction ${group.alias}` : "Transaction";
  const hash = document.createElement("span");
  hash.className = "edge-transaction-group-hash mono";
  hash.textContent = group.hash ? abbreviateGroupedTransactionText(group.hash, 7, 5) : "No hash";
  if (group.hash) hash.title = group.hash;
  head.append(title, " ", hash);
  block.appendChild(head);
  if (group.sharedNetworkText) {
    const network = document.createElement("div");
    network.className = "edge-transaction-group-network";
    network.textContent = group.sharedNetworkText;
    block.appendChild(network);
  }
  for (const action of group.actions) block.appendChild(buildOperationActionButton(action));
  return block;
}

// The flow whose operations the panel counts; its list is drawn only while unfolded, so a flow
// of thousands of transfers costs a count, not thousands of list items.
let edgeTransactionActionsEdge = null;

function syncEdgeTransactionActionsExpanded() {
  const expanded = state.ui.edgeTransactionActionsExpanded === true;
  const panel = dom.edgeTransactionActionsPanel;
  const shown = panel ? !panel.hidden : false;
  const list = dom.edgeTransactionActionsList;
  if (shown && expanded && list && !list.hasChildNodes() && edgeTransactionActionsEdge && typeof document !== "undefined") {
    const model = buildEdgeTransactionActionsPanelModel(edgeTransactionActionsEdge);
    for (const group of model.groups) list.appendChild(buildOperationGroupBlock(group));
  }
  setPanelHidden(list, !(shown && expanded));
  setPanelAttr(dom.edgeTransactionActionsToggleBtn, "aria-expanded", shown && expanded ? "true" : "false");
}

// Operations and transactions the panel would list, counted without ordering or texts.
function countEdgeTransactionActions(edge) {
  if (!edge || !isEdgeVisibleInGraph(edge)) return { actions: 0, groups: 0 };
  const ownRows = collectEdgeTransactionRows(edge);
  if (!ownRows.length) return { actions: 0, groups: 0 };
  const entries = collectOperationEntries(edge, ownRows, true);
  const groups = new Set();
  for (const entry of entries) groups.add(flowRowHashKey(entry.tx) || `no-hash:${entry.edge.id}`);
  return { actions: entries.length, groups: groups.size };
}

function refreshEdgeTransactionActionsPanel(edge) {
  const list = dom.edgeTransactionActionsList;
  if (list) list.textContent = "";
  const counted = countEdgeTransactionActions(edge);
  const actionCount = counted.actions;
  if (actionCount <= 1) {
    edgeTransactionActionsEdge = null;
    setPanelHidden(dom.edgeTransactionActionsPanel, true);
    setPanelText(dom.edgeTransactionActionsSummary, "No ordered operations available.");
    setPanelDisabled(dom.edgeTransactionActionsToggleBtn, true);
    setPanelAttr(dom.edgeTransactionActionsToggleBtn, "aria-expanded", "false");
    setPanelHidden(list, true);
    return counted;
  }
  edgeTransactionActionsEdge = edge;
  setPanelHidden(dom.edgeTransactionActionsPanel, false);
  setPanelText(dom.edgeTransactionActionsSummary, describeOperationsSummary(actionCount, counted.groups));
  setPanelDisabled(dom.edgeTransactionActionsToggleBtn, false);
  syncEdgeTransactionActionsExpanded();
  return counted;
}

function setEdgeTransactionActionsExpanded(expanded) {
  state.ui.edgeTransactionActionsExpanded = Boolean(expanded);
  syncEdgeTransactionActionsExpanded();
}

function focusEdgeTransactionAction(action) {
  if (!action) return;
  state.ui.focusedTransactionActionKey = action.key;
  if (readGraphEdge(action.edgeId)) {
    selectEdge(action.edgeId);
  }
  if (typeof setStatus === "function") setStatus(`Highlighted action ${action.sequenceText.replace(/^\[|\]$/g, "")}.`);
}

// ---- Node panel ----------------------------------------------------------------------------

function normalizePanelShape(value) {
  const shape = String(value ?? "").trim().toLowerCase();
  if (shape === "rectangle") return "square";
  return NODE_PANEL_SHAPES.includes(shape) ? shape : "circle";
}

function getNodeContextSelectedShape() {
  const holder = dom.nodeShapeButtons;
  return normalizePanelShape(holder ? holder.getAttribute("data-selected-shape") : "");
}

function setNodeContextSelectedShape(value) {
  const shape = normalizePanelShape(value);
  if (dom.nodeShapeButtons) dom.nodeShapeButtons.setAttribute("data-selected-shape", shape);
  syncNodeContextShapeButtons();
  return shape;
}

function syncNodeContextShapeButtons() {
  const holder = dom.nodeShapeButtons;
  if (!holder) return;
  const shape = getNodeContextSelectedShape();
  for (const button of holder.querySelectorAll("[data-node-shape]")) {
    const active = normalizePanelShape(button.getAttribute("data-node-shape")) === shape;
    button.classList.toggle("is-active", active);
    button.setAttribute("aria-pressed", active ? "true" : "false");
  }
}

function clampPanelNodeSize(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return NODE_PANEL_SIZE_DEFAULT;
  return Math.round(Math.min(NODE_PANEL_SIZE_MAX, Math.max(NODE_PANEL_SIZE_MIN, number)));
}

function syncNodeContextSizeValue(value) {
  const raw = value === undefined ? (dom.nodeSizeInput ? dom.nodeSizeInput.value : NODE_PANEL_SIZE_DEFAULT) : value;
  const size = clampPanelNodeSize(raw);
  if (dom.nodeSizeInput) dom.nodeSizeInput.value = String(size);
  if (dom.nodeSizeNumber) dom.nodeSizeNumber.value = String(size);
  setPanelText(dom.nodeSizeValuePill, String(size));
  return size;
}

function syncPanelColorUI(input, swatch, text, palette, attribute, variable) {
  const value = String(input ? input.value : "").trim();
  const upper = value.toUpperCase();
  setPanelText(text, upper);
  if (swatch && swatch.style) {
    swatch.style.setProperty(variable, value);
    swatch.style.setProperty("--swatch", value);
  }
  if (palette) {
    for (const chip of palette.querySelectorAll(`[${attribute}]`)) {
      const active = String(chip.getAttribute(attribute) || "").toLowerCase() === value.toLowerCase();
      chip.classList.toggle("is-active", active);
      chip.setAttribute("aria-pressed", active ? "true" : "false");
    }
  }
}

function syncNodeContextColorUI() {
  syncPanelColorUI(dom.nodeColorInput, dom.nodeColorValueSwatch, dom.nodeColorValueText, dom.nodeColorPalette, "data-node-color", "--node-chip-color");
}

function syncEdgeContextColorUI() {
  syncPanelColorUI(dom.edgeColorInput, dom.edgeColorValueSwatch, dom.edgeColorValueText, dom.edgeColorPalette, "data-edge-color", "--edge-chip-color");
}

function syncElementContextColorUI() {
  syncPanelColorUI(dom.elementStrokeColorInput, dom.elementColorValueSwatch, dom.elementColorValueText, dom.elementColorPalette, "data-element-color", "--element-chip-color");
}

function syncElementStrokeWidthValue(value) {
  const raw = value === undefined ? (dom.elementStrokeWidthInput ? dom.elementStrokeWidthInput.value : DEFAULT_ELEMENT_STROKE_WIDTH) : value;
  const width = Math.round(normalizeElementStrokeWidth(raw));
  if (dom.elementStrokeWidthInput) dom.elementStrokeWidthInput.value = String(width);
  if (dom.elementStrokeWidthNumber) dom.elementStrokeWidthNumber.value = String(width);
  setPanelText(dom.elementStrokeWidthValuePill, String(width));
  return width;
}

function isPanelClusterNode(node) {
  return typeof isCollapsedClusterNode === "function" && isCollapsedClusterNode(node) === true;
}

function isPseudoNode(node) {
  if (!node) return false;
  const id = node.id;
  return (typeof isBridgeNodeIdentity === "function" && isBridgeNodeIdentity(id))
    || (typeof isBitcoinCoinbaseIdentity === "function" && isBitcoinCoinbaseIdentity(node.address || id));
}

function closeNodeMoreActionsMenu() {
  setPanelHidden(dom.nodeMoreActionsMenu, true);
  setPanelAttr(dom.nodeMoreActionsBtn, "aria-expanded", "false");
}

function readClusterMemberAddressList(node) {
  return typeof getClusterMemberAddresses === "function" ? getClusterMemberAddresses(node) : [];
}

function clusterMemberCount(node) {
  const members = readClusterMemberAddressList(node);
  if (members.length) return members.length;
  return Math.max(0, Math.floor(Number(node && node.virtualMembers) || 0));
}

function isClusterMemberListOpenFor(node) {
  const panel = dom.clusterMembersPanel;
  const holder = dom.nodeContextPanel;
  if (!node || !panel || panel.hidden || !holder) return false;
  return holder.dataset.clusterMembersNodeId === String(node.id);
}

function clearClusterMembersList() {
  const list = dom.clusterMembersList;
  if (list) list.textContent = "";
  setPanelHidden(dom.clusterMembersPanel, true);
  setPanelText(dom.clusterListMembersBtn, "List Members");
  setPanelAttr(dom.clusterListMembersBtn, "aria-expanded", "false");
  setPanelDisabled(dom.clusterCopyAllMembersBtn, true);
  if (dom.nodeContextPanel) delete dom.nodeContextPanel.dataset.clusterMembersNodeId;
}

function renderClusterMembersList(node) {
  const list = dom.clusterMembersList;
  const members = readClusterMemberAddressList(node);
  if (list && typeof document !== "undefined") {
    list.textContent = "";
    if (!members.length) {
      const empty = document.createElement("li");
      empty.className = "cluster-members-empty";
      empty.textContent = "No member addresses available.";
      list.appendChild(empty);
    }
    members.forEach((address, index) => {
      const ordinal = String(index + 1).padStart(2, "0");
      const row = document.createElement("li");
      row.className = "cluster-member-row";
      const number = document.createElement("span");
      number.className = "cluster-member-ordinal";
      number.textContent = ordinal;
      const text = document.createElement("span");
      text.className = "cluster-member-address mono";
      text.textContent = address || "-";
      const copy = document.createElement("button");
      copy.type = "button";
      copy.className = "icon-btn copy-btn";
      copy.disabled = !address;
      copy.title = address ? "Copy member address" : "No member address";
      copy.setAttribute("aria-label", `Copy member address ${ordinal}`);
      copy.appendChild(buildCopyGlyph());
      copy.addEventListener("click", () => copyTextAndReport(address, "Copied cluster member address.", "Could not copy cluster member address."));
      row.append(number, text, copy);
      list.appendChild(row);
    });
  }
  setPanelHidden(dom.clusterMembersPanel, false);
  setPanelText(dom.clusterListMembersBtn, "Hide Members");
  setPanelAttr(dom.clusterListMembersBtn, "aria-expanded", "true");
  setPanelDisabled(dom.clusterCopyAllMembersBtn, members.length === 0);
  if (dom.nodeContextPanel) dom.nodeContextPanel.dataset.clusterMembersNodeId = String(node.id);
}

function hideNodeContextPanel() {
  const panel = dom.nodeContextPanel;
  setPanelHidden(panel, true);
  if (panel) panel.classList.remove("is-cluster-editor");
  setPanelText(dom.nodeContextTitle, "Edit Node");
  closeNodeMoreActionsMenu();
  closeNodeLabelEditorDialog();
  setPanelText(dom.nodeContextAddress, "-");
  setPanelHidden(dom.nodeContextAttributionBadge, true);
  hidePanelLink(dom.nodeOpenAddressLink);
  setPanelHidden(dom.clusterActionsSection, true);
  clearClusterMembersList();
}

function refreshClusterIdentity(node, listOpen) {
  const count = clusterMemberCount(node);
  const members = readClusterMemberAddressList(node);
  setPanelText(dom.nodeContextAddress, `${formatPanelCount(count)} ${count === 1 ? "address" : "addresses"}`);
  setPanelAttr(dom.nodeContextAddress, "aria-label", "Cluster member count");
  setPanelDisabled(dom.nodeCopyAddressBtn, members.length === 0);
  setPanelAttr(dom.nodeCopyAddressBtn, "aria-label", "Copy cluster member addresses");
  setPanelTitle(dom.nodeCopyAddressBtn, "Copy cluster member addresses");
  hidePanelLink(dom.nodeOpenAddressLink);
  setPanelHidden(dom.nodeContextAttributionBadge, true);
  setPanelHidden(dom.nodeEditLabelBtn, false);
  setPanelDisabled(dom.nodeEditLabelBtn, false);
  setPanelAttr(dom.nodeEditLabelBtn, "aria-label", "Rename cluster");
  setPanelTitle(dom.nodeEditLabelBtn, "Rename cluster");
  setPanelText(dom.nodeMoreActionDeleteBtn, "Delete cluster");
  setPanelHidden(dom.clusterActionsSection, false);
  setPanelText(dom.clusterListMembersBtn, listOpen ? "Hide Members" : "List Members");
  setPanelText(dom.clusterExpandBtn, "Expand Cluster");
  setPanelDisabled(dom.clusterExpandBtn, node.importClusterLocked === true);
  setPanelTitle(dom.clusterExpandBtn, node.importClusterLocked === true
    ? "Clustered Bitcoin imports stay collapsed"
    : "Expand collapsed cluster into member nodes");
  if (listOpen) renderClusterMembersList(node);
  else clearClusterMembersList();
}

function refreshAddressNodeIdentity(node) {
  const address = node.address || node.id;
  setPanelText(dom.nodeContextAddress, address);
  setPanelAttr(dom.nodeContextAddress, "aria-label", "Node address");
  setPanelDisabled(dom.nodeCopyAddressBtn, false);
  setPanelAttr(dom.nodeCopyAddressBtn, "aria-label", "Copy full address");
  setPanelTitle(dom.nodeCopyAddressBtn, "Copy full address");
  setPanelHidden(dom.clusterActionsSection, true);
  clearClusterMembersList();
  setPanelText(dom.nodeMoreActionDeleteBtn, "Delete node");
  const bridge = typeof isBridgeNodeIdentity === "function" && isBridgeNodeIdentity(node.id);
  const coinbase = typeof isBitcoinCoinbaseIdentity === "function" && isBitcoinCoinbaseIdentity(node.address || node.id);
  if (bridge || coinbase) {
    hidePanelLink(dom.nodeOpenAddressLink);
  } else {
    const chain = typeof getExplicitNodeChain === "function" ? getExplicitNodeChain(node.id) : "";
    const network = typeof getExplicitNodeNetwork === "function" ? getExplicitNodeNetwork(node.id, chain) : "";
    const url = typeof getAddressExplorerUrl === "function" ? getAddressExplorerUrl(address, chain, network) : "";
    applyPanelLink(dom.nodeOpenAddressLink, url);
  }
  const badge = dom.nodeContextAttributionBadge;
  if (badge) {
    badge.hidden = !bridge;
    if (bridge) {
      badge.textContent = "Bridge";
      badge.classList.add("node-attribution-badge", "is-category");
    }
  }
  const pseudo = bridge || coinbase;
  setPanelHidden(dom.nodeEditLabelBtn, pseudo);
  setPanelDisabled(dom.nodeEditLabelBtn, pseudo);
  setPanelAttr(dom.nodeEditLabelBtn, "aria-label", "Edit node label");
  setPanelTitle(dom.nodeEditLabelBtn, coinbase
    ? "Coinbase mining pseudo-nodes cannot be relabeled"
    : bridge ? "Bridge helper nodes cannot be relabeled" : "Edit node label");
}

function refreshNodeStyleControls(node) {
  const size = getNodeContextSize(node);
  syncNodeContextSizeValue(Math.round(size));
  setNodeContextSelectedShape(getNodeShape(node));
  const overrides = state.nodeStyleOverrides && typeof state.nodeStyleOverrides === "object" ? state.nodeStyleOverrides : {};
  const override = overrides[node.id];
  const color = (override && typeof override.color === "string" && override.color.trim())
    || defaultNodeColorHex(node);
  if (dom.nodeColorInput) dom.nodeColorInput.value = color;
  syncNodeContextColorUI();
}

function refreshNodeContextPanel() {
  const node = readGraphNode(state.view.selectedNodeId);
  const cluster = isPanelClusterNode(node);
  const listOpen = cluster && isClusterMemberListOpenFor(node);
  if (!node || (node.virtual && !cluster)) {
    hideNodeContextPanel();
    return;
  }
  const panel = dom.nodeContextPanel;
  setPanelHidden(panel, false);
  if (panel) panel.classList.toggle("is-cluster-editor", cluster);
  setPanelText(dom.nodeContextTitle, cluster ? "Edit Cluster" : "Edit Node");
  setPanelAttr(dom.nodeContextCloseBtn, "aria-label", cluster ? "Close edit cluster panel" : "Close edit node panel");
  setPanelTitle(dom.nodeContextCloseBtn, "Close");
  closeNodeMoreActionsMenu();
  setPanelAttr(dom.nodeMoreActionsBtn, "aria-label", cluster ? "More cluster actions" : "More node actions");
  setPanelTitle(dom.nodeMoreActionsBtn, cluster ? "More cluster actions" : "More actions");
  setPanelHidden(dom.nodeMoreActionResetBtn, false);
  setPanelHidden(dom.nodeMoreActionsSeparator, false);
  closeNodeLabelEditorDialog();
  setPanelText(dom.nodeContextTarget, resolveNodeDisplayLabel(node));
  if (cluster) refreshClusterIdentity(node, listOpen);
  else refreshAddressNodeIdentity(node);
  refreshNodeStyleControls(node);
}

// ---- Cluster tools -------------------------------------------------------------------------

function toggleClusterMembersList() {
  const node = readGraphNode(state.view.selectedNodeId);
  if (!isPanelClusterNode(node)) return false;
  if (isClusterMemberListOpenFor(node)) clearClusterMembersList();
  else renderClusterMembersList(node);
  return true;
}

function expandSelectedClusterNode() {
  const node = readGraphNode(state.view.selectedNodeId);
  if (!isPanelClusterNode(node)) return false;
  if (node.importClusterLocked === true) {
    if (typeof setStatus === "function") setStatus("Clustered Bitcoin imports stay collapsed to keep the graph responsive.");
    return false;
  }
  if (!state.expandedLeafClusters || typeof state.expandedLeafClusters !== "object") state.expandedLeafClusters = {};
  state.expandedLeafClusters[node.leafClusterKey] = true;
  const label = resolveNodeDisplayLabel(node);
  clearClusterMembersList();
  writeSelection("", null);
  setPanelHidden(dom.nodeContextPanel, true);
  if (typeof setStatus === "function") setStatus(`Expanded ${label}.`);
  rebuildGraph({ preserveLayout: true, recordHistory: true, visualOnly: true });
  return true;
}

// ---- Node label dialog ---------------------------------------------------------------------

function closeNodeLabelEditorDialog() {
  const dialog = dom.nodeLabelModal;
  if (!dialog || dialog.hidden) return;
  hideModal(dialog);
}

function canRelabelNode(node) {
  if (!node) return false;
  if (isPanelClusterNode(node)) return true;
  return !node.virtual && !isPseudoNode(node);
}

function openNodeLabelEditor() {
  const node = readGraphNode(state.view.selectedNodeId);
  if (!canRelabelNode(node)) return false;
  const label = resolveNodeDisplayLabel(node);
  setPanelText(dom.nodeLabelModalTarget, label);
  setPanelTitle(dom.nodeLabelModalTarget, label);
  const input = dom.nodeLabelModalInput;
  if (input) input.value = isPanelClusterNode(node) ? getClusterCustomLabel(node) : flowText(node.userLabel);
  if (dom.nodeLabelModal && typeof showModal === "function") showModal(dom.nodeLabelModal);
  else if (dom.nodeLabelModal) dom.nodeLabelModal.hidden = false;
  if (input) {
    try {
      input.focus();
      input.select();
    } catch {
      // A detached field cannot take focus; the dialog still works by click.
    }
  }
  return true;
}

function cancelNodeLabelEditor() {
  closeNodeLabelEditorDialog();
}

function saveNodeLabelEditorChanges() {
  const node = readGraphNode(state.view.selectedNodeId);
  if (!canRelabelNode(node)) {
    closeNodeLabelEditorDialog();
    return false;
  }
  const text = cleanLabel(dom.nodeLabelModalInput ? dom.nodeLabelModalInput.value : "");
  let message;
  if (isPanelClusterNode(node)) {
    const key = getClusterLabelKey(node);
    if (key) {
      if (!state.clusterLabels || typeof state.clusterLabels !== "object") state.clusterLabels = {};
      if (text) state.clusterLabels[key] = text;
      else delete state.clusterLabels[key];
    }
    message = text ? "Cluster renamed for this workspace." : "Cluster name reset to generated label.";
  } else {
    if (!state.labels || typeof state.labels !== "object") state.labels = {};
    setLocalLabel(state.labels, node.id, text);
    node.userLabel = text || flowText(resolveLocalLabel(state.labels, node.id));
    message = `Updated label for ${shortAddress(node.id)}.`;
  }
  closeNodeLabelEditorDialog();
  refreshNodeContextPanel();
  // The label list is drawn afresh whenever its dialog opens: a closed one waits for that.
  const labelListShown = Boolean(dom.labelDbModal) && !dom.labelDbModal.hidden;
  if (!isPanelClusterNode(node) && labelListShown && typeof renderLabelDatabase === "function") renderLabelDatabase();
  if (typeof commitStateChange === "function") commitStateChange({ recordHistory: false });
  else if (typeof requestRender === "function") requestRender(false);
  if (typeof setStatus === "function") setStatus(message);
  return true;
}

// ---- Flow panel ----------------------------------------------------------------------------

function abbreviateFlowEndpoint(text) {
  const value = String(text ?? "");
  if (value.length <= FLOW_PANEL_ENDPOINT_WHOLE_MAX) return value;
  return `${value.slice(0, 5)}...${value.slice(-4)}`;
}

function describeFlowEndpoint(nodeId) {
  const node = readGraphNode(nodeId);
  const address = (node && node.address) || normalizeAddress(nodeId) || String(nodeId ?? "");
  let text;
  if (!node || node.virtual) {
    text = address;
  } else {
    const label = flowText(resolveNodeDisplayLabel(node));
    text = !label || label === address || label === shortAddress(address) ? address : label;
  }
  const raw = text === nodeId || text === address || normalizeAddress(text) === normalizeAddress(address);
  return { text: raw ? abbreviateFlowEndpoint(text) : text, full: text };
}

// The panel's single hash: the one listed row's, else the flow's first sampled hash.
function resolveFlowPanelHash(edge, rows) {
  if (!edge) return "";
  if (rows.length === 1) return flowText(rows[0].txHash);
  if (rows.length > 1) return "";
  return getEdgePrimaryHash(edge);
}

function resolveFlowHashExplorerUrl(edge, hash) {
  if (!hash || typeof getTransactionExplorerUrl !== "function") return "";
  const wanted = hash.toLowerCase();
  const list = Array.isArray(edge.transactions) ? edge.transactions : [];
  const row = list.find((tx) => tx && flowText(tx.txHash).toLowerCase() === wanted);
  let chain = "";
  let network = "";
  if (row) {
    chain = normalizeNodeChain(flowText(row.chainCode) || flowText(row.chain)) || inferChainCode(flowRowFrom(row), flowRowTo(row));
    const raw = flowText(row.networkKey) || flowText(row.chain);
    network = (raw ? normalizeNodeNetwork(raw, chain || undefined) : "") || inferNetworkKeyForTransaction(row);
  }
  return getTransactionExplorerUrl(hash, chain, network);
}

function describeFlowAmount(edge, grouped) {
  const parts = typeof buildEdgeTokenAmountParts === "function"
    ? buildEdgeTokenAmountParts(edge, { maxItems: FLOW_PANEL_AMOUNT_PARTS })
    : [];
  if (grouped) return parts.length ? parts.join(" | ") : "multiple";
  return parts.length ? parts[0] : "-";
}

function describeFlowTime(edge, grouped) {
  const max = edge.timeMax;
  if (typeof max !== "number" || !Number.isFinite(max)) return "-";
  const min = edge.timeMin;
  if (grouped && typeof min === "number" && Number.isFinite(min) && min !== max) {
    return `${formatUtcDateTime(min)} - ${formatUtcDateTime(max)}`;
  }
  return formatUtcDateTime(max);
}

function hideEdgeContextPanel() {
  setPanelHidden(dom.edgeContextPanel, true);
  setPanelText(dom.edgeContextHash, "-");
  setPanelTitle(dom.edgeContextHash, "-");
  setPanelHidden(dom.edgeContextHashSection, true);
  hidePanelLink(dom.edgeOpenHashLink);
  setPanelHidden(dom.edgeContextNetwork, false);
  refreshEdgeTransactionActionsPanel(null);
}

function refreshEdgeContextPanel() {
  const edge = readGraphEdge(state.view.selectedEdgeId);
  if (!edge || !isEdgeVisibleInGraph(edge)) {
    hideEdgeContextPanel();
    return;
  }
  setPanelHidden(dom.edgeContextPanel, false);
  const rows = collectEdgeTransactionRows(edge);
  const count = rows.length || Math.max(1, Math.floor(Number(edge.count) || 0));
  // Kicker and count describe the same rows, so a flow whose extra rows are zero-amount
  // transfers reads as one transaction in both places.
  const grouped = count > 1;
  setPanelText(dom.edgeContextFlowType, grouped ? "Grouped flow" : "Transaction flow");
  setPanelText(dom.edgeContextTxCount, count === 1 ? "1 Transaction" : `${formatPanelCount(count)} Transactions`);
  const hash = grouped ? "" : resolveFlowPanelHash(edge, rows);
  setPanelHidden(dom.edgeContextHashSection, grouped);
  const hashText = grouped ? "multiple" : hash || "No tx hash available";
  setPanelText(dom.edgeContextHash, hashText);
  setPanelTitle(dom.edgeContextHash, hashText);
  if (grouped || !hash) hidePanelLink(dom.edgeOpenHashLink);
  else applyPanelLink(dom.edgeOpenHashLink, resolveFlowHashExplorerUrl(edge, hash));
  const from = describeFlowEndpoint(edge.from);
  const to = describeFlowEndpoint(edge.to);
  setPanelText(dom.edgeContextFrom, from.text);
  setPanelTitle(dom.edgeContextFrom, from.full);
  setPanelText(dom.edgeContextTo, to.text);
  setPanelTitle(dom.edgeContextTo, to.full);
  setPanelText(dom.edgeContextAmount, describeFlowAmount(edge, grouped));
  setPanelText(dom.edgeContextNetwork, flowText(edge.displayChain) || "-");
  setPanelHidden(dom.edgeContextNetwork, false);
  setPanelText(dom.edgeContextTime, describeFlowTime(edge, grouped));
  refreshEdgeTransactionActionsPanel(edge);
  const overrides = state.edgeStyleOverrides && typeof state.edgeStyleOverrides === "object" ? state.edgeStyleOverrides : {};
  const override = overrides[edge.id];
  const color = (override && typeof override.color === "string" && override.color.trim())
    || defaultEdgeColorHex(edge);
  if (dom.edgeColorInput) dom.edgeColorInput.value = color;
  syncEdgeContextColorUI();
  setPanelText(dom.edgeViewGroupedTxBtn, "View Transactions");
  setPanelDisabled(dom.edgeViewGroupedTxBtn, false);
  setPanelText(dom.edgeContextStatus, "Transaction flow selected.");
}

// ---- Element panel -------------------------------------------------------------------------

function readPanelElementFontSize(element) {
  return normalizeElementFontSize(element.fontSize);
}

// Clear of the tool rail when the element panel opens on the left (matches .is-placed-left).
const ELEMENT_PANEL_LEFT_OFFSET = 80;

function refreshElementContextPanel() {
  const element = getSelectedCustomElement();
  const panel = dom.elementContextPanel;
  if (!element || element.type === "image") {
    setPanelHidden(panel, true);
    return;
  }
  setPanelHidden(panel, false);
  const isText = element.type === "text";
  const lineLike = element.type === "line" || element.type === "arrow";
  if (panel) {
    panel.classList.toggle("is-text-element-editor", isText);
    panel.classList.toggle("is-non-text-element-editor", !isText);
  }
  setPanelText(dom.elementColorLabel, isText ? "Color" : lineLike ? "Line Color" : "Border Color");
  const color = elementStrokeColor(element);
  if (dom.elementStrokeColorInput) dom.elementStrokeColorInput.value = color;
  syncElementContextColorUI();
  setPanelHidden(dom.elementStrokeWidthControls, isText);
  setPanelDisabled(dom.elementStrokeWidthInput, isText);
  setPanelDisabled(dom.elementStrokeWidthNumber, isText);
  if (!isText) {
    const label = dom.elementStrokeWidthLabel;
    if (label && label.firstChild && label.firstChild.nodeType === 3) {
      label.firstChild.textContent = lineLike ? "Line Thickness " : "Border Thickness ";
    } else setPanelText(label, lineLike ? "Line Thickness" : "Border Thickness");
    syncElementStrokeWidthValue(element.strokeWidth);
  }
  setPanelHidden(dom.elementTextStyleControls, !isText);
  if (isText) {
    if (dom.elementFontSizeInput) dom.elementFontSizeInput.value = String(readPanelElementFontSize(element));
    if (typeof syncTextElementFormatToolbar === "function") syncTextElementFormatToolbar();
  }
  placeElementContextPanel(panel, element);
}

function boxesOverlap(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Which side the element panel opens on: its usual right side unless it would cover the element
// being edited there and the left side would not. Boxes in page pixels.
function chooseElementPanelSide(elementBox, rightBox, leftBox) {
  if (!boxesOverlap(elementBox, rightBox)) return "right";
  return boxesOverlap(elementBox, leftBox) ? "right" : "left";
}

function placeElementContextPanel(panel, element) {
  if (!panel || typeof panel.getBoundingClientRect !== "function" || typeof getCustomElementBounds !== "function") return;
  if (!dom.canvas || typeof worldToScreen !== "function") return;
  panel.classList.remove("is-placed-left");
  const canvas = dom.canvas.getBoundingClientRect();
  const b = getCustomElementBounds(element);
  const a = worldToScreen(b.left, b.top);
  const c = worldToScreen(b.right, b.bottom);
  const elementBox = { left: canvas.left + a.x, top: canvas.top + a.y, right: canvas.left + c.x, bottom: canvas.top + c.y };
  const right = panel.getBoundingClientRect();
  const parent = panel.offsetParent ? panel.offsetParent.getBoundingClientRect() : canvas;
  const leftStart = parent.left + ELEMENT_PANEL_LEFT_OFFSET;
  const leftBox = { left: leftStart, right: leftStart + right.width, top: right.top, bottom: right.bottom };
  if (chooseElementPanelSide(elementBox, right, leftBox) === "left") panel.classList.add("is-placed-left");
}

// ---- Delete requests -----------------------------------------------------------------------

function openDeleteDialog(dialog, options) {
  if (!dialog) return false;
  const opener = options && typeof options.openDialog === "function" ? options.openDialog : null;
  if (opener) opener(dialog);
  else showModal(dialog);
  return true;
}

function writeDeleteMessage(element, before, bold, after) {
  if (!element) return;
  element.textContent = "";
  const strong = element.ownerDocument.createElement("strong");
  strong.textContent = bold;
  element.append(before, strong, after);
}

function confirmBeforeDeleting() {
  return !(state.settings && state.settings.confirmBeforeDeleteNodes === false);
}

function requestDeleteNode(nodeId, options) {
  const id = nodeId === undefined || nodeId === null || nodeId === "" ? state.view.selectedNodeId : nodeId;
  if (id === null || id === undefined || id === "") return false;
  const node = readGraphNode(id);
  const cluster = isPanelClusterNode(node);
  if (!node || (node.virtual && !cluster)) {
    if (typeof setStatus === "function") setStatus("Virtual helper nodes cannot be deleted.");
    return false;
  }
  if (!confirmBeforeDeleting()) {
    return typeof deleteSelectedNode === "function" ? deleteSelectedNode(id) !== false : false;
  }
  state.ui.pendingDeleteNodeId = id;
  writeDeleteMessage(dom.deleteNodeMessage, cluster ? "This will remove cluster " : "This will remove node ",
    cluster ? resolveNodeDisplayLabel(node) : shortAddress(node.id), " from this project view.");
  return openDeleteDialog(dom.deleteNodeModal, options);
}

function requestDeleteEdge(edgeId, options) {
  const id = edgeId === undefined || edgeId === null || edgeId === "" ? state.view.selectedEdgeId : edgeId;
  const edge = id === null || id === undefined || id === "" ? null : readGraphEdge(id);
  if (!edge) return false;
  if (isClusterEdge(edge)) {
    if (typeof setStatus === "function") setStatus("Cannot delete collapsed cluster edges. Disable leaf collapse first.");
    return false;
  }
  if (!confirmBeforeDeleting()) {
    return typeof deleteSelectedEdge === "function" ? deleteSelectedEdge(id) !== false : false;
  }
  state.ui.pendingDeleteEdgeId = id;
  writeDeleteMessage(dom.deleteEdgeMessage, "This will remove transaction flow ",
    `${shortAddress(edge.from)} -> ${shortAddress(edge.to)}`, " from this project view.");
  return openDeleteDialog(dom.deleteEdgeModal, options);
}

function requestDeleteActiveSelection(options) {
  const view = state.view;
  if (view.selectedElementId !== null && view.selectedElementId !== undefined && view.selectedElementId !== "") {
    return deleteSelectedCustomElement() !== false;
  }
  if (view.selectedNodeId !== null && view.selectedNodeId !== undefined && view.selectedNodeId !== "") {
    return requestDeleteNode(view.selectedNodeId, options);
  }
  if (view.selectedEdgeId !== null && view.selectedEdgeId !== undefined && view.selectedEdgeId !== "") {
    return requestDeleteEdge(view.selectedEdgeId, options);
  }
  return false;
}

function resetPendingDeleteNode() {
  state.ui.pendingDeleteNodeId = null;
  setPanelText(dom.deleteNodeMessage, "This will remove the selected node from this project view.");
}

function resetPendingDeleteEdge() {
  state.ui.pendingDeleteEdgeId = null;
  setPanelText(dom.deleteEdgeMessage, "This will remove the selected transaction flow from this project view.");
}

function confirmPendingDeleteNode() {
  const id = state.ui.pendingDeleteNodeId;
  resetPendingDeleteNode();
  if (dom.deleteNodeModal && typeof hideModal === "function") hideModal(dom.deleteNodeModal);
  if (id === null || id === undefined || id === "") return false;
  return typeof deleteSelectedNode === "function" ? deleteSelectedNode(id) !== false : false;
}

function confirmPendingDeleteEdge() {
  const id = state.ui.pendingDeleteEdgeId;
  resetPendingDeleteEdge();
  if (dom.deleteEdgeModal && typeof hideModal === "function") hideModal(dom.deleteEdgeModal);
  if (id === null || id === undefined || id === "") return false;
  return typeof deleteSelectedEdge === "function" ? deleteSelectedEdge(id) !== false : false;
}
