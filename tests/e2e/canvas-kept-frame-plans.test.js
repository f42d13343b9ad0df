'use strict';
// Frames that hand back the flows, label plan and flow-text plan kept from the frame before, in
// headless Chromium: after a change of any input the frame on screen shows the change and equals a
// frame planned afresh; with nothing changed the kept plans are used and draw the same pixels.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');
const { installTransferWeb, installPixelCount, settled } = require('./helpers/transfer-web');

// Runs in the page: counts how often a frame hands back the kept plans.
function countKeptPlans() {
  window.__keptPlans = 0;
  const record = window.recordPersistenceOperation;
  window.recordPersistenceOperation = function counted(name) {
    if (name === 'keptFramePlans') window.__keptPlans += 1;
    if (typeof record === 'function') return record.call(this, name);
    return undefined;
  };
}

// The canvas is read and compared inside the page: a read-back is megabytes.
const keepCanvas = (page) => page.evaluate(() => {
  window.__kept = dom.canvas.getContext('2d').getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
});

// Pixels of the canvas that differ from the kept read-back by more than anti-aliasing would.
const differingFromKept = (page) => page.evaluate(() => {
  const now = dom.canvas.getContext('2d').getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
  return window.__differingPixels(now, window.__kept);
});

// The frame on screen against one drawn with nothing kept from the frames before.
const compareWithFreshFrame = (page) => page.evaluate(() => {
  const read = () => dom.canvas.getContext('2d').getImageData(0, 0, dom.canvas.width, dom.canvas.height).data;
  const shown = read();
  dropKeptFrameWork();
  dropKeptFlowLayer();
  flushPendingRender();
  return window.__differingPixels(shown, read());
});

// Runs in the page: keeps, for the last frame drawn on the canvas, the labels and flow texts its
// plans placed and the label anchors remembered before it planned.
function recordShownPlans() {
  const read = window.readFramePlans;
  window.readFramePlans = function recorded(textOptions, keep) {
    const anchors = takeLabelAnchorMemory();
    const work = read.call(this, textOptions, keep);
    if (keep) window.__shown = { anchors, textOptions, work };
    return work;
  };
}

// The labels and flow texts of the frame on screen against plans made from the same anchors with
// nothing kept: the same labels at the same places, the same texts in the same order, and the
// same anchors remembered afterwards.
const compareWithFreshPlans = (page) => page.evaluate(() => {
  const describe = (work) => ({
    labels: work.plan.labels.map((label) => [label.node.id, label.anchor, label.primaryText, label.screenRect.left, label.screenRect.top, label.screenRect.right, label.screenRect.bottom]),
    texts: work.texts.map((text) => [text.edge.id, text.screenRect.left, text.screenRect.top]),
  });
  const shown = window.__shown;
  const left = takeLabelAnchorMemory();
  restoreLabelAnchorMemory(shown.anchors);
  dropKeptFrameWork();
  const fresh = withGraphFrameMemo(() => planFrameTexts(collectFrameEdgeEntries(shown.textOptions), shown.textOptions));
  const after = takeLabelAnchorMemory();
  restoreLabelAnchorMemory(left);
  return { shown: describe(shown.work), fresh: describe(fresh), anchorsLeft: left, anchorsFresh: after };
});

// A labelled node with flows, well inside the canvas.
const pickNode = (page) => page.evaluate(() => {
  const box = dom.canvas.getBoundingClientRect();
  const counts = new Map();
  for (const edge of state.graph.visibleEdgeOrder) {
    counts.set(edge.from, (counts.get(edge.from) || 0) + 1);
    counts.set(edge.to, (counts.get(edge.to) || 0) + 1);
  }
  const found = state.graph.visibleNodeOrder
    .filter((item) => counts.get(item.id) >= 2 && state.labels[item.id])
    .map((item) => ({ item, p: worldToScreen(item.x, item.y) }))
    .find(({ p }) => p.x > 60 && p.y > 60 && p.x < box.width - 60 && p.y < box.height - 60);
  return { id: found.item.id, x: box.left + found.p.x, y: box.top + found.p.y };
});

test('kept frame plans: a change of any input shows, nothing changed draws the same', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page({ viewport: { width: 1100, height: 760 } });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(installPixelCount);
  // Transfers among 120 addresses: too many for every label to show.
  await page.evaluate(installTransferWeb, { addresses: 120, transfers: 360 });
  await page.evaluate(countKeptPlans);
  await page.evaluate(recordShownPlans);
  await settled(page);

  // Changes made in place, as panels and gestures make them, then a frame asked for.
  const inPage = (fn, arg) => async () => page.evaluate(fn, arg);
  const node = await pickNode(page);
  const changes = [
    ['select a node', async () => page.mouse.click(node.x, node.y)],
    ['move a node in place', inPage((id) => {
      const item = state.graph.nodes.get(id);
      item.x += 45;
      item.y -= 30;
      requestRender(false);
    }, node.id)],
    ['rename a label in place', inPage((id) => {
      state.graph.nodes.get(id).userLabel = 'Collector wallet with a long name';
      requestRender(false);
    }, node.id)],
    ['resize a node', inPage((id) => {
      state.nodeStyleOverrides = { ...(state.nodeStyleOverrides || {}), [id]: { size: 26 } };
      requestRender(false);
    }, node.id)],
    ['colour a flow', inPage(() => {
      const edge = state.graph.visibleEdgeOrder.find((item) => item.from === state.view.selectedNodeId) || state.graph.visibleEdgeOrder[0];
      state.edgeStyleOverrides = { ...(state.edgeStyleOverrides || {}), [edge.id]: { color: '#ff00aa' } };
      requestRender(false);
    })],
    ['change a flow text in place', inPage(() => {
      for (const edge of state.graph.visibleEdgeOrder) edge.displayAmountText = `${edge.displayAmountText} (x)`;
      requestRender(false);
    })],
    // From here on labels and flow texts give way to each other instead of all showing.
    ['hide crowded texts', inPage(() => {
      state.settings.autoHideGraphTextOnZoomOut = true;
      requestRender(false);
    })],
    ['hover another node', inPage(() => {
      // One without a name shows its label only while hovered.
      const box = dom.canvas.getBoundingClientRect();
      const other = state.graph.visibleNodeOrder.find((item) => {
        const p = worldToScreen(item.x, item.y);
        return !state.labels[item.id] && p.x > 60 && p.y > 60 && p.x < box.width - 60 && p.y < box.height - 60;
      });
      state.ui.hoveredGraphNodeId = other.id;
      requestRender(false);
    })],
    ['pan the view', inPage(() => {
      state.view.panX += 70;
      state.view.panY -= 40;
      requestRender(false);
    })],
    ['zoom the view', inPage(() => {
      state.view.scale *= 1.35;
      requestRender(false);
    })],
    ['switch the theme', inPage(() => applyTheme(isDarkTheme() ? 'light' : 'dark'))],
    ['change the font size', inPage(() => applyFontSize('large'))],
    ['hide a node', async () => {
      const now = await pickNode(page);
      await page.mouse.click(now.x, now.y);
      await settled(page);
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => isAnyModalOpen());
      await page.evaluate(() => dom.confirmDeleteNodeBtn.click());
    }],
    ['undo the hide', async () => page.keyboard.press('Control+z')],
    ['redo the hide', async () => page.keyboard.press('Control+y')],
    ['step the time filter', inPage(() => {
      if (!state.settings.timeFilterEnabled) dom.timeFilterCheckbox.click();
      dom.timeEndRange.value = String(Number(dom.timeEndRange.max || 1000) * 0.6);
      dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
    })],
    ['step the time filter back a little', inPage(() => {
      dom.timeEndRange.value = String(Number(dom.timeEndRange.max || 1000) * 0.55);
      dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
    })],
  ];

  // Two frames with nothing changed: the second plans from the anchors the first left, so the
  // plans kept after it are ones the next frame may hand back.
  const drawUnchanged = async () => {
    for (let i = 0; i < 2; i += 1) {
      await page.evaluate(() => requestRender(false));
      await settled(page);
    }
  };

  await t.test('nothing changed: the kept plans are used and draw the same pixels', async () => {
    await drawUnchanged();
    await keepCanvas(page);
    const used = await page.evaluate(() => window.__keptPlans);
    await page.evaluate(() => requestRender(false));
    await settled(page);
    assert.ok(await page.evaluate(() => window.__keptPlans) > used, 'the frame planned again');
    assert.equal(await differingFromKept(page), 0);
    assert.equal(await compareWithFreshFrame(page), 0);
  });

  for (const [what, act] of changes) {
    await t.test(what, async () => {
      await drawUnchanged();
      await keepCanvas(page);
      await act();
      await settled(page);
      assert.ok(await differingFromKept(page) > 0, `${what}: the frame shows no change`);
      const plans = await compareWithFreshPlans(page);
      assert.ok(plans.shown.labels.length > 0, `${what}: the frame shows labels`);
      assert.deepEqual(plans.shown, plans.fresh, `${what}: plans differ from plans made afresh`);
      assert.deepEqual(plans.anchorsLeft, plans.anchorsFresh, `${what}: anchors remembered differ`);
      assert.equal(await compareWithFreshFrame(page), 0, `${what}: pixels differ from a frame planned afresh`);
    });
  }

  await t.test('no page error', () => {
    assert.deepEqual(page.__errors, []);
  });
});
