'use strict';
// Canvas checks that run inside the page (a read-back is megabytes): a web of transfers installed
// straight into the page's state, and how many pixels two read-backs differ by.

// Runs in the page: `transfers` transfers among `addresses` addresses, every third one named, so
// flows cross and labels and flow texts compete for room; resolves once the first frame is drawn.
async function installTransferWeb({ addresses, transfers }) {
  const addr = (n) => `0x${n.toString(16).padStart(40, '0')}`;
  const transactions = [];
  for (let i = 0; i < transfers; i += 1) {
    const from = i % addresses;
    const to = (i * 7 + 5) % addresses;
    if (from === to) continue;
    const value = ((i * 37) % 91) + 0.25;
    transactions.push({
      id: `t${i}`, from: addr(from + 1), to: addr(to + 1), fromAddress: addr(from + 1), toAddress: addr(to + 1),
      chainCode: 'evm', networkKey: 'ethereum', token: i % 3 ? 'ETH' : 'USDT', tokenSymbol: i % 3 ? 'ETH' : 'USDT',
      value, valueExact: String(value), txHash: `0x${(i + 1).toString(16).padStart(64, '0')}`,
      timeMs: 1700000000000 + i * 150000, datasetId: 1, sourceType: 'csv',
    });
  }
  state.datasets = [{ id: 1, name: 'web', color: '#3a86ff' }];
  state.transactions = transactions;
  state.meta.timeMin = transactions[0].timeMs;
  state.meta.timeMax = transactions[transactions.length - 1].timeMs;
  // Named addresses show their label whether selected or not.
  state.labels = {};
  for (let n = 1; n <= addresses; n += 3) state.labels[`ethereum:${addr(n)}`] = `Desk ${n}`;
  rebuildGraph();
  fitViewToGraph({ maxScale: 1.2 });
  requestRender(true);
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

// Runs in the page: window.__differingPixels(a, b) counts the pixels of two read-backs that differ
// by more than anti-aliasing would (all of them when the sizes differ).
function installPixelCount() {
  window.__differingPixels = (a, b) => {
    if (a.length !== b.length) return Math.max(a.length, b.length) / 4;
    let differing = 0;
    for (let i = 0; i < a.length; i += 4) {
      const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
      if (d > 24) differing += 1;
    }
    return differing;
  };
}

// Resolves once no frame or gesture frame is owed, no dialog is open, and two frames have passed.
async function settled(page) {
  await page.waitForFunction(() => !state.ui.renderPending && !isViewGestureSettling()
    && !(typeof isAnyModalOpen === 'function' && isAnyModalOpen()), null, { timeout: 20000 });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

module.exports = { installTransferWeb, installPixelCount, settled };
