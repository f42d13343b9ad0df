'use strict';
// Interaction costs in headless Chromium on generated graphs, each against a peer measured in
// the same page and run:
// - hover hit test per pointer move (node, then flow) against a bare nearest-centre scan;
// - one node-drag frame (new position, stored position, full frame with one-pixel read-back)
//   against a still frame of the same graph;
// - one time-slider step's rebuild on an imported explorer export (10,000 rows and the largest
//   workspace) against a bare group-by of the same rows;
// - a trace at path limit 20 on 2,000 nodes / 20,000 flows against a bare breadth-first
//   reachability pass, with the heap it grows.
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { generateExplorerExport } = require('../lib/explorer-export');
const { largestImportableRows } = require('../lib/largest-workspace');

const RUNS = Number(process.env.BENCH_INTERACTION_RUNS || 15);

// ---- Page side (each function runs inside the page) ----------------------------------------

function pageInstallTools() {
  window.__bench = {
    stats(samples) {
      const sorted = samples.slice().sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
    },
    time(fn, runs) {
      const samples = [];
      for (let i = 0; i < runs; i += 1) {
        const start = performance.now();
        fn(i);
        samples.push(performance.now() - start);
      }
      return window.__bench.stats(samples);
    },
    random(seed) {
      let s = seed >>> 0 || 1;
      return () => {
        s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
        return s / 0x100000000;
      };
    },
    graph(nodeCount, flowsPerNode, seed) {
      const rnd = window.__bench.random(seed);
      const cols = Math.ceil(Math.sqrt(nodeCount * 1.5));
      const spacing = 120;
      const address = (n) => `0x${n.toString(16).padStart(40, '0')}`;
      const nodes = [];
      for (let i = 0; i < nodeCount; i += 1) {
        nodes.push({
          id: `ethereum:${address(i + 1)}`, address: address(i + 1), chainCode: 'evm', virtual: false, virtualLabel: '', virtualMembers: 0,
          datasets: new Set([1]), inTx: 1, outTx: 1, userLabel: i % 5 === 0 ? `Wallet ${i}` : '', csvLabel: '', apiLabel: '',
          x: (i % cols) * spacing + (rnd() - 0.5) * 60, y: Math.floor(i / cols) * spacing + (rnd() - 0.5) * 60,
        });
      }
      const edges = new Map();
      const target = nodeCount * flowsPerNode;
      for (let guard = 0; edges.size < target && guard < target * 20; guard += 1) {
        const i = Math.floor(rnd() * nodeCount);
        const near = i + Math.floor((rnd() - 0.5) * 6) + Math.floor((rnd() - 0.5) * 6) * cols;
        const j = rnd() < 0.8 ? near : Math.floor(rnd() * nodeCount);
        if (j < 0 || j >= nodeCount || j === i) continue;
        const id = `${nodes[i].id}->${nodes[j].id}`;
        if (edges.has(id)) continue;
        edges.set(id, { id, from: nodes[i].id, to: nodes[j].id, tokenKey: 'ETH', displayToken: 'ETH', count: 1 + Math.floor(rnd() * 9),
          displayAmountText: '1 ETH', displayTimeText: '', changeLikely: false });
      }
      const edgeList = [...edges.values()];
      state.datasets = [{ id: 1, color: '#3a86ff' }];
      state.graph = {
        nodes: new Map(nodes.map((n) => [n.id, n])), edges, nodeOrder: nodes, edgeOrder: edgeList,
        visibleNodeOrder: nodes.slice(), visibleEdgeOrder: edgeList.slice(),
        visibleNodeIds: new Set(nodes.map((n) => n.id)), visibleEdgeIds: new Set(edges.keys()),
        datasetById: new Map([[1, state.datasets[0]]]),
      };
      return { nodes: nodes.length, edges: edgeList.length, width: cols * spacing, height: Math.ceil(nodeCount / cols) * spacing };
    },
  };
}

function pageHoverAndDrag({ nodeCount, flowsPerNode, runs }) {
  const b = window.__bench;
  const graph = b.graph(nodeCount, flowsPerNode, 7);
  const canvas = dom.canvas;
  const view = state.view;
  Object.assign(view, { scale: 1, panX: canvas.width / 2 - graph.width / 2, panY: canvas.height / 2 - graph.height / 2 });
  const rnd = b.random(99);
  const points = Array.from({ length: 500 }, () => [rnd() * canvas.width, rnd() * canvas.height]);
  findNodeAtScreenPoint(0, 0);
  findEdgeAtScreenPoint(0, 0);
  const order = state.graph.visibleNodeOrder;
  const perMove = (fn) => {
    const s = b.time(() => { for (const [x, y] of points) fn(x, y); }, runs);
    return { median: s.median / points.length, min: s.min / points.length, max: s.max / points.length };
  };
  const hover = perMove((x, y) => findNodeAtScreenPoint(x, y) || findEdgeAtScreenPoint(x, y));
  const scan = perMove((x, y) => {
    const p = screenToWorld(x, y);
    let best = null;
    let bestD = Infinity;
    for (let i = 0; i < order.length; i += 1) {
      const d = Math.hypot(order[i].x - p.x, order[i].y - p.y);
      if (d < bestD) { bestD = d; best = order[i]; }
    }
    return best;
  });
  const node = order[Math.floor(order.length / 2)];
  Object.assign(view, { panX: canvas.width / 2 - node.x, panY: canvas.height / 2 - node.y });
  const frame = () => {
    renderGraph();
    ctx.getImageData(0, 0, 1, 1);
  };
  frame();
  const still = b.time(frame, runs);
  const startX = node.x;
  const drag = b.time((i) => {
    node.x = startX + (i % 2 ? 3 : -3);
    state.nodePositions[node.id] = { x: node.x, y: node.y };
    frame();
  }, runs);
  return { graph, hover, scan, still, drag };
}

// An explorer export imported through the import's own code, with a history of ten hides behind
// it as a session has; one time-slider step's rebuild against a bare group-by of the same
// imported rows by from->to pair, measured in the same page.
async function pageSlider({ runs, text }) {
  const b = window.__bench;
  clearProjectData({});
  const parsed = parseCsvRecords(text);
  const mapping = { ...detectColumnMapping(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
  await importParsedCsv({ mode: 'replace', fileName: 'export.csv', sourcePath: '', parsed, mapping }, mapping);
  for (let i = 0; i < 10; i += 1) deleteSelectedNode(state.graph.visibleNodeOrder[i * 7].id);
  const history = state.history && state.history.undoStack ? state.history.undoStack.length : 0;
  Object.assign(state.settings, { timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 50 });
  rebuildGraph({ preserveLayout: true });
  const rows = state.transactions;
  const peer = b.time(() => {
    const out = {};
    for (let r = 0; r < rows.length; r += 1) {
      const tx = rows[r];
      const key = `${tx.from}>${tx.to}`;
      const entry = out[key] || (out[key] = { count: 0, value: 0 });
      entry.count += 1;
      entry.value += Number(tx.value) || 0;
    }
    return out;
  }, runs);
  const step = b.time((i) => {
    state.settings.timeEndPct = 50 + (i % 10) * 0.1;
    rebuildGraph({ preserveLayout: true, visualOnly: true });
  }, runs);
  return { step, peer, history, transactions: rows.length, nodes: state.graph.nodes.size, edges: state.graph.edges.size };
}

function pageTrace({ runs }) {
  const b = window.__bench;
  b.graph(2000, 10, 11);
  const nodes = state.graph.nodeOrder;
  const adjacency = new Map();
  for (const edge of state.graph.edgeOrder) {
    if (!adjacency.has(edge.from)) adjacency.set(edge.from, []);
    adjacency.get(edge.from).push(edge.to);
  }
  const pairs = Array.from({ length: runs }, (_, i) => [nodes[(i * 37) % 2000].id, nodes[(i * 911 + 1000) % 2000].id]);
  const peer = b.time((i) => {
    const seen = new Set([pairs[i][0]]);
    const queue = [pairs[i][0]];
    for (let h = 0; h < queue.length; h += 1) for (const next of adjacency.get(queue[h]) || []) if (!seen.has(next)) { seen.add(next); queue.push(next); }
  }, runs);
  const limit = 20;
  const options = { maxPaths: limit, maxDepth: Math.max(3, Math.min(13, limit + 6)), maxExplored: 40000, maxCandidates: Math.max(18 * limit, limit + 10) };
  let found = 0;
  let heapGrowth = 0;
  // Cold: a new graph object each run, as after a rebuild, so the link lists are built again.
  const cold = b.time((i) => {
    state.graph = { ...state.graph };
    found += findRankedDirectedPaths(pairs[i][0], pairs[i][1], options).paths.length;
  }, runs);
  // Heap growth of one cold trace, measured apart from the timing (the collection is slow).
  for (let i = 0; i < Math.min(runs, 5); i += 1) {
    state.graph = { ...state.graph };
    if (typeof gc === 'function') gc();
    const before = performance.memory ? performance.memory.usedJSHeapSize : 0;
    findRankedDirectedPaths(pairs[i][0], pairs[i][1], options);
    heapGrowth = Math.max(heapGrowth, (performance.memory ? performance.memory.usedJSHeapSize : 0) - before);
  }
  const warm = b.time((i) => findRankedDirectedPaths(pairs[i][0], pairs[i][1], options), runs);
  return { peer, cold, warm, heapGrowth, paths: found / runs, edges: state.graph.edgeOrder.length };
}

// ---- Runner --------------------------------------------------------------------------------

const fmt = (s) => `median ${s.median.toFixed(3)} ms (min ${s.min.toFixed(3)}, max ${s.max.toFixed(3)})`;
const ratio = (a, b) => `${(a.median / b.median).toFixed(2)}x`;

async function main() {
  const { server, url } = await listen(0);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, '--enable-precise-memory-info', '--js-flags=--expose-gc'],
    headless: true,
  });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(pageInstallTools);
    console.log(`== Interaction (headless Chromium, ${RUNS} runs each)`);
    for (const [nodeCount, flowsPerNode] of [[5000, 4], [20000, 4]]) {
      const r = await page.evaluate(pageHoverAndDrag, { nodeCount, flowsPerNode, runs: RUNS });
      console.log(`${r.graph.nodes} nodes / ${r.graph.edges} flows, zoom 1:`);
      console.log(`  peer: bare nearest-centre scan per move  ${fmt(r.scan)}`);
      console.log(`  hover hit test per move (node, flow)     ${fmt(r.hover)}  = ${ratio(r.hover, r.scan)} peer (goal < 1 ms)`);
      console.log(`  peer: still frame                        ${fmt(r.still)}`);
      console.log(`  node drag frame                          ${fmt(r.drag)}  = ${ratio(r.drag, r.still)} peer (goal < 16.7 ms)`);
    }
    const largest = largestImportableRows().rows;
    for (const rows of [10000, largest]) {
      const slider = await page.evaluate(pageSlider, { runs: RUNS, text: generateExplorerExport(rows).text });
      console.log(`${slider.transactions} imported explorer rows${rows === largest ? ' (the largest workspace)' : ''}, ${slider.history} undo entries, window at half the range (${slider.nodes} nodes, ${slider.edges} flows shown):`);
      console.log(`  peer: bare group-by of the rows by pair  ${fmt(slider.peer)}`);
      console.log(`  slider step rebuild                      ${fmt(slider.step)}  = ${ratio(slider.step, slider.peer)} peer (goal: the step to its frame within ${rows === largest ? 200 : 100} ms, see bench/actions)`);
    }
    const trace = await page.evaluate(pageTrace, { runs: RUNS });
    console.log(`2000 nodes / ${trace.edges} flows, path limit 20 (${trace.paths.toFixed(1)} paths per trace):`);
    console.log(`  peer: bare reachability pass             ${fmt(trace.peer)}`);
    console.log(`  trace after a rebuild (cold)             ${fmt(trace.cold)}  = ${ratio(trace.cold, trace.peer)} peer; heap grown at most ${(trace.heapGrowth / 1048576).toFixed(1)} MB`);
    console.log(`  trace again on the same graph            ${fmt(trace.warm)}  = ${ratio(trace.warm, trace.peer)} peer`);
    if (errors.length) console.log(`page errors: ${errors.join('\n')}`);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
