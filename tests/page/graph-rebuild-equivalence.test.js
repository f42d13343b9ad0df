'use strict';
// The graph the rebuild makes must equal, object for object and in the same orders, the graph
// recorded in goldens/ (made by a rebuild that built every object afresh), over a sequence of
// edits in one page, so caches kept between rebuilds are exercised too: node and flow objects a
// rebuild keeps, after folding, placement and a drag wrote to them, must hold what fresh objects
// hold. Re-record with `node tests/tools/record-goldens.js graph-rebuild-equivalence`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadScripts } = require('./helpers/load-scripts.js');
const { GRAPH_SCRIPTS, createGraphState } = require('./helpers/graph-page.js');

const { matchGolden, matchGoldenDigests } = require('../tools/goldens');

const GOLDENS = path.join(__dirname, 'goldens');

function loadPage() {
  const state = createGraphState({ settings: { autoLayoutMode: 'flow' } });
  const calls = [];
  const page = loadScripts(GRAPH_SCRIPTS, {
    globals: {
      state,
      refreshAllPanels: () => calls.push('refreshAllPanels'),
      // The drawing scripts' address label, reduced to the project's labels: Solana flow texts
      // read it for token mints.
      resolveAddressDisplayLabel: (address, options) => (state.labels && state.labels[address]) || options.emptyText,
      commitStateChange: (options) => calls.push(`commitStateChange ${JSON.stringify(options)}`),
    },
  });
  page.state = state;
  page.calls = calls;
  return page;
}

// Seeded, so every run gets the same records and a failure repeats.
function createRandom(seed) {
  let s = seed >>> 0;
  const random = () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const hex = (n) => Array.from({ length: n }, () => '0123456789abcdef'[Math.floor(random() * 16)]).join('');
  return { random, pick, hex };
}

const B58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

// Several chains, tokens and datasets; multi-transfer operations; bare CSV rows shadowed by a
// richer record; token-less repeats; tron repeats; zero, value-less and time-less rows; import
// clusters, XRPL settlement; hubs with leaf fans for the leaf collapse.
function fixtureRows() {
  const { random, pick, hex } = createRandom(0x5eed);
  const b58 = (n) => Array.from({ length: n }, () => B58[Math.floor(random() * B58.length)]).join('');
  const evm = Array.from({ length: 14 }, () => `0x${hex(40)}`);
  const tron = Array.from({ length: 8 }, () => `T${b58(33)}`);
  const btc = Array.from({ length: 8 }, () => `bc1q${hex(38)}`);
  const sol = Array.from({ length: 6 }, () => b58(44));
  const xrp = Array.from({ length: 5 }, () => `r${b58(30)}`);
  const solMint = b58(44);
  const rows = [];
  let time = 1700000000000;
  let n = 0;
  const add = (row) => {
    n += 1;
    time += Math.floor(random() * 90000);
    rows.push({ id: `r${n}`, datasetId: 1 + (n % 3), timeMs: time, sourceType: 'csv', sourceProvider: 'csv', ...row });
    return rows[rows.length - 1];
  };
  const amount = () => `${Math.floor(random() * 5000)}.${Math.floor(random() * 1000)}`;
  const evmRow = (from, to, extra = {}) => {
    const [symbol, contract] = pick([['USDT', '0xdac17f958d2ee523a2206206994597c13d831ec7'], ['USDC', '0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48'], ['ETH', '']]);
    const value = amount();
    return add({
      from, to, fromAddress: from, toAddress: to, chainCode: 'evm', networkKey: pick(['ethereum', 'ethereum', 'bsc']),
      token: contract || symbol, tokenSymbol: symbol, tokenCanonical: contract, tokenAddress: contract,
      value: Number(value), valueExact: value, txHash: `0x${hex(64)}`, logIndex: String(Math.floor(random() * 50)), ...extra,
    });
  };
  for (let i = 0; i < 120; i += 1) {
    const roll = random();
    if (roll < 0.4) {
      const first = evmRow(pick(evm), pick(evm));
      // A multi-transfer operation: further transfers under the same hash.
      if (random() < 0.3) {
        for (let k = 0; k < 1 + Math.floor(random() * 3); k += 1) evmRow(pick(evm), pick(evm), { txHash: first.txHash, logIndex: String(60 + k) });
      }
    } else if (roll < 0.55) {
      const from = pick(tron);
      const to = pick(tron);
      const value = amount();
      const row = add({
        from, to, fromAddress: from, toAddress: to, chainCode: 'tron', networkKey: 'tron', token: pick(['TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t', 'TRX']),
        tokenSymbol: pick(['USDT', 'TRX']), value: Number(value), valueExact: value, txHash: hex(64),
      });
      // The same transfer again, reported within the same second.
      if (random() < 0.3) add({ ...row, id: `r${n + 1}`, datasetId: 2, timeMs: row.timeMs + 1 });
    } else if (roll < 0.7) {
      const value = (random() * 2).toFixed(8);
      add({
        from: pick(btc), to: pick(btc), chainCode: 'bitcoin', networkKey: 'bitcoin', token: 'BTC', tokenSymbol: 'BTC', value: Number(value),
        valueExact: value, txHash: hex(64), txIndex: String(Math.floor(random() * 4)), changeLikely: random() < 0.3, changeConfidence: pick([0.5, 1]),
      });
    } else if (roll < 0.8) {
      const value = amount();
      add({
        from: pick(sol), to: pick(sol), chainCode: 'solana', networkKey: 'solana', token: pick([solMint, 'SOL']), mint: solMint,
        tokenSymbol: pick(['', 'BONK', 'SOL']), value: Number(value), valueExact: value, txHash: b58(64),
      });
    } else if (roll < 0.88) {
      const value = amount();
      add({
        from: pick(xrp), to: pick(xrp), chainCode: 'xrp', networkKey: 'xrp', token: pick(['XRP', 'USD.rhub8VRN55s94qWKDv6jmDy1pUykJzF3wq']),
        tokenDisplay: pick(['', 'USD.Bitstamp']), value: Number(value), valueExact: value, txHash: hex(64).toUpperCase(),
      });
    } else {
      // Hub fans: leaves that touch one hub once or twice.
      const hub = evm[i % 3];
      const leaf = `0x${hex(40)}`;
      if (random() < 0.5) evmRow(hub, leaf);
      else evmRow(leaf, hub);
    }
  }
  // One operation of three transfers between addresses of their own: each flow shows its step.
  const chained = Array.from({ length: 4 }, () => `0x${hex(40)}`);
  const chainedHash = `0x${hex(64)}`;
  for (let k = 0; k < 3; k += 1) evmRow(chained[k], chained[k + 1], { txHash: chainedHash, logIndex: String(5 + k) });
  // A bitcoin transaction of two outputs to addresses of their own: no step prefix on bitcoin.
  const outputsHash = hex(64);
  for (let k = 0; k < 2; k += 1) {
    add({
      from: btc[5], to: `bc1q${hex(38)}`, chainCode: 'bitcoin', networkKey: 'bitcoin', token: 'BTC', tokenSymbol: 'BTC', value: 0.25, valueExact: '0.25',
      txHash: outputsHash, txIndex: String(k),
    });
  }
  // A bare CSV row and a richer record of the same transfer; a token-less row covered by a
  // token-bearing one; rows that the graph leaves out or keeps without value or time.
  const base = evmRow(evm[4], evm[5], { logIndex: '' });
  // Another transfer of the same operation, so the operation keeps rows when the richer one goes.
  evmRow(evm[10], evm[11], { txHash: base.txHash, logIndex: '3' });
  add({ ...base, id: 'rich', sourceType: 'api', sourceProvider: 'explorer', logIndex: '7' });
  const tokenless = evmRow(evm[6], evm[7], { token: '', tokenSymbol: '', tokenCanonical: '', tokenAddress: '' });
  add({ ...tokenless, id: 'tokened', token: 'ETH', tokenSymbol: 'ETH' });
  evmRow(evm[8], evm[9], { value: 0, valueExact: '0' });
  evmRow(evm[8], evm[9], { value: null, valueExact: '' });
  evmRow(evm[9], evm[8], { timeMs: null });
  evmRow(evm[9], evm[10], { datasetId: null });
  add({
    from: 'cluster-in-1', to: btc[0], fromNodeId: 'bitcoin:cluster-in-1', chainCode: 'bitcoin', networkKey: 'bitcoin', bitcoinImportCluster: true,
    fromClusterMembers: [btc[1], btc[2], btc[1]], fromClusterCount: 4, value: 0.5, valueExact: '0.5', token: 'BTC', txHash: hex(64),
  });
  add({
    from: 'xrpl-settlement:abc', to: xrp[0], chainCode: 'xrp', networkKey: 'xrp', value: 3, valueExact: '3', token: 'XRP', txHash: hex(64),
    operation: { source: { kind: 'ledger_balance_change' } },
  });
  return { rows, evm, tron, solMint, chainedHash };
}

const FLOW_TALLIES = ['valueByToken', 'tokenCounts', 'chainCounts', 'byDataset'];

// A plain, comparable picture of the graph: Maps and Sets as entry lists, numbers tagged so
// -0, NaN and Infinity survive, records as their ids, entry orders kept.
function picture(value, key) {
  if (typeof value === 'number') return `n:${Object.is(value, -0) ? '-0' : String(value)}`;
  if (value === null || typeof value !== 'object') return value === undefined ? 'undefined' : value;
  if (key === 'transactions' && Array.isArray(value)) return value.map((tx) => `tx:${tx.id}`);
  if (value instanceof Map || Object.prototype.toString.call(value) === '[object Map]') {
    return { map: Array.from(value.entries(), ([k, v]) => [picture(k), picture(v)]) };
  }
  if (Object.prototype.toString.call(value) === '[object Set]') return { set: Array.from(value.values(), (v) => picture(v)) };
  if (Array.isArray(value)) return value.map((item) => picture(item));
  // Keys sorted, with the flow tallies a flow may serve through accessors.
  const keys = new Set(Object.keys(value));
  for (const k of FLOW_TALLIES) if (k in value) keys.add(k);
  return { object: Array.from(keys).sort().map((k) => [k, picture(value[k], k)]) };
}

function graphPicture(page) {
  const g = page.state.graph;
  return {
    nodes: picture(g.nodes),
    // Own field order is what a JSON copy of a node shows.
    nodeFieldOrders: g.nodeOrder.map((node) => Object.keys(node).join(',')),
    edges: picture(g.edges),
    nodeOrder: g.nodeOrder.map((node) => node.id),
    edgeOrder: g.edgeOrder.map((edge) => edge.id),
    visibleNodeOrder: g.visibleNodeOrder.map((node) => node.id),
    visibleEdgeOrder: g.visibleEdgeOrder.map((edge) => edge.id),
    visibleNodeIds: picture(g.visibleNodeIds),
    visibleEdgeIds: picture(g.visibleEdgeIds),
    sameOrderObjects: g.nodeOrder.every((node) => g.nodes.get(node.id) === node) && g.edgeOrder.every((edge) => g.edges.get(edge.id) === edge),
    datasetById: picture(g.datasetById),
    nodePositions: picture(page.state.nodePositions),
    calls: page.calls.slice(),
  };
}

// Each step edits the state of the page and rebuilds.
const STEPS = [
  ['first build with layout', () => {}, {}],
  ['same input again, preserved layout', () => {}, { preserveLayout: true }],
  ['time window', (page) => Object.assign(page.state.settings, { timeFilterEnabled: true, timeStartPct: 10, timeEndPct: 65 }), { preserveLayout: true }],
  ['window step', (page) => Object.assign(page.state.settings, { timeStartPct: 15, timeEndPct: 70 }), { preserveLayout: true }],
  ['window closed onto one end', (page) => Object.assign(page.state.settings, { timeStartPct: 100, timeEndPct: 100 }), { preserveLayout: true }],
  ['leaves folded, window off', (page) => Object.assign(page.state.settings, { timeFilterEnabled: false, collapseLeaves: true }), { preserveLayout: true }],
  ['leaves folded inside a window', (page) => Object.assign(page.state.settings, { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 80 }), { preserveLayout: true }],
  ['the same folded window, a cluster dragged off its stored spot and labelled in a panel', (page) => {
    const cluster = [...page.state.graph.nodes.values()].find((node) => node.id.startsWith('__cluster__'));
    assert.ok(cluster, 'the window folds leaves');
    cluster.x += 250;
    cluster.userLabel = 'Typed';
    delete page.state.nodePositions[cluster.id];
  }, { preserveLayout: true }],
  ['a folded leaf selected', (page) => {
    // A selected leaf stays out of its cluster.
    const leaf = [...page.state.graph.nodes.values()].find((node) => node.id.startsWith('__cluster__')).virtualMemberAddresses[0];
    const address = page.fn('normalizeAddress');
    const row = page.state.transactions.find((tx) => address(tx.from) === leaf || address(tx.to) === leaf);
    page.state.view.selectedNodeId = page.fn('normalizeNodeIdentityKey')(leaf, row.networkKey);
  }, { preserveLayout: true }],
  ['the selection cleared', (page) => {
    page.state.view.selectedNodeId = null;
  }, { preserveLayout: true }],
  ['a cluster deleted', (page) => {
    const cluster = [...page.state.graph.nodes.keys()].find((id) => id.startsWith('__cluster__'));
    page.state.hiddenNodes = { [cluster]: {} };
  }, { preserveLayout: true }],
  ['the cluster brought back', (page) => {
    page.state.hiddenNodes = {};
  }, { preserveLayout: true }],
  ['leaves unfolded inside the same window', (page) => { page.state.settings.collapseLeaves = false; }, { preserveLayout: true }],
  ['the window end moved back, unfolded', (page) => { page.state.settings.timeEndPct = 75; }, { preserveLayout: true }],
  ['leaves folded again in the moved window', (page) => { page.state.settings.collapseLeaves = true; }, { preserveLayout: true }],
  ['the window end put back, folded', (page) => { page.state.settings.timeEndPct = 80; }, { preserveLayout: true }],
  ['leaves unfolded again', (page) => { page.state.settings.collapseLeaves = false; }, { preserveLayout: true }],
  ['a manual node added, nothing else changed', (page) => {
    page.state.manualNodes = { [page.fn('normalizeNodeIdentityKey')('0x00000000000000000000000000000000000000cc', 'ethereum')]: {} };
  }, { preserveLayout: true }],
  ['the manual node taken out', (page) => { page.state.manualNodes = {}; }, { preserveLayout: true }],
  ['one leaf cluster expanded', (page) => {
    Object.assign(page.state.settings, { timeFilterEnabled: false, collapseLeaves: true });
    const cluster = [...page.state.graph.nodes.keys()].find((id) => id.startsWith('__cluster__'));
    if (cluster) page.state.expandedLeafClusters = { [cluster]: true };
  }, { preserveLayout: true }],
  ['hidden node, flow rule, transaction; manual node; labels', (page, fixture) => {
    const nodeId = (address) => page.fn('normalizeNodeIdentityKey')(address, 'ethereum');
    page.state.hiddenNodes = { [nodeId(fixture.evm[2])]: {} };
    const from = nodeId(fixture.evm[0]);
    const to = nodeId(fixture.evm[1]);
    page.state.hiddenEdgeRules = { [page.fn('buildHiddenEdgeRuleKey')(from, to, '', false)]: {} };
    const hideKey = page.fn('getTransactionHiddenKeys')(page.state.transactions[3])[0];
    page.state.hiddenTransactions = { [hideKey]: {} };
    page.state.manualNodes = { [nodeId('0x00000000000000000000000000000000000000aa')]: {} };
    page.state.labels = { [nodeId(fixture.evm[3])]: 'Exchange' };
    page.state.csvLabels = { [nodeId(fixture.evm[4])]: 'Imported' };
  }, { preserveLayout: true }],
  ['the hidden node and the manual node withdrawn', (page) => {
    page.state.hiddenNodes = {};
    page.state.manualNodes = {};
  }, { preserveLayout: true }],
  ['two rows of separate flows swapped', (page) => {
    // Each flow and node keeps its rows in order; the order of first meeting changes.
    const list = page.state.transactions.slice();
    const ends = (tx) => [tx.from, tx.to];
    const at = list.findIndex((tx, i) => i > 0 && !ends(tx).some((end) => ends(list[i - 1]).includes(end)) && tx.txHash !== list[i - 1].txHash);
    [list[at - 1], list[at]] = [list[at], list[at - 1]];
    page.state.transactions = list;
  }, { preserveLayout: true }],
  ['a record edited in place and one replaced', (page) => {
    const list = page.state.transactions;
    list[5].value = 42;
    list[5].valueExact = '42';
    list[9] = { ...list[9], to: list[10].to, toAddress: list[10].toAddress };
  }, { preserveLayout: true }],
  ['a dataset and change marks edited in place', (page) => {
    const list = page.state.transactions;
    const bitcoin = list.filter((tx) => tx.chainCode === 'bitcoin' && !tx.bitcoinImportCluster);
    // A flow shows change only for a mark at full confidence.
    Object.assign(bitcoin[2], { changeLikely: true, changeConfidence: 1 });
    Object.assign(bitcoin[3], { changeLikely: true, changeConfidence: 0.5 });
    const moved = list.find((tx) => tx.datasetId === 1 && tx.chainCode === 'evm');
    moved.datasetId = 3;
  }, { preserveLayout: true }],
  ['a change mark withdrawn in place', (page) => {
    page.state.transactions.filter((tx) => tx.chainCode === 'bitcoin')[2].changeLikely = false;
  }, { preserveLayout: true }],
  ['a bitcoin row made a cluster side in place', (page) => {
    // Its receiver was made by an earlier row, as a plain address.
    const list = page.state.transactions;
    const tx = list.find((row, i) => row.chainCode === 'bitcoin' && !row.bitcoinImportCluster && row.from !== row.to
      && list.slice(0, i).some((earlier) => earlier.to === row.to || earlier.from === row.to));
    Object.assign(tx, { bitcoinImportCluster: true, toClusterMembers: [tx.to, 'bc1qmember2'], toClusterCount: 3, clusterMadeInPlace: true });
  }, { preserveLayout: true }],
  ['the cluster side taken back in place', (page) => {
    const tx = page.state.transactions.find((row) => row.clusterMadeInPlace);
    tx.bitcoinImportCluster = false;
  }, { preserveLayout: true }],
  ['a node dragged, then its stored position dropped', (page, fixture) => {
    const id = page.fn('normalizeNodeIdentityKey')(fixture.evm[5], 'ethereum');
    const node = page.state.graph.nodes.get(id);
    assert.ok(node, 'the dragged node is in the graph');
    node.x += 400;
    node.y -= 300;
    delete page.state.nodePositions[id];
  }, { preserveLayout: true }],
  ['steps of one operation reordered in place', (page) => {
    const list = page.state.transactions;
    // Transfers of multi-transfer operations (the extra transfers hold log index 60 and up).
    const hashes = new Set(list.filter((tx) => Number(tx.logIndex) >= 60).map((tx) => tx.txHash));
    const shared = list.filter((tx) => hashes.has(tx.txHash));
    assert.ok(shared.length >= 4, 'the fixture holds multi-transfer operations');
    // The first operation's steps in reverse, and the operation moved after all others.
    const first = shared.filter((tx) => tx.txHash === shared[0].txHash);
    first.forEach((tx, i) => {
      tx.operationStep = first.length - i;
      tx.timeMs += 86400000;
    });
    shared[shared.length - 1].operationOrder = 0;
  }, { preserveLayout: true }],
  ['one step order number edited in place', (page, fixture) => {
    // The last transfer of the chained operation becomes its first step.
    page.state.transactions.filter((tx) => tx.txHash === fixture.chainedHash)[2].operationStep = 1;
  }, { preserveLayout: true }],
  ['one step order edited in place', (page, fixture) => {
    page.state.transactions.filter((tx) => tx.txHash === fixture.chainedHash)[1].operationOrder = 0;
  }, { preserveLayout: true }],
  ['a transfer under the id of a step of the chained operation added', (page, fixture) => {
    // One operation key met twice: the order counts its first row only.
    const step = page.state.transactions.find((tx) => tx.txHash === fixture.chainedHash);
    const to = '0x00000000000000000000000000000000000000bb';
    page.state.transactions = page.state.transactions.concat(page.fn('normalizeTransactionRecords')([{
      ...JSON.parse(JSON.stringify(step)), to, toAddress: to, logIndex: '9',
    }]));
  }, { preserveLayout: true }],
  ['a Solana token mint labelled', (page, fixture) => {
    page.state.labels = { ...page.state.labels, [fixture.solMint]: 'Mint Label' };
  }, { preserveLayout: true }],
  ['records added', (page) => {
    const list = page.state.transactions;
    page.state.transactions = list.concat(page.fn('normalizeTransactionRecords')(list.slice(0, 4).map((tx, i) => ({
      ...JSON.parse(JSON.stringify(tx)), id: `extra${i}`, txHash: `0x${String(i + 1).padStart(64, 'a')}`,
    }))));
  }, { preserveLayout: true }],
  ['a repeat made unique by hiding its first report, another by an edit in place', (page) => {
    const list = page.state.transactions;
    // A tron transfer reported twice within one second: the second report is a repeat.
    const repeats = list.filter((tx, i) => i > 0 && tx.chainCode === 'tron' && list[i - 1].txHash === tx.txHash && tx.timeMs === list[i - 1].timeMs + 1);
    assert.ok(repeats.length >= 2, 'the fixture holds repeated tron transfers');
    const first = list[list.indexOf(repeats[0]) - 1];
    // Hidden by its own id: the second report stays.
    page.state.hiddenTransactions = { ...page.state.hiddenTransactions, [`id:${first.id}`]: {} };
    repeats[1].value += 1;
    repeats[1].valueExact = String(repeats[1].value);
  }, { preserveLayout: true }],
  ['the richer record of a bare row removed', (page) => {
    page.state.transactions = page.state.transactions.filter((tx) => tx.id !== 'rich');
  }, { preserveLayout: true }],
  ['a hashless richer record of a bare transfer added', (page) => {
    // It meets the bare row by its ends, not by a hash: the whole list is matched at once.
    const bare = page.state.transactions.find((tx) => tx.chainCode === 'tron' && tx.id !== 'r1');
    page.state.transactions = page.state.transactions.concat(page.fn('normalizeTransactionRecords')([{
      ...JSON.parse(JSON.stringify(bare)), id: 'hashless', txHash: '', sourceType: 'api', sourceProvider: 'explorer',
    }]));
  }, { preserveLayout: true }],
  ['the hashless record removed', (page) => {
    page.state.transactions = page.state.transactions.filter((tx) => tx.id !== 'hashless');
  }, { preserveLayout: true }],
  ['leaves unfolded, stored positions of gone nodes and clusters', (page) => {
    page.state.settings.collapseLeaves = false;
    Object.assign(page.state.nodePositions, {
      'ethereum:0x00000000000000000000000000000000000000ee': { x: 1, y: 2 },
      '__cluster__gone__0': { x: 3, y: 4 },
    });
  }, { preserveLayout: true }],
  ['layout locked', (page) => { page.state.settings.layoutLocked = true; }, {}],
];

test('the rebuild gives the recorded graph over a sequence of edits', () => {
  const fixture = fixtureRows();
  const page = loadPage();
  page.state.transactions = page.fn('normalizeTransactionRecords')(JSON.parse(JSON.stringify(fixture.rows)));
  const times = page.state.transactions.map((tx) => tx.timeMs).filter(Number.isFinite);
  page.state.meta.timeMin = Math.min(...times);
  page.state.meta.timeMax = Math.max(...times);
  // Steps on which the rebuild kept node and flow objects of the graph before.
  let keptSteps = 0;
  const pictures = {};
  for (const [name, edit, options] of STEPS) {
    const last = new Set([...page.state.graph.nodes.values(), ...page.state.graph.edges.values()]);
    edit(page, fixture);
    page.fn('rebuildGraph')(options);
    if (page.state.graph.nodeOrder.concat(page.state.graph.edgeOrder).some((object) => last.has(object))) keptSteps += 1;
    // Through JSON, so arrays made in the page compare by content alone.
    const picture = JSON.parse(JSON.stringify(graphPicture(page)));
    assert.ok(picture.edges.map.length > 0 || name === 'window closed onto one end', `${name}: the fixture builds flows`);
    pictures[name] = picture;
  }
  matchGoldenDigests(path.join(GOLDENS, 'graph-rebuild-steps.json'), pictures);
  assert.ok(keptSteps >= STEPS.length / 2, 'the sequence rebuilds onto kept objects');
});

test('a flow tally answers like the Map it stands for, whether or not its Map was made', () => {
  const page = loadPage();
  const create = page.fn('createGraphEdge');
  // [which, name, additions]: numeric tallies add amounts; the dataset tally counts.
  const cases = [
    [0, 'valueByToken', [['USDT', 5], ['USDT', -0], ['ETH', 2], ['USDT', 1]]],
    [1, 'tokenCounts', [['ETH', 1], ['ETH', 1]]],
    [1, 'tokenCounts', [['X', -0]]],
    [2, 'chainCounts', [[NaN, 1], [NaN, 2], ['Tron', 1]]],
    [3, 'byDataset', [[1, 4], [1, 2], [2, 1], [1, 1]]],
  ];
  const plainTally = (which, additions) => {
    const map = new Map();
    for (const [key, amount] of additions) {
      if (which === 3) {
        const tally = map.get(key) || { count: 0, totalValue: 0 };
        map.set(key, tally);
        tally.count += 1;
        tally.totalValue += amount;
      } else {
        map.set(key, (map.get(key) || 0) + amount);
      }
    }
    return map;
  };
  const add = (edge, which, key, amount) => {
    if (which !== 3) return edge.addTally(which, key, amount);
    const tally = edge.datasetTally(key);
    tally.count += 1;
    tally.totalValue += amount;
    return undefined;
  };
  for (const [which, name, additions] of cases) {
    const expected = JSON.stringify(picture(plainTally(which, additions)));
    // The Map read at every point of the additions, and then written through.
    for (let readAt = 0; readAt <= additions.length; readAt += 1) {
      const edge = create('a->b', 'a', 'b', 'ETH');
      additions.forEach(([key, amount], i) => {
        if (i === readAt) assert.ok(edge[name].size >= 0);
        add(edge, which, key, amount);
      });
      assert.equal(JSON.stringify(picture(edge[name])), expected, `${name} read before addition ${readAt}`);
      assert.equal(edge[name], edge[name], `${name}: one Map once made`);
    }
    const replaced = create('a->b', 'a', 'b', 'ETH');
    add(replaced, which, 'old', 1);
    replaced[name] = new Map([['given', 3]]);
    assert.deepEqual([...replaced[name].keys()], ['given'], `${name}: a Map assigned replaces the tally`);
  }
});

test('flows made outside the rebuild, as plain objects with or without tallies, fold and read as recorded', () => {
  const build = (page) => {
    const node = (id, inTx, outTx) => ({ id, address: id, virtual: false, virtualMemberAddresses: [], datasets: new Set(), inTx, outTx, inDegree: inTx ? 1 : 0, outDegree: outTx ? 1 : 0 });
    const nodes = new Map([['hub', node('hub', 3, 1)], ['l1', node('l1', 0, 1)], ['l2', node('l2', 0, 1)], ['l3', node('l3', 0, 1)], ['x', node('x', 1, 0)]]);
    nodes.get('hub').inDegree = 3;
    const flow = (from, extra) => ({
      id: `${from}->hub`, from, to: 'hub', tokenKey: 'ETH', count: 1, totalValue: 2, valueCount: 1, sampleHashes: ['0xab'],
      timeMin: 5, timeMax: 5, displayToken: '', displayChain: '', displayAmountText: '', displayTimeText: '', changeLikely: false, transactions: [], ...extra,
    });
    const edges = new Map([
      ['l1->hub', flow('l1', { valueByToken: new Map([['ETH', 2]]), tokenCounts: new Map([['ETH', 1]]), chainCounts: new Map([['Ethereum', 1]]), byDataset: new Map([[1, { count: 1, totalValue: 2 }]]) })],
      ['l2->hub', flow('l2', { valueByToken: { USDT: 2 }, tokenCounts: { USDT: 1 } })],
      ['l3->hub', flow('l3', {})],
      // Stays unfolded (a lone leaf on its side) and carries no tallies at all.
      ['hub->x', { ...flow('hub', {}), id: 'hub->x', to: 'x' }],
    ]);
    const folded = page.fn('collapseLeafNodes')(nodes, edges);
    page.fn('finalizeEdgeAnnotations')(folded.edges);
    page.fn('finalizeEdgeAnnotations')(edges);
    return JSON.parse(JSON.stringify({ folded: picture(folded.edges), nodes: picture(folded.nodes), plain: picture(edges) }));
  };
  matchGolden(path.join(GOLDENS, 'graph-rebuild-plain-flows.json'), build(loadPage()));
});

// The ends of every flow holding a row whose hash another row shares, as a hidden-node map.
function nodesOfSharedOperations(page) {
  const perHash = new Map();
  for (const tx of page.state.transactions) {
    const hash = String(tx.txHash || '').toLowerCase();
    perHash.set(hash, (perHash.get(hash) || 0) + 1);
  }
  const hidden = {};
  for (const edge of page.state.graph.edges.values()) {
    if (!edge.transactions.some((tx) => perHash.get(String(tx.txHash || '').toLowerCase()) > 1)) continue;
    hidden[edge.from] = {};
    hidden[edge.to] = {};
  }
  return hidden;
}

// A node with flows, each row of which is the only transfer under its hash.
function nodeOfLoneOperations(page) {
  const perHash = new Map();
  for (const tx of page.state.transactions) {
    const hash = String(tx.txHash || '').toLowerCase();
    perHash.set(hash, (perHash.get(hash) || 0) + 1);
  }
  const lone = (edge) => edge.transactions.every((tx) => tx.txHash && perHash.get(String(tx.txHash).toLowerCase()) === 1);
  for (const node of page.state.graph.nodes.values()) {
    const flows = Array.from(page.state.graph.edges.values()).filter((edge) => edge.from === node.id || edge.to === node.id);
    if (flows.length > 1 && flows.every(lone)) return node.id;
  }
  throw new Error('the fixture has no node whose rows are one-transfer operations');
}

// One user step at a time on a page that has rebuilt before, against a page that builds the
// same state once from nothing: what the kept caches give must be what a fresh build gives.
test('single steps on a warm page give the graph a fresh build of the same state gives', async (t) => {
  const fixture = fixtureRows();
  const warm = loadPage();
  const records = () => warm.fn('normalizeTransactionRecords')(JSON.parse(JSON.stringify(fixture.rows)));
  warm.state.transactions = records();
  const times = warm.state.transactions.map((tx) => tx.timeMs).filter(Number.isFinite);
  Object.assign(warm.state.meta, { timeMin: Math.min(...times), timeMax: Math.max(...times) });
  warm.fn('rebuildGraph')({});
  const nodeId = (address) => warm.fn('normalizeNodeIdentityKey')(address, 'ethereum');
  const window = (start, end) => (page) => Object.assign(page.state.settings, { timeFilterEnabled: true, timeStartPct: start, timeEndPct: end });
  const steps = [
    ['nothing changed', () => {}],
    ['a hub hidden', (page) => { page.state.hiddenNodes = { [nodeId(fixture.evm[0])]: { reason: 'user-delete' } }; }],
    ['a second node hidden', (page) => { page.state.hiddenNodes = { ...page.state.hiddenNodes, [nodeId(fixture.evm[6])]: {} }; }],
    ['both brought back', (page) => { page.state.hiddenNodes = {}; }],
    // Its flows leave every several-transfer operation as it was: the rebuild's operation order reads the same.
    ['a node whose rows are one-transfer operations hidden', (page) => { page.state.hiddenNodes = { [nodeOfLoneOperations(page)]: {} }; }],
    ['that node brought back', (page) => { page.state.hiddenNodes = {}; }],
    // No operation of several transfers is left; then one more node goes, then all come back.
    ['every node of a several-transfer operation hidden', (page) => { page.state.hiddenNodes = nodesOfSharedOperations(page); }],
    ['a further node hidden', (page) => { page.state.hiddenNodes = { ...page.state.hiddenNodes, [nodeOfLoneOperations(page)]: {} }; }],
    ['all of them brought back', (page) => { page.state.hiddenNodes = {}; }],
    ['a node labelled', (page) => { page.state.labels = { [nodeId(fixture.evm[3])]: 'Exchange' }; }],
    ['the label renamed', (page) => { page.state.labels = { [nodeId(fixture.evm[3])]: 'Exchange hot wallet' }; }],
    ['a flow hidden', (page) => {
      page.state.hiddenEdgeRules = { [page.fn('buildHiddenEdgeRuleKey')(nodeId(fixture.evm[4]), nodeId(fixture.evm[5]), '', false)]: {} };
    }],
    ['one token of a flow hidden', (page) => {
      const row = page.state.transactions.find((tx) => tx.chainCode === 'evm' && tx.tokenSymbol === 'USDT');
      const ends = [page.fn('getTxFromNodeId')(row), page.fn('getTxToNodeId')(row)];
      const key = page.fn('buildHiddenEdgeRuleKey')(ends[0], ends[1], page.fn('resolveGraphTransactionTokenKey')(row), true);
      page.state.hiddenEdgeRules = { [key]: {} };
    }],
    ['the flow brought back', (page) => { page.state.hiddenEdgeRules = {}; }],
    ['a transaction hidden', (page) => { page.fn('hideTransactionInProject')(page.state.transactions[2], {}); }],
    ['a second transaction hidden by its id alone', (page) => {
      page.state.hiddenTransactions = { ...page.state.hiddenTransactions, [`id:${page.state.transactions[7].id}`]: {} };
    }],
    ['the transactions brought back', (page) => { page.state.hiddenTransactions = {}; }],
    // Rows change where the last walk met them: at the end, in the middle, in place, or all of
    // them for equal copies.
    ['rows appended at the end', (page) => {
      const list = page.state.transactions;
      page.state.transactions = list.concat(page.fn('normalizeTransactionRecords')(list.slice(0, 3).map((tx, i) => ({
        ...JSON.parse(JSON.stringify(tx)), id: `appended${i}`, txHash: `0x${String(i + 1).padStart(64, 'c')}`, timeMs: tx.timeMs,
      }))));
    }],
    ['a row in the middle replaced by an edited copy', (page) => {
      const list = page.state.transactions.slice();
      const at = list.findIndex((tx, i) => i > 40 && tx.chainCode === 'evm');
      list[at] = { ...list[at], value: 7, valueExact: '7' };
      page.state.transactions = list;
    }],
    ['a row made a cluster side in place, other rows as they were', (page) => {
      const tx = page.state.transactions.find((row) => row.chainCode === 'bitcoin' && !row.bitcoinImportCluster && row.from !== row.to);
      Object.assign(tx, { bitcoinImportCluster: true, fromClusterMembers: [tx.from, 'bc1qinplace'], fromClusterCount: 2, clusterMadeInPlace: true });
    }],
    ['the cluster side taken back in place', (page) => {
      page.state.transactions.find((row) => row.clusterMadeInPlace).bitcoinImportCluster = false;
    }],
    ['every record replaced by an equal copy', (page) => { page.state.transactions = page.state.transactions.map((tx) => ({ ...tx })); }],
    ['time window switched on', window(0, 50)],
    ['slider end forward', window(0, 55)],
    ['slider end back', window(0, 52)],
    ['slider start forward', window(12, 52)],
    ['slider start back', window(8, 52)],
    ['playback step', window(8, 53)],
    ['playback step again', window(8, 54)],
    ['playback step with a node hidden', (page) => {
      window(8, 55)(page);
      page.state.hiddenNodes = { [nodeId(fixture.evm[1])]: {} };
    }],
    ['nothing changed inside the window', () => {}],
    ['slider end forward under a flow rule', (page) => {
      window(8, 60)(page);
      page.state.hiddenEdgeRules = { [page.fn('buildHiddenEdgeRuleKey')(nodeId(fixture.evm[2]), nodeId(fixture.evm[3]), '', false)]: {} };
    }],
    ['slider end back under the same rule', window(8, 57)],
    ['the rule withdrawn inside the window', (page) => { page.state.hiddenEdgeRules = {}; }],
    // Transfers between new addresses after the window end, their nodes stored apart from all
    // others, then one stored on the spot of a node inside. The last rows make a settlement
    // node, which has no stored spot: the window stays short of them.
    ['transfers between new addresses after the window', (page) => {
      const row = page.state.transactions.find((tx) => tx.chainCode === 'evm' && tx.networkKey === 'ethereum');
      const { timeMin, timeMax } = page.state.meta;
      const stored = page.state.nodePositions;
      const inside = stored[page.state.graph.nodeOrder[3].id];
      const late = [[70, 'd1', 'd2', 5000, 0], [77, 'd3', 'd4', 3, 0]].map(([pct, a, b, dx, dy], i) => {
        const [from, to] = [a, b].map((end) => `0x${end.padStart(40, '0')}`);
        stored[nodeId(from)] = { x: inside.x + dx, y: inside.y + dy };
        stored[nodeId(to)] = { x: inside.x + dx + 900, y: inside.y + 900 };
        return {
          ...JSON.parse(JSON.stringify(row)), id: `late${i}`, timeMs: timeMin + (pct / 100) * (timeMax - timeMin),
          from, to, fromAddress: from, toAddress: to, txHash: `0x${a.repeat(32)}`,
        };
      });
      page.state.transactions = page.state.transactions.concat(page.fn('normalizeTransactionRecords')(late));
    }],
    ['the window widened onto the nodes stored apart', window(8, 75)],
    ['the window widened onto the node stored on another', window(8, 80)],
    ['time window switched off', (page) => { page.state.settings.timeFilterEnabled = false; page.state.hiddenNodes = {}; }],
  ];
  const copied = ['settings', 'meta', 'labels', 'csvLabels', 'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'manualNodes', 'nodePositions'];
  for (const [name, edit] of steps) {
    await t.test(name, () => {
      edit(warm);
      warm.fn('rebuildGraph')({ preserveLayout: true });
      const fresh = loadPage();
      for (const key of copied) fresh.state[key] = JSON.parse(JSON.stringify(warm.state[key]));
      // Rows as the warm page holds them, edits in place included.
      fresh.state.transactions = structuredClone(warm.state.transactions);
      fresh.fn('rebuildGraph')({ preserveLayout: true });
      const { calls: warmCalls, ...warmPicture } = graphPicture(warm);
      const { calls: freshCalls, ...freshPicture } = graphPicture(fresh);
      assert.deepEqual(JSON.parse(JSON.stringify(warmPicture)), JSON.parse(JSON.stringify(freshPicture)));
    });
  }
});
