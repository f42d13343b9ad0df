"use strict";
// Whether a stored transaction is drawn, and why not; the hidden-transaction store.

// Most projects hide nothing; an empty store answers without building any key.
function hasAnyHiddenEntry(store) {
  if (!store || typeof store !== "object") return false;
  for (const key in store) if (Object.prototype.hasOwnProperty.call(store, key)) return true;
  return false;
}

function buildHiddenEdgeRuleKey(from, to, tokenKey, tokenScoped) {
  const pair = `${from}->${to}`;
  return tokenScoped ? `${pair}::${cleanLabel(tokenKey) || "UNKNOWN"}` : pair;
}

function isFlowHiddenByRule(from, to, tokenKey) {
  const model = getDataModelState();
  if (!model || !hasAnyHiddenEntry(model.hiddenEdgeRules)) return false;
  const rules = model.hiddenEdgeRules;
  const has = (key) => Object.prototype.hasOwnProperty.call(rules, key);
  return has(buildHiddenEdgeRuleKey(from, to, "", false)) || has(buildHiddenEdgeRuleKey(from, to, tokenKey, true));
}

function getTransactionIdentityOptionsForStoredRow(tx, fallbackChain, fallbackNetwork) {
  const chainCode = getTransactionEffectiveChainCode(tx, fallbackChain);
  const networkKey = normalizeNodeNetwork(
    cleanLabel(tx.networkKey) || cleanLabel(tx.network) || cleanLabel(tx.chain) || cleanLabel(fallbackNetwork),
    chainCode,
  );
  return { chainCode, networkKey };
}

function getTransactionHiddenKeys(tx) {
  if (!tx || typeof tx !== "object") return [];
  const keys = [];
  const canonical = buildCanonicalTransactionIdentity(tx, getTransactionIdentityOptionsForStoredRow(tx));
  if (canonical) keys.push(canonical);
  const id = cleanLabel(tx.id);
  if (id) keys.push(`id:${id}`);
  return keys;
}

function getHiddenTransactionStore(create) {
  const model = getDataModelState();
  if (!model) return null;
  if (!model.hiddenTransactions || typeof model.hiddenTransactions !== "object") {
    if (!create) return null;
    model.hiddenTransactions = {};
  }
  return model.hiddenTransactions;
}

function isTransactionHiddenInProject(tx) {
  const store = getHiddenTransactionStore(false);
  if (!hasAnyHiddenEntry(store)) return false;
  for (const key of getTransactionHiddenKeys(tx)) {
    if (Object.prototype.hasOwnProperty.call(store, key)) return true;
  }
  return false;
}

function buildTransactionVisibilityState(tx) {
  if (!tx || typeof tx !== "object") {
    return {
      existsInProject: false,
      visibleInGraph: false,
      hiddenByNode: false,
      hiddenByEdgeRule: false,
      hiddenByTransaction: false,
      restorable: false,
      fromNodeId: "",
      toNodeId: "",
      tokenKey: "UNKNOWN",
    };
  }
  const fromNodeId = getTxFromNodeId(tx);
  const toNodeId = getTxToNodeId(tx);
  const tokenKey = cleanLabel(tx.token) || "UNKNOWN";
  const bothIds = Boolean(fromNodeId && toNodeId);
  const model = getDataModelState();
  let hiddenByNode = !bothIds;
  if (!hiddenByNode && model && hasAnyHiddenEntry(model.hiddenNodes)) {
    const hint = getTransactionEffectiveChainCode(tx);
    hiddenByNode = hasHiddenNodeEntry(fromNodeId, hint) || hasHiddenNodeEntry(toNodeId, hint);
  }
  const hiddenByEdgeRule = bothIds && isFlowHiddenByRule(fromNodeId, toNodeId, tokenKey);
  const hiddenByTransaction = isTransactionHiddenInProject(tx);
  const visibleInGraph = bothIds && !hiddenByNode && !hiddenByEdgeRule && !hiddenByTransaction;
  return {
    existsInProject: true,
    visibleInGraph,
    hiddenByNode,
    hiddenByEdgeRule,
    hiddenByTransaction,
    restorable: bothIds && !visibleInGraph,
    fromNodeId,
    toNodeId,
    tokenKey,
  };
}

function isTransactionVisibleInGraph(tx) {
  return buildTransactionVisibilityState(tx).visibleInGraph;
}

function hideTransactionInProject(tx, options) {
  const keys = getTransactionHiddenKeys(tx);
  if (!keys.length) return [];
  const store = getHiddenTransactionStore(true);
  if (!store) return [];
  const entry = {
    primaryKey: keys[0],
    transactionId: cleanLabel(tx.id),
    txHash: cleanLabel(tx.txHash).toLowerCase(),
    deletedAt: new Date().toISOString(),
    reason: cleanLabel(options && options.reason) || "user-delete",
  };
  for (const key of keys) store[key] = { ...entry };
  return keys;
}

function removeHiddenTransactionEntries(tx) {
  const store = getHiddenTransactionStore(false);
  if (!store || !tx || typeof tx !== "object") return [];
  const removed = [];
  for (const key of getTransactionHiddenKeys(tx)) {
    if (Object.prototype.hasOwnProperty.call(store, key)) {
      delete store[key];
      removed.push(key);
    }
  }
  const id = cleanLabel(tx.id);
  if (id) {
    for (const key of Object.keys(store)) {
      const entry = store[key];
      if (entry && typeof entry === "object" && cleanLabel(entry.transactionId) === id) {
        delete store[key];
        removed.push(key);
      }
    }
  }
  return removed;
}
