'use strict';
// Workspace settings normalisation and the older product's storage keys.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

const page = loadScripts(['core/app-core', 'core/errors', 'ui/modals'], { dom: true });
const plain = (value) => JSON.parse(JSON.stringify(value));

test('normalizeWorkspaceSettings keeps exactly the 14 keys within their ranges', () => {
  const normalize = page.fn('normalizeWorkspaceSettings');
  const defaults = plain(page.eval('DEFAULT_WORKSPACE_SETTINGS'));
  assert.deepEqual(plain(normalize()), defaults);
  assert.deepEqual(plain(normalize('junk')), defaults);
  const withAppearance = plain(normalize({ theme: 'dark', showGrid: 1 }));
  assert.equal(Object.keys(withAppearance).length, 14);
  assert.equal('theme' in withAppearance, false);
  assert.equal(withAppearance.showGrid, true);
  const cases = [
    [{ timeEndPct: 0 }, 'timeEndPct', 100], [{ timeEndPct: 140 }, 'timeEndPct', 100], [{ timeEndPct: 40 }, 'timeEndPct', 40],
    [{ timeStartPct: -3 }, 'timeStartPct', 0], [{ timeStartPct: '25' }, 'timeStartPct', 25], [{ timeStartPct: 'x' }, 'timeStartPct', 0],
    [{ tracePathLimit: 0 }, 'tracePathLimit', 5], [{ tracePathLimit: 0.5 }, 'tracePathLimit', 1], [{ tracePathLimit: 37 }, 'tracePathLimit', 20],
    [{ tracePathLimit: 7.9 }, 'tracePathLimit', 7], [{ tracePathLimit: 'many' }, 'tracePathLimit', 5],
    [{ confirmBeforeDeleteNodes: 'false' }, 'confirmBeforeDeleteNodes', true], [{ confirmBeforeDeleteNodes: false }, 'confirmBeforeDeleteNodes', false],
    [{ autoSaveWorkspace: 0 }, 'autoSaveWorkspace', true], [{ restorePreviousWorkspace: false }, 'restorePreviousWorkspace', false],
    [{ collapseLeaves: 'yes' }, 'collapseLeaves', true], [{ layoutLocked: 0 }, 'layoutLocked', false],
    [{ defaultWorkspaceOnLaunch: 'NEW' }, 'defaultWorkspaceOnLaunch', 'new'], [{ defaultWorkspaceOnLaunch: 'latest' }, 'defaultWorkspaceOnLaunch', 'last-opened'],
    [{ defaultGraphLayout: 'Fit' }, 'defaultGraphLayout', 'fit'], [{ defaultGraphLayout: null }, 'defaultGraphLayout', 'auto'],
    [{ autoLayoutMode: 'FLOW' }, 'autoLayoutMode', 'flow'], [{ autoLayoutMode: 'time' }, 'autoLayoutMode', 'investigation'],
  ];
  for (const [input, key, out] of cases) assert.equal(normalize(input)[key], out, JSON.stringify(input));
});

test('readLocalStorageWithLegacy copies an older value forward once', () => {
  const storage = page.window.localStorage;
  const read = page.fn('readLocalStorageWithLegacy');
  const legacyKey = page.fn('legacyStorageKey');
  assert.equal(legacyKey('device-preferences.v1'), 'coin-route-plotter.device-preferences.v1');
  assert.equal(legacyKey('..investigations.recent.v1'), 'coin-route-plotter.investigations.recent.v1');
  storage.clear();
  assert.equal(read('tavlo.x.v1', ['coin-route-plotter.x.v1']), '');
  storage.setItem('coin-route-plotter.x.v1', 'old');
  storage.setItem('tavlo.x.v1', '');
  assert.equal(read('tavlo.x.v1', ['coin-route-plotter.x.v1']), 'old', 'an empty current value counts as missing');
  assert.equal(storage.getItem('tavlo.x.v1'), 'old', 'copied forward');
  storage.setItem('coin-route-plotter.x.v1', 'older');
  assert.equal(read('tavlo.x.v1', ['coin-route-plotter.x.v1']), 'old', 'the current key wins once filled');
  assert.equal(read('tavlo.y.v1'), '');
  storage.setItem('b.v1', 'second');
  assert.equal(read('tavlo.y.v1', ['a.v1', 'b.v1']), 'second', 'legacy keys are tried in order');
});

test('readLocalStorageWithLegacy answers "" when storage fails and still returns a value it cannot copy', () => {
  const failing = loadScripts(['core/app-core'], {
    globals: { localStorage: { getItem() { throw new Error('SecurityError'); }, setItem() {} } },
  });
  assert.equal(failing.fn('readLocalStorageWithLegacy')('tavlo.x.v1', ['old.x.v1']), '');
  const full = loadScripts(['core/app-core'], {
    globals: { localStorage: { getItem: (key) => (key === 'old.x.v1' ? 'kept' : null), setItem() { throw new Error('QuotaExceededError'); } } },
  });
  assert.equal(full.fn('readLocalStorageWithLegacy')('tavlo.x.v1', ['old.x.v1']), 'kept');
});

test('normalizeElementStrokeWidth limits without rounding', () => {
  const normalize = page.fn('normalizeElementStrokeWidth');
  for (const [input, out] of [[3.5, 3.5], [0, 1], [40, 10], ['x', 2], [null, 1], [undefined, 2], ['4', 4]]) {
    assert.equal(normalize(input), out, String(input));
  }
});
