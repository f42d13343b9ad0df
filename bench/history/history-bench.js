'use strict';
// Undo and redo of a node hide on an imported explorer export (10,000 rows and the largest count a
// workspace admits), without drawing: the page's own step (load of the snapshot and graph
// rebuild), against a peer measured in the same run: a full load of the same snapshot text, as
// every step did before steps reused the live records and the node maps read before.
// Steps are timed back to back (as the actions bench does) and with the page left idle between
// them (as a person does), which lets the idle reading of the latest states' node maps run.
// Figures are printed, never asserted.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const SCRIPTS = [
  'csv-parser', 'core/app-core', 'core/errors', 'ui/modals', 'settings/appearance', 'history/history', 'utils/amount-time', 'utils/sha256',
  'domain/node-identity', 'domain/attribution-evidence', 'domain/transaction-identity', 'domain/operation-schema',
  'domain/transaction-visibility', 'domain/transaction-merge', 'import/csv-mapping', 'domain/chains',
  'domain/saved-attribution', 'domain/saved-transaction-compat', 'graph/rebuild', 'analysis/graph-analysis',
  'graph/layout', 'domain/report-state', 'project/normalization', 'project/project-migrations', 'project/persistence',
  'project/project-mutations', 'workspaces/storage-migrations', 'workspaces/storage', 'workspaces/workspaces',
];
const RUNS = Number(process.env.BENCH_RUNS || 7);

function median(list) {
  const sorted = list.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
const fmt = (list) => `median ${median(list).toFixed(1).padStart(7)} ms (min ${Math.min(...list).toFixed(1)}, max ${Math.max(...list).toFixed(1)})`;

async function measure(rows) {
  // The page's scripts share one plain global scope: one size per process.
  globalThis.setStatus = () => {};
  for (const name of SCRIPTS) {
    const file = path.join(__dirname, '../../frontend', `${name}.js`);
    vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
  }
  const fn = (name) => vm.runInThisContext(name);
  const state = fn('state');
  globalThis.schedulePersistedAppSnapshotWrite = () => {};
  const { generateExplorerExport } = require(path.join(__dirname, '../lib/explorer-export.js'));
  fn('ensureWorkspaceState')();
  const parsed = fn('parseCsvRecords')(generateExplorerExport(rows).text);
  const mapping = { ...fn('detectColumnMapping')(parsed.headers), chainCode: 'evm', networkKey: 'ethereum' };
  await fn('importParsedCsv')({ mode: 'replace', fileName: 'bench.csv', sourcePath: '', parsed, mapping }, mapping);
  fn('flushPendingWorkspaceSnapshot')();
  fn('resetHistoryToCurrentState')();
  const flush = fn('flushPendingWorkspaceSnapshot');
  const idle = vm.runInThisContext('typeof nodeMapReadingIdle') === 'function'
    ? fn('nodeMapReadingIdle') : () => true;
  const settle = async () => {
    const started = Date.now();
    while (!idle() && Date.now() - started < 30000) await new Promise((resolve) => setTimeout(resolve, 20));
  };
  const timed = (name) => {
    global.gc();
    const start = process.hrtime.bigint();
    fn(name)();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    flush();
    return ms;
  };
  const ids = [...state.graph.nodes.keys()];
  let next = 40;
  const hide = () => {
    fn('hideNodeInProject')(ids[next], { reason: 'user-delete' });
    next += 3;
    fn('rebuildGraph')({ preserveLayout: true, recordHistory: true });
    flush();
  };

  // Peer: the full load of the snapshot an undo restores (records and maps parsed and normalised).
  const text = fn('serializeWorkspaceSnapshot')();
  const peer = [];
  for (let i = 0; i < Math.min(RUNS, 5); i += 1) {
    fn('forgetSerializedTransactionsText')();
    global.gc();
    const start = process.hrtime.bigint();
    fn('loadWorkspaceContent')(text);
    peer.push(Number(process.hrtime.bigint() - start) / 1e6);
    flush();
  }
  fn('resetHistoryToCurrentState')();

  const result = {};
  for (const [mode, wait] of [['back to back', false], ['idle between steps', true]]) {
    const undo = [];
    const redo = [];
    for (let i = 0; i < RUNS; i += 1) {
      hide();
      if (wait) await settle();
      undo.push(timed('performUndoAction'));
      if (wait) await settle();
      redo.push(timed('performRedoAction'));
      fn('performUndoAction')();
      flush();
      if (wait) await settle();
    }
    result[mode] = { undo, redo };
  }
  return { rows, transactions: state.transactions.length, nodes: state.graph.nodes.size, mib: text.length / 1048576, peer, result };
}

if (process.argv[2] === '--rows') {
  measure(Number(process.argv[3])).then((out) => {
    process.stdout.write(JSON.stringify(out));
    process.exit(0);
  }).catch((error) => { console.error(error); process.exit(1); });
} else {
  const { largestImportableRows } = require(path.join(__dirname, '../lib/largest-workspace.js'));
  const sizes = (process.env.BENCH_ROWS || `10000,${largestImportableRows().rows}`).split(',').map(Number).filter((n) => n > 0);
  console.log(`history bench: ${RUNS} runs per figure; node ${process.version}`);
  for (const rows of sizes) {
    const out = JSON.parse(execFileSync(process.execPath, ['--expose-gc', '--max-old-space-size=8192', __filename, '--rows', String(rows)],
      { encoding: 'utf8', maxBuffer: 1 << 24, stdio: ['ignore', 'pipe', 'inherit'] }));
    console.log(`\n${out.transactions} transactions, ${out.nodes} nodes, snapshot ${out.mib.toFixed(1)} MiB`);
    console.log(`  peer: full load of the snapshot  ${fmt(out.peer)}`);
    for (const [mode, { undo, redo }] of Object.entries(out.result)) {
      console.log(`  ${mode.padEnd(20)} undo ${fmt(undo)}   redo ${fmt(redo)}`);
    }
  }
}
