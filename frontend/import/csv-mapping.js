"use strict";
// CSV import: background parse, column detection, the mapping dialog with its live preview,
// and the import itself. The analysis is side-effect free; only importParsedCsv changes state.

const CSV_WORKER_SCRIPT = "csv-worker.js";
const CSV_SUMMARY_RECORD_TYPES = new Set(["swaps_summary", "crosschain_summary"]);
// The transaction export prefixes these with "'" so spreadsheets do not run them as formulas.
const CSV_EXPORT_PROTECTED_CHARS = new Set(["'", "=", "+", "-", "@", "\t", "\r"]);
const CSV_BITCOIN_COINBASE_SENDER = /^coinbase\s*\(\s*mining\s*\)$/i;

const CSV_MAPPING_SELECT_FIELDS = [
  ["mapFromSelect", "from"],
  ["mapToSelect", "to"],
  ["mapValueSelect", "value"],
  ["mapTokenSelect", "token"],
  ["mapTokenSymbolSelect", "tokenSymbol"],
  ["mapChainColumnSelect", "chainColumn"],
  ["mapNetworkColumnSelect", "networkColumn"],
  ["mapFromLabelSelect", "fromLabel"],
  ["mapToLabelSelect", "toLabel"],
  ["mapTimeSelect", "time"],
  ["mapHashSelect", "hash"],
];

const CSV_MAPPING_HEADER_ONLY_FIELDS = [
  "logIndex", "txIndex", "operationId", "tokenCanonical", "tokenAddress", "fromTag",
  "toTag", "memo", "direction", "recordType", "description", "opReturnPayloads",
];

// Per field: exact header names in order, then patterns tried after them.
const CSV_HEADER_CANDIDATES = {
  from: { exact: ["from", "fromaddress", "sender", "source", "src", "fromwallet", "fromaccount"] },
  to: { exact: ["to", "toaddress", "recipient", "destination", "dst", "towallet", "toaccount"] },
  value: { exact: ["value", "amount", "amounttokenid", "tokenvalue", "tokenamount", "quantity", "qty", "amounttoken", "tokenvalueusd"] },
  tokenSymbol: { exact: ["tokensymbol", "symbol", "tokenname", "assetname", "currencysymbol", "token"] },
  chain: { exact: ["chain", "blockchain", "chainname", "chainid"], patterns: [/chain/] },
  network: { exact: ["network", "networkkey", "networkname", "networkid", "blockchainnetwork"], patterns: [/network/] },
  fromLabel: { exact: ["fromlabel", "fromname", "fromentity", "senderlabel", "sendername"], patterns: [/from.*label/, /from.*name/] },
  toLabel: { exact: ["tolabel", "toname", "toentity", "recipientlabel", "recipientname"], patterns: [/to.*label/, /to.*name/] },
  time: { exact: ["time", "timestamp", "datetime", "timeutc", "blocktime"], patterns: [/time/, /date/] },
  fromTag: { exact: ["fromtag", "sourcetag", "fromaddresstag"] },
  toTag: { exact: ["totag", "destinationtag", "toaddresstag"] },
  memo: { exact: ["memo", "memotext"] },
  direction: { exact: ["direction"] },
  recordType: { exact: ["recordtype"] },
  description: { exact: ["description"] },
  opReturnPayloads: { exact: ["opreturnpayloads"] },
  tokenCanonical: { exact: ["tokencanonical"] },
  tokenAddress: { exact: ["tokenaddress", "contractaddress", "mint"] },
  logIndex: { exact: ["logindex", "eventindex"] },
  txIndex: { exact: ["txindex", "traceid", "outputindex"] },
  operationId: { exact: ["operationid", "instructionpath"] },
  hash: { exact: ["txhash", "transactionhash", "transactionid", "hash", "txnhash", "txid"] },
};

const CSV_FALLBACK_NETWORK_OPTIONS = [
  ["bitcoin", "Bitcoin"], ["ethereum", "Ethereum"], ["xrp", "XRP Ledger"], ["tron", "Tron"],
  ["solana", "Solana"], ["bsc", "BSC"], ["polygon", "Polygon"], ["base", "Base"],
  ["optimism", "Optimism"], ["arbitrum", "Arbitrum"], ["", "Unknown"],
];

function formatCsvCount(value) {
  const number = Number(value);
  return (Number.isFinite(number) ? number : 0).toLocaleString("en-US");
}

// The one builder of import errors; the file-choice actions use it too.
function csvImportError(code, message) {
  return createAppError(code, message);
}

function normalizeHeader(value) {
  return String(value == null ? "" : value).toLowerCase().trim().replace(/[^a-z0-9]+/g, "");
}

const CSV_LABEL_FIELDS = new Set(["fromLabel", "toLabel"]);
const CSV_TOKEN_FIELDS = ["tokenSymbol", "tokenAddress", "tokenCanonical"];

function detectColumnMapping(headers) {
  const normalized = (Array.isArray(headers) ? headers : []).map(normalizeHeader);
  const find = (spec, excluded) => {
    for (const name of spec.exact) {
      const index = normalized.indexOf(name);
      if (index !== -1) return index;
    }
    for (const pattern of spec.patterns || []) {
      const index = normalized.findIndex((header, i) => !excluded(header, i) && pattern.test(header));
      if (index !== -1) return index;
    }
    return -1;
  };
  const mapping = { token: -1 };
  const none = () => false;
  for (const [field, spec] of Object.entries(CSV_HEADER_CANDIDATES)) {
    if (!CSV_LABEL_FIELDS.has(field)) mapping[field] = find(spec, none);
  }
  // "to…name" would take "TokenName" of the usual token-transfer export and label every
  // recipient with the token's name: the label patterns never take a token column.
  const tokenColumns = new Set(CSV_TOKEN_FIELDS.map((field) => mapping[field]).filter((index) => index >= 0));
  const tokenColumn = (header, index) => header.startsWith("token") || tokenColumns.has(index);
  for (const field of CSV_LABEL_FIELDS) mapping[field] = find(CSV_HEADER_CANDIDATES[field], tokenColumn);
  if (normalized.length >= 2) {
    if (mapping.from < 0) mapping.from = 0;
    if (mapping.to < 0) mapping.to = 1;
  }
  mapping.chainColumn = mapping.chain;
  mapping.networkColumn = mapping.network;
  mapping.chainCode = "";
  mapping.networkKey = "";
  return mapping;
}

// One worker per parse, terminated on its final reply (rows may come first in slices marked
// `more`); a failing worker is reported, not retried in the page, so a hostile file cannot
// freeze the page after the worker gave up. The source is a text or a chosen file (a Blob), which
// the worker reads itself. Gives {headers, rows, delimiter}.
function parseCsvWithWorker(source) {
  const isBlob = typeof Blob === "function" && source instanceof Blob;
  const input = isBlob ? source : source == null ? "" : String(source);
  const WorkerClass = typeof Worker === "function" ? Worker : null;
  if (!WorkerClass) {
    if (typeof parseCsvRecords !== "function") return Promise.reject(new Error("CSV parser unavailable."));
    return Promise.resolve(isBlob ? input.text() : input)
      .then((text) => ({ ...parseCsvRecords(text), delimiter: csvTextDelimiter(text) }));
  }
  return new Promise((resolve, reject) => {
    let worker = null;
    let settled = false;
    const slices = [];
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      try {
        if (worker) worker.terminate();
      } catch (_) {
        // already gone
      }
      fn(value);
    };
    try {
      worker = new WorkerClass(CSV_WORKER_SCRIPT);
    } catch (error) {
      finish(reject, new Error((error && error.message) || "Worker parse error."));
      return;
    }
    worker.onmessage = (event) => {
      const reply = event ? event.data : null;
      if (reply && reply.ok && reply.more) {
        if (!settled && Array.isArray(reply.rows)) slices.push(reply.rows);
      } else if (reply && reply.ok) {
        const parsed = reply.parsed || {};
        const last = Array.isArray(parsed.rows) ? parsed.rows : [];
        finish(resolve, {
          headers: Array.isArray(parsed.headers) ? parsed.headers : [],
          rows: slices.length ? [].concat(...slices, last) : last,
          delimiter: typeof reply.delimiter === "string" ? reply.delimiter : ",",
        });
      } else {
        const message = reply && typeof reply.error === "string" && reply.error.trim() ? reply.error.trim() : "Worker parse failed.";
        finish(reject, new Error(message));
      }
    };
    worker.onerror = (event) => {
      if (event && typeof event.preventDefault === "function") event.preventDefault();
      const message = event && typeof event.message === "string" && event.message.trim() ? event.message.trim() : "Worker parse error.";
      finish(reject, new Error(message));
    };
    worker.onmessageerror = () => finish(reject, new Error("Worker parse error."));
    worker.postMessage(isBlob ? { file: input } : { text: input });
  });
}

function csvColumnIndex(value) {
  const number = Number(value);
  return Number.isInteger(number) && number >= 0 ? number : -1;
}

function csvFirstNonEmpty(...values) {
  for (const value of values) {
    if (value) return value;
  }
  return "";
}

function csvCountClassifications(plan) {
  const counts = { rowsNew: 0, rowsRestored: 0, rowsDuplicateExisting: 0, rowsDuplicateInFile: 0, rowsConflicting: 0, invalid: 0 };
  for (const item of (plan && plan.classifications) || []) {
    switch (item && item.status) {
      case "active_duplicate":
        if (item.batchDuplicate) counts.rowsDuplicateInFile += 1;
        else counts.rowsDuplicateExisting += 1;
        break;
      case "restorable_duplicate":
        if (item.batchDuplicate) counts.rowsDuplicateInFile += 1;
        else counts.rowsRestored += 1;
        break;
      case "new_transaction":
        counts.rowsNew += 1;
        break;
      case "conflict":
        counts.rowsConflicting += 1;
        break;
      default:
        counts.invalid += 1;
    }
  }
  return counts;
}

// The chain a row's endpoints get must be the one the project loader gives them later
// (addresses win over a contradicting stated or fallback chain), or the node id would
// change after a reload, an undo or a workspace switch.
function resolveCsvRowChain(chain, network, from, to, chainText, networkText) {
  if (typeof getTransactionEffectiveChainCode !== "function") return { chain, network };
  const effective = normalizeNodeChain(getTransactionEffectiveChainCode({ chainCode: chain, fromAddress: from, toAddress: to }, ""));
  if (!effective || effective === chain) return { chain, network };
  return { chain: effective, network: normalizeNodeNetwork(csvFirstNonEmpty(networkText, chainText, network), effective) };
}

function csvMemo2(cache, outerKey, innerKey, compute) {
  let inner = cache.get(outerKey);
  if (inner === undefined) {
    inner = new Map();
    cache.set(outerKey, inner);
  }
  let value = inner.get(innerKey);
  if (value === undefined) {
    value = compute();
    inner.set(innerKey, value);
  }
  return value;
}

// A mapped cell, trimmed; in the program's own export the spreadsheet guard is undone first.
function csvCell(row, index, ownExport) {
  if (index < 0 || index >= row.length) return "";
  const value = row[index];
  let raw = typeof value === "string" ? value : value == null ? "" : String(value);
  if (ownExport && raw.charCodeAt(0) === 39 && CSV_EXPORT_PROTECTED_CHARS.has(raw.charAt(1))) raw = raw.slice(1);
  return raw.trim();
}

// The chain of a row from its chain and network cells, else the fallback network. Each distinct
// pair of cells is resolved once per analysis.
function csvRowChainResolver(fallbackChain, fallbackNetwork) {
  const cache = new Map();
  return (chainText, networkText) => csvMemo2(cache, chainText, networkText, () => {
    let chain = normalizeNodeChain(chainText || networkText);
    let network = normalizeNodeNetwork(networkText || chainText, chain);
    if (!chain && network) chain = normalizeNodeChain(network);
    if (!chain) chain = fallbackChain;
    if (!network) network = normalizeNodeNetwork(csvFirstNonEmpty(networkText, chainText, fallbackNetwork, fallbackChain), chain);
    const chainLabel = csvFirstNonEmpty(getNetworkShortLabel(network, chain), chainCodeToShortLabel(chain), normalizeChainLabel(chainText || networkText));
    return { chain, network, chainLabel, chainText, networkText, byPair: new Map() };
  });
}

// The chain a row's endpoints get, from its resolved chain cells and the chains its two addresses
// read as (detectNormalizedChain). The address chains are all the loader's check reads of the
// addresses, so rows alike in these share one result.
function csvEffectiveRowChain(rowChain, from, to, fromChain, toChain) {
  return csvMemo2(rowChain.byPair, fromChain, toChain, () => {
    const { chain, network, chainText, networkText } = rowChain;
    const resolved = resolveCsvRowChain(chain, network, from, to, chainText, networkText);
    if (resolved.chain === chain) return rowChain;
    const chainLabel = csvFirstNonEmpty(getNetworkShortLabel(resolved.network, resolved.chain), chainCodeToShortLabel(resolved.chain));
    return { chain: resolved.chain, network: resolved.network, chainLabel };
  });
}

// The last row analysis of each parsed file. Changing a select in the dialog redoes the preview
// and the import follows it; when neither the columns read (label columns aside), the chain every
// row's endpoints get, nor the project the rows are compared with changed, the rows would be
// analysed and classified exactly as before, so that analysis is reused.
const CSV_ROW_ANALYSIS_MEMO = new WeakMap();

// The distinct kinds of row of a file as far as the fallback network can matter: chain cell,
// network cell and the chains of both addresses, each with one row's addresses. Kept per set of
// columns.
function csvChainClasses(memo, rows, col, ownExport) {
  return runCsvStepsToEnd(csvChainClassesSteps(memo, rows, col, ownExport));
}

function* csvChainClassesSteps(memo, rows, col, ownExport) {
  const key = `${col.from}|${col.to}|${col.chainColumn}|${col.networkColumn}|${ownExport ? 1 : 0}`;
  let list = memo.chainClasses.get(key);
  if (list) return list;
  const seen = new Map();
  list = [];
  for (let index = 0; index < rows.length; index += 1) {
    if (index % 1024 === 1023) yield;
    const value = rows[index];
    const row = Array.isArray(value) ? value : [];
    const from = normalizeAddress(csvCell(row, col.from, ownExport));
    const to = normalizeAddress(csvCell(row, col.to, ownExport));
    // Such rows are skipped before their chain is asked for.
    if (!from || !to) continue;
    const chainText = csvCell(row, col.chainColumn, ownExport);
    const networkText = csvCell(row, col.networkColumn, ownExport);
    const fromChain = detectNormalizedChain(from);
    const toChain = detectNormalizedChain(to);
    let inner = seen.get(chainText);
    if (inner === undefined) seen.set(chainText, (inner = new Map()));
    let byFrom = inner.get(networkText);
    if (byFrom === undefined) inner.set(networkText, (byFrom = new Map()));
    let byTo = byFrom.get(fromChain);
    if (byTo === undefined) byFrom.set(fromChain, (byTo = new Set()));
    if (byTo.has(toChain)) continue;
    byTo.add(toChain);
    list.push({ chainText, networkText, from, to, fromChain, toChain });
  }
  memo.chainClasses.set(key, list);
  return list;
}

// What a row analysis read besides the file: the project's records and visibility (appending
// compares with them), the labels, and the save counter that moves with every committed change.
function csvRowAnalysisContext(append) {
  const model = typeof state === "object" && state ? state : {};
  const refs = [model.labels, model.csvLabels];
  if (append) refs.push(model.transactions, model.hiddenTransactions, model.hiddenNodes, model.hiddenEdgeRules);
  const sizes = refs.map((value) => (Array.isArray(value) ? value.length : value && typeof value === "object" ? Object.keys(value).length : -1));
  const generation = model.ui ? model.ui.persistenceGeneration : undefined;
  return { refs, stamp: JSON.stringify([append, sizes, generation === undefined ? null : generation]) };
}

function csvRowAnalysisKey(memo, inputs) {
  const { rows, col, ownExport, rowChainOf } = inputs;
  const chains = csvChainClasses(memo, rows, col, ownExport).map((kind) => {
    const rowChain = rowChainOf(kind.chainText, kind.networkText);
    if (!rowChain.chain) return "";
    const resolved = csvEffectiveRowChain(rowChain, kind.from, kind.to, kind.fromChain, kind.toChain);
    return `${resolved.chain}\u0000${resolved.network}\u0000${resolved.chainLabel}`;
  });
  const columns = Object.keys(col).sort().filter((name) => !CSV_LABEL_FIELDS.has(name)).map((name) => `${name}=${col[name]}`);
  return JSON.stringify([rows.length, ownExport, columns, chains]);
}

function csvRowAnalysisMemo(parsed) {
  if (!parsed || typeof parsed !== "object") return null;
  let memo = CSV_ROW_ANALYSIS_MEMO.get(parsed);
  if (!memo) {
    memo = { chainClasses: new Map(), running: null, key: "", context: null, result: null, labelKey: "", labelContext: null, labelsOf: null, labels: null };
    CSV_ROW_ANALYSIS_MEMO.set(parsed, memo);
  }
  return memo;
}

function csvSameAnalysisContext(before, now) {
  return Boolean(before) && before.stamp === now.stamp && before.refs.every((value, index) => value === now.refs[index]);
}

function csvReusableRowAnalysis(parsed, inputs) {
  const memo = csvRowAnalysisMemo(parsed);
  if (!memo || !memo.result) return null;
  if (!csvSameAnalysisContext(memo.context, csvRowAnalysisContext(inputs.append))) return null;
  return memo.key === csvRowAnalysisKey(memo, inputs) ? memo.result : null;
}

// The row analysis as steps. A run a preview gave up on (a select changed while it was under way)
// is carried on by the next one when that would analyse the rows exactly alike, instead of
// starting over: the steps are driven here one by one, so giving up never ends them.
function* csvSharedRowAnalysisSteps(parsed, inputs, context) {
  const memo = csvRowAnalysisMemo(parsed);
  if (!memo) return yield* analyzeCsvRowsSteps(inputs);
  const key = csvRowAnalysisKey(memo, inputs);
  let run = memo.running;
  if (!run || run.key !== key || !csvSameAnalysisContext(run.context, context)) {
    run = { key, context, steps: analyzeCsvRowsSteps(inputs) };
    memo.running = run;
  }
  try {
    let step = run.steps.next();
    while (!step.done) {
      yield;
      // Another caller may have finished this run meanwhile.
      if (run.done) return run.result;
      step = run.steps.next();
    }
    run.done = true;
    run.result = step.value;
    return step.value;
  } catch (error) {
    if (memo.running === run) memo.running = null;
    throw error;
  } finally {
    if (run.done && memo.running === run) memo.running = null;
  }
}

// The label pass of a row analysis, reused while the label columns and the labels are unchanged.
function* csvLabelAnalysisSteps(parsed, inputs, rowsPart) {
  const memo = csvRowAnalysisMemo(parsed);
  const key = `${inputs.col.fromLabel}|${inputs.col.toLabel}|${inputs.ownExport ? 1 : 0}`;
  const context = csvRowAnalysisContext(inputs.append);
  if (memo && memo.labels && memo.labelsOf === rowsPart && memo.labelKey === key && csvSameAnalysisContext(memo.labelContext, context)) {
    return memo.labels;
  }
  const result = yield* analyzeCsvLabelsSteps(inputs, rowsPart.kept);
  if (memo) Object.assign(memo, { labelKey: key, labelContext: context, labelsOf: rowsPart, labels: result });
  return result;
}

// context: what the project was when the analysis began; a sliced analysis may end after a change.
function csvRememberRowAnalysis(parsed, inputs, result, context) {
  const memo = csvRowAnalysisMemo(parsed);
  if (memo) {
    memo.key = csvRowAnalysisKey(memo, inputs);
    memo.context = context;
    memo.result = result;
  }
  return result;
}

// Rows between the points where a sliced run may hand the thread back to the page. Small: a row
// with addresses not seen before costs far more than one seen already, and the first rows of a
// file are mostly such rows.
const CSV_ANALYSIS_STEP_ROWS = 16;
const CSV_LABEL_STEP_ROWS = 256;

function runCsvStepsToEnd(steps) {
  let step = steps.next();
  while (!step.done) step = steps.next();
  return step.value;
}

// Every row of the file: candidates, counts and labels, then one classification against the
// project. Reads the project, never changes it.
function* analyzeCsvRowsSteps(inputs) {
  const { rows, col, ownExport, append, rowChainOf, delimiter } = inputs;
  const chainColumn = col.chainColumn;
  const networkColumn = col.networkColumn;
  // Real files repeat a few thousand addresses and chain cells over many rows, so each distinct
  // value is resolved once per analysis. Two-level maps avoid building a joined key string per row.
  const addressCache = new Map();
  const addressOf = (raw) => {
    let value = addressCache.get(raw);
    if (value === undefined) {
      value = normalizeAddress(raw);
      addressCache.set(raw, value);
    }
    return value;
  };
  const nodeIdCache = new Map();
  const nodeIdOf = (address, scope) => csvMemo2(nodeIdCache, scope, address, () => getTransactionEndpointNodeId(address, scope));

  const candidates = [];
  const addresses = new Set();
  const pairs = new Map();
  let uniquePairs = 0;
  const tokenCounts = {};
  // The rows kept as candidates, for the label pass.
  const kept = { rowIndex: [], from: [], to: [], labelScope: [] };

  for (let rowIndex = 0; rowIndex < rows.length; rowIndex += 1) {
    if (rowIndex % CSV_ANALYSIS_STEP_ROWS === CSV_ANALYSIS_STEP_ROWS - 1) yield;
    const row = Array.isArray(rows[rowIndex]) ? rows[rowIndex] : [];
    const cell = (index) => csvCell(row, index, ownExport);

    if (col.recordType >= 0 && CSV_SUMMARY_RECORD_TYPES.has(cell(col.recordType).toLowerCase())) continue;
    const fromCell = cell(col.from);
    const toCell = cell(col.to);
    let from = addressOf(fromCell);
    const to = addressOf(toCell);
    if (!from || !to) continue;

    const tokenCell = cell(col.token);
    const symbolCell = cell(col.tokenSymbol);
    const token = tokenCell || symbolCell || "UNKNOWN";
    const tokenSymbol = symbolCell || token;
    const amount = col.value >= 0 ? buildDelimitedFileAmount(cell(col.value), delimiter) : { exactText: "", approxValue: NaN, decimals: null };
    const timeMs = parseTimeValue(cell(col.time));
    const txHash = cell(col.hash);

    const chainText = cell(chainColumn);
    const networkText = cell(networkColumn);
    const rowChain = rowChainOf(chainText, networkText);
    if (!rowChain.chain) continue;
    const { chain, network, chainLabel } = csvEffectiveRowChain(rowChain, from, to, detectNormalizedChain(from), detectNormalizedChain(to));

    if (chain === "bitcoin" && CSV_BITCOIN_COINBASE_SENDER.test(from)) from = "coinbase";

    let opReturnPayloads = [];
    const opReturnCell = chain === "bitcoin" ? cell(col.opReturnPayloads) : "";
    if (opReturnCell) {
      let list = null;
      try {
        list = JSON.parse(opReturnCell);
      } catch (_) {
        list = null;
      }
      if (!Array.isArray(list)) {
        throw csvImportError("CSV_MAPPING_INVALID", `CSV row ${rowIndex + 2} has invalid OP_RETURN metadata.`);
      }
      opReturnPayloads = normalizeTransactionOpReturnPayloads(list);
    }

    const scope = chain === "evm" ? csvFirstNonEmpty(network, chain, chainLabel) : csvFirstNonEmpty(chain, chainLabel);
    const fromNodeId = nodeIdOf(from, scope);
    const toNodeId = nodeIdOf(to, scope);
    // Rows the merge engine could not key (no endpoint ids) are left out here and counted as skipped.
    if (!fromNodeId || !toNodeId) continue;
    const operationIdCell = cell(col.operationId);

    const candidate = {
      id: "",
      datasetId: 0,
      from: fromNodeId,
      to: toNodeId,
      fromAddress: from,
      toAddress: to,
      fromNodeId,
      toNodeId,
      token,
      tokenSymbol,
      sourceTag: cell(col.fromTag),
      destinationTag: cell(col.toTag),
      memo: cell(col.memo),
      direction: cell(col.direction),
      tokenCanonical: cell(col.tokenCanonical),
      tokenAddress: normalizeAddress(cell(col.tokenAddress)),
      value: amount.approxValue,
      valueExact: amount.exactText,
      valueDecimals: amount.decimals,
      timeMs,
      txHash,
      chain: chainLabel,
      chainCode: chain,
      networkKey: network,
      sourceType: "csv",
      sourceProvider: "csv",
      logIndex: cell(col.logIndex) || operationIdCell,
      txIndex: cell(col.txIndex),
      operationId: operationIdCell,
      opReturnPayloads,
      rowIndex,
    };

    candidates.push(candidate);
    addresses.add(from);
    addresses.add(to);
    if (addDistinctNodePair(pairs, from, to)) uniquePairs += 1;
    tokenCounts[token] = (tokenCounts[token] || 0) + 1;

    kept.rowIndex.push(rowIndex);
    kept.from.push(from);
    kept.to.push(to);
    kept.labelScope.push(network || chain);
  }

  const existingTransactions = append && typeof state === "object" && state && Array.isArray(state.transactions) ? state.transactions : [];
  const mergePlan = yield* analyzeIncomingTransactionBatch(candidates, {
    existingTransactions,
    identityOptions: { detectNetworkConflicts: Boolean(append) },
    stepwise: true,
  });
  const counts = csvCountClassifications(mergePlan);
  // Candidates the merge engine finds no identity for are skipped like rows dropped above.
  const rowsValid = candidates.length - counts.invalid;
  // A Value column whose cells read as no amount is most often the wrong column or a number
  // form we do not read: the preview says so before anything is imported.
  let rowsWithoutAmount = 0;
  if (col.value >= 0) {
    const classifications = mergePlan.classifications || [];
    for (let index = 0; index < candidates.length; index += 1) {
      const status = classifications[index] && classifications[index].status;
      if (!candidates[index].valueExact && status && status !== "invalid_transaction") rowsWithoutAmount += 1;
    }
  }
  const stats = {
    rowsTotal: rows.length,
    rowsValid,
    // Rows dropped before classification (no endpoints, no chain, summary rows) are skipped too.
    rowsSkipped: rows.length - rowsValid,
    rowsDuplicateExisting: counts.rowsDuplicateExisting,
    rowsDuplicateInFile: counts.rowsDuplicateInFile,
    rowsConflicting: counts.rowsConflicting,
    rowsRestored: counts.rowsRestored,
    rowsNew: counts.rowsNew,
    uniqueAddresses: addresses.size,
    uniquePairs,
  };
  const summary = append
    ? `${formatCsvCount(stats.rowsNew)} new, ${formatCsvCount(stats.rowsRestored)} restored, ${formatCsvCount(stats.rowsDuplicateExisting)} already in graph, ${formatCsvCount(stats.rowsDuplicateInFile)} duplicated inside file, ${formatCsvCount(stats.rowsConflicting)} network conflicts`
    : `${formatCsvCount(stats.rowsNew)} unique rows, ${formatCsvCount(stats.rowsDuplicateInFile)} duplicated inside file`;


  return { kept, mergePlan, tokenCounts, stats, summary, rowsWithoutAmount };
}

// The label columns of the rows kept: a label for an address the user or an earlier import
// already named counts as existing, any other is applied with the import. Labels change no
// candidate, so choosing another label column redoes only this pass.
function* analyzeCsvLabelsSteps(inputs, kept) {
  const { rows, col, ownExport } = inputs;
  const labels = (typeof state === "object" && state && state.labels) || {};
  const csvLabels = (typeof state === "object" && state && state.csvLabels) || {};
  const labelCache = new Map();
  const knownLabelOf = (address, scope) => csvMemo2(labelCache, scope, address,
    () => Boolean(resolveLocalLabel(labels, address, scope) || resolveLocalLabel(csvLabels, address, scope)));
  const labelsToApply = [];
  let labelsNew = 0;
  let labelsExisting = 0;
  if (col.fromLabel < 0 && col.toLabel < 0) return { labelsToApply, labelsNew, labelsExisting };
  for (let k = 0; k < kept.rowIndex.length; k += 1) {
    if (k % CSV_LABEL_STEP_ROWS === CSV_LABEL_STEP_ROWS - 1) yield;
    const value = rows[kept.rowIndex[k]];
    const row = Array.isArray(value) ? value : [];
    const labelScope = kept.labelScope[k];
    for (const [labelColumn, address] of [[col.fromLabel, kept.from[k]], [col.toLabel, kept.to[k]]]) {
      const label = csvCell(row, labelColumn, ownExport);
      if (!label) continue;
      if (knownLabelOf(address, labelScope)) {
        labelsExisting += 1;
      } else {
        labelsNew += 1;
        labelsToApply.push({ address: normalizeLabelIdentity(address, labelScope), label });
      }
    }
  }
  return { labelsToApply, labelsNew, labelsExisting };
}

function analyzeParsedCsvImport(pending, mapping) {
  return runCsvStepsToEnd(analyzeParsedCsvImportSteps(pending, mapping));
}

// The analysis as steps that yield between chunks of rows: the dialog runs them in slices so the
// page stays responsive on a large file; run to the end at once they are the analysis above.
function* analyzeParsedCsvImportSteps(pending, mapping) {
  const parsed = (pending && pending.parsed) || {};
  const headers = Array.isArray(parsed.headers) ? parsed.headers : [];
  const rows = Array.isArray(parsed.rows) ? parsed.rows : [];
  if (!rows.length) throw csvImportError("CSV_IMPORT_EMPTY", "No CSV rows to import.");

  const detected = detectColumnMapping(headers);
  const merged = { ...detected };
  for (const [key, value] of Object.entries(mapping || {})) {
    if (value !== undefined) merged[key] = value;
  }
  const col = {};
  for (const key of Object.keys(merged)) {
    if (key !== "chainCode" && key !== "networkKey") col[key] = csvColumnIndex(merged[key]);
  }
  // The dialog checks these too; an import started any other way must not map a row onto itself.
  if (col.from < 0 || col.to < 0) throw csvImportError("CSV_MAPPING_INVALID", "From and To columns are required.");
  if (col.from === col.to) throw csvImportError("CSV_MAPPING_INVALID", "From and To cannot be the same column.");
  const chainColumn = col.chainColumn;
  const networkColumn = col.networkColumn;
  const ownExport = detected.recordType >= 0 && detected.operationId >= 0 && detected.tokenCanonical >= 0;

  const fallbackChain = normalizeNodeChain(merged.chainCode || "");
  const fallbackNetwork = normalizeNodeNetwork(merged.networkKey || merged.chainCode || "", fallbackChain);
  if (!fallbackChain && chainColumn < 0 && networkColumn < 0) {
    throw csvImportError("CSV_MAPPING_INVALID", "Select a fallback network, or map a Chain/Network column for per-row network import.");
  }

  const append = Boolean(pending && pending.mode === "append");
  const rowChainOf = csvRowChainResolver(fallbackChain, fallbackNetwork);
  const delimiter = typeof parsed.delimiter === "string" ? parsed.delimiter : ",";
  const inputs = { rows, col, ownExport, append, rowChainOf, delimiter };
  const context = csvRowAnalysisContext(append);
  // The kinds of row of the file are read in steps here, so the checks below find them read.
  const memo = csvRowAnalysisMemo(parsed);
  if (memo) yield* csvChainClassesSteps(memo, rows, col, ownExport);
  const rowsPart = csvReusableRowAnalysis(parsed, inputs) || csvRememberRowAnalysis(parsed, inputs, yield* csvSharedRowAnalysisSteps(parsed, inputs, context), context);
  const labelsPart = yield* csvLabelAnalysisSteps(parsed, inputs, rowsPart);
  const counts = rowsPart.stats;
  const stats = {
    rowsTotal: counts.rowsTotal,
    rowsValid: counts.rowsValid,
    rowsSkipped: counts.rowsSkipped,
    rowsDuplicateExisting: counts.rowsDuplicateExisting,
    rowsDuplicateInFile: counts.rowsDuplicateInFile,
    rowsConflicting: counts.rowsConflicting,
    rowsRestored: counts.rowsRestored,
    rowsNew: counts.rowsNew,
    labelsNew: labelsPart.labelsNew,
    labelsExisting: labelsPart.labelsExisting,
    uniqueAddresses: counts.uniqueAddresses,
    uniquePairs: counts.uniquePairs,
  };

  return {
    pending,
    mapping: merged,
    chainCode: fallbackChain,
    networkKey: fallbackNetwork,
    chainLabel: csvFirstNonEmpty(fallbackNetwork ? getNetworkShortLabel(fallbackNetwork, fallbackChain) : "", chainCodeToShortLabel(fallbackChain)),
    txToImport: rowsPart.mergePlan.newCandidates || [],
    txToRestore: rowsPart.mergePlan.restorableTransactions || [],
    mergePlan: rowsPart.mergePlan,
    labelsToApply: labelsPart.labelsToApply,
    tokenCounts: rowsPart.tokenCounts,
    stats,
    summary: rowsPart.summary,
    // Valid rows whose mapped Value cell gives no amount (0 when no Value column is mapped).
    rowsWithoutAmount: rowsPart.rowsWithoutAmount,
  };
}

function csvDefaultGraphLayout() {
  const raw = typeof state === "object" && state && state.settings ? String(state.settings.defaultGraphLayout || "").toLowerCase() : "";
  return raw === "preserve" || raw === "fit" ? raw : "auto";
}

// Replace mode starts from an empty project. Where the page has no project reset of its own,
// the data the import and the graph read are emptied here, so the old rows are not kept beside
// the new ones (labels stay, as with the full reset).
// The counter may lag behind the stored datasets and records (an older or hand-edited file);
// a reused id would merge the new rows into another dataset and its statistics.
function nextFreeCsvDatasetId(counter, datasets, transactions) {
  let id = Number.isInteger(counter) && counter >= 1 ? counter : 1;
  const raise = (value) => {
    const number = Math.floor(Number(value));
    if (Number.isFinite(number) && number >= id) id = number + 1;
  };
  for (const dataset of datasets) if (dataset) raise(dataset.id);
  if (Array.isArray(transactions)) for (const tx of transactions) if (tx) raise(tx.datasetId);
  return id;
}

async function importParsedCsv(pending, mapping) {
  const preview = analyzeParsedCsvImport(pending, mapping);
  const stats = preview.stats;
  if (stats.rowsValid === 0) {
    throw csvImportError("CSV_IMPORT_EMPTY", `No row of this CSV can be imported: all ${formatCsvCount(stats.rowsTotal)} rows were skipped. Check the From, To and network columns.`);
  }
  if (!stats.rowsNew && !stats.rowsRestored && !preview.labelsToApply.length) {
    if (stats.rowsConflicting > 0) {
      const count = stats.rowsConflicting;
      throw csvImportError("CSV_MAPPING_INVALID", `${formatCsvCount(count)} CSV row${count === 1 ? " has" : "s have"} the same transaction data on a different network. Check the network mapping before appending.`);
    }
    throw csvImportError("CSV_IMPORT_DUPLICATES_ONLY", "Everything in this CSV is already present in the graph.");
  }

  const append = pending.mode === "append";
  // Refused before anything changes when the workspace could not keep the result.
  if (typeof assertCsvImportWithinCapacity === "function") assertCsvImportWithinCapacity(preview, { append });
  const fileName = String(pending.fileName || "").trim();
  let openedNewWorkspace = false;
  if (!append) {
    const fallbackTitle = typeof nextDefaultWorkspaceTitle === "function" ? nextDefaultWorkspaceTitle() : "Workspace";
    const title = fileName && typeof workspaceTitleFromName === "function" ? workspaceTitleFromName(fileName, fallbackTitle) : fileName || fallbackTitle;
    const currentFileName = state.io && state.io.projectFileName ? state.io.projectFileName : "";
    const projectFileName = fileName && typeof projectFileNameFromSource === "function" ? projectFileNameFromSource(fileName, currentFileName) : currentFileName;
    if (typeof prepareWorkspaceForIncomingProject === "function") {
      openedNewWorkspace = Boolean(await prepareWorkspaceForIncomingProject({ title, projectFileName, projectFileHandle: null }));
    }
    // Imported labels are shared by every workspace; clearing this one must not drop them.
    const keptCsvLabels = state.csvLabels;
    if (typeof clearProjectData === "function") clearProjectData({ preserveLabels: true });
    state.csvLabels = keptCsvLabels && typeof keptCsvLabels === "object" ? keptCsvLabels : {};
  }

  const meta = state.meta || (state.meta = {});
  const datasets = Array.isArray(state.datasets) ? state.datasets : (state.datasets = []);
  const datasetId = nextFreeCsvDatasetId(meta.nextDatasetId, datasets, state.transactions);
  meta.nextDatasetId = datasetId + 1;
  const colors = typeof DATASET_COLORS !== "undefined" && Array.isArray(DATASET_COLORS) && DATASET_COLORS.length ? DATASET_COLORS : ["#3a86ff"];
  const sourcePath = normalizeInvestigationRelativePath(pending.sourcePath || "");
  const dataset = {
    id: datasetId,
    name: fileName || `dataset-${datasetId}.csv`,
    color: colors[datasets.length % colors.length],
    importedAt: new Date().toISOString(),
    rowsTotal: stats.rowsTotal,
    rowsValid: stats.rowsNew,
    rowsSkipped: stats.rowsSkipped + stats.rowsDuplicateExisting + stats.rowsDuplicateInFile + stats.rowsConflicting,
    uniqueAddresses: stats.uniqueAddresses,
    uniquePairs: stats.uniquePairs,
    tokenCounts: { ...preview.tokenCounts },
    sourceType: "csv",
    sourceProvider: "csv",
    sourcePath,
  };

  const labels = state.labels || {};
  if (!state.csvLabels || typeof state.csvLabels !== "object") state.csvLabels = {};
  for (const entry of preview.labelsToApply) {
    if (!entry.address) continue;
    if (Object.prototype.hasOwnProperty.call(labels, entry.address) || Object.prototype.hasOwnProperty.call(state.csvLabels, entry.address)) continue;
    setLocalLabel(state.csvLabels, entry.address, entry.label);
  }

  const result = applyTransactionMergePlan(preview.mergePlan, {
    sourceType: "csv",
    dataset,
    chainCode: preview.chainCode,
    networkKey: preview.networkKey,
  });
  const added = result && Array.isArray(result.newTransactions) ? result.newTransactions.length : 0;

  if (!append && typeof updateActiveWorkspacePresentation === "function") {
    updateActiveWorkspacePresentation({ title: dataset.name });
  }

  if (typeof refreshGlobalTimeBounds === "function") refreshGlobalTimeBounds();
  const layout = csvDefaultGraphLayout();
  const preserveLayout = append
    ? layout !== "auto" || (added === 0 && stats.rowsRestored > 0)
    : layout !== "auto";
  const fit = layout === "fit" || (layout === "auto" && !append);
  // The fitted view belongs to the import's snapshot: the rebuild leaves the commit to us, so
  // the whole workspace is serialised once, with one undo step to before the import.
  const commitHere = fit && typeof commitStateChange === "function";
  if (typeof rebuildGraph === "function") rebuildGraph({ preserveLayout, recordHistory: true, commit: !commitHere });
  if (fit) {
    if (typeof fitViewToGraph === "function") fitViewToGraph({ maxScale: 1 });
    if (commitHere) commitStateChange({ recordHistory: true, resetProgressive: true });
    else if (typeof requestRender === "function") requestRender();
  }

  const verb = append ? "Appended" : openedNewWorkspace ? "Imported into new workspace" : "Imported";
  const message = `${verb} ${formatCsvCount(added)} rows from ${dataset.name}. Restored ${formatCsvCount(stats.rowsRestored)} hidden rows, ${formatCsvCount(stats.rowsDuplicateExisting)} already existed, ${formatCsvCount(stats.rowsDuplicateInFile)} were duplicates in the file, ${formatCsvCount(stats.rowsConflicting)} had network conflicts, ${formatCsvCount(stats.rowsSkipped)} were skipped.`;
  if (typeof setStatus === "function") setStatus(message, { tone: "success" });
  return { dataset, added, preview, message };
}

// ----- Mapping dialog -------------------------------------------------------------------

function csvMappingElement(id) {
  if (typeof dom === "object" && dom && dom[id]) return dom[id];
  return typeof document !== "undefined" ? document.getElementById(id) : null;
}

function syncCsvMappingSelect(select) {
  if (!select) return;
  const win = typeof window !== "undefined" ? window : {};
  const visual = typeof syncNetworkSelectVisual === "function" ? syncNetworkSelectVisual : win.syncNetworkSelectVisual;
  const picker = typeof syncNetworkPickerSelect === "function" ? syncNetworkPickerSelect : win.syncNetworkPickerSelect;
  if (typeof visual === "function") visual(select);
  if (typeof picker === "function") picker(select, { rebuild: true });
  if (typeof syncCustomSelect === "function") syncCustomSelect(select, { rebuild: true });
}

function fillCsvColumnSelect(select, headers, selectedIndex, withNone) {
  if (!select) return;
  const doc = select.ownerDocument;
  select.textContent = "";
  if (withNone) {
    const none = doc.createElement("option");
    none.value = "-1";
    none.textContent = "(none)";
    select.appendChild(none);
  }
  headers.forEach((header, index) => {
    const option = doc.createElement("option");
    option.value = String(index);
    option.textContent = `${index + 1}. ${header}`;
    select.appendChild(option);
  });
  select.value = String(selectedIndex);
  syncCsvMappingSelect(select);
}

function openMappingModal(pending) {
  const taskStart = csvPreviewNow();
  state.ui.pendingCsvImport = pending;
  state.ui.pendingCsvImportPreview = null;
  const headers = (pending && pending.parsed && Array.isArray(pending.parsed.headers)) ? pending.parsed.headers : [];
  const mapping = { ...detectColumnMapping(headers), ...((pending && pending.mapping) || {}) };

  const fileNameEl = csvMappingElement("mappingFileName");
  if (fileNameEl) fileNameEl.textContent = String((pending && pending.fileName) || "");
  const countEl = csvMappingElement("mappingColumnCount");
  if (countEl) countEl.textContent = `(${formatCsvCount(headers.length)} ${headers.length === 1 ? "column" : "columns"})`;

  const required = (index) => (index >= 0 && index < headers.length ? index : 0);
  const optional = (index) => (index >= 0 && index < headers.length ? index : -1);
  fillCsvColumnSelect(csvMappingElement("mapFromSelect"), headers, required(mapping.from), false);
  fillCsvColumnSelect(csvMappingElement("mapToSelect"), headers, required(mapping.to), false);
  fillCsvColumnSelect(csvMappingElement("mapValueSelect"), headers, optional(mapping.value), true);
  fillCsvColumnSelect(csvMappingElement("mapTokenSelect"), headers, optional(mapping.token), true);
  fillCsvColumnSelect(csvMappingElement("mapTokenSymbolSelect"), headers, optional(mapping.tokenSymbol), true);
  fillCsvColumnSelect(csvMappingElement("mapChainColumnSelect"), headers, optional(mapping.chain), true);
  fillCsvColumnSelect(csvMappingElement("mapNetworkColumnSelect"), headers, optional(mapping.network), true);
  fillCsvColumnSelect(csvMappingElement("mapFromLabelSelect"), headers, optional(mapping.fromLabel), true);
  fillCsvColumnSelect(csvMappingElement("mapToLabelSelect"), headers, optional(mapping.toLabel), true);
  fillCsvColumnSelect(csvMappingElement("mapTimeSelect"), headers, optional(mapping.time), true);
  fillCsvColumnSelect(csvMappingElement("mapHashSelect"), headers, optional(mapping.hash), true);

  const chainSelect = csvMappingElement("mapChainSelect");
  if (chainSelect) {
    const options = typeof NODE_CHAIN_OPTIONS !== "undefined" && Array.isArray(NODE_CHAIN_OPTIONS) && NODE_CHAIN_OPTIONS.length
      ? NODE_CHAIN_OPTIONS.map((entry) => (Array.isArray(entry) ? entry : [entry.value, entry.label]))
      : CSV_FALLBACK_NETWORK_OPTIONS;
    chainSelect.textContent = "";
    for (const [value, label] of options) {
      const option = chainSelect.ownerDocument.createElement("option");
      option.value = value;
      option.textContent = label;
      chainSelect.appendChild(option);
    }
    chainSelect.value = "bitcoin";
    syncCsvMappingSelect(chainSelect);
  }

  const previewDone = refreshPendingCsvImportPreview(taskStart);
  const modal = csvMappingElement("mappingModal");
  showModal(modal);
  return previewDone;
}

function closeMappingModal() {
  const modal = csvMappingElement("mappingModal");
  if (typeof hideModal === "function") hideModal(modal);
  else if (modal) modal.hidden = true;
  state.ui.pendingCsvImport = null;
  state.ui.pendingCsvImportPreview = null;
  // A preview still being worked out is for a dialog that is gone.
  csvPreviewRunId += 1;
  setCsvPreviewBusy(false);
  renderCsvImportPreview(null);
}

function getMappingFromModal() {
  const pending = state.ui.pendingCsvImport;
  const headers = pending && pending.parsed && Array.isArray(pending.parsed.headers) ? pending.parsed.headers : [];
  const chainSelect = csvMappingElement("mapChainSelect");
  const fallback = chainSelect ? String(chainSelect.value || "") : "";
  const chainCode = normalizeNodeChain(fallback);
  const mapping = { chainCode, networkKey: normalizeNodeNetwork(fallback, chainCode) };
  for (const [id, field] of CSV_MAPPING_SELECT_FIELDS) {
    const select = csvMappingElement(id);
    const number = select ? Number(select.value) : -1;
    mapping[field] = Number.isInteger(number) ? number : -1;
  }
  const detected = detectColumnMapping(headers);
  for (const field of CSV_MAPPING_HEADER_ONLY_FIELDS) mapping[field] = detected[field];
  mapping.chain = detected.chain;
  mapping.network = detected.network;

  if (mapping.from < 0 || mapping.to < 0) throw csvImportError("CSV_MAPPING_INVALID", "From and To columns are required.");
  if (mapping.from === mapping.to) throw csvImportError("CSV_MAPPING_INVALID", "From and To cannot be the same column.");
  if (!chainCode && mapping.chainColumn < 0 && mapping.networkColumn < 0) {
    throw csvImportError("CSV_MAPPING_INVALID", "Select a fallback network, or map a Chain/Network column for per-row network import.");
  }
  return mapping;
}

// A preview run hands the thread back to the page once it has worked this long, so typing,
// scrolling and Cancel stay live while a large file is analysed.
const CSV_PREVIEW_SLICE_MS = 25;
let csvPreviewRunId = 0;
let csvPreviewLatest = Promise.resolve(null);
// The run the Import button waits for: the rest of it goes on without handing the thread back,
// since the import that follows holds the thread anyway.
let csvPreviewRunAwaited = 0;

function csvPreviewNow() {
  return typeof performance === "object" && performance && typeof performance.now === "function" ? performance.now() : Date.now();
}

// A new task rather than a microtask, so input and drawing get their turn in between.
function csvNextTask() {
  return new Promise((resolve) => {
    if (typeof MessageChannel === "function") {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    } else {
      setTimeout(resolve, 0);
    }
  });
}

function setCsvPreviewBusy(busy) {
  const box = csvMappingElement("mappingPreviewBox");
  if (!box) return;
  if (busy) box.setAttribute("aria-busy", "true");
  else box.removeAttribute("aria-busy");
}

// Redoes the preview for the dialog's mapping. A file small enough to analyse within one slice
// is shown before this returns; a larger one is analysed in slices and shown when done, unless
// a later change or closing the dialog started another run first. The promise gives the preview
// shown (null for none or an error).
// taskStart: when the caller's task began, so that work done before in the same task (filling
// the dialog) counts toward the first slice.
function refreshPendingCsvImportPreview(taskStart) {
  csvPreviewRunId += 1;
  csvPreviewLatest = runCsvImportPreview(csvPreviewRunId, typeof taskStart === "number" ? taskStart : csvPreviewNow());
  return csvPreviewLatest;
}

// Settles once the latest preview run has ended; the Import button waits for it.
function whenCsvImportPreviewSettled() {
  csvPreviewRunAwaited = csvPreviewRunId;
  return csvPreviewLatest.then(() => undefined, () => undefined);
}

async function runCsvImportPreview(run, taskStart) {
  const current = () => run === csvPreviewRunId;
  const pending = state.ui.pendingCsvImport;
  if (!pending) {
    state.ui.pendingCsvImportPreview = null;
    setCsvPreviewBusy(false);
    renderCsvImportPreview(null);
    return null;
  }
  let preview = null;
  try {
    const steps = analyzeParsedCsvImportSteps(pending, getMappingFromModal());
    let sliceStart = taskStart;
    let sliced = false;
    // Hands the thread back once this slice is used up; false when a later run took over.
    const keepTurn = async (budget) => {
      if (csvPreviewNow() - sliceStart <= budget) return true;
      // The preview shown no longer matches the selects: nothing may import by it meanwhile.
      state.ui.pendingCsvImportPreview = null;
      if (csvPreviewRunAwaited === run) return current();
      sliced = true;
      setCsvPreviewBusy(true);
      await csvNextTask();
      sliceStart = csvPreviewNow();
      return current();
    };
    let step = steps.next();
    while (!step.done) {
      if (!(await keepTurn(CSV_PREVIEW_SLICE_MS))) {
        steps.return();
        return null;
      }
      step = steps.next();
    }
    preview = step.value;
    // On a file large enough to be sliced, the estimate (it samples records) takes a slice of its
    // own unless this one is nearly unused; a small file's preview is shown in one go.
    if (sliced && !(await keepTurn(CSV_PREVIEW_SLICE_MS / 5))) return null;
    // An append measures the workspace as it is: the records' text not yet made since the last
    // change is made here in slices (the store write that follows takes it as it is).
    if (pending.mode === "append" && typeof prepareSerializedTransactionsPieces === "function") {
      while (!prepareSerializedTransactionsPieces(state.transactions, sliceStart + CSV_PREVIEW_SLICE_MS)) {
        if (!(await keepTurn(0))) return null;
      }
    }
    preview.capacityNotice = csvImportCapacityNotice(preview);
  } catch (error) {
    if (!current()) return null;
    state.ui.pendingCsvImportPreview = null;
    setCsvPreviewBusy(false);
    const normalized = typeof normalizeAppError === "function"
      ? normalizeAppError(error, "CSV_MAPPING_INVALID", "Invalid CSV mapping.")
      : { userMessage: (error && (error.userMessage || error.message)) || "Invalid CSV mapping." };
    renderCsvImportPreview(null, normalized);
    return null;
  }
  if (!current()) return null;
  state.ui.pendingCsvImportPreview = preview;
  setCsvPreviewBusy(false);
  renderCsvImportPreview(preview);
  return preview;
}

// The refusal the Import button would give for want of room, from the same estimate, so the user
// can split the file before mapping it; the empty text when the rows fit.
function csvImportCapacityNotice(preview) {
  if (typeof assertCsvImportWithinCapacity !== "function" || !preview || !preview.txToImport.length) return "";
  try {
    assertCsvImportWithinCapacity(preview, { append: Boolean(preview.pending && preview.pending.mode === "append") });
    return "";
  } catch (error) {
    return (error && (error.userMessage || error.message)) || "";
  }
}

const CSV_PREVIEW_ROWS = [
  ["Rows in file", "rowsTotal"],
  ["Valid rows", "rowsValid"],
  ["New transactions", "rowsNew"],
  ["Restored from project", "rowsRestored"],
  ["Already in graph", "rowsDuplicateExisting"],
  ["Duplicates in file", "rowsDuplicateInFile"],
  ["Network conflicts", "rowsConflicting"],
  ["Skipped rows", "rowsSkipped"],
  ["New labels", "labelsNew"],
];

function renderCsvImportPreview(preview, error) {
  const box = csvMappingElement("mappingPreviewBox");
  const summary = csvMappingElement("mappingPreviewSummary");
  const list = csvMappingElement("mappingPreviewList");
  if (!box || !summary || !list) return;
  list.textContent = "";
  box.classList.remove("mapping-preview-error");
  if (error) {
    box.hidden = false;
    box.classList.add("mapping-preview-error");
    summary.textContent = error.userMessage || error.message || "Invalid CSV mapping.";
    return;
  }
  if (!preview) {
    box.hidden = true;
    summary.textContent = "";
    return;
  }
  box.hidden = false;
  summary.textContent = preview.summary || "Import preview ready.";
  const doc = list.ownerDocument;
  const itemTag = list.tagName === "UL" || list.tagName === "OL" ? "li" : "div";
  const rows = CSV_PREVIEW_ROWS.slice();
  // Shown only when some row of the mapped Value column reads as no amount.
  if (preview.rowsWithoutAmount > 0) rows.push(["Rows without amount", "rowsWithoutAmount"]);
  for (const [label, key] of rows) {
    const row = doc.createElement(itemTag);
    row.className = "mapping-preview-row";
    row.dataset.stat = key;
    const name = doc.createElement("span");
    name.className = "mapping-preview-label";
    name.textContent = label;
    const value = doc.createElement("strong");
    value.className = "mapping-preview-value";
    value.textContent = formatCsvCount(key in preview.stats ? preview.stats[key] : preview[key]);
    row.append(name, ": ", value);
    list.appendChild(row);
  }
  if (preview.capacityNotice) {
    const notice = doc.createElement(itemTag);
    notice.className = "mapping-preview-row mapping-preview-warning";
    notice.dataset.stat = "capacity";
    notice.textContent = preview.capacityNotice;
    list.appendChild(notice);
  }
}
