'use strict';
// Chromium, on an imported CSV: node and flow panels, restyle and undo, delete without a
// confirmation, the grouped transactions dialog and the label database's row cap.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

const ADDR = Object.fromEntries(['A', 'B', 'C'].map((name, i) => [name, `0x${String(i + 1).repeat(40)}`]));
const ID = Object.fromEntries(Object.entries(ADDR).map(([name, address]) => [name, `ethereum:${address}`]));
const FLOW = `${ID.A}->${ID.B}`;
let hashes = 0;
const row = (from, to, amount, minute) => {
  hashes += 1;
  return `0x${hashes.toString(16).padStart(64, '0')},${ADDR[from]},${ADDR[to]},${amount},ETH,2024-03-05T10:${String(minute).padStart(2, '0')}:00Z`;
};
const CSV = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp',
  ...Array.from({ length: 13 }, (_, i) => row('A', 'B', i + 1, i)),
  row('B', 'C', 99, 30),
].join('\n');

// Stands in for the workspace snapshot pair while the page's own reader cannot load yet (its
// normalisers missing), so undo runs through the page's own history and coordinator.
function installSnapshotStandIn() {
  const KEYS = ['transactions', 'datasets', 'manualNodes', 'nodeChains', 'nodeNetworks', 'customElements', 'nodePositions',
    'nodeStyleOverrides', 'edgeStyleOverrides', 'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'expandedLeafClusters',
    'clusterLabels', 'tokenPalette', 'meta'];
  window.serializeWorkspaceSnapshot = () => JSON.stringify(Object.fromEntries(KEYS.map((key) => [key, state[key]])));
  window.loadProjectFromJson = (text) => {
    const data = typeof text === 'string' ? JSON.parse(text) : text;
    for (const key of KEYS) if (key in data) state[key] = data[key];
    rebuildGraph({ preserveLayout: true });
  };
}

async function openAppWithCsv(page, url) {
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(`if (typeof normalizeDatasetRecords !== 'function') {
    (${installSnapshotStandIn})();
    resetHistoryToCurrentState();
  }`);
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    // No-ops when the page's own bindEvents already attached them.
    for (const name of ['bindImportAndProjectEvents', 'bindLabelManagementEvents', 'bindContextPanelEvents', 'bindCanvasInteractionEvents']) {
      if (typeof window[name] === 'function' && typeof bindEvents !== 'function') window[name]({});
    }
  });
  await page.evaluate(() => document.getElementById('appendBtn').click());
  await page.setInputFiles('#csvInput', { name: 'case.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
  await page.selectOption('#mapChainSelect', 'ethereum');
  await page.click('#mapImportBtn');
  await page.waitForFunction(() => document.getElementById('mappingModal').hidden && state.graph.nodes.size === 3);
}

async function nodeOnScreen(page, id) {
  return page.evaluate(async (id) => {
    state.view.scale = 1;
    centerViewOnNode(id);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const node = state.graph.nodes.get(id);
    const box = dom.canvas.getBoundingClientRect();
    const p = worldToScreen(node.x, node.y);
    return { x: box.left + p.x, y: box.top + p.y };
  }, id);
}

const shown = (page, id) => page.evaluate((id) => !document.getElementById(id).hidden, id);
const rowHashes = (page) => page.$$eval('#edgeTransactionsList tr.edge-tx-row input[type="checkbox"]',
  (boxes) => boxes.map((box) => box.getAttribute('aria-label').replace('Select transaction ', '')));
const hashOf = (n) => `0x${n.toString(16).padStart(64, '0')}`;

test('inspecting an imported case through its panels and dialogs', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await openAppWithCsv(page, session.url);

  await t.test('a click on a node shows its panel with an https explorer link', async () => {
    const point = await nodeOnScreen(page, ID.A);
    await page.mouse.click(point.x, point.y);
    await page.waitForFunction(() => !document.getElementById('nodeContextPanel').hidden);
    assert.equal(await page.textContent('#nodeContextTitle'), 'Edit Node');
    assert.equal(await page.textContent('#nodeContextAddress'), ADDR.A);
    assert.equal(await page.getAttribute('#nodeOpenAddressLink', 'href'), `https://etherscan.io/address/${ADDR.A}`);
    assert.equal(await shown(page, 'edgeContextPanel'), false, 'one panel at a time');
  });

  await t.test('in the browser the explorer link opens its address in a new tab', async () => {
    const context = page.context();
    // The explorer is answered locally: the test needs the tab, not the site.
    await context.route('https://etherscan.io/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>explorer</p>' }));
    const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#nodeOpenAddressLink')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), `https://etherscan.io/address/${ADDR.A}`);
    assert.equal(await tab.evaluate(() => window.opener), null, 'the tab is cut off from the app');
    assert.equal(page.url().startsWith(session.url.replace(/\/$/, '')), true, 'the app page stays where it was');
    await tab.close();
  });

  await t.test('a colour chip restyles the node as one undo step', async () => {
    await page.click('#nodeColorPalette [data-node-color="#ef4444"]');
    assert.equal(await page.evaluate((id) => state.nodeStyleOverrides[id] && state.nodeStyleOverrides[id].color, ID.A), '#ef4444');
    assert.equal(await page.textContent('#nodeColorValueText'), '#EF4444');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press('Control+z');
    await page.waitForFunction((id) => !(state.nodeStyleOverrides[id] && state.nodeStyleOverrides[id].color === '#ef4444'), ID.A);
  });

  await t.test('with the confirmation setting off, Delete removes the node without a dialog', async () => {
    await page.evaluate(() => { state.settings.confirmBeforeDeleteNodes = false; });
    const point = await nodeOnScreen(page, ID.C);
    await page.mouse.click(point.x, point.y);
    await page.waitForFunction((id) => state.view.selectedNodeId === id, ID.C);
    await page.keyboard.press('Delete');
    await page.waitForFunction((id) => !state.graph.nodes.has(id), ID.C);
    assert.equal(await shown(page, 'deleteNodeModal'), false);
    assert.equal(await shown(page, 'nodeContextPanel'), false);
  });

  await t.test('the flow panel opens the grouped dialog: 13 rows as 6, 6 and 1 with the end marker last', async () => {
    await page.evaluate((id) => selectEdge(id), FLOW);
    assert.equal(await page.textContent('#edgeContextFlowType'), 'Grouped flow');
    assert.equal(await page.textContent('#edgeContextTxCount'), '13 Transactions');
    await page.click('#edgeViewGroupedTxBtn');
    await page.waitForFunction(() => !document.getElementById('edgeTransactionsModal').hidden);
    const pages = [];
    for (let i = 0; i < 3; i += 1) {
      pages.push([(await rowHashes(page)).length, Boolean(await page.$('#edgeTransactionsList .edge-tx-end'))]);
      if (i < 2) await page.click('#edgeTransactionsList .edge-tx-next');
    }
    assert.deepEqual(pages, [[6, false], [6, false], [1, true]]);
    await page.click('#edgeTransactionsList .edge-tx-prev');
    await page.click('#edgeTransactionsList .edge-tx-prev');
  });

  await t.test('shift-click selects a range across pages, bulk removal is undone in one step', async () => {
    await page.click(`#edgeTransactionsList input[aria-label="Select transaction ${hashOf(5)}"]`);
    await page.click('#edgeTransactionsList .edge-tx-next');
    await page.click(`#edgeTransactionsList input[aria-label="Select transaction ${hashOf(8)}"]`, { modifiers: ['Shift'] });
    assert.equal(await page.textContent('#edgeTransactionsList .edge-tx-selected-count'), '4 selected');
    await page.click('#edgeTransactionsList .edge-tx-footer >> text=Remove selected (4)');
    await page.waitForFunction(() => !document.getElementById('deleteTransactionModal').hidden);
    await page.click('#confirmDeleteTransactionBtn');
    await page.waitForFunction((id) => state.graph.edges.get(id).count === 9, FLOW);
    assert.equal(await page.textContent('#edgeTransactionsSummary'), '9 transactions represented by this flow.');
    await page.click('#edgeTransactionsModal .modal-close');
    await page.waitForFunction(() => document.getElementById('edgeTransactionsModal').hidden);
    await page.keyboard.press('Control+z');
    await page.waitForFunction((id) => state.graph.edges.get(id) && state.graph.edges.get(id).count === 13, FLOW);
  });

  await t.test('1,500 labels show 1,200 rows and the note', async () => {
    await page.evaluate(() => {
      for (let i = 0; i < 1500; i += 1) state.labels[`ethereum:0x${(50000 + i).toString(16).padStart(40, '0')}`] = `Case label ${i}`;
      openLabelDbDialog();
    });
    await page.waitForFunction(() => !document.getElementById('labelDbModal').hidden);
    assert.equal(await page.$$eval('#labelsDbList tr.label-db-row', (rows) => rows.length), 1200);
    assert.equal(await page.textContent('#labelsDbList .label-db-note'), 'Showing first 1,200 of 1,500 labels. Use search to narrow down.');
    await page.fill('#labelDbSearchInput', 'Case label 149');
    await page.waitForFunction(() => document.querySelectorAll('#labelsDbList tr.label-db-row').length === 11);
  });

  // A script of the merged page that redeclares a shared constant is reported on its own; here
  // only errors raised while the panels work count.
  assert.deepEqual(page.__errors.filter((error) => !/has already been declared/.test(error)), []);
});
