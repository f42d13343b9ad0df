"use strict";
// Chain and network names as shown to the user, and XRP Ledger token display.

// The tables these read never change: each distinct pair (or triple) of names is read once, as
// with the names themselves (see normalizeNodeChain). A missing name reads as an empty one.
// First name -> (second name -> entry), and chain code -> (network -> (fallback -> label)).
const networkTableEntries = new Map();
let networkTableEntryCount = 0;
const canonicalChainLabels = new Map();
let canonicalChainLabelCount = 0;

function chainNameMemoText(value) {
  return value === undefined || value === null ? "" : value;
}

function readNestedChainNameMap(outer, key) {
  let inner = outer.get(key);
  if (inner === undefined) {
    inner = new Map();
    outer.set(key, inner);
  }
  return inner;
}

function getNetworkTableEntry(networkKey, chainCode) {
  const network = chainNameMemoText(networkKey);
  const chain = chainNameMemoText(chainCode);
  if (typeof network !== "string" || typeof chain !== "string") return readNetworkTableEntry(networkKey, chainCode);
  const byNetwork = readNestedChainNameMap(networkTableEntries, chain);
  let entry = byNetwork.get(network);
  if (entry === undefined) {
    if (networkTableEntryCount >= CHAIN_NAME_MEMO_LIMIT) {
      networkTableEntries.clear();
      networkTableEntryCount = 0;
      return getNetworkTableEntry(network, chain);
    }
    entry = readNetworkTableEntry(network, chain);
    byNetwork.set(network, entry);
    networkTableEntryCount += 1;
  }
  return entry;
}

function readNetworkTableEntry(networkKey, chainCode) {
  const network = normalizeNodeNetwork(networkKey, chainCode);
  const evm = network ? getEvmNetworkConfig(network) : null;
  if (evm) return evm;
  if (network && NON_EVM_NETWORK_CONFIG[network]) return NON_EVM_NETWORK_CONFIG[network];
  const chain = normalizeNodeChain(chainCode);
  return chain && NON_EVM_NETWORK_CONFIG[chain] ? NON_EVM_NETWORK_CONFIG[chain] : null;
}

function getNetworkShortLabel(networkKey, chainCode) {
  const entry = getNetworkTableEntry(networkKey, chainCode);
  return entry ? entry.shortLabel : "";
}

function getNetworkDisplayLabel(networkKey, chainCode) {
  const entry = getNetworkTableEntry(networkKey, chainCode);
  if (entry) return entry.label;
  return normalizeNodeChain(chainCode) === "evm" ? "Ethereum" : "(none)";
}

function getNativeSymbolForNetwork(networkKey, chainCode) {
  const entry = getNetworkTableEntry(networkKey, chainCode);
  return entry ? entry.nativeSymbol : "ETH";
}

function chainCodeToShortLabel(chainCode) {
  switch (chainCode) {
    case "tron": return "TRX";
    case "xrp": return "XRP";
    case "bitcoin": return "BTC";
    case "solana": return "SOL";
    case "evm": return getEvmNetworkConfig(getDefaultEvmNetworkKey()).shortLabel;
    default: return "";
  }
}

function getCanonicalChainLabel(chainCode, networkKey, fallback) {
  const code = chainNameMemoText(chainCode);
  const network = chainNameMemoText(networkKey);
  const fallbackText = chainNameMemoText(fallback);
  if (typeof code !== "string" || typeof network !== "string" || typeof fallbackText !== "string") {
    return readCanonicalChainLabel(chainCode, networkKey, fallback);
  }
  const byFallback = readNestedChainNameMap(readNestedChainNameMap(canonicalChainLabels, code), network);
  let label = byFallback.get(fallbackText);
  if (label === undefined) {
    if (canonicalChainLabelCount >= CHAIN_NAME_MEMO_LIMIT) {
      canonicalChainLabels.clear();
      canonicalChainLabelCount = 0;
      return getCanonicalChainLabel(code, network, fallbackText);
    }
    label = readCanonicalChainLabel(code, network, fallbackText);
    byFallback.set(fallbackText, label);
    canonicalChainLabelCount += 1;
  }
  return label;
}

function readCanonicalChainLabel(chainCode, networkKey, fallback) {
  const code = cleanLabel(chainCode);
  const network = cleanLabel(networkKey);
  const fallbackText = cleanLabel(fallback);
  const chain = normalizeNodeChain(code || network || fallbackText);
  const fallbackLabel = normalizeChainLabel(fallbackText);
  if (chain === "evm") {
    const named = normalizeEvmNetwork(network) || normalizeEvmNetwork(fallbackText);
    if (named) return getEvmNetworkConfig(named).shortLabel;
    if (fallbackLabel && !["BTC", "TRX", "XRP", "SOL"].includes(fallbackLabel)) return fallbackLabel;
    return "ETH";
  }
  if (chain) {
    const resolved = normalizeNodeNetwork(network || fallbackText || chain, chain);
    return getNetworkShortLabel(resolved, chain) || chainCodeToShortLabel(chain) || fallbackLabel;
  }
  return fallbackLabel;
}

function getTransactionCanonicalChainLabel(tx, fallback) {
  const record = tx && typeof tx === "object" ? tx : {};
  const fallbackText = cleanLabel(fallback);
  const chainCode = cleanLabel(record.chainCode) || fallbackText || cleanLabel(record.networkKey)
    || cleanLabel(record.network) || cleanLabel(record.chain);
  const networkKey = cleanLabel(record.networkKey) || cleanLabel(record.network);
  return getCanonicalChainLabel(chainCode, networkKey, fallbackText || cleanLabel(record.chain));
}

function inferChainLabel(fromAddress, toAddress) {
  let chain = detectAddressChain(normalizeAddress(fromAddress));
  if (chain === "other") chain = detectAddressChain(normalizeAddress(toAddress));
  return chainCodeToShortLabel(chain);
}

function decodeXrplCurrencyCode(code) {
  const upper = cleanLabel(code).toUpperCase();
  if (!/^[0-9A-F]{40}$/.test(upper)) return upper;
  let text = "";
  for (let index = 0; index < 40; index += 2) {
    const byte = parseInt(upper.slice(index, index + 2), 16);
    if (byte === 0) continue;
    if (byte < 32 || byte > 126) return upper;
    text += String.fromCharCode(byte);
  }
  return text.trim() || upper;
}

function shortenXrplIssuer(issuer) {
  return issuer.length > 14 ? `${issuer.slice(0, 6)}...${issuer.slice(-4)}` : issuer;
}

function buildXrplTokenDisplayFromCanonical(tokenValue) {
  const token = cleanLabel(tokenValue);
  if (!token) return "XRP";
  if (token.toUpperCase() === "XRP") return token;
  const dot = token.lastIndexOf(".");
  if (dot >= 1 && token.indexOf(".", 1) >= 1) {
    const currency = decodeXrplCurrencyCode(token.slice(0, dot)) || "TOKEN";
    const issuer = token.slice(dot + 1).trim();
    return issuer ? `${currency}.${shortenXrplIssuer(issuer)}` : currency;
  }
  return decodeXrplCurrencyCode(token);
}
