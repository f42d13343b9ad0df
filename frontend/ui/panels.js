"use strict";
// The two list dialogs: the grouped transactions of one flow (filter, sort, pages, a selection
// across pages, removal and export) and the label database over the user's own and imported
// labels (search, network filter, sort, selection, removal, manual entry). Plus
// `refreshAllPanels`, the one call that brings every open panel up to date after a change.
// The decisions are plain functions over rows and maps; the drawing comes after them.

const EDGE_TRANSACTIONS_PAGE_SIZE = 6;
const GROUPED_TX_SORTS = Object.freeze(["oldest", "newest", "amount-desc", "amount-asc"]);
const LABEL_DB_NETWORK_FILTERS = Object.freeze([
  "all", "ethereum", "base", "arbitrum", "optimism", "polygon", "bsc", "tron", "solana", "xrp", "bitcoin", "unknown",
]);
const LABEL_DB_SORT_KEYS = Object.freeze(["label", "address", "network"]);
const LABEL_DB_SORT_TEXTS = Object.freeze({ label: "Label", address: "Address / Value", network: "Network" });
const LABEL_ADD_DEFAULT_NETWORK = "bitcoin";
const LABEL_DB_SEARCH_DELAY_MS = 90;

function panelCount(value) {
  const number = Number(value);
  return (Number.isFinite(number) ? number : 0).toLocaleString("en-US");
}

function panelText(value) {
  if (value === null || value === undefined) return "";
  return cleanLabel(value);
}

function panelStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function isPanelDialogVisible(dialog) {
  return Boolean(dialog) && !dialog.hidden;
}

function showPanelDialog(dialog) {
  if (!dialog) return;
  showModal(dialog);
}

function hidePanelDialog(dialog) {
  if (!dialog) return;
  hideModal(dialog);
}

// =============================================================================================
// Grouped transactions
// =============================================================================================

const edgeTransactionsModalState = {
  edgeId: "",
  edge: null,
  rows: [],
  query: "",
  token: "",
  sort: "oldest",
  page: 1,
  selectedRows: new Set(),
  selectionAnchorRow: null,
};

// Per listing: each row's search text, token label, amount value and chronological position,
// worked out once so that a keystroke only filters and sorts.
let groupedTxRowInfo = new Map();
let groupedTxStepMap = new Map();

function normalizeGroupedTxSort(value) {
  return GROUPED_TX_SORTS.includes(value) ? value : "oldest";
}

function readGroupedTxAmountValue(tx) {
  const exact = panelText(tx.valueExact).replace(/,/g, "");
  if (exact) {
    const number = Number(exact);
    if (Number.isFinite(number)) return number;
  }
  return typeof tx.value === "number" && Number.isFinite(tx.value) ? tx.value : 0;
}

function buildGroupedTxRowInfo(rows, edge) {
  const info = new Map();
  const nodeText = new Map();
  const nodeDisplay = (nodeId) => {
    if (!nodeId) return "";
    if (nodeText.has(nodeId)) return nodeText.get(nodeId);
    const node = state.graph && state.graph.nodes && state.graph.nodes.get(nodeId);
    const text = node ? resolveNodeDisplayLabel(node) : getGroupedTransactionEndpointMain(nodeId);
    nodeText.set(nodeId, text);
    return text;
  };
  rows.forEach((tx, index) => {
    const network = getGroupedTransactionNetworkContext(tx, edge);
    const token = getGroupedTransactionTokenLabel(tx);
    const fromId = getTxFromNodeId(tx);
    const toId = getTxToNodeId(tx);
    const search = [
      tx.txHash, flowRowFrom(tx), flowRowTo(tx), nodeDisplay(fromId), nodeDisplay(toId), buildTxAmountDisplay(tx), token,
      network.displayLabel, network.shortLabel, getGroupedTransactionTimeText(tx),
    ].map((part) => (part === null || part === undefined ? "" : String(part))).join(" ").toLowerCase();
    info.set(tx, { index, search, token, tokenLower: token.toLowerCase(), amount: readGroupedTxAmountValue(tx), fromId, toId });
  });
  return info;
}

function readGroupedTxInfo(tx) {
  let info = groupedTxRowInfo.get(tx);
  if (!info) {
    groupedTxRowInfo = buildGroupedTxRowInfo(edgeTransactionsModalState.rows, edgeTransactionsModalState.edge);
    info = groupedTxRowInfo.get(tx) || { index: 0, search: "", token: "", tokenLower: "", amount: 0 };
  }
  return info;
}

function getGroupedTransactionsFilteredRows() {
  const modal = edgeTransactionsModalState;
  const query = panelText(modal.query).toLowerCase();
  const token = panelText(modal.token).toLowerCase();
  const out = [];
  for (const tx of modal.rows) {
    const info = readGroupedTxInfo(tx);
    if (token && info.tokenLower !== token) continue;
    if (query && !info.search.includes(query)) continue;
    out.push(tx);
  }
  const sort = normalizeGroupedTxSort(modal.sort);
  // The rows are listed in chronological order, so a row's position is its chronological rank.
  const rank = (tx) => readGroupedTxInfo(tx).index;
  if (sort === "newest") {
    out.sort((a, b) => {
      const ta = flowFiniteTime(a);
      const tb = flowFiniteTime(b);
      if (ta !== tb) {
        if (ta === null) return 1;
        if (tb === null) return -1;
        return tb - ta;
      }
      return rank(a) - rank(b);
    });
  } else if (sort === "amount-desc" || sort === "amount-asc") {
    const sign = sort === "amount-desc" ? -1 : 1;
    out.sort((a, b) => {
      const va = readGroupedTxInfo(a).amount;
      const vb = readGroupedTxInfo(b).amount;
      if (va !== vb) return va < vb ? -sign : sign;
      return rank(a) - rank(b);
    });
  }
  return out;
}

function computeGroupedTxPaging(filteredCount, page) {
  const pageCount = Math.max(1, Math.ceil(filteredCount / EDGE_TRANSACTIONS_PAGE_SIZE));
  const current = Math.min(pageCount, Math.max(1, Math.floor(Number(page) || 1)));
  const start = (current - 1) * EDGE_TRANSACTIONS_PAGE_SIZE;
  const end = Math.min(filteredCount, start + EDGE_TRANSACTIONS_PAGE_SIZE);
  return { pageCount, page: current, start, end, showEndMarker: filteredCount > 0 && end === filteredCount };
}

function getGroupedTransactionRemovalId(tx) {
  if (!tx) return "";
  const direct = panelText(tx.id) || panelText(tx.key);
  if (direct) return direct;
  const keys = typeof getTransactionHiddenKeys === "function" ? getTransactionHiddenKeys(tx) : [];
  return keys.length ? String(keys[0]) : "";
}

function buildGroupedTransactionOperationStepMap(rows) {
  const list = Array.isArray(rows) ? rows : [];
  const steps = new Map();
  const orderMap = getGraphOperationOrderMap();
  for (const tx of list) {
    const key = getGroupedTransactionOperationKey(tx);
    const entry = key ? orderMap.get(key) : null;
    if (entry) steps.set(key, { alias: entry.alias, step: entry.step, total: entry.total });
  }
  if (list.length <= 1) return steps;
  const groups = new Map();
  for (const tx of list) {
    const chain = getTransactionEffectiveChainCode(tx);
    if (chain !== "evm" && chain !== "tron" && chain !== "solana") continue;
    const hash = panelText(tx.txHash).toLowerCase();
    const key = getGroupedTransactionOperationKey(tx);
    if (!hash || !key) continue;
    let group = groups.get(hash);
    if (!group) {
      group = { keys: new Set(), items: [] };
      groups.set(hash, group);
    }
    if (group.keys.has(key)) continue;
    group.keys.add(key);
    group.items.push({ tx, key });
  }
  let counter = 0;
  for (const group of groups.values()) {
    if (group.items.length <= 1) continue;
    const alias = formatTransactionSequenceAlias(counter);
    counter += 1;
    group.items.sort((a, b) => compareTransactionOperationOrder(a.tx, b.tx));
    group.items.forEach((item, index) => {
      if (!steps.has(item.key)) steps.set(item.key, { alias, step: index + 1, total: group.items.length });
    });
  }
  return steps;
}

function describeGroupedTxStep(entry) {
  if (!entry) return null;
  const label = formatTransactionStepLabel(entry.alias || "", entry.step);
  const total = Math.floor(Number(entry.total) || 0);
  return { badge: `[${label}]`, title: total > 1 ? `Operation ${label} of ${total}` : `Operation ${label}` };
}

function listGroupedTxRows(edge) {
  const rows = edge ? listEdgeTransactions(edge) : [];
  groupedTxRowInfo = new Map();
  groupedTxStepMap = buildGroupedTransactionOperationStepMap(rows);
  return rows;
}

function renderGroupedTransactionsModal(edge) {
  const modal = edgeTransactionsModalState;
  modal.edge = edge || null;
  modal.edgeId = edge ? String(edge.id) : "";
  modal.rows = listGroupedTxRows(edge);
  modal.query = "";
  modal.token = "";
  modal.sort = "oldest";
  modal.page = 1;
  modal.selectedRows = new Set();
  modal.selectionAnchorRow = null;
  renderGroupedTransactionsModalView();
}

function orderedSelectedGroupedRows() {
  const modal = edgeTransactionsModalState;
  return modal.rows.filter((tx) => modal.selectedRows.has(tx));
}

function toggleGroupedTxRow(tx) {
  const modal = edgeTransactionsModalState;
  if (modal.selectedRows.has(tx)) modal.selectedRows.delete(tx);
  else modal.selectedRows.add(tx);
  modal.selectionAnchorRow = tx;
}

function selectGroupedTxRange(tx, filtered) {
  const modal = edgeTransactionsModalState;
  const anchorAt = modal.selectionAnchorRow ? filtered.indexOf(modal.selectionAnchorRow) : -1;
  const at = filtered.indexOf(tx);
  if (anchorAt < 0 || at < 0) {
    modal.selectedRows.add(tx);
    modal.selectionAnchorRow = tx;
    return;
  }
  const [from, to] = anchorAt <= at ? [anchorAt, at] : [at, anchorAt];
  for (let i = from; i <= to; i += 1) modal.selectedRows.add(filtered[i]);
}

function handleGroupedTxRowPick(tx, shiftKey) {
  if (shiftKey) selectGroupedTxRange(tx, getGroupedTransactionsFilteredRows());
  else toggleGroupedTxRow(tx);
  renderGroupedTransactionsModalView();
}

function setAllGroupedTxRowsSelected(selected) {
  const modal = edgeTransactionsModalState;
  for (const tx of getGroupedTransactionsFilteredRows()) {
    if (selected) modal.selectedRows.add(tx);
    else modal.selectedRows.delete(tx);
  }
  modal.selectionAnchorRow = null;
  renderGroupedTransactionsModalView();
}

function clearGroupedTxSelection() {
  edgeTransactionsModalState.selectedRows = new Set();
  edgeTransactionsModalState.selectionAnchorRow = null;
  renderGroupedTransactionsModalView();
}

// ---- Drawing ----------------------------------------------------------------------------

function gtxEl(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

function gtxButton(className, text, title) {
  const button = gtxEl("button", className, text);
  button.type = "button";
  if (title) {
    button.title = title;
    button.setAttribute("aria-label", title);
  }
  return button;
}

// The drawn part of an icon-only button; its name comes from the button's aria-label.
function gtxGlyph(className) {
  const glyph = gtxEl("span", className);
  glyph.setAttribute("aria-hidden", "true");
  return glyph;
}

function buildGroupedTxCard(label, value, iconSource) {
  const card = gtxEl("div", "edge-tx-card");
  card.appendChild(gtxEl("span", "edge-tx-card-label", label));
  const strong = gtxEl("strong", "edge-tx-card-value", value);
  strong.title = value;
  if (iconSource) {
    const icon = gtxEl("img", "edge-tx-card-icon");
    icon.src = iconSource;
    icon.alt = "";
    card.appendChild(icon);
  }
  card.appendChild(strong);
  return card;
}

function buildGroupedTxCards(modal) {
  const edge = modal.edge || {};
  const first = modal.rows[0];
  const count = modal.rows.length;
  const fromText = edge.from ? getGroupedTransactionEndpointMain(edge.from) : getGroupedTransactionEndpointMain(flowRowFrom(first));
  const toText = edge.to ? getGroupedTransactionEndpointMain(edge.to) : getGroupedTransactionEndpointMain(flowRowTo(first));
  const network = getGroupedTransactionNetworkContext(first, modal.edge);
  const cards = gtxEl("div", "edge-tx-cards");
  cards.append(
    buildGroupedTxCard(count === 1 ? "Transaction" : "Transactions", panelCount(count)),
    buildGroupedTxCard("From", fromText),
    buildGroupedTxCard("To", toText),
    buildGroupedTxCard("Network", network.displayLabel || network.shortLabel || "-", network.iconSource),
  );
  return cards;
}

function buildGroupedTxSelect(label, options, value) {
  const select = gtxEl("select", "field-select");
  select.setAttribute("aria-label", label);
  for (const [optionValue, text] of options) {
    const option = gtxEl("option", "", text);
    option.value = optionValue;
    select.appendChild(option);
  }
  select.value = value;
  return select;
}

function buildGroupedTxToolbar(modal) {
  const toolbar = gtxEl("div", "edge-tx-toolbar");
  const search = gtxEl("input", "field-input");
  search.id = "edgeTxSearchInput";
  search.type = "search";
  search.placeholder = "Search by tx hash, token or address...";
  search.setAttribute("aria-label", "Search grouped transactions");
  search.autocomplete = "off";
  search.value = modal.query;
  search.addEventListener("input", () => {
    modal.query = search.value;
    modal.page = 1;
    renderGroupedTransactionsModalView();
    const restore = () => {
      const field = document.getElementById("edgeTxSearchInput");
      if (!field) return;
      try {
        field.focus({ preventScroll: true });
        const end = field.value.length;
        field.setSelectionRange(end, end);
      } catch {
        // Some field types refuse a caret position; the focus is what matters.
      }
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(restore);
    else restore();
  });
  const sort = buildGroupedTxSelect("Sort grouped transactions", [
    ["oldest", "Oldest first"], ["newest", "Newest first"], ["amount-desc", "Amount high"], ["amount-asc", "Amount low"],
  ], normalizeGroupedTxSort(modal.sort));
  sort.addEventListener("change", () => {
    modal.sort = normalizeGroupedTxSort(sort.value || "oldest");
    modal.page = 1;
    renderGroupedTransactionsModalView();
  });
  const tokens = Array.from(new Set(modal.rows.map((tx) => readGroupedTxInfo(tx).token))).sort((a, b) => a.localeCompare(b));
  const token = buildGroupedTxSelect("Filter grouped transactions by token",
    [["", "All tokens"], ...tokens.map((text) => [text, text])], "");
  token.value = tokens.find((text) => text.toLowerCase() === panelText(modal.token).toLowerCase()) || "";
  token.addEventListener("change", () => {
    modal.token = token.value;
    modal.page = 1;
    renderGroupedTransactionsModalView();
  });
  toolbar.append(search, sort, token);
  return toolbar;
}

function gtxCopyHash(hash) {
  return copyTextAndReport(hash, "Copied tx hash.", "Could not copy tx hash.");
}

function buildGroupedTxHashCell(tx) {
  const cell = gtxEl("td", "edge-tx-hash-cell");
  const chain = flowRowChain(tx);
  const raw = panelText(tx.txHash);
  const hash = raw && typeof normalizeTransactionHash === "function" ? panelText(normalizeTransactionHash(raw, chain, tx.networkKey)) || raw : raw;
  const line = gtxEl("div", "edge-tx-hash-line");
  const hashButton = gtxButton("edge-tx-hash mono", hash ? abbreviateGroupedTransactionText(hash, 10, 8) : "-");
  hashButton.title = hash || "No tx hash";
  hashButton.disabled = !hash;
  hashButton.addEventListener("click", () => gtxCopyHash(hash));
  const copy = gtxButton("icon-btn copy-btn", "", "Copy tx hash");
  copy.appendChild(gtxGlyph("copy-glyph"));
  copy.disabled = !hash;
  copy.addEventListener("click", () => gtxCopyHash(hash));
  line.append(hashButton, copy);
  cell.appendChild(line);
  const opReturn = buildTxHashOpReturnMetadata(tx.opReturnPayloads, {
    copySuccessMessage: "Copied OP_RETURN metadata.",
    copyFailureMessage: "Could not copy OP_RETURN metadata.",
  });
  if (opReturn) cell.appendChild(opReturn);
  return cell;
}

function buildGroupedTxEndpointCell(nodeId, address) {
  const cell = gtxEl("td", "edge-tx-endpoint");
  const node = state.graph && state.graph.nodes && state.graph.nodes.get(nodeId);
  cell.textContent = node ? resolveNodeDisplayLabel(node) : getGroupedTransactionEndpointMain(address || nodeId);
  cell.title = normalizeAddress(address) || String(nodeId || "");
  return cell;
}

function buildGroupedTxActionsCell(tx) {
  const cell = gtxEl("td", "edge-tx-actions");
  const hash = panelText(tx.txHash);
  if (hash && typeof getTransactionExplorerUrl === "function") {
    const context = getGroupedTransactionNetworkContext(tx, edgeTransactionsModalState.edge);
    const url = getTransactionExplorerUrl(hash, context.chainCode, context.networkKey);
    const link = gtxEl("a", "icon-btn open-link-btn");
    link.title = "Open transaction in explorer";
    link.setAttribute("aria-label", "Open transaction in explorer");
    link.appendChild(gtxGlyph("tavlo-asset-icon tavlo-icon-open-line"));
    if (applyPanelLink(link, url)) cell.appendChild(link);
  }
  const remove = gtxButton("icon-btn edge-tx-remove", "", "Remove transaction from graph");
  remove.appendChild(gtxGlyph("remove-glyph"));
  const keys = typeof getTransactionHiddenKeys === "function" ? getTransactionHiddenKeys(tx) : [];
  remove.disabled = keys.length === 0;
  remove.addEventListener("click", (event) => {
    event.stopPropagation();
    requestRemoveGroupedTransaction(tx);
  });
  cell.appendChild(remove);
  return cell;
}

function buildGroupedTxRow(tx, withOp) {
  const modal = edgeTransactionsModalState;
  const info = readGroupedTxInfo(tx);
  const row = gtxEl("tr", "edge-tx-row");
  if (modal.selectedRows.has(tx)) row.classList.add("is-selected");
  const checkCell = gtxEl("td", "col-select");
  const box = gtxEl("input");
  box.type = "checkbox";
  box.checked = modal.selectedRows.has(tx);
  box.title = "Shift-click to select a range of transactions";
  box.setAttribute("aria-label", `Select transaction ${panelText(tx.txHash) || panelText(tx.id) || "row"}`);
  box.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    handleGroupedTxRowPick(tx, event.shiftKey);
  });
  checkCell.appendChild(box);
  row.appendChild(checkCell);
  if (withOp) {
    const opCell = gtxEl("td", "edge-tx-op");
    const step = describeGroupedTxStep(groupedTxStepMap.get(getGroupedTransactionOperationKey(tx)));
    if (step) {
      const badge = gtxEl("span", "edge-tx-op-badge", step.badge);
      badge.title = step.title;
      opCell.appendChild(badge);
    }
    row.appendChild(opCell);
  }
  row.appendChild(buildGroupedTxHashCell(tx));
  row.appendChild(buildGroupedTxEndpointCell(info.fromId, flowRowFrom(tx)));
  row.appendChild(buildGroupedTxEndpointCell(info.toId, flowRowTo(tx)));
  const amountCell = gtxEl("td", "edge-tx-amount");
  const parts = getGroupedTransactionAmountParts(tx);
  amountCell.appendChild(gtxEl("strong", "", parts.amount));
  if (parts.token) amountCell.append(" ", gtxEl("span", "edge-tx-token", parts.token));
  row.appendChild(amountCell);
  row.appendChild(gtxEl("td", "edge-tx-time", getGroupedTransactionTimeText(tx)));
  row.appendChild(buildGroupedTxActionsCell(tx));
  row.addEventListener("mousedown", (event) => {
    if (event.shiftKey) event.preventDefault();
  });
  row.addEventListener("click", (event) => {
    if (event.target && event.target.closest && event.target.closest("input, button, a, label, select")) return;
    handleGroupedTxRowPick(tx, event.shiftKey);
  });
  return row;
}

function buildGroupedTxTable(modal, filtered, paging) {
  const withOp = groupedTxStepMap.size > 0;
  const columns = withOp ? 8 : 7;
  const table = gtxEl("table", "edge-tx-table");
  const head = gtxEl("thead");
  const headRow = gtxEl("tr");
  const allCell = gtxEl("th", "col-select");
  const all = gtxEl("input");
  all.type = "checkbox";
  all.title = "Select all filtered transactions across pages";
  all.setAttribute("aria-label", "Select all filtered transactions across pages");
  const selectedCount = filtered.reduce((sum, tx) => sum + (modal.selectedRows.has(tx) ? 1 : 0), 0);
  all.disabled = filtered.length === 0;
  all.checked = filtered.length > 0 && selectedCount === filtered.length;
  all.indeterminate = selectedCount > 0 && selectedCount < filtered.length;
  all.addEventListener("change", () => setAllGroupedTxRowsSelected(all.checked));
  allCell.appendChild(all);
  headRow.appendChild(allCell);
  for (const title of [...(withOp ? ["Op"] : []), "Tx Hash", "From", "To", "Amount", "Date / Time", "Actions"]) {
    headRow.appendChild(gtxEl("th", "", title));
  }
  head.appendChild(headRow);
  table.appendChild(head);
  const body = gtxEl("tbody");
  if (paging.end <= paging.start) {
    const row = gtxEl("tr", "edge-tx-empty");
    const cell = gtxEl("td", "", "No grouped transactions match the current filters.");
    cell.colSpan = columns;
    row.appendChild(cell);
    body.appendChild(row);
  }
  for (let i = paging.start; i < paging.end; i += 1) body.appendChild(buildGroupedTxRow(filtered[i], withOp));
  if (paging.showEndMarker && paging.end > paging.start) {
    const row = gtxEl("tr", "edge-tx-end");
    const cell = gtxEl("td", "", "No more Transactions");
    cell.colSpan = columns;
    row.appendChild(cell);
    body.appendChild(row);
  }
  table.appendChild(body);
  return table;
}

function buildGroupedTxPager(modal, paging) {
  const pager = gtxEl("div", "edge-tx-pager");
  const previous = gtxButton("btn btn-small edge-tx-prev", "Previous page");
  previous.disabled = paging.page <= 1;
  previous.addEventListener("click", () => {
    modal.page = paging.page - 1;
    renderGroupedTransactionsModalView();
  });
  const number = gtxEl("span", "edge-tx-page", String(paging.page));
  number.title = `${paging.page} of ${paging.pageCount}`;
  const next = gtxButton("btn btn-small edge-tx-next", "Next page");
  next.disabled = paging.page >= paging.pageCount;
  next.addEventListener("click", () => {
    modal.page = paging.page + 1;
    renderGroupedTransactionsModalView();
  });
  pager.append(previous, number, next);
  return pager;
}

function buildGroupedTxFooter(modal, filtered) {
  const footer = gtxEl("div", "edge-tx-footer");
  const selected = orderedSelectedGroupedRows();
  footer.appendChild(gtxEl("span", "edge-tx-selected-count", `${panelCount(selected.length)} selected`));
  if (selected.length) {
    const clear = gtxButton("btn btn-small", "Clear selection");
    clear.addEventListener("click", clearGroupedTxSelection);
    const remove = gtxButton("btn btn-small btn-danger", `Remove selected (${panelCount(selected.length)})`);
    remove.addEventListener("click", requestRemoveSelectedGroupedTransactions);
    const exportSelected = gtxButton("btn btn-small", `Export selected (${panelCount(selected.length)})`);
    exportSelected.addEventListener("click", () => exportGroupedTransactionsCsv(orderedSelectedGroupedRows(), modal.edge));
    footer.append(clear, remove, exportSelected);
  }
  const exportAll = gtxButton("btn btn-small edge-tx-export", "Export CSV");
  exportAll.disabled = filtered.length === 0;
  exportAll.addEventListener("click", () => exportGroupedTransactionsCsv(getGroupedTransactionsFilteredRows(), modal.edge));
  footer.appendChild(exportAll);
  return footer;
}

function renderGroupedTransactionsModalView() {
  const modal = edgeTransactionsModalState;
  const list = dom.edgeTransactionsList;
  const summary = dom.edgeTransactionsSummary;
  if (list) list.textContent = "";
  if (!modal.rows.length) {
    if (summary) {
      summary.textContent = modal.edge && isClusterEdge(modal.edge)
        ? "No single transaction rows available for collapsed cluster edges. Disable low-signal collapse to inspect details."
        : "No single transactions available for this flow in the current filtered view.";
    }
    if (list) list.appendChild(gtxEl("p", "edge-tx-empty-state", "No rows to display."));
    return;
  }
  const count = modal.rows.length;
  if (summary) summary.textContent = `${panelCount(count)} transaction${count === 1 ? "" : "s"} represented by this flow.`;
  if (!list) return;
  const filtered = getGroupedTransactionsFilteredRows();
  const paging = computeGroupedTxPaging(filtered.length, modal.page);
  modal.page = paging.page;
  list.append(
    buildGroupedTxCards(modal),
    buildGroupedTxToolbar(modal),
    buildGroupedTxTable(modal, filtered, paging),
    buildGroupedTxPager(modal, paging),
    buildGroupedTxFooter(modal, filtered),
  );
  if (typeof initializeCustomSelects === "function") initializeCustomSelects(list);
}

// ---- Removal ----------------------------------------------------------------------------

function describeGroupedTxHash(tx) {
  const hash = panelText(tx && tx.txHash);
  return hash ? abbreviateGroupedTransactionText(hash, 10, 8) : "";
}

function resetPendingTransactionRemoval() {
  state.ui.pendingDeleteTransactionId = "";
  state.ui.pendingDeleteTransactionIds = [];
  if (dom.deleteTransactionMessage) dom.deleteTransactionMessage.textContent = "This will remove the selected transaction from this graph.";
}

function openTransactionRemovalDialog() {
  const dialog = dom.deleteTransactionModal;
  if (!dialog) return false;
  showPanelDialog(dialog);
  return !dialog.hidden;
}

function requestRemoveGroupedTransaction(tx) {
  if (!tx) {
    panelStatus("No transaction row selected.");
    return false;
  }
  const id = getGroupedTransactionRemovalId(tx);
  if (!id) {
    panelStatus("Could not identify transaction row.");
    return false;
  }
  state.ui.pendingDeleteTransactionId = id;
  state.ui.pendingDeleteTransactionIds = [];
  const hash = describeGroupedTxHash(tx);
  const amount = buildTxAmountDisplay(tx);
  const text = `This will remove ${hash ? `transaction ${hash}` : "this transaction"}${amount && amount !== "-" ? ` (${amount})` : ""} from this graph.`;
  if (dom.deleteTransactionMessage) dom.deleteTransactionMessage.textContent = text;
  if (!openTransactionRemovalDialog()) {
    resetPendingTransactionRemoval();
    return removeGroupedTransactionFromGraphById(id);
  }
  return true;
}

function requestRemoveSelectedGroupedTransactions() {
  const ids = [];
  for (const tx of orderedSelectedGroupedRows()) {
    const id = getGroupedTransactionRemovalId(tx);
    if (id && !ids.includes(id)) ids.push(id);
  }
  if (!ids.length) {
    panelStatus("No grouped transactions selected.");
    return false;
  }
  state.ui.pendingDeleteTransactionIds = ids;
  state.ui.pendingDeleteTransactionId = "";
  if (dom.deleteTransactionMessage) {
    dom.deleteTransactionMessage.textContent = `This will remove ${panelCount(ids.length)} selected transactions from this graph.`;
  }
  if (!openTransactionRemovalDialog()) {
    resetPendingTransactionRemoval();
    return removeGroupedTransactionsFromGraphByIds(ids);
  }
  return true;
}

function confirmPendingTransactionRemoval() {
  const ids = Array.isArray(state.ui.pendingDeleteTransactionIds) ? state.ui.pendingDeleteTransactionIds.slice() : [];
  const id = panelText(state.ui.pendingDeleteTransactionId);
  resetPendingTransactionRemoval();
  hidePanelDialog(dom.deleteTransactionModal);
  if (ids.length) return removeGroupedTransactionsFromGraphByIds(ids);
  if (id) return removeGroupedTransactionFromGraphById(id);
  return false;
}

function hideGroupedRow(tx) {
  const keys = typeof hideSingleTransactionInProject === "function"
    ? hideSingleTransactionInProject(tx, { reason: "grouped-transaction-remove" })
    : [];
  return Array.isArray(keys) && keys.length > 0;
}

function refreshGroupedTransactionsAfterGraphChange(kept) {
  const modal = edgeTransactionsModalState;
  const edge = state.graph && state.graph.edges ? state.graph.edges.get(kept.edgeId) : null;
  if (!edge) {
    modal.edge = null;
    modal.rows = [];
    modal.selectedRows = new Set();
    modal.selectionAnchorRow = null;
    modal.page = 1;
    groupedTxRowInfo = new Map();
    groupedTxStepMap = new Map();
  } else {
    const previous = modal.selectedRows;
    modal.edge = edge;
    modal.rows = listGroupedTxRows(edge);
    const present = new Set(modal.rows);
    modal.selectedRows = new Set(Array.from(previous).filter((tx) => present.has(tx)));
    if (modal.selectionAnchorRow && !present.has(modal.selectionAnchorRow)) modal.selectionAnchorRow = null;
    modal.page = kept.page;
  }
  modal.edgeId = kept.edgeId;
  modal.query = kept.query;
  modal.token = kept.token;
  modal.sort = kept.sort;
  renderGroupedTransactionsModalView();
}

function keepGroupedTxView() {
  const modal = edgeTransactionsModalState;
  return { edgeId: modal.edgeId, query: modal.query, token: modal.token, sort: modal.sort, page: modal.page };
}

function removeGroupedTransactionsFromGraphByIds(ids) {
  const wanted = new Set((Array.isArray(ids) ? ids : []).map((id) => panelText(id)).filter(Boolean));
  const modal = edgeTransactionsModalState;
  const rows = modal.rows.filter((tx) => wanted.has(getGroupedTransactionRemovalId(tx)));
  if (!rows.length) {
    panelStatus("Selected transaction rows are no longer available.");
    return false;
  }
  const kept = keepGroupedTxView();
  let removed = 0;
  for (const tx of rows) if (hideGroupedRow(tx)) removed += 1;
  if (!removed) {
    panelStatus("Could not remove selected transactions from graph.");
    return false;
  }
  modal.selectedRows = new Set();
  modal.selectionAnchorRow = null;
  rebuildGraph({ preserveLayout: true, recordHistory: true });
  refreshGroupedTransactionsAfterGraphChange(kept);
  panelStatus(`Removed ${panelCount(removed)} transaction${removed === 1 ? "" : "s"} from graph.`);
  return true;
}

function removeGroupedTransactionFromGraphById(id) {
  const wanted = panelText(id);
  const modal = edgeTransactionsModalState;
  const tx = wanted ? modal.rows.find((row) => getGroupedTransactionRemovalId(row) === wanted) : null;
  if (!tx) {
    panelStatus("Transaction row is no longer available.");
    return false;
  }
  const kept = keepGroupedTxView();
  if (!hideGroupedRow(tx)) {
    panelStatus("Could not remove transaction from graph.");
    return false;
  }
  modal.selectedRows.delete(tx);
  rebuildGraph({ preserveLayout: true, recordHistory: true });
  refreshGroupedTransactionsAfterGraphChange(kept);
  const hash = describeGroupedTxHash(tx);
  panelStatus(hash ? `Removed ${hash} from graph.` : "Removed transaction from graph.");
  return true;
}

// ---- Export -----------------------------------------------------------------------------

function describeExportFailure(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

async function exportGroupedTransactionsCsv(rows, edge) {
  const list = Array.isArray(rows) ? rows : [];
  if (!list.length) {
    panelStatus("No grouped transactions to export.");
    return false;
  }
  if (typeof buildTransactionsCsv !== "function" || typeof saveTextExport !== "function") {
    panelStatus("Grouped transaction export failed: exports are not available.", { tone: "error" });
    return false;
  }
  const chainCode = normalizeNodeChain(panelText(edge && (edge.chainCode || edge.chain || edge.displayChain)));
  const networkKey = panelText(edge && edge.networkKey);
  const stamp = buildExportTimestamp();
  const fileName = `tavlo-grouped-transactions-${stamp}.csv`;
  try {
    const text = buildTransactionsCsv(list, { chainCode, networkKey });
    const result = await saveTextExport(text, fileName, "text/csv", "csv", "transactions");
    if (!result || result.canceled || result.saved === false) {
      panelStatus("Grouped transaction export canceled.");
      return false;
    }
    const destination = formatExportDestination(result, fileName);
    panelStatus(`Grouped transactions exported to ${destination}.`);
    return true;
  } catch (error) {
    panelStatus(`Grouped transaction export failed: ${describeExportFailure(error)}`, { tone: "error" });
    return false;
  }
}

function openGroupedTransactionsForSelectedEdge(options) {
  const edge = state.graph && state.graph.edges ? state.graph.edges.get(state.view.selectedEdgeId) : null;
  renderGroupedTransactionsModal(edge || null);
  const opener = options && typeof options.openDialog === "function" ? options.openDialog : showPanelDialog;
  if (dom.edgeTransactionsModal) opener(dom.edgeTransactionsModal);
  return Boolean(edge);
}

// =============================================================================================
// Label database
// =============================================================================================

function normalizeLabelDbTab(value) {
  return value === "imported" ? "imported" : "my";
}

function normalizeLabelDbFilter(value) {
  const text = panelText(value).toLowerCase();
  return LABEL_DB_NETWORK_FILTERS.includes(text) ? text : "all";
}

function getLabelDbMap(source) {
  const name = normalizeLabelDbTab(source) === "imported" ? "csvLabels" : "labels";
  if (!state[name] || typeof state[name] !== "object") state[name] = {};
  return state[name];
}

function labelDbRenderLimit() {
  const limit = Math.floor(Number(typeof LABEL_DB_RENDER_MAX_ROWS === "number" ? LABEL_DB_RENDER_MAX_ROWS : 1200));
  return Math.max(100, Number.isFinite(limit) ? limit : 1200);
}

// Identity -> network meta. Only a bare address reads the stored chain maps, so the cache is
// dropped whenever labels are saved (which writes them) and when it grows past the label cap.
let labelDbNetworkMetaCache = new Map();

function resetLabelDbNetworkMetaCache() {
  labelDbNetworkMetaCache = new Map();
}

function labelDbClassKey(key) {
  return String(key).replace(/[^A-Za-z0-9_-]+/g, "-").toLowerCase();
}

function makeLabelDbNetworkMeta(key, label, shortLabel) {
  return { key, classKey: labelDbClassKey(key), label, shortLabel };
}

function computeLabelDbEntryNetworkMeta(identity) {
  const text = panelText(identity);
  const split = text.indexOf(":") >= 0 && typeof splitNodeIdentity === "function" ? splitNodeIdentity(text) : null;
  const address = split ? split.address : normalizeAddress(text);
  if (!address) return makeLabelDbNetworkMeta("unknown", "Unknown", "UNK");
  const scope = getLabelIdentityScope(text);
  if (scope === "evm" || (!split && detectAddressChain(address) === "evm")) {
    return makeLabelDbNetworkMeta("unknown", "Unspecified (legacy)", "UNK");
  }
  let chain = "";
  let network = "";
  if (split) {
    chain = split.chain;
    network = split.networkKey;
  } else {
    chain = typeof getExplicitNodeChain === "function" ? getExplicitNodeChain(text) : "";
    network = chain && typeof getExplicitNodeNetwork === "function" ? getExplicitNodeNetwork(text, chain) : "";
    if (!chain) {
      chain = normalizeNodeChain(detectAddressChain(address));
      network = chain && chain !== "evm" ? chain : "";
    }
  }
  const key = network || (chain && chain !== "other" && chain !== "evm" ? chain : "") || "unknown";
  if (key === "unknown") return makeLabelDbNetworkMeta("unknown", "Unknown", "UNK");
  let label = panelText(getNetworkDisplayLabel(key, chain));
  if (!label || label === "(none)") label = "Unknown";
  const shortLabel = panelText(getNetworkShortLabel(key, chain)) || "UNK";
  return makeLabelDbNetworkMeta(key, label, shortLabel);
}

function getLabelDbEntryNetworkMeta(identity) {
  const key = String(identity ?? "");
  let meta = labelDbNetworkMetaCache.get(key);
  if (!meta) {
    if (labelDbNetworkMetaCache.size > 300000) resetLabelDbNetworkMetaCache();
    meta = computeLabelDbEntryNetworkMeta(key);
    labelDbNetworkMetaCache.set(key, meta);
  }
  return meta;
}

function getLabelDbEntryAddress(identity) {
  const text = panelText(identity);
  const split = text.indexOf(":") >= 0 && typeof splitNodeIdentity === "function" ? splitNodeIdentity(text) : null;
  return split ? split.address : normalizeAddress(text) || text;
}

// A sort key that orders case-insensitively with digit runs compared by value: plain string
// comparison of the keys is then the collation, and it stays cheap at 250,000 labels.
function labelDbCollationKey(text) {
  return String(text ?? "").toLowerCase().replace(/\d+/g, (digits) => {
    const trimmed = digits.replace(/^0+(?=\d)/, "");
    return `${String.fromCharCode(0x30 + Math.min(trimmed.length, 40))}${trimmed}`;
  });
}

function compareLabelDbKeys(a, b) {
  if (a.sortKey !== b.sortKey) return a.sortKey < b.sortKey ? -1 : 1;
  return 0;
}

function readLabelDbView() {
  const ui = state.ui;
  const tab = normalizeLabelDbTab(ui.labelDbTab);
  const filter = normalizeLabelDbFilter(ui.labelDbNetworkFilter);
  let sortKey = LABEL_DB_SORT_KEYS.includes(ui.labelDbSortKey) ? ui.labelDbSortKey : "label";
  if (filter !== "all" && sortKey === "network") sortKey = "label";
  return {
    tab,
    query: panelText(ui.labelDbSearchQuery).toLowerCase(),
    filter,
    sortKey,
    activeSortKey: LABEL_DB_SORT_KEYS.includes(ui.labelDbSortKey) ? ui.labelDbSortKey : "label",
    sortDir: ui.labelDbSortDir === "desc" ? "desc" : "asc",
  };
}

// All matches are sorted before the cut, so the shown rows are the first rows of the true order.
function buildLabelDbRows(map, view, limit) {
  const matches = [];
  for (const identity of Object.keys(map)) {
    const label = panelText(map[identity]);
    let meta = null;
    if (view.filter !== "all") {
      meta = getLabelDbEntryNetworkMeta(identity);
      if (meta.key !== view.filter) continue;
    }
    if (view.query) {
      const inText = identity.toLowerCase().includes(view.query) || label.toLowerCase().includes(view.query);
      if (!inText) {
        meta = meta || getLabelDbEntryNetworkMeta(identity);
        if (!meta.label.toLowerCase().includes(view.query) && !meta.shortLabel.toLowerCase().includes(view.query)) continue;
      }
    }
    let sortText;
    if (view.sortKey === "address") sortText = getLabelDbEntryAddress(identity);
    else if (view.sortKey === "network") sortText = (meta || getLabelDbEntryNetworkMeta(identity)).label;
    else sortText = label;
    matches.push({ identity, label, meta, sortKey: labelDbCollationKey(sortText) });
  }
  const sign = view.sortDir === "desc" ? -1 : 1;
  matches.sort((a, b) => {
    const bySort = compareLabelDbKeys(a, b) * sign;
    if (bySort !== 0) return bySort;
    return a.identity < b.identity ? -1 : a.identity > b.identity ? 1 : 0;
  });
  const rows = matches.length > limit ? matches.slice(0, limit) : matches;
  for (const row of rows) if (!row.meta) row.meta = getLabelDbEntryNetworkMeta(row.identity);
  return { rows, total: matches.length };
}

// ---- Selection --------------------------------------------------------------------------

function getLabelDbSelectionStore(source) {
  const ui = state.ui;
  if (!ui.labelDbSelected || typeof ui.labelDbSelected !== "object") ui.labelDbSelected = { my: {}, imported: {} };
  const tab = normalizeLabelDbTab(source);
  if (!ui.labelDbSelected[tab] || typeof ui.labelDbSelected[tab] !== "object") ui.labelDbSelected[tab] = {};
  return ui.labelDbSelected[tab];
}

function setLabelDbEntrySelected(source, identity, selected) {
  const store = getLabelDbSelectionStore(source);
  const key = String(identity ?? "");
  if (!key) return;
  if (selected) store[key] = true;
  else delete store[key];
}

function getLabelDbSelectedAddresses(source, map) {
  const store = getLabelDbSelectionStore(source);
  const labels = map && typeof map === "object" ? map : getLabelDbMap(source);
  const out = [];
  for (const identity of Object.keys(store)) {
    if (Object.prototype.hasOwnProperty.call(labels, identity)) out.push(identity);
    else delete store[identity];
  }
  return out;
}

function clearLabelDbSelection(source, identities) {
  const store = getLabelDbSelectionStore(source);
  if (!Array.isArray(identities)) {
    for (const key of Object.keys(store)) delete store[key];
    return;
  }
  for (const identity of identities) delete store[String(identity)];
}

// ---- Removal ----------------------------------------------------------------------------

function removeLabelDbIdentities(source, identities) {
  const tab = normalizeLabelDbTab(source);
  const map = getLabelDbMap(tab);
  const removed = [];
  for (const identity of Array.isArray(identities) ? identities : []) {
    const key = panelText(identity);
    if (!key) continue;
    if (deleteLocalLabel(map, key)) removed.push(key);
    else if (Object.prototype.hasOwnProperty.call(map, key)) {
      delete map[key];
      removed.push(key);
    }
  }
  if (removed.length && tab === "my") {
    const nodes = state.graph && state.graph.nodes;
    if (nodes && typeof nodes.values === "function") {
      for (const node of nodes.values()) {
        if (node && !node.virtual) node.userLabel = panelText(resolveLocalLabel(state.labels, node.id));
      }
    }
  }
  clearLabelDbSelection(tab, removed);
  clearLabelDbSelection(tab, identities);
  return removed.length;
}

function afterLabelsChanged() {
  rebuildGraph({ preserveLayout: true, recordHistory: false });
  renderLabelDatabase();
}

function resetPendingClearLabels() {
  state.ui.pendingClearLabelsSource = "";
  state.ui.pendingClearLabelsAddresses = [];
  state.ui.pendingClearLabelsSingle = false;
  if (dom.clearLabelsMessage) dom.clearLabelsMessage.textContent = "This will remove all labels in this category.";
}

function requestRemoveLabelDbRow(source, identity) {
  const tab = normalizeLabelDbTab(source);
  const key = panelText(identity);
  const map = getLabelDbMap(tab);
  if (!key || !Object.prototype.hasOwnProperty.call(map, key)) {
    renderLabelDatabase();
    return false;
  }
  state.ui.pendingClearLabelsSource = tab;
  state.ui.pendingClearLabelsAddresses = [key];
  state.ui.pendingClearLabelsSingle = true;
  if (dom.clearLabelsMessage) {
    dom.clearLabelsMessage.textContent = `This will remove the label ${quoteProjectName(panelText(map[key]))} for ${shortAddress(key)}.`;
  }
  showPanelDialog(dom.clearLabelsModal);
  return true;
}

function requestRemoveSelectedLabels() {
  const tab = normalizeLabelDbTab(state.ui.labelDbTab);
  const selected = getLabelDbSelectedAddresses(tab, getLabelDbMap(tab));
  if (!selected.length) {
    panelStatus("Select labels before removing them.");
    return false;
  }
  state.ui.pendingClearLabelsSource = tab;
  state.ui.pendingClearLabelsAddresses = selected;
  state.ui.pendingClearLabelsSingle = false;
  if (dom.clearLabelsMessage) {
    dom.clearLabelsMessage.textContent = tab === "imported"
      ? `This will remove ${panelCount(selected.length)} selected imported labels.`
      : `This will remove ${panelCount(selected.length)} selected labels from My Labels.`;
  }
  showPanelDialog(dom.clearLabelsModal);
  return true;
}

function confirmPendingClearLabels() {
  const tab = normalizeLabelDbTab(state.ui.pendingClearLabelsSource);
  const identities = Array.isArray(state.ui.pendingClearLabelsAddresses) ? state.ui.pendingClearLabelsAddresses.slice() : [];
  const single = state.ui.pendingClearLabelsSingle === true;
  resetPendingClearLabels();
  hidePanelDialog(dom.clearLabelsModal);
  const removed = removeLabelDbIdentities(tab, identities);
  if (!removed) {
    panelStatus(tab === "imported" ? "No selected imported labels to remove." : "No selected labels to remove.");
    renderLabelDatabase();
    return 0;
  }
  afterLabelsChanged();
  if (single) panelStatus(`Label removed for ${shortAddress(identities[0])}.`);
  else if (tab === "imported") panelStatus(`Removed ${panelCount(removed)} selected imported labels.`);
  else panelStatus(`Removed ${panelCount(removed)} selected labels from My Labels.`);
  return removed;
}

// ---- Drawing ----------------------------------------------------------------------------

function syncLabelDbHeader(view) {
  const myActive = view.tab === "my";
  for (const [button, active] of [[dom.labelDbMyTabBtn, myActive], [dom.labelDbImportedTabBtn, !myActive]]) {
    if (!button) continue;
    button.classList.toggle("is-active", active);
    button.setAttribute("aria-selected", active ? "true" : "false");
    button.tabIndex = active ? 0 : -1;
  }
  if (dom.labelDbMyCount) dom.labelDbMyCount.textContent = panelCount(Object.keys(getLabelDbMap("my")).length);
  if (dom.labelDbImportedCount) dom.labelDbImportedCount.textContent = panelCount(Object.keys(getLabelDbMap("imported")).length);
  const select = dom.labelDbNetworkFilterSelect;
  if (select) {
    select.value = view.filter;
    if (typeof syncNetworkPickerSelect === "function") syncNetworkPickerSelect(select);
  }
  if (dom.labelDbTable) dom.labelDbTable.classList.toggle("is-network-filtered", view.filter !== "all");
  const buttons = Array.isArray(dom.labelDbSortButtons) && dom.labelDbSortButtons.length
    ? dom.labelDbSortButtons
    : (typeof document !== "undefined" ? Array.from(document.querySelectorAll("[data-label-db-sort]")) : []);
  for (const button of buttons) {
    const key = button.getAttribute("data-label-db-sort");
    const active = key === view.sortKey;
    button.classList.toggle("is-active", active);
    button.classList.toggle("is-desc", active && view.sortDir === "desc");
    const text = LABEL_DB_SORT_TEXTS[key] || key;
    button.textContent = text;
    button.setAttribute("aria-label", `${text}, ${active ? `${view.sortDir}ending` : "not sorted"}`);
  }
  if (dom.labelDbAddLabelBtn) dom.labelDbAddLabelBtn.hidden = !myActive;
}

function syncLabelDbRemoveButton(view) {
  const button = dom.labelDbRemoveAllBtn;
  if (!button) return;
  const count = getLabelDbSelectedAddresses(view.tab, getLabelDbMap(view.tab)).length;
  button.hidden = count === 0;
  button.textContent = `Remove Selected (${panelCount(count)})`;
  button.setAttribute("aria-label", `Remove ${panelCount(count)} selected labels`);
}

function buildLabelDbRowElement(row, tab, selected) {
  const tr = document.createElement("tr");
  tr.className = selected ? "label-db-row is-selected" : "label-db-row";
  const selectCell = document.createElement("td");
  selectCell.className = "col-select";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = selected;
  box.setAttribute("aria-label", `Select ${row.label}`);
  box.setAttribute("data-label-select", row.identity);
  box.setAttribute("data-label-source", tab);
  selectCell.appendChild(box);
  const labelCell = document.createElement("td");
  labelCell.className = "label-db-label";
  labelCell.textContent = row.label;
  labelCell.title = row.label;
  const address = getLabelDbEntryAddress(row.identity);
  const addressCell = document.createElement("td");
  addressCell.className = "label-db-address mono";
  addressCell.textContent = address;
  addressCell.title = address;
  const networkCell = document.createElement("td");
  networkCell.className = "col-network";
  const badge = document.createElement("span");
  badge.className = `label-db-network-badge is-${row.meta.classKey}`;
  badge.textContent = row.meta.label;
  badge.title = row.meta.label;
  networkCell.appendChild(badge);
  const removeCell = document.createElement("td");
  removeCell.className = "col-remove";
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "icon-btn label-db-remove";
  remove.title = "Remove label";
  remove.setAttribute("aria-label", `Remove ${row.label}`);
  remove.setAttribute("data-label-remove", row.identity);
  remove.setAttribute("data-label-source", tab);
  remove.appendChild(gtxGlyph("remove-glyph"));
  removeCell.appendChild(remove);
  tr.append(selectCell, labelCell, addressCell, networkCell, removeCell);
  return tr;
}

function buildLabelDbMessageRow(className, title, line) {
  const tr = document.createElement("tr");
  tr.className = className;
  const cell = document.createElement("td");
  cell.colSpan = 5;
  if (title) {
    const strong = document.createElement("strong");
    strong.textContent = title;
    cell.appendChild(strong);
  }
  if (line) {
    const text = document.createElement("span");
    text.textContent = line;
    cell.appendChild(text);
  }
  tr.appendChild(cell);
  return tr;
}

// Rows last drawn, so that select-all acts on exactly what is shown.
let labelDbShownIdentities = [];

function renderLabelDatabase() {
  const view = readLabelDbView();
  syncLabelDbHeader(view);
  const map = getLabelDbMap(view.tab);
  const { rows, total } = buildLabelDbRows(map, view, labelDbRenderLimit());
  labelDbShownIdentities = rows.map((row) => row.identity);
  const store = getLabelDbSelectionStore(view.tab);
  let selectedShown = 0;
  for (const row of rows) if (store[row.identity] === true) selectedShown += 1;
  const all = dom.labelDbSelectAllCheckbox;
  if (all) {
    all.disabled = rows.length === 0;
    all.checked = rows.length > 0 && selectedShown === rows.length;
    all.indeterminate = rows.length > 0 && selectedShown > 0 && selectedShown < rows.length;
  }
  syncLabelDbRemoveButton(view);
  const list = dom.labelsDbList;
  if (!list || typeof document === "undefined") return { rows, total };
  list.textContent = "";
  list.classList.toggle("is-empty", rows.length === 0);
  if (!rows.length) {
    let title = "No labels saved yet";
    let line = "Add a label manually or import labels to get started.";
    if (view.query || view.filter !== "all") {
      title = "No matching labels";
      line = "Adjust the search or filter to see more labels.";
    } else if (view.tab === "imported") {
      title = "No imported labels available";
      line = "Import a label list to make external labels available.";
    }
    list.appendChild(buildLabelDbMessageRow("label-db-empty", title, line));
    return { rows, total };
  }
  const fragment = document.createDocumentFragment();
  if (total > rows.length) {
    fragment.appendChild(buildLabelDbMessageRow("label-db-note", "",
      `Showing first ${panelCount(rows.length)} of ${panelCount(total)} labels. Use search to narrow down.`));
  }
  for (const row of rows) fragment.appendChild(buildLabelDbRowElement(row, view.tab, store[row.identity] === true));
  list.appendChild(fragment);
  return { rows, total };
}

function setShownLabelDbRowsSelected(selected) {
  const tab = normalizeLabelDbTab(state.ui.labelDbTab);
  for (const identity of labelDbShownIdentities) setLabelDbEntrySelected(tab, identity, selected);
  renderLabelDatabase();
}

// ---- Manual labels ----------------------------------------------------------------------

function sameLabelText(left, right) {
  return panelText(left).toLowerCase() === panelText(right).toLowerCase();
}

function listSameScopeLabelHolders(text, ignoreIdentity) {
  const scope = getLabelIdentityScope(ignoreIdentity);
  const ignore = panelText(ignoreIdentity);
  const holders = [];
  for (const source of ["my", "imported"]) {
    const map = getLabelDbMap(source);
    for (const identity of Object.keys(map)) {
      if (identity === ignore || getLabelIdentityScope(identity) !== scope) continue;
      if (sameLabelText(map[identity], text)) holders.push({ identity, source });
    }
  }
  return holders;
}

function findDuplicateLabelName(text, ignoreIdentity) {
  const wanted = panelText(text);
  if (!wanted) return null;
  const holders = listSameScopeLabelHolders(wanted, ignoreIdentity);
  return holders.length ? holders[0] : null;
}

// Names the first holder and how many other addresses would lose the label too.
function buildDuplicateLabelQuestion(text, holders) {
  const others = new Set(holders.map((holder) => holder.identity));
  others.delete(holders[0].identity);
  const more = others.size
    ? ` and ${panelCount(others.size)} other address${others.size === 1 ? "" : "es"}`
    : "";
  return `Label ${quoteProjectName(text)} already exists at ${shortAddress(holders[0].identity)}${more}. Overwrite it?`;
}

function recordLabelNetwork(identity, networkKey) {
  const raw = panelText(networkKey).toLowerCase();
  if (!raw || raw === "auto" || raw === "all" || raw === "unknown") return;
  const chain = normalizeNodeChain(raw);
  const network = chain ? normalizeNodeNetwork(raw, chain) : "";
  if (!chain || !network) return;
  if (!state.nodeChains || typeof state.nodeChains !== "object") state.nodeChains = {};
  if (!state.nodeNetworks || typeof state.nodeNetworks !== "object") state.nodeNetworks = {};
  state.nodeChains[identity] = chain;
  state.nodeNetworks[identity] = network;
}

function resetLabelAddForm() {
  if (dom.newLabelAddressInput) dom.newLabelAddressInput.value = "";
  if (dom.newLabelTextInput) dom.newLabelTextInput.value = "";
  setLabelAddNetwork(LABEL_ADD_DEFAULT_NETWORK, false);
}

function applyManualLabelSave(address, labelText, options) {
  const opts = options && typeof options === "object" ? options : {};
  const identity = normalizeLabelIdentity(address, opts.networkKey);
  const text = panelText(labelText);
  if (!identity || !text) return false;
  if (opts.overwrite) {
    for (const holder of listSameScopeLabelHolders(text, identity)) delete getLabelDbMap(holder.source)[holder.identity];
  }
  setLocalLabel(getLabelDbMap("my"), identity, text);
  recordLabelNetwork(identity, opts.networkKey);
  resetLabelDbNetworkMetaCache();
  const nodes = state.graph && state.graph.nodes;
  if (nodes && typeof nodes.values === "function") {
    for (const node of nodes.values()) {
      if (node && normalizeLabelIdentity(node.id) === identity) node.userLabel = text;
    }
  }
  rebuildGraph({ preserveLayout: true, recordHistory: false });
  renderLabelDatabase();
  resetLabelAddForm();
  hidePanelDialog(dom.labelAddModal);
  if (state.ui.returnToLabelDbAfterAdd) {
    state.ui.returnToLabelDbAfterAdd = false;
    renderLabelDatabase();
    showPanelDialog(dom.labelDbModal);
  }
  panelStatus(`Label saved for ${shortAddress(identity)}.`);
  return true;
}

function resetPendingDuplicateLabel() {
  state.ui.pendingDuplicateLabelData = null;
  if (dom.duplicateLabelMessage) dom.duplicateLabelMessage.textContent = "This label already exists. Overwrite it?";
}

function saveLabelFromAddPanel() {
  const address = normalizeAddress(dom.newLabelAddressInput ? dom.newLabelAddressInput.value.trim() : "");
  const text = panelText(dom.newLabelTextInput ? dom.newLabelTextInput.value : "");
  const networkKey = panelText(dom.newLabelNetworkSelect && dom.newLabelNetworkSelect.value) || LABEL_ADD_DEFAULT_NETWORK;
  if (!address) {
    panelStatus("Enter an address for the new label.");
    return false;
  }
  if (!text) {
    panelStatus("Enter a label text.");
    return false;
  }
  const identity = normalizeLabelIdentity(address, networkKey);
  const holders = listSameScopeLabelHolders(text, identity);
  if (holders.length) {
    state.ui.pendingDuplicateLabelData = { address, labelText: text, networkKey };
    if (dom.duplicateLabelMessage) dom.duplicateLabelMessage.textContent = buildDuplicateLabelQuestion(text, holders);
    showPanelDialog(dom.duplicateLabelModal);
    return false;
  }
  return applyManualLabelSave(address, text, { networkKey });
}

function confirmPendingDuplicateLabel() {
  const pending = state.ui.pendingDuplicateLabelData;
  resetPendingDuplicateLabel();
  hidePanelDialog(dom.duplicateLabelModal);
  if (!pending) return false;
  return applyManualLabelSave(pending.address, pending.labelText, {
    overwrite: true,
    networkKey: pending.networkKey || LABEL_ADD_DEFAULT_NETWORK,
  });
}

function updateNetworkAddressPlaceholder(input, networkSelectOrValue) {
  if (!input) return "";
  const raw = networkSelectOrValue && typeof networkSelectOrValue === "object" ? networkSelectOrValue.value : networkSelectOrValue;
  const network = panelText(raw).toLowerCase();
  let placeholder = "Address";
  if (network === "bitcoin") placeholder = "bc1...";
  else if (network === "tron") placeholder = "T...";
  else if (network === "xrp") placeholder = "r...";
  else if (network === "solana") placeholder = "Solana address";
  else if (network && normalizeNodeChain(network) === "evm") placeholder = "0x...";
  input.placeholder = placeholder;
  return placeholder;
}

function setLabelAddNetwork(value, announce) {
  const select = dom.newLabelNetworkSelect;
  if (!select) return;
  select.value = value;
  if (announce && typeof Event === "function") select.dispatchEvent(new Event("change", { bubbles: true }));
  else {
    if (typeof syncNetworkPickerSelect === "function") syncNetworkPickerSelect(select);
    updateNetworkAddressPlaceholder(dom.newLabelAddressInput, select);
  }
}

function focusLabelAddAddress() {
  const input = dom.newLabelAddressInput;
  if (!input) return;
  try {
    input.focus();
  } catch {
    // A hidden field cannot take focus yet.
  }
}

function openLabelAddDialog(options) {
  const opts = options && typeof options === "object" ? options : {};
  state.ui.returnToLabelDbAfterAdd = opts.returnToLabelDb === true;
  setLabelAddNetwork(LABEL_ADD_DEFAULT_NETWORK, true);
  const opener = typeof opts.openDialog === "function" ? opts.openDialog : showPanelDialog;
  if (dom.labelAddModal) opener(dom.labelAddModal);
  focusLabelAddAddress();
}

function openLabelDbDialog(options) {
  const opts = options && typeof options === "object" ? options : {};
  if (dom.labelDbSearchInput) dom.labelDbSearchInput.value = state.ui.labelDbSearchQuery || "";
  renderLabelDatabase();
  const opener = typeof opts.openDialog === "function" ? opts.openDialog : showPanelDialog;
  if (dom.labelDbModal) opener(dom.labelDbModal);
}

function maybeReturnToLabelDbAfterAdd() {
  if (!state.ui.returnToLabelDbAfterAdd) return false;
  state.ui.returnToLabelDbAfterAdd = false;
  renderLabelDatabase();
  showPanelDialog(dom.labelDbModal);
  return true;
}

function openLabelAddFromDatabase(options) {
  const opts = options && typeof options === "object" ? options : {};
  state.ui.returnToLabelDbAfterAdd = true;
  setLabelAddNetwork(LABEL_ADD_DEFAULT_NETWORK, false);
  hidePanelDialog(dom.labelDbModal);
  const opener = typeof opts.openDialog === "function" ? opts.openDialog : showPanelDialog;
  if (dom.labelAddModal) opener(dom.labelAddModal);
  focusLabelAddAddress();
}

// =============================================================================================
// Refresh of everything shown
// =============================================================================================

function refreshAllPanels() {
  if (isPanelDialogVisible(dom.labelDbModal)) renderLabelDatabase();
  const view = state.view;
  const has = (value) => value !== null && value !== undefined && value !== "";
  if (isPanelDialogVisible(dom.nodeContextPanel) || has(view.selectedNodeId)) refreshNodeContextPanel();
  if (isPanelDialogVisible(dom.edgeContextPanel) || has(view.selectedEdgeId)) refreshEdgeContextPanel();
  if (isPanelDialogVisible(dom.elementContextPanel) || has(view.selectedElementId)) refreshElementContextPanel();
  if (typeof refreshTimeRangeLabel === "function") refreshTimeRangeLabel();
  const traceDialog = typeof document !== "undefined" ? dom.traceModal : null;
  const hasPaths = Array.isArray(view.tracePaths) && view.tracePaths.length > 0;
  if ((isPanelDialogVisible(traceDialog) || hasPaths) && typeof refreshTraceResultsList === "function") refreshTraceResultsList();
}
