'use strict';
// Projects built through the real CSV import of an explorer-style export (every cell quoted, a
// hash column) at 10,000 and 25,000 rows and at the largest count a workspace admits. Peers
// measured in the same run: a bare JSON.stringify of the same state keys for writing, a bare
// JSON.parse of the same text for reading.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SNAPSHOT_SCRIPTS } = require(path.join(__dirname, '../../tests/page/helpers/snapshot-page.js'));

// The page's scripts share one plain global scope; run them in this process's own.
globalThis.setStatus = () => {};
for (const name of SNAPSHOT_SCRIPTS) {
  const file = path.join(__dirname, '../../frontend', `${name}.js`);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
}
const fn = (name) => vm.runInThisContext(name);
const state = fn('state');
const RUNS = Number(process.env.BENCH_RUNS || 5);
const LIMIT = fn('PROJECT_MAX_SNAPSHOT_BYTES');

const { generateExplorerExport } = require(path.join(__dirname, '../lib/explorer-export.js'));
const { largestImportableRows } = require(path.join(__dirname, '../lib/largest-workspace.js'));

function pendingFor(rows) {
  const parsed = fn('parseCsvRecords')(generateExplorerExport(rows).text);
  const mapping = { ...fn('detectColumnMapping')(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
  return { pending: { mode: 'replace', fileName: `bench-${rows}.csv`, sourcePath: '', parsed, mapping }, mapping };
}

function stats(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
}
function time(run) {
  const samples = [];
  for (let i = 0; i < RUNS; i += 1) {
    if (global.gc) global.gc();
    const start = process.hrtime.bigint();
    run();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return stats(samples);
}
const ms = (s) => `${s.median.toFixed(1)} ms (min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)})`;
const ratio = (a, b) => `${(a.median / b.median).toFixed(2)}x (min ${(a.min / b.max).toFixed(2)}, max ${(a.max / b.min).toFixed(2)})`;

const WORKSPACE_KEYS = ['version', 'projectName', 'settings', 'datasets', 'transactions', 'clusterLabels', 'nodeNotes', 'reportDraft',
  'manualNodes', 'nodeChains', 'nodeNetworks', 'customElements', 'nodePositions', 'nodeStyleOverrides', 'edgeStyleOverrides',
  'hiddenNodes', 'hiddenEdgeRules', 'hiddenTransactions', 'tokenPalette', 'attributionState', 'view', 'meta'];
function bareStateObject() {
  const object = {};
  for (const key of WORKSPACE_KEYS) object[key] = state[key];
  return object;
}

async function importRows(rows) {
  fn('clearProjectData')({});
  const { pending, mapping } = pendingFor(rows);
  const start = process.hrtime.bigint();
  await fn('importParsedCsv')(pending, mapping);
  const importMs = Number(process.hrtime.bigint() - start) / 1e6;
  return { importMs, pending, mapping };
}

async function measure(rows, label) {
  const { importMs, pending, mapping } = await importRows(rows);
  const preview = fn('analyzeParsedCsvImport')({ ...pending, mode: 'replace' }, mapping);
  const check = time(() => fn('estimateCsvImportCapacity')(preview, { append: false }));
  // A write after the records changed: the kept text of the records is dropped first.
  // Older pages kept no records' text; forgetting is then nothing.
  const forget = fn('typeof forgetSerializedTransactionsText === "function" ? forgetSerializedTransactionsText : () => {}');
  const write = time(() => { forget(); fn('serializeWorkspaceSnapshot')(); });
  // A write after a change that left the records alone (a time-window step, a hide, a style).
  fn('serializeWorkspaceSnapshot')();
  const warmWrite = time(() => fn('serializeWorkspaceSnapshot')());
  const bareWrite = time(() => JSON.stringify(bareStateObject()));
  const text = fn('serializeWorkspaceSnapshot')();
  const realRebuild = fn('rebuildGraph');
  globalThis.rebuildGraph = () => {};
  const read = time(() => fn('loadProjectFromJson')(text, { silent: true }));
  const bareRead = time(() => JSON.parse(text));
  // The same load with the transaction model's stored-record normaliser left out, to tell the
  // snapshot code's own cost from that normaliser's.
  const realRecords = fn('normalizeTransactionRecords');
  globalThis.normalizeTransactionRecords = (raw) => (Array.isArray(raw) ? raw : []);
  globalThis.rebuildGraph = () => {};
  const own = time(() => fn('loadProjectFromJson')(text, { silent: true }));
  globalThis.normalizeTransactionRecords = realRecords;
  globalThis.rebuildGraph = realRebuild;
  fn('loadProjectFromJson')(text, { silent: true });
  if (global.gc) global.gc();
  const heap = process.memoryUsage().heapUsed;
  console.log(`\n${label}: ${state.transactions.length} transactions, snapshot ${(text.length / 1048576).toFixed(1)} MiB (${(text.length / LIMIT * 100).toFixed(1)} % of the limit)`);
  console.log(`  bytes per transaction (whole workspace snapshot / rows): ${(text.length / state.transactions.length).toFixed(0)}`);
  console.log(`  serializeWorkspaceSnapshot ${ms(write)} vs bare JSON.stringify ${ms(bareWrite)}: ${ratio(write, bareWrite)} (goal <= 1.5x)`);
  console.log(`    with the records unchanged since the last write ${ms(warmWrite)}: ${ratio(warmWrite, bareWrite)}`);
  console.log(`  loadProjectFromJson without rebuild ${ms(read)} vs bare JSON.parse ${ms(bareRead)}: ${ratio(read, bareRead)} (goal <= 3x)`);
  console.log(`    without the transaction model's stored-record normaliser ${ms(own)}: ${ratio(own, bareRead)}`);
  console.log(`  capacity check ${ms(check)} = ${(check.median * 1000 / rows).toFixed(2)} us per row, ${(check.median / importMs * 100).toFixed(2)} % of the import's ${importMs.toFixed(0)} ms (goal < 2 %)`);
  console.log(`  heap after load: ${(heap / 1048576).toFixed(0)} MiB`);
}

(async () => {
  console.log(`snapshot bench: median of ${RUNS} runs each; node ${process.version}`);
  const largest = largestImportableRows();
  const estimate = { fitRows: largest.rows, perRowBytes: largest.perRowBytes };
  // Sizes a workspace refuses (its snapshot would pass the limit) are named, not measured.
  for (const rows of [10000, 25000]) {
    if (rows <= estimate.fitRows) await measure(rows, `${rows.toLocaleString('en-US')} rows`);
    else console.log(`\n${rows.toLocaleString('en-US')} rows: not importable into one workspace (at most ${estimate.fitRows} fit)`);
  }
  console.log(`\nlargest importable row count per workspace (explorer export): ${estimate.fitRows} (estimated ${estimate.perRowBytes.toFixed(0)} bytes per row)`);
  await measure(estimate.fitRows, 'largest that fits');
})().catch((error) => { console.error(error); process.exit(1); });
