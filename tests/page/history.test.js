'use strict';
// Undo and redo per workspace: checkpoints, the stacks, the scope check, all-or-nothing steps.
const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { createWorkspacePage, lastStatus } = require('./helpers/workspace-page');
const { FRONTEND } = require('./helpers/load-scripts');

function same(actual, expected, message) {
  assert.deepEqual(JSON.parse(JSON.stringify(actual ?? null)), expected ?? null, message);
}

// The page as init() leaves it: one workspace, the history reset to the loaded state.
function started(options) {
  const h = createWorkspacePage(options);
  const doc = new JSDOM('<button id="u"></button><button id="r"></button>').window.document;
  h.page.eval('dom').railUndoBtn = doc.getElementById('u');
  h.page.eval('dom').railRedoBtn = doc.getElementById('r');
  h.ctx.ensureWorkspaceState();
  h.ctx.resetHistoryToCurrentState();
  h.ctx.syncActiveWorkspaceRecord();
  h.buttons = { undo: doc.getElementById('u'), redo: doc.getElementById('r') };
  return h;
}

const ids = (h) => h.state.transactions.map((tx) => tx.id);

// Each row is a sequence of steps from a fresh page; `expect` is checked at the end.
const SEQUENCES = [
  {
    name: 'the first edit after start-up can be undone',
    steps: ['edit a', 'undo'],
    expect: { ids: [], undo: 0, redo: 1 },
  },
  {
    name: 'undo then redo returns to the edit',
    steps: ['edit a', 'edit b', 'undo', 'undo', 'redo'],
    expect: { ids: ['a'], undo: 1, redo: 1 },
  },
  {
    name: 'a new edit after undo empties redo',
    steps: ['edit a', 'edit b', 'undo', 'edit c'],
    expect: { ids: ['a', 'c'], undo: 2, redo: 0 },
  },
  {
    name: 'a change that leaves the snapshot as it was records nothing',
    steps: ['edit a', 'noop', 'noop'],
    expect: { ids: ['a'], undo: 1, redo: 0 },
  },
  {
    name: 'undo with an empty stack does nothing and says nothing',
    steps: ['undo', 'redo'],
    expect: { ids: [], undo: 0, redo: 0, status: '' },
  },
  {
    name: 'a persisted change without an undo step moves the baseline, so undo keeps it',
    steps: ['edit a', 'drag', 'edit b', 'undo'],
    expect: { ids: ['a'], undo: 1, redo: 1, dragged: true },
  },
];

test('undo and redo sequences', () => {
  for (const row of SEQUENCES) {
    const h = started();
    for (const step of row.steps) {
      const [verb, arg] = step.split(' ');
      if (verb === 'edit') h.edit(arg);
      else if (verb === 'undo') h.ctx.performUndoAction();
      else if (verb === 'redo') h.ctx.performRedoAction();
      else if (verb === 'noop') h.ctx.commitStateChange({ recordHistory: true });
      else if (verb === 'drag') {
        h.state.nodePositions = { n1: { x: 5, y: 6 } };
        h.ctx.commitStateChange({ recordHistory: false });
      }
    }
    same(ids(h), row.expect.ids, row.name);
    assert.equal(h.state.history.undoStack.length, row.expect.undo, `${row.name}: undo`);
    assert.equal(h.state.history.redoStack.length, row.expect.redo, `${row.name}: redo`);
    if (row.expect.status !== undefined) assert.equal(lastStatus(h), row.expect.status, row.name);
    if (row.expect.dragged) same(h.state.nodePositions, { n1: { x: 5, y: 6 } }, row.name);
  }
});

test('81 edits keep the 80 newest previous states', () => {
  const h = started();
  for (let n = 1; n <= 81; n += 1) h.edit(`t${n}`);
  const stack = h.state.history.undoStack;
  assert.equal(stack.length, 80);
  // The oldest kept state is the one after the first edit; the empty start is gone.
  same(JSON.parse(stack[0].snapshot).transactions.map((tx) => tx.id), ['t1']);
  assert.equal(h.buttons.undo.title, 'Undo (80)');
  assert.equal(h.buttons.undo.disabled, false);
  assert.equal(h.buttons.redo.title, 'Redo');
  assert.equal(h.buttons.redo.disabled, true);
  h.ctx.performUndoAction();
  assert.equal(h.buttons.redo.title, 'Redo (1)');
  assert.equal(lastStatus(h), 'Undo applied.');
});

test('each workspace keeps its own stacks; entries of another workspace never apply', async () => {
  const h = started();
  h.edit('a1');
  h.edit('a2');
  await h.ctx.createAndOpenNewWorkspace({});
  h.edit('b1');
  assert.equal(h.state.history.undoStack.length, 1);
  await h.ctx.switchWorkspace(1);
  assert.equal(h.state.history.undoStack.length, 2, 'workspace 1 stacks come back');
  // A stray entry of workspace 2 on top of workspace 1's stack is skipped.
  h.state.history.undoStack.push({ workspaceId: 2, snapshot: h.ctx.findWorkspaceRecord(2).snapshot });
  h.ctx.performUndoAction();
  same(ids(h), ['a1']);
  // A history that belongs to another workspace is reset and the step refused.
  h.state.history.workspaceId = 2;
  h.state.history.undoStack = [{ workspaceId: 2, snapshot: '{}' }];
  assert.equal(h.ctx.performUndoAction(), false);
  assert.equal(lastStatus(h), 'Undo unavailable for this workspace.');
  assert.equal(h.state.history.undoStack.length, 0);
  same(ids(h), ['a1']);
});

test('a failing entry leaves the workspace and the baseline as they were, and is dropped so older steps stay reachable', () => {
  const cases = [
    ['not json', /History restore error: /],
    ['{"invalid":true}', /History restore error: Project has too many datasets \(501\)\./],
    ['{"broken":true}', /History restore error: Broken snapshot\./],
  ];
  for (const [snapshot, message] of cases) {
    const h = started();
    h.edit('a');
    h.edit('b');
    const history = h.state.history;
    history.undoStack[history.undoStack.length - 1].snapshot = snapshot;
    const below = JSON.stringify(history.undoStack.slice(0, -1));
    const baseline = history.currentSnapshot;
    assert.equal(h.ctx.performUndoAction(), false);
    assert.match(lastStatus(h), message);
    assert.equal(JSON.stringify(history.undoStack), below, `${snapshot}: only the unreadable entry goes`);
    assert.equal(history.redoStack.length, 0, snapshot);
    assert.equal(history.currentSnapshot, baseline, snapshot);
    assert.equal(h.buttons.undo.title, 'Undo (1)', snapshot);
    same(ids(h), ['a', 'b'], snapshot);
    assert.equal(history.isApplying, false);
    // The next undo reaches the entry below instead of failing again.
    assert.equal(h.ctx.performUndoAction(), true, snapshot);
    assert.equal(lastStatus(h), 'Undo applied.');
    same(ids(h), [], snapshot);
    assert.equal(h.ctx.performRedoAction(), true, snapshot);
    same(ids(h), ['a', 'b'], `${snapshot}: redo returns to the state kept through the failure`);
  }
});

test('a failing redo entry is dropped the same way', () => {
  const h = started();
  h.edit('a');
  h.edit('b');
  h.ctx.performUndoAction();
  h.ctx.performUndoAction();
  const history = h.state.history;
  assert.equal(history.redoStack.length, 2);
  history.redoStack[1].snapshot = 'not json';
  assert.equal(h.ctx.performRedoAction(), false);
  assert.match(lastStatus(h), /History restore error: /);
  same(ids(h), []);
  assert.equal(history.redoStack.length, 1);
  assert.equal(h.ctx.performRedoAction(), true);
  same(ids(h), ['a', 'b']);
});

test('undo keeps the appearance and labels; only the workspace snapshot comes back', () => {
  const h = started();
  h.state.view.scale = 2;
  h.edit('a');
  h.state.settings.fontSize = 'large';
  h.state.labels = { x: 'label' };
  h.ctx.performUndoAction();
  assert.equal(h.state.view.scale, 1, 'the view of the earlier snapshot');
  assert.equal(h.state.settings.fontSize, 'large');
  same(h.state.labels, { x: 'label' });
  const load = h.loads[h.loads.length - 1];
  // `prepared` hands the text parsed for the check to the load; the rest are the switch's options.
  const { prepared, ...flags } = load.opts;
  if (prepared !== undefined) same(prepared.parsed, load.doc, 'the check read the loaded text');
  same(flags, { silent: true, preserveLabels: true, preserveCsvLabels: true, preserveTheme: true, preserveFontSize: true, preserveGeneralSettings: true });
});

test('history is bounded by bytes across workspaces, oldest first', async () => {
  const h = started();
  const big = (id) => ({ id, pad: 'x'.repeat(400) });
  const add = (id) => {
    h.state.transactions = [big(id)];
    h.ctx.commitStateChange({ recordHistory: true });
    h.ctx.flushPendingWorkspaceSnapshot();
  };
  add('a1');
  add('a2');
  await h.ctx.createAndOpenNewWorkspace({});
  add('b1');
  add('b2');
  add('b3');
  const parked = h.ctx.findWorkspaceRecord(1).history.undoStack;
  const live = h.state.history.undoStack;
  assert.equal(parked.length, 2);
  assert.equal(live.length, 3);
  const size = (stack) => stack.reduce((sum, entry) => sum + entry.snapshot.length, 0);
  // A bound that fits workspace 2's stack exactly: workspace 1's entries are older, so only they go.
  assert.equal(h.ctx.enforceHistoryMemoryBound(size(live)), 2);
  assert.equal(parked.length, 0);
  assert.equal(live.length, 3);
  assert.equal(h.ctx.enforceHistoryMemoryBound(size(live) - 1), 1, 'then the oldest of workspace 2');
  assert.equal(live.length, 2);
});

// The undo step's serialisation waits for a frame; `frames` runs the queued frame callbacks.
function startedWithFrames() {
  const queue = [];
  const h = createWorkspacePageWithFrames(queue);
  h.frames = () => {
    for (const callback of queue.splice(0)) callback(0);
    h.clock.advance(0);
  };
  return h;
}

function createWorkspacePageWithFrames(queue) {
  return started({
    globals: {
      requestAnimationFrame: (callback) => queue.push(callback),
      cancelAnimationFrame: () => {},
    },
  });
}

const addRecord = (h, id, commit) => {
  h.state.transactions = [...h.state.transactions, { id }];
  h.ctx.commitStateChange(commit);
};

test('changes before the next frame serialise once, after that frame has reached the screen, as one undo step', () => {
  const rows = [
    { name: 'undo steps', commits: [{ recordHistory: true }, { recordHistory: true }, { recordHistory: true }], undo: 1 },
    { name: 'baseline moves', commits: [{}, {}, {}], undo: 0 },
    { name: 'an undo step among baseline moves', commits: [{}, { recordHistory: true }, {}], undo: 1 },
  ];
  for (const row of rows) {
    const h = startedWithFrames();
    const before = h.serializations.count;
    row.commits.forEach((commit, index) => addRecord(h, `t${index}`, commit));
    assert.equal(h.serializations.count, before, `${row.name}: nothing serialised before the frame`);
    h.frames();
    assert.equal(h.serializations.count, before, `${row.name}: nor while the frame drawn is on its way to the screen`);
    h.frames();
    assert.equal(h.serializations.count, before + 1, `${row.name}: once after the next`);
    h.clock.advance(1000);
    assert.equal(h.state.history.undoStack.length, row.undo, row.name);
    same(JSON.parse(h.state.history.currentSnapshot).transactions.map((tx) => tx.id), ['t0', 't1', 't2'], row.name);
    same(JSON.parse(h.ctx.getActiveWorkspaceRecord().snapshot).transactions.map((tx) => tx.id), ['t0', 't1', 't2'], row.name);
    if (row.undo) {
      h.ctx.performUndoAction();
      same(ids(h), [], `${row.name}: one undo returns to before the burst`);
    }
  }
});

test('a hidden page with no frames still serialises the pending change', () => {
  const h = startedWithFrames();
  addRecord(h, 'a', { recordHistory: true });
  h.clock.advance(1000);
  assert.equal(h.state.history.undoStack.length, 1);
  assert.equal(h.clock.pending(), 0);
});

test('the pending serialisation waits while a later frame is still to come, but not for ever', () => {
  // A frame comes: the serialisation runs after it, once.
  let h = startedWithFrames();
  addRecord(h, 'a', { recordHistory: true });
  const before = h.serializations.count;
  h.state.ui.renderPending = true;
  h.frames();
  h.frames();
  assert.equal(h.serializations.count, before, 'nothing serialised while a frame is still to come');
  h.state.ui.renderPending = false;
  h.frames();
  h.frames();
  assert.equal(h.serializations.count, before + 1);
  assert.equal(h.state.history.undoStack.length, 1);

  // No frame ever comes (a hidden page): the fallback runs it within about a second.
  h = startedWithFrames();
  addRecord(h, 'a', { recordHistory: true });
  h.state.ui.renderPending = true;
  h.clock.advance(300);
  assert.equal(h.state.history.undoStack.length, 0, 'the first fallback still waits');
  h.clock.advance(900);
  assert.equal(h.state.history.undoStack.length, 1);
  same(JSON.parse(h.ctx.getActiveWorkspaceRecord().snapshot).transactions.map((tx) => tx.id), ['a']);
  assert.equal(h.clock.pending(), 0);
});

test('the pending serialisation runs after the frame that follows the drawn one, even when its fallback falls due between them', () => {
  const h = startedWithFrames();
  addRecord(h, 'a', { recordHistory: true });
  const before = h.serializations.count;
  // The graph frame is drawn in this frame, after the serialisation's own callback.
  h.state.ui.renderPending = true;
  h.frames();
  h.state.ui.renderPending = false;
  h.clock.advance(300);
  assert.equal(h.serializations.count, before, 'the fallback waits for the next frame');
  h.frames();
  assert.equal(h.serializations.count, before + 1);
  assert.equal(h.state.history.undoStack.length, 1);
  h.clock.advance(1000);
  assert.equal(h.clock.pending(), 0);
});

test('the pending serialisation does not run between a graph frame asked for before its own frame callback and the next frame', () => {
  // Frame callbacks run in the order asked for. A later input (a slider move) asks for its graph
  // frame while the serialisation waits; the serialisation's next callback runs after that frame
  // is drawn, and must not take the drawn frame's way to the screen.
  const queue = [];
  const h = createWorkspacePageWithFrames(queue);
  let drawn = 0;
  const requestGraphFrame = () => {
    h.state.ui.renderPending = true;
    queue.push(() => {
      h.state.ui.renderPending = false;
      drawn += 1;
    });
  };
  const runFrame = () => {
    for (const callback of queue.splice(0)) callback(0);
  };
  addRecord(h, 'a', { recordHistory: true });
  const before = h.serializations.count;
  requestGraphFrame();
  runFrame();
  h.clock.advance(0);
  runFrame();
  // The input comes after this frame's callbacks, before the task they left.
  requestGraphFrame();
  h.clock.advance(0);
  runFrame();
  assert.equal(drawn, 2);
  h.clock.advance(0);
  assert.equal(h.serializations.count, before, 'not right after the frame that drew the input');
  runFrame();
  h.clock.advance(0);
  assert.equal(h.serializations.count, before + 1, 'after the frame that follows it');
  assert.equal(h.state.history.undoStack.length, 1);
  h.clock.advance(2000);
  assert.equal(h.serializations.count, before + 1, 'once');
  assert.equal(h.clock.pending(), 0);
});

test('a time-slider move leaves a pending baseline for after its frame; other inputs and undo steps flush first', () => {
  const listeners = new Map();
  const window = { addEventListener: (type, listener) => listeners.set(type, listener) };
  const start = { id: 'start' };
  const end = { id: 'end' };
  const other = { id: 'other' };
  const rows = [
    { name: 'a slider move after a baseline move', commit: {}, type: 'input', target: end, flushed: false },
    { name: 'a slider move after an undo step', commit: { recordHistory: true }, type: 'input', target: start, flushed: true },
    { name: 'another input after a baseline move', commit: {}, type: 'input', target: other, flushed: true },
    { name: 'a key on the slider after a baseline move', commit: {}, type: 'keydown', target: end, flushed: true },
    { name: 'a pointer press after a baseline move', commit: {}, type: 'pointerdown', target: end, flushed: true },
  ];
  for (const row of rows) {
    const h = startedWithFrames();
    h.page.context.window = window;
    Object.assign(h.page.eval('dom'), { timeStartRange: start, timeEndRange: end });
    vm.runInContext(fs.readFileSync(path.join(FRONTEND, 'events/bind-events.js'), 'utf8'), h.page.context);
    h.ctx.bindPendingSnapshotFlushOnInput();
    addRecord(h, 'a', row.commit);
    const before = h.serializations.count;
    listeners.get(row.type)({ type: row.type, target: row.target });
    assert.equal(h.serializations.count, before + (row.flushed ? 1 : 0), row.name);
    h.frames();
    h.clock.advance(1000);
    same(JSON.parse(h.state.history.currentSnapshot).transactions.map((tx) => tx.id), ['a'], `${row.name}: the baseline ends up the same`);
    assert.equal(h.state.history.undoStack.length, row.commit.recordHistory ? 1 : 0, row.name);
  }
});

// Each road that reads the snapshot or the history right after an edit, before its frame.
const READ_RIGHT_AFTER_EDIT = [
  {
    name: 'undo',
    run: (h) => h.ctx.performUndoAction(),
    check: (h) => same(ids(h), ['a'], 'the edit before the frame is the one undone'),
  },
  {
    name: 'the stored envelope (browser store, desktop save and journal)',
    run: (h) => JSON.parse(h.ctx.captureAppStorageSnapshotForGeneration(h.ctx.getPersistenceGeneration())),
    check: (h, envelope) => {
      const entry = envelope.workspaces.find((item) => item.id === envelope.activeWorkspaceId);
      same(JSON.parse(entry.snapshot).transactions.map((tx) => tx.id), ['a', 'b']);
      assert.equal(h.ctx.getActiveWorkspaceRecord().history.undoStack.length, 2, 'the stored history holds the edit');
    },
  },
  {
    name: 'the close guard',
    run: (h) => h.ctx.persistAppSnapshotBeforeUnload(),
    check: (h) => {
      const envelope = JSON.parse(h.localStorage.getItem('tavlo.project.v2'));
      same(JSON.parse(envelope.workspaces[0].snapshot).transactions.map((tx) => tx.id), ['a', 'b']);
    },
  },
  {
    name: 'a workspace switch and back',
    run: async (h) => {
      await h.ctx.createAndOpenNewWorkspace({});
      await h.ctx.switchWorkspace(1);
    },
    check: (h) => {
      same(ids(h), ['a', 'b']);
      h.ctx.performUndoAction();
      same(ids(h), ['a'], 'the edit made just before leaving keeps its undo step');
    },
  },
];

test('a read right after an edit lands the pending undo step first', async () => {
  for (const row of READ_RIGHT_AFTER_EDIT) {
    const h = startedWithFrames();
    h.edit('a');
    h.frames();
    addRecord(h, 'b', { recordHistory: true });
    const result = await row.run(h);
    await row.check(h, result);
  }
});
