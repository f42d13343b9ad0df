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
    // The change's undo step lands once its frame is out.
    await page.waitForFunction(() => document.getElementById('railUndoBtn').title === 'Undo (1)');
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

test('an unreadable undo entry fails once, then Ctrl+Z reaches the step below it', { timeout: 180000 }, async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);
    await importCsv(page, 'first-case.csv', FIRST);
    await page.evaluate(() => {
      state.transactions = state.transactions.slice(0, 1);
      commitStateChange({ recordHistory: true });
    });
    same(await hashes(page), ['0xaa']);
    // The change's undo step lands once its frame is out.
    await page.waitForFunction(() => document.getElementById('railUndoBtn').title === 'Undo (2)');
    // The step back to the full import cannot be read any more.
    await page.evaluate(() => { state.history.undoStack[state.history.undoStack.length - 1].snapshot = '{"broken'; });
    assert.equal(await page.getAttribute('#railUndoBtn', 'title'), 'Undo (2)');

    await page.click('#graphCanvas');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => window.__statuses.some((s) => s.startsWith('History restore error: ')));
    same(await hashes(page), ['0xaa'], 'the workspace stays as it was');
    assert.equal(await page.getAttribute('#railUndoBtn', 'title'), 'Undo (1)', 'the unreadable entry is gone');

    await page.keyboard.press('Control+z');
    same(await hashes(page), [], 'the next undo reaches the state before the import');
    assert.equal(await page.evaluate(() => window.__statuses.filter((s) => s.startsWith('History restore error: ')).length), 1);
    await page.keyboard.press('Control+y');
    same(await hashes(page), ['0xaa']);
  } finally {
    await session.close();
  }
});

// Switching "Restore active workspace tab" off only changes which tab opens: every stored
// workspace outlives any number of starts, and comes back as it was when the setting is on again.
test('with restoring the active tab off, reloads keep every stored workspace', { timeout: 240000 }, async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    // Every toast shown since the page loaded, however short its life on a loaded machine.
    await page.addInitScript(() => {
      window.__toasts = [];
      document.addEventListener('DOMContentLoaded', () => {
        const stack = document.getElementById('toastStack');
        new MutationObserver((changes) => {
          for (const change of changes) for (const node of change.addedNodes) window.__toasts.push(node.innerText || node.textContent);
        }).observe(stack, { childList: true });
      });
    });
    await openApp(page, session.url);
    await importCsv(page, 'first-case.csv', FIRST);
    await page.evaluate(() => createAndOpenNewWorkspace({ title: 'Second' }));
    await importCsv(page, 'second.csv', SECOND);

    // Draw a rectangle on the second workspace with the rail and a drag on the canvas.
    const frames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await page.click('#railAddElementBtn');
    await page.click('#railElementMenu [data-element-type="rectangle"]');
    const box = await page.locator('#graphCanvas').boundingBox();
    await page.mouse.move(box.x + 120, box.y + 120);
    await page.mouse.down();
    for (let i = 1; i <= 4; i += 1) {
      await page.mouse.move(box.x + 120 + 30 * i, box.y + 120 + 20 * i);
      await frames();
    }
    await page.mouse.up();
    assert.equal(await page.evaluate(() => state.customElements.length), 1, 'the rectangle is drawn');

    const settled = () => page.waitForFunction(() => !state.ui.persistingAppSnapshot && state.ui.persistedAppSnapshotTimerId === null
      && state.ui.lastPersistedAppSnapshotGeneration === state.ui.persistenceGeneration);
    const reload = async () => {
      await settled();
      await page.reload();
      await page.waitForSelector('html[data-app-ready="true"]');
    };
    const setRestore = async (on) => {
      await page.click('#settingsBtn');
      if ((await page.isChecked('#settingsRestorePreviousWorkspaceInput')) !== on) await page.click('#settingsRestorePreviousWorkspaceInput');
      assert.equal(await page.isChecked('#settingsRestorePreviousWorkspaceInput'), on);
      await page.click('#settingsCloseBtn');
    };
    // Every workspace with its data, read from the records (the live one is synced into its record).
    const contents = () => page.evaluate(() => {
      syncActiveWorkspaceRecord();
      return state.workspaces.items.map((record) => {
        const snapshot = JSON.parse(record.snapshot);
        return {
          title: record.title,
          hashes: (snapshot.transactions || []).map((tx) => String(tx.txHash || tx.hash).slice(0, 4)).sort(),
          elements: (snapshot.customElements || []).map((element) => element.type),
        };
      });
    });
    const kept = [
      { title: 'first case', hashes: ['0xaa', '0xbb'], elements: [] },
      { title: 'second', hashes: ['0xcc'], elements: ['rectangle'] },
    ];
    same(await contents(), kept);

    await setRestore(false);
    await reload();
    const fresh = { title: 'Workspace 1', hashes: [], elements: [] };
    same(await contents(), [...kept, fresh], 'the stored workspaces come back beside a new one');
    same(await tabs(page), [{ title: 'first case', active: false }, { title: 'second', active: false }, { title: 'Workspace 1', active: true }]);
    // Forced past the toast filter, so the user learns where the other tabs went.
    const toasts = await page.evaluate(() => window.__toasts.map((text) => text.replace(/\s+/g, ' ')));
    assert.ok(toasts.some((text) => text.includes('Started a new workspace Previous workspace restore is disabled.')), toasts.join(' | '));

    // A second start reuses the untouched new workspace and keeps the others.
    await reload();
    same(await contents(), [...kept, fresh]);
    const stored = await storedLatest(page);
    assert.match(stored, /first case/);
    assert.match(stored, /rectangle/);

    await setRestore(true);
    await reload();
    same(await contents(), [...kept, fresh], 'every workspace is there with the setting on again');
    await page.evaluate(() => switchWorkspace(state.workspaces.items[1].id));
    same(await hashes(page), ['0xcc']);
    assert.equal(await page.evaluate(() => state.customElements.map((element) => element.type).join()), 'rectangle');
    assert.deepEqual(page.__errors, []);
  } finally {
    await session.close();
  }
});

function same(actual, expected, message) {
  assert.deepEqual(actual, expected, message);
}

test('the worker that escapes a large workspace into the stored envelope writes JSON.stringify\'s bytes', { timeout: 120000 }, async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);
    const results = await page.evaluate(async () => {
      const snapshots = [
        JSON.stringify({ memo: 'quotes " and \\ backslashes', nl: '\n\t\u0000\u001f', emoji: '🦊 ä 中', lone: '\ud800 \udc00', sep: '\u2028\u2029' }),
        `{"pad":"${'x'.repeat(2 * 1024 * 1024)}"}`,
      ];
      const out = [];
      for (const snapshot of snapshots) {
        const entry = { id: 3, title: 'Case "A"', snapshot };
        const text = await escapeWorkspaceEntryOffThread(entry);
        out.push({ worked: typeof text === 'string', same: text === JSON.stringify(entry) });
      }
      return out;
    });
    assert.deepEqual(results, [{ worked: true, same: true }, { worked: true, same: true }]);
  } finally {
    await session.close();
  }
});
