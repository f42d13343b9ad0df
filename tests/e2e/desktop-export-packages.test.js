'use strict';
// Workspace packages and investigation archives through the desktop program's scripted dialogs:
// the files land where the user chose, standard tools accept them, and a package comes back in
// as a new tab with the same data.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');
const { createThroughLauncher, importCsv, untilOnDisk } = require('./helpers/investigation-steps');

const lastStatus = (desktop) => desktop.eval('return window.__statuses[window.__statuses.length - 1] || ""');

test('export a workspace and the investigation, import the package back', { timeout: 120000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-exports-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-archive-'));
  const folder = path.join(parent, 'Case Exports');
  const workspaceTarget = path.join(folder, 'exports', 'workspaces', 'case-workspace');
  const archiveTarget = path.join(outside, 'whole-case.zip');
  const desktop = await startDesktop({
    env: {
      // In order: the parent folder of the new investigation, the package's save target (no
      // extension: the program adds it), the package to import, the archive's save target.
      TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent, workspaceTarget, `${workspaceTarget}.tavlo-workspace.zip`, archiveTarget]),
    },
  });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });

  assert.equal(fs.realpathSync(await createThroughLauncher(desktop, 'Case Exports')), fs.realpathSync(folder));
  assert.equal(await importCsv(desktop), 2);
  await desktop.eval(`
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    return true;`);

  await t.test('Export Current Workspace writes a package that unzip accepts', async () => {
    await desktop.eval("document.getElementById('exportWorkspaceBtn').click(); return true");
    const written = `${workspaceTarget}.tavlo-workspace.zip`;
    await untilOnDisk(() => fs.existsSync(written), Boolean);
    const status = await desktop.until(() => lastStatus(desktop), (s) => /^Workspace export/.test(s));
    assert.equal(status, `Workspace exported to ${written}.`);
    execFileSync('unzip', ['-t', written], { stdio: 'pipe' });
    const listing = execFileSync('unzip', ['-Z1', written], { encoding: 'utf8' }).trim().split('\n');
    assert.ok(listing.includes('manifest.json') && listing.includes('workspace.tavlo'), listing.join(','));
  });

  await t.test('Import Workspace of that package adds a tab with the same data', async () => {
    const before = await desktop.eval('return { tabs: state.workspaces.items.length, rows: state.transactions.map((tx) => tx.txHash).sort() }');
    await desktop.eval("document.getElementById('importWorkspaceBtn').click(); return true");
    const status = await desktop.until(() => lastStatus(desktop), (s) => /^(Imported workspace|Workspace import)/.test(s), 15000);
    assert.match(status, /^Imported workspace "/);
    const after = await desktop.eval('return { tabs: state.workspaces.items.length, rows: state.transactions.map((tx) => tx.txHash).sort() }');
    assert.equal(after.tabs, before.tabs + 1);
    assert.deepEqual(after.rows, before.rows);
  });

  await t.test('Export Investigation writes an archive that unzip and bsdtar accept', async () => {
    await desktop.eval("document.getElementById('exportInvestigationBtn').click(); return true");
    await untilOnDisk(() => fs.existsSync(archiveTarget), Boolean, 15000);
    const status = await desktop.until(() => lastStatus(desktop), (s) => /^Investigation export/.test(s));
    assert.equal(status, `Investigation exported to ${archiveTarget}.`);
    execFileSync('unzip', ['-t', archiveTarget], { stdio: 'pipe' });
    const entries = execFileSync('bsdtar', ['-tf', archiveTarget], { encoding: 'utf8' });
    assert.match(entries, /investigation\.tavlo/);
    assert.doesNotMatch(entries, /recovery-journal/);
    assert.doesNotMatch(entries, /exports\//, 'export folders stay out of the archive');
  });
});

test('with autosave off, Export Investigation carries the edits made since the last save', { timeout: 120000 }, async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-exports-'));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-archive-'));
  const archiveTarget = path.join(outside, 'unsaved-tab.zip');
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent, archiveTarget]) } });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });

  await createThroughLauncher(desktop, 'Quiet Case');
  await desktop.eval(`
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    return true;`);
  // Settings > General: "Save investigation automatically" off, then a new workspace tab.
  assert.equal(await desktop.eval(`
    const input = document.getElementById('settingsAutoSaveWorkspaceInput');
    if (input.checked) input.click();
    return state.settings.autoSaveWorkspace;`), false);
  await desktop.eval("document.getElementById('addWorkspaceBtn').click(); return true");
  await desktop.until(() => desktop.eval('return state.workspaces.items.length'), (n) => n === 2);

  await desktop.eval(`
    document.getElementById('exportMenuBtn').click();
    document.getElementById('exportInvestigationBtn').click();
    return true`);
  await untilOnDisk(() => fs.existsSync(archiveTarget), Boolean, 15000);
  const status = await desktop.until(() => lastStatus(desktop), (s) => /^Investigation export/.test(s));
  assert.equal(status, `Investigation exported to ${archiveTarget}.`);
  const saved = JSON.parse(execFileSync('unzip', ['-p', archiveTarget, 'Quiet Case/investigation.tavlo'], { encoding: 'utf8' }));
  assert.equal(saved.workspaces.length, 2, 'the archive holds the tab added before the export');
  assert.doesNotMatch(execFileSync('unzip', ['-Z1', archiveTarget], { encoding: 'utf8' }), /session\.lock/);
});
