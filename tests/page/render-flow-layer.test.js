'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph, createFakeCanvas } = require('./helpers/render-page');

// A page whose document makes off-screen canvases, so the flow layer can be kept, with a theme
// and a font size the cases can change.
function pageWithLayer(options = {}) {
  const look = { dark: false, fontScale: 1 };
  const document = { createElement: () => createFakeCanvas(1, 1) };
  const page = loadRenderPage({
    ...options,
    globals: { document, isDarkTheme: () => look.dark, getUiFontScale: () => look.fontScale },
  });
  page.look = look;
  return page;
}

// Four flows at scale 1: a-b along the top, g-h crossing it, c-d at the bottom left and e-f
// down the right side, each in its own colour so its strokes can be told apart; and four more
// in the middle that no case changes, as most of a real frame stays.
function buildFixture(page) {
  const n = {
    a: fixtureNode(1, 100, 120), b: fixtureNode(2, 400, 120), g: fixtureNode(3, 250, 20), h: fixtureNode(4, 250, 260),
    c: fixtureNode(5, 100, 520), d: fixtureNode(6, 400, 520), e: fixtureNode(7, 780, 80), f: fixtureNode(8, 780, 540),
  };
  const e = {
    ab: fixtureEdge(n.a, n.b, { displayAmountText: '1.5 ETH' }),
    gh: fixtureEdge(n.g, n.h, { displayAmountText: '2 ETH' }),
    cd: fixtureEdge(n.c, n.d, { displayAmountText: '3 ETH' }),
    ef: fixtureEdge(n.e, n.f, { displayAmountText: '4 ETH' }),
  };
  const colors = { ab: '#112233', gh: '#224466', cd: '#336699', ef: '#4488cc' };
  page.state.edgeStyleOverrides = Object.fromEntries(Object.entries(colors).map(([k, color]) => [e[k].id, { color }]));
  page.state.view.scale = 1;
  page.state.view.panX = 0;
  page.state.view.panY = 0;
  const rest = [];
  for (let i = 0; i < 4; i += 1) {
    const from = fixtureNode(20 + i, 470, 300 + 60 * i);
    const to = fixtureNode(30 + i, 640, 300 + 60 * i);
    rest.push(from, to, fixtureEdge(from, to, { displayAmountText: `${i} BTC` }));
  }
  setGraph(page, [...Object.values(n), ...rest.filter((item) => !item.from)], [e.ab, e.gh, e.cd, e.ef, ...rest.filter((item) => item.from)]);
  return { n, e, colors, rest };
}

const strokeColor = (hex) => {
  const v = (i) => parseInt(hex.slice(i, i + 2), 16);
  return `rgba(${v(1)}, ${v(3)}, ${v(5)}, 0.78)`;
};

// Draws a frame and returns its context calls and the layer record it leaves.
function drawFrame(page) {
  const mark = page.ctx.ops.length;
  page.fn('renderGraph')();
  return { ops: page.ctx.ops.slice(mark), record: page.eval('keptFlowLayer && keptFlowLayer.record') };
}

const copyRecord = (record) => Object.fromEntries(Object.entries(record).map(([k, list]) => [k, Array.from(list)]));

function flowStrokes(ops, colors) {
  const names = new Map(Object.entries(colors).map(([k, hex]) => [strokeColor(hex), k]));
  return [...new Set(ops.filter((op) => op[0] === 'stroke' && names.has(op[1])).map((op) => names.get(op[1])))].sort();
}

test('the kept flow layer: which changes keep it and which draw it all again', async (t) => {
  const cases = [
    { name: 'nothing changed', change: () => {}, kind: 'keep' },
    { name: 'a node selected', change: (page, f) => { page.state.view.selectedNodeId = f.n.c.id; }, kind: 'keep' },
    { name: 'a node hovered', change: (page, f) => { page.state.ui.hoveredGraphNodeId = f.n.e.id; }, kind: 'keep' },
    { name: 'a flow recoloured', change: (page, f) => { page.state.edgeStyleOverrides[f.e.cd.id] = { color: '#aa0000' }; }, kind: 'all' },
    { name: 'a flow on the trace', change: (page, f) => { page.state.view.traceEdgePath = new Set([f.e.ef.id]); }, kind: 'all' },
    { name: 'a flow text changed', change: (page, f) => { f.e.cd.displayAmountText = '3.25 ETH'; }, kind: 'all' },
    { name: 'a flow counted more', change: (page, f) => { f.e.cd.count = 5; }, kind: 'all' },
    { name: 'a flow selected', change: (page, f) => { page.state.view.selectedEdgeId = f.e.gh.id; }, kind: 'all' },
    { name: 'only the last flow drawn changed', change: (page, f) => { f.rest[f.rest.length - 1].count = 7; }, kind: 'all' },
    { name: 'only the last flow text changed', change: (page, f) => { f.rest[f.rest.length - 1].displayAmountText = '3.5 BTC'; }, kind: 'all' },
    {
      name: 'a flow hidden',
      change: (page, f) => {
        const graph = page.state.graph;
        graph.visibleEdgeOrder = graph.visibleEdgeOrder.filter((edge) => edge !== f.e.ef);
        graph.visibleEdgeIds.delete(f.e.ef.id);
      },
      kind: 'all',
    },
    { name: 'a node moved', change: (page, f) => { f.n.d.x += 3; }, kind: 'all' },
    { name: 'the view panned by a pixel', change: (page) => { page.state.view.panX += 1; }, kind: 'all' },
    { name: 'the view zoomed', change: (page) => { page.state.view.scale = 1.1; }, kind: 'all' },
    { name: 'the grid shown', change: (page) => { page.state.settings.showGrid = true; }, kind: 'all' },
    { name: 'the theme turned dark', change: (page) => { page.look.dark = true; }, kind: 'all' },
    { name: 'the font size changed', change: (page) => { page.look.fontScale = 1.18; }, kind: 'all' },
    { name: 'the canvas resized', change: (page) => { page.canvas.width = 880; }, kind: 'all' },
    { name: 'text widths measured again', change: (page) => { page.fn('clearTextWidthCache')(); }, kind: 'all' },
    {
      name: 'two flows swapped in drawing order',
      change: (page, f) => { page.state.graph.visibleEdgeOrder = [f.e.gh, f.e.ab, f.e.cd, f.e.ef, ...f.rest.filter((item) => item.from)]; },
      kind: 'all',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const page = pageWithLayer();
      const fixture = buildFixture(page);
      const first = drawFrame(page);
      assert.ok(first.record, 'the first frame keeps its flows');
      const kept = copyRecord(first.record);
      c.change(page, fixture);
      const second = drawFrame(page);
      assert.deepEqual(copyRecord(first.record), kept, 'the record of the earlier frame stays as it was');
      if (c.kind === 'keep') assert.equal(second.record, first.record, 'an unchanged frame keeps the record it had');
      const update = page.fn('planFlowLayerUpdate')(first.record, second.record);
      assert.equal(update.kind, c.kind);
      const copied = second.ops.some((op) => op[0] === 'drawImage' && op.length === 3 && op[1] === 0 && op[2] === 0);
      assert.equal(copied, c.kind === 'keep', 'the frame starts from the kept layer when it is kept');
      if (c.kind === 'keep') {
        assert.deepEqual(flowStrokes(second.ops, fixture.colors), [], 'no flow is drawn again');
        // What drawing the flows leaves for the nodes drawn next.
        assert.equal(page.ctx.lineJoin, 'round');
        assert.equal(page.ctx.lineCap, 'round');
      }
      if (c.kind === 'all') {
        const flows = page.state.graph.visibleEdgeOrder.length;
        assert.ok(second.ops.filter((op) => op[0] === 'stroke').length >= flows, 'every flow is drawn again');
      }
    });
  }
});

test('the kept flow layer belongs to the main canvas', async (t) => {
  await t.test('the main canvas strokes and fills each flow as another target does, in the same order', () => {
    const page = pageWithLayer();
    const fixture = buildFixture(page);
    page.state.view.selectedEdgeId = fixture.e.gh.id;
    const paint = (ops) => ops.filter((op) => op[0] === 'stroke' || op[0] === 'fill').map((op) => op.join(' '));
    const main = drawFrame(page);
    assert.ok(main.record, 'the main canvas drew through the layer');
    const other = createFakeCanvas(page.canvas.width, page.canvas.height);
    page.fn('renderGraphToCanvas')(other);
    const shown = paint(main.ops);
    assert.deepEqual(shown, paint(other.getContext('2d').ops));
    for (const [k, hex] of Object.entries(fixture.colors)) {
      assert.ok(shown.some((op) => op.startsWith(`stroke ${strokeColor(hex)}`)), `${k} is stroked in its colour`);
    }
  });

  await t.test('the layer belongs to the main canvas: another target draws in full and leaves it alone', () => {
    const page = pageWithLayer();
    buildFixture(page);
    const first = drawFrame(page);
    const other = createFakeCanvas(900, 600);
    page.fn('renderGraphToCanvas')(other);
    assert.equal(other.getContext('2d').ops.some((op) => op[0] === 'drawImage' && op.length === 3), false);
    assert.equal(page.eval('keptFlowLayer.record'), first.record);
    const again = drawFrame(page);
    assert.equal(page.fn('planFlowLayerUpdate')(first.record, again.record).kind, 'keep');
  });
});
