'use strict';
// A page with the investigation script, a fake clock, a fake host bridge that records every
// command, and a small stand-in for the persistence coordinator (generation and envelope cache).
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./load-scripts');
const { createNullUi } = require('./null-ui');

function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

async function settleAll(rounds = 8) {
  for (let i = 0; i < rounds; i += 1) await settle();
}

function createFakeClock(start = 1_700_000_000_000) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(callback, ms) {
      const id = nextId;
      nextId += 1;
      timers.set(id, { at: now + Math.max(0, Number(ms) || 0), callback, id });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending() {
      return [...timers.values()].map((t) => t.at - now).sort((a, b) => a - b);
    },
    elapsed() {
      return now - start;
    },
    // Runs every timer due within `ms`, in time order, letting promises settle after each one.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const timer of timers.values()) {
          if (timer.at <= end && (!due || timer.at < due.at || (timer.at === due.at && timer.id < due.id))) due = timer;
        }
        if (!due) break;
        timers.delete(due.id);
        now = due.at;
        due.callback();
        await settleAll();
      }
      now = end;
      await settleAll();
    },
  };
}

// Answers commands from `handlers` (command → function(args, call)); records [command, args, time].
function createFakeHost(clock) {
  const calls = [];
  const handlers = {
    tavlo_write_investigation_recovery: (args) => ({
      investigationName: 'Case', canonicalSavedAt: null, recoverySavedAt: '1700000000',
      dirtyRevision: args.dirtyRevision, snapshot: args.snapshot,
    }),
    tavlo_save_investigation: (args) => ({ path: args.path, name: 'Case', snapshot: null, savedAt: '1700000100', recovery: null }),
    tavlo_delete_investigation_recovery: () => true,
    tavlo_finish_close: () => null,
    tavlo_enter_workspace_window: () => null,
    tavlo_enter_investigation_launcher_window: () => null,
  };
  const host = {
    calls,
    handlers,
    names: () => calls.map((c) => c[0]),
    named: (name) => calls.filter((c) => c[0] === name),
    invoke(command, args, options) {
      calls.push([command, args, clock ? clock.elapsed() : 0, options]);
      const handler = handlers[command];
      if (!handler) return Promise.reject(`No fake answer for ${command}.`);
      try {
        return Promise.resolve(handler(args, calls.length - 1));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
  return host;
}

// A gate: a command answer that resolves only when the test opens it.
function createGate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}

function installFakePersistence(page) {
  const fake = { generation: 0, captures: [], restored: [] };
  const win = page.window || page.context;
  win.getPersistenceGeneration = () => fake.generation;
  win.bumpPersistenceGeneration = () => { fake.generation += 1; return fake.generation; };
  win.resetPersistenceCoordinatorGeneration = (g) => { fake.generation = g; return g; };
  win.captureAppStorageSnapshotForGeneration = (g) => {
    fake.captures.push(g);
    return JSON.stringify({ version: 4, generation: g, workspaces: [{ id: 1 }] });
  };
  win.normalizePersistedAppStatePayload = (raw) => (raw && Array.isArray(raw.workspaces) ? { parsed: raw, warnings: [] } : null);
  win.restoreAppStateFromStorage = (prepared) => { fake.restored.push(prepared.parsed || prepared); return { warnings: [] }; };
  win.buildBlankInvestigationSnapshot = (name) => JSON.stringify({ version: 4, blank: name, workspaces: [{ id: 1 }] });
  return fake;
}

// Animation frames the test draws itself: draw() runs the callbacks asked for so far.
function createFakeFrames() {
  let nextId = 1;
  const waiting = new Map();
  return {
    requestAnimationFrame(callback) {
      const id = nextId;
      nextId += 1;
      waiting.set(id, callback);
      return id;
    },
    cancelAnimationFrame(id) {
      waiting.delete(id);
    },
    pending: () => waiting.size,
    async draw() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const callback of due) callback(0);
      // The task queued after the frame, and what it starts.
      await new Promise((resolve) => setTimeout(resolve, 0));
      await settleAll();
    },
  };
}

// options: { dom: true } for a jsdom page with the real markup; { desktop: false } for a browser;
// { frames: true } for a page that draws animation frames when the test says (see createFakeFrames).
function loadInvestigationPage(options = {}) {
  const clock = createFakeClock();
  const host = createFakeHost(clock);
  const ui = createNullUi();
  const { statuses } = ui;
  const globals = { ...ui.globals };
  const frames = options.frames ? createFakeFrames() : null;
  if (frames) {
    globals.requestAnimationFrame = frames.requestAnimationFrame;
    globals.cancelAnimationFrame = frames.cancelAnimationFrame;
  }
  if (options.desktop !== false) globals.__TAVLO_INTERNALS__ = { invoke: (c, a, o) => host.invoke(c, a, o) };
  const scripts = options.dom
    ? ['core/app-core', 'ui/modals', 'platform/investigations']
    : ['core/app-core', 'platform/investigations'];
  const html = options.dom ? fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '').replace(/<canvas[^>]*>/g, '') : undefined;
  const page = loadScripts(scripts, { dom: Boolean(options.dom), html, globals });
  const clockObject = page.eval('investigationClock');
  clockObject.now = clock.now;
  clockObject.setTimeout = clock.setTimeout;
  clockObject.clearTimeout = clock.clearTimeout;
  const persistence = installFakePersistence(page);
  const state = page.eval('state');
  const call = (name, ...args) => page.fn(name)(...args);

  // Opens an investigation without going through the host (a clean start at generation 0).
  function openCase(casePath = '/cases/Case') {
    state.io.investigationPath = casePath;
    state.io.investigationName = 'Case';
    call('resetInvestigationDirtyTracking', 0);
  }

  // One persisted change, the way the persistence coordinator reports it.
  function edit(opts = {}) {
    const generation = persistence.generation + 1;
    persistence.generation = generation;
    return call('markInvestigationDirty', { ...opts, generation });
  }

  return { page, clock, frames, host, statuses, state, persistence, call, openCase, edit, window: page.window, global: page.window || page.context };
}

module.exports = { loadInvestigationPage, createFakeClock, createGate, settleAll };
