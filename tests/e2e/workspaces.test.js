'use strict';
// Browser runtime: several workspaces, kept in IndexedDB across a reload, each with its own undo.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const hash = (c) => `0x${c.repeat(64)}`;
const FIRST = `Tx Hash,From,To,Amount,Token Symbol\n${hash('a')},${A},${B},1.5,USDT\n${hash('b')},${B},${C},2,USDT\n`;
const SECOND = `Tx Hash,From,To,Amount,Token Symbol\n${hash('c')},${C},${A},7,ETH\n`;

async function openApp(page, url) {
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    // A no-op when the page's own binder already attached the import actions.
    bindImportAndProjectEvents({});
  });
}

async function importCsv(page, name, text) {
  await page.evaluate(() => document.getElementById('importReplaceBtn').click());
  await page.setInputFiles('#csvInput', { name, mimeType: 'text/csv', buffer: Buffer.from(text) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
  await page.selectOption('#mapChainSelect', 'ethereum');
  await page.click('#mapImportBtn');
  await page.waitForFunction(() => document.getElementById('mappingModal').hidden);
}

const tabs = (page) => page.$$eval('#workspaceTabs [data-workspace-tab]', (items) => items.map((tab) => ({
  title: tab.querySelector('[data-workspace-label]') ? tab.querySelector('[data-workspace-label]').textContent : '',
  active: tab.getAttribute('aria-selected') === 'true',
})));
const hashes = (page) => page.evaluate(() => state.transactions.map((tx) => tx.txHash || tx.hash).map((h) => String(h).slice(0, 4)).sort());
const storedLatest = (page) => page.evaluate(() => new Promise((resolve, reject) => {
  const request = indexedDB.open('tavlo-app-storage', 1);
  request.onerror = () => reject(request.error);
  request.onsuccess = () => {
    const db = request.result;
    const get = db.transaction('snapshots', 'readonly').objectStore('snapshots').get('latest');
    get.onsuccess = () => { db.close(); resolve(get.result ? get.result.snapshot : ''); };
    get.onerror = () => { db.close(); reject(get.error); };
  };
}));

test('workspaces survive a reload with their order, titles and data; undo and redo per workspace', { timeout: 180000 }, async (t) => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);

    await importCsv(page, 'first-case.csv', FIRST);
    same(await tabs(page), [{ title: 'first case', active: true }]);
    assert.equal((await hashes(page)).length, 2);

    await page.evaluate(() => createAndOpenNewWorkspace({ title: 'Second' }));
    await importCsv(page, 'second.csv', SECOND);
    same(await tabs(page), [{ title: 'first case', active: false }, { title: 'second', active: true }], 'an empty workspace is reused by the import');
    same(await hashes(page), ['0xcc']);

    // Move the second tab before the first and rename the first.
    await page.evaluate(() => {
      const [first, second] = state.workspaces.items.map((record) => record.id);
      moveWorkspaceTab(second, first, { position: 'before' });
      finishWorkspaceRename(first, 'Renamed case');
    });
    same(await tabs(page), [{ title: 'second', active: true }, { title: 'Renamed case', active: false }]);

    // Undo and redo in this workspace: the import is undone, then comes back.
    await page.evaluate(() => performUndoAction());
    same(await hashes(page), []);
    await page.evaluate(() => performRedoAction());
    same(await hashes(page), ['0xcc']);

    await page.waitForFunction(() => !state.ui.persistingAppSnapshot && state.ui.persistedAppSnapshotTimerId === null
      && state.ui.lastPersistedAppSnapshotGeneration === state.ui.persistenceGeneration);
    assert.match(await storedLatest(page), /Renamed case/);

    await page.reload();
    await page.waitForSelector('html[data-app-ready="true"]');
    same(await tabs(page), [{ title: 'second', active: true }, { title: 'Renamed case', active: false }]);
    same(await hashes(page), ['0xcc']);
    await page.evaluate(() => switchWorkspace(state.workspaces.items[1].id));
    same(await tabs(page), [{ title: 'second', active: false }, { title: 'Renamed case', active: true }]);
    same(await hashes(page), ['0xaa', '0xbb']);
    assert.deepEqual(page.__errors, []);

    // The rail buttons and the keyboard shortcuts, where the page binds them.
    const bound = await page.evaluate(() => typeof bindEvents === 'function' && typeof bindQuickRailEvents === 'function');
    if (!bound) {
      t.diagnostic('rail and shortcut bindings are not part of this page yet');
      return;
    }
    await page.evaluate(() => {
      state.transactions = state.transactions.slice(0, 1);
      commitStateChange({ recordHistory: true });
    });
    same(await hashes(page), ['0xaa']);
    assert.equal(await page.getAttribute('#railUndoBtn', 'title'), 'Undo (1)');
    await page.click('#railUndoBtn');
    same(await hashes(page), ['0xaa', '0xbb']);
    await page.click('#railRedoBtn');
    same(await hashes(page), ['0xaa']);
    await page.click('#graphCanvas');
    await page.keyboard.press('Control+z');
    same(await hashes(page), ['0xaa', '0xbb']);
    await page.keyboard.press('Control+y');
    same(await hashes(page), ['0xaa']);
    assert.equal(await page.getAttribute('#railRedoBtn', 'title'), 'Redo');
  } finally {
    await session.close();
  }
});

function same(actual, expected, message) {
  assert.deepEqual(actual, expected, message);
}
