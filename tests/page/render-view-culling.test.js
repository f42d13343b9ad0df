'use strict';
// A frame zoomed into part of the graph leaves out what lies off the canvas before working it out.
// What it leaves out must be exactly what a full drawing puts off the canvas: the same items, at the
// same places, in the same order, are on screen either way.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph, RENDER_SCRIPTS } = require('./helpers/render-page');
const { loadScripts } = require('./helpers/load-scripts');
const { createNullUi } = require('./helpers/null-ui');

const WIDTH = 900;
const HEIGHT = 600;

// Turns the recorded calls into drawn items (a fill, a stroke, a text, a copy) with the box of their
// points on the canvas, following the transform through save and restore as a real context would.
function drawnItems(ops) {
  let m = [1, 0, 0, 1, 0, 0];
  const stack = [];
  let xs = [];
  let ys = [];
  const at = (x, y) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
  const add = (x, y) => {
    const [sx, sy] = at(x, y);
    xs.push(sx);
    ys.push(sy);
  };
  const box = (pad) => ({
    left: Math.min(...xs) - pad, top: Math.min(...ys) - pad, right: Math.max(...xs) + pad, bottom: Math.max(...ys) + pad,
  });
  const items = [];
  const unit = () => Math.hypot(m[0], m[1]);
  let font = '10px sans-serif';
  for (const op of ops) {
    const [name, ...a] = op;
    if (name === 'save') stack.push(m);
    else if (name === 'restore') m = stack.pop() || [1, 0, 0, 1, 0, 0];
    else if (name === 'setTransform') m = a;
    else if (name === 'beginPath') {
      xs = [];
      ys = [];
    } else if (name === 'moveTo' || name === 'lineTo') add(a[0], a[1]);
    else if (name === 'quadraticCurveTo') for (let i = 0; i < 4; i += 2) add(a[i], a[i + 1]);
    else if (name === 'bezierCurveTo') for (let i = 0; i < 6; i += 2) add(a[i], a[i + 1]);
    else if (name === 'arcTo') for (let i = 0; i < 4; i += 2) add(a[i], a[i + 1]);
    else if (name === 'arc') {
      add(a[0] - a[2], a[1] - a[2]);
      add(a[0] + a[2], a[1] + a[2]);
    } else if (name === 'rect') {
      add(a[0], a[1]);
      add(a[0] + a[2], a[1] + a[3]);
    } else if (name === 'fill') items.push({ kind: 'fill', style: a[0], ...box(1) });
    else if (name === 'stroke') items.push({ kind: 'stroke', style: a[0], ...box((a[1] * unit()) / 2 + 1) });
    else if (name === 'fillText' || name === 'strokeText') {
      font = name === 'fillText' ? a[3] : font;
      const px = Number((/([\d.]+)px/.exec(font) || [0, 10])[1]);
      const half = String(a[0]).length * px * 0.5;
      xs = [];
      ys = [];
      add(a[1] - half, a[2] - px);
      add(a[1] + half, a[2] + px);
      add(a[1] - half, a[2] + px);
      add(a[1] + half, a[2] - px);
      items.push({ kind: name, text: String(a[0]), ...box(1) });
    } else if (name === 'drawImage') {
      xs = [];
      ys = [];
      const [dx, dy, dw, dh] = a.length >= 8 ? a.slice(4, 8) : a.slice(0, 4);
      add(dx, dy);
      add(dx + dw, dy + dh);
      add(dx + dw, dy);
      add(dx, dy + dh);
      items.push({ kind: 'drawImage', ...box(1) });
    }
  }
  const round = (item) => Object.fromEntries(Object.entries(item).map(([k, v]) => [k, typeof v === 'number' ? Math.round(v * 1000) / 1000 : v]));
  return items.map(round);
}

const onCanvas = (item) => item.right >= 0 && item.left <= WIDTH && item.bottom >= 0 && item.top <= HEIGHT;

// A grid of labelled nodes around the canvas with flows between neighbours, plus the cases the
// culling could get wrong: a flow crossing the whole view between two far-off nodes, a two-way pair
// and a loop at the border, a node whose centre lies just off the canvas, and a node off the left
// border whose long label reaches in.
function buildFixture(page) {
  const nodes = [];
  const at = new Map();
  let n = 1;
  for (let gx = -3; gx <= 6; gx += 1) {
    for (let gy = -2; gy <= 4; gy += 1) {
      const node = fixtureNode(n, gx * 170 + 40, gy * 150 + 60, { userLabel: `Wallet ${n}` });
      n += 1;
      nodes.push(node);
      at.set(`${gx},${gy}`, node);
    }
  }
  const edges = [];
  for (let gx = -3; gx <= 6; gx += 1) {
    for (let gy = -2; gy <= 4; gy += 1) {
      const node = at.get(`${gx},${gy}`);
      const right = at.get(`${gx + 1},${gy}`);
      const down = at.get(`${gx},${gy + 1}`);
      if (right && (gx + gy) % 2 === 0) edges.push(fixtureEdge(node, right, { displayAmountText: `${gx}.${gy} ETH` }));
      if (down && (gx * gy) % 3 === 0) edges.push(fixtureEdge(node, down, { count: 5, displayTimeText: '' }));
    }
  }
  const west = fixtureNode(900, -4000, 300, { userLabel: 'West exchange' });
  const east = fixtureNode(901, 5200, 340, { userLabel: 'East exchange' });
  const reaching = fixtureNode(902, -70, 420, {
    userLabel: 'A long label for a node just off the left border', inTx: 0, outTx: 0,
  });
  // Centre off the top border, rim on the canvas.
  const rim = fixtureNode(903, 300, -9, { inTx: 4, outTx: 4, userLabel: 'Rim' });
  nodes.push(west, east, reaching, rim);
  edges.push(fixtureEdge(west, east, { count: 40, displayAmountText: '12,500 USDT' }));
  const a = at.get('5,1');
  const b = at.get('5,2');
  edges.push(fixtureEdge(a, b), fixtureEdge(b, a, { displayAmountText: '3 ETH' }));
  edges.push(fixtureEdge(at.get('0,-1'), at.get('0,-1')));
  setGraph(page, nodes, edges);
  page.state.view.scale = 1;
  page.state.view.panX = 0;
  page.state.view.panY = 0;
  return { nodes, edges, west, east, reaching };
}

// The same frame with nothing left out for lying off the canvas.
const FULL_DRAW = `
  (() => {
    const cullingEntries = collectFrameEdgeEntries;
    collectFrameEdgeEntries = (options) => cullingEntries({ ...(options || {}), includeOffscreen: true });
    nodeOutsideView = () => false;
    collectNodePositionsNearView = () => null;
    nodeLabelAnchorTouchesCanvas = () => true;
    collectPlannedNodePositions = (graph, nodes) => nodes.map((_, i) => i);
  })();
`;

function frame(full, adjust) {
  const page = loadRenderPage({ width: WIDTH, height: HEIGHT });
  const fixture = buildFixture(page);
  if (adjust) adjust(page, fixture);
  if (full) page.eval(FULL_DRAW);
  page.ctx.ops.length = 0;
  page.fn('renderGraph')();
  return { items: drawnItems(page.ctx.ops), fixture, page };
}

test('a zoomed-in frame draws on screen exactly what a full drawing does', async (t) => {
  const cases = [
    ['at zoom 1', null],
    ['zoomed out and panned', (page) => {
      page.state.view.scale = 0.45;
      page.state.view.panX = 260;
      page.state.view.panY = 140;
    }],
    ['zoomed in on a corner, a flow selected', (page, fixture) => {
      page.state.view.scale = 2.5;
      page.state.view.panX = 150;
      page.state.view.panY = -200;
      page.state.view.selectedEdgeId = fixture.edges[3].id;
    }],
    ['with texts thinned on zoom-out', (page) => {
      page.state.settings.autoHideGraphTextOnZoomOut = true;
      page.state.view.scale = 0.8;
    }],
  ];
  for (const [name, adjust] of cases) {
    await t.test(name, () => {
      const culled = frame(false, adjust);
      const full = frame(true, adjust);
      assert.deepEqual(culled.items.filter(onCanvas), full.items.filter(onCanvas));
      assert.ok(culled.items.length < full.items.length, `something is left out: ${culled.items.length} of ${full.items.length}`);
    });
  }
});

test('items reaching into the view from outside are drawn', async (t) => {
  await t.test('a flow whose ends both lie far outside, and its text', () => {
    const { items } = frame(false);
    const through = items.filter((item) => item.kind === 'stroke' && item.left < -3000 && item.right > 5000);
    assert.equal(through.length, 1, 'the shaft across the view');
    assert.ok(items.some((item) => item.text === '12,500 USDT' && onCanvas(item)), 'its amount at the middle of the view');
  });
  await t.test('a label whose node lies outside while the text reaches in', () => {
    const { items, fixture, page } = frame(false);
    const x = fixture.reaching.x * page.state.view.scale;
    assert.ok(x < 0, 'the node is off the canvas');
    const label = items.filter((item) => item.kind === 'fillText' && item.text === fixture.reaching.userLabel);
    assert.equal(label.length, 1);
    assert.ok(onCanvas(label[0]) && label[0].right > 0);
  });
});

// Straight flows whose line passes the canvas are left out only when neither their stroke (with a
// selection halo) nor their arrow head can reach a pixel of it; an arrow head wholly beyond an edge
// of the canvas is left out of a flow that shows.
test('flows and arrow heads off the canvas are painted only when they can reach it', () => {
  const page = loadRenderPage({ width: WIDTH, height: HEIGHT });
  page.state.view.scale = 1;
  page.state.view.panX = 0;
  page.state.view.panY = 0;
  const cases = [
    // [name, from, to, extra, stroked, head filled]
    ['far past the top-left corner', [-700, 400], [400, -700], {}, false, false],
    ['through the corner by a few pixels, ending far off', [-700, 720], [720, -700], {}, true, false],
    ['selected and wide, its halo over the corner', [-700, 691.5], [691.5, -700], { count: 1000, selected: true }, true, false],
    ['above the top edge, only its wide arrow head reaching in', [-900, -15], [120, -15], { count: 1000 }, true, true],
    ['well above the top edge, arrow head and all', [-900, -60], [120, -60], { count: 1000 }, false, false],
    ['far below the bottom edge', [-500, HEIGHT + 200], [WIDTH + 500, HEIGHT + 200], {}, false, false],
    ['across the canvas, ending on it', [-500, 300], [450, 300], {}, true, true],
    ['across the canvas, ending past its right edge', [-500, 400], [WIDTH + 300, 400], {}, true, false],
  ];
  const nodes = [];
  const edges = [];
  const colors = new Map();
  cases.forEach(([name, a, b, extra], i) => {
    const from = fixtureNode(100 + 2 * i, a[0], a[1]);
    const to = fixtureNode(101 + 2 * i, b[0], b[1]);
    const edge = fixtureEdge(from, to, { count: extra.count || 1 });
    nodes.push(from, to);
    edges.push(edge);
    const hex = `#${(0x102030 + i * 0x111111).toString(16)}`;
    colors.set(`rgba(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)}, 0.78)`, name);
    page.state.edgeStyleOverrides[edge.id] = { color: hex };
    if (extra.selected) page.state.view.selectedEdgeId = edge.id;
  });
  setGraph(page, nodes, edges);
  page.ctx.ops.length = 0;
  page.fn('renderGraph')();
  const painted = (kind) => new Set(page.ctx.ops.filter((op) => op[0] === kind && colors.has(op[1])).map((op) => colors.get(op[1])));
  const stroked = painted('stroke');
  const filled = painted('fill');
  for (const [name, , , , drawn, head] of cases) {
    assert.equal(stroked.has(name), drawn, `${name}: stroked`);
    assert.equal(filled.has(name), head, `${name}: arrow head`);
  }
});

test('label texts and flow texts follow edits between frames', async (t) => {
  const texts = (page) => drawnItems(page.ctx.ops).filter((item) => item.kind === 'fillText').map((item) => item.text);
  const draw = (page) => {
    page.ctx.ops.length = 0;
    page.fn('renderGraph')();
    return texts(page);
  };
  const page = loadRenderPage({ width: WIDTH, height: HEIGHT });
  const fixture = buildFixture(page);
  const node = fixture.nodes.find((candidate) => candidate.x > 100 && candidate.x < 800 && candidate.y > 100 && candidate.y < 500);
  const edge = fixture.edges.find((candidate) => candidate.from === node.id && candidate.displayAmountText);
  const before = draw(page);
  assert.ok(before.includes(node.userLabel) && before.includes(edge.displayAmountText));
  const cases = [
    ['a node renamed in place', () => { node.userLabel = 'Renamed wallet'; }, 'Renamed wallet'],
    ['a flow amount changed in place', () => { edge.displayAmountText = '99 ETH'; }, '99 ETH'],
    ['a node given an attribution label', () => { node.userLabel = ''; node.apiLabel = 'Exchange (hot)'; }, 'Exchange (hot)'],
    ['a stored network saved for a node', () => {
      page.state.nodeNetworks = page.state.nodeNetworks || {};
      page.state.nodeNetworks[node.id] = 'polygon';
      page.state.ui.persistenceGeneration += 1;
    }, 'POL'],
    // The chips are kept across saves that leave the stored networks alone, so a save that
    // changes one in place, or takes it out, must still show.
    ['an edit saved elsewhere, then the stored network changed in place', () => {
      page.state.ui.persistenceGeneration += 1;
      draw(page);
      page.state.nodeNetworks[node.id] = 'arbitrum';
      page.state.ui.persistenceGeneration += 1;
    }, 'ARB'],
    ['the stored network taken out', () => {
      delete page.state.nodeNetworks[node.id];
      page.state.ui.persistenceGeneration += 1;
    }, 'ETH', 'ARB'],
    ['stored networks saved in another order and one of them changed', () => {
      page.state.nodeNetworks['early-wallet'] = 'base';
      page.state.nodeNetworks[node.id] = 'polygon';
      page.state.ui.persistenceGeneration += 1;
      assert.ok(draw(page).includes('POL'));
      // Hiding a node takes its entry out and puts it back after the others.
      delete page.state.nodeNetworks['early-wallet'];
      page.state.nodeNetworks['early-wallet'] = 'base';
      page.state.nodeNetworks[node.id] = 'arbitrum';
      page.state.ui.persistenceGeneration += 1;
    }, 'ARB', 'POL'],
    ['stored networks saved in another order, none changed', () => {
      delete page.state.nodeNetworks['early-wallet'];
      page.state.nodeNetworks['early-wallet'] = 'base';
      page.state.ui.persistenceGeneration += 1;
    }, 'ARB', 'POL'],
    // An undo step or a reload makes new node objects: the texts follow the new one's fields.
    ['the node replaced by a new object with another label', () => {
      const graph = page.state.graph;
      const copy = { ...node, apiLabel: '', userLabel: 'Reloaded wallet' };
      graph.nodes.set(node.id, copy);
      for (const order of [graph.nodeOrder, graph.visibleNodeOrder]) order[order.indexOf(node)] = copy;
    }, 'Reloaded wallet'],
  ];
  for (const [name, change, expected, gone] of cases) {
    await t.test(name, () => {
      change();
      const drawn = draw(page);
      assert.ok(drawn.includes(expected), `${expected} drawn`);
      if (gone) assert.ok(!drawn.includes(gone), `${gone} no longer drawn`);
    });
  }
  await t.test('widths are measured again once the page font arrives', () => {
    const width = () => {
      const rect = page.fn('buildEdgeAnnotationDescriptor')(edge, page.fn('computeEdgeLineGeometry')(edge), { waiveLengthRule: true }).screenRect;
      return rect.right - rect.left;
    };
    const narrow = width();
    const original = page.ctx.measureText;
    page.ctx.measureText = (text) => ({ width: original.call(page.ctx, text).width * 2 });
    try {
      assert.equal(width(), narrow, 'kept while the measured widths stay');
      page.fn('clearTextWidthCache')();
      assert.ok(width() > narrow + 10, 'measured again');
    } finally {
      page.ctx.measureText = original;
      page.fn('clearTextWidthCache')();
    }
  });
});

// The page font can arrive while the drawing scripts are still loading one by one.
test('the page font arriving before the flow-text script has loaded drops the widths and asks for a frame', () => {
  const listeners = [];
  const frames = [];
  const ui = createNullUi();
  const document = { fonts: { addEventListener: (name, listener) => listeners.push([name, listener]) } };
  const page = loadScripts(RENDER_SCRIPTS.filter((name) => name !== 'render/render-edge-texts' && name !== 'view/viewport'), {
    globals: { ...ui.globals, document, requestAnimationFrame: (callback) => frames.push(callback) },
  });
  const loaded = listeners.filter(([name]) => name === 'loadingdone');
  assert.equal(loaded.length, 1);
  const epoch = page.eval('textWidthCacheEpoch');
  loaded[0][1]();
  assert.equal(page.eval('textWidthCacheEpoch'), epoch + 1, 'widths dropped');
  assert.equal(frames.length, 1, 'a frame asked for');
});
