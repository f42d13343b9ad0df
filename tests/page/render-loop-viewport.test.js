'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadRenderPage, fixtureNode, fixtureEdge, setGraph, createFakeCanvas } = require('./helpers/render-page');

const near = (actual, expected, message, tolerance = 1e-6) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} vs ${expected}`);

// A document that can make off-screen canvases, so the gesture frames can keep pixels, and
// hand-run timers for the rest after a gesture.
function pageWithDocument(options = {}) {
  const made = [];
  const document = {
    createElement: () => {
      const canvas = createFakeCanvas(1, 1);
      made.push(canvas);
      return canvas;
    },
  };
  const counters = [];
  const timers = [];
  let nextTimer = 1;
  const page = loadRenderPage({
    ...options,
    globals: {
      document,
      recordPersistenceOperation: (name) => counters.push(name),
      setTimeout: (fn, ms) => { timers.push({ id: nextTimer, fn, ms }); nextTimer += 1; return nextTimer - 1; },
      clearTimeout: (id) => {
        const at = timers.findIndex((timer) => timer.id === id);
        if (at >= 0) timers.splice(at, 1);
      },
    },
  });
  page.madeCanvases = made;
  page.counters = counters;
  page.timers = timers;
  page.runTimers = () => {
    while (timers.length) timers.shift().fn();
  };
  return page;
}

const backgroundFills = (page) => page.ctx.ops.filter((op) => op[0] === 'fillRect').length;
const opsSince = (page, mark) => page.ctx.ops.slice(mark);
const arcCentres = (ops) => ops.filter((op) => op[0] === 'arc').map((op) => [op[1], op[2]]);
// The transform a preview frame copied its base with.
const copyTransform = (ops) => {
  const at = ops.findIndex((op) => op[0] === 'drawImage');
  assert.ok(at > 0, 'the frame is a copy');
  return ops.slice(0, at).filter((op) => op[0] === 'setTransform').pop().slice(1);
};

test('render requests coalesce into one frame', async (t) => {
  await t.test('ten requests before the frame draw once', () => {
    const page = pageWithDocument();
    for (let i = 0; i < 10; i += 1) page.fn('requestRender')(i % 2 === 0);
    assert.equal(page.pendingFrames(), 1);
    page.runFrames();
    assert.equal(backgroundFills(page), 1);
    assert.equal(page.counters.filter((name) => name === 'graphRenderRequests').length, 10);
    assert.equal(page.counters.filter((name) => name === 'graphRenders').length, 1);
    assert.equal(page.state.ui.renderPending, false);
    assert.equal(page.state.ui.renderRafId, null);
  });
  await t.test('a pan preview followed by an ordinary request gives a full drawing', () => {
    const page = pageWithDocument();
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.state.view.isPanning = true;
    page.fn('requestRender')(false, { panPreview: true });
    page.fn('requestRender')(false);
    page.runFrames();
    const flowLayer = page.eval('keptFlowLayer && keptFlowLayer.canvas');
    assert.deepEqual(page.madeCanvases.filter((canvas) => canvas !== flowLayer), [], 'no cache was built');
    assert.equal(page.fn('getGraphPanCacheState')().cache, null);
    assert.equal(page.ctx.ops.some((op) => op[0] === 'drawImage'), false);
    assert.equal(backgroundFills(page), 1);
  });
  await t.test('flushing cancels the pending frame and draws now', () => {
    const page = pageWithDocument();
    page.fn('requestRender')(true);
    page.fn('flushPendingRender')();
    assert.equal(page.pendingFrames(), 0);
    assert.equal(backgroundFills(page), 1);
  });
});

test('pan cache: margins, serving, rebuilding and discarding', async (t) => {
  await t.test('margins shrink to 256 and then give up', () => {
    const margins = loadRenderPage().fn('graphPanCacheMargins');
    const plain = (value) => (value ? { ...value } : value);
    assert.deepEqual(plain(margins(1920, 1080)), { marginX: 512, marginY: 512 });
    assert.deepEqual(plain(margins(2560, 1440)), { marginX: 256, marginY: 256 });
    assert.equal(margins(3000, 2000), null);
    assert.deepEqual(plain(margins(600, 300)), { marginX: 300, marginY: 150 });
  });
  await t.test('a pan shows the last full frame shifted over the surface; past the margin it draws in full', () => {
    const page = pageWithDocument({ width: 1200, height: 800 });
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    const view = page.state.view;
    view.isPanning = true;
    const pan = (dx) => {
      view.panX += dx;
      const mark = page.ctx.ops.length;
      page.fn('requestRender')(false, { panPreview: true });
      page.runFrames();
      return opsSince(page, mark);
    };
    let ops = pan(10);
    const base = page.fn('getGraphPanCacheState')().cache.canvas;
    assert.deepEqual([base.width, base.height], [1200, 800]);
    const baseOps = base.getContext('2d').ops;
    assert.deepEqual(baseOps.filter((op) => op[0] === 'drawImage').map((op) => op.slice(1)), [[0, 0]], 'the shown frame, once');
    assert.equal(baseOps.filter((op) => op[0] === 'fill' || op[0] === 'arc').length, 0, 'no graph drawn for the copy');
    assert.deepEqual(copyTransform(ops), [1, 0, 0, 1, 10, 0]);
    assert.deepEqual(arcCentres(ops), []);
    ops = pan(100);
    assert.deepEqual(copyTransform(ops), [1, 0, 0, 1, 110, 0], 'shifted from the same full frame');
    assert.equal(baseOps.filter((op) => op[0] === 'drawImage').length, 1);
    assert.deepEqual(arcCentres(pan(600)), [[100, 100]], 'past the margin the frame is drawn in full');
    ops = pan(1);
    assert.deepEqual(copyTransform(ops), [1, 0, 0, 1, 1, 0], 'the next move starts from that frame');
    assert.equal(page.fn('getGraphPanCacheState')().cache.canvas, base, 'the copy canvas is reused');
    view.scale = 1.5;
    assert.deepEqual(arcCentres(pan(1)), [[100, 100]], 'a zoom needs a full frame first');
  });
  await t.test('a pan that rests is drawn in full; once released the timer does nothing', () => {
    const page = pageWithDocument({ width: 1200, height: 800 });
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    const view = page.state.view;
    view.isPanning = true;
    view.panX += 20;
    page.fn('requestRender')(false, { panPreview: true });
    page.runFrames();
    assert.deepEqual(page.timers.map((timer) => timer.ms), [160]);
    assert.equal(page.fn('isViewGestureSettling')(), true);
    page.runTimers();
    const mark = page.ctx.ops.length;
    page.runFrames();
    assert.deepEqual(arcCentres(opsSince(page, mark)), [[100, 100]]);
    assert.equal(page.fn('isViewGestureSettling')(), false);
    view.panX += 20;
    page.fn('requestRender')(false, { panPreview: true });
    page.runFrames();
    view.isPanning = false;
    page.runTimers();
    assert.equal(page.pendingFrames(), 0);
  });
  await t.test('late frames: the rest counts from the frame that shows the preview, and moves still coming hold it off', () => {
    const page = pageWithDocument({ width: 1200, height: 800 });
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    const view = page.state.view;
    view.isPanning = true;
    const move = () => {
      view.panX += 10;
      page.fn('requestRender')(false, { panPreview: true, immediate: true });
    };
    const fullFrameAfter = (mark) => arcCentres(opsSince(page, mark)).length > 0;
    // The preview is drawn but its frame has not come yet: no rest is counted.
    move();
    assert.deepEqual(page.timers, [], 'no timer before the preview is shown');
    assert.equal(page.fn('isViewGestureSettling')(), true);
    page.runFrame();
    assert.deepEqual(page.timers.map((timer) => timer.ms), [160], 'the rest starts with the frame that shows it');
    // The next move came but its frame is late when the rest ends: no full frame.
    const cases = [
      ['a pan move waiting for its frame', () => page.fn('noteViewGestureMove')()],
      ['a preview already asked for', () => page.fn('requestRender')(false, { panPreview: true })],
    ];
    for (const [name, pending] of cases) {
      const mark = page.ctx.ops.length;
      pending();
      page.runTimers();
      move();
      page.runFrame();
      assert.equal(fullFrameAfter(mark), false, `${name}: still copies`);
      assert.deepEqual(page.timers.map((timer) => timer.ms), [160], `${name}: the rest is armed again by the preview`);
    }
    // A real pause: the full frame follows.
    page.runTimers();
    const mark = page.ctx.ops.length;
    page.runFrames();
    assert.equal(fullFrameAfter(mark), true, 'the pause gives the full frame');
    assert.equal(page.fn('isViewGestureSettling')(), false);
  });
  await t.test('a gesture is under way while pressed and until its full frame is drawn', () => {
    const page = pageWithDocument({ width: 1200, height: 800 });
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    const view = page.state.view;
    const underWay = () => page.fn('isViewGestureUnderWay')();
    assert.equal(underWay(), false, 'at rest');
    for (const flag of ['isPanning', 'isDraggingNode']) {
      view[flag] = true;
      assert.equal(underWay(), true, flag);
      view[flag] = false;
    }
    view.scale = 1.2;
    page.fn('requestRender')(false, { zoomPreview: true });
    assert.equal(underWay(), true, 'a wheel step before its preview is drawn');
    page.runFrame();
    assert.equal(underWay(), true, 'a wheel step shown as a copy');
    page.runFrames();
    page.runTimers();
    page.runFrames();
    assert.equal(underWay(), false, 'the full frame after the rest ends it');
  });
  await t.test('a move drawn in the frame that handles it cancels the frame it asked for', () => {
    const page = pageWithDocument({ width: 1200, height: 800 });
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    page.state.view.isPanning = true;
    page.state.view.panX += 5;
    const mark = page.ctx.ops.length;
    page.fn('requestRender')(false, { panPreview: true, immediate: true });
    assert.equal(page.pendingFrames(), 1, 'only the frame the rest is counted from');
    assert.equal(page.state.ui.renderPending, false);
    assert.deepEqual(copyTransform(opsSince(page, mark)), [1, 0, 0, 1, 5, 0]);
    page.fn('requestRender')(false);
    page.fn('requestRender')(false, { panPreview: true, immediate: true });
    assert.equal(page.pendingFrames(), 1, 'a full frame already asked for is not replaced by a copy');
  });
  await t.test('without an off-screen canvas the frame is drawn in full', () => {
    const page = loadRenderPage();
    setGraph(page, [fixtureNode(1, 100, 100)]);
    page.fn('renderGraph')();
    page.state.view.isPanning = true;
    page.state.view.panX += 5;
    const mark = page.ctx.ops.length;
    page.fn('requestRender')(false, { panPreview: true });
    page.runFrames();
    assert.deepEqual(arcCentres(opsSince(page, mark)), [[100, 100]]);
    assert.equal(page.fn('getGraphPanCacheState')().unavailable, true);
    page.fn('requestRender')(false);
    assert.equal(page.fn('getGraphPanCacheState')().unavailable, false);
  });
});

test('render target points the drawing elsewhere and always restores', () => {
  const page = loadRenderPage();
  const withTarget = page.fn('withGraphRenderTarget');
  const error = /Canvas render target is unavailable\./;
  assert.throws(() => withTarget(null, () => 1), error);
  assert.throws(() => withTarget({ getContext: () => null }, () => 1), error);
  assert.throws(() => withTarget(createFakeCanvas(5, 5)), error);
  const target = createFakeCanvas(40, 30);
  assert.equal(withTarget(target, () => page.eval('dom.canvas.width')), 40);
  assert.throws(() => withTarget(target, () => { throw new Error('boom'); }), /boom/);
  assert.equal(page.eval('dom.canvas'), page.canvas);
  assert.equal(page.eval('ctx'), page.ctx);
  page.fn('renderGraphToCanvas')(target);
  assert.equal(target.getContext('2d').ops.filter((op) => op[0] === 'fillRect').length, 1);
  assert.equal(backgroundFills(page), 0);
});

test('empty workspace shows the hint centred and nothing else', () => {
  const page = loadRenderPage({ width: 901, height: 601 });
  page.state.settings.showGrid = false;
  page.fn('renderGraph')();
  const texts = page.ctx.ops.filter((op) => op[0] === 'fillText');
  assert.deepEqual(texts.map((op) => op.slice(1, 4)), [['Import a CSV or open an investigation to begin.', 450, 300]]);
  assert.match(texts[0][4], /^14px /);
  assert.equal(page.ctx.ops.filter((op) => op[0] === 'stroke').length, 0);
});

test('grid spacing and lines', async (t) => {
  const page = loadRenderPage();
  await t.test('spacing doubles and halves to stay within 24..80 pixels', () => {
    const spacing = page.fn('computeViewportGridSpacing');
    const cases = [[1, 40, 40], [0.5, 80, 40], [0.2, 160, 32], [2.5, 20, 50], [4.6, 10, 46], [0, 40, 40], [-3, 40, 40]];
    for (const [scale, world, screen] of cases) {
      const result = spacing(scale);
      near(result.world, world, `world at ${scale}`);
      near(result.screen, screen, `screen at ${scale}`);
    }
  });
  await t.test('every fifth line is major, negative indexes included, within the canvas', () => {
    const lines = page.fn('computeViewportGridLines')(100, -230, 20);
    assert.deepEqual([...lines].map((line) => [line.position, line.major]),
      [[10, false], [30, false], [50, false], [70, true], [90, false]]);
    const negative = page.fn('computeViewportGridLines')(50, 120, 20);
    assert.deepEqual([...negative.filter((line) => line.major).map((line) => line.position)], [20]);
  });
});

test('fit and centre', async (t) => {
  const page = loadRenderPage({ width: 900, height: 600 });
  await t.test('one small node is clamped to 2.2, or to maxScale, and centred', () => {
    setGraph(page, [fixtureNode(1, 50, 70, { inTx: 0, outTx: 0 })]);
    page.fn('fitViewToGraph')();
    near(page.state.view.scale, 2.2, 'scale');
    near(page.state.view.panX, 450 - 50 * 2.2, 'panX');
    near(page.state.view.panY, 300 - 70 * 2.2, 'panY');
    page.fn('fitViewToGraph')({ maxScale: 1 });
    near(page.state.view.scale, 1, 'maxScale');
  });
  await t.test('a wide graph is never fitted below 0.16; an empty graph keeps the view', () => {
    setGraph(page, [fixtureNode(1, 0, 0), fixtureNode(2, 100000, 0)]);
    page.fn('fitViewToGraph')();
    near(page.state.view.scale, 0.16, 'lower bound');
    setGraph(page, []);
    page.state.view.scale = 1.3;
    page.fn('fitViewToGraph')();
    near(page.state.view.scale, 1.3, 'unchanged');
  });
  await t.test('centring puts the node in the middle and asks for a frame; unknown ids do nothing', () => {
    const node = fixtureNode(1, 10, 20);
    setGraph(page, [node]);
    page.state.view.scale = 2;
    page.fn('centerViewOnNode')(node.id);
    assert.deepEqual([page.state.view.panX, page.state.view.panY], [450 - 20, 300 - 40]);
    assert.equal(page.pendingFrames(), 1);
    page.fn('centerViewOnNode')('nope');
    assert.deepEqual([page.state.view.panX, page.state.view.panY], [430, 260]);
  });
  await t.test('screen and world round-trip', () => {
    page.state.view = { ...page.state.view, scale: 0.5, panX: 30, panY: -10 };
    assert.deepEqual({ ...page.fn('worldToScreen')(100, 100) }, { x: 80, y: 40 });
    assert.deepEqual({ ...page.fn('screenToWorld')(80, 40) }, { x: 100, y: 100 });
  });
});

test('display names', () => {
  const page = loadRenderPage();
  const short = page.fn('shortAddress');
  assert.equal(short('abcdefghijklmn'), 'abcdefghijklmn');
  assert.equal(short('abcdefghijklmno'), 'abcdef...lmno');
  const label = page.fn('resolveNodeDisplayLabel');
  const base = fixtureNode(7, 0, 0);
  const cases = [
    [{ userLabel: 'Mine', csvLabel: 'Csv', apiLabel: 'Api' }, 'Mine'],
    [{ csvLabel: 'Csv', apiLabel: 'Api' }, 'Csv'],
    [{ apiLabel: 'Kraken' }, 'Kraken (0x0000...0007)'],
    [{}, '0x0000...0007'],
    [{ id: 'bitcoin:coinbase', address: 'coinbase', chainCode: 'bitcoin' }, 'COINBASE(MINING)'],
  ];
  for (const [extra, expected] of cases) assert.equal(label({ ...base, ...extra }), expected);
  assert.equal(page.fn('resolveAddressDisplayLabel')('', { emptyText: 'none' }), 'none');
  assert.equal(page.fn('resolveAddressDisplayLabel')(''), '-');
  assert.equal(page.fn('resolveAddressDisplayLabel')(base.address, { useFullAddress: true }), base.address);
});
