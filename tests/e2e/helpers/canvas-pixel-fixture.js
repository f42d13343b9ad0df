'use strict';
// The fixture graph of the canvas pixel comparisons (Chromium and the desktop program).

// Runs in the page: a graph as the rebuild leaves it, with every kind of node and flow the canvas
// draws differently (labels of each source, clusters, a bridge, chains with and without icons,
// self loops, flows both ways, change badges, style overrides) and a few hidden nodes.
function installFixture({ count }) {
  let seed = 424242;
  const random = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const hex = (n) => `0x${n.toString(16).padStart(40, '0')}`;
  const chains = [
    ['evm', 'ethereum'], ['evm', 'bsc'], ['evm', 'polygon'], ['tron', 'tron'], ['bitcoin', 'bitcoin'], ['evm', 'fantom'],
  ];
  const cols = Math.ceil(Math.sqrt(count * 1.5));
  const nodes = [];
  for (let i = 0; i < count; i += 1) {
    const [chainCode, network] = chains[i % chains.length];
    const address = chainCode === 'tron' ? `T${String(i).padStart(33, 'A')}` : chainCode === 'bitcoin' ? `bc1q${String(i).padStart(38, '0')}` : hex(i + 1);
    const id = chainCode === 'evm' ? `${network}:${address}` : `${chainCode}:${address}`;
    const node = {
      id, address, chainCode, virtual: false, virtualLabel: '', virtualMembers: 0, datasets: new Set([1 + (i % 2)]),
      inTx: 0, outTx: 0, userLabel: '', csvLabel: '', apiLabel: '',
      x: (i % cols) * 120 + (random() - 0.5) * 60, y: Math.floor(i / cols) * 120 + (random() - 0.5) * 60,
    };
    if (i % 7 === 0) node.userLabel = `Wallet ${i}`;
    else if (i % 11 === 0) node.csvLabel = `Imported name ${i} with a rather long text that will be cut somewhere`;
    else if (i % 13 === 0) node.apiLabel = `Exchange ${i}`;
    if (i % 17 === 5) Object.assign(node, { virtual: true, virtualLabel: `Cluster ${i}`, virtualMembers: 3 + (i % 9) });
    nodes.push(node);
  }
  nodes[3] = { ...nodes[3], id: 'bridge:lifi:stargate', address: 'bridge:lifi:stargate', chainCode: '' };
  // A few neighbours on one level: their flows run exactly level, and level texts are copied
  // onto whole pixels rather than turned.
  for (let i = 21; i < 25; i += 1) nodes[i].y = nodes[20].y;
  const edges = new Map();
  const addEdge = (a, b) => {
    const from = nodes[a];
    const to = nodes[b];
    const id = `${from.id}->${to.id}`;
    if (edges.has(id)) return;
    const n = 1 + Math.floor(random() * 6);
    from.outTx += n;
    to.inTx += n;
    const token = ['USDT', 'ETH', 'TRX', 'BTC'][Math.floor(random() * 4)];
    edges.set(id, {
      id, from: from.id, to: to.id, tokenKey: token, displayToken: '', count: n,
      displayAmountText: random() < 0.05 ? '' : `${(random() * 1000).toFixed(2)} ${token}`,
      displayTimeText: random() < 0.3 ? '' : `1${Math.floor(random() * 9)}.11.2023 22:13 UTC`, changeLikely: random() < 0.1,
    });
  };
  for (let i = 0; i < count; i += 1) {
    for (const j of [i + 1, i + cols, i + cols + 1, i + Math.floor(random() * 3 * cols) - cols]) {
      if (j >= 0 && j < count && j !== i) addEdge(i, j);
    }
    if (i % 23 === 0) addEdge(i, i);
    if (i % 5 === 0 && i + 1 < count) addEdge(i + 1, i);
  }
  const hidden = new Set(nodes.filter((_, i) => i % 29 === 9).map((node) => node.id));
  const edgeList = [...edges.values()];
  const visibleEdges = edgeList.filter((edge) => !hidden.has(edge.from) && !hidden.has(edge.to));
  state.datasets = [{ id: 1, color: '#3a86ff' }, { id: 2, color: '#e76f51' }];
  state.nodeStyleOverrides = {
    [nodes[8].id]: { shape: 'star', color: '#22aa55', size: 18 },
    [nodes[10].id]: { shape: 'triangle' },
    [nodes[12].id]: { shape: 'square', size: 5 },
    [nodes[15].id]: { shape: 'hexagon', color: '#101010' },
  };
  state.edgeStyleOverrides = { [edgeList[4].id]: { color: '#ff00aa' } };
  state.graph = {
    nodes: new Map(nodes.map((node) => [node.id, node])),
    edges,
    nodeOrder: nodes,
    edgeOrder: edgeList,
    visibleNodeOrder: nodes.filter((node) => !hidden.has(node.id)),
    visibleEdgeOrder: visibleEdges,
    visibleNodeIds: new Set(nodes.filter((node) => !hidden.has(node.id)).map((node) => node.id)),
    visibleEdgeIds: new Set(visibleEdges.map((edge) => edge.id)),
    datasetById: new Map(state.datasets.map((d) => [d.id, d])),
  };
  return {
    width: cols * 120,
    height: Math.ceil(count / cols) * 120,
    nodeIds: nodes.map((node) => node.id),
    edgeIds: visibleEdges.map((edge) => edge.id),
  };
}

module.exports = { installFixture };
