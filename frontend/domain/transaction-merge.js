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
const MERGE_LOOKUP_RAW_SIZE = Object.getOwnPropertyDescriptor(Map.prototype, "size").get;
const MERGE_LOOKUP_RAW_KEYS = Map.prototype.keys;
const MERGE_LOOKUP_RAW_VALUES = Map.prototype.values;
const MERGE_LOOKUP_RAW_ENTRIES = Map.prototype.entries;
const MERGE_LOOKUP_RAW_CLEAR = Map.prototype.clear;

function wrapLookupValue(value) {
  return value === undefined || Array.isArray(value) ? value : [value];
}

// The side indexes keep their entries under compact keys (see IdentityKeyPartTable) unless
// built without a part table (`parts` false); readers name and see the key texts either way.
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

// Key families as the main index treats them. The hash families hold the transaction hash right
// after the scope and are kept in shards (below); each other family is built on first need.
const MERGE_FAMILY_HASH = 1;
const MERGE_FAMILY_FALLBACK = 2;
const MERGE_FAMILY_PAIR_FROM_HASHLESS = 4;
const MERGE_FAMILY_PAIR_FROM_HASHED = 8;
const MERGE_FAMILY_LOOKUP = 16;
const MERGE_FAMILY_OTHER = 32;
const MERGE_FAMILY_UNSHARDED = ~MERGE_FAMILY_HASH;
const MERGE_FAMILY_ALL = -1;

// The family of a key text from its name: "hash|", "txhash|", "txhash-loose|", "fallback|",
// "hashless-pair-from-hashed|…", "hashless-pair-from-hashless|…", "lookup|". No name is the
// start of another, so keys of different families never share a text. Every key made has one
// of these names.
function mergeKeyFamily(key) {
  switch (key.charCodeAt(0)) {
    case 116: return key.startsWith("txhash|") || key.startsWith("txhash-loose|") ? MERGE_FAMILY_HASH : MERGE_FAMILY_OTHER;
    case 104:
      if (key.startsWith("hash|")) return MERGE_FAMILY_HASH;
      if (key.startsWith("hashless-pair-from-hashless|")) return MERGE_FAMILY_PAIR_FROM_HASHLESS;
      return key.startsWith("hashless-pair-from-hashed|") ? MERGE_FAMILY_PAIR_FROM_HASHED : MERGE_FAMILY_OTHER;
    case 102: return key.startsWith("fallback|") ? MERGE_FAMILY_FALLBACK : MERGE_FAMILY_OTHER;
    case 108: return key.startsWith("lookup|") ? MERGE_FAMILY_LOOKUP : MERGE_FAMILY_OTHER;
    default: return MERGE_FAMILY_OTHER;
  }
}

// The shard of a hash-family key is read off its text: what follows the scope up to the first
// ":" or "|", lower-cased and without a leading "0x", hashed to a small number (shards that
// share one are simply built together). Equal texts thus share a shard. For a row whose key
// parts hold no "|" that is this function of its normalised hash, and of its stored hash text
// as well: normalising only trims, lower-cases or drops a "0x" that this drops too.
function mergeHashShard(hashText) {
  const text = hashText;
  let at = text.charCodeAt(0) === 48 && (text.charCodeAt(1) | 32) === 120 ? 2 : 0;
  let hash = 0x811c9dc5;
  for (; at < text.length; at += 1) {
    let code = text.charCodeAt(at);
    if (code === 58 || code === 124) break;
    if (code > 127) return text === text.toLowerCase() ? mergeHashShardOfLowerCase(text) : mergeHashShardOfLowerCase(text.toLowerCase());
    if (code >= 65 && code <= 90) code += 32;
    hash = Math.imul(hash ^ code, 16777619);
  }
  return hash & 0x3fffffff;
}

function mergeHashShardOfLowerCase(text) {
  let at = text.charCodeAt(0) === 48 && text.charCodeAt(1) === 120 ? 2 : 0;
  let hash = 0x811c9dc5;
  for (; at < text.length; at += 1) {
    const code = text.charCodeAt(at);
    if (code === 58 || code === 124) break;
    hash = Math.imul(hash ^ code, 16777619);
  }
  return hash & 0x3fffffff;
}

// The token fields of a row are all missing or "unknown": its descriptor's only token variant
// is "UNKNOWN" (the check does not depend on the chain).
function rowHasOnlyUnknownToken(tx) {
  for (const field of [tx.token, tx.tokenCanonical, tx.tokenAddress, tx.mint, tx.tokenSymbol, tx.tokenDisplay]) {
    if (normalizeTransactionToken(field, "") !== "UNKNOWN") return false;
  }
  return true;
}

// The unsharded families a stored row may carry (an over-estimate), from whether it holds a
// hash and a source lookup key: read off its descriptor, or its fields before it has one.
function mainKeyFamilies(hasHash, hasLookupKey) {
  const lookupKey = hasLookupKey ? MERGE_FAMILY_LOOKUP : 0;
  if (!hasHash) return MERGE_FAMILY_FALLBACK | MERGE_FAMILY_PAIR_FROM_HASHLESS | lookupKey;
  return MERGE_FAMILY_PAIR_FROM_HASHED | lookupKey;
}

// The families a candidate's key list may hold, read from its descriptor: reading the key
// texts themselves would copy each into one piece.
function candidateKeyFamilies(keys, list) {
  const d = keys.d;
  if (list === "loose") return d.from && d.to && d.txHash ? MERGE_FAMILY_HASH : 0;
  if (list !== "search") {
    let families = 0;
    for (const key of keys[list]) if (key) families |= mergeKeyFamily(key);
    return families;
  }
  if (!d.from || !d.to) return 0;
  const lookupKey = d.sourceLookupKey ? MERGE_FAMILY_LOOKUP : 0;
  if (!d.txHash) return MERGE_FAMILY_FALLBACK | MERGE_FAMILY_PAIR_FROM_HASHED | lookupKey;
  return MERGE_FAMILY_HASH | (d.logIndex || d.txIndex ? 0 : MERGE_FAMILY_PAIR_FROM_HASHLESS) | lookupKey;
}

function describeStoredRow(tx, options) {
  return new TransactionDescriptorKeys(storedRowDescriptor(tx, options));
}

const MERGE_LOG_REMOVED = 1;
const MERGE_LOG_WITHOUT_CONFLICT_KEYS = 2;
const MERGE_LOG_WITHOUT_AGNOSTIC_KEYS = 4;

// A row that waits in a shard with options or as a removal; a plain added row waits bare.
class MergeShardEntry {
  constructor(tx, options, removed) {
    this.tx = tx;
    this.options = options;
    this.removed = removed;
  }
}

// The main index of a lookup is a map from key texts to the rows indexed under them, built only
// as far as some row looks: an import of new rows asks for keys nobody carries. Rows wait in
// shards named by their hash (see mergeHashShard) and a shard's hash-family keys are built, into
// a small map of the shard's own, the first time a row of that shard looks; the other families
// are built together into the lookup's map once a row looks for one that some row may carry. Every row indexed or removed is logged, and a read
// through the Map interface first builds the whole index by replaying the log, so it reads as
// if kept all along. The missing-metadata and cross-network indexes of a lookup with a part
// table are likewise each built from the log on first read.
class TransactionMergeLookup extends Map {
  // `describe(tx, options)` gives a row's TransactionDescriptorKeys; `textSides` keeps the side
  // indexes under key texts and up to date as rows come.
  constructor(options) {
    super();
    const opts = options && typeof options === "object" ? options : {};
    this.describeRow = typeof opts.describe === "function" ? opts.describe : describeStoredRow;
    this.parts = opts.textSides ? null : new IdentityKeyPartTable();
    this.agnosticIndex = new TransactionKeyIndex(this.parts || false);
    this.crossIndex = new TransactionKeyIndex(this.parts || false);
    const lazySides = Boolean(this.parts);
    this.agnosticPending = lazySides;
    this.crossPending = lazySides;
    // Rows whose only token is "UNKNOWN": without any, a candidate that names its token has
    // nothing to reconcile in the missing-metadata tier.
    this.unknownTokenRows = 0;
    this.anyRows = false;
    // True once every key of every row is in the map and kept there as rows come and go.
    this.complete = false;
    // Shard name -> waiting entries (one bare, several in a list), or true once built.
    this.shards = new Map();
    this.preparedShard = null;
    this.otherFamiliesBuilt = false;
    this.otherFamilies = 0;
    this.logRows = [];
    // Options and flags of the logged rows, each kept as a list only once one differs from the
    // first row's (most lookups log no options and one kind of row).
    this.logOptions = null;
    this.logFlags = null;
    this.logFirstFlags = 0;
  }

  get metadataAgnostic() {
    if (this.agnosticPending) replaySideLog(this, false);
    return this.agnosticIndex;
  }

  get crossNetwork() {
    if (this.crossPending) replaySideLog(this, true);
    return this.crossIndex;
  }

  get size() {
    this.completeIndex();
    return MERGE_LOOKUP_RAW_SIZE.call(this);
  }

  get(key) {
    this.completeIndex();
    return wrapLookupValue(MERGE_LOOKUP_RAW_GET.call(this, key));
  }

  has(key) {
    this.completeIndex();
    return MERGE_LOOKUP_RAW_HAS.call(this, key);
  }

  set(key, value) {
    this.completeIndex();
    return MERGE_LOOKUP_RAW_SET.call(this, key, value);
  }

  delete(key) {
    this.completeIndex();
    return MERGE_LOOKUP_RAW_DELETE.call(this, key);
  }

  clear() {
    this.completeIndex();
    MERGE_LOOKUP_RAW_CLEAR.call(this);
  }

  keys() {
    this.completeIndex();
    return MERGE_LOOKUP_RAW_KEYS.call(this);
  }

  *values() {
    this.completeIndex();
    for (const value of MERGE_LOOKUP_RAW_VALUES.call(this)) yield wrapLookupValue(value);
  }

  *entries() {
    this.completeIndex();
    for (const [key, value] of MERGE_LOOKUP_RAW_ENTRIES.call(this)) yield [key, wrapLookupValue(value)];
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  forEach(callback, thisArg) {
    for (const [key, value] of this.entries()) callback.call(thisArg, value, key, this);
  }

  addRow(tx, options, keys, flags) {
    this.anyRows = true;
    if (keys ? descriptorHasOnlyUnknownToken(keys.d) : rowHasOnlyUnknownToken(tx)) this.unknownTokenRows += 1;
    this.logRow(tx, options, flags);
    let rowKeys = keys;
    const keysOf = () => rowKeys || (rowKeys = this.describeRow(tx, options));
    if (this.complete) {
      for (const key of keysOf().lookup) appendLookupEntry(this, key, tx);
    } else {
      this.noteRow(tx, keys);
      const hash = keys ? keys.d.txHash : cleanLabel(tx.txHash);
      if (hash) this.queueInShard(mergeHashShard(hash), tx, options, keys, false);
      // A hashless row carries no key of the hash families.
      if (this.otherFamiliesBuilt) {
        for (const key of keysOf().lookup) if (!hash || mergeKeyFamily(key) !== MERGE_FAMILY_HASH) appendLookupEntry(this, key, tx);
      }
    }
    if (flags & MERGE_LOG_WITHOUT_AGNOSTIC_KEYS) return;
    if (!this.agnosticPending) for (const key of sideKeys(this, keysOf(), true).agnostic) appendLookupEntry(this.agnosticIndex, key, tx);
    if ((flags & MERGE_LOG_WITHOUT_CONFLICT_KEYS) || this.crossPending) return;
    for (const key of sideKeys(this, keysOf(), true).cross) appendLookupEntry(this.crossIndex, key, tx);
  }

  removeRow(tx, options) {
    const keys = this.describeRow(tx, options);
    if (descriptorHasOnlyUnknownToken(keys.d)) this.unknownTokenRows -= 1;
    this.logRow(tx, options, MERGE_LOG_REMOVED);
    if (this.complete) {
      for (const key of keys.lookup) removeLookupEntry(this, key, tx);
    } else {
      const hash = cleanLabel(tx.txHash);
      if (hash) this.queueInShard(mergeHashShard(hash), tx, options, keys, true);
      if (this.otherFamiliesBuilt) {
        for (const key of keys.lookup) if (mergeKeyFamily(key) !== MERGE_FAMILY_HASH) removeLookupEntry(this, key, tx);
      }
    }
    if (!this.agnosticPending) for (const key of sideKeys(this, keys, false).agnostic) removeLookupEntry(this.agnosticIndex, key, tx);
    if (!this.crossPending) for (const key of sideKeys(this, keys, false).cross) removeLookupEntry(this.crossIndex, key, tx);
  }

  logRow(tx, options, flags) {
    if (!this.logRows) return;
    const at = this.logRows.length;
    this.logRows.push(tx);
    if (at === 0) this.logFirstFlags = flags;
    if (options !== undefined && !this.logOptions) this.logOptions = new Array(at).fill(undefined);
    if (this.logOptions) this.logOptions.push(options);
    if (flags !== this.logFirstFlags && !this.logFlags) this.logFlags = new Array(at).fill(this.logFirstFlags);
    if (this.logFlags) this.logFlags.push(flags);
  }

  noteRow(tx, keys) {
    if (keys) {
      this.otherFamilies |= mainKeyFamilies(Boolean(keys.d.txHash), Boolean(keys.d.sourceLookupKey));
    } else {
      this.otherFamilies |= mainKeyFamilies(Boolean(cleanLabel(tx.txHash)), Boolean(cleanLabel(tx.sourceLookupKey) || cleanLabel(tx.key)));
    }
  }

  queueInShard(shard, tx, options, keys, removed) {
    const current = this.shards.get(shard);
    if (current instanceof Map) {
      applyHashKeys(current, keys || this.describeRow(tx, options), tx, removed);
      return;
    }
    const entry = options === undefined && !removed ? tx : new MergeShardEntry(tx, options, removed);
    if (current === undefined) this.shards.set(shard, entry);
    else if (Array.isArray(current)) current.push(entry);
    else this.shards.set(shard, [current, entry]);
  }

  // A shard's own small map of its hash-family keys, built on first call (null without rows).
  buildShard(shard) {
    const current = this.shards.get(shard);
    if (current === undefined || current instanceof Map) return current || null;
    const index = new Map();
    this.shards.set(shard, index);
    const entries = Array.isArray(current) ? current : [current];
    for (const entry of entries) {
      const waiting = entry instanceof MergeShardEntry;
      const tx = waiting ? entry.tx : entry;
      applyHashKeys(index, this.describeRow(tx, waiting ? entry.options : undefined), tx, waiting && entry.removed);
    }
    return index;
  }

  // Makes the lookup answer the keys of a candidate's list as if complete, and returns the
  // families worth asking (no row carries a key of the others). Until the index is complete,
  // hash-family keys are read from `preparedShard`, the candidate's shard.
  prepareFor(keys, list) {
    if (this.complete) return MERGE_FAMILY_ALL;
    const families = candidateKeyFamilies(keys, list);
    let allowed = 0;
    this.preparedShard = null;
    if (families & MERGE_FAMILY_HASH) {
      // A key text of a candidate part holding "|" may equal one of a row of any shard. Without
      // one, it can only equal a key with no "|" in its parts either, whose shard follows from
      // its hash.
      if (keys.withBar) {
        this.completeIndex();
        return MERGE_FAMILY_ALL;
      }
      this.preparedShard = this.buildShard(mergeHashShard(keys.d.txHash));
      if (this.preparedShard) allowed |= MERGE_FAMILY_HASH;
    }
    if (families & this.otherFamilies & MERGE_FAMILY_UNSHARDED) {
      this.buildOtherFamilies();
      allowed |= this.otherFamilies & MERGE_FAMILY_UNSHARDED;
    }
    return allowed;
  }

  buildOtherFamilies() {
    if (this.otherFamiliesBuilt) return;
    this.otherFamiliesBuilt = true;
    this.replayLog((key) => mergeKeyFamily(key) !== MERGE_FAMILY_HASH);
  }

  // Rebuilds the map from the log, every family, in the order rows came and went.
  completeIndex() {
    if (this.complete) return;
    this.complete = true;
    MERGE_LOOKUP_RAW_CLEAR.call(this);
    this.replayLog(null);
    this.shards = null;
    this.preparedShard = null;
    this.otherFamiliesBuilt = true;
    if (!this.agnosticPending && !this.crossPending) this.dropLog();
  }

  replayLog(accept) {
    const rows = this.logRows;
    for (let i = 0; i < rows.length; i += 1) {
      const tx = rows[i];
      const removed = (this.loggedFlags(i) & MERGE_LOG_REMOVED) !== 0;
      for (const key of this.describeRow(tx, this.loggedOptions(i)).lookup) {
        if (accept && !accept(key)) continue;
        if (removed) removeLookupEntry(this, key, tx);
        else appendLookupEntry(this, key, tx);
      }
    }
  }

  loggedOptions(i) {
    return this.logOptions ? this.logOptions[i] : undefined;
  }

  loggedFlags(i) {
    return this.logFlags ? this.logFlags[i] : this.logFirstFlags;
  }

  dropLog() {
    this.logRows = null;
    this.logOptions = null;
    this.logFlags = null;
  }
}

function applyHashKeys(map, keys, tx, removed) {
  for (const key of keys.lookup) {
    if (mergeKeyFamily(key) !== MERGE_FAMILY_HASH) continue;
    if (removed) removeLookupEntry(map, key, tx);
    else appendLookupEntry(map, key, tx);
  }
}

// The side-index keys of a row: compact in the lookup's part table, or the key texts.
function sideKeys(lookup, keys, add) {
  if (!lookup.parts) return keys;
  return add ? keys.compactForIndex(lookup.parts) : keys.compact(lookup.parts);
}

function replaySideLog(lookup, cross) {
  if (cross) lookup.crossPending = false;
  else lookup.agnosticPending = false;
  const rows = lookup.logRows;
  if (!rows) return;
  const map = cross ? lookup.crossIndex : lookup.agnosticIndex;
  for (let i = 0; i < rows.length; i += 1) {
    const flags = lookup.loggedFlags(i);
    if (flags & MERGE_LOG_WITHOUT_AGNOSTIC_KEYS) continue;
    const removed = (flags & MERGE_LOG_REMOVED) !== 0;
    if (cross && !removed && (flags & MERGE_LOG_WITHOUT_CONFLICT_KEYS)) continue;
    const tx = rows[i];
    const keys = sideKeys(lookup, lookup.describeRow(tx, lookup.loggedOptions(i)), !removed);
    for (const key of cross ? keys.cross : keys.agnostic) {
      if (removed) removeLookupEntry(map, key, tx);
      else appendLookupEntry(map, key, tx);
    }
  }
  if (lookup.complete && !lookup.agnosticPending && !lookup.crossPending) lookup.dropLog();
}

// True when the missing-metadata tier cannot find a reconcilable row for this candidate.
function lookupHasNoReconcilableRows(lookup, candidateUnknown) {
  return !candidateUnknown && lookup.unknownTokenRows === 0;
}

// False when no stored row can carry a cross-network key of the candidate, so that the index is
// not built for it. Those keys hold the hash right after the family name, so the shard read off
// a key text is always that of the row's hash: an equal text means a row of the same shard.
function lookupMayHoldCrossKeys(lookup, keys) {
  if (!(lookup instanceof TransactionMergeLookup) || lookup.complete) return true;
  const d = keys.d;
  if (!d.txHash || !d.fromAddress || !d.toAddress) return false;
  return lookup.shards.get(mergeHashShard(d.txHash)) !== undefined;
}

// No row was ever indexed (the lookup's own map, or any other map that is empty).
function lookupIsEmpty(lookup) {
  return lookup instanceof TransactionMergeLookup ? !lookup.anyRows : !lookup.size;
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
  lookup.addRow(tx, options, null, 0);
}

function unindexTransactionFromLookup(lookup, tx, options) {
  lookup.removeRow(tx, options);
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
  return collectLookupMatches(keys, lookup, false, MERGE_FAMILY_ALL);
}

// With `raw`, the keys are the map's own keys, read as they stand ("" stands for one nothing
// carries); only keys of `families` are read, those of the hash families in `shardIndex`.
function collectLookupMatches(keys, lookup, raw, families, shardIndex) {
  const found = [];
  let seen = null;
  for (const key of keys) {
    let map = lookup;
    if (raw) {
      if (!key) continue;
      if (families !== MERGE_FAMILY_ALL) {
        const family = mergeKeyFamily(key);
        if (!(family & families)) continue;
        if (family === MERGE_FAMILY_HASH) map = shardIndex;
      }
    }
    const entry = raw ? MERGE_LOOKUP_RAW_GET.call(map, key) : readLookupEntryRaw(lookup, key);
    if (entry === undefined) continue;
    const list = Array.isArray(entry) ? entry : [entry];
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
  if (map instanceof TransactionMergeLookup) {
    const families = map.prepareFor(keys, list);
    return families ? collectLookupMatches(keys[list], map, true, families, map.preparedShard) : [];
  }
  const compact = map instanceof TransactionKeyIndex && map.parts !== null;
  return collectLookupMatches((compact ? keys.compact(map.parts) : keys)[list], map, compact, MERGE_FAMILY_ALL);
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
  const keys = descriptorKeys || new TransactionDescriptorKeys(d);
  const identityKeys = keys.search;
  const found = findDescriptorMatches(candidate, d, lookup, options, keys);
  return { identityKeys, matches: found.matches, conflicts: found.conflicts, matchReason: found.matchReason };
}

// A descriptor has search keys exactly when it has both endpoints (its first key is never empty
// then), so the matches are found without making the whole key list: a lookup reads only the
// keys of families some row of it carries, and a first import reads none.
function descriptorHasSearchKeys(d) {
  return Boolean(d.from && d.to);
}

function findDescriptorMatches(candidate, d, lookup, options, keys) {
  const opts = options || {};
  const result = { matches: [], conflicts: [], matchReason: "" };
  if (!descriptorHasSearchKeys(d) || !(lookup instanceof Map)) return result;
  const exclude = opts.excludeTransaction || null;

  const exact = lookupIsEmpty(lookup) ? [] : collectCandidateMatches(lookup, keys, "search").filter((stored) => {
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

  if (opts.detectNetworkConflicts === true && lookupMayHoldCrossKeys(lookup, keys)
    && lookup.crossNetwork instanceof Map && lookup.crossNetwork.size) {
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

// A classification keeps its row's keys under this symbol; its identityKeys field reads the row's
// search keys through them, made on first read: a plan is mostly read for its statuses and
// matches, and the list is several long texts per row. One shared getter keeps the objects of
// one shape.
const MERGE_ROW_KEYS = Symbol("mergeRowKeys");
const MERGE_IDENTITY_KEYS_FIELD = Object.freeze({
  get() {
    return this[MERGE_ROW_KEYS].search;
  },
  enumerable: true,
  configurable: true,
});

// One object per row, its fields in one order whatever the status; a status adds matchReason or
// conflicts last.
class MergeClassification {
  constructor(status, reason, candidate, keys, matches, visibleMatches, hiddenMatches) {
    this[MERGE_ROW_KEYS] = keys;
    this.status = status;
    this.reason = reason;
    this.candidate = candidate;
    Object.defineProperty(this, "identityKeys", MERGE_IDENTITY_KEYS_FIELD);
    this.matches = matches;
    this.visibleMatches = visibleMatches;
    this.hiddenMatches = hiddenMatches;
    this.batchDuplicate = false;
  }
}

function classifyWithDescriptor(candidate, d, lookup, context, descriptorKeys) {
  const keys = descriptorKeys || new TransactionDescriptorKeys(d);
  const found = findDescriptorMatches(candidate, d, lookup, context.identityOptions, keys);
  if (!descriptorHasSearchKeys(d)) return new MergeClassification("invalid_transaction", "missing-endpoints", candidate, keys, [], [], []);
  const matches = mapMatchesToOriginals(found.matches, context.originals);
  if (!matches.length && found.conflicts.length) {
    const conflict = new MergeClassification("conflict", "network-mismatch", candidate, keys, [], [], []);
    conflict.conflicts = mapMatchesToOriginals(found.conflicts, context.originals);
    return conflict;
  }
  const visibleMatches = [];
  const hiddenMatches = [];
  for (const tx of matches) (isTransactionVisibleInGraph(tx) ? visibleMatches : hiddenMatches).push(tx);
  const result = new MergeClassification("", "", candidate, keys, matches, visibleMatches, hiddenMatches);
  result.matchReason = found.matchReason;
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
// Batch steps yield every this many rows, so a caller may hand the thread back in between.
const MERGE_STEP_ROWS = 64;

function runMergeStepsToEnd(steps) {
  let step = steps.next();
  while (!step.done) step = steps.next();
  return step.value;
}

function* reconcileOperationUpgradesSteps(candidates, storedLookup, identityOptions, keysAt) {
  const upgrades = [];
  const originals = new Map();
  if (lookupIsEmpty(storedLookup)) return { upgrades, originals };
  const upgradedRows = new Set();
  const seenOperations = new Set();
  for (let index = 0; index < candidates.length; index += 1) {
    if (index % MERGE_STEP_ROWS === MERGE_STEP_ROWS - 1) yield;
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
    const found = findDescriptorMatches(candidate, d, storedLookup, identityOptions, keys);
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

// options.stepwise: the steps themselves, an iterator that yields between chunks of rows and
// returns the plan, for a caller that must keep the page responsive; the plan is the same.
function analyzeIncomingTransactionBatch(candidates, options) {
  const steps = analyzeIncomingTransactionBatchSteps(candidates, options);
  return options && options.stepwise ? steps : runMergeStepsToEnd(steps);
}

function* analyzeIncomingTransactionBatchSteps(candidates, options) {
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
  // The batch's rows are described with one memo of their endpoints' ids.
  const describeOptions = { ...identityOptions, endpointMemo: new TransactionEndpointMemo() };
  // One descriptor and one key set per candidate serve every tier, both passes and both
  // lookups; each is let go once its candidate is classified.
  const descriptorKeys = new Array(list.length);
  const keysAt = (index) => descriptorKeys[index]
    || (descriptorKeys[index] = new TransactionDescriptorKeys(buildTransactionIdentityDescriptor(list[index], describeOptions)));
  if (!lookup) {
    lookup = new TransactionMergeLookup();
    for (let index = 0; index < existing.length; index += 1) {
      if (index % MERGE_STEP_ROWS === MERGE_STEP_ROWS - 1) yield;
      indexTransactionInLookup(lookup, existing[index]);
    }
    const reconciled = yield* reconcileOperationUpgradesSteps(list, lookup, identityOptions, keysAt);
    upgrades = reconciled.upgrades;
    originals = reconciled.originals;
    // The upgraded copies stand in for their stored rows during classification.
    for (const upgrade of upgrades) {
      unindexTransactionFromLookup(lookup, upgrade.transaction);
      indexTransactionInLookup(lookup, upgrade.indexed);
    }
  }
  // The batch's own lookup lives for this call only; its side indexes are kept under key texts.
  const planned = new TransactionMergeLookup({
    describe: (tx) => new TransactionDescriptorKeys(buildTransactionIdentityDescriptor(tx, describeOptions)),
    textSides: true,
  });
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
    planned.addRow(candidate, undefined, keys, MERGE_LOG_WITHOUT_CONFLICT_KEYS | MERGE_LOG_WITHOUT_AGNOSTIC_KEYS);
    agnosticPending.push(index);
  };
  const flushAgnosticPending = () => {
    for (const index of agnosticPending) {
      const row = list[index];
      const rowKeys = new TransactionDescriptorKeys(buildTransactionIdentityDescriptor(row, describeOptions));
      for (const key of rowKeys.agnostic) appendLookupEntry(planned.metadataAgnostic, key, row);
    }
    agnosticPending.length = 0;
  };
  const plannedMatch = (candidate, d, keys) => {
    if (lookupIsEmpty(planned)) return false;
    if (agnosticPending.length && !lookupHasNoReconcilableRows(planned, descriptorHasOnlyUnknownToken(d))) flushAgnosticPending();
    return findDescriptorMatches(candidate, d, planned, plannedOptions, keys).matches.length > 0;
  };

  for (let index = 0; index < list.length; index += 1) {
    if (index % MERGE_STEP_ROWS === MERGE_STEP_ROWS - 1) yield;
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
