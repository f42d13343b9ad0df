'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInteractionPage } = require('./helpers/interaction-page');

const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;
const nid = (n) => `ethereum:${addr(n)}`;
let counter = 0;
function tx(from, to, extra = {}) {
  counter += 1;
  return {
    id: `t${counter}`, from: addr(from), to: addr(to), fromAddress: addr(from), toAddress: addr(to),
    chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', tokenSymbol: 'ETH', value: 1, valueExact: '1',
    txHash: `0x${counter.toString(16).padStart(64, '0')}`, timeMs: 1700000000000 + counter * 1000, datasetId: 1, sourceType: 'csv',
    ...extra,
  };
}

// A page whose panel controls are plain objects holding a value.
function editPage(transactions) {
  const page = loadInteractionPage();
  page.state.transactions = transactions;
  page.state.datasets = [{ id: 1, name: 'd', color: '#f97316' }];
  page.eval(`for (const id of ['nodeSizeInput','nodeSizeNumber','nodeColorInput','edgeColorInput','edgeContextStatus',
    'elementStrokeColorInput','elementStrokeWidthInput','elementStrokeWidthNumber','elementFontSizeInput']) dom[id] = { value: '', textContent: '' };`);
  page.fn('rebuildGraph')({});
  page.commits.length = 0;
  return page;
}

const control = (page, id) => page.eval(`dom.${id}`);

test('colour inputs: hex colours of three or six digits, anything else refused', () => {
  const page = loadInteractionPage();
  const normalize = page.fn('normalizeStyleColorInput');
  const cases = [
    ['#3A86FF', '#3a86ff'], ['  #abc ', '#aabbcc'], ['abc', '#aabbcc'], ['#12345', ''], ['#1234567', ''],
    ['#ggg', ''], ['', ''], [null, ''], ['red', ''], ['#ABCDEF', '#abcdef'],
  ];
  for (const [input, expected] of cases) assert.equal(normalize(input), expected, String(input));
});

test('node style: colour pins size and shape; a bad colour is refused; reset pins the default size', () => {
  const page = editPage([tx(1, 2), tx(1, 2), tx(1, 2), tx(2, 3)]);
  const id = nid(1);
  page.fn('selectNode')(id);
  control(page, 'nodeSizeInput').value = '44';
  control(page, 'nodeColorInput').value = '#ABC';
  assert.equal(page.fn('applyNodeContextChanges')({ previewOnly: true }), true);
  assert.deepEqual({ ...page.state.nodeStyleOverrides[id] }, { size: 30, color: '#aabbcc', shape: 'circle' });
  assert.equal(page.commits.length, 0, 'a preview commits nothing');

  control(page, 'nodeColorInput').value = 'not a colour';
  control(page, 'nodeSizeInput').value = '12';
  assert.equal(page.fn('applyNodeContextChanges')({}), false);
  assert.equal(page.statuses.at(-1), 'Invalid node color.');
  assert.equal(page.state.nodeStyleOverrides[id].color, '#aabbcc', 'the old colour stays');
  assert.equal(page.commits.length, 0);

  control(page, 'nodeColorInput').value = '#112233';
  page.fn('applyNodeContextChanges')({});
  assert.deepEqual({ ...page.state.nodeStyleOverrides[id] }, { size: 12, color: '#112233', shape: 'circle' });
  assert.deepEqual(page.commits, [{ recordHistory: true }]);
  assert.match(page.statuses.at(-1), /^Updated node 0x0000\.\.\.0001\.$/);

  page.state.settings.defaultNodeSize = 10;
  page.fn('resetSelectedNodeStyle')();
  assert.deepEqual({ ...page.state.nodeStyleOverrides[id] }, { size: 10, shape: 'circle' });
  const node = page.state.graph.nodes.get(id);
  assert.equal(page.fn('nodeRadius')(node), 10, 'exactly the default size, not the activity size');
  assert.equal(page.commits.at(-1).recordHistory, true);
});

test('flow style: five hex digits refused, three expanded; preview only redraws; reset removes the override', () => {
  const page = editPage([tx(1, 2), tx(2, 3)]);
  const edgeId = `${nid(1)}->${nid(2)}`;
  page.fn('selectEdge')(edgeId);
  control(page, 'edgeColorInput').value = '#12345';
  assert.equal(page.fn('applyEdgeContextChanges')({}), false);
  assert.equal(page.statuses.at(-1), 'Invalid edge color.');
  assert.equal(control(page, 'edgeContextStatus').textContent, 'Invalid edge color.');
  assert.equal(page.state.edgeStyleOverrides[edgeId], undefined);

  control(page, 'edgeColorInput').value = '#F0A';
  page.fn('applyEdgeContextChanges')({ previewOnly: true });
  assert.equal(page.state.edgeStyleOverrides[edgeId].color, '#ff00aa');
  assert.equal(control(page, 'edgeContextStatus').textContent, 'Previewing transaction flow changes...');
  assert.equal(page.commits.length, 0);
  page.fn('applyEdgeContextChanges')({});
  assert.deepEqual(page.commits, [{ recordHistory: true }]);
  assert.equal(page.statuses.at(-1), 'Transaction flow color updated.');

  page.fn('resetSelectedEdgeStyle')();
  assert.equal(Object.prototype.hasOwnProperty.call(page.state.edgeStyleOverrides, edgeId), false);
  assert.equal(page.statuses.at(-1), 'Transaction flow style reset.');
});

test('deleting a flow hides every token from sender to receiver, keeps the reverse, hides orphans', async (t) => {
  await t.test('A->B of two tokens goes, B->A stays, nobody is orphaned', () => {
    const page = editPage([tx(1, 2), tx(1, 2, { token: 'USDT', tokenSymbol: 'USDT' }), tx(2, 1), tx(2, 3)]);
    const edgeId = `${nid(1)}->${nid(2)}`;
    page.fn('selectEdge')(edgeId);
    page.state.edgeStyleOverrides[edgeId] = { color: '#112233' };
    assert.equal(page.fn('deleteSelectedEdge')(), true);
    const edges = [...page.state.graph.edges.keys()];
    assert.equal(edges.includes(edgeId), false);
    assert.equal(edges.includes(`${nid(2)}->${nid(1)}`), true);
    assert.equal(page.state.edgeStyleOverrides[edgeId], undefined);
    assert.deepEqual(Object.keys(page.state.hiddenNodes), []);
    assert.equal(page.statuses.at(-1), 'Removed selected transaction flow.');
    assert.equal(page.state.view.selectedEdgeId, null);
    assert.equal(page.commits.at(-1).recordHistory, true, 'the rebuild records one undo step');
  });

  await t.test('the last flow of a node hides the node and names it; its chain and style stay for a restore', () => {
    const page = editPage([tx(1, 2), tx(2, 3)]);
    page.state.nodeChains[nid(1)] = 'evm';
    page.state.nodeNetworks[nid(1)] = 'ethereum';
    page.state.nodeStyleOverrides[nid(1)] = { size: 20, color: '#112233', shape: 'star' };
    page.state.view.selectedNodeId = nid(3);
    page.fn('deleteSelectedEdge')(`${nid(1)}->${nid(2)}`);
    assert.deepEqual(Object.keys(page.state.hiddenNodes), [nid(1)]);
    assert.equal(page.state.hiddenNodes[nid(1)].reason, 'unreferenced-after-edge-delete');
    assert.equal(page.statuses.at(-1), 'Removed transaction flow. Removed unreferenced node(s): 0x0000...0001.');
    assert.equal(page.state.graph.nodes.has(nid(1)), false);
    assert.equal(page.state.nodeChains[nid(1)], 'evm');
    assert.equal(page.state.nodeNetworks[nid(1)], 'ethereum');
    assert.deepEqual({ ...page.state.nodeStyleOverrides[nid(1)] }, { size: 20, color: '#112233', shape: 'star' });
    assert.equal(page.state.view.selectedNodeId, nid(3), 'a selected node stays selected');
  });

  await t.test('a time filter or a zero amount does not make a flow vanish for good', () => {
    const page = editPage([tx(1, 2), tx(1, 3, { valueExact: '0', value: 0 })]);
    page.fn('deleteSelectedEdge')(`${nid(1)}->${nid(2)}`);
    assert.deepEqual(Object.keys(page.state.hiddenNodes), [nid(2)], '1 still sends a zero transfer to 3');
  });

  await t.test('a collapsed cluster flow is refused', () => {
    const page = editPage([tx(1, 2)]);
    page.state.graph.nodes.get(nid(2)).virtual = true;
    assert.equal(page.fn('deleteSelectedEdge')(`${nid(1)}->${nid(2)}`), false);
    assert.equal(page.statuses.at(-1), 'Cannot delete collapsed cluster edges. Disable leaf collapse first.');
    assert.deepEqual(Object.keys(page.state.hiddenEdgeRules), []);
  });
});

test('a node hidden by either road keeps its entries where they were: those maps read as before', () => {
  const kept = ['manualNodes', 'nodeChains', 'nodeNetworks', 'nodeStyleOverrides'];
  // [road, the node it hides, the action]: node 1 is first in every map, so an entry taken out
  // and put back would move.
  const roads = [
    ['delete the node', nid(1), (page) => page.fn('deleteSelectedNode')(nid(1))],
    ['delete its last flow', nid(1), (page) => page.fn('deleteSelectedEdge')(`${nid(1)}->${nid(2)}`)],
  ];
  for (const [road, hidden, act] of roads) {
    const page = editPage([tx(1, 2), tx(2, 3), tx(3, 4)]);
    for (const n of [1, 2, 3, 4]) {
      page.state.nodeChains[nid(n)] = 'evm';
      page.state.nodeNetworks[nid(n)] = 'ethereum';
      page.state.nodeStyleOverrides[nid(n)] = { size: 10 + n };
    }
    page.state.manualNodes[nid(1)] = { address: addr(1) };
    page.state.manualNodes[nid(4)] = { address: addr(4) };
    page.fn('rebuildGraph')({});
    const before = kept.map((name) => JSON.stringify(page.state[name]));
    assert.ok(page.state.nodePositions[hidden], `${road}: the node had a stored position`);
    act(page);
    assert.ok(page.state.hiddenNodes[hidden], `${road}: hidden`);
    assert.equal(page.state.graph.nodes.has(hidden), false, road);
    assert.deepEqual(kept.map((name) => JSON.stringify(page.state[name])), before, `${road}: the same texts, in the same order`);
    assert.equal(page.state.nodePositions[hidden], undefined, `${road}: its position goes`);
  }
});

test('deleting a node hides it with its entries kept; helper nodes are refused', () => {
  const page = editPage([tx(1, 2), tx(2, 3)]);
  page.state.manualNodes[nid(4)] = { address: addr(4) };
  page.state.nodeChains[nid(4)] = 'evm';
  page.fn('rebuildGraph')({});
  page.fn('selectNode')(nid(4));
  assert.equal(page.fn('deleteSelectedNode')(), true);
  assert.equal(page.state.graph.nodes.has(nid(4)), false);
  assert.equal(page.state.hiddenNodes[nid(4)].reason, 'user-delete');
  assert.ok(page.state.manualNodes[nid(4)], 'the hand-made node keeps its record');
  assert.equal(page.state.nodeChains[nid(4)], 'evm');
  assert.equal(page.statuses.at(-1), 'Deleted node 0x0000...0004 from view.');
  assert.deepEqual([page.state.view.selectedNodeId, page.state.view.selectedEdgeId], [null, null]);

  delete page.state.hiddenNodes[nid(4)];
  page.fn('rebuildGraph')({});
  assert.equal(page.state.graph.nodes.has(nid(4)), true, 'restoring brings it back');

  page.state.graph.nodes.get(nid(2)).virtual = true;
  assert.equal(page.fn('deleteSelectedNode')(nid(2)), false);
  assert.equal(page.statuses.at(-1), 'Virtual helper nodes cannot be deleted.');
});
