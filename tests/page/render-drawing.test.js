'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph } = require('./helpers/render-page');

const near = (actual, expected, message, tolerance = 1e-6) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} vs ${expected}`);

test('node radius, context size and shapes', async (t) => {
  const page = loadRenderPage();
  const radius = page.fn('nodeRadius');
  await t.test('radius follows activity, members, manual minimum and overrides', () => {
    page.state.manualNodes = { manual: {} };
    page.state.nodeStyleOverrides = { big: { size: 40 }, sized: { size: 10 }, empty: { shape: 'star' } };
    const cases = [
      ['no transactions', { id: 'a', inTx: 0, outTx: 0 }, 6],
      ['one transaction', { id: 'a', inTx: 1, outTx: 0 }, 6 + 2.2],
      ['three transactions', { id: 'a', inTx: 2, outTx: 1 }, 10.4],
      ['17 or more transactions', { id: 'a', inTx: 100, outTx: 100 }, 15],
      ['isolated manual node', { id: 'manual', inTx: 0, outTx: 0 }, 14],
      ['size override clamped', { id: 'big', inTx: 0, outTx: 0 }, 30],
      ['size override as given', { id: 'sized', inTx: 50, outTx: 0 }, 10],
      ['entry without size falls back', { id: 'empty', inTx: 0, outTx: 0 }, 6],
      ['virtual with one member', { id: 'v', virtual: true, virtualMembers: 1 }, 9.4],
      ['virtual with no member count', { id: 'v', virtual: true, virtualMembers: 0 }, 9.4],
      ['virtual with ten members', { id: 'v', virtual: true, virtualMembers: 10 }, 15],
    ];
    for (const [name, node, expected] of cases) near(radius(node), expected, name, 0.01);
    assert.equal(page.fn('getNodeContextSize')(null), 10);
    assert.equal(page.fn('getNodeContextSize')({ id: 'big' }), 30);
    assert.equal(page.fn('getNodeContextSize')({ id: 'a', inTx: 2, outTx: 1 }), 10);
  });
  await t.test('shape: override, bridge hexagon, same-network square, else circle', () => {
    const shape = page.fn('getNodeShape');
    page.state.nodeStyleOverrides = { o: { shape: ' Rectangle ' }, weird: { shape: 'blob' } };
    const sameNetwork = new Set(['s']);
    assert.equal(shape({ id: 'o' }, sameNetwork), 'square');
    assert.equal(shape({ id: 'weird' }, sameNetwork), 'circle');
    assert.equal(shape({ id: 'bridge:lifi:stargate' }, sameNetwork), 'hexagon');
    assert.equal(shape({ id: 's' }, sameNetwork), 'rectangle');
    assert.equal(shape({ id: 'x' }, sameNetwork), 'circle');
  });
});

test('edge widths and arrowheads stay constant in pixels', () => {
  const page = loadRenderPage();
  const thickness = page.fn('edgeThickness');
  const arrow = page.fn('edgeArrowDimensions');
  for (const [count, width] of [[1, 2.2], [3, 3.4], [1023, 13]]) near(thickness(count), width, `width of ${count}`);
  near(arrow(1).length, 5.48, 'arrow of one transaction', 0.01);
  near(arrow(1).spread, 0.732, 'spread of one transaction', 0.001);

  // A selected one-transaction edge: 4.3 px shaft over a 7 px halo, arrow 1.22x, at any zoom.
  for (const scale of [0.5, 2]) {
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 400, 0);
    const edge = fixtureEdge(a, b);
    setGraph(page, [a, b], [edge]);
    page.state.view.scale = scale;
    page.state.view.selectedEdgeId = edge.id;
    page.ctx.ops.length = 0;
    page.fn('drawEdge')(edge, page.fn('computeEdgeLineGeometry')(edge));
    const strokes = page.ctx.ops.filter((op) => op[0] === 'stroke').map((op) => op[2] * scale);
    near(strokes[0], 7, `halo at ${scale}`);
    near(strokes[1], 4.3, `shaft at ${scale}`);
    const tip = page.ctx.ops.filter((op) => op[0] === 'moveTo').pop();
    const base = page.ctx.ops.filter((op) => op[0] === 'lineTo').pop();
    near((tip[1] - base[1]) * scale, 5.48 * 1.22, `arrow length at ${scale}`, 0.01);
  }
});

test('edge line geometry', async (t) => {
  const page = loadRenderPage();
  const geometry = page.fn('computeEdgeLineGeometry');
  page.state.view.scale = 2;
  const a = fixtureNode(1, 0, 0, { inTx: 0, outTx: 0 });
  const b = fixtureNode(2, 200, 0, { inTx: 0, outTx: 0 });
  const ab = fixtureEdge(a, b);
  const ba = fixtureEdge(b, a);

  await t.test('a straight edge leaves the rim and stops 4 units short of the receiver', () => {
    setGraph(page, [a, b], [ab]);
    const line = geometry(ab);
    assert.equal(line.isCurved, false);
    near(line.startX, 6, 'start');
    near(line.endX, 200 - 10, 'end');
    assert.deepEqual([line.arrowUx, line.arrowUy], [1, 0]);
  });
  await t.test('a two-way pair bows to opposite sides; hiding one straightens the other', () => {
    setGraph(page, [a, b], [ab, ba]);
    const one = geometry(ab);
    const two = geometry(ba);
    assert.ok(one.isCurved && two.isCurved);
    // 16 px shift plus 24 px bow, at scale 2 in world units.
    near(one.startY, -8, 'shift of a->b');
    near(two.startY, 8, 'shift of b->a');
    near(one.controlY, -8 - 12, 'bow of a->b');
    near(two.controlY, 8 + 12, 'bow of b->a');
    page.state.graph.visibleEdgeIds.delete(ba.id);
    assert.equal(geometry(ab).isCurved, false);
  });
  await t.test('coincident endpoints and missing nodes give no geometry', () => {
    const c = fixtureNode(3, 0, 0);
    const ac = fixtureEdge(a, c);
    setGraph(page, [a, c], [ac]);
    assert.equal(geometry(ac), null);
    assert.equal(geometry({ id: 'x', from: a.id, to: 'missing' }), null);
  });
  await t.test('a self-loop leaves lower right, returns upper right, reaching 86 and 122 px', () => {
    const loop = fixtureEdge(a, a);
    setGraph(page, [a], [loop]);
    const line = geometry(loop);
    assert.equal(line.isSelfLoop, true);
    near(Math.atan2(line.startY, line.startX), 0.24 * Math.PI, 'start angle');
    near(Math.atan2(line.endY, line.endX), -0.34 * Math.PI, 'end angle');
    near(line.loopControl2X, 6 + 86 / 2, 'reach');
    near(line.loopControl2Y, -6 - 122 / 2, 'lift');
    near(Math.hypot(line.arrowUx, line.arrowUy), 1, 'unit arrow');
    assert.equal(page.fn('buildEdgeScreenSegments')(loop, line).length, 16);
  });
  // Geometry is kept across frames by flow id; each in-place change of what it is worked out
  // from must give what a fresh computation gives.
  await t.test('kept geometry follows in-place changes between frames', () => {
    const c = fixtureNode(3, 90, 160);
    const ac = fixtureEdge(a, c);
    const ca = fixtureEdge(c, a);
    const cc = fixtureEdge(c, c);
    setGraph(page, [a, b, c], [ab, ac, cc]);
    page.state.view.scale = 2;
    const fresh = (edge) => {
      page.context.__kept = page.eval('new Map(keptEdgeGeometry)');
      page.eval('keptEdgeGeometry.clear()');
      const result = geometry(edge);
      page.eval('keptEdgeGeometry.clear(); for (const [id, kept] of __kept) keptEdgeGeometry.set(id, kept);');
      return result;
    };
    const before = geometry(ac);
    assert.equal(geometry(ac), before, 'nothing changed: the same geometry');
    const cases = [
      ['the receiver moved', () => { c.x += 25; }],
      ['the sender moved', () => { a.y -= 7; }],
      ['the receiver given a size', () => { page.state.nodeStyleOverrides = { [c.id]: { size: 22 } }; }],
      ['the size changed in place', () => { page.state.nodeStyleOverrides[c.id].size = 9; }],
      ['the sender made a manual node', () => { page.state.manualNodes = { [a.id]: true }; }],
      ['the receiver busier', () => { c.inTx = 40; }],
      ['the reverse flow shown', () => { setGraph(page, [a, b, c], [ab, ac, ca, cc]); }],
      ['the reverse flow hidden again', () => { page.state.graph.visibleEdgeIds.delete(ca.id); }],
      ['zoomed', () => { page.state.view.scale = 0.5; }],
      ['the node replaced by a copy elsewhere', () => { page.state.graph.nodes.set(c.id, { ...c, x: -300 }); }],
    ];
    for (const [name, change] of cases) {
      change();
      for (const edge of [ac, cc]) assert.deepEqual(geometry(edge), fresh(edge), `${name}: ${edge.id}`);
    }
    page.state.nodeStyleOverrides = {};
    page.state.manualNodes = {};
  });
});

test('colours: trace, overrides, token palette, datasets, bridge glyph', async (t) => {
  const page = loadRenderPage();
  const edgeColor = page.fn('resolveEdgeColor');
  const nodeColor = page.fn('resolveNodeColor');
  await t.test('one token has one colour everywhere; a palette entry wins; the trace wins over all', () => {
    const tokenHex = page.fn('getEdgeTokenColorHex');
    assert.equal(tokenHex('usdt'), tokenHex(' USDT '));
    assert.ok(page.eval('TOKEN_COLORS').includes(tokenHex('USDT')));
    assert.equal(tokenHex(''), tokenHex('UNKNOWN'));
    page.state.tokenPalette = { USDT: '#123456' };
    assert.equal(edgeColor({ id: 'e', displayToken: 'USDT' }), 'rgba(18, 52, 86, 0.72)');
    page.state.edgeStyleOverrides = { e: { color: '#ff0000' } };
    assert.equal(edgeColor({ id: 'e', displayToken: 'USDT' }), 'rgba(255, 0, 0, 0.78)');
    page.state.view.traceEdgePath = new Set(['e']);
    assert.equal(edgeColor({ id: 'e', displayToken: 'USDT' }), 'rgba(201, 58, 58, 0.94)');
    page.state.view.traceEdgePath = new Set();
    assert.equal(page.fn('defaultEdgeColorHex')(null), '#5f728d');
    assert.equal(page.fn('defaultEdgeColorHex')({ id: 'e', displayToken: 'USDT' }), '#123456', 'reset ignores the override');
  });
  await t.test('within a frame, flows sharing a token text share its colour and no other', () => {
    page.state.tokenPalette = { USDT: '#123456', DAI: '#abcdef' };
    page.state.edgeStyleOverrides = { o: { color: '#ff0000' } };
    // A blank token text falls back to the token key, which differs between flows of that text.
    const edges = [
      { id: 'a', displayToken: 'USDT' }, { id: 'o', displayToken: 'USDT' }, { id: 'b', displayToken: ' USDT ' },
      { id: 'c', displayToken: '  ', tokenKey: 'DAI' }, { id: 'd', displayToken: '  ', tokenKey: 'USDT' },
      { id: 'e', tokenKey: 'DAI' }, { id: 'f', displayToken: 'USDT' },
    ];
    const alone = edges.map((edge) => edgeColor(edge));
    const framed = page.fn('withGraphFrameMemo')(() => edges.map((edge) => edgeColor(edge)));
    assert.deepEqual(framed, alone);
    assert.deepEqual(framed.slice(0, 5), ['rgba(18, 52, 86, 0.72)', 'rgba(255, 0, 0, 0.78)', 'rgba(18, 52, 86, 0.72)', 'rgba(171, 205, 239, 0.72)', 'rgba(18, 52, 86, 0.72)']);
    page.state.tokenPalette = {};
    page.state.edgeStyleOverrides = {};
  });
  await t.test('a node takes the colour of its lowest dataset; an override is opaque', () => {
    page.state.graph.datasetById = new Map([[5, { id: 5, color: '#00ff00' }], [2, { id: 2, color: '#0000ff' }]]);
    const node = { id: 'n', datasets: new Set([5, 2]) };
    assert.equal(nodeColor(node), 'rgba(0, 0, 255, 0.93)');
    assert.equal(page.fn('defaultNodeColorHex')(node), '#0000ff');
    page.state.nodeStyleOverrides = { n: { color: '#ABCDEF' } };
    assert.equal(nodeColor(node), '#abcdef');
    assert.equal(nodeColor({ id: 'none', datasets: new Set([9]) }), '#1a6a7a');
  });
  await t.test('bridge glyph is light on dark fills and dark on light ones', () => {
    const glyph = page.fn('resolveBridgeGlyphColor');
    const cases = [
      ['#101010', 'rgba(224, 235, 252, 0.9)'],
      ['#fff', 'rgba(34, 45, 62, 0.8)'],
      ['rgba(38, 54, 77, 0.96)', 'rgba(224, 235, 252, 0.9)'],
      ['hsl(0, 0%, 0%)', 'rgba(34, 45, 62, 0.8)'],
    ];
    for (const [fill, expected] of cases) assert.equal(glyph(fill), expected, fill);
  });
});

test('same-network bridge squares follow in-place edits of the transactions', () => {
  const page = loadRenderPage();
  const op = (side, extra = {}) => ({
    id: side, sourceProvider: 'LiFi', sourceLookupKey: `crosschain-op:abc:${side}`, chainCode: 'evm', networkKey: 'base',
    from: `0x${'1'.repeat(40)}`, to: `0x${'2'.repeat(40)}`, fromAddress: `0x${'1'.repeat(40)}`, toAddress: `0x${'2'.repeat(40)}`,
    ...extra,
  });
  page.state.transactions = [op('source'), op('destination', { from: `0x${'3'.repeat(40)}`, fromAddress: `0x${'3'.repeat(40)}` })];
  const ids = () => [...page.fn('getSameNetworkCrossChainRectangleNodeIds')()].sort();
  assert.deepEqual(ids(), [`base:0x${'1'.repeat(40)}`, `base:0x${'2'.repeat(40)}`, `base:0x${'3'.repeat(40)}`]);
  // The destination moves to another network in place: same list, same length, new generation.
  page.state.transactions[1].networkKey = 'arbitrum';
  page.state.ui.persistenceGeneration += 1;
  assert.deepEqual(ids(), []);
  page.state.transactions[1].networkKey = 'base';
  page.state.ui.persistenceGeneration += 1;
  assert.equal(ids().length, 3);
});

test('node layer draws fills and outlines by selection and trace', () => {
  const page = loadRenderPage();
  const nodes = [fixtureNode(1, 100, 100), fixtureNode(2, 200, 100), fixtureNode(3, 300, 100), fixtureNode(4, 5000, 100)];
  setGraph(page, nodes);
  page.state.view.selectedNodeId = nodes[0].id;
  page.state.view.traceNodePath = new Set([nodes[1].id]);
  page.ctx.ops.length = 0;
  page.fn('drawNodes')();
  const strokes = page.ctx.ops.filter((op) => op[0] === 'stroke').map((op) => [op[1], op[2]]);
  // The fourth node lies far off the canvas and is not drawn.
  assert.deepEqual(strokes, [['#101114', 2.8], ['#c93a3a', 2.2], ['#ffffff', 1.2]]);
});

test('the edge layer takes every edge near the view and follows nodes moved in place', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const a = fixtureNode(1, -50000, 300);
  const b = fixtureNode(2, 60000, 300);
  const c = fixtureNode(3, -5000, 5000);
  const d = fixtureNode(4, -4000, 5000);
  const through = fixtureEdge(a, b);
  const far = fixtureEdge(c, d);
  const loop = fixtureEdge(c, c);
  setGraph(page, [a, b, c, d], [through, far, loop]);
  const drawn = () => {
    const frame = page.fn('collectFrameEdgeEntries')({});
    return { ids: [...frame.entries].map((entry) => entry.edge.id), count: frame.drawableCount };
  };
  assert.deepEqual(drawn(), { ids: [through.id], count: 3 }, 'a long edge crossing the view, nodes far away');
  c.x = 100;
  c.y = 100;
  d.x = 400;
  d.y = 100;
  assert.deepEqual(drawn().ids, [through.id, far.id, loop.id]);
  page.state.view.selectedEdgeId = far.id;
  c.x = -9000;
  d.x = -8000;
  assert.deepEqual(drawn().ids, [through.id, far.id], 'the selected edge is drawn last, even off the view');
  const all = page.fn('collectFrameEdgeEntries')({ includeOffscreen: true });
  assert.equal(all.entries.length, 3);
});

// A node drag moves one node per frame; the world indexes of edges and nodes are then updated in
// place, and must answer every query as an index built afresh would.
test('world indexes follow a few moved nodes as a fresh build would', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const nodes = Array.from({ length: 60 }, (_, i) => fixtureNode(i + 1, (i % 10) * 300, Math.floor(i / 10) * 300));
  const edges = [];
  for (let i = 0; i < 60; i += 1) {
    if (i % 10 < 9) edges.push(fixtureEdge(nodes[i], nodes[i + 1]));
    if (i + 10 < 60) edges.push(fixtureEdge(nodes[i], nodes[i + 10]));
    if (i % 13 === 0) edges.push(fixtureEdge(nodes[i], nodes[i]));
  }
  edges.push(fixtureEdge(nodes[59], nodes[0]));
  setGraph(page, nodes, edges);
  const graph = page.state.graph;
  const getEdges = page.fn('getEdgeWorldIndex');
  const getNodes = page.fn('getNodeWorldIndex');
  const rects = [
    { left: -100, top: -100, right: 400, bottom: 400 },
    { left: 1000, top: 600, right: 1800, bottom: 1300 },
    { left: -1e6, top: -1e6, right: 1e6, bottom: 1e6 },
    { left: 4e6, top: -10, right: 4.1e6, bottom: 10 },
  ];
  const cellsOf = (index, at = (i) => i) => [...index.cells.entries()].map(([key, list]) => [key, list.map(at).sort((a, b) => a - b)])
    .sort((a, b) => a[0] - b[0]);
  // The edge index files flows by slot: each is told by its position in the order.
  const answer = (edgeIndex, nodeIndex) => ({
    drawable: edgeIndex.drawableCount,
    edgeCells: cellsOf(edgeIndex, (slot) => edgeIndex.positionOf[slot]),
    wide: edgeIndex.wide.map((slot) => edgeIndex.positionOf[slot]).sort((a, b) => a - b),
    near: rects.map((rect) => page.fn('queryEdgeWorldIndex')(edgeIndex, rect)),
    nodeCells: cellsOf(nodeIndex),
  });
  // A fresh build for a copy of the graph, leaving the kept indexes in place.
  const fresh = () => {
    page.context.__kept = [page.eval('edgeWorldIndex'), page.eval('nodeWorldIndex')];
    page.eval('edgeWorldIndex = null; nodeWorldIndex = null;');
    const copy = { ...graph };
    const result = answer(getEdges(copy, graph.visibleEdgeOrder, graph.nodes), getNodes(copy, graph.visibleNodeOrder));
    page.eval('[edgeWorldIndex, nodeWorldIndex] = __kept');
    return result;
  };
  const kept = getEdges(graph, graph.visibleEdgeOrder, graph.nodes);
  getNodes(graph, graph.visibleNodeOrder);
  const cases = [
    { why: 'a small step within its cells', moves: [[3, 4, -3]], updated: true },
    { why: 'across several cells', moves: [[3, 900, 700]], updated: true },
    { why: 'onto its neighbour, so the flow between them has no length', moves: [[4, 300, 0]], updated: true },
    { why: 'so far that its flows are filed as wide', moves: [[0, 4e6, 0]], updated: true },
    { why: 'back again, with a second node', moves: [[0, -4e6, 0], [4, -300, 0], [17, -50, 50]], updated: true },
    { why: 'every node at once', moves: nodes.map((_, i) => [i, 10, 10]), updated: false },
  ];
  for (const { why, moves, updated } of cases) {
    for (const [i, dx, dy] of moves) {
      nodes[i].x += dx;
      nodes[i].y += dy;
    }
    const edgeIndex = getEdges(graph, graph.visibleEdgeOrder, graph.nodes);
    const nodeIndex = getNodes(graph, graph.visibleNodeOrder);
    assert.equal(edgeIndex === kept, updated, `${why}: updated in place`);
    assert.deepEqual(answer(edgeIndex, nodeIndex), fresh(), why);
  }

  // A new graph (a hidden node, an undo step, a time-window step) keeps the filings of the flows
  // with the same ends, renumbered to its order, in the index it had.
  const shown = (keep) => {
    const visibleNodes = nodes.filter((node) => keep.node(node));
    const visible = new Set(visibleNodes.map((node) => node.id));
    const edgeList = edges.filter((edge, i) => visible.has(edge.from) && visible.has(edge.to) && keep.edge(edge, i));
    setGraph(page, visibleNodes, edgeList);
    graph.nodes = new Map(nodes.map((node) => [node.id, node]));
  };
  const all = { node: () => true, edge: () => true };
  const graphCases = [
    { why: 'a node hidden, one far off', keep: { ...all, node: (node) => node !== nodes[22] }, moves: [[0, 4e6, 0]] },
    { why: 'the node shown again', keep: all },
    { why: 'the far node back', keep: all, moves: [[0, -4e6, 0]] },
    { why: 'every third flow hidden', keep: { ...all, edge: (edge, i) => i % 3 !== 0 } },
    { why: 'flows back and a node moved with the new graph', keep: all, moves: [[33, 450, -120]] },
    { why: 'the order reversed', keep: all, reverse: true },
    { why: 'most flows gone', keep: { ...all, edge: (edge, i) => i % 5 === 0 } },
  ];
  for (const { why, keep, moves = [], reverse } of graphCases) {
    const before = page.eval('edgeWorldIndex');
    for (const [i, dx, dy] of moves) {
      nodes[i].x += dx;
      nodes[i].y += dy;
    }
    shown(keep);
    if (reverse) graph.visibleEdgeOrder.reverse();
    const edgeIndex = getEdges(graph, graph.visibleEdgeOrder, graph.nodes);
    const nodeIndex = getNodes(graph, graph.visibleNodeOrder);
    assert.equal(edgeIndex, before, `${why}: refiled in place`);
    assert.deepEqual(answer(edgeIndex, nodeIndex), fresh(), why);
    const dragged = nodes[11];
    dragged.x += 700;
    assert.equal(getEdges(graph, graph.visibleEdgeOrder, graph.nodes), edgeIndex, `${why}: a drag updates in place`);
    assert.deepEqual(answer(edgeIndex, getNodes(graph, graph.visibleNodeOrder)), fresh(), `${why}: dragged`);
    dragged.x -= 700;
    // A drag's layer draws a stand-in graph without one node's flows, then hands the index it
    // had back: that index must answer for the graph again.
    const held = page.eval('edgeWorldIndex');
    const left = nodes[12].id;
    const standIn = { ...graph, visibleEdgeOrder: graph.visibleEdgeOrder.filter((edge) => edge.from !== left && edge.to !== left) };
    getEdges(standIn, standIn.visibleEdgeOrder, graph.nodes);
    page.context.__held = held;
    page.eval('edgeWorldIndex = __held');
    const handedBack = getEdges(graph, graph.visibleEdgeOrder, graph.nodes);
    assert.deepEqual(answer(handedBack, getNodes(graph, graph.visibleNodeOrder)), fresh(), `${why}: handed back after a stand-in graph`);
  }
});

// The flows of a frame come from what earlier frames kept: the flow world index brought over
// to each new graph, the frame's flows kept while nothing changed, each flow's geometry kept by
// id. After every step of a session they must be what a page with nothing kept works out.
test('the flows of each frame in a run of edits are those worked out with nothing kept', () => {
  const page = loadRenderPage({ width: 900, height: 600 });
  const count = 48;
  const base = Array.from({ length: count }, (_, i) => fixtureNode(i + 1, (i % 8) * 260 - 500, Math.floor(i / 8) * 220 - 300,
    { inTx: i % 5, outTx: 1 }));
  // Far off both sides, so their flow crosses the view.
  base.push(fixtureNode(100, -90000, 250), fixtureNode(101, 90000, 280));
  const links = [];
  for (let i = 0; i < count; i += 1) {
    if (i % 8 < 7) links.push([i, i + 1, 1 + (i % 4)]);
    if (i + 8 < count) links.push([i, i + 8, 2]);
    if (i % 6 === 0 && i + 9 < count) links.push([i + 9, i, 3]);
    if (i % 7 === 0) links.push([i, i, 1]);
  }
  // Two-way pairs draw bowed apart.
  links.push([9, 10, 5], [10, 9, 2], [20, 28, 1], [28, 20, 4], [count, count + 1, 40], [3, count + 1, 7]);
  const copy = (item) => ({ ...item, datasets: item.datasets ? new Set(item.datasets) : item.datasets });
  // Installs a new graph as a rebuild makes one: new maps and orders; `fresh` copies every object
  // as an undo step does, `counts` gives flows a new object with a new amount.
  let nodes = base.slice();
  let edges = [];
  const install = ({ hidden = new Set(), dropped = new Set(), counts = new Map(), fresh = false, place = null } = {}) => {
    const byId = new Map(edges.map((edge) => [edge.id, edge]));
    const shownNodes = base.filter((node, i) => !hidden.has(i)).map((node) => {
      const known = nodes.find((item) => item.id === node.id) || node;
      const made = fresh ? copy(known) : known;
      if (place && node === base[place[0]]) Object.assign(made, { x: place[1], y: place[2] });
      return made;
    });
    const at = new Map(shownNodes.map((node) => [node.id, node]));
    edges = [];
    links.forEach(([a, b, n], k) => {
      const from = at.get(base[a].id);
      const to = at.get(base[b].id);
      if (!from || !to || dropped.has(k)) return;
      const id = `${from.id}->${to.id}`;
      const known = byId.get(id);
      const amount = counts.has(k) ? counts.get(k) : known ? known.count : n;
      edges.push(known && !fresh && known.count === amount ? known : fixtureEdge(from, to, { count: amount }));
    });
    nodes = shownNodes;
    page.state.graph = {};
    setGraph(page, nodes, edges);
  };
  const node = (i) => nodes.find((item) => item.id === base[i].id);
  const freshFlows = (includeOffscreen) => {
    page.context.__offscreen = includeOffscreen;
    return page.eval(`(() => {
      const held = [edgeWorldIndex, keptFrameEdges, new Map(keptEdgeGeometry), new Map(reverseEdgeIds)];
      edgeWorldIndex = null;
      keptFrameEdges = null;
      keptEdgeGeometry.clear();
      reverseEdgeIds.clear();
      try {
        return collectFrameEdgeEntriesUncached(__offscreen);
      } finally {
        [edgeWorldIndex, keptFrameEdges] = held;
        for (const [map, entries] of [[keptEdgeGeometry, held[2]], [reverseEdgeIds, held[3]]]) {
          map.clear();
          for (const [key, value] of entries) map.set(key, value);
        }
      }
    })()`);
  };
  // What the frame reads of a flow: the flow object itself, its place in the order and its geometry.
  const described = (frame) => ({
    drawableCount: frame.drawableCount,
    entries: frame.entries.map((entry) => ({ id: entry.edge.id, index: entry.index, geometry: { ...entry.geometry } })),
    objects: frame.entries.map((entry) => entry.edge === page.state.graph.visibleEdgeOrder[entry.index]),
  });
  const check = (why) => {
    for (const includeOffscreen of [false, true]) {
      const kept = page.fn('collectFrameEdgeEntries')({ includeOffscreen });
      const expected = described(freshFlows(includeOffscreen));
      assert.deepEqual(described(kept), expected, `${why}${includeOffscreen ? ' (every flow)' : ''}`);
      assert.ok(expected.objects.every(Boolean), `${why}: the order's own flow objects`);
    }
    // A frame drawn with nothing changed since.
    assert.deepEqual(described(page.fn('collectFrameEdgeEntries')({})), described(freshFlows(false)), `${why}, drawn again`);
  };
  const view = page.state.view;
  view.scale = 1;
  view.panX = 450;
  view.panY = 300;
  const steps = [
    ['the first frame', () => install()],
    ['a time-window step: flows gone and amounts changed', () => install({ dropped: new Set([1, 4, 30]), counts: new Map([[2, 9], [12, 1]]) })],
    ['the next step: flows back, a two-way pair made one-way', () => install({ dropped: new Set([70]), counts: new Map([[2, 3]]) })],
    ['a node hidden', () => install({ hidden: new Set([18]) })],
    ['undo: every object new, the node back', () => install({ fresh: true })],
    ['redo: new objects again, the node hidden', () => install({ hidden: new Set([18]), fresh: true })],
    ['a node dragged in place', () => { node(19).x += 130; node(19).y -= 40; }],
    ['undo again: new objects, a far node put back in the view', () => install({ hidden: new Set([18]), fresh: true, place: [46, 30, -40] })],
    ['a node from far off moved into the view with a new graph', () => { node(47).x = 10; node(47).y = 20; install(); }],
    ['a two-way pair made one-way in place', () => { page.state.graph.visibleEdgeIds.delete(`${base[10].id}->${base[9].id}`); }],
    ['and two-way again', () => { page.state.graph.visibleEdgeIds.add(`${base[10].id}->${base[9].id}`); }],
    ['a node made manual in place', () => { page.state.manualNodes = { [base[9].id]: true }; }],
    ['a node resized', () => { page.state.manualNodes = {}; page.state.nodeStyleOverrides = { [base[20].id]: { size: 28 } }; }],
    ['a node recoloured', () => { page.state.nodeStyleOverrides = { [base[20].id]: { size: 28, color: '#ff0000' } }; }],
    ['a flow selected', () => { view.selectedEdgeId = edges[5].id; }],
    ['a selected flow off the view', () => { view.selectedEdgeId = `${base[count].id}->${base[count + 1].id}`; node(count).y = 60000; }],
    ['the far ends moved so the selected flow crosses the view', () => { node(count).y = 250; }],
    ['panned', () => { view.panX -= 700; view.panY += 120; }],
    ['zoomed out', () => { view.scale = 0.35; }],
    ['a node dragged onto another one', () => { node(1).x = node(2).x; node(1).y = node(2).y; }],
    ['a new graph with most flows gone', () => install({ dropped: new Set(links.map((_, k) => k).filter((k) => k % 4 !== 0)) })],
    ['everything back', () => install({ fresh: true })],
    ['a node gone from the maps, its flows still listed', () => {
      const gone = node(12);
      const graph = page.state.graph;
      page.state.graph = {};
      setGraph(page, nodes.filter((item) => item !== gone), graph.visibleEdgeOrder);
    }],
    ['a flow id joined to other ends, both far off', () => {
      const order = page.state.graph.visibleEdgeOrder.slice();
      const at = order.findIndex((edge) => edge.from === base[2].id && edge.to === base[3].id);
      order[at] = { ...order[at], from: base[count + 1].id, to: base[47].id };
      node(47).x = 90000;
      node(47).y = 90000;
      page.state.graph = {};
      setGraph(page, nodes.filter((item) => item.id !== base[12].id), order);
    }],
    ['one of those ends dragged so the flow crosses the view', () => { node(47).x = -90000; node(47).y = 280; }],
  ];
  for (const [why, act] of steps) {
    act();
    check(why);
  }
});

// Stand-ins for the flow text pages: every page logs the texts painted on it, the slots of other
// pages drawn onto it (with the point the current transform puts the slot's centre on), clears,
// and the copies out of it onto the canvas. `replay` follows a log through upright slots and
// turned blocks and answers the texts each copy showed, in copy order.
function createTextPageLog() {
  const log = [];
  let pages = 0;
  class FakeOffscreenCanvas {
    constructor(width, height) {
      const id = pages;
      pages += 1;
      this.width = width;
      this.height = height;
      this.pageId = id;
      let m = [1, 0, 0, 1, 0, 0];
      const context = {
        canvas: this, font: '10px sans-serif', fillStyle: '#000', strokeStyle: '#000', lineWidth: 1,
        measureText(text) { return { width: String(text).length * 5 }; },
        setTransform(...next) { m = next; },
        fillText(text, x, y) { log.push(['paint', id, String(text), x, y]); },
        clearRect() { log.push(['clear', id]); },
        drawImage(image, sx, sy, w, h, dx, dy, dw, dh) {
          const cx = dx + dw / 2;
          const cy = dy + dh / 2;
          log.push(['turn', id, image.pageId, sx, sy, w, h, m[0] * cx + m[2] * cy + m[4], m[1] * cx + m[3] * cy + m[5], m.slice()]);
        },
      };
      for (const name of ['strokeText', 'beginPath', 'arc', 'fill', 'stroke']) context[name] = () => {};
      this.getContext = () => context;
    }
  }
  const watch = (page) => {
    const mainDrawImage = page.ctx.drawImage;
    page.ctx.drawImage = (image, ...rest) => {
      if (image && image.pageId !== undefined) log.push(['copy', image.pageId, ...rest, page.ctx.transform.slice()]);
      return mainDrawImage.call(page.ctx, image, ...rest);
    };
  };
  const replay = (entries = log) => {
    const content = new Map();
    const on = (id) => content.get(id) || content.set(id, []).get(id);
    const inside = (id, sx, sy, w, h) => on(id).filter((item) => item.x >= sx && item.x <= sx + w && item.y >= sy && item.y <= sy + h);
    const copies = [];
    for (const entry of entries) {
      if (entry[0] === 'clear') content.set(entry[1], []);
      else if (entry[0] === 'paint' && entry[2] !== 'C') on(entry[1]).push({ x: entry[3], y: entry[4], texts: [entry[2]] });
      else if (entry[0] === 'turn') {
        const [, id, source, sx, sy, w, h, x, y] = entry;
        const lines = inside(source, sx, sy, w, h);
        assert.equal(lines.length, 1, `one text in the turned slot at ${sx},${sy}`);
        on(id).push({ x, y, texts: lines[0].texts });
      } else if (entry[0] === 'copy') {
        const [, id, sx, sy, w, h] = entry;
        const found = inside(id, sx, sy, w, h);
        assert.ok(found.length >= 1, `a text in the copied slot at ${sx},${sy}`);
        copies.push({ entry, texts: found.flatMap((item) => item.texts) });
      }
    }
    return copies;
  };
  return { log, FakeOffscreenCanvas, watch, replay };
}

// Flow texts are painted into shared atlas pages and copied from there; when more distinct texts
// than fit are drawn, the atlas is emptied and refilled within the frame. Every copy must still
// show the text it stands for, in drawing order.
test('flow text copies follow the drawing order across atlas refills', () => {
  const { log, FakeOffscreenCanvas, watch, replay } = createTextPageLog();
  const page = loadRenderPage({ width: 900, height: 600, globals: { OffscreenCanvas: FakeOffscreenCanvas } });
  // Wide glyphs, so that the texts below need more room than every atlas page together.
  const measure = page.ctx.measureText;
  page.ctx.measureText = function wide(text) { return { width: measure.call(this, text).width * 4 }; };
  const a = fixtureNode(1, 100, 300);
  const b = fixtureNode(2, 800, 300);
  const edges = [];
  for (let i = 0; i < 1500; i += 1) {
    edges.push(fixtureEdge(a, b, { id: `flow-${i}`, displayAmountText: `${String(i).padStart(6, '0')} ${'x'.repeat(30)} ETH`, changeLikely: i % 7 === 0 }));
  }
  setGraph(page, [a, b], edges);
  watch(page);
  page.fn('renderGraph')();
  const copied = replay().flatMap((copy) => copy.texts);
  const expected = edges.flatMap((edge) => [edge.displayAmountText, edge.displayTimeText]);
  assert.equal(copied.length, expected.length);
  assert.deepEqual(copied, expected);
  const upright = new Set(page.eval('edgeTextAtlas.pages').map((p) => p.surface.pageId));
  assert.ok(log.some((entry) => entry[0] === 'clear' && upright.has(entry[1])), 'the atlas was refilled');
});

// Flow texts are kept turned to their flow's angle, rounded to a step, and copied straight onto
// whole pixels. The blocks are shared, kept across frames, capped, and dropped with the look.
test('turned flow text blocks', async (t) => {
  const { log, FakeOffscreenCanvas, watch, replay } = createTextPageLog();
  let dark = false;
  let fontScale = 1;
  const page = loadRenderPage({
    width: 900, height: 600,
    globals: { OffscreenCanvas: FakeOffscreenCanvas, isDarkTheme: () => dark, getUiFontScale: () => fontScale },
  });
  watch(page);
  const turnedPages = () => new Set(page.eval('turnedEdgeTexts.pages').map((p) => p.surface.pageId));
  const frame = () => {
    const from = log.length;
    page.fn('renderGraph')();
    const entries = log.slice(from);
    return { entries, copies: replay(log).filter((copy) => log.indexOf(copy.entry) >= from), turns: entries.filter((e) => e[0] === 'turn') };
  };
  const straight = (m) => m[0] === 1 && m[1] === 0 && m[2] === 0 && m[3] === 1 && m[4] === 0 && m[5] === 0;
  const hub = fixtureNode(1, 300, 300);
  const spoke = (n, degrees) => fixtureNode(n, 300 + 300 * Math.cos((degrees * Math.PI) / 180), 300 + 300 * Math.sin((degrees * Math.PI) / 180));
  const spokes = [spoke(2, 10.1), spoke(3, 10.3), spoke(4, 12)];
  const flows = spokes.map((node) => fixtureEdge(hub, node));
  const both = ['1.5 ETH', '14.11.2023 22:13 UTC'];

  await t.test('flows with the same texts at about the same angle share one block, copied straight', () => {
    setGraph(page, [hub, ...spokes], flows);
    const { copies, turns } = frame();
    assert.equal(turns.length, 4, 'two blocks of two lines each');
    assert.deepEqual(turns.map((turn) => Math.round((Math.atan2(turn[9][1], turn[9][0]) * 180) / Math.PI)).sort(), [10, 10, 12, 12]);
    assert.equal(copies.length, 3);
    const slot = (copy) => copy.entry.slice(1, 6).join(',');
    assert.equal(slot(copies[0]), slot(copies[1]), 'the two flows near 10 degrees share a block');
    assert.notEqual(slot(copies[0]), slot(copies[2]));
    for (const [i, copy] of copies.entries()) {
      assert.deepEqual(copy.texts, both);
      const [, , sx, sy, , , dx, dy, , , m] = copy.entry;
      assert.ok(straight(m) && Number.isInteger(dx) && Number.isInteger(dy), `copy ${i} is straight, on whole pixels`);
      // The amount line's centre lands where the flow's angle puts it, but for rounding.
      const amount = turns.find((turn) => turn[1] === copy.entry[1] && turn[3] !== undefined
        && turn[7] >= sx && turn[7] <= sx + copy.entry[4] && turn[8] >= sy && turn[8] <= sy + copy.entry[5]);
      const line = page.fn('computeEdgeLineGeometry')(flows[i]);
      const angle = Math.atan2(line.endY - line.startY, line.endX - line.startX);
      const x = (line.startX + line.endX) / 2 + 9 * Math.sin(angle);
      const y = (line.startY + line.endY) / 2 - 9 * Math.cos(angle);
      near(dx + amount[7] - sx, x, `amount x of flow ${i}`, 1);
      near(dy + amount[8] - sy, y, `amount y of flow ${i}`, 1);
    }
  });

  await t.test('a later frame copies the kept blocks and paints nothing', () => {
    const { entries, copies } = frame();
    assert.deepEqual(entries.filter((e) => e[0] !== 'copy'), []);
    assert.deepEqual(copies.map((copy) => copy.texts), [both, both, both]);
  });

  await t.test('a new theme or font size drops every block', () => {
    for (const change of [() => { dark = true; }, () => { fontScale = 1.25; }]) {
      change();
      const pages = turnedPages();
      const { entries, copies, turns } = frame();
      assert.ok(entries.some((e) => e[0] === 'clear' && pages.has(e[1])), 'the turned pages were emptied');
      assert.equal(turns.length, 4);
      assert.equal(page.eval('turnedEdgeTexts.blocks.size'), 2);
      assert.deepEqual(copies.map((copy) => copy.texts), [both, both, both]);
    }
  });

  await t.test('the pages are capped; what they cannot hold is copied turned from the upright slots', (st) => {
    // Wide glyphs: the texts need more room than every turned page together.
    const measure = page.ctx.measureText;
    page.ctx.measureText = function wide(text) { return { width: measure.call(this, text).width * 6 }; };
    st.after(() => { page.ctx.measureText = measure; });
    const a = fixtureNode(10, 100, 150);
    const b = fixtureNode(11, 800, 450);
    const many = (tag) => Array.from({ length: 900 }, (_, i) => fixtureEdge(a, b, { id: `${tag}-${i}`, displayAmountText: `${tag} ${String(i).padStart(5, '0')} ${'w'.repeat(20)}` }));
    for (const tag of ['first', 'second']) {
      const edges = many(tag);
      setGraph(page, [a, b], edges);
      const expected = edges.flatMap((edge) => [edge.displayAmountText, edge.displayTimeText]);
      const cold = frame();
      assert.equal(turnedPages().size, page.eval('TURNED_EDGE_TEXT_MAX_PAGES'));
      assert.ok(cold.copies.some((copy) => !straight(copy.entry[copy.entry.length - 1])), `${tag}: some copies are turned`);
      assert.deepEqual(cold.copies.flatMap((copy) => copy.texts), expected, `${tag}: cold frame`);
      // Pages the frame copies from are never emptied under it: the next frame paints no block.
      const warm = frame();
      assert.deepEqual(warm.turns, [], `${tag}: warm frame paints no block`);
      assert.deepEqual(warm.copies.flatMap((copy) => copy.texts), expected, `${tag}: warm frame`);
      if (tag === 'second') {
        assert.ok(cold.entries.some((e) => e[0] === 'clear' && turnedPages().has(e[1])), 'pages of the first texts were reused');
      }
    }
  });
});
