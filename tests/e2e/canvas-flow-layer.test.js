'use strict';
// The kept flow layer in headless Chromium: after each everyday action the frame on screen, which
// may have reused the kept flows and texts, equals a full redraw.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');
const { installTransferWeb, installPixelCount, settled } = require('./helpers/transfer-web');

// Runs in the page: records every frame's use of the layer, for the test to see that the layer was
// really used.
function recordLayerUpdates() {
  window.__layerUpdates = [];
  const plan = window.planFlowLayerUpdate;
  window.planFlowLayerUpdate = function recorded(...args) {
    const update = plan.apply(this, args);
    window.__layerUpdates.push(update.kind);
    return update;
  };
}

// How the last frame used the layer, and how many pixels of the canvas differ from a full redraw
// of the same state (by more than anti-aliasing would).
const compareWithFullRedraw = (page) => page.evaluate(() => {
  const read = () => dom.canvas.getContext('2d').getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
  const updates = window.__layerUpdates.splice(0);
  const shown = read();
  dropKeptFlowLayer();
  flushPendingRender();
  const fresh = read();
  window.__layerUpdates.length = 0;
  const differing = window.__differingPixels(shown, fresh);
  return { updates, differing };
});

// The page position of a visible node with flows that is not the one to avoid.
const pickNode = (page, skip) => page.evaluate((avoid) => {
  const box = dom.canvas.getBoundingClientRect();
  const counts = new Map();
  for (const edge of state.graph.visibleEdgeOrder) {
    counts.set(edge.from, (counts.get(edge.from) || 0) + 1);
    counts.set(edge.to, (counts.get(edge.to) || 0) + 1);
  }
  const node = state.graph.visibleNodeOrder
    .filter((item) => item.id !== avoid && counts.get(item.id) >= 2 && state.labels[item.id])
    .map((item) => ({ item, p: worldToScreen(item.x, item.y) }))
    .find(({ p }) => p.x > 40 && p.y > 40 && p.x < box.width - 40 && p.y < box.height - 40);
  return { id: node.item.id, x: box.left + node.p.x, y: box.top + node.p.y };
}, skip || null);

test('kept flow layer: each action shows what a full redraw shows', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page({ viewport: { width: 1200, height: 820 } });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(installPixelCount);
  // A web among 36 addresses spread over six hours, dense enough that flows cross and their texts
  // compete for room.
  await page.evaluate(installTransferWeb, { addresses: 36, transfers: 150 });
  await page.evaluate(recordLayerUpdates);
  await settled(page);
  const seen = new Set();
  const check = async (what) => {
    await settled(page);
    const { updates, differing } = await compareWithFullRedraw(page);
    updates.forEach((kind) => seen.add(kind));
    assert.equal(differing, 0, `${what}: pixels differ from a full redraw (frames: ${updates.join(', ')})`);
  };
  await compareWithFullRedraw(page);

  const first = await pickNode(page);
  const actions = [
    // Whether a select or rename keeps the layer depends on the label plan (a hovered node's label
    // can take a flow text's room); a frame with nothing changed always keeps it.
    ['draw again with nothing changed', async () => page.evaluate(() => requestRender(false))],
    ['select a node', async () => page.mouse.click(first.x, first.y)],
    ['rename its label', async () => {
      await page.evaluate(() => {
        openNodeLabelEditor();
        dom.nodeLabelModalInput.value = 'Collector wallet with a long name';
      });
      await page.evaluate(() => dom.nodeLabelConfirmBtn.click());
    }],
    ['select a flow', async () => page.evaluate(() => {
      const edge = state.graph.visibleEdgeOrder[3];
      state.view.selectedNodeId = null;
      state.view.selectedEdgeId = edge.id;
      requestRender(false);
    })],
    ['hide a node', async () => {
      const node = await pickNode(page, first.id);
      await page.mouse.click(node.x, node.y);
      await settled(page);
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => isAnyModalOpen());
      await page.evaluate(() => dom.confirmDeleteNodeBtn.click());
    }],
    ['step the time slider', async () => page.evaluate(() => {
      if (!state.settings.timeFilterEnabled) dom.timeFilterCheckbox.click();
      dom.timeEndRange.value = String(Number(dom.timeEndRange.max || 1000) * 0.7);
      dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
    })],
    ['step it once more', async () => page.evaluate(() => {
      dom.timeEndRange.value = String(Number(dom.timeEndRange.value) - Number(dom.timeEndRange.max || 1000) * 0.01);
      dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
    })],
    ['undo', async () => page.keyboard.press('Control+z')],
    ['redo', async () => page.keyboard.press('Control+y')],
  ];
  for (const [what, act] of actions) {
    await t.test(what, async () => {
      await act();
      await check(what);
    });
  }
  await t.test('the layer was kept along the way, with no page error', () => {
    assert.ok(seen.has('keep'), [...seen].join(', '));
    assert.deepEqual(page.__errors, []);
  });
});
