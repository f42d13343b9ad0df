'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

const ADDR = Object.fromEntries(['A', 'B', 'C', 'D', 'E', 'F'].map((name, i) => [name, `0x${String(i + 1).repeat(40)}`]));
const ID = Object.fromEntries(Object.entries(ADDR).map(([name, address]) => [name, `ethereum:${address}`]));
const HOSTILE_LABEL = '<img src=x onerror="window.__xss=1">';
let hashes = 0;
const row = (from, to, amount, day, label = '') => {
  hashes += 1;
  return `0x${hashes.toString(16).padStart(64, '0')},${ADDR[from]},${ADDR[to]},${amount},ETH,2024-03-${String(day).padStart(2, '0')}T10:00:00Z,"${label.replace(/"/g, '""')}"`;
};
const CSV = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp,From Label',
  row('A', 'B', 1, 1), row('A', 'B', 2, 2), row('B', 'A', 3, 3), row('B', 'C', 4, 4), row('C', 'D', 5, 5, HOSTILE_LABEL),
  row('B', 'D', 6, 6), row('E', 'B', 7, 7), row('F', 'C', 8, 8),
].join('\n');

const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

async function openAppWithCsv(page, url) {
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
  });
  await page.evaluate(() => document.getElementById('appendBtn').click());
  await page.setInputFiles('#csvInput', { name: 'case.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
  await page.selectOption('#mapChainSelect', 'ethereum');
  await page.click('#mapImportBtn');
  await page.waitForFunction(() => document.getElementById('mappingModal').hidden && state.graph.nodes.size === 6);
}

// Node centre and drawn radius in page pixels after centring the view on it at the given scale.
async function placeNode(page, id, scale) {
  return page.evaluate(async ({ id, scale }) => {
    state.view.scale = scale;
    centerViewOnNode(id);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const node = state.graph.nodes.get(id);
    const box = dom.canvas.getBoundingClientRect();
    const p = worldToScreen(node.x, node.y);
    return { x: box.left + p.x, y: box.top + p.y, r: nodeRadius(node) * state.view.scale };
  }, { id, scale });
}

const selection = (page) => page.evaluate(() => [state.view.selectedNodeId, state.view.selectedEdgeId, state.view.selectedElementId]);
const lastStatus = (page) => page.evaluate(() => window.__statuses[window.__statuses.length - 1]);

test('working an imported graph with pointer, wheel, dock, view controls, delete, undo and trace', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await session.page();
  await openAppWithCsv(page, session.url);

  await t.test('a click 1.5 px outside a node selects it at zoom 0.5, 1 and 3', async () => {
    for (const scale of [0.5, 1, 3]) {
      await page.evaluate(() => clearSelection());
      const node = await placeNode(page, ID.B, scale);
      await page.mouse.click(node.x + node.r + 1.5, node.y);
      assert.deepEqual(await selection(page), [ID.B, null, null], `scale ${scale}`);
    }
  });

  await t.test('a click 7 px off a flow selects nothing; 4 px off selects the flow', async () => {
    const edgeId = `${ID.F}->${ID.C}`;
    const probe = await page.evaluate(async (edgeId) => {
      clearSelection();
      state.view.scale = 1;
      const edge = state.graph.edges.get(edgeId);
      const from = state.graph.nodes.get(edge.from);
      const to = state.graph.nodes.get(edge.to);
      const box = dom.canvas.getBoundingClientRect();
      state.view.panX = box.width / 2 - (from.x + to.x) / 2;
      state.view.panY = box.height / 2 - (from.y + to.y) / 2;
      requestRender(true);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const line = computeEdgeLineGeometry(edge);
      const mid = worldToScreen((line.startX + line.endX) / 2, (line.startY + line.endY) / 2);
      return { x: box.left + mid.x, y: box.top + mid.y, nx: -line.uy, ny: line.ux, curved: line.isCurved };
    }, edgeId);
    assert.equal(probe.curved, false);
    await page.mouse.click(probe.x + probe.nx * 7, probe.y + probe.ny * 7);
    assert.deepEqual(await selection(page), [null, null, null]);
    await page.mouse.click(probe.x - probe.nx * 4, probe.y - probe.ny * 4);
    assert.deepEqual(await selection(page), [null, edgeId, null]);
  });

  await t.test('a node dragged 1 px per move is moved and persisted without an undo step', async () => {
    await page.evaluate(() => clearSelection());
    const node = await placeNode(page, ID.D, 1);
    const before = await page.evaluate((id) => ({
      x: state.graph.nodes.get(id).x,
      generation: state.ui.persistenceGeneration,
      undo: state.history.undoStack.length,
    }), ID.D);
    await page.mouse.move(node.x, node.y);
    await page.mouse.down();
    for (let i = 1; i <= 20; i += 1) {
      await page.mouse.move(node.x + i, node.y);
      await frames(page);
    }
    await page.mouse.up();
    const after = await page.evaluate((id) => ({
      x: state.graph.nodes.get(id).x,
      stored: state.nodePositions[id],
      generation: state.ui.persistenceGeneration,
      undo: state.history.undoStack.length,
    }), ID.D);
    assert.ok(Math.abs(after.x - (before.x + 20)) < 0.01, `moved by ${after.x - before.x}`);
    assert.ok(Math.abs(after.stored.x - after.x) < 0.01, 'position stored');
    assert.ok(after.generation > before.generation, 'persisted');
    assert.equal(after.undo, before.undo, 'a node move is not an undo step');
    assert.deepEqual(await selection(page), [null, null, null], 'a drag selects nothing');
  });

  await t.test('an element is drawn from the rail, then dragged slowly: moved, persisted and undoable', async () => {
    const origin = await page.evaluate(async () => {
      clearSelection();
      Object.assign(state.view, { scale: 1, panX: -5000, panY: -5000 });
      requestRender(true);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const box = dom.canvas.getBoundingClientRect();
      return { x: box.left + 200, y: box.top + 150 };
    });
    await page.click('#railAddElementBtn');
    await page.click('#railElementMenu [data-element-type="rectangle"]');
    assert.equal(await page.evaluate(() => state.ui.elementInsertType), 'rectangle');
    const undoBefore = await page.evaluate(() => state.history.undoStack.length);
    await page.mouse.move(origin.x, origin.y);
    await page.mouse.down();
    await page.mouse.move(origin.x + 160, origin.y + 100, { steps: 5 });
    await page.mouse.up();
    // An undo step lands once the frame that shows its change is out.
    await page.waitForFunction((n) => state.history.undoStack.length === n, undoBefore + 1);
    const created = await page.evaluate(() => ({
      count: state.customElements.length, mode: state.ui.elementInsertType, undo: state.history.undoStack.length,
      element: { ...state.customElements[0] },
    }));
    assert.deepEqual([created.count, created.mode, created.undo], [1, '', undoBefore + 1]);
    // A rectangle is picked on its outline: press on its left edge, away from its resize handles.
    const edgeX = origin.x;
    const edgeY = origin.y + 25;
    const generation = await page.evaluate(() => state.ui.persistenceGeneration);
    await page.mouse.move(edgeX, edgeY);
    await page.mouse.down();
    for (let i = 1; i <= 20; i += 1) {
      await page.mouse.move(edgeX + i, edgeY);
      await frames(page);
    }
    await page.mouse.up();
    await page.waitForFunction((n) => state.history.undoStack.length === n, created.undo + 1);
    const moved = await page.evaluate(() => ({ x: state.customElements[0].x, undo: state.history.undoStack.length, generation: state.ui.persistenceGeneration }));
    assert.ok(Math.abs(moved.x - (created.element.x + 20)) < 0.01, `moved by ${moved.x - created.element.x}`);
    assert.equal(moved.undo, created.undo + 1, 'a slow drag is one undo step');
    assert.ok(moved.generation > generation, 'persisted');
    await page.click('#railUndoBtn');
    assert.ok(Math.abs(await page.evaluate(() => state.customElements[0].x) - created.element.x) < 0.01, 'undo puts it back');
    await page.click('#railUndoBtn');
    assert.equal(await page.evaluate(() => state.customElements.length), 0);
  });

  await t.test('wheel zooms by 1.12 at the pointer; Ctrl+wheel changes nothing', async () => {
    const box = await page.evaluate(() => {
      state.view.scale = 1;
      const b = dom.canvas.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height };
    });
    const px = box.left + 180;
    const py = box.top + 140;
    await page.mouse.move(px, py);
    const under = () => page.evaluate(({ x, y }) => ({ world: screenToWorld(x, y), scale: state.view.scale, zoom: visualViewport.scale }),
      { x: px - box.left, y: py - box.top });
    const start = await under();
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((s) => state.view.scale !== s, start.scale);
    const zoomed = await under();
    assert.ok(Math.abs(zoomed.scale - 1.12) < 1e-9, String(zoomed.scale));
    assert.ok(Math.abs(zoomed.world.x - start.world.x) < 1e-6 && Math.abs(zoomed.world.y - start.world.y) < 1e-6);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await frames(page);
    const still = await under();
    assert.equal(still.scale, zoomed.scale);
    assert.equal(still.zoom, start.zoom, 'the page did not zoom either');
  });

  await t.test('"150%" and Enter in the zoom field gives scale 1.5; "abc" reverts', async () => {
    await page.fill('#zoomValue', '150%');
    await page.press('#zoomValue', 'Enter');
    assert.equal(await page.evaluate(() => state.view.scale), 1.5);
    await frames(page);
    assert.equal(await page.inputValue('#zoomValue'), '150%');
    await page.fill('#zoomValue', 'abc');
    await page.press('#zoomValue', 'Enter');
    await frames(page);
    assert.equal(await page.inputValue('#zoomValue'), '150%');
    assert.equal(await page.evaluate(() => state.view.scale), 1.5);
  });

  await t.test('the start slider pushes the end slider; playback on a mocked clock reaches the end and stops', async () => {
    const sliders = await page.evaluate(() => {
      const set = (el, value) => {
        el.value = String(value);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      };
      set(dom.timeEndRange, 400);
      set(dom.timeStartRange, 600);
      return [dom.timeStartRange.value, dom.timeEndRange.value, state.settings.timeStartPct, state.settings.timeEndPct];
    });
    assert.deepEqual(sliders, ['600', '600', 60, 60]);
    const played = await page.evaluate(async () => {
      document.getElementById('timeResetBtn').click();
      let tick = null;
      window.setInterval = (fn) => { tick = fn; return 4242; };
      window.clearInterval = () => { tick = null; };
      document.getElementById('timePlayBtn').click();
      const label = dom.timePlayBtn.textContent;
      const ends = [];
      let guard = 0;
      while (tick && guard < 400) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        tick();
        ends.push(state.settings.timeEndPct);
        guard += 1;
      }
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return { label, ends, stoppedLabel: dom.timePlayBtn.textContent, timer: state.ui.playbackTimerId, edges: state.graph.edges.size };
    });
    assert.equal(played.label, 'Pause');
    assert.equal(played.ends[0], 1, 'rewound to the start, then one point per tick');
    assert.equal(played.ends.at(-1), 100);
    assert.equal(played.stoppedLabel, 'Playback');
    assert.equal(played.timer, null);
    assert.equal(played.edges, 7, 'the whole range is shown at the end');
  });

  await t.test('deleting A->B keeps B->A; deleting E->B hides E; undo restores each', async () => {
    const edges = () => page.evaluate(() => [...state.graph.edges.keys()].sort());
    const all = await edges();
    await page.evaluate((id) => { selectEdge(id); deleteSelectedEdge(); }, `${ID.A}->${ID.B}`);
    let now = await edges();
    assert.equal(now.includes(`${ID.A}->${ID.B}`), false);
    assert.equal(now.includes(`${ID.B}->${ID.A}`), true);
    assert.equal(await lastStatus(page), 'Removed selected transaction flow.');
    await page.click('#railUndoBtn');
    assert.deepEqual(await edges(), all);

    await page.evaluate((id) => deleteSelectedEdge(id), `${ID.E}->${ID.B}`);
    assert.equal(await lastStatus(page), 'Removed transaction flow. Removed unreferenced node(s): 0x5555...5555.');
    assert.equal(await page.evaluate((id) => state.graph.nodes.has(id), ID.E), false);
    await page.click('#railUndoBtn');
    assert.deepEqual(await edges(), all);
    assert.equal(await page.evaluate((id) => state.graph.nodes.has(id) && !(id in state.hiddenNodes), ID.E), true);
  });

  await t.test('trace by full bare addresses lists ranked paths; the highlight survives hiding a node off the path', async () => {
    await page.evaluate(() => showModal(dom.traceModal));
    await page.fill('#traceFromInput', ADDR.A);
    await page.fill('#traceToInput', ADDR.D.toUpperCase().replace('0X', '0x'));
    await page.click('#traceBtn');
    const rows = await page.$$eval('#traceResults .trace-path-btn', (buttons) => buttons.map((b) => b.textContent));
    assert.equal(rows.length, 2);
    assert.match(rows[0], /^#1Indirect path2 hops/);
    assert.match(rows[1], /^#2Indirect path3 hops/);
    assert.ok(rows[1].includes(HOSTILE_LABEL), 'the hostile label is shown as text');
    assert.equal(await page.textContent('#traceResultsTitle'), 'Trace results (2 paths)');
    const highlighted = () => page.evaluate(() => [...state.view.traceEdgePath]);
    const before = await highlighted();
    assert.deepEqual(before, [`${ID.A}->${ID.B}`, `${ID.B}->${ID.D}`]);
    await page.click('#traceResults .trace-path-btn:nth-child(2)');
    assert.equal(await page.evaluate(() => state.view.activeTracePathIndex), 1);
    await page.click('#traceResults .trace-path-btn:nth-child(1)');
    await page.evaluate((id) => deleteSelectedNode(id), ID.F);
    assert.equal(await page.evaluate((id) => state.graph.nodes.has(id), ID.F), false);
    assert.deepEqual(await highlighted(), before);

    await page.fill('#traceToInput', '0x9999');
    await page.press('#traceToInput', 'Enter');
    assert.equal(await page.textContent('#traceResults'), 'No node found for "0x9999".');
  });

  await t.test('search lists labels as text and picks a result', async () => {
    await page.evaluate(() => showModal(dom.searchModal));
    await page.fill('#searchInput', '0x');
    await page.press('#searchInput', 'Enter');
    const labels = await page.$$eval('#searchResultsBox .search-result-btn', (buttons) => buttons.map((b) => b.querySelector('span').textContent));
    assert.ok(labels.includes(HOSTILE_LABEL));
    assert.equal(await lastStatus(page), `Found ${labels.length} matching nodes. Select one from the list.`);
    await page.click(`#searchResultsBox [data-search-node-id="${ID.B}"]`);
    assert.deepEqual(await selection(page), [ID.B, null, null]);
    assert.match(await lastStatus(page), /^Selected .+\.$/);
    await page.evaluate(() => showModal(dom.searchModal));
    await page.fill('#searchInput', ADDR.C);
    await page.press('#searchInput', 'Enter');
    assert.deepEqual(await selection(page), [ID.C, null, null]);
    assert.equal(await lastStatus(page), `Selected ${HOSTILE_LABEL}.`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(page.__errors, []);
  });
});
