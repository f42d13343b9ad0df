'use strict';
// The graph canvas draws the frames recorded in goldens/chromium/ (made by the drawing code the
// current canvas script replaced): one page runs a sequence of frames over one fixture graph; key
// frames must match their golden images but for a few anti-aliased pixels, the others the digest
// of their recorded bytes. Re-record with `node tests/tools/record-goldens.js canvas-pixels` after
// a drawing change meant to show (and look at the changed images).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startPageSession } = require('./helpers/browser');
const { installFixture } = require('./helpers/canvas-pixel-fixture');
const { matchGoldenFrames } = require('../tools/goldens');

const GOLDENS = path.join(__dirname, 'goldens', 'chromium');
// A small canvas keeps the golden images small; the views below are set from its size.
const VIEWPORT = { width: 320, height: 280 };
// Frames kept as images (the cheaper ones to keep): very close, far out in light and in dark, and
// close with a selection, a hover and a trace under the text that hides when zoomed out.
const KEY_FRAMES = [4, 11, 25, 31];
// Anti-aliased edges may move by a shade; a moved text, line or icon changes far more pixels.
const TOLERANCE = { channel: 24, pixels: 30 };

// Runs in the page: draws each step and answers per step with the SHA-256 of the canvas bytes,
// and for the key frames the canvas as a PNG data URL.
async function drawSteps({ steps, keyFrames = [] }) {
  const frame = async () => {
    const bytes = ctx.getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
    const hash = await crypto.subtle.digest('SHA-256', bytes);
    const digest = Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
    return { digest, image: keyFrames.includes(out.length) ? dom.canvas.toDataURL('image/png') : null };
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
    out.push(await frame());
  }
  return out;
}

async function openPage(session, viewport = VIEWPORT) {
  const page = await session.page({ viewport });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Network icons load on first use; the page waits until every requested picture is decoded, so
// no frame draws a chip's text fallback where the golden has its icon.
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

test('the graph canvas draws the recorded pixels, frame by frame', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const current = await openPage(session);
  const canvas = await current.evaluate(() => ({ width: dom.canvas.width, height: dom.canvas.height }));

  await t.test('a mixed graph through zooms, themes, text regimes, focus, drags and hiding', async () => {
    const fixture = await current.evaluate(installFixture, { count: 260 });
    await settleImages(current, fixture);
    const steps = buildSteps(fixture, canvas);
    const frames = await current.evaluate(drawSteps, { steps, keyFrames: KEY_FRAMES });
    // The frames are not all alike (a broken fixture would compare blank canvases).
    assert.ok(new Set(frames.map((frame) => frame.digest)).size > steps.length / 2);
    matchGoldenFrames(path.join(GOLDENS, 'graph.json'), frames, TOLERANCE);
  });

  // With more distinct flow texts than three atlas pages hold, the earlier code emptied and
  // refilled its text atlas within every frame, and two frames of the same view did not even
  // match each other. The atlas grows to twelve pages.
  await t.test('more distinct flow texts than three atlas pages hold', async () => {
    // A fresh page, so it keeps no label anchors or texts from the frames above; a large canvas
    // shows more flow texts than three pages hold.
    const page = await openPage(session, { width: 1100, height: 760 });
    const large = await page.evaluate(() => ({ width: dom.canvas.width, height: dom.canvas.height }));
    const fixture = await page.evaluate(installFixture, { count: 1300 });
    const view = { scale: 0.14, panX: large.width / 2 - (fixture.width / 2) * 0.14, panY: large.height / 2 - (fixture.height / 2) * 0.14 };
    const steps = [{ theme: 'light', autoHide: false, view }, {}, { view: { ...view, panX: view.panX + 31 } }, { view }, { theme: 'dark' }];
    const frames = await page.evaluate(drawSteps, { steps });
    assert.equal(frames[1].digest, frames[0].digest, 'the same view twice draws the same frame');
    assert.equal(frames[3].digest, frames[0].digest, 'the view panned away and back draws the same frame');
    matchGoldenFrames(path.join(GOLDENS, 'atlas.json'), frames, TOLERANCE);
    assert.deepEqual([...current.__errors, ...page.__errors], []);
    assert.equal(await page.evaluate(() => edgeTextAtlas.pages.length > 3), true, 'the fixture needs more than three pages');
  });
});
