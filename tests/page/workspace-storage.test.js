'use strict';
// The app-state envelope and the browser store: text form, migration, normalisation, the
// IndexedDB writer with its backup slot and local-storage fallback, and the start-up restore.
const test = require('node:test');
const assert = require('node:assert/strict');
const { IDBFactory } = require('fake-indexeddb');
const { createWorkspacePage, createMapStorage, waitFor, lastStatus } = require('./helpers/workspace-page');

function same(actual, expected, message) {
  assert.deepEqual(JSON.parse(JSON.stringify(actual ?? null)), expected ?? null, message);
}

function started(options) {
  const h = createWorkspacePage(options);
  h.ctx.ensureWorkspaceState();
  h.ctx.resetHistoryToCurrentState();
  h.ctx.syncActiveWorkspaceRecord();
  return h;
}

function snapshotText(ids, projectName = 'tavlo-project.json') {
  return JSON.stringify({ version: 5, projectName, transactions: ids.map((id) => ({ id })) });
}

function envelope(workspaces, extra = {}) {
  return {
    appVersion: 4,
    activeWorkspaceId: workspaces[0] ? workspaces[0].id : 1,
    nextWorkspaceId: 1,
    shared: { labels: {}, csvLabels: {}, appearance: {}, general: {}, attributionEvidence: null },
    workspaces,
    ...extra,
  };
}

// Direct access to the fake database, as the page would store it.
async function idb(factory, name, mode, work) {
  const db = await new Promise((resolve, reject) => {
    const request = factory.open(name, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains('snapshots')) request.result.createObjectStore('snapshots');
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction('snapshots', mode);
      const store = tx.objectStore('snapshots');
      let result;
      Promise.resolve(work(store, (value) => { result = value; })).catch(reject);
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

function putRecords(factory, name, records) {
  return idb(factory, name, 'readwrite', (store) => {
    for (const [key, value] of Object.entries(records)) store.put(value, key);
  });
}

function readAll(factory, name = 'tavlo-app-storage') {
  return idb(factory, name, 'readonly', (store, done) => {
    const all = {};
    const request = store.openCursor();
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) {
        done(all);
        return;
      }
      all[cursor.key] = cursor.value;
      cursor.continue();
    };
  });
}

test('the envelope text keeps its key order and carries snapshots as strings, copied byte for byte', () => {
  const h = started();
  h.edit('a1');
  const inactive = '{"version":5,  "odd spacing":true}';
  h.state.workspaces.items.push({ id: 7, title: 'Other', snapshot: inactive, history: null, io: {} });
  const text = h.ctx.buildAppStorageSnapshot();
  assert.ok(text.startsWith('{"appVersion":4,"activeWorkspaceId":1,"nextWorkspaceId":2,"shared":{"labels":'));
  const parsed = JSON.parse(text);
  same(Object.keys(parsed), ['appVersion', 'activeWorkspaceId', 'nextWorkspaceId', 'shared', 'workspaces']);
  same(Object.keys(parsed.shared), ['labels', 'csvLabels', 'appearance', 'general', 'attributionEvidence']);
  same(Object.keys(parsed.shared.appearance), ['theme', 'fontSize', 'accentColor', 'defaultNodeShape', 'defaultNodeSize']);
  assert.equal(typeof parsed.workspaces[0].snapshot, 'string');
  assert.equal(parsed.workspaces[1].snapshot, inactive);
  same(Object.keys(parsed.workspaces[1]), ['id', 'title', 'snapshot']);
});

test('the workspace list in the envelope is what a plain stringify of its entries writes, after every kind of change', () => {
  const h = started();
  h.edit('a1');
  const items = h.state.workspaces.items;
  items.push({ id: 7, title: 'Other "quoted"\n', snapshot: '{"version":5,"memo":"a\\u0007\\"b"}', history: null, io: {} });
  items.push({ id: 9, title: 'Third', snapshot: snapshotText(['x']), history: null, io: {} });
  const plain = () => JSON.stringify(h.state.workspaces.items.map((r) => ({ id: r.id, title: r.title, snapshot: r.snapshot })));
  const listed = () => JSON.stringify(JSON.parse(h.ctx.buildAppStorageSnapshot()).workspaces);
  const listText = () => {
    const text = h.ctx.buildAppStorageSnapshot();
    return text.slice(text.indexOf(',"workspaces":') + 14, -1);
  };
  const changes = [
    ['nothing', () => {}],
    ['the active workspace edited', () => { h.edit('a2'); }],
    ['an inactive snapshot replaced', () => { items[1].snapshot = snapshotText(['y', 'z']); }],
    ['a title changed', () => { items[2].title = 'Renamed \u2028'; }],
    ['a record replaced by a copy with a new id', () => { items[2] = { ...items[2], id: 11 }; }],
    ['an id changed in place', () => { items[1].id = 13; }],
    ['tabs moved', () => { items.reverse(); }],
    ['a workspace closed', () => { items.splice(1, 1); }],
  ];
  for (const [name, change] of changes) {
    change();
    assert.equal(listText(), plain(), name);
    assert.equal(listText(), plain(), `${name}, built again`);
  }
  assert.equal(listed(), plain());
});

test('a kept entry text is made again whichever way a record gets a new snapshot', () => {
  const h = started();
  h.edit('a1');
  const items = h.state.workspaces.items;
  items.push(h.ctx.createWorkspaceRecord({ id: 7, title: 'Other', snapshot: snapshotText(['p']) }));
  items.push(h.ctx.createWorkspaceRecord({ id: 9, title: 'Third', snapshot: snapshotText(['q']) }));
  const plain = () => JSON.stringify(items.map((r) => ({ id: r.id, title: r.title, snapshot: r.snapshot })));
  const listText = () => {
    const text = h.ctx.buildAppStorageSnapshot();
    return text.slice(text.indexOf(',"workspaces":') + 14, -1);
  };
  const earlier = items[1].snapshot;
  const changes = [
    ['assigned', () => { items[1].snapshot = snapshotText(['r']); }],
    // Same length, one character apart: nothing but the content tells them apart.
    ['replaced by a text of the same length', () => { items[1].snapshot = snapshotText(['s']); }],
    ['put back to an earlier text', () => { items[1].snapshot = earlier; }],
    ['set through Object.assign', () => { Object.assign(items[2], { snapshot: snapshotText(['t', 'u']) }); }],
    ['renamed while inactive', () => { h.ctx.renameWorkspace(9, 'Third renamed'); }],
    ['the active workspace edited and synced', () => { h.edit('a2'); h.ctx.syncActiveWorkspaceRecord(); }],
    ['the active workspace captured for a new generation', () => {
      h.state.transactions = [...h.state.transactions, { id: 'a3' }];
      h.ctx.captureActiveWorkspaceSnapshotForGeneration(h.ctx.bumpPersistenceGeneration());
    }],
    ['redefined as a plain property', () => {
      Object.defineProperty(items[1], 'snapshot', { value: snapshotText(['v']), writable: true, enumerable: true, configurable: true });
    }],
    ['then assigned as a plain property', () => { items[1].snapshot = snapshotText(['w']); }],
    ['deleted and assigned', () => { delete items[2].snapshot; items[2].snapshot = snapshotText(['x']); }],
    ['the record swapped for a spread copy, then assigned', () => {
      items[2] = { ...items[2] };
      listText();
      items[2].snapshot = snapshotText(['y']);
    }],
  ];
  listText();
  for (const [name, change] of changes) {
    change();
    assert.equal(listText(), plain(), name);
    assert.equal(listText(), plain(), `${name}, built again`);
  }
  assert.match(plain(), /Third renamed/);
  assert.match(plain(), /a3/);
});

test('an envelope built again from the same parts is the same text; any changed part shows', () => {
  const h = started();
  h.edit('a1');
  const build = () => h.ctx.buildAppStorageSnapshot();
  const first = build();
  assert.equal(build(), first);
  const changes = [
    ['a label added', () => { h.state.labels = { ...h.state.labels, n1: 'Exchange' }; }, (env) => env.shared.labels.n1 === 'Exchange'],
    ['the next workspace id moved on', () => { h.state.workspaces.nextId += 5; }, (env) => env.nextWorkspaceId === h.state.workspaces.nextId],
    ['the active workspace edited', () => { h.edit('a2'); h.ctx.syncActiveWorkspaceRecord(); },
      (env) => env.workspaces[0].snapshot === h.state.workspaces.items[0].snapshot],
  ];
  let before = build();
  for (const [name, change, shows] of changes) {
    change();
    const after = build();
    assert.notEqual(after, before, name);
    assert.ok(shows(JSON.parse(after)), name);
    assert.equal(build(), after, `${name}, built again`);
    before = after;
  }
});

test('a captured envelope comes with the pieces it was joined from, through cache hits and changes', () => {
  const h = started();
  h.edit('a1');
  const ui = h.state.ui;
  const capture = () => h.ctx.captureAppStorageSnapshotForGeneration(h.ctx.getPersistenceGeneration());
  const paired = (text, name) => {
    assert.ok(Array.isArray(ui.persistenceAppSnapshotPieces), `${name}: pieces kept`);
    assert.equal(ui.persistenceAppSnapshotPieces.join(''), text, name);
  };
  // [what happens before the capture, whether the capture may hand back the text it made last]
  const steps = [
    ['the first capture', () => {}, false],
    ['nothing changed', () => {}, true],
    ['a label added, then the generation moved on', () => { h.state.labels = { ...h.state.labels, n9: 'Mixer' }; h.ctx.bumpPersistenceGeneration(); }, false],
    // Another builder makes a newer envelope; the capture of the same generation still hands back
    // its own text, which must keep its own pieces.
    ['an envelope built elsewhere in between', () => { h.state.labels = { ...h.state.labels, n10: 'Bridge' }; h.ctx.buildAppStorageSnapshot(); }, true],
    ['the active workspace edited', () => { h.edit('a2'); h.ctx.bumpPersistenceGeneration(); }, false],
  ];
  let last = null;
  for (const [name, before, cached] of steps) {
    before();
    const text = capture();
    paired(text, name);
    if (cached) assert.equal(text, last, `${name}: the text made last`);
    else assert.notEqual(text, last, `${name}: a new text`);
    last = text;
  }
  h.ctx.bumpPersistenceGeneration();
  assert.equal(ui.persistenceAppSnapshotPieces, null, 'dropped with the text it belongs to');
});

test('blank envelopes and empty workspace snapshots', () => {
  const { ctx } = started();
  const blank = JSON.parse(ctx.buildBlankInvestigationSnapshot('Big Case #4'));
  assert.equal(blank.activeWorkspaceId, 1);
  assert.equal(blank.nextWorkspaceId, 2);
  same(blank.workspaces.map((w) => [w.id, w.title]), [[1, 'Workspace 1']]);
  const snapshot = JSON.parse(blank.workspaces[0].snapshot);
  assert.equal(snapshot.projectName, 'big-case-4.json');
  same(Object.keys(snapshot).slice(0, 6), ['version', 'projectName', 'settings', 'datasets', 'transactions', 'csvLabels']);
  same(snapshot.view, { scale: 1, panX: 0, panY: 0 });
  assert.equal(JSON.parse(JSON.parse(ctx.buildBlankInvestigationSnapshot('')).workspaces[0].snapshot).projectName, 'workspace-1.json');
  assert.equal(JSON.parse(ctx.createEmptyWorkspaceSnapshot()).projectName, 'tavlo-project.json');
});

test('migration of stored app states', () => {
  const { ctx } = started();
  assert.equal(ctx.migratePersistedAppStatePayload([]), null);
  assert.equal(ctx.migratePersistedAppStatePayload({ version: 5, transactions: [] }), null, 'a bare project document');
  const old = ctx.migratePersistedAppStatePayload({ appVersion: 'abc', shared: { labels: { a: ' x ' } }, nextWorkspaceId: 0 });
  assert.equal(old.appVersion, 4);
  same(old.shared.labels, { a: 'x' });
  same(old.workspaces, []);
  assert.equal(old.nextWorkspaceId, 1);
  const emptyLedger = { schemaVersion: 2, versions: {}, verification: {}, subjects: {}, selectionHistory: { undoOperations: [], redoOperations: [] } };
  same(old.shared.attributionEvidence, emptyLedger);
  const v3 = ctx.migratePersistedAppStatePayload({ appVersion: 3, shared: { attributionEvidence: { junk: 1 } }, workspaces: [] });
  same(v3.shared.attributionEvidence, emptyLedger);
  assert.throws(() => ctx.migratePersistedAppStatePayload({ appVersion: 5 }), (error) =>
    error.code === 'PROJECT_VERSION_UNSUPPORTED' && /Unsupported persisted workspace version: 5/.test(error.message));
});

test('normalisation, strict and forgiving', () => {
  const { ctx } = started();
  const good = (id, ids = []) => ({ id, title: `W${id}`, snapshot: snapshotText(ids) });
  const hundred = Array.from({ length: 100 }, (_, i) => good(i + 1));
  assert.equal(ctx.normalizePersistedAppStatePayload(envelope(hundred)).parsed.workspaces.length, 100);
  assert.throws(() => ctx.normalizePersistedAppStatePayload(envelope([...hundred, good(101)])), /^Error: Too many persisted workspaces \(101\)\.$/);

  const cases = [
    // [name, workspaces, extra, strict: error or null, forgiving check]
    ['ids 3 and 7 raise the next id', [good(3), good(7)], { nextWorkspaceId: 2, activeWorkspaceId: 7 }, null,
      (r) => { assert.equal(r.parsed.nextWorkspaceId, 8); assert.equal(r.parsed.activeWorkspaceId, 7); }],
    ['an unknown active id', [good(3), good(7)], { activeWorkspaceId: 9 }, /unknown active Workspace/,
      (r) => assert.equal(r.parsed.activeWorkspaceId, 3)],
    ['repeated ids get fresh ones', [good(2, ['a']), good(2, ['b']), good(5)], {}, /duplicate or invalid Workspace identities/,
      (r) => same(r.parsed.workspaces.map((w) => w.id), [2, 6, 5])],
    ['no workspace', [], {}, /does not contain a Workspace/,
      (r) => same(r.parsed.workspaces.map((w) => [w.id, w.title]), [[1, 'Workspace 1']])],
    ['a snapshot that is not JSON', [good(1), { id: 2, title: 'Case', snapshot: '{oops', projectFileName: 'case.json' }], {},
      /Error: Case: workspace snapshot was repaired because it could not be restored \(/,
      (r) => {
        assert.equal(r.warnings.length, 1);
        assert.match(r.warnings[0], /^Case: workspace snapshot was repaired because it could not be restored \(.+\)\.$/);
        assert.equal(JSON.parse(r.parsed.workspaces[1].snapshot).projectName, 'case.json');
      }],
    ['a missing snapshot', [{ id: 1, title: '' }], {}, /Error: Workspace 1: workspace snapshot was missing and has been reset\.$/,
      (r) => assert.equal(r.parsed.workspaces[0].title, 'Workspace 1')],
  ];
  for (const [name, workspaces, extra, strictError, check] of cases) {
    const raw = envelope(workspaces, extra);
    check(ctx.normalizePersistedAppStatePayload(JSON.parse(JSON.stringify(raw)), { strict: false }));
    const strict = () => ctx.normalizePersistedAppStatePayload(JSON.parse(JSON.stringify(raw)), { strict: true });
    if (strictError) assert.throws(strict, strictError, name);
    else strict();
  }
});

test('two changes within 100 ms give one write; a change during a write gives exactly one more', async () => {
  const h = started();
  const counts = () => h.ctx.getPersistenceOperationCounts();
  h.edit('a1');
  h.clock.advance(50);
  h.edit('a2');
  h.clock.advance(50);
  assert.equal(h.state.ui.persistingAppSnapshot, true, 'one write is running');
  // While it runs, two more changes: one more write afterwards, with the newest text.
  h.edit('a3');
  h.clock.advance(100);
  h.edit('a4');
  h.clock.advance(100);
  await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: 'writer to finish' });
  const stored = await readAll(h.indexedDB);
  assert.match(stored.latest.snapshot, /\\"a4\\"/);
  assert.match(stored.backup.snapshot, /\\"a2\\"/, 'the previous latest moved to backup');
  assert.equal(stored.latest.version, 4);
  assert.ok(!Number.isNaN(Date.parse(stored.latest.persistedAt)));
  assert.equal(counts().appPersistenceWrites, 2);
  assert.equal(h.state.ui.lastPersistedAppSnapshot, stored.latest.snapshot);
  h.clock.advance(1000);
  assert.equal(h.clock.pending(), 0);
});

test('a write falling due before the frame of the last action waits for that frame, but not forever', async () => {
  const idle = [];
  const cases = [
    ['the frame comes', 60, true],
    ['no frame comes (a hidden page)', null, true],
    ['the frame comes, then an idle moment', 60, true, { requestIdleCallback: (callback) => idle.push(callback) }],
  ];
  for (const [name, frameAfterMs, expectWrite, globals] of cases) {
    const h = started(globals ? { globals } : undefined);
    const writes = () => h.ctx.getPersistenceOperationCounts().appPersistenceWrites;
    const before = writes();
    h.edit('a1');
    h.state.ui.renderPending = true;
    h.clock.advance(100);
    assert.equal(h.state.ui.persistingAppSnapshot, false, `${name}: nothing written while the frame is to come`);
    assert.notEqual(h.state.ui.persistedAppSnapshotTimerId, null, `${name}: the write is still coming`);
    if (frameAfterMs !== null) {
      h.clock.advance(frameAfterMs);
      assert.equal(h.state.ui.persistingAppSnapshot, false, name);
      h.state.ui.renderPending = false;
      h.clock.advance(20);
      if (globals) {
        assert.equal(h.state.ui.persistingAppSnapshot, false, `${name}: waits for the idle moment`);
        assert.equal(idle.length, 1, name);
        idle.shift()();
      }
    } else {
      h.clock.advance(1000);
    }
    assert.equal(h.state.ui.persistingAppSnapshot, expectWrite, `${name}: the write started`);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: `${name}: writer to finish` });
    assert.equal(writes(), before + 1, name);
    assert.match((await readAll(h.indexedDB)).latest.snapshot, /\\"a1\\"/, name);
    h.state.ui.renderPending = false;
  }
});

test('a write falling due right after a drawn frame starts only after the next frame callback', async () => {
  // [name, frames come]: a hidden page draws none, and the write still starts within the wait's bound.
  for (const [name, framesCome] of [['frames come', true], ['no frame comes (a hidden page)', false]]) {
    const frames = [];
    const h = started({ globals: { requestAnimationFrame: (callback) => frames.push(callback), cancelAnimationFrame: () => {} } });
    const writes = () => h.ctx.getPersistenceOperationCounts().appPersistenceWrites;
    const before = writes();
    h.edit('a1');
    h.clock.advance(100);
    assert.equal(h.state.ui.persistingAppSnapshot, false, `${name}: nothing written before a frame callback`);
    if (framesCome) {
      // A frame whose graph frame is still to come, then the one after it.
      h.state.ui.renderPending = true;
      for (const callback of frames.splice(0)) callback(0);
      h.clock.advance(0);
      assert.equal(h.state.ui.persistingAppSnapshot, false, `${name}: not while the graph frame is still to come`);
      // The graph frame may have been drawn in this very frame, before the write's callback.
      h.state.ui.renderPending = false;
      for (const callback of frames.splice(0)) callback(0);
      h.clock.advance(0);
      assert.equal(h.state.ui.persistingAppSnapshot, false, `${name}: not in the frame that drew the graph frame`);
      for (const callback of frames.splice(0)) callback(0);
      h.clock.advance(0);
    } else {
      h.clock.advance(1000);
    }
    assert.equal(h.state.ui.persistingAppSnapshot, true, `${name}: the write started`);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: `${name}: writer to finish` });
    assert.equal(writes(), before + 1, name);
    assert.match((await readAll(h.indexedDB)).latest.snapshot, /\\"a1\\"/, name);
  }
});

test('work held for the frame out runs a frame after the drawn one, after a later input\'s frame too, or at the bound', () => {
  // Each step: 'pending' / 'drawn' set whether a graph frame is still to come, 'frame' runs the
  // frame callbacks, 'task' runs the tasks due now, 'bound' lets the wait's bound pass; the
  // number is how often the work ran by then.
  const cases = [
    ['nothing to come when asked', [['frame', 0], ['task', 1]]],
    ['drawn in the frame whose callbacks find it gone', [['pending', 0], ['frame', 0], ['drawn', 0], ['frame', 0], ['task', 0], ['frame', 0], ['task', 1]]],
    ['an input between the callback and the task', [['frame', 0], ['pending', 0], ['task', 0], ['frame', 0], ['drawn', 0], ['frame', 0], ['frame', 0], ['task', 1]]],
    ['no frames come (a hidden page)', [['pending', 0], ['task', 0], ['bound', 1]]],
  ];
  for (const [name, steps] of cases) {
    const frames = [];
    const h = started({ globals: { requestAnimationFrame: (callback) => frames.push(callback), cancelAnimationFrame: () => {} } });
    let ran = 0;
    h.ctx.afterGraphFrameIsOut(() => { ran += 1; }, 400);
    for (const [step, expected] of steps) {
      if (step === 'pending') h.state.ui.renderPending = true;
      else if (step === 'drawn') h.state.ui.renderPending = false;
      else if (step === 'frame') for (const callback of frames.splice(0)) callback(0);
      else if (step === 'task') h.clock.advance(0);
      else h.clock.advance(400);
      assert.equal(ran, expected, `${name}: after ${step}`);
    }
    h.clock.advance(1000);
    assert.equal(ran, 1, `${name}: the work ran once`);
  }
});

test('IndexedDB failing: the text goes to local storage; both failing keeps it pending', async () => {
  const broken = { open() { throw new Error('blocked'); } };
  const warn = console.warn;
  console.warn = () => {};
  try {
    const h = started({ indexedDB: broken });
    h.edit('a1');
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: 'writer' });
    assert.match(h.localStorage.getItem('tavlo.project.v2'), /\\"a1\\"/);
    h.localStorage.failWrites(true);
    h.edit('a2');
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: 'writer' });
    assert.match(h.state.ui.pendingPersistedAppSnapshot, /\\"a2\\"/, 'kept for the next queue call');
  } finally {
    console.warn = warn;
  }
});

test('during a pending recovery decision a refused change never reaches IndexedDB', async () => {
  const h = started({ globals: { isDesktopInvestigationRuntime: () => true, markInvestigationDirty: () => false } });
  h.state.ui.pendingInvestigationRecovery = { path: '/x' };
  h.edit('a1');
  assert.equal(h.clock.pending(), 0);
  same(h.state.transactions, [{ id: 'a1' }], 'the change stays in memory');
});

async function restoredPage(setup, options = {}) {
  const factory = new IDBFactory();
  const storage = createMapStorage();
  await setup(factory, storage);
  const h = createWorkspacePage({ indexedDB: factory, localStorage: storage, ...options });
  await h.ctx.loadFromLocalStorage();
  h.ctx.ensureWorkspaceState();
  return h;
}

// Device preferences as the settings dialog stores them in local storage.
const devicePrefs = (storage, general) => storage.setItem('tavlo.device-preferences.v1', JSON.stringify({ version: 1, general }));

const record = (text, persistedAt = '2026-01-01T00:00:00.000Z') => ({ version: 4, persistedAt, snapshot: text });

test('start-up restore: order, ids, launch setting and messages', async () => {
  const three = envelope([
    { id: 3, title: 'Three', snapshot: snapshotText(['c']) },
    { id: 1, title: 'One', snapshot: snapshotText(['a']) },
    { id: 2, title: 'Two', snapshot: snapshotText([]) },
  ], { activeWorkspaceId: 1, nextWorkspaceId: 4 });

  let h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(JSON.stringify(three)) }));
  same(h.state.workspaces.items.map((r) => r.title), ['Three', 'One', 'Two'], 'the stored tab order stays');
  assert.equal(h.state.workspaces.activeId, 1);
  same(h.state.transactions, [{ id: 'a' }]);
  assert.equal(lastStatus(h), 'Restored previous workspaces.');

  // The launch settings are the device's: a stored set's own copy never overrides them.
  const first = JSON.parse(JSON.stringify(three));
  first.shared.general = { defaultWorkspaceOnLaunch: 'first' };
  h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(JSON.stringify(first)) }));
  assert.equal(h.state.workspaces.activeId, 1, 'the stored set does not choose the launch tab');
  h = await restoredPage(async (f, s) => {
    await putRecords(f, 'tavlo-app-storage', { latest: record(JSON.stringify(three)) });
    devicePrefs(s, { defaultWorkspaceOnLaunch: 'first' });
  });
  assert.equal(h.state.workspaces.activeId, 3, 'first takes the first tab');

  // "new" reuses an untouched empty workspace instead of adding one on every start.
  const fresh = JSON.parse(JSON.stringify(three));
  const launchNew = (text) => async (f, s) => {
    await putRecords(f, 'tavlo-app-storage', { latest: record(text) });
    devicePrefs(s, { defaultWorkspaceOnLaunch: 'new' });
  };
  h = await restoredPage(launchNew(JSON.stringify(fresh)));
  assert.equal(h.state.workspaces.items.length, 3);
  assert.equal(h.state.workspaces.activeId, 2);
  fresh.workspaces[2].snapshot = snapshotText(['b']);
  h = await restoredPage(launchNew(JSON.stringify(fresh)));
  same(h.state.workspaces.items.map((r) => r.title), ['Three', 'One', 'Two', 'Workspace 1']);
  assert.equal(h.state.workspaces.activeId, 4);

  const repaired = envelope([{ id: 1, title: 'One', snapshot: '{bad' }, { id: 1, title: 'Again', snapshot: snapshotText(['z']) }]);
  h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(JSON.stringify(repaired)) }));
  assert.equal(lastStatus(h), 'Restored previous workspaces with repairs (1).');
  same(h.state.workspaces.items.map((r) => r.id), [1, 2], 'a repeated id gets a fresh one');

  // Restoring the last tab off: the stored workspaces all come back and a new empty one is active
  // beside them (an untouched empty one is reused); the notice gets past the toast filter.
  const off = JSON.parse(JSON.stringify(fresh));
  const restoreOff = (text) => async (f, s) => {
    await putRecords(f, 'tavlo-app-storage', { latest: record(text) });
    devicePrefs(s, { restorePreviousWorkspace: false });
  };
  h = await restoredPage(restoreOff(JSON.stringify(off)));
  const notice = h.statuses[h.statuses.length - 1];
  assert.equal(notice.message, 'Started a new workspace. Previous workspace restore is disabled.');
  assert.equal(notice.options.force, true);
  same(h.state.workspaces.items.map((r) => r.title), ['Three', 'One', 'Two', 'Workspace 1']);
  assert.equal(h.state.workspaces.activeId, 4);
  same(h.state.transactions, []);
  same(h.state.workspaces.items.map((r) => JSON.parse(r.snapshot).transactions.map((tx) => tx.id)), [['c'], ['a'], ['b'], []]);
  off.workspaces[2].snapshot = snapshotText([]);
  h = await restoredPage(restoreOff(JSON.stringify(off)));
  same(h.state.workspaces.items.map((r) => r.title), ['Three', 'One', 'Two']);
  assert.equal(h.state.workspaces.activeId, 2);
  assert.equal(lastStatus(h), 'Started a new workspace. Previous workspace restore is disabled.');

  h = await restoredPage((f, s) => s.setItem('coin-route-plotter.local-project.v1', snapshotText(['p'], 'case_file.json')));
  assert.equal(lastStatus(h), 'Restored previous local project.');
  same(h.state.transactions, [{ id: 'p' }]);
  assert.equal(h.state.workspaces.items[0].title, 'case file');
});

test('a restore that fails never loses the stored text', async () => {
  const good = JSON.stringify(envelope([{ id: 1, title: 'Good', snapshot: snapshotText(['g']) }]));
  const newer = JSON.stringify({ ...envelope([]), appVersion: 5 });
  const tooMany = JSON.stringify(envelope(Array.from({ length: 101 }, (_, i) => ({ id: i + 1, title: 'x', snapshot: snapshotText([]) }))));

  for (const bad of [newer, tooMany, '{"appVersion":4,']) {
    const h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(bad), backup: record(good) }));
    same(h.state.transactions, [{ id: 'g' }], 'the backup is restored');
    assert.match(lastStatus(h), /^Could not restore local project: .+ Restored the backup copy instead\. The stored copy was set aside in quarantine/);
    const stored = await readAll(h.indexedDB);
    const quarantined = Object.keys(stored).filter((key) => key.startsWith('quarantine:'));
    assert.equal(quarantined.length, 1);
    assert.equal(stored[quarantined[0]].snapshot, bad);
    // The writer that runs next rotates "latest" away; the quarantined copy stays.
    h.edit('after');
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: 'writer' });
    const after = await readAll(h.indexedDB);
    assert.equal(after[quarantined[0]].snapshot, bad);
  }

  // Nothing restorable at all: the page starts empty, the text is kept.
  const h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(newer) }));
  assert.match(lastStatus(h), /^Could not restore local project: Unsupported persisted workspace version: 5 The stored copy was set aside/);
  same(h.state.transactions, []);
});

test('a restore that throws part-way keeps the stored text from the writes that follow', async () => {
  const good = JSON.stringify(envelope([{ id: 1, title: 'Good', snapshot: snapshotText(['g']) }]));
  let broken = true;
  const h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(good), backup: record(good) }), {
    globals: { loadDevicePreferences: () => { if (broken) throw new Error('Preferences unreadable.'); return null; } },
  });
  broken = false;
  assert.match(lastStatus(h), /^Could not restore local project: Preferences unreadable\. The stored copy was set aside in quarantine/);
  // Two writes rotate both slots; the quarantined copy still holds the stored workspaces.
  for (const id of ['x', 'y']) {
    h.edit(id);
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot, { message: 'writer' });
  }
  const stored = await readAll(h.indexedDB);
  assert.doesNotMatch(stored.backup.snapshot, /\\"g\\"/);
  const quarantined = Object.keys(stored).filter((key) => key.startsWith('quarantine:'));
  same(quarantined.map((key) => stored[key].snapshot), [good]);
});

test('the local-storage fallback wins only when it is newer; the legacy database is copied forward', async () => {
  const text = (id) => JSON.stringify(envelope([{ id: 1, title: 'W', snapshot: snapshotText([id]) }]));
  let h = await restoredPage(async (f, s) => {
    await putRecords(f, 'tavlo-app-storage', { latest: record(text('idb'), '2026-01-01T00:00:00.000Z') });
    s.setItem('tavlo.project.v2', text('local'));
    s.setItem('tavlo.project.v2.persisted-at', '2026-02-01T00:00:00.000Z');
  });
  same(h.state.transactions, [{ id: 'local' }]);

  h = await restoredPage(async (f, s) => {
    await putRecords(f, 'tavlo-app-storage', { latest: record(text('idb'), '2026-03-01T00:00:00.000Z') });
    s.setItem('tavlo.project.v2', text('local'));
    s.setItem('tavlo.project.v2.persisted-at', '2026-02-01T00:00:00.000Z');
  });
  same(h.state.transactions, [{ id: 'idb' }]);

  h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { backup: record(text('backup')) }));
  same(h.state.transactions, [{ id: 'backup' }], 'an empty latest falls back to backup');

  h = await restoredPage((f) => putRecords(f, 'coin-route-plotter-app-storage', { latest: text('legacy') }));
  same(h.state.transactions, [{ id: 'legacy' }]);
  assert.match((await readAll(h.indexedDB)).latest.snapshot, /\\"legacy\\"/, 'copied forward');
});

test('stored device preferences are normalised the way the settings dialog does', async () => {
  const env = JSON.stringify(envelope([{ id: 1, title: 'W', snapshot: snapshotText(['a']) }]));
  const rows = [
    { stored: { general: { autoSaveWorkspace: 'no' } }, key: 'autoSaveWorkspace', want: true },
    { stored: { general: { autoSaveWorkspace: false } }, key: 'autoSaveWorkspace', want: false },
    { stored: { general: { defaultWorkspaceOnLaunch: 'FIRST' } }, key: 'defaultWorkspaceOnLaunch', want: 'first' },
    { stored: { general: { defaultWorkspaceOnLaunch: 'middle' } }, key: 'defaultWorkspaceOnLaunch', want: 'last-opened' },
    { stored: { appearance: { theme: 'Dark' } }, key: 'theme', want: 'dark' },
    { stored: { appearance: { theme: 'sepia' } }, key: 'theme', want: 'light' },
  ];
  for (const row of rows) {
    const h = await restoredPage(async (f, s) => {
      await putRecords(f, 'tavlo-app-storage', { latest: record(env) });
      s.setItem('tavlo.device-preferences.v1', JSON.stringify({ version: 1, ...row.stored }));
    });
    assert.equal(h.state.settings[row.key], row.want, JSON.stringify(row.stored));
  }
});

test('the restore takes device appearance over the envelope and keeps shared labels', async () => {
  const env = envelope([{ id: 1, title: 'W', snapshot: snapshotText(['a']) }]);
  env.shared.appearance = { theme: 'light' };
  env.shared.labels = { 'bitcoin:x': 'Exchange' };
  const h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(JSON.stringify(env)) }), {
    globals: { loadDevicePreferences: () => ({ appearance: { theme: 'dark' }, general: { autoSaveWorkspace: false } }) },
  });
  assert.equal(h.state.settings.theme, 'dark');
  assert.equal(h.state.settings.autoSaveWorkspace, false);
  same(h.state.labels, { 'bitcoin:x': 'Exchange' });
});

test('an opened investigation keeps its workspaces even when restoring previous workspaces is off', () => {
  const h = createWorkspacePage({ globals: { loadDevicePreferences: () => ({ general: { restorePreviousWorkspace: false } }) } });
  const env = envelope([
    { id: 1, title: 'One', snapshot: snapshotText(['a']) },
    { id: 2, title: 'Two', snapshot: snapshotText(['b']) },
  ], { activeWorkspaceId: 2 });
  const result = h.ctx.restoreAppStateFromStorage(env);
  same(h.state.workspaces.items.map((r) => r.title), ['One', 'Two']);
  assert.equal(h.state.workspaces.activeId, 1, 'the first tab opens instead of the last active one');
  same(h.state.transactions, [{ id: 'a' }]);
  assert.notEqual(result.startedNewWorkspace, true);
  // The browser start-up alone opens a new workspace, beside the stored ones.
  const fresh = h.ctx.restoreAppStateFromStorage(env, { freshStartAllowed: true });
  assert.equal(fresh.startedNewWorkspace, true);
  same(h.state.workspaces.items.map((r) => r.title), ['One', 'Two', 'Workspace 1']);
  assert.equal(h.state.workspaces.activeId, 3);
  same(h.state.transactions, [], 'nothing of the live workspace is carried into the fresh one');
});

test('a change still waiting for its write is kept in local storage when the page goes away', async () => {
  const h = started();
  assert.equal(h.ctx.persistAppSnapshotBeforeUnload(), false, 'nothing pending, nothing written');
  h.edit('late');
  assert.equal(h.ctx.persistAppSnapshotBeforeUnload(), true);
  // The next start finds IndexedDB empty but the local copy newer, and restores it.
  const next = createWorkspacePage({ indexedDB: h.indexedDB, localStorage: h.localStorage });
  await next.ctx.loadFromLocalStorage();
  same(next.state.transactions, [{ id: 'late' }]);
});

test('the "new" launch setting adds no 101st workspace', () => {
  const h = createWorkspacePage({ globals: { loadDevicePreferences: () => ({ general: { defaultWorkspaceOnLaunch: 'new' } }) } });
  const full = envelope(Array.from({ length: 100 }, (_, i) => ({ id: i + 1, title: `W${i + 1}`, snapshot: snapshotText([`t${i}`]) })), { activeWorkspaceId: 7 });
  h.ctx.restoreAppStateFromStorage(full);
  assert.equal(h.state.workspaces.items.length, 100);
  assert.equal(h.state.workspaces.activeId, 7, 'the stored active workspace opens instead');
  assert.match(lastStatus(h), /at most 100 workspaces/);
});

test('each write moves the text it replaces to backup, from the stored restore on', async () => {
  const text = (id) => JSON.stringify(envelope([{ id: 1, title: 'W', snapshot: snapshotText([id]) }]));
  const h = await restoredPage((f) => putRecords(f, 'tavlo-app-storage', { latest: record(text('stored')), backup: record(text('older')) }));
  same(h.state.transactions, [{ id: 'stored' }]);
  const ids = (slot) => JSON.parse(JSON.parse(slot.snapshot).workspaces[0].snapshot).transactions.map((tx) => tx.id);
  const rows = [
    { edit: 'x', latest: ['stored', 'x'], backup: ['stored'] },
    { edit: 'y', latest: ['stored', 'x', 'y'], backup: ['stored', 'x'] },
  ];
  for (const row of rows) {
    h.edit(row.edit);
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot && !h.state.ui.pendingPersistedAppSnapshot, { message: 'writer' });
    const stored = await readAll(h.indexedDB);
    same(ids(stored.latest), row.latest, `after ${row.edit}: latest`);
    same(ids(stored.backup), row.backup, `after ${row.edit}: backup`);
  }
});

// Stands in for the entry-text worker: holds each message until `reply` answers it. Its text
// differs from JSON.stringify's by one harmless space, so the stored text shows whose text it is.
function workerStandIn() {
  const posted = [];
  class FakeWorker {
    constructor(url) {
      // Only the entry-text worker is stood in for; the store writer is not available here.
      if (url !== 'workspaces/entry-text-worker.js') throw new Error('no such worker');
      this.url = url;
    }
    postMessage(data) { posted.push({ worker: this, data }); }
    terminate() {}
  }
  const reply = () => {
    const { worker, data } = posted.shift();
    const text = JSON.stringify({ id: data.id, title: data.title, snapshot: data.snapshot }).replace('"title":', '"title": ');
    worker.onmessage({ data: { ok: true, text } });
  };
  return { FakeWorker, posted, reply };
}

test('a large active snapshot is escaped into the envelope by a worker', async () => {
  const worker = workerStandIn();
  const h = started({ globals: { Worker: worker.FakeWorker } });
  const big = `"quoted" \\ ${'x'.repeat(1024 * 1024)}`;
  const entryOf = (text) => JSON.parse(text).workspaces[0];
  const write = async () => {
    await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
    return (await readAll(h.indexedDB)).latest.snapshot;
  };

  h.edit('big');
  h.state.transactions[0].memo = big;
  h.ctx.commitStateChange({});
  h.clock.advance(100);
  assert.equal(worker.posted.length, 1, 'the entry went to the worker');
  assert.equal(worker.posted[0].worker.url, 'workspaces/entry-text-worker.js');
  worker.reply();
  let stored = await write();
  assert.match(stored, /"title": "/, "the worker's text is the one stored");
  assert.equal(JSON.parse(entryOf(stored).snapshot).transactions[0].memo, big);

  // A change while the worker runs joins the same write, and a page leaving meanwhile keeps it;
  // the worker's text, now of an older snapshot, is not used.
  h.edit('late');
  h.clock.advance(100);
  h.edit('later');
  h.clock.advance(100);
  assert.equal(worker.posted.length, 1, 'one write is prepared at a time');
  assert.equal(h.ctx.persistAppSnapshotBeforeUnload(), true);
  assert.match(h.localStorage.getItem('tavlo.project.v2'), /\\"later\\"/);
  worker.reply();
  stored = await write();
  assert.doesNotMatch(stored, /"title": "/);
  assert.equal(stored, h.ctx.buildAppStorageSnapshot());
  same(JSON.parse(entryOf(stored).snapshot).transactions.map((tx) => tx.id), ['big', 'late', 'later']);
});

test('without a worker, or with one that fails, the envelope is built on the page as before', async () => {
  const failing = class { postMessage() { this.onerror({ preventDefault() {} }); } terminate() {} };
  for (const Worker of [undefined, failing]) {
    const h = started({ globals: Worker ? { Worker } : {} });
    h.edit('a');
    h.state.transactions[0].memo = 'x'.repeat(1024 * 1024);
    h.ctx.commitStateChange({});
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
    assert.equal((await readAll(h.indexedDB)).latest.snapshot, h.ctx.buildAppStorageSnapshot());
  }
});

test('an entry whose snapshot has escaped pieces is spliced from them, byte for byte a plain stringify', async () => {
  // Stands in for the pieces of the last snapshot written: every snapshot but one has them.
  const unknown = '{"version":5,"memo":"no pieces"}';
  const asked = [];
  let workers = 0;
  const Worker = class {
    constructor(url) { if (url === 'workspaces/entry-text-worker.js') workers += 1; }
    postMessage() { this.onerror({ preventDefault() {} }); }
    terminate() {}
  };
  const h = started({
    globals: {
      Worker,
      escapedSnapshotTextFromParts: (text) => {
        asked.push(text);
        return text === unknown ? null : JSON.stringify(text).slice(1, -1);
      },
    },
  });
  h.edit('a1');
  const items = h.state.workspaces.items;
  const odd = '{"version":5,"memo":"tab\t \"q\" \\ \u2028 \ud83d\ude00 \ud800"}';
  items.push({ id: 7, title: 'Other "quoted"\n', snapshot: odd, history: null, io: {} });
  items.push({ id: 'w-9', title: 'Third', snapshot: unknown, history: null, io: {} });
  items.push({ id: null, title: 'No id', snapshot: odd, history: null, io: {} });
  const plain = () => JSON.stringify(h.state.workspaces.items.map((r) => ({ id: r.id, title: r.title, snapshot: r.snapshot })));
  const text = h.ctx.buildAppStorageSnapshot();
  assert.equal(text.slice(text.indexOf(',"workspaces":') + 14, -1), plain());
  assert.equal(asked.length, 3, 'asked for every entry with a plain id and title');

  // A large active snapshot with pieces goes to IndexedDB without a worker.
  h.edit('big');
  h.state.transactions[0].memo = 'x'.repeat(1024 * 1024);
  h.ctx.commitStateChange({});
  h.clock.advance(100);
  await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
  assert.equal(workers, 0);
  const stored = (await readAll(h.indexedDB)).latest.snapshot;
  assert.equal(stored, h.ctx.buildAppStorageSnapshot());
  assert.equal(JSON.parse(JSON.parse(stored).workspaces[0].snapshot).transactions[0].memo.length, 1024 * 1024);
});

// Runs the real store-writer script in its own context on the page's fake IndexedDB, messages
// crossing asynchronously as between threads. `drop` loses the part with that index on the way.
function writerWorkerStandIn(indexedDB, { drop = -1 } = {}) {
  const vm = require('node:vm');
  const fs = require('node:fs');
  const path = require('node:path');
  const source = fs.readFileSync(path.join(__dirname, '../../frontend/workspaces/app-storage-writer.js'), 'utf8');
  const log = { workers: 0, parts: 0, chars: 0 };
  class WriterWorker {
    constructor(url) {
      if (url !== 'workspaces/app-storage-writer.js') throw new Error('no such worker');
      log.workers += 1;
      const self = { postMessage: (data) => setImmediate(() => this.onmessage && this.onmessage({ data })) };
      this.context = vm.createContext({ self, indexedDB, Promise, Error, String });
      vm.runInContext(source, this.context);
      this.self = self;
    }
    postMessage(data) {
      if (data.type === 'part' && log.parts++ === drop) return;
      if (data.type === 'part') log.chars += data.text.length;
      if (data.type === 'pieces') for (const text of data.texts) log.chars += text.length;
      const copy = structuredClone(data);
      setImmediate(() => this.self.onmessage({ data: copy }));
    }
    terminate() {}
  }
  return { WriterWorker, log };
}

test('a large app state is stored by the writer worker exactly as the page stores it, backup included', async () => {
  const big = `"q" \\ \u2028 \ud800 ${'x'.repeat(1200 * 1024)}`;
  const run = async (Worker, indexedDB) => {
    const h = started({ indexedDB, globals: Worker ? { Worker } : {} });
    const stored = [];
    for (const edit of ['a', 'b', 'c']) {
      h.edit(edit);
      h.state.transactions[0].memo = `${edit} ${big}`;
      h.ctx.commitStateChange({});
      h.clock.advance(100);
      await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
      const { latest, backup } = await readAll(h.indexedDB);
      assert.equal(latest.snapshot, h.ctx.buildAppStorageSnapshot(), `after ${edit}: latest is the page's text`);
      stored.push({ latest: latest.snapshot, backup: backup ? backup.snapshot : null, versions: [latest.version, backup && backup.version] });
    }
    return { h, stored };
  };
  const plain = await run(null);
  const factory = new IDBFactory();
  const writer = writerWorkerStandIn(factory);
  const viaWorker = await run(writer.WriterWorker, factory);
  assert.ok(writer.log.workers === 1 && writer.log.parts > 6, 'the writes went through one kept worker, in parts');
  for (let i = 0; i < 3; i += 1) {
    const a = plain.stored[i];
    const b = viaWorker.stored[i];
    assert.equal(b.latest.length, a.latest.length);
    assert.equal(JSON.parse(b.latest).workspaces.length, JSON.parse(a.latest).workspaces.length);
    assert.deepEqual(b.versions, a.versions);
    assert.equal(b.backup === null, a.backup === null, `write ${i}: a backup exactly when the page writes one`);
    if (i > 0) assert.equal(b.backup, viaWorker.stored[i - 1].latest, `write ${i}: the replaced text moves to backup`);
  }
});

test('the kept writer worker is sent only the pieces that changed, and stores the whole text', async () => {
  const factory = new IDBFactory();
  const writer = writerWorkerStandIn(factory);
  // The escaped snapshot in pieces of one record each, as the real writer keeps them.
  const escapedSnapshotPiecesFromParts = (text) => JSON.stringify(text).slice(1, -1).split(/(?=\{\\"id\\":)/);
  const h = started({ indexedDB: factory, globals: { Worker: writer.WriterWorker, escapedSnapshotPiecesFromParts } });
  const write = async () => {
    h.ctx.commitStateChange({});
    h.clock.advance(100);
    await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
    const { latest } = await readAll(factory);
    assert.equal(latest.snapshot, h.ctx.buildAppStorageSnapshot(), 'latest is the page\'s text');
    return latest.snapshot;
  };
  h.edit('a');
  const records = h.state.transactions;
  const model = JSON.parse(JSON.stringify(records[0]));
  // Many records with long memos, so the text spans many kept pieces.
  for (let i = 0; i < 600; i += 1) records.push({ ...model, id: `bulk-${i}`, memo: `${i} ${'m'.repeat(3000)}` });
  const first = await write();
  const sentFirst = writer.log.chars;
  assert.ok(sentFirst >= first.length * 0.9, 'the first write sends the text');
  // One record changed in the middle, one position: only their pieces travel.
  const rows = [
    (s) => { s.transactions[300] = { ...s.transactions[300], memo: 'changed' }; },
    (s) => { s.nodePositions[Object.keys(s.nodePositions)[0] || 'x'] = { x: 3, y: 4 }; },
    (s) => { s.transactions.splice(10, 1); },
  ];
  for (const [i, change] of rows.entries()) {
    const before = writer.log.chars;
    change(h.state);
    const text = await write();
    const sent = writer.log.chars - before;
    if (i < 2) assert.ok(sent < text.length / 5, `change ${i + 1}: ${sent} of ${text.length} characters sent`);
  }
  assert.equal(writer.log.workers, 1);
});

test('a writer worker that loses a part leaves the write to the page, and nothing is lost', async () => {
  const factory = new IDBFactory();
  const writer = writerWorkerStandIn(factory, { drop: 1 });
  const h = started({ indexedDB: factory, globals: { Worker: writer.WriterWorker } });
  h.edit('kept');
  h.state.transactions[0].memo = 'y'.repeat(1200 * 1024);
  h.ctx.commitStateChange({});
  h.clock.advance(100);
  await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'writer' });
  assert.equal(writer.log.workers, 1);
  const { latest } = await readAll(factory);
  assert.equal(latest.snapshot, h.ctx.buildAppStorageSnapshot());
  assert.ok(latest.snapshot.includes('kept'));
  // The next write goes to a new worker, which holds nothing: it is sent the whole text.
  h.edit('after');
  h.ctx.commitStateChange({});
  h.clock.advance(100);
  await waitFor(() => !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null, { message: 'second writer' });
  assert.equal(writer.log.workers, 2);
  assert.equal((await readAll(factory)).latest.snapshot, h.ctx.buildAppStorageSnapshot());
});

test('a page going away while the writer worker still has its parts keeps the change, and the next start restores it', async () => {
  const factory = new IDBFactory();
  const writer = writerWorkerStandIn(factory);
  // Holds every message until released, as a worker still busy when the page goes.
  const held = [];
  class SlowWriter extends writer.WriterWorker {
    postMessage(data) { held.push(() => super.postMessage(data)); }
  }
  const h = started({ indexedDB: factory, globals: { Worker: SlowWriter, MessageChannel } });
  h.edit('first');
  h.state.transactions[0].memo = 'z'.repeat(1200 * 1024);
  h.ctx.commitStateChange({});
  h.clock.advance(100);
  await waitFor(() => held.length > 0, { message: 'the first part' });
  assert.equal(h.state.ui.persistingAppSnapshot, true);
  assert.equal(h.ctx.persistAppSnapshotBeforeUnload(), true, 'the page leaving writes the local copy');
  const next = createWorkspacePage({ indexedDB: factory, localStorage: h.localStorage });
  await next.ctx.loadFromLocalStorage();
  same(next.state.transactions.map((tx) => tx.id), ['first']);
  assert.equal(next.state.transactions[0].memo.length, 1200 * 1024);

  // Released, the worker's write still lands whole.
  await waitFor(() => {
    while (held.length) held.shift()();
    return !h.state.ui.persistingAppSnapshot;
  }, { message: 'the released write' });
  assert.equal((await readAll(factory)).latest.snapshot, h.ctx.buildAppStorageSnapshot());
});

test('the writer worker sends no part while a graph frame is still to come or was drawn since its last part', async () => {
  // [name, what the user does while the write runs, the frames that let the parts go on]: a
  // hidden page draws none, and the parts still go after the wait's bound.
  const cases = [
    ['a graph frame still to come', (h) => { h.state.ui.renderPending = true; }, async (h, frames) => {
      // Another change comes while the parts wait: it is written after this write.
      h.edit('second', {});
      h.ctx.commitStateChange({});
      h.clock.advance(100);
      // The frame that draws it, then the next: only after it do the parts go on.
      await frames.still();
      h.state.ui.renderPending = false;
      await frames.still();
      frames.run();
    }, { boundMs: 20 }],
    ['a graph frame drawn since the last part', (h, drawn) => { drawn.frame = {}; }, async (h, frames) => frames.run()],
    // Each later part waits out the bound in turn.
    ['frames stop coming', (h) => { h.state.ui.renderPending = true; }, async () => {}, { boundMs: 400 }],
    // One write waits five seconds in all: the parts after that go on with frames still to come.
    ['a write that has waited its share', (h) => { h.state.ui.renderPending = true; }, async (h, frames, clock) => {
      clock.now += 5100;
      h.clock.advance(400);
    }],
    // A hidden page draws no frames: nothing waits for one.
    ['a hidden page', (h) => { h.state.ui.renderPending = true; }, null, { hidden: true }],
  ];
  for (const [name, act, release, { boundMs = 0, hidden = false } = {}] of cases) {
    const factory = new IDBFactory();
    const writer = writerWorkerStandIn(factory);
    const queue = [];
    const drawn = { frame: null };
    const clock = { now: 0 };
    const h = started({
      indexedDB: factory,
      globals: {
        Worker: writer.WriterWorker, MessageChannel, requestAnimationFrame: (callback) => queue.push(callback), cancelAnimationFrame: () => {},
        readLastGraphFrame: () => drawn.frame,
        performance: { now: () => clock.now },
      },
    });
    if (hidden) h.ctx.document = { visibilityState: 'hidden' };
    // The writer's own wait for a frame (afterGraphFrameIsOut's callback).
    const writerWaits = () => queue.some((callback) => callback.name === 'frame');
    const frames = {
      run: () => {
        for (const callback of queue.splice(0)) callback(0);
        h.clock.advance(0);
      },
      // One frame passes and the writer still waits, having sent nothing more.
      still: async () => {
        frames.run();
        await waitFor(writerWaits, { message: `${name}: still waiting` });
        assert.equal(writer.log.chars, sent, `${name}: no part while it waits`);
      },
    };
    h.edit('framed', {});
    h.state.transactions[0].memo = 'w'.repeat(1600 * 1024);
    h.ctx.commitStateChange({});
    h.clock.advance(100);
    frames.run();
    await waitFor(() => writer.log.chars > 0, { message: `${name}: the first part` });
    act(h, drawn);
    let sent = writer.log.chars;
    if (release) {
      await waitFor(writerWaits, { message: `${name}: the writer waits` });
      sent = writer.log.chars;
      // The page closing while the parts wait keeps the change.
      assert.equal(h.ctx.persistAppSnapshotBeforeUnload(), true, `${name}: the page leaving keeps a copy`);
      assert.match(h.localStorage.getItem('tavlo.project.v2'), /framed/, name);
      await release(h, frames, clock);
    }
    await waitFor(() => {
      h.clock.advance(boundMs);
      for (const callback of queue.splice(0)) callback(0);
      return !h.state.ui.persistingAppSnapshot && h.state.ui.persistedAppSnapshotTimerId === null;
    }, { message: `${name}: the write to finish` });
    assert.ok(writer.log.chars > sent, `${name}: the other parts went after it`);
    assert.equal((await readAll(factory)).latest.snapshot, h.ctx.buildAppStorageSnapshot(), name);
    h.state.ui.renderPending = false;
  }
});
