'use strict';
// Runs inside the page (the browser tab or the desktop program's web view): installs
// `window.__actions`, which times user actions from the input event (or the handler the event
// calls) to the end of the frame that shows them: the next animation frame after the render,
// then a one-pixel read-back of the canvas so the rasterisation is inside the time.
function installActionTools() {
  if (window.__actions) return true;
  const A = {
    renders: 0, fullFrames: 0, panCopies: 0, longTasks: [],
  };
  window.__actions = A;
  const wrap = (name, count) => {
    const original = window[name];
    if (typeof original !== 'function') return;
    window[name] = function counted(...args) {
      const result = original.apply(this, args);
      count(result);
      return result;
    };
  };
  wrap('renderGraph', () => { A.renders += 1; A.fullFrames += 1; });
  wrap('renderPannedGraph', (drawn) => { if (drawn) { A.renders += 1; A.panCopies += 1; } });
  // Gesture previews: a wheel step's scaled copy and a node drag's frame over its kept layer.
  wrap('renderZoomPreview', (drawn) => { if (drawn) A.renders += 1; });
  wrap('renderNodeDragFrame', (drawn) => { if (drawn) A.renders += 1; });
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) A.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    A.longTasksUnsupported = true;
  }

  const canvas = () => dom.canvas;
  const readBack = () => canvas().getContext('2d').getImageData(0, 0, 1, 1);
  const busy = () => state.ui.renderPending === true
    || (typeof isTimeRangeRebuildPending === 'function' && isTimeRangeRebuildPending());
  A.stats = (list) => {
    const sorted = list.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return { median: at(0.5), min: sorted[0], max: sorted[sorted.length - 1], p99: at(0.99), n: sorted.length, missed: list.length - sorted.length };
  };
  // Resolves with the time of the read-back after the first frame that follows a render made
  // since `mark` with nothing left pending and `ready()` true; NaN if none came in time.
  A.frame = (mark, ready, timeoutMs = 30000) => new Promise((resolve) => {
    const started = performance.now();
    const tick = () => {
      if (A.renders > mark && !busy() && (!ready || ready())) {
        requestAnimationFrame(() => {
          readBack();
          resolve(performance.now());
        });
        return;
      }
      if (performance.now() - started > timeoutMs) {
        resolve(NaN);
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // One timed action: `act` dispatches the event (or calls the handler).
  A.time = async (act, ready) => {
    const mark = A.renders;
    const start = performance.now();
    await act();
    const end = await A.frame(mark, ready);
    return end - start;
  };
  // Lets what an untimed step asked for reach the screen before the next timed one.
  // A preview still waiting for its full frame counts as not settled.
  const settling = () => typeof isViewGestureSettling === 'function' && isViewGestureSettling();
  A.settle = async (ready) => {
    await A.frame(-1, () => !settling() && (!ready || ready()));
  };

  A.pointer = (type, x, y, extra = {}) => {
    const box = canvas().getBoundingClientRect();
    const event = new PointerEvent(type, {
      bubbles: true, cancelable: true, composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
      button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: box.left + x, clientY: box.top + y, ...extra,
    });
    canvas().dispatchEvent(event);
  };
  A.click = (x, y) => {
    A.pointer('pointerdown', x, y);
    A.pointer('pointerup', x, y);
  };
  A.key = (key, modifiers = {}) => {
    if (document.activeElement && document.activeElement !== document.body && document.activeElement.blur) document.activeElement.blur();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers }));
  };
  A.wheel = (x, y, deltaY) => {
    const box = canvas().getBoundingClientRect();
    canvas().dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: box.left + x, clientY: box.top + y, deltaY, deltaMode: 0 }));
  };
  // Nodes drawn inside the canvas, away from its edges, busiest first.
  A.nodesOnScreen = () => {
    const width = canvas().clientWidth;
    const height = canvas().clientHeight;
    const out = [];
    for (const node of state.graph.visibleNodeOrder) {
      const p = worldToScreen(node.x, node.y);
      if (p.x < 40 || p.y < 40 || p.x > width - 40 || p.y > height - 40) continue;
      const hit = findNodeAtScreenPoint(p.x, p.y);
      if (!hit || hit.id !== node.id) continue;
      out.push({ id: node.id, x: p.x, y: p.y, degree: (node.inTx || 0) + (node.outTx || 0) });
    }
    return out.sort((a, b) => b.degree - a.degree);
  };
  // A canvas point over no node (a press there starts a pan).
  A.emptyPoint = () => {
    const width = canvas().clientWidth;
    const height = canvas().clientHeight;
    for (let y = 60; y < height - 60; y += 17) {
      for (let x = 60; x < width - 60; x += 23) if (!findNodeAtScreenPoint(x, y)) return { x, y };
    }
    return { x: width / 2, y: height / 2 };
  };
  A.zoomToShow = (count) => {
    // An investigator zooms in to work: at most about `count` nodes drawn on screen.
    if (typeof fitViewToGraph === 'function') fitViewToGraph({});
    for (let i = 0; i < 30 && A.nodesOnScreen().length > count; i += 1) {
      zoomGraphAtPoint(1.25, canvas().clientWidth / 2, canvas().clientHeight / 2);
    }
  };

  // Peers over the same imported rows: a bare group-by into an object, and the same with nested Maps.
  A.peers = (runs) => {
    const rows = state.transactions;
    const bare = [];
    const nested = [];
    let keep = 0;
    for (let i = 0; i < runs; i += 1) {
      let t = performance.now();
      const out = {};
      for (let r = 0; r < rows.length; r += 1) {
        const tx = rows[r];
        const key = `${tx.from}>${tx.to}`;
        const entry = out[key] || (out[key] = { count: 0, value: 0 });
        entry.count += 1;
        entry.value += Number(tx.value) || 0;
      }
      bare.push(performance.now() - t);
      t = performance.now();
      const byFrom = new Map();
      for (let r = 0; r < rows.length; r += 1) {
        const tx = rows[r];
        let byTo = byFrom.get(tx.from);
        if (!byTo) byFrom.set(tx.from, (byTo = new Map()));
        let entry = byTo.get(tx.to);
        if (!entry) byTo.set(tx.to, (entry = { count: 0, value: 0 }));
        entry.count += 1;
        entry.value += Number(tx.value) || 0;
      }
      nested.push(performance.now() - t);
      keep += Object.keys(out).length + byFrom.size;
    }
    return { bare: A.stats(bare), nested: A.stats(nested), keep };
  };

  A.graphSize = () => ({
    transactions: state.transactions.length,
    nodes: state.graph.visibleNodeOrder.length,
    flows: state.graph.visibleEdgeOrder.length,
  });

  // The longest main-thread task that began after `since`, once the page has been quiet (no new
  // long task) for `quietMs`, or after `limitMs` at most.
  A.longestTaskAfter = (since, quietMs = 1500, limitMs = 15000) => new Promise((resolve) => {
    const started = performance.now();
    let seen = -1;
    let quietSince = performance.now();
    const poll = () => {
      const after = A.longTasks.filter((task) => task.start >= since);
      if (after.length !== seen) {
        seen = after.length;
        quietSince = performance.now();
      }
      const now = performance.now();
      if (now - quietSince >= quietMs || now - started >= limitMs) {
        resolve({ longest: after.reduce((m, task) => Math.max(m, task.duration), 0), count: after.length, unsupported: Boolean(A.longTasksUnsupported) });
        return;
      }
      setTimeout(poll, 100);
    };
    poll();
  });
  return true;
}

// Runs inside the page: imports the export text as the user does (file chosen, mapping dialog,
// Import), timing file chosen -> dialog ready and Import click -> first frame of the graph.
async function importThroughDialog({ text, mode, name }) {
  const A = window.__actions;
  const file = new File([text], name, { type: 'text/csv' });
  const t0 = performance.now();
  if (!(await handleCsvFileChosen(file, mode, []))) throw new Error('the CSV was refused');
  const dialogReady = performance.now() - t0;
  dom.mapChainSelect.value = 'ethereum';
  dom.mapChainSelect.dispatchEvent(new Event('change', { bubbles: true }));
  await A.settle();
  const mark = A.renders;
  const t1 = performance.now();
  dom.mapImportBtn.click();
  const end = await A.frame(mark, () => dom.mappingModal.hidden && !state.ui.pendingCsvImport, 180000);
  return { dialogReady, clickToFrame: end - t1, frameAt: end, ...A.graphSize() };
}

// Runs inside the page on the imported workspace: every single-step action `runs` times.
async function runSingleActions({ runs, dragNodes }) {
  const A = window.__actions;
  const out = {};
  const sample = async (name, act, ready) => {
    (out[name] = out[name] || []).push(await A.time(act, ready));
  };
  const noModal = () => !(typeof isAnyModalOpen === 'function' && isAnyModalOpen());
  A.zoomToShow(400);
  await A.settle();

  // Nothing changed: the rebuild finds its last result (a cache hit).
  for (let i = 0; i < runs; i += 1) await sample('preservedRebuild', () => rebuildGraph({ preserveLayout: true }));

  // Select: a click on a node, a different node each time.
  let targets = A.nodesOnScreen();
  for (let i = 0; i < runs; i += 1) {
    const node = targets[i % Math.max(1, Math.min(targets.length, 12))];
    await sample('select', () => A.click(node.x, node.y));
  }

  // Rename: the label dialog's Save on the selected node.
  for (let i = 0; i < runs; i += 1) {
    targets = A.nodesOnScreen();
    const node = targets[(i * 3) % Math.max(1, Math.min(targets.length, 20))];
    A.click(node.x, node.y);
    await A.settle();
    openNodeLabelEditor();
    dom.nodeLabelModalInput.value = `Case wallet ${i + 1}`;
    await A.settle();
    await sample('rename', () => dom.nodeLabelConfirmBtn.click(), noModal);
  }

  // Hide (Delete, then the dialog's confirm), undo, redo, then undo again to restore.
  for (let i = 0; i < runs; i += 1) {
    targets = A.nodesOnScreen();
    const node = targets[(i * 5 + 1) % Math.max(1, Math.min(targets.length, 30))];
    A.click(node.x, node.y);
    await A.settle();
    A.key('Delete');
    await A.settle();
    await sample('hide', () => dom.confirmDeleteNodeBtn.click(), noModal);
    await sample('undo', () => A.key('z', { ctrlKey: true }));
    await sample('redo', () => A.key('y', { ctrlKey: true }));
    A.key('z', { ctrlKey: true });
    await A.settle();
  }
  out.historyEntries = state.history && state.history.undoStack ? state.history.undoStack.length : 0;

  // Time slider: one step of the end handle with the filter on; then playback frames.
  if (!state.settings.timeFilterEnabled) {
    dom.timeFilterCheckbox.click();
    await A.settle();
  }
  dom.timeEndRange.value = '600';
  dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
  await A.settle();
  for (let i = 0; i < runs; i += 1) {
    await sample('slider', () => {
      dom.timeEndRange.value = String(600 + ((i % 2) ? -1 : 1) * (1 + (i % 5)));
      dom.timeEndRange.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }
  state.settings.timeEndPct = 40;
  for (let i = 0; i < runs; i += 1) await sample('playback', () => playbackTick());
  stopPlayback();
  dom.timeFilterCheckbox.click();
  await A.settle();

  // Drag and zoom with the whole graph in view (up to `dragNodes` nodes), where a frame draws most.
  A.zoomToShow(dragNodes);
  await A.settle();
  out.nodesOnScreen = A.nodesOnScreen().length;
  const drag = A.nodesOnScreen()[0];
  A.pointer('pointerdown', drag.x, drag.y);
  for (let i = 0; i < runs; i += 1) {
    await sample('drag', () => A.pointer('pointermove', drag.x + 4 + (i % 2) * 4, drag.y + 2));
  }
  A.pointer('pointerup', drag.x + 4, drag.y + 2);
  await A.settle();
  const cx = dom.canvas.clientWidth / 2;
  const cy = dom.canvas.clientHeight / 2;
  for (let i = 0; i < runs; i += 1) await sample('zoom', () => A.wheel(cx, cy, i % 2 ? 100 : -100));
  await A.settle();

  // A ten-step pan: press on empty canvas, ten moves each to its frame, release.
  const pans = [];
  const copies = [];
  for (let i = 0; i < Math.max(3, Math.floor(runs / 3)); i += 1) {
    const at = A.emptyPoint();
    A.pointer('pointerdown', at.x, at.y);
    const full = A.fullFrames;
    const copied = A.panCopies;
    let total = 0;
    for (let step = 1; step <= 10; step += 1) {
      total += await A.time(() => A.pointer('pointermove', at.x + step * 6 * (i % 2 ? -1 : 1), at.y + step * 3));
    }
    pans.push(total);
    copies.push({ full: A.fullFrames - full, copies: A.panCopies - copied });
    A.pointer('pointerup', at.x + 60, at.y + 30);
    await A.settle();
  }
  out.pan = pans;
  out.panFrames = copies;
  const stats = {};
  for (const [key, value] of Object.entries(out)) stats[key] = Array.isArray(value) && typeof value[0] === 'number' ? A.stats(value) : value;
  return stats;
}

module.exports = { installActionTools, importThroughDialog, runSingleActions };
