'use strict';
// Graph pipeline figures on generated investigations:
// - rebuildGraph on 10k transactions, on the largest count a workspace admits, and on 100k and
//   500k (more than any workspace holds: growth figures only) against a bare one-pass group-by
//   of the same transactions per ordered pair (the peer), time and retained heap;
// - autoLayoutGraphData on 1k, 5k and 20k nodes against the dagre package on the same graph;
// - restoreNodePositions on 20k and 100k nodes against a bare pass that copies stored positions.
// Figures are printed, never asserted. BENCH_TX, BENCH_LAYOUT and BENCH_RESTORE take comma lists of
// sizes; BENCH_DAGRE_MAX (default 1000) is the largest graph handed to dagre: on a shared
// machine dagre takes about 17 s at 1,000 nodes and did not finish 5,000 within 30 minutes.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { GRAPH_SCRIPTS, createGraphState } = require(path.join(__dirname, '../../tests/page/helpers/graph-page.js'));

// The page shares one plain global scope; a contextified sandbox would slow every global lookup,
// so the scripts run in this process's own global scope, as in the browser.
globalThis.state = createGraphState();
for (const name of GRAPH_SCRIPTS) {
  const file = path.join(__dirname, '../../frontend', `${name}.js`);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
}
const fn = (name) => vm.runInThisContext(name);
function resetState(overrides) {
  const fresh = createGraphState(overrides);
  for (const key of Object.keys(globalThis.state)) delete globalThis.state[key];
  Object.assign(globalThis.state, fresh);
  return globalThis.state;
}

const { largestImportableRows } = require(path.join(__dirname, '../lib/largest-workspace.js'));
const sizes = (name, fallback) => (process.env[name] ?? fallback).split(',').map(Number).filter((n) => n > 0);
// "largest" stands for the largest explorer export one workspace admits.
const LARGEST = (process.env.BENCH_TX ?? 'largest').includes('largest') ? largestImportableRows().rows : 0;
const TX_SIZES = (process.env.BENCH_TX ?? '10000,largest,100000,500000').replace('largest', String(LARGEST)).split(',').map(Number).filter((n) => n > 0);
const LAYOUT_SIZES = sizes('BENCH_LAYOUT', '1000,5000,20000');
const RESTORE_SIZES = sizes('BENCH_RESTORE', '20000,100000');
const DAGRE_MAX = Number(process.env.BENCH_DAGRE_MAX || 1000);

const { HEX, B58, BECH, createRandom } = require(path.join(__dirname, '../lib/random.js'));
const { random, chars } = createRandom(0x9e3779b9);

const CHAINS = [
  { share: 0.6, chainCode: 'evm', networkKey: 'ethereum', address: () => `0x${chars(HEX, 40)}`, hash: () => `0x${chars(HEX, 64)}`,
    tokens: [['USDT', '0xdac17f958d2ee523a2206206994597c13d831ec7'], ['USDC', '0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48'], ['ETH', '']] },
  { share: 0.25, chainCode: 'tron', networkKey: 'tron', address: () => `T${chars(B58, 33)}`, hash: () => chars(HEX, 64),
    tokens: [['USDT', 'TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t'], ['TRX', '']] },
  { share: 0.15, chainCode: 'bitcoin', networkKey: 'bitcoin', address: () => `bc1q${chars(BECH, 38)}`, hash: () => chars(HEX, 64),
    tokens: [['BTC', '']] },
];

// Power-law endpoints: index = pool × u^3 puts most transfers on a few addresses; the first
// five addresses of each chain are hubs that also send and receive leaf fans (fresh addresses
// that appear once or twice).
function generateInvestigation(count) {
  const pools = CHAINS.map((chain) => Array.from({ length: Math.max(200, Math.floor((count * chain.share) / 3)) }, () => chain.address()));
  const rows = [];
  let time = 1600000000000;
  let lastHash = '';
  for (let i = 0; i < count; i += 1) {
    const roll = random();
    const c = roll < CHAINS[0].share ? 0 : roll < CHAINS[0].share + CHAINS[1].share ? 1 : 2;
    const chain = CHAINS[c];
    const pool = pools[c];
    let from;
    let to;
    const shape = random();
    if (shape < 0.12) {
      from = pool[Math.floor(random() * 5)];
      to = chain.address();
    } else if (shape < 0.18) {
      from = chain.address();
      to = pool[Math.floor(random() * 5)];
    } else {
      from = pool[Math.floor(pool.length * random() ** 3)];
      to = pool[Math.floor(pool.length * random() ** 3)];
    }
    const [symbol, contract] = chain.tokens[Math.floor(random() * chain.tokens.length)];
    // One in ten transfers shares the previous transfer's hash (a multi-transfer operation).
    const hash = lastHash && random() < 0.1 ? lastHash : chain.hash();
    lastHash = hash;
    time += Math.floor(random() * 60000);
    const amount = `${Math.floor(random() * 100000)}.${chars('0123456789', 4)}`;
    rows.push({
      id: `1:${i}`, datasetId: 1 + (i % 2), from, to, fromAddress: from, toAddress: to, chainCode: chain.chainCode, networkKey: chain.networkKey,
      token: contract || symbol, tokenSymbol: symbol, tokenCanonical: contract, tokenAddress: contract, valueExact: amount, value: Number(amount),
      timeMs: time, txHash: hash, logIndex: chain.chainCode === 'evm' ? String(i % 400) : '', txIndex: chain.chainCode === 'bitcoin' ? String(i % 3) : '',
      sourceType: 'csv', sourceProvider: 'csv',
    });
  }
  return fn('normalizeTransactionRecords')(rows);
}

// The peer: one pass, one Map entry per ordered pair with its count, value sum and transactions.
function bareGroupBy(transactions) {
  const pairs = new Map();
  for (let i = 0; i < transactions.length; i += 1) {
    const tx = transactions[i];
    const key = `${tx.from}->${tx.to}`;
    let entry = pairs.get(key);
    if (!entry) {
      entry = { count: 0, totalValue: 0, transactions: [] };
      pairs.set(key, entry);
    }
    entry.count += 1;
    if (Number.isFinite(tx.value)) entry.totalValue += tx.value;
    entry.transactions.push(tx);
  }
  return pairs;
}

function heapMb() {
  global.gc();
  global.gc();
  return process.memoryUsage().heapUsed / 1048576;
}

function timeMs(run) {
  const start = process.hrtime.bigint();
  run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// Median of a few runs, with min and max kept for the printout; the machine is shared, so
// single runs are noisy.
let lastSpread = '';
function medianMs(run, rounds) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) times.push(timeMs(run));
  times.sort((a, b) => a - b);
  lastSpread = `(min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}, ${rounds} runs)`;
  return times[Math.floor(times.length / 2)];
}

const fmt = (ms) => `${ms.toFixed(ms < 100 ? 1 : 0)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

function benchRebuild() {
  console.log('rebuildGraph (peer: bare one-pass group-by per ordered pair, same transactions)');
  const perSize = {};
  for (const count of TX_SIZES) {
    resetState();
    const transactions = generateInvestigation(count);
    // Small sizes run in milliseconds on a shared machine: more runs give a steadier median.
    const rounds = count >= 500000 ? 3 : count >= 100000 ? 5 : 15;
    const heapBase = heapMb();
    let kept = bareGroupBy(transactions);
    const peerHeap = heapMb() - heapBase;
    kept = null;
    const peerMs = medianMs(() => { kept = bareGroupBy(transactions); }, rounds);
    const peerSpread = lastSpread;
    kept = null;

    const state = resetState();
    state.transactions = transactions;
    const rebuild = fn('rebuildGraph');
    // The graph's heap counts everything the rebuild keeps: the graph and the caches kept
    // between rebuilds (record facts, kept nodes and flows), measured from before the first.
    const graphBase = heapMb();
    const freshMs = timeMs(() => rebuild({}));
    // A playback tick or data change on a laid-out graph: every node has a stored position.
    const tickMs = medianMs(() => rebuild({ preserveLayout: true }), rounds);
    const tickSpread = lastSpread;
    state.settings.collapseLeaves = true;
    const collapseMs = medianMs(() => rebuild({ preserveLayout: true }), rounds);
    const collapseSpread = lastSpread;
    state.settings.collapseLeaves = false;
    // A time-window step: the rows change between rounds, so nothing kept from the round before
    // (duplicate decisions, operation order) applies as it stands.
    state.meta.timeMin = transactions[0].timeMs;
    state.meta.timeMax = transactions[transactions.length - 1].timeMs;
    state.settings.timeFilterEnabled = true;
    let windowStep = 0;
    const windowMs = medianMs(() => {
      windowStep += 1;
      state.settings.timeEndPct = 99.5 - (windowStep % 5) * 0.1;
      rebuild({ preserveLayout: true });
    }, rounds);
    const windowSpread = lastSpread;
    Object.assign(state.settings, { timeFilterEnabled: false, timeEndPct: 100 });
    Object.assign(state.meta, { timeMin: null, timeMax: null });
    rebuild({ preserveLayout: true });
    const graphHeap = heapMb() - graphBase;
    const { nodes, edges } = state.graph;
    perSize[count] = tickMs;
    const kind = count === LARGEST ? ' (the largest a workspace holds)' : count > LARGEST && LARGEST ? ' (growth figure: no workspace holds this many)' : '';
    console.log(`\n  ${count} transactions${kind} -> ${nodes.size} nodes, ${edges.size} edges`);
    const goal = count <= 10000 ? '(goal <= 8x and under 50 ms)' : '(goal <= 8x)';
    console.log(`    peer group-by          ${fmt(peerMs).padStart(10)} ${peerSpread}   heap ${peerHeap.toFixed(1)} MB`);
    console.log(`    rebuild (preserved)    ${fmt(tickMs).padStart(10)} ${tickSpread}   heap ${graphHeap.toFixed(1)} MB   ratio ${ratio(tickMs, peerMs)} time ${goal}, ${ratio(graphHeap, Math.max(0.1, peerHeap))} heap`);
    console.log(`    rebuild, leaves folded ${fmt(collapseMs).padStart(10)} ${collapseSpread}   ratio ${ratio(collapseMs, peerMs)}`);
    console.log(`    rebuild, window step   ${fmt(windowMs).padStart(10)} ${windowSpread}   ratio ${ratio(windowMs, peerMs)}`);
    console.log(`    first rebuild + layout ${fmt(freshMs).padStart(10)} (one run)   ratio ${ratio(freshMs, peerMs)}`);
    state.transactions = [];
    state.graph = { nodes: new Map(), edges: new Map(), nodeOrder: [], edgeOrder: [] };
  }
  if (perSize[100000] && perSize[500000]) {
    console.log(`\n  growth: 500k costs ${ratio(perSize[500000], perSize[100000])} of 100k (goal <= 5.5x, linear)`);
  }
}

// A layout graph of n nodes: power-law edges plus leaf fans, about 1.5 edges per node.
function generateLayoutGraph(count) {
  const nodes = new Map();
  const ids = [];
  for (let i = 0; i < count; i += 1) {
    const id = `ethereum:0x${chars(HEX, 40)}`;
    ids.push(id);
    nodes.set(id, { id, virtual: false, inTx: 0, outTx: 0, times: [], x: 0, y: 0 });
  }
  const edges = new Map();
  const addEdge = (from, to) => {
    const id = `${from}->${to}`;
    if (edges.has(id)) return;
    edges.set(id, { id, from, to, timeMin: Infinity, timeMax: -Infinity });
    nodes.get(from).outTx += 1;
    nodes.get(to).inTx += 1;
  };
  for (let i = 1; i < count; i += 1) {
    const id = ids[i];
    if (random() < 0.3) addEdge(ids[Math.floor(random() * 5)], id);
    else addEdge(ids[Math.floor(i * random() ** 2)], id);
    if (random() < 0.5) addEdge(id, ids[Math.floor(count * random() ** 3)]);
  }
  return { nodes, edges };
}

function layoutWithDagre(dagre, nodes, edges) {
  const g = new dagre.graphlib.Graph();
  g.setGraph({ rankdir: 'LR', nodesep: 84, ranksep: 260 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const id of nodes.keys()) g.setNode(id, { width: 20, height: 20 });
  for (const edge of edges.values()) g.setEdge(edge.from, edge.to);
  dagre.layout(g);
  return g;
}

function benchLayout() {
  let dagre = null;
  try {
    dagre = require('dagre');
  } catch {
    dagre = null;
  }
  console.log(`\nautoLayoutGraphData (peer: dagre ${dagre ? 'layout, rankdir LR' : 'not installed'}, same graph)`);
  const perSize = {};
  for (const count of LAYOUT_SIZES) {
    const state = resetState({ settings: { autoLayoutMode: 'investigation' } });
    const { nodes, edges } = generateLayoutGraph(count);
    state.graph = { nodes: new Map(), edges: new Map() };
    const layout = fn('autoLayoutGraphData');
    const ms = medianMs(() => layout(nodes, edges), 3);
    const layoutSpread = lastSpread;
    perSize[count] = ms;
    let peer = dagre ? 'dagre skipped (BENCH_DAGRE_MAX)' : '';
    if (dagre && count <= DAGRE_MAX) {
      const dagreMs = timeMs(() => layoutWithDagre(dagre, nodes, edges));
      peer = `dagre ${fmt(dagreMs)}   ${(dagreMs / ms).toFixed(1)}x faster than dagre`;
    }
    console.log(`  ${String(count).padStart(6)} nodes, ${edges.size} edges: ${fmt(ms).padStart(10)} ${layoutSpread}   ${peer}`);
  }
  const list = LAYOUT_SIZES.filter((n) => perSize[n]);
  if (list.length > 1) {
    const first = list[0];
    const last = list[list.length - 1];
    console.log(`  growth: ${last / first}x the nodes costs ${ratio(perSize[last], perSize[first])} the time`);
  }
}

function benchRestore() {
  console.log('\nrestoreNodePositions (peer: a bare pass copying each stored position onto its node)');
  for (const count of RESTORE_SIZES) {
    const { nodes, edges } = generateLayoutGraph(count);
    // A laid-out graph, then a tenth of the nodes new (fallback spots) and a few stacked.
    const state = resetState({ settings: { autoLayoutMode: 'flow' } });
    fn('autoLayoutGraphData')(nodes, edges);
    const stored = {};
    let index = 0;
    for (const node of nodes.values()) {
      index += 1;
      if (index % 10 === 0) continue;
      stored[node.id] = index % 97 === 0 ? { x: 0, y: 0 } : { x: node.x, y: node.y };
    }
    const reset = () => {
      state.nodePositions = { ...stored };
      for (const node of nodes.values()) {
        node.x = 0;
        node.y = 0;
      }
    };
    const peer = () => {
      const positions = state.nodePositions;
      for (const node of nodes.values()) {
        const at = positions[node.id];
        if (at) {
          node.x = at.x;
          node.y = at.y;
        }
      }
    };
    reset();
    const peerMs = medianMs(peer, 3);
    const peerSpread = lastSpread;
    const restore = fn('restoreNodePositions');
    const times = [];
    for (let i = 0; i < 3; i += 1) {
      reset();
      times.push(timeMs(() => restore(nodes, edges)));
    }
    times.sort((a, b) => a - b);
    const ms = times[1];
    console.log(`  ${String(count).padStart(6)} nodes (${count / 10} new, ${Math.floor(count / 97)} stacked): ${fmt(ms).padStart(10)} (min ${times[0].toFixed(1)}, max ${times[2].toFixed(1)})   peer ${fmt(peerMs)} ${peerSpread}   ratio ${ratio(ms, peerMs)} (goal <= 5x)`);
    // The figure above includes the first restore of a fresh page (the one full id collation,
    // code not yet optimised); a session restores again at every rebuild, so the same figure
    // after those first runs is printed beside it, with the peer measured again as well.
    // Later restores, each from the stored positions again, beside the peer measured again.
    const laterLine = (label) => {
      const runs = [];
      for (let i = 0; i < 7; i += 1) {
        reset();
        runs.push(timeMs(() => restore(nodes, edges)));
      }
      runs.sort((a, b) => a - b);
      reset();
      const laterPeerMs = medianMs(peer, 7);
      console.log(`${label}${fmt(runs[3]).padStart(10)} (min ${runs[0].toFixed(1)}, max ${runs[6].toFixed(1)}, 7 runs)   peer ${fmt(laterPeerMs)} ${lastSpread}   ratio ${ratio(runs[3], laterPeerMs)}`);
    };
    laterLine('         later restores: ');
    // A playback tick or a hide: every node already has a stored place, none is new or stacked.
    reset();
    restore(nodes, edges);
    for (const node of nodes.values()) stored[node.id] = { x: node.x, y: node.y };
    laterLine('   every node stored, later: ');
  }
}

if (require.main === module) {
  benchRebuild();
  benchLayout();
  benchRestore();
}
module.exports = { generateInvestigation, resetState, fn, bareGroupBy };
