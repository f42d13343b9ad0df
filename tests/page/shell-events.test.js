'use strict';
// The shortcut table, the toolkit handed to the binders, the explicit save in both runtimes and
// the workspace dialogs' texts (keys and focus in a real browser are covered in Chromium).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');
const { createNullUi } = require('./helpers/null-ui');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8');
const SCRIPTS = ['core/app-core', 'core/errors', 'ui/modals', 'settings/appearance', 'utils/amount-time', 'workspaces/workspaces', 'ui/status',
  'ui/panels', 'events/bind-shell-menu-events', 'events/bind-events'];

function loadShell(globals = {}) {
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML, globals: { ...createNullUi().globals, ...globals } });
  const statuses = [];
  page.window.setStatus = (message) => { statuses.push(String(message)); };
  return { page, statuses, $: (id) => page.window.document.getElementById(id) };
}

test('the shortcut table: what each key does, typing and modal dialogs taken into account', () => {
  const { page } = loadShell();
  const classify = page.fn('classifyShortcut');
  const rows = [
    [{ key: 's', ctrlKey: true }, 'save'],
    [{ key: 'S', metaKey: true, typing: true }, 'save'],
    [{ key: 's', ctrlKey: true, altKey: true }, ''],
    [{ key: 'z', ctrlKey: true }, 'undo'],
    [{ key: 'z', ctrlKey: true, typing: true }, ''],
    [{ key: 'z', ctrlKey: true, altKey: true }, ''],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
    [{ key: 'y', metaKey: true }, 'redo'],
    [{ key: 'y', ctrlKey: true, typing: true }, ''],
    [{ key: 'z' }, ''],
    [{ key: 'Escape', modalOnTop: true }, 'swallow'],
    [{ key: 'Escape' }, 'escape'],
    [{ key: 'Delete' }, 'delete'],
    [{ key: 'Del' }, 'delete'],
    [{ key: 'Delete', typing: true }, ''],
    [{ key: 'Delete', modalOpen: true }, ''],
    [{ key: 'Backspace' }, ''],
  ];
  for (const [input, action] of rows) assert.equal(classify(input), action, JSON.stringify(input));
  const next = page.fn('nextIndexForKey');
  assert.deepEqual([next('ArrowLeft', 0, 3), next('ArrowRight', 2, 3), next('Home', 2, 3), next('End', 0, 3), next('x', 0, 3), next('ArrowDown', 0, 0)], [2, 0, 0, 2, -1, -1]);
  const drop = page.fn('tabDropPosition');
  assert.deepEqual([drop(49.9, 100), drop(50, 100), drop(0, 0)], ['before', 'after', 'after']);
});

test('bindEvents builds the toolkit once, calls each binder that exists in order and survives a failing one', () => {
  const { page } = loadShell();
  const calls = [];
  const win = page.window;
  win.bindContextPanelEvents = (ctx) => { calls.push(['context', ctx === win.eval('bindEventsContext')]); throw new Error('broken area'); };
  win.bindCanvasInteractionEvents = () => calls.push(['canvas']);
  win.syncLayoutLockControls = () => calls.push(['layout lock']);
  const errors = [];
  win.console.error = (...args) => errors.push(args.join(' '));
  const ctx = page.fn('bindEvents')();
  assert.deepEqual(calls, [['context', true], ['canvas'], ['layout lock']]);
  assert.equal(errors.length, 1);
  const keys = ['dom', 'state', 'importButtons', 'projectIoButtons', 'menuEntries', 'dialogs', 'setExpanded', 'closeAllMenus',
    'toggleMenu', 'openDialog', 'closeDialog', 'clearPendingDeleteNode', 'clearPendingDeleteEdge', 'clearPendingDeleteTransaction',
    'clearPendingWorkspaceClear', 'clearPendingWorkspaceClose', 'clearPendingWorkspaceDelete', 'clearPendingDuplicateLabel',
    'clearPendingClearLabels', 'runAutoLayout', 'openSearchDialog', 'openTraceDialog', 'openViewDialog', 'openLabelAddDialog',
    'openLabelDbDialog', 'maybeReturnToLabelDbAfterAdd', 'openClearWorkspaceDialog', 'openCloseWorkspaceDialog',
    'openDeleteWorkspaceDialog', 'runProjectSaveAction', 'focusSearchInput', 'focusTraceInputs', 'openSettingsPreviewSession',
    'settingsDraftHasChanges', 'previewSettingsFromMenu', 'commitSettingsFromMenu', 'notifySettingsSaveStatus', 'closeSettingsMenu',
    'settingsTabButtons', 'settingsTabPanels', 'activateSettingsTab', 'syncSettingsForm', 'toggleSettingsMenu'];
  assert.deepEqual(Object.keys(ctx), keys);
  assert.deepEqual(Array.from(ctx.menuEntries, (entry) => entry.button.id), ['fileMenuBtn', 'viewMenuBtn', 'labelsMenuBtn', 'exportMenuBtn']);
  assert.equal(ctx.dialogs.length, 19);
  assert.deepEqual(Array.from(ctx.settingsTabButtons, (tab) => tab.getAttribute('data-settings-tab')), ['general', 'appearance', 'updates']);
  assert.equal(page.fn('bindEvents')(), ctx, 'a second call binds nothing more');
  assert.equal(calls.length, 3);
});

test('every pending confirmation reset clears its fields and puts its dialog text back', () => {
  const { page, $ } = loadShell();
  const ui = page.eval('state.ui');
  Object.assign(ui, {
    pendingDeleteNodeId: 'n', pendingDeleteEdgeId: 'e', pendingDeleteTransactionId: 't', pendingDeleteTransactionIds: ['t'],
    pendingClearWorkspace: true, pendingCloseWorkspaceId: 3, pendingDeleteWorkspaceId: 4, pendingDuplicateLabelData: {},
    pendingClearLabelsSource: 'my', pendingClearLabelsAddresses: ['a'],
  });
  for (const id of ['deleteNodeMessage', 'closeWorkspaceMessage', 'clearLabelsMessage']) $(id).textContent = 'changed';
  for (const name of ['clearPendingDeleteNode', 'clearPendingDeleteEdge', 'clearPendingDeleteTransaction', 'clearPendingWorkspaceClear',
    'clearPendingWorkspaceClose', 'clearPendingWorkspaceDelete', 'clearPendingDuplicateLabel', 'clearPendingClearLabels']) page.fn(name)();
  assert.deepEqual(JSON.parse(JSON.stringify([ui.pendingDeleteNodeId, ui.pendingDeleteEdgeId, ui.pendingDeleteTransactionId, ui.pendingDeleteTransactionIds,
    ui.pendingClearWorkspace, ui.pendingCloseWorkspaceId, ui.pendingDeleteWorkspaceId, ui.pendingDuplicateLabelData, ui.pendingClearLabelsSource,
    ui.pendingClearLabelsAddresses])), [null, null, '', [], false, null, null, null, '', []]);
  assert.equal($('deleteNodeMessage').textContent, 'This will remove the selected node from this project view.');
  assert.equal($('closeWorkspaceMessage').textContent, 'Save and close this workspace.');
  assert.equal($('clearLabelsMessage').textContent, 'This will remove all labels in this category.');
  // The recovery dialog never closes through the generic close; the others reset as they close.
  const recovery = $('investigationRecoveryModal');
  recovery.hidden = false;
  assert.equal(page.fn('closeDialogWithCleanup')(recovery), false);
  assert.equal(recovery.hidden, false);
  ui.pendingDeleteWorkspaceId = 9;
  page.fn('closeDialogWithCleanup')($('deleteWorkspaceModal'));
  assert.equal(ui.pendingDeleteWorkspaceId, null);
});

test('the explicit save: the desktop hands over to the investigation save, buttons are disabled meanwhile', async () => {
  const { page, $, statuses } = loadShell();
  const win = page.window;
  const seen = [];
  win.isDesktopInvestigationRuntime = () => true;
  win.saveCurrentInvestigation = async (options) => {
    seen.push([JSON.parse(JSON.stringify(options)), $('saveProjectBtn').disabled, $('loadProjectBtn').disabled]);
    return true;
  };
  assert.equal(await page.fn('runProjectSaveAction')(), true);
  assert.deepEqual(seen, [[{ silent: false, explicit: true }, true, true]]);
  assert.deepEqual([$('saveProjectBtn').disabled, $('loadProjectBtn').disabled], [false, false]);
  win.saveCurrentInvestigation = async () => { throw 'Could not write investigation: Disk full'; };
  assert.equal(await page.fn('runProjectSaveAction')(), false);
  assert.equal(statuses.at(-1), 'Project save error: Could not write investigation: Disk full');
  assert.equal($('saveProjectBtn').disabled, false);
});

test('workspace dialog texts name the workspace as text, per runtime', async () => {
  const { page, $, statuses } = loadShell();
  const win = page.window;
  const st = page.eval('state');
  st.workspaces.items = [{ id: 1, title: '<b>Case</b> "A"' }, { id: 2, title: 'Empty' }];
  st.workspaces.activeId = 1;
  const closed = [];
  win.workspaceCloseRequiresConfirmation = (id) => id === 1;
  win.closeWorkspaceById = async (id) => { closed.push(id); return true; };

  assert.equal(await page.fn('openCloseWorkspaceDialog')(2), true, 'an empty workspace closes without asking');
  assert.deepEqual(closed, [2]);
  assert.equal($('closeWorkspaceModal').hidden, true);

  await page.fn('openCloseWorkspaceDialog')(1);
  assert.equal($('closeWorkspaceMessage').textContent, 'Save and close "<b>Case</b> "A"".');
  assert.equal($('closeWorkspaceMessage').querySelectorAll('b').length, 0, 'a title never becomes markup');
  assert.equal($('closeWorkspaceMessage').querySelector('strong').textContent, '"<b>Case</b> "A""');
  assert.equal(st.ui.pendingCloseWorkspaceId, 1);
  page.fn('closeDialogWithCleanup')($('closeWorkspaceModal'));

  win.isDesktopInvestigationRuntime = () => true;
  await page.fn('openCloseWorkspaceDialog')(1);
  assert.match($('closeWorkspaceMessage').textContent, /\. It will reopen next time this investigation is opened\.$/);
  page.fn('openDeleteWorkspaceDialog')(1);
  assert.match($('deleteWorkspaceMessage').textContent, / from this investigation\. It will not reopen with the investigation\.$/);

  // A close that fails is reported as a warning.
  win.workspaceCloseRequiresConfirmation = () => false;
  win.closeWorkspaceById = async () => { throw new Error('At least one workspace tab must stay open.'); };
  assert.equal(await page.fn('openCloseWorkspaceDialog')(2), false);
  assert.equal(statuses.at(-1), 'Could not close workspace: At least one workspace tab must stay open.');
});

test('settings dialog: "Saved" only after the file write succeeded, the failure otherwise; autosave off cancels at once', async () => {
  let fail = true;
  const writes = [];
  const host = {
    invoke: (command, args) => {
      if (command === 'tavlo_read_global_config') return Promise.resolve(null);
      writes.push(JSON.parse(args.payload));
      return fail ? Promise.reject('Could not write global config: Read-only file system') : Promise.resolve(null);
    },
  };
  const { page, $ } = loadShell({ __TAVLO_INTERNALS__: host });
  const win = page.window;
  const commits = [];
  const cleared = [];
  win.commitStateChange = (options) => commits.push(JSON.parse(JSON.stringify(options || {})));
  win.clearScheduledProjectAutosave = () => cleared.push('project');
  win.clearScheduledInvestigationAutosave = () => cleared.push('investigation');
  page.fn('bindEvents')();
  page.fn('toggleSettingsMenu')();
  assert.equal($('settingsMenu').hidden, false);
  const status = $('settingsSaveStatus');
  const until = async (predicate) => {
    const end = Date.now() + 2000;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`still "${status.textContent}"`);
      await new Promise((r) => setImmediate(r));
    }
  };

  commits.length = 0;
  $('settingsAutoSaveWorkspaceInput').click();
  await until(() => status.textContent !== '');
  assert.equal(status.textContent, 'Settings save failed: Could not write global config: Read-only file system');
  assert.equal(status.getAttribute('data-tone'), 'error');
  assert.deepEqual(cleared, ['project', 'investigation']);
  assert.deepEqual(commits, [{ persist: false, render: false }], 'a general setting leaves the investigation clean');
  assert.equal(writes.at(-1).devicePreferences.general.autoSaveWorkspace, false);

  fail = false;
  win.document.querySelector('[data-settings-accent-option="green"]').click();
  await until(() => status.textContent === 'Saved');
  assert.equal(status.getAttribute('data-tone'), 'saved');
  assert.equal(writes.at(-1).devicePreferences.appearance.accentColor, 'green');
  page.fn('closeSettingsMenu')();
  assert.deepEqual([$('settingsMenu').hidden, status.textContent], [true, '']);
});
