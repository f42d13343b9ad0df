'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInteractionPage } = require('./helpers/interaction-page');

// A hand-driven interval clock: tick() runs every live interval once.
function fakeIntervals() {
  const live = new Map();
  let next = 1;
  return {
    setInterval: (fn, ms) => { live.set(next, { fn, ms }); next += 1; return next - 1; },
    clearInterval: (id) => { live.delete(id); },
    tick() { for (const { fn } of [...live.values()]) fn(); },
    count: () => live.size,
    delays: () => [...live.values()].map((entry) => entry.ms),
  };
}

test('zoom: about a point, clamped to 0.12..4.6, percent field and buttons', async (t) => {
  await t.test('the world point under the pointer stays put', () => {
    const page = loadInteractionPage();
    Object.assign(page.state.view, { scale: 1, panX: 40, panY: -30 });
    const before = page.fn('screenToWorld')(300, 200);
    page.fn('zoomGraphAtPoint')(page.fn('zoomInStepFactor')(), 300, 200);
    assert.ok(Math.abs(page.state.view.scale - 1.12) < 1e-12);
    const after = page.fn('screenToWorld')(300, 200);
    assert.ok(Math.abs(after.x - before.x) < 1e-9 && Math.abs(after.y - before.y) < 1e-9);
  });

  await t.test('limits and refused factors', () => {
    const page = loadInteractionPage();
    const view = page.state.view;
    const zoom = page.fn('zoomGraphAtPoint');
    const cases = [
      [{ scale: 4.6, panX: 10, panY: 20 }, 1.12, { scale: 4.6, panX: 10, panY: 20 }],
      [{ scale: 0.12, panX: 10, panY: 20 }, 1 / 1.12, { scale: 0.12, panX: 10, panY: 20 }],
      [{ scale: 1, panX: 10, panY: 20 }, 0, { scale: 1, panX: 10, panY: 20 }],
      [{ scale: 1, panX: 10, panY: 20 }, -2, { scale: 1, panX: 10, panY: 20 }],
      [{ scale: 1, panX: 10, panY: 20 }, NaN, { scale: 1, panX: 10, panY: 20 }],
      [{ scale: 0, panX: 0, panY: 0 }, 2, { scale: 2, panX: -100, panY: -100 }],
    ];
    for (const [start, factor, expected] of cases) {
      Object.assign(view, start);
      zoom(factor, 100, 100);
      assert.deepEqual({ scale: view.scale, panX: view.panX, panY: view.panY }, expected, `${JSON.stringify(start)} x ${factor}`);
    }
  });

  await t.test('percent field parsing and applying about the canvas centre', () => {
    const page = loadInteractionPage({ width: 900, height: 600 });
    const parse = page.fn('parseZoomPercentInput');
    const parsed = [['150%', 150], [' 75 % ', 75], ['%%200', 200], ['', NaN], ['%', NaN], ['abc', NaN]];
    for (const [text, expected] of parsed) assert.ok(Object.is(parse(text), expected), text);
    const view = page.state.view;
    Object.assign(view, { scale: 1, panX: 0, panY: 0 });
    const centre = page.fn('screenToWorld')(450, 300);
    assert.equal(page.fn('applyZoomPercent')(parse('150%')), true);
    assert.equal(view.scale, 1.5);
    const after = page.fn('screenToWorld')(450, 300);
    assert.ok(Math.abs(after.x - centre.x) < 1e-9 && Math.abs(after.y - centre.y) < 1e-9);
    assert.equal(page.fn('applyZoomPercent')(parse('abc')), false);
    assert.equal(page.fn('applyZoomPercent')(-5), false);
    assert.equal(view.scale, 1.5);
    page.fn('applyZoomPercent')(9000);
    assert.equal(view.scale, 4.6);
  });

  await t.test('buttons step ten points from the rounded percentage', () => {
    const page = loadInteractionPage();
    const view = page.state.view;
    const steps = [[4.55, 'zoomInButtonStep', 4.6], [1.004, 'zoomInButtonStep', 1.1], [0.2, 'zoomOutButtonStep', 0.12], [1, 'zoomOutButtonStep', 0.9]];
    for (const [start, step, expected] of steps) {
      view.scale = start;
      page.fn(step)();
      assert.ok(Math.abs(view.scale - expected) < 1e-9, `${step} from ${start}: ${view.scale}`);
    }
  });
});

test('time sliders push each other', () => {
  const page = loadInteractionPage();
  const resolve = page.fn('resolveTimeSliderChange');
  const cases = [
    ['start', 300, 700, { start: 30, end: 70 }],
    ['start', 800, 700, { start: 80, end: 80 }],
    ['end', 300, 200, { start: 20, end: 20 }],
    ['end', 0, 1000, { start: 0, end: 100 }],
    ['start', 1200, -5, { start: 100, end: 100 }],
    ['start', 995, 1000, { start: 99.5, end: 100 }],
  ];
  for (const [moved, a, b, expected] of cases) assert.deepEqual({ ...resolve(moved, a, b) }, expected, `${moved} ${a} ${b}`);
});

test('playback: rewinds a full range, steps one point per tick, stops at the end, never stacks rebuilds', async (t) => {
  function playbackPage(settings) {
    const clock = fakeIntervals();
    const page = loadInteractionPage({ globals: { setInterval: clock.setInterval, clearInterval: clock.clearInterval } });
    page.eval("for (const id of ['timeStartRange','timeEndRange','timeFilterCheckbox','timePlayBtn']) dom[id] = { value: '', checked: false, textContent: '', setAttribute() {} };");
    Object.assign(page.state.meta, { timeMin: 1000, timeMax: 101000 });
    Object.assign(page.state.settings, settings);
    let rebuilds = 0;
    const rebuild = page.fn('rebuildGraph');
    page.context.rebuildGraph = (options) => { rebuilds += 1; return rebuild(options); };
    page.eval('rebuildGraph = globalThis.rebuildGraph');
    page.clock = clock;
    page.rebuilds = () => rebuilds;
    return page;
  }

  await t.test('from the default range it plays from the start to the end', () => {
    const page = playbackPage({ timeFilterEnabled: false, timeStartPct: 0, timeEndPct: 100 });
    const s = page.state.settings;
    assert.equal(page.fn('togglePlayback')(), true);
    assert.deepEqual([s.timeFilterEnabled, s.timeStartPct, s.timeEndPct], [true, 0, 0]);
    assert.equal(page.eval('dom.timeFilterCheckbox.checked'), true);
    assert.equal(page.eval('dom.timePlayBtn.textContent'), 'Pause');
    assert.deepEqual(page.clock.delays(), [350]);
    let ticks = 0;
    while (page.clock.count() && ticks < 500) {
      page.runFrames();
      page.clock.tick();
      ticks += 1;
    }
    page.runFrames();
    assert.equal(s.timeEndPct, 100);
    assert.equal(ticks, 101, '100 steps and the tick that stops');
    assert.equal(page.eval('dom.timeEndRange.value'), '1000');
    assert.equal(page.eval('dom.timePlayBtn.textContent'), 'Playback');
    assert.equal(page.state.ui.playbackTimerId, null);
    assert.equal(page.rebuilds(), 101, 'one rebuild per step plus the rewind');
  });

  await t.test('from 99.5 % one step reaches 100 and the next tick stops', () => {
    const page = playbackPage({ timeFilterEnabled: true, timeStartPct: 10, timeEndPct: 99.5 });
    page.fn('togglePlayback')();
    page.runFrames();
    page.clock.tick();
    assert.equal(page.state.settings.timeEndPct, 100);
    assert.equal(page.clock.count(), 1);
    page.runFrames();
    page.clock.tick();
    assert.equal(page.clock.count(), 0);
  });

  await t.test('a tick while the last rebuild has not run yet waits instead of queueing another', () => {
    const page = playbackPage({ timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 40 });
    page.fn('togglePlayback')();
    page.clock.tick();
    page.clock.tick();
    assert.equal(page.state.settings.timeEndPct, 40, 'the first frame has not come yet');
    assert.equal(page.pendingFrames(), 1);
    page.runFrames();
    page.clock.tick();
    page.clock.tick();
    assert.equal(page.state.settings.timeEndPct, 41);
    page.runFrames();
    assert.equal(page.rebuilds(), 2);
    page.fn('togglePlayback')();
    assert.equal(page.clock.count(), 0, 'a second press stops');
  });

  await t.test('a slider step and a playback tick draw in the frame that rebuilds', () => {
    const page = playbackPage({ timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 40 });
    // The commit asks for a frame, as the page's own does.
    page.context.commitStateChange = (options) => page.fn('requestRender')(Boolean(options && options.resetProgressive));
    let drawn = 0;
    const draw = page.fn('renderGraph');
    page.context.renderGraph = () => { drawn += 1; return draw(); };
    page.eval('renderGraph = globalThis.renderGraph');
    const steps = [
      ['slider', () => { page.eval('dom.timeEndRange').value = '450'; page.fn('applyTimeSliderInput')('end'); }],
      ['playback tick', () => { page.fn('togglePlayback')(); page.runFrames(); page.clock.tick(); }],
    ];
    for (const [name, step] of steps) {
      step();
      const rebuilds = page.rebuilds();
      const before = drawn;
      assert.equal(page.pendingFrames() > 0, true, `${name}: waits for a frame`);
      page.runFrame();
      assert.equal(page.rebuilds(), rebuilds + 1, `${name}: rebuilt in the frame`);
      assert.equal(drawn, before + 1, `${name}: drawn in the same frame`);
      assert.equal(page.state.ui.renderPending, false, `${name}: no second frame asked for`);
    }
    assert.equal(page.state.settings.timeEndPct, 46);
  });

  await t.test('slider inputs within one frame rebuild once; without time data playback refuses', () => {
    const page = playbackPage({ timeFilterEnabled: true, timeStartPct: 0, timeEndPct: 100 });
    for (const value of ['100', '200', '300']) {
      page.eval('dom.timeStartRange').value = value;
      page.fn('applyTimeSliderInput')('start');
    }
    page.runFrames();
    assert.equal(page.rebuilds(), 1);
    assert.equal(page.state.settings.timeStartPct, 30);
    Object.assign(page.state.meta, { timeMin: null, timeMax: null });
    assert.equal(page.fn('togglePlayback')(), false);
    assert.equal(page.clock.count(), 0);
  });
});

test('applied settings give the canvas a new size only when its box changed', () => {
  const page = loadInteractionPage();
  const box = { width: 900.4, height: 600.7 };
  page.context.__wrap = { getBoundingClientRect: () => ({ ...box }) };
  page.eval('dom.canvasWrap = __wrap;');
  const canvas = page.canvas;
  let width = canvas.width;
  let height = canvas.height;
  let sizeSets = 0;
  Object.defineProperty(canvas, 'width', { get: () => width, set: (value) => { width = value; sizeSets += 1; } });
  Object.defineProperty(canvas, 'height', { get: () => height, set: (value) => { height = value; sizeSets += 1; } });
  const steps = [
    ['the first apply sets the element size too', () => {}, true],
    ['the same box again', () => {}, false],
    ['a fraction more that floors to the same size', () => { box.width = 900.9; }, false],
    ['a wider box', () => { box.width = 1024; }, true],
    ['a lower box', () => { box.height = 480; }, true],
    ['the element size changed from outside', () => { canvas.style.width = '10px'; }, true],
  ];
  for (const [name, change, resized] of steps) {
    change();
    const before = sizeSets;
    page.fn('applySettingsToControls')();
    assert.equal(sizeSets > before, resized, name);
    assert.deepEqual([canvas.width, canvas.height], [Math.floor(box.width), Math.floor(box.height)], name);
    assert.deepEqual([canvas.style.width, canvas.style.height], [`${Math.floor(box.width)}px`, `${Math.floor(box.height)}px`], name);
  }
});
