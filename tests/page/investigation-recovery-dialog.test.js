'use strict';
// The recovery decision on the real markup: the dialog's forms, the key filter, recover, keep the
// saved version, discard, and the close-without-saving question after a failed save on close.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInvestigationPage, settleAll } = require('./helpers/investigation-page');

const SAVED = JSON.stringify({ version: 4, which: 'saved', workspaces: [{ id: 1 }] });
const JOURNAL = JSON.stringify({ version: 4, which: 'journal', workspaces: [{ id: 1 }, { id: 2 }] });

function recoveryRecord(extra = {}) {
  return {
    path: '/cases/Case', name: 'Case', snapshot: SAVED, savedAt: '1700000000',
    recovery: { investigationName: 'Case', canonicalSavedAt: '1700000000', recoverySavedAt: '1700000500', dirtyRevision: 41, snapshot: JOURNAL, ...extra },
  };
}

async function openWithRecovery(extra) {
  const p = loadInvestigationPage({ dom: true });
  p.call('bindInvestigationCloseFlushEvents');
  p.call('bindInvestigationLaunchEvents');
  p.host.handlers.tavlo_open_investigation = () => recoveryRecord(extra);
  assert.equal(await p.call('openRecentInvestigation', '/cases/Case'), true);
  return p;
}

const text = (p, id) => p.window.document.getElementById(id).textContent;

function key(p, target, init) {
  const event = new p.window.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

test('opening with recovery data shows the pending decision and blocks editing and saving', async () => {
  const p = await openWithRecovery();
  const doc = p.window.document;
  assert.equal(p.state.ui.investigationRecoveryMode, 'pending');
  assert.equal(doc.getElementById('investigationRecoveryModal').hidden, false);
  assert.equal(text(p, 'investigationRecoveryTitle'), 'Recovery data found');
  assert.equal(text(p, 'investigationRecoveryContext'), '2 workspaces with unsaved changes captured after the saved version.');
  assert.equal(text(p, 'recoverInvestigationBtn'), 'Recover');
  assert.equal(text(p, 'openSavedInvestigationBtn'), 'Open saved version');
  assert.notEqual(text(p, 'investigationRecoveryJournalTime'), '1700000500', 'epoch seconds shown as a date');
  assert.match(text(p, 'investigationRecoveryJournalTime'), /2023/);
  assert.equal(p.statuses.at(-1).message, 'Opened saved investigation "Case". Recovery data is available.');
  assert.equal(JSON.parse(JSON.stringify(p.persistence.restored.at(-1))).which, 'saved');
  assert.equal(p.edit(), false);
  assert.equal(p.statuses.at(-1).message, 'Recover or discard the preserved recovery data before editing.');
  assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), false);
  await p.clock.advance(2000);
  assert.deepEqual(p.host.names().filter((n) => /recovery|save_investigation/.test(n)), []);
});

test('a damaged journal the host set aside (or could not) is reported with the open', async () => {
  const PARSE = "Could not parse investigation recovery data: parse error at line 1, column 27: missing closing quote; last read: '\"Dam'";
  const cases = [
    { setAside: '.tavlo/recovery-journal.damaged-1700000000.json', title: 'Damaged recovery data set aside',
      where: 'The damaged recovery data was kept as .tavlo/recovery-journal.damaged-1700000000.json in the investigation folder.' },
    { setAside: null, title: 'Damaged recovery data', where: 'The damaged recovery data could not be set aside.' },
  ];
  for (const c of cases) {
    const p = loadInvestigationPage({ dom: true });
    p.host.handlers.tavlo_open_investigation = () => ({
      path: '/cases/Case', name: 'Case', snapshot: SAVED, savedAt: '1', recovery: null, recoveryError: PARSE, recoverySetAside: c.setAside,
    });
    const shown = [];
    p.global.setStatus = (message, options) => shown.push({ message, ...options });
    assert.equal(await p.call('openRecentInvestigation', '/cases/Case'), true);
    assert.equal(p.state.ui.investigationRecoveryMode, '');
    const warning = shown.find((s) => s.tone === 'warn');
    assert.ok(warning, JSON.stringify(shown));
    assert.equal(warning.force, true);
    assert.equal(warning.title, c.title);
    assert.deepEqual([...warning.detail], [`${PARSE}.`, c.where]);
    assert.equal(warning.message, `${PARSE}. ${c.where}`);
  }
});

test('recovery context and time texts', () => {
  const p = loadInvestigationPage();
  const rows = [
    [{ canonicalSavedAt: '1', snapshot: JOURNAL }, '1', '2 workspaces with unsaved changes captured after the saved version.'],
    [{ canonicalSavedAt: '1', snapshot: JOURNAL }, '2', '2 workspaces recovered. The saved investigation changed after this recovery data was captured.'],
    [{ canonicalSavedAt: null, snapshot: '{"workspaces":[{}]}' }, '2', '1 workspace with unsaved changes captured after the saved version.'],
    [{ snapshot: 'not json' }, '', 'Multiple workspaces with unsaved changes captured after the saved version.'],
  ];
  for (const [recovery, savedAt, expected] of rows) assert.equal(p.call('investigationRecoveryContext', recovery, savedAt), expected);
  assert.equal(p.call('formatInvestigationRecoveryTimestamp', ''), 'Unknown');
  assert.equal(p.call('formatInvestigationRecoveryTimestamp', 'yesterday-ish'), 'yesterday-ish');
  assert.match(p.call('formatInvestigationRecoveryTimestamp', '2024-03-05T10:00:00Z'), /2024/);
});

test('key filter during a pending decision', async () => {
  const p = await openWithRecovery();
  const doc = p.window.document;
  const recover = doc.getElementById('recoverInvestigationBtn');
  let reachedPage = 0;
  doc.addEventListener('keydown', () => { reachedPage += 1; });
  const rows = [
    [doc.body, { key: 'Escape' }, true],
    [doc.body, { key: 's', ctrlKey: true }, true],
    [recover, { key: 's', ctrlKey: true }, true],
    [recover, { key: 'Escape' }, true],
    [recover, { key: 'a' }, true],
    [recover, { key: 'Enter', altKey: true }, true],
    [doc.body, { key: 'Tab' }, true],
    [recover, { key: 'Tab' }, false],
    [recover, { key: 'Enter' }, false],
    [recover, { key: ' ' }, false],
  ];
  for (const [target, init, swallowed] of rows) {
    const before = reachedPage;
    key(p, target, init);
    assert.equal(reachedPage === before, swallowed, `${JSON.stringify(init)} on ${target.id || target.tagName}`);
  }
  assert.equal(doc.getElementById('investigationRecoveryModal').hidden, false, 'Escape does not dismiss');
});

test('Recover installs the journal as recovered, dirty changes; explicit save ends the mode', async () => {
  const p = await openWithRecovery();
  p.window.document.getElementById('recoverInvestigationBtn').click();
  assert.equal(p.state.ui.investigationRecoveryMode, 'recovered');
  assert.equal(JSON.parse(JSON.stringify(p.persistence.restored.at(-1))).which, 'journal');
  assert.equal(p.state.io.investigationDirty, true);
  assert.equal(p.state.ui.investigationDirtyRevision, 41);
  assert.equal(p.state.ui.investigationSavedRevision, 0);
  assert.equal(p.persistence.generation, 41);
  assert.equal(p.window.document.getElementById('investigationRecoveryModal').hidden, true);
  assert.equal(p.statuses.at(-1).message, 'Recovered unsaved changes for "Case". Save explicitly to replace the saved version.');
  // The journal already holds 41: an edit journals 42, and no autosave runs.
  assert.equal(p.edit(), true);
  await p.clock.advance(3000);
  assert.deepEqual(p.host.names().filter((n) => /recovery|save_investigation/.test(n)), ['tavlo_write_investigation_recovery']);
  assert.equal(p.host.named('tavlo_write_investigation_recovery')[0][1].dirtyRevision, 42);
  assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
  assert.equal(p.host.named('tavlo_delete_investigation_recovery')[0][1].expectedDirtyRevision, 42);
  assert.equal(p.state.ui.investigationRecoveryMode, '');
});

test('a journal that fails the strict check is reported and the decision stays pending', async () => {
  const p = await openWithRecovery({ snapshot: '{"not":"an app state"}' });
  assert.equal(p.call('recoverPendingInvestigation'), false);
  assert.equal(p.statuses.at(-1).message, 'Investigation recovery error: Investigation file is not compatible with this version.');
  assert.equal(p.state.ui.investigationRecoveryMode, 'pending');
  assert.equal(p.window.document.getElementById('investigationRecoveryModal').hidden, false);
});

test('Open saved version: protected form; Discard restores the saved version and deletes the journal', async () => {
  const p = await openWithRecovery();
  const doc = p.window.document;
  doc.getElementById('openSavedInvestigationBtn').click();
  assert.equal(p.state.ui.investigationRecoveryMode, 'protected');
  assert.equal(text(p, 'investigationRecoveryTitle'), 'Saved version open in protected mode');
  assert.equal(text(p, 'recoverInvestigationBtn'), 'Recover preserved changes');
  assert.equal(doc.getElementById('openSavedInvestigationBtn').hidden, true);
  assert.equal(p.edit(), false);

  doc.getElementById('discardInvestigationRecoveryBtn').click();
  assert.equal(doc.getElementById('discardInvestigationRecoveryModal').hidden, false);
  assert.equal(text(p, 'discardInvestigationRecoveryMessage'), 'This removes only the unsaved recovery data. The saved investigation will not be changed.');
  p.host.handlers.tavlo_delete_investigation_recovery = () => { throw 'Could not delete investigation recovery data: Permission denied'; };
  assert.equal(await p.call('discardPendingInvestigationRecovery'), false);
  assert.equal(p.statuses.at(-1).message, 'Could not discard investigation recovery data: Could not delete investigation recovery data: Permission denied');
  assert.equal(p.state.ui.investigationRecoveryMode, 'protected');

  p.host.handlers.tavlo_delete_investigation_recovery = () => true;
  doc.getElementById('confirmDiscardInvestigationRecoveryBtn').click();
  await settleAll();
  assert.equal(p.state.ui.investigationRecoveryMode, '');
  assert.equal(p.host.named('tavlo_delete_investigation_recovery').at(-1)[1].expectedDirtyRevision, undefined, 'unconditional delete');
  assert.equal(JSON.parse(JSON.stringify(p.persistence.restored.at(-1))).which, 'saved');
  assert.equal(doc.getElementById('investigationRecoveryModal').hidden, true);
  assert.equal(p.statuses.at(-1).message, 'Discarded recovery data for "Case".');
  assert.equal(p.edit(), true);
});

test('close after a failed save asks whether to close without saving', async () => {
  for (const answer of ['keep', 'close', 'dismiss']) {
    const p = loadInvestigationPage({ dom: true });
    p.openCase();
    p.host.handlers.tavlo_save_investigation = () => { throw 'Could not write investigation file: Read-only file system'; };
    p.edit();
    const closing = p.call('handleDesktopCloseRequest');
    const doc = p.window.document;
    let question = null;
    for (let i = 0; i < 50 && !question; i += 1) {
      await settleAll(2);
      const modal = doc.getElementById('investigationCloseWithoutSavingModal');
      if (modal && !modal.hidden) question = modal;
    }
    assert.ok(question, 'question shown');
    assert.match(question.textContent, /Tavlo Viewer stayed open because the investigation could not be saved\./);
    assert.ok(p.statuses.some((s) => s.message === 'Tavlo Viewer stayed open because the investigation could not be saved.'));
    // The same panel markup as every other dialog, so the style sheet gives it a panel.
    const panel = question.firstElementChild;
    assert.equal(panel.className, 'modal-panel');
    assert.deepEqual([...panel.children].map((child) => child.className), ['panel-head', 'panel-body']);
    assert.ok(panel.querySelector('.panel-body .modal-message').textContent.includes('could not be saved'));
    const buttons = [...question.querySelectorAll('button')];
    const label = { keep: 'Keep Open', close: 'Close Without Saving', dismiss: '' }[answer];
    (answer === 'dismiss' ? panel.querySelector('.panel-head .modal-close') : buttons.find((b) => b.textContent === label)).click();
    assert.equal(await closing, answer === 'close');
    assert.equal(p.host.named('tavlo_finish_close').length, answer === 'close' ? 1 : 0);
    assert.equal(question.hidden, true);
  }
});

test('an early close request is answered when the handler is bound', async () => {
  const p = loadInvestigationPage({ dom: true });
  p.window.__TAVLO_PENDING_CLOSE_REQUEST__ = true;
  p.call('bindInvestigationCloseFlushEvents');
  await settleAll();
  assert.equal(p.host.named('tavlo_finish_close').length, 1);
  assert.equal(p.window.__TAVLO_PENDING_CLOSE_REQUEST__, false);
});

test('hiding the window flushes the save; with autosave off it only journals', async () => {
  for (const autosave of [true, false]) {
    const p = loadInvestigationPage({ dom: true });
    p.state.settings.autoSaveWorkspace = autosave;
    p.openCase();
    p.edit();
    Object.defineProperty(p.window.document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    p.call('bindInvestigationCloseFlushEvents');
    p.window.document.dispatchEvent(new p.window.Event('visibilitychange'));
    await settleAll();
    const expected = autosave
      ? ['tavlo_write_investigation_recovery', 'tavlo_save_investigation', 'tavlo_delete_investigation_recovery']
      : ['tavlo_write_investigation_recovery'];
    assert.deepEqual(p.host.names().filter((n) => /recovery|save_investigation/.test(n)), expected, `autosave ${autosave}`);
  }
});
