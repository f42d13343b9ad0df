'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadCsvPage, pendingFrom } = require('./csv-page-fixture');

const A = '0x1111111111111111111111111111111111111111';
const B = '0x2222222222222222222222222222222222222222';
const C = '0x3333333333333333333333333333333333333333';
const H1 = `0x${'a'.repeat(64)}`;
const H2 = `0x${'b'.repeat(64)}`;
const T1 = 'TLa2f6VPqDgRE67v1736s7bJ8Ray5wYjU7';
const T2 = 'TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL';
const BTC1 = '1BoatSLRHtKNngkdXEeobR76b53LETtpyT';
const BTC2 = '3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy';

const plain = (value) => JSON.parse(JSON.stringify(value));
const statsOf = (page, csv, mapping, mode = 'replace') => {
  const pending = pendingFrom(page, csv, mode);
  return plain(page.fn('analyzeParsedCsvImport')(pending, { ...pending.mapping, ...mapping }).stats);
};
const errorOf = (fn) => {
  try { fn(); } catch (error) { return { code: error.code, message: error.userMessage || error.message }; }
  return null;
};
async function rejectionOf(promise) {
  try { await promise; } catch (error) { return { code: error.code, message: error.userMessage || error.message }; }
  return null;
}

test('analysis counts rows per classification without touching the project', () => {
  const page = loadCsvPage();
  const cases = [
    ['the same row twice: one new, one duplicate in the file',
      `from,to,value,hash\n${A},${B},1.5,${H1}\n${A},${B},1.5,${H1}\n`, { chainCode: 'evm', networkKey: 'ethereum' },
      { rowsTotal: 2, rowsValid: 2, rowsNew: 1, rowsDuplicateInFile: 1, rowsSkipped: 0 }],
    ['rows without endpoints, summary rows and unknown chains are skipped',
      `from,to,value,recordType\n${A},${B},1,transfer\n,${B},2,transfer\n${A},${C},3,swaps_summary\nfoo,bar,4,transfer\n`, { chainCode: '', networkKey: '', chainColumn: -1, networkColumn: -1 , chain: -1},
      null],
    ['rows dropped before classification count as skipped',
      `from,to,value,recordType\n${A},${B},1,transfer\n,${B},2,transfer\n${A},${C},3,CROSSCHAIN_SUMMARY\n`, { chainCode: 'evm', networkKey: 'ethereum' },
      { rowsTotal: 3, rowsValid: 1, rowsNew: 1, rowsSkipped: 2 }],
    ['labels: new per row, existing when the user already named the address',
      `from,to,from label,to label\n${A},${B},Exchange,Shop\n${A},${C},Exchange,\n`, { chainCode: 'evm', networkKey: 'ethereum' },
      { labelsNew: 3, labelsExisting: 0, uniqueAddresses: 3, uniquePairs: 2 }],
  ];
  const before = JSON.stringify(page.state);
  for (const [name, csv, mapping, expected] of cases) {
    if (!expected) {
      assert.equal(errorOf(() => statsOf(page, csv, mapping)).message,
        'Select a fallback network, or map a Chain/Network column for per-row network import.', name);
      continue;
    }
    const stats = statsOf(page, csv, mapping);
    for (const [key, value] of Object.entries(expected)) assert.equal(stats[key], value, `${name}: ${key}`);
  }
  assert.equal(JSON.stringify(page.state), before, 'analysis changed the state');
});

test('row chain comes from the chain column, else the fallback network', () => {
  const page = loadCsvPage();
  const csv = `from,to,chain,hash\n${A},${B},Base,${H1}\n${A},${C},,${H2}\n${T1},${T2},tron,h3\n`;
  const pending = pendingFrom(page, csv);
  const preview = page.fn('analyzeParsedCsvImport')(pending, { chainCode: 'evm', networkKey: 'polygon' });
  const rows = plain(preview.txToImport).map((c) => [c.chainCode, c.networkKey, c.from, c.chain]);
  assert.deepEqual(rows, [
    ['evm', 'base', `base:${A}`, 'BASE'],
    ["evm", "polygon", `polygon:${A}`, "POL"],
    ['tron', 'tron', `tron:${T1}`, 'TRX'],
  ]);
});

test('existing user labels are kept and counted as existing', () => {
  const page = loadCsvPage();
  page.fn('setLocalLabel')(page.state.labels, A, 'Mine', 'ethereum');
  const pending = pendingFrom(page, `from,to,from label\n${A},${B},Exchange\n`);
  const preview = page.fn('analyzeParsedCsvImport')(pending, { chainCode: 'evm', networkKey: 'ethereum' });
  assert.equal(preview.stats.labelsExisting, 1);
  assert.equal(preview.stats.labelsNew, 0);
  assert.deepEqual(plain(preview.labelsToApply), []);
});

test('own transaction export: spreadsheet guards are undone, OP_RETURN must be a list', () => {
  const page = loadCsvPage();
  const header = 'recordType,operationId,tokenCanonical,from,to,tokenSymbol,txHash,opReturnPayloads';
  const ok = pendingFrom(page, `${header}\ntransfer,1,x,${A},${B},'=SUM(A1),${H1},\n`);
  const preview = page.fn('analyzeParsedCsvImport')(ok, { chainCode: 'evm', networkKey: 'ethereum' });
  assert.equal(preview.txToImport[0].tokenSymbol, '=SUM(A1)');
  assert.equal(preview.txToImport[0].logIndex, '1');

  const bad = pendingFrom(page, `${header}\ntransfer,1,x,${BTC1},${BTC2},BTC,h1,"[{""outputIndex"":0,""dataHex"":""48656c6c6f""}]"\ntransfer,2,x,${BTC1},${BTC2},BTC,h2,not json\n`);
  assert.deepEqual(errorOf(() => page.fn('analyzeParsedCsvImport')(bad, { chainCode: 'bitcoin', networkKey: 'bitcoin' })),
    { code: 'CSV_MAPPING_INVALID', message: 'CSV row 3 has invalid OP_RETURN metadata.' });

  const coinbase = pendingFrom(page, `from,to,hash\nCoinbase ( Mining ),${BTC2},h1\n`);
  const cb = page.fn('analyzeParsedCsvImport')(coinbase, { chainCode: 'bitcoin', networkKey: 'bitcoin' });
  assert.equal(cb.txToImport[0].fromNodeId, 'bitcoin:coinbase');
});

test('import in replace mode records the dataset, keeps imported labels and reports the sentence', async () => {
  const page = loadCsvPage();
  page.state.csvLabels[`ethereum:${C}`] = 'Known from another workspace';
  page.state.transactions.push({ id: 'old', from: 'x' });
  const csv = `from,to,value,hash,from label\n${A},${B},1.5,${H1},Exchange\n${A},${B},1.5,${H1},Exchange\n,${B},2,${H2},\n`;
  const pending = pendingFrom(page, csv, 'replace', 'case_42-transfers.csv');
  const result = await page.fn('importParsedCsv')(pending, { chainCode: 'evm', networkKey: 'ethereum' });
  assert.equal(result.message, 'Imported into new workspace 1 rows from case_42-transfers.csv. Restored 0 hidden rows, 0 already existed, 1 were duplicates in the file, 0 had network conflicts, 1 were skipped.');
  assert.equal(page.calls.status.at(-1).message, result.message);
  assert.equal(page.state.transactions.length, 1);
  assert.equal(page.state.transactions[0].id, '1:0');
  assert.equal(page.state.csvLabels[`ethereum:${C}`], 'Known from another workspace');
  assert.equal(page.state.csvLabels[`ethereum:${A}`], 'Exchange');
  const dataset = plain(page.state.datasets[0]);
  assert.equal(dataset.name, 'case_42-transfers.csv');
  assert.equal(dataset.rowsTotal, 3);
  assert.equal(dataset.sourceType, 'csv');
  assert.deepEqual(plain(page.calls.rebuild), [{ preserveLayout: false, recordHistory: true, commit: true }]);
  assert.equal(page.calls.fit, 1);
});

test('appending the same file twice fails with the duplicates sentence and changes nothing', async () => {
  const page = loadCsvPage();
  const csv = `from,to,value,hash\n${A},${B},1,${H1}\n${B},${C},2,${H2}\n`;
  const first = await page.fn('importParsedCsv')(pendingFrom(page, csv, 'append'), { chainCode: 'evm', networkKey: 'ethereum' });
  assert.match(first.message, /^Appended 2 rows from transfers\.csv\. Restored 0 hidden rows, 0 already existed/);
  const snapshot = JSON.stringify(page.state);
  const again = pendingFrom(page, csv, 'append');
  const stats = plain(page.fn('analyzeParsedCsvImport')(again, { chainCode: 'evm', networkKey: 'ethereum' }).stats);
  assert.equal(stats.rowsDuplicateExisting, 2);
  assert.deepEqual(await rejectionOf(page.fn('importParsedCsv')(again, { chainCode: 'evm', networkKey: 'ethereum' })),
    { code: 'CSV_IMPORT_DUPLICATES_ONLY', message: 'Everything in this CSV is already present in the graph.' });
  assert.equal(JSON.stringify(page.state), snapshot);
});

test('append: rows matching a stored row on another network are conflicts', async () => {
  const page = loadCsvPage();
  const csv = (network) => `from,to,value,hash,network\n${A},${B},1,${H1},${network}\n`;
  await page.fn('importParsedCsv')(pendingFrom(page, csv('ethereum'), 'append'), { chainCode: 'evm', networkKey: 'ethereum' });
  const snapshot = JSON.stringify(page.state);
  const pending = pendingFrom(page, csv('base'), 'append');
  assert.equal(page.fn('analyzeParsedCsvImport')(pending, { chainCode: 'evm' }).stats.rowsConflicting, 1);
  assert.deepEqual(await rejectionOf(page.fn('importParsedCsv')(pending, { chainCode: 'evm' })),
    { code: 'CSV_MAPPING_INVALID', message: '1 CSV row has the same transaction data on a different network. Check the network mapping before appending.' });
  assert.equal(JSON.stringify(page.state), snapshot);
});

test('bad input ends with a clear error and no change to the project', async () => {
  const cases = [
    ['no data rows', 'from,to\n', {}, { code: 'CSV_IMPORT_EMPTY', message: 'No CSV rows to import.' }],
    ['no fallback and no chain column', `from,to\n${A},${B}\n`, { chainCode: '', networkKey: '' },
      { code: 'CSV_MAPPING_INVALID', message: 'Select a fallback network, or map a Chain/Network column for per-row network import.' }],
    ['From equal to To', `from,to\n${A},${B}\n`, { chainCode: 'evm', to: 0 }, { code: 'CSV_MAPPING_INVALID', message: 'From and To cannot be the same column.' }],
    ['invalid OP_RETURN metadata', `from,to,hash,opReturnPayloads\n${BTC1},${BTC2},h1,{"not":"a list"}\n`, { chainCode: 'bitcoin' },
      { code: 'CSV_MAPPING_INVALID', message: 'CSV row 2 has invalid OP_RETURN metadata.' }],
    ['no usable row', 'from,to,value\nalpha,,1\n,beta,2\n', { chainCode: 'evm' },
      { code: 'CSV_IMPORT_EMPTY', message: 'No row of this CSV can be imported: all 2 rows were skipped. Check the From, To and network columns.' }],
  ];
  for (const [name, csv, mapping, expected] of cases) {
    const page = loadCsvPage();
    page.state.transactions.push({ id: 'keep' });
    const snapshot = JSON.stringify(page.state);
    for (const mode of ['replace', 'append']) {
      assert.deepEqual(await rejectionOf(page.fn('importParsedCsv')(pendingFrom(page, csv, mode), mapping)), expected, `${name} (${mode})`);
      assert.equal(JSON.stringify(page.state), snapshot, `${name} (${mode}) changed the project`);
    }
    assert.deepEqual(page.calls.prepare, [], name);
  }
});

test('a node keeps its id after the project is saved and loaded again', async () => {
  // EVM addresses under the default Bitcoin fallback, a Tron row with a contradicting chain cell,
  // and a Base row: the ids at import must be the ids the loader rebuilds.
  const page = loadCsvPage();
  const csv = `from,to,value,hash,chain\n${A},${B},1,${H1},\n${T1},${T2},2,h2,bitcoin\n${A},${C},3,${H2},base\n`;
  await page.fn('importParsedCsv')(pendingFrom(page, csv), { chainCode: 'bitcoin', networkKey: 'bitcoin' });
  const imported = plain(page.state.transactions).map((tx) => [tx.from, tx.to, tx.chainCode, tx.networkKey]);
  assert.deepEqual(imported, [
    [`ethereum:${A}`, `ethereum:${B}`, 'evm', 'ethereum'],
    [`tron:${T1}`, `tron:${T2}`, 'tron', 'tron'],
    [`base:${A}`, `base:${C}`, 'evm', 'base'],
  ]);
  const reloaded = plain(page.fn('normalizeTransactionRecords')(JSON.parse(JSON.stringify(page.state.transactions))))
    .map((tx) => [tx.from, tx.to, tx.chainCode, tx.networkKey]);
  assert.deepEqual(reloaded, imported);
  const viaGetters = page.state.transactions.map((tx) => [page.fn('getTxFromNodeId')(tx), page.fn('getTxToNodeId')(tx)]);
  assert.deepEqual(plain(viaGetters), imported.map((row) => row.slice(0, 2)));
});

test('a lagging dataset counter never reuses a stored dataset or record id', async () => {
  const page = loadCsvPage();
  await page.fn('importParsedCsv')(pendingFrom(page, `from,to,value,hash\n${A},${B},1,${H1}\n`, 'append'), { chainCode: 'evm', networkKey: 'ethereum' });
  // A file written by an older build: the counter was never raised.
  page.state.meta.nextDatasetId = 1;
  await page.fn('importParsedCsv')(pendingFrom(page, `from,to,value,hash\n${B},${C},2,${H2}\n`, 'append', 'second.csv'), { chainCode: 'evm', networkKey: 'ethereum' });
  assert.deepEqual(plain(page.state.datasets.map((d) => [d.id, d.name, d.rowsValid])), [[1, 'transfers.csv', 1], [2, 'second.csv', 1]]);
  assert.deepEqual(plain(page.state.transactions.map((tx) => [tx.id, tx.datasetId])), [['1:0', 1], ['2:0', 2]]);
  assert.equal(page.state.meta.nextDatasetId, 3);
});

test('replace mode starts from an empty project through the workspace reset', async () => {
  const page = loadCsvPage({ globals: { prepareWorkspaceForIncomingProject: undefined } });
  const evm = { chainCode: 'evm', networkKey: 'ethereum' };
  await page.fn('importParsedCsv')(pendingFrom(page, `from,to,value,hash,from label\n${A},${B},1,${H1},Exchange\n`), evm);
  page.state.labels[`ethereum:${B}`] = 'Mine';
  page.state.hiddenNodes[`ethereum:${B}`] = { reason: 'user-delete' };
  const second = await page.fn('importParsedCsv')(pendingFrom(page, `from,to,value,hash\n${A},${B},1,${H1}\n${B},${C},2,${H2}\n`, 'replace', 'second.csv'), evm);
  assert.match(second.message, /^Imported 2 rows from second\.csv\./);
  assert.deepEqual(plain(page.state.transactions.map((tx) => tx.id)), ['1:0', '1:1']);
  assert.deepEqual(plain(page.state.datasets.map((d) => d.name)), ['second.csv']);
  assert.deepEqual(plain(page.state.hiddenNodes), {});
  assert.equal(page.state.labels[`ethereum:${B}`], 'Mine');
  assert.equal(page.state.csvLabels[`ethereum:${A}`], 'Exchange');
});
