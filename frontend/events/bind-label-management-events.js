"use strict";
// Listeners of the label database and the add-label panel, and the two network pickers that
// stand in for their native selects: a drop-down (the database's network filter) and a row of
// radio tiles (the add panel's network).

const NETWORK_TILE_ORDER = Object.freeze(["bitcoin", "ethereum", "solana", "tron", "xrp", "arbitrum", "bsc", "optimism", "polygon", "base"]);
const NETWORK_TILE_SYMBOLS = Object.freeze({
  bitcoin: "BTC", ethereum: "ETH", solana: "SOL", tron: "TRX", xrp: "XRP", arbitrum: "ARB", bsc: "BSC", optimism: "OP",
  polygon: "POL", base: "BASE", auto: "AUTO", none: "UNK",
});
const NETWORK_ICON_FILES = Object.freeze({
  all: "all.svg", auto: "auto.svg", none: "auto.svg", bitcoin: "bitcoin.svg", ethereum: "ethereum.svg", base: "base.svg",
  arbitrum: "arbitrum.svg", optimism: "optimism.svg", polygon: "polygon.svg", bsc: "binance-smart-chain.svg", tron: "tron.svg",
  solana: "solana.svg", xrp: "xrpl.svg",
});
const NETWORK_PICKER_ALIASES = Object.freeze({
  bnb: "bsc", binance: "bsc", "binance-smart-chain": "bsc", xrpl: "xrp", "xrp-ledger": "xrp",
});

// Network picker records by their select.
const networkPickerRecords = new Map();

function networkPickerKey(value) {
  const text = String(value ?? "").trim().toLowerCase();
  if (text === "auto") return "auto";
  if (!text) return "none";
  return NETWORK_PICKER_ALIASES[text] || text;
}

function networkIconSource(value) {
  const key = networkPickerKey(value);
  return `resources/icons/${NETWORK_ICON_FILES[key] || "auto.svg"}`;
}

function networkTileSymbol(value, optionText) {
  return NETWORK_TILE_SYMBOLS[networkPickerKey(value)] || String(optionText || value);
}

function orderNetworkTileOptions(options) {
  const known = [];
  const rest = [];
  for (const option of options) {
    if (!option.value) continue;
    const at = NETWORK_TILE_ORDER.indexOf(networkPickerKey(option.value));
    if (at >= 0) known.push([at, option]);
    else rest.push(option);
  }
  known.sort((a, b) => a[0] - b[0]);
  rest.sort((a, b) => a.text.localeCompare(b.text));
  return [...known.map((entry) => entry[1]), ...rest];
}

function announceSelectChange(select) {
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

function buildNetworkPickerIcon(value) {
  const icon = document.createElement("img");
  // The globe and the automatic glyph are drawn in black, unlike the coloured logos; the dark theme inverts them.
  const mono = ["all", "auto", "none"].includes(networkPickerKey(value));
  icon.className = mono ? "network-picker-icon is-mono" : "network-picker-icon";
  icon.src = networkIconSource(value);
  icon.alt = "";
  return icon;
}

// ---- Drop-down picker --------------------------------------------------------------------

function closeNetworkDropdowns(except) {
  for (const record of networkPickerRecords.values()) {
    if (record.kind !== "dropdown" || record === except || !record.menu) continue;
    record.menu.hidden = true;
    if (record.trigger) record.trigger.setAttribute("aria-expanded", "false");
  }
}

function rebuildNetworkDropdown(record) {
  const { select, menu } = record;
  if (!menu) return;
  menu.textContent = "";
  for (const option of Array.from(select.options)) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "network-picker-option";
    button.setAttribute("role", "option");
    button.dataset.value = option.value;
    button.append(buildNetworkPickerIcon(option.value), document.createTextNode(option.text));
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      select.value = option.value;
      announceSelectChange(select);
      closeNetworkDropdowns();
    });
    menu.appendChild(button);
  }
}

function syncNetworkDropdown(record) {
  const { select, trigger, menu } = record;
  const options = Array.from(select.options);
  const chosen = options.find((option) => option.value === select.value) || options[0];
  if (trigger) {
    trigger.textContent = "";
    if (chosen) trigger.append(buildNetworkPickerIcon(chosen.value), document.createTextNode(chosen.text));
  }
  if (menu) {
    for (const button of menu.querySelectorAll(".network-picker-option")) {
      const active = Boolean(chosen) && button.dataset.value === chosen.value;
      button.classList.toggle("is-active", active);
      button.setAttribute("aria-selected", active ? "true" : "false");
    }
  }
}

function setupNetworkDropdown(container) {
  const select = container.querySelector("select");
  if (!select || networkPickerRecords.has(select)) return;
  const record = {
    kind: "dropdown",
    select,
    trigger: container.querySelector(".network-picker-trigger"),
    menu: container.querySelector(".network-picker-menu"),
  };
  networkPickerRecords.set(select, record);
  rebuildNetworkDropdown(record);
  syncNetworkDropdown(record);
  if (record.trigger && record.menu) {
    record.trigger.addEventListener("click", (event) => {
      event.stopPropagation();
      const open = record.menu.hidden;
      closeNetworkDropdowns(record);
      record.menu.hidden = !open;
      record.trigger.setAttribute("aria-expanded", open ? "true" : "false");
    });
  }
  select.addEventListener("change", () => syncNetworkPickerSelect(select, { rebuild: true }));
}

// ---- Tile picker -------------------------------------------------------------------------

function rebuildNetworkTiles(record) {
  const { select, holder } = record;
  holder.textContent = "";
  const order = select.getAttribute("data-network-tile-picker") === "transaction" ? "transaction" : "node";
  holder.dataset.tileOrder = order;
  record.tiles = [];
  for (const option of orderNetworkTileOptions(Array.from(select.options))) {
    const tile = document.createElement("button");
    tile.type = "button";
    tile.className = "network-tile";
    tile.setAttribute("role", "radio");
    tile.dataset.value = option.value;
    tile.title = option.text;
    tile.setAttribute("aria-label", option.text);
    const symbol = document.createElement("span");
    symbol.className = "network-tile-symbol";
    symbol.textContent = networkTileSymbol(option.value, option.text);
    tile.append(buildNetworkPickerIcon(option.value), symbol);
    tile.addEventListener("click", () => {
      select.value = option.value;
      announceSelectChange(select);
    });
    holder.appendChild(tile);
    record.tiles.push(tile);
  }
}

function syncNetworkTiles(record) {
  const { select, holder, tiles } = record;
  if (!tiles.length) return;
  let chosen = tiles.find((tile) => tile.dataset.value === select.value);
  if (!chosen) {
    chosen = tiles[0];
    select.value = chosen.dataset.value;
  }
  for (const tile of tiles) {
    const active = tile === chosen;
    tile.classList.toggle("is-active", active);
    tile.setAttribute("aria-checked", active ? "true" : "false");
    tile.tabIndex = active ? 0 : -1;
  }
  holder.dataset.network = chosen.dataset.value;
}

function moveNetworkTile(record, event) {
  const tiles = record.tiles;
  const at = Math.max(0, tiles.findIndex((tile) => tile.dataset.value === record.select.value));
  let next = -1;
  if (event.key === "ArrowLeft" || event.key === "ArrowUp") next = (at - 1 + tiles.length) % tiles.length;
  else if (event.key === "ArrowRight" || event.key === "ArrowDown") next = (at + 1) % tiles.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = tiles.length - 1;
  else if (event.key === " " || event.key === "Enter") next = at;
  if (next < 0 || !tiles.length) return;
  event.preventDefault();
  record.select.value = tiles[next].dataset.value;
  announceSelectChange(record.select);
  // The change rebuilt the tiles: focus the new one.
  const target = record.tiles[next];
  if (target) target.focus();
}

function setupNetworkTilePicker(select) {
  if (networkPickerRecords.has(select)) return;
  const holder = document.createElement("div");
  holder.className = "network-tile-picker";
  holder.setAttribute("role", "radiogroup");
  holder.setAttribute("aria-label", select.getAttribute("aria-label") || "Network");
  select.insertAdjacentElement("afterend", holder);
  const record = { kind: "tiles", select, holder, tiles: [] };
  networkPickerRecords.set(select, record);
  rebuildNetworkTiles(record);
  syncNetworkTiles(record);
  holder.addEventListener("keydown", (event) => moveNetworkTile(record, event));
  select.addEventListener("change", () => syncNetworkPickerSelect(select, { rebuild: true }));
}

function syncNetworkPickerSelect(select, options) {
  const record = select ? networkPickerRecords.get(select) : null;
  if (!record) return false;
  const rebuild = Boolean(options && options.rebuild);
  if (record.kind === "tiles") {
    if (rebuild) rebuildNetworkTiles(record);
    syncNetworkTiles(record);
  } else {
    if (rebuild) rebuildNetworkDropdown(record);
    syncNetworkDropdown(record);
  }
  return true;
}

if (typeof window !== "undefined") window.syncNetworkPickerSelect = syncNetworkPickerSelect;

// Tells the style sheet which network a network select shows (its icon keys on the attribute),
// on the select and on the custom drop-down that stands in for it.
function syncNetworkSelectVisual(select) {
  if (!select || typeof select.setAttribute !== "function") return false;
  const network = String(select.value || "").trim().toLowerCase();
  const targets = [select];
  const wrapper = select.parentElement && select.parentElement.closest ? select.parentElement.closest(".custom-select") : null;
  if (wrapper) targets.push(wrapper);
  for (const target of targets) {
    if (network) target.setAttribute("data-network", network);
    else target.removeAttribute("data-network");
  }
  return true;
}

function setupNetworkPickers(root) {
  const scope = root || document;
  for (const container of scope.querySelectorAll("[data-label-network-picker]")) setupNetworkDropdown(container);
  for (const select of scope.querySelectorAll("select[data-network-tile-picker]")) setupNetworkTilePicker(select);
  document.addEventListener("click", (event) => {
    const inside = event.target && event.target.closest ? event.target.closest("[data-label-network-picker]") : null;
    if (!inside) closeNetworkDropdowns();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeNetworkDropdowns();
  });
}

// ---- Label database ----------------------------------------------------------------------

function selectLabelDbTab(tab, focus) {
  state.ui.labelDbTab = tab === "imported" ? "imported" : "my";
  renderLabelDatabase();
  const button = state.ui.labelDbTab === "imported" ? dom.labelDbImportedTabBtn : dom.labelDbMyTabBtn;
  if (focus && button) button.focus();
}

function bindLabelDbTabs() {
  const tabs = [[dom.labelDbMyTabBtn, "my"], [dom.labelDbImportedTabBtn, "imported"]];
  for (const [button, tab] of tabs) {
    if (!button) continue;
    button.addEventListener("click", () => selectLabelDbTab(tab, false));
    button.addEventListener("keydown", (event) => {
      const key = event.key;
      if (tab === "my" && (key === "ArrowRight" || key === "End")) {
        event.preventDefault();
        selectLabelDbTab("imported", true);
      } else if (tab === "my" && (key === "ArrowLeft" || key === "Home")) {
        event.preventDefault();
        selectLabelDbTab("my", true);
      } else if (tab === "imported" && (key === "ArrowLeft" || key === "Home")) {
        event.preventDefault();
        selectLabelDbTab("my", true);
      }
    });
  }
}

function bindLabelDbSearch() {
  const input = dom.labelDbSearchInput;
  if (!input) return;
  input.placeholder = "Search label or address...";
  let timer = null;
  input.addEventListener("input", () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      state.ui.labelDbSearchQuery = input.value;
      renderLabelDatabase();
    }, LABEL_DB_SEARCH_DELAY_MS);
  });
}

function bindLabelDbTable() {
  if (dom.labelDbNetworkFilterSelect) {
    dom.labelDbNetworkFilterSelect.addEventListener("change", () => {
      state.ui.labelDbNetworkFilter = dom.labelDbNetworkFilterSelect.value || "all";
      renderLabelDatabase();
    });
  }
  const head = dom.labelDbTableHead;
  if (head) {
    head.addEventListener("click", (event) => {
      const button = event.target && event.target.closest ? event.target.closest("[data-label-db-sort]") : null;
      if (!button) return;
      const key = button.getAttribute("data-label-db-sort");
      const view = readLabelDbView();
      if (key === view.sortKey) state.ui.labelDbSortDir = view.sortDir === "asc" ? "desc" : "asc";
      else {
        state.ui.labelDbSortKey = key;
        state.ui.labelDbSortDir = "asc";
      }
      renderLabelDatabase();
    });
  }
  if (dom.labelDbSelectAllCheckbox) {
    dom.labelDbSelectAllCheckbox.addEventListener("change", () => setShownLabelDbRowsSelected(dom.labelDbSelectAllCheckbox.checked));
  }
  const list = dom.labelsDbList;
  if (list) {
    list.addEventListener("change", (event) => {
      const box = event.target && event.target.closest ? event.target.closest("[data-label-select]") : null;
      if (!box) return;
      setLabelDbEntrySelected(box.getAttribute("data-label-source"), box.getAttribute("data-label-select"), box.checked);
      renderLabelDatabase();
    });
    list.addEventListener("click", (event) => {
      const button = event.target && event.target.closest ? event.target.closest("[data-label-remove]") : null;
      if (!button) return;
      requestRemoveLabelDbRow(button.getAttribute("data-label-source"), button.getAttribute("data-label-remove"));
    });
  }
  if (dom.labelDbRefreshBtn) {
    dom.labelDbRefreshBtn.addEventListener("click", () => {
      renderLabelDatabase();
      if (typeof setStatus === "function") setStatus("Label database refreshed.");
    });
  }
  if (dom.labelDbRemoveAllBtn) dom.labelDbRemoveAllBtn.addEventListener("click", () => requestRemoveSelectedLabels());
}

function bindLabelConfirmations(context) {
  const resetClear = () => (typeof context.clearPendingClearLabels === "function" ? context.clearPendingClearLabels() : resetPendingClearLabels());
  const resetDuplicate = () => (typeof context.clearPendingDuplicateLabel === "function"
    ? context.clearPendingDuplicateLabel()
    : resetPendingDuplicateLabel());
  if (dom.confirmClearLabelsBtn) dom.confirmClearLabelsBtn.addEventListener("click", () => confirmPendingClearLabels());
  if (dom.cancelClearLabelsBtn) {
    dom.cancelClearLabelsBtn.addEventListener("click", () => {
      resetClear();
      hideModal(dom.clearLabelsModal);
    });
  }
  bindDialogCloseButtons(dom.clearLabelsModal, resetClear);
  if (dom.confirmDuplicateLabelBtn) {
    dom.confirmDuplicateLabelBtn.textContent = "Overwrite";
    dom.confirmDuplicateLabelBtn.addEventListener("click", () => confirmPendingDuplicateLabel());
  }
  if (dom.cancelDuplicateLabelBtn) {
    dom.cancelDuplicateLabelBtn.addEventListener("click", () => {
      resetDuplicate();
      hideModal(dom.duplicateLabelModal);
    });
  }
  bindDialogCloseButtons(dom.duplicateLabelModal, resetDuplicate);
}

function bindLabelAddPanel(context) {
  const openDialog = typeof context.openDialog === "function" ? context.openDialog : null;
  if (dom.labelDbAddLabelBtn) dom.labelDbAddLabelBtn.addEventListener("click", () => openLabelAddFromDatabase({ openDialog }));
  const select = dom.newLabelNetworkSelect;
  if (select) {
    select.addEventListener("change", () => updateNetworkAddressPlaceholder(dom.newLabelAddressInput, select));
    select.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        saveLabelFromAddPanel();
      }
    });
    updateNetworkAddressPlaceholder(dom.newLabelAddressInput, select);
  }
  if (dom.newLabelTextInput) dom.newLabelTextInput.placeholder = "e.g. Wallet A";
  if (dom.newLabelAddressInput) {
    dom.newLabelAddressInput.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      if (dom.newLabelTextInput) dom.newLabelTextInput.focus();
    });
  }
  if (dom.newLabelTextInput) {
    dom.newLabelTextInput.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      saveLabelFromAddPanel();
    });
  }
  if (dom.newLabelSaveBtn) dom.newLabelSaveBtn.addEventListener("click", () => saveLabelFromAddPanel());
  const panel = dom.labelAddModal;
  if (panel) {
    for (const button of panel.querySelectorAll("[data-close-dialog], [data-label-add-cancel]")) {
      button.addEventListener("click", () => {
        hideModal(panel);
        maybeReturnToLabelDbAfterAdd();
      });
    }
  }
}

function bindLabelManagementEvents(context) {
  const ctx = context && typeof context === "object" ? context : {};
  setupNetworkPickers(document);
  bindLabelDbTabs();
  bindLabelDbSearch();
  bindLabelDbTable();
  bindLabelConfirmations(ctx);
  bindLabelAddPanel(ctx);
  bindDialogCloseButtons(dom.labelDbModal, () => {});
}
