'use strict';
// Normalise stored records, build the merge lookup and classify 250,000 incoming rows against
// 0, 100,000 and 500,000 stored ones (more than a workspace holds: growth figures), and an append
// of 1,000 rows that fills the largest workspace (its capacity check's count of explorer rows,
// less the 1,000). The peer is a bare one-pass Map group-by over the same
// records in the same run. Figures are printed, never asserted.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { MODEL_SCRIPTS, createModelState } = require(path.join(__dirname, '../../tests/page/helpers/model-page.js'));

// The page shares one plain global scope; a contextified sandbox would slow every global
// lookup, so the scripts run in this process's own global scope, as in the browser.
globalThis.state = createModelState();
for (const name of MODEL_SCRIPTS) {
  const file = path.join(__dirname, '../../frontend', `${name}.js`);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
}
function loadModel() {
  const fresh = createModelState();
  for (const key of Object.keys(globalThis.state)) delete globalThis.state[key];
  Object.assign(globalThis.state, fresh);
  return { state: globalThis.state, fn: (name) => vm.runInThisContext(name) };
}

const INCOMING = Number(process.env.BENCH_INCOMING || 250000);
const APPEND_ROWS = 1000;
const { largestImportableRows } = require(path.join(__dirname, '../lib/largest-workspace.js'));
const LARGEST = (process.env.BENCH_STORED || 'largest').includes('largest') ? largestImportableRows().rows : 0;
// Each case: stored rows and incoming rows. "largest" stands for the append that fills the largest workspace.
const CASES = (process.env.BENCH_STORED || '0,largest,100000,500000').split(',').map((item) => (item === 'largest'
  ? { stored: LARGEST - APPEND_ROWS, incoming: APPEND_ROWS, largest: true }
  : { stored: Number(item), incoming: INCOMING, largest: false }));

// Deterministic generator so runs compare.
const { HEX, B58, BECH, createRandom } = require(path.join(__dirname, '../lib/random.js'));
const { random, pick, chars } = createRandom(0x2545f491);

const pools = {
  evm: Array.from({ length: 20000 }, () => `0x${chars(HEX, 40)}`),
  tron: Array.from({ length: 8000 }, () => `T${chars(B58, 33)}`),
  bitcoin: Array.from({ length: 8000 }, (_, i) => (i % 2 ? `bc1q${chars(BECH, 38)}` : `1${chars(B58, 33)}`)),
  solana: Array.from({ length: 8000 }, () => chars(B58, 44)),
};
const EVM_TOKENS = [['USDT', `0x${chars(HEX, 40)}`], ['USDC', `0x${chars(HEX, 40)}`], ['WETH', `0x${chars(HEX, 40)}`], ['ETH', '']];
const TRON_TOKENS = [['USDT', `T${chars(B58, 33)}`], ['TRX', '']];
const SOL_TOKENS = [['USDC', chars(B58, 44)], ['SOL', '']];
const EVM_NETWORKS = ['ethereum', 'ethereum', 'base', 'bsc', 'arbitrum', 'polygon'];

function makeRow(index) {
  const roll = random();
  const time = 1600000000000 + Math.floor(random() * 1e11);
  const amount = `${Math.floor(random() * 100000)}.${chars('0123456789', 6)}`;
  if (roll < 0.55) {
    const [token, contract] = pick(EVM_TOKENS);
    return {
      from: pick(pools.evm), to: pick(pools.evm), chainCode: 'evm', networkKey: pick(EVM_NETWORKS), token, tokenCanonical: contract,
      tokenAddress: contract, valueExact: amount, timeMs: time, txHash: `0x${chars(HEX, 64)}`, logIndex: contract ? String(index % 300) : '',
    };
  }
  if (roll < 0.7) {
    return {
      from: pick(pools.bitcoin), to: pick(pools.bitcoin), chainCode: 'bitcoin', networkKey: 'bitcoin', token: 'BTC', valueExact: amount,
      timeMs: time, txHash: chars(HEX, 64), txIndex: String(index % 4),
    };
  }
  if (roll < 0.88) {
    const [token, contract] = pick(TRON_TOKENS);
    return {
      from: pick(pools.tron), to: pick(pools.tron), chainCode: 'tron', networkKey: 'tron', token, tokenCanonical: contract, valueExact: amount,
      timeMs: time, txHash: chars(HEX, 64),
    };
  }
  const [token, mint] = pick(SOL_TOKENS);
  return {
    from: pick(pools.solana), to: pick(pools.solana), chainCode: 'solana', networkKey: 'solana', token, tokenCanonical: mint, valueExact: amount,
    timeMs: time, txHash: chars(B58, 88),
  };
}

function storedRaw(count) {
  return Array.from({ length: count }, (_, i) => ({ id: `1:${i}`, datasetId: 1, ...makeRow(i) }));
}

function asCandidate(row) {
  return {
    id: '', datasetId: 0, from: row.from, to: row.to, fromAddress: row.from, toAddress: row.to, token: row.token, tokenSymbol: row.token,
    tokenCanonical: row.tokenCanonical || '', tokenAddress: row.tokenAddress || '', valueExact: row.valueExact, value: Number(row.valueExact),
    timeMs: row.timeMs, txHash: row.txHash, chain: '', chainCode: row.chainCode, networkKey: row.networkKey, sourceType: 'csv',
    sourceProvider: 'csv', logIndex: row.logIndex || '', txIndex: row.txIndex || '', operationId: '', opReturnPayloads: [],
  };
}

// A fifth of the incoming rows are already stored, a twentieth repeat inside the batch.
function incomingRows(stored, count) {
  const rows = [];
  for (let i = 0; i < count; i += 1) {
    const roll = random();
    if (stored.length && roll < 0.2) rows.push(asCandidate(pick(stored)));
    else if (rows.length && roll < 0.25) rows.push({ ...pick(rows) });
    else rows.push(asCandidate(makeRow(i)));
  }
  return rows;
}

function heapMb() {
  global.gc();
  return process.memoryUsage().heapUsed / 1048576;
}

function bareGroupBy(stored, incoming) {
  const groups = new Map();
  const add = (row) => {
    const key = `${row.from}|${row.to}|${row.txHash}|${row.token}|${row.valueExact}`;
    const list = groups.get(key);
    if (list) list.push(row);
    else groups.set(key, [row]);
  };
  for (const row of stored) add(row);
  for (const row of incoming) add(row);
  return groups;
}

function measure(fn) {
  const start = process.hrtime.bigint();
  const result = fn();
  return { result, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

// Several runs for ours and the peer alike, reported as medians with min and max: the machine
// is shared. Every step figure of ours comes from the one run whose total is the median, so the
// total is a single run's and the steps add up to it.
const RUNS = Math.max(1, Number(process.env.BENCH_RUNS || 3));

function runOurs(page, raw, incoming) {
  const before = heapMb();
  const normalise = measure(() => page.fn('normalizeTransactionRecords')(raw));
  page.state.transactions = normalise.result;
  const lookup = measure(() => page.fn('buildTransactionMergeLookup')(page.state.transactions));
  const classify = measure(() => page.fn('analyzeIncomingTransactionBatch')(incoming, { lookup: lookup.result }));
  const heap = heapMb() - before;
  const keys = lookup.result.size;
  const stats = classify.result.stats;
  lookup.result = null;
  classify.result = null;
  // The import path as an append runs it (the only import that meets stored rows): the batch
  // analysis builds its own lookup, runs the upgrade pass and looks for network conflicts.
  const importPath = measure(() => page.fn('analyzeIncomingTransactionBatch')(incoming, { identityOptions: { detectNetworkConflicts: true } }).stats);
  return {
    normaliseMs: normalise.ms, lookupMs: lookup.ms, classifyMs: classify.ms, importMs: importPath.ms,
    totalMs: normalise.ms + lookup.ms + classify.ms, heap, keys, stats,
  };
}

const lines = [];
console.log(`merge engine: incoming rows EVM 55%, Bitcoin 15%, Tron 18%, Solana 12%, median of ${RUNS} runs`);
const perStoredMs = {};
for (const { stored: storedCount, incoming: incomingCount, largest } of CASES) {
  const raw = storedRaw(storedCount);
  const incoming = incomingRows(raw, incomingCount);
  const peerRuns = [];
  let peerHeap = 0;
  const ourRuns = [];
  for (let run = 0; run < RUNS; run += 1) {
    const before = heapMb();
    const peer = measure(() => bareGroupBy(raw, incoming));
    peerHeap = heapMb() - before;
    peer.result = null;
    peerRuns.push(peer.ms);
    ourRuns.push(runOurs(loadModel(), raw, incoming));
  }
  peerRuns.sort((a, b) => a - b);
  const peerMs = peerRuns[Math.floor(RUNS / 2)];
  ourRuns.sort((a, b) => a.totalMs - b.totalMs);
  const best = ourRuns[Math.floor(RUNS / 2)];
  const spread = `min ${ourRuns[0].totalMs.toFixed(0)}, max ${ourRuns[RUNS - 1].totalMs.toFixed(0)}`;
  const { stats } = best;
  const importTotal = best.normaliseMs + best.importMs;
  if (!largest) perStoredMs[storedCount] = best.totalMs;
  const kind = largest ? ` + ${incomingCount} appended = the largest workspace (${LARGEST} rows)`
    : `, ${incomingCount} incoming${LARGEST && storedCount > LARGEST ? ' (growth figure: no workspace holds this many)' : ''}`;
  console.log(`\nstored ${storedCount}${kind}:`);
  console.log(`  normalise stored      ${best.normaliseMs.toFixed(0).padStart(7)} ms`);
  console.log(`  build lookup          ${best.lookupMs.toFixed(0).padStart(7)} ms   (${best.keys} keys)`);
  console.log(`  classify batch        ${best.classifyMs.toFixed(0).padStart(7)} ms   new ${stats.newTransactionCount}, duplicates ${stats.activeDuplicateCount}, in batch ${stats.duplicateInBatchCount}`);
  console.log(`  total                 ${best.totalMs.toFixed(0).padStart(7)} ms   (${spread})   heap retained ${best.heap.toFixed(0)} MB (records, lookup and plan)`);
  console.log(`  append import path (normalise + batch analysis: own lookup, upgrade pass, conflict tier) ${importTotal.toFixed(0)} ms`);
  console.log(`  peer: bare Map group-by median ${peerMs.toFixed(0)} ms (min ${peerRuns[0].toFixed(0)}, max ${peerRuns[RUNS - 1].toFixed(0)}), heap ${peerHeap.toFixed(0)} MB`);
  console.log(`  ratio vs peer: time ${(best.totalMs / peerMs).toFixed(1)}x (goal <= 4x), append import path ${(importTotal / peerMs).toFixed(1)}x, heap ${(best.heap / Math.max(1, peerHeap)).toFixed(1)}x`);
  lines.push(storedCount);
}
if (perStoredMs[100000] && perStoredMs[500000]) {
  console.log(`\ngrowth: 500k stored costs ${(perStoredMs[500000] / perStoredMs[100000]).toFixed(2)}x of 100k (goal <= 5.5x)`);
}
