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
  if (!Array.isArray(list)) return [];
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

function normalizeStoredTransactionRecord(element, fromAddress, toAddress) {
  const probe = { ...element, fromAddress, toAddress };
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
  const from = getTransactionEndpointNodeId(fromAddress, scope)
    || normalizeNodeIdentityKey(cleanLabel(element.fromNodeId) || element.from, scope);
  const to = getTransactionEndpointNodeId(toAddress, scope)
    || normalizeNodeIdentityKey(cleanLabel(element.toNodeId) || element.to, scope);
  if (!from || !to) return null;

  const datasetNumber = readOptionalNumberField(element.datasetId);
  const datasetId = Number.isFinite(datasetNumber) ? Math.max(1, Math.trunc(datasetNumber)) : 1;
  const token = cleanLabel(element.token) || "UNKNOWN";
  const tokenSymbol = cleanLabel(element.tokenSymbol) || cleanLabel(element.token) || cleanLabel(element.tokenDisplay) || token;
  const tokenDisplay = cleanLabel(element.tokenDisplay) || cleanLabel(element.token) || "UNKNOWN";
  const tokenCanonical = cleanLabel(element.tokenCanonical) || cleanLabel(element.tokenAddress)
    || cleanLabel(element.mint) || cleanLabel(element.token) || token;
  const tokenAddress = normalizeAddress(cleanLabel(element.tokenAddress) || cleanLabel(element.mint) || tokenCanonical);

  const valueExact = normalizeExactDecimalText(element.valueExact);
  let value = valueExact ? Number(valueExact) : readOptionalNumberField(element.value);
  if (typeof value !== "number" || Number.isNaN(value)) value = NaN;
  const decimalsNumber = readOptionalNumberField(element.valueDecimals);
  const valueDecimals = Number.isFinite(decimalsNumber)
    ? Math.min(36, Math.max(0, Math.trunc(decimalsNumber)))
    : (valueExact ? countDecimalFractionDigits(valueExact) : null);

  let timeMs = NaN;
  if (typeof element.timeMs === "number") timeMs = element.timeMs;
  else if (typeof element.timeMs === "string") timeMs = parseTimeValue(element.timeMs);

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
      cleanLabel(element.memo) || cleanLabel(element.memoText) || cleanLabel(element.memo_text) || cleanLabel(element.Memo),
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

function normalizeTransactionRecords(raw) {
  if (!Array.isArray(raw)) return [];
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
  let counter = 0;
  for (const element of raw) {
    if (!element || typeof element !== "object" || Array.isArray(element)) continue;
    const fromAddress = normalizeAddress(cleanLabel(element.fromAddress) || element.from);
    const toAddress = normalizeAddress(cleanLabel(element.toAddress) || element.to);
    if (!fromAddress || !toAddress) continue;
    const record = normalizeStoredTransactionRecord(element, fromAddress, toAddress);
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
    attachCanonicalOperationToTransaction(record, record.operation ? { fallbackOperation: record.operation } : undefined);
    records.push(record);
  }
  return records;
}
