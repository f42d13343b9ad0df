'use strict';
// A page with the workspace set, browser storage and history scripts, and small stand-ins for the
// snapshot format: a workspace snapshot holds a few project keys, a load replaces them and commits
// through the coordinator the way the real graph rebuild does. Timers run on a fake clock;
// IndexedDB is fake-indexeddb (fresh per page); local storage is a Map.
const { IDBFactory } = require('fake-indexeddb');
const { loadScripts } = require('./load-scripts');
const { createNullUi } = require('./null-ui');

const WORKSPACE_SCRIPTS = ['core/app-core', 'core/errors', 'ui/modals', 'settings/appearance', 'history/history', 'utils/amount-time', 'domain/node-identity',
  'domain/attribution-evidence', 'domain/report-state', 'project/normalization', 'workspaces/storage-migrations', 'workspaces/storage', 'workspaces/workspaces'];

function createFakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0) });
      return id;
    },
    clearTimeout(id) { timers.delete(id); },
    pending() { return timers.size; },
    // Runs every timer due within `ms`, in deadline order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
  };
}

function createMapStorage() {
  const map = new Map();
  let failWrites = false;
  return {
    map,
    failWrites(value) { failWrites = value; },
    getItem(key) { return map.has(key) ? map.get(key) : null; },
    setItem(key, value) {
      if (failWrites) throw new Error('QuotaExceededError');
      map.set(key, String(value));
    },
    removeItem(key) { map.delete(key); },
  };
}

// Waits for a condition the page reaches through real asynchronous work (IndexedDB).
async function waitFor(condition, { timeout = 3000, message = 'condition' } = {}) {
  const started = Date.now();
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() - started > timeout) throw new Error(`Timed out waiting for ${message}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const PROJECT_KEYS = ['datasets', 'transactions', 'customElements', 'clusterLabels', 'nodePositions', 'nodeStyleOverrides', 'hiddenNodes'];

function createWorkspacePage(options = {}) {
  const clock = createFakeClock();
  const localStorage = options.localStorage || createMapStorage();
  const indexedDB = options.indexedDB || new IDBFactory();
  const ui = createNullUi();
  const { statuses } = ui;
  const serializations = { count: 0 };
  const loads = [];
  const globals = {
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    localStorage,
    indexedDB,
    ...ui.globals,
    ...(options.globals || {}),
  };
  const page = loadScripts(WORKSPACE_SCRIPTS, { globals });
  const ctx = page.context;
  const state = page.eval('state');
  // A test's own stand-ins replace the loaded scripts' functions of the same name.
  Object.assign(ctx, options.globals || {});

  // Stand-ins for the snapshot format, installed after the scripts so they win.
  ctx.serializeWorkspaceSnapshot = () => {
    serializations.count += 1;
    const doc = { version: 5, projectName: state.io.projectFileName, settings: { collapseLeaves: state.settings.collapseLeaves } };
    for (const key of PROJECT_KEYS) doc[key] = state[key];
    doc.view = { scale: state.view.scale, panX: state.view.panX, panY: state.view.panY };
    return JSON.stringify(doc);
  };
  ctx.clearProjectData = ({ preserveLabels } = {}) => {
    for (const key of PROJECT_KEYS) state[key] = Array.isArray(state[key]) ? [] : {};
    state.csvLabels = {};
    if (!preserveLabels) state.labels = {};
    state.view.scale = 1;
    state.view.panX = 0;
    state.view.panY = 0;
  };
  ctx.loadProjectFromJson = (input, opts = {}) => {
    const doc = typeof input === 'string' ? JSON.parse(input) : input;
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('Project file must contain a JSON object.');
    if (doc.broken) throw new Error('Broken snapshot.');
    loads.push({ doc, opts });
    const keptCsv = state.csvLabels;
    ctx.clearProjectData({ preserveLabels: opts.preserveLabels });
    if (opts.preserveCsvLabels) state.csvLabels = keptCsv;
    else state.csvLabels = doc.csvLabels || {};
    if (opts.mergeLabels && doc.labels) state.labels = { ...state.labels, ...doc.labels };
    for (const key of PROJECT_KEYS) if (doc[key] !== undefined) state[key] = JSON.parse(JSON.stringify(doc[key]));
    state.io.projectFileName = doc.projectName || 'tavlo-project.json';
    state.settings.collapseLeaves = Boolean(doc.settings && doc.settings.collapseLeaves);
    if (doc.view) Object.assign(state.view, doc.view);
    // The real load rebuilds the graph, which commits with an undo step unless silent.
    ctx.commitStateChange({ recordHistory: !opts.silent, resetProgressive: true });
  };
  ctx.validateProjectPayload = (doc) => {
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('Project file must contain a JSON object.');
    if (doc.invalid) throw new Error('Project has too many datasets (501).');
  };
  ctx.migrateProjectPayload = (doc) => {
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('Invalid project file.');
    return { ...doc };
  };

  // One user edit: a transaction added, committed with an undo step, and the frame that shows it
  // gone by, so the serialisation the commit left for after that frame has run. The input listener
  // lands whatever an earlier direct commit left pending before the edit acts.
  function edit(id, commit = { recordHistory: true }) {
    ctx.flushPendingWorkspaceSnapshot();
    state.transactions = [...state.transactions, { id }];
    ctx.commitStateChange(commit);
    ctx.flushPendingWorkspaceSnapshot();
  }

  return { page, ctx, state, clock, localStorage, indexedDB, statuses, serializations, loads, edit };
}

function lastStatus(harness) {
  const last = harness.statuses[harness.statuses.length - 1];
  return last ? last.message : '';
}

module.exports = { createWorkspacePage, createFakeClock, createMapStorage, waitFor, lastStatus, WORKSPACE_SCRIPTS };
