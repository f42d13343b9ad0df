'use strict';
// A small case imported the way a user does it (File, Append CSV, the mapping dialog), shared by
// the browser tests that look at the page's controls: A pays B eight times, B pays C, C pays D
// and B pays D, so a trace from A to D has two paths. C and D carry labels that share a word.
const ADDR = Object.fromEntries(['A', 'B', 'C', 'D'].map((name, i) => [name, `0x${String(i + 1).repeat(40)}`]));
const ID = Object.fromEntries(Object.entries(ADDR).map(([name, address]) => [name, `ethereum:${address}`]));
const LABELS = { C: 'Exchange X deposit 1', D: 'Exchange X deposit 2' };
const hash = (n) => `0x${n.toString(16).padStart(64, '0')}`;
const CSV = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp',
  ...Array.from({ length: 8 }, (_, i) => `${hash(i + 1)},${ADDR.A},${ADDR.B},${i + 1},ETH,2024-03-0${(i % 5) + 1}T10:0${i}:00Z`),
  `${hash(20)},${ADDR.B},${ADDR.C},5,ETH,2024-03-06T10:00:00Z`,
  `${hash(21)},${ADDR.C},${ADDR.D},5,ETH,2024-03-07T10:00:00Z`,
  `${hash(22)},${ADDR.B},${ADDR.D},5,ETH,2024-03-07T11:00:00Z`,
].join('\n');

// Opens the page in `theme`, imports the case and labels C and D. Leaves the page as a user sees
// it after the import: no dialog open.
async function openPageWithCase(session, { theme = 'light', viewport = { width: 1280, height: 720 } } = {}) {
  const page = await session.page({ viewport });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate((name) => applyTheme(name), theme);
  await page.click('#fileMenuBtn');
  await page.click('#appendBtn');
  await page.setInputFiles('#csvInput', { name: 'case.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
  await page.selectOption('#mapChainSelect', 'ethereum');
  await page.click('#mapImportBtn');
  await page.waitForFunction(() => document.getElementById('mappingModal').hidden && state.graph && state.graph.nodes.size === 4);
  await page.evaluate(({ ids, labels }) => {
    state.labels[ids.C] = labels.C;
    state.labels[ids.D] = labels.D;
    rebuildGraph({ preserveLayout: true });
  }, { ids: ID, labels: LABELS });
  return page;
}

// The centre of a node in page pixels, after centring the view on it.
async function nodeOnScreen(page, id) {
  return page.evaluate(async (nodeId) => {
    centerViewOnNode(nodeId);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const node = state.graph.nodes.get(nodeId);
    const box = dom.canvas.getBoundingClientRect();
    const p = worldToScreen(node.x, node.y);
    return { x: box.left + p.x, y: box.top + p.y };
  }, id);
}

module.exports = { ADDR, ID, LABELS, CSV, hash, openPageWithCase, nodeOnScreen };
