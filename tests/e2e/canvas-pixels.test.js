'use strict';
// The graph canvas draws the same pixels as the drawing code it replaced: two pages in one
// browser, one with the current canvas script and one with a frozen copy of the earlier one
// (tests/e2e/fixtures/canvas-render-before.js), run the same sequence of frames over one fixture
// graph, and every frame's canvas bytes must be identical (compared by SHA-256 of getImageData).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startPageSession } = require('./helpers/browser');

const FROZEN = fs.readFileSync(path.join(__dirname, 'fixtures', 'canvas-render-before.js'), 'utf8');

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

// Runs in the page: draws each step and answers with the SHA-256 of the canvas bytes per step.
async function drawSteps({ steps }) {
  const digest = async () => {
    const bytes = ctx.getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
    const hash = await crypto.subtle.digest('SHA-256', bytes);
    return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
  };
  const nodeById = (id) => state.graph.nodes.get(id);
  const out = [];
  for (const step of steps) {
    const view = state.view;
    if (step.theme) {
      // The canvas asks the settings for the theme, its style sheet the attributes.
      state.settings.theme = step.theme;
      for (const element of [document.documentElement, document.body]) element.setAttribute('data-theme', step.theme);
    }
    if (step.view) Object.assign(view, step.view);
    if ('autoHide' in step) state.settings.autoHideGraphTextOnZoomOut = step.autoHide;
    if (step.fontSize) state.settings.fontSize = step.fontSize;
    if ('selectedNodeId' in step) view.selectedNodeId = step.selectedNodeId;
    if ('selectedEdgeId' in step) view.selectedEdgeId = step.selectedEdgeId;
    if ('hoveredNodeId' in step) state.ui.hoveredGraphNodeId = step.hoveredNodeId;
    if ('hoveredEdgeId' in step) state.ui.hoveredGraphEdgeId = step.hoveredEdgeId;
    if ('trace' in step) {
      view.traceNodePath = step.trace ? new Set(step.trace.nodes) : null;
      view.traceEdgePath = step.trace ? new Set(step.trace.edges) : null;
    }
    if (step.move) {
      const node = nodeById(step.move.id);
      node.x += step.move.dx;
      node.y += step.move.dy;
    }
    if (step.hide) {
      const graph = state.graph;
      graph.visibleNodeOrder = graph.visibleNodeOrder.filter((node) => node.id !== step.hide);
      graph.visibleNodeIds = new Set(graph.visibleNodeOrder.map((node) => node.id));
      graph.visibleEdgeOrder = graph.visibleEdgeOrder.filter((edge) => edge.from !== step.hide && edge.to !== step.hide);
      graph.visibleEdgeIds = new Set(graph.visibleEdgeOrder.map((edge) => edge.id));
    }
    renderGraph();
    out.push(await digest());
  }
  return out;
}

async function openPage(session, frozen) {
  const page = await session.page({ viewport: { width: 1100, height: 760 } });
  if (frozen) {
    await page.route('**/render/render.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: frozen }));
  }
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Network icons load on first use; both pages wait until every requested picture is decoded, so
// neither draws a chip's text fallback where the other draws its icon.
async function settleImages(page, fixture) {
  await page.evaluate(drawSteps, { steps: [{ view: { scale: 1, panX: 40, panY: 40 }, autoHide: false }] });
  await page.waitForFunction(() => Object.values(state.ui.elementImageCache || {}).every((image) => image.complete), null, { timeout: 60000 });
  return fixture;
}

function buildSteps(fixture, canvas) {
  const centre = (scale, fx, fy) => ({ scale, panX: canvas.width * fx - (fixture.width / 2) * scale, panY: canvas.height * fy - (fixture.height / 2) * scale });
  const [n0, n1, n2, n3, n4, n5, n6, n7, n8] = fixture.nodeIds;
  const steps = [];
  for (const theme of ['light', 'dark']) {
    for (const autoHide of [false, true]) {
      // Whole graph, half off the left and top edges, close up, very close and far out.
      for (const view of [centre(0.16, 0.5, 0.5), centre(0.3, 0.1, 0.05), centre(1, 0.5, 0.5), { scale: 1, panX: -95, panY: -71 },
        { scale: 2.6, panX: -130, panY: -90 }, centre(0.45, 0.9, 0.8), centre(0.06, 0.5, 0.5)]) {
        steps.push({ theme, autoHide, view });
      }
    }
  }
  const close = { scale: 1.2, panX: 30, panY: 20 };
  steps.push(
    { theme: 'light', autoHide: false, view: close, selectedNodeId: n4, selectedEdgeId: fixture.edgeIds[2] },
    { hoveredNodeId: n6, hoveredEdgeId: fixture.edgeIds[9] },
    { trace: { nodes: [n1, n2, n3], edges: fixture.edgeIds.slice(0, 5) } },
    { autoHide: true },
    { view: centre(0.16, 0.5, 0.5) },
    { theme: 'dark', view: close, autoHide: false },
    { selectedNodeId: null, selectedEdgeId: null, hoveredNodeId: null, hoveredEdgeId: null, trace: null },
    // A node dragged in small steps and back, then across its neighbours.
    { move: { id: n7, dx: 3, dy: -2 } },
    { move: { id: n7, dx: -3, dy: 2 } },
    { move: { id: n8, dx: 140, dy: 95 }, selectedNodeId: n8 },
    { move: { id: n0, dx: 6000, dy: 0 } },
    { view: centre(0.06, 0.5, 0.5) },
    { hide: n5, view: close },
    { move: { id: n8, dx: -140, dy: -95 }, theme: 'light' },
    // Larger and smaller interface text.
    { fontSize: 'large', view: centre(0.45, 0.5, 0.5) },
    { fontSize: 'small', autoHide: false },
    { fontSize: 'medium' },
  );
  return steps;
}

test('the graph canvas draws the same pixels as before, frame by frame', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const [current, frozen] = [await openPage(session, null), await openPage(session, FROZEN)];
  const canvas = await current.evaluate(() => ({ width: dom.canvas.width, height: dom.canvas.height }));
  assert.deepEqual(await frozen.evaluate(() => ({ width: dom.canvas.width, height: dom.canvas.height })), canvas);

  await t.test('a mixed graph through zooms, themes, text regimes, focus, drags and hiding', async () => {
    const fixture = await current.evaluate(installFixture, { count: 260 });
    await frozen.evaluate(installFixture, { count: 260 });
    await settleImages(current, fixture);
    await settleImages(frozen, fixture);
    const steps = buildSteps(fixture, canvas);
    const now = await current.evaluate(drawSteps, { steps });
    const before = await frozen.evaluate(drawSteps, { steps });
    const differing = now.map((hash, i) => (hash === before[i] ? null : i)).filter((i) => i !== null);
    assert.deepEqual(differing, [], `frames that differ: ${differing.map((i) => JSON.stringify(steps[i])).join('\n')}`);
    // The frames are not all alike (a broken fixture would compare blank canvases).
    assert.ok(new Set(now).size > steps.length / 2);
  });

  // With more distinct flow texts than its three pages held, the earlier code emptied and refilled
  // its text atlas within every frame, and two frames of the same view did not even match each
  // other. The atlas now grows to twelve pages; with that one limit raised, the earlier code draws
  // what the current code draws.
  await t.test('more distinct flow texts than three atlas pages hold', async () => {
    const larger = FROZEN.replace('const EDGE_TEXT_ATLAS_MAX_PAGES = 3;', 'const EDGE_TEXT_ATLAS_MAX_PAGES = 12;');
    assert.notEqual(larger, FROZEN);
    // Both pages start afresh, so neither keeps label anchors or texts from the frames above.
    const [current, frozen] = [await openPage(session, null), await openPage(session, larger)];
    const fixture = await current.evaluate(installFixture, { count: 1300 });
    await frozen.evaluate(installFixture, { count: 1300 });
    const view = { scale: 0.14, panX: canvas.width / 2 - (fixture.width / 2) * 0.14, panY: canvas.height / 2 - (fixture.height / 2) * 0.14 };
    const steps = [{ theme: 'light', autoHide: false, view }, {}, { view: { ...view, panX: view.panX + 31 } }, { theme: 'dark' }];
    const now = await current.evaluate(drawSteps, { steps });
    const before = await frozen.evaluate(drawSteps, { steps });
    assert.deepEqual(now, before);
    assert.deepEqual([...current.__errors, ...frozen.__errors], []);
    assert.equal(await current.evaluate(() => edgeTextAtlas.pages.length > 3), true, 'the fixture needs more than three pages');
  });
});
