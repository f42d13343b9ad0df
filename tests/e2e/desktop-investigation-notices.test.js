'use strict';
// What the user is told when an investigation opens with recovery data: the outcome of Recover
// and Discard, and a journal that could not be read and was set aside.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const {
  untilOnDisk, readIfPresent, createThroughLauncher, editNote, investigationFiles, recordToasts, openThroughLauncher,
} = require('./helpers/investigation-steps');

const FALSE_WARNING = 'Recover or discard the preserved recovery data before editing';

// Autosave off, one journalled edit, then the process is killed: the journal waits for the next open.
async function leaveJournalBehind(desktop, marker, journal) {
  await desktop.eval(`
    const input = document.getElementById('settingsAutoSaveWorkspaceInput');
    if (input.checked) input.click();
    return true;`);
  await editNote(desktop, marker);
  await untilOnDisk(() => readIfPresent(journal), (text) => Boolean(text && text.includes(marker)));
  desktop.child.kill('SIGKILL');
  await desktop.exited;
}

async function openWithPendingDecision(desktop) {
  await recordToasts(desktop);
  await openThroughLauncher(desktop);
  await desktop.until(() => desktop.eval("return !document.getElementById('investigationRecoveryModal').hidden"), Boolean, 10000);
  await desktop.eval('window.__toasts = []; return true;');
}

test('Recover and Discard each end with their own sentence, not a warning about editing', { timeout: 180000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-notices-'));
  const folder = path.join(parent, 'Notice Case');
  const { journal } = investigationFiles(folder);
  const sessions = [];
  const start = async (answers) => {
    const session = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify(answers) } });
    sessions.push(session);
    return session;
  };
  t.after(async () => {
    for (const session of sessions) await session.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  const first = await start([parent]);
  await createThroughLauncher(first, 'Notice Case');
  await leaveJournalBehind(first, 'recover-marker', journal);

  const second = await start([folder]);
  await openWithPendingDecision(second);
  await second.eval("document.getElementById('recoverInvestigationBtn').click(); return true;");
  const afterRecover = await second.until(() => second.eval('return window.__toasts'), (list) => list.length > 0, 10000);
  assert.equal(await second.eval('return state.ui.investigationRecoveryMode'), 'recovered');
  assert.ok(afterRecover.some((text) => text.includes('Recovered unsaved changes for "Notice Case"')), afterRecover.join(' | '));
  assert.ok(!afterRecover.some((text) => text.includes(FALSE_WARNING)), afterRecover.join(' | '));
  // Recovered changes live on in the journal only; leave them there for the next run.
  await untilOnDisk(() => readIfPresent(journal), (text) => Boolean(text && text.includes('recover-marker')));
  second.child.kill('SIGKILL');
  await second.exited;

  const third = await start([folder]);
  await openWithPendingDecision(third);
  await third.eval("document.getElementById('discardInvestigationRecoveryBtn').click(); return true;");
  await third.until(() => third.eval("return !document.getElementById('discardInvestigationRecoveryModal').hidden"), Boolean, 10000);
  await third.eval("document.getElementById('confirmDiscardInvestigationRecoveryBtn').click(); return true;");
  const afterDiscard = await third.until(() => third.eval('return window.__toasts'), (list) => list.length > 0, 10000);
  await untilOnDisk(() => fs.existsSync(journal), (present) => !present);
  assert.equal(fs.existsSync(journal), false);
  assert.deepEqual(await third.eval('return { mode: state.ui.investigationRecoveryMode, dirty: state.io.investigationDirty }'), { mode: '', dirty: false });
  assert.ok(afterDiscard.some((text) => text.includes('Discarded recovery data for "Notice Case"')), afterDiscard.join(' | '));
  assert.ok(!afterDiscard.some((text) => text.includes(FALSE_WARNING)), afterDiscard.join(' | '));
});

test('a recovery journal that does not parse is set aside and the user is told where', { timeout: 120000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-notices-'));
  const folder = path.join(parent, 'Damaged Case');
  const { journal } = investigationFiles(folder);
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent, folder]) } });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  await createThroughLauncher(desktop, 'Damaged Case');
  await desktop.eval(`
    document.getElementById('fileMenuBtn').click();
    document.getElementById('closeInvestigationBtn').click();
    return true;`);
  await desktop.until(() => desktop.eval('return state.io.investigationPath'), (p) => !p, 10000);
  fs.writeFileSync(journal, '{"investigationName": "Damaged Case", "snapsh');

  await recordToasts(desktop);
  await openThroughLauncher(desktop);
  await desktop.until(() => desktop.eval('return state.io.investigationPath'), Boolean, 10000);
  const toasts = await desktop.until(() => desktop.eval(`return [...document.querySelectorAll('#toastStack .toast-warn')]
    .map((toast) => toast.textContent)`), (list) => list.length > 0, 10000);
  const kept = fs.readdirSync(path.join(folder, '.tavlo')).filter((name) => name.startsWith('recovery-journal.damaged-'));
  assert.equal(kept.length, 1, 'the damaged journal is kept aside');
  assert.equal(fs.readFileSync(path.join(folder, '.tavlo', kept[0]), 'utf8'), '{"investigationName": "Damaged Case", "snapsh');
  assert.equal(toasts.length, 1, toasts.join(' | '));
  assert.match(toasts[0], /Could not parse investigation recovery data/);
  assert.ok(toasts[0].includes(`.tavlo/${kept[0]}`), toasts[0]);
});

test('a folder that refuses the journal: many edits, one autosave warning', { timeout: 120000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-notices-'));
  const folder = path.join(parent, 'Stuck Case');
  const { journal } = investigationFiles(folder);
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  await createThroughLauncher(desktop, 'Stuck Case');
  // Tests run as root, so no folder is read-only to them: a folder where the journal file should
  // be makes every journal write fail instead.
  fs.mkdirSync(journal);
  await recordToasts(desktop);
  const quiet = () => desktop.eval(`return state.ui.investigationRecoveryTimerId === null && state.ui.investigationAutosaveTimerId === null
    && !state.ui.investigationSavePromise && !state.ui.investigationRecoveryPromise`);
  for (const marker of ['first', 'second', 'third']) {
    await editNote(desktop, marker);
    await desktop.until(quiet, Boolean, 10000);
  }
  const toasts = await desktop.eval('return window.__toasts');
  assert.equal(toasts.length, 1, toasts.join(' | '));
  assert.match(toasts[0], /^Investigation autosave warning/);
  assert.equal(await desktop.eval('return state.io.investigationDirty'), true);
});
