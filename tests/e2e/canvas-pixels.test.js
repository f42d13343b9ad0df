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
const { installFixture } = require('./helpers/canvas-pixel-fixture');

const FROZEN = fs.readFileSync(path.join(__dirname, 'fixtures', 'canvas-render-before.js'), 'utf8');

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
