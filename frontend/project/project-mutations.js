"use strict";
// Project mutations: applying a merge plan (restore, upgrade, add, dataset statistics) and
// hiding nodes, flows and single transactions.

function ensureProjectMutationMap(name) {
  const model = getDataModelState();
  if (!model) return {};
  if (!model[name] || typeof model[name] !== "object") model[name] = {};
  return model[name];
}

function pushDistinctRestored(list, seen, value) {
  if (value && !seen.has(value)) {
    seen.add(value);
    list.push(value);
  }
}

function restoreTransactionsInProject(list) {
  const restoredNodeIds = [];
  const restoredEdgeRuleKeys = [];
  const restoredTransactionKeys = [];
  const seenNodes = new Set();
  const seenRules = new Set();
  const seenKeys = new Set();
  if (!Array.isArray(list)) return { restoredNodeIds, restoredEdgeRuleKeys, restoredTransactionKeys };
  const rules = ensureProjectMutationMap("hiddenEdgeRules");
  for (const tx of list) {
    if (!tx || typeof tx !== "object") continue;
    const from = getTxFromNodeId(tx);
    const to = getTxToNodeId(tx);
    if (!from || !to) continue;
    for (const key of removeHiddenTransactionEntries(tx)) pushDistinctRestored(restoredTransactionKeys, seenKeys, key);
    const hint = cleanLabel(tx.chainCode) || cleanLabel(tx.chain);
    for (const nodeId of [from, to]) {
      if (removeHiddenNodeEntries(nodeId, hint).length) pushDistinctRestored(restoredNodeIds, seenNodes, nodeId);
    }
    const tokenKey = cleanLabel(tx.token) || "UNKNOWN";
    for (const ruleKey of [buildHiddenEdgeRuleKey(from, to, "", false), buildHiddenEdgeRuleKey(from, to, tokenKey, true)]) {
      if (Object.prototype.hasOwnProperty.call(rules, ruleKey)) {
        delete rules[ruleKey];
        pushDistinctRestored(restoredEdgeRuleKeys, seenRules, ruleKey);
      }
    }
  }
  return { restoredNodeIds, restoredEdgeRuleKeys, restoredTransactionKeys };
}

function readCandidateFiniteNumber(value) {
  const number = readOptionalNumberField(value);
  return Number.isFinite(number) ? number : NaN;
}

// New ids follow "<dataset>:<index>"; when that is taken (the dataset counter may lag behind
// stored records) the first free "tx:<dataset>:<n>" is used, so no two records share an id.
function allocateImportedTransactionId(datasetId, index, usedIds, counter) {
  const preferred = `${datasetId}:${index}`;
  if (!usedIds.has(preferred)) return preferred;
  let candidate = `tx:${datasetId}:${counter.next}`;
  while (usedIds.has(candidate)) {
    counter.next += 1;
    candidate = `tx:${datasetId}:${counter.next}`;
  }
  counter.next += 1;
  return candidate;
}

// The texts of a new record built by concatenation (node ids, the derived operation id), made flat
// once here so that every later serialisation of the records reads them in one piece.
// `nodeIds` (optional) maps the node ids already made flat in this batch to their flat text: a node
// recurs in many rows, and its records then share one flat copy.
function flattenNewRecordTexts(tx, nodeIds) {
  const done = [];
  const flat = (text) => {
    if (typeof text !== "string") return text;
    for (const entry of done) if (entry[0] === text) return entry[1];
    const result = flatText(text);
    done.push([text, result]);
    return result;
  };
  const flatNodeId = (text) => {
    if (!nodeIds || typeof text !== "string") return flat(text);
    let result = nodeIds.get(text);
    if (result === undefined) {
      result = flatText(text);
      nodeIds.set(text, result);
    }
    return result;
  };
  for (const key of ["from", "to", "fromNodeId", "toNodeId"]) if (key in tx) tx[key] = flatNodeId(tx[key]);
  const operation = tx.operation;
  if (operation && typeof operation === "object") {
    if ("operationId" in operation) operation.operationId = flat(operation.operationId);
    for (const key of ["fromNodeId", "toNodeId"]) if (key in operation) operation[key] = flatNodeId(operation[key]);
    if (operation.source && typeof operation.source === "object" && "rawId" in operation.source) {
      operation.source.rawId = flat(operation.source.rawId);
    }
  }
  return tx;
}

// The endpoint ids of one batch of new records, by scope and address, each a flat text kept in the
// batch's flat node ids (see flattenNewRecordTexts). An id is kept only when working it out read
// nothing of the project (an EVM address without a network reads the recorded networks, which
// the batch itself adds to), so a kept id is the one getTransactionEndpointNodeId gives.
class CsvEndpointIdMemo {
  constructor(flatNodeIds) {
    this.byScope = new Map();
    this.read = (address, scope) => {
      let byAddress = this.byScope.get(scope);
      if (byAddress === undefined) this.byScope.set(scope, (byAddress = new Map()));
      let id = byAddress.get(address);
      if (id !== undefined) return id;
      const reads = nodeIdentityContextReads;
      id = getTransactionEndpointNodeId(address, scope);
      if (reads !== nodeIdentityContextReads || typeof id !== "string") return id;
      let flat = flatNodeIds.get(id);
      if (flat === undefined) {
        flat = flatText(id);
        flatNodeIds.set(id, flat);
      }
      flatNodeIds.set(flat, flat);
      byAddress.set(address, flat);
      return flat;
    };
  }
}

// True the first time a batch meets the node with this chain and network (always without a
// batch). Nested maps: no joined key text per row end.
function firstCsvEndpointAssignment(assigned, nodeId, chainCode, networkKey) {
  if (!assigned) return true;
  let chains = assigned.get(nodeId);
  if (!chains) assigned.set(nodeId, (chains = new Map()));
  let networks = chains.get(chainCode);
  if (!networks) chains.set(chainCode, (networks = new Set()));
  if (networks.has(networkKey)) return false;
  networks.add(networkKey);
  return true;
}

// `assigned` (optional) holds the endpoint chain and network assignments already made in this
// batch: a repeat with the same arguments changes nothing, and a node recurs in many rows.
// `flatNodeIds` (optional): the batch's flat node ids, see flattenNewRecordTexts.
// `endpointIds` (optional): a CsvEndpointIdMemo of the batch.
function materializeCsvTransactionCandidate(candidate, index, options, usedIds, counter, assigned, flatNodeIds, endpointIds) {
  if (!candidate || typeof candidate !== "object") return null;
  const opts = options || {};
  const dataset = opts.dataset || {};
  const chainCode = normalizeNodeChain(cleanLabel(candidate.chainCode) || cleanLabel(opts.chainCode));
  const networkKey = normalizeNodeNetwork(
    cleanLabel(candidate.networkKey) || cleanLabel(opts.networkKey) || cleanLabel(candidate.chain),
    chainCode,
  );
  const chainLabel = getCanonicalChainLabel(chainCode, networkKey, cleanLabel(candidate.chain));
  const scope = chainCode === "evm" ? (networkKey || chainCode || chainLabel) : (chainCode || chainLabel);
  const endpointId = endpointIds ? endpointIds.read : getTransactionEndpointNodeId;
  const from = endpointId(candidate.fromAddress, scope);
  const to = endpointId(candidate.toAddress, scope);
  if (!from || !to) return null;
  if (chainCode) {
    // Chains first, then networks: a network assignment reads the chains.
    const freshFrom = firstCsvEndpointAssignment(assigned, from, chainCode, networkKey);
    const freshTo = firstCsvEndpointAssignment(assigned, to, chainCode, networkKey);
    if (freshFrom) assignNodeChainIfMissing(from, chainCode);
    if (freshTo) assignNodeChainIfMissing(to, chainCode);
    if (freshFrom) assignNodeNetworkIfMissing(from, networkKey, chainCode);
    if (freshTo) assignNodeNetworkIfMissing(to, networkKey, chainCode);
  }
  const datasetId = dataset.id;
  const token = cleanLabel(candidate.token) || "UNKNOWN";
  const tokenAddress = normalizeAddress(candidate.tokenAddress);
  const value = readCandidateFiniteNumber(candidate.value);
  const timeMs = readCandidateFiniteNumber(candidate.timeMs);
  const decimals = readOptionalNumberField(candidate.valueDecimals);
  const order = readOptionalNumberField(candidate.operationOrder);
  const id = allocateImportedTransactionId(datasetId, index, usedIds, counter);
  usedIds.add(id);
  const tx = {
    id,
    datasetId,
    from,
    to,
    fromAddress: normalizeAddress(candidate.fromAddress),
    toAddress: normalizeAddress(candidate.toAddress),
    fromNodeId: from,
    toNodeId: to,
    token,
    tokenCanonical: cleanLabel(candidate.tokenCanonical) || cleanLabel(candidate.tokenAddress) || token,
    tokenAddress,
    mint: tokenAddress,
    tokenSymbol: cleanLabel(candidate.tokenSymbol) || cleanLabel(candidate.tokenDisplay) || cleanLabel(candidate.token) || "UNKNOWN",
    tokenDisplay: cleanLabel(candidate.tokenDisplay),
    value,
    valueExact: normalizeExactDecimalText(candidate.valueExact),
    valueDecimals: Number.isFinite(decimals) ? decimals : null,
    timeMs,
    txHash: normalizeTransactionHash(candidate.txHash, chainCode),
    chain: chainLabel,
    chainCode,
    networkKey,
    sourceType: "csv",
    sourceProvider: "csv",
    sourceTag: normalizeTransactionEndpointTag(candidate.sourceTag),
    destinationTag: normalizeTransactionEndpointTag(candidate.destinationTag),
    memo: normalizeTransactionMemoText(candidate.memo),
    direction: readStoredFieldText(candidate.direction),
    logIndex: readStoredFieldText(candidate.logIndex),
    txIndex: readStoredFieldText(candidate.txIndex),
    operationId: readStoredFieldText(candidate.operationId),
    operationOrder: Number.isFinite(order) && order >= 0 ? Math.floor(order) : null,
    opReturnPayloads: chainCode === "bitcoin" ? normalizeBitcoinOpReturnPayloads(candidate.opReturnPayloads) : [],
  };
  attachCanonicalOperationToTransaction(tx);
  // The record is written in the form the project loader gives it, so the first save and load
  // (an undo, a workspace switch) change no imported record.
  if (typeof normalizeStoredTransactionRecord !== "function") return flattenNewRecordTexts(tx, flatNodeIds);
  const stored = normalizeStoredTransactionRecord(tx, tx.fromAddress, tx.toAddress, endpointIds ? endpointIds.read : undefined);
  if (!stored) return flattenNewRecordTexts(tx, flatNodeIds);
  stored.id = id;
  return flattenNewRecordTexts(attachCanonicalOperationToTransaction(stored, stored.operation ? { fallbackOperation: stored.operation } : undefined), flatNodeIds);
}

function isNodeIdSetLike(value) {
  return Boolean(value) && typeof value.has === "function" && typeof value.add === "function";
}

function captureExistingNodeIdsForImport(options) {
  if (options && isNodeIdSetLike(options.existingNodeIds)) return options.existingNodeIds;
  if (typeof captureDefaultNodeStyleExistingNodeIds === "function") {
    const captured = captureDefaultNodeStyleExistingNodeIds();
    if (isNodeIdSetLike(captured)) return captured;
  }
  const model = getDataModelState();
  const nodes = model && model.graph ? model.graph.nodes : null;
  if (nodes && typeof nodes.keys === "function" && typeof nodes.get === "function") return new Set(nodes.keys());
  if (nodes && typeof nodes === "object") return new Set(Object.keys(nodes));
  return new Set();
}

function applyOperationUpgrade(upgrade) {
  if (!upgrade || !upgrade.transaction || !upgrade.candidate) return;
  const row = upgrade.transaction;
  const candidate = upgrade.candidate;
  row.logIndex = readStoredFieldText(candidate.logIndex);
  row.txIndex = readStoredFieldText(candidate.txIndex);
  const order = readOptionalNumberField(candidate.operationOrder);
  if (Number.isFinite(order) && order >= 0) row.operationOrder = Math.floor(order);
  rebuildCanonicalOperationAfterIndexChange(row);
}

// `endpointNodeIdsOf` (optional): stands in for getTxEndpointNodeIds, giving the same ids.
function refreshDatasetStatistics(dataset, transactions, endpointNodeIdsOf) {
  const idsOf = endpointNodeIdsOf || getTxEndpointNodeIds;
  const datasetId = String(dataset.id);
  const rows = transactions.filter((tx) => tx && String(tx.datasetId) === datasetId);
  const addresses = new Set();
  // From id -> to ids: pairs counted without a joined key text per row.
  const pairs = new Map();
  let pairCount = 0;
  // Both "a->b" and "a-" + ">b" joined to one text: a pair is told apart by the joined text.
  let joinedPairs = null;
  const tokenCounts = {};
  for (const tx of rows) {
    const fromAddress = normalizeAddress(cleanLabel(tx.fromAddress) || tx.from);
    const toAddress = normalizeAddress(cleanLabel(tx.toAddress) || tx.to);
    if (fromAddress) addresses.add(fromAddress);
    if (toAddress) addresses.add(toAddress);
    const [from, to] = idsOf(tx);
    if (joinedPairs !== null || from.indexOf("->") >= 0 || to.indexOf("->") >= 0) {
      if (joinedPairs === null) {
        joinedPairs = new Set();
        for (const [first, seconds] of pairs) for (const second of seconds) joinedPairs.add(`${first}->${second}`);
      }
      joinedPairs.add(`${from}->${to}`);
    } else if (addDistinctNodePair(pairs, from, to)) {
      pairCount += 1;
    }
    const token = cleanLabel(tx.token) || "UNKNOWN";
    tokenCounts[token] = (tokenCounts[token] || 0) + 1;
  }
  const total = readOptionalNumberField(dataset.rowsTotal);
  dataset.rowsValid = rows.length;
  dataset.rowsSkipped = Math.max(0, (Number.isFinite(total) ? total : 0) - rows.length);
  dataset.uniqueAddresses = addresses.size;
  dataset.uniquePairs = joinedPairs !== null ? joinedPairs.size : pairCount;
  dataset.tokenCounts = tokenCounts;
}

function applyTransactionMergePlan(plan, options) {
  const opts = options && typeof options === "object" ? options : {};
  const model = getDataModelState();
  const empty = { restoredNodeIds: [], restoredEdgeRuleKeys: [], restoredTransactionKeys: [] };
  if (!model || !plan || typeof plan !== "object") return { restored: empty, newTransactions: [] };
  if (!Array.isArray(model.transactions)) model.transactions = [];
  const existingNodeIds = captureExistingNodeIdsForImport(opts);

  const restored = restoreTransactionsInProject(plan.restorableTransactions);
  for (const upgrade of Array.isArray(plan.operationUpgrades) ? plan.operationUpgrades : []) applyOperationUpgrade(upgrade);

  const dataset = opts.dataset && typeof opts.dataset === "object" ? opts.dataset : null;
  const candidates = Array.isArray(plan.newCandidates) ? plan.newCandidates : [];
  const newTransactions = [];
  if (cleanLabel(opts.sourceType).toLowerCase() === "csv" && dataset) {
    const usedIds = new Set();
    for (const tx of model.transactions) if (tx && tx.id !== undefined && tx.id !== null) usedIds.add(String(tx.id));
    const counter = { next: 0 };
    const assigned = new Map();
    const flatNodeIds = new Map();
    const endpointIds = typeof nodeIdentityContextReads === "number" ? new CsvEndpointIdMemo(flatNodeIds) : null;
    candidates.forEach((candidate, index) => {
      const tx = materializeCsvTransactionCandidate(candidate, index, opts, usedIds, counter, assigned, flatNodeIds, endpointIds);
      if (tx) newTransactions.push(tx);
    });
  } else {
    for (const candidate of candidates) if (candidate && typeof candidate === "object") newTransactions.push({ ...candidate });
  }
  for (const tx of newTransactions) model.transactions.push(tx);
  // The new records' end ids, asked for by the default styles and the dataset statistics. Nothing
  // in between changes the recorded chains or networks the ids read.
  const endpointNodeIds = new Map();
  const endpointNodeIdsOf = (tx) => {
    let ids = endpointNodeIds.get(tx);
    if (ids === undefined) {
      ids = getTxEndpointNodeIds(tx);
      endpointNodeIds.set(tx, ids);
    }
    return ids;
  };
  if (newTransactions.length && typeof applyDefaultNodeStylesForTransactions === "function") {
    applyDefaultNodeStylesForTransactions(newTransactions, { existingNodeIds, chainCode: opts.chainCode, endpointNodeIdsOf });
  }
  if (!model.meta || typeof model.meta !== "object") model.meta = {};
  model.meta.totalRows = model.transactions.length;

  if (dataset) {
    if (!Array.isArray(model.datasets)) model.datasets = [];
    const known = model.datasets.some((entry) => entry && String(entry.id) === String(dataset.id));
    if (!known && newTransactions.length) model.datasets.push(dataset);
    const touched = newTransactions.length || restored.restoredNodeIds.length || restored.restoredEdgeRuleKeys.length;
    if (touched) refreshDatasetStatistics(dataset, model.transactions, endpointNodeIdsOf);
  }
  return { restored, newTransactions };
}

function hideNodeInProject(nodeId, options) {
  const opts = options && typeof options === "object" ? options : {};
  if (!cleanLabel(nodeId)) return false;
  const id = normalizeNodeIdentityKey(nodeId, opts.chainCode);
  if (!id) return false;
  ensureProjectMutationMap("hiddenNodes")[id] = {
    deletedAt: new Date().toISOString(),
    reason: cleanLabel(opts.reason) || "user-delete",
  };
  // Maps whose entry under this id stays where it is (see hideNodeKeepingItsEntries).
  const keep = Array.isArray(opts.keepEntriesIn) ? opts.keepEntriesIn : [];
  for (const name of ["manualNodes", "nodeChains", "nodeNetworks", "nodePositions", "nodeStyleOverrides"]) {
    if (keep.includes(name)) continue;
    const map = getDataModelState()[name];
    if (map && typeof map === "object" && Object.prototype.hasOwnProperty.call(map, id)) delete map[id];
  }
  const view = getDataModelState().view;
  if (view && typeof view === "object") {
    if (view.selectedNodeId === id) view.selectedNodeId = null;
  }
  return true;
}

function hideEdgeInProject(from, to, options) {
  const fromId = cleanLabel(from);
  const toId = cleanLabel(to);
  if (!fromId || !toId) return "";
  const opts = options && typeof options === "object" ? options : {};
  const tokenScoped = opts.tokenScoped === true;
  const tokenKey = tokenScoped ? (cleanLabel(opts.tokenKey) || "UNKNOWN") : "";
  const key = buildHiddenEdgeRuleKey(fromId, toId, tokenKey, tokenScoped);
  ensureProjectMutationMap("hiddenEdgeRules")[key] = {
    from: fromId,
    to: toId,
    tokenScoped,
    tokenKey,
    deletedAt: new Date().toISOString(),
  };
  return key;
}

function hideSingleTransactionInProject(tx, options) {
  if (!tx || typeof tx !== "object") return [];
  return hideTransactionInProject(tx, options);
}
