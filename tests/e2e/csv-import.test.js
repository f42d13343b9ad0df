'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startPageSession, launchBrowser } = require('./helpers/browser');
const { createServer } = require('../../scripts/serve');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const hash = (c) => `0x${c.repeat(64)}`;

// Four rows: one repeated, one without a recipient.
const FIXTURE = [
  'Tx Hash,From,To,Amount,Token Symbol,Timestamp,From Label',
  `${hash('a')},${A},${B},1.5,USDT,2024-03-05T14:07:00Z,"Exchange, hot wallet"`,
  `${hash('a')},${A},${B},1.5,USDT,2024-03-05T14:07:00Z,"Exchange, hot wallet"`,
  `${hash('b')},${B},${C},"2,000",ETH,2024-03-06T09:00:00Z,`,
  `${hash('c')},${C},,3,ETH,2024-03-07T09:00:00Z,`,
].join('\r\n');
const SECOND = `From,To,Amount,Tx Hash\n${C},${A},7,${hash('d')}\n${A},${C},8,${hash('e')}\n`;

async function openApp(page, url) {
  // Count the parse workers the page starts, and record every status sentence.
  await page.addInitScript(() => {
    window.__workers = 0;
    const NativeWorker = window.Worker;
    window.Worker = class extends NativeWorker {
      constructor(...args) { super(...args); window.__workers += 1; }
    };
  });
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  await page.evaluate(() => {
    window.__statuses = [];
    const original = window.setStatus;
    window.setStatus = (message, options) => { window.__statuses.push(String(message)); return original(message, options); };
    // A no-op when the page's bindEvents already attached the import actions.
    bindImportAndProjectEvents({});
  });
}

async function chooseCsv(page, button, name, text) {
  await page.evaluate((id) => document.getElementById(id).click(), button);
  await page.setInputFiles('#csvInput', { name, mimeType: 'text/csv', buffer: Buffer.from(text) });
  await page.waitForFunction(() => !document.getElementById('mappingModal').hidden);
}

const previewNumbers = (page) => page.$$eval('#mappingPreviewList .mapping-preview-row', (rows) => rows.map((row) => row.textContent.trim()));
const lastStatus = (page) => page.evaluate(() => window.__statuses[window.__statuses.length - 1]);
const projectState = (page) => page.evaluate(() => JSON.stringify({ t: state.transactions, d: state.datasets, l: state.csvLabels, h: state.hiddenTransactions }));

test('a CSV imports through the mapping dialog with the worker, preview and status sentence', async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);

    await chooseCsv(page, 'importReplaceBtn', 'case-17.csv', FIXTURE);
    assert.equal(await page.evaluate(() => window.__workers), 1, 'parsed on a worker');
    assert.equal(await page.textContent('#mappingColumnCount'), '(7 columns)');
    assert.equal(await page.inputValue('#mapFromSelect'), '1');
    assert.equal(await page.inputValue('#mapToSelect'), '2');
    assert.equal(await page.inputValue('#mapValueSelect'), '3');
    // The default Bitcoin fallback is corrected to the addresses' chain; pick Ethereum anyway.
    await page.selectOption('#mapChainSelect', 'ethereum');
    assert.equal(await page.textContent('#mappingPreviewSummary'), '2 unique rows, 1 duplicated inside file');
    assert.deepEqual(await previewNumbers(page), [
      'Rows in file: 4', 'Valid rows: 3', 'New transactions: 2', 'Restored from project: 0', 'Already in graph: 0',
      'Duplicates in file: 1', 'Network conflicts: 0', 'Skipped rows: 1', 'New labels: 2',
    ]);
    assert.equal(await page.evaluate(() => state.transactions.length), 0, 'the preview changes nothing');

    await page.click('#mapImportBtn');
    await page.waitForFunction(() => document.getElementById('mappingModal').hidden);
    assert.match(await lastStatus(page),
      /^Imported( into new workspace)? 2 rows from case-17\.csv\. Restored 0 hidden rows, 0 already existed, 1 were duplicates in the file, 0 had network conflicts, 1 were skipped\.$/);
    const stored = await page.evaluate(() => ({
      ids: state.transactions.map((tx) => `${tx.from}>${tx.to}`),
      values: state.transactions.map((tx) => tx.valueExact),
      dataset: state.datasets.map((d) => d.name),
      label: state.csvLabels[`ethereum:${'0x' + '1'.repeat(40)}`],
    }));
    assert.deepEqual(stored, {
      ids: [`ethereum:${A}>ethereum:${B}`, `ethereum:${B}>ethereum:${C}`],
      values: ['1.5', '2000'],
      dataset: ['case-17.csv'],
      label: 'Exchange, hot wallet',
    });

    const graphNodes = await page.evaluate(() => (typeof rebuildGraph === 'function' ? [...state.graph.nodes.keys()].sort() : null));
    if (graphNodes) assert.deepEqual(graphNodes, [`ethereum:${A}`, `ethereum:${B}`, `ethereum:${C}`]);

    // Append a second file twice: the first adds its rows, the second fails and changes nothing.
    await chooseCsv(page, 'appendBtn', 'more.csv', SECOND);
    await page.selectOption('#mapChainSelect', 'ethereum');
    assert.equal(await page.textContent('#mappingPreviewSummary'), '2 new, 0 restored, 0 already in graph, 0 duplicated inside file, 0 network conflicts');
    await page.click('#mapImportBtn');
    await page.waitForFunction(() => document.getElementById('mappingModal').hidden);
    assert.equal(await lastStatus(page), 'Appended 2 rows from more.csv. Restored 0 hidden rows, 0 already existed, 0 were duplicates in the file, 0 had network conflicts, 0 were skipped.');

    const before = await projectState(page);
    await chooseCsv(page, 'appendBtn', 'more.csv', SECOND);
    await page.selectOption('#mapChainSelect', 'ethereum');
    assert.equal(await page.textContent('#mappingPreviewSummary'), '0 new, 0 restored, 2 already in graph, 0 duplicated inside file, 0 network conflicts');
    await page.click('#mapImportBtn');
    await page.waitForFunction(() => window.__statuses.some((s) => s.includes('Everything in this CSV is already present in the graph.')));
    assert.equal(await lastStatus(page), 'Import error: Everything in this CSV is already present in the graph.');
    assert.equal(await page.evaluate(() => document.getElementById('mappingModal').hidden), false, 'the dialog stays open');
    assert.equal(await projectState(page), before, 'a refused import changes nothing');
    assert.match(await page.textContent('#toastStack'), /Everything in this CSV is already present in the graph/);

    await page.click('#mapCancelBtn');
    assert.equal(await lastStatus(page), 'Import canceled.');
    assert.equal(await page.evaluate(() => state.ui.pendingCsvImport), null);
    assert.deepEqual(page.__errors, []);
  } finally {
    await session.close();
  }
});

// A European explorer export: ";" between cells, decimal commas, day-first dates without a zone.
// A Value column mapped onto text is named in the preview before anything is imported.
test('a semicolon export with decimal commas and day-first dates imports what it says', async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);
    const csv = [
      'Tx Hash;From;To;Amount;Date;Note',
      `${hash('a')};${A};${B};22.758,11;10.03.2024 08:54;first`,
      `${hash('b')};${B};${C};1.250,5;31.12.2023 23:59;second`,
      `${hash('c')};${C};${A};0,5;01.02.2024 00:00:30;third`,
    ].join('\n');
    await chooseCsv(page, 'importReplaceBtn', 'eu-export.csv', csv);
    await page.selectOption('#mapChainSelect', 'ethereum');
    assert.equal(await page.inputValue('#mapValueSelect'), '3');
    assert.equal(await page.inputValue('#mapTimeSelect'), '4');
    await page.selectOption('#mapValueSelect', '5');
    assert.equal((await previewNumbers(page)).at(-1), 'Rows without amount: 3');
    await page.selectOption('#mapValueSelect', '3');
    assert.ok(!(await previewNumbers(page)).some((row) => row.startsWith('Rows without amount')), 'every amount is read');
    await page.click('#mapImportBtn');
    await page.waitForFunction(() => document.getElementById('mappingModal').hidden);
    const stored = await page.evaluate(() => state.transactions.map((tx) => [tx.valueExact, formatUtcDateTime(tx.timeMs)]));
    assert.deepEqual(stored, [
      ['22758.11', '10.03.2024 08:54 UTC'],
      ['1250.5', '31.12.2023 23:59 UTC'],
      ['0.5', '01.02.2024 00:00 UTC'],
    ]);
    assert.deepEqual(page.__errors, []);
  } finally {
    await session.close();
  }
});

test('a file the parser refuses ends with a toast and no dialog', async () => {
  const session = await startPageSession();
  try {
    const page = await session.page();
    await openApp(page, session.url);
    await page.evaluate(() => document.getElementById('importReplaceBtn').click());
    await page.setInputFiles('#csvInput', { name: 'mac.csv', mimeType: 'text/csv', buffer: Buffer.from(`From,To\r${A},${B}\r`) });
    await page.waitForFunction(() => window.__statuses.some((s) => s.startsWith('Import parse error')));
    assert.equal(await lastStatus(page), 'Import parse error: CSV row 1 ends in a bare carriage return (CR) line break. Save the file with LF or CR LF line endings.');
    assert.equal(await page.evaluate(() => document.getElementById('mappingModal').hidden), true);
    assert.equal(await page.evaluate(() => ['importReplaceBtn', 'appendBtn', 'importLabelsBtn'].some((id) => document.getElementById(id).disabled)), false);
  } finally {
    await session.close();
  }
});

// The desktop program serves the page under a content-security policy whose worker-src and
// script-src allow only the page's own origin; the parse worker must run under it.
test('the parse worker runs under a self-only content-security policy', async () => {
  const base = createServer();
  const csp = "default-src 'self'; script-src 'self'; worker-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'none'";
  const server = http.createServer((req, res) => {
    const writeHead = res.writeHead.bind(res);
    res.writeHead = (status, headers) => writeHead(status, { ...headers, 'content-security-policy': csp });
    base.emit('request', req, res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const violations = [];
    page.on('console', (msg) => { if (/Content.Security.Policy|Refused/i.test(msg.text())) violations.push(msg.text()); });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForSelector('html[data-app-ready="true"]');
    const parsed = await page.evaluate(() => parseCsvWithWorker('a;b\n"1,5";2\n'));
    assert.deepEqual(parsed, { headers: ['a', 'b'], rows: [['1,5', '2']], delimiter: ';' });
    const refused = await page.evaluate(() => parseCsvWithWorker('a,b\n"open\n').then(() => 'parsed', (error) => error.message));
    assert.equal(refused, 'CSV row 2 has an unterminated quoted field: the quote opened there is never closed.');
    assert.deepEqual(violations, []);
  } finally {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
});
