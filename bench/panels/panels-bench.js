'use strict';
// Panel figures in headless Chromium on the real page, each against a bare filter-and-sort of
// the same rows measured in the same run (the peer):
// - click-to-panel: selecting a flow of 10,000 transfers in a 250,000-transaction project and
//   drawing its panel (rows listed, operations model, texts);
// - keystroke-to-redraw: one search keystroke in the grouped transactions dialog of a flow of
//   50,000 transfers (filter, sort, page drawn);
// - label database redraw at 250,000 labels, without and with a query.
// Figures are printed, never asserted. BENCH_PANEL_TX sets the project size, BENCH_RUNS the
// number of timed repetitions (median, min, max).
const path = require('node:path');
const { startPageSession } = require(path.join(__dirname, '../../tests/e2e/helpers/browser.js'));

const TOTAL = Number(process.env.BENCH_PANEL_TX || 250000);
const RUNS = Number(process.env.BENCH_RUNS || 15);

function stats(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
}

const fmt = (ms) => `${ms.toFixed(2)} ms`;

function report(name, subject, peer) {
  const s = stats(subject);
  const p = stats(peer);
  console.log(`${name}: ${(s.median / p.median).toFixed(2)}x bare filter-and-sort `
    + `(median ${fmt(s.median)} [${fmt(s.min)}..${fmt(s.max)}] vs ${fmt(p.median)} [${fmt(p.min)}..${fmt(p.max)}])`);
}

// Runs in the page: a project of TOTAL transfers where one flow carries 10,000 and another 50,000.
const SETUP = `async ({ total }) => {
  let seed = 0x9e3779b9;
  const random = () => { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed / 0x100000000; };
  const hex = (n) => { let s = ''; for (let i = 0; i < n; i += 1) s += '0123456789abcdef'[Math.floor(random() * 16)]; return s; };
  const pool = Array.from({ length: 20000 }, () => '0x' + hex(40));
  const hub = (n) => '0x' + String(n).repeat(40);
  const rows = [];
  let time = 1600000000000;
  const push = (from, to, i) => {
    time += Math.floor(random() * 60000);
    const amount = Math.floor(random() * 100000) + '.' + Math.floor(random() * 10000);
    rows.push({ id: 't' + i, from, to, fromAddress: from, toAddress: to, chainCode: 'evm', networkKey: 'ethereum',
      token: random() < 0.5 ? 'USDT' : 'ETH', value: Number(amount), valueExact: amount, txHash: '0x' + hex(64),
      timeMs: time, datasetId: 1, sourceType: 'csv', logIndex: String(Math.floor(random() * 40)) });
  };
  let i = 0;
  for (; i < 10000; i += 1) push(hub(1), hub(2), i);
  for (; i < 60000; i += 1) push(hub(3), hub(4), i);
  for (; i < total; i += 1) push(pool[Math.floor(pool.length * random() ** 2)], pool[Math.floor(pool.length * random())], i);
  state.datasets = [{ id: 1, name: 'bench', color: '#3a86ff' }];
  state.transactions = rows;
  rebuildGraph({});
  const labels = {};
  for (let n = 0; n < 250000; n += 1) labels['ethereum:0x' + hex(40)] = 'Label ' + hex(6) + ' ' + n;
  window.__benchLabels = labels;
  return { nodes: state.graph.nodes.size, edges: state.graph.edges.size };
}`;

// Bare peer: drop zero amounts, then sort by time, over the same rows.
const PEER_SORT = `(rows) => rows.filter((tx) => tx.value !== 0).sort((a, b) => a.timeMs - b.timeMs)`;

async function timeIn(page, body, arg) {
  return page.evaluate(`(async (arg) => {
    const started = performance.now();
    ${body}
    return performance.now() - started;
  })(${JSON.stringify(arg ?? null)})`);
}

async function main() {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await page.goto(session.url);
    await page.waitForSelector('html[data-app-ready="true"]');
    const size = await page.evaluate(`(${SETUP})({ total: ${TOTAL} })`);
    console.log(`project: ${TOTAL.toLocaleString('en-US')} transactions, ${size.nodes.toLocaleString('en-US')} nodes, `
      + `${size.edges.toLocaleString('en-US')} flows; ${RUNS} runs each`);
    const flow10k = `ethereum:${'0x' + '1'.repeat(40)}->ethereum:${'0x' + '2'.repeat(40)}`;
    const flow50k = `ethereum:${'0x' + '3'.repeat(40)}->ethereum:${'0x' + '4'.repeat(40)}`;

    const panel = [];
    const panelPeer = [];
    for (let r = 0; r < RUNS; r += 1) {
      await page.evaluate(() => clearSelection());
      // The peer and the panel both read the flow's own rows.
      panelPeer.push(await timeIn(page, `(${PEER_SORT})(state.graph.edges.get(arg).transactions);`, flow10k));
      panel.push(await timeIn(page, 'selectEdge(arg);', flow10k));
    }
    const panelStats = stats(panel);
    report('click-to-panel, flow of 10,000 transfers', panel, panelPeer);
    console.log(`  click-to-panel absolute median ${fmt(panelStats.median)} (goal under 100 ms)`);

    await page.evaluate((id) => { selectEdge(id); renderGroupedTransactionsModal(state.graph.edges.get(id)); showModal(dom.edgeTransactionsModal); }, flow50k);
    // First keystroke builds the per-row search texts once for the listing; it is reported on its own.
    const first = await timeIn(page, `const f = document.getElementById('edgeTxSearchInput'); f.value = '0'; f.dispatchEvent(new Event('input'));`);
    console.log(`  grouped dialog first keystroke after opening (row texts built once): ${fmt(first)}`);
    const keys = [];
    const keysPeer = [];
    const queries = ['0x', '0xa', '0xab', 'usdt', 'eth', '12', '123', 'ethereum', '2020'];
    for (let r = 0; r < RUNS; r += 1) {
      const query = queries[r % queries.length];
      keysPeer.push(await timeIn(page, `const q = arg; const rows = edgeTransactionsModalState.rows;
        rows.filter((tx) => (tx.txHash + ' ' + tx.from + ' ' + tx.to + ' ' + tx.token).toLowerCase().includes(q)).sort((a, b) => a.timeMs - b.timeMs);`, query));
      keys.push(await timeIn(page, `const f = document.getElementById('edgeTxSearchInput'); f.value = arg; f.dispatchEvent(new Event('input'));`, query));
    }
    report('grouped dialog keystroke-to-redraw, flow of 50,000 transfers', keys, keysPeer);
    await page.evaluate(() => hideModal(dom.edgeTransactionsModal));

    await page.evaluate(() => { state.labels = window.__benchLabels; openLabelDbDialog(); });
    for (const [name, query] of [['label database redraw, 250,000 labels, no query', ''], ['label database redraw, 250,000 labels, query "label a"', 'label a']]) {
      const redraw = [];
      const peer = [];
      for (let r = 0; r < RUNS; r += 1) {
        peer.push(await timeIn(page, `const q = arg; const out = [];
          for (const key of Object.keys(state.labels)) { const label = state.labels[key]; if (!q || label.toLowerCase().includes(q) || key.includes(q)) out.push([label, key]); }
          out.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).slice(0, 1200);`, query));
        redraw.push(await timeIn(page, 'state.ui.labelDbSearchQuery = arg; renderLabelDatabase();', query));
      }
      report(name, redraw, peer);
    }
  } finally {
    await session.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
