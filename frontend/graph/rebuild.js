"use strict";
// The derived graph: one pass over the project's transactions builds address nodes and
// one aggregated flow per ordered pair of nodes, then hands over to leaf collapse, edge
// texts, placement, trace and selection repair.

const GRAPH_SAMPLE_HASH_LIMIT = 8;
const GRAPH_UNKNOWN_TOKEN = "UNKNOWN";
const GRAPH_CLUSTER_ID_PREFIX = "__cluster__";

function graphCleanText(value) {
  if (value === null || value === undefined || value === false || value === 0) return "";
  return String(value).trim();
}

function graphObjectHasKeys(object) {
  if (!object || typeof object !== "object") return false;
  for (const key in object) {
    if (Object.prototype.hasOwnProperty.call(object, key)) return true;
  }
  return false;
}

function graphHasOwn(object, key) {
  return Boolean(object) && typeof object === "object" && Object.prototype.hasOwnProperty.call(object, key);
}

function isGraphSeenSet(value) {
  return Boolean(value) && typeof value.has === "function" && typeof value.add === "function";
}

// ---- Time window -------------------------------------------------------------------------

function readGraphTimeBounds() {
  const meta = state.meta || {};
  return { min: meta.timeMin, max: meta.timeMax };
}

function isTimeFilterActive() {
  const { min, max } = readGraphTimeBounds();
  return Boolean(state.settings && state.settings.timeFilterEnabled === true)
    && typeof min === "number" && Number.isFinite(min)
    && typeof max === "number" && Number.isFinite(max);
}

function getActiveTimeWindow() {
  const { min, max } = readGraphTimeBounds();
  const minOk = typeof min === "number" && Number.isFinite(min);
  const maxOk = typeof max === "number" && Number.isFinite(max);
  if (!minOk || !maxOk || min === max) return [minOk ? min : 0, maxOk ? max : 0];
  const settings = state.settings || {};
  const startPct = Number.isFinite(Number(settings.timeStartPct)) ? Number(settings.timeStartPct) : 0;
  const endPct = Number.isFinite(Number(settings.timeEndPct)) ? Number(settings.timeEndPct) : 100;
  const span = max - min;
  const a = min + (startPct / 100) * span;
  const b = min + (endPct / 100) * span;
  return a <= b ? [a, b] : [b, a];
}

function getFilteredTransactions() {
  const all = Array.isArray(state.transactions) ? state.transactions : [];
  if (!isTimeFilterActive()) return all.slice();
  const [start, end] = getActiveTimeWindow();
  const out = [];
  for (let i = 0; i < all.length; i += 1) {
    const tx = all[i];
    const t = tx ? tx.timeMs : NaN;
    if (typeof t === "number" && Number.isFinite(t) && t >= start && t <= end) out.push(tx);
  }
  return out;
}

// ---- Inclusion and duplicates ------------------------------------------------------------

function shouldIncludeTransactionInGraph(tx) {
  if (!tx || typeof tx !== "object") return false;
  const hiding = graphObjectHasKeys(state.hiddenTransactions) && typeof isTransactionHiddenInProject === "function";
  return graphIncludesRecord(tx, hiding, normalizeExactDecimalText(tx.valueExact));
}

// The inclusion rule with the hidden-row check decided once per pass and the record's
// normalised exact value given.
function graphIncludesRecord(tx, hiding, exact) {
  if (hiding && isTransactionHiddenInProject(tx)) return false;
  const value = tx.value;
  const finite = typeof value === "number" && Number.isFinite(value);
  if (!exact && !finite) return true;
  if (exact) return exact !== "0";
  return Math.abs(value) > 0;
}

// isTransactionHiddenInProject with the row's hidden keys kept in its facts; storeKeys: the
// own keys of the hidden-transaction store.
function graphRecordHidden(tx, facts, storeKeys) {
  let keys = facts.hiddenKeys;
  if (keys === null) {
    keys = getTransactionHiddenKeys(tx);
    facts.hiddenKeys = keys;
  }
  for (let i = 0; i < keys.length; i += 1) {
    if (storeKeys.has(keys[i])) return true;
  }
  return false;
}

function resolveGraphDuplicateScope(tx) {
  const chainCode = getTransactionEffectiveChainCode(tx);
  const rawNetwork = graphCleanText(tx.networkKey) || graphCleanText(tx.network) || graphCleanText(tx.chain);
  const networkKey = normalizeNodeNetwork(rawNetwork, chainCode);
  return { chainCode, networkKey };
}

function graphTransactionHasIndex(tx) {
  return graphCleanText(tx && tx.logIndex) !== "" || graphCleanText(tx && tx.txIndex) !== "";
}

// The context is {seen, lookup} or the seen set alone. A context may carry `transactions`
// instead of a ready lookup: the lookup is then built over them the first time a rule needs it.
function resolveGraphDuplicateLookup(context) {
  if (!context || isGraphSeenSet(context)) return null;
  if (context.lookup) return context.lookup;
  if (Array.isArray(context.transactions) && typeof buildTransactionMergeLookup === "function") {
    context.lookup = buildTransactionMergeLookup(context.transactions);
    return context.lookup;
  }
  return null;
}

// Hash and source key forms that two transactions share whenever their identity keys can meet.
// lowerHash: the record's hash, cleaned and in lower case.
function looseGraphHash(lowerHash) {
  return lowerHash.startsWith("0x") ? lowerHash.slice(2) : lowerHash;
}

function looseGraphSourceKey(tx) {
  return (graphCleanText(tx.sourceLookupKey) || graphCleanText(tx.key)).toLowerCase();
}

function isGraphShadowCandidate(tx, descriptor) {
  if (graphCleanText(tx.sourceType).toLowerCase() !== "csv" || graphCleanText(tx.operationId)) return false;
  const indexed = descriptor || tx;
  return !graphCleanText(indexed.logIndex) && !graphCleanText(indexed.txIndex);
}

function countGraphKey(counts, key) {
  if (key) counts.set(key, (counts.get(key) || 0) + 1);
}

// What a rebuild derives from one record alone (its hash and source key forms, duplicate scope,
// identity descriptor and key, node ids, token key and chain label) is kept with the record, so
// a rebuild after a hide, a filter step or a style change reads it instead of deriving it
// again. Records are replaced, not edited, when they change; the stamp of the fields the facts
// read still catches an edit in place. Never persisted: the map is keyed by the live record.
// The stamp also holds every other field a row adds to its flow and nodes (dataset, change
// marks) and its operation order fields, so the same facts object means the same contribution
// to the graph and to the operation order (see GraphBuildRecord).
const GRAPH_RECORD_FACTS = new WeakMap();

// The fields the facts read, compared one by one (named reads stay fast).
function graphRecordStamp(tx) {
  return {
    from: tx.from, to: tx.to, fromAddress: tx.fromAddress, toAddress: tx.toAddress, fromNodeId: tx.fromNodeId, toNodeId: tx.toNodeId,
    chainCode: tx.chainCode, chain: tx.chain, networkKey: tx.networkKey, network: tx.network, token: tx.token,
    tokenSymbol: tx.tokenSymbol, tokenCanonical: tx.tokenCanonical, tokenAddress: tx.tokenAddress, tokenDisplay: tx.tokenDisplay,
    mint: tx.mint, txHash: tx.txHash, logIndex: tx.logIndex, txIndex: tx.txIndex, operationId: tx.operationId,
    operation: tx.operation, sourceType: tx.sourceType, sourceLookupKey: tx.sourceLookupKey, key: tx.key, id: tx.id,
    sourceProvider: tx.sourceProvider, value: tx.value, valueExact: tx.valueExact, timeMs: tx.timeMs,
    datasetId: tx.datasetId, changeLikely: tx.changeLikely, changeConfidence: tx.changeConfidence,
    operationStep: tx.operationStep, swapStep: tx.swapStep, operationOrder: tx.operationOrder,
  };
}

function graphRecordFactsCurrent(tx, facts) {
  const s = facts.stamp;
  return tx.from === s.from && tx.to === s.to && tx.fromAddress === s.fromAddress && tx.toAddress === s.toAddress
    && tx.fromNodeId === s.fromNodeId && tx.toNodeId === s.toNodeId && tx.chainCode === s.chainCode && tx.chain === s.chain
    && tx.networkKey === s.networkKey && tx.network === s.network && tx.token === s.token && tx.tokenSymbol === s.tokenSymbol
    && tx.tokenCanonical === s.tokenCanonical && tx.tokenAddress === s.tokenAddress && tx.tokenDisplay === s.tokenDisplay
    && tx.mint === s.mint && tx.txHash === s.txHash && tx.logIndex === s.logIndex && tx.txIndex === s.txIndex
    && tx.operationId === s.operationId && tx.operation === s.operation && tx.sourceType === s.sourceType
    && tx.sourceLookupKey === s.sourceLookupKey && tx.key === s.key && tx.id === s.id && tx.sourceProvider === s.sourceProvider
    && Object.is(tx.value, s.value) && tx.valueExact === s.valueExact && Object.is(tx.timeMs, s.timeMs)
    && Object.is(tx.datasetId, s.datasetId) && tx.changeLikely === s.changeLikely && Object.is(tx.changeConfidence, s.changeConfidence)
    && Object.is(tx.operationStep, s.operationStep) && Object.is(tx.swapStep, s.swapStep) && Object.is(tx.operationOrder, s.operationOrder);
}

function graphRecordFacts(tx) {
  let facts = GRAPH_RECORD_FACTS.get(tx);
  if (facts && graphRecordFactsCurrent(tx, facts)) return facts;
  const stamp = graphRecordStamp(tx);
  const scope = resolveGraphDuplicateScope(tx);
  const lowerHash = graphCleanText(tx.txHash).toLowerCase();
  facts = {
    stamp,
    hash: looseGraphHash(lowerHash),
    // The operation order groups rows by this form (see graphRowOrderFacts).
    lowerHash,
    sourceKey: looseGraphSourceKey(tx),
    exact: normalizeExactDecimalText(tx.valueExact),
    sampleHash: graphCleanText(tx.txHash),
    scope,
    endpointHint: scope.chainCode === "evm" ? scope.networkKey : scope.chainCode,
    richer: graphCleanText(tx.sourceType).toLowerCase() !== "csv" || graphTransactionHasIndex(tx),
    identity: null,
    endpoints: null,
    edgeId: null,
    tokenKey: null,
    chainLabel: null,
    // The keys a hidden-transaction entry of this row is stored under, and the keys of the
    // flow rules that would hide it (null: not read yet).
    hiddenKeys: null,
    ruleKey: null,
    tokenRuleKey: null,
    // The node and flow records of this row's ends and flow (see GraphBuildRecord).
    senderRecord: null,
    receiverRecord: null,
    flowRecord: null,
    // The rows of its loose hash (see GraphHashGroup).
    hashGroup: null,
    // What the operation order reads of the row (see graphRowOrderFacts), made when first read.
    orderFacts: null,
  };
  GRAPH_RECORD_FACTS.set(tx, facts);
  return facts;
}

// The descriptor-based part of a record's facts, built the first time a pass needs it.
function graphRecordIdentity(tx, facts) {
  if (facts.identity) return facts.identity;
  const descriptor = buildGraphDuplicateDescriptor(tx, facts.scope);
  const unknownToken = graphDescriptorHasUnknownToken(tx, facts.scope, descriptor);
  facts.identity = {
    key: graphOperationIdentity(tx, facts.scope, descriptor),
    unknownToken,
    check: isGraphShadowCandidate(tx, descriptor) || unknownToken,
    descriptor,
    pair: descriptor ? `${descriptor.from}|${descriptor.to}` : "",
  };
  return facts.identity;
}

// Builds the duplicate context of one pass: each transaction's identity key, computed once
// (with the scope and descriptor of the rows a check looks for), and a merge lookup over only
// the transactions that a shadow or unknown-token check can meet. A check of a hashed
// transaction looks only under keys that hold its own hash, its source key, or (unindexed) its
// pair under the keys of hashless rows. A check that no other transaction can meet that way
// finds nothing and is left out, and the lookup over the rest gives the matches a lookup over
// all transactions gives.
//
// A row alone under its hash and its source key, in a pass without hashless rows, meets no
// other row: no other identity key can equal its own (equal keys hold equal hashes, and a
// hashed key never equals a hashless one) and none of its checks can find a match. Such a row
// needs neither its descriptor nor its key, only its endpoint chain hint.
// knownFacts (optional): the facts of each transaction, already looked up by the caller.
function prepareGraphDuplicateContext(transactions, knownFacts) {
  const prepared = new Map();
  // facts[i]: the cached facts of transactions[i], looked up once per pass.
  const facts = new Array(transactions.length);
  const context = { seen: new Set(), lookup: null, transactions, prepared, facts, mayHaveRicherRecords: false };
  const hashCounts = new Map();
  const sourceKeyCounts = new Map();
  const hashlessPairs = new Set();
  const checks = [];
  let needsWholeLookup = false;
  const hashes = new Array(transactions.length);
  const sourceKeys = new Array(transactions.length);
  let anyHashless = false;
  for (let i = 0; i < transactions.length; i += 1) {
    const tx = transactions[i];
    if (!tx || typeof tx !== "object") continue;
    const own = knownFacts ? knownFacts[i] : graphRecordFacts(tx);
    facts[i] = own;
    const hash = own.hash;
    const sourceKey = own.sourceKey;
    hashes[i] = hash;
    sourceKeys[i] = sourceKey;
    if (!hash) anyHashless = true;
    countGraphKey(hashCounts, hash);
    countGraphKey(sourceKeyCounts, sourceKey);
  }
  const canSkipAlone = !anyHashless && typeof buildTransactionIdentityDescriptor === "function";
  // Lone rows differ only in their endpoint hint: rows of one hint share one entry.
  const loneEntries = new Map();
  for (let i = 0; i < transactions.length; i += 1) {
    const tx = transactions[i];
    if (!tx || typeof tx !== "object") continue;
    const own = facts[i];
    if (!context.mayHaveRicherRecords && own.richer) context.mayHaveRicherRecords = true;
    const scope = own.scope;
    const hash = hashes[i];
    if (canSkipAlone && hashCounts.get(hash) === 1 && (sourceKeys[i] === "" || sourceKeyCounts.get(sourceKeys[i]) === 1)) {
      const hint = own.endpointHint;
      let lone = loneEntries.get(hint);
      if (!lone) {
        lone = {
          key: "", unknownToken: false, scope: null, descriptor: null, hash: "", sourceKey: "", pair: "",
          meets: false, endpointHint: hint, logIndex: undefined, txIndex: undefined, lone: true,
        };
        loneEntries.set(hint, lone);
      }
      prepared.set(tx, lone);
      continue;
    }
    const identity = graphRecordIdentity(tx, own);
    const { descriptor, unknownToken, check } = identity;
    // Only checks keep their descriptor; every other row needs its identity key alone.
    const entry = {
      key: identity.key,
      unknownToken,
      scope: check ? scope : null,
      descriptor: check ? descriptor : null,
      hash,
      sourceKey: sourceKeys[i],
      pair: descriptor && (check || !hash) ? identity.pair : "",
      meets: check,
      // The endpoint chain hint, from the scope already resolved (empty: resolve it again).
      endpointHint: own.endpointHint,
      logIndex: descriptor ? descriptor.logIndex : undefined,
      txIndex: descriptor ? descriptor.txIndex : undefined,
      lone: false,
    };
    prepared.set(tx, entry);
    if (!hash) hashlessPairs.add(entry.pair);
    if (!check) continue;
    checks.push(entry);
    if (!hash || !descriptor) needsWholeLookup = true;
  }
  if (needsWholeLookup) {
    context.wholeLookup = true;
    return context;
  }
  const meetingHashes = new Set();
  const meetingSourceKeys = new Set();
  const pairs = new Set();
  for (const entry of checks) {
    const sharedSourceKey = entry.sourceKey !== "" && sourceKeyCounts.get(entry.sourceKey) > 1;
    entry.meets = hashCounts.get(entry.hash) > 1 || sharedSourceKey || hashlessPairs.has(entry.pair);
    if (!entry.meets) continue;
    meetingHashes.add(entry.hash);
    if (entry.sourceKey) meetingSourceKeys.add(entry.sourceKey);
    pairs.add(entry.pair);
  }
  if (meetingHashes.size === 0) {
    context.transactions = null;
    return context;
  }
  const meeting = [];
  for (let i = 0; i < transactions.length; i += 1) {
    const entry = prepared.get(transactions[i]);
    if (!entry || entry.lone) continue;
    if (entry.hash ? meetingHashes.has(entry.hash) : pairs.has(entry.pair)) meeting.push(transactions[i]);
    else if (entry.sourceKey !== "" && meetingSourceKeys.has(entry.sourceKey)) meeting.push(transactions[i]);
  }
  context.transactions = meeting;
  return context;
}

// The identity descriptor of one transaction under its duplicate scope, built once and shared
// by the identity key, the shadow rule and the unknown-token rule.
function buildGraphDuplicateDescriptor(tx, scope) {
  return typeof buildTransactionIdentityDescriptor === "function" ? buildTransactionIdentityDescriptor(tx, scope) : null;
}

function graphOperationIdentity(tx, scope, descriptor) {
  if (descriptor && typeof canonicalIdentityFromDescriptor === "function" && typeof getTransactionAuthoritativeAssetIdentity === "function") {
    const asset = getTransactionAuthoritativeAssetIdentity(tx, descriptor.chainCode);
    return canonicalIdentityFromDescriptor(descriptor, asset || undefined);
  }
  return buildTransactionOperationIdentity(tx, scope);
}

function graphDescriptorHasUnknownToken(tx, scope, descriptor) {
  if (descriptor && Array.isArray(descriptor.tokenVariants)) {
    return descriptor.tokenVariants.length === 1 && descriptor.tokenVariants[0] === GRAPH_UNKNOWN_TOKEN;
  }
  return typeof transactionIdentityHasUnknownToken === "function" && transactionIdentityHasUnknownToken(tx, scope);
}

function findGraphDuplicateMatches(tx, scope, descriptor, lookup) {
  const options = { ...scope, excludeTransaction: tx };
  const found = descriptor && typeof findMatchingWithDescriptor === "function"
    ? findMatchingWithDescriptor(tx, descriptor, lookup, options)
    : findMatchingProjectTransactions(tx, lookup, options);
  return (found && found.matches) || [];
}

function shouldSkipDuplicateGraphTransaction(tx, identityContext) {
  if (!tx || typeof tx !== "object") return false;
  if (typeof buildTransactionOperationIdentity !== "function") return false;
  const seen = isGraphSeenSet(identityContext) ? identityContext : identityContext && identityContext.seen;
  if (!isGraphSeenSet(seen)) return false;
  const ready = identityContext.prepared instanceof Map ? identityContext.prepared.get(tx) : null;
  let scope = ready ? ready.scope : null;
  let descriptor = ready ? ready.descriptor : null;
  if (!ready) {
    scope = resolveGraphDuplicateScope(tx);
    descriptor = buildGraphDuplicateDescriptor(tx, scope);
  }
  const key = ready ? ready.key : graphOperationIdentity(tx, scope, descriptor);
  if (!key) return false;
  if (seen.has(key)) return true;
  seen.add(key);
  if (seen === identityContext || typeof findMatchingProjectTransactions !== "function") return false;
  if (ready && !ready.meets) return false;

  // A bare CSV row shadowed by a richer record of the same operation.
  if (identityContext.mayHaveRicherRecords !== false && isGraphShadowCandidate(tx, descriptor)) {
    const lookup = resolveGraphDuplicateLookup(identityContext);
    if (lookup) {
      for (const match of findGraphDuplicateMatches(tx, scope, descriptor, lookup)) {
        if (match === tx || !match) continue;
        if (graphCleanText(match.sourceType).toLowerCase() !== "csv" || graphTransactionHasIndex(match)) return true;
      }
    }
  }

  // A row without a token that another, token-bearing record of one operation already covers.
  if (graphDescriptorHasUnknownToken(tx, scope, descriptor)) {
    const lookup = resolveGraphDuplicateLookup(identityContext);
    if (lookup && lookup.metadataAgnostic) {
      const matches = findGraphDuplicateMatches(tx, scope, descriptor, lookup).filter((match) => {
        if (!match || match === tx) return false;
        const known = identityContext.prepared instanceof Map ? identityContext.prepared.get(match) : null;
        if (known) return !known.unknownToken;
        const matchScope = resolveGraphDuplicateScope(match);
        return !graphDescriptorHasUnknownToken(match, matchScope, buildGraphDuplicateDescriptor(match, matchScope));
      });
      if (matches.length > 0 && typeof countDistinctTransactionOperations === "function"
        && countDistinctTransactionOperations(matches) === 1) {
        return true;
      }
    }
  }
  return false;
}

function formatTronRepeatAmount(tx) {
  const exact = normalizeExactDecimalText(tx.valueExact);
  if (exact) return exact;
  const value = tx.value;
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  let text = value.toFixed(12);
  if (text.includes(".")) text = text.replace(/0+$/, "").replace(/\.$/, "");
  return text;
}

// prepared: the row's entry of the duplicate context, whose descriptor indexes stand in for a
// fresh tron descriptor when the row names its chain (the chain then does not depend on scope).
function shouldSkipDuplicateTronSemanticTransfer(tx, seenSet, prepared) {
  if (!tx || typeof tx !== "object" || !isGraphSeenSet(seenSet)) return false;
  const chain = normalizeNodeChain(tx.chainCode) || normalizeNodeChain(tx.chain);
  if (chain !== "tron") return false;
  const hash = graphCleanText(tx.txHash).toLowerCase();
  if (!hash) return false;
  const from = normalizeAddress(graphCleanText(tx.from) || graphCleanText(tx.fromAddress));
  const to = normalizeAddress(graphCleanText(tx.to) || graphCleanText(tx.toAddress));
  if (!from || !to) return false;
  const token = (typeof getTransactionAuthoritativeAssetIdentity === "function" ? getTransactionAuthoritativeAssetIdentity(tx, "tron") : "")
    || graphCleanText(tx.token) || graphCleanText(tx.tokenSymbol) || GRAPH_UNKNOWN_TOKEN;
  const amount = formatTronRepeatAmount(tx);
  if (!amount) return false;
  const time = typeof tx.timeMs === "number" && Number.isFinite(tx.timeMs) ? String(Math.floor(tx.timeMs / 1000)) : "";
  const reuse = prepared && prepared.logIndex !== undefined && normalizeNodeChain(tx.chainCode) !== "";
  // Only the indexes are read: a lone row's entry holds none, and they alone are built for it.
  const descriptor = reuse ? prepared
    : buildTransactionIdentityIndexes(tx, { chainCode: "tron" });
  const indexes = [graphCleanText(descriptor && descriptor.logIndex), graphCleanText(descriptor && descriptor.txIndex)].filter(Boolean).join(":");
  const key = [hash, from, to, token, amount, time, indexes].join("|");
  if (seenSet.has(key)) return true;
  seenSet.add(key);
  return false;
}

// ---- Tokens and change outputs -----------------------------------------------------------

const GRAPH_EVM_ADDRESS_LABEL = /^0x[0-9a-f]{6,}$/i;
const GRAPH_EVM_SHORT_LABEL = /^0x[0-9a-f]{4,}\.\.\.[0-9a-f]{4}$/i;
const GRAPH_TRON_ADDRESS_LABEL = /^[Tt][1-9A-Za-z]{20,}$/;
const GRAPH_BASE58_LABEL = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;
const GRAPH_BASE58_SHORT_LABEL = /^[1-9A-HJ-NP-Za-km-z]{4,8}\.\.\.[1-9A-HJ-NP-Za-km-z]{4,8}$/;

function isGraphFallbackTokenLabel(label, chainCode) {
  const text = graphCleanText(label);
  if (!text) return true;
  if (text.toUpperCase() === GRAPH_UNKNOWN_TOKEN) return true;
  if (GRAPH_EVM_ADDRESS_LABEL.test(text) || GRAPH_EVM_SHORT_LABEL.test(text)) return true;
  const chain = normalizeNodeChain(chainCode);
  if (chain === "tron" && GRAPH_TRON_ADDRESS_LABEL.test(text)) return true;
  if (chain === "solana") {
    if (GRAPH_BASE58_LABEL.test(text) || GRAPH_BASE58_SHORT_LABEL.test(text)) return true;
    if (typeof isLikelySolanaAddress === "function" && isLikelySolanaAddress(text)) return true;
  }
  return false;
}

function resolveGraphTransactionTokenKey(tx) {
  if (!tx || typeof tx !== "object") return GRAPH_UNKNOWN_TOKEN;
  const chain = normalizeNodeChain(graphCleanText(tx.chainCode) || graphCleanText(tx.chain) || graphCleanText(tx.networkKey));
  const raw = graphCleanText(tx.token) || graphCleanText(tx.tokenCanonical) || graphCleanText(tx.tokenAddress)
    || graphCleanText(tx.mint) || graphCleanText(tx.tokenSymbol) || GRAPH_UNKNOWN_TOKEN;
  const symbol = graphCleanText(tx.tokenSymbol);
  const display = graphCleanText(tx.tokenDisplay);
  let chosen = "";
  if (symbol && !isGraphFallbackTokenLabel(symbol, chain)) chosen = symbol;
  else if (display && !isGraphFallbackTokenLabel(display, chain)) chosen = display;
  return chosen || raw;
}

function isLikelyBitcoinChangeTransaction(tx) {
  if (!tx || tx.changeLikely !== true) return false;
  const confidence = tx.changeConfidence;
  if (typeof confidence !== "number" || !Number.isFinite(confidence) || confidence < 1) return false;
  const chain = getTransactionEffectiveChainCode(tx);
  if (chain) return chain === "bitcoin";
  return (graphCleanText(tx.token) || graphCleanText(tx.tokenSymbol)).toUpperCase() === "BTC";
}

// ---- Nodes and edges ---------------------------------------------------------------------

// What a node id alone decides, kept by id across rebuilds: its address, the chain its parts
// name, and its explicit chain where the id itself settles it (explicit null: the explicit
// chain reads the project's node chains, so it is asked for each time).
let graphNodeIdFacts = new Map();
const GRAPH_NODE_ID_FACTS_LIMIT = 1000000;

function readGraphNodeIdFacts(id) {
  let facts = graphNodeIdFacts.get(id);
  if (facts) return facts;
  const parts = typeof splitNodeIdentity === "function" ? splitNodeIdentity(id) : null;
  let explicit = null;
  if (typeof cleanLabel === "function" && typeof isBridgeNodeIdentity === "function" && typeof splitNodeIdentity === "function"
    && typeof getExplicitNodeChain === "function") {
    // The id-only steps of getExplicitNodeChain.
    const text = cleanLabel(id);
    if (!text || isBridgeNodeIdentity(text)) explicit = "";
    else {
      const direct = splitNodeIdentity(text);
      if (direct) explicit = direct.chain;
    }
  }
  facts = { address: normalizeAddress(id), partsChain: (parts && parts.chain) || "", explicit };
  if (graphNodeIdFacts.size >= GRAPH_NODE_ID_FACTS_LIMIT) graphNodeIdFacts = new Map();
  graphNodeIdFacts.set(id, facts);
  return facts;
}

function graphExplicitNodeChain(id) {
  if (typeof getExplicitNodeChain !== "function") return "";
  if (typeof id !== "string") return getExplicitNodeChain(id);
  const explicit = readGraphNodeIdFacts(id).explicit;
  return explicit === null ? getExplicitNodeChain(id) : explicit;
}

function resolveGraphNodeChain(id) {
  const explicit = graphExplicitNodeChain(id);
  if (explicit) return explicit;
  if (typeof id !== "string") {
    const parts = typeof splitNodeIdentity === "function" ? splitNodeIdentity(id) : null;
    return (parts && parts.chain) || "";
  }
  return readGraphNodeIdFacts(id).partsChain;
}

// A zero read from a Float64Array is a boxed double, so the position fields of the first node
// hold doubles from the start: placement writes doubles, and a field that began as a small
// integer would be widened on first such write, moving every node of the graph to a new shape.
const GRAPH_NODE_ORIGIN = new Float64Array(1);

// One graph node. A class gives every node of a rebuild one shape; the own fields, their order
// and their values are those readers (and a JSON copy) see.
class GraphNode {
  constructor(id, address, chainCode, virtual) {
    this.id = id;
    this.address = address;
    this.chainCode = chainCode;
    this.virtual = virtual;
    this.virtualLabel = "";
    this.virtualMembers = 0;
    this.virtualMemberAddresses = [];
    this.datasets = new Set();
    this.inTx = 0;
    this.outTx = 0;
    this.inDegree = 0;
    this.outDegree = 0;
    this.userLabel = "";
    this.csvLabel = "";
    this.apiLabel = "";
    this.times = [];
    this.x = GRAPH_NODE_ORIGIN[0];
    this.y = GRAPH_NODE_ORIGIN[0];
  }
}

function ensureGraphNode(nodes, id, virtual) {
  let node = nodes.get(id);
  if (node) return node;
  const isVirtual = Boolean(virtual);
  node = new GraphNode(
    id,
    isVirtual ? "" : typeof id === "string" ? readGraphNodeIdFacts(id).address : normalizeAddress(id),
    isVirtual ? "" : resolveGraphNodeChain(id),
    isVirtual,
  );
  nodes.set(id, node);
  return node;
}

// The tallies of a flow, by index: value per token, transfers per token, transfers per chain
// and the per-dataset tally objects.
const GRAPH_TALLY_VALUE_BY_TOKEN = 0;
const GRAPH_TALLY_TOKEN_COUNTS = 1;
const GRAPH_TALLY_CHAIN_COUNTS = 2;
const GRAPH_TALLY_BY_DATASET = 3;

function graphSameTallyKey(a, b) {
  return a === b || (a !== a && b !== b);
}

// One aggregated flow. Most flows carry one token, one chain and one dataset, so each tally
// keeps its first key and value in plain fields and makes its Map only for a second key or when
// a reader asks for `valueByToken`, `tokenCounts`, `chainCounts` or `byDataset`: four Maps per
// flow were most of a rebuild's allocations. Once made, the Map is the tally.
class GraphEdge {
  // Per tally (by index): the lone key (undefined: none), its value, and the Map once made.
  #key0 = undefined;
  #key1 = undefined;
  #key2 = undefined;
  #key3 = undefined;
  #value0 = undefined;
  #value1 = undefined;
  #value2 = undefined;
  #value3 = undefined;
  #map0 = null;
  #map1 = null;
  #map2 = null;
  #map3 = null;
  // The last aggregation pass that met exactly the rows this flow was built from.
  #rowsPass = 0;
  // The operation order its texts were made with (null: not made yet), its amount text (null:
  // not kept), and what the operation order reads of its rows (see graph-analysis).
  #textOrder = null;
  #amountText = null;
  #orderCache = null;
  // The facts of its rows, in row order, as the rebuild that built it met them (null: not
  // built by a rebuild).
  #rowFacts = null;

  constructor(id, from, to, tokenKey) {
    this.id = id;
    this.from = from;
    this.to = to;
    this.tokenKey = tokenKey;
    this.count = 0;
    this.totalValue = 0;
    this.valueCount = 0;
    this.sampleHashes = [];
    this.timeMin = Infinity;
    this.timeMax = -Infinity;
    this.displayToken = "";
    this.displayChain = "";
    this.displayAmountText = "";
    this.displayTimeText = "";
    this.changeLikely = false;
    this.transactions = [];
  }

  rowsCheckedIn() { return this.#rowsPass; }
  markRowsChecked(pass) { this.#rowsPass = pass; }
  textsMadeWith() { return this.#textOrder; }
  markTextsMade(order) { this.#textOrder = order; }
  keptAmountText() { return this.#amountText; }
  keepAmountText(text) { this.#amountText = text; }
  orderCache() { return this.#orderCache; }
  keepOrderCache(cache) { this.#orderCache = cache; }
  rowFacts() { return this.#rowFacts; }
  keepRowFacts(facts) { this.#rowFacts = facts; }

  get valueByToken() { return this.tallyMap(GRAPH_TALLY_VALUE_BY_TOKEN); }
  set valueByToken(map) { this.#giveTally(GRAPH_TALLY_VALUE_BY_TOKEN, map); }
  get tokenCounts() { return this.tallyMap(GRAPH_TALLY_TOKEN_COUNTS); }
  set tokenCounts(map) { this.#giveTally(GRAPH_TALLY_TOKEN_COUNTS, map); }
  get chainCounts() { return this.tallyMap(GRAPH_TALLY_CHAIN_COUNTS); }
  set chainCounts(map) { this.#giveTally(GRAPH_TALLY_CHAIN_COUNTS, map); }
  get byDataset() { return this.tallyMap(GRAPH_TALLY_BY_DATASET); }
  set byDataset(map) { this.#giveTally(GRAPH_TALLY_BY_DATASET, map); }

  // A tally given from outside: the texts are made again.
  #giveTally(which, map) {
    this.#textOrder = null;
    this.#amountText = null;
    this.#setTally(which, undefined, undefined, map);
  }

  #setTally(which, key, value, map) {
    switch (which) {
      case 0: this.#key0 = key; this.#value0 = value; this.#map0 = map; break;
      case 1: this.#key1 = key; this.#value1 = value; this.#map1 = map; break;
      case 2: this.#key2 = key; this.#value2 = value; this.#map2 = map; break;
      default: this.#key3 = key; this.#value3 = value; this.#map3 = map; break;
    }
  }

  #setValue(which, value) {
    switch (which) {
      case 0: this.#value0 = value; break;
      case 1: this.#value1 = value; break;
      case 2: this.#value2 = value; break;
      default: this.#value3 = value; break;
    }
  }

  // The Map of a tally if it has one (null: the tally is empty or holds its lone entry).
  madeTallyMap(which) {
    switch (which) {
      case 0: return this.#map0;
      case 1: return this.#map1;
      case 2: return this.#map2;
      default: return this.#map3;
    }
  }

  // The lone entry of a tally without a Map (key undefined: the tally is empty).
  loneTallyKey(which) {
    switch (which) {
      case 0: return this.#key0;
      case 1: return this.#key1;
      case 2: return this.#key2;
      default: return this.#key3;
    }
  }

  loneTallyValue(which) {
    switch (which) {
      case 0: return this.#value0;
      case 1: return this.#value1;
      case 2: return this.#value2;
      default: return this.#value3;
    }
  }

  // The tally as a Map, made from its lone entry the first time it is asked for.
  tallyMap(which) {
    let map = this.madeTallyMap(which);
    if (!map) {
      map = new Map();
      const key = this.loneTallyKey(which);
      if (key !== undefined) map.set(key, this.loneTallyValue(which));
      this.#setTally(which, undefined, undefined, map);
    }
    return map;
  }

  // Adds to a numeric tally the way `map.set(key, (map.get(key) || 0) + amount)` does.
  addTally(which, key, amount) {
    const map = this.madeTallyMap(which);
    if (map) {
      map.set(key, (map.get(key) || 0) + amount);
      return;
    }
    const lone = this.loneTallyKey(which);
    if (lone === undefined) this.#setTally(which, key, 0 + amount, null);
    else if (graphSameTallyKey(lone, key)) this.#setValue(which, (this.loneTallyValue(which) || 0) + amount);
    else this.tallyMap(which).set(key, 0 + amount);
  }

  // The {count, totalValue} tally of one dataset, made on first use.
  datasetTally(datasetId) {
    const map = this.#map3;
    const lone = this.#key3;
    if (!map && lone !== undefined && graphSameTallyKey(lone, datasetId)) return this.#value3;
    let tally = map ? map.get(datasetId) : undefined;
    if (tally) return tally;
    tally = { count: 0, totalValue: 0 };
    if (!map && lone === undefined) this.#setTally(GRAPH_TALLY_BY_DATASET, datasetId, tally, null);
    else this.tallyMap(GRAPH_TALLY_BY_DATASET).set(datasetId, tally);
    return tally;
  }
}

function createGraphEdge(id, from, to, tokenKey) {
  return new GraphEdge(id, from, to, tokenKey);
}

function graphEndpointAddress(tx, side) {
  return side === "from"
    ? graphCleanText(tx.fromAddress) || graphCleanText(tx.from)
    : graphCleanText(tx.toAddress) || graphCleanText(tx.to);
}

function isBitcoinImportClusterSide(tx, side) {
  if (tx.bitcoinImportCluster !== true) return false;
  const members = side === "from" ? tx.fromClusterMembers : tx.toClusterMembers;
  return Array.isArray(members) && members.length > 0;
}

function isXrplSettlementSide(tx, side) {
  if (tx.chainCode !== "xrp") return false;
  const kind = tx.operation && tx.operation.source ? tx.operation.source.kind : "";
  if (kind !== "ledger_balance_change") return false;
  return normalizeAddress(graphEndpointAddress(tx, side)).startsWith("xrpl-settlement:");
}

// memberSets: WeakMap node -> Set of its member addresses, kept for one rebuild.
function hydrateImportClusterNode(node, tx, side, memberSets) {
  const raw = side === "from" ? tx.fromClusterMembers : tx.toClusterMembers;
  if (!Array.isArray(raw)) return;
  const members = [];
  const fresh = new Set();
  for (const value of raw) {
    const address = normalizeAddress(value);
    if (!address || fresh.has(address)) continue;
    fresh.add(address);
    members.push(address);
  }
  if (members.length === 0) return;
  const rawCount = Math.floor(Number(side === "from" ? tx.fromClusterCount : tx.toClusterCount));
  const count = Math.max(members.length, Number.isFinite(rawCount) && rawCount > 0 ? rawCount : 0);
  node.virtual = true;
  node.address = "";
  node.chainCode = "";
  node.virtualLabel = graphCleanText(side === "from" ? tx.fromClusterLabel : tx.toClusterLabel) || (side === "from" ? "[inputs]" : "[outputs]");
  node.virtualMembers = Math.max(Number(node.virtualMembers) || 0, count);
  node.leafClusterKey = node.leafClusterKey || node.id;
  node.importClusterLocked = true;
  let known = memberSets.get(node);
  if (!known) {
    const list = [];
    known = new Set();
    for (const value of node.virtualMemberAddresses || []) {
      const address = normalizeAddress(value);
      if (!address || known.has(address)) continue;
      known.add(address);
      list.push(address);
    }
    node.virtualMemberAddresses = list;
    memberSets.set(node, known);
  }
  for (const address of members) {
    if (known.has(address)) continue;
    known.add(address);
    node.virtualMemberAddresses.push(address);
  }
}

function pruneHiddenNodes(nodes, edges) {
  const hidden = state.hiddenNodes;
  if (!graphObjectHasKeys(hidden)) return false;
  let removed = false;
  // A few ids are hidden among many nodes: each hidden id is looked up instead.
  const hiddenIds = Object.keys(hidden);
  if (hiddenIds.length < nodes.size) {
    for (let i = 0; i < hiddenIds.length; i += 1) if (nodes.delete(hiddenIds[i])) removed = true;
  } else {
    for (const id of nodes.keys()) {
      if (graphHasOwn(hidden, id)) {
        nodes.delete(id);
        removed = true;
      }
    }
  }
  if (!removed) return false;
  // A Map goes on over what is left of it when entries are deleted along the way.
  for (const [id, edge] of edges) {
    if (!nodes.has(edge.from) || !nodes.has(edge.to)) edges.delete(id);
  }
  return true;
}

// The node map the last rebuild folded (null: none).
let graphLastFoldInput = null;

// The node map whose degrees the nodes hold, written by the last rebuild (null: none).
let graphDegreesFor = null;

function applyNodeDegrees(nodes, edges) {
  for (const node of nodes.values()) {
    node.inDegree = 0;
    node.outDegree = 0;
  }
  for (const edge of edges.values()) {
    const from = nodes.get(edge.from);
    const to = nodes.get(edge.to);
    if (!from || !to) continue;
    from.outDegree += 1;
    to.inDegree += 1;
  }
}

// The id sets of the last rebuild: a graph with the same ids in the same order shares them,
// one with mostly the same ids gets them edited (no reader changes them, nor keeps them from
// one graph to the next).
let graphLastVisibleSets = null;

function graphSetHoldsKeys(set, keys, map) {
  if (!set || set.size !== map.size) return false;
  let k = 0;
  for (const key of map.keys()) {
    if (keys[k] !== key) return false;
    k += 1;
  }
  return true;
}

// The last keys that the new keys (distinct, in order) leave out, or null when the new keys are
// not the last ones with some taken out.
function graphKeysTakenOut(lastKeys, keys) {
  const gone = [];
  let k = 0;
  for (let i = 0; i < lastKeys.length; i += 1) {
    if (k < keys.length && lastKeys[i] === keys[k]) k += 1;
    else gone.push(lastKeys[i]);
  }
  return k === keys.length ? gone : null;
}

// The set of the last keys given the new keys in their order, edited after the part both share
// when that is most of them (a Set keeps the place of a key it is given again); else a new set.
function graphSetToKeys(set, lastKeys, keys) {
  // Keys only taken out (a hide): the set drops them wherever they stood and keeps its order.
  if (set !== null && keys.length < lastKeys.length && keys.length >= lastKeys.length / 2) {
    const gone = graphKeysTakenOut(lastKeys, keys);
    if (gone !== null) {
      for (let i = 0; i < gone.length; i += 1) set.delete(gone[i]);
      return set;
    }
  }
  let shared = 0;
  const most = Math.min(lastKeys.length, keys.length);
  while (shared < most && lastKeys[shared] === keys[shared]) shared += 1;
  if (set === null || shared < keys.length / 2 || shared < lastKeys.length / 2) return new Set(keys);
  for (let i = shared; i < lastKeys.length; i += 1) set.delete(lastKeys[i]);
  for (let i = shared; i < keys.length; i += 1) set.add(keys[i]);
  return set;
}

function computeVisibleSets(nodes, edges) {
  const last = graphLastVisibleSets;
  const sameNodes = last !== null && graphSetHoldsKeys(last.visibleNodeIds, last.nodeKeys, nodes);
  const sameEdges = last !== null && graphSetHoldsKeys(last.visibleEdgeIds, last.edgeKeys, edges);
  if (sameNodes && sameEdges) return { visibleNodeIds: last.visibleNodeIds, visibleEdgeIds: last.visibleEdgeIds };
  const nodeKeys = sameNodes ? last.nodeKeys : Array.from(nodes.keys());
  const edgeKeys = sameEdges ? last.edgeKeys : Array.from(edges.keys());
  const visibleNodeIds = sameNodes ? last.visibleNodeIds : graphSetToKeys(last && last.visibleNodeIds, last ? last.nodeKeys : [], nodeKeys);
  const visibleEdgeIds = sameEdges ? last.visibleEdgeIds : graphSetToKeys(last && last.visibleEdgeIds, last ? last.edgeKeys : [], edgeKeys);
  graphLastVisibleSets = { visibleNodeIds, visibleEdgeIds, nodeKeys, edgeKeys };
  return { visibleNodeIds, visibleEdgeIds };
}

function graphAttributionLedgerHasEvidence() {
  if (typeof attributionLedgerOf !== "function") return true;
  const ledger = attributionLedgerOf();
  if (!ledger || !ledger.versions) return false;
  for (const _ in ledger.subjects) return true;
  return false;
}

function applyGraphNodeLabels(nodes) {
  const labels = state.labels && typeof state.labels === "object" ? state.labels : {};
  const csvLabels = state.csvLabels && typeof state.csvLabels === "object" ? state.csvLabels : {};
  // A lookup in an empty label map finds nothing: most projects carry few or no labels.
  const resolving = typeof resolveLocalLabel === "function";
  const labelsPresent = resolving && graphObjectHasKeys(labels);
  // A ledger without evidence labels no node: the per-node network lookup is skipped then.
  const evidence = graphAttributionLedgerHasEvidence();
  const csvLabelsPresent = graphObjectHasKeys(csvLabels);
  for (const node of nodes.values()) {
    if (node.virtual) continue;
    const id = node.id;
    const explicit = graphExplicitNodeChain(id);
    node.chainCode = explicit || node.chainCode || "";
    node.userLabel = labelsPresent ? resolveLocalLabel(labels, id) || "" : "";
    // Imported labels are read from state.csvLabels: an empty map labels no node.
    if (!csvLabelsPresent) node.csvLabel = "";
    else if (typeof resolveImportedLabelForAddress === "function") node.csvLabel = resolveImportedLabelForAddress(id) || "";
    else node.csvLabel = resolving ? resolveLocalLabel(csvLabels, id) || "" : "";
    if (typeof resolveSavedAttributionLabelForAddress === "function" && evidence) {
      const networkKey = typeof getExplicitNodeNetwork === "function" ? getExplicitNodeNetwork(id, node.chainCode) : "";
      node.apiLabel = resolveSavedAttributionLabelForAddress(node.address, { chainCode: node.chainCode, networkKey }) || "";
    } else {
      node.apiLabel = "";
    }
  }
}

function graphTransactionEndpoints(tx) {
  if (typeof getTxFromNodeId === "function" && typeof getTxToNodeId === "function") {
    return [getTxFromNodeId(tx), getTxToNodeId(tx)];
  }
  return [graphCleanText(tx.fromNodeId) || graphCleanText(tx.from), graphCleanText(tx.toNodeId) || graphCleanText(tx.to)];
}

// Endpoint ids of one rebuild: the same address under the same chain hint resolves once.
// byHint: Map hint -> Map raw endpoint -> node id, kept for one rebuild.
function graphCachedEndpointId(byHint, raw, hint) {
  if (typeof raw !== "string") return normalizeNodeIdentityKey(raw, hint);
  let ids = byHint.get(hint);
  if (!ids) {
    ids = new Map();
    byHint.set(hint, ids);
  }
  let id = ids.get(raw);
  if (id === undefined) {
    id = normalizeNodeIdentityKey(raw, hint);
    ids.set(raw, id);
  }
  return id;
}

function graphPreparedEndpoints(tx, entry, byHint) {
  if (!entry || !entry.endpointHint || typeof normalizeNodeIdentityKey !== "function"
    || typeof getTxFromNodeId !== "function" || typeof getTxToNodeId !== "function") {
    return graphTransactionEndpoints(tx);
  }
  const hint = entry.endpointHint;
  return [
    graphCachedEndpointId(byHint, graphCleanText(tx.fromNodeId) || tx.from, hint),
    graphCachedEndpointId(byHint, graphCleanText(tx.toNodeId) || tx.to, hint),
  ];
}

function graphTransactionChainLabel(tx) {
  const label = typeof getTransactionCanonicalChainLabel === "function" ? getTransactionCanonicalChainLabel(tx) : "";
  if (label) return label;
  if (typeof inferChainLabel === "function") return inferChainLabel(graphEndpointAddress(tx, "from"), graphEndpointAddress(tx, "to")) || "";
  return "";
}

// The duplicate decisions of the last pass: which rows of which list it dropped. They depend
// only on the rows, in order, on what each row holds (its facts object is replaced when a field
// the rules read changes) and on which rows were included, so a pass over the same rows (after
// a hide of a node or a flow, a label or a style change) reuses them instead of matching again.
let graphLastDuplicatePass = null;

function graphDuplicatePassReusable(last, transactions, facts, included) {
  if (!last || last.transactions.length !== transactions.length) return false;
  const rows = last.transactions;
  const lastFacts = last.facts;
  const lastIncluded = last.included;
  for (let i = 0; i < transactions.length; i += 1) {
    if (rows[i] !== transactions[i] || lastFacts[i] !== facts[i] || lastIncluded[i] !== included[i]) return false;
  }
  return true;
}

// dropped[i] = 1 for each included row of the list that repeats a row already counted.
function decideGraphDuplicateDrops(transactions, facts, included, dropped) {
  const duplicateContext = prepareGraphDuplicateContext(transactions, facts);
  const tronSeen = new Set();
  for (let i = 0; i < transactions.length; i += 1) {
    if (!included[i]) continue;
    const tx = transactions[i];
    if (shouldSkipDuplicateGraphTransaction(tx, duplicateContext)
      || shouldSkipDuplicateTronSemanticTransfer(tx, tronSeen, duplicateContext.prepared.get(tx))) {
      dropped[i] = 1;
    }
  }
  return duplicateContext;
}

// The rows of one loose hash, as the last pass that decided them met them: their facts,
// inclusion and drops in pass order. When no row of a pass lacks a hash and each source key
// stays within one hash, rows of different hashes never meet: no identity key, tron repeat key
// or lookup match joins them (see prepareGraphDuplicateContext). The drops of a hash then
// depend only on its own rows, so a pass keeps those of every hash whose rows are as they
// were, and matches only the rows of the others (a window step changes a few at its ends).
class GraphHashGroup {
  constructor() {
    // Made when the group is first decided (a hash of one row never is): the facts of its rows
    // (each facts object belongs to one record) and per row 1 if included, plus 2 if dropped.
    this.facts = null;
    this.marks = null;
    this.pass = 0;
    // In a pass: its rows, the cursor over the last rows, whether they are all met so far,
    // and the cursor over the kept drops.
    this.count = 0;
    this.k = 0;
    this.same = true;
    this.j = 0;
    // The pass that last decided it.
    this.filled = 0;
    this.gone = false;
  }
}

let graphHashGroups = new Map();
let graphHashGroupPass = 0;
// Source key -> [pass, hash group] of the pass that last met it.
let graphSourceKeyGroups = new Map();

function graphHashGroupOf(facts) {
  let group = facts.hashGroup;
  if (group && !group.gone) return group;
  group = graphHashGroups.get(facts.hash);
  if (!group) {
    group = new GraphHashGroup();
    graphHashGroups.set(facts.hash, group);
  }
  facts.hashGroup = group;
  return group;
}

// Drops by hash group, or null where the pass does not split into hash groups (a hashless row,
// a source key over two hashes, a lookup over all rows): the caller decides them all.
function resolveGraphDuplicateDropsByHash(transactions, facts, included) {
  const count = transactions.length;
  const pass = ++graphHashGroupPass;
  const groups = [];
  for (let i = 0; i < count; i += 1) {
    const own = facts[i];
    if (own === undefined) continue;
    if (own.hash === "") return null;
    const group = graphHashGroupOf(own);
    if (group.pass !== pass) {
      group.pass = pass;
      group.count = 0;
      group.k = 0;
      group.j = 0;
      group.same = true;
      groups.push(group);
    }
    group.count += 1;
    if (group.same) {
      const k = group.k;
      const known = group.facts;
      if (known !== null && known[k] === own && (group.marks[k] & 1) === included[i]) group.k = k + 1;
      else group.same = false;
    }
    if (own.sourceKey !== "") {
      const seen = graphSourceKeyGroups.get(own.sourceKey);
      if (seen && seen[0] === pass) {
        if (seen[1] !== group) return null;
      } else {
        graphSourceKeyGroups.set(own.sourceKey, [pass, group]);
      }
    }
  }
  const dropped = new Uint8Array(count);
  // Rows of the groups to decide again, in pass order.
  const rows = [];
  const rowFacts = [];
  const rowIncluded = [];
  const at = [];
  for (let i = 0; i < count; i += 1) {
    const own = facts[i];
    if (own === undefined) continue;
    const group = own.hashGroup;
    // A row alone under its hash (and its source key) meets no other row.
    if (group.count === 1) continue;
    if (group.same && group.k === group.facts.length) {
      dropped[i] = group.marks[group.j] >> 1;
      group.j += 1;
      continue;
    }
    rows.push(transactions[i]);
    rowFacts.push(own);
    rowIncluded.push(included[i]);
    at.push(i);
  }
  if (rows.length > 0) {
    const rowDropped = new Uint8Array(rows.length);
    const context = decideGraphDuplicateDrops(rows, rowFacts, rowIncluded, rowDropped);
    if (context.wholeLookup) return null;
    for (let j = 0; j < rows.length; j += 1) {
      const group = rowFacts[j].hashGroup;
      if (group.filled !== pass) {
        group.filled = pass;
        group.facts = [];
        group.marks = [];
      }
      group.facts.push(rowFacts[j]);
      group.marks.push(rowIncluded[j] | (rowDropped[j] << 1));
      dropped[at[j]] = rowDropped[j];
    }
  }
  if (graphHashGroups.size > 2 * groups.length + 4096) {
    const kept = new Map();
    for (const [hash, group] of graphHashGroups) {
      if (group.pass === pass) kept.set(hash, group);
      else group.gone = true;
    }
    graphHashGroups = kept;
  }
  if (graphSourceKeyGroups.size > 2 * count + 4096) graphSourceKeyGroups = new Map();
  return dropped;
}

// dropped[i] = 1: row i is included but repeats a row already counted.
function resolveGraphDuplicateDrops(transactions, facts, included) {
  const last = graphLastDuplicatePass;
  if (graphDuplicatePassReusable(last, transactions, facts, included)) return last.dropped;
  let dropped = resolveGraphDuplicateDropsByHash(transactions, facts, included);
  if (dropped === null) {
    dropped = new Uint8Array(transactions.length);
    decideGraphDuplicateDrops(transactions, facts, included, dropped);
  }
  // The list is the rebuild's own (getFilteredTransactions): nothing changes it later.
  graphLastDuplicatePass = { transactions, facts, included, dropped };
  return dropped;
}

// ---- Nodes and flows kept between rebuilds ---------------------------------------------

// What one node or flow was built from in the pass that built it: the facts of its rows in
// pass order (a row that starts and ends at one node counts twice there), and for a node the
// aggregate fields that leaf folding overwrites. A pass that meets exactly the same facts for a
// node or a flow keeps its object: the aggregate a fresh build would give is what it holds.
// Anything else (new, fewer or other rows, a cluster or settlement side) gets a fresh object.
class GraphBuildRecord {
  constructor(id) {
    this.id = id;
    this.object = null;
    this.facts = [];
    // Pass of the last visit, the cursor into `facts` during it, and whether it was rebuilt.
    this.pass = 0;
    this.k = 0;
    this.dirty = true;
    // Whether the object may be kept: a flow always, a node without cluster or settlement side.
    this.plain = true;
    // Dropped from its map: facts that still point here look the id up again.
    this.dropped = false;
  }
}

// A node's record also holds the aggregate fields that leaf folding overwrites.
class GraphNodeRecord extends GraphBuildRecord {
  constructor(id) {
    super(id);
    this.plain = false;
    this.chainCode = "";
    this.inTx = 0;
    this.outTx = 0;
    this.datasets = null;
    this.times = null;
  }
}

let graphNodeRecords = new Map();
let graphFlowRecords = new Map();
let graphAggregatePass = 0;

function currentGraphAggregatePass() {
  return graphAggregatePass;
}
// Per row of the last pass: its flow and end records (null: the row made no flow).
let graphRowFlows = [];
let graphRowSenders = [];
let graphRowReceivers = [];

// known: the record the row's facts point to (null: none yet).
function touchGraphRecord(records, touched, id, pass, known) {
  let record = known;
  if (record === null || record.dropped) {
    record = records.get(id);
    if (!record) {
      record = records === graphNodeRecords ? new GraphNodeRecord(id) : new GraphBuildRecord(id);
      records.set(id, record);
    }
  }
  if (record.pass !== pass) {
    record.pass = pass;
    record.k = 0;
    record.dirty = record.object === null || !record.plain;
    touched.push(record);
  }
  return record;
}

// Moves the cursor over one more row of the record; a row other than the one built there
// marks the record for a rebuild.
function stepGraphRecord(record, facts) {
  if (record.dirty) return;
  if (record.facts[record.k] === facts) record.k += 1;
  else record.dirty = true;
}

// A kept node gets back the fields a fresh node holds before labels, folding and placement
// write theirs (degrees are written for every node of the graph, see graphDegreesFor).
function resetKeptGraphNode(record) {
  const node = record.object;
  node.chainCode = record.chainCode;
  node.virtual = false;
  node.virtualLabel = "";
  node.virtualMembers = 0;
  if (node.virtualMemberAddresses.length !== 0) node.virtualMemberAddresses = [];
  node.datasets = record.datasets;
  node.inTx = record.inTx;
  node.outTx = record.outTx;
  node.userLabel = "";
  node.csvLabel = "";
  node.apiLabel = "";
  node.times = record.times;
  node.x = 0;
  node.y = 0;
}

// Records not met for a while are dropped once they outnumber the live ones.
function pruneGraphRecords(records, pass, live) {
  if (records.size <= 2 * live + 4096) return records;
  const kept = new Map();
  for (const [id, record] of records) {
    if (record.pass === pass) kept.set(id, record);
    else record.dropped = true;
  }
  return kept;
}

function addGraphNodeRow(node, record, facts, tx, sends) {
  if (sends) node.outTx += 1;
  else node.inTx += 1;
  const datasetId = tx.datasetId;
  if (datasetId !== undefined && datasetId !== null && datasetId !== "") node.datasets.add(datasetId);
  const timeMs = tx.timeMs;
  if (typeof timeMs === "number" && Number.isFinite(timeMs)) node.times.push(timeMs);
  record.facts.push(facts);
}

function addGraphFlowRow(edge, record, facts, tx) {
  const tokenKey = facts.tokenKey;
  edge.count += 1;
  edge.addTally(GRAPH_TALLY_TOKEN_COUNTS, tokenKey, 1);
  const value = tx.value;
  const hasValue = typeof value === "number" && Number.isFinite(value);
  if (hasValue) {
    edge.totalValue += value;
    edge.valueCount += 1;
    edge.addTally(GRAPH_TALLY_VALUE_BY_TOKEN, tokenKey, value);
  }
  const chainLabel = facts.chainLabel;
  if (chainLabel) edge.addTally(GRAPH_TALLY_CHAIN_COUNTS, chainLabel, 1);
  const datasetId = tx.datasetId;
  if (datasetId !== undefined && datasetId !== null && datasetId !== "") {
    const tally = edge.datasetTally(datasetId);
    tally.count += 1;
    if (hasValue) tally.totalValue += value;
  }
  const hash = facts.sampleHash;
  if (hash && edge.sampleHashes.length < GRAPH_SAMPLE_HASH_LIMIT) edge.sampleHashes.push(hash);
  edge.transactions.push(tx);
  if (!edge.changeLikely && tx.changeLikely === true && isLikelyBitcoinChangeTransaction(tx)) edge.changeLikely = true;
  const timeMs = tx.timeMs;
  if (typeof timeMs === "number" && Number.isFinite(timeMs)) {
    if (timeMs < edge.timeMin) edge.timeMin = timeMs;
    if (timeMs > edge.timeMax) edge.timeMax = timeMs;
  }
  record.facts.push(facts);
}

// One side of a row in the rebuilding walk: the node is made at its first row (virtual when
// that side is a cluster or a settlement), then the side's cluster or settlement marks.
function ensureRebuiltGraphNode(record, virtual) {
  let node = record.object;
  if (node === null) {
    node = new GraphNode(
      record.id,
      virtual ? "" : typeof record.id === "string" ? readGraphNodeIdFacts(record.id).address : normalizeAddress(record.id),
      virtual ? "" : resolveGraphNodeChain(record.id),
      virtual,
    );
    record.object = node;
    record.chainCode = node.chainCode;
    record.plain = !virtual;
  }
  return node;
}

function markGraphNodeSide(node, record, tx, side, cluster, settlement, memberSets) {
  if (cluster) hydrateImportClusterNode(node, tx, side, memberSets);
  if (settlement) {
    node.virtualLabel = "XRPL settlement";
    node.importClusterLocked = true;
  }
  if (cluster || settlement) record.plain = false;
}

// The node and flow maps the last pass gave; `pristine` until the rebuild changes them (a
// manual node added, a hidden one taken out). A pass that meets the same flows and the same
// node ids in the same order gives these maps again instead of filling new ones (flows are
// looked up by their map elsewhere, so that map is given again only with the same objects).
// `nodesChanged`: a node object of the maps differs from the pass before.
let graphLastAggregate = null;

// Gives the map the records' ids and objects in their order, when it already holds most of
// them in that order: the keys after the shared part are taken out and the rest put in after
// it (a Map keeps the place of a key it is given again). Null: a new map is cheaper.
function editGraphMapToRecords(map, records) {
  let shared = 0;
  for (const id of map.keys()) {
    if (shared >= records.length || records[shared].id !== id) break;
    shared += 1;
  }
  if (shared < records.length / 2 || shared < map.size / 2) return null;
  if (shared < map.size) {
    const stale = [];
    let k = 0;
    for (const id of map.keys()) {
      if (k >= shared) stale.push(id);
      k += 1;
    }
    for (let i = 0; i < stale.length; i += 1) map.delete(stale[i]);
  }
  for (let i = 0; i < shared; i += 1) {
    const record = records[i];
    if (record.dirty) map.set(record.id, record.object);
  }
  for (let i = shared; i < records.length; i += 1) map.set(records[i].id, records[i].object);
  return map;
}

// sameObjects: the map holds the records' objects in order; otherwise their ids.
function graphMapHoldsRecords(map, records, sameObjects) {
  if (map.size !== records.length) return false;
  let k = 0;
  if (sameObjects) {
    for (const object of map.values()) {
      if (records[k].object !== object) return false;
      k += 1;
    }
    return true;
  }
  for (const id of map.keys()) {
    if (records[k].id !== id) return false;
    k += 1;
  }
  return true;
}

// After the first walk: a record that met fewer rows than it was built from is rebuilt too;
// a kept one is readied by `keep`. True when some record must be rebuilt.
function settleGraphRecords(touched, keep, pass) {
  let rebuilding = false;
  for (let i = 0; i < touched.length; i += 1) {
    const record = touched[i];
    if (!record.dirty && record.k !== record.facts.length) record.dirty = true;
    if (record.dirty) {
      record.object = null;
      record.facts = [];
      rebuilding = true;
    } else {
      keep(record, pass);
    }
  }
  return rebuilding;
}

function markKeptGraphFlow(record, pass) {
  record.object.markRowsChecked(pass);
}

// What the last walk met: its rows with their facts, inclusion and drops, the flow rule keys it
// read (null: none) and the node and flow records in the order it met them. The row arrays
// (graphRowFlows and the others) are that walk's; graphRowNodesBefore[i] and
// graphRowFlowsBefore[i] count the node and flow records it had met before row i.
let graphLastWalk = null;
let graphRowNodesBefore = [];
let graphRowFlowsBefore = [];

function graphSameRuleKeys(last, ruleKeys) {
  if (last === null || ruleKeys === null) return last === ruleKeys;
  if (last.length !== ruleKeys.size) return false;
  for (let i = 0; i < last.length; i += 1) if (!ruleKeys.has(last[i])) return false;
  return true;
}

// How many rows from the start this pass shares with the last walk: the same rows with the same
// facts, inclusion and drop. Under the same flow rules the walk meets over them the same records
// in the same order, each with the same rows (a window step mostly changes the rows at its end).
function graphWalkSharedRows(last, transactions, allFacts, included, dropped, ruleKeys) {
  if (last === null || !graphSameRuleKeys(last.ruleKeys, ruleKeys)) return 0;
  const rows = last.transactions;
  // The very drops of the last walk: the duplicate pass found the same rows, facts and inclusion.
  if (last.dropped === dropped && rows.length === transactions.length) return rows.length;
  const facts = last.facts;
  const lastIncluded = last.included;
  const lastDropped = last.dropped;
  const most = Math.min(rows.length, transactions.length);
  let shared = 0;
  while (shared < most && rows[shared] === transactions[shared] && facts[shared] === allFacts[shared]
    && lastIncluded[shared] === included[shared] && lastDropped[shared] === dropped[shared]) shared += 1;
  return shared;
}

// Leaves the records met over the shared rows as the walk over those rows would: met in this
// pass, in their order, kept unless built afresh each time (a cluster or settlement node), each
// with its cursor past its rows among them (its rows after them in the last walk are counted
// off). Cluster and settlement sides are not in a row's facts: they are read again per row.
function resumeGraphWalk(last, shared, transactions, pass, touchedNodes, touchedFlows) {
  const lists = [last.touchedNodes, last.touchedFlows];
  const targets = [touchedNodes, touchedFlows];
  const counts = [graphRowNodesBefore[shared], graphRowFlowsBefore[shared]];
  for (let l = 0; l < lists.length; l += 1) {
    const records = lists[l];
    const target = targets[l];
    for (let i = 0; i < counts[l]; i += 1) {
      const record = records[i];
      record.pass = pass;
      record.dirty = record.object === null || !record.plain;
      record.k = 0;
      target.push(record);
    }
  }
  const rowFlows = graphRowFlows;
  const rowSenders = graphRowSenders;
  const rowReceivers = graphRowReceivers;
  for (let i = shared; i < last.transactions.length; i += 1) {
    const flow = rowFlows[i];
    if (flow === null) continue;
    if (flow.pass === pass) flow.k += 1;
    if (rowSenders[i].pass === pass) rowSenders[i].k += 1;
    if (rowReceivers[i].pass === pass) rowReceivers[i].k += 1;
  }
  for (let l = 0; l < targets.length; l += 1) {
    const records = targets[l];
    for (let i = 0; i < records.length; i += 1) records[i].k = records[i].facts.length - records[i].k;
  }
  for (let i = 0; i < shared; i += 1) {
    if (rowFlows[i] === null) continue;
    const tx = transactions[i];
    if (tx.bitcoinImportCluster !== true && tx.chainCode !== "xrp") continue;
    if (isBitcoinImportClusterSide(tx, "from") || isXrplSettlementSide(tx, "from")) rowSenders[i].dirty = true;
    if (isBitcoinImportClusterSide(tx, "to") || isXrplSettlementSide(tx, "to")) rowReceivers[i].dirty = true;
  }
}

// The first walk, from row `from` on (the rows before it resumed): sets the order of nodes and
// flows (where each is first met) and steps each record over the rows it meets, which marks
// those not met by exactly the rows they were built from. Fills the row arrays for the second walk.
function walkGraphRows(transactions, from, allFacts, included, dropped, checkRules, ruleKeys, pass, touchedNodes, touchedFlows) {
  const count = transactions.length;
  const endpointIds = new Map();
  const rowFlows = graphRowFlows;
  const rowSenders = graphRowSenders;
  const rowReceivers = graphRowReceivers;
  const nodesBefore = graphRowNodesBefore;
  const flowsBefore = graphRowFlowsBefore;
  if (rowFlows.length > count) {
    rowFlows.length = count;
    rowSenders.length = count;
    rowReceivers.length = count;
  }
  if (nodesBefore.length > count + 1) {
    nodesBefore.length = count + 1;
    flowsBefore.length = count + 1;
  }
  for (let i = from; i < count; i += 1) {
    nodesBefore[i] = touchedNodes.length;
    flowsBefore[i] = touchedFlows.length;
    rowFlows[i] = null;
    if (!included[i] || dropped[i]) continue;
    const tx = transactions[i];
    const facts = allFacts[i];
    if (!facts.endpoints) facts.endpoints = graphPreparedEndpoints(tx, facts, endpointIds);
    const fromId = facts.endpoints[0];
    const toId = facts.endpoints[1];
    if (!fromId || !toId) continue;
    if (facts.tokenKey === null) facts.tokenKey = resolveGraphTransactionTokenKey(tx) || GRAPH_UNKNOWN_TOKEN;
    if (ruleKeys !== null) {
      if (facts.ruleKey === null) facts.ruleKey = buildHiddenEdgeRuleKey(fromId, toId, "", false);
      if (facts.tokenRuleKey === null) facts.tokenRuleKey = buildHiddenEdgeRuleKey(fromId, toId, facts.tokenKey, true);
      if (ruleKeys.has(facts.ruleKey) || ruleKeys.has(facts.tokenRuleKey)) continue;
    } else if (checkRules && isFlowHiddenByRule(fromId, toId, facts.tokenKey)) continue;
    if (facts.chainLabel === null) facts.chainLabel = graphTransactionChainLabel(tx);
    // The flow id is joined once per record and kept with its endpoints. Ids holding "->" can
    // join to the id of another pair: that pair's flow is the one.
    if (facts.edgeId === null) facts.edgeId = `${fromId}->${toId}`;

    const sender = touchGraphRecord(graphNodeRecords, touchedNodes, fromId, pass, facts.senderRecord);
    const receiver = touchGraphRecord(graphNodeRecords, touchedNodes, toId, pass, facts.receiverRecord);
    const flow = touchGraphRecord(graphFlowRecords, touchedFlows, facts.edgeId, pass, facts.flowRecord);
    facts.senderRecord = sender;
    facts.receiverRecord = receiver;
    facts.flowRecord = flow;
    // A cluster or settlement side writes to its node: such nodes are always built afresh.
    if (isBitcoinImportClusterSide(tx, "from") || isXrplSettlementSide(tx, "from")) sender.dirty = true;
    if (isBitcoinImportClusterSide(tx, "to") || isXrplSettlementSide(tx, "to")) receiver.dirty = true;
    stepGraphRecord(sender, facts);
    stepGraphRecord(receiver, facts);
    stepGraphRecord(flow, facts);
    rowFlows[i] = flow;
    rowSenders[i] = sender;
    rowReceivers[i] = receiver;
  }
  nodesBefore[count] = touchedNodes.length;
  flowsBefore[count] = touchedFlows.length;
}

// Aggregates the included transactions into nodes and one edge per ordered pair. A first walk
// sets the order of nodes and flows and finds which of them meet the rows they were built
// from; a second walk builds the others, row by row as one walk would. A pass that repeats the
// last walk skips the first.
function aggregateGraphTransactions(transactions) {
  const count = transactions.length;
  const included = new Uint8Array(count);
  const allFacts = new Array(count);
  const hiding = graphObjectHasKeys(state.hiddenTransactions) && typeof isTransactionHiddenInProject === "function";
  // A row's hidden keys read only fields its facts are stamped with: they are kept with them.
  // The store's keys as a Set: a Set answers a lookup faster than a large plain object.
  const hiddenStore = hiding && typeof getTransactionHiddenKeys === "function" ? new Set(Object.keys(state.hiddenTransactions)) : null;
  for (let i = 0; i < count; i += 1) {
    const tx = transactions[i];
    if (!tx || typeof tx !== "object") continue;
    const facts = graphRecordFacts(tx);
    allFacts[i] = facts;
    if (hiddenStore !== null) {
      if (!graphRecordHidden(tx, facts, hiddenStore) && graphIncludesRecord(tx, false, facts.exact)) included[i] = 1;
    } else if (graphIncludesRecord(tx, hiding, facts.exact)) included[i] = 1;
  }
  const dropped = resolveGraphDuplicateDrops(transactions, allFacts, included);
  const checkRules = graphObjectHasKeys(state.hiddenEdgeRules);
  // The rule keys as a Set; a row's two keys are kept with its facts.
  const ruleKeys = checkRules && typeof buildHiddenEdgeRuleKey === "function" ? new Set(Object.keys(state.hiddenEdgeRules)) : null;
  const pass = ++graphAggregatePass;
  const rowFlows = graphRowFlows;
  const rowSenders = graphRowSenders;
  const rowReceivers = graphRowReceivers;
  const last = graphLastWalk;
  // Rules read through isFlowHiddenByRule are not kept: such a walk is not resumed.
  const rulesKept = ruleKeys !== null || !checkRules;
  const shared = rulesKept ? graphWalkSharedRows(last, transactions, allFacts, included, dropped, ruleKeys) : 0;
  graphLastWalk = null;
  const touchedNodes = [];
  const touchedFlows = [];
  if (shared > 0) resumeGraphWalk(last, shared, transactions, pass, touchedNodes, touchedFlows);
  walkGraphRows(transactions, shared, allFacts, included, dropped, checkRules, ruleKeys, pass, touchedNodes, touchedFlows);
  if (rulesKept) {
    graphLastWalk = {
      transactions, facts: allFacts, included, dropped, ruleKeys: ruleKeys === null ? null : Array.from(ruleKeys), touchedNodes, touchedFlows,
    };
  }

  const rebuildingNodes = settleGraphRecords(touchedNodes, resetKeptGraphNode, pass);
  const rebuilding = settleGraphRecords(touchedFlows, markKeptGraphFlow, pass) || rebuildingNodes;

  if (rebuilding) {
    const memberSets = new WeakMap();
    for (let i = 0; i < count; i += 1) {
      const flow = rowFlows[i];
      if (flow === null) continue;
      const senderRecord = rowSenders[i];
      const receiverRecord = rowReceivers[i];
      if (!flow.dirty && !senderRecord.dirty && !receiverRecord.dirty) continue;
      const tx = transactions[i];
      const facts = allFacts[i];
      if (senderRecord.dirty || receiverRecord.dirty) {
        const fromCluster = isBitcoinImportClusterSide(tx, "from");
        const toCluster = isBitcoinImportClusterSide(tx, "to");
        const fromSettlement = !fromCluster && isXrplSettlementSide(tx, "from");
        const toSettlement = !toCluster && isXrplSettlementSide(tx, "to");
        const sender = senderRecord.dirty ? ensureRebuiltGraphNode(senderRecord, fromCluster || fromSettlement) : null;
        const receiver = receiverRecord.dirty ? ensureRebuiltGraphNode(receiverRecord, toCluster || toSettlement) : null;
        if (sender) markGraphNodeSide(sender, senderRecord, tx, "from", fromCluster, fromSettlement, memberSets);
        if (receiver) markGraphNodeSide(receiver, receiverRecord, tx, "to", toCluster, toSettlement, memberSets);
        if (sender) addGraphNodeRow(sender, senderRecord, facts, tx, true);
        if (receiver) addGraphNodeRow(receiver, receiverRecord, facts, tx, false);
      }
      if (flow.dirty) {
        let edge = flow.object;
        if (edge === null) {
          edge = createGraphEdge(flow.id, facts.endpoints[0], facts.endpoints[1], facts.tokenKey);
          edge.markRowsChecked(pass);
          // The record's facts list grows with the flow's rows (addGraphFlowRow) and stays
          // with them while the flow is kept.
          edge.keepRowFacts(flow.facts);
          flow.object = edge;
        }
        addGraphFlowRow(edge, flow, facts, tx);
      }
    }
    for (let i = 0; i < touchedNodes.length; i += 1) {
      const record = touchedNodes[i];
      if (!record.dirty) continue;
      const node = record.object;
      record.inTx = node.inTx;
      record.outTx = node.outTx;
      record.datasets = node.datasets;
      record.times = node.times;
    }
  }
  return finishGraphAggregate(touchedNodes, touchedFlows, pass);
}

// The node and flow maps of a pass from the records it met, in that order.
function finishGraphAggregate(touchedNodes, touchedFlows, pass) {
  graphNodeRecords = pruneGraphRecords(graphNodeRecords, pass, touchedNodes.length);
  graphFlowRecords = pruneGraphRecords(graphFlowRecords, pass, touchedFlows.length);
  const last = graphLastAggregate;
  if (last !== null && last.pristine && graphMapHoldsRecords(last.edges, touchedFlows, true)
    && graphMapHoldsRecords(last.nodes, touchedNodes, false)) {
    // Nodes built afresh (clusters and settlements) take their place: a Map keeps the place of
    // a key it is given again.
    last.nodesChanged = false;
    last.reused = true;
    for (let i = 0; i < touchedNodes.length; i += 1) {
      const record = touchedNodes[i];
      if (!record.dirty) continue;
      last.nodes.set(record.id, record.object);
      last.nodesChanged = true;
    }
    return last;
  }
  // In pass order: where each node and flow was first met. A window step changes the nodes met
  // last: the node map of the pass before is edited after the part both share. The flow map is
  // always new (readers keep what they derive from a graph's flow map by that map).
  let nodes = last !== null && last.pristine ? editGraphMapToRecords(last.nodes, touchedNodes) : null;
  if (nodes === null) {
    nodes = new Map();
    for (let i = 0; i < touchedNodes.length; i += 1) nodes.set(touchedNodes[i].id, touchedNodes[i].object);
  }
  const edges = new Map();
  for (let i = 0; i < touchedFlows.length; i += 1) edges.set(touchedFlows[i].id, touchedFlows[i].object);
  graphLastAggregate = { nodes, edges, pristine: true, nodesChanged: true, reused: false };
  return graphLastAggregate;
}

// Drops stored positions of nodes the project no longer has, so the position store never
// outgrows the graph. Leaves folded into a cluster, expanded clusters of a present parent
// and the nodes that define them stay.
// knownIds: a Set of ids, or the node Map when nothing was folded.
function pruneStoredNodePositions(knownIds) {
  const stored = state.nodePositions;
  if (!stored || typeof stored !== "object") return;
  for (const id of Object.keys(stored)) {
    if (knownIds.has(id)) continue;
    if (id.startsWith(GRAPH_CLUSTER_ID_PREFIX)) {
      const rest = id.slice(GRAPH_CLUSTER_ID_PREFIX.length);
      const cut = rest.lastIndexOf("__");
      if (cut > 0 && knownIds.has(rest.slice(0, cut))) continue;
    }
    delete stored[id];
  }
}

// Whether Map a holds the entries of Map b, in the same order.
function graphSameEntries(a, b) {
  if (!a || typeof a.entries !== "function" || a.size !== b.size) return false;
  const mine = b.entries();
  for (const [key, value] of a) {
    const [otherKey, otherValue] = mine.next().value;
    if (key !== otherKey || value !== otherValue) return false;
  }
  return true;
}

function rebuildGraph(options) {
  const opts = options && typeof options === "object" ? options : {};
  const settings = state.settings || {};
  const locked = settings.layoutLocked === true;
  const preserveLayout = opts.preserveLayout === true || locked;
  const meta = state.meta || {};
  if (!Number.isFinite(meta.timeMin) || !Number.isFinite(meta.timeMax)) {
    if (typeof stopPlaybackIfTimeUnavailable === "function") stopPlaybackIfTimeUnavailable();
  }

  const filtered = getFilteredTransactions();
  const windowed = isTimeFilterActive();
  const aggregate = aggregateGraphTransactions(filtered);
  let { nodes, edges } = aggregate;

  const manual = state.manualNodes && typeof state.manualNodes === "object" ? state.manualNodes : {};
  // Whether this rebuild changed a map it was given (kept maps then hold other entries).
  let mapsEdited = false;
  for (const key of Object.keys(manual)) {
    if (!key || nodes.has(key)) continue;
    ensureGraphNode(nodes, key, false);
    aggregate.pristine = false;
    mapsEdited = true;
  }
  if (pruneHiddenNodes(nodes, edges)) {
    aggregate.pristine = false;
    mapsEdited = true;
  }
  // The same maps with the same nodes as the pass before: its degrees are on the nodes still.
  if (!(graphDegreesFor === nodes && aggregate.reused && aggregate.pristine && !aggregate.nodesChanged)) applyNodeDegrees(nodes, edges);
  graphDegreesFor = nodes;
  applyGraphNodeLabels(nodes);

  const folding = settings.collapseLeaves === true && typeof collapseLeafNodes === "function";
  // Without folding the node map itself holds every known id: no copy of its keys is needed.
  const knownIds = windowed ? null : folding ? new Set(nodes.keys()) : nodes;
  if (!folding) graphLastFoldInput = null;
  if (folding) {
    // The maps of the pass before, with the same nodes and not changed since: the same fold.
    const unchanged = aggregate.reused && aggregate.pristine && !aggregate.nodesChanged && graphLastFoldInput === nodes;
    const collapsed = collapseLeafNodes(nodes, edges, unchanged);
    graphLastFoldInput = nodes;
    nodes = collapsed.nodes;
    edges = collapsed.edges;
    // A deleted cluster stays out together with the leaves it folds (the folded maps then
    // changed: the next rebuild folds afresh).
    if (pruneHiddenNodes(nodes, edges)) {
      graphLastFoldInput = null;
      mapsEdited = true;
    }
    applyNodeDegrees(nodes, edges);
    // The folded graph's degrees are on the nodes it shares with the unfolded one.
    graphDegreesFor = null;
  }
  if (typeof finalizeEdgeAnnotations === "function") finalizeEdgeAnnotations(edges);

  let layoutRan = false;
  // A layout that runs whatever the restore finds overwrites every position it would set and
  // store, so the restore (with its ring searches for every new node) is skipped.
  const layoutCertain = !locked && !preserveLayout && typeof autoLayoutGraphData === "function";
  const restored = !layoutCertain && typeof restoreNodePositions === "function" ? restoreNodePositions(nodes, edges) : null;
  if (!locked && typeof autoLayoutGraphData === "function") {
    const ignored = restored && restored.unplacedIds ? restored.unplacedIds : null;
    const meaningful = typeof hasMeaningfulPositions === "function" ? hasMeaningfulPositions(nodes, ignored) : false;
    if (!preserveLayout || !meaningful) {
      autoLayoutGraphData(nodes, edges);
      layoutRan = true;
    }
  }

  const { visibleNodeIds, visibleEdgeIds } = computeVisibleSets(nodes, edges);
  // The maps of the graph before, given again unchanged: so are its orders (no reader changes them).
  const before = state.graph;
  const sameMaps = Boolean(before) && before.nodes === nodes && before.edges === edges && !aggregate.nodesChanged && !mapsEdited
    && Array.isArray(before.nodeOrder) && Array.isArray(before.edgeOrder)
    && Array.isArray(before.visibleNodeOrder) && Array.isArray(before.visibleEdgeOrder);
  const nodeOrder = sameMaps ? before.nodeOrder : Array.from(nodes.values());
  const edgeOrder = sameMaps ? before.edgeOrder : Array.from(edges.values());
  const datasetById = new Map();
  for (const dataset of Array.isArray(state.datasets) ? state.datasets : []) {
    if (dataset && dataset.id !== undefined && dataset.id !== null) datasetById.set(dataset.id, dataset);
  }
  // Nothing changed: the graph object itself stays, and with it what the frame and the hit
  // tests keep by it (their world indexes check node positions themselves).
  const keepGraph = sameMaps && before.visibleNodeIds === visibleNodeIds && before.visibleEdgeIds === visibleEdgeIds
    && graphSameEntries(before.datasetById, datasetById);
  // The hit tests check only a sample of positions before they reuse their indexes: a kept
  // graph may have had nodes put back at their stored spots, so they look at all of them.
  if (keepGraph && typeof noteNodeMoved === "function") noteNodeMoved();
  if (!keepGraph) {
    state.graph = {
      nodes,
      edges,
      nodeOrder,
      edgeOrder,
      // Every node and edge is visible: the visible orders are copies of the full ones.
      visibleNodeOrder: sameMaps ? before.visibleNodeOrder : nodeOrder.slice(),
      visibleEdgeOrder: sameMaps ? before.visibleEdgeOrder : edgeOrder.slice(),
      visibleNodeIds,
      visibleEdgeIds,
      datasetById,
    };
  }

  if (layoutRan) {
    if (typeof storeGraphNodePositions === "function") storeGraphNodePositions();
    else if (typeof persistNodePositions === "function") persistNodePositions();
    if (typeof rememberStoredSpotsApart === "function") rememberStoredSpotsApart(nodes);
  }
  if (knownIds) {
    if (knownIds !== nodes) for (const id of nodes.keys()) knownIds.add(id);
    pruneStoredNodePositions(knownIds);
  }

  if (typeof computeTracePaths === "function") computeTracePaths({ preserveSelection: true });
  if (typeof enforceValidSelection === "function") enforceValidSelection();
  if (typeof refreshAllPanels === "function") refreshAllPanels();
  // A caller that changes the view right after commits itself, so the snapshot is written once.
  if (opts.commit !== false && typeof commitStateChange === "function") {
    commitStateChange({ recordHistory: opts.recordHistory === true, resetProgressive: true });
  }
}
