'use strict';
// The dialog's preview and the import it leads to, compared byte for byte with what the earlier
// import script made of the same files (recorded in goldens/): reusing the analysis must not change
// what is counted, stored or serialised. Re-record with
// `node tests/tools/record-goldens.js csv-import-compare`.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadScripts, FRONTEND } = require('./helpers/load-scripts');
const { SNAPSHOT_SCRIPTS } = require('./helpers/snapshot-page');

const HTML = fs.readFileSync(path.join(FRONTEND, 'index.html'), 'utf8').replace(/<script\b[^>]*><\/script>/g, '');
const { matchGolden, digest } = require('../tools/goldens');

const GOLDEN = path.join(__dirname, 'goldens', 'csv-import-dialog.json');

const E1 = '0x1111111111111111111111111111111111111111';
const E2 = '0x2222222222222222222222222222222222222222';
const E3 = '0x3333333333333333333333333333333333333333';
const T1 = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const T2 = 'TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL';
const hash = (n) => `0x${String(n).padStart(64, '0')}`;

// Several chains (one row with no chain cell takes the fallback, one whose addresses contradict
// its chain cell), tokens, labels, bad rows and duplicates inside the file.
const FIRST = [
  'From,To,Value,Token Symbol,Chain,Timestamp,Tx Hash,From Label,To Label',
  `${E1},${E2},1.5,USDT,ethereum,2024-01-02T03:04:05Z,${hash(1)},"Exchange, hot",Shop`,
  `${E1},${E2},1.5,USDT,ethereum,2024-01-02T03:04:05Z,${hash(1)},"Exchange, hot",Shop`,
  ` ${E2} ,${E3},0.25,ETH,ethereum,1700000000,${hash(2)},,`,
  `${E1},${E3},7,BNB,bsc,2024-01-04,${hash(3)},Payroll,`,
  `${T1},${T2},100,USDT,tron,1700000100,,Mixer "A",`,
  `${T1},${T2},100,USDT,tron,1700000100,,,`,
  `${T2},${T1},3.000,TRX,,1700000200,,,OTC`,
  `${T1},${T2},9,USDT,ethereum,1700000300,,,`,
  `,${E2},2,USDT,ethereum,1700000400,${hash(4)},,`,
  `${E1},${E2},2,USDT,nosuchchain,1700000500,${hash(5)},,`,
  `${E3},${E1},1e3,DAI,polygon,not a time,${hash(6)},,Exchange`,
].join('\n');

// Appended later: rows already imported, a new row, a row on another network and a new label.
const SECOND = [
  'from,to,amount,token,network,time,hash,from label',
  `${E1},${E2},1.5,USDT,ethereum,2024-01-02T03:04:05Z,${hash(1)},Exchange`,
  `${E2},${E1},4,USDT,ethereum,2024-02-01T00:00:00Z,${hash(7)},Refund desk`,
  `${E1},${E3},7,BNB,polygon,2024-01-04,${hash(3)},`,
  `${T2},${T1},3.000,TRX,tron,1700000200,,`,
].join('\n');

function openPage() {
  const page = loadScripts([...SNAPSHOT_SCRIPTS, 'ui/status', 'ui/custom-selects'], {
    dom: true,
    html: HTML,
    globals: { console: { ...console, warn: () => {} } },
  });
  page.window.setStatus = (message) => page.window.__messages.push(message);
  page.window.__messages = [];
  return page;
}

// Opens the dialog on a file, applies the select changes (each redoes the preview), then imports.
async function runDialog(page, csv, mode, fileName, changes) {
  const doc = page.window.document;
  const parsed = page.fn('parseCsvRecords')(csv);
  page.fn('openMappingModal')({ mode, fileName, sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) });
  const previews = [];
  const capture = () => {
    const preview = page.eval('state.ui.pendingCsvImportPreview');
    previews.push(JSON.stringify({
      summary: doc.getElementById('mappingPreviewSummary').textContent,
      rows: [...doc.getElementById('mappingPreviewList').children].map((row) => row.textContent),
      stats: preview && preview.stats,
      labels: preview && preview.labelsToApply,
      tokens: preview && preview.tokenCounts,
      chain: preview && [preview.chainCode, preview.networkKey, preview.chainLabel],
    }));
  };
  capture();
  for (const [id, value] of changes) {
    doc.getElementById(id).value = value;
    page.fn('refreshPendingCsvImportPreview')();
    capture();
  }
  const pending = page.eval('state.ui.pendingCsvImport');
  let outcome;
  try {
    const result = await page.fn('importParsedCsv')(pending, page.fn('getMappingFromModal')());
    outcome = { added: result.added, message: result.message };
  } catch (error) {
    outcome = { error: error.code, message: error.message };
  }
  page.fn('closeMappingModal')();
  return { previews, outcome };
}

async function scenario() {
  const page = openPage();
  const steps = [];
  steps.push(await runDialog(page, FIRST, 'replace', 'first.csv', [
    ['mapChainSelect', 'bsc'],
    ['mapToLabelSelect', '-1'],
    ['mapChainSelect', 'tron'],
    ['mapToLabelSelect', '8'],
  ]));
  steps.push(await runDialog(page, SECOND, 'append', 'second.csv', [
    ['mapChainSelect', 'ethereum'],
    ['mapValueSelect', '-1'],
    ['mapValueSelect', '2'],
  ]));
  // Appending the same file again finds nothing new but a network conflict: refused, nothing changes.
  steps.push(await runDialog(page, SECOND, 'append', 'second.csv', [['mapChainSelect', 'ethereum']]));
  const snapshot = page.fn('serializeProject')({ pretty: false });
  const undated = (text) => text.replace(/"importedAt":"[^"]*"/g, '"importedAt":"-"');
  return { steps: undated(JSON.stringify(steps)), snapshot: undated(snapshot), messages: page.window.__messages };
}

test('preview and import give the recorded counts, records and snapshot', async () => {
  const made = await scenario();
  // The scenario must really import rows of several chains and count the bad ones.
  const snapshot = JSON.parse(made.snapshot);
  assert.deepEqual([...new Set(snapshot.transactions.map((tx) => tx.networkKey))].sort(), ['bsc', 'ethereum', 'polygon', 'tron']);
  assert.match(made.steps, /duplicated inside file/);
  assert.match(made.steps, /the same transaction data on a different network/);
  // Readable records, and digests of the exact texts (key order and number forms included).
  matchGolden(GOLDEN, {
    steps: JSON.parse(made.steps),
    snapshot,
    messages: made.messages,
    exactTexts: { steps: digest(made.steps), snapshot: digest(made.snapshot) },
  });
});

test('the preview and the import classify the rows only when what the rows give changed', async () => {
  const page = openPage();
  let classified = 0;
  const classify = page.fn('analyzeIncomingTransactionBatch');
  page.window.analyzeIncomingTransactionBatch = (...args) => { classified += 1; return classify(...args); };
  const doc = page.window.document;
  const open = (csv, mode) => {
    const parsed = page.fn('parseCsvRecords')(csv);
    page.fn('openMappingModal')({ mode, fileName: 'f.csv', sourcePath: '', parsed, mapping: page.fn('detectColumnMapping')(parsed.headers) });
  };
  const ALL_CHAINS = FIRST.split('\n').filter((line) => !line.includes(',,1700000200,') && !line.includes('nosuchchain')).join('\n');
  // [what happens, action, classifications the preview runs]; the first test shows the counts
  // stay those of the earlier script.
  const steps = [
    ['dialog opens', () => open(ALL_CHAINS, 'replace'), 1],
    ['fallback no row uses', () => { doc.getElementById('mapChainSelect').value = 'tron'; }, 0],
    ['to-label column dropped: only the labels are read again', () => { doc.getElementById('mapToLabelSelect').value = '-1'; }, 0],
    ['from-label column moved onto the to-labels', () => { doc.getElementById('mapFromLabelSelect').value = '8'; }, 0],
    ['value column dropped', () => { doc.getElementById('mapValueSelect').value = '-1'; }, 1],
    ['value column back', () => { doc.getElementById('mapValueSelect').value = '2'; }, 1],
    ['chain column dropped: the fallback now decides every row', () => { doc.getElementById('mapChainColumnSelect').value = '-1'; }, 1],
    ['another fallback that gives every row the chain it had', () => { doc.getElementById('mapChainSelect').value = 'ethereum'; }, 0],
    ['a fallback that moves the EVM rows to another network', () => { doc.getElementById('mapChainSelect').value = 'bsc'; }, 1],
    ['that fallback undone', () => { doc.getElementById('mapChainSelect').value = 'ethereum'; }, 1],
    ['chain column back', () => { doc.getElementById('mapChainColumnSelect').value = '4'; }, 1],
  ];
  const labelCounts = [];
  for (const [name, act, runs] of steps) {
    const before = classified;
    act();
    page.fn('refreshPendingCsvImportPreview')();
    assert.equal(classified - before, runs, name);
    labelCounts.push(page.eval('state.ui.pendingCsvImportPreview.stats.labelsNew'));
  }
  assert.deepEqual(labelCounts, [7, 7, 4, 3, 3, 3, 3, 3, 3, 3, 3]);
  let before = classified;
  await page.fn('importParsedCsv')(page.eval('state.ui.pendingCsvImport'), page.fn('getMappingFromModal')());
  assert.equal(classified - before, 0, 'the import classified the rows again');
  assert.equal(page.eval('state.transactions.length'), 6);
  page.fn('closeMappingModal')();

  // Appending compares with the project: records added between preview and import (here by
  // another append) are compared with again.
  open(SECOND, 'append');
  const pending = page.eval('state.ui.pendingCsvImport');
  const mapping = page.fn('getMappingFromModal')();
  assert.equal(page.eval('state.ui.pendingCsvImportPreview.stats.rowsDuplicateExisting'), 1);
  const other = page.fn('parseCsvRecords')(SECOND.split('\n').slice(0, 3).join('\n'));
  await page.fn('importParsedCsv')({ mode: 'append', fileName: 'other.csv', sourcePath: '', parsed: other }, mapping);
  before = classified;
  const preview = page.fn('analyzeParsedCsvImport')(pending, mapping);
  assert.equal(classified - before, 1);
  assert.equal(preview.stats.rowsDuplicateExisting, 2);
});
