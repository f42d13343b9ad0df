'use strict';
// Two windows of the program on one investigation folder: the second is refused only while the
// first has the investigation open, and each window's title in the task bar names its own
// investigation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { createThroughLauncher, recordToasts, openThroughLauncher } = require('./helpers/investigation-steps');

const REFUSED = 'This investigation is already open in another Tavlo Viewer window. Close it there first';

// The title the window manager shows for the program's visible top-level window.
async function xWindowTitle(desktop) {
  const found = await desktop.run('xdotool', ['search', '--onlyvisible', '--name', 'Tavlo Viewer']).catch(() => '');
  const ids = String(found).trim().split('\n').filter(Boolean);
  if (!ids.length) return '';
  return String(await desktop.run('xdotool', ['getwindowname', ids[0]])).trim();
}

async function chooseFromFileMenu(desktop, id) {
  await desktop.eval(`
    document.getElementById('fileMenuBtn').click();
    document.getElementById(${JSON.stringify(id)}).click();
    return true;`);
}

test('a second window opens the investigation once the first closes it or opens another', { timeout: 180000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-windows-'));
  const folder = path.join(parent, 'Shared Case');
  const other = path.join(parent, 'Other Case');
  const sessions = [];
  t.after(async () => {
    for (const session of sessions) await session.close();
    fs.rmSync(parent, { recursive: true, force: true });
  });

  // The first window creates both investigations and ends with "Shared Case" open.
  const first = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent, parent, other]) } });
  sessions.push(first);
  assert.equal(await xWindowTitle(first), 'Tavlo Viewer');
  await createThroughLauncher(first, 'Other Case');
  await chooseFromFileMenu(first, 'closeInvestigationBtn');
  await first.until(() => first.eval('return state.io.investigationPath'), (p) => !p, 10000);
  await createThroughLauncher(first, 'Shared Case');
  const firstTitle = await first.until(() => xWindowTitle(first), (title) => title === 'Tavlo Viewer - Shared Case', 10000);
  assert.equal(firstTitle, 'Tavlo Viewer - Shared Case', 'the window title names the investigation');

  // The second window asks for "Shared Case" three times: refused while the first has it, then
  // opened after the first opened another investigation; refused again once the second holds it.
  const second = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([folder, folder, folder]) } });
  sessions.push(second);
  await recordToasts(second);
  await openThroughLauncher(second);
  const refused = await second.until(() => second.eval('return window.__toasts'), (list) => list.some((text) => text.includes(REFUSED)), 10000);
  assert.ok(refused.some((text) => text.includes(REFUSED)), refused.join(' | '));
  assert.equal(await second.eval('return state.io.investigationPath'), '');

  await chooseFromFileMenu(first, 'loadProjectBtn');
  await first.until(() => first.eval('return state.io.investigationPath'), (p) => Boolean(p) && p.endsWith('Other Case'), 10000);
  assert.equal(await first.until(() => xWindowTitle(first), (title) => title === 'Tavlo Viewer - Other Case', 10000),
    'Tavlo Viewer - Other Case');

  await openThroughLauncher(second);
  const opened = await second.until(() => second.eval('return state.io.investigationPath'), Boolean, 10000);
  assert.equal(fs.realpathSync(opened), fs.realpathSync(folder));
  assert.equal(await second.until(() => xWindowTitle(second), (title) => title === 'Tavlo Viewer - Shared Case', 10000),
    'Tavlo Viewer - Shared Case');

  // File > Close Investigation in the second window frees it for the first again.
  await chooseFromFileMenu(second, 'closeInvestigationBtn');
  await second.until(() => second.eval('return state.io.investigationPath'), (p) => !p, 10000);
  assert.equal(await second.until(() => xWindowTitle(second), (title) => title === 'Tavlo Viewer', 10000), 'Tavlo Viewer');
  await chooseFromFileMenu(first, 'closeInvestigationBtn');
  await first.until(() => first.eval('return state.io.investigationPath'), (p) => !p, 10000);
  await first.eval(`document.querySelector('.investigation-recent-open[title$="Shared Case"]').click(); return true;`);
  const back = await first.until(() => first.eval('return state.io.investigationPath'), (p) => Boolean(p) && p.endsWith('Shared Case'), 10000);
  assert.ok(back.endsWith('Shared Case'), `reopened ${back}`);
});
