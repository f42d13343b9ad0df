'use strict';
// The label database (network of an entry, search, filter, sort, row cap, selections, removal)
// and manual label entry with its overwrite question.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanelsPage, makeTx, addr } = require('./helpers/panels-page');

const plain = (value) => JSON.parse(JSON.stringify(value));
const BTC = 'bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq';
const TRON = 'TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf';

function labelPage() {
  const page = loadPanelsPage();
  page.setTransactions([makeTx(1, 1, 2)]);
  page.fn('bindContextPanelEvents')({});
  page.fn('bindLabelManagementEvents')({});
  page.shownLabels = () => [...page.$('labelsDbList').querySelectorAll('tr.label-db-row .label-db-label')].map((cell) => cell.textContent);
  page.open = () => page.fn('openLabelDbDialog')();
  return page;
}

test('entry network of an identity', () => {
  const page = labelPage();
  const meta = page.fn('getLabelDbEntryNetworkMeta');
  const cases = [
    [`base:${addr(1)}`, 'base', 'Base'],
    [`ethereum:${addr(1)}`, 'ethereum', 'Ethereum'],
    [addr(1), 'unknown', 'Unspecified (legacy)'],
    [`evm:${addr(1)}`, 'unknown', 'Unspecified (legacy)'],
    [BTC, 'bitcoin', 'Bitcoin'],
    [`tron:${TRON}`, 'tron', 'Tron'],
    ['', 'unknown', 'Unknown'],
    ['not an address at all', 'unknown', 'Unknown'],
  ];
  for (const [identity, key, label] of cases) {
    const result = meta(identity);
    assert.deepEqual([result.key, result.label], [key, label], identity);
    assert.match(result.classKey, /^[a-z0-9_-]+$/);
  }
});

test('search, network filter and sorting; a bare 0x address is found under "unknown", not "ethereum"', () => {
  const page = labelPage();
  Object.assign(page.state.labels, {
    [addr(1)]: 'Legacy wallet',
    [`ethereum:${addr(2)}`]: 'wallet 10',
    [`ethereum:${addr(3)}`]: 'Wallet 9',
    [`bsc:${addr(4)}`]: 'Zeta',
    [`bitcoin:${BTC}`]: 'Cold storage',
  });
  page.open();
  assert.deepEqual(page.shownLabels(), ['Cold storage', 'Legacy wallet', 'Wallet 9', 'wallet 10', 'Zeta'], 'numeric, case-insensitive');
  const filter = (value) => {
    page.$('labelDbNetworkFilterSelect').value = value;
    page.$('labelDbNetworkFilterSelect').dispatchEvent(new page.window.Event('change', { bubbles: true }));
    return page.shownLabels();
  };
  assert.deepEqual(filter('unknown'), ['Legacy wallet']);
  assert.deepEqual(filter('ethereum'), ['Wallet 9', 'wallet 10']);
  assert.equal(page.$('labelDbTable').classList.contains('is-network-filtered'), true);
  assert.equal(page.$('labelDbNetworkFilterBtn').textContent, 'Ethereum', 'the picker shows the chosen network');
  filter('all');
  page.doc.querySelector('[data-label-db-sort="network"]').click();
  // Bitcoin, BNB Smart Chain, Ethereum, Unspecified; equal networks by identity.
  assert.deepEqual(page.shownLabels(), ['Cold storage', 'Zeta', 'wallet 10', 'Wallet 9', 'Legacy wallet']);
  page.doc.querySelector('[data-label-db-sort="network"]').click();
  assert.equal(page.state.ui.labelDbSortDir, 'desc');
  assert.equal(page.doc.querySelector('[data-label-db-sort="network"]').getAttribute('aria-label'), 'Network, descending');
  assert.deepEqual(filter('bsc'), ['Zeta'], 'a network filter turns network sorting into label sorting');
  assert.equal(page.doc.querySelector('[data-label-db-sort="label"]').classList.contains('is-active'), true);
  filter('all');
  page.state.ui.labelDbSearchQuery = 'ETHER';
  page.fn('renderLabelDatabase')();
  assert.equal(page.shownLabels().length, 2, 'the network label is searched too');
  page.state.ui.labelDbSearchQuery = 'nothing matches';
  page.fn('renderLabelDatabase')();
  assert.equal(page.$('labelsDbList').textContent, 'No matching labelsAdjust the search or filter to see more labels.');
  assert.equal(page.$('labelDbSelectAllCheckbox').disabled, true);
});

test('search input waits for a 90 ms pause before redrawing', async () => {
  const page = labelPage();
  page.state.labels[`ethereum:${addr(2)}`] = 'Alpha';
  page.state.labels[`ethereum:${addr(3)}`] = 'Beta';
  page.open();
  const input = page.$('labelDbSearchInput');
  input.value = 'bet';
  input.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  assert.equal(page.shownLabels().length, 2, 'not yet');
  const deadline = Date.now() + 2000;
  while (page.shownLabels().length !== 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(page.shownLabels(), ['Beta']);
  assert.equal(page.state.ui.labelDbSearchQuery, 'bet');
});

test('1,500 labels show 1,200 rows with the note, and the rows are the first of the true order', () => {
  const page = labelPage();
  // Inserted in reverse, so map order and sorted order differ.
  for (let i = 1500; i >= 1; i -= 1) page.state.labels[`ethereum:${addr(10000 + i)}`] = `Label ${i}`;
  page.open();
  const rows = page.shownLabels();
  assert.equal(rows.length, 1200);
  assert.equal(page.$('labelsDbList').querySelector('.label-db-note').textContent,
    'Showing first 1,200 of 1,500 labels. Use search to narrow down.');
  assert.equal(rows[0], 'Label 1');
  assert.equal(rows[1199], 'Label 1200');
  assert.equal(page.$('labelDbMyCount').textContent, '1,500');
});

test('selections per tab: select-all takes the shown rows, survives a cleared query half-checked', () => {
  const page = labelPage();
  Object.assign(page.state.labels, { [`ethereum:${addr(2)}`]: 'Alpha', [`ethereum:${addr(3)}`]: 'Beta', [`ethereum:${addr(4)}`]: 'Alpine' });
  page.state.csvLabels[`ethereum:${addr(5)}`] = 'Imported one';
  page.state.ui.labelDbSearchQuery = 'alp';
  page.open();
  const all = page.$('labelDbSelectAllCheckbox');
  all.checked = true;
  all.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.deepEqual(plain(page.fn('getLabelDbSelectedAddresses')('my')).sort(), [`ethereum:${addr(2)}`, `ethereum:${addr(4)}`]);
  page.state.ui.labelDbSearchQuery = '';
  page.fn('renderLabelDatabase')();
  assert.equal(all.checked, false);
  assert.equal(all.indeterminate, true);
  assert.equal(page.$('labelDbRemoveAllBtn').textContent, 'Remove Selected (2)');
  page.$('labelDbImportedTabBtn').click();
  assert.equal(page.$('labelDbRemoveAllBtn').hidden, true, 'the imported tab has its own selection');
  assert.equal(page.$('labelDbAddLabelBtn').hidden, true);
  page.$('labelDbMyTabBtn').dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'End', bubbles: true }));
  assert.equal(page.state.ui.labelDbTab, 'imported');
  page.$('labelDbImportedTabBtn').dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Home', bubbles: true }));
  assert.equal(page.state.ui.labelDbTab, 'my');
  delete page.state.labels[`ethereum:${addr(2)}`];
  assert.deepEqual(plain(page.fn('getLabelDbSelectedAddresses')('my')), [`ethereum:${addr(4)}`], 'stale entries drop out');
});

test('removal: a single row asks first; selected rows go after confirmation and node labels follow', () => {
  const page = labelPage();
  Object.assign(page.state.labels, { [`ethereum:${addr(1)}`]: 'Sender', [`ethereum:${addr(2)}`]: 'Receiver', [`ethereum:${addr(3)}`]: 'Other' });
  page.fn('rebuildGraph')({ preserveLayout: true });
  page.open();
  page.$('labelsDbList').querySelector(`[data-label-remove="ethereum:${addr(3)}"]`).click();
  assert.equal(page.$('clearLabelsModal').hidden, false, 'a single removal asks first');
  assert.equal(page.$('clearLabelsMessage').textContent, 'This will remove the label "Other" for 0x0000...0003.');
  page.$('cancelClearLabelsBtn').click();
  assert.equal(page.state.labels[`ethereum:${addr(3)}`], 'Other');
  page.$('labelsDbList').querySelector(`[data-label-remove="ethereum:${addr(3)}"]`).click();
  page.$('confirmClearLabelsBtn').click();
  assert.equal(page.state.labels[`ethereum:${addr(3)}`], undefined);
  assert.equal(page.lastStatus(), 'Label removed for 0x0000...0003.');

  page.fn('setLabelDbEntrySelected')('my', `ethereum:${addr(1)}`, true);
  page.fn('setLabelDbEntrySelected')('my', `ethereum:${addr(2)}`, true);
  page.fn('renderLabelDatabase')();
  page.$('labelDbRemoveAllBtn').click();
  assert.equal(page.$('clearLabelsMessage').textContent, 'This will remove 2 selected labels from My Labels.');
  page.$('confirmClearLabelsBtn').click();
  assert.equal(page.lastStatus(), 'Removed 2 selected labels from My Labels.');
  assert.deepEqual(Object.keys(page.state.labels), []);
  assert.equal(page.state.graph.nodes.get(`ethereum:${addr(1)}`).userLabel, '');
  assert.equal(page.$('labelsDbList').textContent, 'No labels saved yetAdd a label manually or import labels to get started.');
  page.state.ui.labelDbTab = 'imported';
  page.fn('requestRemoveSelectedLabels')();
  assert.equal(page.lastStatus(), 'Select labels before removing them.');
});

test('label texts from imported data are drawn as text', () => {
  const page = labelPage();
  page.state.csvLabels[`ethereum:${addr(9)}`] = '<img src=x onerror=alert(1)>';
  page.state.ui.labelDbTab = 'imported';
  page.open();
  assert.equal(page.$('labelsDbList').querySelector('img'), null);
  assert.deepEqual(page.shownLabels(), ['<img src=x onerror=alert(1)>']);
});

test('manual labels: duplicate question names every other holder in the same network', () => {
  const page = labelPage();
  Object.assign(page.state.labels, {
    [`base:${addr(2)}`]: 'wallet a',
    [`ethereum:${addr(3)}`]: 'Wallet A',
  });
  page.state.csvLabels[`base:${addr(4)}`] = 'WALLET A';
  page.state.csvLabels[`base:${addr(5)}`] = 'Wallet A ';
  const enter = (address, text, network) => {
    page.$('newLabelNetworkSelect').value = network;
    page.$('newLabelAddressInput').value = address;
    page.$('newLabelTextInput').value = text;
    page.$('newLabelSaveBtn').click();
  };
  enter(addr(1), '', 'base');
  assert.equal(page.lastStatus(), 'Enter a label text.');
  enter('', 'Wallet A', 'base');
  assert.equal(page.lastStatus(), 'Enter an address for the new label.');
  enter(addr(1), 'Wallet A', 'base');
  assert.equal(page.$('duplicateLabelModal').hidden, false);
  assert.equal(page.$('duplicateLabelMessage').textContent,
    'Label "Wallet A" already exists at 0x0000...0002 and 2 other addresses. Overwrite it?');
  page.$('confirmDuplicateLabelBtn').click();
  assert.deepEqual(plain(page.state.labels), { [`ethereum:${addr(3)}`]: 'Wallet A', [`base:${addr(1)}`]: 'Wallet A' },
    'the other Base holders lose the label in both maps; Ethereum keeps its own');
  assert.deepEqual(plain(page.state.csvLabels), {});
  assert.equal(page.state.nodeChains[`base:${addr(1)}`], 'evm');
  assert.equal(page.state.nodeNetworks[`base:${addr(1)}`], 'base');
  assert.equal(page.lastStatus(), 'Label saved for 0x0000...0001.');
  assert.equal(page.$('newLabelAddressInput').value, '');
  assert.equal(page.$('newLabelNetworkSelect').value, 'bitcoin');

  page.state.labels[`base:${addr(7)}`] = 'Solo';
  enter(addr(8), 'solo', 'base');
  assert.equal(page.$('duplicateLabelMessage').textContent, 'Label "solo" already exists at 0x0000...0007. Overwrite it?');
  page.$('cancelDuplicateLabelBtn').click();
  assert.equal(page.state.ui.pendingDuplicateLabelData, null);
  assert.equal(page.state.labels[`base:${addr(8)}`], undefined);
  enter(addr(8), 'Solo', 'ethereum');
  assert.equal(page.state.labels[`ethereum:${addr(8)}`], 'Solo', 'another network is no duplicate');
});

test('add panel: network tiles, address placeholder and the way back to the database', () => {
  const page = labelPage();
  page.open();
  page.$('labelDbAddLabelBtn').click();
  assert.equal(page.$('labelDbModal').hidden, true);
  assert.equal(page.$('labelAddModal').hidden, false);
  const tiles = [...page.doc.querySelectorAll('.network-tile')];
  assert.deepEqual(tiles.map((tile) => tile.textContent), ['BTC', 'ETH', 'SOL', 'TRX', 'XRP', 'ARB', 'BSC', 'OP', 'POL', 'BASE']);
  assert.equal(page.$('newLabelAddressInput').placeholder, 'bc1...');
  const tile = (i) => page.doc.querySelectorAll('.network-tile')[i];
  tile(3).click();
  assert.equal(page.$('newLabelNetworkSelect').value, 'tron');
  assert.equal(page.$('newLabelAddressInput').placeholder, 'T...');
  assert.deepEqual([...page.doc.querySelectorAll('.network-tile')].map((t) => t.tabIndex), [-1, -1, -1, 0, -1, -1, -1, -1, -1, -1]);
  tile(3).dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
  assert.equal(page.$('newLabelNetworkSelect').value, 'xrp');
  assert.equal(page.doc.activeElement, tile(4), 'the focus follows');
  tile(4).dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'End', bubbles: true }));
  assert.equal(page.$('newLabelAddressInput').placeholder, '0x...');
  page.$('labelAddModal').querySelector('[data-close-dialog]').click();
  assert.equal(page.$('labelAddModal').hidden, true);
  assert.equal(page.$('labelDbModal').hidden, false, 'closing the panel returns to the database');
  assert.equal(page.state.ui.returnToLabelDbAfterAdd, false);
});

test('a network select tells the style sheet its network, on itself and its drop-down', () => {
  const { loadScripts } = require('./helpers/load-scripts');
  const page = loadScripts(['events/bind-label-management-events'], {
    dom: true,
    html: '<div class="custom-select"><select id="net"><option value="">Unknown</option><option value="Tron">Tron</option></select></div>',
  });
  const select = page.window.document.getElementById('net');
  const sync = page.fn('syncNetworkSelectVisual');
  select.value = 'Tron';
  assert.equal(sync(select), true);
  assert.equal(select.getAttribute('data-network'), 'tron');
  assert.equal(select.parentElement.getAttribute('data-network'), 'tron');
  select.value = '';
  sync(select);
  assert.equal(select.hasAttribute('data-network'), false);
  assert.equal(sync(null), false);
});

test('a node renamed with the label list open shows in it at once; with the list closed, once it opens', () => {
  for (const listOpen of [true, false]) {
    const page = labelPage();
    if (listOpen) page.open();
    const node = [...page.state.graph.nodes.keys()][0];
    page.fn('selectNode')(node);
    page.fn('openNodeLabelEditor')();
    page.$('nodeLabelModalInput').value = 'Renamed wallet';
    page.fn('saveNodeLabelEditorChanges')();
    if (!listOpen) {
      assert.equal(page.$('labelDbModal').hidden, true, 'the list stays closed');
      page.open();
    }
    assert.deepEqual(page.shownLabels(), ['Renamed wallet'], `list ${listOpen ? 'open' : 'opened after'}`);
  }
});
