'use strict';
// The workspace set and the persistence coordinator: titles, records, switching, creating,
// closing, renaming and moving tabs, the generation caches and the operation counters.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createWorkspacePage, lastStatus } = require('./helpers/workspace-page');

// Page values live in another realm; compare them as plain JSON.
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

function titles(h) {
  return h.state.workspaces.items.map((record) => record.title);
}

test('titles and file names derived from names', () => {
  const { ctx } = createWorkspacePage();
  const titleCases = [
    ['case_file-2.JSON', undefined, 'case file 2'],
    ['tavlo-project.json', undefined, 'Workspace'],
    ['TAVLO_PROJECT', 'Fallback', 'Fallback'],
    ['  transfers.csv  ', undefined, 'transfers'],
    ['a__--b', undefined, 'a b'],
    ['', 'Workspace 4', 'Workspace 4'],
    [null, undefined, 'Workspace'],
  ];
  for (const [name, fallback, expected] of titleCases) {
    assert.equal(fallback === undefined ? ctx.workspaceTitleFromName(name) : ctx.workspaceTitleFromName(name, fallback), expected, String(name));
  }
  const fileCases = [
    ['Big Case #4', undefined, 'big-case-4.json'],
    ['case_file-2.JSON', undefined, 'case-file-2.json'],
    ['###', undefined, 'tavlo-project.json'],
    ['tavlo-project.json', 'kept.json', 'kept.json'],
    ['Ünïcode Only', undefined, 'n-code-only.json'],
  ];
  for (const [name, fallback, expected] of fileCases) {
    assert.equal(fallback === undefined ? ctx.projectFileNameFromSource(name) : ctx.projectFileNameFromSource(name, fallback), expected, name);
  }
  assert.equal(ctx.quoteProjectName('  Alpha '), '"Alpha"');
  assert.equal(ctx.quoteProjectName(''), '"Project"');
  assert.equal(ctx.defaultWorkspaceTitle(0), 'Workspace 1');
});

test('the next default title takes the smallest free number', () => {
  const h = createWorkspacePage();
  const cases = [
    [['Workspace 1', 'workspace 3', 'Alpha'], 'Workspace 2'],
    [[], 'Workspace 1'],
    [['WORKSPACE   1', 'Workspace 2'], 'Workspace 3'],
    [['Workspace 1b', 'My workspace 1'], 'Workspace 1'],
  ];
  for (const [existing, expected] of cases) {
    h.state.workspaces.items = existing.map((title, index) => ({ id: index + 1, title, snapshot: '{}' }));
    assert.equal(h.ctx.nextDefaultWorkspaceTitle(), expected, existing.join(','));
  }
});

test('moving tabs before and after a target', () => {
  const cases = [
    [1, 3, 'after', [2, 3, 1]],
    [1, 3, 'before', [2, 1, 3]],
    [3, 1, 'before', [3, 1, 2]],
    [3, 1, 'after', [1, 3, 2]],
    [2, 2, 'after', [1, 2, 3], false],
    [2, 9, 'after', [1, 2, 3], false],
  ];
  for (const [id, target, position, order, moved = true] of cases) {
    const h = started();
    h.state.workspaces.items = [1, 2, 3].map((n) => ({ id: n, title: `Workspace ${n}`, snapshot: '{}', history: null, io: {} }));
    h.state.workspaces.activeId = 1;
    const before = h.ctx.getPersistenceGeneration();
    assert.equal(h.ctx.moveWorkspaceTab(id, target, { position }), moved, `${id} ${position} ${target}`);
    same(h.state.workspaces.items.map((r) => r.id), order);
    assert.equal(h.ctx.getPersistenceGeneration(), moved ? before + 1 : before, 'a move persists');
  }
});

test('creating, switching and closing workspaces keeps each workspace its own content', async () => {
  const h = started();
  const { ctx, state } = h;
  h.edit('a1');
  state.csvLabels = { 'ethereum:0xa': 'Imported' };
  const second = await ctx.createAndOpenNewWorkspace({});
  assert.equal(second.title, 'Workspace 2');
  same(state.transactions, [], 'a new workspace starts empty');
  same(state.csvLabels, { 'ethereum:0xa': 'Imported' }, 'imported labels belong to every workspace');
  assert.equal(state.io.projectFileName, 'workspace-2.json');
  h.edit('b1');
  assert.equal(await ctx.switchWorkspace(1), true);
  same(state.transactions, [{ id: 'a1' }]);
  assert.equal(lastStatus(h), 'Switched to workspace "Workspace 1".');
  assert.equal(await ctx.switchWorkspace(1), false, 'switching to the active workspace does nothing');
  assert.equal(await ctx.switchWorkspace(99), false);
  assert.match(ctx.findWorkspaceRecord(2).snapshot, /"b1"/, 'the left workspace was captured');

  // Closing the active one of three activates the one that took its place.
  await ctx.createAndOpenNewWorkspace({ title: 'third.csv' });
  same(titles(h), ['Workspace 1', 'Workspace 2', 'third']);
  await ctx.switchWorkspace(2);
  assert.equal(await ctx.closeWorkspaceById(2), true);
  assert.equal(lastStatus(h), 'Closed workspace "Workspace 2".');
  same(titles(h), ['Workspace 1', 'third']);
  assert.equal(state.workspaces.activeId, 3);

  // Closing the last workspace in the browser creates a fresh one at once.
  await ctx.closeWorkspaceById(3);
  await ctx.closeWorkspaceById(1);
  same(titles(h), ['Workspace 1']);
  assert.equal(state.workspaces.activeId, 4, 'ids are never reused');
  same(state.transactions, []);
});

test('a workspace that cannot be read leaves the switch where it was', async () => {
  const h = started();
  h.edit('a1');
  await h.ctx.createAndOpenNewWorkspace({});
  h.ctx.findWorkspaceRecord(1).snapshot = '{"broken":true}';
  await assert.rejects(h.ctx.switchWorkspace(1), /Broken snapshot/);
  assert.equal(h.state.workspaces.activeId, 2);
});

test('the 101st workspace is refused with a sentence', async () => {
  const h = started();
  h.edit('a1');
  for (let n = 2; n <= 100; n += 1) {
    h.state.workspaces.items.push(h.ctx.createWorkspaceRecord({ id: n, title: `Workspace ${n}` }));
  }
  await assert.rejects(h.ctx.createAndOpenNewWorkspace({}), /at most 100 workspaces/);
  await assert.rejects(h.ctx.prepareWorkspaceForIncomingProject({ title: 'x.csv' }), /at most 100 workspaces/);
  await assert.rejects(h.ctx.openWorkspaceSnapshotAsNewWorkspace('{"version":5}', { titleHint: 'pkg' }), /at most 100 workspaces/);
  assert.equal(h.state.workspaces.items.length, 100);
  assert.equal(h.state.workspaces.activeId, 1);
  same(h.state.transactions, [{ id: 'a1' }]);
});

test('renaming the active and an inactive workspace', async () => {
  const h = started();
  const { ctx, state } = h;
  await ctx.createAndOpenNewWorkspace({});
  assert.equal(ctx.startWorkspaceRename(2), true);
  assert.equal(state.ui.renamingWorkspaceId, 2);
  assert.equal(ctx.finishWorkspaceRename(2, 'Big Case #4'), true);
  assert.equal(lastStatus(h), 'Renamed workspace to "Big Case #4".');
  assert.equal(state.io.projectFileName, 'big-case-4.json');
  assert.equal(state.ui.renamingWorkspaceId, null);

  ctx.renameWorkspace(1, 'other_case.json');
  assert.equal(ctx.findWorkspaceRecord(1).title, 'other case');
  assert.equal(JSON.parse(ctx.findWorkspaceRecord(1).snapshot).projectName, 'other-case.json');

  assert.equal(ctx.finishWorkspaceRename(1, '   '), false, 'an empty entry keeps the title');
  assert.equal(ctx.finishWorkspaceRename(1, 'ignored', { canceled: true }), false);
  assert.equal(ctx.findWorkspaceRecord(1).title, 'other case');
  ctx.findWorkspaceRecord(1).snapshot = 'not json';
  const warn = console.warn;
  console.warn = () => {};
  try {
    ctx.renameWorkspace(1, 'Renamed');
  } finally {
    console.warn = warn;
  }
  assert.equal(ctx.findWorkspaceRecord(1).snapshot, 'not json', 'an unreadable snapshot keeps its text');
});

test('content tests: unreadable snapshots count as content, the token palette only for records', () => {
  const { ctx, state } = started();
  const cases = [
    ['', false],
    ['{"datasets":[],"transactions":[]}', false],
    ['{"transactions":[{}]}', true],
    ['{"tokenPalette":{"USDT":"#ffffff"}}', true],
    ['{"reportDraft":{"findings":"  x "}}', true],
    ['{"reportDraft":{"title":"only a title"}}', false],
    ['{not json', true],
  ];
  for (const [snapshot, expected] of cases) assert.equal(ctx.workspaceSnapshotHasContent(snapshot), expected, snapshot);
  state.tokenPalette = { USDT: '#ffffff' };
  assert.equal(ctx.liveWorkspaceHasContent(), false);
  state.csvLabels = { a: 'b' };
  assert.equal(ctx.liveWorkspaceHasContent(), true, 'imported labels make every workspace count as having content');
});

test('desktop tabs: closing content hides the tab, the last visible one stays, empty ones go for good', async () => {
  const desktop = { isDesktopInvestigationRuntime: () => true };
  const h = started({ globals: desktop });
  const { ctx, state } = h;
  h.state.settings.autoSaveWorkspace = true;
  const saves = [];
  h.ctx.saveCurrentInvestigation = async (opts) => { saves.push(opts); return true; };
  h.edit('a1');
  await ctx.createAndOpenNewWorkspace({});
  h.edit('b1');
  await ctx.createAndOpenNewWorkspace({});

  assert.equal(await ctx.closeWorkspaceById(2), true);
  assert.equal(lastStatus(h), 'Closed workspace tab "Workspace 2". It will reopen next time this investigation is opened.');
  same(ctx.visibleWorkspaceRecords().map((r) => r.id), [1, 3]);
  assert.equal(state.workspaces.items.length, 3, 'the record stays');

  assert.equal(await ctx.closeWorkspaceById(3), true, 'an empty workspace is removed');
  same(state.workspaces.items.map((r) => r.id), [1, 2]);
  assert.equal(saves.length, 1, 'a removal saves the investigation');
  assert.equal(state.workspaces.activeId, 1);

  assert.equal(await ctx.closeWorkspaceById(1), false, 'the last visible tab with content stays');
  assert.equal(lastStatus(h), 'At least one workspace tab must stay open.');

  ctx.clearClosedInvestigationWorkspaceTabs();
  same(ctx.visibleWorkspaceRecords().map((r) => r.id), [1, 2]);
});

test('desktop with autosave off: switching and closing write the journal, never the investigation file', async () => {
  const calls = [];
  const h = started({
    globals: {
      isDesktopInvestigationRuntime: () => true,
      markInvestigationDirty: () => true,
      flushPendingInvestigationSave: async () => calls.push('save'),
      saveCurrentInvestigation: async () => { calls.push('save'); return true; },
      writePendingInvestigationRecovery: async () => calls.push('journal'),
    },
  });
  h.state.settings.autoSaveWorkspace = false;
  await h.ctx.createAndOpenNewWorkspace({});
  await h.ctx.switchWorkspace(1);
  await h.ctx.closeWorkspaceById(2, { allowInvestigationWorkspaceRemoval: true, deleteWorkspace: true });
  assert.ok(calls.includes('journal'));
  assert.ok(!calls.includes('save'), calls.join(','));
  assert.equal(lastStatus(h), 'Deleted workspace "Workspace 2".');
});

test('persistence generation, caches and counters', () => {
  const h = started();
  const { ctx, state } = h;
  assert.equal(ctx.resetPersistenceCoordinatorGeneration(7), 7);
  ctx.resetPersistenceOperationCounts();
  h.edit('a1');
  assert.equal(ctx.getPersistenceGeneration(), 8);
  const before = h.serializations.count;
  // A save and a journal write of the same generation serialise the workspace once between them.
  const first = ctx.captureAppStorageSnapshotForGeneration(8);
  const second = ctx.captureAppStorageSnapshotForGeneration(8);
  assert.equal(first, second);
  assert.equal(ctx.captureActiveWorkspaceSnapshotForGeneration(8), JSON.parse(first).workspaces[0].snapshot);
  assert.equal(h.serializations.count, before, 'the checkpoint already seeded the workspace cache');
  const counts = ctx.getPersistenceOperationCounts();
  assert.equal(counts.appSnapshotBuilds, 1);
  assert.equal(counts.sharedSnapshotBuilds, 1);
  assert.equal(counts.dirtyMarks, 1);
  assert.equal(Object.keys(counts).length, 17);

  ctx.captureAppStorageSnapshotForGeneration(8, { force: true });
  assert.equal(h.serializations.count, before + 1, 'force rebuilds');

  // Typing keeps the shared text; any other change rebuilds it.
  ctx.persistToLocalStorage({ textEditing: true });
  ctx.captureAppStorageSnapshotForGeneration();
  assert.equal(ctx.getPersistenceOperationCounts().sharedSnapshotBuilds, 2, 'the force build made the second');
  ctx.persistToLocalStorage({ textEditing: true });
  ctx.captureAppStorageSnapshotForGeneration();
  assert.equal(ctx.getPersistenceOperationCounts().sharedSnapshotBuilds, 2);
  state.labels = { a: 'changed' };
  ctx.persistToLocalStorage({});
  ctx.captureAppStorageSnapshotForGeneration();
  assert.equal(ctx.getPersistenceOperationCounts().sharedSnapshotBuilds, 3);
  assert.match(ctx.captureAppStorageSnapshotForGeneration(), /"changed"/);

  state.ui.persistenceGeneration = Number.MAX_SAFE_INTEGER;
  assert.equal(ctx.persistToLocalStorage({}), null);
  assert.equal(lastStatus(h), 'Local save warning: Persistence generation limit reached.');
  state.ui.persistenceGeneration = -3;
  assert.equal(ctx.getPersistenceGeneration(), 0, 'an invalid generation is repaired');
});

test('timing diagnostics stay off unless switched on', () => {
  const { ctx, page } = started();
  assert.equal(ctx.startPersistenceTiming(), null);
  ctx.recordPersistenceTiming('workspace.restore', 1, {});
  same(ctx.getPersistenceTimingMetrics(), {});
  assert.equal(ctx.persistencePayloadByteLength('äbc'), 0);
  page.eval('globalThis.__TAVLO_PERSISTENCE_TIMING__ = true');
  const debug = console.debug;
  console.debug = () => {};
  try {
    const t = ctx.startPersistenceTiming();
    ctx.recordPersistenceTiming(' workspace.restore ', t, { bytes: 3 });
    ctx.recordPersistenceTiming('', t, {});
  } finally {
    console.debug = debug;
  }
  const metrics = ctx.getPersistenceTimingMetrics();
  same(Object.keys(metrics), ['workspace.restore']);
  assert.equal(metrics['workspace.restore'].count, 1);
  same(metrics['workspace.restore'].details, { bytes: 3 });
  assert.equal(ctx.persistencePayloadByteLength('äbc'), 4);
});

test('commitStateChange persists and redraws as asked', () => {
  const renders = [];
  const h = started({ globals: { requestRender: (reset) => renders.push(reset) } });
  const g = h.ctx.getPersistenceGeneration();
  h.ctx.commitStateChange({ persist: false, resetProgressive: true });
  assert.equal(h.ctx.getPersistenceGeneration(), g);
  h.ctx.commitStateChange({ render: false });
  assert.equal(h.ctx.getPersistenceGeneration(), g + 1);
  same(renders, [true]);
});

test('browser autosave through a file handle: the first change fixes the 280 ms deadline', async () => {
  const writes = [];
  const h = started({
    globals: {
      supportsFileSystemAccess: () => true,
      serializeProject: () => 'project-text',
      saveProjectToDisk: async (text, opts) => { writes.push([text, opts]); return true; },
    },
  });
  h.state.io.projectFileHandle = { name: 'case.json' };
  h.edit('a1');
  h.clock.advance(200);
  h.edit('a2');
  h.clock.advance(80);
  assert.equal(writes.length, 1, 'written 280 ms after the first change');
  same(writes[0], ['project-text', { silent: true, requireExistingHandle: true }]);
  h.edit('a3');
  await h.ctx.flushPendingProjectAutosave();
  assert.equal(writes.length, 2, 'a flush writes the pending change at once');
  h.clock.advance(1000);
  assert.equal(writes.length, 2);
  h.state.settings.autoSaveWorkspace = false;
  h.edit('a4');
  h.clock.advance(1000);
  assert.equal(writes.length, 2, 'autosave off writes nothing');
});

test('switching back to the workspace just left reuses its live data; a changed record loads in full', async () => {
  const h = started();
  const { ctx, state } = h;
  h.edit('a1');
  state.settings.collapseLeaves = true;
  state.view.scale = 2;
  h.ctx.commitStateChange({});
  await ctx.createAndOpenNewWorkspace({});
  h.edit('b1');
  const loadsBefore = h.loads.length;
  await ctx.switchWorkspace(1);
  assert.equal(h.loads.length, loadsBefore, 'no parse and load of the snapshot');
  same(state.transactions, [{ id: 'a1' }]);
  assert.equal(state.settings.collapseLeaves, true);
  assert.equal(state.view.scale, 2);
  assert.equal(state.workspaces.activeId, 1);
  // Its undo history came back with it.
  ctx.performUndoAction();
  same(state.transactions, []);
  ctx.performRedoAction();

  // Workspace 2 was left just now; a rename rewrites its text, so it loads from the record.
  const loadsAfterRedo = h.loads.length;
  ctx.renameWorkspace(2, 'Renamed');
  await ctx.switchWorkspace(2);
  assert.equal(h.loads.length, loadsAfterRedo + 1);
  same(state.transactions, [{ id: 'b1' }]);
  assert.equal(state.settings.collapseLeaves, false, 'workspace settings follow the workspace');
  assert.equal(state.io.projectFileName, 'renamed.json');
});

test('a workspace whose record got another text while away loads that text, even one of the same length', async () => {
  const h = started();
  const { ctx, state } = h;
  h.edit('a1');
  await ctx.createAndOpenNewWorkspace({});
  h.edit('b1');
  await ctx.switchWorkspace(1);
  const left = state.workspaces.items.find((record) => record.id === 2);
  // Same length, other content: only the record knows it changed.
  left.snapshot = left.snapshot.replace('"b1"', '"b2"');
  const loads = h.loads.length;
  await ctx.switchWorkspace(2);
  assert.equal(h.loads.length, loads + 1, 'read from the record');
  same(state.transactions, [{ id: 'b2' }]);
});

test('opening project files and workspace snapshots into the set', async () => {
  const h = started();
  const { ctx, state } = h;
  const doc = (ids, extra = {}) => JSON.stringify({ version: 5, projectName: 'stored-name.json', transactions: ids.map((id) => ({ id })), ...extra });

  assert.equal(await ctx.openProjectInWorkspace(doc(['p1']), { fileName: 'case_one.json' }), false, 'the empty workspace is reused');
  assert.equal(lastStatus(h), 'Loaded project: "case one"');
  same(titles(h), ['case one']);
  assert.equal(state.io.projectFileName, 'case_one.json');

  state.csvLabels = { B: 'shared B', C: 'shared C' };
  assert.equal(await ctx.openProjectInWorkspace(doc(['p2'], { csvLabels: { A: 'doc A', B: 'doc B' } }), { titleHint: 'Second' }), true);
  assert.equal(lastStatus(h), 'Loaded project in new workspace: "Second"');
  same(state.csvLabels, { B: 'doc B', C: 'shared C', A: 'doc A' });
  assert.equal(state.io.projectFileName, 'stored-name.json');
  same(state.transactions, [{ id: 'p2' }]);
  assert.equal(state.history.undoStack.length, 0, 'a loaded project starts a fresh history');

  // An invalid document changes nothing.
  const before = JSON.stringify({ items: state.workspaces.items.map((r) => [r.id, r.title]), active: state.workspaces.activeId, tx: state.transactions });
  await assert.rejects(ctx.openProjectInWorkspace(doc(['x'], { invalid: true }), { fileName: 'bad.json' }), /too many datasets/);
  await assert.rejects(ctx.openProjectInWorkspace('{not json', { fileName: 'bad.json' }), /JSON/);
  await assert.rejects(ctx.openWorkspaceSnapshotAsNewWorkspace(doc(['x'], { invalid: true }), {}), /too many datasets/);
  assert.equal(JSON.stringify({ items: state.workspaces.items.map((r) => [r.id, r.title]), active: state.workspaces.activeId, tx: state.transactions }), before);

  // A workspace snapshot always opens as a new workspace; the title hint comes first.
  const record = await ctx.openWorkspaceSnapshotAsNewWorkspace(doc(['w1']), { titleHint: 'from-package', fileName: 'file.tavlo' });
  assert.equal(record.title, 'from package');
  assert.equal(state.workspaces.activeId, record.id);
  same(state.transactions, [{ id: 'w1' }]);
  assert.equal(lastStatus(h), 'Imported workspace: "from package".');
  same(titles(h), ['case one', 'Second', 'from package']);
  // The workspace left behind kept its content.
  await ctx.switchWorkspace(2);
  same(state.transactions, [{ id: 'p2' }]);
});

test('the tab strip: labels, rename field, close buttons and density classes', async () => {
  const { JSDOM } = require('jsdom');
  const h = started();
  const doc = new JSDOM('<div id="tabs"></div><button id="add">+</button>').window.document;
  const registry = h.page.eval('dom');
  registry.workspaceTabs = doc.getElementById('tabs');
  registry.addWorkspaceBtn = doc.getElementById('add');
  h.edit('a1');
  await h.ctx.createAndOpenNewWorkspace({ title: '<b>x</b>' });
  const container = registry.workspaceTabs;
  const tabs = [...container.querySelectorAll('[data-workspace-tab]')];
  same(tabs.map((tab) => [tab.dataset.workspaceTab, tab.getAttribute('aria-selected'), tab.draggable]), [['1', 'false', true], ['2', 'true', true]]);
  const label = tabs[1].querySelector('.workspace-tab-label');
  assert.equal(label.textContent, '<b>x</b>', 'titles are text, never markup');
  assert.equal(label.getAttribute('role'), 'tab');
  assert.equal(label.tabIndex, 0);
  assert.equal(tabs[0].querySelector('.workspace-tab-label').tabIndex, -1);
  assert.equal(tabs[1].querySelector('.workspace-tab-close').getAttribute('aria-label'), 'Close <b>x</b>');
  assert.equal(container.lastElementChild, registry.addWorkspaceBtn, 'the add button comes last');
  assert.equal(container.dataset.workspaceCount, '2');

  h.ctx.startWorkspaceRename(1);
  const renaming = container.querySelector('[data-workspace-tab="1"]');
  assert.ok(renaming.classList.contains('is-renaming'));
  assert.equal(renaming.draggable, false);
  const input = renaming.querySelector('input.workspace-tab-rename');
  assert.equal(input.value, 'Workspace 1');
  assert.equal(input.getAttribute('aria-label'), 'Rename Workspace 1');
  assert.equal(input.dataset.workspaceRename, '1');
  h.ctx.cancelWorkspaceRename();
  assert.equal(container.querySelector('input'), null);

  for (let n = 3; n <= 11; n += 1) h.state.workspaces.items.push(h.ctx.createWorkspaceRecord({ id: n, title: `Workspace ${n}` }));
  h.ctx.renderWorkspaceTabs();
  assert.ok(container.classList.contains('workspace-tabs-compact'));
  assert.ok(container.classList.contains('workspace-tabs-dense'));
  h.state.workspaces.items.splice(6);
  h.ctx.renderWorkspaceTabs();
  assert.ok(!container.classList.contains('workspace-tabs-compact'));
});
