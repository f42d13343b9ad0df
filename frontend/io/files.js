"use strict";
// Everything that leaves the page as a file, in both runtimes: the export bridge (native save
// dialog in the desktop program, a download in a browser), the transaction CSV, label books,
// workspace packages and investigation archives, the graph PNG and browser project files.
//
// Contents: export bridge and names · desktop byte export and packages · transaction CSV ·
// label books · graph PNG · browser project files.

// ---------------------------------------------------------------------------------------------
// Export bridge and names

const EXPORT_DOWNLOAD_REVOKE_MS = 2000;
const TRANSACTION_CSV_COLUMNS = Object.freeze([
  "from", "to", "value", "tokenSymbol", "chain", "network", "time", "txHash", "fromLabel", "toLabel",
  "tokenCanonical", "tokenAddress", "logIndex", "txIndex", "operationId", "fromTag", "toTag", "memo",
  "direction", "recordType", "description", "opReturnPayloads",
]);
const LABELBOOK_JSON_YIELD_EVERY = 5000;
const LABELBOOK_CSV_YIELD_EVERY = 6000;
// The CSV reader yields after about this many characters, wherever the rows happen to end.
const LABELBOOK_CSV_YIELD_CHARS = 220000;
// And after this long in any case, so a slow machine never holds the page for more than a frame or two.
const LABELBOOK_YIELD_AFTER_MS = 12;

function pad2(value) {
  return String(value).padStart(2, "0");
}

function buildExportTimestamp(date = new Date()) {
  return `${date.getFullYear()}${pad2(date.getMonth() + 1)}${pad2(date.getDate())}-`
    + `${pad2(date.getHours())}${pad2(date.getMinutes())}${pad2(date.getSeconds())}`;
}

function exportPathFileName(path) {
  const parts = String(path || "").split(/[\\/]/);
  return parts[parts.length - 1] || "";
}

function formatExportDestination(result, fallbackFileName) {
  if (result && result.path) return result.path;
  return (result && result.fileName) || fallbackFileName || "";
}

function setButtonsDisabled(buttons, disabled) {
  for (const button of Array.isArray(buttons) ? buttons : []) {
    if (button) button.disabled = Boolean(disabled);
  }
}

function isDesktopExportRuntime() {
  return typeof isDesktopInvestigationRuntime === "function" && isDesktopInvestigationRuntime();
}

// Returns whether the download was handed to the browser.
function downloadBlob(blob, fileName) {
  if (typeof URL === "undefined" || typeof URL.createObjectURL !== "function" || !document.body) return false;
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), EXPORT_DOWNLOAD_REVOKE_MS);
  }
  return true;
}

function downloadText(text, fileName, mimeType) {
  return downloadBlob(new Blob([String(text)], { type: mimeType || "text/plain" }), fileName);
}

function downloadDataUrl(url, fileName) {
  if (!document.body) return false;
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
  return true;
}

function exportResultFromAnswer(answer, fileName) {
  if (answer === null || answer === undefined) return { saved: false, canceled: true, path: "", fileName };
  const path = String(answer);
  return { saved: true, canceled: false, path, fileName: exportPathFileName(path) || fileName };
}

function browserDownloadResult(handedOver, fileName) {
  if (!handedOver) throw new Error("The browser could not start the download.");
  return { saved: true, canceled: false, path: "", fileName };
}

async function saveTextExport(text, fileName, mimeType, fileKind = "", exportCategory = "") {
  if (isDesktopExportRuntime()) {
    return exportResultFromAnswer(await exportTextToInvestigationFile(text, fileName, fileKind, exportCategory), fileName);
  }
  return browserDownloadResult(downloadText(text, fileName, mimeType), fileName);
}

async function saveBlobExport(blob, fileName, fileKind = "", exportCategory = "") {
  if (isDesktopExportRuntime()) {
    return exportResultFromAnswer(await exportBlobToInvestigationFile(blob, fileName, fileKind, exportCategory), fileName);
  }
  return browserDownloadResult(downloadBlob(blob, fileName), fileName);
}

function exportFailureText(error) {
  if (error && typeof error === "object") return String(error.userMessage || error.message || error);
  return String(error);
}

function reportExportStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

// One outcome sentence per export: cancelled, or saved with its destination.
function reportExportOutcome(result, fileName, canceledText, savedPrefix) {
  if (!result || result.canceled) {
    reportExportStatus(canceledText);
    return false;
  }
  reportExportStatus(`${savedPrefix} ${formatExportDestination(result, fileName)}.`, { tone: "success" });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Desktop byte export, workspace packages and investigation archives

function getInvestigationExportDirectory() {
  return String((state.io && state.io.investigationPath) || "").trim();
}

async function exportBytesToInvestigationFile(bytes, fileName, fileKind = "", exportCategory = "") {
  if (!isDesktopExportRuntime()) return "";
  return invokeInvestigationCommand("tavlo_export_file", {
    investigationPath: getInvestigationExportDirectory(),
    defaultFileName: String(fileName || "").trim() || "tavlo-export",
    fileKind: String(fileKind || "").trim(),
    exportCategory: String(exportCategory || "").trim(),
    bytes: bytes instanceof Uint8Array ? bytes : Array.from(bytes || []),
  });
}

function exportTextToInvestigationFile(text, fileName, fileKind, exportCategory) {
  return exportBytesToInvestigationFile(new TextEncoder().encode(String(text)), fileName, fileKind, exportCategory);
}

async function exportBlobToInvestigationFile(blob, fileName, fileKind, exportCategory) {
  if (typeof Blob === "undefined" || !(blob instanceof Blob)) return "";
  const bytes = new Uint8Array(await blob.arrayBuffer());
  return exportBytesToInvestigationFile(bytes, fileName, fileKind, exportCategory);
}

function packageExportTimestamp() {
  return buildExportTimestamp();
}

function packageExportSlug(value, fallback = "tavlo-export") {
  const text = String(value === undefined || value === null ? "" : value).trim() || fallback;
  const slug = text.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-+|-+$/g, "").toLowerCase();
  return slug || fallback;
}

function buildInvestigationExportFileName(extension = "zip") {
  const name = state.io && state.io.investigationName;
  const ext = String(extension || "").replace(/^\.+/, "") || "zip";
  return `${packageExportSlug(name, "tavlo-investigation")}-${packageExportTimestamp()}.${ext}`;
}

function activeWorkspaceExportTitle() {
  if (typeof currentWorkspaceDisplayName === "function") return currentWorkspaceDisplayName();
  const workspaces = state.workspaces;
  const items = workspaces && Array.isArray(workspaces.items) ? workspaces.items : [];
  const active = items.find((item) => item && item.id === workspaces.activeId);
  return (active && active.title) || "";
}

function buildWorkspaceExportFileName(extension = "tavlo-workspace.zip") {
  const ext = String(extension || "").replace(/^\.+/, "") || "tavlo-workspace.zip";
  return `${packageExportSlug(activeWorkspaceExportTitle(), "tavlo-workspace")}-${packageExportTimestamp()}.${ext}`;
}

async function exportCurrentInvestigationPackage() {
  try {
    if (isDesktopExportRuntime()) {
      reportExportStatus("Preparing investigation export...", { tone: "progress", busy: true, persist: true });
      const saved = typeof saveCurrentInvestigation === "function" ? await saveCurrentInvestigation({ silent: true }) : false;
      if (!saved || !getInvestigationExportDirectory()) {
        reportExportStatus("Investigation export canceled.");
        return false;
      }
      const path = await invokeInvestigationCommand("tavlo_export_investigation_archive", {
        investigationPath: getInvestigationExportDirectory(),
        defaultFileName: buildInvestigationExportFileName("zip"),
      });
      if (!path) {
        reportExportStatus("Investigation export canceled.");
        return false;
      }
      reportExportStatus(`Investigation exported to ${path}.`, { tone: "success" });
      return true;
    }
    const text = typeof buildCurrentInvestigationSnapshot === "function" ? buildCurrentInvestigationSnapshot() : "";
    const fileName = `${packageExportSlug("", "tavlo-investigation")}-${packageExportTimestamp()}.json`;
    const result = await saveTextExport(text, fileName, "application/json", "json", "investigation");
    return reportExportOutcome(result, fileName, "Investigation export canceled.", "Investigation exported to");
  } catch (error) {
    reportExportStatus(`Investigation export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
}

// The backend writes the package only after the dialog; checking here first means the user never
// picks a target for an export that would then fail.
function assertWorkspaceExportable(title, snapshot) {
  if (!String(title || "").trim()) throw new Error("Workspace title is empty.");
  if (!snapshot) throw new Error("Workspace snapshot is empty.");
  const limit = typeof PROJECT_MAX_SNAPSHOT_BYTES === "number" ? PROJECT_MAX_SNAPSHOT_BYTES : 50 * 1024 * 1024;
  if (snapshot.length > limit) {
    throw new Error(`Workspace snapshot is too large. Max file size is ${Math.floor(limit / (1024 * 1024))} MB.`);
  }
}

async function exportCurrentWorkspacePackage() {
  try {
    const title = activeWorkspaceExportTitle() || "Workspace";
    if (typeof externalizeInvestigationImageAssetsForCurrentState === "function") {
      await externalizeInvestigationImageAssetsForCurrentState();
    }
    if (typeof flushPendingTextElementEditor === "function") flushPendingTextElementEditor();
    const snapshot = serializeProject({ pretty: true, includeAppearance: false });
    if (isDesktopExportRuntime()) {
      if (!getInvestigationExportDirectory()) {
        reportExportStatus("Open or create an investigation before exporting a workspace.", { force: true, tone: "warn" });
        return false;
      }
      assertWorkspaceExportable(title, snapshot);
      reportExportStatus("Preparing workspace export...", { tone: "progress", busy: true, persist: true });
      const path = await invokeInvestigationCommand("tavlo_export_workspace_archive", {
        investigationPath: getInvestigationExportDirectory(),
        defaultFileName: buildWorkspaceExportFileName("tavlo-workspace.zip"),
        title,
        snapshot,
      });
      if (!path) {
        reportExportStatus("Workspace export canceled.");
        return false;
      }
      reportExportStatus(`Workspace exported to ${path}.`, { tone: "success" });
      return true;
    }
    const fileName = buildWorkspaceExportFileName("tavlo-workspace.json");
    const result = await saveTextExport(snapshot, fileName, "application/json", "json", "workspace");
    return reportExportOutcome(result, fileName, "Workspace export canceled.", "Workspace exported to");
  } catch (error) {
    reportExportStatus(`Workspace export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
}

async function importWorkspacePackage() {
  if (!isDesktopExportRuntime()) {
    reportExportStatus("Workspace package import is available in the desktop app.");
    return false;
  }
  if (!getInvestigationExportDirectory()) {
    reportExportStatus("Open or create an investigation before importing a workspace.", { force: true, tone: "warn" });
    return false;
  }
  try {
    reportExportStatus("Opening workspace package...", { tone: "progress", busy: true, persist: true });
    const record = await invokeInvestigationCommand("tavlo_import_workspace_archive", {
      investigationPath: getInvestigationExportDirectory(),
    });
    if (!record) {
      reportExportStatus("Workspace import canceled.");
      return false;
    }
    const opened = await openWorkspaceSnapshotAsNewWorkspace(record.snapshot, {
      silent: true,
      titleHint: record.title,
      fileName: record.fileName,
    });
    const title = String(record.title || "").trim() || activeWorkspaceExportTitle() || (opened && opened.title) || "";
    const quoted = quoteProjectName(title);
    reportExportStatus(`Imported workspace ${quoted}.`, { tone: "success" });
    return true;
  } catch (error) {
    reportExportStatus(`Workspace import failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Transaction CSV

// The writer reads every outside function and global once, when it is made, and keeps the
// lookups that depend only on an address and its scope (a busy address repeats on many rows;
// the label maps do not change while one export runs). Rows are written straight to text.
function createTransactionCsvWriter() {
  const toText = String;
  const toNumber = Number;
  const isFiniteNumber = Number.isFinite;
  const DateValue = Date;
  const toJson = JSON.stringify;
  const page = state;
  const effectiveChain = getTransactionEffectiveChainCode;
  const normalizeNetwork = normalizeNodeNetwork;
  const chainLabel = getCanonicalChainLabel;
  const normalize = normalizeAddress;
  const normalizeHash = normalizeTransactionHash;
  const isCoinbase = isBitcoinCoinbaseIdentity;
  const localLabel = resolveLocalLabel;
  const short = typeof shortAddress === "function" ? shortAddress : null;
  const savedLabel = typeof resolveSavedAttributionLabelForAddress === "function" ? resolveSavedAttributionLabelForAddress : null;
  const opReturnPayloads = typeof normalizeBitcoinOpReturnPayloads === "function" ? normalizeBitcoinOpReturnPayloads : null;
  const NO_OPERATION = {};
  const networks = new Map();
  const chainNames = new Map();
  const addresses = new Map();

  const text = (value) => {
    if (typeof value === "string") return value.trim();
    if (value === undefined || value === null) return "";
    return toText(value).trim();
  };
  const first2 = (a, b) => text(a) || text(b);
  const first3 = (a, b, c) => text(a) || text(b) || text(c);
  const first4 = (a, b, c, d) => text(a) || text(b) || text(c) || text(d);
  const first5 = (a, b, c, d, e) => text(a) || text(b) || text(c) || text(d) || text(e);
  const inner = (outer, key) => {
    let map = outer.get(key);
    if (!map) {
      map = new Map();
      outer.set(key, map);
    }
    return map;
  };
  // Answers that depend only on a chain and one more text, kept for the whole export.
  const memo2 = (outer, chainCode, key, compute) => {
    const known = inner(outer, chainCode);
    let value = known.get(key);
    if (value === undefined) {
      value = compute(key, chainCode) || "";
      known.set(key, value);
    }
    return value;
  };
  const networkOf = (chainCode, raw) => memo2(networks, chainCode, raw, normalizeNetwork);
  const chainNameOf = (chainCode, networkKey) => memo2(chainNames, chainCode, networkKey, (key, code) => chainLabel(code, key));
  const endpoint = (raw, chainCode) => {
    if (!raw) return "";
    if (chainCode === "bitcoin" && isCoinbase(raw, "bitcoin")) return "COINBASE(MINING)";
    return normalize(raw);
  };
  const time = (tx, op) => {
    for (let i = 0; i < 2; i += 1) {
      const candidate = i === 0 ? tx.timeMs : op.timestampMs;
      if (candidate === undefined || candidate === null || candidate === "") continue;
      const ms = toNumber(candidate);
      if (!isFiniteNumber(ms)) continue;
      const date = new DateValue(ms);
      if (date.getTime() === date.getTime()) return date.toISOString();
    }
    return "";
  };
  const amount = (tx, op) => {
    const exact = first3(tx.valueExact, tx.amountExact, op.amount && op.amount.exact);
    if (exact) return exact;
    return typeof tx.value === "number" && isFiniteNumber(tx.value) ? toText(tx.value) : "";
  };
  // What a side label needs about its address: the local label, the short form, the saved one.
  const addressFacts = (address, chainCode, networkKey) => {
    const known = inner(inner(addresses, chainCode), networkKey);
    let facts = known.get(address);
    if (!facts) {
      const scope = networkKey || chainCode;
      facts = {
        local: localLabel(page.labels, address, scope) || localLabel(page.csvLabels, address, scope),
        short: short ? short(address) : address,
        saved: undefined,
      };
      known.set(address, facts);
    }
    return facts;
  };
  const usable = (candidate, address, facts) => {
    const value = text(candidate);
    return value && value !== address && value !== facts.short ? value : "";
  };
  const label = (tx, from, address, chainCode, networkKey, rowOptions) => {
    const facts = addressFacts(address, chainCode, networkKey);
    const found = from
      ? usable(facts.local, address, facts) || usable(tx.fromLabel, address, facts)
        || usable(tx.fromDisplayLabel, address, facts) || usable(rowOptions.fromLabel, address, facts)
      : usable(facts.local, address, facts) || usable(tx.toLabel, address, facts)
        || usable(tx.toDisplayLabel, address, facts) || usable(rowOptions.toLabel, address, facts);
    if (found) return found;
    if (from && address === "COINBASE(MINING)") return "COINBASE(MINING)";
    if (savedLabel) {
      if (facts.saved === undefined) facts.saved = savedLabel(address, { chainCode, networkKey });
      return usable(facts.saved, address, facts);
    }
    return "";
  };
  const opReturn = (tx, chainCode) => {
    if (chainCode !== "bitcoin" || !opReturnPayloads) return "";
    const payloads = opReturnPayloads(tx.opReturnPayloads);
    return Array.isArray(payloads) && payloads.length > 0 ? toJson(payloads) : "";
  };

  // Puts the row's cells into `out` in column order.
  const fill = (tx, rowOptions, out) => {
    const op = tx.operation && typeof tx.operation === "object" ? tx.operation : NO_OPERATION;
    const chainCode = effectiveChain(tx, rowOptions.chainCode);
    const networkKey = networkOf(chainCode, first4(tx.networkKey, tx.network, rowOptions.networkKey, tx.chain));
    const recordType = first2(rowOptions.recordType, tx.recordType) || "movement";
    const from = endpoint(first4(tx.fromAddress, tx.fromOwner, tx.from, tx.fromNodeId), chainCode);
    const to = endpoint(first4(tx.toAddress, tx.toOwner, tx.to, tx.toNodeId), chainCode);
    out[0] = from;
    out[1] = to;
    out[2] = recordType === "movement" ? amount(tx, op) : "";
    out[3] = first4(tx.tokenSymbol, op.asset && op.asset.symbol, tx.tokenDisplay, tx.token) || "UNKNOWN";
    out[4] = chainNameOf(chainCode, networkKey);
    out[5] = networkKey;
    out[6] = time(tx, op);
    out[7] = normalizeHash(tx.txHash, chainCode);
    out[8] = from ? label(tx, true, from, chainCode, networkKey, rowOptions) : "";
    out[9] = to ? label(tx, false, to, chainCode, networkKey, rowOptions) : "";
    out[10] = first5(tx.tokenCanonical, tx.tokenAddress, tx.mint, tx.token, tx.tokenSymbol);
    out[11] = normalize(first2(tx.tokenAddress, tx.mint));
    out[12] = text(tx.logIndex);
    out[13] = text(tx.txIndex);
    out[14] = first2(tx.operationId, op.operationId);
    out[15] = first5(tx.sourceTag, tx.fromTag, tx.fromAddressTag, tx.SourceTag, tx.from_tag);
    out[16] = first5(tx.destinationTag, tx.toTag, tx.toAddressTag, tx.DestinationTag, tx.to_tag);
    out[17] = first4(tx.memo, tx.memoText, tx.memo_text, tx.Memo);
    out[18] = first2(tx.direction, rowOptions.direction);
    out[19] = recordType;
    out[20] = first2(rowOptions.description, tx.description);
    out[21] = opReturn(tx, chainCode);
    return out;
  };

  // A cell as the file holds it: a leading apostrophe or formula character gets one guard
  // apostrophe (the importer removes exactly one), and a cell with a quote, comma or line break
  // is quoted. Most cells need neither, which a scan of their characters shows.
  const cell = (value) => {
    const raw = typeof value === "string" ? value : value === undefined || value === null ? "" : toText(value);
    const length = raw.length;
    if (length === 0) return raw;
    const lead = raw.charCodeAt(0);
    const guarded = lead === 39 || lead === 61 || lead === 43 || lead === 45 || lead === 64 || lead === 9 || lead === 13
      ? `'${raw}` : raw;
    for (let i = 0; i < length; i += 1) {
      const code = raw.charCodeAt(i);
      if (code === 34 || code === 44 || code === 10 || code === 13) return `"${guarded.replace(/"/g, '""')}"`;
    }
    return guarded;
  };

  // One array serves every row: the line is joined from it once its cells are written.
  const row = new Array(TRANSACTION_CSV_COLUMNS.length);
  const line = (tx, rowOptions) => {
    fill(tx, rowOptions, row);
    // A movement that lacks a side is left out.
    if (row[19] === "movement" && (!row[0] || !row[1])) return null;
    for (let i = 0; i < row.length; i += 1) row[i] = cell(row[i]);
    return row.join(",");
  };
  const cells = (tx, rowOptions) => fill(tx, rowOptions, new Array(TRANSACTION_CSV_COLUMNS.length));

  return { cells, line };
}

function buildTransactionCsvRecord(tx, rowOptions = {}) {
  const values = createTransactionCsvWriter().cells(tx, rowOptions);
  const record = {};
  TRANSACTION_CSV_COLUMNS.forEach((column, index) => {
    record[column] = values[index];
  });
  return record;
}

function buildTransactionsCsv(transactions, options = {}) {
  const shared = options && typeof options === "object" ? options : {};
  const perRow = typeof shared.rowOptions === "function" ? shared.rowOptions : null;
  const writer = createTransactionCsvWriter();
  const lines = [TRANSACTION_CSV_COLUMNS.join(",")];
  for (const tx of Array.isArray(transactions) ? transactions : []) {
    if (!tx || typeof tx !== "object") continue;
    const rowOptions = perRow ? { ...shared, ...(perRow(tx) || {}) } : shared;
    const row = writer.line(tx, rowOptions);
    if (row !== null) lines.push(row);
  }
  return lines.join("\n");
}

function shouldIncludeTransactionInCsvExport(tx) {
  if (!tx || typeof tx !== "object") return false;
  if (!shouldIncludeTransactionInGraph(tx)) return false;
  return buildTransactionVisibilityState(tx).visibleInGraph === true;
}

// Exactly the transactions the graph shows: the time window, hidden items and both duplicate rules.
function getCsvExportTransactions() {
  const filtered = getFilteredTransactions();
  const context = typeof prepareGraphDuplicateContext === "function"
    ? prepareGraphDuplicateContext(filtered)
    : { seen: new Set(), transactions: filtered };
  const tronSeen = new Set();
  const out = [];
  for (const tx of filtered) {
    if (!shouldIncludeTransactionInCsvExport(tx)) continue;
    if (shouldSkipDuplicateGraphTransaction(tx, context)) continue;
    const prepared = context.prepared instanceof Map ? context.prepared.get(tx) : undefined;
    if (shouldSkipDuplicateTronSemanticTransfer(tx, tronSeen, prepared)) continue;
    out.push(tx);
  }
  return out;
}

async function exportTransactionsAsCsv() {
  const all = Array.isArray(state.transactions) ? state.transactions : [];
  if (all.length === 0) {
    reportExportStatus("No transactions to export.");
    return false;
  }
  try {
    const rows = getCsvExportTransactions();
    if (rows.length === 0) {
      reportExportStatus("No visible transactions to export.");
      return false;
    }
    const csv = buildTransactionsCsv(rows);
    if (!csv.includes("\n")) {
      reportExportStatus("No transactions to export.");
      return false;
    }
    const fileName = `tavlo-transactions-${buildExportTimestamp()}.csv`;
    const result = await saveTextExport(csv, fileName, "text/csv", "csv", "transactions");
    return reportExportOutcome(result, fileName, "CSV export canceled.", "CSV exported to");
  } catch (error) {
    reportExportStatus(`CSV export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Label books

function labelbookCell(value) {
  const text = String(value === undefined || value === null ? "" : value);
  return escapeCsvValue(text.startsWith("'") ? `'${text}` : text);
}

// The leading apostrophe is doubled as in the transaction CSV, so a round trip through the
// importer (which strips exactly one guard) keeps labels such as "'a", "=1" and "@exchange".
function buildLabelbookCsv(labelMap) {
  const lines = ["address,label,network"];
  const source = labelMap && typeof labelMap === "object" ? labelMap : {};
  for (const key of Object.keys(source)) {
    const address = normalizeAddress(key.includes(":") ? key.slice(key.lastIndexOf(":") + 1) : key);
    const scope = getLabelIdentityScope(key) || "";
    lines.push([labelbookCell(address), labelbookCell(cleanLabel(source[key])), labelbookCell(scope)].join(","));
  }
  return lines.join("\n");
}

// Undoes the export's guard: a formula guard or a doubled apostrophe loses exactly one apostrophe.
function stripLabelbookGuard(text) {
  if (text.startsWith("''")) return text.slice(1);
  if (/^'[=+\-@\t\r]/.test(text)) return text.slice(1);
  return text;
}

function nextLabelbookSummary(remaining) {
  return { processed: 0, added: 0, duplicate: 0, invalid: 0, capacityRemaining: remaining, capacityReached: remaining <= 0 };
}

function buildLabelbookCapacityTracker(maxEntries) {
  const limit = typeof maxEntries === "number" && Number.isFinite(maxEntries)
    ? Math.max(0, Math.floor(maxEntries))
    : PROJECT_MAX_LABEL_ENTRIES;
  const used = Object.keys(state.labels || {}).length + Object.keys(state.csvLabels || {}).length;
  return nextLabelbookSummary(Math.max(0, limit - used));
}

function labelbookHasLabel(key) {
  const own = state.labels && state.labels[key];
  const imported = state.csvLabels && state.csvLabels[key];
  return Boolean((typeof own === "string" && own.trim()) || (typeof imported === "string" && imported.trim()));
}

// Returns false once the capacity is exhausted (the caller stops there).
function applyLabelbookEntry(summary, address, label) {
  if (!address || !label) {
    summary.invalid += 1;
    return true;
  }
  summary.processed += 1;
  if (labelbookHasLabel(address)) {
    summary.duplicate += 1;
    return true;
  }
  if (summary.capacityRemaining <= 0) {
    summary.capacityReached = true;
    return false;
  }
  if (!state.csvLabels || typeof state.csvLabels !== "object") state.csvLabels = {};
  setLocalLabel(state.csvLabels, address, label);
  summary.added += 1;
  summary.capacityRemaining -= 1;
  return true;
}

function yieldLabelbookImportControl() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function inferLabelbookColumnIndexes(headerCells) {
  let network = -1;
  let address = -1;
  let label = -1;
  headerCells.forEach((cell, index) => {
    const name = normalizeHeader(String(cell).trim());
    if (name === "network" || name === "networkkey" || name === "chain") network = index;
    else if (name === "address" || name === "wallet" || name === "node") address = index;
    else if (name === "label" || name === "name" || name === "tag") label = index;
  });
  if (address < 0 || label < 0) {
    address = 0;
    label = 1;
  }
  return { network, address, label };
}

async function importLabelbookCsv(text, summary) {
  let source = String(text || "");
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  if (!source) return summary;
  const firstBreak = source.indexOf("\n");
  const delimiter = detectCsvDelimiter(firstBreak >= 0 ? source.slice(0, firstBreak) : source);
  let columns = null;
  let cells = [];
  let cell = "";
  let quoted = false;
  let sinceYield = 0;
  let nextYieldAt = LABELBOOK_CSV_YIELD_CHARS;
  let stopped = false;
  let lastYieldAt = Date.now();

  const finishRow = () => {
    cells.push(cell);
    const row = cells;
    cells = [];
    cell = "";
    if (row.every((value) => !String(value).trim())) return;
    if (!columns) {
      columns = inferLabelbookColumnIndexes(row);
      return;
    }
    const rawAddress = stripLabelbookGuard(String(row[columns.address] ?? "").trim());
    const network = columns.network >= 0 ? String(row[columns.network] ?? "").trim() : "";
    const address = normalizeLabelImportIdentity(rawAddress, network);
    const label = stripLabelbookGuard(String(row[columns.label] ?? "").trim()).trim();
    if (!applyLabelbookEntry(summary, address, label)) stopped = true;
    sinceYield += 1;
  };

  const length = source.length;
  for (let i = 0; i < length && !stopped; i += 1) {
    const ch = source[i];
    if (quoted) {
      if (ch === "\"") {
        if (source[i + 1] === "\"") {
          cell += "\"";
          i += 1;
        } else {
          quoted = false;
        }
      } else {
        cell += ch;
      }
    } else if (ch === "\"") {
      quoted = true;
    } else if (ch === delimiter) {
      cells.push(cell);
      cell = "";
    } else if (ch === "\n") {
      finishRow();
    } else if (ch !== "\r") {
      cell += ch;
    }
    // Yield on the work done, not on where line feeds fall, so a long book never freezes the page.
    if (sinceYield >= LABELBOOK_CSV_YIELD_EVERY || i >= nextYieldAt
      || ((i & 0xfff) === 0 && Date.now() - lastYieldAt >= LABELBOOK_YIELD_AFTER_MS)) {
      sinceYield = 0;
      nextYieldAt = i + LABELBOOK_CSV_YIELD_CHARS;
      await yieldLabelbookImportControl();
      lastYieldAt = Date.now();
    }
  }
  if (!stopped && (cell !== "" || cells.length > 0)) finishRow();
  return summary;
}

async function importLabelbook(text, fileName, options = {}) {
  const summary = buildLabelbookCapacityTracker(options && options.maxEntries);
  if (summary.capacityRemaining <= 0) {
    summary.capacityReached = true;
    return summary;
  }
  if (/\.json$/i.test(String(fileName || ""))) {
    const parsed = JSON.parse(String(text));
    if (!parsed || typeof parsed !== "object") throw new Error("Invalid label JSON.");
    let count = 0;
    for (const [key, value] of Object.entries(parsed)) {
      const address = normalizeLabelImportIdentity(key);
      const label = String(value === undefined || value === null ? "" : value).trim();
      if (!applyLabelbookEntry(summary, address, label)) break;
      count += 1;
      if (count % LABELBOOK_JSON_YIELD_EVERY === 0) await yieldLabelbookImportControl();
    }
    return summary;
  }
  return importLabelbookCsv(text, summary);
}

// ---------------------------------------------------------------------------------------------
// Graph PNG export

const GRAPH_PNG_EXPORT_PADDING_PX = 64;
const GRAPH_PNG_EXPORT_PREFERRED_SCALE = 2;
const GRAPH_PNG_EXPORT_MAX_DIMENSION_PX = 8192;
const GRAPH_PNG_EXPORT_MAX_PIXELS = 32 * 1024 * 1024;
const GRAPH_PNG_EXPORT_LAYOUT_PASSES = 8;
const GRAPH_PNG_EXPORT_IMAGE_WAIT_MS = 1200;
const GRAPH_PNG_EXPORT_GEOMETRY_POINTS = Object.freeze([
  ["startX", "startY"], ["endX", "endY"], ["controlX", "controlY"],
  ["loopControl1X", "loopControl1Y"], ["loopControl2X", "loopControl2Y"],
]);

// While measuring and drawing: no selection, no hover, the static picture; all put back after.
function withGraphPngExportState(callback) {
  const view = state.view;
  const ui = state.ui;
  const saved = {
    scale: view.scale, panX: view.panX, panY: view.panY,
    selectedNodeId: view.selectedNodeId, selectedEdgeId: view.selectedEdgeId, selectedElementId: view.selectedElementId,
    hoveredGraphNodeId: ui.hoveredGraphNodeId, hoveredGraphEdgeId: ui.hoveredGraphEdgeId,
    graphExportRendering: ui.graphExportRendering,
  };
  view.selectedNodeId = null;
  view.selectedEdgeId = null;
  view.selectedElementId = null;
  ui.hoveredGraphNodeId = "";
  ui.hoveredGraphEdgeId = "";
  ui.graphExportRendering = true;
  try {
    return callback();
  } finally {
    view.scale = saved.scale;
    view.panX = saved.panX;
    view.panY = saved.panY;
    view.selectedNodeId = saved.selectedNodeId;
    view.selectedEdgeId = saved.selectedEdgeId;
    view.selectedElementId = saved.selectedElementId;
    ui.hoveredGraphNodeId = saved.hoveredGraphNodeId;
    ui.hoveredGraphEdgeId = saved.hoveredGraphEdgeId;
    ui.graphExportRendering = saved.graphExportRendering;
  }
}

function createGraphPngExportBoundsAccumulator() {
  return { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity, count: 0 };
}

function includeGraphPngExportPoint(acc, x, y) {
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  acc.left = Math.min(acc.left, x);
  acc.top = Math.min(acc.top, y);
  acc.right = Math.max(acc.right, x);
  acc.bottom = Math.max(acc.bottom, y);
  acc.count += 1;
}

function includeGraphPngExportRect(acc, rect) {
  if (!rect) return;
  let { left, top, right, bottom } = rect;
  if (left === undefined && Number.isFinite(rect.x)) {
    left = rect.x;
    top = rect.y;
    right = rect.x + rect.width;
    bottom = rect.y + rect.height;
  } else if (right === undefined && Number.isFinite(rect.width)) {
    right = left + rect.width;
    bottom = top + rect.height;
  }
  if (![left, top, right, bottom].every(Number.isFinite)) return;
  includeGraphPngExportPoint(acc, left, top);
  includeGraphPngExportPoint(acc, right, bottom);
}

function normalizeGraphPngExportBounds(acc) {
  if (!acc || acc.count === 0) return null;
  const width = Math.max(1, acc.right - acc.left);
  const height = Math.max(1, acc.bottom - acc.top);
  return { left: acc.left, top: acc.top, right: acc.left + width, bottom: acc.top + height, width, height };
}

function collectGraphPngExportWorldBounds() {
  const graph = state.graph || {};
  const acc = createGraphPngExportBoundsAccumulator();
  const nodes = Array.isArray(graph.visibleNodeOrder) ? graph.visibleNodeOrder : [];
  const edges = Array.isArray(graph.visibleEdgeOrder) ? graph.visibleEdgeOrder : [];
  for (const node of nodes) {
    const r = nodeRadius(node);
    const x = Number(node.x);
    const y = Number(node.y);
    if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(r)) continue;
    includeGraphPngExportRect(acc, { left: x - r, top: y - r, right: x + r, bottom: y + r });
  }
  for (const edge of edges) {
    const geometry = computeEdgeLineGeometry(edge);
    if (!geometry) continue;
    // A straight edge has no control point (null): skipped, never read as the origin.
    for (const [px, py] of GRAPH_PNG_EXPORT_GEOMETRY_POINTS) {
      const x = geometry[px];
      const y = geometry[py];
      if (typeof x === "number" && typeof y === "number") includeGraphPngExportPoint(acc, x, y);
    }
  }
  const elements = Array.isArray(state.customElements) ? state.customElements : [];
  if (typeof getCustomElementBounds === "function") {
    for (const element of elements) includeGraphPngExportRect(acc, getCustomElementBounds(element));
  }
  if (nodes.length > 0 && typeof buildGraphLabelRenderPlan === "function") {
    const plan = buildGraphLabelRenderPlan({ includeOffscreen: true, forceAllLabels: true, allowOverlap: true });
    for (const label of (plan && plan.labels) || []) includeGraphPngExportRect(acc, label.rect);
    if (edges.length > 0 && typeof buildEdgeAnnotationRenderPlan === "function" && typeof collectFrameEdgeEntries === "function") {
      const list = collectFrameEdgeEntries({ includeOffscreen: true }).entries;
      const annotations = buildEdgeAnnotationRenderPlan(list, plan && plan.occupancy, {
        includeOffscreen: true, forceAllAnnotations: true, allowOverlap: true,
      });
      const scale = Number(state.view.scale) || 1;
      const panX = Number(state.view.panX) || 0;
      const panY = Number(state.view.panY) || 0;
      for (const annotation of annotations || []) {
        const rect = annotation && annotation.screenRect;
        if (!rect) continue;
        includeGraphPngExportRect(acc, {
          left: (rect.left - panX) / scale,
          top: (rect.top - panY) / scale,
          right: ((rect.right ?? rect.left + rect.width) - panX) / scale,
          bottom: ((rect.bottom ?? rect.top + rect.height) - panY) / scale,
        });
      }
    }
  }
  return normalizeGraphPngExportBounds(acc);
}

function resolveGraphPngExportDimensions(bounds, options = {}) {
  if (!bounds || !Number.isFinite(bounds.width) || !Number.isFinite(bounds.height)) return null;
  const preferred = Number.isFinite(options.preferredScale) && options.preferredScale > 0
    ? options.preferredScale : GRAPH_PNG_EXPORT_PREFERRED_SCALE;
  const maxSide = Number.isFinite(options.maxDimension)
    ? Math.max(256, Math.floor(options.maxDimension)) : GRAPH_PNG_EXPORT_MAX_DIMENSION_PX;
  let padding = Number.isFinite(options.padding) ? Math.max(0, options.padding) : GRAPH_PNG_EXPORT_PADDING_PX;
  padding = Math.min(padding, (maxSide - 1) / 4);
  const minPixels = Math.ceil((2 * padding + 1) ** 2);
  const maxPixels = Number.isFinite(options.maxPixels)
    ? Math.max(minPixels, Math.floor(options.maxPixels)) : GRAPH_PNG_EXPORT_MAX_PIXELS;
  const sizeAt = (s) => ({
    width: Math.max(1, Math.ceil(bounds.width * s + 2 * padding)),
    height: Math.max(1, Math.ceil(bounds.height * s + 2 * padding)),
  });
  const fits = (s) => {
    const size = sizeAt(s);
    return size.width <= maxSide && size.height <= maxSide && size.width * size.height <= maxPixels;
  };
  let scale = preferred;
  if (!fits(preferred)) {
    let low = 0;
    let high = preferred;
    for (let i = 0; i < 56; i += 1) {
      const mid = (low + high) / 2;
      if (fits(mid)) low = mid;
      else high = mid;
    }
    scale = Math.max(low, Number.MIN_VALUE);
  }
  const size = sizeAt(scale);
  return { width: size.width, height: size.height, scale, padding, limited: preferred - scale > 1e-7 };
}

function computeGraphPngExportLayout(options = {}) {
  if (typeof flushPendingTextElementEditor === "function") flushPendingTextElementEditor();
  if (typeof document === "undefined" || typeof withGraphRenderTarget !== "function") {
    throw new Error("Canvas export is unavailable.");
  }
  const probe = document.createElement("canvas");
  probe.width = 1;
  probe.height = 1;
  return withGraphRenderTarget(probe, () => withGraphPngExportState(() => {
    const measure = (scale) => {
      state.view.scale = scale;
      state.view.panX = 0;
      state.view.panY = 0;
      const bounds = collectGraphPngExportWorldBounds();
      if (!bounds) return null;
      const dims = resolveGraphPngExportDimensions(bounds, options);
      return dims ? { bounds, dims } : null;
    };
    let scale = Number.isFinite(options.preferredScale) && options.preferredScale > 0
      ? options.preferredScale : GRAPH_PNG_EXPORT_PREFERRED_SCALE;
    for (let pass = 0; pass < GRAPH_PNG_EXPORT_LAYOUT_PASSES; pass += 1) {
      const measured = measure(scale);
      if (!measured) return null;
      const next = measured.dims.scale;
      const settled = Math.abs(next - scale) <= Math.max(1e-7, scale * 1e-6);
      scale = next;
      if (settled) break;
    }
    const final = measure(scale);
    if (!final) return null;
    const { bounds, dims } = final;
    return {
      width: dims.width,
      height: dims.height,
      scale: dims.scale,
      padding: dims.padding,
      limited: dims.limited,
      bounds,
      panX: dims.padding - bounds.left * dims.scale,
      panY: dims.padding - bounds.top * dims.scale,
    };
  }));
}

function createGraphPngExportCanvas(options = {}) {
  const layout = computeGraphPngExportLayout(options);
  if (!layout) return null;
  const canvas = document.createElement("canvas");
  canvas.width = layout.width;
  canvas.height = layout.height;
  return { canvas, layout };
}

function renderGraphPngExportCanvas(prepared) {
  if (!prepared || !prepared.canvas || !prepared.layout) throw new Error("Canvas export layout is unavailable.");
  const { canvas, layout } = prepared;
  withGraphPngExportState(() => {
    state.view.scale = layout.scale;
    state.view.panX = layout.panX;
    state.view.panY = layout.panY;
    renderGraphToCanvas(canvas);
  });
}

async function waitForGraphPngExportAssets(timeoutMs = GRAPH_PNG_EXPORT_IMAGE_WAIT_MS) {
  const cache = state.ui && state.ui.elementImageCache;
  const pending = [];
  for (const key of cache && typeof cache === "object" ? Object.keys(cache) : []) {
    const image = cache[key];
    if (image && typeof image === "object" && image.complete === false) pending.push(image);
  }
  if (pending.length === 0) return false;
  const settle = (image) => {
    if (typeof image.decode === "function") return image.decode().catch(() => {});
    return new Promise((resolve) => {
      image.addEventListener("load", resolve, { once: true });
      image.addEventListener("error", resolve, { once: true });
    });
  };
  let timer = null;
  await Promise.race([
    Promise.all(pending.map(settle)),
    new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs); }),
  ]);
  clearTimeout(timer);
  return true;
}

function canvasToPngBlob(canvas) {
  return new Promise((resolve, reject) => {
    try {
      canvas.toBlob((blob) => resolve(blob), "image/png");
    } catch (error) {
      reject(error);
    }
  });
}

async function exportGraphAsPng() {
  const graph = state.graph || {};
  const hasNodes = Array.isArray(graph.visibleNodeOrder) && graph.visibleNodeOrder.length > 0;
  const hasElements = Array.isArray(state.customElements) && state.customElements.length > 0;
  if (!hasNodes && !hasElements) {
    reportExportStatus("No visible graph to export.");
    return false;
  }
  if (typeof flushPendingRender === "function") flushPendingRender();
  reportExportStatus("Rendering full graph PNG...", { tone: "progress" });
  let prepared;
  try {
    prepared = createGraphPngExportCanvas();
    if (prepared) {
      renderGraphPngExportCanvas(prepared);
      if (await waitForGraphPngExportAssets()) renderGraphPngExportCanvas(prepared);
    }
  } catch (error) {
    reportExportStatus(`PNG export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
  const canvas = prepared && prepared.canvas;
  if (!canvas || !canvas.width || !canvas.height) {
    reportExportStatus("PNG export failed: canvas not ready.", { tone: "error", force: true });
    return false;
  }
  const fileName = `tavlo-graph-${buildExportTimestamp()}.png`;
  if (typeof canvas.toBlob === "function") {
    let blob;
    try {
      blob = await canvasToPngBlob(canvas);
    } catch (error) {
      reportExportStatus(`PNG export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
      return false;
    }
    if (!blob) {
      reportExportStatus("PNG export failed.", { tone: "error", force: true });
      return false;
    }
    try {
      const result = await saveBlobExport(blob, fileName, "png", "graph");
      return reportExportOutcome(result, fileName, "PNG export canceled.", "Graph exported to");
    } catch (error) {
      reportExportStatus(`PNG export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
      return false;
    }
  }
  try {
    downloadDataUrl(canvas.toDataURL("image/png"), fileName);
    reportExportStatus(`Graph exported: ${fileName}`, { tone: "success" });
    return true;
  } catch (error) {
    reportExportStatus(`PNG export failed: ${exportFailureText(error)}`, { tone: "error", force: true });
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Browser project files

const PROJECT_FILE_PICKER_TYPES = Object.freeze([
  Object.freeze({ description: "Tavlo Viewer Project", accept: Object.freeze({ "application/json": Object.freeze([".json"]) }) }),
]);

function projectFileByteLimit() {
  return typeof PROJECT_MAX_SNAPSHOT_BYTES === "number" ? PROJECT_MAX_SNAPSHOT_BYTES : 50 * 1024 * 1024;
}

function supportsFileSystemAccess() {
  return typeof window !== "undefined" && typeof window.showOpenFilePicker === "function"
    && typeof window.showSaveFilePicker === "function";
}

function projectTooLargeError(label) {
  const limitMb = Math.floor(projectFileByteLimit() / (1024 * 1024)).toLocaleString("en-US");
  const message = `${label || "Project file"} is too large. Max file size is ${limitMb} MB.`;
  return createAppError("PROJECT_TOO_LARGE", message);
}

function assertProjectFileSizeWithinLimit(file, label) {
  const size = file && Number(file.size);
  if (!Number.isFinite(size)) return;
  if (size > projectFileByteLimit()) throw projectTooLargeError(label);
}

async function ensureHandlePermission(handle, mode, allowPrompt) {
  if (!handle || typeof handle.queryPermission !== "function") return false;
  const descriptor = { mode: mode || "read" };
  try {
    if ((await handle.queryPermission(descriptor)) === "granted") return true;
    if (allowPrompt && typeof handle.requestPermission === "function") {
      return (await handle.requestPermission(descriptor)) === "granted";
    }
    return false;
  } catch (error) {
    console.warn("Could not check the project file's permission.", error);
    return false;
  }
}

async function openProjectWithPicker() {
  const handles = await window.showOpenFilePicker({ multiple: false, types: PROJECT_FILE_PICKER_TYPES });
  const handle = Array.isArray(handles) ? handles[0] : null;
  if (!handle) return null;
  const file = await handle.getFile();
  assertProjectFileSizeWithinLimit(file, "Project file");
  return { handle, fileName: handle.name || file.name || PROJECT_DEFAULT_FILE_NAME, text: await file.text() };
}

function setProjectFileHandle(handle) {
  state.io.projectFileHandle = handle || null;
  if (typeof updateActiveWorkspacePresentation === "function") updateActiveWorkspacePresentation({ projectFileHandle: handle || null });
}

// A write never leaves a file that could not be opened again: the size is checked first.
function checkProjectTextSize(text) {
  if (typeof assertProjectTextWithinLimit === "function") assertProjectTextWithinLimit(text);
}

async function saveProjectToDisk(snapshot, options = {}) {
  const silent = Boolean(options.silent);
  const requireExistingHandle = Boolean(options.requireExistingHandle);
  const text = String(snapshot === undefined || snapshot === null ? "" : snapshot);
  const fallbackName = (state.io && state.io.projectFileName) || PROJECT_DEFAULT_FILE_NAME;
  if (!supportsFileSystemAccess()) {
    if (requireExistingHandle) return false;
    checkProjectTextSize(text);
    if (!downloadText(text, fallbackName, "application/json")) throw new Error("The browser could not start the download.");
    if (!silent) reportExportStatus(`Project downloaded: ${quoteProjectName(fallbackName)}`, { tone: "success" });
    return true;
  }
  let handle = state.io.projectFileHandle || null;
  if (!handle && requireExistingHandle) return false;
  if (handle && !(await ensureHandlePermission(handle, "readwrite", !silent))) {
    if (requireExistingHandle) {
      // An autosave whose permission lapsed keeps the handle: the next explicit save asks again.
      if (!state.io.projectFilePermissionWarned) {
        state.io.projectFilePermissionWarned = true;
        reportExportStatus("Project autosave paused: allow access to the project file at the next save.", { tone: "warn" });
      }
      return false;
    }
    setProjectFileHandle(null);
    handle = null;
  }
  if (!handle) {
    if (requireExistingHandle) return false;
    handle = await window.showSaveFilePicker({ suggestedName: fallbackName, types: PROJECT_FILE_PICKER_TYPES });
    setProjectFileHandle(handle);
    if (handle && handle.name) state.io.projectFileName = handle.name;
  }
  checkProjectTextSize(text);
  try {
    const writable = await handle.createWritable();
    await writable.write(text);
    await writable.close();
  } catch (error) {
    if (error && (error.name === "NotAllowedError" || error.name === "NotFoundError")) setProjectFileHandle(null);
    throw error;
  }
  state.io.projectFilePermissionWarned = false;
  if (!silent) reportExportStatus(`Project saved: ${quoteProjectName(state.io.projectFileName || fallbackName)}`, { tone: "success" });
  return true;
}
