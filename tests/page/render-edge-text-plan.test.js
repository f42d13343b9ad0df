'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph } = require('./helpers/render-page');

const AUTO_HIDE = { forceAllLabels: false, forceAllAnnotations: false, allowOverlap: false };
const FORCED = { forceAllLabels: true, forceAllAnnotations: true, allowOverlap: true };
const WIDTH = 600;
const HEIGHT = 400;

// Texts of several kinds: short, cut at the limit, a change badge, and characters outside ASCII.
const TEXTS = [
  ['1.5 ETH', '14.11.2023 22:13 UTC', false],
  ['W'.repeat(60), 'M'.repeat(40), false],
  ['0.25 WBTC  (ETH)', '', true],
  ['', '01.01.2023 00:00 UTC', false],
  ['\u21c4\u21c4\u21c4 12 ETH', '14.11.2023 22:13 UTC', false],
];

// Flows around and across the canvas at several angles, many with their midpoint outside it: the
// wide texts of some of those still reach into the canvas.
function fixture(page) {
  const nodes = [];
  const edges = [];
  let n = 0;
  const node = (x, y) => {
    n += 1;
    const made = fixtureNode(n, x, y);
    nodes.push(made);
    return made;
  };
  let k = 0;
  for (const [cx, cy] of [[-40, 200], [-260, 120], [640, 380], [900, 60], [300, -30], [300, -500], [200, 430], [-120, -80], [700, 480], [300, 200]]) {
    for (const angle of [0, 0.3, Math.PI / 2, -1.1, 2.5]) {
      const dx = 170 * Math.cos(angle);
      const dy = 170 * Math.sin(angle);
      const [amount, time, change] = TEXTS[k % TEXTS.length];
      k += 1;
      const from = node(cx - dx, cy - dy);
      const to = node(cx + dx, cy + dy);
      edges.push(fixtureEdge(from, to, { id: `f${k}`, displayAmountText: amount, displayTimeText: time, changeLikely: change }));
    }
  }
  // Level flows just left of the canvas whose texts reach in only by their measured widths.
  for (const [cx, amount] of [[-55, '\u21c4\u21c4\u21c4 12 ETH'], [-40, '1,657.16 USDC  (ETH)']]) {
    k += 1;
    const from = node(cx - 170, 300);
    const to = node(cx + 170, 300);
    edges.push(fixtureEdge(from, to, { id: `f${k}`, displayAmountText: amount, displayTimeText: '' }));
  }
  setGraph(page, nodes, edges);
  return edges;
}

function loadFixturePage() {
  const page = loadRenderPage({ width: WIDTH, height: HEIGHT });
  const measure = page.ctx.measureText;
  // Texts measure wider than their characters one by one: a little (a stand-in for kerning), and
  // three times as wide with characters outside ASCII (shaping that joins them).
  page.ctx.measureText = function measureText(text) {
    const value = String(text);
    const joined = value.length > 1 && [...value].some((ch) => ch.charCodeAt(0) > 126);
    const width = measure.call(this, value).width;
    return { width: value.length > 1 ? width * (joined ? 3 : 1.3) : width };
  };
  const edges = fixture(page);
  return { page, edges };
}

function planIn(page, edges, view, options, known) {
  Object.assign(page.state.view, view);
  return page.fn('withGraphFrameMemo')(() => {
    const entries = edges.map((edge, index) => ({ edge, geometry: page.fn('computeEdgeLineGeometry')(edge), index }));
    if (known) {
      for (const entry of entries) {
        page.fn('buildEdgeAnnotationDescriptor')(entry.edge, entry.geometry, { waiveLengthRule: Boolean(options.forceAllAnnotations) });
      }
    }
    const accepted = page.fn('buildEdgeAnnotationRenderPlan')(entries, page.fn('createGraphLabelOccupancy')(64), { ...options, drawnEdgeCount: 10 });
    // Plain data: each page is a realm of its own.
    return JSON.parse(JSON.stringify(accepted.map((d) => ({
      id: d.edge.id, x: d.x, y: d.y, angle: d.angle, rect: { ...d.screenRect }, amount: d.amountText, time: d.timeText,
    }))));
  });
}

// Frames at the given views one after another on one page, each with the plan made on a page of
// its own where every flow's descriptor was worked out in the frame before the plan.
function plans(views, options) {
  const { page, edges } = loadFixturePage();
  return views.map((view) => {
    const fresh = loadFixturePage();
    return [planIn(page, edges, view, options, false), planIn(fresh.page, fresh.edges, view, options, true)];
  });
}

const FULL = { scale: 1, panX: 0, panY: 0 };

test('flow texts off the canvas are left out as when every flow was measured', async (t) => {
  // [name, views one after another, options, whether the first view shows a text of a flow centred off the canvas]
  const cases = [
    ['the whole view at full size, forced', [FULL, FULL], FORCED, true],
    ['zoomed out and panned, forced', [{ scale: 0.35, panX: 180, panY: 120 }], FORCED, true],
    ['zoomed in, forced', [{ scale: 2.2, panX: -150, panY: -80 }], FORCED, false],
    ['panned so that flows kept outside come in, forced', [FULL, { scale: 1, panX: 90, panY: -40 }, FULL], FORCED, true],
    ['the whole view at full size, texts hidden on zoom out', [FULL, FULL], AUTO_HIDE, true],
    ['zoomed in, texts hidden on zoom out', [{ scale: 1.6, panX: -60, panY: -40 }], AUTO_HIDE, false],
  ];
  for (const [name, views, options, reachesIn] of cases) {
    await t.test(name, () => {
      const frames = plans(views, options);
      frames.forEach(([made, reference], i) => assert.deepEqual(made, reference, `frame ${i + 1}`));
      const [made] = frames[0];
      const view = views[0];
      assert.ok(made.length > 0, 'some texts show');
      // The fixture must reach the case that matters: a text shown whose flow's midpoint is off the canvas.
      const outside = made.filter((d) => {
        const x = d.x * view.scale + view.panX;
        const y = d.y * view.scale + view.panY;
        return x < 0 || x > WIDTH || y < 0 || y > HEIGHT;
      });
      if (reachesIn) assert.ok(outside.length > 0, 'a text from a flow centred off the canvas shows');
    });
  }
});

test('a selected flow off the canvas keeps its texts', () => {
  const view = { scale: 1, panX: 0, panY: 0 };
  const { page, edges } = loadFixturePage();
  Object.assign(page.state.view, view);
  const far = edges.find((edge) => edge.id === 'f26');
  page.state.view.selectedEdgeId = far.id;
  const accepted = page.fn('withGraphFrameMemo')(() => {
    const entries = edges.map((edge, index) => ({ edge, geometry: page.fn('computeEdgeLineGeometry')(edge), index }));
    return page.fn('buildEdgeAnnotationRenderPlan')(entries, page.fn('createGraphLabelOccupancy')(64), { ...AUTO_HIDE, drawnEdgeCount: 10 });
  });
  const mine = accepted.find((d) => d.edge.id === far.id);
  assert.ok(mine, 'the selected flow is drawn');
  assert.ok(mine.screenRect.bottom < 0, 'its texts lie above the canvas');
});
