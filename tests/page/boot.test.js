'use strict';
// The pre-paint steps: runtime class, early close capture, stored theme and accent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');

const BOOT = fs.readFileSync(path.join(FRONTEND, 'platform/boot.js'), 'utf8');

// Runs the boot script in a fresh page; `setup(window)` prepares storage and host globals first.
function boot({ setup, darkScheme = false } = {}) {
  const html = '<!doctype html><html><head></head><body></body></html>';
  const page = loadScripts([], { dom: true, html });
  const win = page.window;
  win.matchMedia = (query) => ({ matches: query === '(prefers-color-scheme: dark)' && darkScheme, media: query });
  if (setup) setup(win);
  page.eval(BOOT);
  const root = win.document.documentElement;
  return { win, root, body: win.document.body };
}

const storePrefs = (key, value) => (win) => win.localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));

test('the desktop runtime is marked only when a host invoke function exists', () => {
  const cases = [
    [undefined, false],
    [(win) => { win.__TAVLO_INTERNALS__ = { invoke: () => Promise.resolve(null) }; }, true],
    [(win) => { win.__TAVLO__ = { core: { invoke: () => Promise.resolve(null) } }; }, true],
    [(win) => { win.__TAVLO_INTERNALS__ = { invoke: 'not a function' }; }, false],
    [(win) => { win.__TAVLO__ = {}; }, false],
  ];
  for (const [setup, desktop] of cases) {
    const { root } = boot({ setup });
    assert.equal(root.classList.contains('desktop-runtime'), desktop);
  }
});

test('the stored theme is applied before paint, in any letter case', () => {
  const cases = [
    [{ appearance: { theme: 'DARK' } }, false, 'dark', 'dark'],
    [{ appearance: { theme: 'system' } }, true, 'system', 'dark'],
    [{ appearance: { theme: 'System' } }, false, 'system', 'light'],
    [{ appearance: { theme: 'sepia' } }, true, 'light', 'light'],
    [{ theme: 'dark' }, false, 'light', 'light'],
    [null, false, 'light', 'light'],
  ];
  for (const [prefs, darkScheme, preference, effective] of cases) {
    const { root, body } = boot({ setup: prefs ? storePrefs('tavlo.device-preferences.v1', prefs) : undefined, darkScheme });
    for (const el of [root, body]) {
      assert.equal(el.getAttribute('data-theme-preference'), preference, JSON.stringify(prefs));
      assert.equal(el.getAttribute('data-theme'), effective, JSON.stringify(prefs));
    }
  }
});

test('a known accent writes its properties on root and body; an unknown one writes none', () => {
  const { root, body } = boot({ setup: storePrefs('tavlo.device-preferences.v1', { appearance: { accentColor: 'Teal' } }) });
  for (const el of [root, body]) {
    assert.equal(el.style.getPropertyValue('--accent'), '#0891b2');
    assert.equal(el.style.getPropertyValue('--chrome-active-text'), '#ffffff');
    assert.match(el.style.getPropertyValue('--accent-soft'), /#0891b2 12%/);
  }
  const dark = boot({ setup: storePrefs('tavlo.device-preferences.v1', { appearance: { theme: 'dark', accentColor: 'black' } }) });
  assert.equal(dark.root.style.getPropertyValue('--accent'), '#e5e7eb');
  assert.equal(dark.root.style.getPropertyValue('--chrome-active-text'), '#111827');
  assert.match(dark.root.style.getPropertyValue('--accent-line'), /#e5e7eb 68%/);
  const unknown = boot({ setup: storePrefs('tavlo.device-preferences.v1', { appearance: { accentColor: 'gold' } }) });
  assert.equal(unknown.root.style.getPropertyValue('--accent'), '');
});

test('preferences under the legacy key are used without being copied; bad JSON leaves the defaults', () => {
  const { win, root } = boot({ setup: storePrefs('coin-route-plotter.device-preferences.v1', { appearance: { theme: 'dark' } }) });
  assert.equal(root.getAttribute('data-theme'), 'dark');
  assert.equal(win.localStorage.getItem('tavlo.device-preferences.v1'), null);
  const broken = boot({ setup: storePrefs('tavlo.device-preferences.v1', '{not json') });
  assert.equal(broken.root.hasAttribute('data-theme'), false);
  assert.equal(broken.win.__TAVLO_PENDING_CLOSE_REQUEST__, false, 'other steps still ran');
});
