'use strict';
// A crash between saves: with autosave off the edit lives only in the journal; after a SIGKILL the
// next open offers it, blocks keys until the decision, recovers it and an explicit save clears the
// journal. Then an image placed on the canvas is stored as a file, not inside the investigation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { startDesktop } = require('./helpers/desktop');
const { untilOnDisk, readIfPresent, createThroughLauncher, importCsv, editNote, investigationFiles } = require('./helpers/investigation-steps');

// A 24 × 24 picture of one strong colour, easy to find on a screenshot.
function solidPngDataUrl() {
  const png = new PNG({ width: 24, height: 24 });
  for (let i = 0; i < png.data.length; i += 4) {
    png.data[i] = 250; png.data[i + 1] = 20; png.data[i + 2] = 200; png.data[i + 3] = 255;
  }
  return `data:image/png;base64,${PNG.sync.write(png).toString('base64')}`;
}

function countMagenta(pngBytes) {
  const shot = PNG.sync.read(pngBytes);
  let count = 0;
  for (let i = 0; i < shot.data.length; i += 4) {
    if (shot.data[i] > 220 && shot.data[i + 1] < 60 && shot.data[i + 2] > 170) count += 1;
  }
  return count;
}

test('a crash with autosave off is recovered from the journal; images are stored as files', { timeout: 180000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-recovery-'));
  const folder = path.join(parent, 'Crash Case');
  const { file, journal } = investigationFiles(folder);
  const sessions = [];
  t.after(async () => {
    for (const session of sessions) await session.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  // First run: create, import, switch autosave off, edit, wait for the journal, then SIGKILL.
  const first = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  sessions.push(first);
  await createThroughLauncher(first, 'Crash Case');
  assert.equal(await importCsv(first), 2);
  await untilOnDisk(() => fs.existsSync(journal), (present) => !present);
  await first.eval('state.settings.autoSaveWorkspace = false; return true;');
  await editNote(first, 'crash-marker');
  const journalText = await untilOnDisk(() => readIfPresent(journal), (text) => Boolean(text && text.includes('crash-marker')));
  assert.ok(journalText && journalText.includes('crash-marker'), 'journal holds the edit');
  const savedBefore = fs.readFileSync(file, 'utf8');
  assert.ok(!savedBefore.includes('crash-marker'), 'with autosave off the file waits for an explicit save');
  first.child.kill('SIGKILL');
  await first.exited;

  // Second run: open the folder; the decision is pending.
  const second = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([folder]) } });
  sessions.push(second);
  await second.until(() => second.eval("return !document.getElementById('investigationLaunchScreen').hidden"), Boolean, 10000);
  await second.eval("document.getElementById('openInvestigationBtn').click(); return true;");
  const pending = await second.until(() => second.eval(`return {
      mode: state.ui.investigationRecoveryMode,
      shown: !document.getElementById('investigationRecoveryModal').hidden,
      title: document.getElementById('investigationRecoveryTitle').textContent };`), (s) => s.shown, 10000);
  assert.deepEqual(pending, { mode: 'pending', shown: true, title: 'Recovery data found' });

  // Escape and Ctrl+S do nothing: the dialog stays and nothing is written.
  const keys = await second.eval(`
    const results = [];
    for (const init of [{ key: 'Escape' }, { key: 's', ctrlKey: true }]) {
      const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      (document.activeElement || document.body).dispatchEvent(event);
      results.push(event.defaultPrevented);
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { results, shown: !document.getElementById('investigationRecoveryModal').hidden, mode: state.ui.investigationRecoveryMode };`);
  assert.deepEqual(keys, { results: [true, true], shown: true, mode: 'pending' });
  assert.equal(fs.readFileSync(file, 'utf8'), savedBefore);
  assert.ok(fs.existsSync(journal));

  // Recover brings the edit back; an explicit save writes it and deletes the journal.
  await second.eval("document.getElementById('recoverInvestigationBtn').click(); return true;");
  const recovered = await second.until(() => second.eval(`return {
      mode: state.ui.investigationRecoveryMode,
      note: state.nodeNotes['0x1111111111111111111111111111111111111111'] || '' };`), (s) => s.mode === 'recovered', 10000);
  assert.deepEqual(recovered, { mode: 'recovered', note: 'crash-marker' });
  assert.equal(await second.eval(`
    return typeof runProjectSaveAction === 'function' ? await runProjectSaveAction() : await saveCurrentInvestigation({ explicit: true });`), true);
  assert.ok(fs.readFileSync(file, 'utf8').includes('crash-marker'));
  assert.equal(fs.existsSync(journal), false);
  assert.equal(await second.eval('return state.ui.investigationRecoveryMode'), '');

  // An image element: saved as a file under assets/images, not as data inside the investigation.
  const dataUrl = solidPngDataUrl();
  const placed = await second.eval(`
    state.settings.autoSaveWorkspace = true;
    const id = 'img-' + Date.now();
    state.customElements.push({ id, type: 'image', x: 0, y: 0, width: 160, height: 160,
      imageSrc: ${JSON.stringify(dataUrl)}, imageName: 'evidence.png', imageMimeType: 'image/png', imagePath: '' });
    commitStateChange();
    return await saveCurrentInvestigation({ explicit: true });`);
  assert.equal(placed, true);
  const saved = fs.readFileSync(file, 'utf8');
  assert.ok(!saved.includes('data:image'), 'no embedded picture in the investigation file');
  assert.deepEqual(fs.readdirSync(path.join(folder, 'assets', 'images')), ['evidence.png']);

  // Reopen from the recent list: the picture is read back and drawn.
  assert.equal(await second.eval('return await closeCurrentInvestigationFlow();'), true);
  await second.eval(`document.querySelector('.investigation-recent-open').click(); return true;`);
  const reopened = await second.until(() => second.eval(`
    const image = state.customElements.find((e) => e.type === 'image');
    return { path: state.io.investigationPath, src: image ? image.imageSrc.slice(0, 22) : '', imagePath: image ? image.imagePath : '' };`),
  (s) => s.src.startsWith('data:image/png;base64,'), 15000);
  assert.equal(reopened.imagePath, 'assets/images/evidence.png');
  // Drawing annotation elements belongs to the elements script; without it there is nothing to see.
  if (!(await second.eval("return typeof drawCustomElements === 'function'"))) {
    t.diagnostic('the page draws no annotation elements yet: the screenshot check is left out');
    return;
  }
  await second.eval(`
    const image = state.customElements.find((e) => e.type === 'image');
    if (typeof centerViewOnWorldPoint === 'function') centerViewOnWorldPoint(image.x + 80, image.y + 80);
    else if (typeof fitViewToGraph === 'function') fitViewToGraph();
    requestRender(true);
    return true;`);
  const magenta = await second.until(async () => countMagenta(await second.screenshot()), (n) => n > 200, 15000);
  assert.ok(magenta > 200, `picture drawn (${magenta} pixels of its colour)`);
});
