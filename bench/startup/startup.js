'use strict';
// Prints the median start-up time of the page and its ratio to a peer page measured in the same run.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser } = require('../../tests/e2e/helpers/browser');
const { listen } = require('../../scripts/serve');

const RUNS = Number(process.env.BENCH_RUNS || 9);
const FRONTEND = path.resolve(__dirname, '../../frontend');

// The peer: a page with the same head (style sheet, icon, fonts in use) and no scripts.
function writePeerRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-startup-peer-'));
  for (const entry of ['styles.css', 'resources']) fs.cpSync(path.join(FRONTEND, entry), path.join(root, entry), { recursive: true });
  fs.writeFileSync(path.join(root, 'index.html'), `<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>Tavlo Viewer</title><link rel="icon" type="image/svg+xml" href="resources/icons/tavlo_icon.svg">
<link rel="stylesheet" href="styles.css"></head><body><div class="app"><main class="workspace"><div class="graph-stage">
<canvas id="graphCanvas"></canvas></div></main></div><p class="mono">peer</p></body></html>`);
  return root;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function measure(browser, url, readyExpression) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  await page.goto(url);
  const ms = await page.evaluate(readyExpression);
  await context.close();
  return ms;
}

const APP_READY = `new Promise((resolve) => {
  const done = () => resolve(performance.getEntriesByName('tavlo-init-end')[0].startTime);
  if (performance.getEntriesByName('tavlo-init-end').length) done(); else addEventListener('tavlo-app-ready', done, { once: true });
})`;
const PEER_READY = `new Promise((resolve) => {
  const done = () => document.fonts.ready.then(() => resolve(performance.now()));
  if (document.readyState === 'complete') done(); else addEventListener('load', done, { once: true });
})`;

(async () => {
  const peerRoot = writePeerRoot();
  const app = await listen(0);
  const peer = await listen(0, peerRoot);
  const browser = await launchBrowser();
  try {
    await measure(browser, app.url, APP_READY);
    await measure(browser, peer.url, PEER_READY);
    const appTimes = [];
    const peerTimes = [];
    for (let i = 0; i < RUNS; i += 1) {
      appTimes.push(await measure(browser, app.url, APP_READY));
      peerTimes.push(await measure(browser, peer.url, PEER_READY));
    }
    const appMs = median(appTimes);
    const peerMs = median(peerTimes);
    console.log(`startup: navigation to end of init(), median of ${RUNS}: ${appMs.toFixed(1)} ms`);
    console.log(`startup: peer (style sheet and fonts only, no scripts), median of ${RUNS}: ${peerMs.toFixed(1)} ms`);
    console.log(`startup: ratio page / peer = ${(appMs / peerMs).toFixed(2)}`);
  } finally {
    await browser.close();
    await new Promise((r) => app.server.close(r));
    await new Promise((r) => peer.server.close(r));
    fs.rmSync(peerRoot, { recursive: true, force: true });
  }
})().catch((error) => { console.error(error); process.exit(1); });
