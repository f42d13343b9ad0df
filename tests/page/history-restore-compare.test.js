'use strict';
// Undo and redo take shortcuts (the live records, node maps read before); whatever they take,
// the state after a step must be the one a full load of the same snapshot in a fresh page gives.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');
const { createNullUi } = require('./helpers/null-ui');
const { SNAPSHOT_SCRIPTS } = require('./helpers/snapshot-page');

const SCRIPTS = [
  ...SNAPSHOT_SCRIPTS.slice(0, SNAPSHOT_SCRIPTS.indexOf('graph/rebuild')),
  'history/history', 'graph/rebuild', 'analysis/graph-analysis', 'graph/layout',
  ...SNAPSHOT_SCRIPTS.slice(SNAPSHOT_SCRIPTS.indexOf('graph/rebuild') + 1),
  'workspaces/storage-migrations', 'workspaces/storage', 'workspaces/workspaces', 'editing/context-actions',
];

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const D = '0x4444444444444444444444444444444444444444';
const hash = (n) => `0x${String(n).padStart(64, '0')}`;
const row = (from, to, value, token, n, day) => `${from},${to},${value},${token},${hash(n)},2024-01-${String(day).padStart(2, '0')}T03:04:05Z`;
const BASE_CSV = ['from,to,value,token,hash,timestamp',
  row(A, B, '1.5', 'USDT', 1, 2), row(B, C, '0.25', 'ETH', 2, 3), row(A, C, '7', 'USDT', 3, 4), row(C, D, '2', 'USDT', 4, 5)].join('\n');
const MORE_CSV = ['from,to,value,token,hash,timestamp', row(D, A, '3', 'USDT', 5, 6), row(B, D, '4', 'ETH', 6, 7)].join('\n');

function newPage(globals = {}) {
  const ui = createNullUi();
  const page = loadScripts(SCRIPTS, { globals: { ...ui.globals, console: { ...console, warn: () => {} }, ...globals } });
  // The browser store's writer is not part of this.
  page.context.schedulePersistedAppSnapshotWrite = () => {};
  page.state = page.eval('state');
  page.fn('ensureWorkspaceState')();
  return page;
}

async function importCsv(page, text, mode) {
  const parsed = page.fn('parseCsvRecords')(text);
  const pending = { mode, fileName: `${mode}.csv`, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) };
  await page.fn('importParsedCsv')(pending, { ...pending.mapping, chainCode: 'evm', networkKey: 'ethereum' });
  page.fn('flushPendingWorkspaceSnapshot')();
}

// A project with a note, styles (one under a bare "evm:" key, whose network the network map
// gives), a stored position, a network entry and an annotation; history starts here.
async function startedPage(globals) {
  const page = newPage(globals);
  await importCsv(page, BASE_CSV, 'replace');
  const s = page.state;
  s.nodeNotes[`ethereum:${A}`] = 'first note';
  s.nodeStyleOverrides[`ethereum:${B}`] = { color: '#ff0000', size: 12 };
  s.nodeNetworks[D] = 'base';
  s.nodeStyleOverrides[`evm:${D}`] = { color: '#0000ff' };
  s.nodePositions[`ethereum:${D}`] = { x: 40.5, y: -12.25 };
  s.customElements = [{ id: 'el-1', type: 'text', x: 10, y: 20, text: 'Look here' }];
  page.fn('rebuildGraph')({ preserveLayout: true, recordHistory: false });
  page.fn('flushPendingWorkspaceSnapshot')();
  page.fn('resetHistoryToCurrentState')();
  return page;
}

function commit(page) {
  page.fn('commitStateChange')({ recordHistory: true });
  page.fn('flushPendingWorkspaceSnapshot')();
}

const EDITS = [
  ['hide a node', (page) => {
    page.fn('hideNodeInProject')(`ethereum:${C}`, { reason: 'user-delete' });
    page.fn('rebuildGraph')({ preserveLayout: true, recordHistory: true });
    page.fn('flushPendingWorkspaceSnapshot')();
  }],
  ['move a node', (page) => {
    page.state.nodePositions[`ethereum:${A}`] = { x: 300.75, y: -40 };
    commit(page);
  }],
  ['restyle a node', (page) => {
    page.state.nodeStyleOverrides[`ethereum:${A}`] = { shape: 'square' };
    commit(page);
  }],
  ['put a bare address on another network', (page) => {
    page.state.nodeNetworks[D] = 'polygon';
    commit(page);
  }],
  ['edit a node note', (page) => {
    page.state.nodeNotes[`ethereum:${B}`] = 'second note';
    commit(page);
  }],
  ['delete the annotation', (page) => {
    page.state.customElements = [];
    commit(page);
  }],
  ['step the time window', (page) => {
    page.state.settings.timeFilterEnabled = true;
    page.state.settings.timeEndPct = 40;
    page.fn('rebuildGraph')({ preserveLayout: true, recordHistory: true });
    page.fn('flushPendingWorkspaceSnapshot')();
  }],
  ['append an import', async (page) => {
    await importCsv(page, MORE_CSV, 'append');
  }],
  ['delete a transaction', (page) => {
    page.state.transactions = page.state.transactions.slice(1);
    page.fn('rebuildGraph')({ preserveLayout: true, recordHistory: true });
    page.fn('flushPendingWorkspaceSnapshot')();
  }],
  // As a user's delete does it: the node's chain, network and style entries stay.
  ['hide a node keeping its entries', (page) => {
    page.fn('hideNodeKeepingItsEntries')(`ethereum:${B}`, 'user-delete');
    page.fn('rebuildGraph')({ preserveLayout: true, recordHistory: true });
    page.fn('flushPendingWorkspaceSnapshot')();
  }],
];

const COMPARED_KEYS = ['datasets', 'transactions', 'nodeNotes', 'clusterLabels', 'reportDraft', 'manualNodes', 'nodeChains',
  'nodeNetworks', 'customElements', 'nodePositions', 'nodeStyleOverrides', 'edgeStyleOverrides', 'hiddenNodes',
  'hiddenEdgeRules', 'hiddenTransactions', 'tokenPalette', 'meta', 'attributionState', 'settings', 'graph'];

// Everything a load sets, Maps and Sets spelled out.
function loadedState(page) {
  const s = page.state;
  const picked = { view: { scale: s.view.scale, panX: s.view.panX, panY: s.view.panY }, projectName: s.io.projectFileName };
  for (const key of COMPARED_KEYS) picked[key] = s[key];
  return JSON.stringify(picked, (key, value) => {
    if (value instanceof Map || (value && value.constructor && value.constructor.name === 'Map')) return ['Map', ...value.entries()];
    if (value instanceof Set || (value && value.constructor && value.constructor.name === 'Set')) return ['Set', ...value.values()];
    return value;
  });
}

// The state a fresh page reaches by loading `text` the way an undo step loads it.
// `shared`: what the workspaces share (labels, the evidence ledger), as in the compared page.
function fullLoad(text, shared = null) {
  const fresh = newPage();
  if (shared) Object.assign(fresh.state, JSON.parse(JSON.stringify(shared)));
  fresh.fn('loadWorkspaceContent')(text);
  return loadedState(fresh);
}

function step(page, name) {
  assert.equal(page.fn(name === 'undo' ? 'performUndoAction' : 'performRedoAction')(), true, `${name} applies`);
  const text = page.state.history.currentSnapshot;
  page.fn('flushPendingWorkspaceSnapshot')();
  return text;
}

test('every undo and redo step gives the state of a full load of its snapshot', async () => {
  for (const [name, edit] of EDITS) {
    const page = await startedPage();
    await edit(page);
    assert.equal(page.state.history.undoStack.length, 1, `${name}: one undo step`);
    // Undo, redo and again: the later steps read texts an earlier step read.
    for (const [i, direction] of ['undo', 'redo', 'undo', 'redo', 'undo'].entries()) {
      const text = step(page, direction);
      assert.equal(loadedState(page), fullLoad(text), `${name}: step ${i + 1} (${direction})`);
    }
  }
});

test('a step keeps the live records and the node maps it read before; changed records are read in full', async () => {
  const rows = [
    { name: 'move a node', edit: EDITS[1][1], keepsRecords: true },
    { name: 'append an import', edit: EDITS[7][1], keepsRecords: false },
    { name: 'delete a transaction', edit: EDITS[8][1], keepsRecords: false },
  ];
  for (const { name, edit, keepsRecords } of rows) {
    const page = await startedPage();
    await edit(page);
    const live = page.state.transactions.slice();
    step(page, 'undo');
    const kept = page.state.transactions.length === live.length && page.state.transactions.every((tx, i) => tx === live[i]);
    assert.equal(kept, keepsRecords, `${name}: the live record objects stay`);
    step(page, 'redo');
    // Counted from here: the next undo reads texts the first one read.
    let normalized = 0;
    const real = page.fn('normalizeNodeChains');
    page.context.normalizeNodeChains = (raw) => { normalized += 1; return real(raw); };
    const text = step(page, 'undo');
    assert.equal(normalized, 0, `${name}: the chain map is not normalised again`);
    if (name === 'move a node') assert.equal(JSON.stringify(page.state.nodeStyleOverrides[`base:${D}`]), '{"color":"#0000ff"}');
    assert.equal(loadedState(page), fullLoad(text), `${name}: as a full load`);
  }
});

// Readers compare the written text with the one they keep; an equal copy instead of the very
// text would cost them a read of megabytes after every step.
test('a write after a step with the live records hands back the step\'s own text', async () => {
  for (const [name, edit] of [EDITS[0], EDITS[1], EDITS[4], EDITS[6]]) {
    const page = await startedPage();
    // From a loaded state on, so every text is what a load of it writes back.
    page.fn('loadWorkspaceContent')(page.fn('serializeWorkspaceSnapshot')());
    page.fn('resetHistoryToCurrentState')();
    await edit(page);
    for (const direction of ['undo', 'redo', 'undo']) {
      const text = step(page, direction);
      const parts = page.eval('historyBaselineParts');
      assert.ok(parts && parts.text === text, `${name} ${direction}: the step's text has its parts`);
      const written = page.fn('serializeWorkspaceSnapshot')();
      assert.equal(written, text, `${name} ${direction}: the same content`);
      assert.equal(page.fn('snapshotTextParts')(written), parts, `${name} ${direction}: the very text`);
    }
  }
});

test('a step checks its document once and brings the appearance controls in line once', async () => {
  const page = await startedPage();
  EDITS[1][1](page);
  const validate = page.fn('validateProjectPayload');
  let checks = 0;
  page.context.validateProjectPayload = (...args) => { checks += 1; return validate(...args); };
  const real = page.fn('settingsElement');
  const seen = [];
  page.context.settingsElement = (id) => {
    if (id === 'settingsThemeSelect') seen.push(page.state.settings.theme);
    return real(id);
  };
  page.state.settings.theme = 'dark';
  step(page, 'undo');
  assert.deepEqual(seen, ['dark'], 'one sync after the load put the kept theme back');
  assert.equal(checks, 1, 'the load does not check the document the step checked');
  seen.length = 0;
  page.fn('applyTheme')('light', { persist: false, devicePersist: false });
  assert.deepEqual(seen, ['light'], 'outside a step every call syncs');
});

test('a map kept from an earlier step is a copy: later edits of the live map never reach it', async () => {
  const page = await startedPage();
  EDITS[1][1](page);
  step(page, 'undo');
  step(page, 'redo');
  step(page, 'undo');
  // Edited in place, as a drag does, then recorded.
  page.state.nodePositions[`ethereum:${B}`].x = 999;
  page.state.nodeStyleOverrides[`ethereum:${B}`].color = '#00ff00';
  commit(page);
  const text = step(page, 'undo');
  assert.equal(page.state.nodePositions[`ethereum:${B}`].x === 999, false, 'the position before the drag');
  assert.equal(loadedState(page), fullLoad(text));
  const redone = step(page, 'redo');
  assert.equal(page.state.nodePositions[`ethereum:${B}`].x, 999);
  assert.equal(loadedState(page), fullLoad(redone));
});

test('a hide that keeps the node\'s entries leaves their maps\' texts as they were: the steps read them once', async () => {
  const page = await startedPage();
  const texts = () => ['nodeNetworks', 'nodeStyleOverrides'].map((key) => JSON.stringify(JSON.parse(page.state.history.currentSnapshot)[key]));
  const before = texts();
  EDITS[9][1](page);
  assert.deepEqual(texts(), before, 'the same texts after the hide');
  // The undo reads the maps; the redo to the hidden state finds them read.
  step(page, 'undo');
  let normalized = 0;
  for (const name of ['normalizeNodeNetworks', 'normalizeNodeStyleOverrides']) {
    const real = page.fn(name);
    page.context[name] = (...args) => { normalized += 1; return real(...args); };
  }
  const redone = step(page, 'redo');
  assert.equal(normalized, 0, 'neither map normalised again');
  assert.ok(page.state.hiddenNodes[`ethereum:${B}`]);
  assert.equal(loadedState(page), fullLoad(redone));
});

async function untilIdleReadingEnds(page) {
  const idle = () => page.fn('nodeMapReadingIdle')();
  for (const started = Date.now(); !idle(); await new Promise((resolve) => setTimeout(resolve, 10))) {
    assert.ok(Date.now() - started < 10000, 'the idle reading ends');
  }
}

function countNodeMapNormalising(page) {
  const counted = { calls: 0 };
  for (const name of ['normalizeNodeChains', 'normalizeNodeNetworks', 'normalizeNodePositions', 'normalizeNodeStyleOverrides']) {
    const real = page.fn(name);
    page.context[name] = (...args) => { counted.calls += 1; return real(...args); };
  }
  return counted;
}

test('after an undo the next undo\'s node maps are read while the page is idle', async () => {
  const page = await startedPage();
  // Two edits in a row: the state before the first is never read while they run.
  EDITS[1][1](page);
  EDITS[2][1](page);
  step(page, 'undo');
  await untilIdleReadingEnds(page);
  const counted = countNodeMapNormalising(page);
  const text = step(page, 'undo');
  assert.equal(counted.calls, 0, 'no node map normalised during the second undo');
  assert.equal(loadedState(page), fullLoad(text));
});

test('an idle moment with time left reads every node map still waiting, one without reads one', async () => {
  // [moment, everything read in it]
  const rows = [[{ timeRemaining: () => 45, didTimeout: false }, true], [{ timeRemaining: () => 0, didTimeout: false }, false],
    [{ timeRemaining: () => 45, didTimeout: true }, false]];
  for (const [deadline, all] of rows) {
    const name = JSON.stringify({ left: deadline.timeRemaining(), timeout: deadline.didTimeout });
    const callbacks = [];
    const page = await startedPage({ requestIdleCallback: (callback) => callbacks.push(callback) });
    EDITS[1][1](page);
    // The edit's state and the one before it wait to be read; the first waits 200 ms for its turn.
    for (const started = Date.now(); callbacks.length === 0; await new Promise((resolve) => setTimeout(resolve, 10))) {
      assert.ok(Date.now() - started < 5000, 'an idle callback is asked for');
    }
    const counted = countNodeMapNormalising(page);
    callbacks.shift()(deadline);
    assert.equal(page.fn('nodeMapReadingIdle')(), all, `${name}: all read`);
    if (!all) assert.equal(counted.calls, 1, `${name}: one map read`);
  }
});

test('a load keeps the app\'s own icons and drops the workspace\'s pictures', async () => {
  const page = await startedPage();
  const icon = { src: 'resources/icons/ethereum.svg' };
  const picture = { src: 'data:image/png;base64,AAAA' };
  page.state.ui.elementImageCache = { 'resources/icons/ethereum.svg': icon, 'data:image/png;base64,AAAA': picture };
  EDITS[1][1](page);
  step(page, 'undo');
  assert.deepEqual(Object.keys(page.state.ui.elementImageCache), ['resources/icons/ethereum.svg']);
  assert.equal(page.state.ui.elementImageCache['resources/icons/ethereum.svg'], icon);
  page.fn('clearProjectData')({});
  assert.deepEqual(Object.keys(page.state.ui.elementImageCache), ['resources/icons/ethereum.svg']);
});

test('the latest state\'s node maps are read while the page is idle, so the way back to it reads none', async () => {
  const page = await startedPage();
  EDITS[0][1](page);
  const idle = () => page.fn('nodeMapReadingIdle')();
  for (const started = Date.now(); !idle(); await new Promise((resolve) => setTimeout(resolve, 10))) {
    assert.ok(Date.now() - started < 10000, 'the idle reading ends');
  }
  let normalized = 0;
  for (const name of ['normalizeNodeChains', 'normalizeNodeNetworks', 'normalizeNodePositions', 'normalizeNodeStyleOverrides']) {
    const real = page.fn(name);
    page.context[name] = (...args) => { normalized += 1; return real(...args); };
  }
  // The undo goes back to the state read after the start, the redo to the one read after the edit.
  const undone = step(page, 'undo');
  assert.equal(loadedState(page), fullLoad(undone));
  const redone = step(page, 'redo');
  assert.equal(loadedState(page), fullLoad(redone));
  assert.equal(normalized, 0, 'no node map normalised during the steps');
});

// The steps an undo and a redo would take next are made ready while the page is idle; the idle
// moments here are handed out by the test.
function idlePage() {
  const callbacks = [];
  return startedPage({ requestIdleCallback: (callback) => callbacks.push(callback) }).then((page) => Object.assign(page, { callbacks }));
}

function readyJob(page, stack) {
  const entries = page.state.history[stack];
  const top = entries[entries.length - 1];
  return top ? page.eval('readyHistorySteps').find((job) => job.text === top.snapshot) || null : null;
}

// Hands out idle moments with time left until `done` holds.
async function runIdleUntil(page, done) {
  const deadline = { timeRemaining: () => (done() ? 0 : 45), didTimeout: false };
  for (const started = Date.now(); !done(); await new Promise((resolve) => setTimeout(resolve, 5))) {
    assert.ok(Date.now() - started < 10000, 'the idle work gets there');
    while (page.callbacks.length && !done()) page.callbacks.shift()(deadline);
  }
}

const readied = (page, stack) => () => {
  const job = readyJob(page, stack);
  return Boolean(job) && job.stage === 3;
};

function countLoadWork(page) {
  const counted = { normalized: 0, validated: 0 };
  const normalize = page.fn('normalizeProjectPayloadKeys');
  const validate = page.fn('validateProjectPayload');
  page.context.normalizeProjectPayloadKeys = (...args) => { counted.normalized += 1; return normalize(...args); };
  page.context.validateProjectPayload = (...args) => { counted.validated += 1; return validate(...args); };
  return counted;
}

test('a step made ready while idle installs what a full load of its snapshot gives, doing no load work itself', async () => {
  for (const [name, edit] of EDITS) {
    const page = await idlePage();
    await edit(page);
    for (const [i, direction] of ['undo', 'redo', 'undo'].entries()) {
      const stack = direction === 'undo' ? 'undoStack' : 'redoStack';
      await runIdleUntil(page, readied(page, stack));
      assert.ok(readyJob(page, stack).prepared.document, `${name}: step ${i + 1} has its document ready`);
      const counted = countLoadWork(page);
      const text = step(page, direction);
      assert.deepEqual(counted, { normalized: 0, validated: 0 }, `${name}: step ${i + 1} (${direction}) reads nothing again`);
      assert.equal(loadedState(page), fullLoad(text), `${name}: step ${i + 1} (${direction})`);
    }
  }
});

test('a change after the step was made ready is not undone by it: the step reads again what changed', async () => {
  const rows = [
    ['the evidence ledger is replaced', (page) => {
      const ledger = page.fn('normalizeAttributionEvidenceLedger')(page.fn('createEmptyAttributionEvidenceLedger')());
      page.state.attributionEvidence = ledger;
      return () => assert.equal(page.state.attributionEvidence, ledger, 'the live ledger stays');
    }],
    ['the imported labels change', (page) => {
      page.state.csvLabels = { [`ethereum:${A}`]: 'from a label file' };
      return () => assert.deepEqual({ ...page.state.csvLabels }, { [`ethereum:${A}`]: 'from a label file' });
    }],
    ['the records change without an undo step', (page) => {
      page.state.transactions = page.state.transactions.slice(1);
      return () => {};
    }],
    ['another edit is recorded', (page) => {
      EDITS[4][1](page);
      return () => assert.equal(page.state.nodeNotes[`ethereum:${B}`], undefined, 'the note edit is undone');
    }],
  ];
  for (const [name, change] of rows) {
    const page = await idlePage();
    EDITS[1][1](page);
    await runIdleUntil(page, readied(page, 'undoStack'));
    const check = change(page);
    const text = step(page, 'undo');
    check();
    const shared = { csvLabels: page.state.csvLabels, labels: page.state.labels };
    assert.equal(loadedState(page), fullLoad(text, shared), `${name}: as a full load`);
  }
});

test('a step pressed before its preparation finished does the rest itself', async () => {
  // [stages done before the step, document checks the step makes]
  for (const [stages, checks] of [[0, 1], [1, 1], [2, 0]]) {
    const page = await idlePage();
    EDITS[0][1](page);
    await runIdleUntil(page, () => Boolean(readyJob(page, 'undoStack')) && readyJob(page, 'undoStack').stage >= stages);
    assert.equal(readyJob(page, 'undoStack').stage, stages);
    const counted = countLoadWork(page);
    const text = step(page, 'undo');
    assert.deepEqual(counted, { normalized: 1, validated: checks }, `${stages} stages done`);
    assert.equal(loadedState(page), fullLoad(text), `${stages} stages done: as a full load`);
  }
});

test('an unreadable entry fails its step as before, whether or not it was made ready', async () => {
  for (const when of ['before', 'after']) {
    const page = await idlePage();
    EDITS[1][1](page);
    EDITS[4][1](page);
    const top = () => page.state.history.undoStack[page.state.history.undoStack.length - 1];
    if (when === 'before') {
      top().snapshot = '{"version":';
      page.fn('readyHistoryStepsWhenIdle')();
    }
    await runIdleUntil(page, () => Boolean(readyJob(page, 'undoStack')) && (readyJob(page, 'undoStack').failed || readyJob(page, 'undoStack').stage === 3));
    if (when === 'after') top().snapshot = '{"version":';
    const before = loadedState(page);
    const baseline = page.state.history.currentSnapshot;
    assert.equal(page.fn('performUndoAction')(), false, `${when}: the step fails`);
    assert.equal(loadedState(page), before, `${when}: the workspace as it was`);
    assert.equal(page.state.history.currentSnapshot, baseline, `${when}: the baseline as it was`);
    assert.equal(page.state.history.undoStack.length, 1, `${when}: the unreadable entry is gone, the one below stays`);
    const text = step(page, 'undo');
    assert.equal(loadedState(page), fullLoad(text), `${when}: the entry below still applies`);
  }
});

test('the live state is made ready while idle, so an undo right after the next edit loads nothing again', async () => {
  // [edit, work the undo still does: an edit of the records makes the ready work stale]
  const rows = [[EDITS[0], 0], [EDITS[1], 0], [EDITS[5], 0], [EDITS[6], 0], [EDITS[7], 1], [EDITS[8], 1]];
  for (const [[name, edit], work] of rows) {
    const page = await idlePage();
    const baseline = page.state.history.currentSnapshot;
    await runIdleUntil(page, () => page.eval('readyHistorySteps').some((job) => job.text === baseline && job.stage === 3));
    await edit(page);
    const counted = countLoadWork(page);
    const text = step(page, 'undo');
    assert.equal(text, baseline, `${name}: back to the state before the edit`);
    assert.deepEqual(counted, { normalized: work, validated: work }, `${name}: load work in the undo`);
    assert.equal(loadedState(page), fullLoad(text), `${name}: as a full load`);
  }
});
