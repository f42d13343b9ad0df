'use strict';
// The desktop program's canvas (WebKitGTK) draws the frames recorded in goldens/webkitgtk/ (made by
// the drawing code the current canvas script replaced). WebKit rasterises some drawing differently
// from Chromium (a turned image copy, for one), so it keeps goldens of its own: key frames as
// images, compared with a tolerance for anti-aliasing, the others by a digest of their bytes.
// Re-record with `make build && node tests/tools/record-goldens.js desktop-canvas-pixels`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { installFixture } = require('./helpers/canvas-pixel-fixture');
const { matchGoldenFrames } = require('../tools/goldens');

const GOLDEN = path.join(__dirname, 'goldens', 'webkitgtk', 'graph.json');
// The window cannot be made small; the canvas is, to keep the golden images small.
const CANVAS = { width: 320, height: 190 };
// Frames kept as images (the cheaper ones to keep): very close in light and in dark, and a
// selection with a hovered flow.
const KEY_FRAMES = [4, 22, 24];
const TOLERANCE = { channel: 24, pixels: 30 };

const BOOT = `
  const done = () => document.documentElement.getAttribute('data-app-ready') === 'true';
  for (let i = 0; i < 200 && !done(); i += 1) await new Promise((r) => setTimeout(r, 50));
  document.body.classList.add('investigation-booted');
  const launcher = document.getElementById('investigationLaunchScreen');
  if (launcher) launcher.hidden = true;
  Object.assign(dom.canvas.parentElement.style, { right: 'auto', bottom: 'auto', width: '${CANVAS.width}px', height: '${CANVAS.height}px' });
  resizeCanvas();
  return done() && [dom.canvas.width, dom.canvas.height];
`;

// Runs in the page (as an eval body): installs the fixture, waits for the network icons, then
// draws each step and answers per step with a digest of the canvas bytes, and for the key frames
// the canvas as a PNG data URL.
function drawSteps(fixtureSource) {
  return `
    const fixture = (${fixtureSource})({ count: 260 });
    const canvas = dom.canvas;
    const keyFrames = ${JSON.stringify(KEY_FRAMES)};
    const digest = () => {
      const bytes = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let a = 0;
      let b = 2166136261;
      for (let i = 0; i < bytes.length; i += 1) {
        a = (Math.imul(a, 31) + bytes[i]) | 0;
        b = Math.imul(b ^ bytes[i], 16777619);
      }
      return a + ':' + b;
    };
    const centre = (scale, fx, fy) => ({ scale, panX: canvas.width * fx - (fixture.width / 2) * scale, panY: canvas.height * fy - (fixture.height / 2) * scale });
    state.view.scale = 1;
    renderGraph();
    for (let i = 0; i < 200 && !Object.values(state.ui.elementImageCache || {}).every((image) => image.complete); i += 1) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const steps = [];
    for (const theme of ['light', 'dark']) {
      for (const autoHide of [false, true]) {
        for (const view of [centre(0.16, 0.5, 0.5), centre(0.3, 0.1, 0.05), centre(1, 0.5, 0.5), { scale: 1, panX: -95, panY: -71 },
          { scale: 2.6, panX: -130, panY: -90 }, centre(0.45, 0.9, 0.8)]) steps.push({ theme, autoHide, view });
      }
    }
    steps.push({ theme: 'light', autoHide: false, view: { scale: 1.2, panX: 30, panY: 20 }, selected: fixture.nodeIds[4], hovered: fixture.edgeIds[9] });
    const out = [];
    for (const step of steps) {
      state.settings.theme = step.theme;
      for (const element of [document.documentElement, document.body]) element.setAttribute('data-theme', step.theme);
      state.settings.autoHideGraphTextOnZoomOut = step.autoHide;
      Object.assign(state.view, step.view);
      state.view.selectedNodeId = step.selected || null;
      state.ui.hoveredGraphEdgeId = step.hovered || null;
      renderGraph();
      out.push({ digest: digest(), image: keyFrames.includes(out.length) ? canvas.toDataURL('image/png') : null });
    }
    return out;
  `;
}

test('the desktop canvas draws the recorded pixels, frame by frame', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  assert.deepEqual(await desktop.eval(BOOT), [CANVAS.width, CANVAS.height]);
  const frames = await desktop.eval(drawSteps(installFixture.toString()));
  // The frames are not all alike (a broken fixture would compare blank canvases).
  assert.ok(new Set(frames.map((frame) => frame.digest)).size > frames.length / 2);
  matchGoldenFrames(GOLDEN, frames, TOLERANCE);
});
