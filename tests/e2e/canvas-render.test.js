'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');
const { FIXTURE_BODY, hexChannels } = require('./helpers/graph-fixture');

const nextFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// Records every canvas text drawn, on the page and into off-screen bitmaps (flow texts are painted
// there once and copied); the page keeps the list in window.__texts.
function recordCanvasTexts() {
  window.__texts = [];
  for (const type of [window.CanvasRenderingContext2D, window.OffscreenCanvasRenderingContext2D]) {
    if (!type) continue;
    const original = type.prototype.fillText;
    type.prototype.fillText = function recorded(text, ...rest) {
      window.__texts.push(String(text));
      return original.call(this, text, ...rest);
    };
  }
}

test('the graph canvas in headless Chromium', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(recordCanvasTexts);

  await t.test('every face the canvas may draw with loads at start, before a graph frame asks for it', async () => {
    // A face first asked for by a frame arrives after it: that frame is drawn with a fallback
    // face and then all over again.
    const faces = await page.evaluate(async () => {
      const started = performance.now();
      const pending = () => Array.from(document.fonts).filter((face) => face.status !== 'loaded');
      while (pending().length && performance.now() - started < 10000) await new Promise((resolve) => requestAnimationFrame(resolve));
      return { total: document.fonts.size, pending: pending().map((face) => `${face.weight} ${face.family}`) };
    });
    assert.ok(faces.total >= 5, `faces declared: ${faces.total}`);
    assert.deepEqual(faces.pending, []);
  });

  await t.test('text widths read off the frame context are those the frame context gives, and leave its font alone', async () => {
    const result = await page.evaluate(() => {
      const cases = [['1,234.56 USDT', ''], ['2024-01-02 03:04', ''], ['Exchange deposit', '600'], ['Ωμέγα 漢字 ✓', '700'], ['fi fl ffi', '']];
      ctx.font = '13px monospace';
      const before = ctx.font;
      const widths = cases.map(([text, weight]) => measureCanvasTextWidth(text, 100, weight));
      const after = ctx.font;
      clearTextWidthCache();
      const again = cases.map(([text, weight]) => measureCanvasTextWidth(text, 100, weight));
      const direct = cases.map(([text, weight]) => {
        ctx.font = formatCanvasUiFont(100, weight);
        const width = ctx.measureText(text).width;
        ctx.font = before;
        return width;
      });
      return { widths, again, direct, before, after };
    });
    assert.equal(result.after, result.before);
    assert.deepEqual(result.widths, result.direct);
    assert.deepEqual(result.again, result.direct);
    assert.ok(result.direct.every((width) => width > 0));
  });

  await t.test('an empty workspace shows the hint', async () => {
    await page.evaluate(async (frames) => {
      window.__texts.length = 0;
      requestRender(true);
      await new Function(`return (${frames})()`)();
    }, nextFrames.toString());
    const texts = await page.evaluate(() => window.__texts);
    assert.deepEqual(texts, ['Import a CSV or open an investigation to begin.']);
  });

  let fixture;
  await t.test('a fixture graph is drawn: pixels at every node differ from the background', async () => {
    fixture = await page.evaluate(new Function(`return (async () => {${FIXTURE_BODY}})()`));
    assert.equal(fixture.nodes.length, 4);
    const png = await page.screenshot({ type: 'png' });
    const samples = await page.evaluate(async ({ data, points }) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      return points.map(([x, y]) => Array.from(context.getImageData(Math.round(x), Math.round(y), 1, 1).data).slice(0, 3));
    }, {
      data: png.toString('base64'),
      points: [...fixture.nodes.map((node) => [node.x, node.y]), [fixture.box.left + fixture.box.width / 2, fixture.box.top + 6]],
    });
    const background = hexChannels(fixture.surface);
    const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
    const corner = samples.pop();
    assert.ok(distance(corner, background) <= 2, `empty corner is background: ${corner}`);
    for (const [i, pixel] of samples.entries()) assert.ok(distance(pixel, background) > 40, `node ${i} drawn: ${pixel}`);
    const texts = await page.evaluate(() => window.__texts);
    assert.ok(texts.includes('Exchange deposit'), 'user label drawn');
    assert.ok(texts.some((text) => /1\.5/.test(text)), 'flow amounts drawn');
    assert.deepEqual(page.__errors, []);
  });

  await t.test('ten requests in one frame draw once', async () => {
    const draws = await page.evaluate(async (frames) => {
      let count = 0;
      const original = window.renderGraph;
      window.renderGraph = (...args) => { count += 1; return original(...args); };
      for (let i = 0; i < 10; i += 1) requestRender(i % 3 === 0);
      await new Function(`return (${frames})()`)();
      window.renderGraph = original;
      return count;
    }, nextFrames.toString());
    assert.equal(draws, 1);
  });

  await t.test('pan frames are copied from the cache until the pan stops', async () => {
    const result = await page.evaluate(async (frames) => {
      const wait = new Function(`return (${frames})()`);
      let full = 0;
      const original = window.renderGraph;
      window.renderGraph = (...args) => { full += 1; return original(...args); };
      state.view.isPanning = true;
      // Drawn as the move handler draws them, in one task, so no rest can come between.
      for (let i = 0; i < 5; i += 1) {
        state.view.panX += 20;
        requestRender(false, { panPreview: true, immediate: true });
      }
      await wait();
      const duringPan = full;
      state.view.isPanning = false;
      requestRender(false);
      await wait();
      window.renderGraph = original;
      return { duringPan, after: full - duringPan, cache: Boolean(getGraphPanCacheState().cache) };
    }, nextFrames.toString());
    // The pan starts from the frame already shown: all five pan frames are copies.
    assert.deepEqual(result, { duringPan: 0, after: 1, cache: false });
  });

  await t.test('with auto-hide on no two placed labels overlap; a small move keeps the anchor; long labels are cut', async () => {
    const result = await page.evaluate(async (frames) => {
      const wait = new Function(`return (${frames})()`);
      const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;
      const transactions = [];
      for (let i = 1; i < 70; i += 1) {
        transactions.push({
          id: `d${i}`, from: addr(100 + i), to: addr(100 + ((i * 7) % 69) + 1), fromAddress: addr(100 + i),
          toAddress: addr(100 + ((i * 7) % 69) + 1), chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', value: i,
          valueExact: String(i), txHash: `0x${(1000 + i).toString(16).padStart(64, '0')}`, timeMs: 1700000000000 + i, datasetId: 1,
        });
      }
      state.transactions = transactions;
      state.labels = {};
      for (let i = 1; i <= 70; i += 1) state.labels[`ethereum:${addr(100 + i)}`] = `Wallet number ${i}`;
      state.labels[`ethereum:${addr(101)}`] = 'L'.repeat(60);
      state.settings.autoHideGraphTextOnZoomOut = true;
      rebuildGraph();
      // A packed grid, so the labels compete for room whatever shape the auto layout gives these cycles.
      [...state.graph.nodes.values()].forEach((node, k) => { node.x = (k % 10) * 120; node.y = Math.floor(k / 10) * 48; });
      fitViewToGraph();
      state.view.scale = Math.max(state.view.scale, 0.9);
      window.__texts.length = 0;
      requestRender(true);
      await wait();
      const options = { forceAllLabels: false, forceAllAnnotations: false, allowOverlap: false };
      const first = buildGraphLabelRenderPlan(options);
      const rects = first.labels.map((label) => label.screenRect);
      let overlapping = 0;
      for (let i = 0; i < rects.length; i += 1) {
        for (let j = i + 1; j < rects.length; j += 1) {
          const a = rects[i];
          const b = rects[j];
          if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) overlapping += 1;
        }
      }
      const anchors = new Map(first.labels.map((label) => [label.node.id, label.anchor]));
      state.view.panX += 2;
      state.view.panY += 1;
      const moved = buildGraphLabelRenderPlan(options);
      const kept = moved.labels.filter((label) => anchors.get(label.node.id) === label.anchor).length;
      // Selected, the long label is drawn whatever the room.
      state.view.selectedNodeId = `ethereum:${addr(101)}`;
      window.__texts.length = 0;
      requestRender(true);
      await wait();
      const texts = window.__texts.slice();
      state.view.selectedNodeId = null;
      state.settings.autoHideGraphTextOnZoomOut = false;
      return { placed: rects.length, overlapping, kept, moved: moved.labels.length, texts };
    }, nextFrames.toString());
    assert.ok(result.placed >= 10, `placed ${result.placed}`);
    assert.equal(result.overlapping, 0);
    assert.equal(result.kept, result.moved, 'every label kept its anchor');
    assert.ok(result.texts.includes(`${'L'.repeat(50)}...`), 'a 60-character label is cut to 50 and "..."');
    assert.ok(!result.texts.includes('L'.repeat(60)));
    assert.deepEqual(page.__errors, []);
  });
});
