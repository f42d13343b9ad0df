'use strict';
// The desktop program's share of the actions benchmark (testing build under Xvfb): start to the
// launcher drawn against a headless Chromium start, save of a 10 MiB investigation against one
// write+fsync of the same bytes, an edit until it is in the recovery journal on disk, and the
// single-step actions of the browser run, timed the same way inside the program's web view.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { startDesktop, startDisplay, PROGRAM } = require('../../tests/e2e/helpers/desktop');
const { createThroughLauncher, investigationFiles } = require('../../tests/e2e/helpers/investigation-steps');
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { fillWithImportedRows, importExplorerRows } = require(path.join(__dirname, '../lib/imported-envelope.js'));
const { writeWithFsync } = require(path.join(__dirname, '../lib/write-peer.js'));
const { installActionTools, runSingleActions } = require('./page-actions');

const MIB = 1024 * 1024;

function stats(list) {
  const sorted = list.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), min: sorted[0], max: sorted[sorted.length - 1], p99: at(0.99), n: sorted.length };
}
const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : 'n/a');
const spread = (s) => `${f(s.median).padStart(7)} ms (min ${f(s.min)}, max ${f(s.max)})`;
const since = (t) => Number(process.hrtime.bigint() - t) / 1e6;

// Spawn until the launcher is on screen: its screen shown and one frame drawn after it.
const LAUNCHER_DRAWN = `
  const shown = () => { const el = document.getElementById('investigationLaunchScreen'); return el && !el.hidden; };
  while (!shown()) await new Promise((resolve) => requestAnimationFrame(resolve));
  await new Promise((resolve) => requestAnimationFrame(resolve));
  return true;`;

function timeProgramStart(env) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(PROGRAM, [], { env: { ...env, TAVLO_TEST_CONTROL: 'stdio' }, stdio: ['pipe', 'pipe', 'ignore'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('launcher not drawn within 60 s')); }, 60000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let message;
      try { message = JSON.parse(line); } catch { return; }
      if (message.event === 'loaded') child.stdin.write(`${JSON.stringify({ id: 1, op: 'eval', body: LAUNCHER_DRAWN })}\n`);
      else if (message.id === 1) {
        const ms = since(started);
        clearTimeout(timer);
        child.on('exit', () => (message.ok ? resolve(ms) : reject(new Error(message.error))));
        child.kill('SIGKILL');
      }
    });
  });
}

async function timeChromiumStart(url) {
  const started = process.hrtime.bigint();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1024, height: 720 } });
    await page.goto(url);
    await page.waitForSelector('html[data-app-ready="true"]', { state: 'attached', timeout: 60000 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    return since(started);
  } finally {
    await browser.close();
  }
}

async function startFigures(runs) {
  const screen = await startDisplay();
  const { server, url } = await listen(0);
  try {
    await timeProgramStart(screen.env);
    await timeChromiumStart(url);
    const ours = [];
    const peer = [];
    for (let i = 0; i < runs; i += 1) {
      ours.push(await timeProgramStart(screen.env));
      peer.push(await timeChromiumStart(url));
    }
    return { ours: stats(ours), peer: stats(peer) };
  } finally {
    await new Promise((resolve) => server.close(resolve));
    screen.close();
  }
}

async function run({ quick, runs }) {
  console.log('\n== Desktop program (testing build under Xvfb, WebKitGTK)');
  const start = await startFigures(quick ? 3 : 5);
  console.log(`  start to the launcher drawn           ${spread(start.ours)} = ${(start.ours.median / start.peer.median).toFixed(2)}x peer  goal 1.2x`);
  console.log(`  peer: headless Chromium start to the page drawn ${spread(start.peer)}`);
  console.log('  (a blank window before the launcher is not checked by this bench)');

  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-bench-actions-'));
  const folder = path.join(parent, 'cases');
  fs.mkdirSync(folder);
  const desktop = await startDesktop({ env: { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([folder]) } });
  try {
    const root = await createThroughLauncher(desktop, 'Bench');
    // A 10 MiB investigation: explorer rows imported until the saved envelope is about that size.
    const { rows, envelope } = await fillWithImportedRows(desktop, 10 * MIB);
    const ours = [];
    const peer = [];
    for (let i = 0; i < (quick ? 3 : 7); i += 1) {
      ours.push(await desktop.eval(`
        // A real edit, so the save carries a new text (an unchanged one is never posted again).
        const node = state.graph.visibleNodeOrder[${i}];
        const started = performance.now();
        state.nodeNotes[node.id] = 'bench-save-' + ${i} + '-' + Date.now();
        const generation = bumpPersistenceGeneration();
        markInvestigationDirty({ generation, skipInvestigationAutosave: true, skipInvestigationRecovery: true });
        await flushPendingInvestigationSave({ explicit: true });
        if (state.io.investigationDirty) throw new Error('still dirty');
        return performance.now() - started;`));
      peer.push(writeWithFsync(parent, Buffer.alloc(envelope, 0x61)));
    }
    const save = stats(ours);
    const write = stats(peer);
    console.log(`  edit -> saved, ${(envelope / MIB).toFixed(1)} MiB investigation (${rows} imported rows) ${spread(save)} = ${(save.median / write.median).toFixed(2)}x peer  goal 5x`);
    console.log(`  peer: one write+fsync of the same bytes ${spread(write)}`);

    // An edit until its text is in the recovery journal on disk, polled from outside the program.
    // A save that follows at once removes the journal: the edit then counts once it is in the file.
    const { journal, file } = investigationFiles(root);
    const edits = [];
    for (let i = 0; i < (quick ? 10 : 40); i += 1) {
      const marker = `bench-note-${process.pid}-${i}`;
      const started = process.hrtime.bigint();
      await desktop.eval(`
        const node = state.graph.visibleNodeOrder[${i}];
        state.nodeNotes[node.id] = ${JSON.stringify(marker)};
        commitStateChange();
        return true;`);
      let seen = NaN;
      const deadline = Date.now() + 20000;
      while (Date.now() < deadline) {
        let text = '';
        try { text = fs.readFileSync(journal, 'utf8'); } catch { /* not written yet, or removed by a save */ }
        if (!text.includes(marker)) {
          try { text = fs.readFileSync(file, 'utf8'); } catch { text = ''; }
        }
        if (text.includes(marker)) { seen = since(started); break; }
        await new Promise((resolve) => setImmediate(resolve));
      }
      edits.push(seen);
    }
    const journalStats = stats(edits.filter(Number.isFinite));
    console.log(`  edit -> in the recovery journal on disk p99 ${f(journalStats.p99)} ms, ${spread(journalStats)}, ${edits.length - journalStats.n} never seen  goal p99 1000 ms`);

    // The single-step actions at 10,000 rows in the program's web view.
    const t0 = process.hrtime.bigint();
    await importExplorerRows(desktop, 10000);
    const importMs = since(t0);
    const result = await desktop.eval(`
      ${installActionTools.toString()}
      installActionTools();
      return await (${runSingleActions.toString()})(${JSON.stringify({ runs: Math.max(3, Math.floor(runs / 2)), dragNodes: 5000 })});`);
    const graph = await desktop.eval('return { nodes: state.graph.visibleNodeOrder.length, flows: state.graph.visibleEdgeOrder.length };');
    const peers = await desktop.eval(`return window.__actions.peers(${runs});`);
    console.log(`  10,000 rows (${graph.nodes} nodes, ${graph.flows} flows), imported through the dialog's handlers in ${f(importMs)} ms (one run, the bridge included):`);
    console.log(`    peer: bare group-by into an object ${spread(peers.bare)}`);
    console.log(`    peer: nested-Map group-by          ${spread(peers.nested)}`);
    const rows2 = [['preserved rebuild (cache hit)', 'preservedRebuild'], ['select a node', 'select'], ['hide a node', 'hide'], ['rename a label', 'rename'],
      ['time-slider step', 'slider'], ['playback frame', 'playback'], ['undo', 'undo'], ['redo', 'redo'], ['node drag frame', 'drag'], ['wheel-zoom step', 'zoom'],
      ['ten-step pan', 'pan']];
    for (const [label, key] of rows2) {
      const frames = result.panFrames.reduce((sum, one) => ({ full: sum.full + one.full, copies: sum.copies + one.copies }), { full: 0, copies: 0 });
      const goal = key === 'drag' || key === 'zoom' ? '33 ms' : key === 'pan' ? `copies only: ${frames.copies} copies, ${frames.full} full frames` : '100 ms';
      const r = result[key];
      const ratio = `= ${(r.median / peers.bare.median).toFixed(1)}x bare, ${(r.median / peers.nested.median).toFixed(1)}x Map`;
      console.log(`    ${label.padEnd(30)} ${spread(r)}  ${ratio}  goal ${goal}`);
    }
  } finally {
    await desktop.close();
    fs.rmSync(parent, { recursive: true, force: true });
  }
}

module.exports = { run };
