"use strict";
// The canonical operation every transaction record carries, and Bitcoin OP_RETURN payloads.

const CANONICAL_OPERATION_SCHEMA_VERSION = 1;
const EVM_NATIVE_ASSET_SYMBOLS = new Set(["ETH", "BNB", "MATIC", "POL", "AVAX"]);
const SOLANA_INSTRUCTION_PATH_RE = /(?:^|:)(?:native|tokens?):(outer|inner|balance-delta):(\d+):(.*)$/i;
const SOLANA_PARSED_INSTRUCTION_RE = /(?:native|tokens?):(?:outer|inner):/i;
const OPERATION_INDEX_NUMBER_RE = /^(?:0x[0-9a-f]+|\d+)$/i;
const OPERATION_DECIMAL_NUMBER_RE = /^\+?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

function firstNonEmptyOperationText(...values) {
  for (const value of values) {
    if (value === null || value === undefined) continue;
    const text = typeof value === "string" ? value.trim() : (typeof value === "number" ? String(value) : cleanLabel(value));
    if (text) return text;
  }
  return "";
}

function readOptionalIndexText(value) {
  if (value === null || value === undefined) return "";
  return String(value).trim();
}

function readNonNegativeIntegerField(value) {
  const number = readOptionalNumberField(value);
  if (!Number.isFinite(number)) return null;
  return Math.max(0, Math.trunc(number));
}

function parseOperationOrderValue(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === "number") return Number.isFinite(value) && value >= 0 ? Math.floor(value) : null;
  const text = String(value).trim();
  if (!text) return null;
  // A number written as text ("2.9", "1e3") is that number, not its last run of digits.
  if (OPERATION_DECIMAL_NUMBER_RE.test(text) && !/^\d+$/.test(text)) {
    const number = Number(text);
    return Number.isFinite(number) && number >= 0 ? Math.floor(number) : null;
  }
  const path = SOLANA_INSTRUCTION_PATH_RE.exec(text);
  if (path) {
    const instruction = Number(path[2]);
    if (path[1].toLowerCase() === "balance-delta") return 900000 + instruction;
    const inner = path[3].trim();
    return instruction * 1000 + (/^\d+$/.test(inner) ? Number(inner) + 1 : 0);
  }
  if (OPERATION_INDEX_NUMBER_RE.test(text)) return Number(text.toLowerCase().startsWith("0x") ? BigInt(text) : text);
  const digits = /(\d+)\D*$/.exec(text);
  return digits ? Number(digits[1]) : null;
}

function resolveOperationEndpointAddress(input, side) {
  const address = side === "from"
    ? firstNonEmptyOperationText(input.fromAddress, input.fromOwner, input.sourceAddress)
    : firstNonEmptyOperationText(input.toAddress, input.toOwner, input.destinationAddress);
  const normalized = normalizeAddress(address);
  if (normalized) return normalized;
  const id = side === "from" ? firstNonEmptyOperationText(input.fromNodeId, input.from) : firstNonEmptyOperationText(input.toNodeId, input.to);
  const split = id.indexOf(":") >= 0 ? splitNodeIdentity(id) : null;
  return split ? split.address : id;
}

function isNativeAssetSymbol(symbol, chainCode, networkKey) {
  const upper = symbol.toUpperCase();
  if (upper === "NATIVE") return true;
  if (chainCode === "evm") {
    if (EVM_NATIVE_ASSET_SYMBOLS.has(upper)) return true;
    return upper === getNativeSymbolForNetwork(networkKey || getDefaultEvmNetworkKey(), "evm");
  }
  // Without a chain code the network alone names the native asset (a Tron row's "TRX").
  const entry = NON_EVM_NETWORK_CONFIG[chainCode] || (networkKey ? getNetworkTableEntry(networkKey, chainCode) : null);
  return Boolean(entry && entry.nativeSymbol === upper);
}

// The operation id of a row that brings none of its own: hash, endpoints, token and amount.
function buildDerivedOperationId(input, fromAddress, toAddress, exact) {
  return [
    firstNonEmptyOperationText(input.txHash) || "hashless",
    fromAddress || "from",
    toAddress || "to",
    firstNonEmptyOperationText(input.tokenCanonical, input.tokenAddress, input.mint, input.token, input.tokenSymbol) || "asset",
    exact || "amount",
  ].join(":");
}

// True when a stored operation's id is one the operation made up from the row itself (an index,
// key or the derived id above) rather than one the source gave: such an id is not the row's own.
function isRowDerivedOperationId(id, row) {
  const text = firstNonEmptyOperationText(id);
  if (!text || !row || typeof row !== "object") return false;
  if (text === firstNonEmptyOperationText(row.logIndex, row.txIndex, row.key, row.sourceLookupKey)) return true;
  const exact = normalizeExactDecimalText(firstNonEmptyOperationText(row.valueExact, row.amountExact));
  const derived = buildDerivedOperationId(row, resolveOperationEndpointAddress(row, "from"), resolveOperationEndpointAddress(row, "to"), exact);
  return text === derived;
}

// The source kind an operation gets when its source named none.
function defaultOperationSourceKind(provider, operationType, chainCode, opId) {
  if (provider === "lifi" || operationType === "crosschain_leg") return "cross_chain_resolver";
  if (chainCode === "solana" && /balance-delta/i.test(opId)) return "balance_delta_fallback";
  if (chainCode === "solana" && SOLANA_PARSED_INSTRUCTION_RE.test(opId)) return "parsed_instruction";
  if (chainCode === "bitcoin") return "vout";
  if (chainCode === "xrp") return "payment";
  if (operationType === "internal_transfer") return chainCode === "tron" ? "internal_transaction" : "internal_trace";
  if (operationType === "token_transfer") return "event_log";
  return "transaction_value";
}

function normalizeCanonicalOperation(rawOperation, fallbackTransaction, options) {
  const opts = options && typeof options === "object" ? options : {};
  const raw = rawOperation && typeof rawOperation === "object" && !Array.isArray(rawOperation)
    ? rawOperation
    : (opts.fallbackOperation && typeof opts.fallbackOperation === "object" ? opts.fallbackOperation : null);
  const tx = fallbackTransaction && typeof fallbackTransaction === "object" ? fallbackTransaction : null;
  if (!raw && !tx) return null;
  const input = raw ? { ...(tx || {}), ...raw } : tx;
  const fallback = raw || {};
  const assetIn = input.asset && typeof input.asset === "object" ? input.asset : {};
  const amountIn = input.amount && typeof input.amount === "object" ? input.amount : {};
  const sourceIn = input.source && typeof input.source === "object" ? input.source : {};

  const chainCode = normalizeTransactionChainCode(firstNonEmptyOperationText(input.chainCode, input.chain, fallback.chainCode));
  const networkKey = normalizeNodeNetwork(firstNonEmptyOperationText(input.networkKey, input.chain, fallback.networkKey), chainCode);

  let address = normalizeAddress(firstNonEmptyOperationText(input.tokenAddress, input.mint, assetIn.address));
  const canonicalText = firstNonEmptyOperationText(input.tokenCanonical, input.token, assetIn.canonical);
  const nativeSymbol = chainCode || networkKey ? getNativeSymbolForNetwork(networkKey, chainCode) : "";
  const symbol = firstNonEmptyOperationText(assetIn.symbol, input.tokenSymbol, input.tokenDisplay, canonicalText, input.token, nativeSymbol) || "UNKNOWN";
  // Loaded records carry the symbol in the token address field when no contract is known.
  if (address && address.toUpperCase() === symbol.toUpperCase()) address = "";
  const tokenDisplay = firstNonEmptyOperationText(input.tokenDisplay);
  const name = firstNonEmptyOperationText(assetIn.name, input.tokenName) || (tokenDisplay && tokenDisplay !== symbol ? tokenDisplay : "");
  let assetDecimals = readNonNegativeIntegerField(assetIn.decimals);
  if (assetDecimals === null) assetDecimals = readNonNegativeIntegerField(input.valueDecimals);
  const assetType = !address && isNativeAssetSymbol(symbol, chainCode, networkKey) ? "native" : "token";

  const plainAmount = input.amount !== null && typeof input.amount !== "object" ? input.amount : undefined;
  const exact = normalizeExactDecimalText(firstNonEmptyOperationText(amountIn.exact, input.valueExact, input.amountExact, plainAmount));
  let value = readOptionalNumberField(amountIn.value);
  if (!Number.isFinite(value)) value = readOptionalNumberField(input.value);
  if (!Number.isFinite(value)) value = exact ? Number(exact) : NaN;
  let amountDecimals = readNonNegativeIntegerField(amountIn.decimals);
  if (amountDecimals === null) amountDecimals = assetDecimals;

  const provider = firstNonEmptyOperationText(input.sourceProvider, sourceIn.provider).toLowerCase();
  let operationType = firstNonEmptyOperationText(input.operationType, input.operation && input.operation.operationType);
  if (!operationType) {
    if (provider === "lifi") operationType = "crosschain_leg";
    else if (chainCode === "bitcoin") operationType = "utxo_output";
    else if (chainCode === "xrp") operationType = assetType === "token" ? "token_transfer" : "xrp_payment";
    else operationType = assetType === "token" ? "token_transfer" : "native_transfer";
  }

  const fromAddress = resolveOperationEndpointAddress(input, "from");
  const toAddress = resolveOperationEndpointAddress(input, "to");
  const storedOperation = input.operation && typeof input.operation === "object" ? input.operation : {};
  const derivedId = buildDerivedOperationId(input, fromAddress, toAddress, exact);
  const operationId = firstNonEmptyOperationText(
    input.operationId, storedOperation.operationId, input.logIndex, input.txIndex, input.key, input.sourceLookupKey,
  ) || derivedId;

  let operationOrder = null;
  for (const candidate of [input.operationOrder, storedOperation.operationOrder, input.operationStep, input.swapStep, input.logIndex, input.txIndex, input.operationId]) {
    // An id made up from the row's own hash, endpoints, token and amount names no position:
    // its last digits are the amount's.
    if (candidate === derivedId) continue;
    operationOrder = parseOperationOrderValue(candidate);
    if (operationOrder !== null) break;
  }

  let kind = firstNonEmptyOperationText(input.operationSourceKind, input.sourceKind, sourceIn.kind);
  if (!kind) {
    const opId = firstNonEmptyOperationText(input.operationId, input.logIndex, input.txIndex);
    kind = defaultOperationSourceKind(provider, operationType, chainCode, opId);
  }

  let confidence = readOptionalNumberField(input.confidence);
  if (!Number.isFinite(confidence)) confidence = readOptionalNumberField(fallback.confidence);
  if (Number.isFinite(confidence)) confidence = Math.min(1, Math.max(0, confidence));
  else confidence = kind === "balance_delta_fallback" ? 0.62 : 0.9;
  let timestampMs = readOptionalNumberField(input.timestampMs);
  if (!Number.isFinite(timestampMs)) timestampMs = readOptionalNumberField(input.timeMs);

  return {
    schemaVersion: CANONICAL_OPERATION_SCHEMA_VERSION,
    chainCode,
    networkKey,
    txHash: firstNonEmptyOperationText(input.txHash, fallback.txHash),
    operationId,
    operationOrder,
    from: fromAddress,
    to: toAddress,
    fromNodeId: firstNonEmptyOperationText(input.fromNodeId, input.from, input.fromAddress),
    toNodeId: firstNonEmptyOperationText(input.toNodeId, input.to, input.toAddress),
    asset: {
      type: assetType,
      symbol,
      name,
      address,
      canonical: address || canonicalText || symbol,
      decimals: assetDecimals,
    },
    amount: {
      exact,
      value: Number.isFinite(value) ? value : null,
      raw: firstNonEmptyOperationText(amountIn.raw, input.valueRaw, input.rawAmount),
      decimals: amountDecimals,
    },
    operationType,
    source: {
      kind,
      provider,
      tabKey: "",
      rawId: firstNonEmptyOperationText(input.operationId, input.logIndex, input.txIndex, input.key),
      confidenceReason: firstNonEmptyOperationText(sourceIn.confidenceReason, input.confidenceReason),
    },
    confidence,
    timestampMs: Number.isFinite(timestampMs) ? timestampMs : null,
  };
}

function attachCanonicalOperationToTransaction(tx, options) {
  if (!tx || typeof tx !== "object") return tx;
  tx.operation = normalizeCanonicalOperation(tx.operation, tx, options);
  return tx;
}

// Re-derives the operation after the row's position changed (an index arrived): the old
// position fields are dropped so they cannot outvote the new index.
function rebuildCanonicalOperationAfterIndexChange(tx) {
  if (!tx || typeof tx !== "object") return tx;
  const previous = tx.operation && typeof tx.operation === "object" ? tx.operation : null;
  const carried = previous ? { ...previous } : null;
  if (carried) {
    delete carried.operationId;
    delete carried.operationOrder;
    delete carried.from;
    delete carried.to;
    delete carried.fromNodeId;
    delete carried.toNodeId;
    delete carried.timestampMs;
    if (carried.source && typeof carried.source === "object") {
      carried.source = { ...carried.source, rawId: "" };
    }
  }
  tx.operation = null;
  attachCanonicalOperationToTransaction(tx, carried ? { fallbackOperation: carried } : undefined);
  attachCanonicalOperationToTransaction(tx);
  return tx;
}

// OP_RETURN payloads --------------------------------------------------------------------------

const OP_RETURN_COLLATOR = new Intl.Collator("en", { sensitivity: "base", numeric: true });

function isReadableOpReturnText(text) {
  if (!text || text.indexOf("\ufffd") >= 0) return false;
  let printable = 0;
  let count = 0;
  for (const char of text) {
    const code = char.codePointAt(0);
    count += 1;
    if (code === 9 || code === 10 || code === 13) {
      printable += 1;
      continue;
    }
    if (code < 32 || (code >= 127 && code <= 159)) return false;
    if (code <= 126) printable += 1;
  }
  return count > 0 && printable / count >= 0.85;
}

function decodeOpReturnHex(dataHex) {
  if (!dataHex) return "";
  const bytes = new Uint8Array(dataHex.length / 2);
  for (let index = 0; index < bytes.length; index += 1) {
    bytes[index] = parseInt(dataHex.slice(index * 2, index * 2 + 2), 16);
  }
  return new TextDecoder("utf-8").decode(bytes).replace(/\u0000/g, "").trim();
}

function normalizeBitcoinOpReturnPayloads(list) {
  if (!Array.isArray(list)) return [];
  const result = [];
  const seen = new Set();
  list.forEach((element, index) => {
    if (!element || typeof element !== "object") return;
    const indexNumber = readOptionalNumberField(element.outputIndex);
    const outputIndex = Number.isFinite(indexNumber) && indexNumber >= 0 ? Math.floor(indexNumber) : index;
    let dataHex = firstNonEmptyOperationText(element.dataHex, element.hex, element.rawHex).replace(/^0x/i, "").replace(/\s+/g, "");
    dataHex = dataHex && dataHex.length % 2 === 0 && /^[0-9a-f]+$/i.test(dataHex) ? dataHex.toLowerCase() : "";
    const supplied = firstNonEmptyOperationText(element.decodedText, element.text);
    let decodedText = isReadableOpReturnText(supplied) ? supplied : "";
    if (!decodedText && dataHex) {
      const decoded = decodeOpReturnHex(dataHex);
      if (isReadableOpReturnText(decoded)) decodedText = decoded;
    }
    const displayText = firstNonEmptyOperationText(element.displayText) || decodedText || (dataHex ? `0x${dataHex}` : "");
    if (!displayText && !dataHex) return;
    const key = `${outputIndex}\u0000${dataHex}\u0000${displayText}`;
    if (seen.has(key)) return;
    seen.add(key);
    result.push({ outputIndex, dataHex, decodedText, displayText });
  });
  result.sort((a, b) => (a.outputIndex - b.outputIndex) || OP_RETURN_COLLATOR.compare(a.displayText, b.displayText));
  return result;
}

function normalizeTransactionOpReturnPayloads(raw) {
  return normalizeBitcoinOpReturnPayloads(raw);
}
