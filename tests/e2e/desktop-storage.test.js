'use strict';
// The desktop program under Xvfb: storage commands through the real bridge, from the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

test('an investigation is created, saved and its files stored and read back from the page', async (t) => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-storage-e2e-'));
  t.after(() => fs.rmSync(parent, { recursive: true, force: true }));
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([parent]) } });
  t.after(() => desktop.close());

  const result = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const snapshot = JSON.stringify({ activeWorkspaceId: 1, workspaces: [{ id: 1, snapshot: JSON.stringify({ projectName: 'e2e \\ud800' }) }] });
    const chosen = await invoke('tavlo_pick_investigation_parent_folder');
    const created = await invoke('tavlo_create_investigation', { parentPath: chosen, name: 'Case: 7', snapshot });
    const bytes = new Uint8Array(3000);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 256;
    const stored = await invoke('tavlo_store_investigation_file',
      { investigationPath: created.path, targetKind: 'image', fileName: 'a.png', bytes });
    const read = await invoke('tavlo_read_investigation_file', { investigationPath: created.path, relativePath: stored.relativePath });
    const journal = await invoke('tavlo_write_investigation_recovery', { path: created.path, snapshot: '{"b":1,"a":2}', dirtyRevision: 4 });
    let refused = null;
    try { await invoke('tavlo_read_investigation_file', { investigationPath: created.path, relativePath: '../x' }); }
    catch (e) { refused = e; }
    return {
      name: created.name,
      relativePath: stored.relativePath,
      readIsArray: Array.isArray(read),
      sameBytes: Array.isArray(read) && read.length === bytes.length && read.every((b, i) => b === bytes[i]),
      journalSnapshot: journal.snapshot,
      refused,
    };`);
  assert.deepEqual(result, {
    name: 'Case- 7',
    relativePath: 'assets/images/a.png',
    readIsArray: true,
    sameBytes: true,
    journalSnapshot: '{"b":1,"a":2}', // as the page wrote it, keys in their order
    refused: 'Investigation file path is not allowed.',
  });
  assert.equal(fs.readFileSync(path.join(parent, 'Case- 7', 'assets/images/a.png')).length, 3000);
});
