'use strict';
// The desktop program under Xvfb: a theme chosen in the settings dialog reaches the global
// configuration file (mode 0600); local storage and IndexedDB survive a restart; a dark GTK theme
// makes the page's "system" theme dark.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

const READY = "return document.documentElement.getAttribute('data-app-ready') === 'true'";

async function startWithHome(home, extraEnv = {}) {
  const desktop = await startDesktop({
    env: {
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      ...extraEnv,
    },
  });
  await desktop.until(() => desktop.eval(READY), (ready) => ready === true, 20000);
  return desktop;
}

// Ends the program the way the page does once it has nothing left to save.
async function finishClose(desktop) {
  desktop.eval("window.__TAVLO_INTERNALS__.invoke('tavlo_finish_close'); return true;").catch(() => {});
  const { code } = await desktop.exited;
  assert.equal(code, 0);
  await desktop.close();
}

function readConfig(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

async function waitForFile(file, accept, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let value = readConfig(file);
  while (!accept(value) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    value = readConfig(file);
  }
  return value;
}

test('a theme set in the settings dialog is written to global-config.json and, with local storage and IndexedDB, survives a restart', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-preferences-e2e-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const configFile = path.join(home, 'config', 'com.tavlo.viewer', 'global-config.json');

  let desktop = await startWithHome(home);
  t.after(() => desktop.close());
  assert.equal(fs.existsSync(configFile), false, 'default preferences create no file');
  const shown = await desktop.eval(`
    document.getElementById('settingsBtn').click();
    document.getElementById('settingsTabAppearance').click();
    document.querySelector('[data-settings-theme-option="dark"]').click();
    localStorage.setItem('tavlo.e2e-probe', 'kept');
    await new Promise((resolve, reject) => {
      const open = indexedDB.open('tavlo-e2e-probe', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('items');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const tx = open.result.transaction('items', 'readwrite');
        tx.objectStore('items').put('kept', 'probe');
        tx.oncomplete = () => { open.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    });
    return document.documentElement.dataset.theme;`);
  assert.equal(shown, 'dark');
  const written = await waitForFile(configFile, (config) => config && config.devicePreferences && config.devicePreferences.appearance.theme === 'dark');
  assert.equal(written.version, 1);
  assert.equal(written.devicePreferences.appearance.theme, 'dark');
  assert.equal(fs.statSync(configFile).mode & 0o777, 0o600);
  const notice = await desktop.until(() => desktop.eval("return document.getElementById('settingsSaveStatus').textContent"), (text) => text === 'Saved');
  assert.equal(notice, 'Saved', 'shown once the file write succeeded');
  await desktop.eval("document.getElementById('settingsCloseBtn').click(); return true;");
  await finishClose(desktop);

  // The file is removed: the theme must now come back from the web view's own local storage,
  // which then writes the file again.
  fs.rmSync(configFile);
  desktop = await startWithHome(home);
  const after = await desktop.eval(`
    const stored = await new Promise((resolve, reject) => {
      const open = indexedDB.open('tavlo-e2e-probe', 1);
      open.onerror = () => reject(open.error);
      open.onupgradeneeded = () => open.result.createObjectStore('items');
      open.onsuccess = () => {
        const request = open.result.transaction('items').objectStore('items').get('probe');
        request.onsuccess = () => { open.result.close(); resolve(request.result ?? null); };
        request.onerror = () => reject(request.error);
      };
    });
    return { theme: document.documentElement.dataset.theme, probe: localStorage.getItem('tavlo.e2e-probe'), stored };`);
  assert.deepEqual(after, { theme: 'dark', probe: 'kept', stored: 'kept' });
  const rewritten = await waitForFile(configFile, (config) => Boolean(config));
  assert.equal(rewritten.devicePreferences.appearance.theme, 'dark');

  // A hand-edited file wins over local storage at the next start.
  fs.writeFileSync(configFile, JSON.stringify({ version: 1, devicePreferences: { appearance: { theme: 'light', fontSize: 'large' } } }), { mode: 0o600 });
  await finishClose(desktop);
  desktop = await startWithHome(home);
  const edited = await desktop.eval("return [document.documentElement.dataset.theme, document.body.dataset.fontSize, JSON.parse(localStorage.getItem('tavlo.device-preferences.v1')).appearance.fontSize]");
  assert.deepEqual(edited, ['light', 'large', 'large']);
  await finishClose(desktop);
});

test('with a dark GTK theme and no desktop portal, the "system" theme is dark', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-scheme-e2e-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const desktop = await startWithHome(home, { GTK_THEME: 'Adwaita:dark' });
  t.after(() => desktop.close());
  const result = await desktop.eval(`
    applyTheme('system', { persist: false, devicePersist: false });
    return [matchMedia('(prefers-color-scheme: dark)').matches, document.documentElement.dataset.theme, document.body.dataset.themePreference];`);
  assert.deepEqual(result, [true, 'dark', 'system']);
});
