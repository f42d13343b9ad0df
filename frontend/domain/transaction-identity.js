"use strict";
// Transaction identity: the descriptor that reduces any transaction-shaped input to the
// fields that decide identity, and the key families built from it (parts joined by "|").

const TX_CHAIN_BY_LABEL = {
  TRX: "tron", XRP: "xrp", SOL: "solana",
  ETH: "evm", EVM: "evm", BSC: "evm", POL: "evm", ARB: "evm", OP: "evm", AVAX: "evm", BASE: "evm",
};
const TX_HEX_HASH_RE = /^0x[0-9a-fA-F]{64}$/;
const TX_HEX_TOKEN_RE = /^0x[0-9a-fA-F]+$/;
const TX_BASE58_32_44_RE = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;
const TX_TRON_TOKEN_RE = /^T[1-9A-HJ-NP-Za-km-z]{20,}$/;
const TX_INDEX_NUMBER_RE = /^(?:0x[0-9a-fA-F]+|\d+)$/i;
const TX_TRON_LEGACY_INDEX_RE = /^tron-op-\d+$/;
const TX_TRON_TRACE_INDEX_RE = /^(?:\d+(?:_\d+)+|internal:)/;
const TX_ASSET_EVM_RE = /^0x[0-9a-fA-F]{40}(?:#.*)?$/;
const TX_ASSET_TRON_RE = /^(?:T[1-9A-HJ-NP-Za-km-z]{33}(?:#.*)?|\d+)$/;

function normalizeTransactionChainCode(value) {
  const chain = normalizeNodeChain(value);
  if (chain) return chain;
  return TX_CHAIN_BY_LABEL[normalizeChainLabel(value)] || "";
}

function normalizeTransactionToken(value, chainCode) {
  const text = cleanLabel(value);
  if (!text || text.toLowerCase() === "unknown") return "UNKNOWN";
  const chain = chainCode || "";
  if (chain === "evm" && TX_HEX_TOKEN_RE.test(text)) return text.toLowerCase();
  if (chain === "solana" && TX_BASE58_32_44_RE.test(text)) return text;
  if (chain === "tron" && TX_TRON_TOKEN_RE.test(text)) return text;
  if (chain === "xrp" && text.indexOf(".") >= 0) {
    const dot = text.indexOf(".");
    return text.slice(0, dot).toUpperCase() + text.slice(dot);
  }
  return text.toUpperCase();
}

function normalizeTransactionHash(value, chainCode) {
  const hash = cleanLabel(value);
  if (!hash) return "";
  const chain = normalizeTransactionChainCode(chainCode);
  if (chain === "solana") return hash;
  if ((chain === "tron" || chain === "bitcoin" || chain === "xrp") && TX_HEX_HASH_RE.test(hash)) {
    return hash.slice(2).toLowerCase();
  }
  return hash.toLowerCase();
}

function normalizeTransactionOperationIndexValue(value, chainCode) {
  const text = value === null || value === undefined ? "" : String(value).trim();
  if (!text) return "";
  if ((chainCode === "evm" || chainCode === "tron" || chainCode === "bitcoin" || chainCode === "xrp")
    && TX_INDEX_NUMBER_RE.test(text)) {
    try {
      return BigInt(text.toLowerCase()).toString();
    } catch (error) {
      return text;
    }
  }
  return text;
}

function readIdentityTime(value) {
  if (typeof value === "number") return value;
  if (value === null || value === undefined || value === "") return NaN;
  return parseTimeValue(value);
}

function readIdentityAmount(input) {
  let exact = normalizeExactDecimalText(input.valueExact);
  if (!exact) {
    const raw = input.value;
    if (typeof raw === "number") exact = Number.isFinite(raw) ? normalizeExactDecimalText(String(raw)) : "";
    else if (typeof raw === "string" && raw.trim() !== "") exact = normalizeExactDecimalText(raw);
  }
  return exact.charCodeAt(0) === 45 ? exact.slice(1) : exact; // identity compares magnitudes
}

function resolveIdentityChainCode(source, opts) {
  return normalizeTransactionChainCode(
    getTransactionEffectiveChainCode(source, opts.chainCode)
    || cleanLabel(source.chainCode) || cleanLabel(opts.chainCode)
    || inferTransactionEndpointChain(source) || cleanLabel(source.chain),
  );
}

// The operation indexes of a row under its chain: the log index, and the transaction index
// where the chain's log index does not already name the operation.
function resolveIdentityIndexes(source, chainCode) {
  const rawLog = source.logIndex === null || source.logIndex === undefined ? "" : String(source.logIndex).trim();
  const rawTx = source.txIndex === null || source.txIndex === undefined ? "" : String(source.txIndex).trim();
  let legacy = false;
  let trace = false;
  if (chainCode === "tron") {
    legacy = TX_TRON_LEGACY_INDEX_RE.test(rawTx);
    trace = TX_TRON_TRACE_INDEX_RE.test(rawTx);
  }
  const logIndex = legacy || trace ? "" : normalizeTransactionOperationIndexValue(rawLog, chainCode);
  const txIndex = legacy || (logIndex && (chainCode === "evm" || chainCode === "tron"))
    ? ""
    : normalizeTransactionOperationIndexValue(rawTx, chainCode);
  return { logIndex, txIndex };
}

// The descriptor's logIndex and txIndex alone, for callers that need no other field.
function buildTransactionIdentityIndexes(input, options) {
  const source = input && typeof input === "object" ? input : {};
  const opts = options && typeof options === "object" ? options : {};
  return resolveIdentityIndexes(source, resolveIdentityChainCode(source, opts));
}

function resolveIdentityEndpoint(node, addressText, scope, scopeEvmNetwork) {
  if (node && scopeEvmNetwork && node.indexOf(":") >= 0) {
    const split = splitNodeIdentity(node);
    if (split && split.chain === "evm" && split.networkKey === "evm") {
      return getTransactionEndpointNodeId(addressText || split.address, scopeEvmNetwork);
    }
  }
  return getTransactionEndpointNodeId(node || addressText, scope);
}

// Endpoint ids of one batch of descriptors, by EVM or not, scope, node text and address text. It
// lives for one batch only: an id also reads the project's recorded networks, which a batch
// leaves as they are.
class TransactionEndpointMemo {
  constructor() {
    this.evm = new Map();
    this.other = new Map();
  }

  read(node, addressText, evm, scope, compute) {
    const byScope = evm ? this.evm : this.other;
    let byNode = byScope.get(scope);
    if (byNode === undefined) {
      byNode = new Map();
      byScope.set(scope, byNode);
    }
    let byAddress = byNode.get(node);
    if (byAddress === undefined) {
      byAddress = new Map();
      byNode.set(node, byAddress);
    }
    let id = byAddress.get(addressText);
    if (id === undefined) {
      id = compute();
      byAddress.set(addressText, id);
    }
    return id;
  }
}

function buildTransactionIdentityDescriptor(input, options) {
  const source = input && typeof input === "object" ? input : {};
  const opts = options && typeof options === "object" ? options : {};
  const chainCode = resolveIdentityChainCode(source, opts);
  const networkKey = normalizeNodeNetwork(
    cleanLabel(source.networkKey) || cleanLabel(source.network) || cleanLabel(source.chain) || cleanLabel(opts.networkKey),
    chainCode,
  );
  const chainLabel = getCanonicalChainLabel(chainCode, networkKey, cleanLabel(source.chain) || cleanLabel(opts.chainLabel));
  const scope = chainCode === "evm" ? (networkKey || chainCode || chainLabel) : (chainCode || chainLabel);
  const scopeEvmNetwork = chainCode === "evm" ? normalizeEvmNetwork(scope) : "";

  // A batch's rows repeat the same endpoints: its memo holds each endpoint's id per scope.
  const memo = opts.endpointMemo instanceof TransactionEndpointMemo ? opts.endpointMemo : null;
  const resolveEndpoint = (nodeValue, addressValue) => {
    const node = cleanLabel(nodeValue);
    const addressText = cleanLabel(addressValue);
    if (memo === null) return resolveIdentityEndpoint(node, addressText, scope, scopeEvmNetwork);
    return memo.read(node, addressText, chainCode === "evm", scope, () => resolveIdentityEndpoint(node, addressText, scope, scopeEvmNetwork));
  };
  const fromNode = cleanLabel(source.fromNodeId) || cleanLabel(source.from);
  const toNode = cleanLabel(source.toNodeId) || cleanLabel(source.to);
  const from = resolveEndpoint(fromNode, source.fromAddress);
  const to = resolveEndpoint(toNode, source.toAddress);
  const fromAddress = normalizeAddress(source.fromAddress) || normalizeAddress(fromNode);
  const toAddress = normalizeAddress(source.toAddress) || normalizeAddress(toNode);

  const tokenVariants = [];
  for (const field of [source.token, source.tokenCanonical, source.tokenAddress, source.mint, source.tokenSymbol, source.tokenDisplay]) {
    const variant = normalizeTransactionToken(field, chainCode);
    if (variant !== "UNKNOWN" && !tokenVariants.includes(variant)) tokenVariants.push(variant);
  }
  if (!tokenVariants.length) tokenVariants.push("UNKNOWN");

  const sourceProvider = (cleanLabel(source.sourceProvider) || cleanLabel(opts.sourceProvider)).toLowerCase();
  let sourceLookupKey = cleanLabel(source.sourceLookupKey) || cleanLabel(source.key) || cleanLabel(opts.sourceLookupKey);
  if (chainCode !== "solana") sourceLookupKey = sourceLookupKey.toLowerCase();

  const { logIndex, txIndex } = resolveIdentityIndexes(source, chainCode);

  return {
    chainCode,
    chainLabel,
    networkKey,
    from,
    to,
    fromAddress,
    toAddress,
    txHash: normalizeTransactionHash(source.txHash, chainCode),
    token: tokenVariants[0],
    tokenVariants,
    valueExact: readIdentityAmount(source),
    timeMs: readIdentityTime(source.timeMs),
    sourceProvider,
    sourceLookupKey,
    logIndex,
    txIndex,
  };
}

function identityScope(d) {
  return d.networkKey || d.chainCode || d.chainLabel || "unknown";
}

function identityAmount(d) {
  return d.valueExact || "na";
}

function identityTime(d) {
  return Number.isFinite(d.timeMs) ? String(d.timeMs) : "na";
}

function identityIndexSuffix(d) {
  if (d.logIndex && d.txIndex) return `${d.logIndex}:${d.txIndex}`;
  return d.logIndex || d.txIndex || "";
}

function identityHashPart(d) {
  return `${d.txHash}:${identityIndexSuffix(d) || identityAmount(d)}`;
}

function identityToken(d, token) {
  return token === undefined ? d.token : normalizeTransactionToken(token, d.chainCode);
}

function buildTransactionFallbackIdentity(d, token) {
  if (!d || !d.from || !d.to) return "";
  return `fallback|${identityScope(d)}|${d.from}|${d.to}|${identityToken(d, token)}|${identityAmount(d)}|${identityTime(d)}`;
}

function buildTransactionLooseHashIdentity(d, token) {
  if (!d || !d.from || !d.to || !d.txHash) return "";
  return `txhash-loose|${identityScope(d)}|${d.txHash}|${d.from}|${d.to}|${identityToken(d, token)}|${identityAmount(d)}`;
}

function buildTransactionHashIdentity(d, token) {
  if (!d || !d.from || !d.to || !d.txHash) return "";
  return `hash|${identityScope(d)}|${identityHashPart(d)}|${d.from}|${d.to}|${identityToken(d, token)}`;
}

function canonicalIdentityFromDescriptor(d, token) {
  if (!d.from || !d.to) return "";
  if (d.txHash) return buildTransactionHashIdentity(d, token);
  if (d.sourceLookupKey) return `lookup|${d.sourceProvider || "source"}|${d.sourceLookupKey}`;
  return buildTransactionFallbackIdentity(d, token);
}

function buildCanonicalTransactionIdentity(input, options) {
  return canonicalIdentityFromDescriptor(buildTransactionIdentityDescriptor(input, options));
}

function getTransactionAuthoritativeAssetIdentity(input, chainCode) {
  if (!input || typeof input !== "object") return "";
  const chain = normalizeTransactionChainCode(cleanLabel(chainCode) || cleanLabel(input.chainCode) || cleanLabel(input.chain));
  if (!chain) return "";
  for (const field of [input.tokenCanonical, input.tokenAddress, input.mint, input.token]) {
    const text = cleanLabel(field);
    if (!text) continue;
    if (chain === "evm" && TX_ASSET_EVM_RE.test(text)) return text.toLowerCase();
    if (chain === "solana" && TX_BASE58_32_44_RE.test(text)) return text;
    if (chain === "tron" && TX_ASSET_TRON_RE.test(text)) return text;
    if (chain === "xrp" && text.indexOf(".") >= 0) return normalizeTransactionToken(text, "xrp");
  }
  return "";
}

function buildTransactionOperationIdentity(input, options) {
  const d = buildTransactionIdentityDescriptor(input, options);
  const asset = getTransactionAuthoritativeAssetIdentity(input, d.chainCode);
  return canonicalIdentityFromDescriptor(d, asset || undefined);
}

function canMatchTransactionAssetIdentity(candidate, existing, options) {
  const opts = options && typeof options === "object" ? options : {};
  const candidateChain = cleanLabel(opts.chainCode)
    || cleanLabel(candidate && candidate.chainCode) || cleanLabel(candidate && candidate.chain);
  const candidateAsset = getTransactionAuthoritativeAssetIdentity(candidate, candidateChain);
  if (!candidateAsset) return true;
  const existingChain = cleanLabel(existing && existing.chainCode) || candidateChain;
  const existingAsset = getTransactionAuthoritativeAssetIdentity(existing, existingChain);
  return !existingAsset || existingAsset === candidateAsset;
}

function transactionIdentityHasUnknownToken(input, options) {
  const d = buildTransactionIdentityDescriptor(input, options);
  return d.tokenVariants.length === 1 && d.tokenVariants[0] === "UNKNOWN";
}

function sourceLookupIdentity(d) {
  if (!d.sourceLookupKey || !d.sourceProvider) return "";
  return `lookup|${d.sourceProvider}|${d.sourceLookupKey}`;
}

// Key lists hold a handful of keys; a linear scan is cheaper than hashing every key twice.
function pushDistinctKey(keys, key) {
  if (key && !keys.includes(key)) keys.push(key);
}

// Merge lookups index compact keys: each part of a key text is replaced by a two-character
// number from the lookup's own part table, and the scope and both endpoints by one number for
// the three, so a stored row costs a few strings too short to need joining pieces instead of
// several long ones to hash and keep. Two compact keys are equal exactly when their key texts
// are; a part holding "|" could make different part lists read as one text, so such a key
// keeps its text. Roles of a family's parts: s scope, f from, t to, h hash part ("hash:rest",
// split at its first ":"), p any other part.
const IDENTITY_KEY_FAMILIES = new Map([
  ["txhash", "shftp"], ["txhash-loose", "spftpp"], ["hash", "shftp"], ["fallback", "sftppp"], ["lookup", "pp"],
  ["hashless-pair-from-hashed|fallback", "sftppp"], ["hashless-pair-from-hashless|fallback", "sftppp"],
  ["operation-core", "shft"], ["operation-core-loose", "spftp"], ["operation-core-fallback", "sftpp"],
  ["operation-cross-network", "hpp"], ["operation-cross-network-loose", "pppp"],
].map(([text, roles], index) => [text, { text, roles, code: String.fromCharCode(1 + index) }]));
const IDENTITY_KEY_FAMILY_BY_CODE = new Map([...IDENTITY_KEY_FAMILIES.values()].map((family) => [family.code, family]));
const IDENTITY_PART_MISSING = null;

function identityPartNumber(index) {
  return String.fromCharCode(index >>> 15, index & 0x7fff);
}

function identityPartIndex(key, at) {
  return key.charCodeAt(at) * 0x8000 + key.charCodeAt(at + 1);
}

function numberIdentityPart(numbers, list, text, add) {
  const id = numbers.get(text);
  if (id !== undefined) return id;
  if (!add) return IDENTITY_PART_MISSING;
  const created = identityPartNumber(list.length);
  numbers.set(text, created);
  list.push(text);
  return created;
}

class IdentityKeyPartTable {
  constructor() {
    this.ids = new Map();
    this.texts = [];
    this.cores = new Map();
    this.coreParts = [];
  }

  get size() {
    return this.texts.length + this.coreParts.length;
  }

  // The part's number; null when unknown and not added.
  part(text, add) {
    return numberIdentityPart(this.ids, this.texts, text, add);
  }

  // The number of a scope and endpoint triple, given as their joined part numbers.
  core(parts, add) {
    return numberIdentityPart(this.cores, this.coreParts, parts, add);
  }

  // The compact key of a family from its part texts, "|"-free ("" when a part is unknown).
  key(family, segments, add) {
    const roles = family.roles;
    let core = "";
    let rest = "";
    for (let i = 0; i < roles.length; i += 1) {
      const role = roles[i];
      let id;
      if (role === "h") {
        const text = segments[i];
        const colon = text.indexOf(":");
        if (colon < 0) return "";
        const head = this.part(text.slice(0, colon), add);
        const tail = this.part(text.slice(colon + 1), add);
        if (head === IDENTITY_PART_MISSING || tail === IDENTITY_PART_MISSING) return "";
        id = head + tail;
      } else {
        id = this.part(segments[i], add);
        if (id === IDENTITY_PART_MISSING) return "";
      }
      if (role === "s" || role === "f" || role === "t") core += id;
      else rest += id;
    }
    if (!core) return family.code + rest;
    const coreId = this.core(core, add);
    return coreId === IDENTITY_PART_MISSING ? "" : family.code + coreId + rest;
  }

  // The compact key under which a key text is indexed ("" when nothing can be).
  keyFromText(text, add) {
    if (typeof text !== "string" || !text) return "";
    const segments = text.split("|");
    let familyText = segments[0];
    let start = 1;
    if ((familyText === "hashless-pair-from-hashed" || familyText === "hashless-pair-from-hashless") && segments[1] === "fallback") {
      familyText += "|fallback";
      start = 2;
    }
    const family = IDENTITY_KEY_FAMILIES.get(familyText);
    if (!family || segments.length - start !== family.roles.length) return text;
    return this.key(family, segments.slice(start), Boolean(add));
  }

  textFromKey(key) {
    const family = typeof key === "string" ? IDENTITY_KEY_FAMILY_BY_CODE.get(key[0]) : undefined;
    if (!family) return key;
    const roles = family.roles;
    const text = (at) => this.texts[identityPartIndex(key, at)];
    let at = 1;
    let core = "";
    if (roles.includes("s")) {
      core = this.coreParts[identityPartIndex(key, at)];
      at += 2;
    }
    let coreAt = 0;
    const segments = [];
    for (const role of roles) {
      if (role === "s" || role === "f" || role === "t") {
        segments.push(this.texts[identityPartIndex(core, coreAt)]);
        coreAt += 2;
      } else if (role === "h") {
        segments.push(`${text(at)}:${text(at + 2)}`);
        at += 4;
      } else {
        segments.push(text(at));
        at += 2;
      }
    }
    return `${family.text}|${segments.join("|")}`;
  }
}

// The two key lists of a descriptor, each built once by the subclass's keyList.
class DescriptorKeyLists {
  constructor() {
    this.lookupList = null;
    this.searchList = null;
  }

  // How a stored transaction is indexed.
  get lookup() {
    if (!this.lookupList) this.lookupList = this.keyList(false);
    return this.lookupList;
  }

  // How an incoming transaction is looked up. The pair prefixes cross over the stored ones, and
  // an indexed incoming row is not looked up by its loose hash key.
  get search() {
    if (!this.searchList) this.searchList = this.keyList(true);
    return this.searchList;
  }
}

// The compact keys of one descriptor in one part table, in the order of the key text lists. In
// lookup mode a part the table does not know leaves its keys out (nothing indexed carries it);
// in index mode it is added.
class CompactDescriptorKeys extends DescriptorKeyLists {
  constructor(keys, table, add) {
    super();
    this.keys = keys;
    this.table = table;
    this.add = add;
    this.tableSize = table.size;
    this.complete = true;
    this.seenTexts = [];
    this.seenIds = [];
    this.coreId = undefined;
    this.hashIds = undefined;
    this.agnosticList = null;
    this.crossList = null;
  }

  // A descriptor's keys share a handful of parts: each is asked of the table once.
  id(text) {
    const texts = this.seenTexts;
    for (let i = 0; i < texts.length; i += 1) if (texts[i] === text) return this.seenIds[i];
    const id = this.table.part(text, this.add);
    if (id === IDENTITY_PART_MISSING) this.complete = false;
    texts.push(text);
    this.seenIds.push(id);
    return id;
  }

  core() {
    if (this.coreId === undefined) {
      const d = this.keys.d;
      const scope = this.id(this.keys.partTexts.scope);
      const from = this.id(d.from);
      const to = this.id(d.to);
      this.coreId = scope === IDENTITY_PART_MISSING || from === IDENTITY_PART_MISSING || to === IDENTITY_PART_MISSING
        ? IDENTITY_PART_MISSING
        : this.table.core(scope + from + to, this.add);
      if (this.coreId === IDENTITY_PART_MISSING) this.complete = false;
    }
    return this.coreId;
  }

  hash() {
    if (this.hashIds === undefined) {
      const t = this.keys.partTexts;
      const head = this.id(t.hashHead);
      const tail = this.id(t.hashTail);
      this.hashIds = head === IDENTITY_PART_MISSING || tail === IDENTITY_PART_MISSING ? IDENTITY_PART_MISSING : head + tail;
    }
    return this.hashIds;
  }

  // `segments` are the key's part texts after the family name; the hash part is left out (null)
  // unless a part holds "|".
  make(familyText, segments) {
    const family = IDENTITY_KEY_FAMILIES.get(familyText);
    const t = this.keys.partTexts;
    if (t.withBar) {
      const texts = segments.map((segment, i) => (family.roles[i] === "h" ? t.hashPart : segment));
      if (texts.some((text) => text.indexOf("|") >= 0)) return `${family.text}|${texts.join("|")}`;
    }
    const roles = family.roles;
    let key = family.code;
    if (roles[0] === "s") {
      const core = this.core();
      if (core === IDENTITY_PART_MISSING) return "";
      key += core;
    }
    for (let i = 0; i < roles.length; i += 1) {
      const role = roles[i];
      if (role === "s" || role === "f" || role === "t") continue;
      const id = role === "h" ? this.hash() : this.id(segments[i]);
      if (id === IDENTITY_PART_MISSING) return "";
      key += id;
    }
    return key;
  }

  keyList(forSearch) {
    const d = this.keys.d;
    const keys = [];
    if (!d.from || !d.to) return keys;
    const t = this.keys.partTexts;
    const unindexed = !d.logIndex && !d.txIndex;
    if (d.txHash) pushDistinctKey(keys, this.make("hash", [t.scope, null, d.from, d.to, d.token]));
    else if (d.sourceLookupKey) pushDistinctKey(keys, this.make("lookup", [d.sourceProvider || "source", d.sourceLookupKey]));
    else pushDistinctKey(keys, this.make("fallback", [t.scope, d.from, d.to, d.token, t.amount, t.time]));
    if (d.txHash) {
      for (const token of t.tokens) {
        pushDistinctKey(keys, this.make("txhash", [t.scope, null, d.from, d.to, token]));
        if (!forSearch || unindexed) pushDistinctKey(keys, this.make("txhash-loose", [t.scope, d.txHash, d.from, d.to, token, t.amount]));
      }
    }
    if (d.sourceLookupKey && d.sourceProvider) pushDistinctKey(keys, this.make("lookup", [d.sourceProvider, d.sourceLookupKey]));
    const hashlessPrefix = forSearch ? "hashless-pair-from-hashed|fallback" : "hashless-pair-from-hashless|fallback";
    const hashedPrefix = forSearch ? "hashless-pair-from-hashless|fallback" : "hashless-pair-from-hashed|fallback";
    if (d.txHash && !unindexed) return keys;
    for (const token of t.tokens) {
      const parts = [t.scope, d.from, d.to, token, t.amount, t.time];
      if (!d.txHash) {
        pushDistinctKey(keys, this.make("fallback", parts));
        pushDistinctKey(keys, this.make(hashlessPrefix, parts));
      } else {
        pushDistinctKey(keys, this.make(hashedPrefix, parts));
      }
    }
    return keys;
  }

  get agnostic() {
    if (this.agnosticList) return this.agnosticList;
    const d = this.keys.d;
    const t = this.keys.partTexts;
    if (!d.from || !d.to) this.agnosticList = [];
    else if (d.txHash) {
      this.agnosticList = [
        this.make("operation-core", [t.scope, null, d.from, d.to]),
        this.make("operation-core-loose", [t.scope, d.txHash, d.from, d.to, t.amount]),
      ];
    } else {
      this.agnosticList = [this.make("operation-core-fallback", [t.scope, d.from, d.to, t.amount, t.time])];
    }
    return this.agnosticList;
  }

  // The agnostic keys but the loose one, and the loose one alone.
  get strong() {
    return this.keys.d.txHash ? this.agnostic.slice(0, 1) : this.agnostic;
  }

  get coreLoose() {
    return this.keys.d.txHash ? this.agnostic.slice(1) : [];
  }

  get cross() {
    if (this.crossList) return this.crossList;
    const d = this.keys.d;
    const t = this.keys.partTexts;
    if (!d.txHash || !d.fromAddress || !d.toAddress) this.crossList = [];
    else {
      this.crossList = [
        this.make("operation-cross-network", [null, d.fromAddress, d.toAddress]),
        this.make("operation-cross-network-loose", [d.txHash, d.fromAddress, d.toAddress, t.amount]),
      ];
    }
    return this.crossList;
  }

  // The loose hash key of every token variant.
  get loose() {
    const d = this.keys.d;
    const t = this.keys.partTexts;
    if (!d.from || !d.to || !d.txHash) return t.tokens.map(() => "");
    return t.tokens.map((token) => this.make("txhash-loose", [t.scope, d.txHash, d.from, d.to, token, t.amount]));
  }
}

function textHasBar(text) {
  return typeof text === "string" && text.indexOf("|") >= 0;
}

// The keys of one descriptor, each family built once and shared: the lookup and search lists
// hold many of the same strings, and a string that was hashed once is cheap to look up again.
class TransactionDescriptorKeys extends DescriptorKeyLists {
  constructor(d) {
    super();
    this.d = d;
    this.parts = null;
    this.texts = null;
    this.compactKeys = null;
    this.agnosticList = null;
    this.crossList = null;
  }

  // The texts the key parts are made of, each built once.
  get partTexts() {
    if (this.texts) return this.texts;
    const d = this.d;
    const t = {
      scope: identityScope(d),
      amount: identityAmount(d),
      // Only hashless rows and hashed rows without an index have keys holding the time.
      time: !d.txHash || (!d.logIndex && !d.txIndex) ? identityTime(d) : "",
      tokens: d.tokenVariants.map((token) => identityToken(d, token)),
      hashPart: "",
      hashHead: "",
      hashTail: "",
      withBar: false,
    };
    // The hash part is split at its first ":"; it is built whole only when the hash holds one.
    if (d.txHash) {
      const rest = identityIndexSuffix(d) || t.amount;
      t.hashPart = `${d.txHash}:${rest}`;
      if (d.txHash.indexOf(":") < 0) {
        t.hashHead = d.txHash;
        t.hashTail = rest;
      } else {
        const colon = t.hashPart.indexOf(":");
        t.hashHead = t.hashPart.slice(0, colon);
        t.hashTail = t.hashPart.slice(colon + 1);
      }
    }
    t.withBar = textHasBar(t.scope) || textHasBar(t.amount) || textHasBar(t.time) || textHasBar(t.hashHead) || textHasBar(t.hashTail)
      || textHasBar(d.from) || textHasBar(d.to) || textHasBar(d.token) || textHasBar(d.txHash) || textHasBar(d.fromAddress)
      || textHasBar(d.toAddress) || textHasBar(d.sourceProvider) || textHasBar(d.sourceLookupKey) || t.tokens.some(textHasBar);
    this.texts = t;
    return t;
  }

  // partTexts.withBar read off the descriptor, without making the part texts: the hash part's two
  // pieces hold a "|" exactly when the hash or what follows it (the indexes, else the amount)
  // does, a time never does, and a token's key text holds one exactly when the token does.
  get withBar() {
    if (this.texts) return this.texts.withBar;
    const d = this.d;
    return textHasBar(identityScope(d)) || textHasBar(identityAmount(d))
      || (Boolean(d.txHash) && (textHasBar(d.logIndex) || textHasBar(d.txIndex)))
      || textHasBar(d.from) || textHasBar(d.to) || textHasBar(d.token) || textHasBar(d.txHash) || textHasBar(d.fromAddress)
      || textHasBar(d.toAddress) || textHasBar(d.sourceProvider) || textHasBar(d.sourceLookupKey) || d.tokenVariants.some(textHasBar);
  }

  // The compact keys in a lookup's part table: kept while the table has not grown since a part
  // was found missing.
  compact(table) {
    const current = this.compactKeys;
    if (current && current.table === table && (current.complete || current.tableSize === table.size)) return current;
    this.compactKeys = new CompactDescriptorKeys(this, table, false);
    return this.compactKeys;
  }

  compactForIndex(table) {
    const current = this.compactKeys;
    if (current && current.table === table && current.add) return current;
    this.compactKeys = new CompactDescriptorKeys(this, table, true);
    return this.compactKeys;
  }

  // The family keys of the builders above, each built once and only when a list holds it. Keys
  // are joined into one flat text: most are hashed and many kept, and a text made by adding
  // pieces is a tree of them until first read whole.
  get shared() {
    if (this.parts) return this.parts;
    const d = this.d;
    const parts = {
      canonical: "", txhash: [], loose: null, fallback: null, pairFromHashed: null, pairFromHashless: null, sourceLookup: "",
    };
    if (d.from && d.to) {
      const t = this.partTexts;
      const { from, to, txHash } = d;
      if (txHash) parts.canonical = ["hash", t.scope, t.hashPart, from, to, d.token].join("|");
      else if (d.sourceLookupKey) parts.canonical = `lookup|${d.sourceProvider || "source"}|${d.sourceLookupKey}`;
      else parts.canonical = ["fallback", t.scope, from, to, d.token, t.amount, t.time].join("|");
      for (const token of t.tokens) parts.txhash.push(txHash ? ["txhash", t.scope, t.hashPart, from, to, token].join("|") : "");
      parts.sourceLookup = sourceLookupIdentity(d);
    }
    this.parts = parts;
    return parts;
  }

  // The loose hash key of each token ("" without a hash).
  looseKeys() {
    const parts = this.shared;
    if (parts.loose) return parts.loose;
    const d = this.d;
    const t = this.partTexts;
    parts.loose = t.tokens.map((token) => (d.txHash ? ["txhash-loose", t.scope, d.txHash, d.from, d.to, token, t.amount].join("|") : ""));
    return parts.loose;
  }

  // The fallback key of each token, under `family` ("fallback" or a hashless-pair family).
  fallbackKeys(family) {
    const parts = this.shared;
    const name = family === "fallback" ? "fallback" : family === "hashless-pair-from-hashed" ? "pairFromHashed" : "pairFromHashless";
    if (parts[name]) return parts[name];
    const d = this.d;
    const t = this.partTexts;
    const keys = [];
    for (const token of t.tokens) {
      // The canonical key of a hashless row is the fallback key of its token; share that text.
      if (name === "fallback" && token === d.token && !d.txHash && !d.sourceLookupKey) keys.push(parts.canonical);
      else if (name === "fallback") keys.push(["fallback", t.scope, d.from, d.to, token, t.amount, t.time].join("|"));
      else keys.push([family, "fallback", t.scope, d.from, d.to, token, t.amount, t.time].join("|"));
    }
    parts[name] = keys;
    return keys;
  }

  keyList(forSearch) {
    const d = this.d;
    const keys = [];
    if (!d.from || !d.to) return keys;
    const parts = this.shared;
    const unindexed = !d.logIndex && !d.txIndex;
    pushDistinctKey(keys, parts.canonical);
    const loose = !forSearch || unindexed ? this.looseKeys() : null;
    for (let i = 0; i < parts.txhash.length; i += 1) {
      pushDistinctKey(keys, parts.txhash[i]);
      if (loose) pushDistinctKey(keys, loose[i]);
    }
    pushDistinctKey(keys, parts.sourceLookup);
    // Hashed rows with an index use no fallback key.
    if (d.txHash && !unindexed) return keys;
    const hashlessFamily = forSearch ? "hashless-pair-from-hashed" : "hashless-pair-from-hashless";
    const hashedFamily = forSearch ? "hashless-pair-from-hashless" : "hashless-pair-from-hashed";
    if (!d.txHash) {
      const fallback = this.fallbackKeys("fallback");
      const pairs = this.fallbackKeys(hashlessFamily);
      for (let i = 0; i < fallback.length; i += 1) {
        pushDistinctKey(keys, fallback[i]);
        pushDistinctKey(keys, pairs[i]);
      }
    } else {
      for (const key of this.fallbackKeys(hashedFamily)) pushDistinctKey(keys, key);
    }
    return keys;
  }

  get agnostic() {
    if (!this.agnosticList) this.agnosticList = metadataAgnosticKeysFromDescriptor(this.d);
    return this.agnosticList;
  }

  get strong() {
    return this.agnostic.filter((key) => !key.startsWith("operation-core-loose|"));
  }

  get coreLoose() {
    return this.agnostic.filter((key) => key.startsWith("operation-core-loose|"));
  }

  get loose() {
    return this.d.tokenVariants.map((token) => buildTransactionLooseHashIdentity(this.d, token));
  }

  get cross() {
    if (!this.crossList) this.crossList = crossNetworkKeysFromDescriptor(this.d);
    return this.crossList;
  }
}

function lookupKeysFromDescriptor(d) {
  return new TransactionDescriptorKeys(d).lookup;
}

function searchKeysFromDescriptor(d) {
  return new TransactionDescriptorKeys(d).search;
}

function metadataAgnosticKeysFromDescriptor(d) {
  if (!d.from || !d.to) return [];
  const scope = identityScope(d);
  if (d.txHash) {
    return [
      `operation-core|${scope}|${identityHashPart(d)}|${d.from}|${d.to}`,
      `operation-core-loose|${scope}|${d.txHash}|${d.from}|${d.to}|${identityAmount(d)}`,
    ];
  }
  return [`operation-core-fallback|${scope}|${d.from}|${d.to}|${identityAmount(d)}|${identityTime(d)}`];
}

function crossNetworkKeysFromDescriptor(d) {
  if (!d.txHash || !d.fromAddress || !d.toAddress) return [];
  return [
    `operation-cross-network|${identityHashPart(d)}|${d.fromAddress}|${d.toAddress}`,
    `operation-cross-network-loose|${d.txHash}|${d.fromAddress}|${d.toAddress}|${identityAmount(d)}`,
  ];
}

function getTransactionIdentityLookupKeys(input, options) {
  return lookupKeysFromDescriptor(buildTransactionIdentityDescriptor(input, options));
}

function getTransactionIdentitySearchKeys(input, options) {
  return searchKeysFromDescriptor(buildTransactionIdentityDescriptor(input, options));
}

function getTransactionMergeIdentityKeys(input, options) {
  return getTransactionIdentitySearchKeys(input, options);
}

function buildTransactionMetadataAgnosticIdentityKeys(input, options) {
  return metadataAgnosticKeysFromDescriptor(buildTransactionIdentityDescriptor(input, options));
}

function buildTransactionCrossNetworkConflictKeys(input, options) {
  return crossNetworkKeysFromDescriptor(buildTransactionIdentityDescriptor(input, options));
}
