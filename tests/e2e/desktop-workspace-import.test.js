'use strict';
// The workspace package import through the real bridge: the open dialog (scripted) runs on the
// host's blocking pool, the package is checked and installed in the command's task, and the page
// receives the record or the refusal's sentence.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

function makePackage(dir) {
  const source = path.join(dir, 'source');
  fs.mkdirSync(path.join(source, 'files/assets/images'), { recursive: true });
  fs.writeFileSync(path.join(source, 'files/assets/images/logo.png'), 'png bytes');
  const manifest = {
    packageType: 'tavlo-workspace', version: 1, title: 'Shared case', workspaceFile: 'workspace.tavlo',
    files: [{ originalPath: 'assets/images/logo.png', archivePath: 'files/assets/images/logo.png', targetKind: 'image', fileName: 'logo.png' }],
  };
  fs.writeFileSync(path.join(source, 'manifest.json'), JSON.stringify(manifest, null, 2));
  fs.writeFileSync(path.join(source, 'workspace.tavlo'),
    JSON.stringify({ projectName: 'p', customElements: [{ type: 'image', imagePath: 'assets/images/logo.png', imageSrc: 'data:,' }] }));
  const pkg = path.join(dir, 'shared.tavlo-workspace.zip');
  execFileSync('zip', ['-q', '-r', '-D', pkg, 'manifest.json', 'workspace.tavlo', 'files'], { cwd: source });
  return pkg;
}

test('a workspace package chosen in the open dialog is imported into the open investigation', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-import-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const investigation = path.join(dir, 'Case');
  fs.mkdirSync(investigation);
  fs.writeFileSync(path.join(investigation, 'investigation.tavlo'),
    JSON.stringify({ activeWorkspaceId: 1, workspaces: [{ id: 1, title: 'W', snapshot: '{}' }] }));
  const pkg = makePackage(dir);
  const notZip = path.join(dir, 'notes.zip');
  fs.writeFileSync(notZip, 'x'.repeat(1024));
  const log = path.join(dir, 'dialogs.log');

  const desktop = await startDesktop({
    env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([pkg, notZip, null]), TAVLO_TEST_DIALOG_LOG: log },
  });
  t.after(() => desktop.close());

  const outcomes = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    await invoke('tavlo_open_investigation', { path: ${JSON.stringify(investigation)} });
    const out = [];
    for (let i = 0; i < 3; i++) {
      try { out.push({ value: await invoke('tavlo_import_workspace_archive', { investigationPath: ${JSON.stringify(investigation)} }) }); }
      catch (e) { out.push({ error: e }); }
    }
    return out;`);

  const record = outcomes[0].value;
  assert.equal(record.title, 'Shared case');
  assert.equal(record.fileName, 'shared.tavlo-workspace.zip');
  assert.equal(JSON.parse(record.snapshot).customElements[0].imagePath, 'assets/images/logo.png');
  assert.equal(fs.readFileSync(path.join(investigation, 'assets/images/logo.png'), 'utf8'), 'png bytes');
  assert.deepEqual(outcomes[1], { error: 'Workspace package is not a valid ZIP archive.' });
  assert.deepEqual(outcomes[2], { value: null });

  const requests = fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(requests.length, 3);
  assert.equal(requests[0].kind, 'file');
  assert.equal(requests[0].title, 'Import Tavlo Viewer Workspace');
  assert.equal(requests[0].startingFolder, path.join(fs.realpathSync(investigation), 'exports/workspaces'));
  assert.deepEqual(requests[0].filters, [{ name: 'Tavlo Viewer workspace', extensions: ['zip', 'tavlo-workspace'] }]);
});
