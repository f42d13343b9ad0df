"use strict";
// Normalisation of stored transaction records as they come back from a saved project.

const TRANSACTION_MEMO_MAX_LENGTH = 1200;
const TRANSACTION_MEMO_CONTROL_RE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g;

function normalizeTransactionEndpointTag(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "number") {
    if (!Number.isFinite(value)) return "";
    return value < 0 ? "0" : BigInt(Math.trunc(value)).toString();
  }
  const text = String(value).trim();
  if (!text) return "";
  const number = Number(text);
  if (Number.isFinite(number)) {
    if (number < 0) return "0";
    // Tags are 32-bit integers; plain digit texts keep every digit.
    const digits = /^\+?(\d+)(?:\.\d*)?$/.exec(text);
    if (digits) return digits[1].replace(/^0+(?=\d)/, "");
    return BigInt(Math.trunc(number)).toString();
  }
  return text;
}

function normalizeTransactionMemoText(value) {
  if (value === null || value === undefined) return "";
  const text = String(value).replace(TRANSACTION_MEMO_CONTROL_RE, "").trim();
  if (text.length <= TRANSACTION_MEMO_MAX_LENGTH) return text;
  return `${truncateTextKeepingCodePoints(text, TRANSACTION_MEMO_MAX_LENGTH)}\u2026`;
}

// A memo keeps its tabs and line breaks, which the label cleaner would drop.
function readMemoFieldText(value) {
  if (value === null || value === undefined || value === false || value === 0) return "";
  return String(value).trim();
}

function firstPresentField(record, names) {
  for (const name of names) {
    if (record[name] !== null && record[name] !== undefined) return record[name];
  }
  return undefined;
}

function readStoredFieldText(value) {
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value.trim() : String(value).trim();
}

function readStoredNonNegativeInteger(value) {
  const number = readOptionalNumberField(value);
  return Number.isFinite(number) && number >= 0 ? Math.floor(number) : 0;
}

function normalizeClusterMembers(list) {
  if (!Array.isArray(list) || list.length === 0) return [];
  const members = [];
  const seen = new Set();
  for (const entry of list) {
    const address = normalizeAddress(entry);
    if (address && !seen.has(address)) {
      seen.add(address);
      members.push(address);
    }
  }
  return members;
}

function chainOfCompositeEndpoints(element) {
  let found = "";
  for (const value of [element.fromNodeId, element.from, element.toNodeId, element.to]) {
    const text = cleanLabel(value);
    if (!text || text.indexOf(":") < 0) continue;
    const split = splitNodeIdentity(text);
    if (!split || !split.chain) continue;
    if (!found) found = split.chain;
    else if (found !== split.chain) return "";
  }
  return found;
}

// The stored operation's id when the source gave it; an id the operation made up from the row
// (its index or hash, endpoints, token and amount) stays out, or a save and load would turn a
// bare row into one that names an operation.
function readStoredOperationOwnId(storedOperation, row) {
  const id = readStoredFieldText(storedOperation && storedOperation.operationId);
  if (!id) return "";
  return typeof isRowDerivedOperationId === "function" && isRowDerivedOperationId(id, row) ? "" : id;
}

// Token, amount and time fields read the same way by the general and the stored-form loaders.
function readStoredTokenFields(element) {
  const token = cleanLabel(element.token) || "UNKNOWN";
  const tokenCanonical = cleanLabel(element.tokenCanonical) || cleanLabel(element.tokenAddress)
    || cleanLabel(element.mint) || cleanLabel(element.token) || token;
  return {
    token,
    tokenSymbol: cleanLabel(element.tokenSymbol) || cleanLabel(element.token) || cleanLabel(element.tokenDisplay) || token,
    tokenDisplay: cleanLabel(element.tokenDisplay) || cleanLabel(element.token) || "UNKNOWN",
    tokenCanonical,
    tokenAddress: normalizeAddress(cleanLabel(element.tokenAddress) || cleanLabel(element.mint) || tokenCanonical),
  };
}

function readStoredValue(element, valueExact) {
  const value = valueExact ? Number(valueExact) : readOptionalNumberField(element.value);
  return typeof value !== "number" || Number.isNaN(value) ? NaN : value;
}

function readStoredValueDecimals(element, valueExact) {
  const decimalsNumber = readOptionalNumberField(element.valueDecimals);
  return Number.isFinite(decimalsNumber)
    ? Math.min(36, Math.max(0, Math.trunc(decimalsNumber)))
    : (valueExact ? countDecimalFractionDigits(valueExact) : null);
}

function readStoredTimeMs(element) {
  if (typeof element.timeMs === "number") return element.timeMs;
  if (typeof element.timeMs === "string") return parseTimeValue(element.timeMs);
  return NaN;
}

// `endpointIdOf` (optional): stands in for getTransactionEndpointNodeId, giving the same ids.
function normalizeStoredTransactionRecord(element, fromAddress, toAddress, endpointIdOf) {
  // A record that already holds these addresses is read as it is: a copy per record is most of
  // the garbage of an import or a load.
  const probe = element.fromAddress === fromAddress && element.toAddress === toAddress
    && Object.getPrototypeOf(element) === Object.prototype ? element : { ...element, fromAddress, toAddress };
  let chainCode = getTransactionEffectiveChainCode(probe) || normalizeNodeChain(element.chainCode);
  if (!chainCode) {
    const fromChain = normalizeNodeChain(detectAddressChain(fromAddress));
    const toChain = normalizeNodeChain(detectAddressChain(toAddress));
    const detected = [...new Set([fromChain, toChain].filter(Boolean))];
    if (detected.length === 1) chainCode = detected[0];
  }
  if (!chainCode) chainCode = chainOfCompositeEndpoints(element);
  if (!chainCode) {
    chainCode = normalizeNodeChain(
      cleanLabel(element.chain) || cleanLabel(element.fromChain) || cleanLabel(element.toChain) || cleanLabel(element.networkKey),
    );
  }
  const networkKey = normalizeNodeNetwork(cleanLabel(element.networkKey) || cleanLabel(element.chain), chainCode);
  const scope = chainCode === "evm" ? (networkKey || chainCode) : chainCode;
  const endpointId = endpointIdOf || getTransactionEndpointNodeId;
  const from = endpointId(fromAddress, scope)
    || normalizeNodeIdentityKey(cleanLabel(element.fromNodeId) || element.from, scope);
  const to = endpointId(toAddress, scope)
    || normalizeNodeIdentityKey(cleanLabel(element.toNodeId) || element.to, scope);
  if (!from || !to) return null;

  const datasetNumber = readOptionalNumberField(element.datasetId);
  const datasetId = Number.isFinite(datasetNumber) ? Math.max(1, Math.trunc(datasetNumber)) : 1;
  const { token, tokenSymbol, tokenDisplay, tokenCanonical, tokenAddress } = readStoredTokenFields(element);

  const valueExact = normalizeExactDecimalText(element.valueExact);
  const value = readStoredValue(element, valueExact);
  const valueDecimals = readStoredValueDecimals(element, valueExact);
  const timeMs = readStoredTimeMs(element);

  const storedOperation = element.operation && typeof element.operation === "object" ? element.operation : null;
  const changeLikely = element.changeLikely === true && readOptionalNumberField(element.changeConfidence) >= 1;
  const fromClusterMembers = normalizeClusterMembers(element.fromClusterMembers);
  const toClusterMembers = normalizeClusterMembers(element.toClusterMembers);
  const operationOrderNumber = readOptionalNumberField(element.operationOrder);

  return {
    id: readStoredFieldText(element.id),
    datasetId,
    from,
    to,
    fromAddress,
    toAddress,
    fromNodeId: from,
    toNodeId: to,
    token,
    tokenSymbol,
    tokenDisplay,
    tokenCanonical,
    tokenAddress,
    mint: tokenAddress,
    value,
    valueExact,
    valueDecimals,
    timeMs,
    txHash: readStoredFieldText(element.txHash),
    chain: getCanonicalChainLabel(chainCode, networkKey, cleanLabel(element.chain)),
    chainCode,
    networkKey,
    sourceType: readStoredFieldText(element.sourceType),
    sourceProvider: readStoredFieldText(element.sourceProvider),
    sourceLookupKey: readStoredFieldText(element.sourceLookupKey),
    sourceTag: normalizeTransactionEndpointTag(firstPresentField(element, ["sourceTag", "fromTag", "fromAddressTag", "SourceTag", "from_tag"])),
    destinationTag: normalizeTransactionEndpointTag(firstPresentField(element, ["destinationTag", "toTag", "toAddressTag", "DestinationTag", "to_tag"])),
    memo: normalizeTransactionMemoText(
      readMemoFieldText(element.memo) || readMemoFieldText(element.memoText) || readMemoFieldText(element.memo_text)
        || readMemoFieldText(element.Memo),
    ),
    logIndex: readStoredFieldText(element.logIndex),
    txIndex: readStoredFieldText(element.txIndex),
    operationId: readStoredFieldText(element.operationId) || readStoredOperationOwnId(storedOperation, probe),
    direction: readStoredFieldText(element.direction),
    operationOrder: Number.isFinite(operationOrderNumber) && operationOrderNumber >= 0 ? Math.floor(operationOrderNumber) : null,
    changeLikely,
    changeReason: changeLikely ? readStoredFieldText(element.changeReason) : "",
    changeConfidence: changeLikely ? 1 : 0,
    opReturnPayloads: normalizeBitcoinOpReturnPayloads(element.opReturnPayloads),
    bitcoinImportCluster: element.bitcoinImportCluster === true,
    bitcoinImportClusterReason: readStoredFieldText(element.bitcoinImportClusterReason),
    coinJoinLikely: element.coinJoinLikely === true,
    coinJoinReason: readStoredFieldText(element.coinJoinReason),
    fromClusterLabel: readStoredFieldText(element.fromClusterLabel),
    toClusterLabel: readStoredFieldText(element.toClusterLabel),
    fromClusterMembers,
    toClusterMembers,
    fromClusterCount: Math.max(readStoredNonNegativeInteger(element.fromClusterCount), fromClusterMembers.length),
    toClusterCount: Math.max(readStoredNonNegativeInteger(element.toClusterCount), toClusterMembers.length),
    bitcoinInputCount: readStoredNonNegativeInteger(element.bitcoinInputCount),
    bitcoinOutputCount: readStoredNonNegativeInteger(element.bitcoinOutputCount),
    fetchedAt: typeof element.fetchedAt === "string" ? element.fetchedAt : "",
    operation: storedOperation,
  };
}

// ----- Records already in the stored form ---------------------------------------------------
// A record this normaliser wrote comes back with the same keys in the same order. For such a
// record the fields are read straight from it (no merged probe objects), the derivations that
// depend only on chain, network or address are shared between records of one load, and the
// stored operation is rebuilt field by field. The result is the same record the general path
// below gives; anything else takes that path.

const STORED_TRANSACTION_KEYS = Object.freeze([
  "id", "datasetId", "from", "to", "fromAddress", "toAddress", "fromNodeId", "toNodeId", "token", "tokenSymbol",
  "tokenDisplay", "tokenCanonical", "tokenAddress", "mint", "value", "valueExact", "valueDecimals", "timeMs", "txHash",
  "chain", "chainCode", "networkKey", "sourceType", "sourceProvider", "sourceLookupKey", "sourceTag", "destinationTag",
  "memo", "logIndex", "txIndex", "operationId", "direction", "operationOrder", "changeLikely", "changeReason",
  "changeConfidence", "opReturnPayloads", "bitcoinImportCluster", "bitcoinImportClusterReason", "coinJoinLikely",
  "coinJoinReason", "fromClusterLabel", "toClusterLabel", "fromClusterMembers", "toClusterMembers", "fromClusterCount",
  "toClusterCount", "bitcoinInputCount", "bitcoinOutputCount", "fetchedAt", "operation",
]);
const STORED_OPERATION_KEYS = Object.freeze([
  "schemaVersion", "chainCode", "networkKey", "txHash", "operationId", "operationOrder", "from", "to", "fromNodeId",
  "toNodeId", "asset", "amount", "operationType", "source", "confidence", "timestampMs",
]);
const STORED_ASSET_KEYS = Object.freeze(["type", "symbol", "name", "address", "canonical", "decimals"]);
const STORED_AMOUNT_KEYS = Object.freeze(["exact", "value", "raw", "decimals"]);
const STORED_SOURCE_KEYS = Object.freeze(["kind", "provider", "tabKey", "rawId", "confidenceReason"]);
// Decimal text normalizeExactDecimalText gives back unchanged.
const STORED_CANONICAL_DECIMAL_RE = /^-?(?:0|[1-9]\d*)(?:\.\d*[1-9])?$/;

function hasStoredKeysInOrder(object, keys) {
  let index = 0;
  for (const key in object) {
    if (key !== keys[index]) return false;
    index += 1;
  }
  return index === keys.length;
}

function storedExactDecimalText(value) {
  return typeof value === "string" && value !== "-0" && STORED_CANONICAL_DECIMAL_RE.test(value)
    ? value
    : normalizeExactDecimalText(value);
}

function createStoredRecordMemo() {
  return { networks: new Map(), nodes: new Map(), chainLabels: new Map(), operationChains: new Map(),
    operationNetworks: new Map(), nativeSymbols: new Map(), nativeAssets: new Map() };
}

// One cache level per argument; every derivation cached here is a pure function of them while
// one list is normalised.
function storedMemo2(map, a, b, compute) {
  let level = map.get(a);
  if (level === undefined) map.set(a, (level = new Map()));
  let value = level.get(b);
  if (value === undefined && !level.has(b)) {
    value = compute();
    level.set(b, value);
  }
  return value;
}

function storedMemo(map, a, b, c, compute) {
  let level = map.get(a);
  if (level === undefined) map.set(a, (level = new Map()));
  let inner = level.get(b);
  if (inner === undefined) level.set(b, (inner = new Map()));
  let value = inner.get(c);
  if (value === undefined && !inner.has(c)) {
    value = compute();
    inner.set(c, value);
  }
  return value;
}

function readStoredFormTransactionRecord(element, fromAddress, toAddress, memo, reuse) {
  if (element.fromAddress !== fromAddress || element.toAddress !== toAddress) return null;
  if (!hasStoredKeysInOrder(element, STORED_TRANSACTION_KEYS)) return null;
  const storedOperation = element.operation;
  if (!storedOperation || typeof storedOperation !== "object" || Array.isArray(storedOperation)
      || !hasStoredKeysInOrder(storedOperation, STORED_OPERATION_KEYS)) return null;
  // With the endpoints equal, the record itself reads as the general path's probe.
  const chainCode = getTransactionEffectiveChainCode(element);
  if (!chainCode) return null;
  const networkText = cleanLabel(element.networkKey) || cleanLabel(element.chain);
  const networkKey = storedMemo2(memo.networks, networkText, chainCode, () => normalizeNodeNetwork(networkText, chainCode));
  const scope = chainCode === "evm" ? (networkKey || chainCode) : chainCode;
  const from = storedMemo2(memo.nodes, scope, fromAddress, () => getTransactionEndpointNodeId(fromAddress, scope));
  const to = storedMemo2(memo.nodes, scope, toAddress, () => getTransactionEndpointNodeId(toAddress, scope));
  if (!from || !to) return null;

  const datasetNumber = readOptionalNumberField(element.datasetId);
  const datasetId = Number.isFinite(datasetNumber) ? Math.max(1, Math.trunc(datasetNumber)) : 1;
  const { token, tokenSymbol, tokenDisplay, tokenCanonical, tokenAddress } = readStoredTokenFields(element);

  const valueExact = storedExactDecimalText(element.valueExact);
  const value = readStoredValue(element, valueExact);
  const valueDecimals = readStoredValueDecimals(element, valueExact);
  const timeMs = readStoredTimeMs(element);

  const changeLikely = element.changeLikely === true && readOptionalNumberField(element.changeConfidence) >= 1;
  // A parsed empty list the caller gave away is as good as a new one.
  const emptyList = (list) => reuse && Array.isArray(list) && list.length === 0;
  const fromClusterMembers = emptyList(element.fromClusterMembers) ? element.fromClusterMembers : normalizeClusterMembers(element.fromClusterMembers);
  const toClusterMembers = emptyList(element.toClusterMembers) ? element.toClusterMembers : normalizeClusterMembers(element.toClusterMembers);
  const operationOrderNumber = readOptionalNumberField(element.operationOrder);
  const chainText = cleanLabel(element.chain);
  const payloads = element.opReturnPayloads;

  const nextId = readStoredFieldText(element.id);
  const nextFromNodeId = from;
  const nextToNodeId = to;
  const nextMint = tokenAddress;
  const nextTxHash = readStoredFieldText(element.txHash);
  const nextChain = storedMemo(memo.chainLabels, chainCode, networkKey, chainText, () => getCanonicalChainLabel(chainCode, networkKey, chainText));
  const nextSourceType = readStoredFieldText(element.sourceType);
  const nextSourceProvider = readStoredFieldText(element.sourceProvider);
  const nextSourceLookupKey = readStoredFieldText(element.sourceLookupKey);
  // The other spellings of tags and memo are not keys of this form.
  const nextSourceTag = normalizeTransactionEndpointTag(element.sourceTag);
  const nextDestinationTag = normalizeTransactionEndpointTag(element.destinationTag);
  const nextMemoText = normalizeTransactionMemoText(readMemoFieldText(element.memo));
  const nextLogIndex = readStoredFieldText(element.logIndex);
  const nextTxIndex = readStoredFieldText(element.txIndex);
  const nextOperationId = readStoredFieldText(element.operationId) || readStoredOperationOwnId(storedOperation, element);
  const nextDirection = readStoredFieldText(element.direction);
  const nextOperationOrder = Number.isFinite(operationOrderNumber) && operationOrderNumber >= 0 ? Math.floor(operationOrderNumber) : null;
  const nextChangeReason = changeLikely ? readStoredFieldText(element.changeReason) : "";
  const nextChangeConfidence = changeLikely ? 1 : 0;
  const nextOpReturnPayloads = Array.isArray(payloads) && payloads.length === 0 ? (reuse ? payloads : []) : normalizeBitcoinOpReturnPayloads(payloads);
  const nextBitcoinImportCluster = element.bitcoinImportCluster === true;
  const nextBitcoinImportClusterReason = readStoredFieldText(element.bitcoinImportClusterReason);
  const nextCoinJoinLikely = element.coinJoinLikely === true;
  const nextCoinJoinReason = readStoredFieldText(element.coinJoinReason);
  const nextFromClusterLabel = readStoredFieldText(element.fromClusterLabel);
  const nextToClusterLabel = readStoredFieldText(element.toClusterLabel);
  const nextFromClusterCount = Math.max(readStoredNonNegativeInteger(element.fromClusterCount), fromClusterMembers.length);
  const nextToClusterCount = Math.max(readStoredNonNegativeInteger(element.toClusterCount), toClusterMembers.length);
  const nextBitcoinInputCount = readStoredNonNegativeInteger(element.bitcoinInputCount);
  const nextBitcoinOutputCount = readStoredNonNegativeInteger(element.bitcoinOutputCount);
  const nextFetchedAt = typeof element.fetchedAt === "string" ? element.fetchedAt : "";
  // Every value is read before the first write: with `reuse` the record written is the element.
  const record = reuse ? element : {};
  record.id = nextId;
  record.datasetId = datasetId;
  record.from = from;
  record.to = to;
  record.fromAddress = fromAddress;
  record.toAddress = toAddress;
  record.fromNodeId = nextFromNodeId;
  record.toNodeId = nextToNodeId;
  record.token = token;
  record.tokenSymbol = tokenSymbol;
  record.tokenDisplay = tokenDisplay;
  record.tokenCanonical = tokenCanonical;
  record.tokenAddress = tokenAddress;
  record.mint = nextMint;
  record.value = value;
  record.valueExact = valueExact;
  record.valueDecimals = valueDecimals;
  record.timeMs = timeMs;
  record.txHash = nextTxHash;
  record.chain = nextChain;
  record.chainCode = chainCode;
  record.networkKey = networkKey;
  record.sourceType = nextSourceType;
  record.sourceProvider = nextSourceProvider;
  record.sourceLookupKey = nextSourceLookupKey;
  record.sourceTag = nextSourceTag;
  record.destinationTag = nextDestinationTag;
  record.memo = nextMemoText;
  record.logIndex = nextLogIndex;
  record.txIndex = nextTxIndex;
  record.operationId = nextOperationId;
  record.direction = nextDirection;
  record.operationOrder = nextOperationOrder;
  record.changeLikely = changeLikely;
  record.changeReason = nextChangeReason;
  record.changeConfidence = nextChangeConfidence;
  record.opReturnPayloads = nextOpReturnPayloads;
  record.bitcoinImportCluster = nextBitcoinImportCluster;
  record.bitcoinImportClusterReason = nextBitcoinImportClusterReason;
  record.coinJoinLikely = nextCoinJoinLikely;
  record.coinJoinReason = nextCoinJoinReason;
  record.fromClusterLabel = nextFromClusterLabel;
  record.toClusterLabel = nextToClusterLabel;
  record.fromClusterMembers = fromClusterMembers;
  record.toClusterMembers = toClusterMembers;
  record.fromClusterCount = nextFromClusterCount;
  record.toClusterCount = nextToClusterCount;
  record.bitcoinInputCount = nextBitcoinInputCount;
  record.bitcoinOutputCount = nextBitcoinOutputCount;
  record.fetchedAt = nextFetchedAt;
  record.operation = null;
  record.operation = rebuildStoredOperation(storedOperation, record, memo, reuse);
  return record;
}

function storedOperationOrder(candidate, derivedId) {
  return candidate === derivedId ? null : parseOperationOrderValue(candidate);
}

// What normalizeCanonicalOperation(op, tx, { fallbackOperation: op }) gives for an operation with
// exactly the stored keys on a record of the stored form: each input field is read from the
// operation when it is one of its keys, else from the record (the merge that function makes).
function rebuildStoredOperation(op, tx, memo, reuse) {
  const assetIn = op.asset && typeof op.asset === "object" ? op.asset : {};
  const amountIn = op.amount && typeof op.amount === "object" ? op.amount : {};
  const sourceIn = op.source && typeof op.source === "object" ? op.source : {};

  const chainCode = storedMemo2(memo.operationChains, op.chainCode, tx.chain,
    () => normalizeTransactionChainCode(firstNonEmptyOperationText(op.chainCode, tx.chain, op.chainCode)));
  const networkKey = storedMemo(memo.operationNetworks, op.networkKey, tx.chain, chainCode,
    () => normalizeNodeNetwork(firstNonEmptyOperationText(op.networkKey, tx.chain, op.networkKey), chainCode));

  let address = normalizeAddress(firstNonEmptyOperationText(tx.tokenAddress, tx.mint, assetIn.address));
  const canonicalText = firstNonEmptyOperationText(tx.tokenCanonical, tx.token, assetIn.canonical);
  const nativeSymbol = chainCode || networkKey
    ? storedMemo2(memo.nativeSymbols, networkKey, chainCode, () => getNativeSymbolForNetwork(networkKey, chainCode))
    : "";
  const symbol = firstNonEmptyOperationText(assetIn.symbol, tx.tokenSymbol, tx.tokenDisplay, canonicalText, tx.token, nativeSymbol) || "UNKNOWN";
  if (address && address.toUpperCase() === symbol.toUpperCase()) address = "";
  const tokenDisplay = firstNonEmptyOperationText(tx.tokenDisplay);
  const name = firstNonEmptyOperationText(assetIn.name) || (tokenDisplay && tokenDisplay !== symbol ? tokenDisplay : "");
  let assetDecimals = readNonNegativeIntegerField(assetIn.decimals);
  if (assetDecimals === null) assetDecimals = readNonNegativeIntegerField(tx.valueDecimals);
  const assetType = !address
    && storedMemo(memo.nativeAssets, symbol, chainCode, networkKey, () => isNativeAssetSymbol(symbol, chainCode, networkKey))
    ? "native" : "token";

  const plainAmount = op.amount !== null && typeof op.amount !== "object" ? op.amount : undefined;
  const exact = storedExactDecimalText(firstNonEmptyOperationText(amountIn.exact, tx.valueExact, plainAmount));
  let value = readOptionalNumberField(amountIn.value);
  if (!Number.isFinite(value)) value = readOptionalNumberField(tx.value);
  if (!Number.isFinite(value)) value = exact ? Number(exact) : NaN;
  let amountDecimals = readNonNegativeIntegerField(amountIn.decimals);
  if (amountDecimals === null) amountDecimals = assetDecimals;

  const provider = firstNonEmptyOperationText(tx.sourceProvider, sourceIn.provider).toLowerCase();
  let operationType = firstNonEmptyOperationText(op.operationType);
  if (!operationType) {
    if (provider === "lifi") operationType = "crosschain_leg";
    else if (chainCode === "bitcoin") operationType = "utxo_output";
    else if (chainCode === "xrp") operationType = assetType === "token" ? "token_transfer" : "xrp_payment";
    else operationType = assetType === "token" ? "token_transfer" : "native_transfer";
  }

  const fromAddress = resolveOperationEndpointAddress({ fromAddress: tx.fromAddress, fromNodeId: op.fromNodeId, from: op.from }, "from");
  const toAddress = resolveOperationEndpointAddress({ toAddress: tx.toAddress, toNodeId: op.toNodeId, to: op.to }, "to");
  const derivedId = buildDerivedOperationId({
    txHash: op.txHash, tokenCanonical: tx.tokenCanonical, tokenAddress: tx.tokenAddress, mint: tx.mint, token: tx.token, tokenSymbol: tx.tokenSymbol,
  }, fromAddress, toAddress, exact);
  const operationId = firstNonEmptyOperationText(op.operationId, tx.logIndex, tx.txIndex, tx.sourceLookupKey) || derivedId;

  let operationOrder = storedOperationOrder(op.operationOrder, derivedId);
  if (operationOrder === null) operationOrder = storedOperationOrder(tx.logIndex, derivedId);
  if (operationOrder === null) operationOrder = storedOperationOrder(tx.txIndex, derivedId);
  if (operationOrder === null) operationOrder = storedOperationOrder(op.operationId, derivedId);

  let kind = firstNonEmptyOperationText(sourceIn.kind);
  if (!kind) {
    const opId = firstNonEmptyOperationText(op.operationId, tx.logIndex, tx.txIndex);
    kind = defaultOperationSourceKind(provider, operationType, chainCode, opId);
  }

  let confidence = readOptionalNumberField(op.confidence);
  if (Number.isFinite(confidence)) confidence = Math.min(1, Math.max(0, confidence));
  else confidence = kind === "balance_delta_fallback" ? 0.62 : 0.9;
  let timestampMs = readOptionalNumberField(op.timestampMs);
  if (!Number.isFinite(timestampMs)) timestampMs = readOptionalNumberField(tx.timeMs);

  const nextTxHash = firstNonEmptyOperationText(op.txHash);
  const nextFromNodeId = firstNonEmptyOperationText(op.fromNodeId, op.from, tx.fromAddress);
  const nextToNodeId = firstNonEmptyOperationText(op.toNodeId, op.to, tx.toAddress);
  const nextRaw = firstNonEmptyOperationText(amountIn.raw);
  const nextRawId = firstNonEmptyOperationText(op.operationId, tx.logIndex, tx.txIndex);
  const nextConfidenceReason = firstNonEmptyOperationText(sourceIn.confidenceReason);
  // Every value is read before the first write: with `reuse` the objects written are the
  // stored operation's own wherever their keys are the ones written.
  const own = (value, keys) => (reuse && value && typeof value === "object" && hasStoredKeysInOrder(value, keys) ? value : {});
  const asset = own(op.asset, STORED_ASSET_KEYS);
  const amount = own(op.amount, STORED_AMOUNT_KEYS);
  const source = own(op.source, STORED_SOURCE_KEYS);
  const operation = reuse ? op : {};
  operation.schemaVersion = CANONICAL_OPERATION_SCHEMA_VERSION;
  operation.chainCode = chainCode;
  operation.networkKey = networkKey;
  operation.txHash = nextTxHash;
  operation.operationId = operationId;
  operation.operationOrder = operationOrder;
  operation.from = fromAddress;
  operation.to = toAddress;
  operation.fromNodeId = nextFromNodeId;
  operation.toNodeId = nextToNodeId;
  asset.type = assetType;
  asset.symbol = symbol;
  asset.name = name;
  asset.address = address;
  asset.canonical = address || canonicalText || symbol;
  asset.decimals = assetDecimals;
  operation.asset = asset;
  amount.exact = exact;
  amount.value = Number.isFinite(value) ? value : null;
  amount.raw = nextRaw;
  amount.decimals = amountDecimals;
  operation.amount = amount;
  operation.operationType = operationType;
  source.kind = kind;
  source.provider = provider;
  source.tabKey = "";
  source.rawId = nextRawId;
  source.confidenceReason = nextConfidenceReason;
  operation.source = source;
  operation.confidence = confidence;
  operation.timestampMs = Number.isFinite(timestampMs) ? timestampMs : null;
  return operation;
}

// `options.reuseStoredRecords`: the caller gives the elements away (it parsed them itself and
// keeps no reference), so a record in the stored form is normalised in place instead of copied.
function normalizeTransactionRecords(raw, options) {
  if (!Array.isArray(raw)) return [];
  const reuse = Boolean(options && options.reuseStoredRecords === true);
  const records = [];
  // Every id any element brings is reserved first, so a repaired id never takes one that a
  // later element carries.
  const reserved = new Set();
  for (const element of raw) {
    if (element && typeof element === "object") {
      const id = readStoredFieldText(element.id);
      if (id) reserved.add(id);
    }
  }
  const used = new Set();
  const memo = createStoredRecordMemo();
  let counter = 0;
  for (const element of raw) {
    if (!element || typeof element !== "object" || Array.isArray(element)) continue;
    const fromAddress = normalizeAddress(cleanLabel(element.fromAddress) || element.from);
    const toAddress = normalizeAddress(cleanLabel(element.toAddress) || element.to);
    if (!fromAddress || !toAddress) continue;
    const stored = readStoredFormTransactionRecord(element, fromAddress, toAddress, memo, reuse);
    const record = stored || normalizeStoredTransactionRecord(element, fromAddress, toAddress);
    if (!record) continue;
    if (!record.id || used.has(record.id)) {
      let candidate = `tx:${record.datasetId}:${counter}`;
      while (used.has(candidate) || reserved.has(candidate)) {
        counter += 1;
        candidate = `tx:${record.datasetId}:${counter}`;
      }
      counter += 1;
      record.id = candidate;
    }
    used.add(record.id);
    if (!stored) attachCanonicalOperationToTransaction(record, record.operation ? { fallbackOperation: record.operation } : undefined);
    records.push(record);
  }
  return records;
}
