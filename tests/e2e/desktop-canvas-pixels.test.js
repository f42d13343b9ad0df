'use strict';
// The desktop program's canvas (WebKitGTK) draws the same bytes as the drawing code it replaced.
// WebKit rasterises some drawing differently from Chromium (a turned image copy, for one), so the
// comparison of tests/e2e/canvas-pixels.test.js is repeated here: the frozen earlier canvas script
// runs in the same page, closed over its own state, and draws every step after the current one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { installFixture } = require('./helpers/canvas-pixel-fixture');

const FROZEN = fs.readFileSync(path.join(__dirname, 'fixtures', 'canvas-render-before.js'), 'utf8');

const BOOT = `
  const done = () => document.documentElement.getAttribute('data-app-ready') === 'true';
  for (let i = 0; i < 200 && !done(); i += 1) await new Promise((r) => setTimeout(r, 50));
  document.body.classList.add('investigation-booted');
  const launcher = document.getElementById('investigationLaunchScreen');
  if (launcher) launcher.hidden = true;
  if (typeof resizeCanvas === 'function') resizeCanvas();
  return done();
`;

// Runs in the page (as an eval body): installs the fixture, waits for the network icons, then
// draws each step with the current code and with the frozen one and answers, per step, whether
// the canvas bytes were the same, with a digest of the current frame.
function compareSteps(fixtureSource) {
  return `
    const fixture = (${fixtureSource})({ count: 260 });
    const canvas = dom.canvas;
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
      const now = digest();
      window.__renderBefore();
      out.push({ step: JSON.stringify(step), now, same: digest() === now });
    }
    return out;
  `;
}

test('the desktop canvas draws the same pixels as before, frame by frame', async (t) => {
  const desktop = await startDesktop();
  t.after(() => desktop.close());
  assert.equal(await desktop.eval(BOOT), true);
  // The frozen script's declarations stay inside the function; it reads the page's state and canvas.
  await desktop.eval(`window.__renderBefore = (function () {\n${FROZEN}\n;return renderGraph;\n})();\nreturn true;`);
  const frames = await desktop.eval(compareSteps(installFixture.toString()));
  const differing = frames.filter((frame) => !frame.same).map((frame) => frame.step);
  assert.deepEqual(differing, []);
  // The frames are not all alike (a broken fixture would compare blank canvases).
  assert.ok(new Set(frames.map((frame) => frame.now)).size > frames.length / 2);
});
