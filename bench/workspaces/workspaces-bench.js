'use strict';
// Workspace figures on generated investigations, each against a peer measured in the same run:
// - switching between two workspaces at 10,000 transactions and at the largest count whose
//   workspace snapshot stays within the 50 MiB project limit (a 250,000-row CSV imports, but its
//   snapshot would be far larger), against a bare JSON.parse + JSON.stringify of the same two
//   snapshot texts (goal at most 3x);
// - an undo checkpoint after a one-node edit at that largest count against one serialisation of
//   the workspace (goal: one serialisation plus less than a 16.7 ms frame);
// - the envelope of 100 workspaces where only the active one changed, against joining the same
//   texts into one string (goal within 1.5x: inactive snapshots are copied, not re-serialised);
// - heap growth after 100 undoable edits against the text of the 100 snapshots they keep.
// BENCH_SWITCH takes a comma list of sizes. Figures are printed, never asserted.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPTS = [
  'csv-parser', 'core/app-core', 'core/errors', 'ui/modals', 'settings/appearance', 'history/history', 'utils/amount-time', 'utils/sha256',
  'domain/node-identity', 'domain/attribution-evidence', 'domain/transaction-identity', 'domain/operation-schema',
  'domain/transaction-visibility', 'domain/transaction-merge', 'import/csv-mapping', 'domain/chains',
  'domain/saved-attribution', 'domain/saved-transaction-compat', 'graph/rebuild', 'analysis/graph-analysis',
  'graph/layout', 'domain/report-state', 'project/normalization', 'project/project-migrations', 'project/persistence',
  'project/project-mutations', 'workspaces/storage-migrations', 'workspaces/storage', 'workspaces/workspaces',
];
globalThis.setStatus = () => {};
for (const name of SCRIPTS) {
  const file = path.join(__dirname, '../../frontend', `${name}.js`);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
}
const fn = (name) => vm.runInThisContext(name);
const state = fn('state');
// The browser writer is not part of these figures.
globalThis.schedulePersistedAppSnapshotWrite = () => {};

const { HEX, createRandom } = require(path.join(__dirname, '../lib/random.js'));
const { random, chars } = createRandom(0x5bd1e995);

const sizes = (name, fallback) => (process.env[name] ?? fallback).split(',').map(Number).filter((n) => n > 0);
let LARGEST = 0;

// EVM transfers on a power-law address pool: most transfers touch a few busy addresses.
function generateTransactions(count, datasetId) {
  const pool = Array.from({ length: Math.max(200, Math.floor(count / 3)) }, () => `0x${chars(HEX, 40)}`);
  const rows = [];
  let time = 1600000000000;
  for (let i = 0; i < count; i += 1) {
    const from = pool[Math.floor(pool.length * random() ** 3)];
    const to = pool[Math.floor(pool.length * random() ** 3)];
    time += Math.floor(random() * 60000);
    const amount = `${Math.floor(random() * 100000)}.${chars('0123456789', 4)}`;
    rows.push({
      id: `${datasetId}:${i}`, datasetId, from, to, fromAddress: from, toAddress: to, chainCode: 'evm', networkKey: 'ethereum',
      token: '0xdac17f958d2ee523a2206206994597c13d831ec7', tokenSymbol: 'USDT', tokenCanonical: '0xdac17f958d2ee523a2206206994597c13d831ec7',
      tokenAddress: '0xdac17f958d2ee523a2206206994597c13d831ec7', valueExact: amount, value: Number(amount), timeMs: time,
      txHash: `0x${chars(HEX, 64)}`, logIndex: String(i % 400), txIndex: '', sourceType: 'csv', sourceProvider: 'csv',
    });
  }
  return fn('normalizeTransactionRecords')(rows);
}

function heapMb() {
  global.gc();
  global.gc();
  return process.memoryUsage().heapUsed / 1048576;
}

async function timeMs(run) {
  const start = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function stats(run, rounds) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) times.push(await timeMs(run));
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], min: times[0], max: times[times.length - 1] };
}

const fmt = (ms) => `${ms.toFixed(ms < 100 ? 2 : 0)} ms`;
const fmtStats = (s) => `median ${fmt(s.median).padStart(10)} (min ${fmt(s.min)}, max ${fmt(s.max)})`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

function resetWorkspaces() {
  fn('clearProjectData')({ preserveLabels: false });
  state.workspaces.items = [];
  state.workspaces.activeId = null;
  state.workspaces.nextId = 1;
  state.history.undoStack = [];
  state.history.redoStack = [];
  state.history.currentSnapshot = '';
  state.history.workspaceId = null;
}

// One workspace with `count` transactions, laid out once so later loads restore positions.
async function fillActiveWorkspace(count, datasetId) {
  state.transactions = generateTransactions(count, datasetId);
  state.datasets = [{ id: datasetId, name: `case-${datasetId}.csv`, color: '#3a86ff', importedAt: new Date(0).toISOString(), rowsTotal: count, rowsValid: count, rowsSkipped: 0, uniqueAddresses: 0, uniquePairs: 0, tokenCounts: {}, sourceType: 'csv', sourceProvider: 'csv', sourcePath: '', networkKey: 'ethereum' }];
  state.meta.nextDatasetId = datasetId + 1;
  fn('rebuildGraph')({ preserveLayout: false, recordHistory: false });
  fn('resetHistoryToCurrentState')();
  fn('syncActiveWorkspaceRecord')({});
}

// The most transactions whose workspace snapshot stays within the project size limit.
function largestStorableCount() {
  resetWorkspaces();
  state.transactions = generateTransactions(2000, 1);
  const perTransaction = fn('serializeWorkspaceSnapshot')().length / 2000;
  state.transactions = [];
  const limit = fn('PROJECT_MAX_SNAPSHOT_BYTES');
  return Math.min(fn('CSV_IMPORT_MAX_ROWS'), Math.floor((limit * 0.95) / perTransaction / 1000) * 1000);
}

async function benchSwitching() {
  LARGEST = largestStorableCount();
  const SWITCH_SIZES = sizes('BENCH_SWITCH', `10000,${LARGEST}`);
  console.log(`Largest count within the ${(fn('PROJECT_MAX_SNAPSHOT_BYTES') / 1048576).toFixed(0)} MiB snapshot limit: ${LARGEST} transactions`);
  console.log('Switching between two workspaces (peer: JSON.parse + JSON.stringify of the same two snapshot texts)');
  for (const count of SWITCH_SIZES) {
    resetWorkspaces();
    fn('ensureWorkspaceState')();
    await fillActiveWorkspace(count, 1);
    await fn('createAndOpenNewWorkspace')({ title: 'Second' });
    await fillActiveWorkspace(count, 2);
    const [a, b] = state.workspaces.items;
    const rounds = count >= 100000 ? 3 : 7;
    const peer = await stats(() => {
      JSON.stringify(JSON.parse(a.snapshot));
      JSON.stringify(JSON.parse(b.snapshot));
    }, rounds);
    let target = a.id;
    // Each switch first edits the workspace it leaves, so the capture really serialises.
    const switching = await stats(async () => {
      state.view.panX += 1;
      fn('persistToLocalStorage')({ scheduleAutosave: false, refreshHistoryBaseline: false });
      await fn('switchWorkspace')(target, { silentStatus: true });
      target = target === a.id ? b.id : a.id;
    }, rounds * 2);
    // A switch is one capture and one load; the peer does two of each, so compare a pair of switches.
    console.log(`  ${count} transactions per workspace (${(a.snapshot.length / 1048576).toFixed(1)} MiB snapshot)`);
    console.log(`    peer (2 parse + 2 stringify) ${fmtStats(peer)}`);
    console.log(`    two switches                 median ${fmt(switching.median * 2).padStart(10)} (min ${fmt(switching.min * 2)}, max ${fmt(switching.max * 2)})   ratio ${ratio(switching.median * 2, peer.median)} (goal at most 3x)`);
  }
}

async function benchCheckpoint() {
  console.log('\nUndo checkpoint after a one-node edit (peer: one serializeWorkspaceSnapshot of the same workspace)');
  resetWorkspaces();
  fn('ensureWorkspaceState')();
  await fillActiveWorkspace(LARGEST, 1);
  const serialize = fn('serializeWorkspaceSnapshot');
  // The peer writes the whole workspace: the records' kept text is dropped before each run.
  // Older pages kept no records' text; forgetting is then nothing.
  const forget = fn('typeof forgetSerializedTransactionsText === "function" ? forgetSerializedTransactionsText : () => {}');
  const peer = await stats(() => { forget(); serialize(); }, 5);
  const ids = [...state.graph.nodes.keys()];
  let n = 0;
  const checkpoint = await stats(() => {
    const id = ids[n % ids.length];
    n += 1;
    state.nodeStyleOverrides[id] = { color: n % 2 ? '#ff0000' : '#00ff00' };
    fn('commitStateChange')({ recordHistory: true });
  }, 5);
  console.log(`  ${LARGEST} transactions, ${ids.length} nodes`);
  console.log(`    peer serialisation    ${fmtStats(peer)}`);
  console.log(`    checkpoint            ${fmtStats(checkpoint)}   over the peer ${fmt(checkpoint.median - peer.median)} (goal under 16.7 ms)`);
}

async function benchEnvelope() {
  console.log('\nEnvelope of 100 workspaces, only the active one changed (peer: joining the same snapshot texts)');
  resetWorkspaces();
  fn('ensureWorkspaceState')();
  await fillActiveWorkspace(200, 1);
  const text = state.workspaces.items[0].snapshot;
  for (let id = 2; id <= 100; id += 1) {
    state.workspaces.items.push({ id, title: `Workspace ${id}`, snapshot: text.replace('"version":5', `"version":5,"n":${id}`), history: null, io: {} });
  }
  state.workspaces.nextId = 101;
  const texts = state.workspaces.items.map((record) => record.snapshot);
  const total = texts.reduce((sum, t) => sum + t.length, 0);
  const peer = await stats(() => texts.join(','), 9);
  const build = await stats(() => {
    state.nodeStyleOverrides.x = { color: '#ff0000' };
    const generation = fn('persistToLocalStorage')({ scheduleAutosave: false, refreshHistoryBaseline: false });
    fn('captureAppStorageSnapshotForGeneration')(generation);
  }, 9);
  const serialize = fn('serializeWorkspaceSnapshot');
  const active = await stats(() => serialize(), 9);
  console.log(`  100 workspaces, ${(total / 1048576).toFixed(1)} MiB of snapshot text`);
  console.log(`    peer join             ${fmtStats(peer)}`);
  console.log(`    active serialisation  ${fmtStats(active)}`);
  console.log(`    envelope              ${fmtStats(build)}   ratio ${ratio(build.median - active.median, peer.median)} without the active serialisation (goal within 1.5x)`);
}

async function benchHistoryHeap() {
  console.log('\nHeap after 100 undoable edits (peer: the text of the snapshots the stacks keep)');
  resetWorkspaces();
  fn('ensureWorkspaceState')();
  await fillActiveWorkspace(10000, 1);
  const ids = [...state.graph.nodes.keys()];
  const before = heapMb();
  for (let n = 1; n <= 100; n += 1) {
    state.nodeStyleOverrides[ids[n % ids.length]] = { color: '#ff0000' };
    fn('commitStateChange')({ recordHistory: true });
  }
  const after = heapMb();
  const kept = state.history.undoStack.reduce((sum, entry) => sum + entry.snapshot.length, 0) / 1048576;
  console.log(`  10000 transactions, ${state.history.undoStack.length} entries kept (cap 80)`);
  console.log(`    peer snapshot text    ${kept.toFixed(1)} MB`);
  console.log(`    heap growth           ${(after - before).toFixed(1)} MB   ratio ${ratio(after - before, kept)}`);
}

(async () => {
  await benchSwitching();
  await benchCheckpoint();
  await benchEnvelope();
  await benchHistoryHeap();
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
