'use strict';
// The Updates page in a browser whose host bridge and host module are stand-ins: the states and
// texts a user sees, for a Debian package and for an AppImage.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

let session;
test.before(async () => { session = await startPageSession(); });
test.after(async () => { await session.close(); });

// The stand-in host module: answers from window.__fakeUpdates, which the test steers.
const FAKE_HOST_MODULE = `
export async function getDesktopUpdateEnvironment() {
  return { currentVersion: '1.0.1', bundleType: window.__fakeUpdates.bundleType };
}
export async function checkForDesktopUpdate() {
  const f = window.__fakeUpdates;
  f.checks += 1;
  if (f.fail) throw new Error('offline');
  return f.update ? { ...f.update, close: async () => { f.closed += 1; } } : null;
}
export async function downloadAndInstallDesktopUpdate(update, onEvent) {
  const f = window.__fakeUpdates;
  f.onEvent = onEvent;
  await new Promise((resolve, reject) => { f.finishInstall = resolve; f.failInstall = reject; });
}`;

async function openPage(bundleType, autoCheck) {
  const page = await session.page();
  await page.route('**/platform/desktop-updates-host.js', (route) => route.fulfill({
    status: 200, contentType: 'text/javascript', body: FAKE_HOST_MODULE,
  }));
  await page.addInitScript(([bundle, auto]) => {
    window.__fakeUpdates = { bundleType: bundle, checks: 0, closed: 0, update: null, fail: false };
    if (auto) localStorage.setItem('tavlo.desktop-updates.check-automatically.v1', 'true');
    Object.defineProperty(window, '__TAVLO_INTERNALS__', { value: { invoke: async () => null } });
  }, [bundleType, autoCheck]);
  await page.goto(session.url);
  await page.waitForFunction(() => !document.getElementById('settingsCheckForUpdatesBtn').disabled
    || document.getElementById('settingsApplicationUpdates').dataset.updateStatus !== 'idle');
  return page;
}

const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    status: $('settingsApplicationUpdates').dataset.updateStatus,
    tabShown: !$('settingsTabUpdates').hidden,
    installed: $('settingsUpdateCurrentVersion').textContent,
    badge: $('settingsUpdateSummary').hidden ? '' : $('settingsUpdateSummary').textContent,
    title: $('settingsUpdateStatus').textContent,
    message: $('settingsUpdateMessage').textContent,
    check: $('settingsCheckForUpdatesBtn').textContent,
    checkDisabled: $('settingsCheckForUpdatesBtn').disabled,
    install: $('settingsInstallUpdateBtn').hidden ? null : $('settingsInstallUpdateBtn').textContent,
    notes: $('settingsUpdateNotesBlock').hidden ? null : $('settingsUpdateNotes').textContent,
    progress: $('settingsUpdateProgressWrap').hidden ? null : $('settingsUpdateProgressText').textContent,
  };
});

// The settings dialog is not open in these tests; its buttons are pressed as the dialog would.
const press = (page, id) => page.evaluate((target) => document.getElementById(target).click(), id);

const waitStatus = (page, status) => page.waitForFunction(
  (s) => document.getElementById('settingsApplicationUpdates').dataset.updateStatus === s, status);

test('a Debian package finds an update but is told to update outside the program', async () => {
  const page = await openPage('deb', false);
  let v = await view(page);
  assert.equal(v.status, 'idle');
  assert.equal(v.tabShown, true);
  assert.equal(v.installed, 'Installed: 1.0.1');
  assert.equal(v.check, 'Check now');
  assert.equal(await page.evaluate(() => window.__fakeUpdates.checks), 0, 'no automatic check while it is off');

  await page.evaluate(() => { window.__fakeUpdates.update = { version: '1.2.0', date: '2026-12-01', body: 'Tavlo desktop release.' }; });
  await press(page, 'settingsCheckForUpdatesBtn');
  await waitStatus(page, 'update_available');
  v = await view(page);
  assert.equal(v.badge, 'Update available');
  assert.equal(v.title, 'Tavlo Viewer 1.2.0 is available');
  assert.equal(v.message, 'Signed release found. This Linux package must be updated outside Tavlo Viewer.');
  assert.equal(v.install, null);
  assert.equal(v.notes, null, 'the placeholder notes are not shown');
  assert.equal(v.check, 'Check again');

  await page.evaluate(() => { window.__fakeUpdates.fail = true; });
  await press(page, 'settingsCheckForUpdatesBtn');
  await waitStatus(page, 'error');
  v = await view(page);
  assert.equal(v.title, 'Couldn’t check for updates');
  assert.equal(v.check, 'Try again');
  assert.equal(await page.evaluate(() => window.__fakeUpdates.closed), 1, 'the old handle is released');
  await page.context().close();
});

test('an AppImage checks at start when asked to, then downloads with progress and installs', async () => {
  const page = await openPage('AppImage', true);
  await page.evaluate(() => { window.__fakeUpdates.update = { version: '1.3.0', date: '', body: 'Faster.' }; });
  // The automatic check ran before the update existed; check again by hand.
  await page.waitForFunction(() => window.__fakeUpdates.checks === 1);
  await waitStatus(page, 'no_update');
  assert.equal((await view(page)).message, 'Tavlo Viewer 1.0.1 is the latest signed release.');
  await press(page, 'settingsCheckForUpdatesBtn');
  await waitStatus(page, 'update_available');
  let v = await view(page);
  assert.equal(v.message, 'Signed AppImage update found. Tavlo Viewer can download and install it here.');
  assert.equal(v.install, 'Download and install');
  assert.equal(v.notes, 'Faster.');

  await press(page, 'settingsInstallUpdateBtn');
  await waitStatus(page, 'downloading');
  await page.evaluate(() => window.__fakeUpdates.onEvent({ event: 'Started', data: {} }));
  assert.equal((await view(page)).progress, 'Downloading…');
  await page.evaluate(() => {
    const f = window.__fakeUpdates;
    f.onEvent({ event: 'Started', data: { contentLength: 400 } });
    f.onEvent({ event: 'Progress', data: { chunkLength: 100 } });
  });
  v = await view(page);
  assert.equal(v.progress, '25%');
  assert.equal(v.title, 'Downloading Tavlo Viewer 1.3.0');
  assert.equal(v.checkDisabled, true);
  await page.evaluate(() => window.__fakeUpdates.onEvent({ event: 'Finished', data: {} }));
  v = await view(page);
  assert.equal(v.status, 'installing');
  assert.equal(v.progress, 'Installing…');
  await page.evaluate(() => window.__fakeUpdates.finishInstall());
  await page.waitForFunction(() => document.getElementById('settingsApplicationUpdates').dataset.updateInstalled === 'true');
  v = await view(page);
  assert.equal(v.badge, 'Installed');
  assert.equal(v.title, 'Update installed');
  assert.equal(v.message, 'Restart Tavlo Viewer to finish applying the update.');
  assert.equal(v.checkDisabled, true);
  assert.equal(v.progress, null);
  await page.context().close();
});
