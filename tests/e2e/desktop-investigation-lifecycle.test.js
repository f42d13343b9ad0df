'use strict';
// An investigation's life in the desktop program: create through the launcher, import, edit, the
// journal before the file, autosave, the window title; then a close whose save fails keeps the
// window open until the user chooses to close without saving.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { untilOnDisk, readIfPresent, createThroughLauncher, importCsv, editNote, investigationFiles } = require('./helpers/investigation-steps');

test('create, import, edit: journal first, then autosave; a failed save on close asks before closing', { timeout: 120000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-investigation-'));
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  const folder = await createThroughLauncher(desktop, 'Case One');
  assert.equal(fs.realpathSync(folder), fs.realpathSync(path.join(parent, 'Case One')));
  const { file, journal } = investigationFiles(folder);
  assert.ok(fs.existsSync(file), 'investigation file written on create');
  assert.equal(await desktop.eval('return document.title'), 'Tavlo Viewer - Case One');
  assert.equal(await desktop.eval("return document.getElementById('investigationLaunchScreen').hidden"), true);

  // The CSV copy lands in the folder once the import is confirmed.
  assert.equal(await importCsv(desktop), 2);
  const sources = await untilOnDisk(() => (fs.existsSync(path.join(folder, 'sources', 'csv')) ? fs.readdirSync(path.join(folder, 'sources', 'csv')) : []), (list) => list.length === 1);
  assert.deepEqual(sources, ['transfers.csv']);
  await untilOnDisk(() => fs.existsSync(journal), (present) => !present);

  // An edit: the journal appears before the file holds the edit; then the file does and the journal goes.
  await editNote(desktop, 'marker-one');
  let sawJournalFirst = false;
  const settled = await untilOnDisk(() => {
    const hasJournal = fs.existsSync(journal);
    const fileHasEdit = (readIfPresent(file) || '').includes('marker-one');
    if (hasJournal && !fileHasEdit) sawJournalFirst = true;
    return { hasJournal, fileHasEdit };
  }, (s) => s.fileHasEdit && !s.hasJournal);
  assert.ok(sawJournalFirst, 'journal written before the autosave');
  assert.deepEqual(settled, { hasJournal: false, fileHasEdit: true });
  assert.equal(await desktop.eval('return state.io.investigationDirty'), false);

  // The folder goes away under the program (a removed drive): the save on close fails.
  const moved = `${folder}-moved`;
  await editNote(desktop, 'marker-two');
  fs.renameSync(folder, moved);
  await desktop.request('close');
  const shown = await desktop.until(() => desktop.eval(`
    const modal = document.getElementById('investigationCloseWithoutSavingModal');
    const toasts = document.getElementById('toastStack').textContent;
    return { question: Boolean(modal && !modal.hidden), text: modal ? modal.textContent : '', toasts };`), (s) => s.question, 15000);
  assert.ok(shown.question, 'the close-without-saving question is shown');
  assert.match(shown.text, /Tavlo Viewer stayed open because the investigation could not be saved\./);
  assert.match(shown.toasts, /Tavlo Viewer stayed open because the investigation could not be saved/);
  assert.equal((await desktop.geometry()).visible, true);

  // The question sits on a dialog panel like every other dialog, not as bare text over the graph.
  const look = await desktop.eval(`
    const modal = document.getElementById('investigationCloseWithoutSavingModal');
    const panel = modal.querySelector('.modal-panel');
    if (!panel) return { panel: false };
    const style = getComputedStyle(panel);
    const box = panel.getBoundingClientRect();
    const message = modal.querySelector('.modal-message').getBoundingClientRect();
    const shared = document.querySelector('#deleteWorkspaceModal .modal-panel');
    return {
      panel: true,
      background: style.backgroundColor,
      sharedBackground: getComputedStyle(shared).backgroundColor,
      border: style.borderTopStyle,
      width: Math.round(box.width),
      messageInside: message.left >= box.left && message.right <= box.right && message.top >= box.top && message.bottom <= box.bottom,
    };`);
  assert.equal(look.panel, true, 'the question has a dialog panel');
  assert.notEqual(look.background, 'rgba(0, 0, 0, 0)', 'the panel is not transparent');
  assert.equal(look.background, look.sharedBackground, 'the same panel colour as the other dialogs');
  assert.equal(look.border, 'solid');
  assert.ok(look.width > 200 && look.width <= 360, `a danger dialog's width: ${look.width}`);
  assert.ok(look.messageInside, 'the message is inside the panel');

  await desktop.eval(`
    const modal = document.getElementById('investigationCloseWithoutSavingModal');
    [...modal.querySelectorAll('button')].find((b) => b.textContent === 'Close Without Saving').click();
    return true;`).catch(() => null);
  const { code } = await desktop.exited;
  assert.equal(code, 0);
  assert.ok(!(readIfPresent(path.join(moved, 'investigation.tavlo')) || '').includes('marker-two'));
});
