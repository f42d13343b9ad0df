"use strict";
// Chains, networks and node identity: how an address becomes a NodeIdentityKey, which keys
// the chain, network, hidden-node and label maps use, and bridge identities.

const EVM_NETWORK_CONFIG = [
  { key: "ethereum", label: "Ethereum", chainId: 1, nativeSymbol: "ETH", shortLabel: "ETH" },
  { key: "base", label: "Base", chainId: 8453, nativeSymbol: "ETH", shortLabel: "BASE" },
  { key: "arbitrum", label: "Arbitrum", chainId: 42161, nativeSymbol: "ETH", shortLabel: "ARB" },
  { key: "optimism", label: "Optimism", chainId: 10, nativeSymbol: "ETH", shortLabel: "OP" },
  { key: "polygon", label: "Polygon", chainId: 137, nativeSymbol: "POL", shortLabel: "POL" },
  { key: "bsc", label: "BSC", chainId: 56, nativeSymbol: "BNB", shortLabel: "BSC" },
];

const NON_EVM_NETWORK_CONFIG = {
  tron: { key: "tron", label: "Tron", nativeSymbol: "TRX", shortLabel: "TRX" },
  xrp: { key: "xrp", label: "XRP Ledger", nativeSymbol: "XRP", shortLabel: "XRP" },
  bitcoin: { key: "bitcoin", label: "Bitcoin", nativeSymbol: "BTC", shortLabel: "BTC" },
  solana: { key: "solana", label: "Solana", nativeSymbol: "SOL", shortLabel: "SOL" },
};

const EVM_NETWORK_ALIASES = new Map([
  ["evm", "ethereum"], ["eth", "ethereum"], ["ethereum", "ethereum"], ["ethereum-mainnet", "ethereum"],
  ["mainnet", "ethereum"], ["1", "ethereum"],
  ["base", "base"], ["base-mainnet", "base"], ["8453", "base"],
  ["arbitrum", "arbitrum"], ["arb", "arbitrum"], ["arbitrum-one", "arbitrum"], ["42161", "arbitrum"],
  ["optimism", "optimism"], ["op", "optimism"], ["op-mainnet", "optimism"], ["10", "optimism"],
  ["polygon", "polygon"], ["matic", "polygon"], ["pol", "polygon"], ["polygon-mainnet", "polygon"], ["137", "polygon"],
  ["bsc", "bsc"], ["bnb", "bsc"], ["bnb-smart-chain", "bsc"], ["binance", "bsc"], ["56", "bsc"],
]);

const NON_EVM_CHAIN_ALIASES = new Map([
  ["tron", "tron"], ["trx", "tron"],
  ["xrp", "xrp"], ["xrpl", "xrp"], ["ripple", "xrp"],
  ["bitcoin", "bitcoin"], ["btc", "bitcoin"],
  ["solana", "solana"], ["sol", "solana"],
]);

const NETWORK_KEY_BY_CHAIN_LABEL = {
  TRX: "tron", XRP: "xrp", BTC: "bitcoin", SOL: "solana",
  BASE: "base", ARB: "arbitrum", OP: "optimism", POL: "polygon", BSC: "bsc", ETH: "ethereum", EVM: "ethereum",
};

const BRIDGE_NODE_PROVIDER_DISPLAY_LABELS = {
  lifi: "LI.FI",
  layerzero: "LayerZero",
  wormhole: "Wormhole",
  celer: "Celer cBridge",
  debridge: "deBridge DLN",
  wanchain: "Wanchain",
};

const BRIDGE_NODE_TOOL_DISPLAY_LABELS = {
  across: "Across",
  allbridge: "Allbridge",
  "celer-cbridge": "Celer cBridge",
  cbridge: "Celer cBridge",
  celer: "Celer cBridge",
  chainflip: "Chainflip",
  "circle-cctp": "Circle CCTP",
  cctp: "Circle CCTP",
  debridge: "deBridge DLN",
  "debridge-dln": "deBridge DLN",
  dln: "deBridge DLN",
  hop: "Hop",
  jumper: "Jumper",
  layerzero: "LayerZero",
  mayan: "Mayan",
  multichain: "Multichain",
  relay: "Relay",
  rango: "Rango",
  socket: "Socket",
  stargate: "Stargate",
  "stargate-v2": "Stargate",
  sushi: "SushiSwap",
  sushiswap: "SushiSwap",
  symbiosis: "Symbiosis",
  wanbridge: "Wanchain",
  wanchain: "Wanchain",
  wormhole: "Wormhole",
  "wormhole-portal": "Wormhole Portal",
};

const ADDRESS_EVM_RE = /^0x[0-9a-fA-F]{40}$/;
const ADDRESS_TRON_RE = /^T[1-9A-HJ-NP-Za-km-z]{33}$/;
const ADDRESS_XRP_RE = /^r[1-9A-HJ-NP-Za-km-z]{24,34}$/;
const ADDRESS_BTC_BASE58_RE = /^[13][1-9A-HJ-NP-Za-km-z]{25,34}$/;
const ADDRESS_BTC_BECH32_RE = /^bc1[ac-hj-np-z02-9]{11,71}$/i;
const ADDRESS_SOLANA_RE = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;
const ADDRESS_HEX_RE = /^0x[0-9a-fA-F]+$/i;
const ADDRESS_CONTROL_RE = /[\u0000-\u001f\u007f]/;
const BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
const MAX_ADDRESS_LENGTH = 256;
const BRIDGE_MARK_RE = /bridge:/i;

function getDefaultEvmNetworkKey() {
  return "ethereum";
}

function getEvmNetworkConfig(networkKey) {
  for (const entry of EVM_NETWORK_CONFIG) if (entry.key === networkKey) return entry;
  return null;
}

// The project state, when the page has one; tests may load these scripts without it.
function getDataModelState() {
  return typeof state !== "undefined" && state && typeof state === "object" ? state : null;
}

function detectAddressChain(address) {
  const text = address === null || address === undefined ? "" : String(address);
  if (ADDRESS_EVM_RE.test(text)) return "evm";
  if (ADDRESS_TRON_RE.test(text)) return "tron";
  if (ADDRESS_XRP_RE.test(text)) return "xrp";
  if (ADDRESS_BTC_BASE58_RE.test(text) || ADDRESS_BTC_BECH32_RE.test(text)) return "bitcoin";
  if (ADDRESS_SOLANA_RE.test(text)) return "solana";
  return "other";
}

function isLikelySolanaAddress(value) {
  const text = cleanLabel(value);
  if (!ADDRESS_SOLANA_RE.test(text)) return false;
  let number = 0n;
  for (const char of text) number = number * 58n + BigInt(BASE58_ALPHABET.indexOf(char));
  let bytes = 0;
  while (number > 0n) {
    bytes += 1;
    number >>= 8n;
  }
  for (const char of text) {
    if (char !== "1") break;
    bytes += 1;
  }
  return bytes >= 31 && bytes <= 33;
}

// Chain and network names come from a few distinct texts, each read many times for every record;
// the tables above never change, so each text is read once. Bounded: a flood of distinct texts
// only starts the memo afresh.
const CHAIN_NAME_MEMO_LIMIT = 4096;
const evmNetworkNames = new Map();
const nodeChainNames = new Map();
const chainLabelNames = new Map();
// Chain hint -> (value -> network).
const nodeNetworkNames = new Map();
let nodeNetworkNameCount = 0;

function rememberChainName(memo, text, result) {
  if (memo.size >= CHAIN_NAME_MEMO_LIMIT) memo.clear();
  memo.set(text, result);
  return result;
}

function normalizeEvmNetwork(value) {
  if (typeof value !== "string") return readEvmNetwork(value);
  const known = evmNetworkNames.get(value);
  return known !== undefined ? known : rememberChainName(evmNetworkNames, value, readEvmNetwork(value));
}

function readEvmNetwork(value) {
  const key = cleanLabel(value).toLowerCase();
  return EVM_NETWORK_ALIASES.get(key) || "";
}

function normalizeNodeChain(value) {
  if (typeof value !== "string") return readNodeChain(value);
  const known = nodeChainNames.get(value);
  return known !== undefined ? known : rememberChainName(nodeChainNames, value, readNodeChain(value));
}

function readNodeChain(value) {
  const key = cleanLabel(value).toLowerCase();
  if (!key) return "";
  const nonEvm = NON_EVM_CHAIN_ALIASES.get(key);
  if (nonEvm) return nonEvm;
  return EVM_NETWORK_ALIASES.has(key) ? "evm" : "";
}

function normalizeChainLabel(value) {
  if (typeof value !== "string") return readChainLabel(value);
  const known = chainLabelNames.get(value);
  return known !== undefined ? known : rememberChainName(chainLabelNames, value, readChainLabel(value));
}

function readChainLabel(value) {
  const text = cleanLabel(value);
  if (!text) return "";
  const lower = text.toLowerCase();
  if (/tron|trc20|trx/.test(lower)) return "TRX";
  if (/ethereum|erc20|eth mainnet|^eth$/.test(lower)) return "ETH";
  if (/bsc|binance smart chain|bnb chain/.test(lower)) return "BSC";
  if (/polygon|matic/.test(lower)) return "POL";
  if (/arbitrum|arb/.test(lower)) return "ARB";
  if (/optimism|op mainnet|^op$/.test(lower)) return "OP";
  if (/avalanche|avax/.test(lower)) return "AVAX";
  if (/solana|^sol$/.test(lower)) return "SOL";
  if (/base/.test(lower)) return "BASE";
  if (/xrpl|xrp|ripple/.test(lower)) return "XRP";
  if (/bitcoin|^btc$|satoshi/.test(lower)) return "BTC";
  return text.toUpperCase();
}

function normalizeNodeNetwork(value, chainHint) {
  // A missing hint reads as an empty one.
  const hintText = chainHint === undefined || chainHint === null ? "" : chainHint;
  if (typeof value !== "string" || typeof hintText !== "string") return readNodeNetwork(value, chainHint);
  let byValue = nodeNetworkNames.get(hintText);
  if (byValue === undefined) {
    byValue = new Map();
    nodeNetworkNames.set(hintText, byValue);
  }
  let known = byValue.get(value);
  if (known === undefined) {
    if (nodeNetworkNameCount >= CHAIN_NAME_MEMO_LIMIT) {
      nodeNetworkNames.clear();
      nodeNetworkNames.set(hintText, byValue);
      byValue.clear();
      nodeNetworkNameCount = 0;
    }
    known = readNodeNetwork(value, hintText);
    byValue.set(value, known);
    nodeNetworkNameCount += 1;
  }
  return known;
}

function readNodeNetwork(value, chainHint) {
  const hint = cleanLabel(chainHint);
  const chain = hint ? normalizeNodeChain(hint) : normalizeNodeChain(value);
  if (chain === "tron" || chain === "xrp" || chain === "bitcoin" || chain === "solana") return chain;
  const evm = normalizeEvmNetwork(value);
  if (evm) return evm;
  const label = normalizeChainLabel(value);
  if (chain === "evm") {
    const byLabel = NETWORK_KEY_BY_CHAIN_LABEL[label];
    if (byLabel && getEvmNetworkConfig(byLabel) && label !== "ETH" && label !== "EVM") return byLabel;
    return getDefaultEvmNetworkKey();
  }
  return NETWORK_KEY_BY_CHAIN_LABEL[label] || "";
}

function isBridgeNodeIdentity(value) {
  return normalizeBridgeNodeIdentity(value) !== "";
}

function cleanBridgeIdentityPart(value) {
  return String(value || "")
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/[-_]{2,}/g, "-")
    .replace(/^-+|-+$/g, "");
}

function normalizeBridgeNodeIdentity(value) {
  if (value === null || value === undefined) return "";
  if (!BRIDGE_MARK_RE.test(value)) return "";
  const text = String(value).trim().toLowerCase();
  const start = text.indexOf("bridge:");
  if (start < 0) return "";
  const parts = text.slice(start + 7).split(":");
  const provider = cleanBridgeIdentityPart(parts[0]) || (parts[0] === "" ? "lifi" : "");
  if (!provider) return "";
  const tool = cleanBridgeIdentityPart(parts.slice(1).join(":")) || "unknown";
  return `bridge:${provider}:${tool}`;
}

function humanizeBridgeKey(key) {
  return String(key || "")
    .split(/[-_]+/)
    .filter(Boolean)
    .map((word) => {
      if (word === "cctp" || word === "dln" || word === "oft") return word.toUpperCase();
      return word.charAt(0).toUpperCase() + word.slice(1).toLowerCase();
    })
    .join(" ");
}

function bridgeLabelKey(part) {
  return String(part || "").toLowerCase().split(/[^a-z0-9]+/).filter(Boolean).join("-");
}

function formatBridgeNodeDisplayLabel(value) {
  const id = normalizeBridgeNodeIdentity(value);
  if (!id) return "";
  const rest = id.slice(7);
  const colon = rest.indexOf(":");
  const providerKey = bridgeLabelKey(rest.slice(0, colon));
  const toolKey = bridgeLabelKey(rest.slice(colon + 1));
  const providerLabel = BRIDGE_NODE_PROVIDER_DISPLAY_LABELS[providerKey] || humanizeBridgeKey(providerKey);
  if (!toolKey || toolKey === "unknown") return providerLabel || "Bridge";
  if (Object.prototype.hasOwnProperty.call(BRIDGE_NODE_TOOL_DISPLAY_LABELS, toolKey)) {
    return BRIDGE_NODE_TOOL_DISPLAY_LABELS[toolKey];
  }
  if (providerKey !== "lifi" && providerLabel) return providerLabel;
  return humanizeBridgeKey(toolKey) || providerLabel || "Bridge";
}

// normalizeAddress and the chain an address shows are pure functions of the text and run
// several times per transaction in every rebuild and merge; a bounded cache keeps them cheap.
// Room for the distinct addresses and endpoint ids of a large project: a cache that keeps
// overflowing is cleared again and again and saves nothing.
const ADDRESS_CACHE_LIMIT = 1 << 18;
let addressNormalizationCache = new Map();
let addressChainCache = new Map();

// Display form of an address: the first six and last four characters of a long one.
function shortAddress(address) {
  const value = normalizeAddress(address);
  if (value.length <= 14) return value;
  return `${value.slice(0, 6)}...${value.slice(-4)}`;
}

function normalizeAddress(value) {
  if (value === null || value === undefined) return "";
  if (typeof value !== "string") return computeNormalizedAddress(String(value));
  let cached = addressNormalizationCache.get(value);
  if (cached === undefined) {
    cached = computeNormalizedAddress(value);
    if (addressNormalizationCache.size >= ADDRESS_CACHE_LIMIT) addressNormalizationCache = new Map();
    addressNormalizationCache.set(value, cached);
  }
  return cached;
}

function computeNormalizedAddress(value) {
  const text = value.trim();
  if (!text) return "";
  // Longer texts are never addresses nor composite ids; the cap also bounds the recursion below.
  if (text.length > MAX_ADDRESS_LENGTH + 64) return "";
  const bridge = normalizeBridgeNodeIdentity(text);
  if (bridge) return bridge;
  if (text.indexOf(":") >= 0) {
    const split = splitNodeIdentity(text);
    if (split) return split.address;
  }
  if (text.length > MAX_ADDRESS_LENGTH || ADDRESS_CONTROL_RE.test(text)) return "";
  if (ADDRESS_HEX_RE.test(text)) return text.toLowerCase();
  if (text.length > 3 && text.slice(0, 3).toLowerCase() === "bc1" && /^bc1[ac-hj-np-z02-9]+$/i.test(text)) {
    return text.toLowerCase();
  }
  return text;
}

function resolveNodeIdentityAddress(value) {
  return normalizeAddress(value);
}

function readIdentityNetworkHint(value) {
  const text = cleanLabel(value);
  if (!text) return "";
  if (text.toLowerCase() === "evm") return "evm";
  return normalizeEvmNetwork(text);
}

// Network of an EVM identity: an explicit network wins, then the network recorded for the
// raw id, then for the bare address; a generic hint stays generic.
// Counts the times an id was decided by the project's maps rather than by its text alone: a
// caller that saw no count go by may keep the id it got for that text.
let nodeIdentityContextReads = 0;

function resolveEvmIdentityNetwork(hint, address, rawId) {
  const fromHint = readIdentityNetworkHint(hint);
  if (fromHint && fromHint !== "evm") return fromHint;
  nodeIdentityContextReads += 1;
  const model = getDataModelState();
  const networks = model && model.nodeNetworks && typeof model.nodeNetworks === "object" ? model.nodeNetworks : null;
  if (networks) {
    if (rawId && Object.prototype.hasOwnProperty.call(networks, rawId)) {
      const recorded = readIdentityNetworkHint(networks[rawId]);
      if (recorded) return recorded;
    }
    if (address && Object.prototype.hasOwnProperty.call(networks, address)) {
      const recorded = readIdentityNetworkHint(networks[address]);
      if (recorded) return recorded;
    }
  }
  return fromHint === "evm" ? "evm" : getDefaultEvmNetworkKey();
}

function splitNodeIdentity(value) {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  const colon = text.indexOf(":");
  if (colon < 0) return null;
  const prefix = text.slice(0, colon);
  const rest = text.slice(colon + 1);
  if (prefix.toLowerCase() === "unknown") {
    const address = normalizeAddress(rest);
    if (!address) return null;
    return { chain: "", networkKey: "unknown", address, id: `unknown:${address}` };
  }
  const chain = normalizeNodeChain(prefix);
  if (!chain) return null;
  let hint = prefix;
  let rawAddress = rest;
  if (chain === "evm") {
    const second = rest.indexOf(":");
    if (second >= 0) {
      hint = rest.slice(0, second);
      rawAddress = rest.slice(second + 1);
    }
  }
  const address = normalizeAddress(rawAddress);
  if (!address) return null;
  if (chain !== "evm") return { chain, networkKey: chain, address, id: `${chain}:${address}` };
  const networkKey = resolveEvmIdentityNetwork(hint, address, text);
  return { chain, networkKey, address, id: `${networkKey}:${address}` };
}

// A text built by concatenation stays a rope string, which every later JSON.stringify of the
// records walks piece by piece; a join is flat but, in V8, two-byte when a part was used as a key,
// which doubles the stored text. A JSON round trip returns the same text flat and one-byte.
// For the texts a new record keeps, once when it is made.
function flatText(text) {
  return typeof text === "string" ? JSON.parse(JSON.stringify(text)) : text;
}

function normalizeNodeIdentityKey(value, chainHint) {
  if (value === null || value === undefined) return "";
  const text = String(value).trim();
  if (!text) return "";
  const bridge = normalizeBridgeNodeIdentity(text);
  if (bridge) return bridge;
  if (text.indexOf(":") >= 0) {
    const split = splitNodeIdentity(text);
    if (split) return split.id;
  }
  const address = normalizeAddress(text);
  if (!address) return "";
  const hint = cleanLabel(chainHint);
  if (hint && hint.toLowerCase() === "unknown") return `unknown:${address}`;
  const chain = (hint && normalizeNodeChain(hint)) || detectNormalizedChain(address);
  if (!chain) return address;
  if (chain !== "evm") return `${chain}:${address}`;
  return `${resolveEvmIdentityNetwork(hint, address, "")}:${address}`;
}

function getTransactionEndpointNodeId(address, chainHint) {
  return normalizeNodeIdentityKey(address, chainHint);
}

function isBitcoinCoinbaseIdentity(value, chainHint) {
  if (normalizeNodeChain(chainHint) === "bitcoin" && normalizeAddress(value) === "coinbase") return true;
  const split = splitNodeIdentity(normalizeNodeIdentityKey(value, chainHint));
  return Boolean(split && split.chain === "bitcoin" && split.address === "coinbase");
}

function detectNormalizedChain(value) {
  if (typeof value !== "string") {
    const address = normalizeAddress(value);
    return address ? normalizeNodeChain(detectAddressChain(address)) : "";
  }
  let cached = addressChainCache.get(value);
  if (cached === undefined) {
    const address = normalizeAddress(value);
    cached = address ? normalizeNodeChain(detectAddressChain(address)) : "";
    if (addressChainCache.size >= ADDRESS_CACHE_LIMIT) addressChainCache = new Map();
    addressChainCache.set(value, cached);
  }
  return cached;
}

function inferTransactionEndpointChain(tx) {
  if (!tx || typeof tx !== "object") return "";
  let found = "";
  const fields = [tx.fromAddress, tx.toAddress, tx.from, tx.to, tx.fromNodeId, tx.toNodeId];
  for (let i = 0; i < fields.length; i += 1) {
    const field = fields[i];
    if (field === null || field === undefined || field === "") continue;
    // A node id most often repeats the end's other id field: a value met before changes nothing.
    const first = fields.indexOf(field);
    if (first >= 0 && first < i) continue;
    const chain = detectNormalizedChain(field);
    if (!chain) continue;
    if (!found) found = chain;
    else if (found !== chain) return "";
  }
  return found;
}

function getTransactionEffectiveChainCode(tx, fallback) {
  if (!tx || typeof tx !== "object") return normalizeNodeChain(fallback);
  const explicit = normalizeNodeChain(tx.chainCode);
  const inferred = inferTransactionEndpointChain(tx);
  if (explicit && inferred && explicit !== inferred) return inferred;
  if (explicit) return explicit;
  const fallbackChain = normalizeNodeChain(fallback);
  if (fallbackChain && inferred && fallbackChain !== inferred) return inferred;
  if (fallbackChain) return fallbackChain;
  if (inferred) return inferred;
  return normalizeNodeChain(cleanLabel(tx.chain) || cleanLabel(tx.networkKey) || cleanLabel(tx.network));
}

function getTransactionIdentityHint(tx) {
  const chain = getTransactionEffectiveChainCode(tx);
  if (chain === "evm") {
    return normalizeNodeNetwork(cleanLabel(tx.networkKey) || cleanLabel(tx.network) || cleanLabel(tx.chain), "evm");
  }
  if (chain) return chain;
  return cleanLabel(tx.networkKey) || cleanLabel(tx.network) || cleanLabel(tx.chain) || cleanLabel(tx.chainCode);
}

function getTxFromNodeId(tx) {
  if (!tx || typeof tx !== "object") return "";
  return normalizeNodeIdentityKey(cleanLabel(tx.fromNodeId) || tx.from, getTransactionIdentityHint(tx));
}

function getTxToNodeId(tx) {
  if (!tx || typeof tx !== "object") return "";
  return normalizeNodeIdentityKey(cleanLabel(tx.toNodeId) || tx.to, getTransactionIdentityHint(tx));
}

// Files the pair under `pairs` (from id -> set of to ids); true when it was not there yet.
// Counting pairs this way needs no joined key text per row.
function addDistinctNodePair(pairs, from, to) {
  let targets = pairs.get(from);
  if (targets === undefined) {
    targets = new Set();
    pairs.set(from, targets);
  }
  if (targets.has(to)) return false;
  targets.add(to);
  return true;
}

// [getTxFromNodeId(tx), getTxToNodeId(tx)], the record's hint read once for both ends.
function getTxEndpointNodeIds(tx) {
  if (!tx || typeof tx !== "object") return ["", ""];
  const hint = getTransactionIdentityHint(tx);
  return [
    normalizeNodeIdentityKey(cleanLabel(tx.fromNodeId) || tx.from, hint),
    normalizeNodeIdentityKey(cleanLabel(tx.toNodeId) || tx.to, hint),
  ];
}

function readIdentityMapEntry(map, key) {
  if (!map || typeof map !== "object" || !key) return undefined;
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

function getExplicitNodeChain(nodeId) {
  const text = cleanLabel(nodeId);
  if (!text || isBridgeNodeIdentity(text)) return "";
  const direct = splitNodeIdentity(text);
  if (direct) return direct.chain;
  const id = normalizeNodeIdentityKey(text);
  if (!id || isBridgeNodeIdentity(id)) return "";
  const split = splitNodeIdentity(id);
  if (split) return split.chain;
  const model = getDataModelState();
  const chains = model ? model.nodeChains : null;
  const address = normalizeAddress(id);
  const stored = normalizeNodeChain(readIdentityMapEntry(chains, id)) || normalizeNodeChain(readIdentityMapEntry(chains, address));
  return stored || normalizeNodeChain(detectAddressChain(address));
}

function getNodeIdentityAliases(nodeId, chainHint) {
  const id = normalizeNodeIdentityKey(nodeId, chainHint);
  if (!id) return [];
  const aliases = [id];
  const split = splitNodeIdentity(id);
  if (split && split.chain === "evm") {
    aliases.push(`evm:${split.address}`);
    if (split.networkKey !== "evm") aliases.push(`${split.networkKey}:${split.address}`);
  }
  aliases.push(cleanLabel(nodeId));
  return [...new Set(aliases.filter(Boolean))];
}

function getExplicitNodeNetwork(nodeId, chainHint) {
  const text = cleanLabel(nodeId);
  if (!text || isBridgeNodeIdentity(text)) return "";
  const id = normalizeNodeIdentityKey(text, chainHint);
  if (!id) return "";
  const effectiveHint = cleanLabel(chainHint) || getExplicitNodeChain(id);
  const model = getDataModelState();
  const networks = model ? model.nodeNetworks : null;
  const address = normalizeAddress(id);
  let stored;
  for (const alias of getNodeIdentityAliases(id, effectiveHint)) {
    stored = readIdentityMapEntry(networks, alias);
    if (stored !== undefined && stored !== null && stored !== "") break;
    stored = undefined;
  }
  const detected = normalizeNodeChain(detectAddressChain(address));
  const chain = normalizeNodeChain(effectiveHint) || detected;
  if (stored === undefined && chain && chain !== "evm") stored = readIdentityMapEntry(networks, address);
  if (stored !== undefined && stored !== null && stored !== "") {
    const network = normalizeNodeNetwork(stored, effectiveHint);
    if (network) return network;
  }
  const split = splitNodeIdentity(id);
  if (split && split.chain === "evm" && split.networkKey !== "evm") return split.networkKey;
  const byChain = normalizeNodeChain(chainHint) || getExplicitNodeChain(id) || detected;
  if (byChain === "tron" || byChain === "xrp" || byChain === "bitcoin" || byChain === "solana") return byChain;
  if (byChain === "evm") return getDefaultEvmNetworkKey();
  return "";
}

function ensureNodeIdentityStateMap(name) {
  const model = getDataModelState();
  if (!model) return null;
  if (!model[name] || typeof model[name] !== "object") model[name] = {};
  return model[name];
}

function assignNodeChainIfMissing(nodeId, chainCode) {
  const id = normalizeNodeIdentityKey(nodeId, chainCode);
  const chain = normalizeNodeChain(chainCode);
  if (!id || !chain || isBridgeNodeIdentity(id)) return;
  const address = normalizeAddress(id);
  if (!address) return;
  const explicit = getExplicitNodeChain(id);
  const chains = ensureNodeIdentityStateMap("nodeChains");
  if (!chains) return;
  if (!explicit) chains[id] = chain;
  if (!Object.prototype.hasOwnProperty.call(chains, address)) chains[address] = chain;
}

function assignNodeNetworkIfMissing(nodeId, networkKey, chainHint) {
  const id = normalizeNodeIdentityKey(nodeId, chainHint);
  if (!id || isBridgeNodeIdentity(id)) return;
  const network = normalizeNodeNetwork(networkKey, chainHint);
  const address = normalizeAddress(id);
  if (!network || !address) return;
  const chain = normalizeNodeChain(chainHint) || getExplicitNodeChain(id)
    || normalizeNodeChain(detectAddressChain(address));
  const networks = ensureNodeIdentityStateMap("nodeNetworks");
  if (!networks) return;
  if (!Object.prototype.hasOwnProperty.call(networks, id)) networks[id] = network;
  // One address on two EVM networks must not share an alias.
  if (!Object.prototype.hasOwnProperty.call(networks, address) && (chain !== "evm" || id.startsWith("evm:"))) {
    networks[address] = network;
  }
}

function hasHiddenNodeEntry(nodeId, chainHint) {
  const model = getDataModelState();
  const hidden = model ? model.hiddenNodes : null;
  if (!hidden || typeof hidden !== "object") return false;
  for (const alias of getNodeIdentityAliases(nodeId, chainHint)) {
    if (Object.prototype.hasOwnProperty.call(hidden, alias)) return true;
  }
  return false;
}

function removeHiddenNodeEntries(nodeId, chainHint) {
  const model = getDataModelState();
  const hidden = model ? model.hiddenNodes : null;
  if (!hidden || typeof hidden !== "object") return [];
  const removed = [];
  for (const alias of getNodeIdentityAliases(nodeId, chainHint)) {
    if (Object.prototype.hasOwnProperty.call(hidden, alias)) {
      delete hidden[alias];
      removed.push(alias);
    }
  }
  return removed;
}

// Labels ------------------------------------------------------------------------------------

function isNonEvmChainCode(chain) {
  return chain === "tron" || chain === "xrp" || chain === "bitcoin" || chain === "solana";
}

function normalizeLabelIdentity(value, network) {
  const text = cleanLabel(value);
  if (!text) return "";
  const colon = text.indexOf(":");
  if (colon === 3 && text.slice(0, 3).toLowerCase() === "evm" && text.indexOf(":", 4) < 0) {
    const address = normalizeAddress(text.slice(4));
    return address ? `evm:${address}` : "";
  }
  const split = colon >= 0 ? splitNodeIdentity(text) : null;
  const net = cleanLabel(network);
  if (net.toLowerCase() === "evm" && !split) {
    const address = normalizeAddress(text);
    return address ? `evm:${address}` : "";
  }
  if (split) return split.id;
  const address = normalizeAddress(text);
  if (!address) return "";
  return net ? normalizeNodeIdentityKey(address, net) : address;
}

function normalizeLabelImportIdentity(value, network) {
  const key = normalizeLabelIdentity(value, network);
  if (!key || cleanLabel(network) || key.indexOf(":") >= 0) return key;
  const chain = normalizeNodeChain(detectAddressChain(key));
  return isNonEvmChainCode(chain) ? `${chain}:${key}` : key;
}

// The keys a label lookup reads for one value under one network, in order: its own key, the
// generic EVM key of its address ("" for other addresses) and the bare address. They follow from
// the texts alone, so they are kept by text: every rebuild and frame looks up the same ids.
let labelLookupKeyCache = new Map();

function buildLabelLookupKeys(value, network) {
  const key = normalizeLabelImportIdentity(value, network);
  if (!key) return { key: "", generic: "", address: "" };
  const address = normalizeAddress(key);
  return { key, generic: address && ADDRESS_EVM_RE.test(address) ? `evm:${address}` : "", address };
}

function readLabelLookupKeys(value, network) {
  if (typeof value !== "string" || (network !== undefined && network !== null && typeof network !== "string")) {
    return buildLabelLookupKeys(value, network);
  }
  const net = network || "";
  let byValue = labelLookupKeyCache.get(net);
  if (!byValue) {
    byValue = new Map();
    labelLookupKeyCache.set(net, byValue);
  }
  let keys = byValue.get(value);
  if (keys === undefined) {
    keys = buildLabelLookupKeys(value, net);
    if (byValue.size >= ADDRESS_CACHE_LIMIT) labelLookupKeyCache = new Map([[net, (byValue = new Map())]]);
    byValue.set(value, keys);
  }
  return keys;
}

function resolveLocalLabel(map, value, network) {
  if (!map || typeof map !== "object") return "";
  const keys = readLabelLookupKeys(value, network);
  if (!keys.key) return "";
  const own = readIdentityMapEntry(map, keys.key);
  if (own !== undefined && cleanLabel(own)) return cleanLabel(own);
  if (keys.generic) {
    const generic = readIdentityMapEntry(map, keys.generic);
    if (generic !== undefined && cleanLabel(generic)) return cleanLabel(generic);
  }
  const bare = readIdentityMapEntry(map, keys.address);
  if (bare !== undefined && cleanLabel(bare)) return cleanLabel(bare);
  return "";
}

function setLocalLabel(map, value, label, network) {
  if (!map || typeof map !== "object") return;
  const key = normalizeLabelIdentity(value, network);
  if (!key) return;
  const text = cleanLabel(label);
  const split = splitNodeIdentity(key);
  if (split && isNonEvmChainCode(split.chain) && normalizeNodeChain(detectAddressChain(split.address)) === split.chain) {
    const isNew = !Object.prototype.hasOwnProperty.call(map, key);
    const bare = readIdentityMapEntry(map, split.address);
    if (bare !== undefined && (isNew || cleanLabel(bare) === text)) delete map[split.address];
  }
  if (text) map[key] = text;
  else delete map[key];
}

function deleteLocalLabel(map, value) {
  if (!map || typeof map !== "object") return false;
  const key = normalizeLabelIdentity(value);
  if (!key || !Object.prototype.hasOwnProperty.call(map, key)) return false;
  delete map[key];
  return true;
}

function getLabelIdentityScope(value) {
  const text = cleanLabel(value);
  if (/^evm:/i.test(text)) return "evm";
  const split = text.indexOf(":") >= 0 ? splitNodeIdentity(text) : null;
  return split ? split.networkKey : "";
}
