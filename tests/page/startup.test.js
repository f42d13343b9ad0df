'use strict';
// Loading every page script in order, the element registry, and the start-up sequence.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, pageScriptOrder, FRONTEND } = require('./helpers/load-scripts');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
const ALL_SCRIPTS = pageScriptOrder();
const WITHOUT_MAIN = ALL_SCRIPTS.filter((name) => name !== 'core/main');

// The collaborators init() calls, in the order it calls them.
const INIT_STEPS = [
  'bindInvestigationCloseFlushEvents', 'bindEvents', 'resizeCanvas', 'initializeGlobalConfigStorage',
  'applyDevicePreferencesToState', 'applySettingsToControls', 'initializeInvestigationStartup', 'loadFromLocalStorage',
  'initializeCustomSelects', 'ensureWorkspaceState', 'resetHistoryToCurrentState', 'syncActiveWorkspaceRecord',
  'renderWorkspaceTabs', 'refreshAllPanels', 'requestRender',
];

function loadPage() {
  return loadScripts(WITHOUT_MAIN, { dom: true, html: HTML });
}

// Replaces every init collaborator with a recorder; `overrides` gives some of them a body.
function stubInitSteps(page, overrides = {}) {
  const calls = [];
  const win = page.window;
  for (const name of INIT_STEPS) {
    win[name] = (...args) => {
      calls.push(args.length ? [name, ...args] : [name]);
      return overrides[name] ? overrides[name](...args) : undefined;
    };
  }
  return calls;
}

test('every page script loads in order into one scope without a top-level error, then init() finishes', { timeout: 20000 }, async () => {
  const errors = [];
  const page = loadScripts(ALL_SCRIPTS, {
    dom: true,
    html: HTML,
    globals: { onerror: (message) => { errors.push(String(message)); } },
  });
  page.window.addEventListener('unhandledrejection', (event) => errors.push(String(event.reason)));
  await new Promise((resolve) => page.window.addEventListener('tavlo-app-ready', resolve, { once: true }));
  assert.equal(page.window.document.documentElement.getAttribute('data-app-ready'), 'true');
  assert.deepEqual(errors, []);
});

test('dom holds one reference per registered id, all present, plus the three named exceptions', () => {
  const page = loadPage();
  const dom = page.eval('dom');
  const ids = page.eval('DOM_ELEMENT_IDS');
  assert.equal(Object.keys(dom).length, 275);
  for (const id of ids) assert.ok(dom[id] && dom[id].id === id, `dom.${id}`);
  assert.ok(dom.graphStage.classList.contains('graph-stage'));
  assert.equal(dom.canvas.id, 'graphCanvas');
  assert.equal(dom.labelDbSortButtons.length, 3);
  for (const own of ['desktopTitlebar', 'desktopWindowClose', 'settingsTabGeneral', 'settingsUpdateStatus', 'railCsvMenuTitle',
    'labelDbNetworkFilterBtn', 'discardInvestigationRecoveryTitle']) {
    assert.equal(own in dom, false, `${own} is looked up by its own script`);
  }
});

test('state starts with every project key and its defaults', () => {
  const page = loadPage();
  const state = page.eval('state');
  for (const key of ['transactions', 'datasets', 'customElements']) assert.deepEqual(Array.from(state[key]), []);
  for (const key of ['csvLabels', 'labels', 'clusterLabels', 'nodeNotes', 'manualNodes', 'nodeChains', 'nodeNetworks', 'nodePositions',
    'nodeStyleOverrides', 'edgeStyleOverrides', 'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'expandedLeafClusters', 'tokenPalette']) {
    assert.deepEqual({ ...state[key] }, {}, key);
  }
  assert.deepEqual(JSON.parse(JSON.stringify(state.attributionEvidence)), { schemaVersion: 2, versions: {}, verification: {}, subjects: {} });
  assert.deepEqual(JSON.parse(JSON.stringify(state.attributionState)), { schemaVersion: 1, subjects: {} });
  assert.equal(state.reportDraft.version, 1);
  assert.equal(state.reportDraft.includeTransactions, true);
  assert.deepEqual(JSON.parse(JSON.stringify(state.meta)), { nextDatasetId: 1, nextCustomElementId: 1, totalRows: 0, timeMin: null, timeMax: null });
  assert.equal(Object.keys(state.settings).length, 19);
  assert.deepEqual(Object.keys(state.settings).slice(14), ['theme', 'fontSize', 'accentColor', 'defaultNodeShape', 'defaultNodeSize']);
  assert.equal(state.settings.tracePathLimit, 5);
  assert.equal(state.view.activeTracePathIndex, -1);
  assert.equal(state.view.traceNodePath.size, 0);
  assert.equal(state.ui.csvMode, 'replace');
  assert.equal(state.ui.persistenceWorkspaceSnapshotGeneration, -1);
  assert.deepEqual(Array.from(state.ui.openDialogs), []);
  assert.equal(state.io.projectFileName, 'tavlo-project.json');
  assert.equal(state.history.maxEntries, 80);
  assert.deepEqual(JSON.parse(JSON.stringify(state.workspaces)), { items: [], activeId: null, nextId: 1 });
  assert.equal(page.eval('STORAGE_KEY'), 'tavlo.project.v2');
  assert.equal(page.eval('CUSTOM_ELEMENT_IMAGE_MAX_DATA_URL_LENGTH'), 6990635);
  assert.equal(page.eval('NODE_CHAIN_OPTIONS').length, 11);
});

test('init() binds close handling first, runs every step in order and restores browser state', async () => {
  const page = loadPage();
  const calls = stubInitSteps(page, { initializeInvestigationStartup: async () => false });
  await page.eval('init()');
  assert.deepEqual(calls.map(([name]) => name), [
    'bindInvestigationCloseFlushEvents', 'bindEvents', 'resizeCanvas', 'initializeGlobalConfigStorage', 'applyDevicePreferencesToState',
    'applySettingsToControls', 'initializeInvestigationStartup', 'loadFromLocalStorage', 'applyDevicePreferencesToState',
    'initializeCustomSelects', 'ensureWorkspaceState', 'resetHistoryToCurrentState', 'syncActiveWorkspaceRecord', 'renderWorkspaceTabs',
    'refreshAllPanels', 'initializeCustomSelects', 'requestRender',
  ]);
  const plain = (value) => JSON.parse(JSON.stringify(value));
  assert.deepEqual(plain(calls.filter(([name]) => name === 'applyDevicePreferencesToState').map((c) => c[1])), [{ applyControls: false }, { applyControls: false }]);
  assert.deepEqual(calls.at(-1), ['requestRender', true]);
});

test('with the launcher shown its frame is drawn before the workspace steps, and the browser state is not restored', async () => {
  for (const launcherShown of [true, false]) {
    const page = loadPage();
    const calls = stubInitSteps(page, { initializeInvestigationStartup: async () => launcherShown });
    page.window.requestAnimationFrame = (callback) => { calls.push(['frame']); callback(0); return 1; };
    await page.eval('init()');
    const names = calls.map(([name]) => name);
    assert.equal(names.includes('loadFromLocalStorage'), !launcherShown);
    if (launcherShown) {
      assert.deepEqual(names.slice(names.indexOf('initializeInvestigationStartup'), names.indexOf('initializeInvestigationStartup') + 3),
        ['initializeInvestigationStartup', 'frame', 'applyDevicePreferencesToState']);
    } else {
      assert.equal(names.includes('frame'), false, 'no launcher: nothing waits for a frame');
    }
    assert.deepEqual(calls.at(-1), ['requestRender', true]);
  }
});

test('a step that throws is reported as an error toast and start-up goes on', async () => {
  const page = loadPage();
  const consoleErrors = [];
  page.window.console.error = (...args) => consoleErrors.push(args.join(' '));
  const calls = stubInitSteps(page, {
    bindEvents: () => { throw new Error('Listener table is broken.'); },
    initializeGlobalConfigStorage: async () => { throw 'global config unreadable'; },
  });
  await page.eval('init()');
  assert.deepEqual(calls.at(-1), ['requestRender', true], 'the last step still ran');
  const toasts = Array.from(page.window.document.querySelectorAll('#toastStack .toast'));
  assert.equal(toasts.length, 2);
  assert.ok(toasts.every((toast) => toast.classList.contains('toast-error')));
  assert.equal(toasts[1].querySelector('.toast-title').textContent, 'Start-up error');
  assert.equal(toasts[1].querySelector('.toast-detail').textContent, 'Listener table is broken');
  assert.equal(toasts[0].querySelector('.toast-detail').textContent, 'global config unreadable', 'a bare rejected sentence is shown as it is');
  assert.equal(consoleErrors.length, 2);
  assert.equal(page.window.document.body.classList.contains('investigation-booted'), false, 'the launcher step decided');
});

test('when the launcher step fails the workspace frame is still shown', async () => {
  const page = loadPage();
  page.window.console.error = () => {};
  const calls = stubInitSteps(page, { initializeInvestigationStartup: async () => { throw new Error('Recent list unreadable.'); } });
  await page.eval('init()');
  assert.ok(page.window.document.body.classList.contains('investigation-booted'));
  assert.ok(calls.some(([name]) => name === 'loadFromLocalStorage'), 'the stored state is restored instead');
  assert.deepEqual(calls.at(-1), ['requestRender', true]);
});

test('a close request that arrives before its handler is bound is remembered', () => {
  const page = loadScripts([], { dom: true, html: HTML });
  page.eval(fs.readFileSync(path.join(FRONTEND, 'platform/boot.js'), 'utf8'));
  assert.equal(page.window.__TAVLO_PENDING_CLOSE_REQUEST__, false);
  page.window.dispatchEvent(new page.window.Event('tavlo-close-requested'));
  assert.equal(page.window.__TAVLO_PENDING_CLOSE_REQUEST__, true);
});
