'use strict';
// Chromium: the tool rail, the docked tool panels, the element panel, dialogs and toasts leave
// the thing the user works on in sight.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

// A chain of ten transfers laid out left to right, far wider than the canvas.
const CHAIN_BODY = `
  const addr = (n) => '0x' + n.toString(16).padStart(40, '0');
  state.datasets = [{ id: 1, name: 'chain', color: '#f97316' }];
  state.transactions = Array.from({ length: 10 }, (_, i) => ({
    id: 't' + i, from: addr(i + 1), to: addr(i + 2), fromAddress: addr(i + 1), toAddress: addr(i + 2),
    chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', tokenSymbol: 'ETH', value: 1, valueExact: '1',
    txHash: '0x' + (i + 1).toString(16).padStart(64, '0'), timeMs: 1700000000000 + i * 60000, datasetId: 1, sourceType: 'csv',
  }));
  rebuildGraph();
  autoLayoutGraph(false);
  requestRender(true);
  return addr;
`;

async function frames(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Page boxes of the given nodes (all visible ones when ids is null).
function nodeBoxes(page, ids) {
  return page.evaluate((ids) => {
    const box = dom.canvas.getBoundingClientRect();
    const nodes = ids ? ids.map((id) => state.graph.nodes.get(id)) : state.graph.visibleNodeOrder;
    return nodes.map((node) => {
      const p = worldToScreen(node.x, node.y);
      const r = nodeRadius(node) * state.view.scale;
      return { id: node.id, left: box.left + p.x - r, right: box.left + p.x + r, top: box.top + p.y - r, bottom: box.top + p.y + r };
    });
  }, ids);
}

const rectOf = (page, selector) => page.evaluate((s) => JSON.parse(JSON.stringify(document.querySelector(s).getBoundingClientRect())), selector);

async function openPage(session, viewport) {
  const page = await session.page({ viewport });
  await page.goto(session.url);
  await page.waitForSelector('html[data-app-ready="true"]');
  return page;
}

test('the canvas work stays clear of the rail and docked panels', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await openPage(session, { width: 1280, height: 860 });
  await page.evaluate(`(() => { ${CHAIN_BODY} })()`);

  await t.test('Fit view keeps every node right of the tool rail', async () => {
    await page.click('#fitViewBtn');
    await frames(page);
    const rail = await rectOf(page, '.tool-rail');
    const canvas = await rectOf(page, '#graphCanvas');
    const boxes = await nodeBoxes(page, null);
    assert.equal(boxes.length, 11);
    for (const b of boxes) {
      assert.ok(b.left >= rail.right, `${b.id} starts at ${b.left}, the rail ends at ${rail.right}`);
      assert.ok(b.right <= canvas.right, `${b.id} ends at ${b.right} beyond the canvas ${canvas.right}`);
    }
  });

  await t.test('a traced path is brought into the area beside the trace panel', async () => {
    // Zoomed in on the far right end: the path's start is off screen.
    await page.evaluate(() => { state.view.scale = 1.4; centerViewOnNode(state.graph.visibleNodeOrder.at(-1).id); });
    await page.click('.tool-rail #railTraceBtn');
    await page.waitForFunction(() => !document.getElementById('traceModal').hidden);
    const from = `0x${(2).toString(16).padStart(40, '0')}`;
    const to = `0x${(9).toString(16).padStart(40, '0')}`;
    await page.fill('#traceFromInput', from);
    await page.fill('#traceToInput', to);
    await page.click('#traceBtn');
    await page.waitForFunction(() => state.view.traceNodePath && state.view.traceNodePath.size === 8);
    await frames(page);
    const panel = await rectOf(page, '#traceModal');
    const canvas = await rectOf(page, '#graphCanvas');
    const ids = await page.evaluate(() => [...state.view.traceNodePath]);
    for (const b of await nodeBoxes(page, ids)) {
      assert.ok(b.left >= panel.right, `${b.id} at ${b.left} is under the trace panel ending at ${panel.right}`);
      assert.ok(b.right <= canvas.right && b.top >= canvas.top && b.bottom <= canvas.bottom, `${b.id} is off the canvas`);
    }
  });
});

test('the element panel opens clear of the text element being edited', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  const page = await openPage(session, { width: 1280, height: 860 });
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
  });
  const canvas = await rectOf(page, '#graphCanvas');
  const rows = [
    // Where the text is placed (page pixels) and the side the panel should take.
    ['right', { x: canvas.right - 200, y: canvas.top + 120 }, 'left'],
    ['left', { x: canvas.left + 300, y: canvas.top + 120 }, 'right'],
  ];
  for (const [name, spot, side] of rows) {
    await page.click('#railAddElementBtn');
    await page.click('#railElementMenu [data-element-type="text"]');
    await page.mouse.click(spot.x, spot.y);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'textElementInlineEditor');
    await page.keyboard.type(`note ${name}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { clearSelection(); requestRender(true); });
    await frames(page);
    await page.mouse.dblclick(spot.x, spot.y);
    await page.waitForFunction(() => !document.getElementById('elementContextPanel').hidden);
    await frames(page);
    const panel = await rectOf(page, '#elementContextPanel');
    const box = await page.evaluate(() => {
      const element = state.customElements.at(-1);
      const b = getCustomElementBounds(element);
      const c = dom.canvas.getBoundingClientRect();
      const a = worldToScreen(b.left, b.top);
      const z = worldToScreen(b.right, b.bottom);
      return { left: c.left + a.x, top: c.top + a.y, right: c.left + z.x, bottom: c.top + z.y };
    });
    const overlaps = box.left < panel.right && panel.left < box.right && box.top < panel.bottom && panel.top < box.bottom;
    assert.equal(overlaps, false, `${name}: panel ${JSON.stringify(panel)} covers the text ${JSON.stringify(box)}`);
    assert.equal(panel.left < canvas.left + canvas.width / 2, side === 'left', `${name}: panel on the ${side}`);
    // The double click reached the text, not a field of the panel.
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'textElementInlineEditor', name);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { clearSelection(); requestRender(true); });
  }
});

// Thirteen transfers on one flow and one more: enough rows to fill the grouped dialog.
const ADDR = ['A', 'B', 'C'].map((_, i) => `0x${String(i + 1).repeat(40)}`);
const CSV = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp',
  ...Array.from({ length: 13 }, (_, i) => `0x${(i + 1).toString(16).padStart(64, '0')},${ADDR[0]},${ADDR[1]},${i + 1},ETH,2024-03-05T10:${String(i).padStart(2, '0')}:00Z`),
  `0x${(14).toString(16).padStart(64, '0')},${ADDR[1]},${ADDR[2]},99,ETH,2024-03-05T10:30:00Z`,
].join('\n');

// True when a click at the control's centre would reach the control itself, inside the window.
function reachable(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > window.innerWidth || y > window.innerHeight) return `off screen at ${x},${y}`;
    const hit = document.elementFromPoint(x, y);
    return hit === el || el.contains(hit) ? true : `covered by ${hit && (hit.id || hit.className)}`;
  }, selector);
}

test('dialog controls stay in sight and uncovered on small screens', async (t) => {
  const session = await startPageSession();
  t.after(() => session.close());
  for (const viewport of [{ width: 1280, height: 720 }, { width: 1366, height: 768 }]) {
    await t.test(`${viewport.width} x ${viewport.height}`, async () => {
      const page = await openPage(session, viewport);
      await page.evaluate(() => document.getElementById('appendBtn').click());
      await page.setInputFiles('#csvInput', { name: 'case.csv', mimeType: 'text/csv', buffer: Buffer.from(CSV) });
      await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
      for (const selector of ['#mapImportBtn', '#mapCancelBtn', '#mapCloseBtn']) {
        assert.equal(await reachable(page, selector), true, `mapping ${selector}`);
      }
      await page.selectOption('#mapChainSelect', 'ethereum');
      await page.click('#mapImportBtn');
      await page.waitForFunction(() => document.getElementById('mappingModal').hidden && state.graph.nodes.size === 3);

      await page.evaluate((id) => selectEdge(id), `ethereum:${ADDR[0]}->ethereum:${ADDR[1]}`);
      await page.click('#edgeViewGroupedTxBtn');
      await page.waitForFunction(() => !document.getElementById('edgeTransactionsModal').hidden);
      // Two toasts, one with a long detail, arrive while the dialog is open.
      await page.evaluate(() => {
        setStatus('Copied 13 transaction hashes.', { force: true });
        setStatus('Could not copy.\nThe clipboard refused the text; select the rows again and retry, or copy them one by one.', { tone: 'error', force: true });
      });
      await page.waitForFunction(() => document.querySelectorAll('#toastStack .toast').length > 0);
      await frames(page);
      assert.equal(await reachable(page, '#edgeTransactionsModal .modal-close'), true, 'grouped dialog close');
      const covered = await page.evaluate(() => {
        const panel = document.querySelector('#edgeTransactionsModal .modal-panel').getBoundingClientRect();
        return [...document.querySelectorAll('#toastStack .toast')].filter((toast) => {
          const r = toast.getBoundingClientRect();
          return r.width > 0 && r.left < panel.right && panel.left < r.right && r.top < panel.bottom && panel.top < r.bottom;
        }).length;
      });
      assert.equal(covered, 0, 'no toast lies over the dialog');
      await page.click('#edgeTransactionsModal .modal-close');
      await page.waitForFunction(() => document.getElementById('edgeTransactionsModal').hidden);
      await page.close();
    });
  }
});
