'use strict';
// Every user action timed from its input event to the end of the frame that shows it, on a
// workspace imported from an explorer-style export (every cell quoted, a hash column) at 10,000
// rows and at the largest count the workspace's capacity check admits. Peers measured in the
// same page and run over the same imported rows: a bare group-by of the rows by from->to pair
// into an object, and the same group-by into nested Maps. Figures are printed, never asserted.
//   --quick        fewer runs of each action
//   --no-desktop   the browser runtime only
const path = require('node:path');
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { generateExplorerExport } = require(path.join(__dirname, '../lib/explorer-export.js'));
const { largestImportableRows } = require(path.join(__dirname, '../lib/largest-workspace.js'));
const { installActionTools, importThroughDialog, runSingleActions } = require('./page-actions');

const QUICK = process.argv.includes('--quick');
const DESKTOP = !process.argv.includes('--no-desktop');
const RUNS = Number(process.env.BENCH_ACTIONS_RUNS || (QUICK ? 5 : 9));
const APPEND_ROWS = 1000;

const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)}`.padStart(7) : '    n/a');
const spread = (s) => `${ms(s.median)} ms (min ${ms(s.min).trim()}, max ${ms(s.max).trim()})`;
const times = (value, peer) => (Number.isFinite(value) && peer > 0 ? `${(value / peer).toFixed(1)}x` : 'n/a');

function printRow(name, s, peers, goal) {
  const label = name.padEnd(34);
  const ratio = `= ${times(s.median, peers.bare.median).padStart(7)} bare, ${times(s.median, peers.nested.median).padStart(7)} Map`;
  const missed = s.missed ? ` (${s.missed} without a frame)` : '';
  console.log(`  ${label}${spread(s)}  ${ratio}  goal ${goal}${missed}`);
}

async function openPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  context.setDefaultTimeout(300000);
  const page = await context.newPage();
  page.__errors = [];
  page.on('pageerror', (error) => page.__errors.push(String(error)));
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(installActionTools);
  return page;
}

async function importInto(page, text, mode, name) {
  return page.evaluate(importThroughDialog, { text, mode, name });
}

async function snapshotBytes(page) {
  return page.evaluate(() => serializeWorkspaceSnapshot().length);
}

async function measureSize(browser, url, rows, label, limit) {
  const exportFile = generateExplorerExport(rows);
  const page = await openPage(browser, url);
  const imported = await importInto(page, exportFile.text, 'replace', `export-${rows}.csv`);
  const longTask = await page.evaluate((since) => window.__actions.longestTaskAfter(since), imported.frameAt);
  const peers = await page.evaluate((runs) => window.__actions.peers(runs), RUNS);
  const bytes = await snapshotBytes(page);
  console.log(`\n${label}: ${imported.transactions} rows imported (${(Buffer.byteLength(exportFile.text) / 1048576).toFixed(1)} MiB export), `
    + `${imported.nodes} nodes, ${imported.flows} flows; snapshot ${(bytes / 1048576).toFixed(1)} MiB = ${(bytes / limit * 100).toFixed(1)} % of the limit, `
    + `${(bytes / imported.transactions).toFixed(0)} bytes per row`);
  console.log(`  peer: bare group-by into an object  ${spread(peers.bare)}`);
  console.log(`  peer: nested-Map group-by           ${spread(peers.nested)}`);
  const whole = imported.dialogReady + imported.clickToFrame;
  console.log(`  whole import to the first frame     ${ms(whole)} ms (file chosen -> dialog ${ms(imported.dialogReady).trim()}, Import -> frame ${ms(imported.clickToFrame).trim()}; one run) `
    + `= ${times(whole, peers.bare.median)} bare  goal 1500 ms at the largest`);
  console.log(`  longest main-thread task after it   ${longTask.unsupported ? '    n/a' : ms(longTask.longest)} ms (${longTask.count} long tasks)  goal < 100 ms`);

  const single = await page.evaluate(runSingleActions, { runs: RUNS, dragNodes: 5000 });
  const big = rows > 10000;
  const step = big ? '200 ms' : '100 ms';
  printRow('preserved rebuild (cache hit)', single.preservedRebuild, peers, `${step} (nothing changed)`);
  printRow('select a node (click)', single.select, peers, step);
  printRow('hide a node (Delete, confirm)', single.hide, peers, step);
  printRow('rename a label (Save)', single.rename, peers, step);
  printRow('time-slider step', single.slider, peers, step);
  printRow('playback frame', single.playback, peers, step);
  printRow(`undo (Ctrl+Z, ${single.historyEntries} entries kept)`, single.undo, peers, step);
  printRow('redo (Ctrl+Y)', single.redo, peers, step);
  printRow(`node drag frame (${imported.nodes}-node graph)`, single.drag, peers, '33 ms at 5,000 nodes');
  printRow(`wheel-zoom step (${imported.nodes}-node graph)`, single.zoom, peers, '33 ms at 5,000 nodes');
  const frames = single.panFrames.reduce((sum, f) => ({ full: sum.full + f.full, copies: sum.copies + f.copies }), { full: 0, copies: 0 });
  printRow('ten-step pan (all ten frames)', single.pan, peers, `copies only: ${frames.copies} copies, ${frames.full} full frames`);

  // Append 1,000 rows of the same case (same addresses, later times).
  const appends = [];
  if (!big) {
    let start = exportFile.endTime;
    for (let i = 0; i < Math.min(3, RUNS); i += 1) {
      const more = generateExplorerExport(APPEND_ROWS, { seed: 0x0add0000 + i, pool: exportFile.pool, startTime: start + 60 });
      start = more.endTime;
      const r = await importInto(page, more.text, 'append', `append-${i}.csv`);
      appends.push(r.clickToFrame);
    }
  }
  if (page.__errors.length) console.log(`  page errors: ${page.__errors.join('\n')}`);
  await page.context().close();
  if (big) {
    // At the largest size the rows appended are the last 1,000 that fit.
    const base = generateExplorerExport(rows - APPEND_ROWS);
    const more = generateExplorerExport(APPEND_ROWS, { seed: 0x0add0000, pool: base.pool, startTime: base.endTime + 60 });
    const appendPage = await openPage(browser, url);
    await importInto(appendPage, base.text, 'replace', 'base.csv');
    const r = await importInto(appendPage, more.text, 'append', 'append.csv');
    appends.push(r.clickToFrame);
    await appendPage.context().close();
  }
  const sorted = appends.slice().sort((a, b) => a - b);
  const stats = { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
  printRow(`append ${APPEND_ROWS} rows (Import -> frame, ${appends.length} run${appends.length > 1 ? 's' : ''})`, stats, peers, '500 ms');
}

async function main() {
  console.log(`== User actions to the frame that shows them (headless Chromium, ${RUNS} runs each unless said)`);
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  try {
    const largest = largestImportableRows();
    console.log(`largest explorer export a workspace admits: ${largest.rows} rows (capacity check: ${largest.perRowBytes.toFixed(0)} bytes per row with its margins, limit ${(largest.limit / 1048576).toFixed(0)} MiB)`);
    await measureSize(browser, url, 10000, '10,000 rows', largest.limit);
    await measureSize(browser, url, largest.rows, `largest workspace, ${largest.rows} rows`, largest.limit);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
  if (DESKTOP) await require('./desktop-actions').run({ quick: QUICK, runs: RUNS });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
