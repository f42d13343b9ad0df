'use strict';
// Chromium, browser runtime: title-bar menus from the keyboard, the global shortcuts, the workspace
// tabs (rename, drag-reorder, close and delete dialogs) and the settings dialog with its
// preferences surviving a reload. One browser page for the whole file.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

let session;
let page;

test.before(async () => {
  session = await startPageSession();
  page = await session.page();
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
  });
});
test.after(async () => { await session.close(); });

const activeId = () => page.evaluate(() => document.activeElement && document.activeElement.id);
const isHidden = (id) => page.evaluate((el) => document.getElementById(el).hidden, id);
const statuses = () => page.evaluate(() => window.__statuses.slice());

async function waitFor(fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 5000 });
}

test('menus: Down and Up open and focus an item, Left and Right wrap between menus, Escape closes and refocuses', async () => {
  await page.focus('#fileMenuBtn');
  await page.keyboard.press('ArrowDown');
  assert.equal(await isHidden('fileMenu'), false);
  assert.equal(await activeId(), 'newProjectBtn');
  assert.equal(await page.getAttribute('#fileMenuBtn', 'aria-expanded'), 'true');
  await page.keyboard.press('ArrowUp');
  assert.equal(await activeId(), 'deleteWorkspaceMenuBtn', 'Up from the first item wraps to the last');
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeId(), 'newProjectBtn', 'Down from the last wraps to the first');
  await page.keyboard.press('End');
  assert.equal(await activeId(), 'deleteWorkspaceMenuBtn');
  await page.keyboard.press('Escape');
  assert.equal(await isHidden('fileMenu'), true);
  assert.equal(await activeId(), 'fileMenuBtn');
  assert.equal(await page.getAttribute('#fileMenuBtn', 'aria-expanded'), 'false');

  await page.keyboard.press('ArrowLeft');
  assert.equal(await activeId(), 'exportMenuBtn', 'Left from the first menu wraps to the last');
  await page.keyboard.press('ArrowRight');
  assert.equal(await activeId(), 'fileMenuBtn');
  await page.keyboard.press('ArrowRight');
  assert.equal(await activeId(), 'viewMenuBtn');
  await page.keyboard.press('ArrowUp');
  assert.equal(await activeId(), 'fullscreenMenuBtn', 'Up opens the menu on its last item');

  // Opening another menu closes the first; a click elsewhere closes all.
  await page.click('#labelsMenuBtn');
  assert.deepEqual([await isHidden('viewMenu'), await isHidden('labelsMenu')], [true, false]);
  await page.mouse.click(600, 400);
  assert.equal(await isHidden('labelsMenu'), true);
  // A menu item's click runs its action and closes the menu.
  await page.click('#viewMenuBtn');
  await page.click('#openViewToolBtn');
  assert.deepEqual([await isHidden('viewMenu'), await isHidden('viewModal')], [true, false]);
  await page.click('#viewModal [data-close-dialog="viewModal"]');
  assert.equal(await isHidden('viewModal'), true);
});

test('Escape never closes a modal; Cancel closes and resets the pending confirmation', async () => {
  await page.click('#fileMenuBtn');
  await page.click('#clearBtn');
  assert.equal(await isHidden('clearWorkspaceModal'), false);
  assert.equal(await page.evaluate(() => state.ui.pendingClearWorkspace), true);
  assert.match(await page.textContent('#clearWorkspaceMessage'), /^This will remove all nodes and transactions from "Workspace 1"\.$/);
  await page.keyboard.press('Escape');
  assert.equal(await isHidden('clearWorkspaceModal'), false);
  assert.equal(await page.evaluate(() => state.ui.pendingClearWorkspace), true);
  await page.click('#cancelClearWorkspaceBtn');
  assert.equal(await isHidden('clearWorkspaceModal'), true);
  assert.equal(await page.evaluate(() => state.ui.pendingClearWorkspace), false);
  assert.equal(await page.textContent('#clearWorkspaceMessage'), 'This will remove all nodes and transactions from this workspace view.');

  // With only a docked panel open, Escape leaves element insert mode and keeps the panel;
  // a press outside every docked panel closes it.
  await page.evaluate(() => { openSearchDialog(); state.ui.elementInsertType = 'rectangle'; });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => state.ui.elementInsertType), '');
  assert.equal(await isHidden('searchModal'), false);
  await page.mouse.click(900, 500);
  assert.equal(await isHidden('searchModal'), true);
});

test('Ctrl+S saves even while typing; Ctrl+Z while typing is left to the field', async () => {
  await page.evaluate(() => {
    window.__saved = [];
    window.__undo = 0;
    window.saveProjectToDisk = async (text) => { window.__saved.push(text); return true; };
    const undo = window.performUndoAction;
    window.performUndoAction = () => { window.__undo += 1; return undo(); };
  });
  await page.click('#topSearchInput');
  await page.keyboard.type('hello');
  await page.keyboard.press('Control+s');
  await waitFor(() => window.__saved.length === 1);
  await waitFor(() => !document.getElementById('saveProjectBtn').disabled);
  assert.equal(await page.inputValue('#topSearchInput'), 'hello');
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => window.__undo), 0);
  assert.notEqual(await page.inputValue('#topSearchInput'), 'hello', 'the field undid its own typing');
  await page.fill('#topSearchInput', '');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Control+z');
  assert.equal(await page.evaluate(() => window.__undo), 1);

  // A project over the 50 MB limit is refused before anything is written.
  const saved = await page.evaluate(async () => {
    const serialize = window.serializeProject;
    window.serializeProject = () => 'x'.repeat(50 * 1024 * 1024 + 1);
    try {
      return await runProjectSaveAction();
    } finally {
      window.serializeProject = serialize;
    }
  });
  assert.equal(saved, false);
  assert.equal(await page.evaluate(() => window.__saved.length), 1);
  assert.ok((await statuses()).includes('Project save error: Project file is too large. Max file size is 50 MB.'));
});

// Drags one tab onto another with the browser's own drag events.
async function dragTab(fromId, toId, side) {
  await page.evaluate(({ fromId, toId, side }) => {
    const from = document.querySelector(`[data-workspace-tab="${fromId}"]`);
    const to = document.querySelector(`[data-workspace-tab="${toId}"]`);
    const rect = to.getBoundingClientRect();
    const x = side === 'after' ? rect.right - 2 : rect.left + 2;
    const y = rect.top + rect.height / 2;
    const dataTransfer = new DataTransfer();
    const fire = (target, type) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer }));
    fire(from, 'dragstart');
    fire(to, 'dragover');
    window.__dropIndicator = to.classList.contains('drop-after') ? 'after' : to.classList.contains('drop-before') ? 'before' : '';
    fire(to, 'drop');
    fire(from, 'dragend');
  }, { fromId, toId, side });
}

// Notes are kept only under a node identity, so this one gives a workspace content.
const NOTE_KEY = 'ethereum:0x1111111111111111111111111111111111111111';
const tabOrder = () => page.evaluate(() => state.workspaces.items.map((record) => record.id));

test('workspace tabs: new, switch, rename, drag-reorder, close and delete', async () => {
  await page.click('#addWorkspaceBtn');
  await page.click('#addWorkspaceBtn');
  await waitFor(() => state.workspaces.items.length === 3 && document.querySelectorAll('[data-workspace-tab]').length === 3);
  assert.ok((await statuses()).includes('Opened new workspace "Workspace 3".'));
  assert.deepEqual(await tabOrder(), [1, 2, 3]);

  await page.click('[data-workspace-label="1"]');
  await waitFor(() => state.workspaces.activeId === 1);

  await page.dblclick('[data-workspace-label="2"]');
  await page.waitForSelector('[data-workspace-rename="2"]');
  await page.fill('[data-workspace-rename="2"]', 'Cold wallets');
  await page.keyboard.press('Enter');
  await waitFor(() => state.workspaces.items.find((r) => r.id === 2).title === 'Cold wallets');
  await page.dblclick('[data-workspace-label="3"]');
  await page.fill('[data-workspace-rename="3"]', 'Never');
  await page.keyboard.press('Escape');
  await waitFor(() => state.ui.renamingWorkspaceId === null);
  assert.equal(await page.evaluate(() => state.workspaces.items.find((r) => r.id === 3).title), 'Workspace 3');

  await dragTab(1, 3, 'after');
  assert.equal(await page.evaluate(() => window.__dropIndicator), 'after');
  assert.deepEqual(await tabOrder(), [2, 3, 1]);
  assert.equal(await page.locator('.drop-before, .drop-after, .is-dragging').count(), 0, 'the indicators are cleared');
  await dragTab(1, 2, 'before');
  assert.deepEqual(await tabOrder(), [1, 2, 3]);
  // Dropping a tab on itself moves nothing and the next click still switches.
  await dragTab(2, 2, 'after');
  assert.deepEqual(await tabOrder(), [1, 2, 3]);
  await page.click('[data-workspace-label="2"]');
  await waitFor(() => state.workspaces.activeId === 2);

  // Left and Right on a tab label move to the neighbour (wrapping) and switch to it.
  await page.focus('[data-workspace-label="2"]');
  await page.keyboard.press('ArrowRight');
  await waitFor(() => state.workspaces.activeId === 3);
  await page.keyboard.press('ArrowRight');
  await waitFor(() => state.workspaces.activeId === 1);
  await page.keyboard.press('ArrowLeft');
  await waitFor(() => state.workspaces.activeId === 3);

  // An empty workspace closes from its tab without a question.
  await page.click('[data-workspace-close="3"]');
  await waitFor(() => state.workspaces.items.length === 2);
  assert.equal(await isHidden('closeWorkspaceModal'), true);

  // A workspace with content asks; "Save and close" on an inactive tab saves that workspace first.
  await page.evaluate(async (NOTE_KEY) => {
    await switchWorkspace(2, { silentStatus: true });
    state.nodeNotes = { [NOTE_KEY]: 'kept' };
    commitStateChange();
    await switchWorkspace(1, { silentStatus: true });
    window.__saved = [];
    window.saveProjectToDisk = async (text) => { window.__saved.push(text); return true; };
  }, NOTE_KEY);
  await page.click('[data-workspace-close="2"]');
  assert.equal(await isHidden('closeWorkspaceModal'), false);
  assert.equal(await page.textContent('#closeWorkspaceMessage'), 'Save and close "Cold wallets".');
  await page.click('#saveAndCloseWorkspaceBtn');
  await waitFor(() => state.workspaces.items.length === 1);
  const savedNotes = await page.evaluate(() => window.__saved.map((text) => JSON.parse(text).nodeNotes));
  assert.deepEqual(savedNotes, [{ [NOTE_KEY]: 'kept' }], 'the closed workspace itself was saved');

  // A cancelled save keeps the tab open.
  await page.evaluate(async (NOTE_KEY) => {
    await createAndOpenNewWorkspace({});
    state.nodeNotes = { [NOTE_KEY]: 'x' };
    commitStateChange();
    window.saveProjectToDisk = async () => { throw new DOMException('The user aborted a request.', 'AbortError'); };
  }, NOTE_KEY);
  const openId = await page.evaluate(() => state.workspaces.activeId);
  await page.click(`[data-workspace-close="${openId}"]`);
  await page.click('#saveAndCloseWorkspaceBtn');
  await waitFor(() => window.__statuses.includes('Save canceled.'));
  assert.equal(await page.evaluate((id) => state.workspaces.items.some((r) => r.id === id), openId), true);

  // Delete from the File menu; a confirmation without a valid id reports instead of closing silently.
  await page.click('#fileMenuBtn');
  await page.click('#deleteWorkspaceMenuBtn');
  assert.match(await page.textContent('#deleteWorkspaceMessage'), / from the workspace list\.$/);
  await page.click('#confirmDeleteWorkspaceBtn');
  await waitFor((id) => !state.workspaces.items.some((r) => r.id === id), openId);
  await page.evaluate(() => { openDeleteWorkspaceDialog('7'); });
  await page.click('#confirmDeleteWorkspaceBtn');
  await waitFor(() => window.__statuses.some((s) => s.startsWith('Could not delete workspace: ')));
  assert.equal(await isHidden('deleteWorkspaceModal'), true);
  assert.equal(await page.evaluate(() => state.ui.pendingDeleteWorkspaceId), null);
});

test('settings: each control applies and saves at once, general settings leave the project clean, all survive a reload', async () => {
  await page.click('#settingsBtn');
  assert.equal(await isHidden('settingsMenu'), false);
  assert.equal(await page.getAttribute('#settingsBtn', 'aria-expanded'), 'true');
  assert.equal(await page.getAttribute('#settingsTabGeneral', 'aria-selected'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await isHidden('settingsMenu'), false, 'Escape leaves the modal settings open');

  // A general setting: stored per device, shown as saved, and the project stays clean.
  const generation = await page.evaluate(() => state.ui.persistenceGeneration);
  await page.click('#settingsConfirmBeforeDeleteNodesInput');
  await waitFor(() => document.getElementById('settingsSaveStatus').textContent === 'Saved');
  assert.equal(await page.getAttribute('#settingsSaveStatus', 'data-tone'), 'saved');
  assert.equal(await page.evaluate(() => state.ui.persistenceGeneration), generation);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('tavlo.device-preferences.v1')).general.confirmBeforeDeleteNodes), false);

  await page.focus('#settingsTabGeneral');
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeId(), 'settingsTabAppearance');
  assert.equal(await isHidden('settingsPanelAppearance'), false);
  assert.equal(await isHidden('settingsPanelGeneral'), true);

  await page.click('[data-settings-theme-option="dark"]');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, document.body.dataset.theme, document.body.dataset.themePreference]), ['dark', 'dark', 'dark']);
  await page.click('[data-settings-font-size-option="large"]');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontSize), '18px');
  await page.focus('[data-settings-font-size-option="large"]');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.body.dataset.fontSize), 'small', 'Right from the last option wraps to the first');
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.body.dataset.fontSize), 'large');
  await page.click('[data-settings-accent-option="black"]');
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#e5e7eb', 'the black accent in the dark theme');
  await page.click('[data-settings-accent-option="teal"]');
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--accent')), '#0891b2');
  await page.click('#settingsDefaultNodeShapeButtons [data-node-shape="hexagon"]');
  await page.fill('#settingsDefaultNodeSizeNumber', '99');
  await page.press('#settingsDefaultNodeSizeNumber', 'Tab');
  assert.equal(await page.inputValue('#settingsDefaultNodeSizeInput'), '30');

  await page.click('#settingsCloseBtn');
  assert.equal(await isHidden('settingsMenu'), true);
  assert.equal(await page.getAttribute('#settingsBtn', 'aria-expanded'), 'false');

  await page.reload();
  await page.waitForSelector('html[data-app-ready="true"]');
  const after = await page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    bodyTheme: document.body.dataset.theme,
    fontSize: getComputedStyle(document.body).fontSize,
    accent: document.body.style.getPropertyValue('--accent'),
    shape: state.settings.defaultNodeShape,
    size: state.settings.defaultNodeSize,
    confirm: state.settings.confirmBeforeDeleteNodes,
  }));
  assert.deepEqual(after, { theme: 'dark', bodyTheme: 'dark', fontSize: '18px', accent: '#0891b2', shape: 'hexagon', size: 30, confirm: false });
  // The dialog reopens on its first page with the stored values marked.
  await page.click('#settingsBtn');
  assert.equal(await isHidden('settingsPanelGeneral'), false);
  assert.equal(await page.getAttribute('[data-settings-theme-option="dark"]', 'aria-checked'), 'true');
  assert.equal(await page.isChecked('#settingsConfirmBeforeDeleteNodesInput'), false);
  await page.click('#settingsCloseBtn');
  assert.deepEqual(page.__errors, []);
});

test('the "system" theme follows the desktop scheme as it changes, with the black accent switching', async () => {
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => {
    applyAccentColor('black', { persist: false, devicePersist: false });
    applyTheme('system', { persist: false, devicePersist: false });
  });
  const read = () => page.evaluate(() => [document.documentElement.dataset.theme, document.body.dataset.theme, document.body.style.getPropertyValue('--accent')]);
  assert.deepEqual(await read(), ['light', 'light', '#111827']);
  await page.emulateMedia({ colorScheme: 'dark' });
  await waitFor(() => document.body.dataset.theme === 'dark');
  assert.deepEqual(await read(), ['dark', 'dark', '#e5e7eb']);
  await page.emulateMedia({ colorScheme: 'light' });
  await waitFor(() => document.body.dataset.theme === 'light');
  assert.deepEqual(await read(), ['light', 'light', '#111827']);
  // With an explicit theme the desktop's scheme is ignored.
  await page.evaluate(() => applyTheme('light', { persist: false, devicePersist: false }));
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await read(), ['light', 'light', '#111827']);
  assert.deepEqual(page.__errors, []);
});

test('Help opens the documentation in a new tab without an error', async () => {
  const context = page.context();
  await context.route('https://docs.tavlo.app/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>docs</p>' }));
  // An earlier test reloaded the page: record its messages afresh.
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
  });
  const before = (await statuses()).length;
  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#helpBtn')]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), 'https://docs.tavlo.app/');
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();
  assert.deepEqual((await statuses()).slice(before).filter((text) => /Could not open/.test(text)), []);
});
