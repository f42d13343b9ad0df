'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadGraph } = require('./helpers/graph-page');

const plain = (v) => JSON.parse(JSON.stringify(v));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

// A graph built directly: nodes with activity, edges with counts, as the rebuild leaves them
// before the collapse.
function buildGraph(page, spec) {
  const ensure = page.fn('ensureGraphNode');
  const createEdge = page.fn('createGraphEdge');
  const nodes = new (page.eval('Map'))();
  const edges = new (page.eval('Map'))();
  for (const [from, to, count, extra = {}] of spec) {
    const a = ensure(nodes, from, false);
    const b = ensure(nodes, to, false);
    const id = `${from}->${to}`;
    const e = createEdge(id, from, to, extra.token || 'ETH');
    e.count = count;
    e.tokenCounts.set(extra.token || 'ETH', count);
    e.valueByToken.set(extra.token || 'ETH', extra.value ?? count);
    e.totalValue = extra.value ?? count;
    e.valueCount = count;
    e.chainCounts.set('ETH', count);
    e.byDataset.set(extra.dataset ?? 1, { count, totalValue: extra.value ?? count });
    e.sampleHashes = extra.hashes || [];
    e.timeMin = extra.timeMin ?? Infinity;
    e.timeMax = extra.timeMax ?? -Infinity;
    edges.set(id, e);
    a.outTx += count;
    b.inTx += count;
  }
  page.fn('applyNodeDegrees')(nodes, edges);
  return { nodes, edges };
}

function leaves(prefix, n, countOf, direction = 'to-parent') {
  return Array.from({ length: n }, (_, i) => {
    const leaf = `${prefix}${String(i).padStart(2, '0')}`;
    return direction === 'to-parent' ? [leaf, 'P', countOf(i)] : ['P', leaf, countOf(i)];
  });
}

function collapse(page, spec) {
  const g = buildGraph(page, spec);
  return page.fn('collapseLeafNodes')(g.nodes, g.edges);
}

test('leaf collapse thresholds', async (t) => {
  const sources = '__cluster__P__to-parent';
  const destinations = '__cluster__P__from-parent';
  const cases = [
    ['two low-activity leaves make no cluster', leaves('L', 2, () => 1), null, 0, 2],
    ['three leaves of at most 2 fold', leaves('L', 3, () => 2), sources, 3, 0],
    ['below 20 candidates a 3-transaction leaf stays', [...leaves('L', 3, () => 1), ['X', 'P', 3]], sources, 3, 1],
    ['25 leaves: limit 3, the 15 fold and the 10 with 4 stay', leaves('L', 25, (i) => (i < 10 ? 4 : 1 + (i % 3))), sources, 15, 10],
    ['60 leaves of 5 transactions all fold (limit 5)', leaves('D', 60, () => 5, 'from-parent'), destinations, 60, 0],
  ];
  for (const [name, spec, clusterId, members, remainingLeaves] of cases) {
    await t.test(name, () => {
      const page = loadGraph();
      const out = collapse(page, spec);
      const leafIds = [...out.nodes.keys()].filter((id) => id !== 'P' && !id.startsWith('__cluster__'));
      assert.equal(leafIds.length, remainingLeaves);
      if (!clusterId) {
        assert.ok(![...out.nodes.keys()].some((id) => id.startsWith('__cluster__')));
        return;
      }
      const cluster = out.nodes.get(clusterId);
      assert.equal(cluster.virtualMembers, members);
      assert.equal(cluster.virtualMemberAddresses.length, members);
      assert.equal(cluster.leafClusterKey, clusterId);
      assert.equal(cluster.virtual, true);
      assert.equal(cluster.address, '');
    });
  }
});

test('cluster node and edge content', () => {
  const page = loadGraph();
  const spec = [
    ['A', 'P', 1, { hashes: ['h1', 'h2'], timeMin: 50, timeMax: 60, value: 1.5, dataset: 1 }],
    ['B', 'P', 2, { hashes: ['h2', 'h3', 'h4', 'h5', 'h6', 'h7', 'h8'], timeMin: 10, timeMax: 20, token: 'USDT', value: 7, dataset: 2 }],
    ['C', 'P', 1, { hashes: ['h9', 'h10'], value: 0.25 }],
    ['P', 'Q', 4],
  ];
  const out = collapse(page, spec);
  const id = '__cluster__P__to-parent';
  assert.deepEqual([...out.nodes.keys()], ['P', 'Q', id]);
  assert.deepEqual([...out.edges.keys()], ['P->Q', `${id}->P`]);
  const e = out.edges.get(`${id}->P`);
  same([e.from, e.to, e.tokenKey, e.count, e.totalValue, e.valueCount], [id, 'P', 'ETH', 4, 8.75, 4]);
  same([...e.valueByToken], [['ETH', 1.75], ['USDT', 7]]);
  same([...e.tokenCounts], [['ETH', 2], ['USDT', 2]]);
  same([e.timeMin, e.timeMax], [10, 60]);
  same(e.sampleHashes, ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'h7', 'h8']);
  same([...e.byDataset], [[1, { count: 2, totalValue: 1.75 }], [2, { count: 2, totalValue: 7 }]]);
  same(e.transactions, []);
  const cluster = out.nodes.get(id);
  same([cluster.virtualLabel, cluster.virtualMemberAddresses], ['[small sources]', ['A', 'B', 'C']]);
  const parent = out.nodes.get('P');
  // Recounted from the remaining edges.
  same([parent.inTx, parent.outTx, [...parent.datasets]], [4, 4, [1, 2]]);
  same([cluster.outTx, cluster.inTx], [4, 0]);
});

test('protected and expanded leaves never fold; two directions give two clusters', async (t) => {
  await t.test('selected, manual and traced nodes stay', () => {
    const page = loadGraph(
      { view: { selectedNodeId: 'L00' }, manualNodes: { L01: {} } },
      {
        dom: { traceFromInput: { value: 'L02' }, traceToInput: { value: '' } },
        resolveNodeQuery: (text) => ({ id: text }),
      },
    );
    const out = collapse(page, leaves('L', 6, () => 1));
    const cluster = out.nodes.get('__cluster__P__to-parent');
    assert.equal(cluster.virtualMembers, 3);
    for (const id of ['L00', 'L01', 'L02']) assert.ok(out.nodes.has(id), id);
  });

  await t.test('an expanded cluster stays unfolded while its entry exists', () => {
    const page = loadGraph({ expandedLeafClusters: { '__cluster__P__to-parent': true } });
    const out = collapse(page, leaves('L', 5, () => 1));
    assert.equal(out.nodes.size, 6);
  });

  await t.test('sources and destinations of one parent are two clusters', () => {
    const page = loadGraph();
    const out = collapse(page, [...leaves('S', 3, () => 1), ...leaves('D', 4, () => 1, 'from-parent')]);
    same([...out.nodes.keys()].filter((id) => id.startsWith('__cluster__')), ['__cluster__P__to-parent', '__cluster__P__from-parent']);
    same(out.nodes.get('__cluster__P__from-parent').virtualLabel, '[small destinations]');
  });

  await t.test('the inputs are left as they were', () => {
    const page = loadGraph();
    const g = buildGraph(page, leaves('L', 3, () => 1));
    const before = [...g.nodes.keys()];
    page.fn('collapseLeafNodes')(g.nodes, g.edges);
    same([...g.nodes.keys()], before);
    assert.equal(g.edges.size, 3);
  });

  await t.test('a leaf whose only edge is a self-loop never qualifies', () => {
    const page = loadGraph();
    const out = collapse(page, [['A', 'A', 1], ['B', 'B', 1], ['C', 'C', 1]]);
    assert.equal(out.nodes.size, 3);
  });
});

test('cluster display labels and helpers', () => {
  const page = loadGraph({ clusterLabels: { '__cluster__P__to-parent': '  Mixers  ' } });
  const label = page.fn('resolveClusterDisplayLabel');
  const cases = [
    [{ virtual: true, leafClusterKey: '__cluster__X__to-parent', id: '__cluster__X__to-parent', virtualLabel: '[small sources]', virtualMembers: 12 }, '[small sources] x12'],
    [{ virtual: true, leafClusterKey: 'k', id: 'k', virtualLabel: '[small destinations]', virtualMembers: 1204 }, '[small destinations] x1,204'],
    [{ virtual: true, leafClusterKey: '__cluster__P__to-parent', id: '__cluster__P__to-parent', virtualLabel: '[small sources]', virtualMembers: 3.9 }, 'Mixers x3'],
    [{ virtual: true, id: 's', virtualLabel: 'XRPL settlement' }, 'XRPL settlement x0'],
    [{ virtual: true, id: 'z', virtualMembers: -4 }, '[cluster] x0'],
  ];
  for (const [node, expected] of cases) assert.equal(label(node), expected);
  const cluster = { virtual: true, leafClusterKey: 'k', virtualMemberAddresses: ['0xABCDEF0000000000000000000000000000000001', '', 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8'] };
  same(page.fn('getClusterMemberAddresses')(cluster), ['0xabcdef0000000000000000000000000000000001', 'TJRabPrwbZy45sbavfcjinPJC18kjpRTv8']);
  same(page.fn('getClusterMemberAddresses')({ virtual: false, virtualMemberAddresses: ['a'] }), []);
  assert.equal(page.fn('isCollapsedClusterNode')({ virtual: true, leafClusterKey: ' ' }), false);
  assert.equal(page.fn('getClusterLabelKey')({ id: ' abc ' }), 'abc');
});
