'use strict';
// In the browser: a CSV whose workspace snapshot would pass 50 MB is refused and nothing
// changes; the largest import the refusal names goes through and its snapshot stays under.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startPageSession } = require('./helpers/browser');

const hex = (n, width) => n.toString(16).padStart(width, '0');

function transfersCsv(rows) {
  const lines = ['Tx Hash,From,To,Amount,Token Symbol,Timestamp'];
  for (let i = 0; i < rows; i += 1) {
    lines.push(`0x${hex(i + 1, 64)},0x${hex((i % 1999) + 1, 40)},0x${hex(((i * 7) % 2999) + 9000, 40)},${(i % 100) + 0.25},USDT,2024-01-0${(i % 9) + 1}T00:${String(i % 60).padStart(2, '0')}:00Z`);
  }
  return `${lines.join('\n')}\n`;
}

async function chooseCsv(page, name, text) {
  await page.evaluate(() => document.getElementById('importReplaceBtn').click());
  await page.setInputFiles('#csvInput', { name, mimeType: 'text/csv', buffer: Buffer.from(text) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden, null, { timeout: 60000 });
  await page.selectOption('#mapChainSelect', 'ethereum');
  // A file this size is previewed in slices: wait until the preview for these selects is shown.
  await page.waitForFunction(() => state.ui.pendingCsvImportPreview
    && !document.getElementById('mappingPreviewBox').hasAttribute('aria-busy'), null, { timeout: 120000 });
}

const capacityNotice = (page) => page.evaluate(() => {
  const notice = document.querySelector('#mappingPreviewList [data-stat="capacity"]');
  return notice ? notice.textContent : null;
});

const waitForStatus = (page, pattern) => page.waitForFunction(
  (source) => window.__statuses.some((s) => new RegExp(source).test(s)), pattern.source, { timeout: 120000 },
);

test('an import past the snapshot limit is refused; the rows that fit import', async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await page.goto(session.url);
    await page.waitForSelector('html[data-app-ready="true"]');
    await page.evaluate(() => {
      window.__statuses = [];
      const original = window.setStatus;
      window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
      // A no-op when the page's bindEvents already attached the import actions.
      bindImportAndProjectEvents({});
    });
    const before = await page.evaluate(() => serializeWorkspaceSnapshot());

    await chooseCsv(page, 'too-big.csv', transfersCsv(30000));
    // The dialog says before the import what the import will refuse with.
    const notice = await capacityNotice(page);
    assert.match(String(notice), /^This CSV is too large for the new workspace: .* At most [\d,]+ of its 30,000 new rows fit\.$/);
    await page.click('#mapImportBtn');
    await waitForStatus(page, /too large for the/);
    const refusal = await page.evaluate(() => window.__statuses.find((s) => s.includes('too large for the')));
    const match = /This CSV is too large for the new workspace: the workspace would pass the 50 MB snapshot limit\. At most ([\d,]+) of its 30,000 new rows fit\.$/.exec(refusal);
    assert.ok(match, refusal);
    assert.ok(refusal.endsWith(notice), `the import refused with "${refusal}", the preview said "${notice}"`);
    assert.equal(await page.evaluate(() => serializeWorkspaceSnapshot()), before, 'nothing changed');
    assert.equal(await page.evaluate(() => document.getElementById('mappingModal').hidden), false, 'the dialog stays open');
    await page.click('#mapCancelBtn');

    const fit = Number(match[1].replace(/,/g, ''));
    assert.ok(fit > 20000 && fit < 30000, `rows that fit: ${fit}`);
    await chooseCsv(page, 'just-under.csv', transfersCsv(fit));
    assert.equal(await capacityNotice(page), null, 'the rows named as fitting get no warning');
    await page.click('#mapImportBtn');
    await waitForStatus(page, /^Imported( into new workspace)? [\d,]+ rows from just-under\.csv/);
    const result = await page.evaluate(() => ({
      rows: state.transactions.length,
      length: serializeWorkspaceSnapshot().length,
      limit: PROJECT_MAX_SNAPSHOT_BYTES,
    }));
    assert.equal(result.rows, fit);
    assert.ok(result.length <= result.limit, `snapshot ${result.length} passes the limit`);
    assert.ok(result.length > result.limit * 0.85, `the estimate wastes room: ${result.length}`);
    assert.deepEqual(page.__errors, []);
  } finally {
    await session.close();
  }
});
