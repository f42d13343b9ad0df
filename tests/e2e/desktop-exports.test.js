'use strict';
// The export commands from the page through the bridge, their task and the dialog layer: each
// save dialog asks with its own title and filter, and every archive written passes the common ZIP
// tools.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startDesktop } = require('./helpers/desktop');

const INVESTIGATION = JSON.stringify({
  appVersion: 4, activeWorkspaceId: 1, nextWorkspaceId: 2,
  shared: { labels: {}, csvLabels: {} },
  workspaces: [{ id: 1, title: 'Workspace 1', snapshot: '{"projectName":"p"}' }],
});

function zipToolsAccept(file) {
  execFileSync('unzip', ['-tqq', file]);
  execFileSync('bsdtar', ['-tf', file]);
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  execFileSync(python, ['-c', 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)', file]);
}

test('exports go through the save dialog and write archives the ZIP tools accept', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-exports-e2e-'));
  const out = path.join(work, 'out');
  const log = path.join(work, 'dialogs.log');
  const answers = [work, path.join(out, 'case'), path.join(out, 'ws'), path.join(out, 'graph.PNG'), null];
  const desktop = await startDesktop({
    env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify(answers), TAVLO_TEST_DIALOG_LOG: log },
  });
  t.after(async () => {
    await desktop.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const result = await desktop.eval(`
    const invoke = window.__TAVLO_INTERNALS__.invoke;
    const parent = await invoke('tavlo_pick_investigation_parent_folder', {});
    const created = await invoke('tavlo_create_investigation',
      { parentPath: parent, name: 'Case 12', snapshot: ${JSON.stringify(INVESTIGATION)} });
    const investigationPath = created.path;
    return {
      investigationPath,
      archive: await invoke('tavlo_export_investigation_archive',
        { investigationPath, defaultFileName: 'case-12.zip' }),
      workspace: await invoke('tavlo_export_workspace_archive',
        { investigationPath, defaultFileName: 'ws.tavlo-workspace.zip', title: 'Workspace 1', snapshot: '{"projectName":"p"}' }),
      file: await invoke('tavlo_export_file',
        { investigationPath, defaultFileName: 'graph.png', fileKind: 'png', exportCategory: 'graph', bytes: [137, 80, 78, 71] }),
      cancelled: await invoke('tavlo_export_file',
        { investigationPath, defaultFileName: 'a.csv', fileKind: 'csv', bytes: [97] }),
    };`);

  assert.equal(result.archive, path.join(out, 'case.zip'));
  assert.equal(result.workspace, path.join(out, 'ws.tavlo-workspace.zip'));
  assert.equal(result.file, path.join(out, 'graph.png'));
  assert.equal(result.cancelled, null);
  assert.deepEqual([...fs.readFileSync(result.file)], [137, 80, 78, 71]);
  zipToolsAccept(result.archive);
  zipToolsAccept(result.workspace);
  const listed = execFileSync('unzip', ['-Z1', result.archive], { encoding: 'utf8' }).trim().split('\n');
  assert.ok(listed.includes('Case 12/investigation.tavlo'), listed.join(', '));

  const requests = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).slice(1);
  assert.deepEqual(requests.map((r) => [r.kind, r.title, r.suggestedName, path.relative(result.investigationPath, r.startingFolder), r.filters[0].name]), [
    ['save', 'Export Tavlo Viewer Investigation', 'case-12.zip', 'exports/investigations', 'Tavlo Viewer investigation archive'],
    ['save', 'Export Tavlo Viewer Workspace', 'ws.tavlo-workspace.zip', 'exports/workspaces', 'Tavlo Viewer workspace'],
    ['save', 'Export Tavlo Viewer File', 'graph.png', 'exports/png', 'PNG'],
    ['save', 'Export Tavlo Viewer File', 'a.csv', 'exports/csv/transactions', 'CSV'],
  ]);
});
