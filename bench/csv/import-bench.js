'use strict';
// The whole CSV import in headless Chromium: worker parse -> mapping dialog with preview ->
// import -> graph rebuilt. Times are also printed as multiples of our parse time measured in the
// same page on the same file. The dialog's preview is measured on the full benchmark file; the
// whole import on a tenth of it (BENCH_CSV_IMPORT_ROWS), as the goal for it is stated, since
// importing the full file stores and draws a graph ten times larger and takes minutes.
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');
const { generateTransferCsv, describeTransferCsv, ROWS } = require('./generate');

const previewRows = Math.min(Number(process.env.BENCH_CSV_ROWS || ROWS), ROWS);
const importRows = Math.min(Number(process.env.BENCH_CSV_IMPORT_ROWS || ROWS / 10), ROWS);

async function main() {
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  try {
    await measure(browser, url, previewRows, false);
    await measure(browser, url, importRows, true);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
}

// One fresh page per file: the dialog with its preview and a select change, then either the
// import to its first frame or Cancel.
async function measure(browser, url, rows, importIt) {
  const text = generateTransferCsv(',', rows);
  const shape = describeTransferCsv(text);
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    bindImportAndProjectEvents({});
    window.__times = {};
    // When each wrapped call last finished (a promise's settling for an async one).
    window.__endedAt = {};
    const wrap = (name, key) => {
      const original = window[name];
      window[name] = function timed(...args) {
        const t0 = performance.now();
        const result = original.apply(this, args);
        const done = () => {
          window.__endedAt[key] = performance.now();
          (window.__times[key] = window.__times[key] || []).push(window.__endedAt[key] - t0);
        };
        if (result && typeof result.then === 'function') result.then(done, done); else done();
        return result;
      };
    };
    wrap('parseCsvWithWorker', 'workerParse');
    wrap('refreshPendingCsvImportPreview', 'preview');
    wrap('importParsedCsv', 'import');
    wrap('openMappingModal', 'openDialog');
    // From the file input's change event (the file is in the page) to the dialog showing.
    document.getElementById('csvInput').addEventListener('change', () => {
      window.__changeAt = performance.now();
      // The harness hands the file over in the task that fires this event; the page's own work
      // is measured from the next task on.
      setTimeout(() => { window.__pageWorkAt = performance.now(); }, 0);
    }, true);
    if (typeof rebuildGraph === 'function') wrap('rebuildGraph', 'rebuild');
    window.__mark = {};
    // The first picture of the imported graph: the end of the first frame drawn after the
    // import call returned (the page may go on with the browser store's write after it).
    const draw = window.renderGraph;
    window.renderGraph = function drawn(...args) {
      const result = draw.apply(this, args);
      if (window.__endedAt.import !== undefined && window.__firstFrameAt === undefined) window.__firstFrameAt = performance.now();
      return result;
    };
    document.getElementById('mapImportBtn').addEventListener('click', () => { window.__importClickAt = performance.now(); }, true);
    // Every main-thread task of 50 ms or more (the browser reports no shorter ones).
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
    window.__windows = {};
  });
  // The preview is worked out in slices: done once it is stored and the box is no longer busy.
  const previewSettled = () => page.waitForFunction(() => state.ui.pendingCsvImportPreview
    && !document.getElementById('mappingPreviewBox').hasAttribute('aria-busy'), null, { timeout: 0, polling: 50 });
  // A window of page time whose longest task is reported.
  const markWindow = (name, edge) => page.evaluate(([key, at]) => {
    const entry = window.__windows[key] || (window.__windows[key] = {});
    entry[at] = performance.now();
  }, [name, edge]);

  const t0 = Date.now();
  await page.evaluate(() => document.getElementById('importReplaceBtn').click());
  await page.setInputFiles('#csvInput', { name: 'bench.csv', mimeType: 'text/csv', buffer: Buffer.from(text) }, { timeout: 0 });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden, null, { timeout: 0, polling: 50 });
  await previewSettled();
  await page.evaluate(() => { window.__windows.open = { start: window.__pageWorkAt, end: performance.now() }; });
  const dialogOpenMs = Date.now() - t0;
  await markWindow('change', 'start');
  await page.selectOption('#mapChainSelect', 'tron', { timeout: 0 });
  await previewSettled();
  await markWindow('change', 'end');
  let importMs = NaN;
  if (importIt) {
    const t1 = Date.now();
    await page.click('#mapImportBtn', { timeout: 0 });
    await page.waitForFunction(() => document.getElementById('mappingModal').hidden, null, { timeout: 0, polling: 50 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    importMs = Date.now() - t1;
  } else {
    // Two more kinds of change: a label column (the rows stay the same candidates) and the Value
    // column (every row's identity changes, so the rows are classified again).
    await page.selectOption('#mapFromLabelSelect', '-1', { timeout: 0 });
    await previewSettled();
    await markWindow('valueChange', 'start');
    await page.selectOption('#mapValueSelect', '-1', { timeout: 0 });
    await previewSettled();
    await markWindow('valueChange', 'end');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }

  const figures = await page.evaluate((csv) => {
    const runs = [];
    for (let i = 0; i < 5; i += 1) {
      const t = performance.now();
      parseCsvRecords(csv);
      runs.push(performance.now() - t);
    }
    runs.sort((a, b) => a - b);
    // The longest task that overlapped each window; 0 when none reached 50 ms.
    const longest = {};
    for (const [key, { start, end }] of Object.entries(window.__windows)) {
      longest[key] = 0;
      for (const task of window.__longTasks) {
        if (task.start < end && task.start + task.duration > start) longest[key] = Math.max(longest[key], task.duration);
      }
    }
    return {
      longest,
      parseMs: runs[2],
      parseMin: runs[0],
      parseMax: runs[4],
      changeToDialogMs: window.__endedAt.openDialog - window.__changeAt,
      clickToFirstFrameMs: window.__firstFrameAt - window.__importClickAt,
      times: window.__times,
      transactions: state.transactions.length,
      graphNodes: state.graph && state.graph.nodes ? (state.graph.nodes.size ?? Object.keys(state.graph.nodes).length) : 0,
      graphFlows: state.graph && state.graph.edges ? (state.graph.edges.size ?? Object.keys(state.graph.edges).length) : 0,
    };
  }, text);
  const parse = figures.parseMs;
  const fmt = (ms) => `${(ms / 1000).toFixed(2)} s (${(ms / parse).toFixed(1)}x parse)`;
  const previews = figures.times.preview || [];
  console.log(`rows ${shape.rows}, ${(Buffer.byteLength(text) / 1048576).toFixed(2)} MiB, ${shape.addresses} distinct addresses, ${shape.pairs} ordered pairs`);
  console.log(`  peer: in-page parseCsvRecords median ${parse.toFixed(0)} ms (min ${figures.parseMin.toFixed(0)}, max ${figures.parseMax.toFixed(0)}, 5 runs); each figure below is one run`);
  console.log(`  worker parse (incl. transfer):   ${fmt(figures.times.workerParse[0])}`);
  console.log(`  preview on dialog open:          ${fmt(previews[0])}`);
  if (previews.length > 1) console.log(`  preview after a select change:   ${fmt(previews[1])}${importIt ? '' : ' (goal <= 3x parse; the fallback network)'}`);
  if (previews.length > 3) {
    console.log(`    after a label column change:   ${fmt(previews[2])}`);
    console.log(`    after a Value column change:   ${fmt(previews[3])} (every row changes: classified again)`);
  }
  console.log(`  file chosen -> dialog ready:     ${fmt(figures.changeToDialogMs)} (read, worker parse, detect, first preview)`);
  const task = (ms) => (ms === undefined ? 'not measured' : ms > 0 ? `${ms.toFixed(0)} ms` : 'none of 50 ms or more');
  console.log(`  longest main-thread task:        opening the dialog ${task(figures.longest.open)}; a select change ${task(figures.longest.change)}${figures.longest.valueChange !== undefined ? `; the Value column change ${task(figures.longest.valueChange)}` : ''} (goal <= 100 ms)`);
  if (importIt) {
    console.log(`  import (analysis, apply, graph): ${fmt(figures.times.import[0])}${figures.times.rebuild ? `, of which graph rebuild ${fmt(figures.times.rebuild[0])}` : ' (graph rebuild not in this build)'}`);
    console.log(`  Import click -> graph drawn:     ${fmt(figures.clickToFirstFrameMs)} (the first frame after the import call)`);
    console.log(`  Import click -> page answers:    ${fmt(importMs)} (a frame asked for once the dialog is seen closed; the store's write may come first)`);
    console.log(`  whole import:                    ${fmt(figures.changeToDialogMs + figures.clickToFirstFrameMs)} (goal <= 25x parse); ${figures.transactions} transactions, ${figures.graphNodes} graph nodes, ${figures.graphFlows} flows`);
    console.log(`  whole import to page answering:  ${fmt(figures.changeToDialogMs + importMs)}`);
  }
  console.log(`  (harness: handing the file to the page took ${((dialogOpenMs - figures.changeToDialogMs) / 1000).toFixed(2)} s, not counted)`);
  await page.close();
}

main().catch((error) => { console.error(error); process.exitCode = 1; });
