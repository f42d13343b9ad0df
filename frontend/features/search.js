"use strict";
// Node search: exact ids and addresses first, then exact labels, then labels and addresses that
// contain the query. One match is selected at once; several are listed, exact ones grouped.

// Returns { matches, best }: the matching nodes in group order without repeats, and the set of
// those that are best matches (label, address or id equal to the query).
function findSearchMatches(query, nodeOrder, labelOf) {
  const text = String(query ?? "").trim();
  const matches = [];
  const best = new Set();
  if (!text) return { matches, best };
  const lower = text.toLowerCase();
  const address = typeof normalizeAddress === "function" ? String(normalizeAddress(text) || "").toLowerCase() : lower;
  const rows = [];
  for (const node of Array.isArray(nodeOrder) ? nodeOrder : []) {
    if (!node) continue;
    const id = String(node.id ?? "").toLowerCase();
    const nodeAddress = nodeAddressText(node).toLowerCase();
    const label = String(labelOf(node) || "").toLowerCase();
    rows.push({ node, id, nodeAddress, label });
  }
  const taken = new Set();
  const take = (row) => {
    if (taken.has(row.node)) return;
    taken.add(row.node);
    matches.push(row.node);
  };
  // The address of a typed identity counts as a bare address, so "ethereum:0xAB.." finds its node.
  const exactAddress = (row) => row.id === lower || row.nodeAddress === lower || (address && row.nodeAddress === address);
  for (const row of rows) if (exactAddress(row)) take(row);
  for (const row of rows) if (row.label === lower) take(row);
  for (const row of rows) if (row.label.includes(lower) || row.nodeAddress.includes(lower)) take(row);
  for (const row of rows) {
    if (taken.has(row.node) && (row.label === lower || exactAddress(row))) best.add(row.node);
  }
  return { matches, best };
}

function clearSearchResults() {
  const box = dom.searchResultsBox;
  if (box) {
    box.replaceChildren();
    box.hidden = true;
  }
  if (dom.searchResultsSection) dom.searchResultsSection.hidden = true;
  if (dom.searchResultsTitle) dom.searchResultsTitle.textContent = "Results";
}

function buildSearchResultButton(node) {
  const label = resolveNodeDisplayLabel(node);
  const address = nodeAddressText(node);
  const button = document.createElement("button");
  button.type = "button";
  button.className = "search-result-btn";
  button.setAttribute("role", "option");
  button.setAttribute("aria-selected", "false");
  button.setAttribute("data-search-node-id", String(node.id));
  button.setAttribute("aria-label", `Select ${label} ${address}`);
  button.title = address;
  const top = document.createElement("span");
  top.className = "search-result-label";
  top.textContent = label;
  const bottom = document.createElement("span");
  bottom.className = "search-result-address mono";
  bottom.textContent = shortAddress(address);
  button.append(top, bottom);
  return button;
}

function appendSearchSectionLabel(box, text) {
  const heading = document.createElement("p");
  heading.className = "search-result-section-label";
  heading.textContent = text;
  box.appendChild(heading);
}

function showSearchResults(matches, best) {
  const box = dom.searchResultsBox;
  if (dom.searchResultsTitle) {
    dom.searchResultsTitle.textContent = `Results (${matches.length} ${matches.length === 1 ? "match" : "matches"})`;
  }
  if (!box) return;
  box.replaceChildren();
  const bestList = matches.filter((node) => best.has(node));
  const others = matches.filter((node) => !best.has(node));
  if (bestList.length && others.length) {
    appendSearchSectionLabel(box, "Best matches");
    for (const node of bestList) box.appendChild(buildSearchResultButton(node));
    appendSearchSectionLabel(box, "Other matches");
    for (const node of others) box.appendChild(buildSearchResultButton(node));
  } else {
    for (const node of matches) box.appendChild(buildSearchResultButton(node));
  }
  box.hidden = false;
  if (dom.searchResultsSection) dom.searchResultsSection.hidden = false;
}

function focusSearchMatch(node) {
  selectNode(node.id);
  centerViewOnNode(node.id);
  clearSearchResults();
  if (typeof setStatus === "function") setStatus(`Selected ${resolveNodeDisplayLabel(node)}.`);
}

function performSearch(query) {
  const text = String(query ?? "").trim();
  if (!text) {
    clearSearchResults();
    return [];
  }
  const graph = state.graph;
  const order = graph && Array.isArray(graph.nodeOrder) ? graph.nodeOrder : [];
  const { matches, best } = findSearchMatches(text, order, resolveNodeDisplayLabel);
  if (!matches.length) {
    clearSearchResults();
    if (typeof setStatus === "function") setStatus(`No node found for "${text}".`);
    return matches;
  }
  if (matches.length > 1) {
    showSearchResults(matches, best);
    if (typeof setStatus === "function") setStatus(`Found ${matches.length} matching nodes. Select one from the list.`);
    return matches;
  }
  focusSearchMatch(matches[0]);
  if (dom.searchModal && typeof hideModal === "function") hideModal(dom.searchModal);
  return matches;
}

// A listed result was chosen.
function chooseSearchResult(nodeId) {
  const nodes = state.graph && state.graph.nodes;
  const node = nodes && typeof nodes.get === "function" ? nodes.get(nodeId) : null;
  if (!node) return false;
  focusSearchMatch(node);
  if (dom.searchModal && typeof hideModal === "function") hideModal(dom.searchModal);
  return true;
}
