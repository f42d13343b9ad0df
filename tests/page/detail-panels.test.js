'use strict';
// The node, flow and element panels drawn from the selection, their controls, delete requests
// and the clipboard commands.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanelsPage, makeTx, addr } = require('./helpers/panels-page');

const nid = (n) => `ethereum:${addr(n)}`;
const eid = (a, b) => `${nid(a)}->${nid(b)}`;

function panelsWithGraph(options) {
  const page = loadPanelsPage(options);
  page.setTransactions([
    makeTx(1, 1, 2), makeTx(2, 1, 2, { timeMs: 1700000600000 }), makeTx(3, 2, 3, { txHash: '' }),
    makeTx(4, 3, 4), makeTx(5, 3, 4, { value: 0, valueExact: '0' }),
  ]);
  page.fn('bindContextPanelEvents')({});
  page.fn('bindLabelManagementEvents')({});
  return page;
}

test('node panel: title, address, explorer link, style controls; a stored rectangle shows as square', () => {
  const page = panelsWithGraph();
  page.state.nodeStyleOverrides[nid(2)] = { shape: 'rectangle', size: 17.4, color: '#ef4444' };
  page.fn('selectNode')(nid(2));
  assert.equal(page.$('nodeContextPanel').hidden, false);
  assert.equal(page.$('nodeContextTitle').textContent, 'Edit Node');
  assert.equal(page.$('nodeContextAddress').textContent, addr(2));
  const link = page.$('nodeOpenAddressLink');
  assert.equal(link.hidden, false);
  assert.equal(link.getAttribute('href'), `https://etherscan.io/address/${addr(2)}`);
  const active = [...page.doc.querySelectorAll('#nodeShapeButtons .is-active')].map((b) => b.getAttribute('data-node-shape'));
  assert.deepEqual(active, ['square']);
  assert.equal(page.fn('getNodeContextSelectedShape')(), 'square');
  assert.deepEqual([page.$('nodeSizeInput').value, page.$('nodeSizeNumber').value, page.$('nodeSizeValuePill').textContent], ['17', '17', '17']);
  assert.equal(page.$('nodeColorValueText').textContent, '#EF4444');
  assert.ok(page.doc.querySelector('[data-node-color="#ef4444"]').classList.contains('is-active'));
  assert.equal(page.$('nodeEditLabelBtn').title, 'Edit node label');
  page.fn('clearSelection')();
  assert.equal(page.$('nodeContextPanel').hidden, true);
  assert.equal(page.$('nodeContextAddress').textContent, '-');
});

test('node panel controls preview on input and commit one undo step on change', () => {
  const page = panelsWithGraph();
  page.fn('selectNode')(nid(1));
  page.commits.length = 0;
  const slider = page.$('nodeSizeInput');
  slider.value = '22';
  slider.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  assert.equal(page.state.nodeStyleOverrides[nid(1)].size, 22);
  assert.equal(page.commits.length, 0, 'a preview records nothing');
  slider.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.deepEqual(page.commits.map((c) => c.recordHistory), [true]);
  const number = page.$('nodeSizeNumber');
  number.value = '99';
  number.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.equal(page.state.nodeStyleOverrides[nid(1)].size, 30, 'the number field clamps to 30');
  assert.equal(slider.value, '30');
  page.doc.querySelector('[data-node-shape="star"]').click();
  assert.equal(page.state.nodeStyleOverrides[nid(1)].shape, 'star');
  page.doc.querySelector('[data-node-color="#10b981"]').click();
  assert.equal(page.state.nodeStyleOverrides[nid(1)].color, '#10b981');
  assert.equal(page.commits.length, 4, 'shape and colour chips commit at once');
});

test('flow panel: kicker and count agree, hash, explorer link, endpoints, amount and date', () => {
  const page = panelsWithGraph();
  const cases = [
    { edge: eid(1, 2), kicker: 'Grouped flow', count: '2 Transactions', hashHidden: true, hash: 'multiple', amount: '2 ETH',
      time: '14.11.2023 22:13 UTC - 14.11.2023 22:23 UTC', link: false },
    { edge: eid(2, 3), kicker: 'Transaction flow', count: '1 Transaction', hashHidden: false, hash: 'No tx hash available', amount: '1 ETH',
      time: '14.11.2023 22:13 UTC', link: false },
    // Two rows, one of them a zero-amount transfer: both texts count the one listed row.
    { edge: eid(3, 4), kicker: 'Transaction flow', count: '1 Transaction', hashHidden: false, hash: `0x${(4).toString(16).padStart(64, '0')}`,
      amount: '1 ETH', time: '14.11.2023 22:13 UTC', link: true },
  ];
  for (const expected of cases) {
    page.fn('selectEdge')(expected.edge);
    const text = (id) => page.$(id).textContent;
    assert.equal(page.$('edgeContextPanel').hidden, false);
    assert.equal(text('edgeContextFlowType'), expected.kicker, expected.edge);
    assert.equal(text('edgeContextTxCount'), expected.count, expected.edge);
    assert.equal(page.$('edgeContextHashSection').hidden, expected.hashHidden, expected.edge);
    assert.equal(text('edgeContextHash'), expected.hash, expected.edge);
    assert.equal(text('edgeContextAmount'), expected.amount, expected.edge);
    assert.equal(text('edgeContextTime'), expected.time, expected.edge);
    assert.equal(page.$('edgeOpenHashLink').hidden, !expected.link, expected.edge);
    assert.equal(text('edgeContextStatus'), 'Transaction flow selected.');
  }
  assert.match(page.$('edgeOpenHashLink').getAttribute('href'), /^https:\/\/etherscan\.io\/tx\/0x0+4$/);
  assert.equal(page.$('edgeContextFrom').textContent, '0x000...0003');
  assert.equal(page.$('edgeContextFrom').title, addr(3));
  page.state.labels[nid(4)] = 'Exchange';
  page.fn('rebuildGraph')({ preserveLayout: true });
  page.fn('refreshEdgeContextPanel')();
  assert.equal(page.$('edgeContextTo').textContent, 'Exchange', 'a label is shown whole');
  page.state.view.selectedEdgeId = 'gone->away';
  page.fn('refreshEdgeContextPanel')();
  assert.equal(page.$('edgeContextPanel').hidden, true, 'a stale selection hides the panel');
  assert.equal(page.$('edgeContextHash').textContent, '-');
});

test('copying: node address, flow hash and the texts of missing hashes', async () => {
  const page = panelsWithGraph();
  page.fn('selectNode')(nid(1));
  page.$('nodeCopyAddressBtn').click();
  await page.flush();
  assert.deepEqual(page.copied, [addr(1)]);
  assert.equal(page.lastStatus(), 'Copied full node address.');
  page.fn('selectEdge')(eid(2, 3));
  page.$('edgeCopyHashBtn').click();
  await page.flush();
  assert.equal(page.lastStatus(), 'No tx hash available to copy.');
  assert.equal(page.$('edgeContextStatus').textContent, 'No tx hash found for this flow.');
  page.fn('selectEdge')(eid(1, 2));
  await page.fn('copySelectedEdgeHash')();
  assert.equal(page.lastStatus(), 'Grouped flow has multiple hashes; open grouped transactions.');
  page.fn('selectEdge')(eid(3, 4));
  await page.fn('copySelectedEdgeHash')();
  assert.equal(page.lastStatus(), 'Copied tx hash.');
  assert.equal(page.$('edgeContextStatus').textContent, 'Tx hash copied.');
  const failing = panelsWithGraph({ copyFails: true });
  failing.fn('selectEdge')(eid(3, 4));
  await failing.fn('copySelectedEdgeHash')();
  assert.equal(failing.lastStatus(), 'Could not copy tx hash.');
  assert.equal(failing.$('edgeContextStatus').textContent, 'Copy failed. Clipboard permission denied.');
});

test('delete requests: confirmation dialog with the target in bold, or at once when confirmation is off', () => {
  const page = panelsWithGraph();
  page.fn('selectNode')(nid(1));
  assert.equal(page.fn('requestDeleteNode')(), true);
  assert.equal(page.$('deleteNodeModal').hidden, false);
  assert.equal(page.state.ui.pendingDeleteNodeId, nid(1));
  assert.equal(page.$('deleteNodeMessage').textContent, 'This will remove node 0x0000...0001 from this project view.');
  assert.equal(page.$('deleteNodeMessage').querySelector('strong').textContent, '0x0000...0001');
  page.$('cancelDeleteNodeBtn').click();
  assert.equal(page.$('deleteNodeModal').hidden, true);
  assert.equal(page.state.ui.pendingDeleteNodeId, null);
  assert.equal(page.$('deleteNodeMessage').textContent, 'This will remove the selected node from this project view.');
  assert.ok(page.state.graph.nodes.has(nid(1)), 'cancel keeps the node');
  page.fn('requestDeleteNode')(nid(1));
  page.$('confirmDeleteNodeBtn').click();
  assert.equal(page.state.graph.nodes.has(nid(1)), false, 'confirm deletes it');

  page.state.settings.confirmBeforeDeleteNodes = false;
  page.fn('selectEdge')(eid(2, 3));
  assert.equal(page.fn('requestDeleteActiveSelection')(), true);
  assert.equal(page.$('deleteEdgeModal').hidden, true, 'no dialog');
  assert.equal(page.state.graph.edges.has(eid(2, 3)), false);
  assert.equal(page.fn('requestDeleteNode')('no-such-node'), false);
  assert.equal(page.lastStatus(), 'Virtual helper nodes cannot be deleted.');
});

test('node label dialog: saving and removing a manual label, renaming and resetting a cluster', () => {
  const page = panelsWithGraph();
  page.fn('selectNode')(nid(2));
  page.$('nodeEditLabelBtn').click();
  assert.equal(page.$('nodeLabelModal').hidden, false);
  page.$('nodeLabelModalInput').value = '  Mixer <b>x</b> ';
  page.$('nodeLabelConfirmBtn').click();
  assert.equal(page.$('nodeLabelModal').hidden, true);
  assert.equal(page.state.labels[nid(2)], 'Mixer <b>x</b>');
  assert.equal(page.$('nodeContextTarget').textContent, 'Mixer <b>x</b>', 'labels are text, not markup');
  assert.equal(page.$('nodeContextTarget').children.length, 0);
  assert.equal(page.lastStatus(), 'Updated label for 0x0000...0002.');
  assert.equal(page.commits.at(-1).recordHistory, false, 'label edits are no undo steps');
  page.fn('openNodeLabelEditor')();
  page.$('nodeLabelModalInput').value = '';
  page.fn('saveNodeLabelEditorChanges')();
  assert.equal(Object.prototype.hasOwnProperty.call(page.state.labels, nid(2)), false);

  const cluster = { id: '__cluster__x__out', virtual: true, leafClusterKey: 'x:out', virtualLabel: 'Leaves', virtualMembers: 3,
    virtualMemberAddresses: [], x: 0, y: 0, datasets: new Set(), inTx: 0, outTx: 0 };
  page.state.graph.nodes.set(cluster.id, cluster);
  page.state.graph.visibleNodeIds.add(cluster.id);
  page.fn('selectNode')(cluster.id);
  assert.equal(page.$('nodeContextTitle').textContent, 'Edit Cluster');
  assert.equal(page.$('nodeContextAddress').textContent, '3 addresses', 'no member list: the virtual member count');
  assert.equal(page.$('nodeCopyAddressBtn').disabled, true);
  page.$('clusterListMembersBtn').click();
  assert.equal(page.$('clusterMembersList').textContent, 'No member addresses available.');
  assert.equal(page.$('clusterListMembersBtn').textContent, 'Hide Members');
  page.fn('openNodeLabelEditor')();
  page.$('nodeLabelModalInput').value = 'Payouts';
  page.fn('saveNodeLabelEditorChanges')();
  assert.equal(page.state.clusterLabels['x:out'], 'Payouts');
  assert.equal(page.lastStatus(), 'Cluster renamed for this workspace.');
  assert.equal(page.$('clusterListMembersBtn').textContent, 'Hide Members', 'the list survives a refresh of the same cluster');
  page.fn('openNodeLabelEditor')();
  page.$('nodeLabelModalInput').value = '';
  page.fn('saveNodeLabelEditorChanges')();
  assert.equal(page.state.clusterLabels['x:out'], undefined);
  assert.equal(page.lastStatus(), 'Cluster name reset to generated label.');
});

test('cluster members: listing, copying all with a grouped count', async () => {
  const page = panelsWithGraph();
  const members = Array.from({ length: 1200 }, (_, i) => addr(5000 + i));
  const cluster = { id: '__cluster__y__in', virtual: true, leafClusterKey: 'y:in', virtualLabel: 'Senders', virtualMembers: 1200,
    virtualMemberAddresses: members, x: 0, y: 0, datasets: new Set(), inTx: 0, outTx: 0 };
  page.state.graph.nodes.set(cluster.id, cluster);
  page.state.graph.visibleNodeIds.add(cluster.id);
  page.fn('selectNode')(cluster.id);
  assert.equal(page.$('nodeContextAddress').textContent, '1,200 addresses');
  page.fn('toggleClusterMembersList')();
  const rows = page.$('clusterMembersList').querySelectorAll('.cluster-member-row');
  assert.equal(rows.length, 1200);
  assert.equal(rows[0].querySelector('.cluster-member-ordinal').textContent, '01');
  await page.fn('copySelectedClusterMemberAddresses')();
  assert.equal(page.copied.at(-1), members.join('\n'));
  assert.equal(page.lastStatus(), 'Copied 1,200 cluster member addresses.');
  page.fn('selectNode')(nid(1));
  assert.equal(page.$('clusterMembersPanel').hidden, true, 'another selection closes the list');
});

test('element panel follows the element type; images have none', () => {
  const page = panelsWithGraph();
  page.state.customElements = [
    { id: 'el1', type: 'arrow', strokeColor: '#ef4444', strokeWidth: 7 },
    { id: 'el2', type: 'text', strokeColor: '#3b82f6', fontSize: 30, text: 'x' },
    { id: 'el3', type: 'image' },
  ];
  page.fn('selectElement')('el1');
  assert.equal(page.$('elementContextPanel').hidden, false);
  assert.equal(page.$('elementColorLabel').textContent, 'Line Color');
  assert.equal(page.$('elementStrokeWidthValuePill').textContent, '7');
  assert.equal(page.$('elementTextStyleControls').hidden, true);
  page.fn('selectElement')('el2');
  assert.equal(page.$('elementColorLabel').textContent, 'Color');
  assert.equal(page.$('elementStrokeWidthControls').hidden, true);
  assert.equal(page.$('elementFontSizeInput').value, '30');
  page.fn('selectElement')('el3');
  assert.equal(page.$('elementContextPanel').hidden, true);
});
