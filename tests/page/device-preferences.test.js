'use strict';
// Device preferences: normalisers, local storage with the legacy key, the global configuration
// file's merge and write loop (through a scripted host command), and the default node style.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

const SCRIPTS = ['core/app-core', 'utils/amount-time', 'domain/node-identity', 'ui/modals', 'settings/appearance'];
const KEY = 'tavlo.device-preferences.v1';
const LEGACY = 'coin-route-plotter.device-preferences.v1';
const plain = (value) => JSON.parse(JSON.stringify(value));

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => { map.set(key, String(value)); },
    removeItem: (key) => { map.delete(key); },
  };
}

// A host whose commands answer from a script: `read` is the file's text (or a function giving a
// promise); writes are recorded and answered by `write` (default: resolve at once).
function scriptedHost({ read = null, write } = {}) {
  const calls = [];
  const writes = [];
  const invoke = (command, args) => {
    calls.push(command);
    if (command === 'tavlo_read_global_config') return typeof read === 'function' ? read() : Promise.resolve(read);
    if (command === 'tavlo_write_global_config') {
      writes.push(JSON.parse(args.payload));
      return write ? write(args) : Promise.resolve(null);
    }
    return Promise.reject(new Error(`unexpected ${command}`));
  };
  return { calls, writes, internals: { invoke } };
}

function loadPreferences({ storage = memoryStorage(), host = null, consoleLines = [] } = {}) {
  const capture = { ...console, warn: (...args) => consoleLines.push(args.map(String).join(' ')), error: (...args) => consoleLines.push(args.map(String).join(' ')) };
  const globals = { localStorage: storage, console: capture };
  if (host) globals.__TAVLO_INTERNALS__ = host.internals;
  const page = loadScripts(SCRIPTS, { globals });
  return { page, storage, host, consoleLines };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

async function until(predicate, what, timeoutMs = 2000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

test('the normalisers accept anything and answer an allowed value', () => {
  const { page } = loadPreferences();
  const cases = {
    normalizeTheme: [['Dark', 'dark'], ['SYSTEM', 'system'], ['light', 'light'], ['blue', 'light'], [null, 'light'], [{}, 'light'], [Symbol('x'), 'light']],
    normalizeFontSize: [['Small', 'small'], ['LARGE', 'large'], ['huge', 'medium'], [undefined, 'medium'], [3, 'medium']],
    normalizeAccentColor: [['Teal', 'teal'], ['black', 'black'], ['red', 'blue'], ['toString', 'blue'], [['green'], 'blue']],
    normalizeDefaultNodeShape: [[' Hexagon ', 'hexagon'], ['rectangle', 'square'], ['Star', 'star'], ['oval', 'circle'], [7, 'circle']],
    normalizeDefaultNodeSize: [['', 4], [null, 4], ['abc', 10], [undefined, 10], [12.5, 13], [12.49, 12], [99, 30], [-3, 4], ['17', 17], [{}, 10], [Symbol('s'), 10], [Infinity, 10]],
    normalizeDefaultWorkspaceOnLaunch: [['FIRST', 'first'], ['new', 'new'], ['latest', 'last-opened'], [null, 'last-opened']],
    normalizeDefaultGraphLayout: [['Preserve', 'preserve'], ['fit', 'fit'], ['grid', 'auto']],
    normalizeAutoLayoutMode: [['FLOW', 'flow'], ['time', 'investigation'], [false, 'investigation']],
  };
  for (const [name, rows] of Object.entries(cases)) {
    const fn = page.fn(name);
    for (const [input, expected] of rows) assert.equal(fn(input), expected, `${name}(${String(input)})`);
  }
  const grid = page.fn('normalizeShowGridSetting');
  assert.deepEqual([grid(false, 'light'), grid(true, 'dark'), grid(undefined, 'light'), grid('yes', 'dark'), grid(null, 'nonsense')], [false, true, true, false, true]);
  const scale = page.fn('getUiFontScale');
  const settings = page.eval('state.settings');
  for (const [size, factor] of [['small', 0.88], ['large', 1.18], ['medium', 1], ['odd', 1]]) {
    settings.fontSize = size;
    assert.equal(scale(), factor, size);
  }
});

test('normalizeDevicePreferences reads the current and the older flat form and always writes one shape', () => {
  const { page } = loadPreferences();
  const normalize = page.fn('normalizeDevicePreferences');
  const defaults = plain(page.fn('defaultDevicePreferences')());
  assert.deepEqual(Object.keys(defaults), ['version', 'appearance', 'general']);
  assert.deepEqual(Object.keys(defaults.appearance), ['theme', 'fontSize', 'accentColor', 'defaultNodeShape', 'defaultNodeSize']);
  assert.deepEqual(Object.keys(defaults.general), ['confirmBeforeDeleteNodes', 'defaultWorkspaceOnLaunch', 'defaultGraphLayout', 'autoLayoutMode', 'autoHideGraphTextOnZoomOut', 'autoSaveWorkspace', 'restorePreviousWorkspace']);
  const rows = [
    [null, {}],
    ['junk', {}],
    [[1, 2], {}],
    [{ version: 7 }, {}],
    [{ theme: 'dark' }, { theme: 'dark' }],
    [{ appearance: { theme: '' }, theme: 'dark' }, { theme: 'dark' }],
    [{ appearance: { theme: 'system' }, theme: 'dark' }, { theme: 'system' }],
    [{ appearance: { defaultNodeSize: 0 }, defaultNodeSize: 20 }, { defaultNodeSize: 4 }],
    [{ appearance: { defaultNodeSize: null }, defaultNodeSize: 20 }, { defaultNodeSize: 20 }],
    [{ appearance: { accentColor: 'PINK', defaultNodeShape: 'rectangle' } }, { accentColor: 'pink', defaultNodeShape: 'square' }],
    [{ appearance: 'dark' }, {}],
  ];
  for (const [raw, appearance] of rows) {
    const out = plain(normalize(raw));
    assert.deepEqual(out.appearance, { ...defaults.appearance, ...appearance }, JSON.stringify(raw));
    assert.equal(out.version, 1);
  }
  const general = plain(normalize({ general: { confirmBeforeDeleteNodes: false, defaultGraphLayout: 'FIT', autoSaveWorkspace: 'no' } }).general);
  assert.deepEqual(general, { ...defaults.general, confirmBeforeDeleteNodes: false, defaultGraphLayout: 'fit' });
  assert.deepEqual(plain(normalize({ general: 'x' }).general), defaults.general);
});

test('local storage: the legacy key is read forward, bad text gives the defaults, a save drops the legacy key', () => {
  const legacyValue = JSON.stringify({ appearance: { theme: 'dark', fontSize: 'large' } });
  const { page, storage } = loadPreferences({ storage: memoryStorage({ [LEGACY]: legacyValue }) });
  assert.equal(page.fn('loadDevicePreferences')().appearance.theme, 'dark');
  assert.equal(storage.map.get(KEY), legacyValue, 'copied forward');
  const saved = page.fn('persistDevicePreferencesPatch')({ appearance: { accentColor: 'GREEN' } });
  assert.deepEqual([saved.appearance.theme, saved.appearance.fontSize, saved.appearance.accentColor], ['dark', 'large', 'green']);
  assert.equal(storage.map.has(LEGACY), false);
  assert.equal(JSON.parse(storage.map.get(KEY)).appearance.accentColor, 'green');

  storage.map.set(KEY, '{not json');
  assert.deepEqual(plain(page.fn('loadDevicePreferences')()), plain(page.fn('defaultDevicePreferences')()));
  assert.equal(page.fn('loadStoredDeviceAppearancePreference')(), null);
  storage.map.delete(KEY);
  assert.equal(page.fn('loadStoredDeviceAppearancePreference')(), null);

  // Storage that throws on every call still answers the defaults and lets a save go through.
  const broken = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('QuotaExceededError'); }, removeItem() { throw new Error('x'); } };
  const failing = loadPreferences({ storage: broken }).page;
  assert.equal(failing.fn('loadDevicePreferences')().appearance.theme, 'light');
  assert.equal(failing.fn('persistDevicePreferencesPatch')({ appearance: { theme: 'dark' } }).appearance.theme, 'dark');
});

test('applyDevicePreferencesToState lays general then appearance over the settings and re-normalises the grid', () => {
  const storage = memoryStorage({ [KEY]: JSON.stringify({ appearance: { theme: 'dark', defaultNodeSize: 22 }, general: { autoSaveWorkspace: false } }) });
  const { page } = loadPreferences({ storage });
  const settings = page.eval('state.settings');
  settings.showGrid = 'unset';
  settings.collapseLeaves = true;
  const prefs = page.fn('applyDevicePreferencesToState')({ applyControls: false });
  assert.equal(prefs.appearance.theme, 'dark');
  assert.deepEqual([settings.theme, settings.defaultNodeSize, settings.autoSaveWorkspace, settings.collapseLeaves, settings.showGrid], ['dark', 22, false, true, false]);
});

// The start-up decision between local storage and the file.
test('initializeGlobalConfigStorage: which side wins and when the file is written', async () => {
  const dark = JSON.stringify({ version: 1, appearance: { theme: 'dark' } });
  const fileWithTeal = JSON.stringify({ version: 1, devicePreferences: { appearance: { accentColor: 'teal' } } });
  const rows = [
    { name: 'no file, default preferences', local: null, file: null, writes: 0, theme: 'light' },
    { name: 'no file, a dark theme on the device', local: dark, file: null, writes: 1, theme: 'dark' },
    { name: 'file differs from the device', local: dark, file: fileWithTeal, writes: 0, theme: 'light', accent: 'teal' },
    { name: 'file without preferences, device dark', local: dark, file: '{"version":1,"devicePreferences":null}', writes: 1, theme: 'dark' },
    { name: 'file holds the same preferences', local: null, file: JSON.stringify({ version: 1, devicePreferences: plainDefaults() }), writes: 0, theme: 'light' },
  ];
  for (const row of rows) {
    const host = scriptedHost({ read: row.file });
    const storage = memoryStorage(row.local ? { [KEY]: row.local } : {});
    const { page } = loadPreferences({ storage, host });
    const payload = await page.fn('initializeGlobalConfigStorage')();
    assert.equal(host.writes.length, row.writes, row.name);
    assert.equal(payload.version, 1, row.name);
    assert.equal(payload.devicePreferences.appearance.theme, row.theme, row.name);
    if (row.accent) {
      assert.equal(JSON.parse(storage.map.get(KEY)).appearance.accentColor, 'teal', `${row.name}: local storage takes the file's values`);
    }
    if (row.writes) {
      assert.equal(host.writes[0].devicePreferences.appearance.theme, row.theme, row.name);
      assert.deepEqual(Object.keys(host.writes[0]), ['version', 'devicePreferences']);
    }
    // A second call returns at once without reading again; forceReload reads again.
    await page.fn('initializeGlobalConfigStorage')();
    assert.equal(host.calls.filter((c) => c === 'tavlo_read_global_config').length, 1, row.name);
    await page.fn('initializeGlobalConfigStorage')({ forceReload: true });
    assert.equal(host.calls.filter((c) => c === 'tavlo_read_global_config').length, 2, row.name);
  }
});

function plainDefaults() {
  return plain(loadPreferences().page.fn('defaultDevicePreferences')());
}

test('an unusable global config file is reported once on the console and ignored', async () => {
  const big = JSON.stringify({ version: 1, devicePreferences: { appearance: { theme: 'dark' } }, pad: 'x'.repeat(1024 * 1024) });
  const rows = [
    ['over 1 MiB', big],
    ['not JSON', '{"version":1,'],
    ['another version', JSON.stringify({ version: 2, devicePreferences: { appearance: { theme: 'dark' } } })],
    ['read fails', () => Promise.reject('Could not read global config: Permission denied')],
  ];
  for (const [name, read] of rows) {
    const consoleLines = [];
    const host = scriptedHost({ read });
    const storage = memoryStorage({ [KEY]: JSON.stringify({ appearance: { theme: 'system', accentColor: 'pink' } }) });
    const { page } = loadPreferences({ storage, host, consoleLines });
    const payload = await page.fn('initializeGlobalConfigStorage')();
    assert.deepEqual([payload.devicePreferences.appearance.theme, payload.devicePreferences.appearance.accentColor], ['system', 'pink'], name);
    assert.equal(host.writes.length, 0, `${name}: the file is not rewritten at start-up`);
    await page.fn('initializeGlobalConfigStorage')({ forceReload: true });
    const reported = consoleLines.filter((line) => line.includes('Could not initialize file-backed global config.'));
    assert.equal(reported.length, 1, `${name}: ${consoleLines.join(' | ')}`);
  }
});

test('ten saves in a burst end in at most two file writes, the last with the final values', async () => {
  const gates = [];
  const host = scriptedHost({ write: () => { const gate = deferred(); gates.push(gate); return gate.promise; } });
  const { page } = loadPreferences({ host });
  await page.fn('initializeGlobalConfigStorage')();
  const patch = page.fn('persistDevicePreferencesPatch');
  const sizes = [5, 6, 7, 8, 9, 11, 12, 13, 14, 15];
  for (const size of sizes) patch({ appearance: { defaultNodeSize: size } });
  await until(() => gates.length === 1, 'the first write');
  gates[0].resolve(null);
  await until(() => gates.length === 2, 'the second write');
  gates[1].resolve(null);
  const outcome = await page.fn('waitForDevicePreferencesWrite')();
  assert.equal(outcome.ok, true);
  assert.equal(host.writes.length, 2);
  assert.equal(host.writes[1].devicePreferences.appearance.defaultNodeSize, 15);
  // Once idle, the next save starts a new loop of its own.
  patch({ appearance: { theme: 'dark' } });
  await until(() => gates.length === 3, 'a later write');
  gates[2].resolve(null);
  await page.fn('waitForDevicePreferencesWrite')();
  assert.equal(host.writes[2].devicePreferences.appearance.theme, 'dark');
});

test('a failed file write is reported, and the next save writes again', async () => {
  const consoleLines = [];
  let fail = true;
  const host = scriptedHost({ write: () => (fail ? Promise.reject('Could not write global config: No space left on device') : Promise.resolve(null)) });
  const { page } = loadPreferences({ host, consoleLines });
  page.fn('persistDevicePreferencesPatch')({ appearance: { theme: 'dark' } });
  const failed = await page.fn('waitForDevicePreferencesWrite')();
  assert.equal(failed.ok, false);
  assert.equal(failed.error, 'Could not write global config: No space left on device');
  assert.ok(consoleLines.some((line) => line.includes('Could not write file-backed global config.')));
  fail = false;
  page.fn('persistDevicePreferencesPatch')({ appearance: { fontSize: 'large' } });
  assert.equal((await page.fn('waitForDevicePreferencesWrite')()).ok, true);
  assert.deepEqual([host.writes.length, host.writes[1].devicePreferences.appearance.theme], [2, 'dark']);
});

test('a preference saved while the file is still being read survives the merge and reaches the file', async () => {
  const reading = deferred();
  const host = scriptedHost({ read: () => reading.promise });
  const { page, storage } = loadPreferences({ host });
  const started = page.fn('initializeGlobalConfigStorage')();
  page.fn('persistDevicePreferencesPatch')({ appearance: { theme: 'dark' } });
  assert.equal(host.writes.length, 0, 'no write before the read has answered');
  reading.resolve(JSON.stringify({ version: 1, devicePreferences: { appearance: { accentColor: 'orange', fontSize: 'small' } } }));
  await started;
  await page.fn('waitForDevicePreferencesWrite')();
  const stored = JSON.parse(storage.map.get(KEY)).appearance;
  assert.deepEqual([stored.theme, stored.accentColor, stored.fontSize], ['dark', 'orange', 'small']);
  assert.equal(host.writes.length, 1);
  assert.deepEqual([host.writes[0].devicePreferences.appearance.theme, host.writes[0].devicePreferences.appearance.accentColor], ['dark', 'orange']);
});

test('a plain browser has no file side: nothing is read, queued or written', async () => {
  const { page } = loadPreferences();
  assert.equal(page.fn('getDesktopInvoke')(), null);
  const payload = await page.fn('initializeGlobalConfigStorage')();
  assert.equal(payload.devicePreferences.appearance.theme, 'light');
  page.fn('persistDevicePreferencesPatch')({ appearance: { theme: 'dark' } });
  assert.deepEqual(plain(await page.fn('waitForDevicePreferencesWrite')()), { ok: true, error: null });
});

test('accent properties: the black accent flips in the dark theme, mixes follow the theme', () => {
  const { page } = loadPreferences();
  const values = page.fn('accentPropertyValues');
  const light = values('black', 'light');
  const dark = values('black', 'dark');
  assert.deepEqual([light['--accent'], light['--chrome-active-text'], dark['--accent'], dark['--chrome-active-text']], ['#111827', '#ffffff', '#e5e7eb', '#111827']);
  assert.equal(values('teal', 'light')['--accent-soft'], 'color-mix(in srgb, #0891b2 12%, var(--panel) 88%)');
  assert.equal(values('teal', 'dark')['--accent-soft'], 'color-mix(in srgb, #0891b2 28%, var(--panel) 72%)');
  assert.equal(values('teal', 'dark')['--rail-primary-border'], 'color-mix(in srgb, #0891b2 76%, var(--line) 24%)');
  assert.equal(values('nonsense', 'light')['--accent'], '#2f65e8');
  assert.equal(Object.keys(light).length, 14);
});

test('the default node style is stamped only on nodes new to an import', () => {
  const { page } = loadPreferences();
  const st = page.eval('state');
  st.settings.defaultNodeShape = 'star';
  st.settings.defaultNodeSize = 18;
  const existing = '0x1111111111111111111111111111111111111111';
  const fresh = '0x2222222222222222222222222222222222222222';
  const styled = '0x3333333333333333333333333333333333333333';
  st.graph.nodes.set(`ethereum:${existing}`, { id: `ethereum:${existing}` });
  st.nodeStyleOverrides[`ethereum:${styled}`] = { color: '#ff0000' };
  const existingIds = page.fn('captureDefaultNodeStyleExistingNodeIds')();
  assert.deepEqual(Array.from(existingIds), [`ethereum:${existing}`]);
  const stamp = page.fn('applyDefaultNodeStylesForTransactions');
  const count = stamp([
    { from: existing, to: fresh, chainCode: 'ethereum' },
    { from: fresh, to: styled, chainCode: 'ethereum' },
    { from: fresh, to: 'bridge:across:bridge', chainCode: 'ethereum' },
  ], { existingNodeIds: existingIds });
  assert.equal(count, 1);
  assert.deepEqual(plain(st.nodeStyleOverrides), {
    [`ethereum:${styled}`]: { color: '#ff0000' },
    [`ethereum:${fresh}`]: { size: 18, shape: 'star' },
  });
  assert.equal(stamp('not a list'), 0);
});
