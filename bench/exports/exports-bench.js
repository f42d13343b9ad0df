'use strict';
// Export figures, each beside its goal:
// - the transaction CSV of 250,000 and 500,000 rows against a bare join of the same cells;
// - the longest stretch the label-book importer holds the thread during a 60 MiB book (the
//   import yields to the event loop; the gap between two timer ticks is what a user would feel).
const { performance } = require('node:perf_hooks');
const { createGraphState, GRAPH_SCRIPTS } = require('../../tests/page/helpers/graph-page');
const { loadScripts } = require('../../tests/page/helpers/load-scripts');
const { HEX, createRandom } = require('../lib/random');

const RUNS = Number(process.env.RUNS || 5);

function loadPage(state) {
  return loadScripts(['csv-parser', ...GRAPH_SCRIPTS, 'import/csv-mapping', 'ui/status', 'io/files'], {
    globals: { state, refreshAllPanels: () => {}, commitStateChange: () => {} },
  });
}

function makeTransactions(count) {
  const rnd = createRandom(20261212);
  const pool = Array.from({ length: 5000 }, () => `0x${rnd.chars(HEX, 40)}`);
  const tokens = ['USDT', 'USDC', 'ETH', 'DAI', 'WBTC'];
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const from = pool[Math.floor(rnd.random() ** 2 * pool.length)];
    const to = pool[Math.floor(rnd.random() * pool.length)];
    out.push({
      from, to, fromAddress: from, toAddress: to, fromNodeId: `ethereum:${from}`, toNodeId: `ethereum:${to}`,
      value: i % 1000, valueExact: String(i % 1000), tokenSymbol: rnd.pick(tokens), chainCode: 'evm', networkKey: 'ethereum',
      timeMs: 1700000000000 + i * 1000, txHash: `0x${rnd.chars(HEX, 64)}`, logIndex: String(i % 7),
    });
  }
  return out;
}

function median(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(fn) {
  if (global.gc) global.gc();
  const start = performance.now();
  const result = fn();
  return { ms: performance.now() - start, result };
}

function csvFigures(page, transactions) {
  const build = page.fn('buildTransactionsCsv');
  const record = page.fn('buildTransactionCsvRecord');
  const columns = page.fn('TRANSACTION_CSV_COLUMNS');
  const escape = page.fn('escapeCsvValue');
  // The peer joins the very cells the export writes, already built: only escaping and joining.
  const cells = transactions.map((tx) => record(tx, {}));
  const ours = [];
  const peer = [];
  for (let run = 0; run < RUNS; run += 1) {
    ours.push(time(() => build(transactions)).ms);
    peer.push(time(() => [columns.join(','), ...cells.map((r) => columns.map((c) => escape(r[c])).join(','))].join('\n')).ms);
  }
  return { ours, peer };
}

async function labelbookBlock(page, bytes) {
  const rnd = createRandom(7);
  const lines = ['address,label,network'];
  let size = 0;
  while (size < bytes) {
    const line = `0x${rnd.chars(HEX, 40)},Label ${rnd.chars(HEX, 12)} of a desk,ethereum`;
    lines.push(line);
    size += line.length + 1;
  }
  const text = lines.join('\n');
  page.fn('state').csvLabels = {};
  page.fn('state').labels = {};
  let last = performance.now();
  let longest = 0;
  let ticking = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (ticking) setImmediate(tick);
  };
  setImmediate(tick);
  const start = performance.now();
  const summary = await page.fn('importLabelbook')(text, 'book.csv', { maxEntries: 250000 });
  const total = performance.now() - start;
  ticking = false;
  return { mib: text.length / 1048576, rows: lines.length - 1, added: summary.added, longest, total };
}

async function main() {
  const state = createGraphState();
  const page = loadPage(state);
  console.log('Transaction CSV export (goal: ≤ 2× a bare join of the same cells)');
  for (const count of [250000, 500000]) {
    const transactions = makeTransactions(count);
    const { ours, peer } = csvFigures(page, transactions);
    const m = median(ours);
    const p = median(peer);
    console.log(`  ${count.toLocaleString('en-US')} rows: ${m.toFixed(0)} ms (min ${Math.min(...ours).toFixed(0)}, max ${Math.max(...ours).toFixed(0)}) `
      + `vs bare join ${p.toFixed(0)} ms → ${(m / p).toFixed(2)}× (goal ≤ 2×)`);
  }
  console.log('Label-book import, longest main-thread block (goal: under 50 ms)');
  const book = await labelbookBlock(page, 60 * 1048576);
  console.log(`  ${book.mib.toFixed(1)} MiB, ${book.rows.toLocaleString('en-US')} rows (${book.added.toLocaleString('en-US')} added up to the cap): `
    + `longest block ${book.longest.toFixed(1)} ms, whole import ${book.total.toFixed(0)} ms`);
}

main().catch((error) => { console.error(error); process.exit(1); });
