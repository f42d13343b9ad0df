'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');
const { RENDER_SCRIPTS, fixtureNode, fixtureEdge, setGraph } = require('./helpers/render-page');

const SCRIPTS = [
  ...RENDER_SCRIPTS, 'project/project-mutations', 'elements/custom-elements', 'elements/rich-text', 'trace/paths', 'features/search', 'trace/trace-ui',
  'editing/context-actions', 'interaction/selection', 'ui/rail-controls', 'events/bind-quick-rail-events',
  'events/bind-view-trace-events', 'events/bind-canvas-interaction-events',
];

// The page markup in jsdom with the gesture scripts bound, a hand-run frame queue, a settable
// clock and recorders for status sentences, commits, persistence and text editing.
function gesturePage() {
  const frames = [];
  const record = { statuses: [], commits: [], persists: 0, textEdits: [] };
  const standIns = {
    requestAnimationFrame: (fn) => { frames.push(fn); return frames.length; },
    cancelAnimationFrame: () => {},
    setStatus: (message) => record.statuses.push(String(message)),
    commitStateChange: (options) => record.commits.push({ ...(options || {}) }),
    persistToLocalStorage: () => { record.persists += 1; },
    beginTextElementEditSession: (id, options) => { record.textEdits.push([id, options && options.clientX, options && options.clientY]); return true; },
  };
  const page = loadScripts(SCRIPTS, {
    dom: true,
    html: fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8'),
    globals: standIns,
  });
  // The recorders replace the loaded scripts' functions of the same name.
  Object.assign(page.window, standIns);
  page.eval('globalThis.__now = 1000000; Date.now = () => globalThis.__now;');
  page.state = page.eval('state');
  page.record = record;
  page.runFrames = () => { while (frames.length) frames.shift()(); };
  page.advance = (ms) => page.eval(`globalThis.__now += ${ms}`);
  page.eval('bindQuickRailEvents({}); bindViewAndTraceEvents({}); bindCanvasInteractionEvents({});');
  page.canvas = page.window.document.getElementById('graphCanvas');
  Object.assign(page.state.view, { scale: 1, panX: 0, panY: 0 });
  return page;
}

function fire(page, type, x, y, extra = {}) {
  const { window } = page;
  const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, ctrlKey: Boolean(extra.ctrlKey) });
  Object.defineProperty(event, 'pointerId', { value: extra.pointerId ?? 1 });
  Object.defineProperty(event, 'pointerType', { value: extra.pointerType || 'mouse' });
  page.canvas.dispatchEvent(event);
  return event;
}

function wheel(page, x, y, deltaY, extra = {}) {
  const event = new page.window.WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: x, clientY: y, deltaY, deltaX: extra.deltaX || 0, ctrlKey: Boolean(extra.ctrlKey) });
  page.canvas.dispatchEvent(event);
  return event;
}

// Press, move through the points one frame each, release at the last one.
function drag(page, points, extra) {
  const [first, ...rest] = points;
  fire(page, 'pointerdown', first[0], first[1], extra);
  for (const [x, y] of rest) {
    fire(page, 'pointermove', x, y, extra);
    page.runFrames();
  }
  const last = points[points.length - 1];
  fire(page, 'pointerup', last[0], last[1], extra);
}

function twoNodeGraph(page) {
  const a = fixtureNode(1, 100, 100);
  const b = fixtureNode(2, 500, 100);
  const edge = fixtureEdge(a, b);
  setGraph(page, [a, b], [edge]);
  return { a, b, edge };
}

const selected = (page) => [page.state.view.selectedNodeId, page.state.view.selectedEdgeId, page.state.view.selectedElementId];

test('press, move and release: clicks select, drags pan or move, slow drags still drag', async (t) => {
  await t.test('a press on a flow pans when dragged and selects the flow when not', () => {
    const page = gesturePage();
    const { edge } = twoNodeGraph(page);
    drag(page, [[300, 100], [340, 130]]);
    assert.deepEqual([page.state.view.panX, page.state.view.panY], [40, 30]);
    assert.deepEqual(selected(page), [null, null, null]);
    assert.equal(page.record.persists, 1, 'a pan is persisted without an undo step');
    assert.equal(page.record.commits.length, 0);
    drag(page, [[340, 130]]);
    assert.deepEqual(selected(page), [null, edge.id, null]);
    assert.equal(page.state.view.isPanning, false);
  });

  await t.test('a click selects without rebuilding or storing anything, and the next frame draws it', () => {
    const clicks = [
      ['a node', [100, 100], (ids) => [ids.a.id, null, null]],
      ['a flow', [300, 100], (ids) => [null, ids.edge.id, null]],
      ['empty canvas', [300, 400], () => [null, null, null]],
    ];
    for (const [name, [x, y], expected] of clicks) {
      const page = gesturePage();
      const ids = twoNodeGraph(page);
      let rebuilds = 0;
      page.window.rebuildGraph = () => { rebuilds += 1; };
      if (name === 'empty canvas') page.state.view.selectedNodeId = ids.b.id;
      const graph = page.state.graph;
      drag(page, [[x, y]]);
      assert.deepEqual(selected(page), expected(ids), name);
      assert.equal(rebuilds, 0, `${name}: no rebuild`);
      assert.equal(page.state.graph, graph, `${name}: the same graph`);
      assert.deepEqual([page.record.commits.length, page.record.persists], [0, 0], `${name}: nothing stored`);
      assert.equal(page.state.ui.renderPending, true, `${name}: a frame is asked for`);
    }
  });

  await t.test('a drag of 1 px per frame is a drag; two such moves are still a click', () => {
    const page = gesturePage();
    const { a } = twoNodeGraph(page);
    const slow = [[100, 100]];
    for (let i = 1; i <= 12; i += 1) slow.push([100 + i, 100]);
    drag(page, slow);
    assert.deepEqual([a.x, a.y], [112, 100]);
    assert.deepEqual({ ...page.state.nodePositions[a.id] }, { x: 112, y: 100 });
    assert.deepEqual(selected(page), [null, null, null], 'a moved node is not selected');
    assert.equal(page.record.persists, 1);
    drag(page, [[112, 100], [113, 100], [114, 100]]);
    assert.deepEqual(selected(page), [a.id, null, null], 'within 2 px the release is a click');
    assert.deepEqual([a.x, page.state.nodePositions[a.id].x], [114, 114]);
    assert.equal(page.record.persists, 2, 'the small move it made is stored all the same');
    drag(page, [[114, 100]]);
    assert.equal(page.record.persists, 2, 'a plain click stores nothing');
  });

  await t.test('moves between frames are coalesced; hover only between gestures', () => {
    const page = gesturePage();
    const { a, edge } = twoNodeGraph(page);
    // A pan move waiting for its frame holds off the pan's full frame; hover moves do not.
    let noted = 0;
    page.window.noteViewGestureMove = () => { noted += 1; };
    fire(page, 'pointermove', 300, 100);
    fire(page, 'pointermove', 101, 99);
    assert.equal(page.state.ui.hoveredGraphNodeId, '', 'nothing before the frame');
    page.runFrames();
    assert.deepEqual([page.state.ui.hoveredGraphNodeId, page.state.ui.hoveredGraphEdgeId], [a.id, '']);
    fire(page, 'pointermove', 300, 101);
    page.runFrames();
    assert.deepEqual([page.state.ui.hoveredGraphNodeId, page.state.ui.hoveredGraphEdgeId], ['', edge.id]);
    assert.equal(noted, 0, 'hover moves');
    fire(page, 'pointerdown', 300, 101);
    fire(page, 'pointermove', 320, 140);
    assert.equal(noted, 1, 'a pan move before its frame');
    page.runFrames();
    assert.deepEqual([page.state.ui.hoveredGraphNodeId, page.state.ui.hoveredGraphEdgeId], ['', ''], 'a gesture clears the hover');
    fire(page, 'pointerup', 320, 140);
  });
});

test('wheel: zoom at the pointer, Ctrl and touch noise ignored', () => {
  const page = gesturePage();
  twoNodeGraph(page);
  const cases = [
    [{ deltaY: -100 }, 1.12],
    [{ deltaY: 100 }, 1],
    [{ deltaY: 0, deltaX: 50 }, 1 / 1.12],
    [{ deltaY: -100, ctrlKey: true }, 1 / 1.12],
  ];
  for (const [options, expected] of cases) {
    const event = wheel(page, 200, 150, options.deltaY, options);
    assert.equal(event.defaultPrevented, true);
    assert.ok(Math.abs(page.state.view.scale - expected) < 1e-12, `${JSON.stringify(options)} -> ${page.state.view.scale}`);
  }
  fire(page, 'pointerdown', 10, 10, { pointerType: 'touch', pointerId: 7 });
  fire(page, 'pointerup', 10, 10, { pointerType: 'touch', pointerId: 7 });
  page.advance(699);
  wheel(page, 200, 150, -100);
  assert.ok(Math.abs(page.state.view.scale - 1 / 1.12) < 1e-12, 'within 700 ms of a touch');
  page.advance(2);
  wheel(page, 200, 150, -100);
  assert.ok(Math.abs(page.state.view.scale - 1) < 1e-12, 'after 700 ms the wheel zooms again');
});

test('gestures ask for preview frames; releases and presses after a zoom ask for the full frame', () => {
  const page = gesturePage();
  const { a } = twoNodeGraph(page);
  page.eval(`globalThis.__asked = [];
    (() => {
      const original = requestRender;
      globalThis.requestRender = (reset, options) => {
        const kind = !options ? 'full' : options.zoomPreview ? 'zoom' : options.dragPreview ? 'drag' : options.panPreview ? 'pan' : 'full';
        __asked.push(kind + (options && options.immediate ? ' now' : ''));
        return original(reset, options);
      };
    })();`);
  const asked = () => [...page.eval('__asked.splice(0)')];
  wheel(page, 200, 150, -100);
  assert.deepEqual(asked(), ['zoom']);
  fire(page, 'pointerdown', 100 * 1.12 - 200 * 0.12, 100 * 1.12 - 150 * 0.12);
  assert.equal(page.state.view.isDraggingNode, true, 'the press hits the node where the zoomed view shows it');
  for (const x of [130, 160]) {
    fire(page, 'pointermove', x, 100);
    page.runFrames();
  }
  fire(page, 'pointerup', 160, 100);
  assert.deepEqual(asked(), ['drag now', 'drag now', 'full']);
  assert.equal(page.eval('nodeDragFrames'), null, 'the release drops the drag frames');
  drag(page, [[300, 400], [320, 410], [330, 420]]);
  assert.deepEqual(asked(), ['pan now', 'pan now', 'full']);
  const touch = (id) => ({ pointerType: 'touch', pointerId: id });
  fire(page, 'pointerdown', 200, 300, touch(1));
  fire(page, 'pointerdown', 300, 300, touch(2));
  asked();
  fire(page, 'pointermove', 400, 300, touch(2));
  fire(page, 'pointermove', 400.1, 300, touch(2));
  assert.deepEqual(asked(), ['zoom', 'zoom'], 'pinch steps, zooming or only moving, show copies');
  fire(page, 'pointerup', 400.1, 300, touch(2));
  fire(page, 'pointerup', 200, 300, touch(1));
  asked();
  page.eval('globalThis.isViewGestureSettling = () => true;');
  fire(page, 'pointerdown', 300, 400);
  assert.deepEqual(asked(), ['full'], 'a press first settles a zoom still shown as a copy');
  fire(page, 'pointerup', 300, 400);
  assert.ok(a);
});

test('pinch: two fingers zoom about their midpoint, one lifted finger pans, no click follows', () => {
  const page = gesturePage();
  twoNodeGraph(page);
  const touch = (id) => ({ pointerType: 'touch', pointerId: id });
  fire(page, 'pointerdown', 200, 300, touch(1));
  fire(page, 'pointerdown', 300, 300, touch(2));
  fire(page, 'pointermove', 400, 300, touch(2));
  assert.ok(Math.abs(page.state.view.scale - 1.32) < 1e-12, 'the factor per move is clamped to 1.32');
  fire(page, 'pointermove', 400.1, 300, touch(2));
  assert.ok(Math.abs(page.state.view.scale - 1.32) < 1e-12, 'a change within 0.003 does not zoom');
  fire(page, 'pointerup', 400.1, 300, touch(2));
  assert.equal(page.state.view.isPanning, true, 'the remaining finger pans');
  const panX = page.state.view.panX;
  fire(page, 'pointermove', 230, 300, touch(1));
  page.runFrames();
  assert.ok(Math.abs(page.state.view.panX - panX - 30) < 1e-9);
  fire(page, 'pointerup', 230, 300, touch(1));
  assert.deepEqual(selected(page), [null, null, null], 'the release after a pinch selects nothing');
});

test('elements: creation from insert mode, cancel removes a half-made one, text double click edits', async (t) => {
  await t.test('an armed insert mode creates on press and finishes on release with one undo step', () => {
    const page = gesturePage();
    page.window.document.querySelector('#railAddElementBtn').click();
    page.window.document.querySelector('#railElementMenu [data-element-type="circle"]').click();
    assert.equal(page.eval('dom.canvasWrap').classList.contains('is-placing-element'), true);
    drag(page, [[100, 100], [200, 180]]);
    assert.equal(page.state.customElements.length, 1);
    assert.equal(page.state.customElements[0].type, 'circle');
    assert.equal(page.state.ui.elementInsertType, '');
    assert.equal(page.eval('dom.canvasWrap').classList.contains('is-placing-element'), false);
    assert.deepEqual(page.record.commits, [{ recordHistory: true }]);
    assert.notEqual(page.record.statuses.at(-1), 'Element insert mode cleared.', 'insert mode ends silently');
  });

  await t.test('a cancelled pointer removes the element being created', () => {
    const page = gesturePage();
    page.eval("setElementInsertMode('rectangle')");
    fire(page, 'pointerdown', 100, 100);
    fire(page, 'pointermove', 200, 200);
    page.runFrames();
    assert.equal(page.state.customElements.length, 1);
    fire(page, 'pointercancel', 200, 200);
    assert.equal(page.state.customElements.length, 0);
    assert.equal(page.state.view.isCreatingElement, false);
  });

  await t.test('two clicks on a text element within 500 ms and 8 px start editing; the second release is swallowed', () => {
    const page = gesturePage();
    page.state.customElements.push(page.eval("createCustomElement('text', 300, 300, { text: 'Note' })"));
    const id = page.state.customElements[0].id;
    drag(page, [[300, 300]]);
    assert.deepEqual(selected(page), [null, null, id]);
    page.advance(400);
    fire(page, 'pointerdown', 305, 303);
    assert.deepEqual(page.record.textEdits, [[id, 305, 303]]);
    fire(page, 'pointerup', 305, 303);
    assert.equal(page.state.view.isDraggingElement, false);
    assert.equal(page.record.commits.length, 0, 'no move, no undo step');
    page.advance(600);
    drag(page, [[300, 300]]);
    page.advance(501);
    drag(page, [[300, 300]]);
    assert.equal(page.record.textEdits.length, 1, 'too slow for a double click');
  });
});

test('double click on a leaf cluster expands it unless the import keeps it collapsed', () => {
  const page = gesturePage();
  const { a } = twoNodeGraph(page);
  Object.assign(a, { virtual: true, leafClusterKey: a.id, virtualLabel: 'Leaves', virtualMembers: 4, importClusterLocked: true });
  fire(page, 'dblclick', 100, 100);
  assert.equal(page.record.statuses.at(-1), 'Clustered Bitcoin imports stay collapsed to keep the graph responsive.');
  assert.deepEqual({ ...page.state.expandedLeafClusters }, {});
  a.importClusterLocked = false;
  fire(page, 'dblclick', 100, 100);
  assert.equal(page.state.expandedLeafClusters[a.id], true);
  assert.equal(page.record.statuses.at(-1), 'Expanded Leaves x4.');
});

test('rail palettes: keys move, wrap and close; choosing an option acts', () => {
  const page = gesturePage();
  const document = page.window.document;
  const key = (target, name) => target.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  const csvButton = document.getElementById('railCsvBtn');
  const csvMenu = document.getElementById('railCsvMenu');
  key(csvButton, 'ArrowDown');
  assert.equal(csvMenu.hidden, false);
  assert.equal(csvButton.getAttribute('aria-expanded'), 'true');
  assert.equal(document.activeElement.textContent, 'CSV Import');
  key(document.activeElement, 'ArrowDown');
  assert.equal(document.activeElement.textContent, 'CSV Append');
  key(document.activeElement, 'ArrowDown');
  assert.equal(document.activeElement.textContent, 'CSV Import', 'wraps');
  key(document.activeElement, 'End');
  assert.equal(document.activeElement.textContent, 'CSV Append');
  key(document.activeElement, 'Escape');
  assert.equal(csvMenu.hidden, true);
  assert.equal(document.activeElement, csvButton);

  let appended = 0;
  document.getElementById('appendBtn').addEventListener('click', () => { appended += 1; });
  const windowClicks = [];
  page.window.addEventListener('click', (event) => windowClicks.push(event.target.id || event.target.textContent));
  csvButton.click();
  assert.equal(csvMenu.hidden, false);
  document.querySelector('[data-csv-action="append"]').click();
  assert.deepEqual([appended, csvMenu.hidden], [1, true]);
  assert.deepEqual(windowClicks, ['appendBtn'], 'the rail button and palette clicks do not reach the window');

  const elementButton = document.getElementById('railAddElementBtn');
  elementButton.click();
  assert.equal(document.getElementById('railElementMenu').hidden, false);
  assert.equal(csvMenu.hidden, true, 'one palette at a time');
  document.querySelector('[data-element-type="arrow"]').click();
  assert.equal(page.state.ui.elementInsertType, 'arrow');
  assert.equal(elementButton.title, 'Add element mode: arrow');
  assert.equal(elementButton.classList.contains('is-active'), true);
  assert.equal(document.querySelector('[data-element-type="arrow"]').classList.contains('is-active'), true);
  assert.equal(page.record.statuses.at(-1), 'Add arrow mode. Click and drag on canvas to place.');
  page.eval('clearElementInsertMode()');
  assert.equal(elementButton.title, 'Add element');
  assert.equal(page.record.statuses.at(-1), 'Element insert mode cleared.');
  assert.equal(page.eval("setElementInsertMode('hexagon')"), false);
});
