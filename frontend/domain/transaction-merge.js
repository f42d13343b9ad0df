"use strict";
// Merge engine: indexes the stored transactions under their identity keys and classifies
// incoming candidates (new, duplicate, restorable, conflict, invalid) without side effects.

// A key usually names one transaction, so a lone transaction is stored bare and a list only
// once a second one arrives; readers still see lists. This keeps a lookup of a large project
// to a fraction of the memory and garbage of one list per key.
const MERGE_LOOKUP_RAW_GET = Map.prototype.get;
const MERGE_LOOKUP_RAW_SET = Map.prototype.set;
const MERGE_LOOKUP_RAW_HAS = Map.prototype.has;
const MERGE_LOOKUP_RAW_DELETE = Map.prototype.delete;

function wrapLookupValue(value) {
  return value === undefined || Array.isArray(value) ? value : [value];
}

// Entries are kept under compact keys (see IdentityKeyPartTable) unless built without a part
// table (`parts` false); readers name and see the key texts either way.
class TransactionKeyIndex extends Map {
  constructor(parts) {
    super();
    this.parts = parts === false ? null : parts || new IdentityKeyPartTable();
  }

  rawKey(text, add) {
    return this.parts ? this.parts.keyFromText(text, add) : text;
  }

  textKey(key) {
    return this.parts ? this.parts.textFromKey(key) : key;
  }

  get(key) {
    return wrapLookupValue(MERGE_LOOKUP_RAW_GET.call(this, this.rawKey(key)));
  }

  has(key) {
    return MERGE_LOOKUP_RAW_HAS.call(this, this.rawKey(key));
  }

  set(key, value) {
    return MERGE_LOOKUP_RAW_SET.call(this, this.rawKey(key, true), value);
  }

  delete(key) {
    return MERGE_LOOKUP_RAW_DELETE.call(this, this.rawKey(key));
  }

  *keys() {
    for (const key of super.keys()) yield this.textKey(key);
  }

  *values() {
    for (const value of super.values()) yield wrapLookupValue(value);
  }

  *entries() {
    for (const [key, value] of super.entries()) yield [this.textKey(key), wrapLookupValue(value)];
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  forEach(callback, thisArg) {
    super.forEach((value, key) => callback.call(thisArg, wrapLookupValue(value), this.textKey(key), this));
  }
}

// The missing-metadata and cross-network indexes of a lookup with a part table are each built
// on first read: most lookups only ever answer exact matches, and an append only asks the
// cross-network one. Until then each row indexed or removed is logged, and the first read
// replays the log in order, so an index ends up as if kept all along.
class TransactionMergeLookup extends TransactionKeyIndex {
  constructor(parts) {
    super(parts);
    this.agnosticIndex = new TransactionKeyIndex(this.parts || false);
    this.crossIndex = new TransactionKeyIndex(this.parts || false);
    const lazy = Boolean(this.parts);
    this.agnosticPending = lazy;
    this.crossPending = lazy;
    // Entries of [row, options, removed, withoutConflictKeys]; null once both indexes are built.
    this.sideLog = lazy ? [] : null;
    // Rows whose only token is "UNKNOWN": without any, a candidate that names its token has
    // nothing to reconcile in the missing-metadata tier.
    this.unknownTokenRows = 0;
  }

  get metadataAgnostic() {
    if (this.agnosticPending) replaySideLog(this, false);
    return this.agnosticIndex;
  }

  get crossNetwork() {
    if (this.crossPending) replaySideLog(this, true);
    return this.crossIndex;
  }
}

function replaySideLog(lookup, cross) {
  if (cross) lookup.crossPending = false;
  else lookup.agnosticPending = false;
  const log = lookup.sideLog;
  if (!lookup.agnosticPending && !lookup.crossPending) lookup.sideLog = null;
  const map = cross ? lookup.crossIndex : lookup.agnosticIndex;
  for (const [tx, options, removed, withoutConflictKeys] of log) {
    if (cross && withoutConflictKeys) continue;
    const descriptorKeys = new TransactionDescriptorKeys(storedRowDescriptor(tx, options));
    const keys = removed ? descriptorKeys.compact(lookup.parts) : descriptorKeys.compactForIndex(lookup.parts);
    for (const key of cross ? keys.cross : keys.agnostic) {
      if (removed) removeLookupEntry(map, key, tx);
      else appendLookupEntry(map, key, tx);
    }
  }
}

// True when the missing-metadata tier cannot find a reconcilable row for this candidate.
function lookupHasNoReconcilableRows(lookup, candidateUnknown) {
  return !candidateUnknown && lookup.unknownTokenRows === 0;
}

function readLookupEntryRaw(map, key) {
  return map instanceof TransactionKeyIndex ? MERGE_LOOKUP_RAW_GET.call(map, map.rawKey(key)) : map.get(key);
}


function appendLookupEntry(map, key, tx) {
  const current = MERGE_LOOKUP_RAW_GET.call(map, key);
  if (current === undefined) MERGE_LOOKUP_RAW_SET.call(map, key, tx);
  else if (Array.isArray(current)) current.push(tx);
  else MERGE_LOOKUP_RAW_SET.call(map, key, [current, tx]);
}

function removeLookupEntry(map, key, tx) {
  const current = MERGE_LOOKUP_RAW_GET.call(map, key);
  if (current === undefined) return;
  if (!Array.isArray(current)) {
    if (current === tx) MERGE_LOOKUP_RAW_DELETE.call(map, key);
    return;
  }
  const index = current.indexOf(tx);
  if (index < 0) return;
  current.splice(index, 1);
  if (current.length === 1) MERGE_LOOKUP_RAW_SET.call(map, key, current[0]);
}

function storedRowDescriptor(tx, options) {
  const opts = options || {};
  return buildTransactionIdentityDescriptor(tx, getTransactionIdentityOptionsForStoredRow(tx, opts.chainCode, opts.networkKey));
}

function indexTransactionInLookup(lookup, tx, options) {
  if (!tx || typeof tx !== "object") return;
  indexKeysInLookup(lookup, tx, new TransactionDescriptorKeys(storedRowDescriptor(tx, options)), false, false, options);
}

function indexKeysInLookup(lookup, tx, descriptorKeys, withoutConflictKeys, withoutAgnosticKeys, options) {
  if (descriptorHasOnlyUnknownToken(descriptorKeys.d)) lookup.unknownTokenRows += 1;
  const keys = lookup.parts ? descriptorKeys.compactForIndex(lookup.parts) : descriptorKeys;
  for (const key of keys.lookup) appendLookupEntry(lookup, key, tx);
  if (withoutAgnosticKeys) return;
  if (lookup.sideLog) lookup.sideLog.push([tx, options, false, Boolean(withoutConflictKeys)]);
  if (!lookup.agnosticPending) for (const key of keys.agnostic) appendLookupEntry(lookup.agnosticIndex, key, tx);
  if (withoutConflictKeys || lookup.crossPending) return;
  for (const key of keys.cross) appendLookupEntry(lookup.crossIndex, key, tx);
}

function unindexTransactionFromLookup(lookup, tx, options) {
  const descriptorKeys = new TransactionDescriptorKeys(storedRowDescriptor(tx, options));
  if (descriptorHasOnlyUnknownToken(descriptorKeys.d)) lookup.unknownTokenRows -= 1;
  const keys = lookup.parts ? descriptorKeys.compact(lookup.parts) : descriptorKeys;
  for (const key of keys.lookup) removeLookupEntry(lookup, key, tx);
  if (lookup.sideLog) lookup.sideLog.push([tx, options, true, false]);
  if (!lookup.agnosticPending) for (const key of keys.agnostic) removeLookupEntry(lookup.agnosticIndex, key, tx);
  if (!lookup.crossPending) for (const key of keys.cross) removeLookupEntry(lookup.crossIndex, key, tx);
}

function buildTransactionMergeLookup(transactions, options) {
  let list = transactions;
  if (list === undefined) {
    const model = getDataModelState();
    list = model ? model.transactions : [];
  }
  const lookup = new TransactionMergeLookup();
  if (!Array.isArray(list)) return lookup;
  for (const tx of list) indexTransactionInLookup(lookup, tx, options);
  return lookup;
}

function collectTransactionMergeLookupMatches(keys, lookup) {
  if (!(lookup instanceof Map) || !Array.isArray(keys)) return [];
  return collectLookupMatches(keys, lookup, false);
}

// With `compact`, the keys are the map's own compact keys ("" stands for one nothing carries).
function collectLookupMatches(keys, lookup, compact) {
  const found = [];
  let seen = null;
  for (const key of keys) {
    if (compact && !key) continue;
    const raw = compact ? MERGE_LOOKUP_RAW_GET.call(lookup, key) : readLookupEntryRaw(lookup, key);
    if (raw === undefined) continue;
    const list = Array.isArray(raw) ? raw : [raw];
    for (const tx of list) {
      if (found.length === 0) {
        found.push(tx);
        continue;
      }
      if (!seen) seen = new Set(found);
      if (!seen.has(tx)) {
        seen.add(tx);
        found.push(tx);
      }
    }
  }
  return found;
}

// The matches of one key list of a candidate (a TransactionDescriptorKeys) in a map.
function collectCandidateMatches(map, keys, list) {
  const compact = map instanceof TransactionKeyIndex && map.parts !== null;
  return collectLookupMatches((compact ? keys.compact(map.parts) : keys)[list], map, compact);
}

function countDistinctTransactionOperations(list) {
  if (!Array.isArray(list)) return 0;
  const operations = new Set();
  for (const tx of list) operations.add(buildTransactionOperationIdentity(tx));
  return operations.size;
}

function descriptorHasIndex(d) {
  return Boolean(d.logIndex || d.txIndex);
}

function descriptorHasOnlyUnknownToken(d) {
  return d.tokenVariants.length === 1 && d.tokenVariants[0] === "UNKNOWN";
}

// Empty maps are not asked: a first import or a batch's first rows cost no lookups there.
function findMatchingWithDescriptor(candidate, d, lookup, options, descriptorKeys) {
  const opts = options || {};
  const keys = descriptorKeys || new TransactionDescriptorKeys(d);
  const identityKeys = keys.search;
  const result = { identityKeys, matches: [], conflicts: [], matchReason: "" };
  if (!identityKeys.length || !(lookup instanceof Map)) return result;
  const exclude = opts.excludeTransaction || null;

  const exact = !lookup.size ? [] : collectCandidateMatches(lookup, keys, "search").filter((stored) => {
    if (stored === exclude) return false;
    if (!canMatchTransactionAssetIdentity(candidate, stored, opts)) return false;
    const storedHash = cleanLabel(stored.txHash);
    return !d.txHash || !storedHash || d.txHash === normalizeTransactionHash(storedHash, d.chainCode);
  });
  if (exact.length) {
    result.matches = exact;
    result.matchReason = "exact-identity";
    return result;
  }

  const candidateUnknown = descriptorHasOnlyUnknownToken(d);
  if (!lookupHasNoReconcilableRows(lookup, candidateUnknown) && lookup.metadataAgnostic instanceof Map && lookup.metadataAgnostic.size) {
    const candidateIndexed = descriptorHasIndex(d);
    const reconcilable = (stored) => {
      if (stored === exclude || !canMatchTransactionAssetIdentity(candidate, stored, opts)) return false;
      return candidateUnknown || descriptorHasOnlyUnknownToken(storedRowDescriptor(stored, opts));
    };
    let chosen = collectCandidateMatches(lookup.metadataAgnostic, keys, "strong").filter(reconcilable);
    if (!chosen.length) {
      chosen = collectCandidateMatches(lookup.metadataAgnostic, keys, "agnostic").filter((stored) => (
        reconcilable(stored) && (!candidateIndexed || !descriptorHasIndex(storedRowDescriptor(stored, opts)))
      ));
    }
    if (chosen.length && countDistinctTransactionOperations(chosen) === 1) {
      result.matches = chosen;
      result.matchReason = "missing-asset-metadata";
      return result;
    }
  }

  if (opts.detectNetworkConflicts === true && lookup.crossNetwork instanceof Map && lookup.crossNetwork.size) {
    const candidateNetwork = d.networkKey || d.chainCode || d.chainLabel;
    const conflicts = collectCandidateMatches(lookup.crossNetwork, keys, "cross")
      .filter((stored) => {
        if (stored === exclude) return false;
        const storedD = storedRowDescriptor(stored, opts);
        const storedNetwork = storedD.networkKey || storedD.chainCode || storedD.chainLabel;
        return Boolean(candidateNetwork && storedNetwork && candidateNetwork !== storedNetwork);
      });
    if (conflicts.length && countDistinctTransactionOperations(conflicts) === 1) result.conflicts = conflicts;
  }
  return result;
}

function findMatchingProjectTransactions(candidate, lookup, options) {
  const d = buildTransactionIdentityDescriptor(candidate, options);
  return findMatchingWithDescriptor(candidate, d, lookup, options);
}

function mapMatchesToOriginals(list, originals) {
  if (!(originals instanceof Map) || !originals.size) return list;
  const mapped = [];
  const seen = new Set();
  for (const tx of list) {
    const original = originals.get(tx) || tx;
    if (!seen.has(original)) {
      seen.add(original);
      mapped.push(original);
    }
  }
  return mapped;
}

function classifyWithDescriptor(candidate, d, lookup, context, keys) {
  const found = findMatchingWithDescriptor(candidate, d, lookup, context.identityOptions, keys);
  // One object per row, its fields in one order whatever the status.
  const identityKeys = found.identityKeys;
  if (!identityKeys.length) {
    return {
      status: "invalid_transaction", reason: "missing-endpoints", candidate, identityKeys,
      matches: [], visibleMatches: [], hiddenMatches: [], batchDuplicate: false,
    };
  }
  const matches = mapMatchesToOriginals(found.matches, context.originals);
  if (!matches.length && found.conflicts.length) {
    return {
      status: "conflict", reason: "network-mismatch", candidate, identityKeys,
      matches: [], visibleMatches: [], hiddenMatches: [], batchDuplicate: false,
      conflicts: mapMatchesToOriginals(found.conflicts, context.originals),
    };
  }
  const visibleMatches = [];
  const hiddenMatches = [];
  for (const tx of matches) (isTransactionVisibleInGraph(tx) ? visibleMatches : hiddenMatches).push(tx);
  const result = {
    status: "", reason: "", candidate, identityKeys, matches, visibleMatches, hiddenMatches, batchDuplicate: false,
    matchReason: found.matchReason,
  };
  if (visibleMatches.length) {
    result.status = "active_duplicate";
    result.reason = hiddenMatches.length ? "already-visible-with-hidden-duplicates" : "already-visible";
  } else if (hiddenMatches.length) {
    result.status = "restorable_duplicate";
    result.reason = "hidden-in-project";
  } else {
    result.status = "new_transaction";
    result.reason = "not-found";
  }
  return result;
}

function classifyIncomingTransaction(candidate, context) {
  const ctx = context && typeof context === "object" ? context : {};
  const lookup = ctx.lookup instanceof Map ? ctx.lookup : buildTransactionMergeLookup(ctx.existingTransactions);
  const d = buildTransactionIdentityDescriptor(candidate, ctx.identityOptions);
  return classifyWithDescriptor(candidate, d, lookup, { ...ctx, lookup });
}

// Stored rows without an operation index are upgraded in place when a richer row of the same
// operation arrives, instead of importing that row a second time.
function reconcileOperationUpgrades(candidates, storedLookup, identityOptions, keysAt) {
  const upgrades = [];
  const originals = new Map();
  if (!storedLookup.size) return { upgrades, originals };
  const upgradedRows = new Set();
  const seenOperations = new Set();
  for (let index = 0; index < candidates.length; index += 1) {
    const candidate = candidates[index];
    if (!candidate || typeof candidate !== "object") continue;
    const keys = keysAt(index);
    const d = keys.d;
    if (!d.txHash || !descriptorHasIndex(d) || !d.from || !d.to) continue;
    // The operation identity of buildTransactionOperationIdentity, from the descriptor at hand.
    const asset = getTransactionAuthoritativeAssetIdentity(candidate, d.chainCode);
    const operation = canonicalIdentityFromDescriptor(d, asset || undefined);
    if (seenOperations.has(operation)) continue;
    seenOperations.add(operation);
    const found = findMatchingWithDescriptor(candidate, d, storedLookup, identityOptions, keys);
    if (found.matches.some((stored) => descriptorHasIndex(storedRowDescriptor(stored, identityOptions)))) continue;
    const usable = (stored) => !upgradedRows.has(stored)
      && !descriptorHasIndex(storedRowDescriptor(stored, identityOptions))
      && canMatchTransactionAssetIdentity(candidate, stored, identityOptions);
    let target = null;
    target = collectCandidateMatches(storedLookup, keys, "loose").find(usable) || null;
    const candidateUnknown = descriptorHasOnlyUnknownToken(d);
    if (!target && !lookupHasNoReconcilableRows(storedLookup, candidateUnknown) && storedLookup.metadataAgnostic instanceof Map) {
      target = collectCandidateMatches(storedLookup.metadataAgnostic, keys, "coreLoose").find((stored) => (
        usable(stored)
        && (candidateUnknown || descriptorHasOnlyUnknownToken(storedRowDescriptor(stored, identityOptions)))
      )) || null;
    }
    if (!target) continue;
    const indexed = {
      ...target,
      logIndex: readOptionalIndexText(candidate.logIndex),
      txIndex: readOptionalIndexText(candidate.txIndex),
    };
    upgradedRows.add(target);
    originals.set(indexed, target);
    upgrades.push({ transaction: target, candidate, indexed });
  }
  return { upgrades, originals };
}

function analyzeIncomingTransactionBatch(candidates, options) {
  const opts = options && typeof options === "object" ? options : {};
  const list = Array.isArray(candidates) ? candidates : [];
  let existing = opts.existingTransactions;
  if (!Array.isArray(existing)) {
    const model = getDataModelState();
    existing = model && Array.isArray(model.transactions) ? model.transactions : [];
  }
  const identityOptions = opts.identityOptions && typeof opts.identityOptions === "object" ? opts.identityOptions : {};
  let lookup = opts.lookup instanceof Map ? opts.lookup : null;
  let upgrades = [];
  let originals = new Map();
  // One descriptor and one key set per candidate serve every tier, both passes and both
  // lookups; each is let go once its candidate is classified.
  const descriptorKeys = new Array(list.length);
  const keysAt = (index) => descriptorKeys[index]
    || (descriptorKeys[index] = new TransactionDescriptorKeys(buildTransactionIdentityDescriptor(list[index], identityOptions)));
  if (!lookup) {
    lookup = buildTransactionMergeLookup(existing);
    const reconciled = reconcileOperationUpgrades(list, lookup, identityOptions, keysAt);
    upgrades = reconciled.upgrades;
    originals = reconciled.originals;
    // The upgraded copies stand in for their stored rows during classification.
    for (const upgrade of upgrades) {
      unindexTransactionFromLookup(lookup, upgrade.transaction);
      indexTransactionInLookup(lookup, upgrade.indexed);
    }
  }
  // The batch's own lookup lives for this call only and its rows' key texts are built anyway.
  const planned = new TransactionMergeLookup(false);
  const stats = {
    total: 0,
    activeDuplicateCount: 0,
    restorableDuplicateCount: 0,
    newTransactionCount: 0,
    invalidTransactionCount: 0,
    conflictCount: 0,
    duplicateInBatchCount: 0,
  };
  const classifications = [];
  const newCandidates = [];
  const restorableTransactions = [];
  const restorableIds = new Set();
  const context = { lookup, identityOptions, originals };
  // The batch's own rows are compared in the exact and missing-metadata tiers only.
  const plannedOptions = { ...identityOptions, detectNetworkConflicts: false };
  // A batch row enters the batch lookup's missing-metadata index only once some row could look
  // there (its token unknown, or such a row already in the batch lookup): most batches never
  // do and never build those keys. Rows enter in batch order, as if each had on arrival.
  const agnosticPending = [];
  const indexPlanned = (index, candidate, keys) => {
    indexKeysInLookup(planned, candidate, keys, true, true);
    agnosticPending.push(index);
  };
  const flushAgnosticPending = () => {
    for (const index of agnosticPending) {
      const row = list[index];
      const rowKeys = new TransactionDescriptorKeys(buildTransactionIdentityDescriptor(row, identityOptions));
      for (const key of rowKeys.agnostic) appendLookupEntry(planned.metadataAgnostic, key, row);
    }
    agnosticPending.length = 0;
  };
  const plannedMatch = (candidate, d, keys) => {
    if (!planned.size) return false;
    if (agnosticPending.length && !lookupHasNoReconcilableRows(planned, descriptorHasOnlyUnknownToken(d))) flushAgnosticPending();
    return findMatchingWithDescriptor(candidate, d, planned, plannedOptions, keys).matches.length > 0;
  };

  for (let index = 0; index < list.length; index += 1) {
    const candidate = list[index];
    stats.total += 1;
    const keys = keysAt(index);
    descriptorKeys[index] = undefined;
    const d = keys.d;
    const classification = classifyWithDescriptor(candidate, d, lookup, context, keys);
    switch (classification.status) {
      case "invalid_transaction":
        stats.invalidTransactionCount += 1;
        break;
      case "restorable_duplicate":
        if (plannedMatch(candidate, d, keys)) {
          classification.batchDuplicate = true;
          classification.reason = "duplicate-in-batch";
          stats.duplicateInBatchCount += 1;
        } else {
          stats.restorableDuplicateCount += 1;
          indexPlanned(index, candidate, keys);
          for (const tx of classification.hiddenMatches) {
            const id = cleanLabel(tx.id);
            if (restorableIds.has(tx) || (id && restorableIds.has(id))) continue;
            restorableIds.add(tx);
            if (id) restorableIds.add(id);
            restorableTransactions.push(tx);
          }
        }
        break;
      case "new_transaction":
        if (plannedMatch(candidate, d, keys)) {
          classification.status = "active_duplicate";
          classification.batchDuplicate = true;
          classification.reason = "duplicate-in-batch";
          stats.duplicateInBatchCount += 1;
        } else {
          stats.newTransactionCount += 1;
          newCandidates.push(candidate);
          indexPlanned(index, candidate, keys);
        }
        break;
      case "conflict":
        stats.conflictCount += 1;
        break;
      case "active_duplicate":
        stats.activeDuplicateCount += 1;
        break;
      default:
        break;
    }
    classifications.push(classification);
  }

  let operationUpgrades = [];
  if (upgrades.length) {
    const matched = new Set();
    for (const classification of classifications) {
      if (classification.batchDuplicate) continue;
      for (const tx of classification.matches) matched.add(tx);
    }
    operationUpgrades = upgrades.filter((upgrade) => matched.has(upgrade.transaction));
  }
  return { classifications, restorableTransactions, newCandidates, operationUpgrades, stats };
}
