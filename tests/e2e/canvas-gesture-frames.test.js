'use strict';
// Wheel zoom and node drags in headless Chromium: what shows during the gesture is a cheap
// preview, and what shows once it settles is exactly the full frame drawn afresh.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');
const { installPixelCount } = require('./helpers/transfer-web');
const { FIXTURE_BODY } = require('./helpers/graph-fixture');

// Counts, in the page, full frames on the screen canvas and the preview frames of each kind.
function countFrames() {
  window.__frames = { full: 0, zoom: 0, drag: 0, pan: 0 };
  const wrap = (name, kind, counts) => {
    const original = window[name];
    window[name] = function counted(...args) {
      const result = original.apply(this, args);
      if (counts(result, args)) window.__frames[kind] += 1;
      return result;
    };
  };
  wrap('renderGraph', 'full', (result, args) => !(args[0] && args[0].syncUi === false));
  wrap('renderZoomPreview', 'zoom', Boolean);
  wrap('renderNodeDragFrame', 'drag', Boolean);
  wrap('renderPannedGraph', 'pan', Boolean);
}

// Input dispatched in the page, one step per animation frame, so no round trip to the test
// stretches the gesture past its rest time.
const gesture = (page, steps) => page.evaluate(async (list) => {
  for (const [type, x, y, deltaY] of list) {
    const init = { bubbles: true, cancelable: true, clientX: x, clientY: y };
    if (type === 'wheel') dom.canvas.dispatchEvent(new WheelEvent('wheel', { ...init, deltaY, deltaMode: 0 }));
    else {
      dom.canvas.dispatchEvent(new PointerEvent(type, {
        ...init, composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true, button: 0, buttons: type === 'pointerup' ? 0 : 1,
      }));
    }
    // The frame callback queued now runs right after the one that draws this step.
    if (type !== 'pointerdown') await new Promise((resolve) => requestAnimationFrame(resolve));
  }
  return { frames: { ...window.__frames }, settling: isViewGestureSettling() };
}, steps);

const takeFrames = (page) => page.evaluate(() => {
  const frames = { ...window.__frames };
  for (const key of Object.keys(window.__frames)) window.__frames[key] = 0;
  return frames;
});

// Resolves once nothing is pending, no preview waits for its full frame, and a frame has passed.
const settled = async (page) => {
  await page.waitForFunction(() => !state.ui.renderPending && !isViewGestureSettling(), null, { timeout: 10000 });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
};

// Pixels of the canvas as shown now, and as a full frame drawn afresh shows them; returns how
// many pixels differ by more than anti-aliasing would.
const differsFromFullRedraw = (page) => page.evaluate(() => {
  const read = () => dom.canvas.getContext('2d').getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
  const shown = read();
  flushPendingRender();
  return window.__differingPixels(shown, read());
});

const pixelAt = (page, x, y) => page.evaluate(({ x, y }) => {
  const box = dom.canvas.getBoundingClientRect();
  return Array.from(dom.canvas.getContext('2d').getImageData(Math.round(x - box.left), Math.round(y - box.top), 1, 1).data).slice(0, 3);
}, { x, y });

test('zoom and drag gestures: previews while they run, the full frame when they settle', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  const fixture = await page.evaluate(new Function(`return (async () => {${FIXTURE_BODY}})()`));
  await page.evaluate(countFrames);
  await page.evaluate(installPixelCount);
  await settled(page);
  await takeFrames(page);
  const centre = { x: fixture.box.left + fixture.box.width / 2, y: fixture.box.top + fixture.box.height / 2 };

  await t.test('wheel steps show scaled copies, then settle to a frame equal to a full redraw', async () => {
    const before = await page.evaluate(() => state.view.scale);
    const during = await gesture(page, [['wheel', centre.x, centre.y, -100], ['wheel', centre.x, centre.y, -100], ['wheel', centre.x, centre.y, -100]]);
    const scale = await page.evaluate(() => state.view.scale);
    assert.ok(scale > before * 1.3, `zoomed in: ${before} -> ${scale}`);
    assert.equal(during.frames.zoom, 3, 'each step shows a scaled copy');
    assert.equal(during.settling, true, 'the full frame is still owed');
    await settled(page);
    assert.ok((await takeFrames(page)).full >= 1, 'a full frame when the wheel rests');
    assert.equal(await differsFromFullRedraw(page), 0);
    assert.deepEqual(page.__errors, []);
  });

  await t.test('a press right after a wheel step hits the node where the zoomed view has it', async () => {
    await gesture(page, [['wheel', centre.x, centre.y, 100]]);
    assert.ok(await page.evaluate(() => window.__frames.zoom > 0));
    const target = await page.evaluate((id) => {
      const node = state.graph.nodes.get(id);
      const box = dom.canvas.getBoundingClientRect();
      const p = worldToScreen(node.x, node.y);
      return { x: box.left + p.x, y: box.top + p.y };
    }, fixture.nodes[1].id);
    await page.mouse.click(target.x, target.y);
    await settled(page);
    assert.equal(await page.evaluate(() => state.view.selectedNodeId), fixture.nodes[1].id);
    assert.equal(await differsFromFullRedraw(page), 0);
    await page.evaluate(() => clearSelection());
    await settled(page);
    await takeFrames(page);
  });

  await t.test('a node drag draws the node over a kept layer and settles to the full frame', async () => {
    const node = await page.evaluate((id) => {
      const found = state.graph.nodes.get(id);
      const box = dom.canvas.getBoundingClientRect();
      const p = worldToScreen(found.x, found.y);
      return { x: box.left + p.x, y: box.top + p.y, r: nodeRadius(found) * state.view.scale };
    }, fixture.nodes[0].id);
    const surface = await pixelAt(page, fixture.box.left + 4, fixture.box.top + 4);
    const to = { x: node.x + 60, y: node.y + 45 };
    const moves = [];
    for (let step = 1; step <= 6; step += 1) moves.push(['pointermove', node.x + step * 10, node.y + step * 7.5]);
    await gesture(page, [['pointerdown', node.x, node.y], ...moves]);
    const during = await takeFrames(page);
    assert.equal(during.drag, 6, `one drag frame per move: ${JSON.stringify(during)}`);
    assert.equal(during.full, 0, 'the rest of the graph is not drawn again');
    const atNode = await pixelAt(page, to.x, to.y);
    assert.ok(Math.max(...atNode.map((v, i) => Math.abs(v - surface[i]))) > 40, `the node shows where it was dragged: ${atNode}`);
    const atOld = await pixelAt(page, node.x - node.r * 0.5, node.y);
    assert.ok(Math.max(...atOld.map((v, i) => Math.abs(v - surface[i]))) <= 24, `and no longer where it was: ${atOld}`);
    await gesture(page, [['pointerup', to.x, to.y]]);
    await settled(page);
    assert.equal((await takeFrames(page)).full, 1, 'the release draws the full frame');
    const moved = await page.evaluate((id) => {
      const found = state.graph.nodes.get(id);
      const box = dom.canvas.getBoundingClientRect();
      const p = worldToScreen(found.x, found.y);
      return { x: box.left + p.x, y: box.top + p.y };
    }, fixture.nodes[0].id);
    assert.ok(Math.abs(moved.x - to.x) < 1 && Math.abs(moved.y - to.y) < 1, `the node follows the pointer: ${JSON.stringify(moved)}`);
    assert.equal(await differsFromFullRedraw(page), 0);
    await page.mouse.click(to.x, to.y);
    await settled(page);
    assert.equal(await page.evaluate(() => state.view.selectedNodeId), fixture.nodes[0].id, 'hit-testing follows the moved node');
    assert.deepEqual(page.__errors, []);
  });

  await t.test('a pan shows copies of the last full frame and settles to the full frame', async () => {
    await page.evaluate(() => clearSelection());
    await settled(page);
    await takeFrames(page);
    const start = { x: fixture.box.left + 12, y: fixture.box.top + fixture.box.height - 12 };
    const moves = [];
    for (let step = 1; step <= 8; step += 1) moves.push(['pointermove', start.x + step * 8, start.y - step * 4]);
    await gesture(page, [['pointerdown', start.x, start.y], ...moves]);
    const during = await takeFrames(page);
    // A pan that rests (a slow machine may make it) draws a full frame as well; each move is a copy.
    assert.equal(during.pan, 8, `every move shows a copy: ${JSON.stringify(during)}`);
    await gesture(page, [['pointerup', start.x + 64, start.y - 32]]);
    await settled(page);
    assert.equal(await differsFromFullRedraw(page), 0);
    assert.deepEqual(page.__errors, []);
  });
});
